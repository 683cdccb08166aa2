#include "platform/listen.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vl::platform {
namespace {

TEST(ListenError, NamesTheProcessHoldingThePort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto owner = PortOwner(port);
  EXPECT_EQ(owner.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(owner.name.empty());
  Error in_use = Error::FromErrno("listen tcp x: bind", EADDRINUSE);
  auto [text, known] = ExplainListenError("localhost:" + std::to_string(port), &in_use);
  EXPECT_TRUE(known);
  EXPECT_EQ(text, "Port " + std::to_string(port) + " is already in use by " + owner.name +
                      " (process " + std::to_string(::getpid()) + ").");
  ::close(fd);
}

TEST(ListenError, UnexplainedCases) {
  Error in_use = Error::FromErrno("bind", EADDRINUSE);
  EXPECT_EQ(ExplainListenError("localhost", &in_use).first, "");
  EXPECT_EQ(ExplainListenError("localhost:0", &in_use).first, "");
  EXPECT_EQ(ExplainListenError("localhost:8099", nullptr).first, "");
  Error other("something else");
  EXPECT_EQ(ExplainListenError("localhost:8099", &other).first, "");
  Error denied = Error::FromErrno("bind", EACCES);
  auto [text, known] = ExplainListenError("localhost:80", &denied);
  EXPECT_FALSE(known);
  EXPECT_NE(text.find("Port 80"), std::string::npos);
}

}  // namespace
}  // namespace vl::platform
