// The panel updating itself: a copy of the panel in a temporary folder, a loopback release feed
// and a loopback HTTPS server (test CA) serving the test build itself as the release's
// executable. The copy installs it over itself and starts again into it with the same PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "base/version.h"
#include "updates/internal.h"
#include "updates/update_testing.h"

#ifndef VL_PANEL_BINARY
#error VL_PANEL_BINARY must name the panel executable
#endif

namespace vl {
namespace {

using namespace std::chrono_literals;
namespace up = vl::updates;

// A port that was free a moment ago: the installation restarts on the same address, so the panel
// cannot pick its own.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
  // then reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string fileSha256(const std::string& path) {
  // Uses the system's sha256sum, so the expected hash does not come from the program's own hashing
  // code.
  ProcessSpec spec;
  spec.argv = {"sha256sum", path};
  auto r = RunProcess(spec);
  EXPECT_TRUE(r && r->exit_code == 0);
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
  return r ? r->out.substr(0, 64) : std::string();
}

// Streams one file, for the release's executable.
class ArtifactServer {
 public:
  ArtifactServer(const up::testing::TestPKI& pki, std::string file)
      : file_(std::move(file)),
        server_(
            [this](http::ResponseWriter& w, http::Request&) {
              // Counted before the hold, so a request that is kept waiting is already in the
              // number. While hold is set, no part of the response is sent.
              requests++;
              while (hold) std::this_thread::sleep_for(10ms);
              // Close-on-exec keeps the descriptor out of processes the test starts while a file
              // is being served.
              int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) {
                w.WriteHeader(404);
                return;
              }
              struct stat st {};
              ::fstat(fd, &st);
              // The full size is announced up front, so a client can tell a download cut short
              // from a complete one.
              w.Header().Set("Content-Length", std::to_string(st.st_size));
              // Pieces of 1 MiB, so a stalled download has received at most that much.
              std::string buf(1 << 20, '\0');
              for (bool first = true;; first = false) {
                // Stalled after the first piece: a download caught half way.
                while (!first && stall) std::this_thread::sleep_for(10ms);
                ssize_t n = ::read(fd, buf.data(), buf.size());
                // Ends at the end of the file, on a read error, or when the write fails because
                // the client has gone.
                if (n <= 0 || !w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
                (void)w.Flush();
              }
              ::close(fd);
            },
            pki.cert(), pki.key()) {}
  std::string URL(std::string_view p) const { return server_.URL(p); }
  // Set by the test's thread while a server thread polls them. A handler waits for as long as its
  // flag stays set, so a test has to clear it again.
  std::atomic<bool> hold{false};
  std::atomic<bool> stall{false};
  std::atomic<int> requests{0};

 private:
  std::string file_;
  // Declared last because its handler uses the file name, both flags and the counter: it is
  // constructed after them and destroyed before them.
  up::testing::LoopbackServer server_;
};

// One panel copy run from its own folder: bin/velmora, data/ and the launch folder.
class PanelCopy {
 public:
  PanelCopy(const std::string& root, std::vector<std::string> env, int port,
            std::vector<std::string> prefix = {})
      : port_(port) {
    ProcessSpec spec;
    // prefix is a command that runs the panel, such as setpriv with its options; normally it is
    // empty and the panel is argv[0].
    spec.argv = std::move(prefix);
    spec.argv.insert(spec.argv.end(),
                     {root + "/bin/velmora", "-addr", "127.0.0.1:" + std::to_string(port)});
    spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                    "VL_MODE=offline",
                    "VL_NO_BROWSER=1",
                    "VL_DATA_DIR=" + root + "/data",
                    "VL_ADDR=",
                    "VL_AUTH_DISABLED=",
                    "CONTROL_PLANE_DSN=",
                    "HOME=" + root};
    // Added after the defaults. A test that gives VL_UPDATE_URL again relies on the later entry
    // taking effect.
    spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
    spec.dir = root;
    spec.merge_stderr = true;
    // Longer than the 180 s a test waits for the restart, so the limit ends a stuck panel and not
    // a slow installation.
    spec.timeout = 240s;
    auto p = Process::Start(spec);
    EXPECT_TRUE(p) << p.error().message();
    // The failure is already recorded; the object stays without a process, pid() gives -1 and the
    // destructor has nothing to stop.
    if (!p) return;
    proc_ = std::move(*p);
    // Wait blocks until the process ends and hands over its output piece by piece. done_ is set
    // only after it returns, so once running() is false, Output() is complete.
    waiter_ = std::thread([this] {
      proc_->Wait(Context::Background(), [this](std::string_view s) {
        std::lock_guard lock(mu_);
        out_.append(s);
      });
      done_ = true;
    });
  }
  ~PanelCopy() {
    // Asks a live panel to stop, then joins. Without the join, destroying a running std::thread
    // would end the test program.
    if (proc_ && !done_) proc_->Signal(SIGTERM);
    if (waiter_.joinable()) waiter_.join();
  }
  bool WaitUp(Duration limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Gives up early when the process has ended, since no answer can come any more.
    while (std::chrono::steady_clock::now() < until && !done_) {
      if (auto r = http::Get(vl::Context::SystemReach(), URL("/api/ping"), 1s);
          r && r->status == 200)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool WaitFor(std::string_view text, Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Searches everything printed since the start, so text from before the call counts as well.
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  http::ClientResponse Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = URL(path);
    req.body = body;
    req.timeout = 60s;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    auto r = http::Do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A failed request gives an empty response, so the caller's status check fails in the normal
    // way instead of reading a missing value.
    return r ? *r : http::ClientResponse{};
  }
  std::string Output() {
    // The waiter thread appends to the text at any time, so callers get a copy made under the
    // lock.
    std::lock_guard lock(mu_);
    return out_;
  }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  bool running() const { return !done_; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
};

// Each test gets its own installation: a copy of the panel under root, a test CA, a signing key,
// an HTTPS server for the executable and a plain HTTP feed. SetUp describes the build as release
// 99.0.0, and Env() points a panel at all of this. Members are constructed in the order they are
// declared, and some need earlier ones: exe needs root, and artifacts needs pki and release.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(root.File("bin"), 0755));
    ASSERT_TRUE(MkdirAll(root.File("data"), 0755));
    std::error_code ec;
    std::filesystem::copy_file(VL_PANEL_BINARY, exe, ec);
    ASSERT_FALSE(ec) << ec.message();
    ::chmod(exe.c_str(), 0755);
    // The release: the test build itself, published as 99.0.0 and signed. It is served as it
    // stands, not copied: a sanitized build is hundreds of megabytes.
    artifact.os = "linux";
    // The architecture this build reports for itself, so that the panel finds an artifact that
    // fits it.
    artifact.arch = std::string(up::BuildArch());
    artifact.kind = "executable";
    artifact.url = artifacts.URL("/velmora-linux");
    artifact.size = static_cast<int64_t>(std::filesystem::file_size(release));
    artifact.sha256 = fileSha256(release);
    // The signature covers a statement made from the version and the artifact, so the other fields
    // have to be filled in first. Changing one that the statement includes would make the
    // signature invalid.
    artifact.signature = key.Sign(up::signedStatement("99.0.0", artifact));
    feedBody =
        R"({"product":"velmora","version":"99.0.0","notes":"A test release.","artifacts":[)" +
        json::Marshal(artifact) + "]}";
  }
  std::vector<std::string> Env(bool with_key = true) {
    std::vector<std::string> e = {"VL_UPDATE_URL=" + feed.URL("/feed.json"),
                                  "SSL_CERT_FILE=" + pki.ca()};
    e.push_back(with_key ? "VL_UPDATE_KEY=" + key.pub() : "VL_UPDATE_KEY=");
    return e;
  }

  testing::TempDir root{"vl-selfupdate", 0755};
  std::string exe = root.File("bin/velmora");
  std::string release = VL_PANEL_BINARY;
  up::testing::TestPKI pki;
  up::testing::ReleaseKey key{"ed25519"};
  ArtifactServer artifacts{pki, release};
  // Guards feedBody, which server threads read.
  std::mutex mu;
  std::string feedBody;
  up::testing::LoopbackServer feed{[this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lock(mu);
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(feedBody);
  }};
  up::Artifact artifact;
};

TEST_F(SelfUpdate, InstallsAndRestartsIntoTheReleaseWithTheSamePID) {
  int port = freePort();
  PanelCopy panel(root.path(), Env(), port);
  ASSERT_TRUE(panel.WaitUp()) << panel.Output();
  const pid_t pid = panel.pid();

  auto check = panel.Call("POST", "/api/updates/check");
  ASSERT_EQ(check.status, 200) << check.body;
  auto status = json::Parse(check.body);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::GetString(*status, "latest"), "99.0.0");
  EXPECT_TRUE(status->at("canInstall").as_bool()) << check.body;

  // Set before the first request so that its download cannot finish early; the second request is
  // then sure to meet an installation in progress.
  artifacts.hold = true;
  auto first = panel.Call("POST", "/api/updates/install");
  // 202 is answered while the download is still held, so the panel does not wait for it before
  // replying.
  ASSERT_EQ(first.status, 202) << first.body;
  auto second = panel.Call("POST", "/api/updates/install");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(json::GetString(*json::Parse(second.body), "error"),
            "an update is already being installed");
  artifacts.hold = false;

  // The process replaces itself: the new program says so, on the same address, as the same PID.
  ASSERT_TRUE(
      panel.WaitFor("updates: 99.0.0 was installed from this panel but it is still running", 180s))
      << panel.Output();
  // The executable served as 99.0.0 is the same build with its old version number. After the
  // restart it therefore finds itself older than what was installed and prints the message waited
  // for above, which shows that the new program has started.
  EXPECT_TRUE(panel.WaitUp()) << panel.Output();
  // Wait would have returned if the process had ended. Still running means that the new program
  // took over the same process and was not started beside it.
  EXPECT_TRUE(panel.running());
  EXPECT_EQ(panel.pid(), pid);
  auto out = panel.Output();
  EXPECT_NE(out.find("updates: 99.0.0 downloaded and verified, starting the installer"),
            std::string::npos);
  EXPECT_NE(out.find("updates: stopping so 99.0.0 can be installed"), std::string::npos);
  EXPECT_EQ(fileSha256(exe), artifact.sha256);
  // The replaced executable is kept under .previous, and no .new file is left behind.
  EXPECT_TRUE(FileExists(exe + ".previous"));
  EXPECT_FALSE(FileExists(exe + ".new"));
  // The refused request started no download, and the restarted panel did not fetch the release
  // again.
  EXPECT_EQ(artifacts.requests.load(), 1);
  // The state across the restart: the attempt is noted once, the download kept for reuse.
  auto state = ReadFile(root.File("data/config/updates.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("installStartedFor"), std::string::npos) << *state;
  EXPECT_NE(state->find("\"downloadedVersion\": \"99.0.0\""), std::string::npos) << *state;
  // The audit entries of the two requests survived in the log.
  auto audit = ReadFile(root.File("data/logs/audit.log"));
  ASSERT_TRUE(audit);
  EXPECT_NE(audit->find("an update is already being installed"), std::string::npos) << *audit;
  // This comes from the second request, the one refused with 409.
  EXPECT_NE(audit->find("\"result\":\"failed\""), std::string::npos) << *audit;
  EXPECT_NE(audit->find("downloading 99.0.0 and restarting to install it"), std::string::npos);
  // The restarted panel still knows the release from a new check, and runs the old version.
  auto again = panel.Call("GET", "/api/updates");
  EXPECT_EQ(json::GetString(*json::Parse(again.body), "current"), Version());
}

// The download's temporary files in the panel's download folder.
std::vector<std::string> PartialDownloads(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A download folder that does not exist yet gives an empty list, so callers can poll before the
  // panel creates it.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".download-")) out.push_back(e.path().string());
  }
  return out;
}

// kill -9 in the middle of a download: the executable stays as it was, and the start after the
// kill removes the part that arrived.
TEST_F(SelfUpdate, AKillDuringTheDownloadLeavesNothingAfterTheRestart) {
  const std::string before = fileSha256(exe);
  const std::string folder = root.File("data/config/updates");
  int port = freePort();
  {
    // The block ends the first panel's life, including its waiter thread, before the second one
    // starts on the same port and data folder.
    PanelCopy panel(root.path(), Env(), port);
    ASSERT_TRUE(panel.WaitUp()) << panel.Output();
    ASSERT_EQ(panel.Call("POST", "/api/updates/check").status, 200);
    // The server stops after the first piece, so the download stays half done for as long as the
    // test needs.
    artifacts.stall = true;
    ASSERT_EQ(panel.Call("POST", "/api/updates/install").status, 202);
    bool partial = false;
    // Up to 600 rounds of 50 ms, about 30 s. The file can exist before any bytes are in it, so its
    // size has to be above zero too.
    for (int i = 0; i < 600 && !partial; i++) {
      auto files = PartialDownloads(folder);
      partial = !files.empty() && std::filesystem::file_size(files[0]) > 0;
      if (!partial) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(partial) << panel.Output();
    // SIGKILL cannot be caught, so the panel has no chance to tidy up. That leaves the cleaning to
    // the next start.
    ASSERT_EQ(::kill(panel.pid(), SIGKILL), 0);
    // The waiter thread notices the end a little later; this allows about 10 s.
    for (int i = 0; i < 200 && panel.running(); i++) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(panel.running());
  }
  // Lets the server's handler out of its wait; it would otherwise keep looping for a client that
  // is gone.
  artifacts.stall = false;
  // The leftover has to be there now, or its absence after the restart would prove nothing.
  EXPECT_EQ(PartialDownloads(folder).size(), 1u);  // what the kill left
  EXPECT_EQ(fileSha256(exe), before);

  // Started without a release key, so no new installation can put another partial file in the
  // folder.
  PanelCopy again(root.path(), Env(false), port);
  ASSERT_TRUE(again.WaitUp()) << again.Output();
  // Checked as soon as the panel answers a ping, so the cleaning has to be done by then.
  EXPECT_TRUE(PartialDownloads(folder).empty());
  EXPECT_EQ(fileSha256(exe), before);
}

TEST_F(SelfUpdate, WithoutAKeyNothingInstalls) {
  int port = freePort();
  PanelCopy panel(root.path(), Env(false), port);
  ASSERT_TRUE(panel.WaitUp()) << panel.Output();
  auto check = panel.Call("POST", "/api/updates/check");
  auto v = json::Parse(check.body);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->at("canInstall").as_bool()) << check.body;
  EXPECT_EQ(json::GetString(*v, "installWhy"),
            "this install has no update signing key; set VL_UPDATE_KEY to the release public key "
            "to install updates")
      << check.body;
  auto install = panel.Call("POST", "/api/updates/install");
  EXPECT_EQ(install.status, 409);
  // The refusal came before anything was fetched.
  EXPECT_EQ(artifacts.requests.load(), 0);
}

TEST_F(SelfUpdate, FeedGoesThroughTheSystemProxy) {
  // A feed on a name only the proxy knows: the request reaches the loopback proxy alone.
  std::mutex seen_mu;
  std::vector<std::string> seen;
  up::testing::LoopbackServer proxy([&](http::ResponseWriter& w, http::Request& r) {
    {
      // The block releases seen_mu before mu is taken, so the two locks are never held together
      // here.
      std::lock_guard lock(seen_mu);
      seen.push_back(r.target);
    }
    std::lock_guard lock(mu);
    (void)w.Write(feedBody);
  });
  int port = freePort();
  // Env() is not used, because its feed is on loopback. This host name cannot be resolved, so an
  // answer can only come by way of the proxy, which serves the feed itself.
  PanelCopy panel(root.path(),
                  {"VL_UPDATE_URL=http://updates.velmora.invalid/feed.json",
                   "HTTP_PROXY=" + proxy.URL(""), "NO_PROXY=", "no_proxy="},
                  port);
  ASSERT_TRUE(panel.WaitUp()) << panel.Output();
  auto check = panel.Call("POST", "/api/updates/check");
  auto v = json::Parse(check.body);
  ASSERT_TRUE(v) << check.body;
  EXPECT_EQ(json::GetString(*v, "latest"), "99.0.0") << check.body;
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), 1u);
  // A client sends a proxy the whole URL as the request target; a server asked directly would see
  // only /feed.json.
  EXPECT_EQ(seen[0], "http://updates.velmora.invalid/feed.json");
}

TEST_F(SelfUpdate, ReadOnlyExecutableFolderIsRefused) {
  // The panel runs as an account that may not write the executable's folder.
  ASSERT_EQ(::chown(root.File("data").c_str(), 65534, 65534), 0);
  ::chmod(key.dir.path().c_str(), 0755);
  ::chmod(key.pub().c_str(), 0644);
  ::chmod(pki.dir.path().c_str(), 0755);
  ::chmod(pki.ca().c_str(), 0644);
  // The data folder now belongs to account 65534, so the panel can keep its state there, while bin
  // still belongs to the test's account with mode 0755. The key and CA folders are opened up so
  // that the panel can read them. Handing files to another account and switching to it needs root.
  int port = freePort();
  // setpriv changes the user and group, drops the extra groups and then executes the panel in its
  // own place, so the watched process is the panel itself.
  PanelCopy panel(root.path(), Env(), port,
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(panel.WaitUp()) << panel.Output();
  auto check = panel.Call("POST", "/api/updates/check");
  auto v = json::Parse(check.body);
  ASSERT_TRUE(v) << check.body;
  const std::string why = "the panel's executable " + exe +
                          " cannot be replaced by the account that runs it; install the update "
                          "with the system's package tools";
  EXPECT_EQ(json::GetString(*v, "installWhy"), why);
  auto install = panel.Call("POST", "/api/updates/install");
  EXPECT_EQ(install.status, 409);
  // The check and the refused installation have to give the same reason, word for word.
  EXPECT_EQ(json::GetString(*json::Parse(install.body), "error"), why);
}

}  // namespace
}  // namespace vl
