/*
 * A bounded byte queue whose state is guarded by one mutex; every change wakes both sides, since
 * writer and reader wait on the same condition variable.
 */
#include "api/modules/services/forwards/bytepipe.h"

#include <algorithm>
#include <cstring>

namespace vl::modules::services {

void BytePipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    cv_.wait(lock, [&] { return read_closed_ || buf_.size() < capacity_; });
    if (read_closed_) return;
    // Takes what fits and loops, so data larger than the capacity passes in pieces.
    size_t k = std::min(data.size(), capacity_ - buf_.size());
    buf_.append(data.substr(0, k));
    data.remove_prefix(k);
    cv_.notify_all();
  }
}

void BytePipe::CloseWrite() {
  std::lock_guard lock(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

void BytePipe::CloseRead() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  buf_.clear();
  cv_.notify_all();
}

Result<size_t> BytePipe::Read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !buf_.empty() || write_closed_ || read_closed_; });
  // Bytes queued before CloseWrite are still handed out; 0 comes after them.
  if (buf_.empty() || n == 0) return size_t{0};
  size_t k = std::min(n, buf_.size());
  std::memcpy(buf, buf_.data(), k);
  buf_.erase(0, k);
  cv_.notify_all();
  return k;
}

}  // namespace vl::modules::services
