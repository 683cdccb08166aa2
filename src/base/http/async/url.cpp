/*
 * Takes URLs apart with libcurl and rebuilds the pieces a request needs. ParseURL and ResolveURL
 * both load a curl handle and pass it to fromHandle, which does the scheme and host checks and
 * fills the fields. ParseURL also keeps recent successes per thread, so the cache needs no lock.
 */
#include "base/http/async/url.h"

#include <array>
#include <optional>

#include "base/http/curl_url.h"

namespace vl::http::async {

namespace {

// The scheme is set first because tls() reads it for the port fallback.
Result<URL> fromHandle(CURLU* u, std::string_view original) {
  URL r;
  r.scheme = curlurl::Part(u, CURLUPART_SCHEME);
  if (r.scheme != "http" && r.scheme != "https")
    return Fail("unsupported protocol scheme \"" + r.scheme + "\"");
  r.host = curlurl::Part(u, CURLUPART_HOST);
  if (r.host.empty()) return Fail("parse \"" + std::string(original) + "\": no host in URL");
  if (r.host.size() > 1 && r.host.front() == '[' && r.host.back() == ']')
    r.host = r.host.substr(1, r.host.size() - 2);
  std::string port = curlurl::Part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  r.port = port.empty() ? (r.tls() ? 443 : 80) : std::stoi(port);
  r.target = curlurl::Part(u, CURLUPART_PATH);
  if (r.target.empty()) r.target = "/";
  // Copied before the query is appended below, which keeps path free of it.
  r.path = r.target;
  // Asked again without the default-port flag, so the authority shows a port only if the URL had
  // one.
  std::string written = curlurl::Part(u, CURLUPART_PORT);
  r.authority = (r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host) +
                (written.empty() ? "" : ":" + written);
  std::string query = curlurl::Part(u, CURLUPART_QUERY);
  if (!query.empty()) r.target += "?" + query;
  r.text = curlurl::Part(u, CURLUPART_URL);
  return r;
}

}  // namespace

std::string URL::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string URL::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if ((tls() && port == 443) || (!tls() && port == 80)) return h;
  return h + ":" + std::to_string(port);
}

Result<URL> ParseURL(std::string_view text) {
  // A load test parses the same few URLs on every request: the last ones parsed on this
  // thread are kept (the result depends on the text alone).
  struct Entry {
    std::string text;
    URL url;
  };
  constexpr size_t kKept = 4;
  thread_local std::array<std::optional<Entry>, kKept> kept;
  thread_local size_t nextSlot = 0;
  for (const auto& e : kept)
    if (e && e->text == text) return e->url;
  auto u = curlurl::New();
  if (!u) return Fail("out of memory");
  std::string s(text);
  // The flag lets schemes unknown to curl through, so that fromHandle can refuse them with its own
  // message.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail("parse \"" + s + "\": " + curl_url_strerror(rc));
  auto r = fromHandle(u.get(), text);
  if (r) {
    // Only successes are kept, under the text as given. The slots are reused in turn: a fifth
    // distinct URL overwrites the first.
    kept[nextSlot] = Entry{std::move(s), *r};
    nextSlot = (nextSlot + 1) % kKept;
  }
  return r;
}

Result<URL> ResolveURL(const URL& base, std::string_view ref) {
  auto u = curlurl::New();
  if (!u) return Fail("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), 0) != CURLUE_OK)
    return Fail("parse \"" + base.text + "\": invalid URL");
  std::string s(ref);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail("parse \"" + s + "\": " + curl_url_strerror(rc));
  return fromHandle(u.get(), ref);
}

}  // namespace vl::http::async
