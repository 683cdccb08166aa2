// The caller's reach of this machine as the connections made for a request carry it, and the
// refusal of a destination of this machine at the route, before anything is dialled.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/core/gate/security.h"
#include "base/context.h"
#include "base/error.h"

namespace vl::api::core {

// The request's context, reaching this machine exactly when the caller reaches environment
// "local" with the route's role, or `min` where the operation needs more than the route
// (MachineOutOfReach). Every connection made for the caller is made under it, so the dialers
// refuse this machine for a caller held elsewhere.
Context CallerReach(const http::Request& r, Role min = Role::kNone);

// Whether a connection to `host` under `ctx` may be made: a name or address of this machine
// (ResolveForDial) for a context without the reach is refused with 403 {"error": ...}, audited
// as "request.denied", and false returned. Any other failure of the lookup is left to the dial,
// whose error the route answers as it always has.
bool EnsureDialReach(http::ResponseWriter& w, const http::Request& r, const Context& ctx,
                     std::string_view host);

// EnsureDialReach for the host of `url` ("scheme://[user@]host[:port]/..."); a text that is no
// such URL is left to the dial.
bool EnsureURLReach(http::ResponseWriter& w, const http::Request& r, const Context& ctx,
                    std::string_view url);

// An outgoing HTTP request's address rule ("ip:port" of every connection about to be opened,
// redirects included) that refuses an address of this machine for `ctx` (CheckDialReach), then
// asks `next` when it is set.
std::function<Result<void>(const std::string&)> DialReachRule(
    Context ctx, std::function<Result<void>(const std::string&)> next = nullptr);

}  // namespace vl::api::core
