#include "base/http/mux.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::http {

struct ServeMux::Route {
  enum Kind { kLiteral = 3, kWild = 2, kMulti = 1 };
  struct Seg {
    Kind kind;
    std::string text;  // literal text or wildcard name ("" for a subtree's rest)
  };
  std::string pattern;
  std::string method;  // empty: any
  std::vector<Seg> segs;
  Handler handler;

  bool EndsMulti() const { return !segs.empty() && segs.back().kind == kMulti; }

  // Matches decoded segments; fills wildcard values.
  bool MatchSegs(const std::vector<std::string>& req,
                 std::vector<std::pair<std::string, std::string>>* vals) const {
    for (size_t i = 0; i < segs.size(); i++) {
      const Seg& s = segs[i];
      if (s.kind == kMulti) {
        if (req.size() < i + 1) return false;
        if (vals && !s.text.empty()) {
          std::vector<std::string> rest(req.begin() + static_cast<long>(i), req.end());
          vals->emplace_back(s.text, Join(rest, "/"));
        }
        return true;
      }
      if (i >= req.size()) return false;
      if (s.kind == kWild) {
        if (req[i].empty()) return false;
        if (vals) vals->emplace_back(s.text, req[i]);
      } else if (req[i] != s.text) {
        return false;
      }
    }
    return req.size() == segs.size();
  }

  bool MethodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // True when this pattern is more specific than `o`.
  bool MoreSpecific(const Route& o) const {
    size_t n = std::min(segs.size(), o.segs.size());
    for (size_t i = 0; i < n; i++) {
      if (segs[i].kind != o.segs[i].kind) return segs[i].kind > o.segs[i].kind;
    }
    if (segs.size() != o.segs.size()) {
      // The longer one is more specific when the shorter ends in a subtree or rest wildcard.
      return segs.size() > o.segs.size();
    }
    return !method.empty() && o.method.empty();
  }
};

namespace {

std::vector<std::string> RequestSegments(const Request& r) {
  std::string_view p = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  std::vector<std::string> out;
  for (auto& s : Split(p, "/")) {
    if (r.raw_path.empty()) {
      out.push_back(std::move(s));
    } else {
      auto u = Unescape(s, false);
      out.push_back(u ? *u : s);
    }
  }
  return out;
}

// path.Clean that keeps a trailing slash.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string np(p);
  if (np[0] != '/') np = "/" + np;
  std::string c = CleanPath(np);
  if (np.size() > 1 && np.back() == '/' && c != "/") c += "/";
  return c;
}

// A request "matches exactly" unless it only reaches a subtree below its root.
bool ExactMatch(bool ends_multi, size_t nsegs, std::string_view path) {
  if (!ends_multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return nsegs == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

Result<void> ServeMux::TryHandle(std::string_view pattern, Handler h) {
  if (!h) return Fail(Sprintf("http: nil handler for pattern %q", std::string(pattern)));
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(h);
  std::string_view rest = pattern;
  if (auto sp = rest.find(' '); sp != std::string_view::npos) {
    route->method = std::string(rest.substr(0, sp));
    rest = TrimSpace(rest.substr(sp + 1));
    for (char c : route->method) {
      if (!(c >= 'A' && c <= 'Z')) {
        return Fail(Sprintf("http: invalid method in pattern %q", std::string(pattern)));
      }
    }
  }
  if (rest.empty() || rest[0] != '/') {
    return Fail(Sprintf("http: pattern %q must begin with \"/\"", std::string(pattern)));
  }
  auto parts = Split(rest.substr(1), "/");
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string& p = parts[i];
    bool last = i + 1 == parts.size();
    if (p.empty()) {
      if (!last) return Fail(Sprintf("http: empty segment in pattern %q", std::string(pattern)));
      route->segs.push_back({Route::kMulti, ""});
    } else if (p.front() == '{' && p.back() == '}') {
      std::string name = p.substr(1, p.size() - 2);
      if (name.ends_with("...")) {
        if (!last)
          return Fail(
              Sprintf("http: {...} wildcard not at end in pattern %q", std::string(pattern)));
        route->segs.push_back({Route::kMulti, name.substr(0, name.size() - 3)});
      } else {
        route->segs.push_back({Route::kWild, name});
      }
    } else {
      route->segs.push_back({Route::kLiteral, p});
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& r : routes_) {
    bool same = r->method == route->method && r->segs.size() == route->segs.size();
    for (size_t i = 0; same && i < r->segs.size(); i++) {
      same = r->segs[i].kind == route->segs[i].kind &&
             (r->segs[i].kind != Route::kLiteral || r->segs[i].text == route->segs[i].text);
    }
    if (same) {
      return Fail(Sprintf("http: pattern %q conflicts with pattern %q registered earlier",
                          std::string(pattern), r->pattern));
    }
  }
  routes_.push_back(std::move(route));
  return Ok();
}

void ServeMux::Handle(std::string_view pattern, Handler h) {
  auto r = TryHandle(pattern, std::move(h));
  if (!r) log::Fatal(r.error().message());
}

bool ServeMux::Has(std::string_view pattern) const {
  std::lock_guard lock(mu_);
  for (const auto& r : routes_) {
    if (r->pattern == pattern) return true;
  }
  return false;
}

std::vector<std::string> ServeMux::Patterns() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

const ServeMux::Route* ServeMux::Match(const Request& r, std::string* allow,
                                       std::vector<std::pair<std::string, std::string>>* vals,
                                       bool* redirect_slash) const {
  auto segs = RequestSegments(r);
  std::lock_guard lock(mu_);
  const Route* best = nullptr;
  const Route* best_other_method = nullptr;
  std::set<std::string> methods;
  for (const auto& route : routes_) {
    if (!route->MatchSegs(segs, nullptr)) continue;
    if (route->MethodMatches(r.method)) {
      if (!best || route->MoreSpecific(*best)) best = route.get();
    } else {
      methods.insert(route->method);
      if (route->method == "GET") methods.insert("HEAD");
      if (!best_other_method || route->MoreSpecific(*best_other_method)) {
        best_other_method = route.get();
      }
    }
  }
  // A pattern of another method that is more specific than what the method reaches means the
  // path is right and the method wrong.
  if (best_other_method && (!best || best_other_method->MoreSpecific(*best))) {
    *allow = Join(std::vector<std::string>(methods.begin(), methods.end()), ", ");
    return nullptr;
  }
  std::string_view path = r.path;
  if (best && !ExactMatch(best->EndsMulti(), best->segs.size(), path) && !path.ends_with("/")) {
    auto with_slash = segs;
    with_slash.push_back("");
    for (const auto& route : routes_) {
      if (route->MethodMatches(r.method) && route->EndsMulti() && route->segs.back().text.empty() &&
          route->MatchSegs(with_slash, nullptr) &&
          ExactMatch(true, route->segs.size(), std::string(path) + "/") &&
          (route.get() == best || route->MoreSpecific(*best))) {
        *redirect_slash = true;
        return nullptr;
      }
    }
  }
  if (best && vals) best->MatchSegs(segs, vals);
  return best;
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    std::string clean = CleanRequestPath(r.path);
    if (clean != r.path) {
      std::string url = clean;
      if (!r.raw_query.empty()) url += "?" + r.raw_query;
      w.Header().Set("Location", url);
      PlainError(w, "", 301);
      return;
    }
  }
  std::string allow;
  std::vector<std::pair<std::string, std::string>> vals;
  bool redirect_slash = false;
  const Route* route = Match(r, &allow, &vals, &redirect_slash);
  if (redirect_slash) {
    std::string url = r.path + "/";
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    Redirect(w, r, url, 301);
    return;
  }
  if (!route) {
    if (!allow.empty()) {
      w.Header().Set("Allow", allow);
      PlainError(w, "Method Not Allowed", 405);
      return;
    }
    PlainError(w, "404 page not found", 404);
    return;
  }
  for (const auto& [k, v] : vals) r.SetPathValue(k, v);
  route->handler(w, r);
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace vl::http
