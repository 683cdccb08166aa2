/*
 * Converts between JSON text and Value trees, and reads typed fields out of them. Writing goes
 * through WriteValue, which recurses over the tree and leaves strings and doubles to WriteString
 * and WriteDouble. Reading uses Boost.JSON's stream parser, after which CheckNumbers rereads
 * floats from the source text and refuses numbers that overflowed, so the text must still be at
 * hand when the value is released. Raw numbers travel as marked strings and are written back digit
 * for digit. The detail functions turn a Value into a wanted type or an error that can name the
 * field.
 */
#include "base/json/json.h"

#include <utf8proc.h>

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/append.h"
#include "base/json/raw_number.h"
#include "base/strings.h"

namespace vl::json {
namespace {

const char kHex[] = "0123456789abcdef";

// Copies runs of plain bytes in one go: start marks the first byte not yet written, and each
// branch that escapes something first flushes up to i, then moves start past it.
void WriteString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t upto) { out.append(s.substr(start, upto - start)); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe = c >= 0x20 && c != '"' && c != '\\' &&
                  !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      i++;
      start = i;
      continue;
    }
    utf8proc_int32_t r;
    utf8proc_ssize_t w = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    // An invalid byte is written as U+FFFD, and so is U+FFFD itself, escaped both times: text
    // read back from what was written is then written the same way again.
    if (w <= 0 || r == 0xFFFD) {
      flush(i);
      out += "\\ufffd";
      // A bad byte advances by one, so decoding resumes at the very next byte and "\xff\xfe" gives
      // two replacements.
      i += w <= 0 ? 1 : static_cast<size_t>(w);
      start = i;
      continue;
    }
    // Valid in JSON, but older JavaScript treats these two as line ends inside string literals;
    // they are escaped whatever escape_html says.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(w);
      start = i;
      continue;
    }
    i += static_cast<size_t>(w);
  }
  flush(s.size());
  out.push_back('"');
}

void WriteDouble(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  // Without a precision, to_chars gives the shortest digits that read back to the same double; the
  // limits on the fixed form below keep that well under 64 characters.
  char buf[64];
  std::to_chars_result r;
  // 1e-7 and 1e21 take exponent form, while 0.000001 and 1e20 are written out in full. Zero is
  // excluded first, or it would count as tiny.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" is written "1e-7".
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

// A raw number is kept as a string that starts with a byte no UTF-8 text holds, so that no text
// value can be mistaken for one.
constexpr std::string_view kRawNumberMark = "\xff#";

// An empty indent gives compact text, with no line breaks and no space after the colon. depth
// serves only the indentation; newline(depth) puts the closing bracket level with the line that
// opened it.
void WriteValue(std::string& out, const Value& v, const WriteOptions& o, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int k = 0; k < d; k++) out += o.indent;
  };
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      WriteDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      if (auto raw = RawNumberText(v)) {
        out += *raw;
        break;
      }
      WriteString(out, std::string_view(v.get_string()), o.escape_html);
      break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (!o.indent.empty()) newline(depth + 1);
        WriteValue(out, e, o, depth + 1);
      }
      if (!o.indent.empty()) newline(depth);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (!o.indent.empty()) newline(depth + 1);
        WriteString(out, kv.key(), o.escape_html);
        out.push_back(':');
        if (!o.indent.empty()) out.push_back(' ');
        WriteValue(out, kv.value(), o, depth + 1);
      }
      if (!o.indent.empty()) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  WriteString(out, s, escape_html);
}

void AppendDouble(std::string& out, double d) { WriteDouble(out, d); }

namespace {

// Shows one byte for an error message: a letter as itself, a single quote as '\'', a newline as
// '\x0a'. A byte of a multi-byte character is shown in hex on its own.
std::string CharText(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    if (c == '\'') return "'\\''";
    return std::string("'") + c + "'";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

bool HasNonFinite(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (HasNonFinite(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (HasNonFinite(kv.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

// The first number literal of valid JSON text that no double can hold, or empty.
std::string OverflowingLiteral(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // The byte after a backslash is skipped, so an escaped quote does not end the string. Digits
      // inside strings are thus not taken for numbers.
      for (i++; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '\\') i++;
      }
      i++;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      i++;
      continue;
    }
    // The whole run of number characters is one literal, which is enough because the text is
    // already known to be valid JSON. strchr also matches the terminating zero, hence the test for
    // a zero byte.
    size_t start = i;
    while (i < text.size() && text[i] != 0 && std::strchr("+-.eE0123456789", text[i])) i++;
    std::string literal(text.substr(start, i - start));
    if (std::isinf(std::strtod(literal.c_str(), nullptr))) return literal;
  }
  return "";
}

// The number literals of valid JSON text, in document order.
std::vector<std::string_view> NumberLiterals(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      for (i++; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '\\') i++;
      }
      i++;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      i++;
      continue;
    }
    size_t start = i;
    while (i < text.size() && text[i] != 0 && std::strchr("+-.eE0123456789", text[i])) i++;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Gathers pointers in the order of the tree, which is the order of the text as long as no member
// was duplicated. They hold only while the tree keeps its shape.
void CollectNumbers(Value& v, std::vector<Value*>& out) {
  switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out.push_back(&v);
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) CollectNumbers(e, out);
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) CollectNumbers(kv.value(), out);
      break;
    default:
      break;
  }
}

// Boost.JSON 1.81 may read a decimal a unit in the last place away from the nearest double, so
// a figure written in its shortest form would not read back to itself. Floats are read again
// from their literals with a correctly rounded conversion. Duplicate members drop and reorder
// values, so the literals are used only when each one reads as the value beside it (a double
// within two units in the last place); otherwise the values stay as parsed.
bool LiteralMatches(const Value& v, std::string_view lit) {
  const char* end = lit.data() + lit.size();
  if (v.is_int64()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(lit.data(), end, n);
    return ec == std::errc() && p == end && n == v.get_int64();
  }
  if (v.is_uint64()) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(lit.data(), end, n);
    return ec == std::errc() && p == end && n == v.get_uint64();
  }
  double d = 0;
  auto [p, ec] = std::from_chars(lit.data(), end, d);
  // An out-of-range literal such as 1e999 fails here, so the values stay as parsed and an infinity
  // is left for CheckNumbers to refuse.
  if (ec != std::errc() || p != end) return false;
  double lo = v.get_double(), hi = v.get_double();
  for (int i = 0; i < 2; i++) {
    lo = std::nextafter(lo, -HUGE_VAL);
    hi = std::nextafter(hi, HUGE_VAL);
  }
  return d >= lo && d <= hi;
}

void ReadFloatsExactly(Value& v, std::string_view text) {
  std::vector<Value*> numbers;
  CollectNumbers(v, numbers);
  bool any_double = false;
  for (auto* n : numbers) any_double = any_double || n->is_double();
  if (!any_double) return;
  auto literals = NumberLiterals(text);
  if (literals.size() != numbers.size()) return;
  // All pairs are checked before the first value is changed, so a mismatch late in the text leaves
  // the tree untouched.
  for (size_t i = 0; i < numbers.size(); i++) {
    if (!LiteralMatches(*numbers[i], literals[i])) return;
  }
  for (size_t i = 0; i < numbers.size(); i++) {
    if (!numbers[i]->is_double()) continue;
    double d = 0;
    auto lit = literals[i];
    std::from_chars(lit.data(), lit.data() + lit.size(), d);
    *numbers[i] = d;
  }
}

// A number too large for a double would silently become infinity, which is written back as
// null: such a document is refused instead of being changed.
Result<void> CheckNumbers(Value& v, std::string_view text) {
  ReadFloatsExactly(v, text);
  if (!HasNonFinite(v)) return Ok();
  // The text is scanned again only on failure, to quote the offending literal; the general message
  // covers the case where none is found.
  std::string literal = OverflowingLiteral(text);
  if (literal.empty()) return Fail("json: number out of range");
  return Fail("json: number " + literal + " is out of range");
}

}  // namespace

// Follows the JSON number grammar with one index: "-0.5e+3" passes, while "01", "1.", ".5" and
// "+1" fail. After a leading 0 no further digit is taken, so "01" stops at index 1, short of the
// end.
bool IsNumberLiteral(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') i++;
  if (i < t.size() && t[i] == '0') {
    i++;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == t.size();
}

std::optional<Value> RawNumber(std::string_view literal) {
  if (!IsNumberLiteral(literal)) return std::nullopt;
  std::string text(kRawNumberMark);
  text += literal;
  return Value(String(text));
}

// Checks the literal again after the mark, so a string that merely starts with the mark stays a
// string. The view points into v and lives no longer than its string.
std::optional<std::string_view> RawNumberText(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s(v.get_string());
  if (!s.starts_with(kRawNumberMark)) return std::nullopt;
  s.remove_prefix(kRawNumberMark.size());
  if (!IsNumberLiteral(s)) return std::nullopt;
  return s;
}

// Turns each number outside a string into a string holding the mark and the literal: with the mark
// M, [1.5,"2"] becomes ["M1.5","2"]. escaped_mark is inserted as it stands, so it must already be
// valid inside a JSON string.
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

std::string Write(const Value& v, const WriteOptions& opts) {
  std::string out;
  WriteValue(out, v, opts, 0);
  return out;
}

// Reads one value and leaves what follows to the caller; consumed counts from the start of text,
// leading space included.
Result<ParseResult> ParseFirst(std::string_view text) {
  size_t lead = 0;
  while (lead < text.size() && IsSpace(text[lead])) lead++;
  if (lead == text.size()) return Fail("EOF");
  boost::json::parse_options po;
  po.max_depth = 10000;
  boost::json::stream_parser p({}, po);
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    size_t at = n < text.size() ? n : text.size() - 1;
    return Fail("invalid character " + CharText(text[at]) +
                (at == lead ? " looking for beginning of value" : " in JSON text"));
  }
  // A top-level number such as 12 could still go on, so the parser needs finish to end it; for
  // "[1" finish reports an error instead.
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return Fail("unexpected EOF");
  }
  ParseResult r;
  r.value = p.release();
  r.consumed = n;
  // Only the consumed part is passed: numbers after the value would upset the pairing of literals
  // and values.
  if (auto ok = CheckNumbers(r.value, text.substr(0, n)); !ok) return Fail(ok.error());
  return r;
}

Result<Value> Parse(std::string_view text) {
  auto r = ParseFirst(text);
  if (!r) return Fail(r.error());
  for (size_t i = r->consumed; i < text.size(); i++) {
    if (!IsSpace(text[i])) {
      return Fail("invalid character " + CharText(text[i]) + " after top-level value");
    }
  }
  return std::move(r->value);
}

// Pulls chunks until the first value is complete, an error occurs or read returns 0. Bytes after
// the value are not examined, unlike in Parse.
Result<Value> ParseStream(const std::function<Result<size_t>(char*, size_t)>& read) {
  boost::json::parse_options po;
  po.max_depth = 10000;
  boost::json::stream_parser p({}, po);
  char buf[4096];
  bool any = false;
  std::string seen;  // to name a number that is out of range
  auto release = [&]() -> Result<Value> {
    Value v = p.release();
    if (auto ok = CheckNumbers(v, seen); !ok) return Fail(ok.error());
    return v;
  };
  while (true) {
    auto n = read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    if (!any) {
      size_t lead = 0;
      while (lead < chunk.size() && IsSpace(chunk[lead])) lead++;
      if (lead == chunk.size()) continue;
      chunk.remove_prefix(lead);
      any = true;
    }
    boost::system::error_code ec;
    size_t used = p.write_some(chunk.data(), chunk.size(), ec);
    if (ec) {
      size_t at = used < chunk.size() ? used : chunk.size() - 1;
      return Fail("invalid character " + CharText(chunk[at]) + " in JSON text");
    }
    // Appended before release runs, because release rereads the floats from seen. Memory use
    // therefore grows with the length of the value's text.
    seen.append(chunk.substr(0, used));
    if (p.done()) return release();
  }
  // Nothing but whitespace is "EOF"; a value cut off midway is "unexpected EOF", so callers can
  // tell an empty stream from a broken one.
  if (!any) return Fail("EOF");
  boost::system::error_code ec;
  p.finish(ec);
  if (ec || !p.done()) return Fail("unexpected EOF");
  return release();
}

std::string GetString(const Value& v, std::string_view key, std::string_view def) {
  const Value* m = Get(v, key);
  if (m == nullptr || !m->is_string()) return std::string(def);
  return std::string(m->get_string());
}

const Value* Get(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

namespace detail {

Value RawToValue(const Raw& r) {
  if (r.text.empty()) return Value(nullptr);
  auto v = Parse(r.text);
  if (!v) return Value(nullptr);
  return std::move(*v);
}

// 5 becomes "5" and true becomes "true"; strings, null and containers pass through unchanged.
Value NumberAsString(const Value& v) {
  if (v.is_int64() || v.is_uint64() || v.is_double() || v.is_bool()) return Value(Write(v));
  return v;
}

// The reverse of NumberAsString: "12" gives 12 and "true" gives true, while "abc" and "[1]" fail.
// A null stays null.
Result<Value> StringToNumber(const Value& v, std::string_view field) {
  if (v.is_null()) return Value(nullptr);
  if (!v.is_string()) return Fail(TypeError(v, "string", field));
  auto p = Parse(std::string_view(v.get_string()));
  if (!p || !(p->is_number() || p->is_bool())) {
    return Fail("json: invalid use of ,string struct tag, trying to unmarshal " + Write(v) +
                " into " + std::string(field));
  }
  return std::move(*p);
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// The number 300 refused as int for a field port reads "json: cannot unmarshal number 300 into
// field port of type int"; with an empty field it ends "into int".
Error TypeError(const Value& v, std::string_view want, std::string_view field) {
  std::string what(KindName(v));
  if (v.is_number()) what += " " + Write(v);
  std::string msg = "json: cannot unmarshal " + what + " into ";
  if (!field.empty()) msg += "field " + std::string(field) + " of type ";
  msg += std::string(want);
  return Error(std::move(msg));
}

// Accepts integers only: 1.0 is a double and is refused although it is whole. A value that is out
// of range gives the same type error and is not clipped.
Result<int64_t> ToInt(const Value& v, std::string_view field, int64_t min, int64_t max) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x >= min && x <= max) return x;
  } else if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x <= static_cast<uint64_t>(max)) return static_cast<int64_t>(x);
  }
  return Fail(TypeError(v, "int", field));
}

Result<uint64_t> ToUint(const Value& v, std::string_view field, uint64_t max) {
  if (v.is_uint64()) {
    if (v.get_uint64() <= max) return v.get_uint64();
  } else if (v.is_int64()) {
    int64_t x = v.get_int64();
    // The sign is tested before the cast, since -1 as unsigned would become 18446744073709551615.
    if (x >= 0 && static_cast<uint64_t>(x) <= max) return static_cast<uint64_t>(x);
  }
  return Fail(TypeError(v, "uint", field));
}

Result<double> ToDouble(const Value& v, std::string_view field) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return Fail(TypeError(v, "float64", field));
}

bool KeyMatches(std::string_view member, std::string_view key) {
  return member == key || EqualFold(member, key);
}

// An exact name wins wherever it stands; only without one does the first member that EqualFold
// accepts count, in the object's own order.
const Value* FindMember(const Object& o, std::string_view key) {
  if (const Value* exact = o.if_contains(key)) return exact;
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

}  // namespace detail
}  // namespace vl::json
