#include "main/eventlines.h"

#include <unistd.h>

#include <cstdlib>

#include "base/json/json.h"
#include "main/background.h"
#include "monitor/checker.h"

namespace vl::main {
namespace {

EventLineWriter::Output StandardOutputIfAsked() {
  const char* v = std::getenv("VL_EVENT_LINES");
  if (!v || std::string_view(v) != "1") return nullptr;
  return [](std::string_view line) {
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
  };
}

// Built during static initialisation, before main() runs and so before any settings file is
// read.
EventLineWriter g_writer(StandardOutputIfAsked());

}  // namespace

void EventLineWriter::emit(const std::map<std::string, std::string>& fields) {
  if (!out_) return;
  json::Object o;
  for (const auto& [k, v] : fields) o[k] = v;
  std::string line = "@vl-event " + json::Write(o) + "\n";
  std::lock_guard lock(mu_);
  out_(line);
}

void EventLineWriter::event(const MonitorEvent& e) {
  if (!monitor::IsDowntimeEvent(e.Type)) return;
  emit({{"kind", "event"}, {"message", e.Message}, {"target", e.Target.Name}, {"type", e.Type}});
}

void EventLineWriter::result(const std::string& target, const std::string& state) {
  emit({{"kind", "result"}, {"state", state}, {"target", target}});
}

EventLineWriter& eventLines() { return g_writer; }

}  // namespace vl::main
