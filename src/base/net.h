// Host and port text, IP addresses and CIDR ranges, and which addresses are this machine's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

struct sockaddr;

namespace vl {

// "host:port" / "[v6]:port" split like the usual network library: errors read
// "address x: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins, bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address; IPv4 is kept in its 4-byte form.
class IP {
 public:
  static std::optional<IP> Parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; nullopt for every other family.
  static std::optional<IP> FromSockaddr(const sockaddr* sa);
  bool Is4() const { return len_ == 4; }
  bool IsLoopback() const;
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsUnspecified() const;  // 0.0.0.0, ::
  bool IsLinkLocal() const;    // 169.254/16, fe80::/10
  std::string String() const;
  const uint8_t* bytes() const { return b_.data(); }
  int size() const { return len_; }
  // The IPv4 form of an IPv4-mapped IPv6 address, or itself.
  IP Unmap() const;
  bool operator==(const IP& o) const { return len_ == o.len_ && b_ == o.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  int len_ = 0;
};

class IPNet {
 public:
  // "10.0.0.0/8", "::1/128".
  static Result<IPNet> ParseCIDR(std::string_view text);
  // A single address as a /32 or /128 network.
  static IPNet Single(const IP& ip);
  bool Contains(const IP& ip) const;
  std::string String() const;

 private:
  IP ip_;
  int bits_ = 0;
};

// The addresses of this machine's network interfaces, read afresh (interfaces come and go);
// empty when they cannot be read.
std::vector<IP> InterfaceAddrs();

// Whether a connection to `ip` lands on this machine: a loopback or unspecified address, or an
// address of one of its interfaces (an IPv4-mapped address counts as its IPv4 form).
bool IsThisMachineIP(const IP& ip);

// The addresses `host` resolves to (the system resolver: hosts file, then DNS), given up on
// after `limit`, so that a dead resolver cannot hold the caller. A lookup that outlives its
// limit finishes in the background; while too many are left so, new ones fail at once.
Result<std::vector<IP>> LookupHost(std::string_view host, Duration limit);

// Whether work under `ctx` may connect to `ip`: an address of this machine (IsThisMachineIP)
// needs a context that reaches it (Context::ReachesThisMachine), and a context that carries no
// reach does not. The refusal reads "refused: 127.0.0.1 is an address of this machine, which the
// caller may not reach"; IsThisMachineRefusal tells it apart from a failed connection, since
// nothing was dialled.
Result<void> CheckDialReach(const Context& ctx, const IP& ip);

// The addresses to dial for `host` under `ctx`, each checked with CheckDialReach: a name with one
// address of this machine among its addresses is refused as a whole. For a context that may not
// reach this machine, a lookup that gives no answer within `limit` (or cannot be started) is
// refused too, since the name may lead here; with the reach it fails as LookupHost does. An IP
// literal is checked without a lookup.
Result<std::vector<IP>> ResolveForDial(const Context& ctx, std::string_view host, Duration limit);

// True when `err`, or any cause of it, is a refusal of CheckDialReach or ResolveForDial.
bool IsThisMachineRefusal(const Error& err);

}  // namespace vl
