// One authenticated SSH connection and the thread that owns its I/O.
//
// A libssh session is not thread-safe, so every call on it runs on the connection's own I/O
// thread; callers post work there and wait for the answer. Channels (sessions for commands and
// shells, direct TCP/IP channels) are multiplexed on the connection and used by independent
// callers at once. Incoming data is read from the library only while the caller's queue has
// room, so a caller that stops reading holds the remote side back through the channel window.
#pragma once

#include <libssh/libssh.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "ssh/io.h"

namespace vl::ssh {

class Connection;
struct ChannelCore;
struct ConnectionCore;

// Receives output on the connection's I/O thread; it must not block.
using SinkFn = std::function<void(std::string_view)>;

// One channel. Safe to use from any thread; the library handle behind it is touched only by the
// connection's I/O thread. Closing it never closes the connection.
class Channel final : public Stream {
 public:
  Channel(std::shared_ptr<ConnectionCore> conn, std::shared_ptr<ChannelCore> core);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Where incoming data goes; set before the command starts. By default standard output is
  // queued for Read and standard error is dropped.
  void SetStdoutSink(SinkFn sink);
  void SetStderrSink(SinkFn sink);
  // Standard error joins standard output in the Read queue, each piece whole.
  void MergeStderr();
  void DiscardStdout();

  Result<void> RequestPty(const std::string& term, int cols, int rows);
  Result<void> WindowChange(int cols, int rows);
  // Starts the command; waits for the server's answer until `ctx` is done (then its error).
  Result<void> Exec(const std::string& command, const Context& ctx = Context::Background());
  Result<void> StartShell();
  // Asks the remote side to send a signal ("TERM", "KILL") to the command; no answer awaited.
  Result<void> Signal(const std::string& name);

  // Standard output (or the merged stream); 0 once the remote side has ended it.
  Result<size_t> Read(char* buf, size_t n) override;
  // Queues the bytes; blocks while a window's worth is already waiting.
  Result<void> Write(std::string_view data) override;
  // End of input for the remote side, after everything written so far.
  Result<void> CloseWrite() override;
  void Close() override;

  // Blocks until the remote side closed the channel and its output was delivered, or the
  // connection ended, or `ctx` is done (then the context's error). The result is the command's
  // exit: no error for status 0.
  Result<void> Wait(const Context& ctx = Context::Background());
  // The exit status the remote side reported so far (none for a signal or a broken session).
  std::optional<int> ExitStatus() const;

 private:
  Result<void> Request(std::function<int(ssh_channel)> fn,
                       const Context& ctx = Context::Background());

  std::shared_ptr<ConnectionCore> conn_;
  std::shared_ptr<ChannelCore> core_;
};

// The error of a session open that passed its limit (Connection::OpenSession).
const Error& SessionOpenTimedOut();
// The identity of errors caused by the connection's end (closed, or broken underneath).
const Error& ConnectionLost();

class Connection {
 public:
  // Takes an authenticated session (with its socket) and starts the I/O thread. `name` appears
  // in errors.
  static std::shared_ptr<Connection> Start(ssh_session session, std::string name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a session channel. A positive `limit` bounds the wait with the error
  // "ssh: timed out opening a session"; the late channel is closed when it comes. `ctx` bounds
  // it too (then its error).
  Result<std::shared_ptr<Channel>> OpenSession(Duration limit = Duration::zero(),
                                               const Context& ctx = Context::Background());
  // Opens a direct TCP/IP channel from the server to host:port.
  Result<std::shared_ptr<Channel>> OpenDirectTCPIP(const std::string& host, int port);

  // Ends the connection; returns at once. Repeatable, from any thread.
  void Close();
  bool Ended() const;
  // Blocks until the connection has ended.
  void Wait() const;
  // Runs `fn` once the connection has ended: on the I/O thread as its last act, or at once on
  // this thread when it already has.
  void OnEnd(std::function<void()> fn);

  // Seconds between keepalive requests of every later connection (tests shorten it).
  static void SetKeepaliveInterval(Duration d);

 private:
  explicit Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace vl::ssh
