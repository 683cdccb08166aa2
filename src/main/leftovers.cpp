/*
 * Deletes temporary files from one folder, chosen by name, type and age. removeWriteLeftovers
 * first collects the names that isWriteLeftover accepts and starts deleting after the folder is
 * closed, so the listing does not change while it is read.
 */
#include "main/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "cfgstore/store.h"
#include "creds/key.h"

namespace vl::main {
namespace {

// The account files are replaced through one fixed name each: the file's name and ".tmp".
constexpr std::string_view kAccountTemporaries[] = {"users.json.tmp", "tokens.json.tmp",
                                                    "sessions.json.tmp", "mobile_devices.json.tmp"};
constexpr std::string_view kVaultKeyFile = "cred.key";

}  // namespace

bool isWriteLeftover(std::string_view name) {
  if (cfgstore::IsWriteTemporary(name) || IsAtomicWriteTemporary(name)) return true;
  if (creds::IsKeyFileTemporary(name, kVaultKeyFile)) return true;
  for (auto account : kAccountTemporaries) {
    if (name == account) return true;
  }
  return false;
}

int removeWriteLeftovers(const std::string& dir, Time before) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (isWriteLeftover(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& name : names) {
    std::string path = JoinPath(dir, name);
    struct stat st {};
    // lstat looks at a link itself, so a link that bears a temporary's name is not a regular file
    // and stays, as does a folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Time changed{std::chrono::seconds(st.st_mtim.tv_sec) +
                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    // A file changed exactly at `before` stays too.
    if (changed >= before) continue;
    // A file that cannot be deleted is left out of the count and does not end the loop.
    if (::unlink(path.c_str()) == 0) removed++;
  }
  return removed;
}

}  // namespace vl::main
