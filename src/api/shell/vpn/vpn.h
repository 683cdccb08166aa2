// The routes of the VPN chip in the top bar: which VPN applications the panel's own machine has
// and whether their tunnels are up, connect and disconnect, the credentials saved for them in the
// vault, and the custom command profiles.
//
// Connecting starts programs on the panel's machine, so every route refuses callers elsewhere
// unless VL_VPN says otherwise. The routes keep no state of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "creds/store.h"
#include "vpnclient/vpnclient.h"

namespace vl::shell::vpn {

// /api/vpn and /api/vpn/custom (viewer), /api/vpn/connect, /api/vpn/disconnect and
// /api/vpn/credentials (operator), in both modes.
void RegisterVPNRoutes(http::ServeMux& mux);

// Whether the page offers the VPN chip to this caller: this machine can drive VPN applications
// and the routes would serve the caller.
bool Available(const http::Request& r);

// Why the routes refuse this caller, or empty.
std::string unavailable(const http::Request& r);

// The status of a connect or disconnect failure.
int connectStatus(const Error& err);

// The saved credentials of a connect to `client` (and `profile`, when named), or none.
std::optional<vpnclient::Credentials> lookupCreds(creds::Store& vault, std::string_view client,
                                                  std::string_view profile);

// Fills the facts about saved credentials into the status; no secret leaves the vault.
void enrichCredentials(creds::Store& vault, vpnclient::Status& st);

struct connectRequest {
  std::string Client;
  std::string Profile;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("client", &connectRequest::Client),
                           json::Field("profile", &connectRequest::Profile));
  }
};

struct credRequest {
  std::string Client;
  std::string Profile;
  std::string Username;
  std::string Password;
  std::string Server;
  std::string TOTPSecret;
  static constexpr auto JsonFields() {
    using T = credRequest;
    return std::make_tuple(json::Field("client", &T::Client), json::Field("profile", &T::Profile),
                           json::Field("username", &T::Username),
                           json::Field("password", &T::Password), json::Field("server", &T::Server),
                           json::Field("totpSecret", &T::TOTPSecret));
  }
};

}  // namespace vl::shell::vpn
