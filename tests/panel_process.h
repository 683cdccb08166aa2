// The panel as a process until the object goes, for the whole-program tests that talk to one
// running panel: single-host mode on a data folder of its own (prepared by `prepare` first), at
// port 0, read back from its start-up line, and waited for until /api/ping answers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "panel_port.h"

namespace vl::testing {

class PanelProcess {
 public:
  // `env` adds to (and may override) the panel's environment; `timeout` ends a panel that is
  // still running by then; `data_dir`, when given, is the test's own folder (kept when the
  // panel goes, for a restart on it) in place of a temporary one.
  PanelProcess(const std::string& binary, std::vector<std::string> env,
               const std::function<void(const std::string& data)>& prepare = nullptr,
               Duration timeout = std::chrono::seconds(120), std::string data_dir = "") {
    using namespace std::chrono_literals;
    if (data_dir.empty()) {
      own_data_.emplace("vl-panel");
      data_dir = own_data_->path();
    }
    data_path_ = std::move(data_dir);
    if (prepare) prepare(data_path_);
    ProcessSpec spec;
    spec.argv = {binary, "-addr", "127.0.0.1:0"};
    spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                    "VL_MODE=offline",
                    "VL_NO_BROWSER=1",
                    "VL_DATA_DIR=" + data_path_,
                    "VL_ADDR=",
                    "VL_AUTH_DISABLED=",
                    "CONTROL_PLANE_DSN="};
    spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
    spec.merge_stderr = true;
    spec.timeout = timeout;
    auto p = Process::Start(spec);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) {
      done_ = true;
      return;
    }
    proc_ = std::move(*p);
    waiter_ = std::thread([this] {
      proc_->Wait(Context::Background(), [this](std::string_view s) {
        std::lock_guard lock(mu_);
        out_.append(s);
      });
      done_ = true;
    });
    for (int i = 0; i < 1200 && !done_; i++) {
      if (port_ == 0) port_ = AnnouncedPort(Output());
      if (port_ != 0) {
        if (auto r = http::Get(vl::Context::SystemReach(), URL("/api/ping"), 1s);
            r && r->status == 200)
          return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "panel did not come up: " << Output();
  }
  ~PanelProcess() { Stop(); }
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  std::string URL(std::string_view path) const { return Origin() + std::string(path); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  const std::string& data() const { return data_path_; }
  bool running() const { return !done_; }
  // Ends the panel (SIGTERM) and waits for it.
  void Stop() {
    if (!waiter_.joinable()) return;
    if (!done_) proc_->Signal(SIGTERM);
    waiter_.join();
  }

 private:
  std::optional<TempDir> own_data_;
  std::string data_path_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
};

// AddressSanitizer keeps freed blocks in quarantine (256 MiB by default), which would show as
// growth in a test of the panel's size: such a test runs the panel with this small one, so the
// figures are what the code holds.
inline std::string SmallQuarantine() {
  const char* env_asan = std::getenv("ASAN_OPTIONS");
  std::string asan = env_asan != nullptr ? env_asan : "";
  return "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4";
}

// Runs `binary`'s command line (user management: -adduser, -setenvroles ...) on the data folder
// `data`, as a panel of these tests would find it; gives what it printed ("" after a failure
// of the test).
inline std::string RunPanelCommand(const std::string& binary, const std::string& data,
                                   const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  ProcessSpec spec;
  spec.argv = {binary};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                  "VL_MODE=offline",
                  "VL_NO_BROWSER=1",
                  "VL_DATA_DIR=" + data,
                  "VL_ADDR=",
                  "CONTROL_PLANE_DSN="};
  spec.timeout = 60s;
  auto r = RunProcess(spec);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().message());
  return r && r->exit_code == 0 ? r->out : "";
}

// Adds an account to the data folder `data` through `binary`'s command line and gives its
// password ("" after a test failure).
inline std::string AddUser(const std::string& binary, const std::string& data,
                           const std::string& name, const std::string& role) {
  constexpr std::string_view kPasswordLine = "Password (shown once, store it now): ";
  const std::string out = RunPanelCommand(binary, data, {"-adduser", name, "-role", role});
  if (out.empty()) return "";
  for (const auto& line : Split(out, "\n")) {
    if (line.starts_with(kPasswordLine)) return line.substr(kPasswordLine.size());
  }
  ADD_FAILURE() << out;
  return "";
}

// Gives the account `name` its per-environment roles ("staging=viewer,local=viewer").
inline void SetEnvRoles(const std::string& binary, const std::string& data, const std::string& name,
                        const std::string& roles) {
  (void)RunPanelCommand(binary, data, {"-setenvroles", name, "-envroles", roles});
}

// Signs `name` in at the panel whose sign-in route is `login_url`; gives the session cookies as
// a Cookie header carries them ("" after a test failure).
inline std::string SignIn(const std::string& login_url, const std::string& name,
                          const std::string& password) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = login_url;
  req.body = json::Write(json::Object{{"username", name}, {"password", password}});
  req.header.Set("Content-Type", "application/json");
  auto r = http::Do(req);
  EXPECT_TRUE(r && r->status == 200) << name << ": " << (r ? r->body : r.error().message());
  if (!r) return "";
  std::string cookies;
  for (const auto& c : r->header.Values("Set-Cookie")) {
    if (!cookies.empty()) cookies += "; ";
    cookies += c.substr(0, c.find(';'));
  }
  return cookies;
}

// One answer of a panel's route.
struct PanelReply {
  int status = 0;
  std::string body;
  json::Value json() const { return json::Parse(body).value_or(json::Value()); }
  // The {"error": ...} sentence of a refusal, or empty.
  std::string error() const {
    json::Value v = json();
    return v.is_object() ? json::GetString(v, "error") : "";
  }
};

// The session cookies of the accounts a test signed in, by account name.
using PanelCookies = std::map<std::string, std::string>;

// A request to `url` as the account `who` when `cookies` holds its sign-in, otherwise with the
// bearer token `who`; a body is sent as JSON.
inline PanelReply CallPanel(const std::string& url, const PanelCookies& cookies,
                            const std::string& method, const std::string& who,
                            const std::string& body = "",
                            Duration timeout = std::chrono::seconds(30)) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  if (auto c = cookies.find(who); c != cookies.end()) {
    req.header.Set("Cookie", c->second);
  } else {
    req.header.Set("Authorization", "Bearer " + who);
  }
  req.timeout = timeout;
  auto r = http::Do(req);
  EXPECT_TRUE(r) << url << ": " << r.error().message();
  return r ? PanelReply{r->status, r->body} : PanelReply{};
}

// A new API token that the signed-in account `owner` makes at `tokens_url` with `role`, limited
// to `envs` (all when empty) and without expiry; gives its secret ("" after a test failure).
inline std::string NewPanelToken(const std::string& tokens_url, const PanelCookies& cookies,
                                 const std::string& owner, const std::string& name,
                                 const std::string& role, const std::vector<std::string>& envs) {
  json::Array scope;
  for (const auto& e : envs) scope.emplace_back(e);
  auto r = CallPanel(
      tokens_url, cookies, "POST", owner,
      json::Write(json::Object{{"name", name}, {"role", role}, {"envs", scope}, {"ttlDays", 0}}));
  EXPECT_EQ(r.status, 200) << r.body;
  return json::GetString(r.json(), "secret");
}

}  // namespace vl::testing
