/*
 * Passes an upload through a bounded in-memory queue: one thread fills it from the source, the
 * consumer drains it through Read, and a second thread watches the clock. The queue, its byte
 * count and the end-of-input state are shared under one mutex and one condition variable. Read
 * alone renews the time of last progress once the threads run. A stall and Stop both cancel the
 * guarded context, and Cause tells them apart afterwards.
 */
#include "api/modules/files/stall.h"

#include <cstring>

#include "base/duration.h"

namespace vl::modules::files {
namespace {

constexpr size_t kPiece = 64 << 10;
// Checked before a piece is added, so the queue can pass it by almost one piece: 262143 queued
// bytes still admit 65536 more.
constexpr size_t kPipeBytes = 256 << 10;

int64_t Nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

const Error& ErrUploadStalled() {
  static const Error e = Error::Sentinel("upload stalled");
  return e;
}

std::string uploadErrorMessage(const Error& err) {
  if (err.Is(ErrUploadStalled())) return err.message();
  if (err.Is(Context::Canceled())) return "upload cancelled";
  return err.message();
}

// A tick that is not positive becomes a quarter of the time-out: 60 s gives a check every 15 s.
StallReader::StallReader(const Context& parent, Source source, std::string place,
                         const Clock& clock, Duration timeout, Duration tick)
    : ctx_(Context::Background()),
      parent_(parent),
      source_(std::move(source)),
      place_(std::move(place)),
      clock_(clock),
      timeout_(timeout),
      tick_(tick > Duration::zero() ? tick : timeout / 4) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  last_ = Nanos(clock_.Now());
  // The threads start last because they use ctx_, cancel_ and last_ at once.
  copier_ = std::thread([this] { Copy(); });
  watcher_ = std::jthread([this] { Watch(); });
}

StallReader::~StallReader() {
  Stop();
  Join();
  if (watcher_.joinable()) watcher_.join();
}

void StallReader::Copy() {
  std::string piece(kPiece, '\0');
  for (;;) {
    auto n = source_(piece.data(), piece.size());
    std::unique_lock lock(mu_);
    // End and failure both close the queue; Read hands out what is still queued before it reports
    // either.
    if (!n || *n == 0) {
      write_closed_ = true;
      if (!n) write_error_ = n.error();
      cv_.notify_all();
      return;
    }
    // Wait for room; a closed read side drops the rest.
    ctx_.Wait(cv_, lock, [&] { return queued_ < kPipeBytes; });
    if (ctx_.Done()) {
      write_closed_ = true;
      cv_.notify_all();
      return;
    }
    queue_.emplace_back(piece.data(), *n);
    queued_ += *n;
    cv_.notify_all();
  }
}

void StallReader::Watch() {
  while (!ctx_.WaitFor(tick_)) {
    if (Nanos(clock_.Now()) - last_.load() >= std::chrono::nanoseconds(timeout_).count()) {
      // Set before the cancel, so a reader woken by it already finds the stall in Cause.
      stalled_ = true;
      cancel_();
      std::lock_guard lock(mu_);
      cv_.notify_all();
      return;
    }
  }
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

Result<size_t> StallReader::Read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  ctx_.Wait(cv_, lock, [&] { return !queue_.empty() || write_closed_; });
  // Tested before the queue: once the context has ended, data still queued is not delivered.
  if (ctx_.Done()) {
    if (auto c = Cause()) return Fail(*c);
    return Fail(Context::Canceled());
  }
  if (queue_.empty()) {
    if (write_error_) return Fail(*write_error_);
    return size_t{0};
  }
  std::string& front = queue_.front();
  size_t k = std::min(n, front.size());
  std::memcpy(buf, front.data(), k);
  front.erase(0, k);
  if (front.empty()) queue_.pop_front();
  queued_ -= k;
  cv_.notify_all();
  lock.unlock();
  n_ += static_cast<int64_t>(k);
  last_ = Nanos(clock_.Now());
  return k;
}

void StallReader::Stop() {
  std::call_once(stop_once_, [this] {
    cancel_();
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

void StallReader::Join() {
  if (copier_.joinable()) copier_.join();
}

std::optional<Error> StallReader::Cause() const {
  if (stalled_)
    return Error::WithCause(
        "upload stalled: no data reached " + place_ + " for " + FormatDuration(timeout_),
        ErrUploadStalled());
  if (parent_.Done()) return parent_.Err();
  return std::nullopt;
}

}  // namespace vl::modules::files
