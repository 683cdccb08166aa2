#include "ssh/agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "ssh/netdial.h"

namespace vl::ssh {

namespace {

constexpr unsigned char kRequestIdentities = 11;
constexpr unsigned char kIdentitiesAnswer = 12;
constexpr int kAgentTimeoutMs = 5000;  // an agent that hangs must not hold a connect forever

Result<void> WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write to agent", errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

Result<void> ReadFull(int fd, char* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kAgentTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Fail("read from agent: timed out");
    ssize_t got = ::read(fd, buf + off, n - off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read from agent", errno));
    }
    if (got == 0) return Fail("read from agent: unexpected end of stream");
    off += static_cast<size_t>(got);
  }
  return Ok();
}

uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

Result<int> AgentKeyCount(const std::string& socket_path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof sa.sun_path) return Fail("agent socket path too long");
  std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Error::FromErrno("agent socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(Error::FromErrno("dial unix " + socket_path, errno));
  }
  std::string req("\0\0\0\1", 4);
  req += static_cast<char>(kRequestIdentities);
  if (auto w = WriteAll(fd.get(), req); !w) return Fail(w.error());
  return ReadIdentitiesAnswer(
      [&](char* buf, size_t n) -> Result<void> { return ReadFull(fd.get(), buf, n); });
}

Result<int> ReadIdentitiesAnswer(const AgentReadFull& read_full) {
  char head[4];
  if (auto r = read_full(head, 4); !r) return Fail(r.error());
  uint32_t len = Be32(head);
  if (len < 5 || len > 256 * 1024) return Fail(Sprintf("agent: bad answer length %d", len));
  std::string body(len, '\0');
  if (auto r = read_full(body.data(), len); !r) return Fail(r.error());
  if (static_cast<unsigned char>(body[0]) != kIdentitiesAnswer) {
    return Fail(Sprintf("agent: unexpected answer type %d", static_cast<int>(body[0])));
  }
  return static_cast<int>(Be32(body.data() + 1));
}

}  // namespace vl::ssh
