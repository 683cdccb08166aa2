/*
 * Fixes the class that classifyError gives for each kind of evidence, and the answers of Label and
 * Inconclusive. Small helpers build error codes in the libcurl and generic categories, and
 * HTTPError wraps them behind a method and URL. One table then runs sentinel, code and word cases
 * through the same call.
 */
#include "monitor/classify.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/http/client.h"

namespace vl::monitor {
namespace {

// An error as the HTTP layer makes it: the method and URL in front of the transport's text,
// which is kept as the cause together with its code.
Error HTTPError(const std::string& url, const std::string& text, std::error_code code = {}) {
  // The code sits on the cause, not on the outer error. The "network unreachable" row therefore
  // also needs code() of the outer error to report the cause's code: the words "Failed to connect"
  // alone would end as "service".
  Error cause = code ? Error(text, code) : Error(text);
  return Error::WithCause("Get \"" + url + "\": " + text, cause);
}

// Error categories compare by address, so this must use the same category object that
// classifyError tests against.
std::error_code Curl(CURLcode c) { return {static_cast<int>(c), http::CurlCategory()}; }
// Also takes the Windows numbers: 10061 in the generic category goes through the same table as the
// errno values.
std::error_code Os(int e) { return {e, std::generic_category()}; }

TEST(Classify, Table) {
  struct Case {
    const char* name;
    Error err;
    const char* cls;
  };
  // Texts such as "connectex" and "dial" contain none of the searched words, so in those rows only
  // the code can give the class. The "text:" rows carry no code and depend on the word lists. The
  // closing rows use libcurl codes the table does not list, so they reach the word lists too and
  // must still end as "service".
  const Case cases[] = {
      {"name lookup",
       Error::WithCause("dial tcp: lookup x: Name or service not known", ResolveError()), "dns"},
      {"curl cannot resolve",
       HTTPError("http://x/", "Could not resolve host: x", Curl(CURLE_COULDNT_RESOLVE_HOST)),
       "dns"},
      {"untrusted certificate",
       HTTPError("https://x/", "SSL certificate problem: self-signed certificate",
                 Curl(CURLE_PEER_FAILED_VERIFICATION)),
       "tls"},
      {"handshake",
       HTTPError("https://x/", "OpenSSL SSL_connect: wrong version number",
                 Curl(CURLE_SSL_CONNECT_ERROR)),
       "tls"},
      {"refused by errno",
       HTTPError("http://x/", "Failed to connect to x port 1: Couldn't connect to server",
                 Os(ECONNREFUSED)),
       "refused"},
      {"refused, Windows code", Error("connectex", Os(10061)), "refused"},
      {"network unreachable", HTTPError("http://x/", "Failed to connect", Os(ENETUNREACH)),
       "network"},
      {"host unreachable", Error("dial", Os(EHOSTUNREACH)), "network"},
      {"network down, Windows code", Error("dial", Os(10050)), "network"},
      {"host unreachable, Windows code", Error("dial", Os(10065)), "network"},
      {"connect timed out by errno", Error("dial tcp 10.0.0.1:80: i/o timeout", Os(ETIMEDOUT)),
       "timeout"},
      {"curl time-out",
       HTTPError("http://x/", "timeout: Operation timed out after 1000 ms",
                 Curl(CURLE_OPERATION_TIMEDOUT)),
       "timeout"},
      {"deadline",
       Error::WithCause("probe: context deadline exceeded", Context::DeadlineExceeded()),
       "timeout"},
      {"text: refused", Error("remote command failed: connection refused"), "refused"},
      {"text: no route", Error("dial tcp: connect: no route to host"), "network"},
      {"text: no such host", Error("lookup x: no such host"), "dns"},
      {"text: timed out", Error("timed out after 8s"), "timeout"},
      {"text: x509", Error("x509: certificate signed by unknown authority"), "tls"},
      {"anything else", Error("unexpected status 503"), "service"},
      // The URL's words never decide: an empty reply from a gateway whose path says "timeout".
      {"empty reply",
       HTTPError("http://ssl-gw/timeout", "Empty reply from server", Curl(CURLE_GOT_NOTHING)),
       "service"},
      {"reset",
       HTTPError("http://refused.example/no-route-to-host",
                 "Recv failure: Connection reset by peer", Curl(CURLE_RECV_ERROR)),
       "service"},
      {"too many redirects",
       HTTPError("http://certificate.example/", "too many redirects",
                 Curl(CURLE_TOO_MANY_REDIRECTS)),
       "service"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the case name is printed to tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(classifyError(&c.err), c.cls) << c.name;
  EXPECT_EQ(classifyError(nullptr), "");
}

TEST(Classify, LabelsAndInconclusive) {
  EXPECT_EQ(Label("dns"), "hostname does not resolve (VPN not connected?)");
  EXPECT_EQ(Label("refused"), "connection refused (host up, nothing listening)");
  EXPECT_EQ(Label("timeout"), "no response before timeout (host down, or blocked from here)");
  EXPECT_EQ(Label(""), "");
  // An unknown class and the empty class give the same empty label, so the label alone cannot tell
  // them apart.
  EXPECT_EQ(Label("other"), "");
  for (const char* c : {"dns", "network", "timeout"}) EXPECT_TRUE(Inconclusive(c)) << c;
  // Together with the list above this covers the seven classes and the empty one; a class added
  // later belongs in one of the two lists.
  for (const char* c : {"tls", "config", "refused", "service", ""})
    EXPECT_FALSE(Inconclusive(c)) << c;
}

}  // namespace
}  // namespace vl::monitor
