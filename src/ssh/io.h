// Byte-stream interfaces of the SSH layer: what a caller hands in (a source of input, a
// destination of output) and what it gets back (a channel to a remote address, a shell's
// terminal streams).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vl::ssh {

// A source of bytes. Read fills up to n bytes and returns how many; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A destination of bytes. Write takes the whole of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

// A writer whose end the far side sees.
class WriteCloser : public Writer {
 public:
  virtual Result<void> Close() = 0;
};

// A byte stream both ways, such as an SSH channel to a TCP address.
class Stream : public Reader, public Writer {
 public:
  // Signals the end of what this side writes; reading goes on.
  virtual Result<void> CloseWrite() = 0;
  // Ends both directions; a blocked Read or Write returns. Safe to call more than once and from
  // any thread.
  virtual void Close() = 0;
};

}  // namespace vl::ssh
