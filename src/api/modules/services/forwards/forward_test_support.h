// Test support of the forward, tunnel and log-stream tests: OpenSSH's sshd on loopback (also
// answering on 127.0.0.2, which the panel does not take for its own machine), a `kubectl` and a
// `docker` stand-in on the search path of this process and of the sshd's sessions, and helpers
// that call the handlers and talk through forwarded ports.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/config/cfg_testing.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "cfgstore/store.h"
#include "ssh/testing/sshd_fixture.h"
#include "wsterm/test_client.h"

namespace vl::modules::services::testing {

using namespace std::chrono_literals;

// `kubectl port-forward` as far as the panel relies on it: it binds the asked local port (or
// any), prints the forwarding lines, echoes what a connection sends (standing in for the pod),
// and says "Handling connection for". kubectl.mode beside it changes that: fail=<line> prints
// the line and exits, silent=1 prints nothing, report=<port> names another port, life=<s> ends
// it after that long, last=<line> is printed when it ends. Every start is logged in
// kubectl.starts.
inline constexpr std::string_view kFakeKubectl = R"PERL(#!/usr/bin/perl
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use Time::HiRes qw(time);
$| = 1;
(my $dir = $0) =~ s{/[^/]+$}{};
my %cfg = (life => 0, silent => 0, report => '', fail => '', last => '');
if (open(my $f, '<', "$dir/kubectl.mode")) {
  while (my $l = <$f>) { chomp $l; my ($k, $v) = split /=/, $l, 2; $cfg{$k} = $v if defined $v; }
  close $f;
}
if (open(my $s, '>>', "$dir/kubectl.starts")) { print $s "$$ @ARGV\n"; close $s; }
if ($cfg{fail} ne '') { print "$cfg{fail}\n"; exit 1; }
if ($cfg{silent}) { sleep 600; exit 0; }
my ($spec) = grep { /^\d*:\d+$/ } @ARGV;
die "error: no ports given\n" unless defined $spec;
my ($local, $remote) = split /:/, $spec;
my $ln = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => ($local eq '' ? 0 : $local),
                               Listen => 16, ReuseAddr => 1)
  or do { print "error: unable to listen on port $local: $!\n"; exit 1 };
my $port = $cfg{report} ne '' ? $cfg{report} : $ln->sockport;
print "Forwarding from 127.0.0.1:$port -> $remote\n";
print "Forwarding from [::1]:$port -> $remote\n";
my $sel = IO::Select->new($ln);
my $end = $cfg{life} > 0 ? time + $cfg{life} : 0;
while (1) {
  my $wait = $end ? $end - time : 1;
  last if $end && $wait <= 0;
  for my $h ($sel->can_read($wait)) {
    if ($h == $ln) {
      my $c = $ln->accept;
      if ($c) { $sel->add($c); print "Handling connection for $port\n"; }
      next;
    }
    my $n = sysread($h, my $buf, 65536);
    if (!$n) { $sel->remove($h); close $h; next; }
    syswrite($h, $buf);
  }
}
print "$cfg{last}\n" if $cfg{last} ne '';
exit 1;
)PERL";

// `docker logs [-f] [--tail N] <name> [2>&1]` prints the file docker.log beside it (its last N
// lines, following it with -f) and notes its arguments in docker.args and its process id in
// docker.pid; with docker.fail beside it, it then prints that file to standard error and fails.
inline constexpr std::string_view kFakeDocker = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$*" > "$dir/docker.args"
echo $$ > "$dir/docker.pid"
[ "$1" = logs ] || { echo "unexpected: $*" >&2; exit 2; }
shift
follow=""; lines=""
while [ $# -gt 1 ]; do
  case "$1" in
    -f) follow=1 ;;
    --tail) shift; lines=$1 ;;
  esac
  shift
done
if [ -n "$follow" ]; then exec tail -n "${lines:-+1}" -f "$dir/docker.log"; fi
if [ -n "$lines" ]; then tail -n "$lines" "$dir/docker.log"; else cat "$dir/docker.log"; fi
if [ -e "$dir/docker.fail" ]; then cat "$dir/docker.fail" >&2; exit 1; fi
)SH";

// Whether a process is still running (a zombie counts as ended).
inline bool ProcessAlive(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

// Sends `text` to host:port and reads the same number of bytes back; what came back.
using vl::testing::RoundTrip;

struct Reply {
  int status = 0;
  json::Value body;
  std::string raw;
  std::string error() const {
    return body.is_object() ? json::GetString(body, "error") : std::string();
  }
};

// Calls a handler with a request of its own; `prepare` may add a token, a header or a
// workspace before it runs.
template <class H>
Reply Call(H&& handler, std::string method, std::string target, std::string body = "",
           const std::function<void(http::Request&)>& prepare = nullptr) {
  auto r = http::NewRequest(std::move(method), std::move(target), std::move(body));
  if (prepare) prepare(*r);
  http::Recorder w;
  handler(w, *r);
  Reply out;
  out.status = w.code;
  out.raw = w.body;
  if (auto v = json::Parse(w.body)) out.body = *v;
  return out;
}

// Waits until `pred` holds (checked every 20 ms), at most `limit`.
template <class P>
bool Eventually(P&& pred, std::chrono::milliseconds limit = 15000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A WebSocket client whose reader task collects the server's frames.
class WsSession {
 public:
  WsSession(int port, const std::string& path) : client_(port) {
    head_ = client_.Handshake(wsterm::testing::RawClient::Request(
        "websocket", "Upgrade", "dGhlIHNhbXBsZSBub25jZQ==", path));
    if (!Upgraded()) return;
    reader_ = std::thread([this] {
      while (auto f = client_.ReadFrame()) {
        std::lock_guard lock(mu_);
        uint8_t op = f->b0 & 0x0F;
        if (op == 8) break;
        (op == 1 ? text_ : binary_) += f->payload;
        if (op == 2) frames_.push_back(f->payload);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~WsSession() {
    if (reader_.joinable()) {
      SendClose();
      reader_.join();
    }
  }
  bool Upgraded() const { return head_.starts_with("HTTP/1.1 101"); }
  const std::string& head() const { return head_; }
  void SendClose() { client_.Send(wsterm::testing::RawClient::Frame(0x88, "")); }
  bool WaitOutput(std::string_view needle, std::chrono::milliseconds limit = 15000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return binary_.find(needle) != std::string::npos; });
  }
  bool WaitClosed(std::chrono::milliseconds limit = 15000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return binary_;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  wsterm::testing::RawClient client_;
  std::string head_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string binary_, text_;
  std::vector<std::string> frames_;
  bool closed_ = false;
};

// A configuration store that belongs to a workspace.
class WorkspaceStore : public cfgstore::FileStore, public cfgstore::Scoped {
 public:
  WorkspaceStore(std::string dir, std::string scope)
      : cfgstore::FileStore(std::move(dir)), scope_(std::move(scope)) {}
  std::string Scope() const override { return scope_; }

 private:
  std::string scope_;
};

// Serves a request of workspace <id> (In) from a workspace store over the folder <id>, for the
// life of the guard.
class Workspaces {
 public:
  Workspaces() {
    api::core::SetTenantConfig([](const std::string& id) -> std::shared_ptr<cfgstore::Store> {
      return std::make_shared<WorkspaceStore>(id, id);
    });
  }
  ~Workspaces() { api::core::SetTenantConfig(nullptr); }
  // Puts the workspace on the request, as the gate does for a workspace's caller.
  static std::function<void(http::Request&)> In(std::string ws) {
    return [ws](http::Request& r) { api::core::RequestWithTenant(r, {ws, ws, ""}); };
  }
};

class EnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    ASSERT_EQ(::chmod(bin_.path().c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(bin_.File("kubectl"), kFakeKubectl, 0755));
    ASSERT_TRUE(WriteFile(bin_.File("docker"), kFakeDocker, 0755));
    // Written by the sshd's sessions too, which run as the test user.
    for (const char* name :
         {"kubectl.starts", "kubectl.mode", "docker.log", "docker.args", "docker.pid"}) {
      ASSERT_TRUE(WriteFile(bin_.File(name), "", 0666));
      ASSERT_EQ(::chmod(bin_.File(name).c_str(), 0666), 0);
    }
    ssh::testing::SshdOptions opts;
    opts.extra_config = {"SetEnv PATH=" + bin_.path() + ":/usr/bin:/bin",
                         "ListenAddress 127.0.0.2"};
    auto s = ssh::testing::Sshd::Start(opts);
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    known_hosts_ = std::make_unique<api::core::testutil::ScopedEnv>(
        "VL_KNOWN_HOSTS", (sshd_->dir() + "/known_hosts").c_str());
    auto key = sshd_->AddKey("id_env");
    ASSERT_TRUE(key) << key.error().message();
    key_ = *key;
    std::string path = bin_.path() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "");
    path_ = std::make_unique<api::core::testutil::ScopedEnv>("PATH", path.c_str());
    ASSERT_TRUE(MkdirAll("config"));
  }

  // An environment over the fixture's sshd, as a JSON object.
  std::string SSHEnv(std::string_view id, std::string_view type, std::string_view name = "") {
    return Sprintf(R"({"id":%q,"name":%q,"type":%q,"host":"127.0.0.2","port":%d,"username":%q,)"
                   R"("targetKey":%q})",
                   id, name, type, sshd_->port(), ssh::testing::kTestUser, key_);
  }
  void WriteEnvs(const std::vector<std::string>& objects) {
    ASSERT_TRUE(WriteFile("config/environments.json", "[" + Join(objects, ",") + "]"));
  }
  void SetMode(std::string_view text) {
    ASSERT_TRUE(WriteFile(bin_.File("kubectl.mode"), text, 0666));
  }
  std::vector<pid_t> KubectlStarts() {
    std::vector<pid_t> pids;
    for (const auto& line : Split(ReadFile(bin_.File("kubectl.starts")).value_or(""), "\n")) {
      if (!line.empty()) pids.push_back(std::stoi(line));
    }
    return pids;
  }
  bool KubectlsGone() {
    for (pid_t p : KubectlStarts()) {
      if (ProcessAlive(p)) return false;
    }
    return true;
  }

  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  api::core::testutil::WorkDir wd_;
  api::core::testutil::TempDir bin_;
  std::unique_ptr<ssh::testing::Sshd> sshd_;
  std::unique_ptr<api::core::testutil::ScopedEnv> known_hosts_;
  std::unique_ptr<api::core::testutil::ScopedEnv> path_;
  std::string key_;
};

}  // namespace vl::modules::services::testing
