/*
 * Reads and writes XML property lists. plistReader cuts the document into start, end and text
 * tokens, and decodePlistValue pulls these one at a time and calls itself for nested dicts and
 * arrays; each call takes over just after a start tag and, when it succeeds, has consumed the
 * matching end. encodePlistValue walks a value the other way and appends to one buffer. The reader
 * is lenient about mismatched tags and unknown entities, but both directions refuse a dict key
 * that could not be written back unchanged. Errors travel up unchanged through Result, and a
 * sentinel marks the clean end of the input.
 */
#include "devicesync/plist.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vl::devicesync {
namespace {

// XML's five and the HTML 4 named character entities; nothing else is ever expanded.
const std::unordered_map<std::string_view, char32_t>& namedEntities() {
  // Allocated once and deliberately not destroyed, so it stays usable while other statics are torn
  // down. The keys are views of string literals, which live as long as the program. Lookup is
  // case-sensitive: "dagger" and "Dagger" are different characters.
  static const auto* table = new std::unordered_map<std::string_view, char32_t>{
      {"apos", 0x27},     {"AElig", 0xC6},     {"Aacute", 0xC1},    {"Acirc", 0xC2},
      {"Agrave", 0xC0},   {"Alpha", 0x391},    {"Aring", 0xC5},     {"Atilde", 0xC3},
      {"Auml", 0xC4},     {"Beta", 0x392},     {"Ccedil", 0xC7},    {"Chi", 0x3A7},
      {"Dagger", 0x2021}, {"Delta", 0x394},    {"ETH", 0xD0},       {"Eacute", 0xC9},
      {"Ecirc", 0xCA},    {"Egrave", 0xC8},    {"Epsilon", 0x395},  {"Eta", 0x397},
      {"Euml", 0xCB},     {"Gamma", 0x393},    {"Iacute", 0xCD},    {"Icirc", 0xCE},
      {"Igrave", 0xCC},   {"Iota", 0x399},     {"Iuml", 0xCF},      {"Kappa", 0x39A},
      {"Lambda", 0x39B},  {"Mu", 0x39C},       {"Ntilde", 0xD1},    {"Nu", 0x39D},
      {"OElig", 0x152},   {"Oacute", 0xD3},    {"Ocirc", 0xD4},     {"Ograve", 0xD2},
      {"Omega", 0x3A9},   {"Omicron", 0x39F},  {"Oslash", 0xD8},    {"Otilde", 0xD5},
      {"Ouml", 0xD6},     {"Phi", 0x3A6},      {"Pi", 0x3A0},       {"Prime", 0x2033},
      {"Psi", 0x3A8},     {"Rho", 0x3A1},      {"Scaron", 0x160},   {"Sigma", 0x3A3},
      {"THORN", 0xDE},    {"Tau", 0x3A4},      {"Theta", 0x398},    {"Uacute", 0xDA},
      {"Ucirc", 0xDB},    {"Ugrave", 0xD9},    {"Upsilon", 0x3A5},  {"Uuml", 0xDC},
      {"Xi", 0x39E},      {"Yacute", 0xDD},    {"Yuml", 0x178},     {"Zeta", 0x396},
      {"aacute", 0xE1},   {"acirc", 0xE2},     {"acute", 0xB4},     {"aelig", 0xE6},
      {"agrave", 0xE0},   {"alefsym", 0x2135}, {"alpha", 0x3B1},    {"amp", 0x26},
      {"and", 0x2227},    {"ang", 0x2220},     {"aring", 0xE5},     {"asymp", 0x2248},
      {"atilde", 0xE3},   {"auml", 0xE4},      {"bdquo", 0x201E},   {"beta", 0x3B2},
      {"brvbar", 0xA6},   {"bull", 0x2022},    {"cap", 0x2229},     {"ccedil", 0xE7},
      {"cedil", 0xB8},    {"cent", 0xA2},      {"chi", 0x3C7},      {"circ", 0x2C6},
      {"clubs", 0x2663},  {"cong", 0x2245},    {"copy", 0xA9},      {"crarr", 0x21B5},
      {"cup", 0x222A},    {"curren", 0xA4},    {"dArr", 0x21D3},    {"dagger", 0x2020},
      {"darr", 0x2193},   {"deg", 0xB0},       {"delta", 0x3B4},    {"diams", 0x2666},
      {"divide", 0xF7},   {"eacute", 0xE9},    {"ecirc", 0xEA},     {"egrave", 0xE8},
      {"empty", 0x2205},  {"emsp", 0x2003},    {"ensp", 0x2002},    {"epsilon", 0x3B5},
      {"equiv", 0x2261},  {"eta", 0x3B7},      {"eth", 0xF0},       {"euml", 0xEB},
      {"euro", 0x20AC},   {"exist", 0x2203},   {"fnof", 0x192},     {"forall", 0x2200},
      {"frac12", 0xBD},   {"frac14", 0xBC},    {"frac34", 0xBE},    {"frasl", 0x2044},
      {"gamma", 0x3B3},   {"ge", 0x2265},      {"gt", 0x3E},        {"hArr", 0x21D4},
      {"harr", 0x2194},   {"hearts", 0x2665},  {"hellip", 0x2026},  {"iacute", 0xED},
      {"icirc", 0xEE},    {"iexcl", 0xA1},     {"igrave", 0xEC},    {"image", 0x2111},
      {"infin", 0x221E},  {"int", 0x222B},     {"iota", 0x3B9},     {"iquest", 0xBF},
      {"isin", 0x2208},   {"iuml", 0xEF},      {"kappa", 0x3BA},    {"lArr", 0x21D0},
      {"lambda", 0x3BB},  {"lang", 0x2329},    {"laquo", 0xAB},     {"larr", 0x2190},
      {"lceil", 0x2308},  {"ldquo", 0x201C},   {"le", 0x2264},      {"lfloor", 0x230A},
      {"lowast", 0x2217}, {"loz", 0x25CA},     {"lrm", 0x200E},     {"lsaquo", 0x2039},
      {"lsquo", 0x2018},  {"lt", 0x3C},        {"macr", 0xAF},      {"mdash", 0x2014},
      {"micro", 0xB5},    {"middot", 0xB7},    {"minus", 0x2212},   {"mu", 0x3BC},
      {"nabla", 0x2207},  {"nbsp", 0xA0},      {"ndash", 0x2013},   {"ne", 0x2260},
      {"ni", 0x220B},     {"not", 0xAC},       {"notin", 0x2209},   {"nsub", 0x2284},
      {"ntilde", 0xF1},   {"nu", 0x3BD},       {"oacute", 0xF3},    {"ocirc", 0xF4},
      {"oelig", 0x153},   {"ograve", 0xF2},    {"oline", 0x203E},   {"omega", 0x3C9},
      {"omicron", 0x3BF}, {"oplus", 0x2295},   {"or", 0x2228},      {"ordf", 0xAA},
      {"ordm", 0xBA},     {"oslash", 0xF8},    {"otilde", 0xF5},    {"otimes", 0x2297},
      {"ouml", 0xF6},     {"para", 0xB6},      {"part", 0x2202},    {"permil", 0x2030},
      {"perp", 0x22A5},   {"phi", 0x3C6},      {"pi", 0x3C0},       {"piv", 0x3D6},
      {"plusmn", 0xB1},   {"pound", 0xA3},     {"prime", 0x2032},   {"prod", 0x220F},
      {"prop", 0x221D},   {"psi", 0x3C8},      {"quot", 0x22},      {"rArr", 0x21D2},
      {"radic", 0x221A},  {"rang", 0x232A},    {"raquo", 0xBB},     {"rarr", 0x2192},
      {"rceil", 0x2309},  {"rdquo", 0x201D},   {"real", 0x211C},    {"reg", 0xAE},
      {"rfloor", 0x230B}, {"rho", 0x3C1},      {"rlm", 0x200F},     {"rsaquo", 0x203A},
      {"rsquo", 0x2019},  {"sbquo", 0x201A},   {"scaron", 0x161},   {"sdot", 0x22C5},
      {"sect", 0xA7},     {"shy", 0xAD},       {"sigma", 0x3C3},    {"sigmaf", 0x3C2},
      {"sim", 0x223C},    {"spades", 0x2660},  {"sub", 0x2282},     {"sube", 0x2286},
      {"sum", 0x2211},    {"sup", 0x2283},     {"sup1", 0xB9},      {"sup2", 0xB2},
      {"sup3", 0xB3},     {"supe", 0x2287},    {"szlig", 0xDF},     {"tau", 0x3C4},
      {"there4", 0x2234}, {"theta", 0x3B8},    {"thetasym", 0x3D1}, {"thinsp", 0x2009},
      {"thorn", 0xFE},    {"tilde", 0x2DC},    {"times", 0xD7},     {"trade", 0x2122},
      {"uArr", 0x21D1},   {"uacute", 0xFA},    {"uarr", 0x2191},    {"ucirc", 0xFB},
      {"ugrave", 0xF9},   {"uml", 0xA8},       {"upsih", 0x3D2},    {"upsilon", 0x3C5},
      {"uuml", 0xFC},     {"weierp", 0x2118},  {"xi", 0x3BE},       {"yacute", 0xFD},
      {"yen", 0xA5},      {"yuml", 0xFF},      {"zeta", 0x3B6},     {"zwj", 0x200D},
      {"zwnj", 0x200C},
  };
  return *table;
}

// One shared instance, so isPlistEOF can tell a clean end from a syntax error by identity instead
// of by message text.
const Error& eofError() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}

// Expects a valid code point; the callers check or replace bad ones first. The first byte carries
// the length mark and the top bits, each further byte six bits: 0xE9 becomes C3 A9, and 0x20AC
// becomes E2 82 AC.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The range D800 to DFFF is reserved for UTF-16 surrogates and has no UTF-8 form.
bool validScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// One character of `s` at `i`: the code point and its length; invalid UTF-8 (also overlong
// forms and surrogates) reads as U+FFFD of one byte.
std::pair<char32_t, size_t> rune(std::string_view s, size_t i) {
  auto [c, n] = DecodeRune(s.substr(i));
  // The smallest code point that needs n bytes, indexed by n. A two-byte sequence giving 0x69 lies
  // below 0x80, so it is overlong; the answer of length 1 makes the caller go on at the very next
  // byte.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (n > 1 && (c < kMin[n] || !validScalar(c))) return {0xFFFD, 1};
  return {c, n};
}

// `&...;` at s[i] expanded into `out`; the length consumed, 0 when it is not a reference we
// know (the '&' then stays literal).
size_t expandEntity(std::string_view s, size_t i, std::string& out) {
  size_t end = s.find(';', i + 1);
  // The limit keeps a bare '&' from pairing with a semicolon far along in the text.
  if (end == std::string_view::npos || end - i > 40) return 0;
  std::string_view name = s.substr(i + 1, end - i - 1);
  if (name.empty()) return 0;
  if (name[0] == '#') {
    std::string_view digits = name.substr(1);
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
      base = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    uint32_t c = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), c, base);
    // The whole of the digits must be used up, so "&#12a;" stays literal. Zero, surrogates and
    // values above 0x10FFFF stay literal too; "&#65;" and "&#x41;" both give "A".
    if (ec != std::errc() || p != digits.data() + digits.size() || c == 0 || !validScalar(c))
      return 0;
    appendUTF8(out, c);
    // Counts the '&' and the ';' as well: for "&amp;" the end lies 4 past i, so 5 bytes are
    // consumed.
    return end - i + 1;
  }
  const auto& t = namedEntities();
  auto it = t.find(name);
  if (it == t.end()) return 0;
  appendUTF8(out, it->second);
  return end - i + 1;
}

// A single pass: what an entity expands to is not looked at again, so "&amp;lt;" yields the text
// "&lt;" and not "<".
std::string expand(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      if (size_t n = expandEntity(s, i, out); n > 0) {
        // The loop's own ++i supplies the last step.
        i += n - 1;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Drops a namespace prefix, so "x:dict" is handled as "dict". Start and end tags both go through
// here and therefore still match.
std::string localName(std::string_view name) {
  size_t colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// '/' ends a name so that "<true/>" yields "true", with the slash left for the self-closing test.
bool nameChar(char c) {
  return !IsSpace(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'';
}

// Replaces instead of failing: invalid bytes and characters XML forbids come out as U+FFFD. Where
// such a loss matters, as for dict keys, writableText has to be asked first.
void escape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = rune(s, i);
    i += n;
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      // Written as references because XML parsers normalise raw line ends: a bare carriage return
      // would be read back as a newline.
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    bool allowed = (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                   (c >= 0x10000 && c <= 0x10FFFF);
    appendUTF8(out, allowed ? c : 0xFFFD);
  }
}

// True when escape() writes every character of `s` as itself, so that reading the element back
// gives `s` again: no invalid UTF-8 and only characters XML text may hold.
bool writableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = rune(s, i);
    // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // allowed.
    if (c == 0xFFFD && n == 1) return false;
    bool allowed = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xD7FF) ||
                   (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) return false;
    i += n;
  }
  return true;
}

// Called for values that encodePlistValue has no form for, so the kinds it can write need no name
// here.
std::string typeName(const PlistValue& v) {
  if (std::holds_alternative<double>(v.v)) return "double";
  if (std::holds_alternative<PlistDate>(v.v)) return "date";
  return "absent value";
}

// Everything up to the end of the element whose start tag was just read.
Result<void> skipElement(plistReader& r) {
  // Starts at 1 for the element already open. Self-closed elements deliver both a start and an end
  // token, so the count stays balanced, and no recursion is needed however deep the skipped part
  // goes.
  for (int depth = 1; depth > 0;) {
    auto t = r.next();
    if (!t) return Fail(t.error());
    if (t->kind == plistReader::Kind::kStart) ++depth;
    if (t->kind == plistReader::Kind::kEnd) --depth;
  }
  return Ok();
}

// Decimal text as a signed 64-bit number, with an optional sign.
std::optional<std::string> parseSigned(std::string_view t, int64_t& out) {
  std::string_view d = t;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '+' || d[0] == ' ') return "invalid syntax";
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out, 10);
  // Tested before the range because from_chars moves past all digits even on overflow:
  // "99999999999999999999" is out of range, but the same digits followed by "x" are bad syntax.
  if (p != d.data() + d.size()) return "invalid syntax";
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc()) return "invalid syntax";
  return std::nullopt;
}

// The second attempt for numbers too large for int64_t. A minus sign is refused, so a negative
// number that is too small remains an error.
bool parseUnsigned(std::string_view t, uint64_t& out) {
  std::string_view d = t;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '-' || d[0] == '+') return false;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out, 10);
  return ec == std::errc() && p == d.data() + d.size();
}

}  // namespace

// Widens the integer kinds a value can hold to one type; every uint32_t fits without loss. A value
// of another kind gives nullopt, which lets encodePlistValue use this as its test for integers.
std::optional<int64_t> PlistValue::integer() const {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* i = std::get_if<int>(&v)) return *i;
  if (auto* i = std::get_if<uint32_t>(&v)) return static_cast<int64_t>(*i);
  return std::nullopt;
}

// Appends to `buf` as it goes, so after a failure the buffer holds an unfinished fragment and must
// be thrown away, as encodePlist does. Doubles, dates and empty values fail, at whatever depth
// they occur.
Result<void> encodePlistValue(std::string& buf, const PlistValue& v) {
  if (auto* d = v.dict()) {
    buf += "<dict>";
    for (const auto& [k, val] : *d) {
      // A key written otherwise would read back as another key, or merge with one.
      if (!writableText(k)) return Fail(Sprintf("plist: cannot encode the key %q", k));
      buf += "<key>";
      escape(buf, k);
      buf += "</key>";
      if (auto r = encodePlistValue(buf, val); !r) return r;
    }
    buf += "</dict>";
  } else if (auto* a = v.array()) {
    buf += "<array>";
    for (const auto& val : *a) {
      if (auto r = encodePlistValue(buf, val); !r) return r;
    }
    buf += "</array>";
  } else if (auto* s = v.text()) {
    buf += "<string>";
    escape(buf, *s);
    buf += "</string>";
  } else if (auto i = v.integer()) {
    buf += "<integer>" + std::to_string(*i) + "</integer>";
  } else if (auto* b = v.boolean()) {
    buf += *b ? "<true/>" : "<false/>";
  } else if (auto* data = v.data()) {
    buf += "<data>" + Base64Encode(data->bytes) + "</data>";
  } else {
    return Fail(Sprintf("plist: cannot encode %s", typeName(v)));
  }
  return Ok();
}

Result<std::string> encodePlist(const plistDict& root) {
  std::string buf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  if (auto r = encodePlistValue(buf, PlistValue(root)); !r) return Fail(r.error());
  buf += "\n</plist>\n";
  return buf;
}

// next() moves pos_ only after it has read a token whole, so the line given is where the faulty
// token begins: an unclosed comment is reported at its opening, not at the end of the document.
Error plistReader::syntax(std::string_view what) const {
  size_t upto = std::min(pos_, in_.size());
  int line = 1 + static_cast<int>(std::count(in_.begin(), in_.begin() + upto, '\n'));
  return Errorf("XML syntax error on line %d: %s", line, what);
}

bool isPlistEOF(const Error& e) { return e.Is(eofError()); }

Result<plistReader::Token> plistReader::next() {
  // End tokens owed from an earlier tag come before new input. The vector is used as a stack, so
  // the next one due sits at the back.
  if (!pending_.empty()) {
    Token t = std::move(pending_.back());
    pending_.pop_back();
    return t;
  }
  for (;;) {
    if (pos_ >= in_.size()) {
      // Input that stops inside an element is a syntax error; the sentinel is returned only when
      // nothing is open.
      if (!open_.empty()) return Fail(syntax("unexpected EOF"));
      return Fail(eofError());
    }
    std::string_view rest = in_.substr(pos_);
    // Text runs up to the next '<' or, when there is none, to the end of the input. Whitespace
    // between tags arrives as text tokens too, and callers skip it.
    if (rest[0] != '<') {
      size_t lt = rest.find('<');
      std::string_view raw = rest.substr(0, lt);
      pos_ += raw.size();
      return Token{Kind::kText, "", expand(raw)};
    }
    if (rest.starts_with("<!--")) {
      // Searching from 4, past the opening mark, keeps the dashes of "<!-->" from counting as the
      // end as well.
      size_t end = rest.find("-->", 4);
      if (end == std::string_view::npos) return Fail(syntax("unexpected EOF in comment"));
      pos_ += end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      size_t end = rest.find("]]>", 9);
      if (end == std::string_view::npos) return Fail(syntax("unexpected EOF in CDATA section"));
      pos_ += end + 3;
      // CDATA is passed on as it stands, without expand(), so "&lt;" in it stays four characters.
      return Token{Kind::kText, "", std::string(rest.substr(9, end - 9))};
    }
    // Must follow the comment and CDATA tests, whose marks also begin with "<!".
    if (rest.starts_with("<!")) {
      // A DOCTYPE (with any internal subset) or another declaration: passed over unread.
      size_t i = 2;
      int brackets = 0;
      char quote = 0;
      // A '>' ends the declaration only outside quotes and brackets, since the declarations of an
      // internal subset contain their own. Entities declared there are not learned.
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          if (brackets > 0) --brackets;
        } else if (c == '>' && brackets == 0) {
          break;
        }
      }
      if (i >= rest.size()) return Fail(syntax("unexpected EOF in declaration"));
      pos_ += i + 1;
      continue;
    }
    if (rest.starts_with("<?")) {
      size_t end = rest.find("?>", 2);
      if (end == std::string_view::npos)
        return Fail(syntax("unexpected EOF in processing instruction"));
      pos_ += end + 2;
      continue;
    }
    if (rest.starts_with("</")) {
      size_t end = rest.find('>', 2);
      if (end == std::string_view::npos) return Fail(syntax("unexpected EOF in end element"));
      std::string name = localName(TrimSpace(rest.substr(2, end - 2)));
      pos_ += end + 1;
      if (open_.empty()) continue;  // nothing open: a stray end tag is dropped
      if (open_.back() == name) {
        open_.pop_back();
        return Token{Kind::kEnd, std::move(name), ""};
      }
      // Mismatched: it closes the open element, and every element down to one of its name
      // when there is one.
      auto it = std::find(open_.rbegin(), open_.rend(), name);
      // The number of elements that stay open. With plist, dict, array, string open, "</dict>"
      // keeps 1 and closes string, array and dict; a name that is not open at all closes just the
      // innermost element.
      size_t keep =
          it == open_.rend() ? open_.size() - 1 : static_cast<size_t>(open_.rend() - it) - 1;
      std::vector<Token> ends;
      while (open_.size() > keep) {
        ends.push_back(Token{Kind::kEnd, open_.back(), ""});
        open_.pop_back();
      }
      Token first = std::move(ends.front());
      // Pushed in reverse, because pending_ is taken from the back: the inner elements must be
      // closed before the outer ones.
      for (size_t i = ends.size(); i-- > 1;) pending_.push_back(std::move(ends[i]));
      return first;
    }
    // A start tag; attributes are read past (quoted values may hold '>') and ignored.
    size_t i = 1;
    while (i < rest.size() && nameChar(rest[i])) ++i;
    if (i == 1) return Fail(syntax("expected element name after <"));
    std::string name = localName(rest.substr(1, i - 1));
    char quote = 0;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= rest.size()) return Fail(syntax("unexpected EOF in start element"));
    bool selfClosing = rest[i - 1] == '/';
    pos_ += i + 1;
    if (selfClosing) {
      // A self-closed element never enters open_; its end token waits in pending_ and is returned
      // by the next call.
      pending_.push_back(Token{Kind::kEnd, name, ""});
    } else {
      open_.push_back(name);
    }
    return Token{Kind::kStart, std::move(name), ""};
  }
}

// Joins all the text up to the element's end, since comments and CDATA split it into several
// tokens. Child elements are dropped with their content: "a<b>x</b>c" gives "ac". As skipElement
// consumes the children's ends, the first end token seen here is the element's own.
Result<std::string> readCharData(plistReader& r) {
  std::string text;
  for (;;) {
    auto t = r.next();
    if (!t) return Fail(t.error());
    switch (t->kind) {
      case plistReader::Kind::kText:
        text += t->text;
        break;
      case plistReader::Kind::kStart:
        if (auto s = skipElement(r); !s) return Fail(s.error());
        break;
      case plistReader::Kind::kEnd:
        return text;
    }
  }
}

namespace {

// Deeper than any message of usbmuxd or lockdown; a crafted device could otherwise nest arrays
// until the reader's stack runs out.
constexpr int kMaxDepth = 256;
// Per thread, so decoders running in parallel do not use up each other's allowance.
thread_local int depth = 0;

// Undoes the count on every way out of decodePlistValue, including its many early error returns; a
// missed decrement would shrink the limit for later documents on the thread.
struct DepthGuard {
  DepthGuard() { ++depth; }
  ~DepthGuard() { --depth; }
};

}  // namespace

// Expects the start tag `name` to have just been read from `r`. An element of an unknown name is
// skipped and gives an empty value, not an error.
Result<PlistValue> decodePlistValue(plistReader& r, std::string_view name) {
  using K = plistReader::Kind;
  DepthGuard guard;
  // The guard has already counted this call, so 256 nested values pass and the 257th fails.
  if (depth > kMaxDepth) return Fail("plist: values nested too deeply");
  if (name == "dict") {
    plistDict d;
    std::optional<std::string> key;
    for (;;) {
      auto t = r.next();
      if (!t) return Fail(t.error());
      if (t->kind == K::kEnd && t->name == "dict") return PlistValue(std::move(d));
      // Text between the entries is ignored here.
      if (t->kind != K::kStart) continue;
      if (t->name == "key") {
        auto k = readCharData(r);
        if (!k) return Fail(k.error());
        // Kept as given or not at all: the writer could not give such a key back.
        if (!writableText(*k)) {
          return Fail(Sprintf("plist: the key %q holds bytes that are not XML text", *k));
        }
        // Two keys in a row leave the later one in force.
        key = std::move(*k);
        continue;
      }
      auto v = decodePlistValue(r, t->name);
      if (!v) return v;
      // A value without a key before it is decoded, to move the reader past it, and then dropped.
      // A repeated key keeps its last value, and the reset stops one key from serving two values.
      if (key) {
        d[*key] = std::move(*v);
        key.reset();
      }
    }
  }
  if (name == "array") {
    plistArray a;
    for (;;) {
      auto t = r.next();
      if (!t) return Fail(t.error());
      if (t->kind == K::kEnd && t->name == "array") return PlistValue(std::move(a));
      if (t->kind != K::kStart) continue;
      auto v = decodePlistValue(r, t->name);
      if (!v) return v;
      a.push_back(std::move(*v));
    }
  }
  // Dates and reals stay as their text, so encoding the result again writes them as strings.
  if (name == "string" || name == "date" || name == "real") {
    auto s = readCharData(r);
    if (!s) return Fail(s.error());
    return PlistValue(std::move(*s));
  }
  if (name == "integer") {
    auto s = readCharData(r);
    if (!s) return Fail(s.error());
    std::string_view t = TrimSpace(*s);
    int64_t i = 0;
    auto bad = parseSigned(t, i);
    if (!bad) return PlistValue(i);
    uint64_t u = 0;
    // Numbers from 2^63 to 2^64 - 1 keep their bit pattern and turn negative: 18446744073709551615
    // becomes -1. If this attempt fails as well, the reason from the signed one is reported.
    if (parseUnsigned(t, u)) return PlistValue(static_cast<int64_t>(u));
    return Fail(Sprintf("plist: bad integer %q: parsing %q: %s", *s, std::string(t), *bad));
  }
  if (name == "true" || name == "false") {
    // The content of the element does not matter, but its end must be consumed or the enclosing
    // loop would fall out of step.
    if (auto s = skipElement(r); !s) return Fail(s.error());
    return PlistValue(name == "true");
  }
  if (name == "data") {
    auto s = readCharData(r);
    if (!s) return Fail(s.error());
    std::string packed;
    // Property lists usually wrap base64 over indented lines, so the white space is removed before
    // decoding.
    for (char c : *s)
      if (c != '\n' && c != '\r' && c != '\t' && c != ' ') packed += c;
    auto bytes = Base64Decode(packed);
    if (!bytes) return Fail("plist: bad data: illegal base64 data");
    return PlistValue(PlistData{std::move(*bytes)});
  }
  if (auto s = skipElement(r); !s) return Fail(s.error());
  return PlistValue();
}

Result<PlistValue> decodePlist(std::string_view doc) {
  plistReader r(doc);
  for (;;) {
    auto t = r.next();
    if (!t) {
      // A document with no value in it, such as one holding just an empty plist element, ends
      // cleanly in the reader but is an error for the caller.
      if (isPlistEOF(t.error())) return Fail("plist: no root element");
      return Fail(t.error());
    }
    // Stepping over "plist" finds the value inside it, and a document without that wrapper is
    // accepted too. Reading stops after the first value, so whatever follows it is not checked.
    if (t->kind == plistReader::Kind::kStart && t->name != "plist")
      return decodePlistValue(r, t->name);
  }
}

}  // namespace vl::devicesync
