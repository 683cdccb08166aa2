/*
 * Decides which failures of one cycle say more about the route to a target than about the target
 * itself. Each target is reduced to a route key by way of its host, and targets with equal keys
 * form a group. The assessment then applies its rules in a fixed order: gates, VPN-only targets,
 * route groups, the whole host. The first rule to mark a result supplies its reason, and later
 * rules leave that result alone. Results are matched to targets by position and changed in place.
 */
#include "monitor/reachability.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "monitor/classify.h"

namespace vl::monitor {
namespace {

bool FailedInconclusively(const Result& r) { return !r.Up && Inconclusive(r.Class); }

}  // namespace

std::string targetHost(const std::string& url) {
  std::string text(TrimSpace(url));
  if (text.empty()) return "";
  if (auto u = parseURL(text); u && !u->host.empty()) return ToLower(hostnameOf(u->host));
  std::string_view rest = text;
  // Reached when the text did not parse as a URL with a host, as may happen with
  // "db.internal.example:5432".
  if (rest.starts_with("tcp://")) rest.remove_prefix(6);
  if (auto hp = SplitHostPort(rest)) return ToLower(hp->first);
  // A bare name is taken as the host only without slash or space, so "not a url/" yields no host
  // and hence no route.
  if (text.find('/') == std::string::npos && text.find(' ') == std::string::npos) {
    return ToLower(text);
  }
  return "";
}

bool isLoopbackHost(const std::string& host) {
  if (host == "::1" || host == "[::1]" || host == "0.0.0.0" || host == "127.0.0.1" ||
      host == "localhost") {
    return true;
  }
  std::string bare = host;
  if (bare.starts_with("[") && bare.ends_with("]")) bare = bare.substr(1, bare.size() - 2);
  if (auto ip = IP::Parse(bare)) return ip->IsLoopback() || ip->IsUnspecified();
  return host.ends_with(".localhost");
}

std::string parentDomain(const std::string& name) {
  std::string_view n = name;
  while (n.starts_with('.')) n.remove_prefix(1);
  while (n.ends_with('.')) n.remove_suffix(1);
  std::vector<std::string> labels = Split(n, ".");
  // Two labels or fewer stay whole: cutting "example.com" to "com" would put unrelated sites in
  // one group.
  if (labels.size() <= 2) return std::string(n);
  std::string out;
  for (size_t i = 1; i < labels.size(); i++) {
    if (i > 1) out += ".";
    out += labels[i];
  }
  return out;
}

std::optional<std::string> routeKey(const Target& t) {
  if (t.IsEnv()) return "env:" + t.Env;
  if (t.IsDB()) return "db:" + HideConnectionPassword(t.Connection);  // its label is shown
  std::string host = targetHost(t.URL);
  // Loopback needs no network, so it gets no key and can neither join a group nor break the
  // whole-host rule.
  if (host.empty() || isLoopbackHost(host)) return std::nullopt;
  if (auto ip = IP::Parse(host)) {
    IP v = ip->Unmap();
    if (v.Is4()) {
      const uint8_t* b = v.bytes();
      return Sprintf("net:%d.%d.%d.0/24", int(b[0]), int(b[1]), int(b[2]));
    }
    return "net:" + v.String();
  }
  return "host:" + parentDomain(host);
}

std::string routeLabel(const std::string& key) {
  if (key.starts_with("env:")) return "environment " + key.substr(4);
  if (key.starts_with("db:")) return "connection " + key.substr(3);
  if (key.starts_with("net:")) return key.substr(4);
  if (key.starts_with("host:")) return key.substr(5);
  return key;
}

Reachability assessReachability(const std::vector<Target>& targets, std::vector<Result>& results,
                                const Config& cfg) {
  Reachability out;
  if (cfg.Reachability.Disabled || targets.size() != results.size()) return out;
  std::set<std::string> labels;
  auto mark = [&](size_t i, const std::string& reason, const std::string& label) {
    Result& r = results[i];
    // Keeps the first reason, and adds a label only if its rule marked something new.
    if (r.Up || r.Suspect) return;
    r.Suspect = true;
    out.reasons[targets[i].Name] = reason;
    if (!label.empty()) labels.insert(label);
  };

  // Gates: what sits behind a gate that is down was not measured.
  std::map<std::string, size_t> by_name;
  // With duplicate names the first target stands for the gate.
  for (size_t i = 0; i < targets.size(); i++) by_name.try_emplace(targets[i].Name, i);
  for (size_t i = 0; i < targets.size(); i++) {
    const Target& t = targets[i];
    if (t.Gate.empty() || results[i].Up) continue;
    auto g = by_name.find(t.Gate);
    // A gate that is unknown or up excuses nothing. Behind a down gate the failure class does not
    // matter.
    if (g == by_name.end() || results[g->second].Up) continue;
    mark(i, Sprintf("gate %q is down, so nothing behind it was measured", t.Gate),
         "gate:" + t.Gate);
  }
  // VPN-only targets that could not be reached.
  for (size_t i = 0; i < targets.size(); i++) {
    if (targets[i].RequiresVpn && FailedInconclusively(results[i])) {
      mark(i, "target is marked VPN-only and the failure was a reachability failure", "vpn");
    }
  }
  // Route groups, and all keyed targets for the whole-host rule.
  std::map<std::string, std::vector<size_t>> groups;
  std::vector<size_t> keyed;
  for (size_t i = 0; i < targets.size(); i++) {
    auto key = routeKey(targets[i]);
    if (!key) continue;
    groups[*key].push_back(i);
    keyed.push_back(i);
  }
  // Looks at the class, not at Suspect, so results marked by an earlier rule still count as silent
  // here. One member that is up or failed conclusively clears the whole group.
  auto all_silent = [&](const std::vector<size_t>& members) {
    return std::all_of(members.begin(), members.end(),
                       [&](size_t i) { return FailedInconclusively(results[i]); });
  };
  size_t min = static_cast<size_t>(cfg.Reachability.groupMin());
  for (const auto& [key, members] : groups) {
    if (members.size() < min || !all_silent(members)) continue;
    std::string label = routeLabel(key);
    int n = static_cast<int>(members.size());
    std::string reason = Sprintf(
        "all %d targets on %s went silent in the same cycle, which is a route failing rather "
        "than %d services failing together",
        n, label, n);
    for (size_t i : members) mark(i, reason, label);
  }
  if (keyed.size() >= min && all_silent(keyed)) {
    std::string reason = Sprintf(
        "all %d network targets went silent at once, so the common factor is this host's "
        "connectivity",
        static_cast<int>(keyed.size()));
    for (size_t i : keyed) mark(i, reason, "this host");
  }
  out.routes.assign(labels.begin(), labels.end());
  return out;
}

}  // namespace vl::monitor
