/*
 * Builds the JSON that tells a phone who it is signed in as and which panel it talks to, and
 * prepares the address and link used for pairing. MobileIdentityFor turns a stored device into a
 * user part and a server part, through a workspace account or the local user store depending on
 * whether the device has a tenant. The server part takes its title from config.json and its
 * version from a process-wide string guarded by a mutex. On the pairing side, PairingServerURL
 * cleans an address, IsLoopbackServer recognises one that points back at the same machine, and
 * PairingLink packs it with the code.
 */
#include <arpa/inet.h>

#include <mutex>

#include "api/core/config/cfg.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/device_auth.h"
#include "api/modules/settings/mobile_app/internal.h"
#include "auth/role.h"
#include "auth/user_store.h"
#include "base/http/curl_url.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cfgstore/store.h"

namespace vl::modules::settings::mobile_app {
namespace {

// Guards version_text, which stays "dev" until SetMobileServerVersion gets a non-blank value.
std::mutex version_mu;
std::string version_text = "dev";

// A failed read, an empty file, broken JSON, or a missing, non-string or blank title all end in
// the same default, so callers have no error to handle. "  Ops " gives "Ops".
std::string titleFrom(const Result<std::string>& text) {
  if (text && !text->empty()) {
    if (auto doc = json::Parse(*text); doc && doc->is_object()) {
      if (const json::Value* t = json::Get(*doc, "appTitle"); t && t->is_string()) {
        std::string_view title = TrimSpace(std::string_view(t->as_string()));
        if (!title.empty()) return std::string(title);
      }
    }
  }
  return "Velmora";
}

json::Value userJSON(const std::string& name, const std::string& display, auth::Role role,
                     const auth::Persona& persona) {
  json::Object user{{"name", name}};
  if (!display.empty()) user["displayName"] = display;
  std::string role_name = auth::String(role);
  user["role"] = role_name.empty() ? "unknown" : role_name;
  if (!persona.empty()) user["persona"] = persona.String();
  json::Array features;
  // An admin gets every feature even with a persona set; the persona is still reported but does
  // not narrow the list. Other roles are narrowed only when they have one.
  const bool all = role == auth::Role::kAdmin || persona.empty();
  for (const auto& f : all ? auth::AllFeatures() : persona.FeatureList()) features.emplace_back(f);
  user["features"] = std::move(features);
  return user;
}

}  // namespace

void SetMobileServerVersion(std::string_view version) {
  std::string_view v = TrimSpace(version);
  // A blank version keeps the one already set.
  if (v.empty()) return;
  std::lock_guard lock(version_mu);
  version_text = std::string(v);
}

// Returns a copy made under the lock, so the caller's string can't change under it.
std::string MobileServerVersion() {
  std::lock_guard lock(version_mu);
  return version_text;
}

std::string PanelTitle(const http::Request& r) {
  return titleFrom(api::core::ReadDoc(r, "config.json", ""));
}

// For callers that hold a store but no request.
std::string PanelTitleOf(cfgstore::Store& store) {
  return titleFrom(store.Read(Context::Background(), "config.json"));
}

// Shortens text to at most n runes, counting the ellipsis; an n of 0 is treated as 1. "hello" with
// n = 4 is cut after three runes and becomes "hel…", while "hell" comes back unchanged.
std::string Clip(std::string_view text, size_t n) {
  if (n < 1) n = 1;
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < text.size();) {
    // Remembers the byte offset after n - 1 runes, which leaves room for the ellipsis and never
    // splits a character.
    if (count == n - 1) cut = i;
    auto [rune, len] = DecodeRune(text.substr(i));
    (void)rune;
    // Moves on by at least one byte, so the loop ends even if the decoder reports a length of 0.
    i += len == 0 ? 1 : len;
    ++count;
  }
  if (count <= n) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

json::Value serverJSON(const http::Request& r) {
  json::Object server{{"app", "velmora"},
                      {"name", PanelTitle(r)},
                      {"version", MobileServerVersion()},
                      {"mode", api::core::SaaSMode() ? "workspace" : "self-hosted"}};
  if (api::core::SaaSMode()) {
    // The slug comes from the tenant attached to the request, so that has to be set before this is
    // called.
    if (auto t = api::core::TenantFrom(r); t && !t->Slug.empty()) server["workspace"] = t->Slug;
  }
  return server;
}

// Role and persona come from the session. Only the display name is looked up, and only outside
// SaaS mode; without a matching user it is left out.
json::Value sessionUserJSON(const api::core::Security* sec, const auth::Session& s) {
  std::string display;
  if (!api::core::SaaSMode() && sec && sec->Users) {
    if (auto u = sec->Users->Get(s.Username)) display = u->DisplayName;
  }
  return userJSON(s.Username, display, s.Role, s.Persona);
}

// Returns nullopt when the device's account can't be resolved or its stored role, persona or
// environment roles don't parse. For a workspace device it also changes r, by attaching the
// tenant.
std::optional<MobileIdentity> MobileIdentityFor(const api::core::Security* sec, http::Request& r,
                                                const auth::Device& d) {
  if (!d.TenantID.empty()) {
    auto account = api::core::ResolveDeviceAccount(r.ctx, d);
    if (!account) return std::nullopt;
    // Must run before serverJSON(r), which reads the tenant back from the request to name the
    // workspace.
    api::core::RequestWithTenant(
        r, api::core::Tenant{account->tenant_id, account->tenant_slug, account->data_path});
    const auth::Session& s = account->session;
    return MobileIdentity{userJSON(s.Username, "", s.Role, s.Persona), serverJSON(r)};
  }
  if (!sec || !sec->Users) return std::nullopt;
  auto u = sec->Users->Get(d.User);
  if (!u) return std::nullopt;
  auto role = auth::ParseRole(u->Role);
  auto persona = auth::ParsePersona(u->Persona);
  // The environment roles are not part of the answer, but an account whose roles can't be read
  // gets no identity at all.
  auto env = auth::ParseEnvRoles(u->EnvRoles);
  if (!role || !persona || !env) return std::nullopt;
  return MobileIdentity{userJSON(u->Username, u->DisplayName, *role, *persona), serverJSON(r)};
}

// Optional details are left out when empty instead of being sent as blank strings. Of the push
// registration only the switch and its time are included.
json::Value DeviceJSON(const auth::Device& d) {
  json::Object o{{"id", d.ID}, {"user", d.User}};
  if (!d.TenantID.empty()) o["tenantId"] = d.TenantID;
  o["name"] = d.Info.Name;
  o["platform"] = d.Info.Platform;
  if (!d.Info.Model.empty()) o["model"] = d.Info.Model;
  if (!d.Info.OSVersion.empty()) o["osVersion"] = d.Info.OSVersion;
  if (!d.Info.AppVersion.empty()) o["appVersion"] = d.Info.AppVersion;
  o["method"] = d.Method;
  o["createdAt"] = FormatRFC3339Nano(d.CreatedAt);
  if (d.LastUsed) o["lastUsed"] = FormatRFC3339Nano(*d.LastUsed);
  if (!d.LastIP.empty()) o["lastIp"] = d.LastIP;
  if (d.Push) {
    o["push"] = json::Object{{"enabled", d.Push->Enabled},
                             {"updatedAt", FormatRFC3339Nano(d.Push->UpdatedAt)}};
  }
  return o;
}

// Takes the first non-blank of the given address, the origin, and one built from tls and host. The
// result has no query, fragment or trailing slash, so a path of "/x/?q=1" ends up as "/x".
// Anything that is not http or https, has no host, or carries a user name or password gives
// nullopt.
std::optional<std::string> PairingServerURL(std::string_view given, std::string_view origin,
                                            bool tls, std::string_view host) {
  std::string text(TrimSpace(given));
  if (text.empty()) text = std::string(TrimSpace(origin));
  if (text.empty()) text = std::string(tls ? "https" : "http") + "://" + std::string(host);
  // libcurl reads "https:///x" as host "x"; an authority that starts with a slash is none.
  if (size_t at = text.find("://"); at != std::string::npos && text.substr(at + 3, 1) == "/") {
    return std::nullopt;
  }
  auto u = http::curlurl::New();
  // The flag lets libcurl parse schemes it does not support; the check below then decides which
  // are accepted. Text with no scheme fails here, as no default is requested.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string scheme = ToLower(http::curlurl::Part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (http::curlurl::Part(u.get(), CURLUPART_HOST).empty()) return std::nullopt;
  if (!http::curlurl::Part(u.get(), CURLUPART_USER).empty() ||
      !http::curlurl::Part(u.get(), CURLUPART_PASSWORD).empty()) {
    return std::nullopt;
  }
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string out = http::curlurl::Part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  // An empty user part ("https://@host") has no user for libcurl but still stands in the address.
  std::string_view authority = std::string_view(out).substr(out.find("://") + 3);
  // Only the part before the first slash is searched, so an "@" in the path is still allowed.
  if (authority.substr(0, authority.find('/')).find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(TrimRight(out, "/"));
}

// Judges the host as written, without a DNS lookup. An address that can't be parsed counts as not
// loopback.
bool IsLoopbackServer(std::string_view server_url) {
  auto u = http::curlurl::New();
  std::string text(server_url);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  std::string host = ToLower(http::curlurl::Part(u.get(), CURLUPART_HOST));
  // An IPv6 host comes in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, kLoop)) return true;
    // ::ffff:127.x.x.x
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return false;
}

// Both values are escaped, so an "&" or "=" inside the server address can't be read as another
// parameter of the link.
std::string PairingLink(std::string_view code, std::string_view server_url) {
  return "vlmobile://pair?code=" + http::QueryEscape(code) +
         "&server=" + http::QueryEscape(server_url);
}

}  // namespace vl::modules::settings::mobile_app
