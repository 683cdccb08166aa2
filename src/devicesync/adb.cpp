#include "devicesync/adb.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devicesync/contacts.h"
#include "devicesync/exec.h"
#include "devicesync/imobile.h"

namespace vl::devicesync {
namespace {

using std::chrono::seconds;

constexpr const char* kAndroidRoot = "/sdcard";
const std::vector<std::string> kAndroidRoots = {"DCIM", "Pictures", "Download", "Documents",
                                                "Movies"};

bool isFile(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

std::string serialOf(const Device& d) { return d.ref.empty() ? deviceSerial(d) : d.ref; }

void stateOf(std::string_view state, Device& d) {
  if (state == "device") {
    d.Status = "ready";
  } else if (state == "unauthorized") {
    d.Status = "untrusted";
    d.Hint = "Unlock the phone and tap Allow on the “Allow USB debugging?” prompt, then refresh.";
  } else if (state == "offline") {
    d.Status = "charging";
    d.Hint =
        "The device is connected but not responding to adb. Unplug and replug the cable, then "
        "refresh.";
  } else if (state == "recovery" || state == "sideload" || state == "bootloader") {
    d.Status = "charging";
    d.Hint = "The device is in " + std::string(state) + " mode. Boot it normally to import files.";
  } else {
    d.Status = "charging";
    d.Hint = "adb reports this device as “" + std::string(state) + "”.";
  }
}

std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty() || !IsDigits(s)) return std::nullopt;
  return ParseNumber<int64_t>(s);
}

// "2024-03-01 09:15" as UTC; zero when it does not read.
Time listedTime(std::string_view date, std::string_view hm) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || hm.size() != 5 || hm[2] != ':')
    return Time{};
  auto y = decimal(date.substr(0, 4)), mo = decimal(date.substr(5, 2)),
       da = decimal(date.substr(8, 2)), h = decimal(hm.substr(0, 2)), mi = decimal(hm.substr(3, 2));
  // A time point holds nanoseconds from 1970 in 64 bits: years outside 1678..2261 do not fit.
  if (!y || !mo || !da || !h || !mi || *y < 1678 || *y > 2261 || *mo < 1 || *mo > 12 || *da < 1 ||
      *da > 31 || *h > 23 || *mi > 59)
    return Time{};
  using namespace std::chrono;
  year_month_day ymd{year(static_cast<int>(*y)), month(static_cast<unsigned>(*mo)),
                     day(static_cast<unsigned>(*da))};
  if (!ymd.ok()) return Time{};
  return Time(sys_days(ymd).time_since_epoch() + hours(*h) + minutes(*mi));
}

std::string remote(const std::string& path) {
  return path.empty() ? kAndroidRoot : std::string(kAndroidRoot) + "/" + path;
}

// Device paths start below /sdcard; one written from the phone's own top ("/sdcard/DCIM", which
// arrives cleaned as "sdcard/DCIM") means the same folder.
std::string belowRoot(const std::string& path) {
  constexpr std::string_view kTop = "sdcard";
  if (path == kTop) return "";
  if (path.starts_with(kTop) && path.size() > kTop.size() && path[kTop.size()] == '/')
    return path.substr(kTop.size() + 1);
  return path;
}

}  // namespace

std::string adbPath() {
  if (std::string v = envTrimmed("VL_ADB_PATH"); isFile(v)) return v;
  if (std::string p = LookPath("adb"); !p.empty()) return p;
  std::vector<std::string> sdks;
  if (std::string v = envTrimmed("ANDROID_HOME"); !v.empty()) sdks.push_back(v);
  if (std::string v = envTrimmed("ANDROID_SDK_ROOT"); !v.empty()) sdks.push_back(v);
  if (std::string home = HomeDir(); !home.empty()) sdks.push_back(home + "/Android/Sdk");
  for (const auto& sdk : sdks) {
    std::string c = JoinPath(JoinPath(sdk, "platform-tools"), "adb");
    if (isFile(c)) return c;
  }
  return "";
}

std::string adbMissing() {
  if (std::string v = envTrimmed("VL_ADB_PATH"); !v.empty() && !isFile(v))
    return Sprintf(
        "adb was not found: VL_ADB_PATH names %q, which is not a file — correct or unset it, or "
        "install Android platform-tools",
        v);
  return std::string(kADBMissing);
}

std::string shellQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

std::vector<Device> parseADBDevices(std::string_view out) {
  std::vector<Device> devs;
  for (const auto& raw : Split(out, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("List of devices") || line.starts_with("*") ||
        line.starts_with("adb server"))
      continue;
    auto f = Fields(line);
    if (f.size() < 2) continue;
    Device d;
    d.ID = "adb:" + f[0];
    d.Provider = "adb";
    d.Kind = "android";
    std::string model;
    for (size_t i = 2; i < f.size(); ++i) {
      if (f[i].starts_with("model:") && f[i].size() > 6) {
        model = f[i].substr(6);
        break;
      }
    }
    d.Name = model.empty() ? f[0] : ReplaceAll(model, "_", " ");
    stateOf(f[1], d);
    d.Roots = kAndroidRoots;
    devs.push_back(std::move(d));
  }
  return devs;
}

std::vector<Entry> parseADBList(std::string_view out, std::string_view folder) {
  std::vector<Entry> entries;
  for (const auto& raw : Split(out, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (TrimSpace(line).empty() || line.starts_with("total ")) continue;
    // The first seven fields, then the name as the rest of the line after one blank: names may
    // hold runs of blanks, and the later pull must use the name exactly.
    std::vector<std::string_view> f;
    size_t i = 0;
    while (f.size() < 7) {
      while (i < line.size() && IsSpace(line[i])) ++i;
      if (i >= line.size()) break;
      size_t j = i;
      while (j < line.size() && !IsSpace(line[j])) ++j;
      f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 7 || i >= line.size()) continue;
    std::string_view name = line.substr(i + 1);
    if (name.empty() || TrimSpace(name).empty()) continue;
    char kind = f[0].empty() ? 0 : f[0][0];
    if (kind != '-' && kind != 'd') continue;
    if (name == "." || name == "..") continue;
    Entry e;
    e.Name = std::string(name);
    e.Path = folder.empty() ? e.Name : std::string(folder) + "/" + e.Name;
    e.IsDir = kind == 'd';
    if (!e.IsDir) e.Size = decimal(f[4]).value_or(0);
    e.Modified = listedTime(f[5], f[6]);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::pair<int64_t, int64_t> parseDFLine(std::string_view out) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& l : Split(out, "\n")) lines.push_back(Fields(l));
  for (size_t i = 0; i < lines.size(); ++i) {
    auto f = lines[i];
    if (f.size() == 1 && i + 1 < lines.size() && !lines[i + 1].empty() &&
        decimal(lines[i + 1][0])) {
      f.insert(f.end(), lines[i + 1].begin(), lines[i + 1].end());
      ++i;
    }
    if (f.size() < 4) continue;
    auto total = decimal(f[1]), avail = decimal(f[3]);
    // A count no volume has would overflow the byte figure: such a line is not a df line.
    constexpr int64_t kMaxBlocks = std::numeric_limits<int64_t>::max() / 1024;
    if (total && avail && *total <= kMaxBlocks && *avail <= kMaxBlocks)
      return {*total * 1024, *avail * 1024};
  }
  return {0, 0};
}

int parseBatteryLevel(std::string_view out) {
  for (const auto& line : Split(out, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (TrimSpace(std::string_view(line).substr(0, colon)) != "level") continue;
    auto v = decimal(TrimSpace(std::string_view(line).substr(colon + 1)));
    if (v && *v >= 0 && *v <= 100) return static_cast<int>(*v);
    return -1;
  }
  return -1;
}

std::pair<bool, std::string> adbProvider::Available() {
  if (adbPath().empty()) return {false, adbMissing()};
  return {true, ""};
}

Result<std::vector<Device>> adbProvider::Devices() {
  std::string adb = adbPath();
  if (adb.empty()) return Fail(adbMissing());
  auto r = runTool(seconds(15), adb, {"devices", "-l"});
  if (r.err) return Fail(*r.err);
  return parseADBDevices(r.output);
}

Result<std::vector<Entry>> adbProvider::List(const Device& d, const std::string& path) {
  std::string adb = adbPath();
  if (adb.empty()) return Fail(adbMissing());
  std::string folder = belowRoot(path);
  auto r = runTool(
      seconds(30), adb,
      {"-s", serialOf(d), "shell", "ls -lA " + shellQuote(remote(folder)) + " 2>/dev/null"});
  // A listing past the output cap is a folder that is there: only a failed ls means missing.
  if (r.capped) return Fail(*r.err);
  if (r.err)
    return Fail(Sprintf("could not list %s on the phone (no such folder, or not readable): %v",
                        remote(folder), *r.err));
  return parseADBList(r.output, folder);
}

Result<int64_t> adbProvider::Copy(const Device& d, const std::string& path,
                                  const std::string& dest) {
  std::string adb = adbPath();
  if (adb.empty()) return Fail(adbMissing());
  auto r =
      runTool(seconds(600), adb, {"-s", serialOf(d), "pull", "-a", remote(belowRoot(path)), dest});
  if (r.err) return Fail("adb pull: " + firstLine(r.output, r.err));
  return fileSize(dest);
}

Result<DeviceStats> adbProvider::Stats(const Device& d) {
  DeviceStats st;
  std::string adb = adbPath();
  if (adb.empty()) return st;
  std::string serial = serialOf(d);
  auto shell = [&](std::vector<std::string> cmd) {
    std::vector<std::string> args = {"-s", serial, "shell"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    return runTool(seconds(10), adb, args);
  };
  if (auto r = shell({"df", "/sdcard"}); r.ok()) {
    auto [total, free] = parseDFLine(r.output);
    st.StorageTotal = total;
    st.StorageFree = free;
  }
  if (auto r = shell({"dumpsys", "battery"}); r.ok()) st.Battery = parseBatteryLevel(r.output);
  if (auto r = shell({"getprop", "ro.product.model"}); r.ok())
    st.Model = std::string(TrimSpace(r.output));
  if (auto r = shell({"getprop", "ro.build.version.release"}); r.ok()) {
    std::string_view v = TrimSpace(r.output);
    if (!v.empty()) st.OSVersion = "Android " + std::string(v);
  }
  return st;
}

Result<std::vector<Contact>> adbProvider::Contacts(const Device& d) {
  std::string adb = adbPath();
  if (adb.empty()) return Fail(adbMissing());
  auto r = runTool(seconds(90), adb,
                   {"-s", serialOf(d), "shell", "content", "query", "--uri",
                    "content://com.android.contacts/data", "--projection",
                    "contact_id:mimetype:display_name:data1:data2:data3"});
  if (r.err) return Fail(contactsReadError(r.output, *r.err));
  return parseAndroidContacts(r.output);
}

void RegisterBuiltinProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register(std::make_shared<adbProvider>());
    Register(sharedIMobileProvider());
  });
}

}  // namespace vl::devicesync
