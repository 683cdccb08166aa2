#include "apicookies/url.h"

#include "base/http/curl_url.h"
#include "base/strings.h"

namespace vl::apicookies {
namespace {

std::optional<URL> fill(CURLU* u) {
  URL out;
  out.scheme = http::curlurl::Part(u, CURLUPART_SCHEME);
  if (out.scheme.empty()) return std::nullopt;
  out.host = http::curlurl::Part(u, CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = http::curlurl::Part(u, CURLUPART_PORT);
  out.path = http::curlurl::Part(u, CURLUPART_PATH);
  out.query = http::curlurl::Part(u, CURLUPART_QUERY);
  out.user = http::curlurl::Part(u, CURLUPART_USER, CURLU_URLDECODE);
  out.password = http::curlurl::Part(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
  out.text = http::curlurl::Part(u, CURLUPART_URL);
  return out;
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto u = http::curlurl::New();
  if (!u) return Fail("out of memory");
  std::string s(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kParseFlags);
  if (rc == CURLUE_NO_HOST) {
    // A scheme and nothing after it: a URL without a host rather than no URL at all.
    auto colon = s.find("://");
    URL out;
    out.scheme = ToLower(s.substr(0, colon));
    if (colon != std::string::npos && !out.scheme.empty()) return out;
  }
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  auto out = fill(u.get());
  if (!out) return Fail("missing scheme");
  return *out;
}

std::optional<URL> ResolveURL(const URL& base, std::string_view ref) {
  auto u = http::curlurl::New();
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), kParseFlags) != CURLUE_OK)
    return std::nullopt;
  std::string s(ref);
  // A relative reference is resolved against the URL already set.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kParseFlags & ~CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  return fill(u.get());
}

}  // namespace vl::apicookies
