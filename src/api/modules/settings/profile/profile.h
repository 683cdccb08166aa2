// The signed-in caller's own profile (/api/profile) and picture (/api/profile/avatar). A local
// user's profile is the record of the user store and the picture a configuration document per
// user ("profile-avatar-<user>.json"); with the workspace account hook installed every operation
// goes through it. The answer names the capabilities that exist, and the page shows only those.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/core/gate/security.h"
#include "api/modules/settings/accounts/accounts.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::settings::profile {

// "that username is already taken": the hook returns this very value, answered 409.
using settings::ErrUsernameTaken;

// The picture limit: 4 MiB decoded, twice that for the body.
inline constexpr size_t kAvatarLimit = 4 << 20;

struct Deps {
  // The workspace account hook; null on a single-host panel.
  std::shared_ptr<ProfileAccount> account;
  // The gate's record (its user store); CurrentSecurity when empty.
  api::core::SecurityView security;
};

// The picture document of a user: "profile-avatar-" + the name trimmed and lower-cased + ".json".
std::string avatarDoc(std::string_view user);

// GET, POST and DELETE of /api/profile/avatar; wrap it in the gate (viewer).
http::Handler HandleProfileAvatar(Deps deps);

// /api/profile and /api/profile/avatar, both viewer.
void RegisterProfileRoutes(http::ServeMux& mux, Deps deps = {});

}  // namespace vl::modules::settings::profile
