#include "dbclient/adapter/file_policy.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>

#include "base/files.h"
#include "base/format.h"

namespace vl::dbclient::adapter {

namespace {

Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> p(::realpath(path.c_str(), nullptr), &::free);
  if (!p) return Fail(Error::FromErrno(path, errno));
  return std::string(p.get());
}

}  // namespace

Error OutsideAllowedFolders(std::string_view path) {
  return Errorf("%q is outside the allowed folders", path);
}

Result<std::string> ResolveDatabasePath(std::string_view path) {
  if (path.empty()) return Fail("no database file given");
  if (path.find('\0') != std::string_view::npos) return Fail("invalid file name");
  std::string abs = CleanPath(AbsPath(path));
  if (PathExists(abs)) return RealPath(abs);
  std::string base = BaseName(abs);
  if (base == "/" || base == "." || base == "..") return Fail(Errorf("invalid file name %q", path));
  auto dir = RealPath(DirName(abs));
  if (!dir) return Fail(dir.error());
  return JoinPath(*dir, base);
}

Result<std::string> CheckDatabaseFile(std::string_view path, const FilePolicy& policy) {
  auto resolved = ResolveDatabasePath(path);
  if (!resolved) return Fail(resolved.error());
  if (!policy) return Fail(OutsideAllowedFolders(path));
  if (auto ok = policy(*resolved); !ok) return Fail(ok.error());
  return resolved;
}

FilePolicy AllowedRootsPolicy(std::vector<std::string> roots) {
  std::vector<std::string> resolved;
  for (const std::string& r : roots) {
    auto p = RealPath(CleanPath(AbsPath(r)));
    if (p) resolved.push_back(*p);  // a root that does not exist allows nothing
  }
  return [resolved = std::move(resolved)](std::string_view path) -> Result<void> {
    for (const std::string& root : resolved) {
      if (path == root) return Ok();
      if (path.size() > root.size() && path.starts_with(root) &&
          (root == "/" || path[root.size()] == '/')) {
        return Ok();
      }
    }
    return Fail(OutsideAllowedFolders(path));
  };
}

}  // namespace vl::dbclient::adapter
