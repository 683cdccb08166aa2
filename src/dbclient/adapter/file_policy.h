// Which files of the panel's machine a file-based engine (SQLite) may open.
//
// A connection string may name any path, so the adapter resolves it (absolute, cleaned, symbolic
// links followed) and asks the policy of the service that opened it about the resolved path
// before it opens anything. Until the service gives its policy, every file is refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl::dbclient::adapter {

// Given a resolved absolute path; an error refuses it.
using FilePolicy = std::function<Result<void>(std::string_view resolved_path)>;

// "%q is outside the allowed folders"
Error OutsideAllowedFolders(std::string_view path);

// The path made absolute and cleaned, with links resolved: the whole path when it exists,
// else its folder (which must exist) joined with the last name.
Result<std::string> ResolveDatabasePath(std::string_view path);

// Resolves the path and asks the policy (an empty one refuses every file); gives the resolved
// path to open.
Result<std::string> CheckDatabaseFile(std::string_view path, const FilePolicy& policy);

// An adapter that opens files of this machine takes the policy of the service that opened it;
// without one it opens none. Call before Connect.
class FilePolicyTaker {
 public:
  virtual ~FilePolicyTaker() = default;
  virtual void SetFilePolicy(FilePolicy policy) = 0;
};

// A policy that allows paths at or under one of `roots` (each resolved the same way).
FilePolicy AllowedRootsPolicy(std::vector<std::string> roots);

}  // namespace vl::dbclient::adapter
