// The administrators' API-token routes: create (the secret is shown once, in that answer),
// list and revoke the tokens with which scripts call the panel.
#pragma once

#include <optional>
#include <string>

#include "api/core/gate/security.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::shell::account {

// /api/tokens (GET list, POST create) and /api/tokens/revoke (POST) behind the admin role gate,
// over the single-host token store, or in workspace mode over the installed workspace token
// administration (nothing is registered in workspace mode without one).
// `deps.security` gives the single-host token store.
struct Deps {
  api::core::SecurityView security = api::core::CurrentSecurity;
};
void RegisterTokenRoutes(http::ServeMux& mux, Deps deps = {});

// The request's workspace id; otherwise answers 403 "no workspace for this request".
std::optional<std::string> workspaceOf(http::ResponseWriter& w, const http::Request& r);
void handleWorkspaceTokens(http::ResponseWriter& w, http::Request& r);
void handleWorkspaceTokenRevoke(http::ResponseWriter& w, http::Request& r);

void handleTokens(const Deps& deps, http::ResponseWriter& w, http::Request& r);
void handleTokenRevoke(const Deps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::shell::account
