// The deletion guard: the one gate every disk tool deletes through on the panel's own machine.
//
// It answers, for one absolute path, whether it may be deleted and why not, removes it, and
// sorts failures into in use, denied and other. Removal goes by descriptor: the way down from "/"
// is opened one folder at a time with O_NOFOLLOW, and every entry is judged with fstatat and
// removed with unlinkat relative to its folder, so a link swapped in after a check is never
// followed. It keeps no state; both folder lists are computed afresh from the working folder,
// the environment and the mount table at every call, so it is safe on any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl::hostclean {

// A refusal of the guard. Its text is "refusing " + path + ": " + reason.
struct GuardError {
  std::string Path;
  std::string Reason;
  bool NotExist = false;
  std::string Text() const { return "refusing " + Path + ": " + Reason; }
};

// What RemoveTree did.
struct TreeRemoval {
  int Files = 0;
  int64_t Bytes = 0;
  int Dirs = 0;
  int InUse = 0;
  int Denied = 0;
  std::vector<Error> Errors;  // at most 5
  bool Complete = false;
  bool Canceled = false;
};

// Folders that may be neither deleted nor swept whole, nor deleted as part of a larger folder.
std::vector<std::string> protectedDirs();
// Folders whose contents may not be deleted at all.
std::vector<std::string> hardProtected();
// The system's own folders of this platform (/bin, /etc, /lib*, /usr, /var/lib ...), part of
// hardProtected.
std::vector<std::string> systemDirs();

// POSIX path rules: exact, case-sensitive comparison of lexically cleaned paths.
bool sameDir(std::string_view a, std::string_view b);
// a is a proper ancestor of b.
bool isAncestor(std::string_view a, std::string_view b);
// "/" or a mount point of the mount table.
bool isVolumeRoot(std::string_view path);
// One line of the mount table.
struct Mount {
  std::string point;
  std::string fstype;
};
std::vector<Mount> mountTable();
// The mount points of the mount table, "/" first when listed.
std::vector<std::string> mountPoints();

// The Windows comparison rules, kept as text for a Windows build.
std::string winClean(std::string_view path);
bool winSameDir(std::string_view a, std::string_view b);
bool winIsAncestor(std::string_view a, std::string_view b);
bool winIsVolumeRoot(std::string_view path);

// Empty when the one file may be deleted, else the refusal (Reason empty means allowed).
std::optional<GuardError> DeletableFile(std::string_view path);
// DeletableFile for many paths at once: the mount points and the protected folders are read
// when it is made, not for every path (a search that judges thousands of files would read the
// mount table thousands of times).
class FileRules {
 public:
  FileRules();
  std::optional<GuardError> Deletable(std::string_view path) const;

 private:
  std::vector<std::string> mounts_, hard_, protected_;
};
std::optional<GuardError> DeletableDir(std::string_view path);

// The outcome of RemoveFile: a refusal, a failed removal, or success.
struct RemoveOutcome {
  std::optional<GuardError> refused;
  std::optional<Error> failed;
  int64_t bytes = 0;
  bool ok() const { return !refused && !failed; }
};
RemoveOutcome RemoveFile(std::string_view path);

struct TreeHooks {
  std::function<bool()> canceled;
  std::function<void(const std::string&)> onDir;
  std::function<void(int64_t)> onFile;
};
// Removes a folder tree behind the guard. A refusal gives a zeroed TreeRemoval and the refusal.
TreeRemoval RemoveTree(std::string_view path, const TreeHooks& hooks,
                       std::optional<GuardError>* refused);

bool InUseErr(const Error& err);
bool DeniedErr(const Error& err);
// Whether the panel runs elevated (as root).
bool Elevated();

// Removes the entry `name` of the open folder `dirfd`: unlinkat, and on a permission failure
// mode 0600 and once more. The entry must already be judged a plain file.
vl::Result<void> removeAt(int dirfd, const std::string& name, const std::string& shown);

// Opens the folder at a cleaned absolute path, walking down from "/" with O_NOFOLLOW at every
// step, so no element of the way can be a link. -1 and errno on failure.
int openDirNoFollow(const std::string& abs_path);
// Opens `rel` below the folder `root` the same way: the root as it is named (its own links
// followed), then every element of `rel` (slash-separated; "." and empty elements skipped, ".."
// refused with EACCES) with O_NOFOLLOW, the last with `flags` (O_RDONLY, or with O_DIRECTORY
// for a folder). A link anywhere below the root fails with ELOOP. -1 and errno on failure.
int openBelowNoFollow(const std::string& root, std::string_view rel, int flags);

// Test seam: called after a check and before the removal it allowed.
extern std::function<void(const std::string&)> testHookAfterCheck;

}  // namespace vl::hostclean
