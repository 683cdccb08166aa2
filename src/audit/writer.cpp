/*
 * Keeps the writer behind a lock but calls it after unlocking, so a writer may itself call Write
 * or SetWriter, and a replaced one lives until its running calls end.
 */
#include "audit/writer.h"

#include <memory>
#include <mutex>

namespace vl::audit {
namespace {

std::mutex mu;
std::shared_ptr<const Writer> current;

}  // namespace

Writer SetWriter(Writer w) {
  auto next = w ? std::make_shared<const Writer>(std::move(w)) : nullptr;
  std::lock_guard lock(mu);
  auto prev = std::exchange(current, std::move(next));
  return prev ? *prev : Writer();
}

void Write(const Entry& e) {
  std::shared_ptr<const Writer> w;
  {
    std::lock_guard lock(mu);
    w = current;
  }
  if (w) (*w)(e);
}

}  // namespace vl::audit
