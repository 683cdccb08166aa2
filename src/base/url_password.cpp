#include "base/url_password.h"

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

}  // namespace vl
