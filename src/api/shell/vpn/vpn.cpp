#include "api/shell/vpn/vpn.h"

#include <algorithm>

#include "api/core/config/creds_access.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "audit/entry.h"
#include "auth/role.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::shell::vpn {
namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;

const api::core::DesktopGate kVPNGate{
    "VL_VPN", "VPN connect",
    "the VPN button connects the Velmora's own machine, and this panel is serving a workspace "
    "over the network -- that machine is shared infrastructure, and its VPN is not yours to "
    "start. Set VL_VPN=1 if this is a desktop instance reached through a proxy."};

constexpr std::string_view kElsewhere =
    "the VPN button connects the Velmora's own machine, and opens its VPN app on that machine's "
    "screen, not this one -- connect the VPN there";
// A custom profile's commands run as the panel's own account, so only an administrator may
// write them or have them run.
constexpr std::string_view kAdminOnly = "custom VPN commands require admin role";

constexpr size_t kConnectLimit = 4096;
constexpr size_t kCredLimit = 8192;
constexpr size_t kCustomLimit = 8192;
constexpr size_t kDeleteLimit = 4096;

// Every body here is the first JSON value within its route's limit: what follows the value is
// not read, and a value the limit cuts off does not read.
template <class T>
bool decodeBody(http::ResponseWriter& w, http::Request& r, size_t limit, T& dest) {
  return httpx::DecodeBody(w, r, dest, limit, httpx::kInvalidRequestBody,
                           httpx::BodyRead::kFirstValue);
}

std::string target(std::string_view client, std::string_view profile) {
  std::string t(client);
  if (!profile.empty()) t += "/" + std::string(profile);
  return t;
}

// Whether the vault holds a password under `key`.
bool savedPassword(creds::Store& vault, const std::string& key) {
  auto has = vault.Has();
  auto it = has.find(key);
  return it != has.end() && it->second;
}

bool isAdmin(const http::Request& r) {
  auto role = auth::ParseRole(api::core::RequestUser(r).second);
  return role && *role >= auth::Role::kAdmin;
}

// Every route: the methods, then the availability (the gate, then the caller's place).
api::core::MachineRule vpnRule(std::vector<std::string_view> methods) {
  return {.Methods = std::move(methods), .Gate = &kVPNGate, .Elsewhere = kElsewhere};
}

struct attemptAnswer {
  vpnclient::Attempt attempt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("attempt", &attemptAnswer::attempt));
  }
};

void handleStatus(http::ResponseWriter& w, http::Request& r) {
  vpnclient::Status st = vpnclient::Detect();
  enrichCredentials(*api::core::Credentials(), st);
  WriteJSON(w, 200, st);
}

// Connect and disconnect share their body, their checks and their audit entry.
void handleDial(http::ResponseWriter& w, http::Request& r, bool connect) {
  connectRequest body;
  if (!decodeBody(w, r, kConnectLimit, body)) return;
  std::string client(TrimSpace(body.Client));
  std::string profile(TrimSpace(body.Profile));
  if (client.empty()) {
    WriteJSONError(w, 400,
                   connect ? "say which VPN app to connect" : "say which VPN app to disconnect");
    return;
  }
  if (client == "custom" && !isAdmin(r)) {
    api::core::RefuseRequest(w, r, kAdminOnly);
    return;
  }
  auto a = [&]() -> Result<vpnclient::Attempt> {
    if (!connect) return vpnclient::Disconnect(client, profile);
    auto saved = lookupCreds(*api::core::Credentials(), client, profile);
    if (saved) return vpnclient::ConnectWithCreds(client, profile, *saved);
    return vpnclient::Connect(client, profile);
  }();
  std::string action = connect ? "vpn.connect" : "vpn.disconnect";
  if (!a) {
    api::core::AuditRequest(r, action, target(client, profile), "",
                            "error: " + a.error().message());
    WriteJSONError(w, connectStatus(a.error()), a.error().message());
    return;
  }
  api::core::AuditRequest(r, action, target(client, profile), connect ? a->State : "", "ok");
  WriteJSON(w, connect ? 202 : 200, attemptAnswer{*a});
}

void handleConnect(http::ResponseWriter& w, http::Request& r) { handleDial(w, r, true); }
void handleDisconnect(http::ResponseWriter& w, http::Request& r) { handleDial(w, r, false); }

void handleCredentials(http::ResponseWriter& w, http::Request& r) {
  credRequest body;
  if (!decodeBody(w, r, kCredLimit, body)) return;
  std::string client(TrimSpace(body.Client));
  std::string profile(TrimSpace(body.Profile));
  if (client.empty()) {
    WriteJSONError(w, 400, "client is required");
    return;
  }
  auto vault = api::core::Credentials();
  std::string key = vpnclient::CredKey(client, profile);
  if (r.method == "DELETE") {
    if (auto d = vault->Delete(key); !d) {
      WriteJSONError(w, 500, d.error().message());
      return;
    }
    (void)vault->Delete(key + ":server");
    (void)vault->Delete(key + ":totp");
    api::core::AuditRequest(r, "vpn.credentials.delete", target(client, profile), "", "ok");
    json::Object out;
    out["ok"] = true;
    WriteJSON(w, 200, out);
    return;
  }
  std::string username(TrimSpace(body.Username));
  std::string server(TrimSpace(body.Server));
  std::string secret(TrimSpace(body.TOTPSecret));
  if (username.empty()) {
    WriteJSONError(w, 400, "username is required");
    return;
  }
  for (std::string_view value : {std::string_view(body.Password), std::string_view(secret)}) {
    if (!api::core::RefuseReach(w, r, api::core::SecretRefOutOfReach(r, value))) return;
  }
  // An empty password, server or secret keeps the one saved before; the password only while it
  // goes to the server it was saved for.
  if (body.Password.empty() && !server.empty() &&
      !EqualFold(server, vault->Get(key + ":server").username) && savedPassword(*vault, key)) {
    WriteJSONError(w, 400,
                   target(client, profile) +
                       " has a new server; enter the password again to send it to a new server");
    return;
  }
  Result<void> saved = vault->Set(key, username, body.Password);
  if (saved && !server.empty()) saved = vault->Set(key + ":server", server, "");
  if (saved && !secret.empty()) saved = vault->Set(key + ":totp", "totp", secret);
  if (!saved) {
    WriteJSONError(w, 500, saved.error().message());
    return;
  }
  api::core::AuditRequest(r, "vpn.credentials.set", target(client, profile), "", "ok");
  json::Object out;
  out["ok"] = true;
  out["username"] = username;
  WriteJSON(w, 200, out);
}

struct profilesAnswer {
  std::vector<vpnclient::CustomProfile> profiles;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("profiles", &profilesAnswer::profiles));
  }
};

struct profileAnswer {
  vpnclient::CustomProfile profile;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("profile", &profileAnswer::profile));
  }
};

struct deleteRequest {
  std::string ID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &deleteRequest::ID));
  }
};

void handleCustom(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    auto list = vpnclient::LoadCustomProfiles();
    if (!list) {
      WriteJSONError(w, 500, list.error().message());
      return;
    }
    WriteJSON(w, 200, profilesAnswer{std::move(*list)});
    return;
  }
  if (!isAdmin(r)) {
    api::core::RefuseRequest(w, r, kAdminOnly);
    return;
  }
  if (r.method == "DELETE") {
    std::string id;
    if (const auto* ids = r.Query().All("id"); ids != nullptr && !ids->empty()) {
      id = std::string(TrimSpace(ids->front()));
    }
    if (id.empty()) {
      // The body is optional: one that does not read counts as no id.
      deleteRequest body;
      (void)httpx::DecodeBody(w, r, body, kDeleteLimit,
                              httpx::BodyError("").Tolerating(httpx::Tolerate::kAnything),
                              httpx::BodyRead::kFirstValue);
      id = body.ID;
    }
    if (auto d = vpnclient::DeleteCustomProfile(id); !d) {
      WriteJSONError(w, d.error().Is(vpnclient::errNoProfile) ? 404 : 400, d.error().message());
      return;
    }
    api::core::AuditRequest(r, "vpn.custom.delete", std::string(TrimSpace(id)), "", "ok");
    json::Object out;
    out["ok"] = true;
    WriteJSON(w, 200, out);
    return;
  }
  vpnclient::CustomProfile body;
  if (!decodeBody(w, r, kCustomLimit, body)) return;
  auto saved = vpnclient::SaveCustomProfile(body);
  if (!saved) {
    WriteJSONError(w, 400, saved.error().message());
    return;
  }
  api::core::AuditRequest(r, "vpn.custom.save", saved->ID, "", "ok");
  WriteJSON(w, 200, profileAnswer{*saved});
}

}  // namespace

std::string unavailable(const http::Request& r) { return vpnRule({}).Unavailable(r); }

bool Available(const http::Request& r) { return vpnclient::Supported() && unavailable(r).empty(); }

int connectStatus(const Error& err) {
  if (err.Is(vpnclient::errUnsupported)) return 501;
  if (err.Is(vpnclient::errNoApp) || err.Is(vpnclient::errNoProfile)) return 404;
  if (err.Is(vpnclient::errPickProfile)) return 400;
  if (err.Is(vpnclient::errBusy)) return 409;
  return 502;
}

std::optional<vpnclient::Credentials> lookupCreds(creds::Store& vault, std::string_view client,
                                                  std::string_view profile) {
  std::string key = vpnclient::CredKey(client, profile);
  auto entry = vault.Get(key);
  vpnclient::Credentials c;
  c.Username = entry.username;
  c.Password = entry.password;
  c.Server = vault.Get(key + ":server").username;
  c.TOTPSecret = vault.Get(key + ":totp").password;
  if (!entry.found && c.Server.empty() && c.TOTPSecret.empty()) return std::nullopt;
  return c;
}

void enrichCredentials(creds::Store& vault, vpnclient::Status& st) {
  const auto has = vault.Has();
  const auto names = vault.Usernames();
  auto password = [&](const std::string& key) {
    auto it = has.find(key);
    return it != has.end() && it->second;
  };
  auto username = [&](const std::string& key) {
    auto it = names.find(key);
    return it != names.end() ? it->second : std::string();
  };
  for (auto& c : st.Clients) {
    std::string key = vpnclient::CredKey(c.ID, "");
    if (password(key) || !username(key).empty()) {
      c.HasCredentials = password(key);
      c.Username = username(key);
    }
    c.HasTOTP = password(key + ":totp");
    c.Server = username(key + ":server");
    for (auto& p : c.Profiles) {
      std::string pk = vpnclient::CredKey(c.ID, p.Name);
      if (password(pk) || !username(pk).empty()) {
        p.HasCredentials = password(pk);
        p.Username = username(pk);
      }
      p.HasTOTP = password(pk + ":totp");
    }
  }
}

void RegisterVPNRoutes(http::ServeMux& mux) {
  using api::core::OnThisMachine;
  using api::core::RequireRole;
  using auth::Role;
  mux.Handle("/api/vpn", RequireRole(Role::kViewer, OnThisMachine(vpnRule({"GET"}), handleStatus)));
  mux.Handle("/api/vpn/custom",
             RequireRole(Role::kViewer,
                         OnThisMachine(vpnRule({"GET", "PUT", "POST", "DELETE"}), handleCustom)));
  mux.Handle("/api/vpn/connect",
             RequireRole(Role::kOperator, OnThisMachine(vpnRule({"POST"}), handleConnect)));
  mux.Handle("/api/vpn/disconnect",
             RequireRole(Role::kOperator, OnThisMachine(vpnRule({"POST"}), handleDisconnect)));
  mux.Handle("/api/vpn/credentials",
             RequireRole(Role::kOperator,
                         OnThisMachine(vpnRule({"PUT", "POST", "DELETE"}), handleCredentials)));
}

}  // namespace vl::shell::vpn
