// An in-memory pipe between a task that pumps a process's output and one that reads it: what
// the log follower and the port-forward supervisor read local commands through.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/io.h"

namespace vl::modules::services {

// One writer and one reader, from different tasks. Writes block while `capacity` bytes wait
// unread, so a reader that falls behind holds the writer (and the process behind it) back.
class BytePipe : public ssh::Reader {
 public:
  explicit BytePipe(size_t capacity = 1 << 20) : capacity_(capacity) {}

  // Queues the bytes; after CloseRead they are dropped.
  void Write(std::string_view data);
  // The end of what is written: the reader gets what is queued, then 0.
  void CloseWrite();
  // The reader goes away: queued and later bytes are dropped and a blocked writer returns.
  void CloseRead();

  // Up to n bytes; blocks until some are queued or the writing side closed (then 0).
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

}  // namespace vl::modules::services
