// TCP connects of the SSH layer: every connection it opens itself goes through DialTCP, which
// applies the process's dial-control hook to the raw socket before connecting and reports
// failures the way callers classify them (time-out, unreachable, refused).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/net.h"

namespace vl::ssh {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// Given the network ("tcp4" or "tcp6"), the resolved address ("ip:port") and the socket that is
// about to connect; an error refuses the connection.
using DialControl =
    std::function<Result<void>(std::string_view network, std::string_view address, int fd)>;

// Installs the hook for every later connect of the layer; an empty function removes it.
void SetDialControl(DialControl control);

// What one connect may reach.
struct DialOptions {
  // The caller may not reach the panel's own machine: when the host resolves to an address of
  // this machine (IsThisMachineIP), nothing is connected.
  bool refuse_this_machine = false;
};

// Connects to "host:port" within `timeout` (none when zero or less), with the dial-control
// hook. Errors read like "dial tcp 10.0.0.1:22: i/o timeout". With refuse_this_machine, every
// resolved address is checked before the first connect, and a name with one address of this
// machine among them is refused as a whole: "dial tcp 127.0.0.1:22: refused: 127.0.0.1 is an
// address of this machine, which the caller may not reach".
Result<UniqueFd> DialTCP(const std::string& address, Duration timeout, DialOptions options = {});

// An error classified like DialTCP's, for dialers that stand in for it.
Error NewDialError(std::string text, bool timed_out);

// Classification of DialTCP's errors, also through any wrapping. A refusal of this machine
// (vl::IsThisMachineRefusal) is none of them: nothing was dialled.
using vl::IsThisMachineRefusal;
bool IsDialError(const Error& err);
bool IsDialTimeout(const Error& err);
// The text of the connect error itself inside `err`, or empty when there is none.
std::string DialErrorText(const Error& err);

}  // namespace vl::ssh
