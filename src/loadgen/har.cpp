/*
 * Turns the JSON of a HAR recording into a load suite with one user and one loop, plus notes for
 * the person who imports it. FromHAR parses only the members it needs, sorts the entries by start
 * time, then goes over them twice. The first pass drops what is not a step and picks the main
 * host; the second builds steps, variables and think times from what is left. The helpers above it
 * read JSON leniently, so a missing or mistyped member becomes an empty string or zero instead of
 * an error. Each dropped entry is counted under a reason, which ends up in the notes or in the
 * failure message.
 */
#include "loadgen/har.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/http/async/url.h"
#include "base/json/filtered.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::loadgen {

namespace {

using async_url = vl::http::async::URL;

// Compared whole and with case against the recorded resource type, so entries here must be spelled
// exactly as the recording spells them.
const char* const kStaticTypes[] = {"script", "stylesheet", "image",    "font",
                                    "media",  "manifest",   "texttrack"};
// Looked for anywhere in the lower-cased MIME type, so "javascript" matches both text/javascript
// and application/javascript. Entries must be lower case.
const char* const kStaticMimes[] = {"image/", "font/",    "video/",
                                    "audio/", "text/css", "javascript"};
const char* const kStaticExts[] = {".js",  ".mjs", ".css", ".map",  ".png",  ".jpg",  ".jpeg",
                                   ".gif", ".svg", ".ico", ".webp", ".avif", ".woff", ".woff2",
                                   ".ttf", ".otf", ".eot", ".mp4",  ".webm", ".mp3"};
// Lower case, because dropHeader lowers a name before it compares.
const char* const kDroppedNames[] = {"te",
                                     "host",
                                     "cookie",
                                     "priority",
                                     "connection",
                                     "keep-alive",
                                     "content-length",
                                     "accept-encoding",
                                     "transfer-encoding",
                                     "upgrade-insecure-requests"};

// The members the import reads; everything else (response bodies first of all) is skipped
// while parsing, not held.
const std::set<std::string, std::less<>> kHARMembers = {
    "log",
    "log.entries",
    "log.entries.startedDateTime",
    "log.entries._resourceType",
    "log.entries.time",
    "log.entries.request",
    "log.entries.request.method",
    "log.entries.request.url",
    "log.entries.request.headers",
    "log.entries.request.headers.name",
    "log.entries.request.headers.value",
    "log.entries.request.postData",
    "log.entries.request.postData.mimeType",
    "log.entries.request.postData.text",
    "log.entries.request.postData.params",
    "log.entries.request.postData.params.name",
    "log.entries.request.postData.params.value",
    "log.entries.response",
    "log.entries.response.status",
    "log.entries.response.redirectURL",
    "log.entries.response.content",
    "log.entries.response.content.mimeType",
};

std::string str(const json::Value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : "";
}
// A null or non-object parent gives null, which lets calls be nested along a path without a check
// at each level.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->as_object().find(key);
  return it == v->as_object().end() ? nullptr : &it->value();
}
double num(const json::Value* v) { return v && v->is_number() ? v->to_number<double>() : 0; }

// A response status: a number from 100 to 999, else none (0).
int statusOf(const json::Value* v) {
  // The range is checked before the cast because converting a double that does not fit an int is
  // undefined. A fraction is cut off.
  const double d = num(v);
  return d >= 100 && d <= 999 ? static_cast<int>(d) : 0;
}

// The end of an entry that started at `start` and took `time` milliseconds. A time that is
// absent, or that would put the end beyond what a time point holds, leaves the end at the start.
Time endOf(Time start, const json::Value* time) {
  // Milliseconds to nanoseconds: 12.5 becomes 12,500,000. The test below is written as a negated
  // "less than" so that a NaN fails it too.
  const double ns = num(time) * 1e6;
  // 2^63 as a double: anything below it in size converts to a 64-bit count.
  if (!(std::fabs(ns) < 9223372036854775808.0)) return start;
  int64_t end;
  // The count may fit by itself and still overflow once added to the start, hence a second check.
  if (__builtin_add_overflow(start.time_since_epoch().count(), static_cast<int64_t>(ns), &end))
    return start;
  return Time(Duration(end));
}

// Whole milliseconds from `from` to `to`; times centuries apart may be further apart than a
// count of nanoseconds holds, and count as the furthest it does.
int64_t millisBetween(Time from, Time to) {
  int64_t ns;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &ns))
    ns = to > from ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  // Division cuts toward zero: 99.9 ms counts as 99. The result is negative when `to` is before
  // `from`.
  return ns / 1'000'000;
}

// One recorded request during the import. `v` points into the parsed document and owns nothing, so
// the document must outlive the entry. `parsed` stays empty until the URL has been accepted, and
// isStatic uses its path.
struct harEntry {
  const json::Value* v = nullptr;
  std::optional<Time> start;
  size_t order = 0;
  std::string resourceType;
  bool hasResourceType = false;
  std::string method, url;
  std::optional<async_url> parsed;
  int status = 0;

  bool isStatic() const {
    if (hasResourceType) {
      // A recorded resource type decides alone: an "xhr" entry for /data.js is not static,
      // whatever its MIME type or extension.
      for (auto t : kStaticTypes)
        if (resourceType == t) return true;
      return false;
    }
    std::string mime = ToLower(str(member(member(member(v, "response"), "content"), "mimeType")));
    for (auto m : kStaticMimes)
      if (mime.find(m) != std::string::npos) return true;
    if (!parsed) return false;
    std::string p = parsed->path;
    // Only the last path segment counts: /lib/main.JS gives ".js" and is static, while /v1.2/users
    // has no dot in "users" and is not. Without any slash, rfind gives npos, and adding 1 wraps to
    // 0, which takes the whole path.
    auto seg = p.substr(p.rfind('/') + 1);
    auto dot = seg.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = ToLower(seg.substr(dot));
    for (auto e : kStaticExts)
      if (ext == e) return true;
    return false;
  }
};

bool dropHeader(const std::string& name) {
  std::string n = ToLower(name);
  // Names starting with a colon are HTTP/2 pseudo-headers such as :authority; they repeat the
  // request line and are not ordinary headers.
  if (n.starts_with(":") || n.starts_with("sec-") || n.starts_with("proxy-")) return true;
  for (auto d : kDroppedNames)
    if (n == d) return true;
  return false;
}

// Form encoding, byte by byte: "a b&c" becomes "a+b%26c". The loop variable is unsigned because
// isalnum is undefined for negative values.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string stepNameFor(const std::string& method, const async_url& u) {
  std::string name = method + " " + (u.path.empty() ? "/" : u.path);
  // Cut by characters, not bytes.
  std::vector<size_t> starts;
  // Notes the offset of each byte that begins a UTF-8 character; continuation bytes have the form
  // 10xxxxxx. A name of 81 characters or more keeps its first 79 and gains an ellipsis, 80 in all,
  // with no character split.
  for (size_t i = 0; i < name.size(); ++i)
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() > 80) name = name.substr(0, starts[79]) + "\u2026";
  return name;
}

std::string describeSkipped(const std::map<std::string, int64_t>& skipped) {
  if (skipped.empty()) return "nothing was left out";
  std::vector<std::pair<std::string, int64_t>> v(skipped.begin(), skipped.end());
  // Largest count first. The pairs come from a map in name order and the sort is stable, so equal
  // counts stay alphabetical: "5 not http(s), 3 another host, 3 static asset".
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> parts;
  for (const auto& [reason, n] : v) parts.push_back(fmt::format("{} {}", n, reason));
  return Join(parts, ", ");
}

// Moves to the suite the headers that every step carries with the same value, comparing names
// without case. A single step keeps its own, since there is nothing to share.
void hoistCommonHeaders(Suite& s) {
  if (s.Steps.size() < 2) return;
  using key = std::pair<std::string, std::string>;
  std::map<key, size_t> counts;
  for (const auto& st : s.Steps) {
    // The set counts a pair once per step even if the step repeats it; otherwise a repeat could
    // stand in for a step that lacks the header.
    std::set<key> seen;
    for (const auto& h : st.Headers) seen.insert({ToLower(h.Name), h.Value});
    for (const auto& k : seen) counts[k]++;
  }
  std::set<key> moved;
  for (const auto& h : s.Steps[0].Headers) {
    key k{ToLower(h.Name), h.Value};
    if (counts[k] == s.Steps.size() && !moved.count(k)) {
      s.Headers.push_back(h);
      moved.insert(k);
    }
  }
  for (auto& st : s.Steps)
    std::erase_if(st.Headers, [&](const Header& h) {
      return moved.count({ToLower(h.Name), h.Value}) > 0;
    });
}

}  // namespace

// Fails when the input does not parse, has no log, or leaves no step after filtering; other odd
// members are tolerated.
vl::Result<HARImport> FromHAR(std::string_view bytes, std::string_view name, bool allHosts,
                              bool keepStatic) {
  // Must stay alive for the whole function, as the entries keep pointers into it.
  auto doc = json::ParseKeeping(bytes, kHARMembers);
  if (!doc) return Fail("not a HAR file: " + doc.error().message());
  const json::Value* log = member(&*doc, "log");
  if (!log || log->is_null()) return Fail("not a HAR file: no \"log\" in it");

  std::vector<harEntry> entries;
  if (const auto* es = member(log, "entries"); es && es->is_array()) {
    for (const auto& e : es->as_array()) {
      harEntry h;
      h.v = &e;
      h.order = entries.size();
      if (auto t = ParseRFC3339(str(member(&e, "startedDateTime")))) h.start = *t;
      if (const auto* rt = member(&e, "_resourceType"); rt && rt->is_string()) {
        h.hasResourceType = true;
        h.resourceType = std::string(rt->as_string());
      }
      const auto* req = member(&e, "request");
      h.method = str(member(req, "method"));
      h.url = str(member(req, "url"));
      h.status = statusOf(member(member(&e, "response"), "status"));
      entries.push_back(std::move(h));
    }
  }
  // Entries without a readable start time sort first and, like equal times, keep their file order.
  // The sort has to come before the next pass, which stores pointers into this vector.
  std::stable_sort(entries.begin(), entries.end(), [](const harEntry& a, const harEntry& b) {
    Time ta = a.start.value_or(Time::min()), tb = b.start.value_or(Time::min());
    return ta < tb;
  });

  std::map<std::string, int64_t> skipped;
  std::vector<harEntry*> kept;
  std::unordered_map<std::string, int64_t> perHost;
  std::string mainHost;
  int64_t errorResponses = 0;
  for (auto& e : entries) {
    if (e.status >= 400) ++errorResponses;
    auto u = vl::http::async::ParseURL(e.url);
    if (!u) {
      skipped["not http(s)"]++;
      continue;
    }
    // Has to be set before isStatic runs, which falls back on the path's extension.
    e.parsed = *u;
    if (EqualFoldASCII(e.method, "OPTIONS")) {
      skipped["CORS preflight"]++;
      continue;
    }
    if (!keepStatic && e.isStatic()) {
      skipped["static asset"]++;
      continue;
    }
    kept.push_back(&e);
    perHost[u->authority]++;
    // The first kept document in time order names the main host.
    if (mainHost.empty() && e.hasResourceType && e.resourceType == "document")
      mainHost = u->authority;
  }
  if (mainHost.empty()) {
    int64_t best = -1;
    // With no document, the host with the most kept entries wins. A tie goes to the alphabetically
    // smaller name, so the result does not depend on the hash map's order.
    for (const auto& [h, n] : perHost)
      if (n > best || (n == best && h < mainHost)) {
        best = n;
        mainHost = h;
      }
  }

  HARImport out;
  Suite& s = out.suite;
  std::string trimmed(TrimSpace(name));
  s.Name = trimmed.empty() ? "Imported from a recording" : trimmed;
  s.Load.Users = 1;
  s.Load.Loops = 1;

  std::set<std::string> redirects;
  std::vector<std::string> authValues;
  std::optional<Time> prevEnd;
  std::string lastScheme;
  for (auto* e : kept) {
    const auto& u = *e->parsed;
    if (!allHosts && u.authority != mainHost) {
      skipped["another host"]++;
      continue;
    }
    if (EqualFoldASCII(e->method, "GET")) {
      // A GET for the target of an earlier recorded redirect makes no step of its own. The target
      // is erased once matched, so one redirect accounts for one GET and a later visit to the same
      // page becomes a step.
      auto it = redirects.find(u.text);
      if (it != redirects.end()) {
        redirects.erase(it);
        skipped["followed a redirect"]++;
        continue;
      }
    }
    if (s.Steps.size() >= 500) {
      skipped["past the step limit"]++;
      continue;
    }
    const auto* resp = member(e->v, "response");
    std::string redirectURL = str(member(resp, "redirectURL"));
    if (e->status >= 300 && e->status <= 399 && !redirectURL.empty()) {
      // Resolved against the request's URL so that a relative target such as "/home" can equal the
      // full text of a later URL.
      if (auto t = vl::http::async::ResolveURL(u, redirectURL)) redirects.insert(t->text);
    }
    Step st;
    st.Method = ToUpper(e->method);
    bool onMain = u.authority == mainHost;
    // Steps on the main host hold just the target and rely on BaseUrl; steps on other hosts keep
    // the full URL.
    st.Url = onMain ? u.target : e->url;
    st.Name = stepNameFor(st.Method, u);
    const auto* req = member(e->v, "request");
    if (const auto* hs = member(req, "headers"); hs && hs->is_array()) {
      for (const auto& h : hs->as_array()) {
        std::string hn(TrimSpace(str(member(&h, "name"))));
        if (hn.empty() || dropHeader(hn)) continue;
        std::string hv = str(member(&h, "value"));
        if (EqualFoldASCII(hn, "Authorization")) {
          // Equal values share one variable. The index is taken before the push, so a new value
          // gets the old size: the first is authorization, the second authorization_2. The loop
          // that fills s.Variables must use the same naming.
          auto it = std::find(authValues.begin(), authValues.end(), hv);
          size_t k = it - authValues.begin();
          if (it == authValues.end()) authValues.push_back(hv);
          std::string var = k == 0 ? "authorization" : fmt::format("authorization_{}", k + 1);
          st.Headers.push_back({"Authorization", "${" + var + "}"});
          continue;
        }
        st.Headers.push_back({hn, hv});
      }
    }
    if (const auto* pd = member(req, "postData"); pd && pd->is_object()) {
      st.Body = str(member(pd, "text"));
      const auto* params = member(pd, "params");
      // Recorded text wins; the parameters are used only when it is empty. The map groups them by
      // name: b=1, a=2, b=3 becomes "a=2&b=1&b=3".
      if (st.Body.empty() && params && params->is_array() && !params->as_array().empty()) {
        std::map<std::string, std::vector<std::string>> form;
        for (const auto& p : params->as_array())
          form[str(member(&p, "name"))].push_back(str(member(&p, "value")));
        std::vector<std::string> parts;
        for (const auto& [k, vs] : form)
          for (const auto& v : vs) parts.push_back(queryEscape(k) + "=" + queryEscape(v));
        st.Body = Join(parts, "&");
      }
    }
    // The pause belongs to the step before this one, so it is written to the last step already
    // added. Overlapping requests give a negative gap and, like gaps under 100 ms, set no think
    // time.
    if (!s.Steps.empty() && e->start && prevEnd) {
      const int64_t gap = millisBetween(*prevEnd, *e->start);
      if (gap >= 100) {
        // Rounds to the nearest 100 ms: a gap of 1240 gives 1200 and 1250 gives 1300. The next
        // line caps it at 30 seconds.
        int64_t think = static_cast<int64_t>(std::round(static_cast<double>(gap) / 100.0)) * 100;
        s.Steps.back().ThinkTimeMs = std::min<int64_t>(think, 30000);
      }
    }
    // Reached only by entries that become steps, so time spent on left-out requests counts as part
    // of the gap.
    if (e->start) prevEnd = endOf(*e->start, member(e->v, "time"));
    // The last main-host step decides: a recording that starts on http and moves to https gets an
    // https base.
    if (onMain) lastScheme = u.scheme;
    s.Steps.push_back(std::move(st));
  }
  if (s.Steps.empty())
    return Fail("the recording has no requests to import (" + describeSkipped(skipped) + ")");
  s.BaseUrl = (lastScheme.empty() ? "https" : lastScheme) + "://" + mainHost;
  // Runs after the Authorization values were replaced, so a placeholder that all steps share moves
  // to the suite as well.
  hoistCommonHeaders(s);
  for (size_t k = 0; k < authValues.size(); ++k)
    s.Variables[k == 0 ? "authorization" : fmt::format("authorization_{}", k + 1)] = authValues[k];

  auto& notes = out.notes;
  notes.push_back(fmt::format("Imported {} request(s) from {}.", s.Steps.size(), s.BaseUrl));
  if (!skipped.empty()) notes.push_back("Left out: " + describeSkipped(skipped) + ".");
  if (authValues.size() >= 2)
    notes.push_back(fmt::format(
        "The recording sends {} different Authorization values, now ${{authorization}} to "
        "${{authorization_{}}}. Tokens expire: extract the token from your login step instead "
        "(extract, jsonPath).",
        authValues.size(), authValues.size()));
  else if (authValues.size() == 1)
    notes.push_back(
        "The Authorization header is now ${authorization}, set in the suite's variables. A "
        "recorded token expires: extract it from a login step for anything but a quick run.");
  if (errorResponses > 0)
    notes.push_back(fmt::format(
        "{} request(s) in the recording got an error response (400 or above); their steps will "
        "fail the same way unless that is fixed first.",
        errorResponses));
  notes.push_back(
      "Cookies were not imported: each user keeps its own, from the responses it gets. Start "
      "the suite with the login step if the journey needs a session.");
  notes.push_back(
      "The load is one user, one loop: run it once to check it, then set the load you want.");
  return out;
}

}  // namespace vl::loadgen
