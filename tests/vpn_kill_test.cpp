// The OpenVPN the panel starts when the panel is killed: Debian's openvpn dialing a closed port
// on loopback with a saved sign-in. kill -9 of the panel ends the openvpn with it (the child
// guard), and the password file the kill left behind is removed by the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "panel_process.h"

#ifndef VL_PANEL_BINARY
#error VL_PANEL_BINARY must name the panel executable
#endif

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ProcessesWithArg;
using testing::TempDir;

int Call(const testing::PanelProcess& panel, std::string method, std::string_view path,
         std::string body) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = std::move(method);
  req.url = panel.URL(path);
  req.body = std::move(body);
  req.timeout = 30s;
  req.header.Set("Content-Type", "application/json");
  auto r = http::Do(req);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(!r || r->status < 300) << path << ": " << r->body;
  return r ? r->status : 0;
}

std::vector<std::string> PasswordFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".vl-ovpn.txt.vl-secret-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

TEST(VPNKill, AKillDuringAConnectLeavesNothingAfterTheRestart) {
  if (!FileExists("/usr/sbin/openvpn")) GTEST_SKIP() << "openvpn is not installed";
  TempDir data("vl-vpnkill-data"), bin("vl-vpnkill-bin"), conf("vl-vpnkill-conf"),
      tmp("vl-vpnkill-tmp");
  ASSERT_EQ(::symlink("/usr/sbin/openvpn", bin.File("openvpn").c_str()), 0);
  ProcessSpec ca;
  ca.argv = {"openssl",  "req",
             "-x509",    "-newkey",
             "rsa:2048", "-nodes",
             "-days",    "1",
             "-subj",    "/CN=vl-ca",
             "-keyout",  conf.File("ca.key"),
             "-out",     conf.File("ca.pem")};
  auto made = RunProcess(ca);
  ASSERT_TRUE(made && made->Success()) << (made ? made->err : made.error().message());
  // Nothing answers on this port: OpenVPN keeps dialing until it is ended.
  const std::string config = conf.File("openvpn/Lab.ovpn");
  ASSERT_TRUE(MkdirAll(DirName(config)));
  ASSERT_TRUE(WriteFile(config, "client\ndev null\nproto udp\nremote 127.0.0.1 9\nca " +
                                    conf.File("ca.pem") + "\nnobind\nverb 3\n"));
  const std::vector<std::string> env = {"VL_AUTH_DISABLED=1",
                                        "PATH=" + bin.path() + ":/usr/bin:/bin",
                                        "XDG_CONFIG_HOME=" + conf.path(), "TMPDIR=" + tmp.path()};
  {
    testing::PanelProcess panel(VL_PANEL_BINARY, env, nullptr, 120s, data.path());
    ASSERT_EQ(Call(panel, "PUT", "/api/vpn/credentials",
                   R"({"client":"openvpn","profile":"Lab","username":"ann","password":"pw"})"),
              200);
    ASSERT_EQ(Call(panel, "POST", "/api/vpn/connect", R"({"client":"openvpn","profile":"Lab"})"),
              202);
    ASSERT_TRUE(Eventually([&] { return !ProcessesWithArg(config).empty(); })) << panel.Output();
    ASSERT_EQ(PasswordFiles(tmp.path()).size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(PasswordFiles(tmp.path())[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(::kill(panel.pid(), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return !panel.running(); }));
  }
  // The openvpn went with the panel; its password file stayed, as a kill leaves it.
  EXPECT_TRUE(Eventually([&] { return ProcessesWithArg(config).empty(); }));
  EXPECT_EQ(PasswordFiles(tmp.path()).size(), 1u);

  testing::PanelProcess again(VL_PANEL_BINARY, env, nullptr, 120s, data.path());
  EXPECT_TRUE(PasswordFiles(tmp.path()).empty());
  EXPECT_TRUE(ProcessesWithArg(config).empty());
}

}  // namespace
}  // namespace vl
