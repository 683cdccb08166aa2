#include "base/yaml/scalars.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace vl::yaml::detail {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool lineBreak(char c) { return c == '\n' || c == '\r'; }

// Steps over the line break at `i` (LF, CR LF or a lone CR).
size_t skipBreak(std::string_view s, size_t i) {
  if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
  return i + 1;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The `n` hex digits at `s[i]`, or -1.
long hexValue(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

enum class Flow { kPlain, kSingle, kDouble };

// The folding every flow scalar shares, with the escapes of its style. Blanks written at the end
// of a line are dropped at its break unless an escape made them; after a break the next line's
// leading blanks go, and the break becomes a space, or one line feed per empty line after it. An
// escaped break (double quotes) joins its lines with only the empty lines' line feeds.
std::optional<std::string> flowValue(std::string_view raw, Flow style) {
  std::string out;
  out.reserve(raw.size());
  size_t trim_from = std::string::npos;  // where the unescaped blanks at the end of `out` begin
  size_t i = 0;
  auto fold = [&](bool escaped) {
    size_t empty = 0;
    for (;;) {
      size_t j = i;
      while (j < raw.size() && blank(raw[j])) ++j;
      if (j < raw.size() && lineBreak(raw[j])) {
        i = skipBreak(raw, j);
        ++empty;
        continue;
      }
      i = j;
      break;
    }
    if (empty > 0) {
      out.append(empty, '\n');
    } else if (!escaped) {
      out += ' ';
    }
    trim_from = std::string::npos;
  };
  while (i < raw.size()) {
    char c = raw[i];
    if (lineBreak(c)) {
      if (trim_from != std::string::npos) out.resize(trim_from);
      i = skipBreak(raw, i);
      fold(false);
      continue;
    }
    if (blank(c)) {
      if (trim_from == std::string::npos) trim_from = out.size();
      out += c;
      ++i;
      continue;
    }
    trim_from = std::string::npos;
    if (style == Flow::kSingle && c == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
      out += '\'';
      i += 2;
      continue;
    }
    if (style != Flow::kDouble || c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= raw.size()) return std::nullopt;
    char e = raw[i + 1];
    i += 2;
    long r = -1;
    switch (e) {
      case '0':
        out += '\0';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
      case '\t':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1b';
        break;
      case ' ':
        out += ' ';
        break;
      case '"':
        out += '"';
        break;
      case '/':
        out += '/';
        break;
      case '\\':
        out += '\\';
        break;
      case 'N':
        AppendRune(out, 0x85);
        break;
      case '_':
        AppendRune(out, 0xA0);
        break;
      case 'L':
        AppendRune(out, 0x2028);
        break;
      case 'P':
        AppendRune(out, 0x2029);
        break;
      case 'x':
        r = hexValue(raw, i, 2);
        i += 2;
        break;
      case 'u':
        r = hexValue(raw, i, 4);
        i += 4;
        // A pair of escaped surrogates stands for one code point, as in JSON.
        if (r >= 0xD800 && r <= 0xDBFF && i + 1 < raw.size() && raw[i] == '\\' &&
            raw[i + 1] == 'u') {
          long low = hexValue(raw, i + 2, 4);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        break;
      case 'U':
        r = hexValue(raw, i, 8);
        i += 8;
        break;
      case '\r':
      case '\n':
        i = skipBreak(raw, i - 1);
        fold(true);
        break;
      default:
        return std::nullopt;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
      AppendRune(out, static_cast<char32_t>(r));
    }
  }
  return out;
}

struct Line {
  std::string_view text;
  bool broken;  // a line break follows
};

std::vector<Line> splitLines(std::string_view s) {
  std::vector<Line> lines;
  size_t from = 0;
  for (size_t i = 0; i < s.size();) {
    if (lineBreak(s[i])) {
      lines.push_back({s.substr(from, i - from), true});
      i = skipBreak(s, i);
      from = i;
    } else {
      ++i;
    }
  }
  if (from < s.size()) lines.push_back({s.substr(from), false});
  return lines;
}

}  // namespace

std::string PlainValue(std::string_view raw) { return *flowValue(raw, Flow::kPlain); }

std::string SingleQuotedValue(std::string_view raw) { return *flowValue(raw, Flow::kSingle); }

std::optional<std::string> DoubleQuotedValue(std::string_view raw) {
  return flowValue(raw, Flow::kDouble);
}

std::optional<std::string> BlockValue(std::string_view header, std::string_view body,
                                      int parent_indent) {
  if (header.empty() || (header[0] != '|' && header[0] != '>')) return std::nullopt;
  bool folded = header[0] == '>';
  char chomp = ' ';  // clip
  int explicit_indent = 0;
  for (size_t i = 1; i < header.size() && i < 3; ++i) {
    char c = header[i];
    if (c >= '1' && c <= '9' && explicit_indent == 0) {
      explicit_indent = c - '0';
    } else if ((c == '+' || c == '-') && chomp == ' ') {
      chomp = c;
    } else {
      break;
    }
  }
  std::vector<Line> lines = splitLines(body);
  auto spaces = [](std::string_view l) {
    size_t n = 0;
    while (n < l.size() && l[n] == ' ') ++n;
    return n;
  };
  // The indentation: parent's plus the indicator's, else that of the first line with text (a
  // block of blank lines only has them all as indentation).
  size_t indent = 0;
  if (explicit_indent > 0) {
    indent = static_cast<size_t>(std::max(parent_indent, 0) + explicit_indent);
  } else {
    for (const Line& l : lines) {
      size_t n = spaces(l.text);
      if (n < l.text.size()) {
        indent = n;
        break;
      }
      indent = std::max(indent, n);
    }
  }
  auto content = [&](const Line& l) { return l.text.substr(std::min(spaces(l.text), indent)); };

  std::string out;
  out.reserve(body.size());
  size_t pending_empty = 0;
  bool first = true;
  bool prev_spaced = false;
  size_t last = lines.size();  // the last line with content
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view text = content(lines[i]);
    if (text.empty()) {
      ++pending_empty;
      continue;
    }
    // Folding joins two lines of text; a break next to a more-indented line stays a break.
    bool spaced = blank(text[0]);
    if (first) {
      out.append(pending_empty, '\n');
    } else if (folded && !spaced && !prev_spaced) {
      if (pending_empty > 0) {
        out.append(pending_empty, '\n');
      } else {
        out += ' ';
      }
    } else {
      out.append(pending_empty + 1, '\n');
    }
    out.append(text);
    first = false;
    prev_spaced = spaced;
    pending_empty = 0;
    last = i;
  }
  // Chomping: the final line break and the empty lines after the text.
  size_t breaks = 0;
  for (size_t i = last == lines.size() ? 0 : last; i < lines.size(); ++i) {
    if (lines[i].broken) ++breaks;
  }
  if (chomp == '+') {
    out.append(breaks, '\n');
  } else if (chomp == ' ' && last < lines.size() && lines[last].broken) {
    out += '\n';
  }
  return out;
}

std::optional<std::string> DecodeTagText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    long v = hexValue(text, i + 1, 2);
    if (v < 0) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

}  // namespace vl::yaml::detail
