/*
 * Opens interactive shells and output streams on channels taken from the connection pool. Each
 * open function gets a channel, sets it up, starts the command and hands the channel to a Shell or
 * StreamSession; a failed step after the channel was obtained closes it before the error is
 * returned. The reader and writer objects share ownership of that channel with the session object,
 * whose destructor closes it.
 */
#include "ssh/interactive.h"

#include "base/format.h"
#include "ssh/connection.h"
#include "ssh/pool.h"

namespace vl::ssh {

namespace {

constexpr const char* kTermType = "xterm-256color";

class ChannelInput : public WriteCloser {
 public:
  explicit ChannelInput(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Result<void> Write(std::string_view data) override { return ch_->Write(data); }
  // Closes only the sending direction, so remaining output can still be read.
  Result<void> Close() override { return ch_->CloseWrite(); }

 private:
  std::shared_ptr<Channel> ch_;
};

class ChannelOutput : public Reader {
 public:
  explicit ChannelOutput(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Result<size_t> Read(char* buf, size_t n) override { return ch_->Read(buf, n); }

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace

Shell::Shell(std::shared_ptr<Channel> session)
    : Stdin(std::make_unique<ChannelInput>(session)),
      Stdout(std::make_unique<ChannelOutput>(session)),
      session_(std::move(session)) {}

// Also runs after an explicit Close, so the channel must accept being closed twice.
Shell::~Shell() { session_->Close(); }

Result<void> Shell::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return Ok();
  return session_->WindowChange(cols, rows);
}

Result<void> Shell::Wait() { return session_->Wait(); }

Result<void> Shell::Close() {
  (void)session_->CloseWrite();
  session_->Close();
  return Ok();
}

Result<std::unique_ptr<Shell>> OpenShell(const Client& c, std::string_view command, int cols,
                                         int rows) {
  auto s = getSession(c);
  if (!s) return Fail(Errorf("failed to open session: %w", s.error()));
  std::shared_ptr<Channel> ch = *s;
  // The terminal must be requested before the shell starts. Each size falls back on its own: 120 x
  // 0 becomes 120 x 24.
  if (auto pty = ch->RequestPty(kTermType, cols > 0 ? cols : 80, rows > 0 ? rows : 24); !pty) {
    ch->Close();
    return Fail(Errorf("pty request failed: %w", pty.error()));
  }
  auto started = command.empty() ? ch->StartShell() : ch->Exec(std::string(command));
  if (!started) {
    ch->Close();
    return Fail(Errorf("failed to start shell: %w", started.error()));
  }
  return std::make_unique<Shell>(ch);
}

StreamSession::StreamSession(std::shared_ptr<Channel> session)
    : Stdout(std::make_unique<ChannelOutput>(session)), session_(std::move(session)) {}

StreamSession::~StreamSession() { session_->Close(); }

Result<void> StreamSession::Close() {
  session_->Close();
  return Ok();
}

Result<std::unique_ptr<StreamSession>> OpenStream(const Client& c, std::string_view command) {
  auto s = getSession(c);
  if (!s) return Fail(Errorf("failed to open session: %w", s.error()));
  std::shared_ptr<Channel> ch = *s;
  // Set before Exec so that the command's first error output is already merged.
  ch->MergeStderr();
  if (auto started = ch->Exec(std::string(command)); !started) {
    ch->Close();
    return Fail(Errorf("failed to start stream: %w", started.error()));
  }
  return std::make_unique<StreamSession>(ch);
}

}  // namespace vl::ssh
