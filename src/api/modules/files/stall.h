// The stall guard of uploads: a copying task reads the source into a small pipe that the
// consumer (a local file or a remote command's input) reads, and a watcher ends the transfer
// when no data has moved for the time-out. Data moves only when the consumer takes it, so the
// guard fires both when the sender stops and when the target stops accepting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "ssh/io.h"

namespace vl::modules::files {

// The error inside every stall failure ("upload stalled").
const Error& ErrUploadStalled();

// The text for the client: a stall's own text, "upload cancelled" for a cancellation, otherwise
// the error's text.
std::string uploadErrorMessage(const Error& err);

class StallReader : public ssh::Reader {
 public:
  using Source = std::function<Result<size_t>(char*, size_t)>;
  // Starts the copying task and the watcher. `source` must stay valid until Join() returned.
  StallReader(const Context& parent, Source source, std::string place, const Clock& clock,
              Duration timeout, Duration tick);
  // Stops and joins both tasks.
  ~StallReader() override;
  StallReader(const StallReader&) = delete;
  StallReader& operator=(const StallReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;

  // The guarded context: ends with the parent, on a stall, or by Stop().
  const Context& ctx() const { return ctx_; }
  // Ends the watcher and the guarded context without a stall; acts once.
  void Stop();
  // Waits for the copying task, which ends when the source ends or fails once the pipe is closed.
  void Join();
  // Why the guarded context ended: the stall, the parent's end, or nothing.
  std::optional<Error> Cause() const;
  int64_t Count() const { return n_.load(); }

 private:
  void Copy();
  void Watch();

  Context ctx_;
  Context::CancelFunc cancel_;
  Context parent_;
  Source source_;
  std::string place_;
  const Clock& clock_;
  Duration timeout_, tick_;

  std::atomic<int64_t> n_{0};
  std::atomic<int64_t> last_{0};  // nanoseconds of the clock at the last data taken
  std::atomic<bool> stalled_{false};
  std::once_flag stop_once_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool write_closed_ = false;
  std::optional<Error> write_error_;

  std::thread copier_;
  std::jthread watcher_;
};

}  // namespace vl::modules::files
