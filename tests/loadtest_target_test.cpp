// The built panel running load tests against targets that misbehave, and the moment a run's
// report can be read: a target whose chunk framing never ends leaves the panel's size as it
// was, on the engine's raw-socket way and through its client alike; and a run that the result
// route calls ended, stopped or finished, has its report in place.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/http/client.h"
#include "base/json/json.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::PanelProcess;

// A loopback target of raw bytes: each connection's request is read up to its head's end, then
// `head` goes and `unit` after it again and again until the panel hangs up (or a cap, so that a
// panel that keeps it all does not take the machine with it). `head` empty answers a short 200.
class RawTarget {
 public:
  RawTarget(std::string head, std::string unit) : head_(std::move(head)), unit_(std::move(unit)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 512), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] { accept(); });
  }
  ~RawTarget() {
    stop_ = true;
    accepting_.join();
    while (live_.load() > 0) std::this_thread::sleep_for(2ms);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      live_++;
      std::thread([this, c] {
        serve(c);
        ::close(c);
        live_--;
      }).detach();
    }
  }
  void serve(int c) {
    timeval tv{0, 200000};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (!stop_ && got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    if (head_.empty()) {
      (void)send(c, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    if (!send(c, head_)) return;
    for (size_t sent = 0; !stop_ && sent < (size_t(512) << 20); sent += unit_.size())
      if (!send(c, unit_)) return;
  }
  // False once the peer is gone (or the server stops).
  bool send(int c, std::string_view bytes) {
    while (!bytes.empty() && !stop_) {
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return bytes.empty();
  }

  std::string head_, unit_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
  std::thread accepting_;
};

Result<http::ClientResponse> Post(const std::string& url, std::string body) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  req.timeout = 10s;
  return http::Do(req);
}

// The panel's resident size in bytes, from /proc.
int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

std::string startRun(PanelProcess& panel, const std::string& target, const std::string& step,
                     const std::string& load) {
  auto r = Post(panel.URL("/api/loadtest/run"), R"({"inline":{"name":"target","baseUrl":")" +
                                                    target + R"(","steps":[)" + step +
                                                    R"(],"load":)" + load + "}}");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  if (!r || r->status != 200) return "";
  auto v = json::Parse(r->body);
  return v ? json::GetString(*v, "run_id") : "";
}

// The result route's answer; an empty object when it gave none.
json::Value result(PanelProcess& panel, const std::string& run) {
  auto r = http::Get(vl::Context::SystemReach(), panel.URL("/api/loadtest/result?run=" + run), 15s);
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  if (!r || r->status != 200) return json::Object();
  auto v = json::Parse(r->body);
  return v && v->is_object() ? *v : json::Value(json::Object());
}

// AddressSanitizer keeps freed blocks in a quarantine (256 MiB by default) and gives no free
// page back unless told to: the panel runs with a small quarantine and the release on, so that
// its size shows what the code keeps. A build without the sanitizer ignores both.
std::string sanitizerMemory() {
  const char* env_asan = std::getenv("ASAN_OPTIONS");
  std::string asan = env_asan != nullptr ? env_asan : "";
  return "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") +
         "quarantine_size_mb=4:allocator_release_to_os_interval_ms=0";
}

struct Hostile {
  std::string name, head, unit;
  int64_t bytes;  // body bytes each sample read before the framing ran on
};

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// 2 users for 4 s against a chunk-size line or a trailer section that never ends, on the
// raw-socket way (a plain step) and through the client (a step with think time): the panel
// stays within 64 MiB of its size, the run ends on time, and its samples say why they failed.
TEST(LoadTestTarget, EndlessChunkFramingLeavesThePanelAsItWas) {
  PanelProcess panel(VL_PANEL_BINARY, {sanitizerMemory()});
  ASSERT_TRUE(panel.running());
  std::string filler(16384, 'f'), trailer;
  while (trailer.size() < 16384) trailer += "X-Trailer: more\r\n";
  const std::vector<Hostile> targets = {
      {"chunk-size line", kChunked, filler, 0},
      {"trailer section", kChunked + "5\r\nhello\r\n0\r\n", trailer, 5},
  };
  const std::vector<std::pair<std::string, std::string>> ways = {
      {"raw sockets", R"({"name":"s","url":"/"})"},
      {"client", R"({"name":"s","url":"/","thinkTimeMs":1})"},
  };
  // One short run first, so that what any run sets up once is in the size before.
  {
    RawTarget plain("", "");
    std::string run = startRun(panel, plain.URL(), ways[0].second, R"({"users":2,"loops":2})");
    ASSERT_FALSE(run.empty());
    for (int i = 0; i < 200 && json::GetString(result(panel, run), "status") == "running"; i++)
      std::this_thread::sleep_for(50ms);
  }
  for (const auto& t : targets) {
    for (const auto& [way, step] : ways) {
      SCOPED_TRACE(t.name + " via " + way);
      RawTarget target(t.head, t.unit);
      const int64_t before = residentBytes(panel.pid());
      ASSERT_GT(before, 0);
      auto started = std::chrono::steady_clock::now();
      std::string run =
          startRun(panel, target.URL(), step, R"({"users":2,"durationSec":4,"timeoutSec":30})");
      ASSERT_FALSE(run.empty());
      int64_t peak = before;
      json::Value res;
      while (std::chrono::steady_clock::now() - started < 20s) {
        peak = std::max(peak, residentBytes(panel.pid()));
        res = result(panel, run);
        if (json::GetString(res, "status") != "running") break;
        std::this_thread::sleep_for(50ms);
      }
      auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(json::GetString(res, "status"), "completed");
      EXPECT_LT(took, 10s);
      EXPECT_LT(peak - before, int64_t(64) << 20) << "grew from " << before << " to " << peak;
      ASSERT_TRUE(res.as_object().contains("summary")) << json::Write(res);
      const auto& summary = res.at("summary").as_object();
      EXPECT_GT(summary.at("samples").to_number<int64_t>(), 0);
      EXPECT_EQ(summary.at("errors"), summary.at("samples"));
      // The samples, as written: each failed, and says why.
      auto jtl = http::Get(vl::Context::SystemReach(),
                           panel.URL("/api/jmeter/report-files/" + run + "/result.jtl"), 10s);
      ASSERT_TRUE(jtl && jtl->status == 200);
      const std::string why =
          "false,could not read the response body: the answer's chunk framing passed 64 KiB," +
          std::to_string(t.bytes) + ",";
      EXPECT_NE(jtl->body.find(why), std::string::npos) << jtl->body.substr(0, 600);
      EXPECT_EQ(jtl->body.find(",true,"), std::string::npos);
    }
  }
  EXPECT_EQ(panel.Output().find("Sanitizer"), std::string::npos) << panel.Output();
}

// Polls the result as fast as it answers; at its first answer that the run has ended, the
// report is there.
void expectReportWhenEnded(PanelProcess& panel, const std::string& run, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + 30s;
  json::Value res;
  while (std::chrono::steady_clock::now() < until) {
    res = result(panel, run);
    if (json::GetString(res, "status") != "running") break;
  }
  ASSERT_EQ(json::GetString(res, "status"), want);
  auto folder = http::Get(vl::Context::SystemReach(),
                          panel.URL("/api/jmeter/report-files/" + run + "/report/"), 5s);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 200);
  auto page = http::Get(vl::Context::SystemReach(),
                        panel.URL("/api/jmeter/report-files/" + run + "/report/index.html"), 5s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(folder->body == page->body) << "the folder answers with its index.html";
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(json::GetString(res, "report"),
            "/api/jmeter/report-files/" + run + "/report/index.html");
}

TEST(LoadTestTarget, AnEndedRunHasItsReport) {
  PanelProcess panel(VL_PANEL_BINARY, {});
  ASSERT_TRUE(panel.running());
  RawTarget plain("", "");
  const std::string step = R"({"name":"s","url":"/"})";
  {
    SCOPED_TRACE("stopped");
    std::string run = startRun(panel, plain.URL(), step, R"({"users":4,"durationSec":60})");
    ASSERT_FALSE(run.empty());
    std::this_thread::sleep_for(1s);
    auto stop = Post(panel.URL("/api/jmeter/stop"), R"({"id":")" + run + R"("})");
    ASSERT_TRUE(stop && stop->status == 200) << (stop ? stop->body : stop.error().message());
    EXPECT_NE(stop->body.find(R"("stopped":1)"), std::string::npos) << stop->body;
    expectReportWhenEnded(panel, run, "stopped");
  }
  {
    SCOPED_TRACE("finished");
    std::string run = startRun(panel, plain.URL(), step, R"({"users":4,"durationSec":2})");
    ASSERT_FALSE(run.empty());
    expectReportWhenEnded(panel, run, "completed");
  }
}

}  // namespace
}  // namespace vl
