// Reports of the browser page's own start: the page's guard script reports each load that did
// not finish, and the load that finally did after reloads; each report becomes one line of the
// server log, and nothing else is kept.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http/mux.h"
#include "base/json/json.h"

namespace vl::shell::pagestart {

// What the guard sends; keys it does not define are ignored.
struct StartReport {
  int64_t Attempt = 0;
  bool Reloading = false;
  bool Recovered = false;
  std::vector<std::string> Failed;
  std::vector<std::string> Errors;
  bool Shell = false;
  bool Offline = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = StartReport;
    return std::make_tuple(Field("attempt", &S::Attempt), Field("reloading", &S::Reloading),
                           Field("recovered", &S::Recovered), Field("failed", &S::Failed),
                           Field("errors", &S::Errors), Field("shell", &S::Shell),
                           Field("offline", &S::Offline));
  }
};

// At most 30 reports are logged in a window, which ends once 60 seconds have passed since its
// start; one limiter serves the whole process.
class RateLimiter {
 public:
  bool allow(Time now);

 private:
  std::mutex mu_;
  Time start_{};
  int count_ = 0;
};

// The text made safe for one log line: control characters, DEL and the Unicode line and
// paragraph separators become spaces, the ends are trimmed, and more than 300 code points are
// cut to 300 and "…".
std::string clean(std::string_view text);
// The first ten items cleaned (empty ones dropped), "and N more" for the rest, joined by ", ".
std::string list(const std::vector<std::string>& items);
// The sentence of the log line after "Page start-up: ".
std::string describe(const StartReport& report);

struct Deps {
  std::function<Time()> now;  // the system clock when empty
};

// POST /api/page/start-failure (viewer): logs the report (within the limiter) and answers 204.
void RegisterPageStartRoutes(http::ServeMux& mux, Deps deps = {});

}  // namespace vl::shell::pagestart
