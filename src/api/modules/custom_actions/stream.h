// The pieces of a streamed run: the NDJSON event writer of one reply and the filter that hides
// metric lines from what the browser sees.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http/response.h"
#include "base/json/json.h"

namespace vl::modules::custom_actions {

// Writes events, one JSON object per line, each flushed at once. Output goes out as "out"
// events, never splitting a UTF-8 character, up to 8 MiB in all. Safe from any thread.
class ndjsonStream {
 public:
  ndjsonStream(http::ResponseWriter& w, size_t limit) : w_(w), limit_(limit) {}
  // Sets the headers and the status; call once, first.
  void begin();
  void event(const json::Object& fields);
  void Write(std::string_view data);
  // Sends bytes held back for an unfinished character (unless the output was cut).
  void flush();
  bool cut() const;
  int64_t sent() const;

 private:
  void sendLocked(const json::Object& fields);
  http::ResponseWriter& w_;
  size_t limit_;
  mutable std::mutex mu_;
  std::string carry_;
  int64_t sent_ = 0;
  bool cut_ = false;
};

// Passes output on to `next` without the metric lines ("#METRIC" after leading white space),
// which it counts. Holds back at most the current line, and only while it may be one.
class metricLineFilter {
 public:
  explicit metricLineFilter(std::function<void(std::string_view)> next) : next_(std::move(next)) {}
  void Write(std::string_view data);
  void Close();
  int dropped() const { return dropped_; }

 private:
  void line(std::string_view l);
  std::function<void(std::string_view)> next_;
  std::string pending_;
  bool mid_line_ = false;
  int dropped_ = 0;
};

// Whether a whole line (without or with its line feed) is a metric line.
bool isMetricLine(std::string_view line);

}  // namespace vl::modules::custom_actions
