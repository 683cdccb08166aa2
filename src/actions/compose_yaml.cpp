/*
 * Turns a Node tree into block-style YAML text. Emit picks the writer for the root, and
 * EmitMapBody, EmitSeqBody and EmitValue then call one another down the tree, appending to one
 * shared string and passing the column along as `indent`. Text scalars and keys get their form
 * from ScalarStyle, which combines one scan by Analyze with ResolvesToNonText. Inline and
 * WriteInline both ask ScalarStyle about the same text, so its answer must depend on its arguments
 * alone. NaturalLess stands apart: it compares two keys and the writers do not call it.
 */
#include "actions/compose_yaml.h"

#include <utf8proc.h>

#include <cctype>

#include "actions/patterns.h"
#include "base/strings.h"

namespace vl::actions::yaml {
namespace {

// Both the step between levels and the digit WriteLiteral puts in an indentation indicator. YAML
// allows a single digit from 1 to 9 there, so the step cannot grow past 9.
constexpr int kIndent = 4;

// Characters a plain scalar may hold anywhere without quoting: everything YAML counts as
// printable. Tabs and other control characters are not, so text holding them is double-quoted.
// Characters beyond the Basic Multilingual Plane are written as they are.
bool PrintableAt(std::string_view s, size_t i, size_t* width) {
  // Where char is signed, a byte from 0x80 up would be negative without the cast and would be
  // taken for ASCII below.
  unsigned char c = static_cast<unsigned char>(s[i]);
  *width = 1;
  // A line feed passes here so that text of several lines is not marked special; WriteDoubleQuoted
  // has to exclude it by itself.
  if (c == 0x0A || (c >= 0x20 && c <= 0x7E)) return true;
  if (c < 0x80) return false;
  utf8proc_int32_t cp;
  utf8proc_ssize_t w = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A malformed sequence leaves the width at 1, so callers move on by one byte. A decoded
  // character sets the width before the refusals below, because WriteDoubleQuoted must step over
  // all its bytes after writing the escape: U+0085 takes two.
  if (w <= 0) return false;
  *width = static_cast<size_t>(w);
  // NEL and the Unicode line and paragraph separators are line breaks to some readers: such
  // text is double-quoted with its escapes, which every reader takes the same way.
  if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) return false;
  if (cp >= 0xA0 && cp <= 0xD7FF) return true;
  // U+FEFF is the byte order mark; refusing it gets it written as an escape.
  if (cp >= 0xE000 && cp <= 0xFFFD) return cp != 0xFEFF;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool BlankOrBreakOrEnd(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
}

struct Analysis {
  bool special = false;  // a character that only double quotes can carry
  bool line_breaks = false;
  // Read only for text on one line, where it rules out the plain style. A literal block takes
  // these characters as they are.
  bool block_indicators = false;
  bool leading_space = false, trailing_space = false;
  bool leading_break = false, trailing_break = false;
  bool space_break = false;  // a blank right before a line break
};

Analysis Analyze(std::string_view s) {
  Analysis a;
  // Three dashes or dots at the start of a line can mark a document boundary. The flag is also set
  // when more text follows directly, as in "---x".
  if (s.starts_with("---") || s.starts_with("...")) a.block_indicators = true;
  bool prev_space = false;
  bool preceded_by_blank = true;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // Looking one byte ahead is enough: the answer is used only when `c` is one of the ASCII
    // characters "?", ":" and "-".
    bool followed_by_blank = BlankOrBreakOrEnd(s, i + 1);
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          a.block_indicators = true;
          break;
        // These act as indicators only before a blank or the end: "-x" leaves the flag unset, "-
        // x" and a lone "-" set it.
        case '?':
        case ':':
        case '-':
          if (followed_by_blank) a.block_indicators = true;
          break;
        default:
          break;
      }
    } else {
      // Inside the text, a colon before a blank would end a key and a "#" after a blank would
      // start a comment. "a:b" and "a#b" leave the flag unset; "a: b", "a:" and "a #b" set it.
      if (c == ':' && followed_by_blank) a.block_indicators = true;
      if (c == '#' && preceded_by_blank) a.block_indicators = true;
    }
    size_t width = 1;
    if (!PrintableAt(s, i, &width)) a.special = true;
    if (c == ' ') {
      if (i == 0) a.leading_space = true;
      if (i + 1 == s.size()) a.trailing_space = true;
      prev_space = true;
    } else if (c == '\n') {
      a.line_breaks = true;
      if (i == 0) a.leading_break = true;
      if (i + 1 == s.size()) a.trailing_break = true;
      // "a \nb" sets this: the space would sit unseen at the end of a block line, so ScalarStyle
      // chooses double quotes.
      if (prev_space) a.space_break = true;
      prev_space = false;
    } else {
      prev_space = false;
    }
    preceded_by_blank = Blank(c) || c == '\n' || c == '\r';
    i += width;
  }
  return a;
}

std::string Spaces(int n) { return std::string(static_cast<size_t>(n), ' '); }

// Uses the same PrintableAt as Analyze, so whatever made a text special there is escaped here.
void WriteDoubleQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t width = 1;
    bool printable = PrintableAt(s, i, &width);
    // Has to come before the printable test, which both characters would pass and so go out
    // without their backslash.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (printable && c != '\n') {
      out.append(s.substr(i, width));
    } else {
      switch (c) {
        case 0x00:
          out += "\\0";
          break;
        case 0x07:
          out += "\\a";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0A:
          out += "\\n";
          break;
        case 0x0B:
          out += "\\v";
          break;
        case 0x0C:
          out += "\\f";
          break;
        case 0x0D:
          out += "\\r";
          break;
        case 0x1B:
          out += "\\e";
          break;
        default: {
          // Stays -1 for ASCII control characters without a short escape as well as for bytes that
          // do not decode; both take the two-digit form, so 0x7F gives \x7F.
          utf8proc_int32_t cp = -1;
          if (c >= 0x80) {
            utf8proc_ssize_t w =
                utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                 static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
            if (w <= 0) cp = -1;
          }
          if (cp < 0) {
            // Not UTF-8: the byte itself.
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else if (cp == 0x85) {
            out += "\\N";
          } else if (cp == 0x2028) {
            out += "\\L";
          } else if (cp == 0x2029) {
            out += "\\P";
          } else if (cp <= 0xFF) {
            out += "\\x";
            out.push_back(kHex[(cp >> 4) & 15]);
            out.push_back(kHex[cp & 15]);
          } else if (cp <= 0xFFFF) {
            out += "\\u";
            // Four digits, highest first: U+FEFF gives F, E, F, F at shifts 12, 8, 4 and 0.
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
          }
        }
      }
    }
    i += width;
  }
  out.push_back('"');
}

// A quote is doubled, so it's becomes 'it''s'. The text must have no line breaks, which a reader
// would fold; ScalarStyle picks this style only for text without them.
void WriteSingleQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// A literal block's header (after the "|") and its lines, `indent` columns deep.
void WriteLiteral(std::string& out, std::string_view s, int indent, bool indicator) {
  out += "|";
  // Without the digit a reader takes the depth from the first non-empty line, and spaces that open
  // the text would count as indentation. " a\nb" at depth 4 becomes "|4-" followed by lines with
  // five and four spaces.
  if (indicator) out += std::to_string(kIndent);
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') trailing++;
  // Clip keeps one final break only after some content: text that is nothing but breaks
  // needs keep to read back.
  if (trailing == 0) {
    // The loop below ends each line with a break, so text without a final one needs strip. "a\nb"
    // gets "|-", "a\n" gets "|" and "a\n\n" gets "|+".
    out += "-";
  } else if (trailing > 1 || trailing == s.size()) {
    out += "+";
  }
  out += "\n";
  std::string_view body = s;
  // One final break comes off because the loop adds it back: "a\n\n" is cut to "a\n", splits into
  // "a" and an empty line, and ends with two breaks again.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  for (const auto& line : Split(body, "\n")) {
    if (!line.empty()) out += Spaces(indent) + line;
    out += "\n";
  }
}

// kLiteral has no branch of its own, as a block needs a depth, and would come out double-quoted.
// Keys are not given that style, and values arrive only after Inline has ruled it out.
void WriteScalar(std::string& out, std::string_view s, Style st) {
  switch (st) {
    case Style::kPlain:
      out.append(s);
      break;
    case Style::kSingleQuoted:
      WriteSingleQuoted(out, s);
      break;
    default:
      WriteDoubleQuoted(out, s);
      break;
  }
}

// Tells whether a value fits on the line of its key or dash. Empty sequences and maps answer
// false; the callers write their "[]" or "{}".
bool Inline(const Node& n) {
  return n.kind == Node::Kind::kNull || n.kind == Node::Kind::kInt || n.kind == Node::Kind::kBool ||
         (n.kind == Node::Kind::kText && ScalarStyle(n.text, false) != Style::kLiteral);
}

void WriteInline(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      out += "null";
      break;
    case Node::Kind::kInt:
      out += std::to_string(n.integer);
      break;
    case Node::Kind::kBool:
      out += n.boolean ? "true" : "false";
      break;
    // Takes any other kind for text, so callers check Inline first.
    default:
      WriteScalar(out, n.text, ScalarStyle(n.text, false));
      break;
  }
}

void EmitMapBody(std::string& out, const Node& map, int indent, bool continue_line);
void EmitSeqBody(std::string& out, const Node& seq, int indent);

// The value of a mapping entry whose key stands at column `indent`; the key and ":" are written.
void EmitValue(std::string& out, const Node& v, int indent) {
  if (Inline(v)) {
    out += " ";
    WriteInline(out, v);
    out += "\n";
  } else if (v.kind == Node::Kind::kText) {
    out += " ";
    bool indicator = !v.text.empty() && (v.text[0] == ' ' || v.text[0] == '\n');
    // The indicator counts from the key's column, so digit and depth agree: a key at column 2 puts
    // the lines at column 6 under "|4".
    WriteLiteral(out, v.text, indent + kIndent, indicator);
  } else if (v.kind == Node::Kind::kSeq) {
    if (v.items.empty()) {
      out += " []\n";
    } else {
      out += "\n";
      EmitSeqBody(out, v, indent + kIndent);
    }
  } else {
    if (v.entries.empty()) {
      out += " {}\n";
    } else {
      out += "\n";
      EmitMapBody(out, v, indent + kIndent, false);
    }
  }
}

// With `continue_line` the caller has already written up to column `indent`, so the first key goes
// out without indentation; later keys get it as usual.
void EmitMapBody(std::string& out, const Node& map, int indent, bool continue_line) {
  bool first = true;
  for (const auto& [key, value] : map.entries) {
    if (!first || !continue_line) out += Spaces(indent);
    first = false;
    // Passing true keeps a key with a line break on one line, double-quoted, instead of opening a
    // block.
    WriteScalar(out, key, ScalarStyle(key, true));
    out += ":";
    EmitValue(out, value, indent);
  }
}

void EmitSeqBody(std::string& out, const Node& seq, int indent) {
  for (const auto& item : seq.items) {
    out += Spaces(indent) + "-";
    if (Inline(item)) {
      out += " ";
      WriteInline(out, item);
      out += "\n";
    } else if (item.kind == Node::Kind::kText) {
      out += " ";
      if (!item.text.empty() && (item.text[0] == ' ' || item.text[0] == '\n')) {
        // An indentation indicator counts from the sequence's own indentation, which is
        // easy to get wrong: such rare text travels double-quoted instead.
        WriteDoubleQuoted(out, item.text);
        out += "\n";
      } else {
        // No indicator is needed, since the first line starts with neither a space nor a break and
        // shows the depth by itself.
        WriteLiteral(out, item.text, indent + kIndent, false);
      }
    } else if (item.kind == Node::Kind::kMap) {
      if (item.entries.empty()) {
        out += " {}\n";
      } else {
        out += " ";
        // The dash and its blank take two columns, so a dash at column 4 puts the first key at
        // column 6 and the others line up beneath it.
        EmitMapBody(out, item, indent + 2, true);
      }
    } else {
      if (item.items.empty()) {
        out += " []\n";
      } else {
        out += "\n";
        EmitSeqBody(out, item, indent + kIndent);
      }
    }
  }
}

bool IsOldBool(std::string_view s) {
  static const char* kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                 "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool AllOf(std::string_view s, bool (*ok)(char)) {
  // Nothing left after the sign or base is not a number, so a lone "+" is not taken for an
  // integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

// Expects underscores to be gone already. A sign may precede any base: "-0x1F", "0o17" and "0b101"
// all count. "007" has no base letter and passes the decimal test.
bool LooksLikeInteger(std::string_view plain) {
  std::string_view s = plain;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0') {
    char base = s[1];
    std::string_view digits = s.substr(2);
    if (base == 'x' || base == 'X')
      return AllOf(digits,
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (base == 'o' || base == 'O')
      return AllOf(digits, [](char c) { return c >= '0' && c <= '7'; });
    if (base == 'b' || base == 'B')
      return AllOf(digits, [](char c) { return c == '0' || c == '1'; });
  }
  return AllOf(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<utf8proc_int32_t> CodePoints(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t w = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that does not decode stands for its own value, so the comparison has an answer for
    // any input and the loop moves on.
    if (w <= 0) {
      cp = static_cast<unsigned char>(s[i]);
      w = 1;
    }
    out.push_back(cp);
    i += static_cast<size_t>(w);
  }
  return out;
}

bool IsLetter(utf8proc_int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(utf8proc_int32_t cp) { return cp >= '0' && cp <= '9'; }

}  // namespace

bool ResolvesToNonText(std::string_view s) {
  static const char* kExact[] = {"",      "~",     "null",  "Null",  "NULL",  "true",
                                 "True",  "TRUE",  "false", "False", "FALSE", ".nan",
                                 ".NaN",  ".NAN",  ".inf",  ".Inf",  ".INF",  "+.inf",
                                 "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", "<<"};
  for (const char* w : kExact) {
    if (s == w) return true;
  }
  if (IsOldBool(s)) return true;
  const auto& p = actions::detail::P();
  if (re2::RE2::PartialMatch(s, p.yaml_base60)) return true;
  if (re2::RE2::PartialMatch(s, p.yaml_timestamp)) return true;
  char first = s[0];
  // An integer cannot start with a point, which leaves only the float pattern.
  if (first == '.') return re2::RE2::PartialMatch(s, p.yaml_float);
  if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
    // Older readers allow underscores in numbers: "1_000" becomes "1000" and counts as an integer.
    // The patterns above see the text unchanged.
    std::string plain = ReplaceAll(s, "_", "");
    if (LooksLikeInteger(plain)) return true;
    if (re2::RE2::PartialMatch(plain, p.yaml_float)) return true;
  }
  return false;
}

Style ScalarStyle(std::string_view text, bool is_key) {
  Analysis a = Analyze(text);
  // Settled first because plain and single-quoted text would have its breaks folded. The reserved
  // words need no check here: a literal block reads back as text, so "true\n" is fine in one.
  if (a.line_breaks) {
    if (is_key || a.special || a.trailing_space || a.space_break) return Style::kDoubleQuoted;
    return Style::kLiteral;
  }
  // Has to come before the plain test: "true" sets no flag in Analyze and would otherwise go out
  // bare.
  if (ResolvesToNonText(text) || a.special) return Style::kDoubleQuoted;
  bool plain_ok = !a.block_indicators && !a.leading_space && !a.trailing_space;
  if (plain_ok) return Style::kPlain;
  // libfyaml misreads adjacent escaped quotes ('a''''b' as a''' instead of a''b): such text is
  // double-quoted, which every reader takes the same way.
  if (text.find("''") != std::string_view::npos) return Style::kDoubleQuoted;
  return Style::kSingleQuoted;
}

std::string Emit(const Node& doc) {
  std::string out;
  if (doc.kind == Node::Kind::kMap) {
    // An empty map would otherwise give an empty document, which reads back as null.
    if (doc.entries.empty()) return "{}\n";
    EmitMapBody(out, doc, 0, false);
  } else if (doc.kind == Node::Kind::kSeq) {
    if (doc.items.empty()) return "[]\n";
    EmitSeqBody(out, doc, 0);
  } else if (Inline(doc)) {
    WriteInline(out, doc);
    out += "\n";
  } else {
    WriteLiteral(out, doc.text, kIndent,
                 !doc.text.empty() && (doc.text[0] == ' ' || doc.text[0] == '\n'));
  }
  return out;
}

// Decides at the first code point where the keys differ. `digits` remembers whether the shared
// character just before it is a digit. Equal keys give false, as a sort comparison must.
bool NaturalLess(std::string_view a_text, std::string_view b_text) {
  const auto a = CodePoints(a_text);
  const auto b = CodePoints(b_text);
  bool digits = false;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] == b[i]) {
      digits = IsDigit(a[i]);
      continue;
    }
    bool al = IsLetter(a[i]);
    bool bl = IsLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    // A letter normally goes after a non-letter, so "a-" comes before "ab". Right after a shared
    // digit it goes first: "a1b" comes before "a1-".
    if (al || bl) return digits ? al : bl;
    // Runs of digits starting here, compared by value without overflowing: leading zeros
    // dropped, then the longer run of significant digits is the larger number.
    size_t ai = i, bi = i;
    while (ai < a.size() && IsDigit(a[ai])) ai++;
    while (bi < b.size() && IsDigit(b[bi])) bi++;
    // For "web-2" and "web-10" the keys part at index 4; the runs hold one and two digits, so
    // "web-2" is less.
    size_t as = i, bs = i;
    while (as < ai && a[as] == '0') as++;
    while (bs < bi && b[bs] == '0') bs++;
    if (ai - as != bi - bs) return ai - as < bi - bs;
    for (size_t k = 0; k < ai - as; k++) {
      if (a[as + k] != b[bs + k]) return a[as + k] < b[bs + k];
    }
    // Same digits once the zeros are dropped, so the shorter run goes first: "web-2" before
    // "web-02". This also puts a non-digit, whose run is empty, before a "0".
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

}  // namespace vl::actions::yaml
