#include "api/core/exec/memwatch.h"

#include <mutex>

namespace vl::api::core {
namespace {

std::mutex hooksMu;
std::shared_ptr<MemWatchHooks> installed;

std::shared_ptr<MemWatchHooks> current() {
  std::lock_guard lock(hooksMu);
  return installed;
}

}  // namespace

void InstallMemWatchHooks(std::shared_ptr<MemWatchHooks> hooks) {
  std::lock_guard lock(hooksMu);
  installed = std::move(hooks);
}

bool MemWatchInstalled() { return current() != nullptr; }

void MarkMemWatch(const http::Request& r, const MemWatchMark& m) {
  // Called without the lock held, so a slow hook never holds up another install or mark.
  if (auto hooks = current()) hooks->Mark(r, m);
}

}  // namespace vl::api::core
