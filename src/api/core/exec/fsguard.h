// What the host file and shell routes may touch on the panel's own machine.
//
// A path must lie under an allowed root (the data directory, the temporary folder, the root
// paths of the environments that are this machine and config.json's fsAllowedRoots) after symbolic
// links are resolved, and must not be one of the panel's secret or account files. Single-host
// behaviour: these routes are not offered in workspace mode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/gate/fs_stores.h"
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
// The rule of the store the path lies in (also through a symbolic link): the custom actions
// file (whose commands the list route hides below admin) and the heap dumps of this machine
// (their routes are admin-only), then the sources of the gate's record (Security::FsStores); the
// strictest when several hold.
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
