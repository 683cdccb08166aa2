// The on-demand readings of /api/memwatch/now: a running recording's newest sample, else a
// sampler kept per workspace and environment for two minutes and asked at most every 2 s; and
// the memory of single processes of this machine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/modules/memory/memwatch_routes.h"

namespace vl::modules::memory {

struct nowEntry {
  std::mutex mu;
  std::string kind;
  std::shared_ptr<memwatch::Sampler> sampler;
  std::vector<memwatch::MemReading> readings;
  std::vector<memwatch::SourceStatus> sources;
  Time at{};
  Time used{};
};

struct MemWatch::nowState {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<nowEntry>> entries;
  std::mutex procMu;
  bool procRead = false;
  Time procAt{};
  std::vector<procmem::Process> procs;
  std::optional<Error> procErr;
};

void handleMemWatchNow(MemWatch& mw, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::memory
