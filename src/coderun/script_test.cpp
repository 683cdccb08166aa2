// The run scripts as text: quoting, the time limit, the marker, and the PowerShell form that a
// Windows panel would send (it cannot run here). The scripts are run for real, locally and over
// sshd, by the custom-actions tests.
#include "coderun/script.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/strings.h"

namespace vl::coderun {
namespace {

Script make(std::string lang, std::string path = "", int64_t secs = 30,
            std::string marker = "VLRUN-0123456789ab:") {
  return Script{Lookup(lang).first, "print(\"it's $HOME\")\n", std::move(path), secs,
                std::move(marker)};
}

bool has(const std::string& text, std::string_view line) {
  return text.find(line) != std::string::npos;
}

TEST(ScriptTest, NewMarker) {
  std::string a = NewMarker(), b = NewMarker();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 19u);
  EXPECT_TRUE(a.starts_with("VLRUN-") && a.ends_with(":"));
  for (char c : a.substr(6, 12)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(ScriptTest, POSIXText) {
  std::string s = make("python", "", 0).POSIX();
  EXPECT_TRUE(s.starts_with("vl_m='VLRUN-0123456789ab:'\nvl_dir=''\n")) << s;
  const std::string wait =
      " &\nvl_pid=$!\nwait \"$vl_pid\"\nvl_rc=$?\nvl_pid=''\nexit \"$vl_rc\"\n";
  EXPECT_TRUE(s.ends_with("$vl_to \"$vl_exe\" 'main.py'" + wait)) << s;
  EXPECT_TRUE(has(s, "vl_to='timeout -k 5 120'")) << s;
  EXPECT_TRUE(has(s, "for vl_n in 'python3' 'python'; do"));
  EXPECT_TRUE(has(s, "export 'PYTHONUNBUFFERED=1'\n"));
  EXPECT_TRUE(has(s, "trap vl_end EXIT\ntrap 'exit 143' HUP INT TERM\n"));
  // The program only ever travels as base64.
  EXPECT_FALSE(has(s, "$HOME\")"));
  EXPECT_TRUE(has(
      s, "printf '%s' '" + Base64Encode("print(\"it's $HOME\")\n") + "' | base64 -d > 'main.py'"));
  EXPECT_TRUE(has(make("python", "", 7).POSIX(), "vl_to='timeout -k 5 7'"));
  for (const auto& line : Split(s, "\n")) EXPECT_EQ(line.find('\r'), std::string::npos);

  std::string go = make("go").POSIX();
  EXPECT_TRUE(
      go.ends_with("$vl_to sh -c '\"$1\" build -o main main.go && exec ./main' sh "
                   "\"$vl_exe\"" +
                   wait))
      << go;
  EXPECT_TRUE(make("rust").POSIX().ends_with(
      "$vl_to sh -c '\"$1\" --edition 2021 -o main main.rs && exec ./main' sh \"$vl_exe\"" + wait));
  EXPECT_TRUE(make("java").POSIX().ends_with("$vl_to \"$vl_exe\" 'Main.java'" + wait));
}

TEST(ScriptTest, QuotesInMarkerPathAndMessages) {
  std::string s = make("node", "/opt/it's/node", 5, "VLRUN-it's:").POSIX();
  EXPECT_TRUE(has(s, "vl_m='VLRUN-it'\\''s:'\n"));
  EXPECT_TRUE(has(s, "vl_exe='/opt/it'\\''s/node'\n"));
  EXPECT_TRUE(has(s,
                  "'Node.js is set to a path on this environment where nothing executable is "
                  "now. Run Detect installations again, or point to where it is installed "
                  "now:' \"$vl_exe\"; exit 127"));
  EXPECT_FALSE(has(s, "command -v \"$vl_n\""));
  std::string ps = make("node", "C:\\it's\\node.exe", 5, "VLRUN-it's:").PowerShell();
  EXPECT_TRUE(has(ps, "$vlM = 'VLRUN-it''s:'\n"));
  EXPECT_TRUE(has(ps, "$vlExe = 'C:\\it''s\\node.exe'\n"));
}

TEST(ScriptTest, PowerShellText) {
  std::string go = make("go").PowerShell();
  EXPECT_TRUE(
      go.starts_with("$ErrorActionPreference = 'Continue'\n$vlM = "
                     "'VLRUN-0123456789ab:'\n$vlRc = 1\n"))
      << go;
  EXPECT_TRUE(has(go, "('vl-code-' + [guid]::NewGuid().ToString('N'))"));
  EXPECT_TRUE(has(go, "foreach ($vlN in @('go')) {"));
  EXPECT_TRUE(has(go, "'*\\WindowsApps\\*'"));
  EXPECT_TRUE(has(go,
                  "    & $vlExe 'build' '-o' 'main.exe' 'main.go' 2>&1 | ForEach-Object { "
                  "\"$_\" }; $vlRc = $LASTEXITCODE\n    if ($vlRc -eq 0) { & (Join-Path $vlDir "
                  "'main.exe') 2>&1 | ForEach-Object { \"$_\" }; $vlRc = $LASTEXITCODE }\n"))
      << go;
  EXPECT_TRUE(
      go.ends_with("} finally {\n  Set-Location -LiteralPath ([IO.Path]::GetTempPath())\n"
                   "  Remove-Item -LiteralPath $vlDir -Recurse -Force -ErrorAction "
                   "SilentlyContinue\n  $vlM + 'EXIT=' + $vlRc\n}\n"))
      << go;
  EXPECT_FALSE(has(go, "timeout"));
  std::string py = make("python", "C:\\Windows\\py.exe").PowerShell();
  EXPECT_TRUE(has(py, "  $env:PYTHONUNBUFFERED = '1'\n"));
  EXPECT_TRUE(has(py,
                  "$vlArgs = @('main.py'); if ((Split-Path -Leaf $vlExe) -ieq 'py.exe') { "
                  "$vlArgs = @('-3', 'main.py') }; & $vlExe @vlArgs"));
  EXPECT_TRUE(has(py, "if (-not (Test-Path -LiteralPath $vlExe -PathType Leaf)) {"));
  EXPECT_TRUE(
      has(py, "[Convert]::FromBase64String('" + Base64Encode("print(\"it's $HOME\")\n") + "')"));
  EXPECT_TRUE(has(make("python").PowerShell(), "@('python', 'python3', 'py')"));
}

}  // namespace
}  // namespace vl::coderun
