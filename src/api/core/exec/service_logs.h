// Log files of services that run on the panel's own machine: finding a service's file, reading
// its last lines, and following it live into a terminal WebSocket.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/request.h"

namespace vl::api::core {

// The lines the log views want: the query parameter `lines`, 200 when missing, not a number
// or below 1, at most 5000.
int LogStreamLines(const http::Request& r);

// The last `n` lines of a file, oldest first, read from at most max(64 KiB, 200 bytes x n) at
// its end. Carriage returns before line feeds are removed.
Result<std::vector<std::string>> ReadTailLines(const std::string& path, int n);

// What a log stream needs of the terminal WebSocket it writes to. A writer adapts the
// connection type (wsterm::Conn) with LogConnOf below.
class LogConn {
 public:
  virtual ~LogConn() = default;
  virtual Result<void> WriteBinary(std::string_view data) = 0;
  // Blocks until the client sends a message; fails once it closed or the connection broke.
  virtual Result<std::string> ReadMessage() = 0;
  // Unblocks ReadMessage for good; may be called from any thread, more than once.
  virtual void Close() = 0;
};

template <class C>
class LogConnOf : public LogConn {
 public:
  explicit LogConnOf(C& conn) : conn_(conn) {}
  Result<void> WriteBinary(std::string_view data) override { return conn_.WriteBinary(data); }
  Result<std::string> ReadMessage() override { return conn_.ReadMessage(); }
  void Close() override { (void)conn_.Close(); }

 private:
  C& conn_;
};

// Streams a local file: "Streaming <path> ...", its last `n` lines, then every byte appended
// (polled every 200 ms) until the client goes away, sending fails, or 8 hours have passed. The
// file is followed through the handle opened at the start: rotation is not noticed. The
// connection is closed before the call returns, so that its reader ends with the stream.
void StreamLocalFileFollow(LogConn& conn, const std::string& path, int n);
// The same with another limit than 8 hours.
void streamLocalFileFollowFor(LogConn& conn, const std::string& path, int n, Duration max_life);

// A service's log file: logsDir/<service>.log, else the newest logsDir/*<service>*.log, else
// the newest root/services/<service>/logs/*.log, else root/services/<service>/startup.log.
// The path is empty when nothing was found; `tried` lists the places looked at.
std::pair<std::string, std::vector<std::string>> ResolveServiceLogFile(std::string_view root,
                                                                       std::string_view logs_dir,
                                                                       std::string_view service);

// Most recently modified first; paths whose times cannot be read are ordered by name,
// greater first.
void SortLogFilesByNewest(std::vector<std::string>& paths);

}  // namespace vl::api::core
