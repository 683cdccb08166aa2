// Workspace mode of the whole program: the panel started as a process against a throwaway
// PostgreSQL cluster (one per test program, a database per test).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "controlplane/cipher.h"
#include "controlplane/store.h"
#include "panel_run.h"
#include "pg/pg_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

const std::string kKey = Base64Encode(std::string(32, 'm'));
constexpr const char* kAllVersions =
    "0001_control_plane, 0002_tenant_config, 0003_api_tokens, 0004_user_profile, "
    "0005_webauthn_credentials, 0006_user_username, 0007_clone_requests, 0009_memberships, "
    "0010_invitations, 0011_membership_removed, 0012_membership_env_roles, "
    "0013_invitation_delivery";

using vl::testing::PanelRun;

class Workspace : public ::testing::Test {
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

  ProcessSpec Spec(const vl::testing::TempDir& data, std::vector<std::string> env) {
    ProcessSpec spec;
    spec.argv = {VL_WORKSPACE_PANEL_BINARY, "-addr", "127.0.0.1:0"};
    spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                    "VL_MODE=",
                    "VL_NO_BROWSER=1",
                    "VL_DATA_DIR=" + data.path(),
                    "VL_ADDR=",
                    "SMTP_HOST=",
                    "CONTROL_PLANE_DSN=" + dsn_,
                    "VL_MASTER_KEY=" + kKey,
                    "VL_AUTO_MIGRATE=",
                    "VL_TEST_ACCOUNT_HOOK=1"};
    spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
    spec.merge_stderr = true;
    spec.timeout = 90s;
    return spec;
  }

  // Starts the panel, waits until it answers, runs `during` with its base URL, stops it.
  PanelRun Serve(const vl::testing::TempDir& data, std::vector<std::string> env = {},
                 const std::function<void(const std::string& base)>& during = nullptr) {
    auto run = vl::testing::RunPanel(Spec(data, std::move(env)), during);
    EXPECT_TRUE(run.started) << run.out;
    return run;
  }

  std::unique_ptr<pg::Pool> Pool() {
    auto p = pg::Pool::New(dsn_);
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }

  static std::unique_ptr<pg::testing::Cluster> cluster_;
  std::string dsn_;
};
std::unique_ptr<pg::testing::Cluster> Workspace::cluster_;

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Workspace, FirstStartMigratesAndARestartDoesNot) {
  vl::testing::TempDir data("vl-ws");
  bool answered = false;
  auto first = Serve(data, {}, [&](const std::string& base) { answered = !base.empty(); });
  EXPECT_TRUE(answered) << first.out;
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_NE(first.out.find("Control plane: applied 12 migration(s) in "), std::string::npos)
      << first.out;
  // The time taken, rounded to the millisecond and written as a duration ("850ms", "1.204s").
  const std::string mark = "Control plane: applied 12 migration(s) in ";
  size_t at = first.out.find(mark);
  ASSERT_NE(at, std::string::npos) << first.out;
  std::string line = first.out.substr(at + mark.size());
  line = line.substr(0, line.find('\n'));
  size_t colon = line.find(": ");
  ASSERT_NE(colon, std::string::npos) << line;
  std::string took = line.substr(0, colon);
  EXPECT_EQ(line.substr(colon + 2), kAllVersions);
  bool ms = took.ends_with("ms") && took.size() <= 5 && IsDigits(took.substr(0, took.size() - 2));
  auto dot = took.find('.');
  bool secs =
      !ms && took.ends_with("s") &&
      (dot == std::string::npos ? IsDigits(took.substr(0, took.size() - 1))
                                : IsDigits(took.substr(0, dot)) && took.size() - dot - 2 <= 3 &&
                                      IsDigits(took.substr(dot + 1, took.size() - dot - 2)));
  EXPECT_TRUE(ms || secs) << took;
  EXPECT_NE(first.out.find("Control plane: SMTP_HOST not set — verification links go to "
                           "logs/mail-links.log, not to email"),
            std::string::npos);
  auto again = Serve(data);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(again.out.find("Control plane: applied"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(" starting on http"), std::string::npos) << again.out;
}

TEST_F(Workspace, TwoPanelsStartedTogetherApplyEachFileOnce) {
  vl::testing::TempDir a("vl-ws-a"), b("vl-ws-b");
  PanelRun ra, rb;
  std::thread ta([&] { ra = Serve(a); });
  std::thread tb([&] { rb = Serve(b); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra.code, 0) << ra.out;
  EXPECT_EQ(rb.code, 0) << rb.out;
  EXPECT_EQ(CountOf(ra.out + rb.out, "Control plane: applied 12 migration(s)"), 1u)
      << ra.out << rb.out;
  EXPECT_EQ(CountOf(ra.out + rb.out, "Control plane: applied"), 1u);
  auto rows = Pool()->Query(Context::Background(), "SELECT count(*) FROM schema_migrations");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Int(0), 12);
}

TEST_F(Workspace, SkippedMigrationOnAnEmptyDatabaseStops) {
  vl::testing::TempDir data("vl-ws");
  auto r = Serve(data, {"VL_AUTO_MIGRATE=false"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find(std::string("control plane: database schema is out of date; pending: ") +
                       kAllVersions),
            std::string::npos)
      << r.out;
  // Capitals do not count: FALSE still migrates.
  auto caps = Serve(data, {"VL_AUTO_MIGRATE=FALSE"});
  EXPECT_EQ(caps.code, 0) << caps.out;
  EXPECT_NE(caps.out.find("Control plane: applied 12 migration(s)"), std::string::npos);
}

TEST_F(Workspace, OneConnectionPoolStarts) {
  vl::testing::TempDir data("vl-ws");
  bool answered = false;
  auto r = Serve(data, {"CONTROL_PLANE_DSN=" + dsn_ + " pool_max_conns=1"},
                 [&](const std::string& base) { answered = !base.empty(); });
  EXPECT_TRUE(answered) << r.out;
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Control plane: applied 12 migration(s)"), std::string::npos) << r.out;
}

// Workspace mode serves workspace accounts only: the note that every request acts as the local
// admin belongs to single-host mode.
TEST_F(Workspace, TheLocalAdminNoteIsForSingleHostModeOnly) {
  const std::string note =
      "NOTE: authentication is disabled (no users in config/users.json). All requests act as the "
      "local admin. Create users with: velmora -adduser <name> -role <role>";
  vl::testing::TempDir data("vl-ws"), single("vl-ws");
  auto workspace = Serve(data);
  EXPECT_EQ(workspace.code, 0) << workspace.out;
  EXPECT_NE(workspace.out.find("Control plane: applied 12 migration(s)"), std::string::npos)
      << workspace.out;
  EXPECT_EQ(workspace.out.find("NOTE: authentication is disabled"), std::string::npos)
      << workspace.out;
  auto offline = Serve(single, {"VL_MODE=offline"});
  EXPECT_EQ(offline.code, 0) << offline.out;
  EXPECT_NE(offline.out.find(note), std::string::npos) << offline.out;
}

TEST_F(Workspace, StartUpRefusalsWordForWord) {
  vl::testing::TempDir data("vl-ws");
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{"CONTROL_PLANE_DSN=  "},
       "control plane: CONTROL_PLANE_DSN is not set.\n"
       "  The panel runs in workspace (SaaS) mode by default, which needs a Postgres database:\n"
       "    CONTROL_PLANE_DSN=postgres://user:password@db-host:5432/velmora?sslmode=verify-full\n"
       "    VL_MASTER_KEY=$(openssl rand -base64 32)\n"
       "  For a single-team self-hosted install with no database, ask for it explicitly:\n"
       "    VL_MODE=offline\n"},
      {{"VL_MASTER_KEY="},
       "control plane: VL_MASTER_KEY is not set (generate one with: openssl rand -base64 32)\n"},
      {{"VL_MASTER_KEY=" + kKey + " "},
       "control plane: VL_MASTER_KEY: must decode (base64 or hex) to exactly 32 bytes\n"},
      {{"VL_MODE=managed"}, "control plane: VL_MODE=managed is not a mode"},
      {{"VL_MODE=self_hosted"},
       "control plane: unknown VL_MODE \"self_hosted\" (want \"saas\", \"offline\" or "
       "\"managed\")\n"},
  };
  for (const auto& c : cases) {
    auto r = Serve(data, c.env);
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
}

TEST_F(Workspace, SSLModeWarnings) {
  vl::testing::TempDir data("vl-ws");
  const std::string disable =
      "WARNING: CONTROL_PLANE_DSN uses sslmode=disable — credentials cross the network in "
      "cleartext. Use sslmode=verify-full.";
  const std::string unset =
      "WARNING: CONTROL_PLANE_DSN does not set sslmode. Set sslmode=verify-full for a remote "
      "database.";
  std::string plain = dsn_.substr(0, dsn_.size() - std::string(" sslmode=disable").size());
  struct Case {
    std::string dsn;
    bool want_disable, want_unset;
  } cases[] = {
      {plain + " SSLMODE=DISABLE", true, false},
      {plain, false, true},
      {plain + " sslmode=prefer", false, false},
  };
  for (const auto& c : cases) {
    auto r = Serve(data, {"CONTROL_PLANE_DSN=" + c.dsn});
    EXPECT_EQ(r.out.find(disable) != std::string::npos, c.want_disable) << c.dsn << r.out;
    EXPECT_EQ(r.out.find(unset) != std::string::npos, c.want_unset) << c.dsn << r.out;
  }
}

// Documents written through module routes land in the workspace's own rows, sealed where they
// hold credentials.
TEST_F(Workspace, ModuleRoutesWriteSealedDocumentsPerWorkspace) {
  vl::testing::TempDir data("vl-ws");
  auto migrate = Serve(data);
  ASSERT_EQ(migrate.code, 0) << migrate.out;
  auto ctx = Context::Background();
  auto cipher = *controlplane::NewCipher(std::string(32, 'm'));
  auto store = controlplane::Store::Open(ctx, dsn_, cipher);
  ASSERT_TRUE(store) << store.error().message();
  auto a = (*store)->SignUp(ctx, "A", "a@x.org", "correct horse battery");
  auto b = (*store)->SignUp(ctx, "B", "b@x.org", "correct horse battery");
  ASSERT_TRUE(a && b);
  std::string ta = a->tenant.ID, tb = b->tenant.ID;

  auto call = [](const std::string& base, const std::string& method, const std::string& path,
                 const std::string& tenant, const std::string& body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = base + path;
    req.body = body;
    req.header.Set("X-Test-Tenant", tenant);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Origin", base);
    auto r = http::Do(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : http::ClientResponse{};
  };
  std::string env_doc = R"([{"id": "web", "name": "Web", "type": "linux", "host": "10.0.0.5"}])";
  auto run = Serve(data, {}, [&](const std::string& base) {
    auto cred = call(base, "POST", "/api/environments/credential", ta,
                     R"({"envId": "web", "username": "deploy", "password": "pa55-word-plain"})");
    EXPECT_EQ(cred.status, 200) << cred.body;
    auto brief = call(base, "POST", "/api/briefing/config", ta,
                      R"({"weather": {"apiKey": "weather-key-plain"}})");
    EXPECT_EQ(brief.status / 100, 2) << brief.body;
    auto envs = call(base, "POST", "/api/environments", ta, env_doc);
    EXPECT_EQ(envs.status / 100, 2) << envs.body;
    // The other workspace sees none of it.
    auto other = call(base, "GET", "/api/environments/credential", tb);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "{\"saved\":{},\"usernames\":{}}\n");
    auto mine = call(base, "GET", "/api/environments/credential", ta);
    EXPECT_EQ(mine.body, "{\"saved\":{\"web\":true},\"usernames\":{\"web\":\"deploy\"}}\n");
  });
  EXPECT_EQ(run.code, 0) << run.out;

  auto rows = (*store)->Pool().Query(
      ctx, "SELECT doc, data, encrypted FROM tenant_config WHERE tenant_id::text = $1 ORDER BY doc",
      {ta});
  ASSERT_TRUE(rows);
  std::map<std::string, std::pair<std::string, bool>> docs;
  for (const auto& r : rows->rows) docs[r.Text(0)] = {r.Bytes(1), r.Bool(2)};
  ASSERT_TRUE(docs.contains("credentials.json")) << rows->size();
  EXPECT_TRUE(docs["credentials.json"].second);
  EXPECT_EQ(docs["credentials.json"].first.find("pa55-word-plain"), std::string::npos);
  EXPECT_EQ(docs["credentials.json"].first.find("deploy"), std::string::npos);
  ASSERT_TRUE(docs.contains("briefing.json"));
  EXPECT_TRUE(docs["briefing.json"].second);
  EXPECT_EQ(docs["briefing.json"].first.find("weather-key-plain"), std::string::npos);
  EXPECT_NE(cipher->Open(docs["briefing.json"].first)->find("weather-key-plain"),
            std::string::npos);
  ASSERT_TRUE(docs.contains("environments.json"));
  EXPECT_FALSE(docs["environments.json"].second);
  EXPECT_NE(docs["environments.json"].first.find("10.0.0.5"), std::string::npos);
  auto of_b = (*store)->Pool().Query(
      ctx, "SELECT count(*) FROM tenant_config WHERE tenant_id::text = $1", {tb});
  EXPECT_EQ((*of_b)[0].Int(0), 0);
  // Opened with the panel's key, the sealed document is the vault's own text.
  auto plain = cipher->Open(docs["credentials.json"].first);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("deploy"), std::string::npos);

  // One changed byte: the route reports the document by name and the key variable.
  ASSERT_TRUE((*store)->Pool().Query(
      ctx,
      "UPDATE tenant_config SET data = set_byte(data, 20, get_byte(data, 20) # 1) WHERE doc = "
      "'credentials.json'"));
  auto broken = Serve(data, {}, [&](const std::string& base) {
    auto r = call(base, "POST", "/api/environments/credential", ta,
                  R"({"envId": "db", "username": "x", "password": "y"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("decrypting credentials.json for tenant " + ta +
                          " (has VL_MASTER_KEY changed?): "),
              std::string::npos)
        << r.body;
  });
  EXPECT_EQ(broken.code, 0);
}

}  // namespace
}  // namespace vl
