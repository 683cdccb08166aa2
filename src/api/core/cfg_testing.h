// Helpers shared by the tests of this folder: private folders, the working directory and
// environment variables changed for one test and put back, a server on a loopback port, and
// the process log collected.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/log.h"

namespace vl::api::core::testutil {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vl-apicore-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Makes a fresh folder the working directory for the life of the guard.
class WorkDir {
 public:
  WorkDir() {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    if (::chdir(dir_.path().c_str()) != 0) std::abort();
  }
  ~WorkDir() { (void)::chdir(old_.c_str()); }
  const std::string& path() const { return dir_.path(); }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  std::string old_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects the process log's lines until destroyed, then gives standard error back the log.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Without the "2006/01/02 15:04:05 " stamp.
      text_ += line.size() > 20 ? line.substr(20) : line;
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class LiveServer {
 public:
  explicit LiveServer(http::Handler h) : server_(std::move(h)) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    if (!ln) std::abort();
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~LiveServer() {
    (void)server_.Shutdown(std::chrono::seconds(1));
    server_.Close();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vl::api::core::testutil
