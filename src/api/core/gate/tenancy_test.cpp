#include "api/core/gate/tenancy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "audit/log.h"
#include "base/json/json.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::api::core {
namespace {

using testing::AuditCapture;
using testing::GateScope;

using vl::testing::ScopedEnv;
using vl::testing::TempDir;

actions::Env EnvAt(std::string host, std::string type = "linux") {
  actions::Env e;
  e.ID = "e1";
  e.Host = std::move(host);
  e.Type = std::move(type);
  return e;
}

TEST(HostTarget, WorkspacesStayOffThePanelHost) {
  GateScope scope;
  ScopedEnv egress("VL_ALLOW_INTERNAL_EGRESS", nullptr);
  const std::string panel = "environments cannot target the panel host in workspace mode";
  EXPECT_EQ(HostTargetError(EnvAt("localhost")), "");  // single-host: anything goes

  SetSaaSMode(true);
  for (std::string host :
       {" LOCALHOST ", "", "[::1]", "127.0.0.5", "0:0:0:0:0:0:0:1", "[::]", "0.0.0.0"}) {
    EXPECT_EQ(HostTargetError(EnvAt(host)), panel) << host;
  }
  EXPECT_EQ(HostTargetError(EnvAt("10.1.2.3")), "");
  EXPECT_EQ(HostTargetError(EnvAt("win.example.com", "windows")),
            "Windows environments are not available in workspace mode; use an SSH (linux/docker) "
            "environment");
  {
    ScopedEnv upper("VL_ALLOW_INTERNAL_EGRESS", "TRUE");
    EXPECT_EQ(HostTargetError(EnvAt("localhost")), panel);
  }
  ScopedEnv lifted("VL_ALLOW_INTERNAL_EGRESS", "true");
  EXPECT_EQ(HostTargetError(EnvAt("localhost")), "");
}

TEST(HostTarget, RefusalsAreAuditedWithTheHostCut) {
  GateScope scope;
  ScopedEnv egress("VL_ALLOW_INTERNAL_EGRESS", nullptr);
  AuditCapture capture;
  SetSaaSMode(true);
  auto r = http::NewRequest("POST", "/api/actions/run");
  RequestWithTenant(*r, Tenant{"t1", "acme", "/data/t1"});
  std::string host = std::string(141, ' ') + "localhost";  // 150 bytes, refused once trimmed
  http::Recorder w;
  EXPECT_FALSE(GuardHostTarget(w, *r, EnvAt(host)));
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body,
            "{\"error\":\"environments cannot target the panel host in workspace mode\"}\n");
  auto entries = capture.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail,
            "environments cannot target the panel host in workspace mode (host: " +
                host.substr(0, 100) + "\xe2\x80\xa6[truncated])");
  EXPECT_EQ(entries[0].Tenant, "acme");
  EXPECT_EQ(entries[0].Target, "/api/actions/run");
  EXPECT_EQ(entries[0].Remote, "192.0.2.1");
}

TEST(DialPolicy, InternalAddressesAreRefusedInWorkspaceMode) {
  GateScope scope;
  ScopedEnv egress("VL_ALLOW_INTERNAL_EGRESS", nullptr);
  EXPECT_TRUE(SaasDialControl("tcp4", "10.0.0.1:22", -1));
  SetSaaSMode(true);
  for (std::string addr : {"100.64.0.1:22", "100.127.255.255:22", "169.254.1.1:22", "[fe80::1]:22",
                           "[::ffff:10.0.0.1]:22", "127.0.0.1:22", "[ff02::1]:22", "[ff01::1]:22",
                           "224.0.0.5:22", "0.0.0.0:22", "no-port", "name.example:22"}) {
    auto r = SaasDialControl("tcp", addr, -1);
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().message(), "this address is not reachable from workspace mode");
  }
  for (std::string addr :
       {"100.128.0.1:22", "203.0.113.10:443", "[2001:db8::1]:22", "224.0.1.1:22"}) {
    EXPECT_TRUE(SaasDialControl("tcp", addr, -1)) << addr;
  }
}

TEST(DesktopGate, SwitchesModesAndCallers) {
  GateScope scope;
  const DesktopGate forwards{"VL_PORTFORWARD", "port forwarding", "not here; set VL_PORTFORWARD=1"};
  auto local = http::NewRequest("GET", "/");
  local->remote_addr = "127.0.0.1:4000";
  auto remote = http::NewRequest("GET", "/");
  remote->remote_addr = "203.0.113.9:4000";
  {
    ScopedEnv v("VL_PORTFORWARD", nullptr);
    EXPECT_TRUE(forwards.Available(*remote));  // desktop
    SetSaaSMode(true);
    EXPECT_EQ(forwards.Unavailable(*remote), "not here; set VL_PORTFORWARD=1");
    EXPECT_EQ(forwards.Unavailable(*local),
              "not here; set VL_PORTFORWARD=1");  // not loopback-bound
    InitLoopbackBound(true);
    EXPECT_TRUE(forwards.Available(*local));
    EXPECT_FALSE(forwards.Available(*remote));
  }
  {
    ScopedEnv v("VL_PORTFORWARD", " Yes ");
    EXPECT_TRUE(forwards.Available(*remote));
  }
  {
    ScopedEnv v("VL_PORTFORWARD", "0");
    SetSaaSMode(false);
    EXPECT_EQ(forwards.Unavailable(*local),
              "port forwarding is switched off on this install (VL_PORTFORWARD=0)");
  }
  ScopedEnv v("VL_PORTFORWARD", "maybe");
  EXPECT_EQ(GateOverride("VL_PORTFORWARD"), 0);
}

TEST(AuditLog, CompletesEntriesFromTheRequest) {
  GateScope scope;
  AuditCapture capture;
  auto r = http::NewRequest("POST", "/api/x");
  r->remote_addr = "198.51.100.7:5555";
  audit::Entry e;
  e.Action = "action.restart";
  e.Tenant = "spoofed";
  e.Remote = "spoofed";
  AuditLog(*r, e);
  RequestWithTenant(*r, Tenant{"t9", "beta", ""});
  AuditLog(*r, e);
  auto entries = capture.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Tenant, "spoofed");  // no workspace on the request: the caller's value
  EXPECT_EQ(entries[0].Remote, "198.51.100.7");
  EXPECT_EQ(entries[1].Tenant, "beta");
  EXPECT_EQ(
      json::Marshal(entries[1]),
      R"({"time":"","tenant":"beta","user":"","action":"action.restart","result":"","remote":"198.51.100.7"})");
}

TEST(AuditTail, EachWorkspaceSeesItsOwnEntries) {
  GateScope scope;
  TempDir tmp("vl-tail");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(audit::Init(dir + "/audit.log"));
  for (const char* tenant : {"", "acme", "beta", "acme"}) {
    audit::Entry e;
    e.Tenant = tenant;
    e.User = "u";
    e.Action = "action.restart";
    audit::Log(e);
  }
  auto desk = http::NewRequest("GET", "/api/audit");
  EXPECT_EQ(AuditTail(*desk, 10).size(), 4u);  // the desktop sees everything
  SetSaaSMode(true);
  EXPECT_TRUE(AuditTail(*desk, 10).empty());
  RequestWithTenant(*desk, Tenant{"t1", "acme", ""});
  auto acme = AuditTail(*desk, 10);
  ASSERT_EQ(acme.size(), 2u);
  EXPECT_EQ(acme[1].Tenant, "acme");
  auto unnamed = http::NewRequest("GET", "/api/audit");
  RequestWithTenant(*unnamed, Tenant{"t3", "", ""});
  EXPECT_TRUE(AuditTail(*unnamed, 10).empty());
  ASSERT_TRUE(audit::Init(""));
}

}  // namespace
}  // namespace vl::api::core
