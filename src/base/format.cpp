/*
 * Expands printf-style format strings over a list of typed arguments. VFormat scans the format,
 * collects flags, width and precision into a Spec, and passes the next argument with its verb to
 * FormatOne, which picks a converter by verb and kind; the converters apply the width through Pad.
 * A mismatch between format and arguments does not fail the call but shows up as marked text in
 * the output. Lists recurse through ListText back into FormatOne. Quote and FormatFloatShortest
 * serve the verbs and can also be called on their own.
 */
#include "base/format.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace vl {
namespace {

// Holds what stands between '%' and the verb. -1 means not given, which has to differ from 0: %f
// prints six decimals while %.0f prints none.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

const char* TypeName(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kFloat:
      return "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kDuration:
      return "time.Duration";
    case FormatArg::Kind::kList:
      return "[]";
    case FormatArg::Kind::kNil:
      return "<nil>";
  }
  return "?";
}

// Fills s up to the width and returns it unchanged when it is already that long; nothing is cut.
// The minus flag is tested first, so it wins over zero fill. Callers pass `numeric` as false for
// text, which then gets spaces even under the 0 flag.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  // Width counts characters, not bytes.
  size_t len = 0;
  for (unsigned char c : s) len += (c & 0xC0) != 0x80;
  if (static_cast<int>(len) >= sp.width) return s;
  size_t pad = sp.width - len;
  if (sp.minus) return s + std::string(pad, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign: -7 under %05d has length 2, so three zeros are put in at index 1
    // and give "-0007".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(pad, '0') + s.substr(sign);
  }
  return std::string(pad, ' ') + s;
}

std::string IntText(const FormatArg& a, const Spec& sp, int base, bool upper) {
  bool neg = false;
  uint64_t mag;
  if (a.kind() == FormatArg::Kind::kUint) {
    mag = a.u();
  } else {
    int64_t v = a.i();
    neg = v < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude, 2^63, does not fit
    // in int64_t.
    mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  }
  // Base 2 is the longest case, with 64 digits for a full uint64_t.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers the precision is a minimum digit count: 7 under %.3d becomes "007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, sp.prec - digits.size(), '0');
  }
  std::string prefix;
  if (sp.sharp && base == 16) prefix = upper ? "0X" : "0x";
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  // A given precision turns zero fill off, so 7 under %05.3d becomes two spaces and "007".
  return Pad(sign + prefix + digits, sp, sp.prec < 0);
}

std::string HexOfBytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string FloatText(double v, char verb, const Spec& sp) {
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf";
  } else if (verb == 'v' || (verb == 'g' && sp.prec < 0)) {
    // %g without a precision takes the same shortest form as %v; the default of 6 below is for the
    // other verbs.
    s = FormatFloatShortest(v);
  } else {
    int prec = sp.prec < 0 ? 6 : sp.prec;
    switch (verb) {
      case 'f':
      case 'F':
        s = fmt::format("{:.{}f}", v, prec);
        break;
      case 'e':
        s = fmt::format("{:.{}e}", v, prec);
        break;
      case 'E':
        s = fmt::format("{:.{}E}", v, prec);
        break;
      default:
        // %g counts significant digits, so a precision of 0 is raised to 1: 12.5 gives "1e+01".
        s = fmt::format("{:.{}g}", v, prec == 0 ? 1 : prec);
        break;
    }
  }
  if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
  return Pad(s, sp, true);
}

// Leaves the escaping to Quote, then trades the outer quotes. The two quote characters need
// opposite treatment: an apostrophe gains a backslash, and a double quote loses the one Quote gave
// it. A value outside the Unicode range leaves n at 0 and gives an empty pair of quotes.
std::string QuoteRune(int64_t r) {
  char buf[8];
  size_t n = 0;
  if (r >= 0 && r <= 0x10FFFF) {
    n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r),
                             reinterpret_cast<utf8proc_uint8_t*>(buf));
  }
  std::string q = Quote(std::string_view(buf, n));
  // Swap the double quotes for single ones, escaping a lone apostrophe.
  std::string inner = q.substr(1, q.size() - 2);
  if (inner == "'") inner = "\\'";
  if (inner == "\\\"") inner = "\"";
  return "'" + inner + "'";
}

// Marks a verb that does not suit the argument's kind: true under %d gives "%!d(bool=true)".
std::string Bad(char verb, const FormatArg& a, std::string_view shown) {
  return fmt::format("%!{}({}={})", verb, TypeName(a), shown);
}

// Declared early because ListText and FormatOne call each other.
std::string FormatOne(const FormatArg& a, char verb, const Spec& sp);

// Elements get a fresh Spec, so the flags, width and precision of the verb do not reach them; the
// width pads the bracketed text as a whole. The list 1, 2 under %8v gives three spaces and "[1
// 2]".
std::string ListText(const FormatArg& a, char verb, const Spec& sp) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : a.list()) {
    if (!first) out.push_back(' ');
    first = false;
    out += FormatOne(e, verb, Spec{});
  }
  out.push_back(']');
  return Pad(out, sp, false);
}

// The argument's text with no flags applied. It also supplies the value shown inside mismatch and
// EXTRA markers, so it has to handle every kind.
std::string PlainText(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kInt:
      return std::to_string(a.i());
    case FormatArg::Kind::kUint:
      return std::to_string(a.u());
    case FormatArg::Kind::kFloat:
      return FormatFloatShortest(a.f());
    case FormatArg::Kind::kBool:
      return a.i() ? "true" : "false";
    case FormatArg::Kind::kString:
    case FormatArg::Kind::kError:
      return a.s();
    case FormatArg::Kind::kDuration:
      return FormatDuration(Duration(a.i()));
    case FormatArg::Kind::kNil:
      return "<nil>";
    case FormatArg::Kind::kList:
      return ListText(a, 'v', Spec{});
  }
  return "";
}

std::string FormatOne(const FormatArg& a, char verb, const Spec& sp) {
  using K = FormatArg::Kind;
  // Lists are taken out first so that the verb applies to their elements: 10, 11 under %x gives
  // "[a b]". %T is exempt because it names the list itself.
  if (a.kind() == K::kList && verb != 'T') return ListText(a, verb, sp);
  switch (verb) {
    case 'v':
    case 'w':
      if (a.kind() == K::kFloat) return FloatText(a.f(), 'v', sp);
      if (a.kind() == K::kInt || a.kind() == K::kUint) return IntText(a, sp, 10, false);
      if (sp.plus && a.kind() == K::kString) return Pad(a.s(), sp, false);
      return Pad(PlainText(a), sp, false);
    case 's':
      if (a.kind() == K::kString || a.kind() == K::kError || a.kind() == K::kDuration) {
        std::string s = PlainText(a);
        // For text the precision is a maximum: "abcdef" under %.3s gives "abc".
        if (sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) s.resize(sp.prec);
        return Pad(s, sp, false);
      }
      if (a.kind() == K::kNil) return "%!s(<nil>)";
      return Bad('s', a, PlainText(a));
    case 'q':
      if (a.kind() == K::kString || a.kind() == K::kError || a.kind() == K::kDuration) {
        return Pad(Quote(PlainText(a)), sp, false);
      }
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        return Pad(QuoteRune(a.kind() == K::kInt ? a.i() : static_cast<int64_t>(a.u())), sp, false);
      }
      return Bad('q', a, PlainText(a));
    case 'd':
      if (a.kind() == K::kInt || a.kind() == K::kUint || a.kind() == K::kDuration) {
        // Prints a duration's raw count, so 90 seconds gives 90000000000 (nanoseconds) instead of
        // "1m30s".
        return IntText(a.kind() == K::kDuration ? FormatArg(a.i()) : a, sp, 10, false);
      }
      return Bad('d', a, PlainText(a));
    case 'x':
    case 'X':
      if (a.kind() == K::kInt || a.kind() == K::kUint) return IntText(a, sp, 16, verb == 'X');
      if (a.kind() == K::kString || a.kind() == K::kError) {
        return Pad(HexOfBytes(a.s(), verb == 'X'), sp, false);
      }
      return Bad(verb, a, PlainText(a));
    case 'o':
      if (a.kind() == K::kInt || a.kind() == K::kUint) return IntText(a, sp, 8, false);
      return Bad('o', a, PlainText(a));
    case 'b':
      if (a.kind() == K::kInt || a.kind() == K::kUint) return IntText(a, sp, 2, false);
      return Bad('b', a, PlainText(a));
    case 'c':
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        char buf[8];
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(a.i()),
                                      reinterpret_cast<utf8proc_uint8_t*>(buf));
        return Pad(std::string(buf, n), sp, false);
      }
      return Bad('c', a, PlainText(a));
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind() == K::kFloat) return FloatText(a.f(), verb, sp);
      return Bad(verb, a, PlainText(a));
    case 't':
      if (a.kind() == K::kBool) return Pad(PlainText(a), sp, false);
      return Bad('t', a, PlainText(a));
    case 'T':
      return TypeName(a);
    default:
      return Bad(verb, a, PlainText(a));
  }
}

}  // namespace

namespace detail {

// Walks the format once with two cursors, i over the text and argi over the arguments. Arguments
// are used strictly in order, and an integer for a '*' width or precision comes before the value
// it shapes. When `wrapped` is given, *wrapped must be null on entry, or no error is stored.
std::string VFormat(std::string_view f, const FormatArg* args, size_t n, const Error** wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    // Leaving the loop here still runs the check for unused arguments: "%" with the argument 1
    // gives "%!(NOVERB)%!(EXTRA int=1)".
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may repeat and come in any order. A leading 0 is consumed here, so %05d leaves just
    // the 5 for the width.
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == '#')
        sp.sharp = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '0')
        sp.zero = true;
      else
        break;
    }
    if (i < f.size() && f[i] == '*') {
      i++;
      if (argi < n && args[argi].kind() == FormatArg::Kind::kInt)
        sp.width = static_cast<int>(args[argi++].i());
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // The -1 marker has to become 0 before the first digit is added; otherwise %5d would
        // compute -10 + 5.
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
        i++;
      }
    }
    if (i < f.size() && f[i] == '.') {
      i++;
      // A dot without digits means precision 0, so %.f acts as %.0f.
      sp.prec = 0;
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < n && args[argi].kind() == FormatArg::Kind::kInt)
          sp.prec = static_cast<int>(args[argi++].i());
      } else {
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          sp.prec = sp.prec * 10 + (f[i] - '0');
          i++;
        }
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // Tested before the argument count, because "%%" uses no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[argi++];
    // The stored pointer leads to the caller's Error, not to a copy, so it is usable only while
    // that object lives. A later %w is still printed but does not replace the first.
    if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr && a.err() != nullptr) {
      *wrapped = a.err();
    }
    out += FormatOne(a, verb, sp);
  }
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; k++) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out += "=";
      out += PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace detail

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t r;
    utf8proc_ssize_t w = utf8proc_iterate(p, left, &r);
    // Invalid UTF-8 uses up one byte per round, so decoding can pick up again at the very next
    // byte.
    if (w <= 0) {
      out += fmt::format("\\x{:02x}", *p);
      p++;
      left--;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r < 0x80 && r >= 0x20 && r != 0x7f) {
      out.push_back(static_cast<char>(r));
    } else {
      auto cat = utf8proc_category(r);
      bool printable = r >= 0x80 && cat != UTF8PROC_CATEGORY_CN && cat != UTF8PROC_CATEGORY_CC &&
                       cat != UTF8PROC_CATEGORY_CF && cat != UTF8PROC_CATEGORY_CO &&
                       cat != UTF8PROC_CATEGORY_CS && cat != UTF8PROC_CATEGORY_ZS &&
                       cat != UTF8PROC_CATEGORY_ZL && cat != UTF8PROC_CATEGORY_ZP;
      if (printable) {
        out.append(reinterpret_cast<const char*>(p), w);
      } else {
        switch (r) {
          case '\a':
            out += "\\a";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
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
          case '\v':
            out += "\\v";
            break;
          default:
            if (r < 0x20 || r == 0x7f)
              out += fmt::format("\\x{:02x}", r);
            else if (r < 0x10000)
              out += fmt::format("\\u{:04x}", r);
            else
              out += fmt::format("\\U{:08x}", r);
        }
      }
    }
    p += w;
    left -= w;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // Like %v: an exponent below -4 or from 6 on is written in e-notation ("1e+06", "1e-05").
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    return mant + "e" + sign + (ax < 10 ? "0" : "") + std::to_string(ax);
  }
  // Only exponents from -4 to 5 get here, so the fixed text fits in buf; 1e300 written this way
  // would not.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace vl
