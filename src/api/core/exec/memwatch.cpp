/*
 * Forwards each mark on the caller's own thread and keeps no state.
 */
#include "api/core/exec/memwatch.h"

namespace vl::api::core {

void MarkMemWatch(const std::shared_ptr<MemWatchHooks>& hooks, const http::Request& r,
                  const MemWatchMark& m) {
  if (hooks) hooks->Mark(r, m);
}

}  // namespace vl::api::core
