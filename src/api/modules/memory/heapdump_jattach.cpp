#include "api/modules/memory/heapdump_jattach.h"

#include <chrono>

#include "actions/heapdump.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/audit_log.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/strings.h"
#include "ssh/pool.h"

namespace vl::modules::memory {
namespace {

constexpr size_t kMaxToolBytes = 2'097'152;
constexpr Duration kInstallTimeout = std::chrono::seconds(120);

uint64_t LE(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Runs `command` on the environment with `input` as its standard input.
actions::RunResult runWithInput(const std::shared_ptr<cfgstore::Store>& store,
                                std::string_view command, std::string_view input,
                                const actions::Env& env) {
  actions::RunResult out;
  if (api::core::IsLocalEnv(env)) {
    auto r = RunProcess(ProcessSpec{.argv = {std::string(command)},
                                    .shell = true,
                                    .stdin_data = std::string(input),
                                    .timeout = kInstallTimeout,
                                    .merge_stderr = true});
    if (!r) {
      out.error = r.error();
      return out;
    }
    out.output = r->out;
    if (!r->Success()) out.error = Error(r->StatusText());
    return out;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kInstallTimeout);
  auto r = ssh::RunPooledInput(ctx, api::core::EnvSSHSpec(store, env), command, input);
  cancel();
  out.output = std::move(r.output);
  out.error = std::move(r.error);
  return out;
}

}  // namespace

Result<elfInfo> readELF(std::string_view b) {
  if (b.size() < 64) {
    return Fail(Sprintf("it is %d bytes, which is too small to be a program", b.size()));
  }
  if (b.substr(0, 4) !=
      "\x7f"
      "ELF") {
    return Fail(
        "it is not a Linux executable (no ELF header) — an unpacked binary is wanted here, not "
        "the .tgz or the download page");
  }
  if (b[4] != 2) return Fail("it is a 32-bit binary; the hosts here are 64-bit");
  elfInfo info;
  switch (LE(b, 18, 2)) {
    case 62:
      info.arch = "amd64";
      break;
    case 183:
      info.arch = "arm64";
      break;
    default:
      break;
  }
  const uint64_t entsize = LE(b, 54, 2), count = LE(b, 56, 2), table = LE(b, 32, 8);
  if (entsize >= 4) {
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t at = table + i * entsize;
      if (at > b.size() || b.size() - at < 4) break;
      if (LE(b, at, 4) == 3) {
        info.dynamic = true;
        break;
      }
    }
  }
  return info;
}

std::string NormalizeArch(std::string_view uname) {
  if (uname == "x86_64" || uname == "amd64") return "amd64";
  if (uname == "aarch64" || uname == "arm64") return "arm64";
  return "";
}

Result<std::string> InstallJattachForEnv(const std::shared_ptr<cfgstore::Store>& store,
                                         const actions::Env& env) {
  auto arch_cmd = actions::BuildHostArchCommand(env);
  if (!arch_cmd) return std::unexpected(arch_cmd.error());
  auto uname = api::core::RunEnvCommandTimeout(store, *arch_cmd, kInstallTimeout, env);
  if (!uname.ok()) {
    return Fail(Error::WithCause(
        "could not ask the host its architecture: " + uname.error->message(), *uname.error));
  }
  const std::string answer(TrimSpace(uname.output));
  const std::string arch = NormalizeArch(answer);
  if (arch.empty()) {
    return Fail(Sprintf("the host reports an architecture this panel keeps no jattach for (%q)",
                        api::core::truncateDetail(answer, 40)));
  }
  const std::string local = "tools/jattach-linux-" + arch;
  const std::string host_path = actions::JattachHostPath(env);
  if (!FileExists(local)) {
    return Fail(Sprintf(
        "this panel has no jattach for %s, so it has nothing to install. Put a static build of "
        "jattach for %s at %s in the panel's data directory (the panel then installs it on every "
        "host that needs it and into the container itself), or install it on the host yourself at "
        "/usr/local/bin/jattach or %s: build it from its single C source file "
        "(https://github.com/jattach/jattach), or on Alpine hosts take the distribution's "
        "package",
        arch, arch, local, host_path));
  }
  auto contents = ReadFileLimit(local, kMaxToolBytes + 1);
  if (!contents) {
    return Fail(Error::WithCause(
        Sprintf("could not read %s: %s", local, contents.error().message()), contents.error()));
  }
  if (contents->empty() || contents->size() > kMaxToolBytes) {
    return Fail(Sprintf("%s is %d bytes, which is not a jattach binary", local, contents->size()));
  }
  auto elf = readELF(*contents);
  if (!elf) return Fail(Sprintf("%s is not usable: %s", local, elf.error().message()));
  if (!elf->arch.empty() && elf->arch != arch) {
    return Fail(Sprintf(
        "%s is an %s binary and this host is %s — the file name says one thing and the header "
        "says another",
        local, elf->arch, arch));
  }
  auto cmd = actions::BuildJattachInstallCommand(Sha256Hex(*contents), env);
  if (!cmd) return std::unexpected(cmd.error());
  auto res = runWithInput(store, *cmd, Base64Encode(*contents), env);
  if (res.output.find("VL_NOBASE64") != std::string::npos) {
    return Fail(
        "the host has no base64 to decode the transfer with, so jattach could not be "
        "installed");
  }
  if (res.output.find(actions::kBadChecksumMarker) != std::string::npos) {
    return Fail(
        "the copy of jattach on the host does not match this panel's file, so it was "
        "removed and not run");
  }
  if (!res.ok()) {
    return Fail(Error::WithCause("could not install jattach on the host: " + res.error->message(),
                                 *res.error));
  }
  std::string out = Sprintf("%s (%d bytes, %s)", host_path, contents->size(), arch);
  if (elf->dynamic) {
    out +=
        "; note it is dynamically linked, so it will not run inside a musl/Alpine container — "
        "build it with -static if you hit that";
  }
  return out;
}

}  // namespace vl::modules::memory
