// The probe parsers as tables, and the POSIX probe and check scripts run for real on this
// machine's Debian toolchains and on fakes that answer wrongly.
#include "coderun/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "coderun/lang.h"

namespace vl::coderun {
namespace {

using namespace std::chrono_literals;

TEST(ParseVersionTest, Table) {
  struct Case {
    std::string lang, answer, text;
    int major;
    bool recognised;
  };
  const Case cases[] = {
      {"go", "go version go1.22.3 windows/amd64", "1.22.3", 1, true},
      {"go", "go version go1.19.8 linux/amd64\n", "1.19.8", 1, true},
      {"go", "go version devel", "", 0, false},
      {"java", "openjdk version \"1.8.0_392\"\nOpenJDK Runtime", "1.8.0_392", 8, true},
      {"java", "openjdk version \"17.0.15\" 2025-04-15", "17.0.15", 17, true},
      {"java", "java version \"21\" 2023-09-19 LTS", "21", 21, true},
      {"java", "openjdk 11.0.2 2019-01-15\nOpenJDK Runtime", "11.0.2", 11, true},
      {"java", "Error: could not find java.dll", "", 0, false},
      {"node", "v20.11.1", "v20.11.1", 20, true},
      {"node", "something\nv18.20.4-pre\n", "v18.20.4-pre", 18, true},
      {"node", "version 20", "", 0, false},
      {"python", "Python 3.11.2", "3.11.2", 3, true},
      {"python", "Python 2.7", "2.7", 2, true},
      {"python", "Python", "", 0, false},
      {"rust", "rustc 1.63.0", "1.63.0", 1, true},
      {"rust", "rustc 1.95.0 (59807616e 2026-04-14)", "1.95.0", 1, true},
      {"rust", "rustc 1.x", "", 0, false},
      {"cobol", "cobol 1.0.0", "", 0, false},
  };
  for (const auto& c : cases) {
    Version v = ParseVersion(c.lang, c.answer);
    EXPECT_EQ(v, (Version{c.text, c.major, c.recognised})) << c.lang << ": " << c.answer;
  }
}

TEST(CheckPathTest, Table) {
  const std::string at_limit = "/" + std::string(1023, 'a');
  struct Case {
    std::string path;
    bool powershell;
    std::string want;
  };
  const Case cases[] = {
      {"", false, "enter the full path of the program"},
      {at_limit, false, ""},
      {at_limit + "a", false,
       "that path is longer than any installation's (1024 characters at most)"},
      {"/usr/bin/py\tthon", false, "the path has a control character in it"},
      {"/usr/bin/\x7f", false, "the path has a control character in it"},
      {"/usr/bin/python3", false, ""},
      {"usr/bin/python3", false, "use the full path, such as /usr/local/go/bin/go"},
      {"C:\\Go\\bin\\go.exe", false, "use the full path, such as /usr/local/go/bin/go"},
      {"C:\\Go\\bin\\go.exe", true, ""},
      {"d:/go/bin/go.exe", true, ""},
      {"\\\\server\\share\\go.exe", true, ""},
      {"go.exe", true, "use the full path, such as C:\\Program Files\\Go\\bin\\go.exe"},
      {"/usr/bin/go", true, "use the full path, such as C:\\Program Files\\Go\\bin\\go.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckPath(c.path, c.powershell), c.want) << c.path << " " << c.powershell;
  }
}

TEST(ParseProbeTest, Table) {
  struct Case {
    std::string name, output, lang;
    std::vector<Installation> want;
  };
  Installation py{"/usr/bin/python3", "path", "3.11.2", 3, true, true};
  Installation java17{"/usr/bin/java", "path", "17.0.15", 17, true, true, true};
  Installation jre{"/opt/jre/bin/java",
                   "dir",
                   "17.0.9",
                   17,
                   true,
                   false,
                   false,
                   "a runtime only (no javac beside it): running a program from its source "
                   "needs a JDK"};
  Installation java8{"/opt/j8/bin/java",
                     "dir",
                     "1.8.0_392",
                     8,
                     true,
                     false,
                     true,
                     "Java 8: running a program from its source needs Java 11 or newer"};
  Installation py2{"/usr/bin/python2",
                   "path",
                   "2.7.18",
                   2,
                   true,
                   true,
                   false,
                   "Python 2 is past its end of life"};
  Installation cut{"/usr/bin/node", "path", "",    0,
                   false,           false,  false, "it did not finish answering its version check",
                   "v20.1"};
  Installation badrc{"/usr/bin/python3",
                     "path",
                     "",
                     0,
                     false,
                     false,
                     false,
                     "it did not answer its version check as Python does",
                     "Python 3.11.2"};
  Installation silent{"/usr/bin/node", "path", "",    0,
                      false,           false,  false, "it printed nothing for its version check"};
  Installation store{"C:\\Users\\a\\AppData\\Local\\Microsoft\\WindowsApps\\python.exe",
                     "path",
                     "",
                     0,
                     false,
                     false,
                     false,
                     "the Microsoft Store shortcut, with no Python installed behind it"};
  Installation tabbed{"/opt/a\tb/python3", "dir", "3.12.1", 3, true, true};
  const Case cases[] = {
      {"plain",
       "VL_TC\tpython\tpath\t/usr/bin/python3\nPython 3.11.2\nVL_TC_RC=0\n",
       "python",
       {py}},
      {"crlf",
       "VL_TC\tpython\tpath\t/usr/bin/python3\r\nPython 3.11.2\r\nVL_TC_RC=0\r\n",
       "python",
       {py}},
      {"jdk",
       "VL_TC\tjava\tpath\t/usr/bin/java\nopenjdk version \"17.0.15\"\nVL_TC_JDK\nVL_TC_RC=0",
       "java",
       {java17}},
      {"runtime only and java 8",
       "VL_TC\tjava\tdir\t/opt/jre/bin/java\nopenjdk version \"17.0.9\"\nVL_TC_RC=0\n"
       "VL_TC\tjava\tdir\t/opt/j8/bin/java\nopenjdk version \"1.8.0_392\"\n VL_TC_JDK "
       "\nVL_TC_RC=0\n",
       "java",
       {jre, java8}},
      {"python 2",
       "VL_TC\tpython\tpath\t/usr/bin/python2\nPython 2.7.18\nVL_TC_RC=0\n",
       "python",
       {py2}},
      {"cut off", "VL_TC\tnode\tpath\t/usr/bin/node\nv20.1", "node", {cut}},
      {"cut off before the next",
       "VL_TC\tnode\tpath\t/usr/bin/node\nv20.1\nVL_TC\tnode\tpath",
       "node",
       {cut}},
      {"non-zero exit",
       "VL_TC\tpython\tpath\t/usr/bin/python3\nPython 3.11.2\nVL_TC_RC=1\n",
       "python",
       {badrc}},
      {"unreadable exit code",
       "VL_TC\tnode\tpath\t/usr/bin/node\n\nVL_TC_RC=x\n",
       "node",
       {Installation{"/usr/bin/node", "path", "", 0, false, false, false,
                     "it did not finish answering its version check"}}},
      {"silent", "VL_TC\tnode\tpath\t/usr/bin/node\n\nVL_TC_RC=0\n", "node", {silent}},
      {"store shortcut",
       "VL_TC\tpython\tpath\tC:\\Users\\a\\AppData\\Local\\Microsoft\\WindowsApps\\python.exe\n"
       "VL_TC_RC=9009\n",
       "python",
       {store}},
      {"unknown language and short lines are skipped with what follows",
       "VL_TC\tcobol\tpath\t/usr/bin/cobc\nPython 3.11.2\nVL_TC_RC=0\nVL_TC\tpython\tpath\n"
       "Python 3.11.2\nVL_TC_RC=0\nVL_TC\tpython\tpath\t/usr/bin/python3\nPython 3.11.2\n"
       "VL_TC_RC=0\n",
       "python",
       {py}},
      {"a tab stays in the path",
       "VL_TC\tpython\tdir\t/opt/a\tb/python3\nPython 3.12.1\nVL_TC_RC=0\n",
       "python",
       {tabbed}},
  };
  for (const auto& c : cases) {
    Installations got = ParseProbe(c.output);
    EXPECT_EQ(got.size(), 5u) << c.name;
    for (const auto& id : IDs()) {
      if (id == c.lang) {
        EXPECT_EQ(got[id], c.want) << c.name;
      } else {
        EXPECT_TRUE(got[id].empty()) << c.name << " " << id;
      }
    }
  }
}

TEST(ParseProbeTest, OutputIsThreeLinesAtMostAndCutAfter300Bytes) {
  std::string long_line(400, 'x');
  auto got = ParseProbe(
      "VL_TC\tgo\tpath\t/bin/go\none\ntwo\nthree\nfour\nVL_TC_RC=2\n"
      "VL_TC\tgo\tpath\t/bin/go2\n" +
      long_line + "\nVL_TC_RC=0\n");
  ASSERT_EQ(got["go"].size(), 2u);
  EXPECT_EQ(got["go"][0].Output, "one\ntwo\nthree");
  EXPECT_EQ(got["go"][1].Output, std::string(300, 'x') + "…");
}

TEST(ParseCheckTest, Table) {
  EXPECT_FALSE(ParseCheck("VL_TC_MISSING\n", "go"));
  EXPECT_FALSE(
      ParseCheck("VL_TC\tgo\tpinned\t/x\ngo version go1.2\nVL_TC_RC=0\nVL_TC_MISSING", "go"));
  EXPECT_FALSE(ParseCheck("", "go"));
  EXPECT_FALSE(ParseCheck("VL_TC\tnode\tpinned\t/x\nv20.1.1\nVL_TC_RC=0\n", "go"));
  auto in = ParseCheck(
      "VL_TC\tgo\tpinned\t/x/go\r\ngo version go1.19.8 linux/amd64\r\nVL_TC_RC=0\r\n", "go");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, (Installation{"/x/go", "pinned", "1.19.8", 1, true, true}));
}

TEST(ProbeScriptTest, PowerShellText) {
  const std::string& ps = ProbePowerShell();
  EXPECT_NE(ps.find("vlPath 'python' @('python', 'python3', 'py')\n"), std::string::npos);
  EXPECT_NE(ps.find("vlGlob 'go' 'GOROOT' \"$env:GOROOT\\bin\\go.exe\"\n"), std::string::npos);
  EXPECT_NE(ps.find("vlGlob 'java' 'dir' \"${env:ProgramFiles(x86)}\\Java\\*\\bin\\java.exe\"\n"),
            std::string::npos);
  EXPECT_NE(ps.find("-ge 12"), std::string::npos);
  EXPECT_NE(ps.find("it did not answer within 5 seconds"), std::string::npos);
  // The launcher and the registry come right after the python rows, before rust's.
  size_t last_python = ps.rfind("vlGlob 'python'");
  size_t launcher = ps.find("& py -0p");
  size_t registry = ps.find("HKLM:\\SOFTWARE\\JavaSoft\\Java Runtime Environment");
  size_t rust = ps.find("vlPath 'rust'");
  EXPECT_LT(last_python, launcher);
  EXPECT_LT(launcher, registry);
  EXPECT_LT(registry, rust);
  EXPECT_NE(ps.find("'([A-Za-z]:\\\\.*?\\.exe)\\s*$'"), std::string::npos);
  std::string check = CheckPowerShell("C:\\it's\\python.exe", "python");
  EXPECT_NE(check.find("$vlP = 'C:\\it''s\\python.exe'\n"), std::string::npos);
  EXPECT_NE(check.find("vlTry 'python' 'pinned' $vlP"), std::string::npos);
}

// ---- Run for real ------------------------------------------------------------------------

class ProbeRunTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home_.path()); }
  // Runs a script in sh with only PATH and HOME set.
  std::string Run(const std::string& script, const std::string& path = "/usr/bin:/bin") {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    spec.env = std::vector<std::string>{"PATH=" + path, "HOME=" + home_.path()};
    spec.merge_stderr = true;
    spec.timeout = 60s;
    auto r = RunProcess(spec);
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->exit_code, 0) << r->out;
    return r->out;
  }
  // A fake program in its own folder (so that each is found on PATH).
  std::string Fake(const std::string& dir, const std::string& name, const std::string& body) {
    std::filesystem::create_directories(fakes_.File(dir));
    std::string p = fakes_.File(dir + "/" + name);
    EXPECT_TRUE(WriteFile(p, "#!/bin/sh\n" + body + "\n", 0755));
    return p;
  }
  vl::testing::TempDir home_{"vl-probe-home"};
  vl::testing::TempDir fakes_{"vl-probe-fakes"};
};

TEST_F(ProbeRunTest, FindsTheDebianToolchains) {
  Installations got = ParseProbe(Run(ProbePOSIX()));
  struct Want {
    std::string lang, path;
    int major;
    std::string version_prefix;
  };
  const Want wants[] = {
      {"go", "/usr/bin/go", 1, "1.19"},      {"java", "/usr/bin/java", 17, "17."},
      {"node", "/usr/bin/node", 0, "v"},     {"python", "/usr/bin/python3", 3, "3.11"},
      {"rust", "/usr/bin/rustc", 1, "1.63"},
  };
  for (const auto& w : wants) {
    ASSERT_FALSE(got[w.lang].empty()) << w.lang;
    const Installation& first = got[w.lang].front();
    EXPECT_EQ(first.Path, w.path);
    EXPECT_EQ(first.Source, "path");
    EXPECT_TRUE(first.OK && first.Usable) << w.lang << " " << first.Note << first.Output;
    if (w.major > 0) {
      EXPECT_EQ(first.Major, w.major) << w.lang;
    }
    EXPECT_TRUE(first.Version.starts_with(w.version_prefix)) << first.Version;
    EXPECT_EQ(first.JDK, w.lang == "java");
    // /bin is /usr/bin here, and the version folders hold the same files: each once.
    std::set<std::string> resolved;
    for (const auto& in : got[w.lang]) {
      EXPECT_TRUE(resolved.insert(std::filesystem::canonical(in.Path).string()).second) << in.Path;
    }
  }
  EXPECT_EQ(got["go"].size(), 1u);
  EXPECT_EQ(got["python"].size(), 1u);
  EXPECT_EQ(got["rust"].size(), 1u);
}

TEST_F(ProbeRunTest, FakesGetTheirNotes) {
  Fake("j8", "java", "echo 'openjdk version \"1.8.0_392\"' >&2");
  Fake("j8", "javac", "exit 0");
  Fake("jre", "java", "echo 'openjdk version \"17.0.9\" 2023-10-17' >&2");
  Fake("hang", "java", "exec sleep 30");
  Fake("silent", "java", "exit 0");
  std::filesystem::create_directories(fakes_.File("py"));
  std::filesystem::create_symlink("/usr/bin/python3", fakes_.File("py/python3"));
  std::filesystem::create_symlink("python3", fakes_.File("py/python"));
  const std::string path = fakes_.File("j8") + ":" + fakes_.File("jre") + ":" +
                           fakes_.File("hang") + ":" + fakes_.File("silent") + ":" +
                           fakes_.File("py") + ":/usr/bin:/bin";
  Installations got = ParseProbe(Run(ProbePOSIX(), path));
  ASSERT_GE(got["java"].size(), 5u);
  const auto& j = got["java"];
  EXPECT_EQ(j[0].Path, fakes_.File("j8/java"));
  EXPECT_TRUE(j[0].OK);
  EXPECT_FALSE(j[0].Usable);
  EXPECT_EQ(j[0].Major, 8);
  EXPECT_EQ(j[0].Note, "Java 8: running a program from its source needs Java 11 or newer");
  EXPECT_EQ(j[1].Note,
            "a runtime only (no javac beside it): running a program from its source needs a JDK");
  EXPECT_FALSE(j[1].Usable);
  EXPECT_FALSE(j[2].OK);  // stopped after 5 s, nothing printed
  EXPECT_EQ(j[2].Note, "it printed nothing for its version check");
  EXPECT_EQ(j[3].Note, "it printed nothing for its version check");
  EXPECT_EQ(j[4].Path, "/usr/bin/java");
  EXPECT_TRUE(j[4].Usable);
  // python3 and python lead to /usr/bin/python3, which is also on PATH: one report.
  ASSERT_EQ(got["python"].size(), 1u);
  EXPECT_EQ(got["python"][0].Path, fakes_.File("py/python3"));
  EXPECT_TRUE(got["python"][0].Usable);
}

TEST_F(ProbeRunTest, CheckScripts) {
  std::string j8 = Fake("j8", "java", "echo 'openjdk version \"1.8.0_392\"' >&2");
  std::string odd = Fake("odd", "it's python", "echo 'Python 3.12.0'; exit 3");
  EXPECT_FALSE(ParseCheck(Run(CheckPOSIX("/nonexistent/python3", "python")), "python"));
  EXPECT_FALSE(ParseCheck(Run(CheckPOSIX("/usr/bin", "python")), "python"));
  auto py = ParseCheck(Run(CheckPOSIX("/usr/bin/python3", "python")), "python");
  ASSERT_TRUE(py);
  EXPECT_EQ(py->Source, "pinned");
  EXPECT_TRUE(py->Usable);
  EXPECT_TRUE(py->Version.starts_with("3.11")) << py->Version;
  auto java = ParseCheck(Run(CheckPOSIX(j8, "java")), "java");
  ASSERT_TRUE(java);
  EXPECT_TRUE(java->OK);
  EXPECT_FALSE(java->Usable);
  auto bad = ParseCheck(Run(CheckPOSIX(odd, "python")), "python");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Path, odd);
  EXPECT_EQ(bad->Note, "it did not answer its version check as Python does");
  EXPECT_EQ(bad->Output, "Python 3.12.0");
}

}  // namespace
}  // namespace vl::coderun
