// A fake machine for the VPN client's tests: environment, files, adapters, programs and clock.
#pragma once

#include <map>
#include <set>

#include "base/strings.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {

// Tests set the fields directly and pass the object wherever a System is wanted. The mutex covers
// the clock and the recorded calls; the variables, files, programs and adapters are read without
// it, so they must not change while another thread uses the fake.
struct FakeSystem : System {
  std::map<std::string, std::string> vars;
  std::set<std::string> exes;
  // Folder root -> the paths `files` answers for it.
  std::map<std::string, std::vector<std::string>> trees;
  std::map<std::string, std::string> contents;
  // Holds either a list or an error, so a test can also play a machine whose adapters cannot be
  // read.
  Result<std::vector<adapter>> adapterList = std::vector<adapter>{};
  Time clock = FromUnix(1'800'000'000);
  bool isSupported = true;
  // Names must be stored in lower case, because running() lowers the name it is asked for before
  // looking it up.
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
  // When set, every start fails, but the call is still recorded first, so a test can see what was
  // tried.
  std::optional<Error> startErr;
  std::vector<std::string> tempData;
  std::vector<std::string> removed;
  // Programs startWatched started, with the hooks a test drives; ids are their index.
  std::vector<watchHooks> watched;
  std::vector<int> ended;  // ids endWatched was called for
  // When set, endWatched reports the end at once with this status.
  std::optional<std::string> endsWith = "";

  Result<std::vector<adapter>> adapters() override { return adapterList; }
  // A variable that is not set reads as empty text, the same as one set to nothing.
  std::string env(std::string_view name) override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? "" : it->second;
  }
  // Only the root is looked at; the other two arguments are ignored and the list comes back in the
  // order the test gave it.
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
  // With results A and B, the calls get A, B, B and so on: the last is never removed. With none
  // set, each call gets a default result.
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
  // A failed start adds no hooks, so ids stay equal to positions in the list: the first success is
  // 0, the next 1.
  Result<int> startWatched(const std::string& exe, const std::vector<std::string>& args,
                           watchHooks hooks) override {
    std::lock_guard l(mu);
    started.push_back({exe, args, {}, true});
    if (startErr) return Fail(*startErr);
    watched.push_back(std::move(hooks));
    return static_cast<int>(watched.size() - 1);
  }
  void endWatched(int id) override {
    watchHooks h;
    {
      std::lock_guard l(mu);
      ended.push_back(id);
      if (!endsWith) return;
      // The hooks are copied under the lock and called after it is released. A hook may call back
      // into the fake, for example now(), and locking the same std::mutex twice on one thread
      // would hang.
      h = watched.at(static_cast<size_t>(id));
    }
    if (h.ended) h.ended(*endsWith);
  }
  // Plays a watched program's output and, unless `status` is nullopt, its end.
  void play(int id, const std::vector<std::string>& lines, std::optional<std::string> status) {
    watchHooks h;
    {
      std::lock_guard l(mu);
      h = watched.at(static_cast<size_t>(id));
    }
    for (const auto& line : lines) h.line(line);
    if (status) h.ended(*status);
  }
  Result<tempFile> writeTempFile(std::string_view, std::string_view data) override {
    std::lock_guard l(mu);
    tempData.emplace_back(data);
    std::string path = "/tmp/vl-ovpn-" + std::to_string(tempData.size()) + ".txt";
    // No file is made; only the data and a numbered path are kept, starting at 1. The removal
    // callback points back at this object, so the fake must outlive the returned value, and it
    // takes the lock itself.
    return tempFile{path, [this, path] {
                      std::lock_guard l2(mu);
                      removed.push_back(path);
                    }};
  }
};

}  // namespace vl::vpnclient
