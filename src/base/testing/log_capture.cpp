/*
 * Installs a log sink that appends each line to a mutex-guarded state, from which the readers
 * build copies. The sink holds its own share of that state and no pointer to the capture.
 * Destruction resets the sink.
 */
#include "base/testing/log_capture.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vl::testing {

// Shared with the sink, so that a line logged while the capture goes still lands somewhere valid.
struct LogCapture::State {
  std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  log::SetSink([st = state_](std::string_view line) {
    std::lock_guard lock(st->mu);
    st->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::SetSink(nullptr); }

std::string LogCapture::Text() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& line : state_->lines) out += line;
  return out;
}

std::string LogCapture::Messages() const {
  // sizeof counts the terminating null, so this is 20; a line no longer than that is kept whole.
  constexpr size_t kStamp = sizeof "2006/01/02 15:04:05 " - 1;
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& line : state_->lines) {
    out += line.size() > kStamp ? std::string_view(line).substr(kStamp) : std::string_view(line);
  }
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::string LogCapture::Take() {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& line : state_->lines) out += line;
  // Cleared under the same lock as the copy, so no line logged meanwhile is lost between the two.
  state_->lines.clear();
  return out;
}

}  // namespace vl::testing
