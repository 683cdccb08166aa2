/*
 * Builds the process table of this machine from /proc, together with the host's memory figures
 * from sysmem. ReadLocal walks the numeric folders, hands each stat text to parseProcStat and each
 * smaps_rollup text to parsePrivateBytes, and derives percentages and ages from the results.
 * Missing files and unreadable numbers turn into empty text and 0, so a single odd process does
 * not fail the whole read.
 */
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "procmem/procmem.h"
#include "sysmem/sysmem.h"

namespace vl::procmem {
namespace {

unsigned long long Unsigned(std::string_view s) {
  unsigned long long v = 0;
  // from_chars stops at the first character that is no digit and leaves v untouched on failure, so
  // "12 kB" gives 12, while "-1", "x" and a number too large for the type give 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string ReadSmall(const std::string& path) {
  auto r = ReadFile(path);
  return r ? std::move(*r) : std::string();
}

// Seconds since the epoch at which the machine booted, from the btime line of <root>/stat.
long long BootTime(std::string_view proc_root) {
  std::string stat = ReadSmall(std::string(proc_root) + "/stat");
  for (const std::string& line : vl::Split(stat, "\n")) {
    if (line.starts_with("btime "))
      return static_cast<long long>(Unsigned(TrimSpace(line.substr(6))));
  }
  // 0 means unknown; ReadLocal then leaves age and CPU share at 0.
  return 0;
}

Host localHost() {
  sysmem::Stats s = sysmem::Read();
  Host h;
  // Without a usable total the default Host is returned, and its TotalMB of 0 also switches off
  // the memory shares in ReadLocal.
  if (!s.Error.empty() || s.TotalMB <= 0) return h;
  h.TotalMB = s.TotalMB;
  h.UsedMB = s.UsedMB;
  h.FreeMB = s.FreeMB;
  h.AvailableMB = s.AvailableMB;
  h.UsedPercent = s.UsedPercent;
  h.Source = s.Source;
  return h;
}

}  // namespace

bool parseProcStat(std::string_view text, procStat* out) {
  // First '(' and last ')' enclose the name even when it contains parentheses itself.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  procStat st;
  st.Comm = std::string(text.substr(open + 1, close - open - 1));
  // After the name: state (3), ppid (4), ..., utime (14), stime (15), ..., starttime (22).
  std::vector<std::string> f = Fields(text.substr(close + 1));
  // f[0] is field 3, so field n sits at f[n - 3]: the parent at 1, utime and stime at 11 and 12,
  // starttime at 19. Twenty entries are therefore the minimum, and *out is untouched when there
  // are fewer.
  if (f.size() < 20) return false;
  st.PPID = static_cast<int>(Unsigned(f[1]));
  st.CPUTicks = Unsigned(f[11]) + Unsigned(f[12]);
  st.StartTicks = Unsigned(f[19]);
  *out = std::move(st);
  return true;
}

unsigned long long parsePrivateBytes(std::string_view smaps_rollup) {
  unsigned long long kb = 0;
  for (const std::string& line : vl::Split(smaps_rollup, "\n")) {
    std::string_view l = line;
    if (!l.starts_with("Private_Clean:") && !l.starts_with("Private_Dirty:")) continue;
    std::vector<std::string> f = Fields(l);
    if (f.size() >= 2) kb += Unsigned(f[1]);
  }
  // The kernel prints these amounts in units of 1024 bytes.
  return kb * 1024;
}

std::vector<std::string> splitCmdline(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    size_t nul = raw.find('\0');
    args.emplace_back(raw.substr(0, nul));
    // The last argument may lack its NUL. When it has one, the text is empty afterwards and no
    // extra empty argument is added.
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return args;
}

Result<std::pair<Host, std::vector<Process>>> ReadLocal(std::string_view proc_root) {
  std::string root(proc_root);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return Fail(Error::FromErrno("read the process table", errno));
  Host host = localHost();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const long long boot = BootTime(proc_root);
  const long long now = static_cast<long long>(std::time(nullptr));
  std::vector<Process> rows;
  while (dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name.empty() || !IsDigits(name)) continue;
    std::string base = root + "/" + std::string(name);
    procStat st;
    // A process that ends between the listing and the read has no stat left: skipped.
    if (!parseProcStat(ReadSmall(base + "/stat"), &st)) continue;
    Process p;
    p.PID = static_cast<int>(Unsigned(name));
    p.PPID = st.PPID;
    p.Name = st.Comm;
    p.Command = st.Comm;
    p.RSSMB = round1(static_cast<double>(parsePrivateBytes(ReadSmall(base + "/smaps_rollup"))) /
                     (1024.0 * 1024.0));
    if (host.TotalMB > 0) p.MemPct = round1(p.RSSMB / host.TotalMB * 100);
    if (boot > 0 && ticks > 0) {
      // StartTicks counts from boot: 123456 ticks at 100 per second are 1234 whole seconds after
      // it.
      long long started = boot + static_cast<long long>(static_cast<double>(st.StartTicks) / ticks);
      // Requires an age of at least one second, which keeps the division below away from 0. With
      // 300 CPU ticks at 100 per second and an age of 60 seconds, the share is 5%; several busy
      // threads can push it past 100.
      if (started < now) {
        p.ElapsedSec = now - started;
        p.CPUPct = round1(static_cast<double>(st.CPUTicks) / ticks /
                          static_cast<double>(p.ElapsedSec) * 100);
      }
    }
    rows.push_back(std::move(p));
  }
  return std::make_pair(std::move(host), std::move(rows));
}

}  // namespace vl::procmem
