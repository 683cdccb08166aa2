#include "platform/listen.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"

namespace vl::platform {
namespace {

// Socket inodes of listening TCP sockets on `port`, from /proc/net/tcp or tcp6.
std::vector<std::string> ListeningInodes(const std::string& table, int port) {
  std::vector<std::string> out;
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    auto fields = Fields(line);
    if (fields.size() < 10) continue;
    // local_address is "HEXIP:HEXPORT"; state 0A is LISTEN.
    auto colon = fields[1].rfind(':');
    if (colon == std::string::npos || fields[3] != "0A") continue;
    int p = static_cast<int>(std::strtol(fields[1].c_str() + colon + 1, nullptr, 16));
    if (p == port) out.push_back(fields[9]);
  }
  return out;
}

PortOwnerInfo OwnerOfInode(const std::string& inode) {
  std::string want = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  PortOwnerInfo found;
  while (auto* e = ::readdir(proc)) {
    if (!IsDigits(e->d_name)) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (auto* fe = ::readdir(fds)) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink((fd_dir + "/" + fe->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = '\0';
      if (want == buf) {
        found.pid = static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10));
        char exe[PATH_MAX];
        ssize_t k =
            ::readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), exe, sizeof exe - 1);
        if (k > 0) {
          exe[k] = '\0';
          found.name = BaseName(exe);
        } else if (auto comm = ReadFile(std::string("/proc/") + e->d_name + "/comm")) {
          found.name = std::string(TrimSpace(*comm));
        }
        break;
      }
    }
    ::closedir(fds);
    if (found.pid) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

PortOwnerInfo PortOwner(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& inode : ListeningInodes(table, port)) {
      auto o = OwnerOfInode(inode);
      if (o.pid) return o;
    }
  }
  return {};
}

std::vector<std::pair<int, int>> ExcludedPortRanges() { return {}; }

std::pair<std::string, bool> ExplainListenError(const std::string& addr, const Error* err) {
  if (err == nullptr) return {"", false};
  auto hp = SplitHostPort(addr);
  if (!hp || !IsDigits(hp->second) || hp->second.size() > 5) return {"", false};
  int port = std::stoi(hp->second);
  if (port < 1 || port > 65535) return {"", false};
  int code = err->code().value();
  if (code == EACCES) {
    if (port < 1024) {
      return {Sprintf("Port %d is below 1024, and only privileged programs may listen there on "
                      "this system.",
                      port),
              false};
    }
    return {Sprintf("The system refused access to port %d. Another program may be holding it "
                    "exclusively, or "
                    "security software may be blocking it.",
                    port),
            false};
  }
  if (code == EADDRINUSE) {
    auto owner = PortOwner(port);
    if (owner.pid != 0 && !owner.name.empty()) {
      return {Sprintf("Port %d is already in use by %s (process %d).", port, owner.name, owner.pid),
              true};
    }
    if (owner.pid != 0)
      return {Sprintf("Port %d is already in use by process %d.", port, owner.pid), true};
    return {Sprintf("Port %d is already in use by another program.", port), true};
  }
  return {"", false};
}

}  // namespace vl::platform
