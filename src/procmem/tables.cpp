/*
 * Parses the text printed by free, ps, kubectl top, docker stats and a Windows process listing
 * into hosts, processes, pods, nodes and container figures, with memory in megabytes. The parsers
 * skip lines they cannot read, table headers among them, instead of failing. The grouping, sorting
 * and summing functions then work on the parsed rows. LimitGroups just keeps the front of its
 * list, so it belongs after GroupByName, which puts the largest groups first.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "procmem/procmem.h"
#include "re2/re2.h"

namespace vl::procmem {
namespace {

// A number as the whole text, or 0.
double Num(std::string_view s, bool* ok = nullptr) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts "inf" and "nan", so finiteness is tested as well; "12%" is refused because
  // text remains after the number. The ok flag tells a real 0 from a refusal.
  bool good = !s.empty() && ec == std::errc() && p == s.data() + s.size() && std::isfinite(v);
  if (ok) *ok = good;
  return good ? v : 0;
}

// A process id or parent id: a whole number that fits an int (a larger one is no process).
bool ProcessID(std::string_view s, int* out) {
  auto v = ParseNumber<int>(s);
  if (!v) return false;
  *out = *v;
  return true;
}

// Whole seconds of a process's age; an age no clock reaches (or a negative one) is none.
long long WholeSeconds(double v) {
  constexpr double kMax = 1e15;  // some thirty million years
  // The bounds are tested before the cast because converting a double too large for long long is
  // undefined. NaN fails the comparison and gives 0.
  return v >= 0 && v < kMax ? static_cast<long long>(v) : 0;
}

std::string_view DropSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The lines are views into s, which must outlive them. An empty line in the middle is kept, but a
// final newline adds no extra line.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// At most `n` fields cut at runs of spaces and tabs; the last keeps the rest of the line.
std::vector<std::string_view> FieldsN(std::string_view line, size_t n) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < n) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    // The last allowed field takes everything left, inner spacing included: with n = 2, "7  a  b "
    // gives "7" and "a  b".
    if (out.size() + 1 == n) {
      std::string_view rest = line.substr(i);
      while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
      out.push_back(rest);
      break;
    }
    size_t j = i;
    while (j < line.size() && !IsBlank(line[j])) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Halves of positive values go up: 2.25 becomes 22.5, then 23, then 2.3.
double round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }

// Text before the marker is the host part. The process part starts on the line after it, so the
// rest of the marker's own line is dropped. Without a marker the whole output counts as processes.
std::pair<std::string, std::string> Split(std::string_view out) {
  size_t at = out.find(kProcsMarker);
  if (at == std::string_view::npos) return {"", std::string(out)};
  std::string host(out.substr(0, at));
  size_t nl = out.find('\n', at);
  if (nl == std::string_view::npos) return {host, ""};
  return {host, std::string(out.substr(nl + 1))};
}

Host ParseFree(std::string_view out) {
  Host h;
  h.Source = "free";
  for (std::string_view line : Lines(out)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2) continue;
    std::string name = ToLower(DropSuffix(f[0], ":"));
    std::vector<double> nums;
    for (size_t i = 1; i < f.size(); ++i) {
      bool ok = false;
      double v = Num(f[i], &ok);
      if (ok) nums.push_back(v);
    }
    if (name == "mem" && nums.size() >= 3) {
      h.TotalMB = nums[0];
      h.UsedMB = nums[1];
      h.FreeMB = nums[2];
      // The sixth number is the available column; a shorter row falls back to free memory.
      h.AvailableMB = nums.size() >= 6 ? nums[5] : nums[2];
    } else if (name == "swap" && nums.size() >= 2) {
      h.SwapTotalMB = nums[0];
      h.SwapUsedMB = nums[1];
    }
  }
  // Measured from available memory, not from the used column, so cache the system can reclaim does
  // not count: 8000 total with 6000 available gives 25.0.
  if (h.TotalMB > 0) h.UsedPercent = round1((h.TotalMB - h.AvailableMB) / h.TotalMB * 100);
  return h;
}

std::vector<Process> ParsePS(std::string_view out) {
  std::vector<Process> rows;
  for (std::string_view line : Lines(out)) {
    if (TrimSpace(line).empty()) continue;
    std::vector<std::string_view> f = FieldsN(line, 8);
    int pid = 0;
    // Seven fields are enough, since the arguments may be empty. A header row has no numeric pid
    // and drops out here.
    if (f.size() < 7 || !ProcessID(f[0], &pid)) continue;
    Process p;
    p.PID = pid;
    if (int ppid = 0; ProcessID(f[1], &ppid)) p.PPID = ppid;
    p.User = std::string(f[2]);
    p.CPUPct = round1(Num(f[3]));
    p.MemPct = round1(Num(f[4]));
    p.RSSMB = round1(Num(f[5]) / 1024);
    p.ElapsedSec = WholeSeconds(Num(f[6]));
    std::string_view args = f.size() > 7 ? f[7] : std::string_view();
    p.Name = CommandName(args);
    p.Command = Redact(args);
    rows.push_back(std::move(p));
  }
  return rows;
}

double ToMB(std::string_view quantity) {
  std::string_view s = TrimSpace(quantity);
  if (s.empty()) return 0;
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  double n = Num(s.substr(0, i));
  std::string unit = ToLower(TrimSpace(s.substr(i)));
  if (unit.empty()) return n;
  // Only the unit's first letter counts, so "2g", "2Gi" and "2GiB" all give 2048. Megabytes take
  // the default branch, as does a letter not listed, and the number passes unchanged.
  switch (unit[0]) {
    case 'b':
      return n / (1024.0 * 1024.0);
    case 'k':
      return n / 1024.0;
    case 'g':
      return n * 1024.0;
    case 't':
      return n * 1024.0 * 1024.0;
    default:
      return n;
  }
}

std::vector<Pod> ParseTopPods(std::string_view out) {
  std::vector<Pod> pods;
  for (std::string_view line : Lines(out)) {
    std::vector<std::string> f = Fields(line);
    Pod p;
    std::string cpu, mem;
    if (f.size() == 3) {
      p.Name = f[0];
      cpu = f[1];
      mem = f[2];
    } else if (f.size() == 4) {
      p.Namespace = f[0];
      p.Name = f[1];
      cpu = f[2];
      mem = f[3];
    } else {
      continue;
    }
    // Drops the header, whose memory column starts with a letter.
    if (mem.empty() || mem[0] < '0' || mem[0] > '9') continue;
    p.CPUMilli = round1(Num(DropSuffix(cpu, "m")));
    p.RSSMB = round1(ToMB(mem));
    pods.push_back(std::move(p));
  }
  return pods;
}

std::vector<Node> ParseTopNodes(std::string_view out) {
  std::vector<Node> nodes;
  for (std::string_view line : Lines(out)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 5 || f[3].empty() || f[3][0] < '0' || f[3][0] > '9') continue;
    Node n;
    n.Name = f[0];
    n.CPUMilli = round1(Num(DropSuffix(f[1], "m")));
    n.CPUPct = round1(Num(DropSuffix(f[2], "%")));
    n.RSSMB = round1(ToMB(f[3]));
    n.MemPct = round1(Num(DropSuffix(f[4], "%")));
    // The capacity is worked back from the share in use: 4000 MB at 50% gives 8000. It is only as
    // exact as that percentage, since 49% would give 8163.3. A share of 0 is skipped to avoid
    // dividing by it.
    if (n.MemPct > 0) n.TotalMB = round1(n.RSSMB / (n.MemPct / 100));
    nodes.push_back(std::move(n));
  }
  return nodes;
}

Host HostFromNodes(const std::vector<Node>& nodes) {
  Host h;
  h.Source = "kubectl top node";
  double total = 0, used = 0;
  for (const Node& n : nodes) {
    total += n.TotalMB;
    used += n.RSSMB;
  }
  h.TotalMB = round1(total);
  h.UsedMB = round1(used);
  if (h.TotalMB > 0) {
    // The nodes carry no separate free figure, so both fields get total minus used. Nodes of 8000
    // and 4000 MB that use 4000 and 1000 leave 7000, with 41.7 percent used.
    h.FreeMB = h.AvailableMB = round1(h.TotalMB - h.UsedMB);
    h.UsedPercent = round1(h.UsedMB / h.TotalMB * 100);
  }
  return h;
}

std::map<std::string, Stat> ParseDockerStats(std::string_view out) {
  std::map<std::string, Stat> stats;
  for (std::string_view raw : Lines(out)) {
    // Qualified because this namespace's own one-argument Split hides the general one.
    std::vector<std::string> parts = vl::Split(TrimSpace(raw), "@@");
    if (parts.size() < 4) continue;
    std::string name(TrimSpace(parts[0]));
    if (name.empty()) continue;
    Stat s;
    s.Name = parts[0];
    std::string_view use = parts[1], limit;
    bool has_limit = Cut(parts[1], "/", &use, &limit);
    s.UsedMB = round1(ToMB(use));
    if (has_limit) s.LimitMB = round1(ToMB(limit));
    s.MemPct = round1(Num(DropSuffix(TrimSpace(parts[2]), "%")));
    s.CPUPct = round1(Num(DropSuffix(TrimSpace(parts[3]), "%")));
    // std::move is only a cast, so s.Name is still intact when it is copied as the key. A later
    // line with the same name replaces the earlier one.
    stats[s.Name] = std::move(s);
  }
  return stats;
}

bool PodBelongsTo(std::string_view pod, std::string_view ns, std::string_view workload) {
  std::string_view name = workload;
  if (size_t slash = workload.find('/'); slash != std::string_view::npos) {
    if (!ns.empty() && ns != workload.substr(0, slash)) return false;
    name = workload.substr(slash + 1);
  }
  if (name.empty() || !pod.starts_with(name)) return false;
  // Up to two dashed parts may follow the workload's name: for "api" this accepts "api", "api-0"
  // and "api-7d9f8b-x2x4z" but refuses "api-a-b-c".
  static const re2::RE2 kSuffix("^(-[a-z0-9]+){0,2}$");
  std::string_view rest = pod.substr(name.size());
  return re2::RE2::FullMatch(re2::StringPiece(rest.data(), rest.size()), kSuffix);
}

std::pair<Stat, bool> StatForWorkload(const std::vector<Pod>& pods, std::string_view workload) {
  double sum = 0;
  int count = 0;
  for (const Pod& p : pods) {
    if (!PodBelongsTo(p.Name, p.Namespace, workload)) continue;
    sum += p.RSSMB;
    ++count;
  }
  if (count == 0) return {Stat{}, false};
  Stat s;
  s.Name = std::string(workload);
  s.UsedMB = round1(sum);
  s.Pods = count;
  return {s, true};
}

namespace {

Host parseWindowsMem(std::string_view host_part) {
  Host h;
  for (std::string_view line : Lines(host_part)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 3 || f[0] != kWinMemMarker) continue;
    bool ok_total = false, ok_free = false;
    double total = Num(f[1], &ok_total), free = Num(f[2], &ok_free);
    // The first marker line decides. If its numbers are unusable the caller gets a blank Host with
    // no Source, and the process rows then get no MemPct.
    if (!ok_total || !ok_free || total <= 0) return Host{};
    h.TotalMB = round1(total / 1024);
    h.FreeMB = h.AvailableMB = round1(free / 1024);
    h.UsedMB = round1(h.TotalMB - h.FreeMB);
    h.UsedPercent = round1(h.UsedMB / h.TotalMB * 100);
    h.Source = "Win32_OperatingSystem";
    return h;
  }
  return h;
}

std::string imageName(long long pid, std::string_view image) {
  if (size_t bs = image.rfind('\\'); bs != std::string_view::npos) image = image.substr(bs + 1);
  if (image.empty() && pid == 0) return "Idle";
  if (image.size() > 4 && EqualFoldASCII(image.substr(image.size() - 4), ".exe")) {
    image.remove_suffix(4);
  }
  return std::string(image);
}

}  // namespace

std::pair<Host, std::vector<Process>> ParseWindowsTable(std::string_view out) {
  auto [host_part, proc_part] = Split(out);
  Host host = parseWindowsMem(host_part);
  std::vector<Process> rows;
  for (std::string_view line : Lines(proc_part)) {
    std::vector<std::string_view> f;
    // At most six tabs are cut, so the command line in the seventh column keeps its own tabs.
    // Empty columns hold their place, which FieldsN would not allow.
    while (f.size() < 6) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    f.push_back(line);
    int pid = 0;
    if (f.size() < 6 || !ProcessID(TrimSpace(f[0]), &pid)) continue;
    Process p;
    p.PID = pid;
    if (int ppid = 0; ProcessID(TrimSpace(f[1]), &ppid)) p.PPID = ppid;
    p.Name = imageName(pid, f[5]);
    p.RSSMB = round1(Num(TrimSpace(f[2])) / (1024.0 * 1024.0));
    if (host.TotalMB > 0) p.MemPct = round1(p.RSSMB / host.TotalMB * 100);
    double age = Num(TrimSpace(f[4]));
    if (age > 0) {
      p.ElapsedSec = WholeSeconds(age);
      // CPU milliseconds over age in seconds give an average for the process's whole life: 30000
      // ms in 600 s is 5.0. Work on several cores at once can take it above 100.
      p.CPUPct = round1(Num(TrimSpace(f[3])) / 1000 / age * 100);
    }
    std::string_view cmd = f.size() > 6 ? TrimSpace(f[6]) : std::string_view();
    p.Command = Redact(cmd.empty() ? std::string_view(p.Name) : cmd);
    rows.push_back(std::move(p));
  }
  return {host, rows};
}

std::vector<Group> GroupByName(const std::vector<Process>& rows) {
  std::vector<Group> groups;
  std::map<std::string, size_t> at;
  for (const Process& p : rows) {
    std::string name = p.Name.empty() ? "(unknown)" : p.Name;
    // The map holds indexes, not pointers, because groups may reallocate as it grows. The size
    // passed here is the slot the push_back below fills.
    auto [it, fresh] = at.try_emplace(name, groups.size());
    if (fresh) groups.push_back(Group{.Name = name});
    Group& g = groups[it->second];
    ++g.Count;
    g.RSSMB += p.RSSMB;
    g.CPUPct += p.CPUPct;
    g.MemPct += p.MemPct;
  }
  for (Group& g : groups) {
    g.RSSMB = round1(g.RSSMB);
    g.CPUPct = round1(g.CPUPct);
    g.MemPct = round1(g.MemPct);
  }
  // The stable sort leaves groups of equal memory in the order their names first appeared.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.RSSMB > b.RSSMB; });
  return groups;
}

void SortByRSS(std::vector<Process>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Process& a, const Process& b) { return a.RSSMB > b.RSSMB; });
}

void SortPodsByRSS(std::vector<Pod>& pods) {
  std::stable_sort(pods.begin(), pods.end(),
                   [](const Pod& a, const Pod& b) { return a.RSSMB > b.RSSMB; });
}

std::vector<Group> LimitGroups(std::vector<Group> groups) {
  if (groups.size() > kMaxGroups) groups.resize(kMaxGroups);
  return groups;
}

double TotalRSSMB(const std::vector<Process>& rows) {
  double sum = 0;
  // Resident size includes shared pages, which are counted again for each process that maps them,
  // so the sum can exceed the memory really in use.
  for (const Process& p : rows) sum += p.RSSMB;
  return round1(sum);
}

}  // namespace vl::procmem
