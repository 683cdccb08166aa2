// The panel's desktop glue as processes: -stop, the session signals, -diagnose and the helper
// scripts written at start.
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
#include "base/testing/temp_dir.h"
#include "panel_port.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using vl::testing::TempDir;

// The settings shared by each panel run here, whether it serves or only handles a flag. The
// variables set to nothing keep values from the developer's own shell out of the run, and the
// update address points at loopback.
ProcessSpec PanelSpec(const std::string& data, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {VL_PANEL_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                  "VL_MODE=offline",
                  "VL_NO_BROWSER=1",
                  "VL_DATA_DIR=" + data,
                  "VL_ADDR=",
                  "VL_AUTH_DISABLED=",
                  "CONTROL_PLANE_DSN=",
                  "VL_DIAGNOSTICS_DIR="};
  // One stream holds both outputs, so the tests can search a single string for messages from
  // either.
  spec.merge_stderr = true;
  spec.timeout = 60s;
  return spec;
}

// A panel running in the background on a data directory until the object goes. Without a folder
// named, it runs on a fresh one of its own, removed once the panel has ended.
class Panel {
 public:
  // own_data_ has to be set before data_: it tests the argument while that is still unmoved, and
  // data_ then takes its path from it. The constructor returns once the panel answers a ping, so a
  // test can use it at once.
  explicit Panel(std::string data = "")
      : own_data_(data.empty() ? std::make_unique<TempDir>("vl-desk") : nullptr),
        data_(own_data_ ? own_data_->path() : std::move(data)) {
    // Port 0 lets the kernel pick a free port, so two panels can run side by side. The real number
    // is read from the panel's output below.
    auto p = Process::Start(PanelSpec(data_, {"-addr", "127.0.0.1:0"}));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) {
      // Marks the panel as ended, so the destructor neither signals the missing process nor waits
      // for it.
      done_ = true;
      return;
    }
    proc_ = std::move(*p);
    // Wait blocks until the process ends, so it gets its own thread, which gathers the output as
    // it arrives.
    waiter_ = std::thread([this] {
      auto r = proc_->Wait(Context::Background(), [this](std::string_view s) {
        std::lock_guard lock(mu_);
        out_.append(s);
      });
      // Stored before done_, so whoever sees done_ true also reads the final exit code.
      exit_code_ = r.exit_code;
      done_ = true;
    });
    // Up to 600 rounds with 50 ms pauses, about 30 seconds plus the time spent in pings. A panel
    // that exits early ends the loop at once.
    for (int i = 0; i < 600 && !done_; i++) {
      if (port_ == 0) port_ = testing::AnnouncedPort(Output());
      if (port_ != 0 && Up()) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "panel did not come up: " << Output();
  }
  // The join comes before the members go, because the waiter thread still writes to out_,
  // exit_code_ and done_ through this object.
  ~Panel() {
    if (!done_) proc_->Signal(SIGTERM);
    if (waiter_.joinable()) waiter_.join();
  }
  // A refused connection or a ping slower than one second counts as not up, as does a status other
  // than 200.
  bool Up() const {
    auto r = http::Get(vl::Context::SystemReach(),
                       "http://127.0.0.1:" + std::to_string(port_) + "/api/ping", 1s);
    return r && r->status == 200;
  }
  // Returns a copy made under the lock, since the waiter thread may append at the same moment.
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  void Signal(int sig) { proc_->Signal(sig); }
  // Waits for the process to end (at most `limit`); false when it is still running.
  bool WaitEnd(std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // Setting done_ is the waiter's last step, so this join returns promptly. The joinable check
    // lets WaitEnd be called again and leaves the destructor nothing to join.
    if (done_ && waiter_.joinable()) waiter_.join();
    return done_;
  }
  int exit_code() const { return exit_code_; }
  bool done() const { return done_; }
  const std::string& data() const { return data_; }

 private:
  std::unique_ptr<TempDir> own_data_;  // goes after the process has ended
  std::string data_;
  // 0 until the announced port has been found in the output.
  int port_ = 0;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  // Guards out_.
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
  // Stays -1 until the process has ended.
  std::atomic<int> exit_code_{-1};
};

TEST(Stop, EndsTheCopyOfThisFolderAndNoOther) {
  Panel here, elsewhere;
  ASSERT_TRUE(PathExists(here.data() + "/velmora.pid"));
  // The data folder is all that tells this second process which of the two panels is meant.
  auto stop = RunProcess(PanelSpec(here.data(), {"-stop"}));
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->exit_code, 0) << stop->out;
  EXPECT_NE(stop->out.find("the running Velmora was asked to close, and has\n"), std::string::npos)
      << stop->out;

  ASSERT_TRUE(here.WaitEnd());
  EXPECT_EQ(here.exit_code(), 0);
  EXPECT_FALSE(PathExists(here.data() + "/velmora.pid"));
  // A missing log reads as empty, so the searches below fail with a message instead of the read
  // ending the test.
  auto log = ReadFile(here.data() + "/logs/server.log").value_or("");
  EXPECT_NE(log.find("Asked to close by SIGTERM"), std::string::npos) << log;
  // -stop wrote its line into the log of the folder it stopped.
  EXPECT_NE(log.find("-stop: the running Velmora was asked to close, and has"), std::string::npos)
      << log;

  // Both checks matter: the process has not ended, and it still answers requests.
  EXPECT_FALSE(elsewhere.done());
  EXPECT_TRUE(elsewhere.Up());
}

// Process 1 exists on a running Linux system but is no Velmora, so a number in the pid file must
// not be enough to count as a running copy.
TEST(Stop, WithNothingRunningSaysSo) {
  TempDir data_dir("vl-desk");
  const std::string& data = data_dir.path();
  // A pid file left behind by a copy that died names nothing now.
  ASSERT_TRUE(WriteFile(data + "/velmora.pid", "1\n"));
  // Both spellings of the flag must work, and finding nothing to stop is a success with exit code
  // 0.
  for (const char* flag : {"-stop", "--stop=true"}) {
    auto r = RunProcess(PanelSpec(data, {flag}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->out;
    EXPECT_NE(r->out.find("no Velmora is running from this folder\n"), std::string::npos) << r->out;
  }
}

// The default action of SIGHUP would kill the process outright. Exit code 0 and the log line show
// that the panel caught the signal and closed in order.
TEST(SessionEnd, AHangUpQuitsThroughTheWatcher) {
  Panel panel;
  panel.Signal(SIGHUP);
  ASSERT_TRUE(panel.WaitEnd(10s));
  EXPECT_EQ(panel.exit_code(), 0);
  auto log = ReadFile(panel.data() + "/logs/server.log").value_or("");
  EXPECT_NE(log.find("Asked to close by SIGHUP (installer, logoff or shutdown)"), std::string::npos)
      << log;
}

// Each planted file holds its own marker string, so a leak names the file it came from.
TEST(Diagnose, WritesAZipWithoutConfiguration) {
  TempDir data_dir("vl-desk");
  const std::string& data = data_dir.path();
  TempDir out_dir("vl-desk");
  const std::string& out = out_dir.path();
  ASSERT_TRUE(MkdirAll(data + "/config"));
  ASSERT_TRUE(WriteFile(data + "/config/config.json",
                        "{\"monitoring\": {\"password\": \"config-secret-1\"}}\n"));
  ASSERT_TRUE(WriteFile(data + "/config/users.json",
                        "[{\"user\": \"admin\", \"hash\": \"users-secret-2\"}]\n"));
  ASSERT_TRUE(WriteFile(data + "/.env.local", "VL_ADMIN_PASSWORD=env-secret-3\nVL_MODE=offline\n"));
  ProcessSpec spec = PanelSpec(data, {"-diagnose"});
  // PanelSpec already set this variable to nothing. The later entry has to win, or the zip would
  // not be found under the out folder.
  spec.env_set.push_back("VL_DIAGNOSTICS_DIR=" + out);
  auto r = RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->out;
  std::string zip;
  // The zip's full name is not known beforehand, so it is taken from the line of output that holds
  // just its path.
  for (const auto& line : Split(r->out, "\n")) {
    if (line.starts_with(out + "/velmora-diagnostics-") && line.ends_with(".zip")) zip = line;
  }
  ASSERT_FALSE(zip.empty()) << r->out;

  auto test = RunProcess({.argv = {"unzip", "-t", zip}});
  ASSERT_TRUE(test) << "unzip is needed for this test";
  EXPECT_EQ(test->exit_code, 0) << test->out;
  EXPECT_NE(test->out.find("No errors detected"), std::string::npos) << test->out;

  // -Z1 prints bare names, one per line in archive order, so the comparison fixes the order of the
  // entries as well as the set.
  auto list = RunProcess({.argv = {"unzip", "-Z1", zip}});
  ASSERT_TRUE(list);
  // A first run: the crash log is opened only by a server run.
  EXPECT_EQ(list->out, "logs/server.log\nREADME.txt\nsummary.txt\nenv.txt\nfiles.txt\n");
  // -p writes the unpacked contents of all entries to one stream, so a single search covers the
  // whole archive.
  auto all = RunProcess({.argv = {"unzip", "-p", zip}});
  ASSERT_TRUE(all);
  for (const char* secret : {"config-secret-1", "users-secret-2", "env-secret-3"}) {
    EXPECT_EQ(all->out.find(secret), std::string::npos) << secret;
  }
  // The variable from .env.local is reported as set, with its value held back.
  EXPECT_NE(all->out.find("  VL_ADMIN_PASSWORD=(set)\n"), std::string::npos);
  // No -addr is passed and VL_ADDR is empty, so the report shows the default address.
  EXPECT_NE(all->out.find("Listen address:    localhost:8099\n"), std::string::npos);
  EXPECT_NE(all->out.find("Port 8099:"), std::string::npos);
  // -diagnose starts no server.
  EXPECT_EQ(r->out.find("starting on"), std::string::npos) << r->out;
}

TEST(Scripts, AreWrittenAtStartAndALocalEditSurvivesARestart) {
  TempDir data_dir("vl-desk");
  const std::string& data = data_dir.path();
  {
    // The inner scope ends this panel before the script is edited. The folder is named by the
    // test, so it outlives the panel.
    Panel first(data);
    EXPECT_NE(first.Output().find("Extracted 3 embedded script(s) to ./scripts for execution"),
              std::string::npos)
        << first.Output();
  }
  ASSERT_TRUE(PathExists(data + "/scripts/capture_screenshots.js"));
  ASSERT_TRUE(PathExists(data + "/scripts/record_windows.ps1"));
  ASSERT_TRUE(PathExists(data + "/scripts/.extracted.json"));
  ASSERT_TRUE(WriteFile(data + "/scripts/winrm_credential.ps1", "# my own version\n"));
  {
    Panel second(data);
    // The start message must be missing altogether, so the second start did not report writing
    // scripts again.
    EXPECT_EQ(second.Output().find("Extracted"), std::string::npos) << second.Output();
  }
  EXPECT_EQ(ReadFile(data + "/scripts/winrm_credential.ps1").value_or(""), "# my own version\n");
}

}  // namespace
}  // namespace vl
