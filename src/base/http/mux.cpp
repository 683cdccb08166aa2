#include "base/http/mux.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::http {

using Segments = std::vector<std::string_view>;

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
  size_t order = 0;  // registration order, which breaks ties between equal patterns

  bool EndsMulti() const { return !segs.empty() && segs.back().kind == kMulti; }
  bool AllLiteral() const {
    return std::all_of(segs.begin(), segs.end(), [](const Seg& s) { return s.kind == kLiteral; });
  }
  // The segments joined by "/" (no leading slash): the key of a literal-only pattern.
  std::string PathKey() const {
    std::string k;
    for (size_t i = 0; i < segs.size(); i++) {
      if (i) k += '/';
      k += segs[i].text;
    }
    return k;
  }

  // Matches decoded segments; fills wildcard values.
  bool MatchSegs(const Segments& req,
                 std::vector<std::pair<std::string, std::string>>* vals) const {
    for (size_t i = 0; i < segs.size(); i++) {
      const Seg& s = segs[i];
      if (s.kind == kMulti) {
        if (req.size() < i + 1) return false;
        if (vals && !s.text.empty()) {
          std::string rest;
          for (size_t j = i; j < req.size(); j++) {
            if (j > i) rest += '/';
            rest += req[j];
          }
          vals->emplace_back(s.text, std::move(rest));
        }
        return true;
      }
      if (i >= req.size()) return false;
      if (s.kind == kWild) {
        if (req[i].empty()) return false;
        if (vals) vals->emplace_back(s.text, std::string(req[i]));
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

// One level of the prefix tree: a route sits at the node its last literal or "{name}" segment
// leads to, or, when it ends in a subtree or "{name...}", at the node where that rest begins.
struct ServeMux::Node {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> literal;
  std::unique_ptr<Node> wild;
  std::vector<const Route*> exact;  // routes whose segments end at this node
  std::vector<const Route*> rest;   // routes that take every further segment from here

  // Appends every route whose segments match req (those from depth i on are walked here).
  void Collect(const Segments& req, size_t i, std::vector<const Route*>* out) const {
    if (i < req.size()) out->insert(out->end(), rest.begin(), rest.end());
    if (i == req.size()) {
      out->insert(out->end(), exact.begin(), exact.end());
      return;
    }
    if (auto it = literal.find(req[i]); it != literal.end()) it->second->Collect(req, i + 1, out);
    if (wild && !req[i].empty()) wild->Collect(req, i + 1, out);
  }
};

struct ServeMux::Index {
  // Paths made only of literal segments, with every route (of any method) they name.
  std::unordered_map<std::string, std::vector<const Route*>, Node::Hash, std::equal_to<>> exact;
  Node tree;  // the patterns with a wildcard or a subtree

  void Add(const Route* r) {
    if (r->AllLiteral()) {
      exact[r->PathKey()].push_back(r);
      return;
    }
    Node* n = &tree;
    for (const auto& s : r->segs) {
      if (s.kind == Route::kMulti) {
        n->rest.push_back(r);
        return;
      }
      auto& next = s.kind == Route::kWild ? n->wild : n->literal[s.text];
      if (!next) next = std::make_unique<Node>();
      n = next.get();
    }
    n->exact.push_back(r);
  }

  // The routes matching req, in registration order. `path_key` is req joined by "/"; the
  // exact map's hits are checked against req, since a decoded segment may itself hold a "/".
  void Candidates(const Segments& req, std::string_view path_key,
                  std::vector<const Route*>* out) const {
    out->clear();
    if (auto it = exact.find(path_key); it != exact.end()) {
      for (const Route* r : it->second) {
        if (r->MatchSegs(req, nullptr)) out->push_back(r);
      }
    }
    tree.Collect(req, 0, out);
    std::sort(out->begin(), out->end(),
              [](const Route* a, const Route* b) { return a->order < b->order; });
  }
};

namespace {

// The request's path segments (decoded when the path was sent escaped). `owned` keeps the
// decoded text the views point into.
// Returns the path the segments were cut from, without its leading slash.
std::string_view RequestSegments(const Request& r, Segments* out, std::vector<std::string>* owned) {
  std::string_view p = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  out->clear();
  size_t n = static_cast<size_t>(std::count(p.begin(), p.end(), '/')) + 1;
  out->reserve(n);
  if (!r.raw_path.empty()) owned->reserve(n);
  for (std::string_view rest = p;;) {
    size_t slash = rest.find('/');
    std::string_view s = rest.substr(0, slash);
    if (r.raw_path.empty() || s.find('%') == std::string_view::npos) {
      out->push_back(s);
    } else if (auto u = Unescape(s, false)) {
      owned->push_back(std::move(*u));
      out->push_back(owned->back());
    } else {
      out->push_back(s);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return p;
}

// Whether a path is already what CleanRequestPath makes of it, judged without building it.
bool IsCleanRequestPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] != '/') continue;
    std::string_view next = p.substr(i + 1);
    size_t end = next.find('/');
    std::string_view seg = next.substr(0, end);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != std::string_view::npos) return false;  // "//"
  }
  return true;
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
  route->order = routes_.size();
  routes_.push_back(std::move(route));
  index_.store(nullptr, std::memory_order_release);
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

const ServeMux::Index& ServeMux::CurrentIndex() const {
  if (const Index* idx = index_.load(std::memory_order_acquire)) return *idx;
  std::lock_guard lock(mu_);
  if (const Index* idx = index_.load(std::memory_order_acquire)) return *idx;
  auto built = std::make_unique<Index>();
  for (const auto& route : routes_) built->Add(route.get());
  const Index* idx = built.get();
  indexes_.push_back(std::move(built));
  index_.store(idx, std::memory_order_release);
  return *idx;
}

namespace {

std::string JoinSegments(const Segments& segs) {
  std::string k;
  for (size_t i = 0; i < segs.size(); i++) {
    if (i) k += '/';
    k += segs[i];
  }
  return k;
}

}  // namespace

const ServeMux::Route* ServeMux::Match(const Request& r, std::string* allow,
                                       std::vector<std::pair<std::string, std::string>>* vals,
                                       bool* redirect_slash) const {
  const Index& idx = CurrentIndex();
  // The lookup's lists are this thread's, kept from one request to the next: nothing here calls
  // a handler, so no other lookup runs on the thread while they are in use.
  thread_local Segments segs;
  thread_local std::vector<std::string> decoded;
  thread_local std::vector<const Route*> found;
  decoded.clear();
  // Undecoded segments are views of the path itself, which is then their own join.
  std::string_view key = RequestSegments(r, &segs, &decoded);
  std::string joined;
  if (!decoded.empty()) {
    joined = JoinSegments(segs);
    key = joined;
  }
  idx.Candidates(segs, key, &found);
  const Route* best = nullptr;
  const Route* best_other_method = nullptr;
  for (const Route* route : found) {
    if (route->MethodMatches(r.method)) {
      if (!best || route->MoreSpecific(*best)) best = route;
    } else if (!best_other_method || route->MoreSpecific(*best_other_method)) {
      best_other_method = route;
    }
  }
  // A pattern of another method that is more specific than what the method reaches means the
  // path is right and the method wrong.
  if (best_other_method && (!best || best_other_method->MoreSpecific(*best))) {
    std::set<std::string> methods;
    for (const Route* route : found) {
      if (route->MethodMatches(r.method)) continue;
      methods.insert(route->method);
      if (route->method == "GET") methods.insert("HEAD");
    }
    *allow = Join(std::vector<std::string>(methods.begin(), methods.end()), ", ");
    return nullptr;
  }
  std::string_view path = r.path;
  if (best && !ExactMatch(best->EndsMulti(), best->segs.size(), path) && !path.ends_with("/")) {
    auto with_slash = segs;
    with_slash.push_back("");
    std::string slash_key = std::string(key) + "/";
    std::vector<const Route*> below;
    idx.Candidates(with_slash, slash_key, &below);
    for (const Route* route : below) {
      if (route->MethodMatches(r.method) && route->EndsMulti() && route->segs.back().text.empty() &&
          ExactMatch(true, route->segs.size(), std::string(path) + "/") &&
          (route == best || route->MoreSpecific(*best))) {
        *redirect_slash = true;
        return nullptr;
      }
    }
  }
  if (best && vals) best->MatchSegs(segs, vals);
  return best;
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT" && !IsCleanRequestPath(r.path)) {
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
