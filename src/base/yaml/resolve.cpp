// Tags of plain scalars, what a plain scalar may hold, and plain values.
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/yaml/yaml.h"

namespace vl::yaml {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused, so a bare sign such as "+" is no integer once isInt has stripped it.
bool allOf(std::string_view s, std::string_view set) {
  if (s.empty()) return false;
  return s.find_first_not_of(set) == std::string_view::npos;
}

// The sign goes first, then the underscores, then a base prefix picks the digit set: "-0x1_F" is
// tested as "1F" against the hex digits. A leading zero alone picks no base, so "010" is a decimal
// integer.
bool isInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string plain = ReplaceAll(s, "_", "");
  std::string_view p = plain;
  // More than two characters means at least one digit follows the prefix; "0x" falls through to
  // the decimal test and fails on its "x".
  if (p.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    return allOf(p.substr(2), "0123456789abcdefABCDEF");
  }
  if (p.size() > 2 && p[0] == '0' && (p[1] == 'o' || p[1] == 'O'))
    return allOf(p.substr(2), "01234567");
  if (p.size() > 2 && p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) return allOf(p.substr(2), "01");
  // Underscores only where a digit stands beside them.
  return allOf(p, "0123456789") && !s.starts_with("_");
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++frac;
    // One side of the point must hold a digit: "1." and ".5" pass, "." does not.
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  // The whole text must be used up: "1.2.3" stops at its second point and is refused.
  return i == s.size();
}

// 2001-12-14, optionally followed by a time ("t", "T" or a blank, then digits and colons).
bool isTimestamp(std::string_view s) {
  size_t i = 0;
  // Moves the shared position past at most `max` digits. A surplus digit stays where the next
  // separator is expected, so "20011-1-1" fails at the first "-" test.
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && isDigit(s[i]) && n < max) ++i, ++n;
    return n >= min;
  };
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return false;
  ++i;
  return digits(1, 2) && i < s.size() && s[i] == ':';
}

// Words that YAML 1.1 readers take as booleans: written quoted so that every reader agrees.
bool isOldBool(std::string_view s) {
  static const std::set<std::string_view> kWords = {"y",  "Y",   "yes", "Yes", "YES", "on",
                                                    "On", "ON",  "n",   "N",   "no",  "No",
                                                    "NO", "off", "Off", "OFF"};
  return kWords.contains(s);
}

}  // namespace

// The order of the tests matters: isFloat also accepts whole numbers such as "12", so isInt has to
// come before it. Whatever matches nothing is a string.
std::string ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "!!bool";
  }
  static const std::set<std::string_view> kSpecialFloats = {".nan",  ".NaN",  ".NAN",  ".inf",
                                                            ".Inf",  ".INF",  "+.inf", "+.Inf",
                                                            "+.INF", "-.inf", "-.Inf", "-.INF"};
  if (kSpecialFloats.contains(s)) return "!!float";
  if (s == "<<") return "!!merge";
  if (isInt(s)) return "!!int";
  if (isFloat(ReplaceAll(s, "_", ""))) return "!!float";
  if (isTimestamp(s)) return "!!timestamp";
  return "!!str";
}

// Tells whether the text can stand unquoted without the syntax around it being read differently;
// what type it would resolve to is left to PlainSafe.
bool PlainShape(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':' || s.back() == '\t') return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  // These characters count only in front: "a#b" passes, "#a" does not.
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  // Alone or before a space these begin an entry, a key or a value; "-1" and ":x" are plain text.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || s[1] == ' ')) {
    return false;
  }
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A width of 1 marks a byte that did not decode; a real U+FFFD in the text takes three bytes
    // and passes.
    if (r == 0xFFFD && n == 1) return false;  // not UTF-8
    // Refuses tabs and line breaks inside the text too, along with the Unicode line separators and
    // the byte order mark.
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 ||
        r == 0xFEFF) {
      return false;
    }
    i += n;
  }
  return true;
}

// True when the text, written plain, reads back as the same string. "123" fails because it
// resolves to !!int; "yes" resolves to !!str here and is caught by the word list instead.
bool PlainSafe(std::string_view s) {
  return PlainShape(s) && !isOldBool(s) && ResolvePlain(s) == "!!str";
}

// Follows at most 16 aliases. The result is still an alias when the target is gone or the chain is
// longer, and null for null, so callers must check the kind. It owns nothing: the tree has to
// outlive it.
const Node* Deref(const Node* n) {
  for (int i = 0; i < 16 && n != nullptr && n->kind == Kind::kAlias; ++i) {
    NodePtr t = n->target.lock();
    if (!t) return n;
    n = t.get();
  }
  return n;
}

namespace {

// Turns a node tree into a JSON value, expanding an alias anew wherever it is used. The limits
// therefore apply to the expanded result, not to the size of the source.
class Converter {
 public:
  explicit Converter(size_t budget) : budget_(budget) {}

  Result<json::Value> Convert(const Node& in) {
    // Documents and aliases count as well as what they lead to, while mapping keys do not: a
    // document holding "{x: 1}" costs three, for the document, the mapping and the 1.
    if (++count_ > budget_) return Fail(Sprintf("the document holds more than %d values", budget_));
    if (depth_ > kMaxExpandedDepth) {
      return Fail(Sprintf("the document nests deeper than %d levels", kMaxExpandedDepth));
    }
    ++depth_;
    auto r = ConvertNode(in);
    --depth_;
    return r;
  }

 private:
  // Aliases may stack nestings; this bounds the recursion they cause.
  static constexpr int kMaxExpandedDepth = 4 * kMaxDepth;

  Result<json::Value> ConvertNode(const Node& in) {
    const Node* n = &in;
    if (n->kind == Kind::kDocument) {
      if (n->children.empty()) return json::Value(nullptr);
      return Convert(*n->children[0]);
    }
    if (n->kind == Kind::kAlias) {
      NodePtr t = n->target.lock();
      if (!t) return Fail(Sprintf("unknown anchor %q referenced", n->value));
      // The target is still being converted further up the call chain, so following it would never
      // end.
      if (open_.contains(t.get()))
        return Fail(Sprintf("anchor %q value contains itself", n->value));
      return Convert(*t);
    }
    open_.insert(n);
    // Every exit after the insert must pass through here. A node left in `open_` would make a
    // second, legitimate alias to it, as in "[*a, *a]", look like a cycle.
    auto done = [&](Result<json::Value> v) {
      open_.erase(n);
      return v;
    };
    if (n->kind == Kind::kMapping) {
      json::Object o;
      // Children alternate key and value, so the pair at `i` is key `i` and value `i + 1`.
      for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
        const Node* k = Deref(n->children[i].get());
        auto v = Convert(*n->children[i + 1]);
        if (!v) return done(v);
        // A plain object is keyed by text only.
        if (k == nullptr || k->kind != Kind::kScalar) {
          return done(Fail(Sprintf("line %d: a key that is not a scalar has no plain value",
                                   n->children[i]->line)));
        }
        // The key is the scalar's text whatever its tag: 1 and "1" both give the key "1".
        o[k->value] = std::move(*v);
      }
      return done(json::Value(std::move(o)));
    }
    if (n->kind == Kind::kSequence) {
      json::Array a;
      for (const NodePtr& c : n->children) {
        auto v = Convert(*c);
        if (!v) return done(v);
        a.push_back(std::move(*v));
      }
      return done(json::Value(std::move(a)));
    }
    return done(Scalar(*n));
  }

  // Goes by the tag, which the source may have set explicitly, so the text need not fit it: "!!int
  // abc" meets a non-decimal digit and comes back as a string.
  static json::Value Scalar(const Node& n) {
    const std::string& t = n.tag;
    const std::string& s = n.value;
    if (t == "!!null") return json::Value(nullptr);
    if (t == "!!bool") return json::Value(s == "true" || s == "True" || s == "TRUE");
    if (t == "!!int") {
      std::string plain = ReplaceAll(s, "_", "");
      bool neg = !plain.empty() && plain[0] == '-';
      std::string_view digits = plain;
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      int base = 10;
      if (digits.size() > 2 && digits[0] == '0' &&
          std::string_view("xXoObB").find(digits[1]) != std::string_view::npos) {
        base = (digits[1] == 'x' || digits[1] == 'X')   ? 16
               : (digits[1] == 'o' || digits[1] == 'O') ? 8
                                                        : 2;
        digits.remove_prefix(2);
      }
      // 128 bits leave room for one more digit after any 64-bit value, so the flag is set before
      // `v` could wrap. It then stays set, whatever later digits do to `v`.
      unsigned __int128 v = 0;
      bool overflow = false;
      for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0 || d >= base) return json::Value(s);
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()))
          overflow = true;
      }
      if (!overflow) {
        // Signed is preferred, and unsigned serves only above 9223372036854775807.
        if (!neg && v <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
          return json::Value(static_cast<int64_t>(v));
        }
        if (!neg) return json::Value(static_cast<uint64_t>(v));
        // The negative range reaches one further, to -9223372036854775808; negating in 128 bits
        // avoids overflow, as that magnitude has no int64_t form.
        if (v <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) {
          return json::Value(static_cast<int64_t>(-static_cast<__int128>(v)));
        }
      }
      // A decimal too large for 64 bits, such as 18446744073709551616, becomes a double and may
      // lose its low digits.
      return json::Value(std::strtod(plain.c_str(), nullptr));
    }
    if (t == "!!float") {
      std::string lower = ToLower(s);
      if (lower == ".nan" || lower.ends_with(".inf")) return json::Value(s);  // JSON has none
      return json::Value(std::strtod(ReplaceAll(s, "_", "").c_str(), nullptr));
    }
    // Strings, timestamps and values with other tags keep their text: 2001-12-14 becomes
    // "2001-12-14".
    return json::Value(s);
  }

  size_t budget_;
  size_t count_ = 0;
  int depth_ = 0;
  // The collections and scalars being converted now, from the outermost to the current one.
  std::set<const Node*> open_;
};

}  // namespace

// Takes a document or any node within one; the budget starts afresh with each call.
Result<json::Value> ToJSON(const Node& n, size_t budget) { return Converter(budget).Convert(n); }

}  // namespace vl::yaml
