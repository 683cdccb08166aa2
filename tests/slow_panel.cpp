// The panel with one extra route, /test/slow, whose answer takes 10 seconds whatever happens:
// the shutdown test stops the process while it runs.
#include <thread>

#include "base/http/response.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  vl::main::Options opts;
  opts.extra_routes = [](vl::http::ServeMux& mux) {
    mux.Handle("/test/slow", [](vl::http::ResponseWriter& w, vl::http::Request&) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      (void)w.Write("done");
    });
  };
  return vl::main::Main(argc, argv, opts);
}
