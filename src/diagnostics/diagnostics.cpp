/*
 * Gathers the ends of log files and a few generated texts and streams them as a zip through a
 * caller's Sink. Save creates the target file and hands Write a sink over its descriptor; Write
 * lists the candidate files, adds those it can read, and then adds the texts built in memory. The
 * files go first because a failed read becomes a note that the summary prints. The lines of
 * env.txt pass through SettingLine, which decides whether a value is shown. Errors travel back as
 * Results, and an error from the sink takes precedence over the one libarchive reports.
 */
#include "diagnostics/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "platform/elevate.h"
#include "platform/listen.h"
#include "platform/proxy.h"

extern char** environ;

namespace vl::diagnostics {
namespace {

// 8 << 20 is 8,388,608 bytes (8 MiB), applied to each file separately. A tail is held in memory
// whole while its entry is written, so a larger value costs memory as well as bundle size.
constexpr size_t kTailBytes = 8 << 20;
// Twice the tail that is bundled, so a log can still qualify by a marker that lies before the last
// 8 MiB.
constexpr size_t kInstallerScanBytes = 16 << 20;
constexpr size_t kInstallerLogs = 3;

// Settings whose values are harmless to show; every other one is listed as "(set)".
const std::set<std::string, std::less<>> kShownSettings = {
    "VL_MODE",
    "VL_ADDR",
    "VL_DATA_DIR",
    "VL_NO_APP_MODE",
    "VL_NO_BROWSER",
    "VL_NO_DIALOGS",
    "VL_NO_PWA",
    "VL_ELEVATE",
    "VL_KEEP_CONSOLE",
    "VL_DIAGNOSTICS_DIR",
    "VL_SERVER_LOG",
    "VL_SERVER_LOG_KEEP",
    "VL_SERVER_LOG_MAX_BYTES",
    "VL_CRASH_LOG",
    "VL_AUDIT_LOG",
    "VL_AUDIT_KEEP",
    "VL_AUDIT_MAX_BYTES",
    "VL_AUTH_DISABLED",
    "VL_FS_UNRESTRICTED",
    "VL_UPDATES",
    "VL_UPDATE_CHANNEL",
    "VL_UPDATE_INTERVAL",
    "VL_UPDATE_URL",
    "VL_SESSION_IDLE_MINUTES",
    "VL_SESSION_MAX_HOURS",
    "VL_EVENT_LINES",
    "VL_PDF_BROWSER",
    "VL_TLS_CERT",
    "VL_TLS_KEY",
    "VL_TRUSTED_ORIGINS",
    "VL_TRUSTED_PROXIES",
    "VL_PUSH_RELAY",
    "VL_PUSH_DETAIL",
};

// What marks an installer log as one of the panel's. The installer package's own ids belong to
// whoever builds the installer; the product line is written by every install of it.
const char* const kInstallerMarkers[] = {"Product: Velmora"};

// An unset variable and an empty one both give "", so callers need only test empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// strftime returns 0 when the text does not fit, which makes the result empty. The longest layout
// used here, with seconds and zone offset, takes 25 of the 64 bytes.
std::string LocalTime(time_t t, const char* layout) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

struct NamedFile {
  std::string name;  // entry name, "/" separated
  std::string path;
};

// Puts a zero byte after each character, so "Pr" becomes 50 00 72 00. This is correct for ASCII
// only, which the installer markers have to keep to.
std::string Utf16LE(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Searches the raw bytes for each marker in both its ASCII and UTF-16LE forms, so the log's
// encoding need not be detected first. A log that cannot be read counts as not matching and is
// left out without a note.
bool AboutVelmora(const std::string& path) {
  auto tail = ReadFileTail(path, kInstallerScanBytes);
  if (!tail) return false;
  for (const char* m : kInstallerMarkers) {
    if (tail->find(m) != std::string::npos || tail->find(Utf16LE(m)) != std::string::npos)
      return true;
  }
  return false;
}

// Windows Installer logs of the panel in the temporary folder, newest first, at most three.
std::vector<NamedFile> InstallerLogs(const std::string& temp) {
  struct Candidate {
    std::string name, path;
    struct timespec mod;
  };
  std::vector<Candidate> found;
  if (DIR* d = ::opendir(temp.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      std::string upper = ToUpper(name);
      // The comparison uses the upper-case copy, so "msi1a2b.log" qualifies like "MSI1A2B.LOG";
      // the entry keeps the name as it is on disk.
      if (!upper.starts_with("MSI") || !upper.ends_with(".LOG")) continue;
      std::string path = JoinPath(temp, name);
      struct stat st {};
      // stat follows links, so a link to a regular file qualifies. A file that disappears after
      // readdir returned it is simply skipped.
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      found.push_back({name, path, st.st_mtim});
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    // Nanoseconds decide between files of the same second. Both comparisons are strict, as
    // std::sort requires of its ordering.
    if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec > b.mod.tv_sec;
    return a.mod.tv_nsec > b.mod.tv_nsec;
  });
  std::vector<NamedFile> out;
  for (const auto& c : found) {
    // The limit counts matching logs, not candidates. With the newest first, the loop stops after
    // three matches and spares reading the older files.
    if (out.size() == kInstallerLogs) break;
    if (AboutVelmora(c.path)) out.push_back({"installer/" + c.name, c.path});
  }
  return out;
}

// The list of contents is fixed text, so it has to be changed by hand whenever Write adds, drops
// or renames an entry.
std::string Readme() {
  return std::string(
             "Velmora diagnostics\n"
             "===================\n"
             "\n"
             "This file was made by Velmora's \"Save diagnostics\" for its support team. Nothing "
             "in it\n"
             "is sent anywhere automatically: e-mail it to ") +
         kSupportAddress +
         " with a few words about what\n"
         "went wrong.\n"
         "\n"
         "What is in it\n"
         "  summary.txt   versions, system version and settings, port and proxy status\n"
         "  env.txt       the settings in .env: names only, except harmless ones\n"
         "  files.txt     the names and sizes of the files Velmora keeps, not\n"
         "                their contents\n"
         "  logs/         Velmora's own log and crash log (the end of each file)\n"
         "  installer/    Windows Installer logs for Velmora, if there are any\n"
         "\n"
         "What is not in it\n"
         "  - your configuration: environments, servers, users, passwords, keys\n"
         "  - the audit log of what people did in Velmora\n"
         "  - anything else from your computer\n";
}

// Brings the machine names uname reports to the spelling BuildArch uses, so that Processor can
// compare the two. An unlisted name passes through unchanged.
std::string Arch(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
    return "386";
  return std::string(machine);
}

// The architecture this program was built for.
std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Clang is recognised by its own macro first, since it defines __VERSION__ too. The first part of
// the pair becomes a label in the summary, the second its value.
std::pair<std::string, std::string> Toolchain() {
#if defined(__clang__)
  return {"clang++", __clang_version__};
#else
  return {"g++", __VERSION__};
#endif
}

// The distribution's name from os-release, and the kernel's release.
std::string SystemVersion() {
  std::string name;
  Error err;
  // The first file that can be read ends the search, whatever it contains; the error is kept for
  // the case where neither the name nor the kernel can be told.
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = ReadFile(p);
    if (!text) {
      err = text.error();
      continue;
    }
    std::string pretty, plain, version;
    for (const auto& line : Split(*text, "\n")) {
      std::string_view key, value;
      if (!Cut(line, "=", &key, &value)) continue;
      // Values in os-release may stand in quotes, which are not part of the name.
      std::string v(Trim(TrimSpace(value), "\"'"));
      if (key == "PRETTY_NAME") pretty = v;
      if (key == "NAME") plain = v;
      if (key == "VERSION") version = v;
    }
    // Without PRETTY_NAME the name and version are joined; trimming removes the stray space when
    // one of them is missing.
    name = !pretty.empty() ? pretty : TrimSpace(plain + " " + version);
    break;
  }
  struct utsname u {};
  std::string kernel = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "";
  if (name.empty()) {
    return kernel.empty() ? "unknown (" + err.message() + ")" : kernel;
  }
  return kernel.empty() ? name : name + " (kernel " + kernel + ")";
}

std::string Processor() {
  struct utsname u {};
  // On an "aarch64" machine the amd64 build yields "arm64, running the amd64 build under
  // emulation". If uname fails, the build's own architecture stands in, so no emulation is
  // reported.
  std::string native = ::uname(&u) == 0 ? Arch(u.machine) : BuildArch();
  if (native == BuildArch()) return native;
  return Sprintf("%s, running the %s build under emulation", native, BuildArch());
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink does not terminate the text with a zero, so the string is built from the returned
  // length. A failure gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string Summary(const Facts& f, const std::vector<std::string>& notes) {
  std::string out = "Velmora diagnostics\n\n";
  // Pads the label and its colon to 18 columns so that the values line up; a longer label pushes
  // its value to the right.
  auto fact = [&](const std::string& label, const std::string& value) {
    out += Sprintf("%-18s %s\n", label + ":", value);
  };
  fact("Generated", LocalTime(::time(nullptr), "%Y-%m-%d %H:%M:%S %z"));
  fact("Version", f.version);
  fact("Executable", ExecutablePath());
  fact("Data directory", f.data_dir);
  auto [tool, tool_version] = Toolchain();
  fact(tool, Sprintf("%s linux/%s", tool_version, BuildArch()));
  fact("System", SystemVersion());
  fact("Processor", Processor());
  fact("Elevated", platform::IsElevated() ? "yes" : "no");
  if (!f.listen_addr.empty()) {
    fact("Listen address", f.listen_addr);
    int port = 0;
    // The port stays 0, and its ownership line is left out, unless the address splits and its port
    // is numeric. The five-digit cap keeps std::stoi within range: the largest value it can meet
    // is 99999.
    if (auto hp = SplitHostPort(f.listen_addr);
        hp && IsDigits(hp->second) && hp->second.size() <= 5) {
      port = std::stoi(hp->second);
    }
    if (port > 0) {
      auto owner = platform::PortOwner(port);
      std::string state = owner.pid == 0 ? "nothing is listening on it"
                          : !owner.name.empty()
                              ? Sprintf("in use by %s (process %d)", owner.name, owner.pid)
                              : Sprintf("in use by process %d", owner.pid);
      fact(Sprintf("Port %d", port), state);
    }
    auto ranges = platform::ExcludedPortRanges();
    if (!ranges.empty()) {
      std::vector<std::string> parts;
      for (auto [first, last] : ranges) {
        std::string r = Sprintf("%d-%d", first, last);
        // Both ends of a range belong to it: port 8080 in 8000 to 8100 gives "8000-8100 (includes
        // 8080)".
        if (port > 0 && first <= port && port <= last) r += Sprintf(" (includes %d)", port);
        parts.push_back(r);
      }
      fact("Reserved ports", Join(parts, ", "));
    }
  }
  fact("Proxy", platform::DescribeProxy());
  for (const auto& n : notes) fact("Note", n);
  return out;
}

// The name must match kShownSettings exactly, including case. A setting missing from that set has
// its value withheld, so a newly introduced one stays hidden until it is listed there.
std::string SettingLine(std::string_view name, std::string_view value) {
  // An address shown keeps the password of its user information back (VL_PUSH_RELAY).
  if (kShownSettings.contains(name)) return Sprintf("  %s=%s\n", name, HideURLPasswords(value));
  return Sprintf("  %s=(set)\n", name);
}

std::string EnvSection(const std::string& title, const std::string& path) {
  std::string out = title + "\n\n";
  auto text = ReadFile(path);
  // A missing or unreadable file is reported inside the section, so it does not stop the bundle.
  if (!text) return out + Sprintf("  (none: %v)\n", text.error());
  for (const auto& raw : Split(*text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    std::string_view name = line, value;
    Cut(line, "=", &name, &value);
    // Drops the seven characters of a shell-style prefix, so "export VL_MODE=x" is looked up as
    // VL_MODE.
    if (name.starts_with("export ")) name.remove_prefix(7);
    out += SettingLine(TrimSpace(name), TrimSpace(value));
  }
  return out;
}

std::string EnvReport(const Facts& f) {
  std::string out = EnvSection("Your settings, in .env.local", JoinPath(f.data_dir, ".env.local"));
  out += "\n";
  out += EnvSection("The installer's defaults, in .env", JoinPath(f.data_dir, ".env"));
  out += "\nVariables in the environment\n\n";
  // The variables are collected before printing because environ has no useful order, and sorting
  // makes two reports easy to compare.
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv = *e, name, value;
    if (!Cut(kv, "=", &name, &value)) continue;
    // Only the filter ignores case, so a lower-case http_proxy is listed too. The name is stored
    // as found, and SettingLine then looks it up in that spelling.
    std::string upper = ToUpper(name);
    if (upper.starts_with("VL_") || upper.starts_with("CONTROL_PLANE_") || upper == "HTTP_PROXY" ||
        upper == "HTTPS_PROXY" || upper == "NO_PROXY") {
      vars.emplace_back(name, value);
    }
  }
  std::sort(vars.begin(), vars.end());
  if (vars.empty()) out += "  (none)\n";
  for (const auto& [name, value] : vars) out += SettingLine(name, value);
  return out;
}

// Names, sizes and times only: no file is read.
std::string Listing(const Facts& f) {
  std::string out;
  // Each folder is listed one level deep, without descending. One that cannot be opened gets an
  // error line and the next is still tried.
  for (const std::string& dir :
       {f.data_dir, JoinPath(f.data_dir, "config"), JoinPath(f.data_dir, "logs")}) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      out += Sprintf("%s: %v\n\n", dir, Error::FromErrno("open " + dir, errno));
      continue;
    }
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    out += dir + "\n";
    for (const auto& n : names) {
      struct stat st {};
      // lstat describes a link itself rather than its target, so the size and time shown are the
      // link's own. An entry that has vanished in the meantime is left out.
      if (::lstat(JoinPath(dir, n).c_str(), &st) != 0) continue;
      bool is_dir = S_ISDIR(st.st_mode);
      out += Sprintf("  %-40s %10d %s %s\n", n, static_cast<int64_t>(st.st_size),
                     LocalTime(st.st_mtim.tv_sec, "%Y-%m-%d %H:%M"), is_dir ? "<dir>" : "");
    }
    out += "\n";
  }
  return out;
}

// A zip on a Sink through libarchive.
class ZipWriter {
 public:
  // The calls must run in order: Open, any number of Adds, then Close. The Sink is kept by
  // reference and has to outlive the writer; Open also gives libarchive the writer's address, so
  // the object must stay where it is.
  explicit ZipWriter(const Sink& out) : out_(out), a_(archive_write_new()) {}
  ~ZipWriter() {
    // After an early return the archive may still be open. archive_write_free then closes it
    // first, which can call WriteCb again, so the sink must still be usable here.
    if (a_) archive_write_free(a_);
  }

  Result<void> Open() {
    if (!a_) return Fail("zip: out of memory");
    // The block size of 0 makes libarchive pass its output on as it is written instead of
    // gathering it into fixed-size blocks.
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK) {
      return Err("zip");
    }
    if (archive_write_open(a_, this, nullptr, &ZipWriter::WriteCb, nullptr) != ARCHIVE_OK)
      return Err("zip");
    return Ok();
  }

  Result<void> Add(const std::string& name, std::string_view data) {
    // WriteCb reports success to libarchive even after the sink has failed, so the stored error
    // has to be checked here to end the writing.
    if (sink_error_) return Fail(*sink_error_);
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    // The size goes into the header before the data, and it must equal the number of bytes written
    // below.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e.get(), ::time(nullptr), 0);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Err("zip: " + name);
    // archive_write_data may take less than it was offered, so the rest is offered again. Empty
    // data produces an entry with a header only.
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(a_, data.data(), data.size());
      if (n < 0) return Err("zip: " + name);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Result<void> Close() {
    // Closing writes the zip's central directory, without which the archive is incomplete. Those
    // bytes pass through the sink as well, hence the check for its error afterwards.
    if (archive_write_close(a_) != ARCHIVE_OK) return Err("zip");
    if (sink_error_) return Fail(*sink_error_);
    return Ok();
  }

 private:
  // A failing sink is remembered and the rest of the bytes dropped: libarchive leaks its
  // output buffer when a write callback fails, and the writing ends at the next entry anyway.
  static la_ssize_t WriteCb(struct archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<ZipWriter*>(self);
    if (!w->sink_error_) {
      auto r = w->out_(std::string_view(static_cast<const char*>(buf), n));
      if (!r) w->sink_error_ = r.error();
    }
    return static_cast<la_ssize_t>(n);
  }
  Result<void> Err(const std::string& context) {
    // The sink's error names the real cause, such as a full disk, so it is preferred to
    // libarchive's message, which can also be null.
    if (sink_error_) return Fail(*sink_error_);
    const char* msg = archive_error_string(a_);
    return Fail(context + ": " + (msg ? msg : "failed"));
  }

  const Sink& out_;
  struct archive* a_;
  // Holds the first sink failure and is never reset; once set, WriteCb no longer calls the sink.
  std::optional<Error> sink_error_;
};

}  // namespace

std::string DefaultDir(const std::string& data_dir) {
  if (std::string dir = Env("VL_DIAGNOSTICS_DIR"); !dir.empty()) return dir;
  if (std::string desktop = Env("XDG_DESKTOP_DIR"); !desktop.empty() && DirExists(desktop))
    return desktop;
  if (std::string home = Env("HOME"); !home.empty() && DirExists(JoinPath(home, "Desktop"))) {
    return JoinPath(home, "Desktop");
  }
  return data_dir;
}

Result<void> Write(const Sink& out, const Facts& facts) {
  std::vector<NamedFile> files;
  std::string log_dir = JoinPath(facts.data_dir, "logs");
  if (!facts.server_log.empty()) {
    // A relative log path is taken from the data directory: "logs/server.log" becomes
    // data_dir/logs/server.log.
    std::string p =
        IsAbs(facts.server_log) ? facts.server_log : JoinPath(facts.data_dir, facts.server_log);
    files.push_back({"logs/" + BaseName(p), p});
    files.push_back({"logs/" + BaseName(p) + ".1", p + ".1"});
    // The crash log is looked for beside the server log, wherever that lies; with the server log
    // off, the data directory's logs folder is used.
    log_dir = DirName(p);
  }
  files.push_back({"logs/crash.log", JoinPath(log_dir, "crash.log")});
  files.push_back({"logs/crash.log.1", JoinPath(log_dir, "crash.log.1")});
  std::string temp = facts.temp_dir;
  if (temp.empty()) temp = Env("TMPDIR");
  if (temp.empty()) temp = "/tmp";
  for (auto& f : InstallerLogs(temp)) files.push_back(std::move(f));

  ZipWriter zip(out);
  if (auto r = zip.Open(); !r) return r;
  std::vector<std::string> notes;
  for (const auto& f : files) {
    auto data = ReadFileTail(f.path, kTailBytes);
    if (!data) {
      // A file that does not exist is an ordinary case and passes silently. Any other read error
      // becomes a note, and the bundle goes on without that file.
      if (data.error().code() != std::errc::no_such_file_or_directory) {
        notes.push_back(Sprintf("could not read %s: %v", f.path, data.error()));
      }
      continue;
    }
    if (auto r = zip.Add(f.name, *data); !r) return r;
  }
  // From here on the notes are complete, so the summary can include them. Unlike a failed read, a
  // failed Add ends the bundle.
  if (auto r = zip.Add("README.txt", Readme()); !r) return r;
  if (auto r = zip.Add("summary.txt", Summary(facts, notes)); !r) return r;
  if (auto r = zip.Add("env.txt", EnvReport(facts)); !r) return r;
  if (auto r = zip.Add("files.txt", Listing(facts)); !r) return r;
  return zip.Close();
}

Result<std::string> Save(const std::string& dir_in, const Facts& facts) {
  std::string dir = dir_in.empty() ? DefaultDir(facts.data_dir) : dir_in;
  std::string path =
      JoinPath(dir, "velmora-diagnostics-" + LocalTime(::time(nullptr), "%Y%m%d-%H%M%S") + ".zip");
  // O_EXCL makes a second save within the same second fail instead of overwriting the first, as
  // the name is only precise to the second. It also refuses a link already standing at that path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  // write may accept only part of the bytes, and a signal may interrupt it before any are taken;
  // the loop continues in both cases until everything is written or a real error occurs.
  auto sink = [&](std::string_view bytes) -> Result<void> {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("write " + path, errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  // The ZipWriter lives inside Write, so its destructor has made any last call to the sink before
  // the descriptor is closed below.
  auto written = Write(sink, facts);
  // close can be the first call to report a write error, so its result counts too. errno is saved
  // at once because unlink may change it.
  int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (!written || close_errno != 0) {
    ::unlink(path.c_str());
    // When both steps failed, the writing error is returned, since it came first.
    if (!written) return Fail(written.error());
    return Fail(Error::FromErrno("close " + path, close_errno));
  }
  return path;
}

}  // namespace vl::diagnostics
