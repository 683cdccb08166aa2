// Test support: real repositories built with the system's git in a test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/process.h"

namespace vl::gitrepo::testing {

// Runs a shell script in `dir` with a fixed identity and dates, so commits are reproducible and
// no user configuration leaks in; fails the test when the script fails. Gives its output.
inline std::string Sh(const std::string& dir, const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"set -e\n" + script};
  spec.shell = true;
  spec.dir = dir;
  spec.env_set = {"GIT_AUTHOR_NAME=Ada Tester",
                  "GIT_AUTHOR_EMAIL=ada@example.com",
                  "GIT_COMMITTER_NAME=Ada Tester",
                  "GIT_COMMITTER_EMAIL=ada@example.com",
                  "GIT_CONFIG_GLOBAL=/dev/null",
                  "GIT_CONFIG_NOSYSTEM=1",
                  "GIT_AUTHOR_DATE=2026-01-02T03:04:05Z",
                  "GIT_COMMITTER_DATE=2026-01-02T03:04:05Z",
                  "LC_ALL=C"};
  spec.stdout_limit = 64 << 20;
  spec.timeout = std::chrono::seconds(120);
  auto res = RunProcess(spec);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  if (!res) return "";
  EXPECT_TRUE(res->Success()) << script << "\n" << res->err;
  return res->out;
}

// A new repository at dir/name with one commit on main holding README.
inline std::string NewRepo(const std::string& dir, const std::string& name) {
  Sh(dir, "git init -q -b main " + name + " && cd " + name +
              " && echo hello > README && git add README && git commit -q -m first");
  return dir + "/" + name;
}

// Smart HTTP git on loopback (tests/services/git_http.sh) serving the bare repositories under
// `root`, answering 401 unless the request carries Basic credentials for `user_pass`.
class GitHTTPServer {
 public:
  GitHTTPServer(std::string state_dir, const std::string& root, const std::string& user_pass)
      : dir_(std::move(state_dir)) {
    const char* src = std::getenv("VL_SOURCE_DIR");
    script_ = std::string(src ? src : ".") + "/tests/services/git_http.sh";
    auto out = Sh(".", script_ + " start " + dir_ + " " + root + " " + user_pass);
    port_ = std::atoi(out.c_str());
    EXPECT_GT(port_, 0) << out;
  }
  ~GitHTTPServer() { Sh(".", script_ + " stop " + dir_); }
  GitHTTPServer(const GitHTTPServer&) = delete;
  GitHTTPServer& operator=(const GitHTTPServer&) = delete;

  std::string URL(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // Each request as "METHOD PATH auth=yes|no".
  std::string Requests() const {
    return Sh(".", "cat " + dir_ + "/requests.log 2>/dev/null || true");
  }

 private:
  std::string dir_;
  std::string script_;
  int port_ = 0;
};

}  // namespace vl::gitrepo::testing
