/*
 * Lists portable devices, reads their storage and folders, and copies files off them by running
 * PowerShell scripts that drive the Windows shell's COM objects. A script's @@ markers are filled
 * in, it runs through the replaceable wpdScriptRunner, and parseWPDResult decodes what it printed.
 * Devices stores the shell path in Device::ref, and Stats, List and Copy open the device again
 * from that path. Stats turns failures into empty figures, whereas the other three return them.
 * Copy has the shell deliver into a temporary folder beside the destination, then renames the file
 * into place.
 */
#include "devicesync/wpd_windows.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "devicesync/ios_lockdown.h"
#include "devicesync/paths.h"
#include "devicesync/wpd_parse.h"

namespace vl::devicesync {
namespace {

using std::chrono::seconds;

// Every script: errors stop it, its step is recorded as it goes, and the result table is
// printed as one compressed JSON line whatever happened.
constexpr std::string_view kDeviceListScript = R"PS($ErrorActionPreference = 'Stop'
$result = [ordered]@{ ok = $false; step = 'start'; error = ''; items = @() }
try {
  $shell = New-Object -ComObject Shell.Application
  $result.step = 'open-shell'
  $pc = $shell.NameSpace(17)
  if ($null -eq $pc) { throw 'This PC is not reachable through the shell' }
  $result.step = 'enumerate'
  $found = @()
  foreach ($item in $pc.Items()) {
    if (-not $item.IsFolder -or $item.IsFileSystem) { continue }
    $path = ''
    try { $path = [string]$item.Path } catch { $path = '' }
    if ([string]::IsNullOrEmpty($path)) { continue }
    # One level in, stopping at the first thing seen: a locked phone shows empty storage.
    $readable = 0
    try {
      $dev = $item.GetFolder
      foreach ($store in $dev.Items()) {
        if (-not $store.IsFolder) { $readable = 1; break }
        $inner = $store.GetFolder
        if ($null -ne $inner -and $inner.Items().Count -gt 0) { $readable = 1; break }
      }
    } catch { $readable = 0 }
    $found += [ordered]@{ name = [string]$item.Name; path = $path; readable = $readable }
  }
  $result.items = $found
  $result.ok = $true
  $result.step = 'done'
} catch {
  $result.error = $_.Exception.Message
}
$result | ConvertTo-Json -Compress -Depth 4
)PS";

// Reads capacity and free space per store. A store that offers neither property is left out, while
// one that offers only one of them is listed with 0 for the other. The device marker stands
// without quotes, since the value put there brings its own.
constexpr std::string_view kStorageScript = R"PS($ErrorActionPreference = 'Stop'
$result = [ordered]@{ ok = $false; step = 'start'; error = ''; items = @() }
try {
  $shell = New-Object -ComObject Shell.Application
  $result.step = 'open-device'
  $dev = $shell.NameSpace(@@DEVICE@@)
  if ($null -eq $dev) { throw 'device is no longer connected' }
  $result.step = 'read-stores'
  $stores = @()
  foreach ($store in $dev.Items()) {
    $cap = $null
    $free = $null
    try { $cap = $store.ExtendedProperty('System.Capacity') } catch { $cap = $null }
    try { $free = $store.ExtendedProperty('System.FreeSpace') } catch { $free = $null }
    if ($null -eq $cap -and $null -eq $free) { continue }
    $c = [int64]0
    if ($null -ne $cap) { $c = [int64]$cap }
    $f = [int64]0
    if ($null -ne $free) { $f = [int64]$free }
    $stores += [ordered]@{ name = [string]$store.Name; capacity = $c; free = $f }
  }
  $result.items = $stores
  $result.ok = $true
  $result.step = 'done'
} catch {
  $result.error = $_.Exception.Message
}
$result | ConvertTo-Json -Compress -Depth 4
)PS";

// Walks down from the device one path segment at a time. Empty segments are skipped, so an empty
// folder lists the device's top level and "DCIM//100APPLE" works like "DCIM/100APPLE". Dates are
// formatted with the invariant culture, so the user's locale can't change their shape, and they
// carry no zone, which makes parseWPDTime read them as UTC. A size or date that can't be read
// becomes 0 or empty and does not stop the listing.
constexpr std::string_view kListScript = R"PS($ErrorActionPreference = 'Stop'
$result = [ordered]@{ ok = $false; step = 'start'; error = ''; items = @() }
try {
  $shell = New-Object -ComObject Shell.Application
  $result.step = 'open-device'
  $folder = $shell.NameSpace(@@DEVICE@@)
  if ($null -eq $folder) { throw 'device is no longer connected' }
  $result.step = 'navigate'
  foreach ($seg in (@@FOLDER@@ -split '/')) {
    if ($seg -eq '') { continue }
    $next = $folder.ParseName($seg)
    if ($null -eq $next -or -not $next.IsFolder) { throw ('folder not found on device: ' + $seg) }
    $folder = $next.GetFolder
  }
  $result.step = 'list'
  $inv = [Globalization.CultureInfo]::InvariantCulture
  $entries = @()
  foreach ($item in $folder.Items()) {
    # The object's own file name: the display name may hide the extension.
    $name = $null
    try { $name = [string]$item.ExtendedProperty('System.FileName') } catch { $name = $null }
    if ([string]::IsNullOrEmpty($name)) { $name = [string]$item.Name }
    $size = [int64]0
    if (-not $item.IsFolder) {
      try { $size = [int64]$item.ExtendedProperty('System.Size') } catch { $size = [int64]0 }
    }
    $modified = ''
    try {
      $m = $item.ExtendedProperty('System.DateModified')
      if ($null -ne $m) { $modified = ([datetime]$m).ToString('yyyy-MM-ddTHH:mm:ss', $inv) }
    } catch { $modified = '' }
    $entries += [ordered]@{ name = $name; isDir = [bool]$item.IsFolder; size = $size; modified = $modified }
  }
  $result.items = $entries
  $result.ok = $true
  $result.step = 'done'
} catch {
  $result.error = $_.Exception.Message
}
$result | ConvertTo-Json -Compress -Depth 4
)PS";

// Writes nothing to the error stream, so its message never comes back wrapped as CLIXML.
constexpr std::string_view kCopyScript = R"PS($ErrorActionPreference = 'Stop'
$result = [ordered]@{ ok = $false; step = 'start'; error = ''; name = '' }
try {
  $shell = New-Object -ComObject Shell.Application
  $result.step = 'open-device'
  $folder = $shell.NameSpace(@@DEVICE@@)
  if ($null -eq $folder) { throw 'device is no longer connected' }
  $result.step = 'navigate'
  $segs = @((@@FILE@@ -split '/') | Where-Object { $_ -ne '' })
  if ($segs.Count -eq 0) { throw 'no file specified' }
  for ($i = 0; $i -lt $segs.Count - 1; $i++) {
    $next = $folder.ParseName($segs[$i])
    if ($null -eq $next -or -not $next.IsFolder) { throw ('folder not found on device: ' + $segs[$i]) }
    $folder = $next.GetFolder
  }
  $result.step = 'find-file'
  $leaf = $segs[$segs.Count - 1]
  $target = $folder.ParseName($leaf)
  if ($null -eq $target) {
    $leafBase = [IO.Path]::GetFileNameWithoutExtension($leaf)
    foreach ($item in $folder.Items()) {
      $own = $null
      try { $own = [string]$item.ExtendedProperty('System.FileName') } catch { $own = $null }
      $shown = [string]$item.Name
      if ($own -eq $leaf -or $shown -eq $leaf -or
          [IO.Path]::GetFileNameWithoutExtension($shown) -eq $leafBase -or
          (-not [string]::IsNullOrEmpty($own) -and [IO.Path]::GetFileNameWithoutExtension($own) -eq $leafBase)) {
        $target = $item
        break
      }
    }
  }
  if ($null -eq $target) { throw ('file not found on device: ' + $leaf) }
  if ($target.IsFolder) { throw 'refusing to copy a folder as a file' }
  $result.step = 'open-staging'
  $staging = $shell.NameSpace(@@STAGING@@)
  if ($null -eq $staging) { throw ('staging directory is not reachable: ' + @@STAGING@@) }
  $result.step = 'copy'
  # No progress window, yes to every prompt, no folder prompt, no error dialogs.
  $staging.CopyHere($target, 4 + 16 + 512 + 1024)
  $result.step = 'wait'
  $until = (Get-Date).AddSeconds(@@WAIT@@)
  $stable = 0
  $lastSize = -1
  $delivered = $null
  while ((Get-Date) -lt $until) {
    Start-Sleep -Milliseconds 250
    $files = @(Get-ChildItem -LiteralPath @@STAGING@@ -File -Force)
    if ($files.Count -eq 0) { continue }
    $f = $files[0]
    $free = $false
    try {
      $s = [IO.File]::Open($f.FullName, 'Open', 'Read', 'None')
      $s.Close()
      $free = $true
    } catch { $free = $false }
    $f.Refresh()
    if ($free -and $f.Length -eq $lastSize) { $stable++ } else { $stable = 0 }
    $lastSize = $f.Length
    if ($stable -ge 2) { $delivered = $f.Name; break }
  }
  if ($null -eq $delivered) { throw 'the device did not deliver the file within the time allowed' }
  $result.name = $delivered
  $result.ok = $true
  $result.step = 'done'
} catch {
  $result.error = $_.Exception.Message
}
$result | ConvertTo-Json -Compress
)PS";

// Replaces every occurrence of a marker, which the copy script needs because its staging path
// appears three times. Values go in exactly as given, so strings must already be quoted by
// psQuote.
std::string fill(std::string_view script,
                 std::initializer_list<std::pair<const char*, std::string>> values) {
  std::string s(script);
  for (const auto& [key, value] : values) s = ReplaceAll(s, key, value);
  return s;
}

// The shell path exactly as the device listing reported it. The scripts pass it to NameSpace, so a
// Device without it can't be opened.
const std::string& pathOf(const Device& d) { return d.ref; }

// Failure comes back on two levels: the Result fails when the script could not be run, and err
// inside wpdParsed is set when it ran but reported a problem or printed something unreadable.
// Callers must check both. When the run fails, its output is dropped.
Result<wpdParsed> runScript(Duration limit, const std::string& script) {
  ToolResult r = wpdScriptRunner()(limit, script);
  if (r.err) return Fail(*r.err);
  return parseWPDResult(r.output);
}

}  // namespace

std::string wpdDeviceListScript() { return std::string(kDeviceListScript); }
std::string wpdStorageScript(std::string_view devicePath) {
  return fill(kStorageScript, {{"@@DEVICE@@", psQuote(devicePath)}});
}
std::string wpdListScript(std::string_view devicePath, std::string_view folder) {
  return fill(kListScript, {{"@@DEVICE@@", psQuote(devicePath)}, {"@@FOLDER@@", psQuote(folder)}});
}
// CopyHere may return before the data has arrived, so the script polls the staging folder every
// 250 ms. A file counts as delivered once it opens with no sharing and its length has matched the
// previous poll twice running: 2048, 2048, 2048 takes three polls. waitSeconds limits this polling
// only, and goes in as a bare number. When the exact name is not found, an item with the same base
// name is accepted, so IMG_1.HEIC may resolve to IMG_1.JPG.
std::string wpdCopyScript(std::string_view devicePath, std::string_view file,
                          std::string_view staging, int waitSeconds) {
  return fill(kCopyScript, {{"@@DEVICE@@", psQuote(devicePath)},
                            {"@@FILE@@", psQuote(file)},
                            {"@@STAGING@@", psQuote(staging)},
                            {"@@WAIT@@", std::to_string(waitSeconds)}});
}

std::string wpdLockedHint(const Kind& kind) {
  if (kind == "ios")
    return "Unlock the phone and tap Trust This Computer — the prompt sits behind the lock screen "
           "— then press Refresh. If it still shows locked after that, Windows is holding onto "
           "its first look at the phone: unplug the cable and plug it back in.";
  if (kind == "android")
    return "Unlock the phone, then pull down the notification shade, tap the USB notification and "
           "choose File transfer. Then press Refresh. If it still shows locked after that, "
           "unplug the cable and plug it back in.";
  // Reached for every other kind, including "unknown", so the wording names no particular phone.
  return "The device is connected but is not showing its storage. Unlock it, allow this computer "
         "access, and press Refresh. If it still shows locked after that, unplug the cable and "
         "plug it back in.";
}

// Returns a reference so that the runner can be swapped, as the tests do. No lock guards it, so
// replace it only while no provider call is running.
std::function<ToolResult(Duration, std::string_view)>& wpdScriptRunner() {
  static auto* f = new std::function<ToolResult(Duration, std::string_view)>(
      [](Duration limit, std::string_view script) { return runPowerShell(limit, script); });
  return *f;
}

Result<std::vector<Device>> wpdProvider::Devices() {
  auto parsed = runScript(seconds(45), wpdDeviceListScript());
  if (!parsed) return Fail(parsed.error());
  if (parsed->err) return Fail(*parsed->err);
  auto records = parseWPDDevices(parsed->result.items);
  if (!records) return Fail(records.error());
  std::set<std::string> seen;
  std::vector<Device> out;
  for (const auto& r : *records) {
    // A blank path could not be reopened later. Only this check trims; the id and ref below use
    // the path as it was reported.
    if (TrimSpace(r.path).empty()) continue;
    Device d;
    // Derived from the path alone, so the same device at the same path keeps its id from one
    // listing to the next, even if its name changes.
    d.ID = "wpd:" + shortHash(r.path);
    d.Provider = "wpd";
    d.Name = r.name;
    // The kind comes from the shell's name and is set before the phone's own name can replace it.
    // A phone its owner calls "Work" would otherwise turn from "ios" into "unknown".
    d.Kind = wpdKind(r.name);
    d.ref = r.path;
    if (r.readable > 0) {
      d.Status = "ready";
    } else {
      d.Status = "locked";
      d.Hint = wpdLockedHint(d.Kind);
    }
    if (d.Kind == "ios") {
      if (std::string udid = extractIOSUDID(r.path); !udid.empty()) {
        // Recorded even if the name lookup fails, since the set says which phones are present and
        // not which have names. When the lookup gives nothing, the shell's name stays.
        seen.insert(udid);
        if (std::string n = iosDisplayName(udid); !n.empty()) d.Name = n;
      }
    }
    out.push_back(std::move(d));
  }
  // Forgets the names of phones that are not in this listing. The error returns above come
  // earlier, so a failed scan leaves the cache as it was.
  iosPruneNameCache(seen);
  return out;
}

// Never returns an error: if the script or its reply fails, the caller gets a default DeviceStats.
// That return comes before the iPhone part, so the phone is not asked then either.
Result<DeviceStats> wpdProvider::Stats(const Device& d) {
  DeviceStats st;
  auto parsed = runScript(seconds(45), wpdStorageScript(pathOf(d)));
  if (!parsed || parsed->err) return st;
  auto stores = parseWPDStorage(parsed->result.items);
  if (!stores) return st;
  for (const auto& s : *stores) {
    st.StorageTotal += s.capacity;
    st.StorageFree += s.free;
  }
  if (d.Kind == "ios") {
    st.Source = "camera";
    auto info = iOSDeviceInfo(extractIOSUDID(pathOf(d)));
    if (info) {
      st.Name = info->name;
      st.Model = info->model;
      st.OSVersion = info->osVersion;
      // The phone's figures replace the summed ones only when both are above zero, so total and
      // free always come from the same source. Name, model and system version are taken
      // regardless.
      if (info->total > 0 && info->free > 0) {
        st.StorageTotal = info->total;
        st.StorageFree = info->free;
        st.Source = "lockdown";
      }
    }
  }
  return st;
}

// The same folder goes to the script and to the parser, which puts it in front of each name. The
// resulting paths start at the device's top level and can be passed back to List or Copy.
Result<std::vector<Entry>> wpdProvider::List(const Device& d, const std::string& folder) {
  auto parsed = runScript(seconds(120), wpdListScript(pathOf(d), folder));
  if (!parsed) return Fail(parsed.error());
  if (parsed->err) return Fail(*parsed->err);
  return parseWPDEntries(parsed->result.items, folder);
}

// Returns the number of bytes in the delivered file. It calls the runner directly instead of
// runScript because a failed run's output is needed for the error message.
Result<int64_t> wpdProvider::Copy(const Device& d, const std::string& path,
                                  const std::string& dest) {
  // Beside the destination, so that the final rename normally stays within one file system; a
  // rename across file systems fails. mkdtemp overwrites the X characters in place, so tmpl holds
  // the real folder name only after the call.
  std::string tmpl = JoinPath(DirName(dest), ".vl-import-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Fail(Errorf("creating staging directory: %w", Error::FromErrno("mkdtemp", errno)));
  const std::string staging = tmpl;
  // Removes the staging folder on every return below, including leftovers after a successful copy.
  // The error_code form is used so that a failed removal is not thrown out of the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{staging};

  // The outer limit is 60 seconds longer than the script's own 600. That wait starts only after
  // the device was opened and the copy begun, so the margin covers those steps and lets the script
  // report its own timeout.
  ToolResult r = wpdScriptRunner()(seconds(660), wpdCopyScript(pathOf(d), path, staging, 600));
  if (r.err) return Fail(Sprintf("copy from device: %s", firstLine(r.output, r.err)));
  wpdParsed parsed = parseWPDResult(r.output);
  if (parsed.err) return Fail(Errorf("copy from device: %w", *parsed.err));
  std::string delivered(TrimSpace(parsed.result.name));
  if (delivered.empty())
    return Fail("copy from device: the helper reported success but named no file");

  std::string file;
  std::vector<std::string> regular;
  bool readable = false;
  if (DIR* dir = ::opendir(staging.c_str())) {
    readable = true;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      // lstat does not follow links, so a symbolic link is not counted as a regular file, and
      // neither is a folder.
      if (::lstat(JoinPath(staging, n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        regular.push_back(n);
    }
    ::closedir(dir);
  }
  // A single regular file is taken whatever name was reported, since the listing shows what is
  // really there. With none, several, or an unreadable folder, the reported name decides, cut down
  // to its last part: "b/c.jpg" becomes c.jpg.
  file = readable && regular.size() == 1 ? JoinPath(staging, regular[0])
                                         : JoinPath(staging, safeLeafName(delivered));
  // Checked before the file is touched, so a name that leads out of the staging folder is refused
  // and nothing gets moved.
  if (!withinRoot(staging, file)) return Fail("copy from device produced an unexpected path");
  struct stat st;
  // Must come before the rename: it proves that the file exists and takes its size, and afterwards
  // nothing is left at this path.
  if (::stat(file.c_str(), &st) != 0)
    return Fail(Errorf("copy from device did not produce a file: %w",
                       Error::FromErrno("stat " + file, errno)));
  // Under POSIX rules this replaces an existing destination in one step, so a reader sees either
  // the old file or the complete new one.
  if (::rename(file.c_str(), dest.c_str()) != 0)
    return Fail(Errorf("moving %s into place: %w", delivered, Error::FromErrno("rename", errno)));
  return static_cast<int64_t>(st.st_size);
}

}  // namespace vl::devicesync
