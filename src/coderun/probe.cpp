#include "coderun/probe.h"

#include <re2/re2.h>

#include "actions/shellquote.h"
#include "base/format.h"
#include "base/strings.h"
#include "coderun/lang.h"

namespace vl::coderun {
namespace {

using actions::PosixQuote;
using actions::PowerShellQuote;

// Candidates asked per language; later ones are skipped without a word.
constexpr int kMaxCandidates = 12;

struct Row {
  std::string lang, source;
  std::vector<std::string> patterns;
};

// Shell words: a leading variable reference is double-quoted, the rest left open to globbing.
const std::vector<Row>& posixCandidates() {
  static const std::vector<Row> rows = {
      {"go", "GOROOT", {"\"${GOROOT:-/nonexistent}\"/bin/go"}},
      {"go",
       "dir",
       {"/usr/local/go/bin/go", "/usr/lib/go/bin/go", "/usr/lib/go-*/bin/go",
        "/usr/lib/golang/bin/go", "/opt/go/bin/go", "/opt/homebrew/bin/go",
        "/snap/go/current/bin/go", "\"$HOME\"/sdk/go*/bin/go", "\"$HOME\"/.local/go/bin/go"}},
      {"go", "goenv", {"\"${GOENV_ROOT:-$HOME/.goenv}\"/versions/*/bin/go"}},
      {"go", "gvm", {"\"$HOME\"/.gvm/gos/*/bin/go"}},
      {"go", "asdf", {"\"${ASDF_DATA_DIR:-$HOME/.asdf}\"/installs/golang/*/go/bin/go"}},
      {"java", "JAVA_HOME", {"\"${JAVA_HOME:-/nonexistent}\"/bin/java"}},
      {"java",
       "dir",
       {"/usr/lib/jvm/*/bin/java", "/usr/java/*/bin/java", "/opt/java/*/bin/java",
        "/opt/jdk*/bin/java", "/opt/*jdk*/bin/java", "/opt/homebrew/opt/openjdk*/bin/java",
        "/Library/Java/JavaVirtualMachines/*/Contents/Home/bin/java",
        "\"$HOME\"/.jdks/*/bin/java"}},
      {"java", "sdkman", {"\"${SDKMAN_DIR:-$HOME/.sdkman}\"/candidates/java/*/bin/java"}},
      {"java", "asdf", {"\"${ASDF_DATA_DIR:-$HOME/.asdf}\"/installs/java/*/bin/java"}},
      {"java", "jenv", {"\"$HOME\"/.jenv/versions/*/bin/java"}},
      {"python",
       "dir",
       {"/usr/bin/python3.[0-9]", "/usr/bin/python3.[0-9][0-9]", "/usr/local/bin/python3.[0-9]",
        "/usr/local/bin/python3.[0-9][0-9]", "/opt/python*/bin/python3",
        "/opt/homebrew/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/*/bin/python3"}},
      {"python", "pyenv", {"\"${PYENV_ROOT:-$HOME/.pyenv}\"/versions/*/bin/python"}},
      {"python",
       "conda",
       {"/opt/conda/bin/python", "\"$HOME\"/miniconda3/bin/python",
        "\"$HOME\"/anaconda3/bin/python"}},
      {"python", "asdf", {"\"${ASDF_DATA_DIR:-$HOME/.asdf}\"/installs/python/*/bin/python"}},
      {"node",
       "dir",
       {"/usr/local/lib/nodejs/*/bin/node", "/opt/node*/bin/node", "/opt/homebrew/bin/node",
        "/usr/local/n/versions/node/*/bin/node"}},
      {"node", "nvm", {"\"${NVM_DIR:-$HOME/.nvm}\"/versions/node/*/bin/node"}},
      {"node",
       "fnm",
       {"\"$HOME\"/.local/share/fnm/node-versions/*/installation/bin/node",
        "\"$HOME\"/.fnm/node-versions/*/installation/bin/node"}},
      {"node", "volta", {"\"$HOME\"/.volta/tools/image/node/*/bin/node"}},
      {"node", "asdf", {"\"${ASDF_DATA_DIR:-$HOME/.asdf}\"/installs/nodejs/*/bin/node"}},
      {"rust",
       "rustup",
       {"\"${CARGO_HOME:-$HOME/.cargo}\"/bin/rustc",
        "\"${RUSTUP_HOME:-$HOME/.rustup}\"/toolchains/*/bin/rustc"}},
      {"rust",
       "dir",
       {"/usr/local/cargo/bin/rustc", "/usr/local/bin/rustc", "/opt/homebrew/bin/rustc"}},
      {"rust", "asdf", {"\"${ASDF_DATA_DIR:-$HOME/.asdf}\"/installs/rust/*/bin/rustc"}},
  };
  return rows;
}

// Patterns PowerShell expands inside double quotes ($env: references) and Resolve-Path globs.
const std::vector<Row>& windowsCandidates() {
  static const std::vector<Row> rows = {
      {"go", "GOROOT", {"$env:GOROOT\\bin\\go.exe"}},
      {"go",
       "dir",
       {"$env:ProgramFiles\\Go\\bin\\go.exe", "C:\\Go\\bin\\go.exe",
        "$env:USERPROFILE\\sdk\\go*\\bin\\go.exe"}},
      {"go", "scoop", {"$env:USERPROFILE\\scoop\\apps\\go\\current\\bin\\go.exe"}},
      {"java", "JAVA_HOME", {"$env:JAVA_HOME\\bin\\java.exe"}},
      {"java",
       "dir",
       {"$env:ProgramFiles\\Java\\*\\bin\\java.exe",
        "${env:ProgramFiles(x86)}\\Java\\*\\bin\\java.exe",
        "$env:ProgramFiles\\Eclipse Adoptium\\*\\bin\\java.exe",
        "$env:ProgramFiles\\Microsoft\\jdk-*\\bin\\java.exe",
        "$env:ProgramFiles\\Amazon Corretto\\*\\bin\\java.exe",
        "$env:ProgramFiles\\Zulu\\*\\bin\\java.exe",
        "$env:ProgramFiles\\BellSoft\\*\\bin\\java.exe",
        "$env:USERPROFILE\\.jdks\\*\\bin\\java.exe"}},
      {"java", "scoop", {"$env:USERPROFILE\\scoop\\apps\\*jdk*\\current\\bin\\java.exe"}},
      {"python",
       "dir",
       {"$env:LOCALAPPDATA\\Programs\\Python\\Python*\\python.exe",
        "$env:ProgramFiles\\Python*\\python.exe", "C:\\Python*\\python.exe"}},
      {"python", "pyenv", {"$env:USERPROFILE\\.pyenv\\pyenv-win\\versions\\*\\python.exe"}},
      {"python",
       "conda",
       {"$env:USERPROFILE\\miniconda3\\python.exe", "$env:USERPROFILE\\anaconda3\\python.exe",
        "$env:ProgramData\\miniconda3\\python.exe"}},
      {"python", "scoop", {"$env:USERPROFILE\\scoop\\apps\\python*\\current\\python.exe"}},
      {"node", "dir", {"$env:ProgramFiles\\nodejs\\node.exe"}},
      {"node", "nvm", {"$env:NVM_HOME\\v*\\node.exe", "$env:APPDATA\\nvm\\v*\\node.exe"}},
      {"node", "volta", {"$env:LOCALAPPDATA\\Volta\\tools\\image\\node\\*\\node.exe"}},
      {"node", "fnm", {"$env:APPDATA\\fnm\\node-versions\\*\\installation\\node.exe"}},
      {"node", "scoop", {"$env:USERPROFILE\\scoop\\apps\\nodejs*\\current\\node.exe"}},
      {"rust",
       "rustup",
       {"$env:USERPROFILE\\.cargo\\bin\\rustc.exe",
        "$env:USERPROFILE\\.rustup\\toolchains\\*\\bin\\rustc.exe"}},
      {"rust", "scoop", {"$env:USERPROFILE\\scoop\\apps\\rust*\\current\\bin\\rustc.exe"}},
  };
  return rows;
}

std::string posixProbePreamble() {
  const std::string n = std::to_string(kMaxCandidates);
  return "vl_seen=' '\n"
         "vl_to() { if command -v timeout >/dev/null 2>&1; then timeout 5 \"$@\"; else \"$@\"; "
         "fi; }\n"
         "vl_try() {\n"
         "  { [ -f \"$3\" ] && [ -x \"$3\" ]; } || return 0\n"
         "  vl_r=$(readlink -f -- \"$3\" 2>/dev/null)\n"
         "  [ -n \"$vl_r\" ] || vl_r=$3\n"
         "  case \"$vl_seen\" in *\" $1:$vl_r \"*) return 0 ;; esac\n"
         "  vl_seen=\"$vl_seen$1:$vl_r \"\n"
         "  eval \"vl_c=\\${vl_n_$1:-0}\"\n"
         "  [ \"$vl_c\" -lt " +
         n +
         " ] || return 0\n"
         "  eval \"vl_n_$1=$((vl_c + 1))\"\n"
         "  printf 'VL_TC\\t%s\\t%s\\t%s\\n' \"$1\" \"$2\" \"$3\"\n"
         "  case \"$1\" in go) vl_a=version ;; java) vl_a=-version ;; *) vl_a=--version ;; esac\n"
         "  vl_out=$(vl_to \"$3\" \"$vl_a\" 2>&1 </dev/null)\n"
         "  vl_rc=$?\n"
         "  printf '%s\\n' \"$vl_out\" | head -n 4\n"
         "  if [ \"$1\" = java ]; then\n"
         "    vl_jd=$(dirname -- \"$3\")\n"
         "    vl_jr=$(dirname -- \"$vl_r\")\n"
         "    if [ -x \"$vl_jd/javac\" ] || [ -x \"$vl_jr/javac\" ]; then echo VL_TC_JDK; fi\n"
         "  fi\n"
         "  printf 'VL_TC_RC=%s\\n' \"$vl_rc\"\n"
         "}\n"
         "vl_path() {\n"
         "  vl_l=$1\n"
         "  shift\n"
         "  vl_rest=\"$PATH:\"\n"
         "  while [ -n \"$vl_rest\" ]; do\n"
         "    vl_d=${vl_rest%%:*}\n"
         "    vl_rest=${vl_rest#*:}\n"
         "    [ -n \"$vl_d\" ] || continue\n"
         "    for vl_x in \"$@\"; do vl_try \"$vl_l\" path \"$vl_d/$vl_x\"; done\n"
         "  done\n"
         "}\n";
}

std::string powerShellProbePreamble() {
  const std::string n = std::to_string(kMaxCandidates);
  return "$ErrorActionPreference = 'SilentlyContinue'\n"
         "$vlSeen = @{}\n"
         "$vlCount = @{}\n"
         "function vlVer($lang, $path) {\n"
         "  $a = '--version'\n"
         "  if ($lang -eq 'go') { $a = 'version' } elseif ($lang -eq 'java') { $a = '-version' }\n"
         "  $psi = New-Object System.Diagnostics.ProcessStartInfo\n"
         "  $psi.FileName = $path\n"
         "  $psi.Arguments = $a\n"
         "  $psi.UseShellExecute = $false\n"
         "  $psi.CreateNoWindow = $true\n"
         "  $psi.RedirectStandardOutput = $true\n"
         "  $psi.RedirectStandardError = $true\n"
         "  try { $p = [System.Diagnostics.Process]::Start($psi) } catch { return @(-1, "
         "('could not start it: ' + $_.Exception.Message)) }\n"
         "  $o = $p.StandardOutput.ReadToEndAsync()\n"
         "  $e = $p.StandardError.ReadToEndAsync()\n"
         "  if (-not $p.WaitForExit(5000)) { try { $p.Kill() } catch {}; return @(-1, 'it did "
         "not answer within 5 seconds') }\n"
         "  return @($p.ExitCode, ($o.Result + \"`n\" + $e.Result))\n"
         "}\n"
         "function vlTry($lang, $src, $path) {\n"
         "  if (-not $path -or -not (Test-Path -LiteralPath $path -PathType Leaf)) { return }\n"
         "  $full = $path\n"
         "  try { $full = (Get-Item -LiteralPath $path).FullName } catch {}\n"
         "  $key = $lang + ':' + $full.ToLowerInvariant()\n"
         "  if ($vlSeen.ContainsKey($key)) { return }\n"
         "  $vlSeen[$key] = $true\n"
         "  if ([int]$vlCount[$lang] -ge " +
         n +
         ") { return }\n"
         "  $vlCount[$lang] = [int]$vlCount[$lang] + 1\n"
         "  \"VL_TC`t$lang`t$src`t$path\"\n"
         "  $r = vlVer $lang $path\n"
         "  @(\"$($r[1])\" -split \"`r?`n\" | Where-Object { $_.Trim() -ne '' } | Select-Object "
         "-First 4)\n"
         "  if ($lang -eq 'java' -and (Test-Path -LiteralPath (Join-Path (Split-Path -Parent "
         "$path) 'javac.exe') -PathType Leaf)) { 'VL_TC_JDK' }\n"
         "  'VL_TC_RC=' + $r[0]\n"
         "}\n"
         "function vlGlob($lang, $src, $pattern) { foreach ($m in @(Resolve-Path -Path "
         "$pattern)) { vlTry $lang $src $m.ProviderPath } }\n"
         "function vlPath($lang, $names) { foreach ($c in @(Get-Command -Name $names "
         "-CommandType Application -All)) { vlTry $lang 'path' $c.Source } }\n";
}

std::string windowsRegistryProbes() {
  return "if (Get-Command -Name py -CommandType Application) { foreach ($l in @(& py -0p "
         "2>$null)) { if (\"$l\" -match '([A-Za-z]:\\\\.*?\\.exe)\\s*$') { vlTry 'python' "
         "'py-launcher' $Matches[1] } } }\n"
         "foreach ($k in @('HKLM:\\SOFTWARE\\Python\\PythonCore', "
         "'HKCU:\\SOFTWARE\\Python\\PythonCore', 'HKLM:\\SOFTWARE\\WOW6432Node\\Python\\PythonCore'"
         ")) { foreach ($s in @(Get-ChildItem -Path $k)) { $ip = Get-ItemProperty -Path (Join-Path "
         "$s.PSPath 'InstallPath'); $x = $ip.ExecutablePath; if (-not $x -and $ip.'(default)') { "
         "$x = Join-Path $ip.'(default)' 'python.exe' }; vlTry 'python' 'registry' $x } }\n"
         "foreach ($k in @('HKLM:\\SOFTWARE\\JavaSoft\\JDK', 'HKLM:\\SOFTWARE\\JavaSoft\\Java "
         "Development Kit', 'HKLM:\\SOFTWARE\\JavaSoft\\JRE', 'HKLM:\\SOFTWARE\\JavaSoft\\Java "
         "Runtime Environment')) { foreach ($s in @(Get-ChildItem -Path $k)) { $jh = "
         "(Get-ItemProperty -Path $s.PSPath).JavaHome; if ($jh) { vlTry 'java' 'registry' "
         "(Join-Path $jh 'bin\\java.exe') } } }\n";
}

std::string buildProbePOSIX() {
  std::string s = posixProbePreamble();
  for (const auto& l : All()) {
    s += "vl_path " + l.ID;
    for (const auto& n : l.Names(false)) s += " " + PosixQuote(n);
    s += "\n";
    for (const auto& row : posixCandidates()) {
      if (row.lang != l.ID) continue;
      s += "for vl_p in " + Join(row.patterns, " ") + "; do vl_try " + l.ID + " " + row.source +
           " \"$vl_p\"; done\n";
    }
  }
  s += "exit 0\n";
  return s;
}

std::string buildProbePowerShell() {
  std::string s = powerShellProbePreamble();
  for (const auto& l : All()) {
    std::vector<std::string> names;
    for (const auto& n : l.Names(true)) names.push_back(PowerShellQuote(n));
    s += "vlPath " + PowerShellQuote(l.ID) + " @(" + Join(names, ", ") + ")\n";
    for (const auto& row : windowsCandidates()) {
      if (row.lang != l.ID) continue;
      for (const auto& p : row.patterns) {
        s += "vlGlob " + PowerShellQuote(l.ID) + " " + PowerShellQuote(row.source) + " \"" + p +
             "\"\n";
      }
    }
    if (l.ID == "python") s += windowsRegistryProbes();
  }
  return s;
}

struct Patterns {
  RE2 go{R"(go version go(\d+)\.(\d+)(?:\.(\d+))?\S*)"};
  RE2 java{R"re(version "(\d+)(?:\.(\d+))?[^"]*")re"};
  RE2 javaWord{R"((?m)^(?:openjdk|java) (\d+)(?:\.\d+)*)"};
  RE2 node{R"((?m)^v(\d+)\.(\d+)\.(\d+)\S*)"};
  RE2 python{R"(Python (\d+)\.(\d+)(?:\.(\d+))?\S*)"};
  RE2 rust{R"(rustc (\d+)\.(\d+)\.(\d+)\S*)"};
};
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > 100000000) return v;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The n-th blank-separated word (from 0).
std::string word(std::string_view s, size_t n) {
  auto words = Fields(s);
  return n < words.size() ? std::string(words[n]) : "";
}

bool containsFold(std::string_view hay, std::string_view needle) {
  return ToLower(hay).find(needle) != std::string::npos;
}

// The first 3 lines, trimmed, cut after 300 bytes (on a character boundary) with "…".
std::string firstLines(std::string_view answer) {
  std::vector<std::string> lines = Split(std::string(answer), "\n");
  if (lines.size() > 3) lines.resize(3);
  std::string out(TrimSpace(Join(lines, "\n")));
  if (out.size() > 300) out = CutAtCharacter(out, 300) + "…";
  return out;
}

Installation classify(const Lang& lang, Installation in, std::string_view answer, int code,
                      bool code_known) {
  std::string trimmed(TrimSpace(answer));
  Version v = ParseVersion(lang.ID, trimmed);
  if (v.recognised && code_known && code == 0) {
    in.Version = v.text;
    in.Major = v.major;
    in.OK = true;
    in.Usable = true;
  }
  if (in.OK) {
    if (lang.ID == "java" && in.Major >= 1 && in.Major <= 10) {
      in.Usable = false;
      in.Note =
          Sprintf("Java %d: running a program from its source needs Java 11 or newer", in.Major);
    } else if (lang.ID == "java" && !in.JDK) {
      in.Usable = false;
      in.Note =
          "a runtime only (no javac beside it): running a program from its source needs a JDK";
    } else if (lang.ID == "python" && in.Major == 2) {
      in.Note = "Python 2 is past its end of life";
    }
    return in;
  }
  in.Output = firstLines(trimmed);
  if (containsFold(in.Path, "\\windowsapps\\")) {
    in.Note = "the Microsoft Store shortcut, with no " + lang.Label + " installed behind it";
  } else if (!code_known) {
    in.Note = "it did not finish answering its version check";
  } else if (!trimmed.empty()) {
    in.Note = "it did not answer its version check as " + lang.Label + " does";
  } else {
    in.Note = "it printed nothing for its version check";
  }
  return in;
}

}  // namespace

const std::string& ProbePOSIX() {
  static const std::string s = buildProbePOSIX();
  return s;
}

const std::string& ProbePowerShell() {
  static const std::string s = buildProbePowerShell();
  return s;
}

std::string CheckPOSIX(std::string_view path, std::string_view lang) {
  static const std::string preamble = posixProbePreamble();
  return preamble + "vl_p=" + PosixQuote(path) +
         "\nif [ ! -f \"$vl_p\" ] || [ ! -x \"$vl_p\" ]; then echo VL_TC_MISSING; exit 0; fi\n"
         "vl_try " +
         PosixQuote(lang) + " pinned \"$vl_p\"\nexit 0\n";
}

std::string CheckPowerShell(std::string_view path, std::string_view lang) {
  static const std::string preamble = powerShellProbePreamble();
  return preamble + "$vlP = " + PowerShellQuote(path) +
         "\nif (-not (Test-Path -LiteralPath $vlP -PathType Leaf)) { 'VL_TC_MISSING' } else { "
         "vlTry " +
         PowerShellQuote(lang) + " 'pinned' $vlP }\n";
}

Version ParseVersion(std::string_view lang, std::string_view answer) {
  const auto& p = patterns();
  const std::string text(TrimSpace(answer));
  re2::StringPiece in(text);
  std::string_view whole;
  re2::StringPiece g[4];
  auto match = [&](const RE2& re) {
    int n = std::min(re.NumberOfCapturingGroups() + 1, 4);
    if (!re.Match(in, 0, text.size(), RE2::UNANCHORED, g, n)) return false;
    whole = std::string_view(g[0].data(), g[0].size());
    return true;
  };
  auto group = [&](int i) { return std::string_view(g[i].data(), g[i].size()); };
  Version v;
  if (lang == "go") {
    if (!match(p.go)) return v;
    std::string w = word(whole, 2);
    v.text = w.starts_with("go") ? w.substr(2) : w;
    v.major = toInt(group(1));
  } else if (lang == "java") {
    if (match(p.java)) {
      v.text = std::string(whole.substr(9, whole.size() - 10));
      v.major = toInt(group(1));
      if (v.major == 1 && g[2].data() != nullptr) v.major = toInt(group(2));
    } else if (match(p.javaWord)) {
      v.text = word(whole, 1);
      v.major = toInt(group(1));
    } else {
      return v;
    }
  } else if (lang == "node") {
    if (!match(p.node)) return v;
    v.text = std::string(whole);
    v.major = toInt(group(1));
  } else if (lang == "python" || lang == "rust") {
    if (!match(lang == "python" ? p.python : p.rust)) return v;
    v.text = word(whole, 1);
    v.major = toInt(group(1));
  } else {
    return v;
  }
  v.recognised = true;
  return v;
}

Installations ParseProbe(std::string_view output) {
  Installations out;
  for (const auto& id : IDs()) out[id];
  std::optional<Installation> open;
  Lang lang;
  std::vector<std::string> answer;
  auto close = [&](int code, bool known) {
    if (!open) return;
    out[lang.ID].push_back(classify(lang, *open, Join(answer, "\n"), code, known));
    open.reset();
    answer.clear();
  };
  for (std::string line : Split(std::string(output), "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("VL_TC\t")) {
      close(0, false);
      std::string rest = line.substr(6);
      size_t a = rest.find('\t');
      if (a == std::string::npos) continue;
      size_t b = rest.find('\t', a + 1);
      if (b == std::string::npos) continue;
      auto [l, known] = Lookup(rest.substr(0, a));
      if (!known || l.ID != rest.substr(0, a)) continue;
      lang = l;
      Installation in;
      in.Source = rest.substr(a + 1, b - a - 1);
      in.Path = rest.substr(b + 1);
      open = in;
      continue;
    }
    if (!open) continue;
    if (TrimSpace(line) == "VL_TC_JDK") {
      open->JDK = true;
    } else if (line.starts_with("VL_TC_RC=")) {
      std::string_view t = TrimSpace(std::string_view(line).substr(9));
      bool ok = !t.empty();
      bool neg = ok && t[0] == '-';
      std::string_view digits = neg ? t.substr(1) : t;
      ok = ok && !digits.empty() && digits.size() < 10;
      for (char c : digits) ok = ok && c >= '0' && c <= '9';
      int code = ok ? toInt(digits) * (neg ? -1 : 1) : 0;
      close(code, ok);
    } else {
      answer.push_back(line);
    }
  }
  close(0, false);
  return out;
}

std::optional<Installation> ParseCheck(std::string_view output, std::string_view lang) {
  if (output.find("VL_TC_MISSING") != std::string_view::npos) return std::nullopt;
  auto all = ParseProbe(output);
  auto it = all.find(std::string(lang));
  if (it == all.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string CheckPath(std::string_view path, bool powershell) {
  if (path.empty()) return "enter the full path of the program";
  if (path.size() > 1024)
    return "that path is longer than any installation's (1024 characters at most)";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return "the path has a control character in it";
  }
  if (powershell) {
    bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
                 path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    bool unc = path.starts_with("\\\\");
    if (!drive && !unc) return "use the full path, such as C:\\Program Files\\Go\\bin\\go.exe";
  } else if (!path.starts_with("/")) {
    return "use the full path, such as /usr/local/go/bin/go";
  }
  return "";
}

}  // namespace vl::coderun
