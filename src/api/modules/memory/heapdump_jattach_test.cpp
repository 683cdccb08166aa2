// The attach tool's header check and its installation on this machine, including the refusal
// of a copy that arrived cut.
#include "api/modules/memory/heapdump_jattach.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "actions/heapdump.h"
#include "api/core/config/cfg_testing.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"

namespace vl::modules::memory {
namespace {

using api::core::testutil::TempDir;
using api::core::testutil::WorkDir;

// A 64-bit ELF image of `size` bytes for `machine`, with one program header of `ph_type`.
std::string TinyELF(uint16_t machine, uint32_t ph_type, size_t size = 4096) {
  std::string b(size, '\0');
  b.replace(0, 4,
            "\x7f"
            "ELF");
  b[4] = 2;
  b[18] = static_cast<char>(machine & 0xff);
  b[19] = static_cast<char>(machine >> 8);
  b[32] = 64;  // program header table right after the header
  b[54] = 56;  // entry size
  b[56] = 1;   // one entry
  for (int i = 0; i < 4; ++i) b[64 + i] = static_cast<char>((ph_type >> (8 * i)) & 0xff);
  return b;
}

TEST(ReadELF, Table) {
  struct Case {
    std::string in;
    std::string arch;
    bool dynamic;
    std::string err;
  } cases[] = {
      {TinyELF(62, 1), "amd64", false, ""},
      {TinyELF(183, 3), "arm64", true, ""},
      {TinyELF(243, 1), "", false, ""},
      {std::string(63, 'x'), "", false, "it is 63 bytes, which is too small to be a program"},
      {std::string(100, 'x'), "", false,
       "it is not a Linux executable (no ELF header) — an unpacked binary is wanted here, not "
       "the .tgz or the download page"},
  };
  for (const auto& c : cases) {
    auto r = readELF(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->arch, c.arch);
    EXPECT_EQ(r->dynamic, c.dynamic);
  }
  std::string b32 = TinyELF(62, 1);
  b32[4] = 1;
  EXPECT_EQ(readELF(b32).error().message(), "it is a 32-bit binary; the hosts here are 64-bit");
  EXPECT_EQ(NormalizeArch("x86_64"), "amd64");
  EXPECT_EQ(NormalizeArch("aarch64"), "arm64");
  EXPECT_EQ(NormalizeArch("riscv64"), "");
}

std::string HostArch() {
  utsname u{};
  uname(&u);
  return NormalizeArch(u.machine);
}

TEST(InstallJattach, OnThisMachine) {
  WorkDir wd;
  TempDir root("vl-jattach");
  actions::Env env{.ID = "here", .Type = "linux", .RootPath = root.path() + "/app"};
  const std::string arch = HostArch();
  ASSERT_FALSE(arch.empty());

  auto missing = InstallJattachForEnv(nullptr, env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("this panel has no jattach for " + arch +
                                                    ", so it has nothing to install."));

  ASSERT_TRUE(MkdirAll("tools"));
  const std::string local = "tools/jattach-linux-" + arch;
  ASSERT_TRUE(WriteFile(local, std::string(2'097'153, 'x')));
  EXPECT_EQ(InstallJattachForEnv(nullptr, env).error().message(),
            local + " is 2097153 bytes, which is not a jattach binary");
  ASSERT_TRUE(WriteFile(local, TinyELF(arch == "amd64" ? 183 : 62, 1)));
  EXPECT_TRUE(InstallJattachForEnv(nullptr, env)
                  .error()
                  .message()
                  .find("the file name says one thing and the header says another") !=
              std::string::npos);

  // A tool well above what a command line could carry arrives whole and executable.
  const std::string tool = TinyELF(arch == "amd64" ? 62 : 183, 3, 2'097'152);
  ASSERT_TRUE(WriteFile(local, tool));
  auto done = InstallJattachForEnv(nullptr, env);
  ASSERT_TRUE(done) << done.error().message();
  const std::string host_path = actions::JattachHostPath(env);
  EXPECT_TRUE(
      done->starts_with(host_path + " (2097152 bytes, " + arch + "); note it is dynamically"))
      << *done;
  EXPECT_EQ(*ReadFile(host_path), tool);
  EXPECT_EQ(access(host_path.c_str(), X_OK), 0);
}

TEST(InstallJattach, ACutCopyNeverRuns) {
  TempDir root("vl-jattach");
  actions::Env env{.ID = "here", .Type = "linux", .RootPath = root.path() + "/app"};
  const std::string tool = TinyELF(62, 1, 100000);
  auto cmd = actions::BuildJattachInstallCommand(Sha256Hex(tool), env);
  ASSERT_TRUE(cmd);
  std::string encoded = Base64Encode(tool);
  encoded.resize(encoded.size() / 2);
  auto r = RunProcess(ProcessSpec{.argv = {*cmd}, .shell = true, .stdin_data = encoded});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 8);
  EXPECT_TRUE(r->out.starts_with("VL_BADSUM ")) << r->out;
  const std::string host_path = actions::JattachHostPath(env);
  EXPECT_FALSE(FileExists(host_path));
  EXPECT_FALSE(FileExists(host_path + ".part"));
}

}  // namespace
}  // namespace vl::modules::memory
