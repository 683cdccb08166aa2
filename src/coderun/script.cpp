#include "coderun/script.h"

#include "actions/shellquote.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::coderun {
namespace {

using actions::PosixQuote;
using actions::PowerShellQuote;

constexpr const char* kNoFolder = "Could not create a temporary folder on this host.";
constexpr const char* kNoBase64 =
    "Could not write the program: this host has no working base64 command.";
constexpr const char* kPinnedGone =
    "%s is set to a path on this environment where nothing executable is now. Run Detect "
    "installations again, or point to where it is installed now:";
constexpr const char* kNotOnPath =
    "No %s found on PATH on this host. Use Detect installations, or point to the install path, "
    "in Settings > Actions > Language runtimes.";
constexpr const char* kNoTimeout =
    "(this host has no timeout command, so the run has no time limit)";

std::string quotedArgs(const std::vector<std::string>& args, size_t from,
                       std::string (*quote)(std::string_view)) {
  std::string out;
  for (size_t i = from; i < args.size(); i++) out += " " + quote(args[i]);
  return out;
}

}  // namespace

std::string NewMarker() {
  std::string hex = RandomHex(6);
  if (hex.size() != 12) hex = "000000000000";
  return "VLRUN-" + hex + ":";
}

std::string Script::POSIX() const {
  const int64_t secs = TimeoutSec < 1 ? 120 : TimeoutSec;
  std::string s;
  auto line = [&](std::string_view l) {
    s.append(l);
    s.push_back('\n');
  };
  line("vl_m=" + PosixQuote(Marker));
  line("vl_dir=''");
  line("vl_pid=''");
  line("vl_end() {");
  line("  vl_rc=$?");
  line("  if [ -n \"$vl_pid\" ]; then kill \"$vl_pid\" 2>/dev/null; fi");
  line("  cd /");
  line("  if [ -n \"$vl_dir\" ]; then rm -rf -- \"$vl_dir\"; fi");
  line("  printf '%sEXIT=%s\\n' \"$vl_m\" \"$vl_rc\"");
  line("  exit \"$vl_rc\"");
  line("}");
  line("trap vl_end EXIT");
  line("trap 'exit 143' HUP INT TERM");
  line("vl_dir=$(mktemp -d \"${TMPDIR:-/tmp}/vl-code.XXXXXX\") || { vl_dir=''; echo " +
       PosixQuote(kNoFolder) + "; exit 1; }");
  line("cd \"$vl_dir\" || exit 1");
  line("printf '%s' " + PosixQuote(Base64Encode(Code)) + " | base64 -d > " + PosixQuote(Lang.File) +
       " || { echo " + PosixQuote(kNoBase64) + "; exit 1; }");
  if (!Path.empty()) {
    line("vl_exe=" + PosixQuote(Path));
    line("if [ ! -f \"$vl_exe\" ] || [ ! -x \"$vl_exe\" ]; then printf '%s %s\\n' " +
         PosixQuote(Sprintf(kPinnedGone, Lang.Label)) + " \"$vl_exe\"; exit 127; fi");
  } else {
    std::string names;
    for (const auto& n : Lang.Names(false)) names += " " + PosixQuote(n);
    line("vl_exe=''");
    line("for vl_n in" + names +
         "; do vl_c=$(command -v \"$vl_n\" 2>/dev/null); if [ -n \"$vl_c\" ]; then "
         "vl_exe=$vl_c; break; fi; done");
    line("if [ -z \"$vl_exe\" ]; then echo " + PosixQuote(Sprintf(kNotOnPath, Lang.Label)) +
         "; exit 127; fi");
  }
  line(
      Sprintf("if command -v timeout >/dev/null 2>&1; then vl_to='timeout -k 5 %d'; else "
              "vl_to=''; echo %s; fi",
              secs, PosixQuote(kNoTimeout)));
  for (const auto& e : Lang.Env()) line("export " + PosixQuote(e));
  line("printf '%sEXE=%s\\n' \"$vl_m\" \"$vl_exe\"");
  const auto steps = Steps(Lang, "$vl_exe", false);
  std::string run;
  if (steps.size() == 1) {
    run = "$vl_to \"$vl_exe\"" + quotedArgs(steps[0].Args, 1, PosixQuote);
  } else {
    std::string inner = "\"$1\"";
    for (size_t i = 1; i < steps[0].Args.size(); i++) inner += " " + steps[0].Args[i];
    inner += " && exec ./" + steps[1].Args[0];
    run = "$vl_to sh -c " + PosixQuote(inner) + " sh \"$vl_exe\"";
  }
  // `timeout` runs the program in a process group of its own, so a signal to the script's group
  // would not reach it, and the shell would only act on the signal once the program ended. The
  // run therefore goes to the background and the shell waits for it, which a trapped signal
  // interrupts; the exit handler then ends the run before removing the folder.
  line(run + " &");
  line("vl_pid=$!");
  line("wait \"$vl_pid\"");
  line("vl_rc=$?");
  line("vl_pid=''");
  line("exit \"$vl_rc\"");
  return s;
}

std::string Script::PowerShell() const {
  std::string s;
  auto line = [&](std::string_view l) {
    s.append(l);
    s.push_back('\n');
  };
  line("$ErrorActionPreference = 'Continue'");
  line("$vlM = " + PowerShellQuote(Marker));
  line("$vlRc = 1");
  line(
      "$vlDir = Join-Path ([IO.Path]::GetTempPath()) ('vl-code-' + "
      "[guid]::NewGuid().ToString('N'))");
  line("try {");
  line("  New-Item -ItemType Directory -Force -Path $vlDir | Out-Null");
  line("  [IO.File]::WriteAllBytes((Join-Path $vlDir " + PowerShellQuote(Lang.File) +
       "), [Convert]::FromBase64String(" + PowerShellQuote(Base64Encode(Code)) + "))");
  line("  Set-Location -LiteralPath $vlDir");
  for (const auto& e : Lang.Env()) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    line("  $env:" + e.substr(0, eq) + " = " + PowerShellQuote(e.substr(eq + 1)));
  }
  if (!Path.empty()) {
    line("  $vlExe = " + PowerShellQuote(Path));
    line("  if (-not (Test-Path -LiteralPath $vlExe -PathType Leaf)) { " +
         PowerShellQuote(Sprintf(kPinnedGone, Lang.Label) + " ") +
         " + $vlExe; $vlRc = 127; $vlExe = $null }");
  } else {
    std::string names;
    for (const auto& n : Lang.Names(true)) {
      if (!names.empty()) names += ", ";
      names += PowerShellQuote(n);
    }
    line("  $vlExe = $null");
    line("  foreach ($vlN in @(" + names +
         ")) { if (-not $vlExe) { $vlExe = Get-Command -Name $vlN -CommandType Application "
         "-ErrorAction SilentlyContinue | Where-Object { $_.Source -notlike '*\\WindowsApps\\*' "
         "} | Select-Object -First 1 -ExpandProperty Source } }");
    line("  if (-not $vlExe) { " + PowerShellQuote(Sprintf(kNotOnPath, Lang.Label)) +
         "; $vlRc = 127 }");
  }
  line("  if ($vlExe) {");
  line("    $vlM + 'EXE=' + $vlExe");
  const std::string tail = " 2>&1 | ForEach-Object { \"$_\" }; $vlRc = $LASTEXITCODE";
  const auto steps = Steps(Lang, "$vlExe", true);
  for (size_t i = 0; i < steps.size(); i++) {
    std::string cmd;
    if (Lang.ID == "python") {
      cmd = "$vlArgs = @(" + PowerShellQuote(Lang.File) +
            "); if ((Split-Path -Leaf $vlExe) -ieq 'py.exe') { $vlArgs = @('-3', " +
            PowerShellQuote(Lang.File) + ") }; & $vlExe @vlArgs" + tail;
    } else if (steps[i].Built) {
      cmd = "& (Join-Path $vlDir " + PowerShellQuote(steps[i].Args[0]) + ")" + tail;
    } else {
      cmd = "& $vlExe" + quotedArgs(steps[i].Args, 1, PowerShellQuote) + tail;
    }
    if (i > 0) cmd = "if ($vlRc -eq 0) { " + cmd + " }";
    line("    " + cmd);
  }
  line("  }");
  line("} catch {");
  line("  \"$_\"");
  line("  $vlRc = 1");
  line("} finally {");
  line("  Set-Location -LiteralPath ([IO.Path]::GetTempPath())");
  line("  Remove-Item -LiteralPath $vlDir -Recurse -Force -ErrorAction SilentlyContinue");
  line("  $vlM + 'EXIT=' + $vlRc");
  line("}");
  return s;
}

}  // namespace vl::coderun
