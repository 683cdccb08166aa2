// Page watches: the page, narrowed by a small selector language and a value pattern, and a
// dated series lifted out of data embedded in the page.
#include <gumbo.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

// An empty string counts as not numeric, which is how parseSelector rejects "[]".
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view elementName(const GumboElement& e) {
  // Gumbo has fixed names only for tags it knows. For others, such as custom elements, the name is
  // cut out of the original markup, so the returned view points into the page text and the page
  // must outlive it.
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return std::string_view(piece.data, piece.length);
}

// Null means the attribute is absent; an attribute present without a value gives an empty string
// instead.
const char* firstAttribute(const GumboElement& e, std::string_view name) {
  for (unsigned i = 0; i < e.attributes.length; i++) {
    auto* a = static_cast<GumboAttribute*>(e.attributes.data[i]);
    if (EqualFoldASCII(a->name, name)) return a->value;
  }
  return nullptr;
}

// Compares whole words, so "btn" matches class="btn large" but not class="btn-large".
bool hasClass(const GumboElement& e, std::string_view cls) {
  const char* v = firstAttribute(e, "class");
  if (!v) return false;
  for (const auto& word : Fields(v)) {
    if (word == cls) return true;
  }
  return false;
}

// Parts left empty in the step match anything; those given must all match. Tag names ignore case,
// while id and class are compared exactly.
bool matches(const GumboNode* n, const Selector::Step& s) {
  if (n->type != GUMBO_NODE_ELEMENT) return false;
  const GumboElement& e = n->v.element;
  if (!s.tag.empty() && !EqualFoldASCII(elementName(e), s.tag)) return false;
  if (!s.id.empty()) {
    const char* id = firstAttribute(e, "id");
    if (!id || s.id != id) return false;
  }
  if (!s.cls.empty() && !hasClass(e, s.cls)) return false;
  return true;
}

// Text, comments and other leaf nodes give null, which the tree walk treats as nothing to descend
// into.
const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE)
    return &n->v.element.children;
  return nullptr;
}

// Descendants of `root` (not itself) matching the step, in document order, appended to `out`;
// walks with its own stack so a deep page cannot exhaust the thread's. False once `out` holds
// more than the limit.
bool descendantsMatching(const GumboNode* root, const Selector::Step& s,
                         std::vector<const GumboNode*>& out) {
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
  if (auto* c = childrenOf(root)) stack.push_back({c, 0});
  while (!stack.empty()) {
    auto& [vec, i] = stack.back();
    if (i >= vec->length) {
      stack.pop_back();
      continue;
    }
    // The cursor stored in the stack entry advances here, before the push below may reallocate the
    // stack. vec and i are references into that entry and must not be used after the push.
    auto* n = static_cast<const GumboNode*>(vec->data[i++]);
    if (matches(n, s)) {
      out.push_back(n);
      if (out.size() > kMaxSelected) return false;
    }
    // A matching node is descended into as well, so matches nested inside a match are found too.
    if (auto* c = childrenOf(n)) stack.push_back({c, 0});
  }
  return true;
}

// Gathers text below the node in document order, with an explicit stack like descendantsMatching.
std::string textOf(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
      // The space keeps neighbouring nodes apart: "<td>12</td><td>34</td>" gives "12 34 " and not
      // "1234". collapseSpace later removes the surplus.
      out += ' ';
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    auto name = elementName(n->v.element);
    if (EqualFoldASCII(name, "script") || EqualFoldASCII(name, "style")) continue;
    const GumboVector& kids = n->v.element.children;
    // Pushed last to first, so the first child is popped first and the text keeps page order.
    for (unsigned i = kids.length; i > 0; i--)
      stack.push_back(static_cast<GumboNode*>(kids.data[i - 1]));
  }
  return out;
}

}  // namespace

// Turns each run of white space, including no-break and other Unicode spaces, into one plain space
// and trims both ends. Spaces are held back in pending until a visible character follows: "  a \n
// b " gives "a b".
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool pending = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte stays as it is
      // Nothing is written while out is empty, which drops leading space; trailing space is
      // dropped because no later character flushes it.
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.push_back(static_cast<char>(*p));
      p++, left--;
      continue;
    }
    bool space = cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 ||
                 utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS || cp == 0x2028 || cp == 0x2029;
    if (space) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n, left -= n;
  }
  return out;
}

Result<Selector> parseSelector(std::string_view text) {
  std::string_view sel = TrimSpace(text);
  Selector out;
  size_t open = sel.rfind('[');
  if (sel.find('[') != std::string_view::npos && sel.ends_with("]")) {
    std::string_view inner = sel.substr(open + 1, sel.size() - open - 2);
    inner = TrimLeft(inner, " \t");
    // The 18-digit cap keeps std::stoll below from throwing on an out-of-range number.
    if (!allDigits(inner) || inner.size() > 18) {
      return Fail("invalid index in selector " + vl::Quote(sel));
    }
    out.index = std::stoll(std::string(inner));
    sel = TrimSpace(sel.substr(0, open));
  }
  for (const auto& token : Fields(sel)) {
    std::string_view t = token;
    Selector::Step s;
    // The id is cut off before the class, so "div.card#main" yields id "main", then class "card",
    // then tag "div".
    if (auto hash = t.find('#'); hash != std::string_view::npos) {
      s.id = std::string(t.substr(hash + 1));
      t = t.substr(0, hash);
    }
    if (auto dot = t.find('.'); dot != std::string_view::npos) {
      s.cls = std::string(t.substr(dot + 1));
      t = t.substr(0, dot);
    }
    s.tag = ToLower(t);
    if (s.tag.empty() && s.cls.empty() && s.id.empty()) continue;
    out.steps.push_back(std::move(s));
  }
  if (out.steps.empty()) return Fail("selector " + vl::Quote(sel) + " selects nothing");
  return out;
}

// Applies the steps in turn: the matches of one step become the starting points of the next, and
// the index picks from the last set.
Result<std::string> selectText(std::string_view page, std::string_view selector) {
  auto sel = parseSelector(selector);
  if (!sel) return Fail(sel.error());
  std::string whole(TrimSpace(selector));
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
  if (!doc) return Fail("could not parse the page: out of memory");
  std::vector<const GumboNode*> current{doc->document};
  Result<std::string> result = Fail("");
  for (const auto& step : sel->steps) {
    // Shared by all starting points of this step, so the kMaxSelected limit applies to the step's
    // total and not to each ancestor.
    std::vector<const GumboNode*> next;
    for (const GumboNode* n : current) {
      if (!descendantsMatching(n, step, next)) {
        // The tree is not owned by a smart pointer, so each return after the parse has to destroy
        // it first. The text has been copied into a std::string by then.
        gumbo_destroy_output(&kGumboDefaultOptions, doc);
        return Fail("selector " + vl::Quote(whole) + " matched too many elements on this page");
      }
    }
    if (next.empty()) {
      gumbo_destroy_output(&kGumboDefaultOptions, doc);
      return Fail("selector " + vl::Quote(whole) + " matched nothing on this page");
    }
    current = std::move(next);
  }
  if (sel->index < static_cast<int64_t>(current.size())) {
    result = collapseSpace(textOf(current[static_cast<size_t>(sel->index)]));
  } else {
    result = Fail(Sprintf("selector %q matched %d element(s), no index %d", whole,
                          static_cast<int64_t>(current.size()), sel->index));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return result;
}

Result<std::string> applyRegex(std::string_view text, std::string_view pattern) {
  RE2::Options opts;
  // Patterns come from configuration; a bad one is reported through the result instead of RE2's
  // log.
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return Fail("invalid regex: " + re.error());
  int groups = re.NumberOfCapturingGroups();
  // One slot for the whole match and a second only if the pattern has a group. "Price: (\d+)" on
  // "Price: 42" returns "42"; without the parentheses it returns "Price: 42".
  std::vector<re2::StringPiece> m(static_cast<size_t>(std::min(groups, 1) + 1));
  re2::StringPiece in(text.data(), text.size());
  if (!re.Match(in, 0, in.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    return Fail("the pattern did not match this page");
  }
  const re2::StringPiece& v = groups >= 1 ? m[1] : m[0];
  // A group that took no part in the match has a null data pointer, which is replaced by an empty
  // string.
  return collapseSpace(std::string_view(v.data() ? v.data() : "", v.size()));
}

// The series is optional, so each problem gives an empty or shorter result instead of an error.
// The pattern's first group has to capture a JSON array made up entirely of objects; one other
// element discards the whole series, while an object without a numeric value field is merely
// skipped.
std::vector<Point> extractSeries(std::string_view page, const WatchConfig& w) {
  std::string pattern(TrimSpace(w.SeriesRegex)), field(TrimSpace(w.SeriesValueField));
  std::string date_field(TrimSpace(w.SeriesDateField));
  if (pattern.empty() || field.empty()) return {};
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok() || re.NumberOfCapturingGroups() < 1) return {};
  re2::StringPiece m[2];
  re2::StringPiece in(page.data(), page.size());
  if (!re.Match(in, 0, in.size(), RE2::UNANCHORED, m, 2) || !m[1].data()) return {};
  auto v = json::Parse(std::string_view(m[1].data(), m[1].size()));
  if (!v || !v->is_array()) return {};
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) return {};
  }
  std::vector<Point> out;
  for (const auto& e : v->get_array()) {
    const auto& o = e.get_object();
    auto it = o.find(field);
    if (it == o.end() || !it->value().is_number()) continue;
    Point p;
    p.V = it->value().to_number<double>();
    if (!date_field.empty()) {
      auto d = o.find(date_field);
      if (d != o.end() && d->value().is_string()) {
        std::string s(d->value().get_string());
        // A plain date such as "2024-05-01" becomes midnight UTC. Text that is not ten characters
        // long is parsed as a full timestamp instead.
        auto t = ParseRFC3339(s + "T00:00:00Z");
        if (s.size() != 10 || !t) t = ParseRFC3339(s);
        if (t) p.T = *t;
      }
    }
    out.push_back(p);
  }
  // The stable sort leaves points with equal times in page order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Point& a, const Point& b) { return a.T < b.T; });
  return out;
}

// Fetches the page, narrows it by the selector if there is one, then applies the pattern if there
// is one. The first step to fail sets Error and ends the run.
WatchResult runWatch(const Context& ctx, const WatchConfig& w) {
  WatchResult r;
  r.Name = w.Name;
  r.Suffix = w.Suffix;
  r.Source = hostOf(w.URL);
  if (TrimSpace(w.URL).empty()) {
    r.Error = "no URL configured";
    return r;
  }
  auto page = get(ctx, w.URL);
  if (!page) {
    r.Error = page.error().message();
    return r;
  }
  std::string work;
  if (auto sel = TrimSpace(w.Selector); !sel.empty()) {
    auto text = selectText(*page, sel);
    if (!text) {
      r.Error = text.error().message();
      return r;
    }
    work = std::move(*text);
  } else {
    // Without a selector the pattern runs over the raw markup, so it can match tags, attributes
    // and scripts as well.
    work = *page;
  }
  if (auto pattern = TrimSpace(w.Regex); !pattern.empty()) {
    auto v = applyRegex(work, pattern);
    if (!v) {
      r.Error = v.error().message();
      return r;
    }
    r.Value = std::move(*v);
    // Taken from the full page, not from work: selected text has its script elements stripped, and
    // embedded data often sits there.
    r.Upstream = extractSeries(*page, w);
    return r;
  }
  r.Value = collapseSpace(work);
  if (r.Value.empty()) r.Error = "nothing matched on the page";
  return r;
}

}  // namespace vl::briefing
