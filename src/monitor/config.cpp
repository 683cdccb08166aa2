/*
 * Builds a Config from the bytes of config.json and gives its targets unique names. LoadConfig
 * reads the file and passes the bytes to LoadConfigFrom, which takes the "monitoring" object,
 * falls back to "healthCheckUrls" if that leaves no targets, and names the targets last.
 * AppendTargets applies the same uniqueness rule to targets added later, on a copy. The URL
 * helpers supply names for unnamed targets, and the alert methods turn raw settings into
 * decisions.
 */
#include "monitor/config.h"

#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "monitor/checker.h"

namespace vl::monitor {
namespace {

using namespace std::chrono_literals;

// Unlike std::isalpha, this does not depend on the locale and is defined for negative char values.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (!(IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// "%s (%d)" with 2, 3, ... until the name is free.
std::string FreeName(const std::string& name, const std::set<std::string>& taken) {
  if (!taken.contains(name)) return name;
  // The suffix goes on the whole name, so a second "api (2)" becomes "api (2) (2)", not "api (3)".
  // The loop ends because the set is finite.
  for (int n = 2;; n++) {
    std::string candidate = Sprintf("%s (%d)", name, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

Duration Config::Interval() const {
  // Too small a value is replaced, not raised to the limit: 5 gives 60 s, not 10 s.
  if (IntervalSeconds >= 10) return std::chrono::seconds(IntervalSeconds);
  return 60s;
}

Config Config::AppendTargets(const std::vector<Target>& extra) const {
  Config out = *this;
  if (extra.empty()) return out;
  // Configured names go in first, so the extra targets are the ones renamed; each extra name is
  // then added, which keeps extras apart from one another too.
  std::set<std::string> taken;
  for (const auto& t : out.Targets) taken.insert(t.Name);
  for (Target t : extra) {
    if (t.Name.empty()) t.Name = HideConnectionPassword(t.Connection);
    t.Name = FreeName(t.Name, taken);
    taken.insert(t.Name);
    out.Targets.push_back(std::move(t));
  }
  return out;
}

std::optional<URLParts> parseURL(std::string_view text) {
  auto a = SplitURLAuthority(text);
  // A valid scheme holds no colon, so the "://" found is the first colon followed by "//".
  if (!a || !ValidScheme(a->scheme)) return std::nullopt;
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // rejected as control characters.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  URLParts p;
  p.scheme = ToLower(a->scheme);
  p.host = std::string(a->host);
  // With no query or fragment the search gives npos, and substr then keeps the whole rest.
  p.path = std::string(a->rest.substr(0, a->rest.find_first_of("?#")));
  return p;
}

// "[::1]:80" gives "::1", "h:80" gives "h", and "::1" stays as it is. A bracket that is never
// closed returns the text unchanged.
std::string hostnameOf(std::string_view hostport) {
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) return std::string(hostport.substr(1, close - 1));
    return std::string(hostport);
  }
  size_t colon = hostport.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    return std::string(hostport.substr(0, colon));
  }
  return std::string(hostport);
}

std::string targetNameFromURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u || u->host.empty()) return std::string(url);
  std::string path = u->path;
  if (path.ends_with("/")) path.pop_back();
  return u->host + path;
}

Config LoadConfigFrom(std::string_view data) {
  Config cfg;
  cfg.Enabled = true;
  std::vector<std::string> fallback;
  if (auto doc = json::Parse(data); doc && doc->is_object()) {
    const auto& o = doc->get_object();
    if (const json::Value* m = json::detail::FindMember(o, "monitoring"); m && m->is_object()) {
      // Starts again from a Config with Enabled false: a "monitoring" object without "enabled"
      // switches monitoring off, while having no such object leaves it on.
      cfg = Config{};
      (void)json::FromValue(*m, cfg);
    }
    if (const json::Value* h = json::detail::FindMember(o, "healthCheckUrls"); h && h->is_array()) {
      for (const auto& e : h->get_array()) {
        if (e.is_string()) fallback.emplace_back(e.get_string().data(), e.get_string().size());
      }
    }
  }
  // The two lists are never merged; one configured target is enough to ignore the fallback.
  if (cfg.Targets.empty()) {
    for (const auto& entry : fallback) {
      std::string url(TrimSpace(entry));
      if (url.empty()) continue;
      Target t;
      t.URL = url;
      cfg.Targets.push_back(std::move(t));
    }
  }
  // Names are given in file order, so a generated name can take one that a later target spells
  // out.
  std::set<std::string> taken;
  for (auto& t : cfg.Targets) {
    // A name is shown, sent and logged everywhere: a connection names it without its password.
    if (t.Name.empty()) {
      t.Name = t.IsDB() ? HideConnectionPassword(t.Connection) : targetNameFromURL(t.URL);
    }
    t.Name = FreeName(t.Name, taken);
    taken.insert(t.Name);
  }
  return cfg;
}

Config LoadConfig(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return LoadConfigFrom("");
  return LoadConfigFrom(*data);
}

}  // namespace vl::monitor

namespace vl::monitor {

bool AlertConfig::allows(std::string_view event_type) const {
  if (!Enabled || Muted) return false;
  // Other event types pass on Enabled and Muted alone; OnResource and the other trigger switches
  // are not consulted here.
  return !IsDowntimeEvent(event_type) || Triggers.NotifyOnDowntime();
}

Duration AlertConfig::digestWindow() const {
  // An absent digestSeconds also leaves 0, so this is the default window; having none takes a
  // negative number.
  if (DigestSeconds == 0) return std::chrono::seconds(20);
  if (DigestSeconds < 0) return Duration::zero();
  return std::chrono::seconds(DigestSeconds);
}

}  // namespace vl::monitor
