#include "base/http/client.h"

#include <curl/curl.h>

#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/version.h"

namespace vl::http {
namespace {

const Error& TimeoutError() {
  static const Error e = Error::Sentinel("timeout");
  return e;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const ClientRequest* req;
  ClientResponse* resp;
  bool stopped = false;
};

size_t OnData(char* ptr, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(ptr, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  std::string& body = t->resp->body;
  if (body.size() + len > t->req->max_body) {
    body.append(ptr, t->req->max_body - body.size());
    t->resp->truncated = true;
    t->stopped = true;
    return 0;
  }
  body.append(ptr, len);
  return len;
}

size_t OnHeader(char* ptr, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(ptr, size * n);
  line = TrimSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or 100 Continue) starts with fresh headers.
    t->resp->header = HeaderMap();
    return size * n;
  }
  std::string_view k, v;
  if (Cut(line, ":", &k, &v)) t->resp->header.Add(TrimSpace(k), TrimSpace(v));
  return size * n;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->req->ctx.Done() ? 1 : 0;
}

std::string Verb(const std::string& method) {
  if (method.empty()) return "Get";
  std::string v = ToLower(method);
  v[0] = static_cast<char>(v[0] - 'a' + 'A');
  return v;
}

}  // namespace

bool IsTimeout(const Error& e) { return e.Is(TimeoutError()) || e.Is(Context::DeadlineExceeded()); }

Result<ClientResponse> Do(const ClientRequest& req) {
  GlobalInit();
  CURL* h = curl_easy_init();
  if (!h) return Fail("http client: cannot create a transfer");
  ClientResponse resp;
  Transfer t{&req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  Duration timeout = req.timeout.count() > 0 ? req.timeout : std::chrono::seconds(30);
  if (auto left = req.ctx.Remaining(); left && *left < timeout) {
    timeout = std::max(*left, Duration(std::chrono::milliseconds(1)));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(req.connect_timeout).count()));
  if (req.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  if (req.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!req.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  const std::string& ua = req.user_agent.empty() ? UserAgent() : req.user_agent;
  curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
  // Compressed answers are decoded for the caller.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  struct curl_slist* headers = nullptr;
  bool has_expect = false;
  for (const auto& [k, vs] : req.header.entries()) {
    if (EqualFoldASCII(k, "Expect")) has_expect = true;
    for (const auto& v : vs) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip unless the caller asked for it.
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  resp.status = static_cast<int>(status);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    std::string what = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string prefix = Sprintf("%s %q: ", Verb(method), req.url);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      auto err = req.ctx.Err();
      return Fail(Error::WithCause(prefix + (err ? err->message() : "context canceled"),
                                   err ? *err : Context::Canceled()));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(Error::WithCause(prefix + "timeout: " + what, TimeoutError()));
    }
    return Fail(prefix + what);
  }
  return resp;
}

Result<ClientResponse> Get(std::string_view url, Duration timeout) {
  ClientRequest r;
  r.url = std::string(url);
  r.timeout = timeout;
  return Do(r);
}

}  // namespace vl::http
