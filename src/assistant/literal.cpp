/*
 * Carries numbers through JSON parsing as marked strings, so their digits survive. ParseLiteral
 * puts the mark on and NumberLiteral recognises it. WriteLiteral and PlainNumbers walk the whole
 * value and take the mark off again, one giving back the original digits and the other ordinary
 * numbers.
 */
#include "assistant/literal.h"

#include "base/json/raw_number.h"

namespace vl::assistant {

namespace {

// Control characters cannot appear raw in valid JSON text, so no text the model wrote starts so.
constexpr std::string_view kMark = "\x01\x02num:";
// The same mark as JSON text spells it; the parser turns it into kMark, so the two must change
// together.
constexpr std::string_view kMarkEscaped = "\\u0001\\u0002num:";

}  // namespace

Result<json::Value> ParseLiteral(std::string_view text) {
  // The text is checked before marking, since a malformed number such as 1.2.3 could otherwise end
  // up inside a string that parses.
  if (auto plain = json::Parse(text); !plain) return Fail(plain.error());
  return json::Parse(json::MarkNumberLiterals(text, kMarkEscaped));
}

// The view points into v, so v must outlive it.
std::optional<std::string_view> NumberLiteral(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_string();
  if (!s.starts_with(kMark) || s.size() == kMark.size()) return std::nullopt;
  return s.substr(kMark.size());
}

std::string WriteLiteral(const json::Value& v) {
  // Must come first: a kept number is a string and would otherwise be written in quotes with its
  // mark.
  if (auto lit = NumberLiteral(v)) return std::string(*lit);
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out += ',';
      first = false;
      out += json::Write(json::Value(kv.key()));
      out += ':';
      out += WriteLiteral(kv.value());
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      out += WriteLiteral(e);
    }
    return out + "]";
  }
  return json::Write(v);
}

json::Value PlainNumbers(const json::Value& v) {
  if (auto lit = NumberLiteral(v)) {
    auto n = json::Parse(*lit);
    // A literal that does not parse becomes null.
    return n ? *n : json::Value(nullptr);
  }
  if (v.is_object()) {
    json::Object o;
    for (const auto& kv : v.get_object()) o[kv.key()] = PlainNumbers(kv.value());
    return o;
  }
  if (v.is_array()) {
    json::Array a;
    for (const auto& e : v.get_array()) a.push_back(PlainNumbers(e));
    return a;
  }
  return v;
}

}  // namespace vl::assistant
