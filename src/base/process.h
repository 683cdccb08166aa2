// Running programs on the panel's own machine.
//
// A program is started from an argument vector (no shell unless asked), in its own process
// group so that a time-out or cancellation ends the whole tree it started. Output is captured
// up to a limit; what lies beyond is counted, not kept.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vl {

struct ProcessSpec {
  // Program and arguments; the program is looked up on PATH when it has no slash.
  std::vector<std::string> argv;
  // Run argv[0] as a script through "/bin/sh -c" (further elements become $0, $1 ...).
  bool shell = false;
  // The whole environment as NAME=value; nullopt inherits the panel's own.
  std::optional<std::vector<std::string>> env;
  // Set on top of the inherited or given environment (NAME=value), replacing earlier values.
  std::vector<std::string> env_set;
  // Working folder; empty keeps the panel's.
  std::string dir;
  // Bytes fed to standard input, which is then closed. Without it standard input is /dev/null.
  std::optional<std::string> stdin_data;
  // Ends the process group when passed; zero means no limit of its own (the context may still
  // end it).
  Duration timeout{0};
  size_t stdout_limit = 8 << 20;
  size_t stderr_limit = 8 << 20;
  // Standard error goes into the standard output stream.
  bool merge_stderr = false;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;  // ended because the spec's time-out or the context deadline passed
  bool canceled = false;   // ended because the context was cancelled
  std::string out;
  std::string err;
  size_t out_dropped = 0;  // bytes beyond the limit, counted only
  size_t err_dropped = 0;

  bool Success() const { return exit_code == 0 && !timed_out && !canceled; }
  // "exit status 2", "signal: killed"; empty on success.
  std::string StatusText() const;
};

// Receives output as it arrives; a chunk can end anywhere, not only at a line break.
using OutputFn = std::function<void(std::string_view chunk)>;

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the program. Fails with `exec: "name": executable file not found in $PATH` and the
  // like when it cannot be started.
  static Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec);

  pid_t pid() const { return pid_; }

  // Pumps the output into the callbacks until the program has ended and its pipes are closed
  // (or stay silent briefly after it ended), killing the group when the time-out passes or
  // `ctx` is done. Call once, from one thread; the callbacks run on that thread. Empty
  // callbacks keep the output in the result (up to the spec's limits).
  ProcessResult Wait(const Context& ctx = Context::Background(), OutputFn on_out = nullptr,
                     OutputFn on_err = nullptr);

  // Sends a signal to the whole process group; safe from any thread, harmless after exit.
  void Signal(int sig);

 private:
  Process() = default;
  ProcessSpec spec_;
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  std::atomic<bool> reaped_{false};
};

// Starts, waits and captures in one call.
Result<ProcessResult> RunProcess(const ProcessSpec& spec,
                                 const Context& ctx = Context::Background());

// Finds a program on PATH like a shell would; empty when not found.
std::string LookPath(std::string_view name);

}  // namespace vl
