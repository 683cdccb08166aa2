/*
 * Answers questions about processes and listening ports from the text files and links under a proc
 * folder, and refuses the operations that need a Windows service manager. SystemServiceManager is
 * a thin layer that passes "/proc" to the free functions below, which take the root as a parameter
 * so that a prepared folder can stand in for it. Ports are tied to processes through the socket
 * inode: ListeningSockets gives port and inode, SocketOwners gives inode and process id. Nothing
 * is cached, so each call sees the system as it is at that moment.
 */
#include "platform/service_manager.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::platform {
namespace {

// Numeric entries of a folder (process ids under /proc, descriptors under fd/).
std::vector<std::string> NumericEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as empty, which covers a process that has ended or whose
  // fd folder belongs to another user.
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (IsDigits(e->d_name)) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length. Failure
  // and an empty target both give "".
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The parent id from /proc/<pid>/stat; the command name in parentheses may hold blanks.
int ParentOf(const std::string& proc_root, const std::string& pid) {
  auto stat = ReadFile(proc_root + "/" + pid + "/stat");
  if (!stat) return -1;
  // The last ')' ends the name, because the name may itself contain one. What follows starts with
  // the state, so fields[1] is the parent id.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  auto fields = Fields(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 2 || !IsDigits(fields[1])) return -1;
  return std::atoi(fields[1].c_str());
}

// Holds no data, so one object can serve several callers at once. The service and task methods
// return a refusal built from kNoServiceManager, the others read /proc.
class SystemServiceManager : public ServiceManager {
 public:
  bool CanControl() const override { return false; }
  std::string QueryServiceState(const std::string&) override {
    return std::string(kServiceNotInstalled);
  }
  Result<void> StartService(const std::string&) override {
    return Fail(Sprintf(kNoServiceManager, "starting a service"));
  }
  Result<void> StopService(const std::string&) override {
    return Fail(Sprintf(kNoServiceManager, "stopping a service"));
  }
  ToolOutput Schtasks(const std::vector<std::string>&) override {
    return {"", Error(Sprintf(kNoServiceManager, "a scheduled task"))};
  }
  void KillProcessTree(int pid) override { KillTree("/proc", pid); }
  std::string ImageName(int pid) override { return ProcessImageName("/proc", pid); }
  std::set<std::string> ListeningPorts() override {
    // The set merges a port that is listed in both the IPv4 and the IPv6 table.
    std::set<std::string> out;
    for (auto& [port, inode] : ListeningSockets("/proc")) out.insert(port);
    return out;
  }
  ListeningPortMap ListeningPortsByProcess() override {
    ListeningPortMap out;
    auto owners = SocketOwners("/proc");
    for (auto& [port, inode] : ListeningSockets("/proc")) {
      auto it = owners.find(inode);
      // A socket whose owner was not found, for instance because its fd folder is unreadable, is
      // left out here although ListeningPorts still reports its port.
      if (it != owners.end()) out[it->second].push_back(port);
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<ServiceManager> NewSystemServiceManager() {
  return std::make_shared<SystemServiceManager>();
}

std::vector<std::string> SchtasksArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"schtasks"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> TaskkillTreeArgv(int pid) {
  return {"taskkill", "/pid", std::to_string(pid), "/t", "/f"};
}

std::vector<std::string> NetstatArgv() { return {"netstat", "-ano"}; }

ProcessSpec WindowsToolSpec(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.merge_stderr = true;
  spec.timeout = kWindowsToolTimeout;
  return spec;
}

std::vector<std::pair<std::string, std::string>> ListeningSockets(const std::string& proc_root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream f(proc_root + table);
    std::string line;
    // The column titles must be consumed before the rows are read.
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      auto fields = Fields(line);
      // local_address is "HEXIP:HEXPORT"; state 0A is LISTEN.
      if (fields.size() < 10 || fields[3] != "0A") continue;
      auto colon = fields[1].rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal text: "0100007F:1F90" gives 8080. fields[9] is the inode, kept as
      // text to match the keys of SocketOwners.
      long port = std::strtol(fields[1].c_str() + colon + 1, nullptr, 16);
      out.emplace_back(std::to_string(port), fields[9]);
    }
  }
  return out;
}

std::map<std::string, int> SocketOwners(const std::string& proc_root) {
  std::map<std::string, int> out;
  for (const auto& pid : NumericEntries(proc_root)) {
    std::string fd_dir = proc_root + "/" + pid + "/fd";
    for (const auto& fd : NumericEntries(fd_dir)) {
      std::string target = ReadLink(fd_dir + "/" + fd);
      if (target.starts_with("socket:[") && target.ends_with("]")) {
        // "socket:[4711]" has 13 characters; dropping the 8 in front and the closing bracket
        // leaves "4711". emplace keeps the first process found when several share a socket.
        out.emplace(target.substr(8, target.size() - 9), std::atoi(pid.c_str()));
      }
    }
  }
  return out;
}

std::string ProcessImageName(const std::string& proc_root, int pid) {
  std::string dir = proc_root + "/" + std::to_string(pid);
  std::string exe = ReadLink(dir + "/exe");
  if (!exe.empty()) {
    // A replaced program file reads "/usr/bin/java (deleted)".
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    return BaseName(exe);
  }
  // The exe link can be unreadable, as for kernel threads or another user's processes; comm is the
  // fallback, and "" results when that fails too.
  auto comm = ReadFile(dir + "/comm");
  return comm ? std::string(TrimSpace(*comm)) : "";
}

void KillTree(const std::string& proc_root, int pid) {
  // To kill(), 0 and negative numbers mean process groups or every process, and 1 is init, so none
  // of them may get through.
  if (pid <= 1) return;
  std::multimap<int, int> children;
  for (const auto& p : NumericEntries(proc_root)) {
    children.emplace(ParentOf(proc_root, p), std::atoi(p.c_str()));
  }
  // The list grows while it is walked: each process appends its children, so descendants of every
  // depth are reached. It is complete before the first signal, because children of a dead parent
  // get a new parent and could no longer be found.
  std::vector<int> tree{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [lo, hi] = children.equal_range(tree[i]);
    for (auto it = lo; it != hi; ++it) tree.push_back(it->second);
  }
  for (int p : tree) ::kill(p, SIGKILL);
}

}  // namespace vl::platform
