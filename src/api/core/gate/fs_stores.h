// The stores of the panel's own data that modules keep, as the host file guard judges paths in
// them. The modules hand start-up their sources, and start-up puts them in the gate's record
// (Security::FsStores), so the guard of the host file routes reads them from there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "auth/role.h"

namespace vl::api::core {

// A store whose own routes ask more of a caller than the file routes would: through the file
// routes a path in it asks the same.
struct FsStoreRule {
  std::string what;     // the store in words ("heap dumps"), for the audit entry
  auth::Role read;      // reading, listing or downloading anything in it
  std::string feature;  // a persona feature reading needs as well; empty: none
  auth::Role write;     // writing or uploading into it
};
// Where a store lies: everything below `folders`, and the files `files` (with the companion
// files SQLite keeps beside a database: -journal, -wal, -shm).
struct FsStore {
  FsStoreRule rule;
  std::vector<std::string> folders;
  std::vector<std::string> files;
};
// The stores a module keeps, computed afresh at every check (settings may move them).
using FsStoreSource = std::function<std::vector<FsStore>()>;

}  // namespace vl::api::core
