// The serving core as a process, under hostile and unlucky conditions: many clients that send
// the sign-in routes' bodies a byte at a time, escaped separators against every prefix the gate
// guards, and a configuration folder the panel cannot open files in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "panel_port.h"
#include "panel_process.h"
#include "pg/pg_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A panel process until the object goes: started with `env`, its data folder prepared by
// `prepare` first.
using Panel = testing::PanelProcess;

std::string HostHeader(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A connection from the loopback address 127.0.0.<host> that has sent `data`; -1 on failure.
int Connect(int port, int host, std::string_view data) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host - 1));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  return fd;
}

// One exchange on a fresh connection: what came back until the server closed or 10 s passed.
std::string Exchange(int port, std::string_view data) {
  int fd = Connect(port, 1, data);
  if (fd < 0) return "connect failed";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// ---- Slow bodies --------------------------------------------------------------------------

// More slow senders than the server has worker threads (256 at most), spread over loopback
// addresses so that each address stays below its cap on connections mid-body.
constexpr int kSlowClients = 2000;
constexpr int kAddresses = 50;

// kSlowClients connections send the header of `path` with a body of 100,000 bytes announced,
// then one byte every 250 ms. /api/ping must answer all along, and every slow client must be
// cut off by the rate rule (408) within a few seconds of the grace period.
void SlowBodiesAreCutWhilePingAnswers(int port, const std::string& path) {
  RaiseDescriptorLimit();
  const std::string head = "POST " + path + " HTTP/1.1\r\n" + HostHeader(port) +
                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  struct Slow {
    int fd = -1;
    std::string got;
    bool ended = false;
  };
  std::vector<Slow> slow(kSlowClients);
  auto start = SteadyClock::now();
  for (int i = 0; i < kSlowClients; i++) {
    slow[i].fd = Connect(port, 2 + i % kAddresses, head);
    ASSERT_GE(slow[i].fd, 0) << "client " << i << ": " << std::strerror(errno);
  }
  size_t ended = 0;
  int pings = 0;
  auto deadline = start + 30s;
  while (ended < slow.size() && SteadyClock::now() < deadline) {
    for (auto& s : slow) {
      if (s.ended) continue;
      char buf[512];
      ssize_t n;
      while ((n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        s.got.append(buf, static_cast<size_t>(n));
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        s.ended = true;
        ended++;
        continue;
      }
      (void)::send(s.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // The panel serves others while the slow bodies trickle in.
    auto r = http::Get(vl::Context::SystemReach(),
                       "http://127.0.0.1:" + std::to_string(port) + "/api/ping", 5s);
    ASSERT_TRUE(r) << "ping " << pings << " with " << slow.size() - ended
                   << " slow clients open: " << r.error().message();
    EXPECT_EQ(r->status, 200);
    pings++;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(ended, slow.size()) << "slow clients still open after 30 s";
  EXPECT_GT(pings, 3);
  size_t cut = 0;
  for (auto& s : slow) {
    if (s.got.starts_with("HTTP/1.1 408 Request Timeout")) cut++;
    ::close(s.fd);
  }
  EXPECT_EQ(cut, slow.size()) << "first answer: " << slow.front().got;
}

TEST(SlowBodies, SignInOfASingleHostPanel) {
  Panel panel(VL_SLOW_PANEL_BINARY, {"VL_TEST_SHORT_LIMITS=1"});
  ASSERT_NE(panel.port(), 0);
  SlowBodiesAreCutWhilePingAnswers(panel.port(), "/api/login");
  // Served as before once they are gone.
  auto r = http::Get(vl::Context::SystemReach(), panel.URL("/api/ping"), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(SlowBodies, AccountSignInOfAWorkspacePanel) {
  auto cluster = pg::testing::Cluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto dsn = (*cluster)->NewDatabase();
  ASSERT_TRUE(dsn) << dsn.error().message();
  Panel panel(VL_WORKSPACE_PANEL_BINARY,
              {"VL_MODE=", "CONTROL_PLANE_DSN=" + *dsn + " sslmode=disable",
               "VL_MASTER_KEY=" + Base64Encode(std::string(32, 'm')),
               "VL_AUTO_MIGRATE=", "VL_BASE_URL=", "SMTP_HOST=", "VL_TEST_SHORT_LIMITS=1"});
  ASSERT_NE(panel.port(), 0) << panel.Output();
  SlowBodiesAreCutWhilePingAnswers(panel.port(), "/api/account/login");
}

// ---- Escaped separators -------------------------------------------------------------------

struct Guarded {
  std::string prefix;  // as the gate guards it
  std::string leaf;    // a path below it
};

// Every spelling of a guarded path that hides or doubles a separator, for one prefix.
std::vector<std::string> EscapedSpellings(const Guarded& g) {
  std::vector<std::string> out;
  std::string plain = g.prefix + g.leaf;
  // Each separator of the prefix, escaped each way.
  for (size_t slash = plain.find('/', 1); slash != std::string::npos && slash < g.prefix.size();
       slash = plain.find('/', slash + 1)) {
    for (std::string_view esc : {"%2f", "%2F", "%5c", "%5C", "%252f", "%255c"}) {
      out.push_back(plain.substr(0, slash) + std::string(esc) + plain.substr(slash + 1));
    }
  }
  // A dot segment behind an escaped separator.
  size_t first = plain.find('/', 1);
  out.push_back(plain.substr(0, first) + "/x/..%2f" + plain.substr(first + 1));
  out.push_back(plain.substr(0, first) + "/x/..%2F" + plain.substr(first + 1));
  return out;
}

TEST(EscapedPaths, EverySpellingOfAGuardedPrefixIsRefusedWithoutASession) {
  Panel panel(VL_PANEL_BINARY, {}, [](const std::string& data) {
    // One account turns sign-in on; a snapshot is there to be found.
    ASSERT_TRUE(MkdirAll(data + "/config", 0755));
    ASSERT_TRUE(
        WriteFile(data + "/config/users.json",
                  R"({"users": [{"username": "opal", "passwordHash": "", "role": "admin"}]})"));
    ASSERT_TRUE(MkdirAll(data + "/web/static/snapshots", 0755));
    ASSERT_TRUE(WriteFile(data + "/web/static/snapshots/s1.txt", "command output"));
  });
  ASSERT_NE(panel.port(), 0);
  const int port = panel.port();
  auto get = [&](const std::string& path) {
    return Exchange(
        port, "GET " + path + " HTTP/1.1\r\n" + HostHeader(port) + "Connection: close\r\n\r\n");
  };
  // The gate holds for the plain spellings.
  EXPECT_TRUE(get("/static/snapshots/s1.txt").starts_with("HTTP/1.1 401"))
      << get("/static/snapshots/s1.txt");
  EXPECT_TRUE(get("/api/custom-actions/list").starts_with("HTTP/1.1 401"));
  const std::vector<Guarded> guarded = {{"/static/snapshots/", "s1.txt"},
                                        {"/static/snapshots/", ""},
                                        {"/api/", "custom-actions/list"},
                                        {"/api/custom-actions/", "list"},
                                        {"/dbclient/", "api/connections"}};
  int checked = 0;
  for (const auto& g : guarded) {
    for (const auto& path : EscapedSpellings(g)) {
      std::string got = get(path);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request")) << path << ":\n" << got;
      EXPECT_EQ(got.find("command output"), std::string::npos) << path;
      checked++;
    }
  }
  EXPECT_GT(checked, 40);
  // Dot segments spelled with escaped dots are cleaned before the gate looks: a redirect to the
  // clean path, which the gate then guards.
  std::string dots = get("/static/x/%2e%2e/snapshots/s1.txt");
  EXPECT_TRUE(dots.starts_with("HTTP/1.1 301")) << dots;
  EXPECT_NE(dots.find("Location: /static/snapshots/s1.txt"), std::string::npos) << dots;
  // The listing of /static/ links to the folder with a plain slash.
  std::string listing = get("/static/");
  EXPECT_EQ(listing.find("snapshots%2F"), std::string::npos);
}

// ---- Documents that cannot be read --------------------------------------------------------

// The lowest descriptor number the process does not use: with the limit there, every open fails
// with EMFILE while the descriptors it holds (listener, connections, logs) keep working.
int LowestFreeDescriptor(pid_t pid) {
  std::set<int> used;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::atoi(e.path().filename().c_str()));
  }
  int n = 0;
  while (used.contains(n)) n++;
  return n;
}

// Only the soft limit moves: lowering the hard one could not be undone here.
bool SetDescriptorLimit(pid_t pid, rlim_t soft) {
  rlimit rl{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &rl) != 0) return false;
  rl.rlim_cur = soft;
  return ::prlimit(pid, RLIMIT_NOFILE, &rl, nullptr) == 0;
}

// A kept-alive connection for one request after another.
class KeptConn {
 public:
  explicit KeptConn(int port) : port_(port), fd_(Connect(port, 1, "")) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~KeptConn() { ::close(fd_); }
  // (status, body) of one request; status 0 when the connection failed.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\n" + HostHeader(port_);
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) < 0)
      return {0, std::string("send: ") + std::strerror(errno)};
    std::string in;
    char buf[8192];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0)
        return {0, in + (n == 0 ? "(closed)" : std::string("read: ") + std::strerror(errno))};
      in.append(buf, static_cast<size_t>(n));
    }
    int status = std::atoi(in.substr(9, 3).c_str());
    std::string head = ToLower(in.substr(0, head_end));
    size_t cl = head.find("content-length: ");
    size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    bool chunked = head.find("transfer-encoding: chunked") != std::string::npos;
    std::string rest = in.substr(head_end + 4);
    if (chunked) {
      while (rest.find("\r\n0\r\n\r\n") == std::string::npos && !rest.starts_with("0\r\n\r\n")) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
      }
      return {status, rest};
    }
    while (rest.size() < len) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    return {status, rest};
  }

 private:
  int port_;
  int fd_;
};

std::map<std::string, std::string> Hashes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto data = ReadFile(e.path().string());
    out[e.path().filename().string()] = data ? Sha256Hex(*data) : "unreadable";
  }
  return out;
}

TEST(UnreadableDocuments, EveryDocumentRouteAnswers500AndNothingChanges) {
  Panel panel(VL_PANEL_BINARY, {"VL_AUTH_DISABLED=1"}, [](const std::string& data) {
    ASSERT_TRUE(MkdirAll(data + "/config", 0755));
    ASSERT_TRUE(WriteFile(data + "/config/custom_actions.json",
                          R"([{"id": "slow", "name": "Slow", "command": "sleep 1"}])"));
    ASSERT_TRUE(WriteFile(data + "/config/templates.json",
                          R"([{"id": "t", "name": "T", "path": "/tmp/x", "body": "a"}])"));
    ASSERT_TRUE(WriteFile(data + "/config/toolchains.json", R"({"panel": {}})"));
  });
  ASSERT_NE(panel.port(), 0);
  const int port = panel.port();
  const std::string config = panel.data() + "/config";
  // The routes, each on its own connection opened while files can still be opened.
  struct Route {
    std::string method, path, body;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/custom-actions/list", ""},
      {"POST", "/api/custom-actions/run", R"({"id": "slow"})"},
      {"GET", "/api/custom-actions/toolchains", ""},
      {"POST", "/api/custom-actions/toolchains/save", R"({"language": "python", "path": ""})"},
      {"GET", "/api/templates", ""},
      {"GET", "/api/briefing/config", ""},
      {"POST", "/api/report/digest/send", "{}"},
      {"GET", "/api/environments", ""},
  };
  std::vector<std::unique_ptr<KeptConn>> conns;
  for (size_t i = 0; i < routes.size(); i++) {
    conns.push_back(std::make_unique<KeptConn>(port));
    auto [status, body] = conns.back()->Call("GET", "/api/ping");
    ASSERT_EQ(status, 200) << body;
  }
  auto list = conns[0]->Call("GET", "/api/custom-actions/list");
  ASSERT_EQ(list.first, 200);
  ASSERT_NE(list.second.find("\"slow\""), std::string::npos) << list.second;
  // Each route once while files open: a sanitizer build's runtime needs files the first time it
  // checks an object's type, and would take the refusal for a fault of the panel's.
  for (size_t i = 0; i < routes.size(); i++) {
    std::string body =
        routes[i].path == "/api/custom-actions/run" ? R"({"id": "none"})" : routes[i].body;
    auto [status, text] = conns[i]->Call(routes[i].method, routes[i].path, body);
    ASSERT_NE(status, 0) << routes[i].path << ": " << text;
  }
  auto before = Hashes(config);

  rlimit old{};
  ASSERT_EQ(::prlimit(panel.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const int limit = LowestFreeDescriptor(panel.pid());
  ASSERT_TRUE(SetDescriptorLimit(panel.pid(), static_cast<rlim_t>(limit)));
  for (size_t i = 0; i < routes.size(); i++) {
    const auto& r = routes[i];
    auto [status, body] = conns[i]->Call(r.method, r.path, r.body);
    EXPECT_EQ(status, 500) << r.method << " " << r.path << ": " << body
                           << (status == 0 ? panel.Output() : "");
    // The cause is named.
    EXPECT_NE(ToLower(body).find("too many open files"), std::string::npos)
        << r.method << " " << r.path << ": " << body;
  }
  ASSERT_TRUE(SetDescriptorLimit(panel.pid(), old.rlim_cur));
  EXPECT_TRUE(panel.running()) << panel.Output();
  EXPECT_EQ(Hashes(config), before);
  // Read as before once files can be opened again.
  auto again = http::Get(vl::Context::SystemReach(), panel.URL("/api/custom-actions/list"), 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_NE(again->body.find("\"slow\""), std::string::npos) << again->body;
}

}  // namespace
}  // namespace vl
