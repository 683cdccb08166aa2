#include "audit/redact.h"

#include <array>

#include "base/strings.h"

namespace vl::audit {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::array<std::string_view, 7> kFlagWords = {"password", "passwd", "pwd",    "secret",
                                                        "token",    "apikey", "api-key"};
constexpr std::array<std::string_view, 7> kJSONKeys = {
    "password", "passwd", "pwd", "secret", "token", "apikey", "passwordHash"};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsFlagLead(char c) { return c == '-' || c == '/'; }
bool IsSeparator(char c) { return c == '=' || c == ':' || IsBlank(c); }

bool WordAt(std::string_view s, size_t i, std::string_view word) {
  return s.size() - i >= word.size() && EqualFoldASCII(s.substr(i, word.size()), word);
}

// The end of the shell word that starts at i (i itself when there is none). Quoted parts run
// to their closing quote (a backslash escapes inside double quotes), so a value with quoted
// blanks or escaped quotes is hidden whole; an unclosed quote runs to the end.
size_t ShellWordEnd(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && !IsBlank(s[j])) {
    char c = s[j];
    if (c == '"') {
      j++;
      while (j < s.size() && s[j] != '"') j += (s[j] == '\\' && j + 1 < s.size()) ? 2 : 1;
      j = std::min(s.size(), j + 1);
    } else if (c == '\'') {
      size_t close = s.find('\'', j + 1);
      j = close == std::string_view::npos ? s.size() : close + 1;
    } else if (c == '\\' && j + 1 < s.size()) {
      j += 2;
    } else {
      j++;
    }
  }
  return j;
}

// The end of a flag's value at v: a quoted value is one shell word (see ShellWordEnd), any
// other a run of non-blank characters.
size_t ValueEnd(std::string_view s, size_t v) {
  if (v < s.size() && (s[v] == '"' || s[v] == '\'')) return ShellWordEnd(s, v);
  size_t e = v;
  while (e < s.size() && !IsBlank(s[e])) e++;
  return e;
}

// A secret flag at i: the length of its lead, word and separator run (the value starts
// there), and the value's end. False when there is none.
bool FlagAt(std::string_view s, size_t i, size_t* value_start, size_t* value_end) {
  for (size_t lead = 2; lead >= 1; lead--) {
    if (i + lead > s.size()) continue;
    if (!IsFlagLead(s[i]) || (lead == 2 && !IsFlagLead(s[i + 1]))) continue;
    for (std::string_view word : kFlagWords) {
      size_t w = i + lead;
      if (!WordAt(s, w, word)) continue;
      size_t sep = w + word.size();
      size_t end = sep;
      while (end < s.size() && IsSeparator(s[end])) end++;
      // The value may begin with the run's last characters when nothing follows the run.
      for (size_t v = end; v > sep; v--) {
        size_t ve = ValueEnd(s, v);
        if (ve > v) {
          *value_start = v;
          *value_end = ve;
          return true;
        }
      }
    }
  }
  return false;
}

std::string RedactFlags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t vs = 0, ve = 0;
    if (FlagAt(s, i, &vs, &ve)) {
      out.append(s.substr(i, vs - i));
      out.append(kRedacted);
      i = ve;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) i++;
  return i;
}

// At i a quoted secret key, a colon and the opening quote of a string value: where the value
// starts and where its closing quote stands.
bool MemberAt(std::string_view s, size_t i, size_t* value_start, size_t* close) {
  if (s[i] != '"') return false;
  for (std::string_view key : kJSONKeys) {
    size_t k = i + 1;
    if (!WordAt(s, k, key) || k + key.size() >= s.size() || s[k + key.size()] != '"') continue;
    size_t p = SkipBlanks(s, k + key.size() + 1);
    if (p >= s.size() || s[p] != ':') continue;
    p = SkipBlanks(s, p + 1);
    if (p >= s.size() || s[p] != '"') continue;
    size_t q = p + 1;
    // Escaped quotes belong to the value.
    while (q < s.size() && s[q] != '"') q += (s[q] == '\\' && q + 1 < s.size()) ? 2 : 1;
    if (q >= s.size()) continue;
    *value_start = p + 1;
    *close = q;
    return true;
  }
  return false;
}

std::string RedactMembers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t vs = 0, close = 0;
    if (MemberAt(s, i, &vs, &close)) {
      out.append(s.substr(i, vs - i));
      out.append(kRedacted);
      out.push_back('"');
      i = close + 1;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

std::string Redact(std::string_view text) { return RedactMembers(RedactFlags(text)); }

std::string Truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "\xe2\x80\xa6[truncated]";
}

}  // namespace vl::audit
