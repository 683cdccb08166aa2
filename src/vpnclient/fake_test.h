// A fake machine for the VPN client's tests: environment, files, adapters, programs and clock.
#pragma once

#include <map>
#include <set>

#include "base/strings.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {

struct FakeSystem : System {
  std::map<std::string, std::string> vars;
  std::set<std::string> exes;
  // Folder root -> the paths `files` answers for it.
  std::map<std::string, std::vector<std::string>> trees;
  std::map<std::string, std::string> contents;
  Result<std::vector<adapter>> adapterList = std::vector<adapter>{};
  Time clock = FromUnix(1'800'000'000);
  bool isSupported = true;
  std::set<std::string> processes;

  std::mutex mu;
  std::vector<runOpts> runs;
  std::vector<runResult> results;  // answered in order; the last one repeats
  struct Started {
    std::string exe;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool detached = false;
  };
  std::vector<Started> started;
  std::optional<Error> startErr;
  std::vector<std::string> tempData;
  std::vector<std::string> removed;

  Result<std::vector<adapter>> adapters() override { return adapterList; }
  std::string env(std::string_view name) override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? "" : it->second;
  }
  std::vector<std::string> files(const std::string& root, std::string_view, int) override {
    auto it = trees.find(root);
    return it == trees.end() ? std::vector<std::string>{} : it->second;
  }
  bool isFile(const std::string& path) override { return exes.contains(path); }
  Time now() override {
    std::lock_guard l(mu);
    return clock;
  }
  Result<std::string> readFile(const std::string& path) override {
    auto it = contents.find(path);
    if (it == contents.end()) return Fail("open " + path + ": no such file or directory");
    return it->second;
  }
  runResult runCmd(const runOpts& o) override {
    std::lock_guard l(mu);
    runs.push_back(o);
    if (results.empty()) return {};
    runResult r = results.front();
    if (results.size() > 1) results.erase(results.begin());
    return r;
  }
  bool running(std::string_view name) override { return processes.contains(ToLower(name)); }
  Result<void> start(const std::string& exe, const std::vector<std::string>& args) override {
    std::lock_guard l(mu);
    started.push_back({exe, args, {}, false});
    if (startErr) return Fail(*startErr);
    return Ok();
  }
  Result<void> startDetached(const std::string& exe, const std::vector<std::string>& env,
                             const std::vector<std::string>& args) override {
    std::lock_guard l(mu);
    started.push_back({exe, args, env, true});
    if (startErr) return Fail(*startErr);
    return Ok();
  }
  bool supported() override { return isSupported; }
  Result<tempFile> writeTempFile(std::string_view, std::string_view data) override {
    std::lock_guard l(mu);
    tempData.emplace_back(data);
    std::string path = "/tmp/vl-ovpn-" + std::to_string(tempData.size()) + ".txt";
    return tempFile{path, [this, path] {
                      std::lock_guard l2(mu);
                      removed.push_back(path);
                    }};
  }
};

}  // namespace vl::vpnclient
