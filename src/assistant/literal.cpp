#include "assistant/literal.h"

#include <cctype>

namespace vl::assistant {

namespace {

// Control characters cannot appear raw in valid JSON text, so no text the model wrote starts so.
constexpr std::string_view kMark = "\x01\x02num:";
constexpr std::string_view kMarkEscaped = "\\u0001\\u0002num:";

}  // namespace

std::string MarkNumberLiterals(std::string_view text, std::string_view escaped_mark) {
  std::string marked;
  marked.reserve(text.size() + 32);
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      marked.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) ||
              std::string_view("+-.eE").find(text[j]) != std::string_view::npos)) {
        j++;
      }
      marked += '"';
      marked += escaped_mark;
      marked += text.substr(i, j - i);
      marked += '"';
      i = j - 1;
      continue;
    }
    marked.push_back(c);
  }
  return marked;
}

Result<json::Value> ParseLiteral(std::string_view text) {
  if (auto plain = json::Parse(text); !plain) return Fail(plain.error());
  return json::Parse(MarkNumberLiterals(text, kMarkEscaped));
}

std::optional<std::string_view> NumberLiteral(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_string();
  if (!s.starts_with(kMark) || s.size() == kMark.size()) return std::nullopt;
  return s.substr(kMark.size());
}

std::string WriteLiteral(const json::Value& v) {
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
