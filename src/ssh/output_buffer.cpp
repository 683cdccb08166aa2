#include "ssh/output_buffer.h"

#include "base/format.h"

namespace vl::ssh {

void OutputBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  size_t room = kept_.size() < limit_ ? limit_ - kept_.size() : 0;
  size_t take = std::min(room, data.size());
  kept_.append(data.substr(0, take));
  dropped_ += data.size() - take;
}

std::string OutputBuffer::String() const {
  std::lock_guard lock(mu_);
  if (dropped_ == 0) return kept_;
  return kept_ + Sprintf(
                     "\n... output truncated: %d more bytes were produced and discarded at the "
                     "%d-byte limit ...\n",
                     dropped_, limit_);
}

size_t OutputBuffer::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace vl::ssh
