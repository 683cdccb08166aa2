// TCP connects of the SSH layer: every connection it opens itself goes through DialTCP, which
// applies the process's dial-control hook to the raw socket before connecting and reports
// failures the way callers classify them (time-out, unreachable, refused).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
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
  // The reach of the work the connection is made for: unless it includes this machine
  // (Context::ReachesThisMachine), a host that resolves to an address of this machine
  // (IsThisMachineIP), or whose lookup gives no answer in time, is refused and nothing is
  // connected. The default carries no reach, so it refuses this machine.
  Context reach = Context::Background();
};

// Connects to "host:port" within `timeout` (none when zero or less; the lookup is given up on
// after it, or after 10 s), with the dial-control hook. Errors read like "dial tcp 10.0.0.1:22:
// i/o timeout". Every resolved address is checked against the reach before the first connect
// (vl::ResolveForDial), and a name with one address of this machine among them is refused as a
// whole: "dial tcp localhost:22: refused: 127.0.0.1 is an address of this machine, which the
// caller may not reach".
Result<UniqueFd> DialTCP(const std::string& address, Duration timeout, DialOptions options = {});

// The far end of a hop through a bastion, which the bastion dials: judged here as DialTCP judges
// its own connects, so that a target reached through a bastion is no way around them. A host that
// resolves (here) to an address of this machine is refused for a reach without it, as is one
// whose lookup gives no answer within `limit`; each address it resolves to is shown to the
// dial-control hook (with no socket: fd -1). A name this machine cannot resolve is left to the
// bastion.
Result<void> CheckHopTarget(const std::string& address, Duration limit, const Context& reach);

// An error classified like DialTCP's, for dialers that stand in for it.
Error NewDialError(std::string text, bool timed_out);

// Classification of DialTCP's errors, also through any wrapping. A refusal of this machine is
// none of them (nothing was dialled): it is the one refusal of every dialer, told apart with
// IsThisMachineRefusal of base/net.h.
using vl::IsThisMachineRefusal;
bool IsDialError(const Error& err);
bool IsDialTimeout(const Error& err);
// The text of the connect error itself inside `err`, or empty when there is none.
std::string DialErrorText(const Error& err);

}  // namespace vl::ssh
