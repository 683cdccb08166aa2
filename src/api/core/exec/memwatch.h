// The seam through which request handlers drop markers on the memory timelines that are
// recording. Nothing happens until the memory-diagnostics module installs its hooks at start.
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

// Installs the memory-diagnostics hooks (nullptr removes them); safe from any thread.
void InstallMemWatchHooks(std::shared_ptr<MemWatchHooks> hooks);
bool MemWatchInstalled();
// Hands the mark to the installed hooks; does nothing when none are installed.
void MarkMemWatch(const http::Request& r, const MemWatchMark& m);

}  // namespace vl::api::core
