// Binds a route handler that takes its module's dependencies first to a copy of them, so that a
// module's registration hands each route what start-up (or a test) gave it.
#pragma once

#include <utility>

#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::api::core {

template <class Deps>
http::Handler WithDeps(Deps deps, void (*h)(const Deps&, http::ResponseWriter&, http::Request&)) {
  return [deps = std::move(deps), h](http::ResponseWriter& w, http::Request& r) { h(deps, w, r); };
}

}  // namespace vl::api::core
