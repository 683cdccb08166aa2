/*
 * Turns a process's command line into a short name and a printable copy in which the secrets its
 * patterns find are masked. RedactArgs works first by pattern over the whole text, then word by
 * word, and Redact hands the result to Truncate. That order matters: a cut made first could drop
 * the @ by which a URL's password is recognised.
 */
#include "base/strings.h"
#include "procmem/procmem.h"
#include "re2/re2.h"

namespace vl::procmem {
namespace {

#define VL_SECRET_WORDS "(password|passwd|secret|token|apikey|api-key|credential|pwd|auth)"

struct Patterns {
  re2::RE2 url_credentials{R"(([a-zA-Z][a-zA-Z0-9+.-]*://[^:/@\s]+):([^@\s]+)@)"};
  re2::RE2 attached_p{R"((^|\s)-p(\S+))"};
  // Group 1 opens here and closes after the secret word's tail, so it captures the whole name;
  // group 2 is the word itself and group 3 the value.
  re2::RE2 secret_assign{R"((?i)^(-{0,2}[a-z0-9_.\[\]-]*)" VL_SECRET_WORDS
                         R"([a-z0-9_.-]*)=(.*)$)"};
  re2::RE2 secret_option{R"((?i)^-{0,2}[a-z0-9_.-]*)" VL_SECRET_WORDS R"([a-z0-9_.-]*$)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

}  // namespace

std::string CommandName(std::string_view line) {
  std::string_view s = TrimSpace(line);
  if (s.empty()) return "";
  std::string_view word = s.substr(0, s.find_first_of(" \t"));
  std::string_view name;
  if (word.starts_with('[')) {
    name = Trim(word, "[]");
  } else {
    if (word.starts_with('-')) word.remove_prefix(1);
    // A word that ends in a slash has nothing after it, so it is kept whole.
    if (size_t sep = word.find_last_of("/\\");
        sep != std::string_view::npos && sep + 1 < word.size()) {
      word = word.substr(sep + 1);
    }
    if (word.ends_with(':')) word.remove_suffix(1);
    name = word;
  }
  // A lone "-" loses its dash above and is restored here from the line.
  if (name.empty()) return std::string(Trim(s, "[]"));
  return std::string(name);
}

std::string RedactArgs(std::string_view line) {
  // Words joined by single spaces first: the patterns' \s knows no vertical tab, which the word
  // split does, so "-p" after one would be masked only on a second pass.
  std::string s = Join(Fields(line), " ");
  if (s.empty()) return s;
  const Patterns& p = P();
  re2::RE2::GlobalReplace(&s, p.url_credentials, "\\1:***@");
  re2::RE2::GlobalReplace(&s, p.attached_p, "\\1-p***");
  std::vector<std::string> words = Fields(s);
  bool mask_next = false;
  for (std::string& w : words) {
    if (mask_next) {
      mask_next = false;
      // A word with a leading dash is an option, not the value, so it is examined itself: in
      // "--password --token x" only x is masked.
      if (!w.starts_with('-')) {
        w = std::string(kMask);
        continue;
      }
    }
    std::string name, word, value;
    if (re2::RE2::FullMatch(w, p.secret_assign, &name, &word, &value)) {
      if (!value.empty()) w = name + "=" + std::string(kMask);
      continue;
    }
    if (re2::RE2::FullMatch(w, p.secret_option)) mask_next = true;
  }
  return Join(words, " ");
}

std::string Truncate(std::string_view s) {
  // Counted in characters, so a cut never splits a UTF-8 sequence.
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < kMaxCommandChars) {
    i += DecodeRune(s.substr(i)).second;
    ++chars;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

std::string Redact(std::string_view line) { return Truncate(RedactArgs(line)); }

}  // namespace vl::procmem
