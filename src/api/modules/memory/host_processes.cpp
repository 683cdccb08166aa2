/*
 * Joins three views of a proc tree into one list: the listening sockets, the configured service
 * ids and the per-process directories. ScanListeningPortMap links socket inodes to process ids
 * first, and collectPlatformHostProcesses then looks up each process it keeps in that map. A
 * process can exit while it is being read, so an unreadable entry is skipped or left blank, and
 * only a proc root that cannot be opened gives an error. The netstat parser works on text alone
 * and stands apart from that path.
 */
#include "api/modules/memory/host_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "api/modules/memory/process_labels.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "procmem/procmem.h"
#include "re2/re2.h"

namespace vl::modules::memory {
namespace {

// Process directories are the entries named in digits alone, so "net" or "self" drop out. An
// unreadable directory gives an empty list, and the order is whatever readdir yields.
std::vector<std::string> ListNumeric(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (!n.empty() && IsDigits(n)) out.emplace_back(n);
  }
  return out;
}

void AddPort(std::vector<std::string>& ports, const std::string& port) {
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

// An unreadable file and an empty one look the same to the callers.
std::string ReadOr(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string();
}

}  // namespace

std::map<uint32_t, std::vector<std::string>> parseNetstatListening(std::string_view text) {
  // The lazy part ends at the first colon followed by digits and a blank, so "[::]:8080" yields
  // 8080 and not a piece of the address.
  static const re2::RE2 kRow(R"(^\s*TCP\s+.*?[:](\d+)\s+.*?\s+LISTENING\s+(\d+))");
  std::map<uint32_t, std::vector<std::string>> out;
  for (const std::string& raw : Split(text, "\n")) {
    std::string line(TrimRight(raw, "\r"));
    if (line.size() > 64 * 1024) break;
    std::string port, pid_text;
    if (!re2::RE2::PartialMatch(line, kRow, &port, &pid_text)) continue;
    uint32_t pid = 0;
    auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // The pattern already ensures digits, so this drops ids too large for 32 bits.
    if (ec != std::errc() || p != pid_text.data() + pid_text.size()) continue;
    out[pid].push_back(port);
  }
  return out;
}

// The table names no process; the inode is the link from a row to the descriptor that owns it.
std::map<uint64_t, std::string> parseProcNetListening(std::string_view text) {
  std::map<uint64_t, std::string> out;
  for (const std::string& line : Split(text, "\n")) {
    std::vector<std::string> f = Fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    unsigned port = 0;
    // The port is hexadecimal: "0100007F:1F90" leaves "1F90", which reads as 8080.
    std::string_view hex = std::string_view(f[1]).substr(colon + 1);
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
    if (ec != std::errc() || p != hex.data() + hex.size()) continue;
    uint64_t inode = 0;
    auto [q, ec2] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec2 != std::errc() || inode == 0) continue;
    out[inode] = std::to_string(port);
  }
  return out;
}

std::map<uint32_t, std::vector<std::string>> ScanListeningPortMap(std::string_view proc_root) {
  const std::string root(proc_root);
  // IPv4 first, then IPv6, as netstat prints them.
  std::vector<std::pair<uint64_t, std::string>> listening;
  for (const char* file : {"/net/tcp", "/net/tcp6"}) {
    // Within one family the rows arrive by rising inode, since the parser returns a sorted map.
    for (auto& [inode, port] : parseProcNetListening(ReadOr(root + file))) {
      listening.emplace_back(inode, port);
    }
  }
  std::map<uint32_t, std::vector<std::string>> out;
  if (listening.empty()) return out;
  std::map<uint64_t, uint32_t> owner;
  for (const std::string& pid : ListNumeric(root)) {
    const std::string fd_dir = root + "/" + pid + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(fd_dir.c_str()), closedir);
    // Another user's descriptors need privilege to list. Ports whose owner is not found this way
    // are missing from the result.
    if (!d) continue;
    while (dirent* e = readdir(d.get())) {
      char target[64];
      std::string link = fd_dir + "/" + e->d_name;
      // readlink writes no terminator, hence the view of exactly n bytes below.
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
      // "socket:[12345]" has 14 characters: from position 8, 14 - 9 = 5 characters leave "12345".
      t = t.substr(8, t.size() - 9);
      // Stays 0 when no number can be read. parseProcNetListening never yields inode 0, so such an
      // entry matches nothing.
      uint64_t inode = 0;
      std::from_chars(t.data(), t.data() + t.size(), inode);
      // A socket inherited over a fork shows up in several processes; emplace credits it to the
      // first one met.
      owner.emplace(inode, static_cast<uint32_t>(std::stoul(pid)));
    }
  }
  for (const auto& [inode, port] : listening) {
    auto it = owner.find(inode);
    if (it != owner.end()) out[it->second].push_back(port);
  }
  return out;
}

std::vector<std::string> knownServiceIDs(std::string_view services_json) {
  std::vector<std::string> ids;
  auto doc = json::Parse(services_json);
  if (!doc || !doc->is_object()) return ids;
  // The document maps environment keys (and "default") to lists of service ids.
  for (const auto& [key, list] : doc->as_object()) {
    if (!list.is_array()) continue;
    for (const auto& id : list.as_array()) {
      if (!id.is_string()) continue;
      std::string s(id.as_string());
      if (!s.empty() && std::find(ids.begin(), ids.end(), s) == ids.end()) ids.push_back(s);
    }
  }
  return ids;
}

std::vector<std::string> loadKnownServicesList() {
  for (const char* path : {"config/services.json", "../config/services.json"}) {
    // The first readable file decides, even when it yields no ids. Both paths depend on the
    // working directory.
    if (auto text = ReadFile(path)) return knownServiceIDs(*text);
  }
  return {};
}

std::string hostCommandLine(std::string_view command_line, std::string_view fallback) {
  std::string s = ReplaceAll(ReplaceAll(command_line, "\r", " "), "\n", " ");
  if (TrimSpace(s).empty()) return std::string(fallback);
  return procmem::RedactArgs(s);
}

std::string processLine(const ProcessInfo& p) {
  return Sprintf("PROC_METRIC:PID:%d|NAME:%s|MEM:%.1f MB|PORTS:%s|CMD:%s", p.PID, p.Name,
                 p.WorkingSetMB, p.Ports, p.CommandLine);
}

Result<HostProcessesResponse> collectPlatformHostProcesses(std::string_view proc_root) {
  const std::string root(proc_root);
  auto ports = ScanListeningPortMap(proc_root);
  const std::vector<std::string> services = loadKnownServicesList();
  // Opened just to see whether it can be: ListNumeric returns an empty list for an unreadable
  // root, which would pass for a machine without matching processes.
  std::unique_ptr<DIR, int (*)(DIR*)> probe(opendir(root.c_str()), closedir);
  if (!probe) return Fail("failed to create process snapshot");
  HostProcessesResponse resp;
  std::vector<std::string> lines;
  for (const std::string& pid_text : ListNumeric(root)) {
    const std::string base = root + "/" + pid_text;
    procmem::procStat st;
    if (!procmem::parseProcStat(ReadOr(base + "/stat"), &st)) continue;
    const std::string lower = ToLower(st.Comm);
    if (lower != "java" && lower != "node" && !Contains(lower, "velmora")) continue;
    ProcessInfo info;
    info.PID = static_cast<uint32_t>(std::stoul(pid_text));
    info.Name = st.Comm;
    // Resident memory (VmRSS, KiB) stands for the working set.
    for (const std::string& line : Split(ReadOr(base + "/status"), "\n")) {
      if (!line.starts_with("VmRSS:")) continue;
      std::vector<std::string> f = Fields(line);
      // 262144 KiB become 256.0. Without the line the figure stays 0.
      if (f.size() >= 2) info.WorkingSetMB = std::strtod(f[1].c_str(), nullptr) / 1024.0;
    }
    if (auto it = ports.find(info.PID); it != ports.end()) {
      std::vector<std::string> unique;
      for (const auto& p : it->second) AddPort(unique, p);
      info.Ports = Join(unique, ",");
    }
    auto args = processCommandLine(static_cast<int>(info.PID), proc_root);
    const std::string command = args ? Join(*args, " ") : std::string();
    const std::string haystack = ToLower(command.empty() ? info.Name : command);
    // The first id found anywhere in the text wins, so the order of the services document matters:
    // with "shop" ahead of "shop-api", a command naming shop-api gets "shop".
    for (const std::string& id : services) {
      if (Contains(haystack, ToLower(id))) {
        info.ServiceID = id;
        break;
      }
    }
    // The match above needs the raw command; the record and its text line carry the masked one.
    info.CommandLine = hostCommandLine(command, info.Name);
    // The line is made before info is moved from.
    lines.push_back(processLine(info));
    if (!resp.Processes) resp.Processes.emplace();
    resp.Processes->push_back(std::move(info));
  }
  resp.Output = Join(lines, "\n");
  return resp;
}

}  // namespace vl::modules::memory
