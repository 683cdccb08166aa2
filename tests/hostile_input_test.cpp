// What a peer declares never sets what the panel allocates, with the panel started as a process:
// CBOR counts in a passkey sign-in before anyone is signed in, a YAML import whose scalar the
// library used to lose, and reply headers of database servers (tiny loopback fakes that answer
// the hostile bytes). Each answer is a clean error, the panel keeps serving, and its peak memory
// (VmHWM) stays within a bound of where it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "auth/user_store.h"
#include "auth/webauthn_testing.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr int64_t kMiB = 1024;  // VmHWM is in KiB

// The panel as a process until the object goes, its data folder prepared by `prepare` first.
class Panel : public testing::PanelProcess {
 public:
  explicit Panel(const std::function<void(const std::string& data)>& prepare = nullptr)
      : PanelProcess(VL_PANEL_BINARY, {testing::SmallQuarantine()}, prepare, 170s) {}
  bool Serving() {
    auto r = http::Get(vl::Context::SystemReach(), URL("/api/ping"), 5s);
    return r && r->status == 200;
  }
  // The peak resident size so far, in KiB (0 when it cannot be read).
  int64_t PeakKiB() const {
    auto status = ReadFile("/proc/" + std::to_string(pid()) + "/status");
    if (!status) return 0;
    for (std::string_view line : Split(*status, "\n")) {
      if (!line.starts_with("VmHWM:")) continue;
      std::string_view v = TrimSpace(line.substr(6));
      return ParseNumber<int64_t>(TrimSpace(v.substr(0, v.find(' ')))).value_or(0);
    }
    return 0;
  }

  http::ClientResponse Post(std::string_view path, std::string body, std::string cookie = "",
                            std::string type = "application/json") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = URL(path);
    req.body = std::move(body);
    req.header.Set("Content-Type", type);
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    req.no_proxy = true;
    req.timeout = 60s;
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : http::ClientResponse{};
  }
};

std::string ErrorOf(const http::ClientResponse& r) {
  auto v = json::Parse(r.body);
  if (!v || !v->is_object() || !v->as_object().contains("error")) return "";
  return std::string(v->at("error").as_string());
}

// A loopback server whose every connection is handed to `serve` on a thread of its own (the
// connection closes when it returns).
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

bool ReadExact(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One line up to CR LF, without it.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n' && !line.empty() && line.back() == '\r') {
      line.pop_back();
      return true;
    }
    line.push_back(c);
  }
  return false;
}

// The next command a Redis client sends (an array of bulk strings), or empty at the end.
std::vector<std::string> ReadRedisCommand(int fd) {
  std::string line;
  if (!ReadLine(fd, line) || !line.starts_with("*")) return {};
  int n = ParseNumber<int>(line.substr(1)).value_or(0);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) {
    if (!ReadLine(fd, line) || !line.starts_with("$")) return {};
    size_t len = ParseNumber<size_t>(line.substr(1)).value_or(0);
    std::string arg;
    if (!ReadExact(fd, arg, len + 2)) return {};
    args.push_back(arg.substr(0, len));
  }
  return args;
}

// Passkey sign-in: authenticator data whose extensions declare millions of CBOR items in a few
// bytes is refused before the decoder allocates for them.
TEST(HostileInput, PasskeyExtensionsDeclaringHugeCountsCostNothing) {
  auth::webauthn::testing::SoftAuthenticator key(auth::webauthn::kES256);
  Panel panel([&](const std::string& data) {
    auto users = auth::LoadUserStore(data + "/config/users.json");
    ASSERT_TRUE(users) << users.error().message();
    auto role = auth::ParseRole("admin");
    ASSERT_TRUE(role);
    ASSERT_TRUE((*users)->Set("ada", "correct horse battery staple", *role));
    ASSERT_TRUE((*users)->GetWebAuthnUser("ada"));
    auth::Credential cred;
    cred.ID = key.id;
    cred.PublicKey = key.CoseKey();
    cred.AttestationType = "none";
    cred.Flags.UserPresent = true;
    ASSERT_TRUE((*users)->AddPasskey("ada", "key", &cred));
  });
  ASSERT_TRUE(panel.Serving()) << panel.Output();

  // One sign-in with the given extensions: begin for "ada", then the signed assertion.
  auto signIn = [&](const std::string& extensions) {
    auto begun = panel.Post("/api/webauthn/login/begin", R"({"username":"ada"})");
    EXPECT_EQ(begun.status, 200) << begun.body;
    std::string cookie;
    for (const auto& line : begun.header.Values("Set-Cookie")) {
      if (line.starts_with("vl_webauthn=")) cookie = line.substr(0, line.find(';'));
    }
    auto options = json::Parse(begun.body);
    if (!options) return http::ClientResponse{};
    auth::webauthn::testing::Ceremony c;
    c.challenge = std::string(options->at("publicKey").at("challenge").as_string());
    c.origin = panel.Origin();
    c.rp_id = "127.0.0.1";
    c.flags = auth::webauthn::testing::kUP | auth::webauthn::testing::kUV | 0x80;
    c.extensions = extensions;
    return panel.Post("/api/webauthn/login/finish", key.Assert(c), cookie);
  };

  // A well-formed but unexpected extension map first, so that the route's own memory is in the
  // baseline.
  auto warm = signIn(
      "\xa1\x63"
      "abc\x01"s);
  EXPECT_GE(warm.status, 200) << warm.body;
  const int64_t before = panel.PeakKiB();
  ASSERT_GT(before, 0);
  const std::string hostile[] = {
      "\x9a\x01\x00\x00\x00"s,  // an array of 2^24 items in five bytes
      "\x9a\xff\xff\xff\xff"s,  // 2^32 - 1
      "\x83\x9a\x00\x80\x00\x00\x9a\x00\x80\x00\x00\x9a\x00\x80\x00\x00"s,  // three nested
  };
  for (const std::string& ext : hostile) {
    auto r = signIn(ext);
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_LT(r.status, 500) << r.body;
    EXPECT_FALSE(ErrorOf(r).empty()) << r.body;
  }
  EXPECT_LT(panel.PeakKiB() - before, 24 * kMiB) << "before " << before << " KiB";
  EXPECT_TRUE(panel.Serving());
}

// Ten imports of a 1 MiB single-quoted scalar full of escaped quotes leak nothing.
TEST(HostileInput, EscapedQuoteYAMLImportsDoNotGrowThePanel) {
  Panel panel;
  ASSERT_TRUE(panel.Serving()) << panel.Output();
  std::string scalar;
  while (scalar.size() < (1u << 20)) scalar += "''''''''''ab";  // five escaped quotes a run
  const std::string doc = "openapi: 3.0.0\ninfo:\n  title: '" + scalar +
                          "'\n  version: '1'\npaths:\n  /x:\n    get: {}\n";
  auto first = panel.Post("/api/apiclient/import", doc, "", "application/yaml");
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
  const int64_t before = panel.PeakKiB();
  for (int i = 0; i < 10; ++i) {
    auto r = panel.Post("/api/apiclient/import", doc, "", "application/yaml");
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  }
  EXPECT_LT(panel.PeakKiB() - before, 40 * kMiB) << "before " << before << " KiB";
  EXPECT_TRUE(panel.Serving());
}

// A hundred imports of a YAML document whose block scalar libfyaml's own text of it lost memory
// for (128 KiB a parse for this one, more-indented blank lines after its text): the panel's
// memory stays within a few MiB of where it started. A hundred imports before the count let the
// workers' caches and the sanitizer's quarantine fill, which take some 12 MiB and then stay.
TEST(HostileInput, BlockScalarYAMLImportsDoNotGrowThePanel) {
  Panel panel;
  ASSERT_TRUE(panel.Serving()) << panel.Output();
  std::string doc = " |\n x\n";
  for (int i = 0; i < 2000; ++i) doc += i % 2 ? "  \r" : "  \n";
  doc += "  ";
  auto first = panel.Post("/api/apiclient/import", doc, "", "application/yaml");
  ASSERT_EQ(first.status, 400) << first.body.substr(0, 300);
  EXPECT_NE(first.body.find("Failed to parse YAML/JSON: the document is not a mapping"),
            std::string::npos)
      << first.body;
  for (int i = 0; i < 100; ++i) panel.Post("/api/apiclient/import", doc, "", "application/yaml");
  const int64_t before = panel.PeakKiB();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 100; ++i) {
    auto r = panel.Post("/api/apiclient/import", doc, "", "application/yaml");
    EXPECT_EQ(r.status, first.status) << r.body.substr(0, 300);
  }
  EXPECT_LT(panel.PeakKiB() - before, 4 * kMiB) << "before " << before << " KiB";
  EXPECT_TRUE(panel.Serving());
}

// Opens a database session on the panel and runs `query` in it; gives the answer that failed
// (the open's, or the query's) and whether the open succeeded.
std::pair<http::ClientResponse, bool> OpenAndQuery(Panel& panel, const std::string& type,
                                                   const std::string& dsn,
                                                   const std::string& query) {
  auto open =
      panel.Post("/api/dbclient/sessions", json::Write(json::Object{{"type", type}, {"dsn", dsn}}));
  if (open.status != 200) return {open, false};
  auto v = json::Parse(TrimSpace(open.body));
  EXPECT_TRUE(v && v->is_object()) << open.body;
  if (!v || !v->is_object()) return {open, false};
  std::string id(v->at("id").as_string());
  auto r = panel.Post("/api/dbclient/sessions/" + id + "/query",
                      json::Write(json::Object{{"query", query}}));
  return {r, true};
}

// A Redis server whose reply headers claim millions or billions of elements: the reader grows
// arrays as elements arrive, so the claim costs nothing and the request ends in an error.
TEST(HostileInput, RedisReplyClaimsCostNothing) {
  Panel panel;
  ASSERT_TRUE(panel.Serving()) << panel.Output();
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"nested claim of four million", "*1\r\n*4000000\r\n"},
      {"claim of two billion", "*2000000000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PING answered; the query gets the hostile header, then the connection ends.
    FakeServer redis([&](int fd) {
      for (;;) {
        auto cmd = ReadRedisCommand(fd);
        if (cmd.empty()) return;
        std::string name = ToUpper(cmd[0]);
        if (name == "LRANGE") {
          SendAll(fd, c.reply);
          return;
        }
        SendAll(fd, name == "PING" ? "+PONG\r\n" : "+OK\r\n");
      }
    });
    const int64_t before = panel.PeakKiB();
    auto [r, opened] = OpenAndQuery(
        panel, "redis", "redis://127.0.0.1:" + std::to_string(redis.port()), "LRANGE big 0 -1");
    EXPECT_TRUE(opened) << r.body;
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_FALSE(ErrorOf(r).empty()) << r.body;
    EXPECT_LT(panel.PeakKiB() - before, 64 * kMiB) << "before " << before << " KiB";
    EXPECT_TRUE(panel.Serving());
  }
}

// A Cassandra server whose rows results have no columns and claim 2^24 rows in a few bytes:
// the row-count bound holds whatever the column count.
TEST(HostileInput, CassandraRowsOfNoColumnsAreBounded) {
  Panel panel;
  ASSERT_TRUE(panel.Serving()) << panel.Output();
  auto frame = [](std::string_view head, uint8_t opcode, std::string_view body) {
    std::string f;
    f.push_back('\x84');
    f.push_back('\0');
    f.append(head.substr(2, 2));  // the request's stream
    f.push_back(static_cast<char>(opcode));
    for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((body.size() >> shift) & 0xff));
    return f + std::string(body);
  };
  // Rows, global table spec "k"."t", 0 columns, 2^24 rows and nothing after.
  const std::string rows = "\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x00"s +
                           "\x00\x01k\x00\x01t"s + "\x01\x00\x00\x00"s;
  FakeServer cassandra([&](int fd) {
    for (;;) {
      std::string head, body;
      if (!ReadExact(fd, head, 9)) return;
      size_t len = 0;
      for (int i = 5; i < 9; ++i) len = (len << 8) | static_cast<uint8_t>(head[i]);
      if (!ReadExact(fd, body, len)) return;
      switch (static_cast<uint8_t>(head[4])) {
        case 0x05:  // OPTIONS: SUPPORTED, an empty multimap
          SendAll(fd, frame(head, 0x06, "\x00\x00"s));
          break;
        case 0x01:  // STARTUP: READY
          SendAll(fd, frame(head, 0x02, ""));
          break;
        default:  // every query: the hostile rows
          SendAll(fd, frame(head, 0x08, rows));
      }
    }
  });
  const int64_t before = panel.PeakKiB();
  auto [r, opened] =
      OpenAndQuery(panel, "cassandra", "cassandra://127.0.0.1:" + std::to_string(cassandra.port()),
                   "SELECT * FROM k.t");
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_NE(ErrorOf(r).find("row count"), std::string::npos) << r.body;
  EXPECT_LT(panel.PeakKiB() - before, 64 * kMiB) << "before " << before << " KiB";
  EXPECT_TRUE(panel.Serving());
}

}  // namespace
}  // namespace vl
