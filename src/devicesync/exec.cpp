#include "devicesync/exec.h"

#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/strings.h"

namespace vl::devicesync {
namespace {

// How long a killed program may take to end before the caller goes on without it.
constexpr Duration kAfterKill = std::chrono::seconds(5);

std::string programName(const std::string& program) {
  size_t slash = program.find_last_of("/\\");
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string capText(size_t cap) {
  if (cap % (size_t{1} << 20) == 0) return fmt::format("{} MiB", cap >> 20);
  return fmt::format("{} bytes", cap);
}

std::string decodeXMLEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '_' && i + 7 <= s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      int v = 0;
      bool hex = true;
      for (size_t k = 2; k < 6; ++k) {
        int d = HexDigit(s[i + k]);
        if (d < 0) {
          hex = false;
          break;
        }
        v = v * 16 + d;
      }
      if (hex) {
        AppendRune(out, (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(v));
        i += 7;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string decodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (auto [ent, c] : kEntities) {
        if (s.substr(i).starts_with(ent)) {
          out.push_back(c);
          i += ent.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

TaskGroup& deviceTasks() {
  // Never freed: a wait on a program stuck past its kill may still end while the process exits.
  static TaskGroup* tasks = new TaskGroup();
  return *tasks;
}

bool StopDeviceTasks(Duration limit) {
  deviceTasks().Stop();
  return deviceTasks().Wait(limit);
}

ToolResult runCmd(Duration limit, platform::Command cmd, size_t cap) {
  ToolResult res;
  ProcessSpec spec = std::move(cmd.spec);
  spec.stdin_data.reset();
  spec.merge_stderr = true;
  spec.timeout = limit;
  std::string program = spec.argv.empty() ? std::string() : programName(spec.argv[0]);
  auto started = Process::Start(spec);
  if (!started) {
    res.err = started.error();
    return res;
  }
  // The wait runs on a task of its own that owns what it touches, so that a program which does
  // not end after its kill (stuck in the kernel on a dead USB device) holds up its caller for a
  // bounded time only.
  struct Run {
    std::mutex mu;
    std::string output;  // guarded by mu
    bool capped = false;
    std::promise<ProcessResult> done;
  };
  auto run = std::make_shared<Run>();
  std::shared_ptr<Process> proc(std::move(*started));
  auto finished = run->done.get_future();
  auto waiting = deviceTasks().Go([run, proc, cap](std::stop_token stop) {
    // A shutdown kills the program: the wait then ends with it.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    auto pr = proc->Wait(ctx, [&](std::string_view chunk) {
      std::lock_guard lock(run->mu);
      if (run->capped) return;
      if (run->output.size() + chunk.size() > cap) {
        run->output.append(chunk.substr(0, cap - run->output.size()));
        run->capped = true;
        proc->Signal(SIGKILL);
        return;
      }
      run->output.append(chunk);
    });
    run->done.set_value(pr);
  });
  if (!waiting) {
    proc->Signal(SIGKILL);
    res.err = Errorf("%s: %w", program, waiting.error());
    return res;
  }
  bool ended = finished.wait_for(limit + kAfterKill) == std::future_status::ready;
  if (!ended) {
    proc->Signal(SIGKILL);
    ended = finished.wait_for(kAfterKill) == std::future_status::ready;
  }
  ProcessResult pr;
  if (ended) pr = finished.get();
  std::lock_guard lock(run->mu);
  res.output = run->output;
  if (run->capped) {
    res.capped = true;
    res.err = Error(fmt::format("{} printed more than {}; stopped", program, capText(cap)));
  } else if (!ended || pr.timed_out) {
    res.err =
        Error(Sprintf("%s timed out after %s — the device may be asleep, locked, or the "
                      "cable loose",
                      program, FormatDuration(limit)));
  } else if (!pr.Success()) {
    res.err = Error(pr.StatusText());
  }
  return res;
}

ToolResult runTool(Duration limit, const std::string& program,
                   const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.spec.argv.reserve(args.size() + 1);
  cmd.spec.argv.push_back(program);
  cmd.spec.argv.insert(cmd.spec.argv.end(), args.begin(), args.end());
  platform::HideWindow(cmd);
  return runCmd(limit, std::move(cmd));
}

ToolResult runPowerShell(Duration limit, std::string_view script) {
  return runCmd(limit, platform::PowerShellCommand(script));
}

std::string stripCLIXML(std::string_view text) {
  if (text.find("#< CLIXML") == std::string_view::npos) return std::string(text);
  static const RE2 kString("(?s)<S[^>]*>(.*?)</S>");
  re2::StringPiece input(text.data(), text.size());
  std::string piece;
  std::vector<std::string> pieces;
  while (RE2::FindAndConsume(&input, kString, &piece)) {
    std::string s = decodeEntities(decodeXMLEscapes(piece));
    std::string_view t = TrimSpace(s);
    if (!t.empty()) pieces.emplace_back(t);
  }
  if (pieces.empty()) return "PowerShell reported an error with no readable message";
  return Join(pieces, " ");
}

std::string firstLine(std::string_view output, const std::optional<Error>& err) {
  std::string clean = stripCLIXML(output);
  for (const auto& line : Split(clean, "\n")) {
    std::string_view t = TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  if (err) return err->message();
  return "no output";
}

std::string shortHash(std::string_view text) { return HexEncode(Sha256(text).substr(0, 8)); }

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace vl::devicesync
