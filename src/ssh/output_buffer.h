// A bounded capture of a remote command's output: the first bytes up to a limit are kept, the
// rest only counted, so a chatty command is neither stopped nor slowed and memory stays bounded.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace vl::ssh {

class OutputBuffer {
 public:
  explicit OutputBuffer(size_t limit) : limit_(limit) {}
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Never fails and never blocks; safe from any thread.
  void Write(std::string_view data);
  // The kept bytes, followed by a truncation note when bytes were dropped.
  std::string String() const;
  size_t Dropped() const;
  bool Truncated() const { return Dropped() > 0; }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::string kept_;
  size_t dropped_ = 0;
};

}  // namespace vl::ssh
