#include "devicesync/adb_network.h"

#include <chrono>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "devicesync/adb.h"
#include "devicesync/exec.h"

namespace vl::devicesync {
namespace {

constexpr auto kNetLimit = std::chrono::seconds(20);

bool labelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string joinAddress(std::string_view host, std::string_view port) {
  if (Contains(host, ":")) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

struct Answer {
  std::string line;
  std::optional<Error> err;
};

Result<Answer> runADB(const std::vector<std::string>& args) {
  std::string adb = adbPath();
  if (adb.empty()) return Fail(adbMissing());
  auto r = runTool(kNetLimit, adb, args);
  return Answer{firstMeaningfulLine(r.output), r.err};
}

// Runs a connect or pair command and reads its answer, failure words included.
Result<std::string> runChecked(const std::vector<std::string>& args, std::string fallback) {
  auto a = runADB(args);
  if (!a) return Fail(a.error());
  if (a->err || isADBFailure(a->line)) return Fail(adbNetError(a->line, a->err));
  return a->line.empty() ? fallback : a->line;
}

}  // namespace

bool validADBHost(std::string_view host) {
  // The address parser stops at a NUL byte and sets a zone aside unread, so a host holding a NUL
  // or a bracket could pass as an address it is not: cleaned again, or handed to adb as an
  // argument, it would read differently. No host name holds either.
  if (host.find_first_of(std::string_view("\0[]", 3)) != std::string_view::npos) return false;
  if (IP::Parse(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  for (const auto& label : Split(host, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!labelChar(c)) return false;
  }
  return true;
}

Result<std::string> cleanADBAddress(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Fail("an address is required, for example 192.168.1.42:5555");
  std::string host, port;
  if (auto hp = SplitHostPort(t)) {
    host = hp->first;
    port = hp->second;
  } else {
    host = std::string(t);
    port = "5555";
  }
  std::string_view h = TrimSpace(host);
  if (h.empty()) return Fail(Sprintf("%q has no host part", t));
  if (!validADBHost(h)) return Fail(Sprintf("%q is not an IP address or hostname", h));
  std::string_view p = TrimSpace(port);
  auto n = IsDigits(p) && !p.empty() && p.size() <= 10 ? ParseNumber<int64_t>(p) : std::nullopt;
  if (!n || *n < 1 || *n > 65535) return Fail(Sprintf("%q is not a valid port", p));
  return joinAddress(h, std::to_string(*n));
}

Result<std::string> cleanPairCode(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Fail("the pairing code shown on the phone is required");
  if (!IsDigits(t) || t.size() < 4 || t.size() > 12)
    return Fail("the pairing code is the digits shown on the phone");
  return std::string(t);
}

std::string firstMeaningfulLine(std::string_view output) {
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("*")) continue;
    return std::string(line);
  }
  return "";
}

bool isADBFailure(std::string_view line) {
  std::string l = ToLower(TrimSpace(line));
  return l.starts_with("failed to ") || l.starts_with("cannot connect") ||
         l.starts_with("error:") || Contains(l, "connection refused");
}

Error adbNetError(std::string_view line, const std::optional<Error>& runErr) {
  std::string text(TrimSpace(line));
  if (text.empty() && runErr) text = runErr->message();
  if (text.empty()) text = "adb refused the connection";
  return Error(text +
               " — check the phone is on this network, that wireless debugging is on under "
               "Developer options, and that the address and port match what the phone shows");
}

std::vector<NetDevice> parseMDNSServices(std::string_view output) {
  std::vector<NetDevice> out;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("List of") || line.starts_with("*")) continue;
    auto f = Fields(line);
    if (f.size() < 3) continue;
    std::string kind;
    if (f[1].starts_with("_adb-tls-pairing")) {
      kind = "pair";
    } else if (f[1].starts_with("_adb-tls-connect")) {
      kind = "connect";
    } else {
      continue;
    }
    auto addr = cleanADBAddress(f.back());
    if (!addr) continue;
    bool seen = false;
    for (const auto& d : out) seen = seen || (d.Service == kind && d.Address == *addr);
    if (seen) continue;
    out.push_back(NetDevice{f[0], *addr, kind});
  }
  return out;
}

Result<std::vector<NetDevice>> discoverServices() {
  std::string adb = adbPath();
  if (adb.empty()) return Fail(adbMissing());
  auto r = runTool(kNetLimit, adb, {"mdns", "services"});
  if (r.err) return Fail(std::string(kADBCannotDiscover));
  return parseMDNSServices(r.output);
}

Discovery DiscoverNetworkDevices() {
  std::string adb = adbPath();
  if (adb.empty()) return {{}, adbMissing()};
  auto r = runTool(kNetLimit, adb, {"mdns", "services"});
  if (r.err)
    return {{},
            "this version of adb cannot discover devices on the network — update Android "
            "platform-tools, or enter the address the phone shows"};
  auto devices = parseMDNSServices(r.output);
  if (devices.empty())
    return {{},
            "No phones are advertising themselves on this network. Open Developer options → "
            "Wireless debugging on the phone and leave that screen on. Some networks block the "
            "discovery messages entirely — enter the address the phone shows if nothing "
            "appears."};
  return {std::move(devices), ""};
}

Result<std::string> ConnectNetworkDevice(std::string_view address) {
  auto addr = cleanADBAddress(address);
  if (!addr) return Fail(addr.error());
  return runChecked({"connect", *addr}, "connected to " + *addr);
}

Result<std::string> PairNetworkDevice(std::string_view address, std::string_view code) {
  auto addr = cleanADBAddress(address);
  if (!addr) return Fail(addr.error());
  auto c = cleanPairCode(code);
  if (!c) return Fail(c.error());
  return runChecked({"pair", *addr, *c}, "paired with " + *addr);
}

Result<std::string> DisconnectNetworkDevice(std::string_view address) {
  if (adbPath().empty()) return Fail(adbMissing());
  std::vector<std::string> args = {"disconnect"};
  if (!TrimSpace(address).empty()) {
    auto addr = cleanADBAddress(address);
    if (!addr) return Fail(addr.error());
    args.push_back(*addr);
  }
  // The answer is read for failure words too: adb says "error: no such device" with status 0.
  return runChecked(args, "disconnected");
}

}  // namespace vl::devicesync
