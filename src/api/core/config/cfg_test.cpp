/*
 * Tests which store a request gets, how documents are read through it, the vault kept in a store's
 * document, and saves guarded by If-Match. Workspace cases install a factory through a guard,
 * since the factory is process-wide state that would leak into later tests. Desktop cases first
 * move into a private working directory, because the desktop store and the key file live under
 * config/ there. The If-Match test runs a small handler on a live server, so headers and statuses
 * pass through real HTTP.
 */
#include "api/core/config/cfg.h"

#include <gtest/gtest.h>

#include "api/core/config/cfg_testing.h"
#include "api/core/config/creds_access.h"
#include "api/core/config/workspace_scope.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "cfgstore/mem_store_testing.h"
#include "httpx/httpx.h"

namespace vl::api::core {
namespace {

using testutil::LiveServer;
using testutil::WorkDir;

// Installs a workspace store factory for one test, and removes it after.
class WorkspaceHooks {
 public:
  explicit WorkspaceHooks(TenantConfigFactory factory) { SetTenantConfig(std::move(factory)); }
  ~WorkspaceHooks() { SetTenantConfig(nullptr); }
};

using cfgstore::testing::MemStore;

// Without an id the request carries no tenant at all; with "" it carries a tenant whose id is
// empty. Cfg treats the two differently: desktop store for the first, UnresolvedStore for the
// second.
std::unique_ptr<http::Request> WorkspaceRequest(std::optional<std::string> id) {
  auto r = http::NewRequest("GET", "/api/config");
  if (id) RequestWithTenant(*r, Tenant{*id, *id, ""});
  return r;
}

TEST(Cfg, ChoosesTheRequestsStore) {
  auto plain = WorkspaceRequest(std::nullopt);
  // A request without a workspace is a single-host one.
  EXPECT_EQ(Cfg(*plain).get(), &cfgstore::DesktopStore());

  {
    // Has its own block so that its destructor clears the factory before the second guard installs
    // one, not after.
    WorkspaceHooks hooks(nullptr);
    auto ws = WorkspaceRequest("ws-1");
    auto unresolved = Cfg(*ws);
    EXPECT_NE(dynamic_cast<cfgstore::UnresolvedStore*>(unresolved.get()), nullptr);
    EXPECT_EQ(unresolved->Write(Context::Background(), "config.json", "{}").error().message(),
              "no configuration store for this workspace");
  }

  // The factory captures mem and asked by reference, so both are declared before the guard and
  // outlive it.
  auto mem = std::make_shared<MemStore>("ws-1");
  std::vector<std::string> asked;
  WorkspaceHooks hooks([&](const std::string& id) -> std::shared_ptr<Store> {
    asked.push_back(id);
    return mem;
  });
  EXPECT_EQ(Cfg(*plain).get(), &cfgstore::DesktopStore());  // workspace mode, no workspace
  EXPECT_EQ(Cfg(*WorkspaceRequest("ws-1")).get(), mem.get());
  auto empty_id = Cfg(*WorkspaceRequest(""));
  EXPECT_NE(dynamic_cast<cfgstore::UnresolvedStore*>(empty_id.get()), nullptr);
  // Three requests were made under this factory, yet it was asked once: the plain one and the one
  // with an empty id are settled before any lookup.
  EXPECT_EQ(asked, std::vector<std::string>{"ws-1"});
}

TEST(Cfg, ReadDocGivesTheDefaultOnlyForAMissingDocument) {
  WorkDir wd;
  auto r = WorkspaceRequest(std::nullopt);
  EXPECT_EQ(*ReadDoc(*r, "config.json", "{}"), "{}");
  ASSERT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), "config.json", "[1]"));
  EXPECT_EQ(*ReadDoc(*r, "config.json", "{}"), "[1]");
  EXPECT_EQ(*ReadConfigFile("config.json"), "[1]");
  // Exists but cannot be read: the failure, never the default.
  ASSERT_TRUE(MkdirAll(wd.File("config/services.json")));
  // A directory now stands at the document's path, so the read fails with something other than
  // not-found.
  auto unreadable = ReadDoc(*r, "services.json", "dflt");
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Is(cfgstore::ErrNotFound()));
  EXPECT_NE(unreadable.error().message().find("services.json"), std::string::npos)
      << unreadable.error().message();
}

TEST(DocPersist, KeepsTheVaultInADocument) {
  auto mem = std::make_shared<MemStore>("ws-9");
  DocPersist p(mem);
  EXPECT_EQ(p.Doc(), "credentials.json");
  EXPECT_EQ(*p.Load(), "");
  ASSERT_TRUE(p.Save("{}\n"));
  EXPECT_EQ(*mem->Read(Context::Background(), "credentials.json"), "{}\n");
  EXPECT_EQ(*p.Load(), "{}\n");

  // A workspace vault through CredsFor: the document holds the entry, the key file is the
  // panel's own.
  WorkDir wd;
  // With the variable unset for this test, the key is expected in the file checked below.
  testutil::ScopedEnv no_key("VL_CRED_KEY", nullptr);
  auto vault = CredsFor(mem);
  ASSERT_TRUE(vault->Set("prod", "deploy", "pw"));
  // This second call builds another vault object, so the password has to be reachable through what
  // the two share, not through the first object.
  EXPECT_EQ(CredsFor(mem)->Get("prod").password, "pw");
  EXPECT_NE(mem->Read(Context::Background(), "credentials.json")->find("\"prod\""),
            std::string::npos);
  EXPECT_TRUE(FileExists(wd.File("config/cred.key")));
  EXPECT_FALSE(FileExists(wd.File("config/credentials.json")));
  // The desktop store's vault is the one process-wide vault.
  auto desktop = std::shared_ptr<Store>(std::shared_ptr<Store>(), &cfgstore::DesktopStore());
  // CredsFor compares addresses, so a separately made pointer to the desktop store still leads to
  // the cached vault.
  EXPECT_EQ(CredsFor(desktop), Credentials());
}

// GET answers the document with its ETag; POST saves only when If-Match, if given, is current.
void ConfigRoute(http::ResponseWriter& w, http::Request& r) {
  auto store = Cfg(r);
  if (r.method == "GET") {
    w.Header().Set("ETag", store->ETag(r.ctx, "config.json"));
    (void)w.Write(cfgstore::ReadOr(r.ctx, *store, "config.json", "{}").value_or(""));
    return;
  }
  // Runs before the body is read or anything is written; on a mismatch the 412 is already sent, so
  // the handler only returns.
  if (!CheckIfMatch(w, r, *store, "config.json")) return;
  auto body = r.ReadAll(1 << 20);
  if (!body || !store->Write(r.ctx, "config.json", *body)) {
    httpx::Error(w, 500, "Failed to write file");
    return;
  }
  w.WriteHeader(200);
}

TEST(CheckIfMatch, StaleTagIsRefusedWith412) {
  WorkDir wd;
  // Declared after wd, so the server thread is joined before the working directory is put back.
  LiveServer server(ConfigRoute);
  auto post = [&](const std::string& body, std::optional<std::string> if_match) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = server.URL("/api/config");
    req.body = body;
    if (if_match) req.header.Set("If-Match", *if_match);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    // An ASSERT macro returns no value and cannot be used in this lambda, so a failed call yields
    // an empty response instead.
    if (!resp) return http::ClientResponse{};
    return *resp;
  };

  // No document yet: its ETag is empty, so any tag is stale.
  auto first = post(R"({"theme":"a"})", "\"0000000000000000\"");
  EXPECT_EQ(first.status, 412);
  EXPECT_EQ(json::GetString(*json::Parse(first.body), "error"),
            "settings were changed by someone else since you loaded them; reload and reapply");
  EXPECT_FALSE(FileExists(wd.File("config/config.json")));

  EXPECT_EQ(post(R"({"theme":"a"})", std::nullopt).status, 200);  // unconditional
  auto got = http::Get(vl::Context::SystemReach(), server.URL("/api/config"));
  ASSERT_TRUE(got);
  std::string tag = got->header.Get("ETag");
  // The tag depends on the content alone, so the test can compute it from the bytes it posted.
  EXPECT_EQ(tag, cfgstore::etagOf(R"({"theme":"a"})"));

  EXPECT_EQ(post(R"({"theme":"b"})", tag).status, 200);
  // The tag read before that save is stale now, and "*" is no wildcard here.
  for (const std::string& stale : {tag, std::string("*")}) {
    // The store holds theme b while tag belongs to theme a, so neither value equals the current
    // ETag.
    auto refused = post(R"({"theme":"c"})", stale);
    EXPECT_EQ(refused.status, 412) << stale;
  }
  // Still b: neither refused save of c reached the document.
  EXPECT_EQ(*ReadConfigFile("config.json"), R"({"theme":"b"})");
}

}  // namespace
}  // namespace vl::api::core
