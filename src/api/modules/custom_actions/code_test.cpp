// Code actions: the run scripts executed for real on this machine and over a real sshd, code
// actions through the run route on both, and the toolchain routes that detect, pin and clear
// language runtimes. The panel and the sshd user get their own PATH (the Debian toolchains in
// /usr/bin) and HOME, so nothing else is found.
#include "api/modules/custom_actions/code.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/modules/custom_actions/actions_test_support.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cfgstore/store.h"
#include "coderun/script.h"
#include "ssh/pool.h"

namespace vl::modules::custom_actions {
namespace {

using namespace std::chrono_literals;
using testing::ActionsPanel;

constexpr const char* kToolPath = "/usr/bin:/bin";

// What a script printed: the visible text and the values of its marker lines.
struct ScriptRun {
  std::string visible;
  std::map<std::string, std::string> marks;
};

ScriptRun splitMarkers(std::string_view output, const std::string& marker) {
  ScriptRun r;
  std::vector<std::string> visible;
  for (const auto& line : Split(std::string(output), "\n")) {
    if (line.starts_with(marker)) {
      std::string kv = line.substr(marker.size());
      size_t eq = kv.find('=');
      if (eq != std::string::npos) r.marks[kv.substr(0, eq)] = kv.substr(eq + 1);
      continue;
    }
    visible.push_back(line);
  }
  r.visible = Join(visible, "\n");
  while (r.visible.ends_with("\n")) r.visible.pop_back();
  return r;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

json::Object codeAction(std::string id, std::string lang, std::string code,
                        std::initializer_list<std::pair<std::string, json::Value>> more = {}) {
  json::Object a;
  a["id"] = id;
  a["name"] = id;
  a["command"] = "";
  a["kind"] = "code";
  a["language"] = lang;
  a["code"] = code;
  for (const auto& [k, v] : more) a[k] = v;
  return a;
}

class CodeTest : public ActionsPanel {
 protected:
  void SetUp() override {
    ActionsPanel::SetUp();
    share_ = wd_.File("share");
    for (const char* d : {"", "/home", "/tmp", "/nobin", "/fakes"}) {
      std::filesystem::create_directories(share_ + d);
      ::chmod((share_ + d).c_str(), 0777);
    }
    ::chmod(wd_.path().c_str(), 0755);
    // A host without timeout (and without node): only what the run script needs.
    for (const char* tool : {"sh", "mktemp", "base64", "rm", "python3"}) {
      std::filesystem::create_symlink(std::string("/usr/bin/") + tool, share_ + "/nobin/" + tool);
    }
  }
  // The sshd whose sessions see the toolchains and a HOME and TMPDIR of their own.
  void StartToolSshd() {
    StartSshd({"SetEnv PATH=" + std::string(kToolPath) + " HOME=" + share_ + "/home" +
               " TMPDIR=" + share_ + "/tmp"});
  }
  std::string Fake(const std::string& name, const std::string& body) {
    std::string p = share_ + "/fakes/" + name;
    EXPECT_TRUE(WriteFile(p, "#!/bin/sh\n" + body + "\n", 0755));
    return p;
  }
  void WritePins(const std::string& doc) {
    ASSERT_TRUE(WriteFile(wd_.File("config/toolchains.json"), doc));
  }
  json::Value Pins() {
    auto text = ReadFile(wd_.File("config/toolchains.json"));
    if (!text) return nullptr;
    auto v = json::Parse(*text);
    return v ? *v : json::Value(nullptr);
  }
  // The run folders left in the panel's temporary folder.
  std::vector<std::string> LocalLeftovers() {
    std::vector<std::string> out;
    for (auto& e : entries(tmp_.path())) {
      if (e.starts_with("vl-code")) out.push_back(e);
    }
    return out;
  }

  std::string share_;
  vl::testing::TempDir home_{"vl-code-home"};
  vl::testing::TempDir tmp_{"vl-code-tmpdir", 0755};
  vl::testing::ScopedEnv path_{"PATH", kToolPath};
  vl::testing::ScopedEnv home_env_{"HOME", home_.path()};
  vl::testing::ScopedEnv tmp_env_{"TMPDIR", tmp_.path()};
  vl::testing::ScopedEnv no_goroot_{"GOROOT", nullptr};
  vl::testing::ScopedEnv no_java_home_{"JAVA_HOME", nullptr};
  vl::testing::ScopedEnv no_pyenv_{"PYENV_ROOT", nullptr};
  vl::testing::ScopedEnv no_cargo_{"CARGO_HOME", nullptr};
  vl::testing::ScopedEnv no_rustup_{"RUSTUP_HOME", nullptr};
  vl::testing::ScopedEnv no_nvm_{"NVM_DIR", nullptr};
};

// ---- The run scripts, executed ------------------------------------------------------------

class ScriptRunTest : public CodeTest {
 protected:
  // The sshd part runs only where the test user may be set up; the local part always runs.
  bool StartRemote() {
    if (!ssh::testing::TestUserRefusal().empty()) return false;
    StartToolSshd();
    if (IsSkipped() || HasFatalFailure()) return false;
    WriteEnvironments({SshEnv("box")});
    return true;
  }
  // Runs the script with sh here, with PATH, HOME and TMPDIR of its own.
  std::string RunLocal(const std::string& script, const std::string& path) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    spec.env_set = {"PATH=" + path, "HOME=" + home_.path(), "TMPDIR=" + local_tmp_.path()};
    spec.merge_stderr = true;
    spec.timeout = 120s;
    auto r = RunProcess(spec);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->out : "";
  }
  // The same over the sshd, the way the runner sends it: sh -c and the quoted script.
  std::string RunRemote(const std::string& script, const std::string& path) {
    auto [env, found] = api::core::LoadEnvByID(cfgstore::DesktopStore(), "box");
    EXPECT_TRUE(found);
    // The sshd fixture listens on this machine; the run is the panel's own, no caller behind it.
    env.RefuseThisMachine = false;
    auto store = std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                                  &cfgstore::DesktopStore());
    const std::string line = "PATH='" + path + "' TMPDIR='" + share_ + "/tmp' sh -c '" +
                             ReplaceAll(script, "'", "'\\''") + "' 2>&1";
    return ssh::RunPooled(api::core::EnvSSHSpec(store, env), line).output;
  }
  vl::testing::TempDir local_tmp_{"vl-script-tmp"};
};

TEST_F(ScriptRunTest, FiveLanguagesHereAndOverSsh) {
  const std::string text = "it's \"q\" $x `y`";
  const std::string nobin = share_ + "/nobin";
  const std::string pinned_gone =
      " is set to a path on this environment where nothing executable is now. Run Detect "
      "installations again, or point to where it is installed now: ";
  struct Case {
    std::string name, lang, code, pin;
    int64_t secs;
    std::string path;
    std::string want_exit, want_exe, want_visible;
  };
  const std::string py_term =
      "import os, signal, time\nprint('sent', flush=True)\n"
      "shell = int(open('/proc/%d/stat' % os.getppid()).read().rsplit(')', 1)[1].split()[1])\n"
      "os.kill(shell, signal.SIGTERM)\ntime.sleep(30)\n";
  const Case cases[] = {
      {"go", "go",
       "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"it's \\\"q\\\" $x "
       "`y`\")\n}\n",
       "", 0, kToolPath, "0", "/usr/bin/go", text},
      {"rust", "rust", "fn main() {\n    println!(\"it's \\\"q\\\" $x `y`\");\n}\n", "", 0,
       kToolPath, "0", "/usr/bin/rustc", text},
      {"java", "java",
       "public class Main {\n  public static void main(String[] a) {\n    "
       "System.out.println(\"it's \\\"q\\\" $x `y`\");\n  }\n}\n",
       "", 0, kToolPath, "0", "/usr/bin/java", text},
      {"node", "node", "const t = \"it's \\\"q\\\" $x `y`\";\nconsole.log(t);\n", "", 0, kToolPath,
       "0", "/usr/bin/node", text},
      {"python", "python", "t = \"it's \\\"q\\\" $x `y`\"\nprint(t)\n", "", 0, kToolPath, "0",
       "/usr/bin/python3", text},
      {"python exits 2", "python", "import sys\nprint('two')\nsys.exit(2)\n", "", 30, kToolPath,
       "2", "/usr/bin/python3", "two"},
      {"go build fails", "go", "package main\nfunc main() { nope() }\n", "", 30, kToolPath, "2",
       "/usr/bin/go", ""},
      {"no timeout here", "python", "print('free')\n", "", 30, nobin, "0", nobin + "/python3",
       "(this host has no timeout command, so the run has no time limit)\nfree"},
      {"nothing on PATH", "node", "console.log(1)\n", "", 30, nobin, "127", "",
       "No Node.js found on PATH on this host. Use Detect installations, or point to the install "
       "path, in Settings > Actions > Language runtimes."},
      {"pin gone", "python", "print(1)\n", "/nonexistent/python3", 30, kToolPath, "127", "",
       "Python" + pinned_gone + "/nonexistent/python3"},
      {"pin is a folder", "python", "print(1)\n", "/usr/bin", 30, kToolPath, "127", "",
       "Python" + pinned_gone + "/usr/bin"},
      {"pin", "python", "print('pinned')\n", "/usr/bin/python3", 30, kToolPath, "0",
       "/usr/bin/python3", "pinned"},
      {"limit", "python", "import time\ntime.sleep(30)\n", "", 1, kToolPath, "124",
       "/usr/bin/python3", ""},
      {"terminated", "python", py_term, "", 30, kToolPath, "143", "/usr/bin/python3", "sent"},
  };
  for (bool remote : {false, true}) {
    if (remote && !StartRemote()) continue;
    const std::string tmp = remote ? share_ + "/tmp" : local_tmp_.path();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (remote ? " over ssh" : " here"));
      coderun::Script s{coderun::Lookup(c.lang).first, c.code, c.pin, c.secs, coderun::NewMarker()};
      const std::string script = s.POSIX();
      if (c.secs == 0) {
        EXPECT_NE(script.find("timeout -k 5 120"), std::string::npos);
      }
      std::string out = remote ? RunRemote(script, c.path) : RunLocal(script, c.path);
      ScriptRun r = splitMarkers(out, s.Marker);
      EXPECT_EQ(r.marks["EXIT"], c.want_exit) << out;
      if (c.want_exe.empty()) {
        EXPECT_FALSE(r.marks.contains("EXE")) << out;
      } else {
        EXPECT_EQ(r.marks["EXE"], c.want_exe) << out;
      }
      if (c.name == "go build fails") {
        EXPECT_NE(r.visible.find("undefined: nope"), std::string::npos) << r.visible;
      } else {
        EXPECT_EQ(r.visible, c.want_visible);
      }
      EXPECT_TRUE(entries(tmp).empty()) << Join(entries(tmp), ", ");
    }
  }
}

TEST_F(ScriptRunTest, ATerminatedRunRemovesItsFolder) {
  coderun::Script s{coderun::Lookup("python").first,
                    "import time\nprint('up', flush=True)\ntime.sleep(30)\n", "", 60,
                    coderun::NewMarker()};
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", s.POSIX()};
  spec.env_set = {"HOME=" + home_.path(), "TMPDIR=" + local_tmp_.path()};
  spec.merge_stderr = true;
  spec.timeout = 60s;
  auto p = Process::Start(spec);
  ASSERT_TRUE(p);
  std::string out;
  bool sent = false;
  ProcessResult res = (*p)->Wait(Context::Background(), [&](std::string_view d) {
    out.append(d);
    if (!sent && out.find("up\n") != std::string::npos) {
      sent = true;
      (*p)->Signal(SIGTERM);
    }
  });
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 143) << out;
  EXPECT_EQ(splitMarkers(out, s.Marker).marks["EXIT"], "143") << out;
  EXPECT_TRUE(entries(local_tmp_.path()).empty());
}

// ---- Code actions through the run route ---------------------------------------------------

class CodeRunTest : public CodeTest {
 protected:
  json::Object Req(std::string id) {
    json::Object o;
    o["id"] = id;
    return o;
  }
};

TEST_F(CodeRunTest, OnThePanelHost) {
  WriteActions({
      codeAction("py2", "python", "import sys\nprint('hi')\nsys.exit(2)\n"),
      codeAction("gobad", "go", "package main\nfunc main() { nope() }\n"),
      codeAction("gonopkg", "go", "package main\nimport \"nosuch/pkg\"\nfunc main() { pkg.X() }\n"),
      codeAction("gook", "go",
                 "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"ok\") }\n"),
      codeAction("rs", "rust", "fn main() { println!(\"rs\"); }\n"),
      codeAction("slow", "python", "import time\ntime.sleep(30)\n", {{"timeoutSec", 1}}),
  });
  {
    auto r = Run(Req("py2"));
    EXPECT_EQ(json::GetString(r.json, "output"), "$ /usr/bin/python3 main.py\nhi\n");
    EXPECT_EQ(r.error(), "exit status 2");
    auto s = RunStream(Req("py2"));
    EXPECT_EQ(s.out(), "$ /usr/bin/python3 main.py\nhi\n");
    EXPECT_EQ(s.endInt("exitCode"), 2);
    EXPECT_EQ(json::GetString(s.events.front(), "kind"), "code");
  }
  // Go 1.19 ends with 1 when a package cannot be found and with 2 on a compile error.
  for (auto [id, says, code] :
       {std::tuple{"gobad", "undefined: nope", 2}, std::tuple{"gonopkg", "is not in GOROOT", 1}}) {
    auto s = RunStream(Req(id));
    EXPECT_TRUE(s.out().starts_with("$ /usr/bin/go build -o main main.go && ./main\n")) << s.out();
    EXPECT_NE(s.out().find(says), std::string::npos) << s.out();
    EXPECT_EQ(s.endError(), Sprintf("the build failed (exit status %d)", code));
    EXPECT_EQ(s.endInt("exitCode"), code);
  }
  EXPECT_EQ(json::GetString(Run(Req("gook")).json, "output"),
            "$ /usr/bin/go build -o main main.go && ./main\nok\n");
  EXPECT_EQ(json::GetString(Run(Req("rs")).json, "output"),
            "$ /usr/bin/rustc --edition 2021 -o main main.rs && ./main\nrs\n");
  {
    auto s = RunStream(Req("slow"));
    EXPECT_EQ(s.endError(), "timed out after 1s");
  }
  EXPECT_TRUE(LocalLeftovers().empty()) << Join(LocalLeftovers(), ", ");

  // A pin that names a folder, and no program on PATH.
  WritePins("{\"panel\":{\"python\":{\"path\":\"/usr/bin\"}}}");
  EXPECT_EQ(Run(Req("py2")).error(),
            "Python is set to /usr/bin on the panel host, and nothing is there now: run Detect "
            "installations again, or point to where it is installed now");
  WritePins("{}");
  {
    vl::testing::ScopedEnv no_path("PATH", "/nonexistent");
    EXPECT_EQ(RunStream(Req("py2")).endError(),
              "no Python found on PATH on the panel host: use Detect installations, or point to "
              "the install path, in Settings > Actions > Language runtimes");
  }
  EXPECT_TRUE(LocalLeftovers().empty()) << Join(LocalLeftovers(), ", ");
}

TEST_F(CodeRunTest, UnknownLanguageAndEnvironments) {
  json::Object odd;
  odd["id"] = "odd";
  odd["type"] = "mainframe";
  odd["host"] = "10.0.0.8";
  json::Object win;
  win["id"] = "win";
  win["type"] = "windows";
  win["host"] = "10.0.0.9";
  WriteEnvironments({odd, win});
  WriteActions({
      codeAction("cob", "cobol", "x"),
      codeAction("o", "python", "print(1)", {{"target", "odd"}}),
      codeAction("w", "python", "print(1)", {{"target", "win"}}),
      codeAction("gone", "python", "print(1)", {{"target", "nowhere"}}),
  });
  EXPECT_EQ(Run(Req("cob")).error(),
            "action \"cob\" has no language a code action can be written in");
  EXPECT_EQ(Run(Req("o")).error(), "code actions are not supported on mainframe environments");
  EXPECT_NE(Run(Req("w")).error().find("reached through PowerShell remoting (WinRM)"),
            std::string::npos);
  EXPECT_EQ(Run(Req("gone")).error(), "unknown environment: nowhere");
}

class RemoteCodeRunTest : public CodeRunTest {
 protected:
  void SetUp() override {
    CodeRunTest::SetUp();
    StartToolSshd();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteEnvironments({SshEnv("box")});
  }
};

TEST_F(RemoteCodeRunTest, OverSsh) {
  if (IsSkipped()) return;
  WriteActions({
      codeAction("py2", "python", "import sys\nprint('hi')\nsys.exit(2)\n", {{"target", "box"}}),
      codeAction("go", "go", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"go\") }\n",
                 {{"target", "box"}}),
      codeAction("slow", "python", "import time\nprint('zz', flush=True)\ntime.sleep(30)\n",
                 {{"target", "box"}, {"timeoutSec", 2}}),
  });
  {
    auto r = Run(Req("py2"));
    EXPECT_EQ(json::GetString(r.json, "output"), "$ /usr/bin/python3 main.py\nhi\n");
    EXPECT_EQ(r.error(), "exit status 2");
    auto s = RunStream(Req("py2"));
    EXPECT_EQ(s.out(), "$ /usr/bin/python3 main.py\nhi\n");
    EXPECT_EQ(s.out().find("VLRUN-"), std::string::npos);
    EXPECT_EQ(s.endInt("exitCode"), 2);
    EXPECT_EQ(s.endError(), "exit status 2");
  }
  EXPECT_EQ(json::GetString(Run(Req("go")).json, "output"),
            "$ /usr/bin/go build -o main main.go && ./main\ngo\n");
  {
    auto s = RunStream(Req("slow"));
    EXPECT_EQ(s.out(), "$ /usr/bin/python3 main.py\nzz\n");
    EXPECT_EQ(s.endError(), "timed out after 2s");
    EXPECT_EQ(s.endInt("exitCode"), 124);
  }
  WritePins("{\"box\":{\"python\":{\"path\":\"/usr/bin\"}}}");
  {
    auto s = RunStream(Req("py2"));
    EXPECT_EQ(s.out(),
              "Python is set to a path on this environment where nothing executable is now. Run "
              "Detect installations again, or point to where it is installed now: /usr/bin\n");
    EXPECT_EQ(s.endError(), "exit status 127");
    EXPECT_EQ(s.endInt("exitCode"), 127);
  }
  EXPECT_TRUE(entries(share_ + "/tmp").empty()) << Join(entries(share_ + "/tmp"), ", ");
}

// ---- Toolchain routes ---------------------------------------------------------------------

class ToolchainRoutesTest : public CodeTest {
 protected:
  testing::Reply Detect(std::string env, std::string_view as = "admin") {
    json::Object o;
    o["envId"] = env;
    return Call("POST", "/api/custom-actions/toolchains/detect", json::Write(o), as);
  }
  testing::Reply Save(std::string env, std::string lang, std::string path,
                      std::string_view as = "admin") {
    json::Object o;
    o["envId"] = env;
    o["language"] = lang;
    o["path"] = path;
    return Call("POST", "/api/custom-actions/toolchains/save", json::Write(o), as);
  }
  static const json::Array& List(const testing::Reply& r, std::string_view lang) {
    static const json::Array none;
    const json::Value* v = json::Get(r.json, "installations");
    if (v == nullptr || !v->is_object()) return none;
    auto it = v->as_object().find(lang);
    return it == v->as_object().end() ? none : it->value().as_array();
  }
};

TEST_F(ToolchainRoutesTest, ReadPins) {
  for (const char* env : {"", "local", "panel", " panel "}) {
    auto r = Call("GET", "/api/custom-actions/toolchains?env=" + ReplaceAll(env, " ", "%20"), "",
                  "operator");
    EXPECT_EQ(r.status, 200) << env;
    EXPECT_EQ(json::GetString(r.json, "env"), "panel");
    EXPECT_EQ(json::GetString(r.json, "label"), "the panel host");
    EXPECT_EQ(json::Write(r.json.at("pins")), "{}");
    auto langs = r.json.at("languages").as_array();
    ASSERT_EQ(langs.size(), 5u);
    EXPECT_EQ(json::Write(langs[2]),
              "{\"id\":\"node\",\"label\":\"Node.js\",\"file\":\"main.js\",\"tool\":\"node\","
              "\"fence\":\"javascript\"}");
  }
  EXPECT_EQ(Call("GET", "/api/custom-actions/toolchains", "", "viewer").status, 403);
  EXPECT_EQ(Call("POST", "/api/custom-actions/toolchains", "{}", "admin").status, 405);
  auto unknown = Call("GET", "/api/custom-actions/toolchains?env=nope", "", "operator");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "unknown environment: nope");
  // A token limited to the environment "box" reaches neither pins nor probes of the panel host.
  EXPECT_EQ(Call("GET", "/api/custom-actions/toolchains?env=panel", "", "box-only").status, 403);
  EXPECT_EQ(Detect("", "box-only").status, 403);
  EXPECT_EQ(Save("local", "python", "", "box-only").status, 403);
}

TEST_F(ToolchainRoutesTest, DetectOnThePanelHost) {
  WritePins(
      "{\"panel\":{\"python\":{\"path\":\"/usr/bin/python3\"},"
      "\"go\":{\"path\":\"/USR/BIN/GO\"}}}");
  audit_.Take();
  auto r = Detect("local", "operator");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::GetString(r.json, "env"), "panel");
  EXPECT_EQ(json::GetString(r.json, "label"), "the panel host");
  EXPECT_FALSE(r.json.as_object().contains("warning"));
  const auto& py = List(r, "python");
  ASSERT_EQ(py.size(), 1u);
  EXPECT_EQ(json::GetString(py[0], "path"), "/usr/bin/python3");
  EXPECT_EQ(json::Get(py[0], "major")->as_int64(), 3);
  EXPECT_TRUE(json::Get(py[0], "pinned")->as_bool());
  const auto& go = List(r, "go");
  ASSERT_EQ(go.size(), 1u);
  EXPECT_EQ(json::Get(go[0], "pinned"), nullptr);  // the pin differs in letter case
  const auto& java = List(r, "java");
  ASSERT_FALSE(java.empty());
  EXPECT_EQ(json::Get(java[0], "major")->as_int64(), 17);
  EXPECT_TRUE(json::Get(java[0], "jdk")->as_bool());
  EXPECT_TRUE(json::Get(java[0], "usable")->as_bool());
  EXPECT_EQ(r.json.at("languages").as_array().size(), 5u);
  auto audit = AuditOf("custom_action.toolchains.detect");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Target, "panel");
  EXPECT_EQ(audit[0].Result, "ok");
  EXPECT_EQ(audit[0].Detail, Sprintf("go 1, java %d, node %d, python 1, rust 1", java.size(),
                                     List(r, "node").size()));
}

TEST_F(ToolchainRoutesTest, DetectWarningsAndRefusals) {
  json::Object odd;
  odd["id"] = "odd";
  odd["type"] = "mainframe";
  odd["host"] = "10.0.0.8";
  WriteEnvironments({odd});
  WritePins("{\"odd\":{\"go\":{\"path\":\"/x/go\"}}}");
  auto bad = Detect("odd");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "language runtimes are not supported on mainframe environments");
  // Clearing runs nothing, so it works there; the target goes with its last pin.
  auto cleared = Save("odd", "go", "  ");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(json::Write(cleared.json), "{\"env\":\"odd\",\"language\":\"go\",\"pins\":{}}");
  EXPECT_EQ(json::Write(Pins()), "{}");
  EXPECT_EQ(Call("POST", "/api/custom-actions/toolchains/detect", "{", "admin").error(),
            "invalid request body");

  probe_ = [](auto&&...) -> std::pair<std::string, std::optional<Error>> {
    return {"VL_TC\tnode\tpath\t/usr/bin/node\nv20.11.1\nVL_TC_RC=0\nVL_TC\tpython\tpath\t/x",
            Error("timed out after 3m0s")};
  };
  audit_.Take();
  auto partial = Detect("");
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(json::GetString(partial.json, "warning"),
            "the probe did not finish cleanly: timed out after 3m0s");
  EXPECT_EQ(List(partial, "node").size(), 1u);
  EXPECT_EQ(json::GetString(List(partial, "python")[0], "note"),
            "it did not finish answering its version check");
  auto audit = AuditOf("custom_action.toolchains.detect");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Detail, "go 0, java 0, node 1, python 1, rust 0");
  EXPECT_EQ(audit[0].Result, "error: timed out after 3m0s");
  probe_ = [](auto&&...) -> std::pair<std::string, std::optional<Error>> {
    return {"", Error("sh: cannot start")};
  };
  auto failed = Detect("");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.error(), "sh: cannot start");
}

TEST_F(ToolchainRoutesTest, SaveAndClear) {
  const std::string j8 = Fake("java8", "echo 'openjdk version \"1.8.0_392\"' >&2");
  const std::string odd = Fake("python-ish", "echo 'Python 3.12.0'; echo more; exit 3");
  audit_.Take();
  auto saved = Save("", "python", " /usr/bin/python3 ");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json::Value& pin = saved.json.at("pin");
  EXPECT_EQ(json::GetString(pin, "path"), "/usr/bin/python3");
  EXPECT_TRUE(json::GetString(pin, "version").starts_with("3.11"));
  EXPECT_EQ(json::GetString(pin, "by"), "token:admin");
  auto at = ParseRFC3339(json::GetString(pin, "checkedAt"));
  ASSERT_TRUE(at);
  EXPECT_LT(std::chrono::abs(Now() - *at), 60s);
  EXPECT_EQ(json::GetString(saved.json.at("installation"), "source"), "pinned");
  EXPECT_TRUE(json::Get(saved.json.at("installation"), "usable")->as_bool());
  EXPECT_EQ(json::Write(Pins().at("panel").at("python")), json::Write(pin));
  auto text = ReadFile(wd_.File("config/toolchains.json"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"panel\": {\n")) << *text;
  EXPECT_TRUE(text->ends_with("}\n"));
  auto ok = AuditOf("custom_action.toolchains.save");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Target, "panel/python");
  EXPECT_EQ(ok[0].Detail, "/usr/bin/python3 (Python " + json::GetString(pin, "version") + ")");
  EXPECT_EQ(ok[0].Result, "ok");

  struct Refusal {
    std::string lang, path;
    int status;
    std::string error, output;
    bool audited;
  };
  const Refusal refusals[] = {
      {"java", j8, 400,
       j8 + " is Java 1.8.0_392, which cannot run code actions: Java 8: running a program from "
            "its source needs Java 11 or newer",
       "", true},
      {"python", odd, 400,
       odd + " did not answer its version check as Python does (it did not answer its version "
             "check as Python does)",
       "Python 3.12.0\nmore", true},
      {"python", "/nonexistent/python3", 400,
       "there is no program at /nonexistent/python3 on the panel host", "", true},
      {"python", "bin/python3", 400, "use the full path, such as /usr/local/go/bin/go", "", false},
      {"cobol", "/usr/bin/cobc", 400, "unknown language cobol", "", false},
  };
  for (const auto& c : refusals) {
    auto r = Save("panel", c.lang, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(json::GetString(r.json, "output"), c.output) << c.path;
    EXPECT_EQ(r.json.as_object().contains("output"), !c.output.empty());
    auto audit = AuditOf("custom_action.toolchains.save");
    ASSERT_EQ(audit.size(), c.audited ? 1u : 0u) << c.path;
    if (c.audited) {
      EXPECT_EQ(audit[0].Detail, c.path);
      EXPECT_EQ(audit[0].Result, "refused: " + c.error);
    }
  }
  EXPECT_EQ(Save("panel", "python", "/usr/bin/python3", "operator").status, 403);
  // Nothing refused was written.
  EXPECT_EQ(json::Write(Pins()), "{\"panel\":{\"python\":" + json::Write(pin) + "}}");

  auto again = Save("panel", "python", "/usr/bin/python3.11");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(json::GetString(Pins().at("panel").at("python"), "path"), "/usr/bin/python3.11");
  auto clear = Save("panel", "python", "");
  EXPECT_EQ(clear.status, 200);
  EXPECT_EQ(json::Write(clear.json), "{\"env\":\"panel\",\"language\":\"python\",\"pins\":{}}");
  EXPECT_EQ(json::Write(Pins()), "{}");
  auto audit = AuditOf("custom_action.toolchains.save");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].Detail, "cleared: code actions use python from PATH");
}

TEST_F(ToolchainRoutesTest, ConcurrentSavesKeepEveryPin) {
  const std::pair<std::string, std::string> pins[] = {{"python", "/usr/bin/python3"},
                                                      {"node", "/usr/bin/node"},
                                                      {"go", "/usr/bin/go"},
                                                      {"rust", "/usr/bin/rustc"},
                                                      {"java", "/usr/bin/java"}};
  std::vector<std::thread> threads;
  std::vector<int> status(std::size(pins));
  for (size_t i = 0; i < std::size(pins); i++) {
    threads.emplace_back([&, i] { status[i] = Save("", pins[i].first, pins[i].second).status; });
  }
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  for (const auto& [lang, path] : pins) {
    EXPECT_EQ(json::GetString(Pins().at("panel").at(lang), "path"), path) << lang;
  }
}

TEST_F(ToolchainRoutesTest, OverSsh) {
  StartToolSshd();
  if (IsSkipped() || HasFatalFailure()) return;
  WriteEnvironments({SshEnv("box")});
  auto r = Detect("box");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::GetString(r.json, "label"), "box");
  struct Want {
    std::string lang, path;
    int major;
  };
  for (const auto& w : {Want{"go", "/usr/bin/go", 1}, Want{"java", "/usr/bin/java", 17},
                        Want{"node", "/usr/bin/node", 0}, Want{"python", "/usr/bin/python3", 3},
                        Want{"rust", "/usr/bin/rustc", 1}}) {
    const auto& list = List(r, w.lang);
    ASSERT_FALSE(list.empty()) << w.lang;
    EXPECT_EQ(json::GetString(list[0], "path"), w.path);
    EXPECT_TRUE(json::Get(list[0], "usable")->as_bool()) << w.lang;
    if (w.major > 0) {
      EXPECT_EQ(json::Get(list[0], "major")->as_int64(), w.major) << w.lang;
    }
  }
  auto saved = Save("box", "rust", "/usr/bin/rustc");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::GetString(saved.json.at("pin"), "version"), "1.63.0");
  auto missing = Save("box", "go", "/nonexistent/go");
  EXPECT_EQ(missing.error(), "there is no program at /nonexistent/go on box");
  auto listed = Call("GET", "/api/custom-actions/toolchains?env=box", "", "operator");
  EXPECT_EQ(json::GetString(listed.json.at("pins").at("rust"), "path"), "/usr/bin/rustc");
}

}  // namespace
}  // namespace vl::modules::custom_actions

namespace vl::modules::custom_actions {
namespace {

TEST(ToolchainWorkspaceTest, ThePanelHostIsNoTarget) {
  api::core::testing::GateScope gate;
  api::core::SetSaaSMode(true);
  for (const char* env : {"", "local", "panel"}) {
    http::Recorder get;
    auto req = http::NewRequest("GET", std::string("/api/custom-actions/toolchains?env=") + env);
    handleToolchains(get, *req);
    EXPECT_EQ(get.code, 403) << env;
    EXPECT_NE(get.body.find("the velmora host is not available in workspace mode; pick an "
                            "environment"),
              std::string::npos)
        << get.body;
    http::Recorder detect;
    auto post = http::NewRequest("POST", "/api/custom-actions/toolchains/detect",
                                 std::string("{\"envId\":\"") + env + "\"}");
    handleToolchainsDetect(Deps{}, detect, *post);
    EXPECT_EQ(detect.code, 403) << env;
  }
}

}  // namespace
}  // namespace vl::modules::custom_actions
