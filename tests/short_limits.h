// The server limits of the test panels: with VL_TEST_SHORT_LIMITS=1 the progress limits are a
// second or so, and a body must keep 1 KiB/s on average from its first second on.
#pragma once

#include <cstdlib>
#include <string>

#include "base/http/server.h"
#include "main/startup.h"

namespace vl::testing {

inline void UseShortLimitsWhenAsked(main::Options& opts) {
  using namespace std::chrono_literals;
  const char* s = std::getenv("VL_TEST_SHORT_LIMITS");
  if (s == nullptr || std::string(s) != "1") return;
  opts.server_options = [](http::ServerOptions& o) {
    o.read_header_timeout = 1s;
    o.idle_timeout = 2s;
    o.body_stall_timeout = 1s;
    o.write_stall_timeout = 1s;
    o.drain_timeout = 500ms;
    o.body_rate_grace = 1s;
  };
}

}  // namespace vl::testing
