// Watching processes that the code under test starts and ends by itself.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/files.h"

namespace vl::testing {

// Whether a process is still there (a zombie counts as gone: it has ended).
inline bool Alive(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) != "Z";
}

// Ends a JVM the test started and reaps it. A JVM that a tool attached to keeps its attach
// socket in /tmp and removes it only on an orderly exit, so it is removed here.
inline void EndJvm(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  unlink(("/tmp/.java_pid" + std::to_string(pid)).c_str());
}

// The processes whose command line holds `arg` as one of its words (a program's own config
// path, say), found in /proc.
inline std::vector<pid_t> ProcessesWithArg(std::string_view arg) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto raw = ReadFile(e.path().string() + "/cmdline");
    if (!raw) continue;
    for (size_t at = 0; at < raw->size();) {
      size_t end = raw->find('\0', at);
      if (end == std::string::npos) end = raw->size();
      if (std::string_view(*raw).substr(at, end - at) == arg) {
        out.push_back(std::atoi(n.c_str()));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// Waits for a condition that the code under test makes true by itself.
template <class Pred>
bool Eventually(Pred pred, Duration limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The process id a command wrote into `file` (a number and a line break), once it is there.
inline pid_t PidIn(const std::string& file) {
  pid_t pid = 0;
  EXPECT_TRUE(Eventually([&] {
    auto text = ReadFile(file);
    return text && text->ends_with("\n") && (pid = std::atoi(text->c_str())) > 0;
  })) << file;
  return pid;
}

}  // namespace vl::testing
