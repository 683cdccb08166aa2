// What the host file and shell routes may touch on the panel's own machine.
//
// A path must lie under an allowed root (the data directory, the temporary folder, environment
// root paths and config.json's fsAllowedRoots) after symbolic links are resolved, and must not
// be one of the panel's secret or account files. Single-host behaviour: these routes are not
// offered in workspace mode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/role.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "cfgstore/store.h"

namespace vl::api::core {

// True when the path may be used; otherwise answers 400 (empty path) or 403 (audited as
// "fs.denied", or as a denied request for a path of a store asked for below its rule) and
// returns false. Call first in every route that touches the machine's files.
bool FsGuardCheck(http::ResponseWriter& w, http::Request& r, std::string_view path);
bool FsPathAllowed(cfgstore::Store& store, std::string_view path);
// One of the panel's secret or account files (also through a symbolic link).
bool FsPathDenied(std::string_view path);
// A store of the panel's own data whose own routes ask more of a caller than the file routes
// would: through the file routes a path in it asks the same.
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
// Installs (or, with an empty source, removes) the source of one module under its key.
void SetFsStoreSource(const std::string& key, FsStoreSource source);
// The rule of the store the path lies in (also through a symbolic link): the custom actions
// file (whose commands the list route hides below admin) and the heap dumps of this machine
// (their routes are admin-only), then the installed sources; the strictest when several hold.
std::optional<FsStoreRule> FsPathStore(std::string_view path);
// True when a store's rule keeps the path from callers below admin.
bool FsPathAdminOnly(std::string_view path);
// The role that writing the path needs: admin for the panel's config, web and scripts folders,
// operator under the temporary folder, deployer elsewhere; a store's own write role when that
// is higher.
auth::Role FsWriteRole(std::string_view path);
// The role a free-form command line needs, from the programs it runs.
auth::Role ClassifyShellCommand(std::string_view command);

// The path cleaned and made absolute, with symbolic links resolved as far as the path exists.
std::string normalizePath(std::string_view path);
bool UnderRoot(std::string_view path, std::string_view root);
std::vector<std::string> fsAllowedRoots(cfgstore::Store& store);

}  // namespace vl::api::core
