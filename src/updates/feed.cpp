// Version texts, the feed's address and the feed document.
#include <curl/curl.h>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/http/curl_url.h"
#include "base/strings.h"
#include "platform/proxy.h"
#include "updates/internal.h"

namespace vl::updates {

// The release server of the product's maker; VL_UPDATE_URL replaces the whole address.
#ifndef VL_UPDATE_BASE
#define VL_UPDATE_BASE "https://updates.velmora.dev"
#endif

// Fixed when the program is built, so a 32-bit x86 build on a 64-bit machine still asks for "386".
// The feed's artifacts are matched against these names.
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string PlatformName() { return std::string(kOS) + "/" + std::string(BuildArch()); }

HttpClient DefaultClient() {
  return [](const http::ClientRequest& in) {
    http::ClientRequest req = in;
    req.connect_timeout = std::chrono::seconds(15);
    req.header_timeout = std::chrono::seconds(30);
    auto proxy = platform::SystemProxy(req.url);
    req.proxy = proxy && *proxy ? **proxy : std::string();
    return http::Do(req);
  };
}

// ---- Versions --------------------------------------------------------------------------------

namespace {

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return HexDigit(c) >= 0; });
}

// A suffix like "3-g1a2b3c4d" or ending in "dirty": a developer's build.
bool developerSuffix(std::string_view suffix) {
  if (suffix.ends_with("dirty")) return true;
  auto pieces = Split(suffix, "-");
  // A single piece such as "rc1" is an ordinary pre-release, not a developer's build.
  if (pieces.size() < 2) return false;
  const std::string& count = pieces[0];
  const std::string& hash = pieces[1];
  bool digits =
      std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The form git describe gives: commits since the tag, then "g" and the hash. "3-g1a2b3c4d" fits;
  // "rc1-g1a2b3c4d" does not, as its first piece is no number. Eight characters means the "g" and
  // at least seven hex digits.
  return digits && hash.size() >= 8 && hash[0] == 'g' && isHex(std::string_view(hash).substr(1));
}

}  // namespace

// Reads one to four dotted numbers with an optional "v" in front and a suffix after the first "-"
// or "+". "v1.4.0-rc1" gives 1, 4, 0 and "rc1"; "dev" gives nothing. No result means the text has
// no place in the order of releases, which Comparable and Newer rely on.
std::optional<Version> parseVersion(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.starts_with('v')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  Version v;
  std::string_view numbers = t;
  // Only the first mark splits, so "1.4.0+build-2" keeps "build-2" whole as its suffix.
  size_t cut = t.find_first_of("-+");
  if (cut != std::string_view::npos) {
    numbers = t.substr(0, cut);
    v.suffix = std::string(t.substr(cut + 1));
  }
  auto parts = Split(numbers, ".");
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  for (const auto& p : parts) {
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // Text made only of digits can still be too large for 64 bits, and then the version is
    // refused.
    auto n = ParseNumber<uint64_t>(p);
    if (!n) return std::nullopt;
    v.numbers.push_back(*n);
  }
  // "1.4.0-3-g1a2b3c4d" lies somewhere between releases, so it is not comparable and is never
  // offered an update.
  if (cut != std::string_view::npos && developerSuffix(v.suffix)) return std::nullopt;
  return v;
}

// Numbers are compared by value and missing ones count as 0: 1.10 is above 1.9, and 1.4 equals
// 1.4.0.
int compare(const Version& a, const Version& b) {
  for (size_t i = 0; i < std::max(a.numbers.size(), b.numbers.size()); i++) {
    uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.suffix == b.suffix) return 0;
  // With equal numbers the plain release is above one with a suffix, so 1.4.0 follows 1.4.0-rc1.
  // Two suffixes are compared as text, which puts "beta" before "rc1".
  if (a.suffix.empty()) return 1;
  if (b.suffix.empty()) return -1;
  return a.suffix < b.suffix ? -1 : 1;
}

bool Comparable(std::string_view version) { return parseVersion(version).has_value(); }

// False when either text cannot be read, and for equal versions, so neither an odd feed entry nor
// the running release counts as an update.
bool Newer(std::string_view current, std::string_view candidate) {
  auto a = parseVersion(current);
  auto b = parseVersion(candidate);
  return a && b && compare(*b, *a) > 0;
}

// Drops every character outside the list, then the dots in front, so the result holds no path
// separator and is never "." or "..". "../beta" becomes "beta", and a text of dots alone becomes
// empty.
std::string sanitiseName(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_')
      out.push_back(c);
  }
  size_t dots = out.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : out.substr(dots);
}

// ---- The feed's address ------------------------------------------------------------------------

namespace {

std::string queryEscape(std::string_view s) {
  std::string out;
  // Read as unsigned so that a byte above 127 prints as two hex digits, such as %E9, and not as a
  // negative number.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// The plus signs must be turned into spaces before decoding, or an encoded plus would become a
// space too: "a%2Bb+c" gives "a+b c".
std::string queryUnescape(std::string_view s) { return PercentDecode(ReplaceAll(s, "+", " ")); }

}  // namespace

// An empty base means the built-in one. The result carries product, os and arch, and the channel
// when one is chosen, so the server can answer for just this build.
Result<std::string> manifestURL(std::string_view base_in, std::string_view channel) {
  std::string base(TrimSpace(base_in));
  if (base.empty()) base = VL_UPDATE_BASE;
  std::string trimmed(TrimRight(base, "/"));
  std::string address = trimmed + "/updates.json";
  auto u = http::curlurl::New();
  if (!u) return Fail("out of memory");
  // Accepting unknown schemes here lets the check below refuse them with a message of its own.
  // CURLU_PATH_AS_IS keeps curl from folding dot segments in the path.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, address.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    Error cause(curl_url_strerror(rc));
    return Fail(Errorf("the configured update server address is not a URL: %w", cause));
  }
  std::string scheme = ToLower(http::curlurl::Part(u.get(), CURLUPART_SCHEME));
  if (scheme != "https" && scheme != "http")
    return Fail(Errorf("the configured update server address is not http(s): %s", base));
  // Keys the address already has stay; ours are set; all are written in sorted order.
  std::multimap<std::string, std::string> query;
  std::string existing = http::curlurl::Part(u.get(), CURLUPART_QUERY);
  if (!existing.empty()) {
    for (const auto& pair : Split(existing, "&")) {
      if (pair.empty()) continue;
      std::string_view k, v;
      if (!Cut(pair, "=", &k, &v)) k = pair;
      query.emplace(queryUnescape(k), queryUnescape(v));
    }
  }
  // The multimap lets foreign keys repeat. Erasing first removes every earlier value of ours, so
  // an address already holding two os values ends with one.
  auto set = [&](const std::string& k, std::string_view v) {
    query.erase(k);
    query.emplace(k, std::string(v));
  };
  set("product", kProduct);
  set("os", kOS);
  set("arch", BuildArch());
  if (!channel.empty()) set("channel", channel);
  std::vector<std::string> parts;
  for (const auto& [k, v] : query) parts.push_back(queryEscape(k) + "=" + queryEscape(v));
  std::string q = Join(parts, "&");
  // No encoding flag, because each key and value was escaped above and would otherwise be escaped
  // twice.
  curl_url_set(u.get(), CURLUPART_QUERY, q.c_str(), 0);
  std::string out = http::curlurl::Part(u.get(), CURLUPART_URL);
  if (out.empty())
    return Fail(Errorf("the configured update server address is not a URL: %s", base));
  return out;
}

// Undoes manifestURL for SetPreferences: the file name and the whole query go, so the new channel
// starts from a bare base. An address without that file name comes back as it is.
std::string endpointBase(std::string_view endpoint) {
  size_t at = endpoint.find("/updates.json");
  return std::string(at == std::string_view::npos ? endpoint : endpoint.substr(0, at));
}

// ---- The feed document -------------------------------------------------------------------------

std::optional<Artifact> forPlatform(const std::vector<Artifact>& artifacts, std::string_view os,
                                    std::string_view arch) {
  // Held back while the list is read, because an exact match further down must win over both.
  std::optional<Artifact> any, amd64;
  for (const auto& a : artifacts) {
    if (!EqualFoldASCII(a.os, os)) continue;
    if (EqualFoldASCII(a.arch, arch)) return a;
    // An artifact without an architecture counts as fit for all. Of several such entries the last
    // one is kept.
    if (a.arch.empty() || EqualFoldASCII(a.arch, "universal") || EqualFoldASCII(a.arch, "all"))
      any = a;
    if (EqualFoldASCII(a.arch, "amd64")) amd64 = a;
  }
  if (any) return any;
  // Windows on arm64 can run amd64 programs by emulation, so that build is the last resort there
  // and on no other system.
  if (EqualFoldASCII(os, "windows") && EqualFoldASCII(arch, "arm64") && amd64) return amd64;
  return std::nullopt;
}

std::optional<Artifact> Manifest::ForThisPlatform() const {
  return forPlatform(artifacts, kOS, BuildArch());
}

Result<void> validArtifact(const Artifact& a) {
  auto u = http::curlurl::New();
  bool https = false;
  // An address curl cannot parse leaves https false and so gets the same refusal as one with
  // another scheme.
  if (u &&
      curl_url_set(u.get(), CURLUPART_URL, a.url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    https = ToLower(http::curlurl::Part(u.get(), CURLUPART_SCHEME)) == "https";
  }
  if (!https) return Fail(Sprintf("the download URL must be https, got %q", a.url));
  // A SHA-256 digest is 32 bytes, hence 64 hex characters. Upper case passes the loop below, but
  // the stored text is not changed, so a later comparison has to allow for either case.
  if (a.sha256.size() != 64) return Fail("the sha256 is missing or not 64 hex characters");
  for (char c : ToLower(a.sha256)) {
    if (std::string_view("0123456789abcdef").find(c) == std::string_view::npos)
      return Fail("the sha256 is not hexadecimal");
  }
  return Ok();
}

namespace {

// Reads just the version, to tell a single release from a catalogue before the whole document is
// decoded.
struct versionOnly {
  std::string version;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &versionOnly::version));
  }
};

Error unreadable(const Error& cause) {
  return Errorf("the update server's answer could not be read: %w", cause);
}

Result<Manifest> decodeManifest(const json::Value& v) {
  Manifest m;
  if (!v.is_object()) return Fail(unreadable(Error("json: a release must be an object")));
  if (auto r = json::FromValue(v, m); !r) return Fail(unreadable(r.error()));
  return m;
}

}  // namespace

// Accepts two shapes of feed. A single release is returned with the product and channel it states,
// which fetchManifest then checks; a release from the catalogue gets them from the keys it was
// found under.
Result<Manifest> parseManifest(std::string_view body, std::string_view channel) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(unreadable(doc.error()));
  // The single-release form: one release object whose version is set.
  versionOnly probe;
  // A catalogue normally has no version text at its top level, so the probe fails or stays blank
  // and the second form is tried.
  if (doc->is_object() && json::FromValue(*doc, probe) && !TrimSpace(probe.version).empty()) {
    return decodeManifest(*doc);
  }
  // The catalogue: product -> channel -> one release or a list of them.
  std::map<std::string, std::map<std::string, json::Value>> catalogue;
  if (!doc->is_object()) return Fail(unreadable(Error("json: the feed must be an object")));
  if (auto r = json::FromValue(*doc, catalogue); !r) return Fail(unreadable(r.error()));
  auto product = catalogue.find(std::string(kProduct));
  if (product == catalogue.end()) return Fail(std::string(kNoRelease));
  std::string key = TrimSpace(channel).empty() ? "stable" : std::string(channel);
  auto entry = product->second.find(key);
  if (entry == product->second.end()) return Fail(std::string(kNoRelease));
  // A null in the list keeps its place as an empty entry, so "first" below means first in the
  // feed.
  std::vector<std::optional<Manifest>> releases;
  if (entry->second.is_array()) {
    for (const auto& item : entry->second.get_array()) {
      if (item.is_null()) {
        releases.emplace_back();
        continue;
      }
      auto m = decodeManifest(item);
      // One release that cannot be decoded fails the whole feed, even when another would have been
      // chosen.
      if (!m) return Fail(m.error());
      releases.emplace_back(std::move(*m));
    }
  } else if (entry->second.is_null()) {
    releases.emplace_back();
  } else {
    auto m = decodeManifest(entry->second);
    if (!m) return Fail(m.error());
    releases.emplace_back(std::move(*m));
  }
  if (releases.empty()) return Fail(std::string(kNoRelease));
  // Takes the first release with an artifact for this platform, by feed order and not by version.
  // When none has one, the first entry stands, so Status can still report a newer release and say
  // that no installer exists for this platform.
  const std::optional<Manifest>* chosen = &releases.front();
  for (const auto& r : releases) {
    if (r && r->ForThisPlatform()) {
      chosen = &r;
      break;
    }
  }
  // Reached when the first entry is null and no other fits this platform.
  if (!*chosen) return Fail(std::string(kNoRelease));
  Manifest out = **chosen;
  out.product = std::string(kProduct);
  out.channel = key;
  return out;
}

Result<Manifest> fetchManifest(const HttpClient& client, const Context& ctx, std::string_view url,
                               std::string_view version, std::string_view channel) {
  http::ClientRequest req;
  req.url = std::string(url);
  req.ctx = ctx;
  // Follows the time left on the context, with 30 seconds when it has no deadline.
  req.timeout = ctx.Remaining().value_or(std::chrono::seconds(30));
  req.header.Set("Accept", "application/json");
  req.user_agent = Sprintf("velmora/%s (%s)", version, PlatformName());
  req.max_body = kMaxFeedBody;
  auto resp = client(req);
  if (!resp) return Fail(resp.error());
  // Means nothing is published for this query. The loop and Status know this text and stay quiet
  // about it.
  if (resp->status == 404) return Fail(std::string(kNoRelease));
  if (resp->status != 200) {
    std::string line = std::to_string(resp->status);
    if (!resp->status_text.empty()) line += " " + resp->status_text;
    return Fail(Sprintf("the update server answered %s", line));
  }
  auto m = parseManifest(resp->body, channel);
  if (!m) return Fail(m.error());
  // Matters for the single-release form, which may name another product or none; a catalogue
  // release already carries the right name.
  if (!m->product.empty() && !EqualFoldASCII(m->product, kProduct))
    return Fail(Sprintf("the update server answered for %q, not %q", m->product, kProduct));
  if (TrimSpace(m->version).empty()) return Fail(std::string(kNoRelease));
  // One bad artifact refuses the whole manifest, even if it is for another platform, so a manifest
  // that is stored has passed for all its artifacts.
  for (size_t i = 0; i < m->artifacts.size(); i++) {
    if (auto ok = validArtifact(m->artifacts[i]); !ok)
      return Fail(Errorf("artifact %d in the manifest: %w", static_cast<int>(i), ok.error()));
  }
  return m;
}

// Spreads the interval by a tenth either way. For 12 hours t is 1.2 hours, and random gives 0 up
// to just under 2.4, so the wait lies between 10.8 and just under 13.2 hours.
Duration jitter(Duration interval, const std::function<uint64_t(uint64_t)>& random) {
  if (interval <= Duration::zero()) return std::chrono::hours(12);
  int64_t t = interval.count() / 10;
  // An interval under ten ticks has no tenth to spread, and random would be asked for a number
  // below 0.
  if (t == 0) return interval;
  int64_t offset = static_cast<int64_t>(random(static_cast<uint64_t>(2 * t))) - t;
  return interval + Duration(offset);
}

}  // namespace vl::updates
