#include "platform/host_commands.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"

extern char** environ;

namespace vl::platform {

size_t OutputBuffer::Write(std::string_view data) {
  int64_t n = static_cast<int64_t>(data.size());
  int64_t room = limit_ - static_cast<int64_t>(buf_.size());
  if (room <= 0) {
    dropped_ += n;
  } else if (room < n) {
    buf_.append(data.substr(0, static_cast<size_t>(room)));
    dropped_ += n - room;
  } else {
    buf_.append(data);
  }
  return data.size();
}

std::string OutputBuffer::String() const {
  if (dropped_ == 0) return buf_;
  return buf_ + Sprintf(
                    "\n... output truncated: %d more bytes were produced and discarded at the "
                    "%d-byte limit ...\n",
                    dropped_, limit_);
}

OutputBuffer NewOutputBuffer(int64_t limit) { return OutputBuffer(limit); }

std::string augmentToolPath(std::string_view value, std::string_view home) {
  std::string h(TrimSpace(home));
  if (h.empty()) return std::string(value);
  std::vector<std::string> parts;
  for (const auto& p : Split(value, std::string_view(&kPathListSeparator, 1))) {
    std::string_view t = TrimSpace(p);
    if (!t.empty()) parts.emplace_back(t);
  }
  const std::string tools[] = {JoinPath(h, ".azure-kubelogin"), JoinPath(h, ".azure-kubectl"),
                               JoinPath(JoinPath(h, ".azure"), "bin")};
  for (const auto& dir : tools) {
    if (!DirExists(dir)) continue;
    bool listed = false;
    for (const auto& p : parts) {
      if (EqualFoldASCII(CleanPath(p), CleanPath(dir))) {
        listed = true;
        break;
      }
    }
    if (!listed) parts.push_back(dir);
  }
  return Join(parts, std::string_view(&kPathListSeparator, 1));
}

std::vector<std::string> localToolEnvFrom(std::vector<std::string> env, std::string_view home) {
  // Variable names are case-sensitive here: only PATH is the search path.
  size_t at = env.size();
  std::string old;
  for (size_t i = 0; i < env.size(); i++) {
    if (env[i].starts_with("PATH=")) {
      at = i;
      old = env[i].substr(5);
      break;
    }
  }
  std::string value = augmentToolPath(old, home);
  if (value != old) {
    if (at < env.size()) {
      env[at] = "PATH=" + value;
    } else {
      env.push_back("PATH=" + value);
    }
  }
  return env;
}

std::vector<std::string> localToolEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  return localToolEnvFrom(std::move(env), vl::HomeDir());
}

void HideWindow(Command& cmd) {
  cmd.hide_window = true;
  cmd.creation_flags |= kCreateNoWindow;
}

Command ShellCommand(std::string_view command_line) {
  Command cmd;
  cmd.spec.argv = {std::string(command_line)};
  cmd.spec.shell = true;
  cmd.spec.env = localToolEnv();
  HideWindow(cmd);
  return cmd;
}

std::string WindowsShellCommandLine(std::string_view command_line) {
  return "cmd.exe /c \"" + std::string(command_line) + "\"";
}

std::string PowerShellScript(std::string_view script) {
  return "$ProgressPreference='SilentlyContinue';" + std::string(script);
}

std::string EncodePowerShell(std::string_view text) {
  std::string units;
  units.reserve(text.size() * 2);
  auto put = [&](uint32_t u) {
    units.push_back(static_cast<char>(u & 0xff));
    units.push_back(static_cast<char>((u >> 8) & 0xff));
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return Base64Encode(units);
}

Command PowerShellCommand(std::string_view script) {
  Command cmd;
  cmd.spec.argv = {"powershell", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                   EncodePowerShell(PowerShellScript(script))};
  cmd.spec.env = localToolEnv();
  HideWindow(cmd);
  return cmd;
}

void KillShellTree(Process* process) {
  if (process == nullptr) return;
  process->Signal(SIGKILL);
}

std::vector<std::string> WindowsKillTreeArgs(int pid) {
  return {"taskkill", "/T", "/F", "/PID", std::to_string(pid)};
}

std::string existingAncestor(std::string_view abs_path) {
  std::string p = CleanPath(abs_path);
  while (true) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    std::string parent = DirName(p);
    if (parent == p) return p;
    p = parent;
  }
}

Result<int64_t> FreeDiskBytes(std::string_view path) {
  std::string abs = AbsPath(path);
  std::string dir = existingAncestor(abs);
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    return Fail(Errorf("reading free space at %s: %w", dir, Error::FromErrno("statvfs", errno)));
  }
  // f_bavail honours the blocks reserved for the superuser, as the user-quota figure does.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

}  // namespace vl::platform
