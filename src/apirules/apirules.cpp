#include "apirules/apirules.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace vl::apirules {
namespace {

constexpr size_t kMaxPath = 1000;
constexpr size_t kDescribeMax = 120;

struct Step {
  std::string key;
  int64_t index = 0;
  bool isIdx = false;
  std::string String() const { return isIdx ? "[" + std::to_string(index) + "]" : "." + key; }
  // The step's text without the leading dot, as messages name it.
  std::string Bare() const { return isIdx ? String() : key; }
};

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '-';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A whole decimal number with an optional sign.
std::optional<int64_t> parseIndex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || !IsDigits(digits)) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<Step> bracket(std::string_view p, size_t open, size_t* close) {
  size_t j = open + 1;
  while (j < p.size() && isBlank(p[j])) j++;
  if (j < p.size() && (p[j] == '"' || p[j] == '\'')) {
    char q = p[j];
    std::string name;
    size_t k = j + 1;
    while (k < p.size() && p[k] != q) {
      if (p[k] == '\\' && k + 1 < p.size()) {
        name += p[k + 1];
        k += 2;
      } else {
        name += p[k];
        k++;
      }
    }
    if (k >= p.size())
      return Fail(Sprintf("the name opened at character %d is never closed", j + 1));
    k++;
    while (k < p.size() && isBlank(p[k])) k++;
    if (k >= p.size() || p[k] != ']') return Fail(Sprintf("expected ] at character %d", k + 1));
    *close = k;
    return Step{name, 0, false};
  }
  size_t end = p.find(']', open + 1);
  if (end == std::string_view::npos)
    return Fail(Sprintf("the [ at character %d is never closed", open + 1));
  std::string_view content = TrimSpace(p.substr(open + 1, end - open - 1));
  auto idx = parseIndex(content);
  if (!idx) return Fail(Sprintf("inside [ ] put a number or a quoted name, not %q", content));
  *close = end;
  return Step{"", *idx, true};
}

Result<std::vector<Step>> parsePath(std::string_view text) {
  std::string_view p = TrimSpace(text);
  if (p.size() > kMaxPath) return Fail(Sprintf("the path is longer than %d characters", kMaxPath));
  if (!p.starts_with("res") || (p.size() > 3 && p[3] != '.' && p[3] != '['))
    return Fail("start with res -- res.status, res.body.id, res.headers.content-type");
  std::vector<Step> steps;
  size_t i = 3;
  while (i < p.size()) {
    char c = p[i];
    if (c == '.') {
      size_t j = i + 1;
      while (j < p.size() && nameChar(p[j])) j++;
      if (j == i + 1) return Fail(Sprintf("expected a name after the dot at character %d", i + 1));
      steps.push_back(Step{std::string(p.substr(i + 1, j - i - 1)), 0, false});
      i = j;
    } else if (c == '[') {
      size_t close = 0;
      auto s = bracket(p, i, &close);
      if (!s) return Fail(s.error());
      steps.push_back(std::move(*s));
      i = close + 1;
    } else if (c == '(') {
      return Fail(
          "only paths are read here, not calls -- res.headers.content-type rather than "
          "res.getHeader(...)");
    } else {
      return Fail(
          Sprintf("cannot read %q at character %d -- write a path like res.body.items[0].id",
                  p.substr(i), i + 1));
    }
  }
  if (steps.empty())
    return Fail(
        "say which part of the response: res.status, res.body, res.headers.<name> or "
        "res.responseTime");
  return steps;
}

// The text as UTF-16 code units; invalid bytes read as U+FFFD.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

Value memberOr(const Value& v, const std::string& key) {
  auto it = v.members.find(key);
  return it == v.members.end() ? Value::Undefined() : it->second;
}

Result<Value> walk(const Value& v, const Step& st, const std::string& sofar) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::kNull:
      return Fail(Sprintf("%s is null, so it has no %s", sofar, st.Bare()));
    case K::kUndefined:
      return Fail(Sprintf("%s is undefined, so it has no %s", sofar, st.Bare()));
    case K::kText: {
      auto units = utf16(v.s);
      if (!st.isIdx)
        return st.key == "length" ? Value::Number(static_cast<double>(units.size()))
                                  : Value::Undefined();
      if (st.index < 0 || static_cast<uint64_t>(st.index) >= units.size())
        return Value::Undefined();
      char16_t u = units[static_cast<size_t>(st.index)];
      std::string out;
      appendRune(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
      return Value::Text(out);
    }
    case K::kList: {
      std::optional<int64_t> idx;
      if (st.isIdx) {
        idx = st.index;
      } else if (st.key == "length") {
        return Value::Number(static_cast<double>(v.list.size()));
      } else {
        idx = parseIndex(st.key);
        if (!idx) return Value::Undefined();
      }
      if (*idx < 0 || static_cast<uint64_t>(*idx) >= v.list.size()) return Value::Undefined();
      return v.list[static_cast<size_t>(*idx)];
    }
    case K::kHeaderMap:
      return memberOr(v, ToLower(st.isIdx ? std::to_string(st.index) : st.key));
    case K::kObject:
      return memberOr(v, st.isIdx ? std::to_string(st.index) : st.key);
    default:
      return Value::Undefined();
  }
}

Value fromJSON(const json::Value& j) {
  switch (j.kind()) {
    case boost::json::kind::null:
      return Value::Null();
    case boost::json::kind::bool_:
      return Value::Bool(j.get_bool());
    case boost::json::kind::int64:
      return Value::Number(static_cast<double>(j.get_int64()));
    case boost::json::kind::uint64:
      return Value::Number(static_cast<double>(j.get_uint64()));
    case boost::json::kind::double_:
      return Value::Number(j.get_double());
    case boost::json::kind::string:
      return Value::Text(std::string(j.get_string()));
    case boost::json::kind::array: {
      Value out{Value::Kind::kList};
      for (const auto& e : j.get_array()) out.list.push_back(fromJSON(e));
      return out;
    }
    case boost::json::kind::object: {
      Value out{Value::Kind::kObject};
      for (const auto& m : j.get_object()) out.members[std::string(m.key())] = fromJSON(m.value());
      return out;
    }
  }
  return Value::Undefined();
}

// ---- JSON text of values, as the usual encoder writes it --------------------------------

void writeString(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

std::string shortest(double v, std::chars_format fmt) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, p);
}

// A float64 as a JSON encoder writes it: plain between 1e-6 and 1e21, otherwise an exponent
// ("1e-7", "1e+21").
std::string jsonNumber(double v) {
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = shortest(v, std::chars_format::scientific);
    auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0')
      s.erase(e + 2, 1);
    return s;
  }
  return shortest(v, std::chars_format::fixed);
}

bool writeJSON(std::string& out, const Value& v, bool html) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::kNull:
      out += "null";
      return true;
    case K::kBool:
      out += v.b ? "true" : "false";
      return true;
    case K::kNumber:
      if (!std::isfinite(v.n)) return false;
      out += jsonNumber(v.n);
      return true;
    case K::kText:
      writeString(out, v.s, html);
      return true;
    case K::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.list) {
        if (!first) out += ',';
        first = false;
        if (!writeJSON(out, e, html)) return false;
      }
      out += ']';
      return true;
    }
    case K::kObject:
    case K::kHeaderMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.members) {
        if (!first) out += ',';
        first = false;
        writeString(out, k, html);
        out += ':';
        if (!writeJSON(out, e, html)) return false;
      }
      out += '}';
      return true;
    }
    case K::kUndefined:
      return false;
  }
  return false;
}

// The default rendering of a value that has no JSON form (a NaN inside a list).
std::string plainText(const Value& v) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::kList: {
      std::vector<std::string> parts;
      for (const auto& e : v.list) parts.push_back(plainText(e));
      return "[" + Join(parts, " ") + "]";
    }
    case K::kObject:
    case K::kHeaderMap: {
      std::vector<std::string> parts;
      for (const auto& [k, e] : v.members) parts.push_back(k + ":" + plainText(e));
      return "map[" + Join(parts, " ") + "]";
    }
    default:
      return Text(v);
  }
}

std::string describeJSON(const Value& v) {
  std::string out;
  if (!writeJSON(out, v, true)) return plainText(v);
  return out;
}

std::string describeJSONFull(const Value& v) { return marshalJS(v); }

}  // namespace

// ---- Response ------------------------------------------------------------------------------

Result<Value> Response::body() const {
  if (!bodyRead_) {
    bodyRead_ = true;
    std::string_view trimmed = TrimSpace(Body);
    bool parsed = false;
    if (!trimmed.empty()) {
      if (auto j = json::Parse(trimmed)) {
        bodyValue_ = fromJSON(*j);
        parsed = true;
      }
    }
    if (!parsed) {
      if (Truncated && (trimmed.starts_with("{") || trimmed.starts_with("[")))
        bodyErr_ = Error(
            "the body is longer than the part the panel keeps to show, so it cannot be read as "
            "JSON");
      else
        bodyValue_ = Value::Text(Body);
    }
  }
  if (bodyErr_) return Fail(*bodyErr_);
  return bodyValue_;
}

Value Response::headers() const {
  Value out{Value::Kind::kHeaderMap};
  for (const auto& h : Headers) {
    std::string key = ToLower(h.Name);
    auto it = out.members.find(key);
    if (it == out.members.end())
      out.members[key] = Value::Text(h.Value);
    else
      it->second.s += ", " + h.Value;
  }
  return out;
}

// ---- Paths ---------------------------------------------------------------------------------

Result<Value> Eval(const Response& res, std::string_view path) {
  auto steps = parsePath(path);
  if (!steps) return Fail(steps.error());
  const Step& first = (*steps)[0];
  if (first.isIdx)
    return Fail("res is not a list -- start with res.status, res.body or res.headers");
  Value cur;
  if (first.key == "status") {
    cur = Value::Number(res.Status);
  } else if (first.key == "statusText") {
    cur = Value::Text(res.StatusText);
  } else if (first.key == "responseTime") {
    cur = Value::Number(static_cast<double>(res.TimeMS));
  } else if (first.key == "headers") {
    cur = res.headers();
  } else if (first.key == "body") {
    auto b = res.body();
    if (!b) return Fail(b.error());
    cur = std::move(*b);
  } else {
    return Fail(
        Sprintf("res has status, statusText, headers, body and responseTime, not %s", first.key));
  }
  std::string sofar = "res" + first.String();
  for (size_t i = 1; i < steps->size(); i++) {
    auto next = walk(cur, (*steps)[i], sofar);
    if (!next) return Fail(next.error());
    cur = std::move(*next);
    sofar += (*steps)[i].String();
  }
  return cur;
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (std::trunc(v) == v && std::fabs(v) < 1e21) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    std::string s(buf, p);
    return s == "-0" ? "0" : s;
  }
  std::string sci = shortest(v, std::chars_format::scientific);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  return shortest(v, std::chars_format::fixed);
}

std::string Describe(const Value& v) {
  std::string out;
  if (v.kind == Value::Kind::kNumber)
    out = formatNumber(v.n);
  else if (v.kind == Value::Kind::kUndefined)
    out = "undefined";
  else
    out = describeJSON(v);
  if (out.size() > kDescribeMax) out = out.substr(0, kDescribeMax - 3) + "...";
  return out;
}

std::string marshalJS(const Value& v) {
  std::string out;
  if (!writeJSON(out, v, false)) return plainText(v);
  return out;
}

std::string Text(const Value& v) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::kNull:
      return "null";
    case K::kNumber:
      return formatNumber(v.n);
    case K::kText:
      return v.s;
    case K::kBool:
      return v.b ? "true" : "false";
    case K::kUndefined:
      return "undefined";
    default:
      return describeJSONFull(v);
  }
}

Value Literal(std::string_view text) {
  static const RE2 number(R"(^-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
  std::string_view t = TrimSpace(text);
  if (t == "null") return Value::Null();
  if (t == "true") return Value::Bool(true);
  if (t == "false") return Value::Bool(false);
  if (t == "undefined") return Value::Undefined();
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0])
    return Value::Text(std::string(t.substr(1, t.size() - 2)));
  if (RE2::FullMatch(t, number)) {
    std::string s(t);
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d) && std::fabs(d) <= 9007199254740991.0) return Value::Number(d);
  }
  return Value::Text(std::string(t));
}

}  // namespace vl::apirules
