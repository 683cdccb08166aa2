#include "api/modules/custom_actions/process.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/core/exec/env.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/strings.h"
#include "ssh/interactive.h"
#include "ssh/pool.h"

namespace vl::modules::custom_actions {
namespace {

// A remote command ends at its own `timeout`; the stream is cut a little later only when the
// remote side stops answering altogether.
constexpr Duration kStreamGrace = std::chrono::seconds(30);

class sshStream : public RemoteStream {
 public:
  explicit sshStream(std::unique_ptr<ssh::StreamSession> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_->Stdout->Read(buf, n); }
  void Close() override { (void)s_->Close(); }

 private:
  std::unique_ptr<ssh::StreamSession> s_;
};

std::string quoteSingle(std::string_view line) { return ReplaceAll(line, "'", "'\\''"); }

}  // namespace

ProcessEnd runProcessTo(const platform::Command& cmd, Duration limit, const OutWriter& out) {
  ProcessSpec spec = cmd.spec;
  spec.merge_stderr = true;
  spec.timeout = limit;
  auto p = Process::Start(spec);
  if (!p) return {-1, false, p.error()};
  // Wait ends the whole process group at the limit and gives children that keep the pipe open
  // only a short while after the process itself has ended.
  ProcessResult res =
      (*p)->Wait(Context::Background(), [&](std::string_view chunk) { out(chunk); });
  ProcessEnd end;
  end.exit_code = res.exit_code;
  end.timed_out = res.timed_out;
  if (!res.Success() && !res.timed_out) end.error = Error(res.StatusText());
  return end;
}

RunOutcome runLocalProcessTo(const platform::Command& cmd, const OutWriter& out,
                             const CustomAction& action) {
  const Duration limit = action.timeout();
  ProcessEnd end = runProcessTo(cmd, limit, out);
  if (end.timed_out) return {-1, Error(Sprintf("timed out after %s", limit))};
  return {end.exit_code, end.error};
}

CollectedRun runLocalProcess(const platform::Command& cmd, const CustomAction& action) {
  if (action.Background) {
    ProcessSpec spec = cmd.spec;
    spec.merge_stderr = true;
    auto p = Process::Start(spec);
    if (!p) return {"", p.error()};
    const int pid = (*p)->pid();
    // Nothing tracks a background run afterwards; this thread only collects its end, and is
    // detached rather than joined so that shutdown does not wait for the run (which ends with
    // the panel's process, as every child does).
    std::thread([proc = std::move(*p)]() mutable {
      (void)proc->Wait(Context::Background(), [](std::string_view) {});
    }).detach();
    return {Sprintf("started in background (pid %d)", pid), std::nullopt};
  }
  platform::OutputBuffer buf(platform::kCommandOutputLimit);
  RunOutcome r = runLocalProcessTo(
      cmd, [&](std::string_view d) { buf.Write(d); }, action);
  return {buf.String(), r.error};
}

bool looksLikePowerShell(std::string_view line) { return TrimSpace(line).starts_with("$"); }

Result<platform::Command> localShellCommand(std::string_view line, const CustomAction& action) {
  // The panel's machine runs every line in its POSIX shell; a line starting with "$" is a
  // shell line here. Only an explicit PowerShell action cannot run.
  if (action.Shell == "powershell") return Fail(std::string(kNoPowerShell));
  platform::Command cmd = platform::ShellCommand(line);
  platform::HideWindow(cmd);
  return cmd;
}

CollectedRun runCustomActionLocal(std::string_view line, const CustomAction& action) {
  auto cmd = localShellCommand(line, action);
  if (!cmd) return {"", cmd.error()};
  return runLocalProcess(*cmd, action);
}

std::string remotePosixCommand(std::string_view line, const CustomAction& action) {
  if (action.Background) return Sprintf("nohup %s >/dev/null 2>&1 &", line);
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(action.timeout()).count();
  return Sprintf("timeout %d sh -c '%s'", secs, quoteSingle(line));
}

RunOutcome runRemoteCollected(const ssh::Client& client, std::string_view command,
                              const OutWriter& out, const CustomAction& action) {
  // The remote `timeout` ends the command at its limit; the session is given up only when the
  // host stops answering altogether.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), action.timeout() + kStreamGrace);
  ssh::RunParts run = ssh::RunPooledParts(ctx, client, command);
  cancel();
  if (!run.output.empty()) out(run.output);
  if (!run.opened) return {-1, run.error};
  if (!run.error) return {0, std::nullopt};
  const int code = run.exit_status.value_or(-1);
  std::string why;
  if (run.stopped || code == 124 || code == 137) {
    why = Sprintf("timed out after %s", action.timeout());
  } else if (run.exit_status) {
    why = Sprintf("exit status %d", code);
  } else {
    why = std::string(kConnectionEnded);
  }
  return {code, Error(Sprintf("remote command failed: %s (%s)", why, TrimSpace(run.errors)))};
}

std::string winrmActionScript(std::string_view line, const actions::Env& env) {
  const std::string use = env.UseCredentials ? "$true" : "$false";
  const std::string host = api::core::PsQuote(env.Host);
  const std::string lines[] = {
      "$ErrorActionPreference = 'Stop'",
      ". .\\scripts\\winrm_credential.ps1",
      Sprintf("$cred = Resolve-WinRMCredential -EnvironmentId %s -Username %s -UseCredentials %s",
              api::core::PsQuote(env.ID), api::core::PsQuote(env.TargetUser), use),
      Sprintf("if (%s -and -not $cred) { throw 'WinRM credential not found for environment. Run "
              "a client-side script first to prompt for it.' }",
              use),
      Sprintf("$targetCmd = [System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String("
              "'%s'))",
              Base64Encode(line)),
      "if ($cred) {",
      Sprintf("    Invoke-Command -ComputerName %s -Credential $cred -ScriptBlock { "
              "Invoke-Expression $args[0] } -ArgumentList $targetCmd",
              host),
      "} else {",
      Sprintf("    Invoke-Command -ComputerName %s -ScriptBlock { Invoke-Expression $args[0] } "
              "-ArgumentList $targetCmd",
              host),
      "}",
  };
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

Result<std::unique_ptr<RemoteStream>> openRemoteStream(const ssh::Client& c,
                                                       std::string_view line) {
  auto s = ssh::OpenStream(c, line);
  if (!s) return Fail(s.error());
  return std::unique_ptr<RemoteStream>(std::make_unique<sshStream>(std::move(*s)));
}

void markerFilter::record(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(line.substr(0, eq));
  std::string value(line.substr(eq + 1));
  values_[key] = value;
  if (key == "EXE" && onExe) onExe(value);
}

void markerFilter::Write(std::string_view data) {
  pending_.append(data);
  for (;;) {
    size_t at = pending_.find(marker_);
    if (at == std::string::npos) {
      // Keep only an ending that could still grow into the marker.
      size_t keep = 0;
      for (size_t n = std::min(pending_.size(), marker_.size() - 1); n > 0; n--) {
        if (std::string_view(pending_).substr(pending_.size() - n) ==
            std::string_view(marker_).substr(0, n)) {
          keep = n;
          break;
        }
      }
      if (pending_.size() > keep)
        next_(std::string_view(pending_).substr(0, pending_.size() - keep));
      pending_.erase(0, pending_.size() - keep);
      return;
    }
    if (at > 0) next_(std::string_view(pending_).substr(0, at));
    size_t nl = pending_.find('\n', at + marker_.size());
    if (nl == std::string::npos) {
      pending_.erase(0, at);
      return;
    }
    record(std::string_view(pending_).substr(at + marker_.size(), nl - at - marker_.size()));
    pending_.erase(0, nl + 1);
  }
}

void markerFilter::Close() {
  if (pending_.starts_with(marker_)) {
    record(std::string_view(pending_).substr(marker_.size()));
  } else if (!pending_.empty()) {
    next_(pending_);
  }
  pending_.clear();
}

std::optional<std::string> markerFilter::Value(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

StreamEnd streamRemote(markerFilter& filter,
                       const std::function<Result<std::unique_ptr<RemoteStream>>()>& open,
                       const CustomAction& action) {
  auto opened = open();
  if (!opened) return {false, opened.error()};
  std::unique_ptr<RemoteStream> reader = std::move(*opened);
  std::atomic<bool> timed_out{false};
  std::mutex mu;
  std::condition_variable_any cv;
  const Duration limit = action.timeout() + kStreamGrace;
  std::jthread timer([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
      timed_out = true;
      reader->Close();
    }
  });
  char buf[32 * 1024];
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    filter.Write(std::string_view(buf, *n));
  }
  timer.request_stop();
  timer.join();
  reader->Close();
  filter.Close();
  return {timed_out.load(), std::nullopt};
}

RunOutcome finishRemote(int exit_code, const markerFilter& filter, bool timed_out,
                        const std::optional<Error>& err, const CustomAction& action) {
  if (auto exit = filter.Value("EXIT")) {
    std::string_view t = TrimSpace(*exit);
    int code = 0;
    bool ok = !t.empty();
    bool neg = false;
    size_t i = 0;
    if (ok && (t[0] == '-' || t[0] == '+')) {
      neg = t[0] == '-';
      i = 1;
      ok = t.size() > 1;
    }
    int64_t v = 0;
    for (; ok && i < t.size(); i++) {
      if (t[i] < '0' || t[i] > '9' || v > 1000000000) {
        ok = false;
        break;
      }
      v = v * 10 + (t[i] - '0');
    }
    if (!ok)
      return {exit_code, Error(Sprintf("the program ended with an unreadable status %q", *exit))};
    code = static_cast<int>(neg ? -v : v);
    if (code == 0) return {0, std::nullopt};
    if (code == 124 || code == 137) {
      return {code, Error(Sprintf("timed out after %s", action.timeout()))};
    }
    return {code, Error(Sprintf("exit status %d", code))};
  }
  if (timed_out) return {exit_code, Error(Sprintf("timed out after %s", action.timeout()))};
  if (err) return {exit_code, err};
  return {exit_code, Error(std::string(kConnectionEnded))};
}

}  // namespace vl::modules::custom_actions
