/*
 * Builds the JSON document that tells a page who is signed in and what this panel can offer.
 * SessionDocument picks the first shape that fits: workspace, authentication off, signed in,
 * visitor. A shape fills a map, partly through the shared Add helpers, and Sorted turns the map
 * into the JSON object that handleSession writes. Tool flags go through HostToolAvailable, where a
 * check installed by a tool's module takes the place of the default rule.
 */
#include "api/shell/signin/session_doc.h"

#include <map>

#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/shell/signin/signin.h"
#include "auth/role.h"
#include "auth/session.h"
#include "platform/elevate.h"

namespace vl::shell::signin {
namespace {

// The panel's own machine as the page needs to know it.
constexpr std::string_view kHostOS = "linux";
constexpr std::string_view kLocalEnvType = "linux";

// The desktop switches of the tools this machine can offer; their modules install the same rule
// (or a finer one) when they arrive.
const api::core::DesktopGate kLocalShellGate{"VL_LOCALSHELL", "the local container shell",
                                             "the local shell is not available in workspace mode"};
// The first member names the switch and the last is the refusal shown in workspace mode. The text
// here tells the reader to set VL_DEVICESYNC, so the two must be changed together.
const api::core::DesktopGate kDeviceSyncGate{
    "VL_DEVICESYNC", "device import",
    "device import copies files off a phone plugged into the Velmora's own machine, and this "
    "panel is serving a workspace over the network — the USB ports on that machine are not "
    "yours, and anything imported would land on shared infrastructure. Run the panel on your "
    "desktop (VL_MODE=offline) to import from a phone, or set VL_DEVICESYNC=1 if this is a "
    "desktop instance reached through a proxy."};
const api::core::DesktopGate kPortForwardGate{"VL_PORTFORWARD", "port forwarding",
                                              "port forwarding is not available in workspace mode"};
const api::core::DesktopGate kHostCleanGate{"VL_HOSTCLEAN", "host clean-up",
                                            "host clean-up is not available in workspace mode"};

// The rule for a tool whose module has installed no check of its own.
bool DefaultCheck(HostTool tool, const http::Request& r) {
  switch (tool) {
    case HostTool::kLocalShell:
      return kLocalShellGate.Available(r);
    case HostTool::kDeviceSync:
      return kDeviceSyncGate.Available(r);
    case HostTool::kPortForward:
      return kPortForwardGate.Available(r);
    case HostTool::kHostClean:
      return kHostCleanGate.Available(r);
    // These three have no default rule and stay unavailable until a check is installed for them.
    case HostTool::kFolderPicker:
    case HostTool::kDesktopRecord:
    case HostTool::kVPN:
      return false;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new tool is not handled.
  return false;
}

using Doc = std::map<std::string, json::Value>;

// Inserts the members in the map's byte order, whatever order a shape filled them in:
// "accountMode", then "authEnabled", then "authenticated", as "E" sorts before "e".
json::Object Sorted(Doc doc) {
  json::Object out;
  out.reserve(doc.size());
  for (auto& [key, value] : doc) out[key] = std::move(value);
  return out;
}

// Describes the machine the panel runs on, not the one the browser runs on. Visitors get these
// members too.
void AddMachine(Doc& doc) {
  doc["os"] = kHostOS;
  doc["localEnvType"] = kLocalEnvType;
  doc["elevated"] = platform::IsElevated();
}

// The tools every shape but the visitor's reports; hostClean is added by the shape that has it.
void AddTools(Doc& doc, const HostToolChecks& tools, const http::Request& r) {
  doc["folderPicker"] = HostToolAvailable(tools, HostTool::kFolderPicker, r);
  doc["localShell"] = HostToolAvailable(tools, HostTool::kLocalShell, r);
  doc["desktopRecord"] = HostToolAvailable(tools, HostTool::kDesktopRecord, r);
  doc["deviceSync"] = HostToolAvailable(tools, HostTool::kDeviceSync, r);
  doc["portForward"] = HostToolAvailable(tools, HostTool::kPortForward, r);
  doc["vpn"] = HostToolAvailable(tools, HostTool::kVPN, r);
}

// Where the session's role is lowered, so that a page offers an environment only for what the
// session may do there.
void AddLoweredRoles(Doc& doc, const auth::Session& s) {
  json::Object lowered;
  for (const auto& [env, role] : s.EnvRoles) {
    // Relies on the roles being ordered from lowest to highest. An environment whose role equals
    // or exceeds the session's is left out, and with none lowered the whole envRoles member is
    // missing.
    if (role < s.Role) lowered[env] = auth::String(role);
  }
  if (!lowered.empty()) doc["envRoles"] = std::move(lowered);
}

// Serves signed-in accounts and visitors of a workspace alike: without an account the username,
// role and tenant are missing, but the tools are still reported.
Doc WorkspaceDocument(const HostToolChecks& tools, const http::Request& r) {
  Doc doc;
  doc["authEnabled"] = true;
  doc["accountMode"] = true;
  AddMachine(doc);
  auto account = api::core::AccountSession(r);
  doc["authenticated"] = account.has_value();
  if (account) {
    doc["username"] = account->session.Username;
    doc["role"] = auth::String(account->session.Role);
    doc["tenant"] = account->tenant_slug;
    AddLoweredRoles(doc, account->session);
  }
  // Has to run before desktopRecord is set to false below, because it writes the same key and an
  // installed check could otherwise turn it on.
  AddTools(doc, tools, r);
  doc["hostClean"] = HostToolAvailable(tools, HostTool::kHostClean, r);
  // Recording this machine's desktop is never a workspace account's business.
  doc["desktopRecord"] = false;
  doc["hostAccess"] = false;
  return doc;
}

Doc SignedInDocument(const HostToolChecks& tools, const http::Request& r, const auth::Session& s) {
  Doc doc;
  doc["authEnabled"] = true;
  doc["authenticated"] = true;
  doc["username"] = s.Username;
  doc["role"] = auth::String(s.Role);
  AddMachine(doc);
  AddTools(doc, tools, r);
  AddLoweredRoles(doc, s);
  // Without a persona both members are left out, so an absent "features" differs from an empty
  // list.
  if (!s.Persona.empty()) {
    doc["persona"] = s.Persona.String();
    json::Array features;
    for (const auto& f : s.Persona.FeatureList()) features.emplace_back(f);
    doc["features"] = std::move(features);
  }
  return doc;
}

Doc VisitorDocument(const SignInDoors& doors, const http::Request& r) {
  Doc doc;
  doc["authEnabled"] = true;
  doc["authenticated"] = false;
  AddMachine(doc);
  // The doors are optional callbacks, so each is tested for being set before it is called. This
  // one stands above the early return below, which keeps single sign-on on offer in the modes that
  // drop social sign-in and passkeys.
  if (doors.OIDCEnabled && doors.OIDCEnabled()) {
    json::Object sso;
    sso["enabled"] = true;
    sso["loginUrl"] = "/api/auth/oidc/login";
    doc["sso"] = std::move(sso);
  }
  // Social sign-in and passkeys belong to single-host accounts only.
  if (api::core::SaaSMode() || api::core::AccountAuthInstalled()) return doc;
  if (doors.SocialButtons) {
    auto buttons = doors.SocialButtons(r);
    if (!buttons.empty()) doc["social"] = json::ToValue(buttons);
  }
  // The member is either true or absent, never false.
  if (doors.PasskeyLoginOffered && doors.PasskeyLoginOffered(r)) doc["passkeys"] = true;
  return doc;
}

}  // namespace

bool HostToolAvailable(const HostToolChecks& checks, HostTool tool, const http::Request& r) {
  // An entry holding an empty function counts as no entry, since calling it would throw.
  if (auto it = checks.find(tool); it != checks.end() && it->second) return it->second(r);
  return DefaultCheck(tool, r);
}

json::Object SessionDocument(const SessionSources& src, const api::core::Security* sec,
                             http::Request& r) {
  // Comes before sec is looked at, so a workspace gets its own document even when there is no
  // security record.
  if (api::core::AccountAuthInstalled()) return Sorted(WorkspaceDocument(src.tools, r));

  // With authentication off everybody counts as signed in with the admin role, and no username is
  // given.
  if (!sec || !sec->Enabled) {
    Doc doc;
    doc["authEnabled"] = false;
    doc["authenticated"] = true;
    doc["role"] = "admin";
    AddMachine(doc);
    AddTools(doc, src.tools, r);
    return Sorted(std::move(doc));
  }

  // Looking the session up also marks it as seen, so a page that polls here stays signed in.
  if (auto token = r.CookieValue(kSessionCookie); token && sec->Sessions) {
    // A token that no longer finds a session falls through to the visitor document, just like a
    // request without the cookie.
    if (auto s = sec->Sessions->Get(*token)) return Sorted(SignedInDocument(src.tools, r, *s));
  }
  return Sorted(VisitorDocument(src.doors, r));
}

// Answers 200 for visitors as well, so a page has to read "authenticated" and not the status.
void handleSession(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // What security() returns lives until the end of this statement, so the raw pointer stays valid
  // while the document is built; keeping only the pointer in a variable would lose that.
  api::core::WritePlainJSON(w, 200, SessionDocument(deps.session, deps.security().get(), r));
}

}  // namespace vl::shell::signin
