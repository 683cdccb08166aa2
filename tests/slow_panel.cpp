// The panel with a few extra routes for tests of the whole process: /test/slow, whose answer
// takes 10 seconds whatever happens (the shutdown test stops the process while it runs),
// /test/echo-body (answers with the request's body), and two
// WebSockets, /test/ws-echo (answers every message with itself) and /test/ws-flood (writes
// without pause). With VL_TEST_SHORT_LIMITS=1 the server's progress limits are a second or so
// (short_limits.h).
#include <cstdlib>
#include <string>
#include <thread>

#include "base/http/response.h"
#include "main/startup.h"
#include "short_limits.h"
#include "wsterm/wsterm.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  vl::main::Options opts;
  opts.extra_routes = [](vl::http::ServeMux& mux) {
    mux.Handle("/test/slow", [](vl::http::ResponseWriter& w, vl::http::Request&) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      (void)w.Write("done");
    });
    mux.Handle("/test/echo-body", [](vl::http::ResponseWriter& w, vl::http::Request& r) {
      auto body = r.ReadAll(1 << 20);
      if (!body) return vl::http::PlainError(w, body.error().message(), 400);
      (void)w.Write(*body);
    });
    mux.Handle("/test/ws-echo", [](vl::http::ResponseWriter& w, vl::http::Request& r) {
      auto conn = vl::wsterm::Upgrade(w, r);
      if (!conn) return;
      while (auto m = (*conn)->ReadMessage()) {
        if (!(*conn)->WriteText(*m)) break;
      }
    });
    mux.Handle("/test/ws-flood", [](vl::http::ResponseWriter& w, vl::http::Request& r) {
      auto conn = vl::wsterm::Upgrade(w, r);
      if (!conn) return;
      const std::string chunk(64 << 10, 'x');
      while ((*conn)->WriteBinary(chunk)) {
      }
    });
  };
  vl::testing::UseShortLimitsWhenAsked(opts);
  return vl::main::Main(argc, argv, opts);
}
