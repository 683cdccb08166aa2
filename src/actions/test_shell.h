// Test support: runs a built command line through a real /bin/sh with fake `docker`, `kubectl`
// and `sudo` programs first on PATH, which record the argument vectors they were started with.
// So a test sees exactly the words a remote shell would hand to the real programs.
//
// The fake kubectl answers a replica-count read with $FAKE_REPLICAS (exit $FAKE_GET_RC) and an
// annotation read with $FAKE_ANNOTATION (exit $FAKE_ANN_RC); every other call succeeds silently.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace vl::actions::testing {

struct Invocation {
  std::string program;
  std::vector<std::string> args;
};

struct ShellRun {
  std::vector<Invocation> calls;
  int exit_code = -1;
  std::string out;
  std::string err;
};

class FakeShell {
 public:
  FakeShell() {
    bin_ = dir_ + "/bin";
    (void)MkdirAll(bin_);
    log_ = dir_ + "/calls.log";
    const std::string record = Record();
    (void)WriteFile(bin_ + "/docker", "#!/bin/sh\n" + record + "exit 0\n", 0755);
    (void)WriteFile(bin_ + "/kubectl",
                    "#!/bin/sh\n" + record +
                        "case \" $* \" in\n"
                        "  *'go-template={{.spec.replicas}}'*) printf '%s' \"$FAKE_REPLICAS\"; "
                        "exit \"${FAKE_GET_RC:-0}\" ;;\n"
                        "  *'jsonpath={.metadata.annotations['*) printf '%s' \"$FAKE_ANNOTATION\"; "
                        "exit \"${FAKE_ANN_RC:-0}\" ;;\n"
                        "esac\nexit 0\n",
                    0755);
    (void)WriteFile(bin_ + "/sudo", "#!/bin/sh\n" + record + "exec \"$@\"\n", 0755);
  }
  // Replaces (or adds) a fake program; `body` runs after the call has been recorded.
  void AddProgram(const std::string& name, const std::string& body) {
    (void)WriteFile(bin_ + "/" + name, "#!/bin/sh\n" + Record() + body, 0755);
  }
  void RemoveProgram(const std::string& name) { (void)RemoveFile(bin_ + "/" + name); }
  // From now on PATH holds only the fake programs and a few basic tools, so that a program the
  // machine itself has (a real docker or kubectl) cannot be found.
  void Isolate() {
    for (const char* tool : {"basename", "head", "cat", "tr", "sed", "grep"}) {
      std::string real = LookPath(tool);
      if (!real.empty()) (void)symlink(real.c_str(), (bin_ + "/" + tool).c_str());
    }
    isolated_ = true;
  }

  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // Runs `line` with `sh -c`; `vars` are set in its environment.
  ShellRun Run(const std::string& line, const std::map<std::string, std::string>& vars = {}) {
    (void)RemoveFile(log_);
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", line};
    const char* path = std::getenv("PATH");
    spec.env_set.push_back(isolated_ ? "PATH=" + bin_
                                     : "PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    spec.env_set.push_back("FAKE_LOG=" + log_);
    for (const auto& [k, v] : vars) spec.env_set.push_back(k + "=" + v);
    ShellRun run;
    auto r = RunProcess(spec);
    if (!r) return run;
    run.exit_code = r->exit_code;
    run.out = r->out;
    run.err = r->err;
    auto log = ReadFile(log_);
    if (!log) return run;
    // Fields end in NUL; a record ends with the field "\036".
    Invocation cur;
    bool have_program = false;
    size_t start = 0;
    for (size_t i = 0; i < log->size(); i++) {
      if ((*log)[i] != '\0') continue;
      std::string field = log->substr(start, i - start);
      start = i + 1;
      if (field == "\036") {
        run.calls.push_back(cur);
        cur = {};
        have_program = false;
      } else if (!have_program) {
        cur.program = field;
        have_program = true;
      } else {
        cur.args.push_back(field);
      }
    }
    return run;
  }

 private:
  static std::string Record() {
    return "{ printf '%s\\0' \"${0##*/}\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; "
           "printf '\\036\\0'; } >> \"$FAKE_LOG\"\n";
  }

  vl::testing::TempDir tmp_{"vl-actions-shell"};
  std::string dir_ = tmp_.path(), bin_, log_;
  bool isolated_ = false;
};

}  // namespace vl::actions::testing
