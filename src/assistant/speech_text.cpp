#include "assistant/speech_text.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "base/strings.h"

namespace vl::assistant {

namespace {

// Every pattern is compiled once, on the first conversion (not while the program starts, which
// the first answer would wait for); the conversions only read them.
struct Patterns {
  RE2 rule{R"(^(?:(?:-\s*){3,}|(?:\*\s*){3,}|(?:_\s*){3,}|(?:=\s*){3,})$)"};
  RE2 heading{R"(^#{1,6}\s+(.*?)\s*#*$)"};
  RE2 list_item{R"(^(?:[-*+]|\d{1,3}[.)])\s+(.*)$)"};
  RE2 task_box{R"(^\[[ xX]\]\s+)"};
  RE2 quote{R"(^(?:>\s?)+)"};
  RE2 table_sep{R"(^\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)+\|?$)"};
  RE2 letter_digit{R"([\p{L}\p{N}])"};
  RE2 html_tag{R"(</?[A-Za-z][^>]*>)"};
  RE2 image{R"(!\[[^\]]*\]\([^)]*\))"};
  RE2 link{R"(\[([^\]]+)\]\([^)]*\))"};
  RE2 code{R"(`([^`]*)`)"};
  RE2 small_json{R"(\{\s*"[^"]*"\s*:[^{}]*\})"};
  RE2 web_address{R"(https?://[^\s)\]>]+)"};
  RE2 strong{R"(\*\*|__|~~)"};
  RE2 emphasis{R"(\*([^*]+)\*)"};
  RE2 arrow{R"(\s*(?:->|=>|→)\s*)"};
  RE2 pictographs{
      R"([\x{1F000}-\x{1FAFF}\x{2600}-\x{27BF}\x{2B00}-\x{2BFF}\x{2022}\x{FE0F}\x{200D}])"};
  RE2 escaped{R"(\\([^A-Za-z0-9\s]))"};
  RE2 spaces{R"(\s+)"};
  RE2 space_before{R"(\s+([,.;:!?)\]]))"};
  RE2 empty_parens{R"(\(\s*\))"};
};
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back(0xFFFD);
      i++;
    } else {
      out.push_back(static_cast<char32_t>(cp));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  utf8proc_uint8_t buf[4];
  for (char32_t c : s) {
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

bool unicodeSpace(char32_t c) {
  if ((c >= '\t' && c <= '\r') || c == ' ' || c == 0x85 || c == 0xA0) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::u32string_view trim32(std::u32string_view s) {
  while (!s.empty() && unicodeSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && unicodeSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start),
                              static_cast<utf8proc_ssize_t>(s.size() - start), &cp);
    if (n <= 0 || !unicodeSpace(static_cast<char32_t>(cp))) break;
    start += static_cast<size_t>(n);
  }
  size_t end = s.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) b--;
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + b),
                              static_cast<utf8proc_ssize_t>(end - b), &cp);
    if (n <= 0 || !unicodeSpace(static_cast<char32_t>(cp))) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

bool found(std::string_view s, const RE2& re) { return RE2::PartialMatch(piece(s), re); }

void replaceAll(std::string& s, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(&s, re, piece(rewrite));
}

// Replaces every match by what `fn` makes of its first group.
std::string replaceEach(std::string_view s, const RE2& re,
                        const std::function<std::string(std::string_view)>& fn) {
  std::string out;
  re2::StringPiece input = piece(s);
  re2::StringPiece m[2];
  size_t at = 0;
  while (at <= s.size() && re.Match(input, at, s.size(), RE2::UNANCHORED, m, 2)) {
    size_t start = static_cast<size_t>(m[0].data() - s.data());
    out.append(s.substr(at, start - at));
    out += fn(std::string_view(m[1].data(), m[1].size()));
    at = start + m[0].size();
    if (m[0].empty()) {
      if (at < s.size()) out.push_back(s[at]);
      at++;
    }
  }
  if (at < s.size()) out.append(s.substr(at));
  return out;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class speechState {
 public:
  std::vector<std::string> paragraph;
  std::string last_raw;
  std::vector<std::string> sentences;
  bool omitted = false;

  void flush() {
    if (!paragraph.empty()) {
      std::string joined;
      for (const auto& l : paragraph) {
        if (!joined.empty()) joined.push_back(' ');
        joined += l;
      }
      block(joined);
    }
    paragraph.clear();
    last_raw.clear();
  }

  void block(std::string text) {
    replaceAll(text, patterns().spaces, " ");
    text = trim(text);
    if (!found(text, patterns().letter_digit)) return;
    std::u32string t = decode(text);
    char32_t last = t.back();
    if (last != '.' && last != '!' && last != '?' && last != ':' && last != ';' && last != 0x2026) {
      text.push_back('.');
    }
    sentences.push_back(std::move(text));
  }

  std::string inline_(std::string_view in) {
    std::string s(in);
    replaceAll(s, patterns().html_tag, "");
    replaceAll(s, patterns().image, "");
    replaceAll(s, patterns().link, "\\1");
    s = replaceEach(s, patterns().code, [this](std::string_view inner) -> std::string {
      std::string t = trim(inner);
      if (codePoints(t) <= 40 && !speechStartsJSON(t)) return t;
      omitted = true;
      return "";
    });
    while (found(s, patterns().small_json)) {
      replaceAll(s, patterns().small_json, "");
      omitted = true;
    }
    if (found(s, patterns().web_address)) {
      replaceAll(s, patterns().web_address, "");
      omitted = true;
    }
    replaceAll(s, patterns().strong, "");
    replaceAll(s, patterns().emphasis, "\\1");
    s.erase(std::remove(s.begin(), s.end(), '*'), s.end());
    replaceAll(s, patterns().arrow, " to ");
    s = ReplaceAll(s, "|", ", ");
    replaceAll(s, patterns().pictographs, "");
    replaceAll(s, patterns().escaped, "\\1");
    replaceAll(s, patterns().spaces, " ");
    replaceAll(s, patterns().empty_parens, "");
    replaceAll(s, patterns().space_before, "\\1");
    return trim(s);
  }
};

bool blank(std::string_view line) { return trim(line).empty(); }

}  // namespace

bool speechTableRow(std::string_view line) {
  if (line.starts_with('|') && std::count(line.begin(), line.end(), '|') >= 2) return true;
  return found(line, patterns().table_sep);
}

bool speechStartsJSON(std::string_view line) {
  if (line.empty() || (line[0] != '[' && line[0] != '{')) return false;
  std::string_view rest = line.substr(1);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  if (rest.empty()) return true;
  char c = rest[0];
  if (line[0] == '[') {
    return c == '{' || c == '[' || c == '"' || c == ']' || c == '-' || (c >= '0' && c <= '9');
  }
  return c == '"' || c == '}';
}

int speechJSONDepth(std::string_view line) {
  int depth = 0;
  bool in_string = false, escape = false;
  for (char c : line) {
    if (escape) {
      escape = false;
    } else if (in_string) {
      if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return depth;
}

std::string speechCut(std::u32string_view text, int limit) {
  if (limit <= 0) return encode(text);
  size_t n = std::min(static_cast<size_t>(limit), text.size());
  for (size_t i = n - 1; i >= 1 && i < n; i--) {
    char32_t c = text[i];
    if ((c == '.' || c == '!' || c == '?') && i + 1 < text.size() && text[i + 1] == ' ') {
      return encode(trim32(text.substr(0, i + 1)));
    }
  }
  std::u32string_view head = text.substr(0, n);
  size_t space = head.rfind(U' ');
  if (space != std::u32string_view::npos && space > 0) head = head.substr(0, space);
  return encode(trim32(head)) + "…";
}

std::string SpeechText(std::string_view text, int limit) {
  std::u32string in = decode(text);
  std::u32string norm;
  norm.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char32_t c = in[i];
    if (c == '\r') {
      norm.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') i++;
    } else if (c == 0xA0) {
      norm.push_back(' ');
    } else {
      norm.push_back(c);
    }
  }
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t nl = norm.find(U'\n', start);
    std::u32string_view l = std::u32string_view(norm).substr(
        start, nl == std::u32string::npos ? std::u32string::npos : nl - start);
    lines.push_back(encode(l));
    if (nl == std::u32string::npos) break;
    start = nl + 1;
  }

  speechState st;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string line = trim(lines[i]);
    if (line.empty()) {
      st.flush();
      continue;
    }
    if (line.starts_with("```") || line.starts_with("~~~")) {
      st.flush();
      st.omitted = true;
      std::string fence = line.substr(0, 3);
      while (i + 1 < lines.size()) {
        i++;
        if (trim(lines[i]).starts_with(fence)) break;
      }
      continue;
    }
    if (speechTableRow(line)) {
      if (!st.paragraph.empty() && st.last_raw.find('|') != std::string::npos) {
        st.paragraph.pop_back();
      }
      st.flush();
      st.omitted = true;
      while (i + 1 < lines.size() && !blank(lines[i + 1]) &&
             lines[i + 1].find('|') != std::string::npos) {
        i++;
      }
      continue;
    }
    if (speechStartsJSON(line)) {
      st.flush();
      st.omitted = true;
      int depth = speechJSONDepth(line);
      while (depth > 0 && i + 1 < lines.size() && !blank(lines[i + 1])) {
        i++;
        depth += speechJSONDepth(lines[i]);
      }
      continue;
    }
    if (RE2::FullMatch(piece(line), patterns().rule)) {
      st.flush();
      continue;
    }
    std::string group;
    if (RE2::FullMatch(piece(line), patterns().heading, &group)) {
      st.flush();
      st.block(st.inline_(group));
      continue;
    }
    if (RE2::FullMatch(piece(line), patterns().list_item, &group)) {
      st.flush();
      RE2::Replace(&group, patterns().task_box, "");
      st.block(st.inline_(group));
      continue;
    }
    RE2::Replace(&line, patterns().quote, "");
    line = trim(line);
    if (line.empty()) {
      st.flush();
      continue;
    }
    st.paragraph.push_back(st.inline_(line));
    st.last_raw = line;
  }
  st.flush();

  std::string joined;
  for (const auto& s : st.sentences) {
    if (!joined.empty()) joined.push_back(' ');
    joined += s;
  }
  bool cut = false;
  if (limit > 0 && codePoints(joined) > static_cast<size_t>(limit)) {
    joined = speechCut(decode(joined), limit);
    cut = true;
  }
  if (!st.omitted && !cut) return joined;
  if (joined.empty()) return std::string(kSpeechOnScreen);
  return joined + " " + std::string(kSpeechOnScreen);
}

}  // namespace vl::assistant
