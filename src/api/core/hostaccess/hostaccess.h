// Routes through which the panel's pages reach the panel's own machine: test whether a path
// exists, read, write, append or upload a file, list a folder, run a command line, and expand
// Windows environment variables in a text.
//
// Every path passes the file-system guard first; writes need the role their place calls for,
// and a command the role its words call for. The route table registers these routes only on a
// single-host panel.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/http/mux.h"
#include "base/json/json.h"

namespace vl::api::core::hostaccess {

// Body of the file routes.
struct FsRequest {
  std::string Path;
  std::string Content;  // text to write or append; base64 for /api/fs/writeb64

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &FsRequest::Path),
                           json::Field("content", &FsRequest::Content, json::kOmitEmpty));
  }
};

// Body of the shell routes.
struct ShellRequest {
  std::string Command;  // the command line, or the text to expand
  bool Wait = false;    // run to the end and answer the output; otherwise start and answer

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("command", &ShellRequest::Command),
                           json::Field("wait", &ShellRequest::Wait));
  }
};

// Largest request body and largest file read these routes accept.
inline constexpr int64_t kMaxBody = 64 << 20;
inline constexpr int64_t kMaxRead = 64 << 20;

// Commands started without `wait`: at most kMaxBackgroundRuns at once, each ended with its
// process group after kBackgroundRunLimit.
inline constexpr size_t kMaxBackgroundRuns = 16;
inline constexpr Duration kBackgroundRunLimit = std::chrono::hours(1);

// What the routes take; tests shorten the time limit.
struct Options {
  // The time limit of each command started without `wait`.
  Duration background_run_limit = kBackgroundRunLimit;
};

// /api/fs/exists, /read, /write, /writeb64, /append, /list (feature files) and /api/shell/run,
// /expand, each behind the role gate.
void RegisterHostAccessRoutes(http::ServeMux& mux, Options opts = {});

// Commands started without `wait` that are still running.
size_t BackgroundRuns();
// Ends every command started without `wait` (its whole process group) and refuses new ones;
// waits at most `limit` for them. True when none is left.
bool StopBackgroundRuns(Duration limit);

// %NAME% replaced by the variable's value for the fifteen Windows folder and user variables;
// any other name, or one whose variable is not set, stays as written.
std::string expandWindowsEnv(std::string_view text);

}  // namespace vl::api::core::hostaccess
