/*
 * Turns a start-up report posted by the browser into one line of the server log. A request passes
 * the role check, the method check and the body decoder before the limiter is asked, so a refused
 * request uses up none of the window. describe picks the sentence and sends the client's strings
 * through list and clean, so a line break in them cannot start a second log line. A report over
 * the limit gets the same 204 as a logged one.
 */
#include "api/shell/pagestart/pagestart.h"

#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::shell::pagestart {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyLimit = 8192;
constexpr int kPerWindow = 30;
constexpr size_t kListed = 10;
constexpr size_t kCleanPoints = 300;

}  // namespace

bool RateLimiter::allow(Time now) {
  std::lock_guard lock(mu_);
  // The window is fixed, not sliding: after one report at second 0, another 29 at second 59 and 30
  // more at second 60 are let through.
  if (now - start_ >= 60s) {
    start_ = now;
    count_ = 0;
  }
  if (count_ >= kPerWindow) return false;
  count_++;
  return true;
}

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [rune, n] = DecodeRune(text.substr(i));
    if (rune < 32 || rune == 127 || rune == 0x2028 || rune == 0x2029) {
      out += ' ';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  // Trimming comes after the replacement, so a control character at either end, by now a space,
  // goes too.
  std::string trimmed(TrimSpace(out));
  size_t points = 0;
  for (size_t i = 0; i < trimmed.size();) {
    // Tested before the next code point is read, so a text of exactly 300 leaves the loop whole. i
    // is then the byte offset just after the 300th, and no multi-byte character is split.
    if (points == kCleanPoints) return trimmed.substr(0, i) + "\u2026";
    i += DecodeRune(std::string_view(trimmed).substr(i)).second;
    points++;
  }
  return trimmed;
}

std::string list(const std::vector<std::string>& items) {
  std::vector<std::string> pieces;
  // i counts the raw items, so a blank one among the first ten is not made up for by the eleventh.
  for (size_t i = 0; i < items.size() && i < kListed; i++) {
    std::string c = clean(items[i]);
    if (!c.empty()) pieces.push_back(std::move(c));
  }
  if (items.size() > kListed) pieces.push_back(Sprintf("and %d more", items.size() - kListed));
  return Join(pieces, ", ");
}

std::string describe(const StartReport& report) {
  // Raised to 1 so that attempt - 1 below cannot go negative: a recovered report with attempt 0
  // reads "0 reloads".
  const int64_t attempt = report.Attempt < 1 ? 1 : report.Attempt;
  if (report.Recovered) {
    if (attempt == 2) return "started after 1 reload";
    return Sprintf("started after %d %ss", attempt - 1, "reload");
  }
  std::vector<std::string> reasons;
  if (!report.Failed.empty()) reasons.push_back("did not load " + list(report.Failed));
  // Shell defaults to false, so a report that leaves it out gets this reason; "no reason given"
  // needs Shell set and nothing else to tell.
  if (!report.Shell) reasons.push_back("the shell was not built");
  if (!report.Errors.empty()) reasons.push_back("errors: " + list(report.Errors));
  if (report.Offline) reasons.push_back("the browser said it was offline");
  if (reasons.empty()) reasons.push_back("no reason given");
  return Sprintf("did not finish (attempt %d, %s): %s", attempt,
                 report.Reloading ? "reloading" : "gave up and is showing what failed",
                 Join(reasons, "; "));
}

void RegisterPageStartRoutes(http::ServeMux& mux, Deps deps) {
  if (!deps.now) deps.now = [] { return Now(); };
  auto limiter = std::make_shared<RateLimiter>();
  mux.Handle(
      "/api/page/start-failure",
      api::core::RequireRole(auth::Role::kViewer, [deps = std::move(deps), limiter](
                                                      http::ResponseWriter& w, http::Request& r) {
        if (!api::core::AllowMethods(w, r, {"POST"})) return;
        StartReport report;
        if (!httpx::DecodeBody(w, r, report, kBodyLimit, "not a start-up report")) return;
        if (limiter->allow(deps.now())) {
          std::string line = "Page start-up: " + describe(report);
          auto [user, role] = api::core::RequestUser(r);
          if (!user.empty()) line += " (" + clean(user) + ")";
          log::Print(line);
        }
        w.WriteHeader(204);
      }));
}

}  // namespace vl::shell::pagestart
