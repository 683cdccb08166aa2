/*
 * Sorts the error of a failed check into a short class word and gives the label shown for each
 * class. classifyError goes from the strongest evidence to the weakest: the name-lookup sentinel,
 * then the error code read by its category, then the words of the innermost cause, with "service"
 * when nothing matches. The two code tables return an empty class for a code they do not list, and
 * that sends the error on to the word lists. The class "config" has a label here, but
 * classifyError does not return it.
 */
#include "monitor/classify.h"

#include <curl/curl.h>

#include <cerrno>
#include <initializer_list>

#include "base/context.h"
#include "base/http/client.h"
#include "base/strings.h"

namespace vl::monitor {
namespace {

// The Windows socket codes, for errors that come from a Windows peer of this code.
constexpr int kWSAENETDOWN = 10050;
constexpr int kWSAENETUNREACH = 10051;
constexpr int kWSAECONNREFUSED = 10061;
constexpr int kWSAEHOSTUNREACH = 10065;

// A plain, case-sensitive substring search, so the caller lowers the text first and the words are
// written in lower case.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The failure's own words: the innermost cause, which the layers that add a method and URL
// (or other context) keep as it was.
const Error& Innermost(const Error& e) {
  const Error* at = &e;
  while (at->cause() != nullptr) at = at->cause();
  return *at;
}

// POSIX names and Windows numbers share one table: 10061 gives "refused" just as ECONNREFUSED
// does. Empty means undecided, not success.
FailureClass FromOSCode(int code) {
  switch (code) {
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case kWSAENETDOWN:
    case kWSAENETUNREACH:
    case kWSAEHOSTUNREACH:
      return "network";
    case ECONNREFUSED:
    case kWSAECONNREFUSED:
      return "refused";
    case ETIMEDOUT:
      return "timeout";
    default:
      return "";
  }
}

// CURLE_COULDNT_CONNECT is not listed because it covers both a refusal and a missing route; the
// words of the error have to tell those apart.
FailureClass FromCurlCode(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "dns";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "tls";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    default:
      return "";
  }
}

}  // namespace

std::string_view Label(std::string_view cls) {
  if (cls == "dns") return "hostname does not resolve (VPN not connected?)";
  if (cls == "tls") return "TLS handshake failed";
  if (cls == "config") return "check is misconfigured";
  if (cls == "network") return "no route from this host (VPN not connected?)";
  if (cls == "refused") return "connection refused (host up, nothing listening)";
  if (cls == "service") return "service error";
  if (cls == "timeout") return "no response before timeout (host down, or blocked from here)";
  return "";
}

bool Inconclusive(std::string_view cls) {
  return cls == "dns" || cls == "network" || cls == "timeout";
}

// Built on the first call and then shared, so the checks attach and compare one sentinel whatever
// the order of static initialisation.
const Error& ResolveError() {
  static const Error e = Error::Sentinel("name resolution failed");
  return e;
}

FailureClass classifyError(const Error* err) {
  if (err == nullptr) return "";
  if (err->Is(ResolveError())) return "dns";
  if (std::error_code code = err->code()) {
    // The category has to be checked before the number, since the same number means different
    // things: 28 is a time-out in libcurl but ENOSPC on Linux.
    if (code.category() == http::CurlCategory()) {
      if (auto c = FromCurlCode(code.value()); !c.empty()) return c;
    } else if (code.category() == std::generic_category() ||
               code.category() == std::system_category()) {
      if (auto c = FromOSCode(code.value()); !c.empty()) return c;
    }
  }
  std::string text = ToLower(Innermost(*err).message());
  // Refusal comes before the time-out tests, so "timed out: connection refused" is "refused".
  if (ContainsAny(text, {"refused", "wsaeconnrefused"})) return "refused";
  if (http::IsTimeout(*err) || err->Is(Context::DeadlineExceeded())) return "timeout";
  if (ContainsAny(text,
                  {"no route to host", "network is unreachable", "network is down",
                   "host is unreachable", "wsaenetunreach", "wsaehostunreach", "wsaenetdown"})) {
    return "network";
  }
  // Lookup words come before time-out words: "name resolution timed out" is "dns", not "timeout".
  if (ContainsAny(text, {"no such host", "name or service not known", "could not resolve host",
                         "name resolution", "could not be resolved"})) {
    return "dns";
  }
  if (ContainsAny(text, {"timeout", "timed out", "deadline exceeded", "operation timed out"})) {
    return "timeout";
  }
  // "ssl" is a broad match and comes last, so "ssl connect timed out" has already become
  // "timeout".
  if (ContainsAny(text, {"certificate", "tls handshake", "x509", "ssl"})) return "tls";
  return "service";
}

}  // namespace vl::monitor
