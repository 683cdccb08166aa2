// JSON watches, feeds and crypto prices.
#include <charconv>
#include <pugixml.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

// Shortest fixed notation that reads back as the same double, so 1e21 gives
// "1000000000000000000000" and 0.1 gives "0.1", with no exponent. The buffer covers the extremes:
// 309 digits for the largest doubles and under 330 characters for the smallest fractions.
std::string plainNumber(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Supplies the type word for the "cannot descend" error in extractJSONPath. Objects and arrays are
// handled before that error, so only scalars and null reach it from there.
std::string_view goKind(const json::Value& v) {
  if (v.is_number()) return "float64";
  if (v.is_string()) return "string";
  if (v.is_bool()) return "bool";
  if (v.is_null()) return "<nil>";
  if (v.is_array()) return "[]interface {}";
  return "map[string]interface {}";
}

// Objects with their members in sorted order, for written-back values.
json::Value sorted(const json::Value& v) {
  if (v.is_array()) {
    json::Array a;
    // Elements keep their positions; only the objects inside them are reordered.
    for (const auto& e : v.get_array()) a.push_back(sorted(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const json::Value*>> members;
  // Holds pointers into v, so the sort moves keys and addresses instead of whole subtrees. v has
  // to stay alive until the loop below has rebuilt each member.
  for (const auto& kv : v.get_object()) members.emplace_back(std::string(kv.key()), &kv.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object o;
  for (const auto& [k, e] : members) o[k] = sorted(*e);
  return o;
}

// Strict decimal parse with one optional sign: "+3" gives 3, while "", "-", "3a" and " 3" give
// nothing.
std::optional<int64_t> atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits always fit in int64_t, so the loop below needs no overflow check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

// Drops a namespace prefix, so "atom:link" and "link" compare equal. The view points into the
// parsed document and is valid only as long as that is.
std::string_view localName(const char* name) {
  std::string_view n(name);
  if (auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

// First child element with that local name, compared case-sensitively. With no match it returns a
// null node, which pugixml lets callers query, so textIn(child(...)) yields "" without a check.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

// Joins the node's own text and CDATA pieces; text inside nested elements is left out.
std::string textIn(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

}  // namespace

std::string formEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be invalid for isalnum and would index
  // outside the hex table. "é" is the two bytes C3 A9 and becomes "%C3%A9"; a comma becomes "%2C".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Walks a dotted path one segment at a time. For {"a":[{"b":1.5}]} the path "a.0.b" goes object,
// array, object and returns "1.5". A digit segment is an index only when the current value is an
// array; on an object it is looked up as a key.
Result<std::string> extractJSONPath(std::string_view body, std::string_view path) {
  auto doc = json::Parse(body);
  if (!doc) return Fail("invalid JSON response: " + doc.error().message());
  const json::Value* cur = &*doc;
  for (const auto& seg : Split(TrimSpace(path), ".")) {
    // Empty segments are skipped, so "a..b" equals "a.b" and an empty path selects the whole
    // document.
    if (seg.empty()) continue;
    if (cur->is_object()) {
      auto it = cur->get_object().find(seg);
      if (it == cur->get_object().end())
        return Fail("path segment " + vl::Quote(seg) + " not found");
      cur = &it->value();
    } else if (cur->is_array()) {
      auto i = atoi(seg);
      const auto& a = cur->get_array();
      // i is signed, so the negative test has to pass before the cast to size_t below.
      if (!i || *i < 0 || *i >= static_cast<int64_t>(a.size())) {
        return Fail("invalid array index " + vl::Quote(seg));
      }
      cur = &a[static_cast<size_t>(*i)];
    } else {
      return Fail("cannot descend into " + std::string(goKind(*cur)) + " at " + vl::Quote(seg));
    }
  }
  if (cur->is_null()) return Fail("value is null");
  if (cur->is_bool()) return std::string(cur->get_bool() ? "true" : "false");
  if (cur->is_number()) return plainNumber(cur->to_number<double>());
  if (cur->is_string()) return std::string(cur->get_string());
  // An object or array is returned as JSON text with its keys sorted, so the result does not
  // depend on the order the server sent them in.
  return json::Write(sorted(*cur));
}

// Failures are reported in the result, not thrown or returned separately: Error is set and Value
// stays empty, while name, suffix and source are filled in either way.
JSONWatchResult runJSONWatch(const Context& ctx, const JSONWatchConfig& w) {
  JSONWatchResult r{w.Name, "", w.Suffix, hostOf(w.URL), ""};
  if (TrimSpace(w.URL).empty()) {
    r.Error = "no URL configured";
    return r;
  }
  auto body = get(ctx, w.URL);
  if (!body) {
    r.Error = body.error().message();
    return r;
  }
  auto v = extractJSONPath(*body, w.Path);
  if (!v) {
    r.Error = v.error().message();
  } else {
    r.Value = std::move(*v);
  }
  return r;
}

// Tries the RSS shape first, a channel element below the root, then the Atom shape, entries
// directly below the root. Both accept a feed that has a title but no items; with neither, the
// document is rejected with the same message as malformed XML.
Result<ParsedFeed> parseFeedXML(std::string_view doc, int64_t limit) {
  const Error unknown("not a recognized RSS or Atom feed");
  pugi::xml_document x;
  // Only UTF-8 is read; pugixml never loads external entities or expands DTD ones.
  auto parsed = x.load_buffer(doc.data(), doc.size(), pugi::parse_default | pugi::parse_declaration,
                              pugi::encoding_utf8);
  if (!parsed) return Fail(unknown);
  // The declaration shows up as a node only because parse_declaration was passed above; without
  // that flag this encoding check would find nothing to look at.
  for (auto n : x.children()) {
    if (n.type() == pugi::node_declaration) {
      std::string enc = ToLower(TrimSpace(n.attribute("encoding").value()));
      if (!enc.empty() && enc != "utf-8" && enc != "utf8") return Fail(unknown);
    }
  }
  pugi::xml_node root = x.document_element();
  if (!root) return Fail(unknown);
  ParsedFeed out;
  if (auto channel = child(root, "channel")) {
    std::string title(TrimSpace(textIn(child(channel, "title"))));
    std::vector<pugi::xml_node> items;
    for (auto c : channel.children()) {
      if (c.type() == pugi::node_element && localName(c.name()) == "item") items.push_back(c);
    }
    // A channel with neither items nor title falls through to the Atom attempt below.
    if (!items.empty() || !title.empty()) {
      out.title = title;
      for (const auto& item : items) {
        // Tested before adding, so the result holds at most limit items and a limit of 0 gives
        // none.
        if (static_cast<int64_t>(out.items.size()) >= limit) break;
        out.items.push_back({std::string(TrimSpace(textIn(child(item, "title")))),
                             safeHTTPURL(textIn(child(item, "link"))),
                             std::string(TrimSpace(textIn(child(item, "pubDate"))))});
      }
      return out;
    }
  }
  std::string title(TrimSpace(textIn(child(root, "title"))));
  std::vector<pugi::xml_node> entries;
  for (auto c : root.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == "entry") entries.push_back(c);
  }
  if (entries.empty() && title.empty()) return Fail(unknown);
  out.title = title;
  for (const auto& e : entries) {
    if (static_cast<int64_t>(out.items.size()) >= limit) break;
    FeedItem item;
    item.Title = std::string(TrimSpace(textIn(child(e, "title"))));
    for (auto l : e.children()) {
      if (l.type() != pugi::node_element || localName(l.name()) != "link") continue;
      std::string_view rel = l.attribute("rel").value();
      // An Atom link without rel counts as "alternate"; others such as "self" or "enclosure" are
      // passed over. The first remaining link whose address safeHTTPURL does not turn into an
      // empty string wins.
      if (!rel.empty() && rel != "alternate") continue;
      std::string href = safeHTTPURL(l.attribute("href").value());
      if (!href.empty()) {
        item.Link = href;
        break;
      }
    }
    item.Published = std::string(TrimSpace(textIn(child(e, "published"))));
    if (item.Published.empty())
      item.Published = std::string(TrimSpace(textIn(child(e, "updated"))));
    out.items.push_back(std::move(item));
  }
  return out;
}

FeedResult runFeed(const Context& ctx, const FeedConfig& f) {
  FeedResult r;
  r.Name = f.Name;
  r.Source = hostOf(f.URL);
  if (TrimSpace(f.URL).empty()) {
    r.Error = "no feed URL configured";
    return r;
  }
  auto body = get(ctx, f.URL);
  if (!body) {
    r.Error = body.error().message();
    return r;
  }
  // Values outside 1 to 20 are replaced, not clamped: 0 and 25 both give 5.
  int64_t limit = f.MaxItems >= 1 && f.MaxItems <= 20 ? f.MaxItems : 5;
  auto feed = parseFeedXML(*body, limit);
  if (!feed) {
    r.Error = feed.error().message();
    return r;
  }
  r.Items = std::move(feed->items);
  // The feed's own title is used only when the configured name is blank.
  if (TrimSpace(f.Name).empty() && !feed->title.empty()) r.Name = feed->title;
  return r;
}

std::vector<CryptoQuote> runCrypto(const Context& ctx, const std::vector<std::string>& coins,
                                   std::string_view currency) {
  std::vector<std::string> ids;
  for (const auto& c : coins) {
    std::string id = ToLower(TrimSpace(c));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return {};
  std::string cur = ToLower(TrimSpace(currency));
  if (cur.empty()) cur = "usd";
  std::string shown = ToUpper(cur);
  std::string url = coinGeckoBase() + "/api/v3/simple/price?ids=" + formEscape(Join(ids, ",")) +
                    "&include_24hr_change=true&vs_currencies=" + formEscape(cur);
  // One row standing for all requested coins, used when the whole request fails. The ids are
  // joined with ", " for display, unlike the bare comma in the query.
  auto single = [&](std::string error) {
    return std::vector<CryptoQuote>{{Join(ids, ", "), shown, 0, 0, std::move(error)}};
  };
  auto body = get(ctx, url);
  if (!body) return single(body.error().message());
  auto doc = json::Parse(*body);
  // A null document is accepted as an empty price list, so each coin below then reports "coin not
  // found".
  if (!doc || !(doc->is_object() || doc->is_null())) return single("invalid crypto response");
  std::map<std::string, std::map<std::string, double>> prices;
  if (doc->is_object()) {
    for (const auto& kv : doc->get_object()) {
      if (kv.value().is_null()) continue;
      if (!kv.value().is_object()) return single("invalid crypto response");
      auto& row = prices[std::string(kv.key())];
      for (const auto& f : kv.value().get_object()) {
        if (f.value().is_null()) continue;
        if (!f.value().is_number()) return single("invalid crypto response");
        row[std::string(f.key())] = f.value().to_number<double>();
      }
    }
  }
  std::vector<CryptoQuote> out;
  // Rows follow the configured order, not the response's, and a coin configured twice gets two
  // rows.
  for (const auto& id : ids) {
    CryptoQuote q{id, shown, 0, 0, ""};
    auto it = prices.find(id);
    if (it == prices.end()) {
      q.Error = "coin not found";
    } else {
      if (auto p = it->second.find(cur); p != it->second.end()) q.Price = p->second;
      // The change sits beside the price under a derived key: for "usd" that is "usd_24h_change".
      if (auto p = it->second.find(cur + "_24h_change"); p != it->second.end()) {
        q.ChangePercent = p->second;
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace vl::briefing
