// The administrators' API-token routes: create (the secret is shown once, in that answer),
// list and revoke the tokens with which scripts call the panel.
#pragma once

#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::shell::account {

// /api/tokens (GET list, POST create) and /api/tokens/revoke (POST) behind the admin role gate,
// over the single-host token store. A workspace panel has no token administration of its own
// installed, so nothing is registered there.
void RegisterTokenRoutes(http::ServeMux& mux);

void handleTokens(http::ResponseWriter& w, http::Request& r);
void handleTokenRevoke(http::ResponseWriter& w, http::Request& r);

}  // namespace vl::shell::account
