// Long-lived uses of the pool: interactive shells with a pseudo-terminal, and output streams of
// long-running commands. Both take their sessions from the pool, so they share connections with
// every other use of the same target.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "ssh/client.h"
#include "ssh/io.h"

namespace vl::ssh {

class Channel;

// A running shell or command under a pseudo-terminal. Stdin may be written (and Resize called)
// from one task while another reads Stdout; Close may come from either.
class Shell {
 public:
  explicit Shell(std::shared_ptr<Channel> session);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Bytes written reach the terminal's input; Close gives the remote side end of file.
  std::unique_ptr<WriteCloser> Stdin;
  // The terminal's output: remote standard output and standard error together.
  std::unique_ptr<Reader> Stdout;

  // Changes the terminal size; sizes that are not positive are ignored.
  Result<void> Resize(int cols, int rows);
  // Blocks until the remote shell or command has ended; no error for exit status 0.
  Result<void> Wait();
  // Ends the shell; the pooled connection stays.
  Result<void> Close();

 private:
  std::shared_ptr<Channel> session_;
};

// Starts `command` (the login shell when empty) under an "xterm-256color" terminal of cols x rows
// (80 x 24 for sizes that are not positive).
Result<std::unique_ptr<Shell>> OpenShell(const Client& c, std::string_view command, int cols,
                                         int rows);

// A running command whose standard output and standard error arrive on Stdout in the order they
// came, ending when the command has ended. A reader that stops reading holds the command back.
class StreamSession {
 public:
  explicit StreamSession(std::shared_ptr<Channel> session);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  std::unique_ptr<Reader> Stdout;

  // Ends the command's session.
  Result<void> Close();

 private:
  std::shared_ptr<Channel> session_;
};

Result<std::unique_ptr<StreamSession>> OpenStream(const Client& c, std::string_view command);

}  // namespace vl::ssh
