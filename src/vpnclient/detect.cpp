/*
 * Finds out which VPN programs a machine has, which connections they offer and whether those are
 * up, and remembers the latest connection attempt for each client. detect() reads the network
 * adapters once, looks for each known program's executable, then adds the Windows phonebook and
 * the custom profiles. Each state is judged from that one adapter reading, refined by what the
 * panel knows of commands it ran. Attempts live in memory in tables behind one mutex and are
 * attached last, once the states they are compared with are settled.
 */
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {
namespace {

bool has(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// An empty first part adds no separator, so the result stays relative.
std::string joinWin(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += b;
  return out;
}

std::string joinPosix(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// Stands for an app with no command-line program; findExe() finds nothing in it, so cliExe stays
// empty.
const std::vector<std::string> kNone;

}  // namespace

// The rows are filled by position, so a new field must be added in the same place in each of them.
// detect() lists clients in this order. The match functions get lower-cased text, so the words
// they look for must be lower case too.
const std::vector<knownApp>& windowsApps() {
  static const std::vector<knownApp> apps = {
      {"forticlient",
       "FortiClient",
       {"Fortinet\\FortiClient\\FortiClient.exe"},
       kNone,
       [](std::string_view d, std::string_view) { return has(d, "fortinet"); },
       false,
       "open",
       false,
       false,
       "FortiClient signs you in in its own window and asks for your token code there. To skip "
       "its main window, right-click FortiClient's icon in the system tray and pick your VPN. If "
       "it asks for your password every time, look for Save Password on its connect screen: your "
       "VPN admins decide whether it is offered."},
      {"cisco",
       "Cisco Secure Client",
       {"Cisco\\Cisco Secure Client\\UI\\csc_ui.exe",
        "Cisco\\Cisco AnyConnect Secure Mobility Client\\vpnui.exe"},
       {"Cisco\\Cisco Secure Client\\vpncli.exe",
        "Cisco\\Cisco AnyConnect Secure Mobility Client\\vpncli.exe"},
       [](std::string_view d, std::string_view) {
         // The vendor's name alone is not enough: an ordinary network card may carry it, and being
         // up would then show the VPN as connected.
         return has(d, "cisco") &&
                (has(d, "anyconnect") || has(d, "secure client") || has(d, "virtual miniport"));
       },
       false,
       "open",
       false,
       true,
       "Cisco Secure Client signs you in in its own window, or via vpncli.exe when server and "
       "credentials are saved."},
      {"globalprotect",
       "GlobalProtect",
       {"Palo Alto Networks\\GlobalProtect\\PanGPA.exe"},
       kNone,
       [](std::string_view d, std::string_view) { return has(d, "pangp"); },
       false,
       "open",
       false,
       false,
       "GlobalProtect signs you in in its own window."},
      {"zscaler",
       "Zscaler Client Connector",
       {"Zscaler\\ZSATray\\ZSATray.exe"},
       kNone,
       [](std::string_view d, std::string_view) { return has(d, "zscaler"); },
       false,
       "open",
       false,
       false,
       "Zscaler signs you in in its own window."},
      {"citrix",
       "Citrix Gateway",
       {"Citrix\\Secure Access Client\\nsload.exe", "Citrix\\Secure Access Client\\ngui.exe",
        "Citrix\\Gateway\\nsload.exe"},
       kNone,
       [](std::string_view d, std::string_view) { return has(d, "citrix") || has(d, "netscaler"); },
       false,
       "open",
       false,
       false,
       "Citrix Gateway signs you in in its own window, or add a Custom VPN profile to automate "
       "CLI/scripted login."},
      {"wireguard",
       "WireGuard",
       {"WireGuard\\wireguard.exe"},
       kNone,
       [](std::string_view d, std::string_view) { return has(d, "wireguard"); },
       true,
       "open",
       false,
       false,
       "Turn the tunnel on in WireGuard's window."},
      {"openvpn",
       "OpenVPN GUI",
       {"OpenVPN\\bin\\openvpn-gui.exe"},
       {"OpenVPN\\bin\\openvpn.exe"},
       [](std::string_view d, std::string_view f) {
         // Wintun is a driver that other VPN programs use as well, so it counts only when the
         // connection's own name mentions OpenVPN.
         return has(d, "tap-windows") || has(d, "openvpn") ||
                (has(d, "wintun") && has(f, "openvpn"));
       },
       false,
       "dial",
       true,
       false,
       "OpenVPN connects with saved credentials when available, or asks in its own window."},
  };
  return apps;
}

const std::vector<knownApp>& posixApps() {
  static const std::vector<knownApp> apps = {
      {"openvpn",
       "OpenVPN",
       {"openvpn"},
       {"openvpn"},
       [](std::string_view d, std::string_view f) {
         // The description must be exactly "tun" or "tap" here; a name such as "tun0" then passes
         // the second test.
         return (d == "tun" || d == "tap") && (has(f, "openvpn") || has(f, "tun"));
       },
       // A tun or tap device lives only as long as the program holding it: none, no tunnel.
       true,
       "dial",
       true,
       false,
       "OpenVPN connects with the user name and password saved for the connection: on this "
       "machine it has no window to ask in. The panel runs it and shows how the attempt ended; "
       "Disconnect ends it, and it ends with the panel.",
       true,
       false},
  };
  return apps;
}

platform windowsPlatform() { return {&windowsApps(), true}; }
platform posixPlatform() { return {&posixApps(), false}; }

// On 64-bit Windows a 32-bit process sees the x86 folder in ProgramFiles, and ProgramW6432 is what
// leads it to the 64-bit one. The variables often name the same folder, so repeats are dropped
// without regard to case. The usual paths serve only when none of the three is set.
std::vector<std::string> programFiles(System& sys) {
  std::vector<std::string> out;
  for (const char* name : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
    std::string v(TrimSpace(sys.env(name)));
    if (v.empty()) continue;
    bool dup =
        std::any_of(out.begin(), out.end(), [&](const std::string& o) { return EqualFold(o, v); });
    if (!dup) out.push_back(v);
  }
  if (out.empty()) out = {"C:\\Program Files", "C:\\Program Files (x86)"};
  return out;
}

// Keeps the order of PATH, which decides which copy of a program is found first. Empty parts are
// dropped, so the current directory they stand for in a shell is not searched.
std::vector<std::string> pathFolders(System& sys) {
  std::vector<std::string> out;
  for (auto& p : Split(sys.env("PATH"), ":")) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::string findExe(System& sys, const std::vector<std::string>& candidates,
                    const std::vector<std::string>& folders) {
  // Candidates form the outer loop, so an earlier program name in the last folder still beats a
  // later name in the first folder. That is how the newer Cisco path wins over the AnyConnect one.
  for (const auto& c : candidates) {
    for (const auto& f : folders) {
      // A backslash in either part selects Windows joining, so "openvpn" in "/usr/sbin" becomes
      // "/usr/sbin/openvpn".
      std::string p = c.find('\\') != std::string::npos || f.find('\\') != std::string::npos
                          ? joinWin(f, c)
                          : joinPosix(f, c);
      if (sys.isFile(p)) return p;
    }
  }
  return "";
}

// One matching adapter that is up decides at once. A match that is down proves the tunnel is off.
// With no match the answer is "unknown", unless the app is marked as having an adapter only while
// its tunnel exists. Adapters that could not be read also give "unknown".
std::string appState(const knownApp& app, const Result<std::vector<adapter>>& adapters) {
  if (!adapters) return "unknown";
  bool matched = false;
  for (const auto& a : *adapters) {
    if (!app.match(ToLower(a.Description), ToLower(a.FriendlyName))) continue;
    if (a.Up) return "connected";
    matched = true;
  }
  if (matched || app.noAdapterMeansDisconnected) return "disconnected";
  return "unknown";
}

// Accepts both kinds of slash, so it works for either platform's paths. Only the last extension
// goes: "office.eu.ovpn" gives "office.eu".
std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

// The user's own folder comes first, and callers take the first file of a name, so a personal
// configuration hides a shared one with the same name.
std::vector<std::string> openVPNFolders(System& sys, const platform& pf,
                                        const std::vector<std::string>& progs) {
  std::vector<std::string> out;
  if (pf.windows) {
    std::string home = sys.env("USERPROFILE");
    if (!home.empty()) out.push_back(joinWin(joinWin(home, "OpenVPN"), "config"));
    for (const auto& p : progs) out.push_back(joinWin(joinWin(p, "OpenVPN"), "config"));
    return out;
  }
  std::string xdg = sys.env("XDG_CONFIG_HOME");
  // An unset XDG_CONFIG_HOME means ".config" under the home directory; without a home either, only
  // the system folder is searched.
  if (xdg.empty()) {
    std::string home = sys.env("HOME");
    if (!home.empty()) xdg = joinPosix(home, ".config");
  }
  if (!xdg.empty()) out.push_back(joinPosix(xdg, "openvpn"));
  out.push_back("/etc/openvpn/client");
  return out;
}

// Names differing only in case count as one, and the first folder wins. openVPNConfigPath()
// searches in the same order, so a listed name leads back to the file it came from.
std::vector<Profile> openVPNProfiles(System& sys, const platform& pf,
                                     const std::vector<std::string>& progs) {
  std::vector<Profile> out;
  std::vector<std::string> seen;
  for (const auto& folder : openVPNFolders(sys, pf, progs)) {
    for (const auto& path : sys.files(folder, ".ovpn", 3)) {
      std::string name = baseName(path);
      if (name.empty()) continue;
      std::string low = ToLower(name);
      if (std::find(seen.begin(), seen.end(), low) != seen.end()) continue;
      seen.push_back(low);
      Profile p;
      p.Name = name;
      out.push_back(std::move(p));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) {
    return ToLower(a.Name) < ToLower(b.Name);
  });
  // The cut comes after the sort, so the first 50 names in alphabetical order stay, whichever
  // folder they were in.
  if (out.size() > 50) out.resize(50);
  return out;
}

// Searches the folders again and is not bound by the limit of 50, so it can also resolve a name
// the list left out. An empty result means there is no such file.
std::string openVPNConfigPath(System& sys, const platform& pf, std::string_view name) {
  std::vector<std::string> progs = pf.windows ? programFiles(sys) : std::vector<std::string>{};
  for (const auto& folder : openVPNFolders(sys, pf, progs)) {
    for (const auto& path : sys.files(folder, ".ovpn", 3)) {
      if (EqualFold(baseName(path), name)) return path;
    }
  }
  return "";
}

// The user's own phonebook comes before the one shared by all users, which settles which entry
// wins in windowsClient() when both hold the same name.
std::vector<std::string> phonebooks(System& sys) {
  std::vector<std::string> out;
  const std::string tail = "Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
  std::string app = sys.env("APPDATA");
  if (!app.empty()) out.push_back(joinWin(app, tail));
  std::string data = sys.env("ProgramData");
  if (!data.empty()) out.push_back(joinWin(data, tail));
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  // The smallest code point that needs this many bytes, used below to refuse overlong forms.
  uint32_t min;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // the string.
  if (i + n > s.size()) return 0;
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three
  // and 0x07 for four.
  uint32_t cp = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Bytes C0 80 would decode to 0, below the minimum of 0x80, and are refused. Surrogates and
  // values past 0x10FFFF are not valid in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Replaces each run of invalid bytes by one "?".
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool bad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) {
      if (!bad) out += '?';
      bad = true;
      // Moves on by a single byte, so a good character right after a broken one is kept: "a", FF,
      // FE, "b" becomes "a?b".
      i++;
      continue;
    }
    bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// A leading FF FE selects UTF-16 little-endian. Other input is taken as UTF-8, with its byte order
// mark removed if present, since the mark would otherwise stick to the first line and hide its
// section header.
std::string decodeText(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xFE) {
    std::string out;
    // Counts whole units after the mark; an odd last byte is dropped.
    size_t n = (b.size() - 2) / 2;
    auto unit = [&](size_t k) {
      return static_cast<uint32_t>(static_cast<unsigned char>(b[2 + 2 * k])) |
             (static_cast<uint32_t>(static_cast<unsigned char>(b[3 + 2 * k])) << 8);
    };
    for (size_t k = 0; k < n; k++) {
      uint32_t u = unit(k);
      // A high surrogate followed by a low one forms one character: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600. The check on k + 1 keeps the look-ahead inside the data.
      if (u >= 0xD800 && u < 0xDC00 && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) < 0xE000) {
        AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
        // The low half has been used up and must not be read again as a lone surrogate.
        k++;
      } else if (u >= 0xD800 && u < 0xE000) {
        AppendRune(out, 0xFFFD);
      } else {
        AppendRune(out, u);
      }
    }
    return out;
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  return validUTF8(b);
}

// Reads the INI-like phonebook in one pass. A section's type and number can come in either order,
// so the entry is built up in cur and judged only when the section ends.
std::vector<phonebookEntry> parsePhonebook(std::string_view text) {
  std::vector<phonebookEntry> out;
  bool open = false, vpn = false;
  phonebookEntry cur;
  // Keeps the section just finished if it had a name and was marked as a VPN. It runs at each new
  // header and once more at the end.
  auto close = [&] {
    if (open && vpn && !cur.Name.empty()) out.push_back(cur);
  };
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      close();
      open = true;
      vpn = false;
      cur = {std::string(TrimSpace(line.substr(1, line.size() - 2))), ""};
      continue;
    }
    // Lines ahead of the first header belong to no entry.
    if (!open) continue;
    // Splits at the first equals sign, so a value may contain others.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view val = TrimSpace(line.substr(eq + 1));
    if (EqualFoldASCII(key, "Type")) {
      // A later Type line in the same section overrides an earlier one.
      vpn = val == "2";
    } else if (EqualFoldASCII(key, "PhoneNumber") && cur.Server.empty()) {
      cur.Server = std::string(val);
    }
  }
  // No header follows the last section, so it has to be closed here.
  close();
  return out;
}

// A connection is up when a PPP adapter that is up bears its exact name, case aside. Finding none
// means "disconnected", as long as the adapters could be read.
std::string rasState(std::string_view name, const Result<std::vector<adapter>>& adapters) {
  if (!adapters) return "unknown";
  for (const auto& a : *adapters) {
    if (a.PPP && a.Up && (EqualFold(a.FriendlyName, name) || EqualFold(a.Description, name))) {
      return "connected";
    }
  }
  return "disconnected";
}

// Merges the phonebooks into one client. The limit of 50 applies to both together, and a book that
// cannot be read is skipped. With no VPN entry at all there is no client to show.
std::optional<Client> windowsClient(System& sys, const Result<std::vector<adapter>>& adapters) {
  std::vector<Profile> profiles;
  std::vector<std::string> seen;
  for (const auto& book : phonebooks(sys)) {
    if (profiles.size() >= 50) break;
    auto data = sys.readFile(book);
    if (!data) continue;
    for (const auto& e : parsePhonebook(decodeText(*data))) {
      if (profiles.size() >= 50) break;
      std::string low = ToLower(e.Name);
      if (std::find(seen.begin(), seen.end(), low) != seen.end()) continue;
      seen.push_back(low);
      Profile p;
      p.Name = e.Name;
      p.Server = e.Server;
      p.State = rasState(e.Name, adapters);
      // Notes which book the entry came from, as the same name may stand in both.
      p.phonebook = book;
      profiles.push_back(std::move(p));
    }
  }
  if (profiles.empty()) return std::nullopt;
  Client c;
  c.ID = "windows";
  c.Name = "Windows VPN";
  c.Action = "dial";
  c.SupportsCreds = true;
  c.CanDisconnect = true;
  c.Hint =
      "Windows connects with the sign-in it saved for the connection, and opens its own dialog "
      "if it needs more.";
  bool up = std::any_of(profiles.begin(), profiles.end(),
                        [](const Profile& p) { return p.State == "connected"; });
  // One connected profile makes the whole client connected. Without a reading of the adapters
  // nothing can be said, so it is "unknown" and not "disconnected".
  c.State = up ? "connected" : adapters ? "disconnected" : "unknown";
  c.Profiles = std::move(profiles);
  return c;
}

std::string customAdapterState(std::string_view match,
                               const Result<std::vector<adapter>>& adapters) {
  std::string m = ToLower(TrimSpace(match));
  // An empty pattern has to stop here: an empty string is found in every description, so whichever
  // adapter was up would show the profile as connected.
  if (!adapters || m.empty()) return "unknown";
  for (const auto& a : *adapters) {
    if (a.Up && (has(ToLower(a.Description), m) || has(ToLower(a.FriendlyName), m))) {
      return "connected";
    }
  }
  return "disconnected";
}

std::optional<Client> customClient(const Result<std::vector<adapter>>& adapters) {
  auto list = LoadCustomProfiles();
  // A list that fails to load is treated like an empty one: the client is left out and the rest of
  // the detection goes on.
  if (!list || list->empty()) return std::nullopt;
  Client c;
  c.ID = "custom";
  c.Name = "Custom VPNs";
  c.Action = "dial";
  c.SupportsCreds = true;
  c.Hint = "Custom VPN commands run with saved credentials in VL_VPN_USER and VL_VPN_PASS.";
  bool up = false, unknown = false;
  for (const auto& cp : *list) {
    Profile p;
    p.Name = cp.Name;
    p.ID = cp.ID;
    p.AdapterMatch = cp.AdapterMatch;
    p.ConnectCmd = cp.ConnectCmd;
    p.DisconnectCmd = cp.DisconnectCmd;
    p.NeedsCreds = cp.NeedsCreds;
    p.CanDisconnect = !cp.DisconnectCmd.empty();
    p.State = customAdapterState(cp.AdapterMatch, adapters);
    // Without an adapter to watch, the profile is as its last command left it, so the chip,
    // the profile and the attempt say one thing.
    if (p.State == "unknown") {
      // The remembered state is used only when the adapters give no answer, so a real reading
      // takes precedence over it. This call takes attemptsMu(), which must not be held here.
      if (auto known = customCommandState(cp.Name); !known.empty()) p.State = known;
    }
    c.CanDisconnect = c.CanDisconnect || p.CanDisconnect;
    up = up || p.State == "connected";
    unknown = unknown || p.State == "unknown";
    c.Profiles.push_back(std::move(p));
  }
  // Connected outranks unknown, and unknown outranks disconnected: the client is "disconnected"
  // only if each profile is known to be down.
  c.State = up ? "connected" : unknown ? "unknown" : "disconnected";
  return c;
}

Status detect(System& sys, const platform& pf) {
  Status st;
  if (!sys.supported()) return st;
  // Read once and shared, so the clients' states come from the same moment. A failure does not end
  // the detection; the states that depend on adapters become "unknown".
  auto adapters = sys.adapters();
  std::vector<std::string> progs = pf.windows ? programFiles(sys) : std::vector<std::string>{};
  for (const auto& app : *pf.apps) {
    // One arm is a temporary and the other a named list, so the expression yields a temporary
    // either way, and the reference keeps it alive for this round of the loop.
    const std::vector<std::string>& folders = app.onPath ? pathFolders(sys) : progs;
    std::string exe = findExe(sys, app.programs, folders);
    if (exe.empty()) continue;
    Client c;
    c.ID = app.id;
    c.Name = app.name;
    c.Action = app.action;
    c.Hint = app.hint;
    c.hasWindow = app.hasWindow;
    c.State = appState(app, adapters);
    c.exe = exe;
    c.cliExe = findExe(sys, app.cliPrograms, folders);
    bool cli = !c.cliExe.empty();
    // Cisco can use saved credentials only through its command-line program, so this depends on
    // vpncli.exe being found.
    c.SupportsCreds = app.credsUsable || (app.id == "cisco" && cli);
    c.NeedsServer = app.serverNeeded && cli;
    c.CanDisconnect = app.id == "cisco" && cli;
    if (app.id == "openvpn") {
      c.Profiles = openVPNProfiles(sys, pf, progs);
      // An openvpn the panel started is known better than any interface tells.
      for (auto& p : c.Profiles) {
        // No value means the panel runs no openvpn for this profile. A value of false still allows
        // a disconnect, but leaves the state as the adapters gave it.
        auto up = openVPNRunning(p.Name);
        if (!up) continue;
        p.CanDisconnect = true;
        c.CanDisconnect = true;
        if (*up) {
          p.State = "connected";
          c.State = "connected";
        }
      }
      // Without a configuration there is nothing to dial, so the client can only be opened and
      // credentials are of no use.
      if (c.Profiles.empty()) {
        c.Action = "open";
        c.SupportsCreds = false;
      }
    }
    st.Clients.push_back(std::move(c));
  }
  if (pf.windows) {
    if (auto w = windowsClient(sys, adapters)) st.Clients.push_back(std::move(*w));
  }
  if (auto c = customClient(adapters)) st.Clients.push_back(std::move(*c));
  // Must come after the states are final, as an attempt is left off a client that is already up.
  attachAttempts(sys, st.Clients);
  st.Supported = true;
  return st;
}

// ---- Attempts ----------------------------------------------------------------------------------

namespace {

// Guards both tables below. It is not recursive, so a function that holds it must not call another
// one here that locks it.
std::mutex& attemptsMu() {
  static std::mutex mu;
  return mu;
}
// Holds one attempt per client ID, a newer one replacing the older. The transparent comparison
// allows a lookup by string_view without building a string.
std::map<std::string, Attempt, std::less<>>& attemptTable() {
  static std::map<std::string, Attempt, std::less<>> table;
  return table;
}
// Lower-cased custom profile name -> the state its last command left; under attemptsMu.
std::map<std::string, std::string, std::less<>>& customStates() {
  static std::map<std::string, std::string, std::less<>> table;
  return table;
}

}  // namespace

const Error errBusy = Error::Sentinel("it is already connecting; wait for that to finish");

// Checks and records under one lock, so two callers cannot both start. The stored state must be
// "dialing" for the entry to hold others off. After 105 seconds an attempt that never finished no
// longer blocks: at 104 seconds a new one is refused, at 105 it is accepted.
Result<Attempt> begin(System& sys, std::string_view client_id, Attempt a) {
  std::lock_guard lock(attemptsMu());
  Time now = sys.now();
  auto& t = attemptTable();
  auto it = t.find(client_id);
  if (it != t.end() && it->second.State == "dialing" &&
      now - it->second.At < std::chrono::seconds(105)) {
    return Fail(errBusy);
  }
  a.At = now;
  t[std::string(client_id)] = a;
  return a;
}

Attempt finish(System& sys, std::string_view client_id, Attempt a) {
  std::lock_guard lock(attemptsMu());
  // The clock starts again at the end, so the time an attempt remains shown is counted from its
  // outcome and not from its start.
  a.At = sys.now();
  attemptTable()[std::string(client_id)] = a;
  return a;
}

// The profile's own state decides when it has one, so another connected profile of the same client
// does not hide a failed attempt. A profile with an empty state, or none by that name, falls back
// to the client's state.
bool attemptUp(const Attempt& a, const Client& c) {
  if (!a.Profile.empty()) {
    for (const auto& p : c.Profiles) {
      if (!p.State.empty() && EqualFold(p.Name, a.Profile)) return p.State == "connected";
    }
  }
  return c.State == "connected";
}

void attachAttempts(System& sys, std::vector<Client>& clients) {
  std::lock_guard lock(attemptsMu());
  Time now = sys.now();
  auto& t = attemptTable();
  for (auto& c : clients) {
    auto it = t.find(c.ID);
    if (it == t.end()) continue;
    // An attempt older than 300 seconds is no longer shown, but it stays in the table and
    // lastAttempt() still returns it.
    if (now - it->second.At > std::chrono::seconds(300)) continue;
    if (attemptUp(it->second, c)) continue;
    c.LastAttempt = it->second;
  }
}

void clearAttempts() {
  std::lock_guard lock(attemptsMu());
  attemptTable().clear();
  customStates().clear();
}

// Lower-casing here and in customCommandState() makes both find the same entry however the name is
// written.
void rememberCustomState(std::string_view profile, std::string_view state) {
  std::lock_guard lock(attemptsMu());
  customStates()[ToLower(profile)] = std::string(state);
}

std::string customCommandState(std::string_view profile) {
  std::lock_guard lock(attemptsMu());
  auto it = customStates().find(ToLower(profile));
  // Empty means no command has left a state for this profile, and customClient() then keeps
  // "unknown". The result is a copy made under the lock.
  return it == customStates().end() ? "" : it->second;
}

// Returns a copy, whatever the attempt's age or state, so the caller can use it after the lock is
// released.
std::optional<Attempt> lastAttempt(std::string_view client_id) {
  std::lock_guard lock(attemptsMu());
  auto it = attemptTable().find(client_id);
  if (it == attemptTable().end()) return std::nullopt;
  return it->second;
}

}  // namespace vl::vpnclient
