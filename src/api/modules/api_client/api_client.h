// The API client module: the workbench page's five documents, the request runner under
// /api/http/, the kept answer bodies and the callers' cookie jars.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/core/exec/memwatch.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/timefmt.h"

namespace vl::modules::api_client {

// What the module needs from the rest of the panel; the defaults are the production ones.
struct Deps {
  // The clock of body expiry, jar use and cookie expiry.
  std::function<Time()> now = [] { return vl::Now(); };
  // The check of every outgoing connection of a send, redirect hops included, given the
  // network and "ip:port" about to be dialled.
  std::function<Result<void>(std::string_view network, std::string_view address)> dial_control;
  // The memory-timeline marker of every send (start-up: the memory module's hooks); empty
  // marks nothing.
  std::function<void(const http::Request&, const api::core::MemWatchMark&)> mark;
  // Folder of kept answer bodies; empty means the system's temporary folder.
  std::string body_dir;
};

// Registers the module's routes, each behind its minimum role and the feature "apiclient".
// Call once, before serving; the module's state lives as long as the route table's handlers.
void RegisterApiClientRoutes(http::ServeMux& mux, Deps deps = {});

}  // namespace vl::modules::api_client
