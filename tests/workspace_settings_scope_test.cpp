// Workspace mode of the whole program, against a throwaway PostgreSQL cluster: a settings import
// and a settings clone give each environment they bring the host check of a saved one, so none
// that points at the panel's host (the control plane's database among its loopback services) is
// written, and nothing the workspace runs or tunnels afterwards connects there; nor does an
// environment whose host spells the panel's host in a form the save check does not parse. The
// machine's own interface address is the panel's host too, for every client of a workspace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/net.h"
#include "base/process.h"
#include "base/testing/hosts_file.h"
#include "base/testing/net_fixture.h"
#include "base/testing/temp_dir.h"
#include "controlplane/cipher.h"
#include "controlplane/store.h"
#include "controlplane/tenant_config.h"
#include "counting_listener.h"
#include "panel_run.h"
#include "pg/pg_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

const std::string kKey = Base64Encode(std::string(32, 'm'));

// A loopback port that listens and never accepts: a connection made to it waits in the backlog,
// where Connected finds it.
class Backlog {
 public:
  Backlog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Backlog() {
    if (fd_ >= 0) ::close(fd_);
  }
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;
  int port() const { return port_; }
  // Whether anyone connected (the first waiting connection is taken and closed).
  bool Connected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class WorkspaceSettingsScope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = pg::testing::Cluster::Start();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(cluster_);
    auto dsn = cluster_->NewDatabase();
    ASSERT_TRUE(dsn) << dsn.error().message();
    dsn_ = *dsn + " sslmode=disable";
  }

  // Runs the panel (a request carrying "X-Test-Tenant: <id>" acts as that workspace's admin,
  // "admin@<id>"), hands `during` its base URL, stops it.
  vl::testing::PanelRun Serve(const std::function<void(const std::string& base)>& during) {
    ProcessSpec spec;
    spec.argv = {VL_WORKSPACE_PANEL_BINARY, "-addr", "127.0.0.1:0"};
    spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                    "VL_MODE=",
                    "VL_NO_BROWSER=1",
                    "VL_DATA_DIR=" + data_.path(),
                    "VL_ADDR=",
                    "SMTP_HOST=",
                    "CONTROL_PLANE_DSN=" + dsn_,
                    "VL_MASTER_KEY=" + kKey,
                    "VL_AUTO_MIGRATE=",
                    "VL_ALLOW_INTERNAL_EGRESS=",
                    "VL_TEST_ACCOUNT_HOOK=1"};
    spec.merge_stderr = true;
    spec.timeout = 120s;
    auto run = vl::testing::RunPanel(spec, during);
    EXPECT_TRUE(run.started) << run.out;
    return run;
  }

  static http::ClientResponse Call(const std::string& base, const std::string& method,
                                   const std::string& path, const std::string& tenant,
                                   const std::string& body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = base + path;
    req.body = body;
    req.header.Set("X-Test-Tenant", tenant);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Origin", base);
    req.timeout = 30s;
    auto r = http::Do(req);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? *r : http::ClientResponse{};
  }

  // "entry: reason" of each member of an answer's leftOut.
  // Starts the panel once so that it migrates the control plane, then opens the control plane's
  // store (store_) beside it.
  void OpenStore() {
    auto migrated = Serve(nullptr);
    ASSERT_EQ(migrated.code, 0) << migrated.out;
    auto cipher = *controlplane::NewCipher(std::string(32, 'm'));
    auto store = controlplane::Store::Open(Context::Background(), dsn_, cipher);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  static std::vector<std::string> LeftOut(const http::ClientResponse& r) {
    std::vector<std::string> out;
    auto v = json::Parse(r.body);
    const json::Value* l = v ? json::Get(*v, "leftOut") : nullptr;
    if (l == nullptr || !l->is_array()) return out;
    for (const auto& e : l->get_array()) {
      out.push_back(json::GetString(e, "entry") + ": " + json::GetString(e, "reason"));
    }
    return out;
  }

  static std::unique_ptr<pg::testing::Cluster> cluster_;
  std::string dsn_;
  std::unique_ptr<controlplane::Store> store_;
  vl::testing::TempDir data_{"vl-ws-scope"};
};
std::unique_ptr<pg::testing::Cluster> WorkspaceSettingsScope::cluster_;

TEST_F(WorkspaceSettingsScope, ImportsAndClonesReachNoLoopbackService) {
  ASSERT_NO_FATAL_FAILURE(OpenStore());
  auto ctx = Context::Background();
  auto a = store_->SignUp(ctx, "A", "a@x.org", "correct horse battery");
  auto b = store_->SignUp(ctx, "B", "b@x.org", "correct horse battery");
  ASSERT_TRUE(a && b);
  const std::string ta = a->tenant.ID, tb = b->tenant.ID;

  // Every form of the panel's host, at the control plane's database and at a port that tells
  // whether anything connected; one environment elsewhere.
  Backlog guard;
  ASSERT_NE(guard.port(), 0);
  const int db = cluster_->port();
  const std::string entries = Sprintf(
      R"([{"id": "cp", "host": "127.0.0.1", "port": %d, "type": "linux"},
          {"id": "guard", "host": "127.0.0.1", "port": %d, "type": "linux"},
          {"id": "named", "host": "localhost", "port": %d, "type": "linux"},
          {"id": "six", "host": "[::1]", "port": %d, "type": "docker"},
          {"id": "any", "host": "0.0.0.0", "port": %d, "type": "linux"},
          {"id": "loop", "host": "127.0.0.53", "port": %d, "type": "linux"},
          {"id": "web", "host": "10.0.0.5", "type": "linux"}])",
      db, guard.port(), guard.port(), db, guard.port(), guard.port());
  const std::string why = "environments cannot target the panel host in workspace mode";
  const std::vector<std::string> kept_out = {"cp: " + why,  "guard: " + why, "named: " + why,
                                             "six: " + why, "any: " + why,   "loop: " + why};
  // The other workspace holds them as if saved before the check: its owner shares them.
  ASSERT_TRUE(
      controlplane::TenantConfig(store_.get(), tb)->Write(ctx, "environments.json", entries));

  auto tries = [&](const std::string& base, const std::string& tenant) {
    for (const std::string id : {"cp", "guard", "named", "six", "any", "loop"}) {
      auto status = Call(base, "GET", "/api/services/status?target=web&envId=" + id, tenant);
      EXPECT_EQ(status.status / 100, 4) << id << ": " << status.body;
      EXPECT_NE(status.body.find("unknown environment: " + id), std::string::npos) << status.body;
      auto run = Call(base, "POST", "/api/custom-actions/run", tenant,
                      Sprintf(R"({"id": "uptime-and-load", "envId": %q})", id));
      EXPECT_EQ(run.status / 100, 4) << id << ": " << run.body;
      // Nor does a tunnel through one of them.
      auto tunnel = Call(base, "POST", "/api/debug/tunnels", tenant,
                         Sprintf(R"({"envId": %q, "target": "127.0.0.1:%d"})", id, db));
      EXPECT_EQ(tunnel.status / 100, 4) << id << ": " << tunnel.body;
      auto session = Call(base, "POST", "/api/dbclient/sessions", tenant,
                          Sprintf(R"({"type": "postgres", "via": %q,)"
                                  R"( "dsn": "postgres://postgres@127.0.0.1:%d/postgres"})",
                                  id, db));
      EXPECT_EQ(session.status / 100, 4) << id << ": " << session.body;
    }
    // A database session straight at the control plane's database or the guard's port is not
    // dialled from a workspace either.
    for (int port : {db, guard.port()}) {
      auto session = Call(base, "POST", "/api/dbclient/sessions", tenant,
                          Sprintf(R"({"type": "postgres",)"
                                  R"( "dsn": "postgres://postgres@127.0.0.1:%d/postgres"})",
                                  port));
      EXPECT_EQ(session.status / 100, 4) << port << ": " << session.body;
    }
  };

  auto run = Serve([&](const std::string& base) {
    // An import.
    auto imported = Call(base, "POST", "/api/settings/import", ta,
                         R"({"documents": {"environments.json": )" + entries + "}}");
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(LeftOut(imported), kept_out);
    tries(base, ta);

    // A clone from the other workspace, into a workspace with no environments yet.
    ASSERT_TRUE(
        controlplane::TenantConfig(store_.get(), ta)->Write(ctx, "environments.json", "[]"));
    auto asked = Call(base, "POST", "/api/settings/clone/request", ta,
                      Sprintf(R"({"email": %q})", "admin@" + tb));
    ASSERT_EQ(asked.status, 202) << asked.body;
    auto listed = Call(base, "GET", "/api/settings/clone/requests", tb);
    auto incoming = json::Parse(listed.body);
    ASSERT_TRUE(incoming) << listed.body;
    const auto& requests = json::Get(*incoming, "incoming")->as_array();
    ASSERT_EQ(requests.size(), 1u) << listed.body;
    const std::string id = json::GetString(requests[0], "id");
    auto approved = Call(base, "POST", "/api/settings/clone/approve", tb,
                         Sprintf(R"({"id": %q, "documents": ["environments.json"]})", id));
    ASSERT_EQ(approved.status, 200) << approved.body;
    auto applied =
        Call(base, "POST", "/api/settings/clone/apply", ta, Sprintf(R"({"id": %q})", id));
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(LeftOut(applied), kept_out);
    tries(base, ta);
  });
  EXPECT_EQ(run.code, 0) << run.out;

  auto written = controlplane::TenantConfig(store_.get(), ta)->Read(ctx, "environments.json");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*json::Parse(*written),
            *json::Parse(R"([{"id": "web", "host": "10.0.0.5", "type": "linux"}])"));
  EXPECT_FALSE(guard.Connected());
}

// The dial control holds at the SSH dialer and judges the address dialled, whatever the host's
// spelling: environments a workspace holds (as if saved before the save check knew these forms)
// at short and numeric loopback forms, a name the hosts file maps to loopback, the machine's own
// address and a private IPv6 address, with a listener on each and one form at the control
// plane's own port, reach none of them through the connection test, a database session, a port
// forward, a debug tunnel or a monitoring probe.
TEST_F(WorkspaceSettingsScope, NoSpellingOfThePanelHostIsDialled) {
  ASSERT_NO_FATAL_FAILURE(OpenStore());
  auto ctx = Context::Background();
  auto a = store_->SignUp(ctx, "A", "a@x.org", "correct horse battery");
  ASSERT_TRUE(a);
  const std::string ta = a->tenant.ID;

  auto loop = vl::testing::EchoServer::Start();
  ASSERT_TRUE(loop) << loop.error().message();
  struct Form {
    std::string id, host;
    int port;
    vl::testing::EchoServer* listener;  // nullptr: nothing of this machine listens there
  };
  const int lp = (*loop)->port();
  std::vector<Form> forms = {
      {"short", "127.1", lp, loop->get()},    {"number", "2130706433", lp, loop->get()},
      {"hex", "0x7f000001", lp, loop->get()}, {"octal", "0177.0.0.1", lp, loop->get()},
      {"zero", "0", lp, loop->get()},         {"cp", "127.1", cluster_->port(), nullptr},
      {"private6", "[fd00::2]", 22, nullptr},
  };
  std::vector<std::unique_ptr<vl::testing::EchoServer>> others;
  for (const auto& [address, name] : vl::testing::HostsFileLoopbackNames()) {
    auto named = vl::testing::EchoServer::StartOn(address);
    if (!named) continue;
    others.push_back(std::move(*named));
    forms.push_back({"named", name, others.back()->port(), others.back().get()});
    break;
  }
  for (const IP& ip : InterfaceAddrs()) {
    if (!ip.Is4() || ip.IsLoopback()) continue;
    auto own = vl::testing::EchoServer::StartOn(ip.String());
    ASSERT_TRUE(own) << own.error().message();
    others.push_back(std::move(*own));
    forms.push_back({"own", ip.String(), others.back()->port(), others.back().get()});
    break;
  }
  json::Array entries;
  for (const Form& f : forms) {
    entries.push_back(json::Object{
        {"id", f.id}, {"host", f.host}, {"port", f.port}, {"type", "linux"}, {"password", "pw"}});
  }
  ASSERT_TRUE(controlplane::TenantConfig(store_.get(), ta)
                  ->Write(ctx, "environments.json", json::Write(json::Value(entries))));

  auto run = Serve([&](const std::string& base) {
    for (const Form& f : forms) {
      SCOPED_TRACE(f.id + ": " + f.host);
      auto tested =
          Call(base, "POST", "/api/environments/test", ta, Sprintf(R"({"envId": %q})", f.id));
      auto verdict = json::Parse(tested.body);
      EXPECT_FALSE(tested.status == 200 && verdict && json::Get(*verdict, "ok") != nullptr &&
                   json::Get(*verdict, "ok")->is_bool() && json::Get(*verdict, "ok")->get_bool())
          << tested.body;
      auto session = Call(base, "POST", "/api/dbclient/sessions", ta,
                          Sprintf(R"({"type": "postgres", "via": %q,)"
                                  R"( "dsn": "postgres://postgres@db.internal:5432/postgres"})",
                                  f.id));
      EXPECT_EQ(session.status / 100, 4) << session.body;
      auto forward = Call(base, "POST", "/api/portforwards", ta,
                          Sprintf(R"({"envId": %q, "service": "web", "port": 80})", f.id));
      EXPECT_NE(forward.status / 100, 2) << forward.body;
      auto tunnel = Call(base, "POST", "/api/debug/tunnels", ta,
                         Sprintf(R"({"envId": %q, "target": "db.internal:5432"})", f.id));
      EXPECT_NE(tunnel.status / 100, 2) << tunnel.body;
      auto probe = Call(base, "POST", "/api/monitor/probe", ta,
                        Sprintf(R"({"url": "http://db.internal/health", "env": %q})", f.id));
      auto probed = json::Parse(probe.body);
      EXPECT_FALSE(probe.status == 200 && probed && json::Get(*probed, "ok") != nullptr &&
                   json::Get(*probed, "ok")->is_bool() && json::Get(*probed, "ok")->get_bool())
          << probe.body;
    }
  });
  EXPECT_EQ(run.code, 0) << run.out;
  for (const Form& f : forms) {
    if (f.listener) {
      EXPECT_EQ(f.listener->accepted(), 0) << f.id << ": " << f.host;
    }
  }
}

// The panel host's own interface address counts as the panel host in workspace mode: the API
// client's send, the monitor's probe and a briefing watch aimed at it are refused, and the
// listener there sees no connection.
TEST_F(WorkspaceSettingsScope, TheMachinesOwnAddressIsNoWorkspaceDestination) {
  const std::string own = vl::testing::OwnInterfaceIPv4();
  if (own.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  ASSERT_NO_FATAL_FAILURE(OpenStore());
  auto ctx = Context::Background();
  auto a = store_->SignUp(ctx, "A", "a@x.org", "correct horse battery");
  ASSERT_TRUE(a);
  const std::string ta = a->tenant.ID;

  auto listener = vl::testing::EchoServer::StartOn(own);
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string url = Sprintf("http://%s:%d", own, (*listener)->port());

  const std::string refused = "this address is not reachable from workspace mode";
  auto run = Serve([&](const std::string& base) {
    auto sent = Call(base, "POST", "/api/http/request", ta,
                     json::Write(json::Object{{"method", "GET"}, {"url", url + "/secret"}}));
    EXPECT_NE(sent.status / 100, 2) << sent.body;
    EXPECT_NE(sent.body.find(refused), std::string::npos) << sent.body;

    auto probe = Call(base, "POST", "/api/monitor/probe", ta,
                      json::Write(json::Object{{"url", url + "/health"}}));
    auto probed = json::Parse(probe.body);
    ASSERT_TRUE(probed) << probe.body;
    const json::Value* ok = json::Get(*probed, "ok");
    EXPECT_TRUE(ok != nullptr && ok->is_bool() && !ok->get_bool()) << probe.body;
    EXPECT_NE(json::GetString(*probed, "error").find(refused), std::string::npos) << probe.body;

    // A watch may be saved (its address is not this machine's by its spelling alone), but its
    // fetch is refused at the address dialled and it shows no value.
    auto saved =
        Call(base, "POST", "/api/briefing/config", ta,
             Sprintf(R"j({"watches": [{"name": "price", "url": %q, "regex": "price (\\d+)"}]})j",
                     url + "/price"));
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto brief = Call(base, "GET", "/api/briefing?force=1", ta);
    ASSERT_EQ(brief.status, 200) << brief.body;
    auto v = json::Parse(brief.body);
    ASSERT_TRUE(v) << brief.body;
    const json::Value* watches = json::Get(*v, "watches");
    ASSERT_TRUE(watches != nullptr && watches->is_array()) << brief.body;
    ASSERT_EQ(watches->get_array().size(), 1u) << brief.body;
    const auto& w = watches->get_array()[0];
    EXPECT_EQ(json::GetString(w, "value"), "") << brief.body;
    EXPECT_EQ(json::GetString(w, "error"), refused) << brief.body;
  });
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ((*listener)->accepted(), 0) << url;
}

}  // namespace
}  // namespace vl
