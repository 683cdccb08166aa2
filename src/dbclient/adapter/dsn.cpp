#include "dbclient/adapter/dsn.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/strings.h"

namespace vl::dbclient::adapter {
namespace {

constexpr std::string_view kURLPassword = "@password";

// Where a connection string holds a secret: the value bytes [begin, end) and what names it
// (the parameter's key in lower case, or "@password" for a URL's user information).
struct Span {
  std::string key;
  size_t begin = 0, end = 0;
};

bool secretKey(std::string_view key) {
  std::string k = ToLower(key);
  for (std::string_view part : {"password", "passwd", "secret", "token", "apikey", "api_key"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return k == "pwd" || k == "pass" || k == "accountkey";
}

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
bool separator(char c) { return c == '?' || c == '&' || c == ';' || c == ' ' || c == '\t'; }

std::vector<Span> secretSpans(std::string_view s) {
  std::vector<Span> spans;
  size_t scheme = s.find("://");
  if (scheme != std::string_view::npos) {
    size_t a = scheme + 3;
    size_t q = std::min(s.find('?', a), s.size());
    size_t at_sign = s.substr(0, q).rfind('@');
    if (at_sign != std::string_view::npos && at_sign >= a) {
      size_t colon = s.find(':', a);
      if (colon < at_sign) spans.push_back({std::string(kURLPassword), colon + 1, at_sign});
    }
  } else if (size_t at_sign = s.find('@'); at_sign != std::string_view::npos) {
    // The driver form "user:password@tcp(host:port)/db".
    std::string_view user = s.substr(0, at_sign);
    size_t colon = user.find(':');
    if (colon != std::string_view::npos && user.find_first_of("= \t") == std::string_view::npos) {
      spans.push_back({std::string(kURLPassword), colon + 1, at_sign});
    }
  }
  for (size_t eq = s.find('='); eq != std::string_view::npos; eq = s.find('=', eq + 1)) {
    size_t k = eq;
    while (k > 0 && keyChar(s[k - 1])) k--;
    if (k == eq || (k > 0 && !separator(s[k - 1]))) continue;
    size_t b = eq + 1, e = b;
    if (b < s.size() && s[b] == '\'') {
      b++;
      e = b;
      while (e < s.size() && s[e] != '\'') e += (s[e] == '\\' && e + 1 < s.size()) ? 2 : 1;
      e = std::min(e, s.size());
    } else {
      while (e < s.size() && !separator(s[e])) e++;
    }
    std::string_view key = s.substr(k, eq - k);
    if (secretKey(key) && e > b) spans.push_back({ToLower(key), b, e});
    eq = std::max(eq, e > 0 ? e - 1 : 0);
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& x, const Span& y) { return x.begin < y.begin; });
  // A URL password that itself holds "key=value" text is one secret, not two.
  std::vector<Span> out;
  for (auto& sp : spans) {
    if (!out.empty() && sp.begin < out.back().end) continue;
    out.push_back(std::move(sp));
  }
  return out;
}

}  // namespace

std::string RedactDSN(std::string_view dsn) {
  std::string s(TrimSpace(dsn));
  auto spans = secretSpans(s);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    s.replace(it->begin, it->end - it->begin, kMask);
  }
  return s;
}

std::string KeepStoredSecrets(std::string_view incoming, std::string_view stored) {
  std::string s(TrimSpace(incoming));
  std::string old(TrimSpace(stored));
  std::map<std::string, std::string> secrets;
  for (const auto& sp : secretSpans(old)) {
    secrets.emplace(sp.key, old.substr(sp.begin, sp.end - sp.begin));
  }
  auto spans = secretSpans(s);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (std::string_view(s).substr(it->begin, it->end - it->begin) != kMask) continue;
    auto found = secrets.find(it->key);
    if (found != secrets.end()) s.replace(it->begin, it->end - it->begin, found->second);
  }
  return s;
}

namespace {

// The characters that end a key=value value in connection strings and queries.
bool EndsValue(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == ',' ||
         c == ')' || c == '"' || c == '\'';
}

// Whether the occurrence [at, at + n) of the secret stands as a whole value.
bool WholeValue(std::string_view s, size_t at, size_t n) {
  const char before = at > 0 ? s[at - 1] : '\0';
  const bool at_end = at + n >= s.size();
  const char after = at_end ? '\0' : s[at + n];
  // URL user info: scheme://user:secret@host
  if (before == ':' && after == '@') return true;
  // key=value
  if (before == '=' && (at_end || EndsValue(after))) return true;
  // A quoted value, JSON strings among them.
  if ((before == '"' || before == '\'') && after == before) return true;
  // A header's value: "Name: secret" to the end of the line.
  if (at_end || after == '\r' || after == '\n') {
    size_t p = at;
    while (p > 0 && (s[p - 1] == ' ' || s[p - 1] == '\t')) p--;
    if (p < at && p > 0 && s[p - 1] == ':') return true;
  }
  return false;
}

}  // namespace

std::string MaskSecret(std::string_view text, std::string_view secret, std::string_view mask) {
  if (secret.empty()) return std::string(text);
  const bool anywhere = secret.size() >= 4;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(secret, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    if (anywhere || WholeValue(text, at, secret.size())) {
      out.append(mask);
      i = at + secret.size();
    } else {
      out.push_back(text[at]);
      i = at + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace vl::dbclient::adapter
