// The interface through which request handlers drop markers on the memory timelines that are
// recording. The memory-diagnostics module implements it; start-up hands its hooks to the
// modules that mark through their dependencies.
#pragma once

#include <memory>
#include <string>

#include "base/http/request.h"

namespace vl::api::core {

struct MemWatchMark {
  std::string EnvID;
  std::string Kind;  // "api" when empty
  std::string Label;
  std::string Group;
  std::string GroupLabel;
  std::string Hint;
  std::string Level;
  std::string Ref;
};

class MemWatchHooks {
 public:
  virtual ~MemWatchHooks() = default;
  // Adds the mark to the caller's recordings; must not fail and should not block for long.
  virtual void Mark(const http::Request& r, const MemWatchMark& m) = 0;
};

// Hands the mark to the hooks; does nothing without hooks.
void MarkMemWatch(const std::shared_ptr<MemWatchHooks>& hooks, const http::Request& r,
                  const MemWatchMark& m);

}  // namespace vl::api::core
