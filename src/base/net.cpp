#include "base/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace vl {

// The last colon marks the port. "[::1]:80" has its bracket at 4 and its last colon at 5, which
// gives "::1" and "80". Neither part is checked further: ":80" gives an empty host and "h:" an
// empty port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](const char* why) { return Fail(Sprintf("address %s: %s", std::string(hp), why)); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host, port;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    if (hp[end + 1] != ':') {
      return err(end + 1 == colon ? "missing port in address" : "missing port in address");
    }
    // In "[::1]:80:90" the bracket ends at 4 but the last colon is at 8, so more than a port
    // follows.
    if (end + 1 != colon) return err("too many colons in address");
    host = hp.substr(1, end - 1);
    port = hp.substr(colon + 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
    port = hp.substr(colon + 1);
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton reads to the first NUL: a text holding one would parse as its first part.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  // A zone ("fe80::1%eth0") is not part of the address, and only an IPv6 address has one: a
  // name without spaces, brackets, slashes or another '%'.
  bool zoned = false;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    std::string_view zone = text.substr(pct + 1);
    if (zone.empty() || zone.find_first_of("%[]/ \t\r\n") != std::string_view::npos)
      return std::nullopt;
    s.resize(pct);
    zoned = true;
  }
  IP ip;
  if (!zoned && ::inet_pton(AF_INET, s.c_str(), ip.b_.data()) == 1) {
    ip.len_ = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.b_.data()) == 1) {
    ip.len_ = 16;
    return ip;
  }
  return std::nullopt;
}

std::optional<IP> IP::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IP ip;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.b_.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    ip.len_ = 4;
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.b_.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    ip.len_ = 16;
    return ip;
  }
  return std::nullopt;
}

IP IP::Unmap() const {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len_ == 16 && std::memcmp(b_.data(), prefix, 12) == 0) {
    // Built from a fresh value so that the 12 unused bytes are zero: operator== compares all 16.
    IP v4;
    std::memcpy(v4.b_.data(), b_.data() + 12, 4);
    v4.len_ = 4;
    return v4;
  }
  return *this;
}

bool IP::IsLoopback() const {
  IP u = Unmap();
  if (u.len_ == 4) return u.b_[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return u.len_ == 16 && std::memcmp(u.b_.data(), one, 16) == 0;
}

bool IP::IsPrivate() const {
  IP u = Unmap();
  if (u.len_ == 4) {
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match (31 is
    // 0x1f) and 172.32 (0x20) does not.
    return u.b_[0] == 10 || (u.b_[0] == 172 && (u.b_[1] & 0xf0) == 16) ||
           (u.b_[0] == 192 && u.b_[1] == 168);
  }
  return u.len_ == 16 && (u.b_[0] & 0xfe) == 0xfc;
}

bool IP::IsUnspecified() const {
  IP u = Unmap();
  for (int i = 0; i < u.len_; i++) {
    if (u.b_[i] != 0) return false;
  }
  // An address that was never set has length 0 and skips the loop; it does not count as
  // unspecified.
  return u.len_ > 0;
}

bool IP::IsLinkLocal() const {
  IP u = Unmap();
  if (u.len_ == 4) return u.b_[0] == 169 && u.b_[1] == 254;
  return u.len_ == 16 && u.b_[0] == 0xfe && (u.b_[1] & 0xc0) == 0x80;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  IP u = Unmap();
  if (u.len_ == 4) {
    ::inet_ntop(AF_INET, u.b_.data(), buf, sizeof buf);
  } else if (u.len_ == 16) {
    ::inet_ntop(AF_INET6, u.b_.data(), buf, sizeof buf);
  } else {
    return "<nil>";
  }
  return buf;
}

Result<IPNet> IPNet::ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return Fail(Sprintf("invalid CIDR address: %s", std::string(text)));
  }
  auto ip = IP::Parse(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  int n = 0;
  bool ok = ip.has_value() && !bits.empty() && bits.size() <= 3;
  for (char c : bits) {
    if (c < '0' || c > '9') ok = false;
    n = n * 10 + (c - '0');
  }
  if (ok) {
    IP u = ip->Unmap();
    int max = u.Is4() ? 32 : 128;
    if (n > max) ok = false;
    if (ok) {
      IPNet net;
      net.ip_ = u;
      net.bits_ = n;
      return net;
    }
  }
  return Fail(Sprintf("invalid CIDR address: %s", std::string(text)));
}

IPNet IPNet::Single(const IP& ip) {
  IPNet net;
  net.ip_ = ip.Unmap();
  net.bits_ = net.ip_.Is4() ? 32 : 128;
  return net;
}

bool IPNet::Contains(const IP& candidate) const {
  IP ip = candidate.Unmap();
  if (ip.size() != ip_.size()) return false;
  int full = bits_ / 8, rest = bits_ % 8;
  if (std::memcmp(ip.bytes(), ip_.bytes(), full) != 0) return false;
  // Must come before the masked compare: for a /128, full is 16, one past the last byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes()[full] & mask) == (ip_.bytes()[full] & mask);
}

std::string IPNet::String() const { return ip_.String() + "/" + std::to_string(bits_); }

std::vector<IP> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IP> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface entry can have a null address or one of another family; FromSockaddr gives
    // nullopt for both.
    if (auto ip = IP::FromSockaddr(a->ifa_addr)) out.push_back(ip->Unmap());
  }
  ::freeifaddrs(list);
  return out;
}

bool IsThisMachineIP(const IP& ip) {
  if (ip.size() == 0) return false;
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  const IP plain = ip.Unmap();
  for (const IP& own : InterfaceAddrs()) {
    if (own == plain) return true;
  }
  return false;
}

namespace {

// Lookups past their limit that have not returned yet.
constexpr int kMaxLingering = 16;
// Raised by a caller that gives up and lowered by the lookup's thread when it ends after all.
std::atomic<int> g_lingering{0};

// Shared by the caller and the resolver thread, with `mu` guarding every field. Whichever side
// locks first settles the outcome: once `done` is set the caller takes the result, and once
// `abandoned` is set the thread has a count to give back.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  std::vector<IP> ips;
};

}  // namespace

Result<std::vector<IP>> LookupHost(std::string_view host, Duration limit) {
  const std::string name(host);
  if (name.empty() || name.find('\0') != std::string::npos) {
    return Fail(Sprintf("lookup %s: no such host", name));
  }
  if (g_lingering.load() >= kMaxLingering) {
    return Fail(Sprintf("lookup %s: too many earlier lookups have not returned", name));
  }
  // getaddrinfo cannot be interrupted: it runs on a thread of its own, which the caller stops
  // waiting for at the limit. The thread is detached because joining it would wait for the
  // resolver after all; it owns its state through `pending`, and kMaxLingering bounds how many
  // such threads may outlive their callers.
  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    std::vector<IP> ips;
    for (const addrinfo* ai = rc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
      if (auto ip = IP::FromSockaddr(ai->ai_addr)) ips.push_back(*ip);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    // Locked only after the resolver has returned. Held any earlier, it would keep the caller from
    // waking at its limit, since wait_for has to take the mutex again.
    std::lock_guard lock(pending->mu);
    pending->rc = rc;
    pending->ips = std::move(ips);
    pending->done = true;
    if (pending->abandoned) g_lingering.fetch_sub(1);
    pending->cv.notify_all();
  }).detach();

  std::unique_lock lock(pending->mu);
  if (!pending->cv.wait_for(lock, limit, [&] { return pending->done; })) {
    // The lock is still held here, so the thread cannot reach its decrement between the flag and
    // the increment.
    pending->abandoned = true;
    g_lingering.fetch_add(1);
    return Fail(Sprintf("lookup %s: no answer within %s", name, FormatDuration(limit)));
  }
  if (pending->rc != 0) {
    const int rc = pending->rc;
    // ResolveForDial recognises a missing name by the ending ": no such host"; a change of this
    // wording has to be made there too.
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : ::gai_strerror(rc);
    return Fail(Sprintf("lookup %s: %s", name, why));
  }
  if (pending->ips.empty()) return Fail(Sprintf("lookup %s: no such host", name));
  return std::move(pending->ips);
}

namespace {

// Made once and never destroyed, so it can still be read while static objects are torn down at
// exit.
const Error& ThisMachineRefused() {
  static const Error* e = new Error(Error::Sentinel("address of this machine"));
  return *e;
}

Error Refusal(std::string text) { return Error::WithCause(std::move(text), ThisMachineRefused()); }

}  // namespace

Result<void> CheckDialReach(const Context& ctx, const IP& ip) {
  // A context with the reach is let through first, which spares it the read of the interfaces.
  if (ctx.ReachesThisMachine() || !IsThisMachineIP(ip)) return {};
  return Fail(Refusal(Sprintf(
      "refused: %s is an address of this machine, which the caller may not reach", ip.String())));
}

Result<std::vector<IP>> ResolveForDial(const Context& ctx, std::string_view host, Duration limit) {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::vector<IP> ips;
  if (auto literal = IP::Parse(h)) {
    ips.push_back(*literal);
  } else {
    auto looked = LookupHost(h, limit);
    if (!looked) {
      if (ctx.ReachesThisMachine()) return Fail(looked.error());
      // The system resolver also reads short and numeric IPv4 forms ("127.1", "2130706433"), so a
      // name that did not resolve (in time) may still be one of this machine's.
      const std::string text = looked.error().message();
      // A definite "no such host" stays an ordinary lookup error. Other failures, such as a
      // time-out, too many lingering lookups or a resolver error, leave open where the name leads
      // and become refusals.
      if (text.ends_with(": no such host")) return Fail(looked.error());
      return Fail(
          Refusal(Sprintf("refused: %s did not resolve in time, and it may lead to this "
                          "machine, which the caller may not reach: %s",
                          std::string(h), text)));
    }
    ips = std::move(*looked);
  }
  for (const IP& ip : ips) {
    if (auto ok = CheckDialReach(ctx, ip); !ok) return Fail(ok.error());
  }
  // The caller gets the very addresses that were checked. Resolving the name a second time before
  // dialling could give different ones.
  return ips;
}

bool IsThisMachineRefusal(const Error& err) { return err.Is(ThisMachineRefused()); }

}  // namespace vl
