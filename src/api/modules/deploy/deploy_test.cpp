// The deploy routes and the CI webhook through the real HTTP server.
#include "api/modules/deploy/deploy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "api/core/gate/gate_test_support.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "deploy/store.h"

namespace vl::modules::deploy {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;

// One answer, flattened for the checks. A status of 0 means that no answer came, and json keeps
// its default when the body does not parse.
struct Reply {
  int status = 0;
  std::string body, type, allow;
  json::Value json;
};

using vl::testing::ScopedEnv;
using vl::testing::TempDir;

// Lets files grow no further, so that appends fail, for the life of the guard.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, which is why it reaches the store behind the server
  // running in this same process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with an error that the store can report.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
    // limit, so the destructor can restore it.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back first; restoring the signal first would leave a moment in which a write
  // could end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

constexpr const char* kSecret = "ci-s3cret";

// Gives the header value in its prefixed form; another secret yields a well-formed signature that
// must be refused.
std::string Sign(std::string_view body, std::string_view secret = kSecret) {
  return "sha256=" + HexEncode(HmacSha256(secret, body));
}

// Runs each test against a server of its own, with a history file in a temporary directory.
// Authentication stays off until a test asks for a token, so earlier calls count as the local
// caller's.
class DeployRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    history_path_ = dir_ + "/logs/deploy_history.jsonl";
    auto st = vl::deploy::Store::Open(history_path_);
    ASSERT_TRUE(st) << st.error().message();
    // Kept beside the installed handle, so that a test can still look into the store after
    // uninstalling it.
    store_ = *st;
    vl::deploy::InitDeploy(store_);
    // As start-up gives them, with the hook this fixture's tests set.
    Deps deps{.after_deploy = [this](const vl::deploy::Record& r) {
      // Goes through the fixture rather than a copy of after_, because tests set the hook after
      // the routes were registered.
      if (after_) after_(r);
    }};
    // The server was constructed with the mux before this point, so these routes are reached only
    // because the handler consults the mux when a request comes in.
    RegisterDeployRoutes(mux_, deps);
    mux_.Handle("/api/webhooks/ci", CIWebhookHandler(deps));
  }
  // The installed history is process-wide and would otherwise carry over into the next test.
  void TearDown() override { vl::deploy::InitDeploy(nullptr); }

  // Authentication on, with API tokens: returns the secret of a new token.
  std::string TokenFor(auth::Role role, std::vector<std::string> envs) {
    if (!security_) {
      security_ = api::core::testing::EnableTokenAuth(dir_ + "/users.json", dir_ + "/tokens.json");
    }
    // Names count up from ci-1 within a test, and a recorded user is checked against that name.
    auto created = security_->Tokens->Create("ci-" + std::to_string(++tokens_), role, envs, 0s);
    EXPECT_TRUE(created);
    if (!created) return std::string();
    return created->secret;
  }

  Reply Call(std::string method, std::string_view target, std::string body = "",
             std::string token = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_.URL(target);
    req.body = std::move(body);
    req.timeout = 20s;
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    // ASSERT macros need a function returning void, so a failed call is marked by the EXPECT above
    // and the test goes on with an empty reply.
    if (!resp) return {};
    Reply out{resp->status, resp->body, resp->header.Get("Content-Type"),
              resp->header.Get("Allow")};
    if (auto v = json::Parse(resp->body)) out.json = *v;
    return out;
  }
  // Records through the route with a fixed source and service. An empty result is left out of the
  // body, so the handler's default applies.
  Reply Record(std::string_view env, std::string_view build, std::string_view result = "",
               std::string token = "") {
    json::Object o;
    o["envId"] = env;
    o["build"] = build;
    o["source"] = "jenkins";
    o["services"] = json::Array{"api"};
    if (!result.empty()) o["result"] = result;
    return Call("POST", "/api/deploy/record", json::Write(json::Value(std::move(o))), token);
  }
  Reply Hook(std::string_view body, std::string signature) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty signature sends no header at all, which is the case of a missing one.
    if (!signature.empty()) h.emplace_back("X-VL-Signature", std::move(signature));
    return Call("POST", "/api/webhooks/ci", std::string(body), "", h);
  }

  static std::string Error(const Reply& r) { return json::GetString(r.json, "error"); }

  GateScope gate_;
  AuditCapture audit_;
  TempDir tmp_{"vl-deploymod"};
  // Refers into tmp_, which therefore has to be declared first.
  const std::string& dir_ = tmp_.path();
  std::string history_path_;
  std::shared_ptr<vl::deploy::Store> store_;
  std::shared_ptr<api::core::Security> security_;
  int tokens_ = 0;
  AfterDeployHook after_;
  http::ServeMux mux_;
  // Declared last because it is built from mux_; it is also destroyed first, before the mux and
  // the hook that its handlers use.
  LiveServer server_{mux_.AsHandler()};
};

// Records b1, b2 and a failed b3 for prod and d1 for dev, then checks how each route, the hook and
// the audit log show them.
TEST_F(DeployRoutes, RecordHistoryCurrentBuildAndRollback) {
  std::vector<std::string> after;
  after_ = [&](const vl::deploy::Record& r) { after.push_back(r.Build + "/" + r.Result); };

  auto first = Record("prod", "b1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.type, "application/json; charset=utf-8");
  // With authentication off, the caller is recorded as "local".
  EXPECT_EQ(json::GetString(first.json, "user"), "local");
  EXPECT_EQ(json::GetString(first.json, "result"), "ok");
  EXPECT_EQ(json::GetString(first.json, "id").size(), 16u);
  EXPECT_TRUE(json::GetString(first.json, "time").ends_with("Z"));

  // One successful build: nothing to roll back to yet.
  auto none = Call("POST", "/api/deploy/rollback", R"({"envId":"prod"})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(Error(none), "no previous successful deployment to roll back to");

  ASSERT_EQ(Record("prod", "b2").status, 200);
  // The status tells whether the recording worked, not the deployment, so a failed deployment is
  // still answered with 200 and kept.
  auto failed = Record("prod", "b3", "failed");
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(json::GetString(failed.json, "result"), "failed");
  ASSERT_EQ(Record("dev", "d1").status, 200);

  auto h = Call("GET", "/api/deploy/history?env=prod");
  ASSERT_EQ(h.status, 200) << h.body;
  const auto& hist = h.json.as_object().at("history").as_array();
  ASSERT_EQ(hist.size(), 3u);
  // The newest comes first. The failed b3 heads the list but counts neither as the current build
  // nor as a target.
  EXPECT_EQ(json::GetString(hist[0], "build"), "b3");
  EXPECT_EQ(json::GetString(h.json.as_object().at("current"), "build"), "b2");
  EXPECT_EQ(json::GetString(h.json.as_object().at("rollbackTarget"), "build"), "b1");

  auto rb = Call("POST", "/api/deploy/rollback", R"({"envId":"prod"})");
  ASSERT_EQ(rb.status, 200) << rb.body;
  EXPECT_EQ(rb.type, "application/json");
  // Compared as text to pin the order of the keys and the closing newline; the content type above
  // also lacks the charset that the record route sends.
  EXPECT_EQ(rb.body,
            "{\"targetBuild\":\"b1\",\"targetSource\":\"jenkins\",\"services\":[\"api\"]}\n");
  // The rollback names the target; the page records what it re-ran.
  EXPECT_EQ(store_->HistoryFor("", "prod", 0).size(), 3u);

  // The hook sees failed deployments and every environment, but neither of the rollback calls.
  EXPECT_EQ(after, (std::vector<std::string>{"b1/ok", "b2/ok", "b3/failed", "d1/ok"}));
  auto entries = audit_.Take();
  // Four recordings and one rollback. The rollback answered with 409 and the history reads leave
  // no entry.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[2].Action, "deploy.record");
  EXPECT_EQ(entries[2].Target, "prod");
  EXPECT_EQ(entries[2].Detail, "source=jenkins build=b3");
  EXPECT_EQ(entries[2].Result, "failed");
  EXPECT_EQ(entries[4].Action, "deploy.rollback");
  EXPECT_EQ(entries[4].Detail, "target build b1 (jenkins)");
  EXPECT_EQ(entries[4].Result, "initiated");

  // Without env: only the history, of every environment.
  auto all = Call("GET", "/api/deploy/history");
  ASSERT_EQ(all.status, 200);
  // A size of 1 shows that current and rollbackTarget are absent here, not null.
  EXPECT_EQ(all.json.as_object().size(), 1u);
  EXPECT_EQ(all.json.as_object().at("history").as_array().size(), 4u);

  // Survives a restart of the store.
  store_.reset();
  // The fixture and the process-wide slot both let go of the store before the file is opened
  // again, so the build below has to come from disk.
  vl::deploy::InitDeploy(nullptr);
  auto reopened = vl::deploy::Store::Open(history_path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->PreviousSuccessfulFor("", "prod")->Build, "b1");
}

TEST_F(DeployRoutes, EmptyHistoryAndBadRequests) {
  auto empty = Call("GET", "/api/deploy/history");
  // An empty history is written as null, not as an empty array.
  EXPECT_EQ(empty.body, "{\"history\":null}\n");
  auto env = Call("GET", "/api/deploy/history?env=prod");
  EXPECT_EQ(env.body, "{\"history\":null,\"current\":null,\"rollbackTarget\":null}\n");

  // The same malformed body gets a different message from each route, because rollback passes its
  // own to the decoder. The webhook's 405 needs neither secret nor signature, since the method is
  // checked first.
  struct Case {
    std::string method, route, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/deploy/record", "not json", 400, "invalid request body"},
      {"POST", "/api/deploy/record", R"({"build":"b1"})", 400, "envId is required"},
      {"POST", "/api/deploy/record", R"({"envId":5})", 400, "invalid request body"},
      {"POST", "/api/deploy/rollback", "not json", 400, "envId is required"},
      {"POST", "/api/deploy/rollback", "{}", 400, "envId is required"},
      {"GET", "/api/deploy/record", "", 405, "method GET not allowed"},
      {"GET", "/api/deploy/rollback", "", 405, "method GET not allowed"},
      {"GET", "/api/webhooks/ci", "", 405, "method GET not allowed"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(Error(r), c.error) << c.route << " " << c.body;
    if (c.status == 405) {
      EXPECT_EQ(r.allow, "POST");
    }
  }

  vl::deploy::InitDeploy(nullptr);
  // POST works for the history route too, which does not restrict the method; the missing history
  // is noticed before any body is read.
  for (std::string route : {"/api/deploy/history", "/api/deploy/record", "/api/deploy/rollback"}) {
    auto r = Call("POST", route, R"({"envId":"prod"})");
    EXPECT_EQ(r.status, 503) << route;
    EXPECT_EQ(Error(r), "deploy history is not initialized");
  }
  // None of these requests got as far as an audit call.
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(DeployRoutes, ScopedCallersSeeAndRecordOnlyTheirEnvironments) {
  ASSERT_EQ(Record("prod", "p1").status, 200);
  ASSERT_EQ(Record("dev", "d1").status, 200);
  // Switches authentication on; the two recordings above were still made by the local caller.
  std::string dev_only = TokenFor(auth::Role::kDeployer, {"dev"});

  auto all = Call("GET", "/api/deploy/history", "", dev_only);
  ASSERT_EQ(all.status, 200) << all.body;
  const auto& hist = all.json.as_object().at("history").as_array();
  // Without a named environment, foreign records are left out silently; naming one outright, as
  // below, is refused.
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(json::GetString(hist[0], "envId"), "dev");

  auto prod = Call("GET", "/api/deploy/history?env=prod", "", dev_only);
  EXPECT_EQ(prod.status, 403);
  EXPECT_EQ(Error(prod), "this token is not scoped to environment prod");
  auto rec = Record("prod", "p2", "", dev_only);
  EXPECT_EQ(rec.status, 403);
  EXPECT_EQ(Error(rec), "this token is not scoped to environment prod");
  auto rb = Call("POST", "/api/deploy/rollback", R"({"envId":"prod"})", dev_only);
  // Prod has a single successful build, so a lookup made before the scope check would have given
  // 409 instead.
  EXPECT_EQ(rb.status, 403);

  auto own = Record("dev", "d2", "", dev_only);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(json::GetString(own.json, "user"), "token:ci-1");
  // Only p1 is there: the refused p2 left nothing behind.
  EXPECT_EQ(store_->HistoryFor("", "prod", 0).size(), 1u);

  // Viewers read the history but do not record.
  std::string viewer = TokenFor(auth::Role::kViewer, {});
  // This token was made with no environments listed and still reads prod, so an empty list means
  // no restriction.
  EXPECT_EQ(Call("GET", "/api/deploy/history?env=prod", "", viewer).status, 200);
  EXPECT_EQ(Record("prod", "p3", "", viewer).status, 403);
}

TEST_F(DeployRoutes, WebhookAcceptsOnlyTheSignatureOfTheBody) {
  ScopedEnv secret("VL_CI_WEBHOOK_SECRET", kSecret);
  const std::string body = R"({"envId":"prod","build":"b9","services":["api"]})";
  const std::string hex = HexEncode(HmacSha256(kSecret, body));
  // Two cases pass and five fail. The short one has 63 digits and fails on its length; the one
  // with its last digit changed keeps all 64 and so reaches the comparison of the digests.
  struct Case {
    std::string name, signature;
    int status;
  } cases[] = {
      {"prefixed", "sha256=" + hex, 200},
      {"upper-case hex, no prefix, blanks around", "  " + ToUpper(hex) + "\t", 200},
      {"upper-case prefix is not a prefix", "SHA256=" + hex, 401},
      {"missing", "", 401},
      {"another secret", Sign(body, "other"), 401},
      {"one digit short", "sha256=" + hex.substr(1), 401},
      {"one digit changed", "sha256=" + hex.substr(0, 63) + (hex[63] == '0' ? "1" : "0"), 401},
  };
  for (const auto& c : cases) {
    auto r = Hook(body, c.signature);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(Error(r), "invalid signature") << c.name;
    }
  }
  // One record for each accepted case; the five refused ones stored nothing.
  auto recs = store_->HistoryFor("", "prod", 0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].User, "ci-webhook");
  // The body names neither source nor result, so both defaults show.
  EXPECT_EQ(recs[0].Source, "CI");
  EXPECT_EQ(recs[0].Result, "ok");
  EXPECT_EQ(recs[0].Tenant, "");

  auto entries = audit_.Take();
  // Every attempt is audited, accepted or denied; the third entry belongs to the first refused
  // case.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].Action, "webhook.ci");
  EXPECT_EQ(entries[0].User, "ci-webhook");
  EXPECT_EQ(entries[0].Detail, "source=CI build=b9");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[2].Detail, "invalid signature");
  EXPECT_EQ(entries[2].Result, "denied");
}

TEST_F(DeployRoutes, WebhookSignsAtMostOneMebibyteAndNeedsEnvAndBuild) {
  ScopedEnv secret("VL_CI_WEBHOOK_SECRET", kSecret);
  // The text around the filler makes the body 39 bytes longer than the limit, so the closing quote
  // and brace are cut off.
  std::string big = R"({"envId":"prod","build":"b1","note":")" + std::string(1 << 20, 'x') + "\"}";
  // Signed over the whole body, while the handler computes its digest over the first mebibyte
  // only.
  EXPECT_EQ(Hook(big, Sign(big)).status, 401);
  // Signed over what the panel reads, the cut body is checked and is no longer JSON.
  auto cut = Hook(big, Sign(std::string_view(big).substr(0, 1 << 20)));
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(Error(cut), "payload requires at least envId and build");
  // Each body carries a valid signature, so the 400 comes from the payload check and not from the
  // signature.
  for (std::string body : {R"({"envId":"prod"})", R"({"build":"b1"})", R"([1])", R"({} x)"}) {
    auto r = Hook(body, Sign(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Error(r), "payload requires at least envId and build") << body;
  }
  EXPECT_TRUE(store_->HistoryFor("", "", 0).empty());
}

TEST_F(DeployRoutes, WebhookIsOffWithoutSecretAndRecordsNothingWithoutHistory) {
  const std::string body = R"({"envId":"prod","build":"b1","source":"gha","result":"failed"})";
  {
    // The null value leaves the variable unset; even a correct signature is then answered with
    // 503.
    ScopedEnv unset("VL_CI_WEBHOOK_SECRET", nullptr);
    auto r = Hook(body, Sign(body));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(Error(r), "CI webhooks are disabled (set VL_CI_WEBHOOK_SECRET to enable)");
  }
  ScopedEnv secret("VL_CI_WEBHOOK_SECRET", kSecret);
  // Only the installed handle is cleared; store_ stays open, so the last check can show that
  // nothing was written to it.
  vl::deploy::InitDeploy(nullptr);
  auto r = Hook(body, Sign(body));
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is the record as the handler built it, with its time filled in although no store
  // took part.
  EXPECT_FALSE(json::GetString(r.json, "time").empty());
  EXPECT_EQ(json::GetString(r.json, "source"), "gha");
  EXPECT_EQ(json::GetString(r.json, "result"), "failed");
  EXPECT_TRUE(store_->HistoryFor("", "", 0).empty());
}

TEST_F(DeployRoutes, ADeploymentThatCannotBeStoredIsAnError) {
  ScopedEnv secret("VL_CI_WEBHOOK_SECRET", kSecret);
  int after = 0;
  after_ = [&](const vl::deploy::Record&) { ++after; };
  const std::string body = R"({"envId":"prod","build":"b2"})";
  Reply rec, hook;
  {
    // At 0 bytes no append can succeed. The block ends before the checks, so that output written
    // by the test itself is not held to the limit.
    FileSizeLimit limit(0);
    rec = Record("prod", "b1");
    hook = Hook(body, Sign(body));
  }
  EXPECT_EQ(rec.status, 500);
  EXPECT_TRUE(Error(rec).starts_with("could not record the deployment: writing " + history_path_))
      << rec.body;
  EXPECT_EQ(hook.status, 500);
  // The hook runs for neither route, since nothing was stored.
  EXPECT_EQ(after, 0);
  // The failed records are not kept in memory either.
  EXPECT_TRUE(store_->HistoryFor("", "", 0).empty());
  auto entries = audit_.Take();
  // Both failures are still audited, with the store's error as the result.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].Result.starts_with("error: ")) << entries[0].Result;
  EXPECT_TRUE(entries[1].Result.starts_with("error: ")) << entries[1].Result;
}

TEST(VerifyHMAC, ComparesTheWholeDigest) {
  std::string hex = HexEncode(HmacSha256("k", "body"));
  EXPECT_TRUE(verifyHMAC("k", "body", hex));
  EXPECT_FALSE(verifyHMAC("k", "body ", hex));
  // The prefix alone leaves no digits to compare, and the line after it has 65, of which the first
  // 64 are right; both fail on the length.
  EXPECT_FALSE(verifyHMAC("k", "body", "sha256="));
  EXPECT_FALSE(verifyHMAC("k", "body", hex + "0"));
}

}  // namespace
}  // namespace vl::modules::deploy
