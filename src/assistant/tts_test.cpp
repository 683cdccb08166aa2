// Reading speech answers: error details, key scrubbing, and a body that breaks off.
#include "assistant/tts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vl::assistant {
namespace {

TEST(SpeechErrorText, Shapes) {
  struct {
    std::string body, want;
  } cases[] = {
      {R"({"error":{"message":"Incorrect key","type":"x"}})", "Incorrect key"},
      {R"({"error":{"message":""},"detail":"Not Found"})", "Not Found"},
      {R"({"error":"quota exceeded","detail":"ignored"})", "quota exceeded"},
      {R"({"detail":"Method Not Allowed"})", "Method Not Allowed"},
      {R"({"detail":{"loc":["body"]}})", R"({"detail":{"loc":["body"]}})"},
      {"  upstream\n  timed out \n", "upstream timed out"},
      {"", "no detail"},
      {" \n\t", "no detail"},
      {"\xc2\x85", "no detail"},  // a next-line character alone
      {std::string(400, 'x'), std::string(299, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(speechErrorText(c.body), c.want) << c.body;
}

TEST(ScrubKey, HidesTheKeyAndKeyLikeTokens) {
  struct {
    std::string text, key, want;
  } cases[] = {
      {"bad key my-own-secret here", " my-own-secret ", "bad key [REDACTED] here"},
      {"Incorrect API key provided: sk-proj-Ab_12.x*Z9.", "",
       "Incorrect API key provided: [REDACTED]"},
      {"keys rk-live-123456 and pk-test-abcdef", "", "keys [REDACTED] and [REDACTED]"},
      // Too short, glued to a word, or another prefix: left alone.
      {"sk-abc task-1234567 xsk-1234567 ak-1234567", "",
       "sk-abc task-1234567 xsk-1234567 ak-1234567"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubKey(c.text, c.key), c.want) << c.text;
}

// A server that promises a long audio body, sends a little of it and hangs up.
class BreakingServer {
 public:
  BreakingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 100000\r\n\r\nID3";
      (void)::write(c, head.data(), head.size());
      ::close(c);
    });
  }
  ~BreakingServer() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(FetchSpeech, ABrokenBodyIsAReadFailureWithoutTheKey) {
  BreakingServer srv;
  const std::string key = "sk-proj-secret-0001";
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/audio/speech?k=" + key;
  auto got = fetchSpeech(Client(std::chrono::seconds(5)), req, "openai", key);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("openai speech: reading the answer: "))
      << got.error().message();
  EXPECT_EQ(got.error().message().find(key), std::string::npos) << got.error().message();
}

TEST(NewSpeaker, BrowserSettingsAreRefused) {
  VoiceConfig v;
  v.Enabled = true;
  v.TTS = "openai";
  auto s = NewSpeaker("", std::chrono::seconds(1), v.withDefaults());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrSpeechByBrowser));
  auto piper = NewSpeaker("", std::chrono::seconds(1), [] {
    VoiceConfig p;
    p.Enabled = true;
    p.TTS = "piper";
    return p.withDefaults();
  }());
  ASSERT_TRUE(piper);
  EXPECT_EQ((*piper)->Name(), "piper");
}

}  // namespace
}  // namespace vl::assistant
