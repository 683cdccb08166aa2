/*
 * Stamps a message, makes sure it ends in a line break and hands it to the current sink, or to
 * standard error while none is set.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/timefmt.h"

namespace vl::log {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

}  // namespace

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void SetSink(Sink sink) {
  std::lock_guard lock(Mu());
  CurrentSink() = std::move(sink);
}

void Print(std::string_view message) {
  std::string line = FormatLogStamp(Now());
  line.push_back(' ');
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One lock covers both the test and the call, so SetSink cannot swap the sink between them. The
  // mutex is not recursive: a sink must not call Print or SetSink itself.
  std::lock_guard lock(Mu());
  if (CurrentSink()) {
    CurrentSink()(line);
  } else {
    WriteStderr(line);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

}  // namespace vl::log
