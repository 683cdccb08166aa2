// Collects the process log's lines (through log::SetSink) for the life of the guard; afterwards
// the log goes to standard error again. Only one capture can be active at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vl::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, as written ("2006/01/02 15:04:05 message\n").
  std::string Text() const;
  // The same lines without their "2006/01/02 15:04:05 " time stamps, for whole-line comparisons.
  std::string Messages() const;
  // The lines one by one, each with its stamp and line break.
  std::vector<std::string> Lines() const;
  // Text() so far, which the capture then forgets.
  std::string Take();
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vl::testing
