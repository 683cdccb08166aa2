/*
 * Answers the folder dialog route with a refusal and prepares the text a PowerShell folder dialog
 * takes. A request passes the role check, the machine rule, the method check and the body decoding
 * before the handler asks for the reason and sends it. That reason depends on the VL_FOLDERPICK
 * variable and on where the caller sits. The helpers for title, start folder and script encoding
 * are plain functions without shared state.
 */
#include "api/modules/files/picker.h"

#include <cstdlib>

#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::files {
namespace {

constexpr std::string_view kNoDialog =
    "this platform has no native folder dialog; type the path instead";

// Title and start folder come in through environment variables, so their text never becomes part
// of the script's source. The transparent topmost owner form puts the dialog in front, on the
// screen that holds the cursor. Cancelling prints nothing, and the UTF-8 output setting keeps
// non-ASCII paths intact.
constexpr std::string_view kScript = R"PS([Console]::OutputEncoding = [System.Text.Encoding]::UTF8
Add-Type -AssemblyName System.Windows.Forms
$dialog = New-Object System.Windows.Forms.FolderBrowserDialog
$dialog.Description = $env:VL_PICK_TITLE
$dialog.ShowNewFolderButton = $false
if ($env:VL_PICK_START) { $dialog.SelectedPath = $env:VL_PICK_START }
$owner = New-Object System.Windows.Forms.Form
$owner.Opacity = 0
$owner.TopMost = $true
$owner.ShowInTaskbar = $false
$owner.StartPosition = [System.Windows.Forms.FormStartPosition]::Manual
$area = [System.Windows.Forms.Screen]::FromPoint([System.Windows.Forms.Cursor]::Position).WorkingArea
$owner.Location = New-Object System.Drawing.Point(($area.Left + 100), ($area.Top + 100))
$owner.Show()
$owner.Activate()
if ($dialog.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) { [Console]::Out.Write($dialog.SelectedPath) }
$owner.Close()
)PS";

// Unset, empty or any other value counts as not switched on; blanks and case are ignored, so " Yes
// " is accepted.
bool SwitchedOn() {
  const char* v = std::getenv(folderPickGate.EnvVar);
  if (v == nullptr) return false;
  std::string s = ToLower(TrimSpace(v));
  return s == "1" || s == "yes" || s == "on" || s == "true";
}

}  // namespace

const api::core::DesktopGate folderPickGate{
    "VL_FOLDERPICK", "the folder dialog",
    "the folder dialog opens on the Velmora's own machine, and this panel is serving a workspace "
    "over the network — type the path instead, or set VL_FOLDERPICK=1 if this is a desktop "
    "instance reached through a proxy."};

// The order decides which reason the caller reads: the gate's own refusal comes first, then the
// caller's location, then the missing dialog. Switching the variable on skips only the location
// check.
std::string folderPickUnavailable(const http::Request& r) {
  if (std::string reason = folderPickGate.Unavailable(r); !reason.empty()) return reason;
  if (!SwitchedOn() && !api::core::CallerOnThisMachine(r))
    return "the folder dialog would open on the Velmora's own screen, not this one — type the "
           "path instead";
  return std::string(kNoDialog);
}

std::string folderPickTitle(std::string_view title) {
  std::string t(TrimSpace(title));
  // Characters, not bytes: a UTF-8 sequence is kept whole, and C1 controls (U+0080..U+009F,
  // encoded as C2 80..C2 9F) become blanks too.
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < t.size() && count < 120; ++count) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so "é" takes 2 bytes. A stray
    // continuation byte counts as one character, and append stops at the end of the text if the
    // last sequence is cut short.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(t[i + 1]) <= 0x9f) {
      out.push_back(' ');
    } else {
      out.append(t, i, len);
    }
    i += len;
  }
  // Checked again after the cleaning, since a title made only of control characters has become
  // blanks by now.
  if (TrimSpace(out).empty()) return "Select a folder";
  return out;
}

// A relative path, a missing folder or a plain file all give an empty string.
std::string folderPickStart(std::string_view start) {
  std::string s(TrimSpace(start));
  if (!IsAbs(s) || !DirExists(s)) return "";
  return CleanPath(s);
}

std::string encodePowerShell(std::string_view script) {
  std::string bytes;
  // Writes one UTF-16 unit with the low byte first, so 'h' becomes 68 00.
  auto unit = [&](uint32_t u) {
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < script.size();) {
    unsigned char c = static_cast<unsigned char>(script[i]);
    uint32_t cp = c;
    size_t len = 1;
    if ((c >> 5) == 6) cp = c & 0x1f, len = 2;
    if ((c >> 4) == 14) cp = c & 0x0f, len = 3;
    if ((c >> 3) == 30) cp = c & 0x07, len = 4;
    // A sequence cut off by the end of the script becomes U+FFFD and uses up one byte, which keeps
    // the loop below inside the text.
    if (i + len > script.size()) len = 1, cp = 0xfffd;
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(script[i + k]) & 0x3f);
    i += len;
    // Code points above U+FFFF need two units: U+1F600 minus 0x10000 is 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return Base64Encode(bytes);
}

std::string_view folderPickScript() { return kScript; }

namespace {

struct PickBody {
  std::string title, start;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &PickBody::title),
                           json::Field("start", &PickBody::start));
  }
};

void handleHostPickFolder(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  PickBody body;
  // Decoding comes before the refusal, so a malformed body gets its own error and not the dialog's
  // reason.
  if (!httpx::DecodeBody(w, r, body, 4096, httpx::kInvalidJSONBody)) return;
  // Refused before anything starts: this platform has no dialog to open.
  api::core::RefuseRequest(w, r, folderPickUnavailable(r));
}

}  // namespace

void RegisterHostPickRoutes(http::ServeMux& mux) {
  mux.Handle("/api/host/pick-folder",
             api::core::RequireRole(
                 auth::Role::kOperator,
                 api::core::OnThisMachine(api::core::kPanelHostOnly, handleHostPickFolder)));
}

}  // namespace vl::modules::files
