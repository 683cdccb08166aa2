// A streamed custom action run that prints 8 MiB over a local sshd, read through the panel's
// own HTTP server as NDJSON, side by side with OpenSSH's client running the same command over
// the same sshd (both over one kept connection). Run by hand (as root) with
// bench/streamed_run_bench.sh; prints the times and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "api/modules/custom_actions/custom_actions.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/process.h"
#include "ssh/testing/sshd_fixture.h"

namespace {

using Steady = std::chrono::steady_clock;

double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Die(const std::string& what) {
  std::fprintf(stderr, "streamed_run_bench: %s\n", what.c_str());
  return 1;
}

// 8388608 is 8 * 1024 * 1024. The doubled backslash leaves \000 for tr, and the single quotes keep
// the remote shell from touching it. The zero bytes become the letter a because a letter takes one
// byte in a JSON string, where a zero byte would need a six-character escape and swell the stream.
constexpr const char* kCommand = "head -c 8388608 /dev/zero | tr '\\000' a";

}  // namespace

int main(int argc, char** argv) {
  using namespace vl;
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // Zero, a negative number and text that atoi cannot read all fall back to 5, which also keeps
  // the divisions by runs at the end valid.
  if (runs <= 0) runs = 5;
  if (::geteuid() != 0) return Die("run as root: the local sshd logs in a test user");
  ::setenv("VL_TEST_SYSTEM_USER", "1", 0);
  if (auto u = ssh::testing::EnsureTestUser(); !u) return Die(u.error().message());

  // 127.0.0.1 with a Linux type is the panel's own machine; the environment lives on .2.
  ssh::testing::SshdOptions opts;
  opts.extra_config = {"ListenAddress 127.0.0.2"};
  auto sshd = ssh::testing::Sshd::Start(opts);
  if (!sshd) return Die(sshd.error().message());
  auto key = (*sshd)->AddKey("id_bench");
  if (!key) return Die(key.error().message());
  const std::string dir = (*sshd)->dir();
  ::setenv("VL_KNOWN_HOSTS", (dir + "/known_hosts").c_str(), 1);
  ::unsetenv("SSH_AUTH_SOCK");

  // A data directory of its own, with the environment and the action.
  const std::string data = dir + "/panel";
  std::filesystem::create_directories(data + "/config");
  // The two config files below are written by relative path, so the working directory has to
  // change before them, and the config folder has to exist by then.
  if (::chdir(data.c_str()) != 0) return Die("cannot enter " + data);
  json::Object env;
  env["id"] = "bench";
  env["type"] = "linux";
  env["host"] = "127.0.0.2";
  env["port"] = (*sshd)->port();
  env["username"] = ssh::testing::kTestUser;
  // The same key file is handed to ssh with -i further down, so both sides log in with one
  // identity.
  env["targetKey"] = *key;
  json::Object action;
  action["id"] = "print";
  action["name"] = "print";
  action["command"] = kCommand;
  // Refers to the id of the environment above; the two strings must stay equal for the action to
  // find its host.
  action["target"] = "bench";
  action["timeoutSec"] = 120;
  (void)WriteFile("config/environments.json", json::Write(json::Array{env}));
  (void)WriteFile("config/custom_actions.json", json::Write(json::Array{action}));

  // Declared ahead of the server, so it is destroyed after it and the handler made from it does
  // not outlive its routes.
  http::ServeMux mux;
  modules::custom_actions::RegisterCustomActionRoutes(mux);
  http::Server server(mux.AsHandler());
  // Port 0 lets the kernel pick a free port, which is read back for the request URL. This happens
  // before the serving thread starts, so the port is known by the first request.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  if (!ln) return Die(ln.error().message());
  const int port = (*ln)->Port();
  // Serve blocks, and the main thread is needed as the client, so it gets a thread of its own. The
  // lambda holds server and ln by reference; the join at the end has to come before either goes
  // out of scope.
  std::thread serving([&] { (void)server.Serve(**ln); });

  // One run through the panel, measured by the size of the response body. That count covers the
  // NDJSON framing as well as the printed text, so it differs from the 8388608 bytes of the
  // command.
  auto panel_run = [&]() -> Result<size_t> {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = Sprintf("http://127.0.0.1:%d/api/custom-actions/run", port);
    req.body = R"({"id":"print","stream":true})";
    req.header.Set("Content-Type", "application/json");
    req.timeout = std::chrono::minutes(2);
    size_t bytes = 0;
    // Adds up the pieces as they arrive and drops them, so the body is not gathered here;
    // returning true asks for the next piece.
    req.on_body = [&](std::string_view d) {
      bytes += d.size();
      return true;
    };
    auto res = http::Do(req);
    if (!res) return Fail(res.error());
    if (res->status != 200) return Fail(Sprintf("status %d", res->status));
    return bytes;
  };
  std::vector<std::string> ssh_argv = {
      "/usr/bin/ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
      "UserKnownHostsFile=" + dir + "/openssh_known_hosts",
      // One kept connection, as the panel's pool keeps one.
      "-o", "ControlMaster=auto", "-o", "ControlPath=" + dir + "/cm-%C", "-o", "ControlPersist=120",
      "-F", "/dev/null", "-i", *key, "-p", std::to_string((*sshd)->port()),
      std::string(ssh::testing::kTestUser) + "@127.0.0.2", kCommand};
  auto ssh_run = [&]() -> Result<size_t> {
    ProcessSpec spec;
    spec.argv = ssh_argv;
    spec.timeout = std::chrono::minutes(2);
    // 16 << 20 is 16777216 bytes, twice what the command prints, so the output fits whole and
    // r->out.size() is the true count. Unlike panel_run, this side holds the full output in
    // memory.
    spec.stdout_limit = 16 << 20;
    auto r = RunProcess(spec);
    if (!r) return Fail(r.error());
    if (!r->Success()) return Fail(r->StatusText() + ": " + r->err);
    return r->out.size();
  };

  // Warm-up: the panel's pooled connection is opened, OpenSSH's host key recorded.
  auto warm = panel_run();
  if (!warm) return Die("panel warm-up: " + warm.error().message());
  auto warm_ssh = ssh_run();
  if (!warm_ssh) return Die("openssh warm-up: " + warm_ssh.error().message());

  double panel_ms = 0, ssh_ms = 0;
  size_t panel_bytes = 0, ssh_bytes = 0;
  // The two sides take turns within each pass, so a slow spell of the machine weighs on both
  // totals and not just on one. The byte counts are overwritten each time and show the last run.
  for (int i = 0; i < runs; ++i) {
    auto start = Steady::now();
    auto p = panel_run();
    panel_ms += Millis(Steady::now() - start);
    if (!p) return Die("panel run: " + p.error().message());
    panel_bytes = *p;
    start = Steady::now();
    auto s = ssh_run();
    ssh_ms += Millis(Steady::now() - start);
    if (!s) return Die("openssh run: " + s.error().message());
    ssh_bytes = *s;
  }
  {
    ProcessSpec stop;
    stop.argv = ssh_argv;
    stop.argv.pop_back();
    stop.argv.insert(stop.argv.end() - 1, {"-O", "exit"});
    (void)RunProcess(stop);
  }
  (void)server.Shutdown(std::chrono::seconds(1));
  server.Close();
  // Waits for Serve to return, so it has to follow the shutdown calls. Destroying a std::thread
  // that is still joinable would end the process through std::terminate.
  serving.join();

  std::printf("8 MiB printed by one command over a local sshd, %d runs each\n", runs);
  std::printf("  velmora streamed run (NDJSON, %zu bytes): %8.1f ms per run\n", panel_bytes,
              panel_ms / runs);
  std::printf("  openssh ssh, ControlMaster (%zu bytes):   %8.1f ms per run\n", ssh_bytes,
              ssh_ms / runs);
  // Panel time over OpenSSH time, so a value below 1 means the panel is faster: 300 ms against 200
  // ms prints 1.50.
  std::printf("  ratio velmora / openssh:                     %8.2f\n", panel_ms / ssh_ms);
  return 0;
}
