#include "base/url_password.h"

#include <algorithm>

#include "base/strings.h"

namespace vl {
namespace {

// Reads the authority that begins at `start` and ends at the first byte of `stops` (or the
// end of `text`) into `out`.
void ReadAuthority(std::string_view text, size_t start, std::string_view stops, URLAuthority& out) {
  size_t end = text.find_first_of(stops, start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  out.rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.host = authority;
    return;
  }
  out.has_userinfo = true;
  out.userinfo = authority.substr(0, at);
  out.host = authority.substr(at + 1);
  size_t colon = out.userinfo.find(':');
  if (colon != std::string_view::npos && colon + 1 < out.userinfo.size()) {
    out.password_at = start + colon + 1;
    out.password_size = out.userinfo.size() - colon - 1;
  }
}

std::string Replaced(std::string_view url, const URLAuthority& a, std::string_view password) {
  std::string out(url.substr(0, a.password_at));
  out += password;
  out += url.substr(a.password_at + a.password_size);
  return out;
}

}  // namespace

std::optional<URLAuthority> SplitURLAuthority(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  URLAuthority a;
  a.scheme = url.substr(0, sep);
  ReadAuthority(url, sep + 3, "/?#", a);
  return a;
}

std::optional<std::string_view> URLPassword(std::string_view url) {
  auto a = SplitURLAuthority(url);
  if (!a || a->password_size == 0) return std::nullopt;
  return url.substr(a->password_at, a->password_size);
}

std::string HideURLPassword(std::string_view url) { return WithURLPassword(url, kHiddenSecret); }

std::string WithURLPassword(std::string_view url, std::string_view password) {
  auto a = SplitURLAuthority(url);
  if (!a || a->password_size == 0) return std::string(url);
  return Replaced(url, *a, password);
}

std::string URLWithoutPassword(std::string_view url) {
  auto a = SplitURLAuthority(url);
  if (!a || a->password_size == 0) return std::string(url);
  std::string out(url.substr(0, a->password_at - 1));  // without the colon
  out += url.substr(a->password_at + a->password_size);
  return out;
}

bool HasHiddenURLPassword(std::string_view url) {
  auto p = URLPassword(url);
  return p && *p == kHiddenSecret;
}

std::string HideURLPasswords(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    if (sep < done) continue;
    URLAuthority a;
    ReadAuthority(text, sep + 3, "/?# \t\r\n\"'<>`\\", a);
    if (a.password_size == 0) continue;
    out += text.substr(done, a.password_at - done);
    out += kHiddenSecret;
    done = a.password_at + a.password_size;
  }
  out += text.substr(done);
  return out;
}

std::string URLOrigin(std::string_view url) {
  auto a = SplitURLAuthority(url);
  if (!a) return std::string(kHiddenSecret);
  return std::string(a->scheme) + "://" + std::string(a->host);
}

namespace {

bool EndsConnectionValue(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == ',';
}

bool ConnectionKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Whether a connection string's key=value pair named `key` holds a secret.
bool SecretConnectionKey(std::string_view key) {
  for (std::string_view part : {"password", "passwd", "secret", "token", "apikey", "api_key"}) {
    if (ContainsFold(key, part)) return true;
  }
  return EqualFoldASCII(key, "pwd") || EqualFoldASCII(key, "pass") ||
         EqualFoldASCII(key, "accountkey");
}

// Where the value that begins at `b` ends: its closing quote or brace, else the first byte that
// ends a value.
size_t ConnectionValueEnd(std::string_view s, size_t b) {
  if (b < s.size() && (s[b] == '\'' || s[b] == '"' || s[b] == '{')) {
    const char close = s[b] == '{' ? '}' : s[b];
    size_t e = b + 1;
    while (e < s.size() && s[e] != close) e += (s[e] == '\\' && e + 1 < s.size()) ? 2 : 1;
    return std::min(e + 1, s.size());
  }
  size_t e = b;
  while (e < s.size() && !EndsConnectionValue(s[e])) e++;
  return e;
}

}  // namespace

std::string HideConnectionPassword(std::string_view connection) {
  std::string s;
  if (connection.find("://") != std::string_view::npos) {
    s = HideURLPassword(connection);
  } else if (size_t at = connection.find('@'); at != std::string_view::npos) {
    // The driver form "user:password@tcp(host:port)/db".
    std::string_view user = connection.substr(0, at);
    size_t colon = user.find(':');
    if (colon != std::string_view::npos && colon + 1 < user.size() &&
        user.find_first_of("= \t;") == std::string_view::npos) {
      s = std::string(connection.substr(0, colon + 1)) + std::string(kHiddenSecret) +
          std::string(connection.substr(at));
    }
  }
  if (s.empty()) s = connection;
  // key=value pairs, in a DSN or a URL's query: the value of each secret one.
  std::string out;
  size_t done = 0;
  for (size_t eq = s.find('='); eq != std::string::npos; eq = s.find('=', eq + 1)) {
    size_t k = eq;
    while (k > 0 && ConnectionKeyChar(s[k - 1])) k--;
    const bool starts = k == 0 || EndsConnectionValue(s[k - 1]) || s[k - 1] == '?';
    if (k == eq || k < done || !starts ||
        !SecretConnectionKey(std::string_view(s).substr(k, eq - k))) {
      continue;
    }
    size_t b = eq + 1, e = ConnectionValueEnd(s, b);
    if (e == b) continue;
    out += s.substr(done, b - done);
    const bool quoted = s[b] == '\'' || s[b] == '"' || s[b] == '{';
    if (quoted) out += s[b];
    out += kHiddenSecret;
    if (quoted && e - b >= 2 && s[e - 1] == (s[b] == '{' ? '}' : s[b])) out += s[e - 1];
    done = e;
    eq = e - 1;
  }
  out += s.substr(done);
  return out;
}

}  // namespace vl
