#include "api/modules/custom_actions/code.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/custom_actions/run_internal.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "coderun/script.h"

namespace vl::modules::custom_actions {
namespace {

using namespace std::chrono_literals;

constexpr int kRemoveTries = 5;
constexpr Duration kRemovePause = 200ms;

bool posixType(std::string_view type) {
  return type.empty() || type == "linux" || type == "docker" || type == "k8s";
}

int64_t limitSeconds(const CustomAction& action) {
  return std::chrono::duration_cast<std::chrono::seconds>(action.timeout()).count();
}

Error timedOut(const CustomAction& action) {
  return Error(Sprintf("timed out after %s", action.timeout()));
}

// Writes the whole text to a new file (never through an existing name or link), mode 0600.
Result<void> writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::FromErrno("write " + path, errno);
      ::close(fd);
      return Fail(e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno("close " + path, errno));
  return {};
}

}  // namespace

std::string findLocalProgram(const coderun::Lang& lang) {
  for (const auto& name : lang.Names(false)) {
    std::string hit = LookPath(name);
    // Store shortcuts only forward to an installer; they never run a program.
    if (!hit.empty() && ToLower(hit).find("\\windowsapps\\") == std::string::npos) return hit;
  }
  return "";
}

Error localToolError(std::string_view pinned, const coderun::Lang& lang) {
  if (!pinned.empty()) {
    return Error(
        Sprintf("%s is set to %s on the panel host, and nothing is there now: run Detect "
                "installations again, or point to where it is installed now",
                lang.Label, pinned));
  }
  return Error(
      Sprintf("no %s found on PATH on the panel host: use Detect installations, or "
              "point to the install path, in Settings > Actions > Language runtimes",
              lang.Label));
}

void removeWorkDir(const std::string& dir) {
  for (int i = 0; i < kRemoveTries; i++) {
    std::error_code ec;
    // remove_all removes symbolic links themselves and never descends through them.
    std::filesystem::remove_all(dir, ec);
    if (!ec && !std::filesystem::exists(std::filesystem::symlink_status(dir))) return;
    if (i + 1 < kRemoveTries) std::this_thread::sleep_for(kRemovePause);
  }
}

RunOutcome runCodeLocal(std::string_view pinned, const OutWriter& out, const CustomAction& action,
                        const coderun::Lang& lang, std::string* exe) {
  std::string program;
  if (!pinned.empty()) {
    if (!api::core::IsFile(std::string(pinned))) return {-1, localToolError(pinned, lang)};
    program = std::string(pinned);
  } else {
    program = findLocalProgram(lang);
    if (program.empty()) return {-1, localToolError("", lang)};
  }
  *exe = program;

  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "vl-code-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return {-1, Error(Sprintf("could not create a temporary folder: %v",
                              Error::FromErrno("mkdtemp", errno)))};
  }
  const std::string dir = templ;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { removeWorkDir(dir); }
  } cleanup{dir};

  if (auto w = writeNewFile(dir + "/" + lang.File, action.Code); !w) {
    return {-1, Error(Sprintf("could not write the program: %v", w.error()))};
  }
  const auto steps = coderun::Steps(lang, program, false);
  out("$ " + coderun::CommandLine(steps) + "\n");

  const auto deadline = std::chrono::steady_clock::now() + action.timeout();
  int code = -1;
  for (size_t i = 0; i < steps.size(); i++) {
    std::vector<std::string> args = steps[i].Args;
    if (steps[i].Built) args[0] = dir + "/" + args[0];
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return {-1, timedOut(action)};
    platform::Command cmd;
    cmd.spec.argv = std::move(args);
    cmd.spec.dir = dir;
    cmd.spec.env_set = lang.Env();
    platform::HideWindow(cmd);
    ProcessEnd end = runProcessTo(cmd, std::chrono::duration_cast<Duration>(left), out);
    if (end.timed_out) return {-1, timedOut(action)};
    code = end.exit_code;
    if (end.error) {
      if (i == 0 && steps.size() > 1) {
        return {code, Error(Sprintf("the build failed (%v)", *end.error))};
      }
      return {code, end.error};
    }
  }
  return {code, std::nullopt};
}

RunOutcome runCodeSSH(const std::shared_ptr<cfgstore::Store>& store, std::string_view pinned,
                      const OutWriter& out, const CustomAction& action, const coderun::Lang& lang,
                      const actions::Env& env, std::string* exe) {
  coderun::Script script{lang, action.Code, std::string(pinned), limitSeconds(action),
                         coderun::NewMarker()};
  markerFilter filter(out, script.Marker);
  filter.onExe = [&](const std::string& program) {
    *exe = program;
    out("$ " + coderun::CommandLine(coderun::Steps(lang, program, false)) + "\n");
  };
  const std::string remote = "sh -c '" + ReplaceAll(script.POSIX(), "'", "'\\''") + "'";
  const ssh::Client client = api::core::EnvSSHSpec(store, env);
  StreamEnd end = streamRemote(
      filter, [&] { return openRemoteStream(client, remote); }, action);
  if (end.error) return {-1, end.error};
  return finishRemote(-1, filter, end.timed_out, std::nullopt, action);
}

RunOutcome execCode(const std::shared_ptr<cfgstore::Store>& store, std::string_view target,
                    const OutWriter& out, const CustomAction& action, std::string* exe_out,
                    bool refuse_this_machine) {
  std::string ignored;
  std::string* exe = exe_out != nullptr ? exe_out : &ignored;
  if (api::core::SaaSMode()) {
    if (target.empty()) return {-1, Error(std::string(kSelectEnvironment))};
    if (target == "panel" || target == "local") return {-1, Error(std::string(kPanelInWorkspace))};
  }
  auto [lang, known] = coderun::Lookup(action.Language);
  if (!known) {
    return {-1, Error(Sprintf("action %q has no language a code action can be written in",
                              action.Name))};
  }
  const std::string key = panelTarget(target) ? "panel" : std::string(target);
  std::string pinned;
  {
    // A run may outlast the request that started it (schedules have none).
    auto loaded = loadToolchainsIn(Context::Background(), *store);
    if (!loaded) return {-1, loaded.error()};
    Toolchains& doc = *loaded;
    if (auto t = doc.find(key); t != doc.end()) {
      if (auto p = t->second.find(lang.ID); p != t->second.end()) pinned = p->second.Path;
    }
  }
  if (key == "panel") return runCodeLocal(pinned, out, action, lang, exe);
  auto [env, found] = api::core::LoadEnvByID(*store, key);
  if (!found) return {-1, Error(api::core::UnknownEnvironment(key))};
  env.RefuseThisMachine = refuse_this_machine;
  if (api::core::SaaSMode()) {
    if (std::string why = api::core::HostTargetError(env); !why.empty()) return {-1, Error(why)};
  }
  if (api::core::IsLocalEnv(env)) return runCodeLocal(pinned, out, action, lang, exe);
  if (env.Type == "windows") {
    if (auto reach = api::core::WinRMReachable(env); !reach) return {-1, reach.error()};
    // The PowerShell run script would go through the WinRM wrapper, which needs PowerShell
    // remoting on the panel's machine; this platform has none.
    return {-1, Error(Sprintf(api::core::kWinRMUnavailable, env.ID))};
  }
  if (posixType(env.Type)) return runCodeSSH(store, pinned, out, action, lang, env, exe);
  return {-1, Error(Sprintf("code actions are not supported on %s environments", env.Type))};
}

}  // namespace vl::modules::custom_actions
