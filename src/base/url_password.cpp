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

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

// The user information of a URL: from "://" to the last "@" before the query. A password may
// hold "/" or "@" unescaped, which the drivers take; reading it wider never shows less.
void URLUserInfo(std::string_view s, std::vector<ConnectionSecret>& out) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return;
  size_t a = sep + 3;
  size_t q = std::min(s.find_first_of("?#", a), s.size());
  size_t at = s.substr(0, q).rfind('@');
  if (at == std::string_view::npos || at < a) return;
  size_t colon = s.find(':', a);
  if (colon < at && colon + 1 < at) out.push_back({std::string(kUserInfoPassword), colon + 1, at});
}

// The driver form "user:password@proto(address)/db": the last "@" before the last "/" ends the
// user information, as the MySQL driver reads it; the user name holds no key=value text.
void DriverUserInfo(std::string_view s, std::vector<ConnectionSecret>& out) {
  if (s.find("://") != std::string_view::npos) return;
  size_t slash = s.rfind('/');
  size_t at = s.substr(0, slash == std::string_view::npos ? s.size() : slash).rfind('@');
  if (at == std::string_view::npos) return;
  size_t colon = s.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 >= at) return;
  if (s.substr(0, colon).find_first_of("= \t\r\n;{}\"'(") != std::string_view::npos) return;
  // A password with white space is taken only before the driver's address ("tcp(...)/" or "/"),
  // so that a name such as "api: ops@example.org" stays as it is.
  size_t p = at + 1;
  while (p < s.size() && ConnectionKeyChar(s[p]) && s[p] != '.') p++;
  const bool address = p < s.size() && (s[p] == '/' || s[p] == '(');
  const std::string_view password = s.substr(colon + 1, at - colon - 1);
  if (!address && password.find_first_of(" \t\r\n") != std::string_view::npos) return;
  out.push_back({std::string(kUserInfoPassword), colon + 1, at});
}

// Where the value that begins at `b` ends (its closing quote or brace included). A plain value
// ends at white space, "&" or ";", or at ";" alone when ";" separates the pairs (values with
// spaces, as SQL Server's strings take them); inside a JSON text, at the string's quote too.
size_t ValueEnd(std::string_view s, size_t b, bool semicolons, bool in_json) {
  if (b < s.size() && (s[b] == '\'' || s[b] == '"' || s[b] == '{')) {
    const char close = s[b] == '{' ? '}' : s[b];
    size_t e = b + 1;
    while (e < s.size() && s[e] != close) e += (s[e] == '\\' && e + 1 < s.size()) ? 2 : 1;
    return std::min(e + 1, s.size());
  }
  size_t e = b;
  while (e < s.size() && s[e] != ';' && !(in_json && (s[e] == '"' || s[e] == '\\')) &&
         (semicolons || (!Blank(s[e]) && s[e] != '&'))) {
    e++;
  }
  return e;
}

// key=value pairs, in a DSN or a URL's query, with white space allowed around "=" (libpq reads
// "password = x" and "password= x" alike).
void KeyValueSecrets(std::string_view s, std::vector<ConnectionSecret>& out) {
  const bool semicolons =
      s.find(';') != std::string_view::npos && s.find("://") == std::string_view::npos;
  const bool in_json = TrimSpace(s).starts_with('{');
  for (size_t eq = s.find('='); eq != std::string_view::npos; eq = s.find('=', eq + 1)) {
    size_t k = eq;
    while (k > 0 && Blank(s[k - 1])) k--;
    const size_t key_end = k;
    while (k > 0 && ConnectionKeyChar(s[k - 1])) k--;
    const char before = k == 0 ? '\0' : s[k - 1];
    const bool starts = k == 0 || Blank(before) || before == ';' || before == '&' ||
                        before == '?' || before == ',' || before == '"' || before == '\'';
    if (k == key_end || !starts || !SecretConnectionKey(s.substr(k, key_end - k))) continue;
    size_t b = eq + 1;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) b++;
    size_t e = ValueEnd(s, b, semicolons, in_json);
    if (e == b) continue;
    if (s[b] == '\'' || s[b] == '"' || s[b] == '{') {
      const char close = s[b] == '{' ? '}' : s[b];
      const size_t inner_end = (e - b >= 2 && s[e - 1] == close) ? e - 1 : e;
      if (inner_end > b + 1) out.push_back({ToLower(s.substr(k, key_end - k)), b + 1, inner_end});
    } else {
      out.push_back({ToLower(s.substr(k, key_end - k)), b, e});
    }
    eq = e - 1;
  }
}

// The members of a JSON object named like a password: "password": "x" or "pwd": 1234.
void JSONSecrets(std::string_view s, std::vector<ConnectionSecret>& out) {
  for (size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', q + 1)) {
    size_t k = q + 1, ke = k;
    while (ke < s.size() && s[ke] != '"') ke += (s[ke] == '\\' && ke + 1 < s.size()) ? 2 : 1;
    if (ke >= s.size()) return;
    size_t c = ke + 1;
    while (c < s.size() && Blank(s[c])) c++;
    if (c >= s.size() || s[c] != ':' || !SecretConnectionKey(s.substr(k, ke - k))) {
      q = ke;  // a string is passed whole, whatever it holds
      continue;
    }
    size_t b = c + 1;
    while (b < s.size() && Blank(s[b])) b++;
    size_t e = b;
    if (b < s.size() && s[b] == '"') {
      e = b + 1;
      while (e < s.size() && s[e] != '"') e += (s[e] == '\\' && e + 1 < s.size()) ? 2 : 1;
      e = std::min(e, s.size());
      if (e > b + 1) out.push_back({ToLower(s.substr(k, ke - k)), b + 1, e});
    } else {
      while (e < s.size() && s[e] != ',' && s[e] != '}' && !Blank(s[e])) e++;
      if (e > b) out.push_back({ToLower(s.substr(k, ke - k)), b, e});
    }
    q = e;
    if (q >= s.size()) return;
    if (s[q] != '"') q--;  // the next search starts at the byte after the value
  }
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::vector<ConnectionSecret> ConnectionSecrets(std::string_view connection) {
  std::vector<ConnectionSecret> found;
  URLUserInfo(connection, found);
  DriverUserInfo(connection, found);
  KeyValueSecrets(connection, found);
  JSONSecrets(connection, found);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& x, const auto& y) { return x.begin < y.begin; });
  // Readings that overlap (a user information password that itself holds "key=value" text) are
  // one secret, as wide as both.
  std::vector<ConnectionSecret> out;
  for (auto& f : found) {
    if (!out.empty() && f.begin < out.back().end) {
      out.back().end = std::max(out.back().end, f.end);
      continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string HideConnectionPassword(std::string_view connection, std::string_view mask) {
  std::string out;
  size_t done = 0;
  for (const auto& secret : ConnectionSecrets(connection)) {
    out += connection.substr(done, secret.begin - done);
    out += mask;
    done = secret.end;
  }
  out += connection.substr(done);
  return out;
}

std::string HideConnectionSecretsIn(std::string_view text, std::string_view connection) {
  std::vector<std::string> secrets;
  for (const auto& s : ConnectionSecrets(connection)) {
    secrets.emplace_back(connection.substr(s.begin, s.end - s.begin));
  }
  // The longest first, so that a secret holding another is hidden whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out = HideURLPasswords(text);
  for (const auto& secret : secrets) {
    std::string next;
    size_t done = 0;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 1)) {
      if (at < done) continue;
      const size_t end = at + secret.size();
      const bool whole =
          (at == 0 || !WordChar(out[at - 1])) && (end >= out.size() || !WordChar(out[end]));
      if (secret.size() < 4 && !whole) continue;
      next += out.substr(done, at - done);
      next += kHiddenSecret;
      done = end;
    }
    next += out.substr(done);
    out = std::move(next);
  }
  return out;
}

}  // namespace vl
