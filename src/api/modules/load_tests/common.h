// Helpers the JMeter routes and the native service share inside the module.
#pragma once

#include <string>
#include <string_view>

#include "api/modules/load_tests/load_tests.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/task_group.h"
#include "loadgen/stats.h"

namespace vl::modules::load_tests {

// The module's background tasks, stopped and joined by StopBackgroundTasks.
TaskGroup& backgroundTasks();

// The workspace scope of a request: its store's scope, empty in single-host mode.
std::string jmeterScope(const http::Request& r);

// A plain-text error: the message and a line feed, sniffing off.
void textError(http::ResponseWriter& w, std::string_view message, int status);

// Whether a file or folder is missing (as opposed to unreadable).
bool isNotExist(const Error& e);

// "report/statistics.json" of a run folder.
Result<loadgen::Statistics> readRunStatistics(const std::string& run_dir);
// "report/index.html" exists in the folder.
bool hasReport(const std::string& run_dir);

// The text escaped as one URL path segment.
std::string escapeSegment(std::string_view s);
// "/api/jmeter/report-files/<run id>/report/index.html".
std::string reportURL(std::string_view run);

// Entries of a folder, sorted by name.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
Result<std::vector<DirEntry>> listDir(const std::string& path);

// The run registry of the deps, made on first use by DefaultDeps.
Deps filled(Deps d);

}  // namespace vl::modules::load_tests
