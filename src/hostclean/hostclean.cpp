/*
 * Lists the categories of disposable files on the panel's own machine and sweeps them, either
 * counting only or deleting. Scan and Clean pass the table from List to runCategories, which
 * claims the single run slot, executes the chosen categories in table order and adds their results
 * into a report. Execute checks each root folder by name and by real place, opens it without
 * following links and hands the descriptor to Sweep, which walks it and deletes through the
 * guard's removeAt. While a run lasts, atomic counters carry the current category and a locked
 * record carries the finished ones; Snapshot adds the two.
 */
#include "hostclean/hostclean.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/duration.h"
#include "base/files.h"
#include "base/strings.h"
#include "hostclean/guard.h"

namespace vl::hostclean {

// Called by execute once the category is shown as current and before its work starts, so a test
// can look at the progress or hold the run at that point.
std::function<void(const std::string&)> testHookInCategory;

namespace {

// Limits what Sweep collects through keepError; execute appends its refused roots afterwards,
// outside this limit.
constexpr size_t kMaxErrors = 5;
constexpr size_t kMaxSample = 6;

// Guards current_dirs. Configure and CurrentDirs hold it just for the copy, so a run works on the
// folders as they were when its table was built.
std::mutex dirs_mu;
Dirs current_dirs;

// The absolute, cleaned value of a variable, or empty when it is unset or not absolute. Callers
// treat empty as "no such place" and must test for it before joining a path to it.
std::string envAbs(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !IsAbs(v)) return "";
  return CleanPath(v);
}

// The Windows folder as text, for descriptions; only an absolute one is ever swept here.
std::string windowsDirText() {
  for (const char* n : {"SystemRoot", "windir"}) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C:\\Windows";
}

// A base that is not absolute here is treated as Windows text: C:\Windows and
// SoftwareDistribution/Download give C:\Windows\SoftwareDistribution\Download. The result is meant
// for descriptions and is not opened.
std::string joinText(const std::string& base, std::string_view rel) {
  if (IsAbs(base)) return JoinPath(base, rel);
  return base + "\\" + ReplaceAll(rel, "/", "\\");
}

// Empty when the Windows folder is no absolute path here, which includes the C:\Windows fallback
// on a POSIX host; the categories below then get no root from it.
std::string windowsDir() {
  std::string w = windowsDirText();
  return IsAbs(w) ? CleanPath(w) : "";
}

// LOCALAPPDATA wins; otherwise the usual place below USERPROFILE is derived. Empty when neither is
// usable.
std::string localAppData() {
  std::string l = envAbs("LOCALAPPDATA");
  if (!l.empty()) return l;
  std::string p = envAbs("USERPROFILE");
  return p.empty() ? "" : JoinPath(p, "AppData/Local");
}

std::string tempDir() {
  std::string t = envAbs("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

bool isDir(const std::string& p) {
  // stat follows links, so a link to a folder passes here; execute checks later where it really
  // leads.
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Candidates that exist and are folders; blank ones dropped.
std::vector<std::string> existingDirs(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& p : in) {
    if (!TrimSpace(p).empty() && isDir(p)) out.push_back(p);
  }
  return out;
}

// Puts a backslash before the characters glob gives a meaning, so a folder named a[1] is searched
// as a\[1] and matches itself instead of a1.
std::string globEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Expands base/<any folder>/leaf; matches that are folders, in the order glob gives them.
std::vector<std::string> globDirs(const std::string& base, std::string_view leaf) {
  std::vector<std::string> out;
  // Zeroed so that globfree has a valid structure to release when glob fails or finds nothing.
  glob_t g{};
  std::string pattern = globEscape(base) + "/*/" + globEscape(leaf);
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      if (isDir(g.gl_pathv[i])) out.push_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  return out;
}

// Collects the cache folders of each browser profile. Without a local application folder the list
// is empty, even if APPDATA is set.
std::vector<std::string> chromiumAndFirefoxCaches() {
  std::vector<std::string> out;
  std::string local = localAppData();
  if (local.empty()) return out;
  for (const char* data : {"Google/Chrome/User Data", "Microsoft/Edge/User Data",
                           "BraveSoftware/Brave-Browser/User Data"}) {
    std::string d = JoinPath(local, data);
    for (const char* leaf : {"Cache", "Code Cache", "GPUCache", "ShaderCache", "DawnGraphiteCache",
                             "DawnWebGPUCache"}) {
      for (auto& m : globDirs(d, leaf)) out.push_back(m);
    }
    // The pattern above wants a profile folder in between, so a ShaderCache lying directly in the
    // data folder has to be looked up by itself.
    if (isDir(JoinPath(d, "ShaderCache"))) out.push_back(JoinPath(d, "ShaderCache"));
  }
  std::string roaming = envAbs("APPDATA");
  if (!roaming.empty()) {
    // Both bases may name the same folder; execute drops such repeats before sweeping.
    for (const std::string& base : {local, roaming}) {
      for (auto& m : globDirs(JoinPath(base, "Mozilla/Firefox/Profiles"), "cache2")) {
        out.push_back(m);
      }
    }
  }
  return out;
}

// The sort key of the groups. Names not listed here, "apps" among them, share the last place.
int groupRank(const std::string& g) {
  if (g == "panel") return 0;
  if (g == "phone") return 1;
  if (g == "system") return 2;
  return 3;
}

// --- progress ---

std::shared_mutex progress_mu;
// Held from begin to end, it admits one run at a time. It is separate from progress_mu so that a
// second run is turned away at once instead of waiting.
std::atomic<bool> slot_taken{false};
Progress progress_rec;
Time progress_start{};
// The counts of the category in progress. They are atomic so that the sweep can raise them per
// file without taking progress_mu; they move into progress_rec when the category finishes.
std::atomic<int64_t> live_bytes{0};
std::atomic<int> live_files{0}, live_in_use{0}, live_denied{0};

void zeroLive() {
  live_bytes = 0;
  live_files = 0;
  live_in_use = 0;
  live_denied = 0;
}

// Claims the slot and starts a fresh record. On false nothing was changed, as the record belongs
// to the other run; on true the caller must call end exactly once.
bool begin(const std::string& op, int total) {
  bool expected = false;
  if (!slot_taken.compare_exchange_strong(expected, true)) return false;
  std::unique_lock lock(progress_mu);
  progress_rec = Progress{};
  progress_rec.active = true;
  progress_rec.op = op;
  progress_rec.total = total;
  progress_start = Now();
  zeroLive();
  return true;
}

void startCategory(const std::string& label) {
  std::unique_lock lock(progress_mu);
  progress_rec.current = label;
  zeroLive();
}

// Adds the final counts and zeroes the live ones under one exclusive lock. With 1000 bytes
// recorded and 300 live, a reader sees 1000 + 300 before and 1300 + 0 after, never 1600 or 1000.
// Skipped categories count as done too, so done reaches total.
void finishCategory(const Result& r) {
  std::unique_lock lock(progress_mu);
  progress_rec.bytes += r.bytes;
  progress_rec.files += r.files;
  progress_rec.inUse += r.inUse;
  progress_rec.denied += r.denied;
  progress_rec.done += 1;
  progress_rec.current.clear();
  zeroLive();
}

void end() {
  {
    std::unique_lock lock(progress_mu);
    progress_rec = Progress{};
    zeroLive();
  }
  // Released last: freed before the reset, the slot could go to a new run whose record would then
  // be wiped.
  slot_taken = false;
}

// --- sweeping ---

struct Sweep {
  // References into execute's frame and its category, so a Sweep must not outlive the call that
  // made it.
  const Category& cat;
  bool dry;
  Time start;
  Result& r;
  // The effective account, since that is the one new files belong to; ownEntriesOnly compares
  // owners with it.
  uid_t self = ::geteuid();

  void keepError(std::string text) {
    if (r.errors.size() < kMaxErrors) r.errors.push_back(std::move(text));
  }

  // Counts one removed file, or in a dry run one that would be removed. The live counters are
  // raised here as well, so progress moves during a scan too.
  void record(const std::string& path, int64_t size) {
    r.bytes += size;
    r.files += 1;
    if (r.sample.size() < kMaxSample) r.sample.push_back(path);
    live_bytes += size;
    live_files += 1;
  }

  // Sweeps the open folder `fd`; true when it was (or would be) emptied completely.
  bool run(int fd, const std::string& path, dev_t dev, bool top) {
    // closedir also closes the descriptor given to fdopendir, while fd is still needed below for
    // fstatat, openat and unlinkat; hence the duplicate.
    int dup = ::dup(fd);
    DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
    if (d == nullptr) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      if (dup >= 0) ::close(dup);
      keepError(Error::FromErrno("open " + path, err).message());
      return false;
    }
    // All names are read before the first removal, so deleting does not disturb the listing, and
    // the duplicate is closed before the walk goes deeper.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    // A fixed order makes the sample and the kept errors repeatable from one run to the next.
    std::sort(names.begin(), names.end());
    bool emptied = true;
    for (const std::string& n : names) {
      std::string child = JoinPath(path, n);
      struct stat st;
      // Entries that vanished and links are left alone without an error; both still keep the
      // parent folder from being removed.
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        emptied = false;
        continue;
      }
      // Tested at every depth and before the kind of entry, so a folder of another account is not
      // even entered.
      if (cat.ownEntriesOnly && st.st_uid != self) {
        emptied = false;  // another account's entry in a shared folder
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // A different device means something is mounted here; the sweep stays on the file system
        // of its root.
        if (st.st_dev != dev) {
          emptied = false;
          continue;
        }
        // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since fstatat
        // looked at it.
        int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          keepError(Error::FromErrno("open " + child, errno).message());
          emptied = false;
          continue;
        }
        struct stat sst;
        // The name may also have been given to another folder in the meantime, so inode and device
        // of the opened folder must match the ones judged. On a mismatch it is left in place.
        bool same = ::fstat(sub, &sst) == 0 && sst.st_ino == st.st_ino && sst.st_dev == st.st_dev;
        bool sub_emptied = same && run(sub, child, dev, false);
        ::close(sub);
        // A folder is removed only after everything in it went; one that was empty to begin with
        // counts as emptied. AT_REMOVEDIR fails on a folder that is not empty, so a file created
        // after the walk saves its folder.
        if (!sub_emptied || (!dry && ::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0)) {
          emptied = false;
        }
        continue;
      }
      // Keeps pipes, sockets and devices, loose files directly in the root when the category wants
      // run folders only, and names the category's match turns down. The match applies at every
      // depth, and a kept file keeps the folders above it.
      if (!S_ISREG(st.st_mode) || (top && cat.foldersOnlyAtTop) || (cat.match && !cat.match(n))) {
        emptied = false;
        continue;
      }
      Time mtime = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      // Measured against the start of the category, not the current time, so a long sweep uses one
      // limit throughout. With 24 hours, a file aged 23 hours stays and one aged exactly 24 goes;
      // a modification time in the future counts as too new. Zero hours turns the test off.
      if (cat.MinAgeHours > 0 && start - mtime < std::chrono::hours(cat.MinAgeHours)) {
        r.tooNew += 1;
        r.tooNewBytes += st.st_size;
        emptied = false;
        continue;
      }
      // The folder stays "emptied" here, so the walk judges parents as a real run would. In-use
      // and denied files cannot show up in a scan, because they are found by trying to remove
      // them.
      if (dry) {
        record(child, st.st_size);
        continue;
      }
      // removeAt expects an entry already judged a plain file, which the S_ISREG test above has
      // done.
      auto rm = removeAt(fd, n, child);
      if (rm) {
        record(child, st.st_size);
        continue;
      }
      // A failed removal does not stop the walk; it is sorted into in use, denied or a kept error,
      // and the parent folder stays.
      emptied = false;
      if (InUseErr(rm.error())) {
        r.inUse += 1;
        live_in_use += 1;
      } else if (DeniedErr(rm.error())) {
        r.denied += 1;
        live_denied += 1;
      } else {
        keepError(n + ": " + rm.error().message());
      }
    }
    return emptied;
  }
};

// kSkipSilently is for roots that are blank or do not exist, which is normal on many hosts;
// kRefused carries a text that ends up in the result's errors.
enum class RootCheck { kUse, kSkipSilently, kRefused };

// Checks one root; the absolute, cleaned root is left in `abs`, a refusal's text in `why`.
RootCheck safeRoot(const std::string& root, const Category& cat, std::string* abs,
                   std::string* why) {
  if (TrimSpace(root).empty()) return RootCheck::kSkipSilently;
  // Relative roots such as test-results become absolute here, before a rule is applied to them.
  std::string a = AbsPath(root);
  if (a.empty()) {
    *why = root + ": cannot make the path absolute";
    return RootCheck::kRefused;
  }
  a = CleanPath(a);
  *abs = a;
  if (isVolumeRoot(a)) {
    *why = "refusing to sweep the volume root " + a;
    return RootCheck::kRefused;
  }
  // Nothing under the system's own folders is swept, whatever the configuration says.
  for (const std::string& h : systemDirs()) {
    if (sameDir(a, h) || isAncestor(h, a)) {
      *why = "refusing to sweep " + a + ": it is inside the protected directory " + h;
      return RootCheck::kRefused;
    }
  }
  for (const std::string& d : protectedDirs()) {
    // The machine-wide /tmp is protected from deletion, yet a category that touches only the
    // panel's own entries may sweep it.
    if (sameDir(a, d) && !(cat.ownEntriesOnly && a == "/tmp")) {
      *why = "refusing to sweep " + a + ": it is a protected directory";
      return RootCheck::kRefused;
    }
    // Only the protected folder itself and the folders above it are refused. A root below a
    // protected folder passes this loop, unlike the system folders, which are closed at every
    // depth.
    if (isAncestor(a, d)) {
      *why = "refusing to sweep " + a + ": it contains the protected directory " + d;
      return RootCheck::kRefused;
    }
  }
  struct stat st;
  if (::stat(a.c_str(), &st) != 0) {
    int err = errno;
    // A link whose target is gone also gives ENOENT, as stat follows it, and is skipped like a
    // missing folder.
    if (err == ENOENT || err == ENOTDIR) return RootCheck::kSkipSilently;
    *why = Error::FromErrno(a, err).message();
    return RootCheck::kRefused;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = a + " is not a directory";
    return RootCheck::kRefused;
  }
  return RootCheck::kUse;
}

Result baseResult(const Category& c) {
  Result r;
  r.id = c.ID;
  r.label = c.Label;
  r.group = c.Group;
  r.description = c.Description;
  r.adminOnly = c.AdminOnly;
  r.minAgeHours = c.MinAgeHours;
  return r;
}

// Runs one category and always returns a result; problems are reported in its skipped and errors
// fields instead of stopping the run.
Result execute(const Category& c, bool admin, bool dry) {
  // Decided before startCategory, so a category the caller may not run is never shown as the
  // current one.
  if (c.AdminOnly && !admin) {
    Result r = baseResult(c);
    r.skipped = "requires the admin role";
    return r;
  }
  startCategory(c.Label);
  if (testHookInCategory) testHookInCategory(c.ID);
  // A custom category replaces the folder walk. Its function supplies the counts and messages, and
  // the identifying fields are filled in from the category afterwards.
  if (c.custom) {
    Result r = c.custom(dry);
    Result base = baseResult(c);
    r.id = base.id;
    r.label = base.label;
    r.group = base.group;
    r.description = base.description;
    r.adminOnly = base.adminOnly;
    r.minAgeHours = base.minAgeHours;
    return r;
  }
  Result r = baseResult(c);
  Time start = Now();
  std::vector<std::string> refusals;
  std::vector<std::string> seen_paths;
  std::vector<std::pair<dev_t, ino_t>> seen_ids;
  Sweep sw{c, dry, start, r};
  // A category without a roots function sweeps nothing and ends as "not present on this host".
  for (const std::string& root : c.roots ? c.roots() : std::vector<std::string>{}) {
    std::string abs, why;
    RootCheck rc = safeRoot(root, c, &abs, &why);
    if (rc == RootCheck::kSkipSilently) continue;
    if (rc == RootCheck::kRefused) {
      refusals.push_back(why);
      continue;
    }
    // The way down is opened without following links; the root itself may be reached through
    // one, so its real place is checked as well.
    char real[PATH_MAX];
    // The root was there a moment ago; if it cannot be resolved now, it is passed over.
    if (::realpath(abs.c_str(), real) == nullptr) continue;
    std::string real_abs, why_real;
    // The rules are applied again to the resolved path, so a harmless name that links into /usr is
    // refused for its target. The text is empty when the real place has simply vanished.
    if (std::string(real) != abs && safeRoot(real, c, &real_abs, &why_real) != RootCheck::kUse) {
      if (!why_real.empty()) refusals.push_back(why_real);
      continue;
    }
    // The same root may be listed twice. Paths are compared here, device and inode further down,
    // which also catches one folder under two names; a scan would otherwise count its files twice.
    if (std::find(seen_paths.begin(), seen_paths.end(), abs) != seen_paths.end()) continue;
    // The resolved path contains no links, so the strict walk from "/" can open it; a link put
    // there since makes it fail.
    int fd = openDirNoFollow(real);
    if (fd < 0) {
      refusals.push_back(Error::FromErrno(abs, errno).message());
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) {
      ::close(fd);
      continue;
    }
    seen_paths.push_back(abs);
    seen_ids.push_back(id);
    r.roots.push_back(abs);
    // The return value is not used, because the root folder itself stays even when everything in
    // it is gone. Paths are reported below the configured name, not the resolved one.
    sw.run(fd, abs, st.st_dev, true);
    ::close(fd);
  }
  for (auto& t : refusals) r.errors.push_back(t);
  // Suggests elevation only when it could help: a denial met while already running as root is not
  // solved by it.
  if (r.denied > 0 && !Elevated()) r.needsElevation = true;
  if (r.roots.empty()) {
    // Set only if no root was swept. It separates folders that do not exist from folders that
    // exist but were refused or could not be opened.
    r.skipped = refusals.empty() ? "not present on this host" : "no usable location on this host";
  }
  return r;
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when a long name is cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Takes over the folders that are given and leaves the others as they were, so an empty field
// never clears an earlier setting.
void Configure(const Dirs& dirs) {
  std::lock_guard lock(dirs_mu);
  if (!dirs.Logs.empty()) current_dirs.Logs = dirs.Logs;
  if (!dirs.LoadTestResults.empty()) current_dirs.LoadTestResults = dirs.LoadTestResults;
  if (!dirs.Temp.empty()) current_dirs.Temp = dirs.Temp;
}

Dirs CurrentDirs() {
  std::lock_guard lock(dirs_mu);
  return current_dirs;
}

// Accepts names whose last ".log." is followed by digits alone, in any letter case. For
// "Audit.LOG.12" the match is at 5, and the rest from 10 on is "12". "audit.log" has no such part,
// and "audit.log.1.gz" leaves "1.gz", so both are kept.
bool rotatedLogMatch(std::string_view name) {
  std::string lower = ToLower(name);
  size_t at = lower.rfind(".log.");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(lower).substr(at + 5);
  return !rest.empty() && IsDigits(rest);
}

const RecycleBin& PlatformRecycleBin() {
  // Reports the bin as absent. The null query and empty functions are never called, since
  // sweepRecycleBin returns before it reaches them.
  static const RecycleBin bin{[] { return false; }, nullptr, nullptr};
  return bin;
}

// Works through the functions in bin, so the logic does not depend on a real Recycle Bin. A dry
// run reports what the query found.
Result sweepRecycleBin(bool dry, const RecycleBin& bin) {
  Result r;
  if (!bin.present || !bin.present()) {
    r.skipped = "not present on this host";
    return r;
  }
  int64_t bytes = 0, items = 0;
  if (uint32_t rc = bin.query(&bytes, &items); rc != 0) {
    r.skipped = fmt::format("the Recycle Bin could not be queried (0x{:x})", rc);
    return r;
  }
  r.bytes = bytes;
  r.files = static_cast<int>(items);
  // An already empty bin is not emptied again, and its result stays at zero.
  if (!dry && items > 0) {
    uint32_t rc = bin.empty();
    if (rc != 0) {
      // The queried amounts were entered before emptying, so they are taken back when nothing was
      // removed. Code 1 gives the same zero result but adds no error.
      r.bytes = 0;
      r.files = 0;
      if (rc != 1)
        r.errors.push_back(fmt::format("the Recycle Bin could not be emptied (0x{:x})", rc));
    }
  }
  return r;
}

namespace {

std::vector<Category> sortedByGroup(std::vector<Category> t) {
  // Stable, so categories within a group keep the order in which ListFor adds them.
  std::stable_sort(t.begin(), t.end(), [](const Category& a, const Category& b) {
    return groupRank(a.Group) < groupRank(b.Group);
  });
  return t;
}

}  // namespace

// Builds the table anew at each call from the folders configured at that moment. Panel folders are
// fixed then, while the temp and cache roots are looked up only when their category runs.
std::vector<Category> ListFor(std::string_view platform) {
  const bool windows = platform == "windows";
  Dirs d = CurrentDirs();
  std::string win_text = windowsDirText();
  bool root = Elevated();
  std::vector<Category> t;
  auto panel = [](std::string folder) {
    // The folder is copied into the lambda, because the category outlives this function and its
    // local d.
    return [folder] { return std::vector<std::string>{folder}; };
  };
  Category lt{"loadtest-results",
              "Load-test results",
              "panel",
              "Finished run directories under " + d.LoadTestResults +
                  " — HTML reports and the raw .jtl sample files, which are usually the largest "
                  "thing the panel writes. Older than 7 days only, so the runs still listed in "
                  "the Load tests panel keep their reports.",
              false,
              168,
              panel(d.LoadTestResults)};
  // Only run folders go; the comparison baselines stay wherever they lie.
  lt.match = [](std::string_view n) { return n != "baselines.json"; };
  // Loose files directly in the results folder stay; only what lies inside run folders is swept.
  lt.foldersOnlyAtTop = true;
  t.push_back(std::move(lt));
  Category logs{"rotated-logs",
                "Rotated log files",
                "panel",
                "Superseded log copies in " + d.Logs +
                    " (audit.log.1, audit.log.2 …). The live audit.log is never touched: it is "
                    "the record of who did what, including this cleanup.",
                false,
                24,
                panel(d.Logs)};
  // This match is what spares the live log: without it, audit.log would go as soon as it was a day
  // old.
  logs.match = rotatedLogMatch;
  t.push_back(std::move(logs));
  t.push_back({"panel-temp", "Panel scratch files", "panel",
               "The panel's own " + d.Temp +
                   " directory — extracted scripts, staged uploads and other intermediate files "
                   "it no longer needs.",
               false, 24, panel(d.Temp)});
  t.push_back({"test-artifacts", "Test run artifacts", "panel",
               "Playwright output (test-results/, playwright-report/) left by end-to-end runs. "
               "Present on a development checkout, absent on a deployed panel.",
               false, 24, [] {
                 return std::vector<std::string>{"test-results", "playwright-report"};
               }});
  // Admin-only when the panel runs as root, open to other users of the panel otherwise.
  Category ut{"user-temp",
              "Temporary files",
              "system",
              "The temp directory of the account the panel runs as (" +
                  (windows ? std::string("%TEMP%") : tempDir()) +
                  "). Files younger than a day are left alone — those usually belong to an "
                  "installer or a program that is still running.",
              root,
              24,
              [] {
                std::string local = localAppData();
                // Without a local application folder the second entry is blank, and existingDirs
                // drops it.
                return existingDirs({tempDir(), local.empty() ? "" : JoinPath(local, "Temp")});
              }};
  // Does two jobs: Sweep passes over entries of other accounts, and safeRoot admits /tmp, which it
  // would refuse as a protected directory without this flag.
  ut.ownEntriesOnly = true;
  t.push_back(std::move(ut));
  // The rest name places only a Windows host has: listed here they would promise a sweep that
  // never finds its folder.
  if (!windows) return sortedByGroup(std::move(t));
  t.push_back({"windows-temp", "Windows temp directory", "system",
               "The machine-wide " + joinText(win_text, "Temp") +
                   ", which every account and service writes into. Files still open are skipped.",
               true, 24, [] {
                 std::string w = windowsDir();
                 return existingDirs({w.empty() ? "" : JoinPath(w, "Temp")});
               }});
  Category rb{"recycle-bin",
              "Recycle Bin",
              "system",
              "Empties the Recycle Bin on every drive. This is the one category that destroys "
              "files a person chose to keep recoverable, so it is admin-only and never "
              "pre-selected.",
              true,
              0,
              nullptr};
  // The custom function takes the place of the null roots above, as execute looks at custom first.
  rb.custom = [](bool dry) { return sweepRecycleBin(dry, PlatformRecycleBin()); };
  t.push_back(std::move(rb));
  t.push_back({"windows-update-cache", "Windows Update cache", "system",
               "Installer packages already applied, under " +
                   joinText(win_text, "SoftwareDistribution/Download") +
                   ". Windows re-downloads anything it still needs. The update database itself "
                   "is not touched.",
               true, 24, [] {
                 std::string w = windowsDir();
                 return existingDirs(
                     {w.empty() ? "" : JoinPath(w, "SoftwareDistribution/Download")});
               }});
  t.push_back({"crash-dumps", "Crash dumps & error reports", "system",
               "Minidumps and Windows Error Reporting queues. Worth keeping while you are "
               "diagnosing a crash, which is why this is admin-only.",
               true, 24, [] {
                 std::string local = localAppData(), w = windowsDir(), pd = envAbs("ProgramData");
                 return existingDirs({local.empty() ? "" : JoinPath(local, "CrashDumps"),
                                      w.empty() ? "" : JoinPath(w, "Minidump"),
                                      local.empty() ? "" : JoinPath(local, "Microsoft/Windows/WER"),
                                      pd.empty() ? "" : JoinPath(pd, "Microsoft/Windows/WER")});
               }});
  Category thumbs{
      "thumbnail-cache",
      "Thumbnail & icon cache",
      "system",
      "Explorer's thumbcache/iconcache databases, rebuilt on demand. Explorer holds "
      "them open while it is running, so expect most of them to be skipped as in use.",
      false,
      24,
      [] {
        std::string local = localAppData();
        return existingDirs({local.empty() ? "" : JoinPath(local, "Microsoft/Windows/Explorer")});
      }};
  // Limits the sweep to .db files, in any letter case; other files in the Explorer folder stay.
  thumbs.match = [](std::string_view n) { return ToLower(n).ends_with(".db"); };
  t.push_back(std::move(thumbs));
  t.push_back({"browser-cache", "Browser caches", "apps",
               "Cached page data for Chrome, Edge, Brave and Firefox profiles on this account. "
               "Only cache directories — cookies, history and saved logins are user data and are "
               "never touched. Close the browser first or most of it will be skipped as in use.",
               false, 24, chromiumAndFirefoxCaches});
  return sortedByGroup(std::move(t));
}

std::vector<Category> List() { return ListFor(kPlatform); }

// Runs the categories named in ids, or the whole table when ids is empty. The table decides the
// order, a repeated id runs once and an unknown one is ignored. Fails only if another run holds
// the slot.
vl::Result<Report> runCategories(const std::vector<Category>& table,
                                 const std::vector<std::string>& ids, bool admin, bool dry) {
  Time start = Now();
  // Points into table, which therefore must not change or go away until the run is over.
  std::vector<const Category*> kept;
  for (const Category& c : table) {
    if (ids.empty() || std::find(ids.begin(), ids.end(), c.ID) != ids.end()) kept.push_back(&c);
  }
  if (!begin(dry ? "scan" : "clean", static_cast<int>(kept.size()))) {
    return Fail(std::string(kAlreadyRunning));
  }
  // Frees the slot however the function is left, an exception included. It is created only after
  // begin succeeded, so a run that was turned away cannot end the one in progress.
  struct Release {
    ~Release() { end(); }
  } release;
  Report rep;
  rep.host = hostName();
  rep.dryRun = dry;
  rep.elevated = Elevated();
  rep.at = start;
  for (const Category* c : kept) {
    Result r = execute(*c, admin, dry);
    // Must come before r is moved into the report, as must the totals below.
    finishCategory(r);
    rep.totalBytes += r.bytes;
    rep.totalFiles += r.files;
    rep.totalInUse += r.inUse;
    rep.totalDenied += r.denied;
    rep.categories.push_back(std::move(r));
  }
  rep.elapsed = FormatDuration(RoundDuration(Now() - start, std::chrono::milliseconds(1)));
  return rep;
}

vl::Result<Report> Scan(const std::vector<std::string>& ids, bool admin) {
  return runCategories(List(), ids, admin, true);
}

vl::Result<Report> Clean(const std::vector<std::string>& ids, bool admin) {
  return runCategories(List(), ids, admin, false);
}

Progress Snapshot() {
  // The shared lock keeps finishCategory from moving counts between the record and the live
  // counters halfway through the sum. The live counters may still rise while they are read, so
  // bytes and files can be a file apart.
  std::shared_lock lock(progress_mu);
  if (!progress_rec.active) return Progress{};
  Progress p = progress_rec;
  p.bytes += live_bytes;
  p.files += live_files;
  p.inUse += live_in_use;
  p.denied += live_denied;
  p.elapsed = FormatDuration(RoundDuration(Now() - progress_start, std::chrono::seconds(1)));
  return p;
}

}  // namespace vl::hostclean
