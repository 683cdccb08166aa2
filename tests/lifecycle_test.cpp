// The panel as a process across its life: what a killed run leaves for the next start, the work
// it starts in the background and how shutdown ends it, and commands that are not built.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using vl::testing::TempDir;

int FreePort() {
  auto ln = http::Listener::Listen("127.0.0.1:0");
  return ln ? (*ln)->Port() : 0;
}

ProcessSpec PanelSpec(const std::string& data, std::vector<std::string> args,
                      std::vector<std::string> env = {}) {
  ProcessSpec spec;
  spec.argv = {VL_PANEL_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {"VL_MODE=offline",   "VL_NO_BROWSER=1",    "VL_DATA_DIR=" + data, "VL_ADDR=",
                  "VL_AUTH_DISABLED=", "CONTROL_PLANE_DSN=", "VL_CRED_KEY="};
  spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
  spec.merge_stderr = true;
  spec.timeout = 60s;
  return spec;
}

// A panel process on a data folder that outlives it, so that one folder can see several runs.
class Panel {
 public:
  Panel(const std::string& data, std::vector<std::string> env = {}) : port_(FreePort()) {
    auto p = Process::Start(PanelSpec(data, {"-addr", "127.0.0.1:" + std::to_string(port_)}, env));
    EXPECT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    waiter_ = std::thread([this] {
      auto r = proc_->Wait(Context::Background(), [this](std::string_view s) {
        std::lock_guard lock(mu_);
        out_.append(s);
      });
      exit_code_ = r.exit_code;
      signal_ = r.signal;
      done_ = true;
    });
    for (int i = 0; i < 600 && !done_; i++) {
      if (auto r = http::Get(URL("/api/ping"), 1s); r && r->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "panel did not come up: " << Output();
  }
  ~Panel() {
    if (!done_) proc_->Signal(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  void Signal(int sig) { proc_->Signal(sig); }
  void WaitEnd() {
    if (waiter_.joinable()) waiter_.join();
  }
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
  std::atomic<int> exit_code_{-1};
  std::atomic<int> signal_{0};
};

Result<http::ClientResponse> Post(const std::string& url, std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  req.timeout = 10s;
  return http::Do(req);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir)) {
    if (n.find(".tmp") != std::string::npos) out.push_back(n);
  }
  return out;
}

// Saves that replace the environment list, the service list and the vault at the same time,
// until stopped.
class Writers {
 public:
  explicit Writers(Panel& panel) {
    for (int i = 0; i < 6; i++) {
      threads_.emplace_back([this, &panel, i] {
        for (int n = 0; !stop_; n++) {
          std::string id = "env-" + std::to_string(i) + "-" + std::to_string(n);
          auto r = (i % 2 == 0)
                       ? Post(panel.URL("/api/environments"),
                              R"([{"id":")" + id + R"(","host":"h","type":"linux","password":"pw)" +
                                  std::to_string(n) + R"("}])")
                       : Post(panel.URL("/api/services"), R"({")" + id + R"(":["web"]})");
          if (r && r->status == 200) saves_++;
        }
      });
    }
  }
  ~Writers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int saves() const { return saves_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> saves_{0};
  std::vector<std::thread> threads_;
};

TEST(Leftovers, KillDuringWritesLeavesNoTemporaryFileAfterTheNextStart) {
  TempDir data("vl-life");
  const std::string config = data.path() + "/config";
  // Runs killed in the middle of saves until one of them has left a temporary file behind.
  std::vector<std::string> left;
  for (int run = 0; run < 30 && left.empty(); run++) {
    Panel panel(data.path());
    {
      Writers writers(panel);
      while (writers.saves() < 20 + run * 10) std::this_thread::sleep_for(5ms);
      panel.Signal(SIGKILL);
      panel.WaitEnd();
    }
    EXPECT_EQ(panel.signal(), SIGKILL);
    left = Temporaries(config);
  }
  ASSERT_FALSE(left.empty()) << "no kill left a temporary file";
  ::testing::Test::RecordProperty("left_by_kill", Join(left, " "));
  // The other writers' names too, and files of the same look that the panel never writes.
  for (std::string name : {"cred.key.tmp0123456789ab", "users.json.tmp",
                           "credentials.json.tmp-0123456789ab", ".services.json.tmpabcdefabcdef"}) {
    ASSERT_TRUE(WriteFile(config + "/" + name, "x"));
  }
  const std::vector<std::string> foreign = {"my-notes.tmp", "notes.json.tmp", "x.tmp-12"};
  for (const auto& name : foreign) ASSERT_TRUE(WriteFile(config + "/" + name, "keep"));

  Panel next(data.path());
  EXPECT_NE(next.Output().find("leftover temporary file(s) from ./config"), std::string::npos)
      << next.Output();
  EXPECT_EQ(Temporaries(config), foreign) << "found after the kill: " << Join(left, " ");
  // The documents the killed runs saved are whole.
  auto envs = http::Get(next.URL("/api/environments"), 10s);
  ASSERT_TRUE(envs);
  EXPECT_EQ(envs->status, 200) << envs->body;
  EXPECT_TRUE(envs->body.starts_with("[")) << envs->body;
}

using vl::testing::Alive;
using vl::testing::Eventually;
using vl::testing::PidIn;

TEST(Shutdown, EndsCommandsStartedWithoutWaitingWithTheirProcessGroup) {
  TempDir data("vl-life");
  TempDir pids("vl-life-pids");
  Panel panel(data.path());
  auto run = [&](const std::string& command) {
    auto r =
        Post(panel.URL("/api/shell/run"), R"({"wait": false, "command": ")" + command + R"("})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  };
  // One that runs itself, one that left a child behind when it ended.
  run("echo $$ > " + pids.File("own") + "; exec sleep 300");
  run("sleep 300 & echo $! > " + pids.File("left"));
  pid_t own = PidIn(pids.File("own")), left = PidIn(pids.File("left"));
  ASSERT_TRUE(Alive(own) && Alive(left));

  auto asked = std::chrono::steady_clock::now();
  panel.Signal(SIGTERM);
  panel.WaitEnd();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(panel.exit_code(), 0) << panel.Output();
  EXPECT_TRUE(Eventually([&] { return !Alive(own) && !Alive(left); }));
  if (Alive(own)) ::kill(own, SIGKILL);
  if (Alive(left)) ::kill(left, SIGKILL);
}

TEST(MCPBridge, ServesUntilItsInputEndsAndFailsOnUnreadableInput) {
  TempDir data("vl-life");
  // Standard input closed at once: a clean end, and nothing of a server run happened.
  auto r = RunProcess(PanelSpec(data.path(), {"mcp-bridge"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_EQ(r->out, "");
  EXPECT_FALSE(PathExists(data.path() + "/config"));
  // A folder as standard input cannot be read.
  auto spec = PanelSpec(data.path(), {"mcp-bridge"});
  spec.argv = {"exec \"$0\" mcp-bridge < /", VL_PANEL_BINARY};
  spec.shell = true;
  auto bad = RunProcess(spec);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1) << bad->out;
  EXPECT_TRUE(bad->out.starts_with("mcp-bridge: ")) << bad->out;
  EXPECT_EQ(bad->out.find('\n'), bad->out.size() - 1) << bad->out;
}

}  // namespace
}  // namespace vl
