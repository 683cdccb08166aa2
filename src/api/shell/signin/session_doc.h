// What the session document reports beyond the session itself: the desktop tools this caller
// may use on the panel's own machine, and the sign-in doors shown to a visitor.
//
// Each tool's availability belongs to the module that serves it, and each door to its sign-in
// code; start-up hands their checks to the sign-in routes (SessionSources), which only read them.
// Where no check is given the default applies: the module's desktop switch for tools this
// machine can offer, false for tools it lacks and for every door.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/json/json.h"

namespace vl::api::core {
struct Security;
}  // namespace vl::api::core

namespace vl::shell::signin {

enum class HostTool {
  kFolderPicker,   // native folder dialog: none on this platform
  kLocalShell,     // container shell on this machine: VL_LOCALSHELL
  kDeviceSync,     // phone import: VL_DEVICESYNC
  kPortForward,    // port forwards: VL_PORTFORWARD
  kHostClean,      // host clean-up: VL_HOSTCLEAN
  kDesktopRecord,  // desktop capture: VL_DESKTOPRECORD, an X display and ffmpeg
  kVPN,            // VPN controls: this host can drive its VPN apps and VL_VPN allows the caller
};

using HostToolCheck = std::function<bool(const http::Request& r)>;
// The owning modules' checks; a tool without one (or with an empty one) gets the default.
using HostToolChecks = std::map<HostTool, HostToolCheck>;
bool HostToolAvailable(const HostToolChecks& checks, HostTool tool, const http::Request& r);

// One social sign-in button of the visitor's page.
struct SocialButton {
  std::string ID;
  std::string Name;
  std::string LoginURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &SocialButton::ID),
                           json::Field("name", &SocialButton::Name),
                           json::Field("loginUrl", &SocialButton::LoginURL));
  }
};

// The sign-in doors besides the password. Empty members count as closed doors.
struct SignInDoors {
  std::function<bool()> OIDCEnabled;
  // The configured providers' buttons, in the page's order.
  std::function<std::vector<SocialButton>(const http::Request& r)> SocialButtons;
  // Whether passkey sign-in can work for this request's host and scheme and some user has one.
  std::function<bool(const http::Request& r)> PasskeyLoginOffered;
};

// What the document reads besides the security record, given by start-up (or a test).
struct SessionSources {
  HostToolChecks tools;
  SignInDoors doors;
};

// The session document of the request (see handleSession) over the security record `sec`
// (none: authentication is off), keys in sorted order.
json::Object SessionDocument(const SessionSources& src, const api::core::Security* sec,
                             http::Request& r);

}  // namespace vl::shell::signin
