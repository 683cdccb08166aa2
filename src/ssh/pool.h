// The SSH connection pool: authenticated connections shared by every command, shell, stream and
// forwarded TCP connection to a target with the same credentials.
//
// Connections are keyed by Client::Signature, opened on demand through connect (ssh/client.h),
// kept alive with keepalive requests and dropped when they fail; they are never closed for being
// idle. The pool adds no quoting and no time limit of its own; RunPooledContext and
// RunPooledTimeout bound a run for callers that need it. All functions are safe from any thread.
//
// The free functions use the process's shared pool (SharedPool), built once with the default
// options; tests that need other options make a Pool of their own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/io.h"

namespace vl::ssh {

class Channel;

// A command's kept standard output, with its failure (the output is kept then too).
struct RunResult {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Runs one command line on a pooled connection. Standard output is kept up to 8 MiB, standard
// error up to 64 KiB; a failure reads "remote command failed: %v (%s)".
RunResult RunPooled(const Client& c, std::string_view command);
// The same, ended when `ctx` is done: the remote command is sent KILL, its session closed, and
// the error is the context's.
RunResult RunPooledContext(const Context& ctx, const Client& c, std::string_view command);
// RunPooledContext with `input` as the command's standard input, closed after its last byte:
// what the command must not show in the host's process list travels here.
RunResult RunPooledInput(const Context& ctx, const Client& c, std::string_view command,
                         std::string_view input);
// The same with a time limit; a run that passes it fails with "timed out after %s".
RunResult RunPooledTimeout(const Client& c, std::string_view command, Duration limit);

// The pieces of one run, for callers that word its failure themselves.
struct RunParts {
  bool opened = false;             // a session was had; otherwise `error` says why and nothing ran
  bool stopped = false;            // the end of the context ended the run (`error` is its error)
  std::string output;              // standard output, up to 8 MiB
  std::string errors;              // standard error, up to 64 KiB
  std::optional<int> exit_status;  // as the command reported it
  std::optional<Error> error;      // the failure as it came, unwrapped
};
// RunPooledContext without wording the failure.
RunParts RunPooledParts(const Context& ctx, const Client& c, std::string_view command,
                        std::string_view input = {});

// Standard output goes to `out` as it arrives.
Result<void> StreamPooled(const Client& c, std::string_view command, Writer& out);
// `in` is the command's standard input; the end of `ctx` closes the session and its error is
// returned.
Result<void> StreamInPooledContext(const Context& ctx, const Client& c, std::string_view command,
                                   Reader& in);
Result<void> StreamInPooled(const Client& c, std::string_view command, Reader& in);

// A byte stream to host:port, opened by the SSH server as a direct TCP/IP channel.
Result<std::shared_ptr<Stream>> DialPooled(const Client& c, const std::string& address);

// A new session on a pooled connection (used by shells and streams).
Result<std::shared_ptr<Channel>> getSession(const Client& c,
                                            const Context& ctx = Context::Background());

// How many pooled connections serve the client's signature right now.
size_t PooledConnectionCount(const Client& c);

struct PoolOptions {
  // Limit of opening a session on a pooled connection; a connection that passes it is dropped.
  Duration session_open_limit = std::chrono::seconds(15);
};

// One table of connections. Destroying a pool closes the connections it still holds.
class Pool {
 public:
  explicit Pool(PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // getSession, RunPooledParts, DialPooled and PooledConnectionCount on this pool.
  Result<std::shared_ptr<Channel>> Session(const Client& c,
                                           const Context& ctx = Context::Background());
  RunParts Run(const Context& ctx, const Client& c, std::string_view command,
               std::string_view input = {});
  Result<std::shared_ptr<Stream>> Dial(const Client& c, const std::string& address);
  size_t Count(const Client& c);

 private:
  struct Table;
  PoolOptions options_;
  std::shared_ptr<Table> table_;
};

// The process's pool behind the free functions; it lives to the end of the process, like its
// connections' threads.
Pool& SharedPool();

}  // namespace vl::ssh
