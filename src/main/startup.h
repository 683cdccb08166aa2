// The process entry of the panel: one-shot commands, or the start-up sequence of a server run
// followed by the wait for the quit signal.
#pragma once

#include <functional>

#include "base/http/mux.h"
#include "base/http/server.h"

namespace vl::api {
struct ModuleDeps;
}  // namespace vl::api

namespace vl::main {

struct Options {
  // Extra routes registered after the module routes (tests of the whole process).
  std::function<void(http::ServeMux&)> extra_routes;
  // Adjusts the server's limits before it starts (tests of the whole process shorten them).
  std::function<void(http::ServerOptions&)> server_options;
  // Adjusts the modules' dependencies before their routes are registered (test panels point
  // outside services at loopback peers).
  std::function<void(api::ModuleDeps&)> module_deps;
};

// Runs the program with its command line; returns the process status.
int Main(int argc, char** argv, const Options& opts = {});

}  // namespace vl::main
