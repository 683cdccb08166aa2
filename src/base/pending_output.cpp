/*
 * Names temporary outputs, keeps a note on disk for each one under way and sweeps up after runs
 * that were killed. A note holds the writer's pid and the absolute temporary path on two lines;
 * PendingOutput writes it and RemovePendingLeftovers reads it back, so both must agree on that
 * form.
 */
#include "base/pending_output.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl {
namespace {

constexpr std::string_view kKinds[] = {"export", "clone", "upload", "import", "secret"};
constexpr std::string_view kNoteExt = ".note";

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Signal 0 only tests for existence, and EPERM means the process exists under another user. Zero
// and negative numbers would address process groups; unreadable pid text gives 0 through atoi and
// counts as not running.
bool ProcessRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::string PendingOutputName(std::string_view final_name, std::string_view kind) {
  // Kept within the 255 bytes of a file name however long the final name is.
  return "." + std::string(final_name.substr(0, 200)) + ".vl-" + std::string(kind) + "-" +
         RandomHex(6);
}

bool IsPendingOutputName(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  for (auto kind : kKinds) {
    std::string mark = ".vl-" + std::string(kind) + "-";
    size_t at = name.rfind(mark);
    // Position 0 is the dot, so a mark before position 2 leaves no final name.
    if (at == std::string_view::npos || at < 2) continue;
    std::string_view hex = name.substr(at + mark.size());
    if (hex.size() == 12 && IsLowerHex(hex)) return true;
  }
  return false;
}

PendingOutput::PendingOutput(const std::string& temp_path) {
  const std::string dir = AbsPath(std::string(kPendingNotesDir));
  if (!DirExists(dir)) return;
  std::string note = JoinPath(dir, RandomHex(8) + std::string(kNoteExt));
  std::string text = std::to_string(::getpid()) + "\n" + AbsPath(temp_path) + "\n";
  // A note that could not be written leaves `note_` empty, and the output goes on without one.
  if (WriteFileAtomic(note, text, {.mode = 0600, .sync = false})) note_ = std::move(note);
}

PendingOutput::~PendingOutput() {
  if (!note_.empty()) ::unlink(note_.c_str());
}

PendingOutput& PendingOutput::operator=(PendingOutput&& o) noexcept {
  if (this != &o) {
    if (!note_.empty()) ::unlink(note_.c_str());
    note_ = std::move(o.note_);
    // A moved-from string may keep its text; without the clear, the other object's destructor
    // would delete the note taken over here.
    o.note_.clear();
  }
  return *this;
}

int RemovePendingLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Names are gathered before anything is deleted, so the folder does not change while it is
    // read. Temporaries of interrupted note writes are taken along.
    if (n.ends_with(kNoteExt) || IsAtomicWriteTemporary(n)) names.push_back(std::move(n));
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& n : names) {
    std::string note = JoinPath(dir, n);
    if (!n.ends_with(kNoteExt)) {
      ::unlink(note.c_str());
      continue;
    }
    auto text = ReadFileLimit(note, 8192);
    if (!text) continue;
    std::string_view pid_text, path;
    Cut(*text, "\n", &pid_text, &path);
    path = TrimSpace(path);
    pid_t pid = std::atoi(std::string(pid_text).c_str());
    // A note with this process's own pid counts as left over, since a restart can be given the
    // same pid again. The sweep therefore has to run before this process starts outputs of its
    // own.
    if (pid != ::getpid() && ProcessRuns(pid)) continue;
    std::string p(path);
    struct stat st {};
    // The path is whatever the note's text says, so it must be absolute and carry a temporary name
    // before anything is deleted. The note itself goes either way.
    if (IsAbs(p) && IsPendingOutputName(BaseName(p)) && ::lstat(p.c_str(), &st) == 0) {
      std::error_code ec;
      // remove_all takes a link itself away, never what it points to.
      if (S_ISDIR(st.st_mode) ? std::filesystem::remove_all(p, ec) > 0 && !ec
                              : ::unlink(p.c_str()) == 0) {
        removed++;
      }
    }
    ::unlink(note.c_str());
  }
  return removed;
}

}  // namespace vl
