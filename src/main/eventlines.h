// Event lines: one line per monitoring event and check result on standard output, for a
// program that watches the panel ("@vl-event " and a JSON object of texts).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vl::monitor {
struct Event;
}  // namespace vl::monitor

namespace vl::main {

using MonitorEvent = monitor::Event;

class EventLineWriter {
 public:
  // Receives one whole line per call, final line break included.
  using Output = std::function<void(std::string_view line)>;

  // An empty output makes a writer that writes nothing.
  explicit EventLineWriter(Output out) : out_(std::move(out)) {}
  EventLineWriter(const EventLineWriter&) = delete;
  EventLineWriter& operator=(const EventLineWriter&) = delete;

  // Writes "@vl-event ", the fields as a JSON object (keys sorted) and a line break, in one
  // piece; lines from different threads never mix. Write errors are ignored.
  void emit(const std::map<std::string, std::string>& fields);
  // The "event" line, for events of type down, recovery, reachable and unreachable only.
  void event(const MonitorEvent& e);
  // The "result" line of one check: state "up", "down" or "unreachable".
  void result(const std::string& target, const std::string& state);

 private:
  std::mutex mu_;
  Output out_;
};

// The process-wide writer. Whether it writes was decided when the process started, from
// VL_EVENT_LINES being exactly "1" in the real environment: the settings files loaded later
// cannot switch it on.
EventLineWriter& eventLines();

}  // namespace vl::main
