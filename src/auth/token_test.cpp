#include "auth/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace vl::auth {
namespace {

using namespace std::chrono_literals;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/config/tokens.json";
  }
  std::shared_ptr<TokenStore> Open() {
    auto s = LoadTokenStore(path_, clock_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  // The file's lastUsed of the token `name` once it reads `want` (the writer thread rewrites
  // the file just after a check), or what it read last after five seconds.
  std::string LastUseInFile(std::string_view name, std::string_view want) {
    std::string seen;
    for (int i = 0; i < 500; i++) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      auto text = ReadFile(path_);
      if (!text) continue;
      auto doc = json::Parse(*text);
      if (!doc) continue;
      for (const auto& row : doc->at("tokens").as_array()) {
        if (row.at("name").as_string() != name) continue;
        seen = row.as_object().contains("lastUsed") ? std::string(row.at("lastUsed").as_string())
                                                    : std::string();
      }
      if (seen == want) break;
    }
    return seen;
  }
  vl::testing::TempDir tmp_{"vl-tok"};
  std::string dir_, path_;
  FakeClock clock_{*ParseRFC3339("2025-03-01T09:00:00Z")};
};

TEST_F(TokenTest, SecretsAreShownOnceAndStoredHashed) {
  auto s = Open();
  auto c = s->Create("ci", Role::kDeployer, {}, Duration::zero());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->secret.size(), 54u);
  EXPECT_TRUE(c->secret.starts_with("roppx_"));
  EXPECT_EQ(c->secret.substr(6).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->token.ID.size(), 12u);
  EXPECT_EQ(c->token.Role, "deployer");

  auto text = ReadFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(c->secret), std::string::npos);
  EXPECT_NE(text->find(hashSecret(c->secret)), std::string::npos);
  EXPECT_EQ(text->find("expiresAt"), std::string::npos);
  EXPECT_EQ(text->find("envs"), std::string::npos);

  for (const auto& t : s->List()) EXPECT_TRUE(t.Hash.empty());
  EXPECT_FALSE(s->Verify("roppx_" + std::string(48, '0')));
  EXPECT_FALSE(s->Verify(ToUpper(c->secret.substr(0, 6)) + c->secret.substr(6)));
  EXPECT_FALSE(s->Verify("rop"));
  auto v = s->Verify(c->secret);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Name, "ci");
  EXPECT_EQ(Open()->Verify(c->secret)->Name, "ci");  // from the file
}

TEST_F(TokenTest, ScopesLifetimesAndLastUse) {
  auto s = Open();
  auto scoped = s->Create("deploy-prod", Role::kOperator, {"prod"}, 1h);
  ASSERT_TRUE(scoped);
  EXPECT_TRUE(scoped->token.Scoped());
  EXPECT_TRUE(scoped->token.AllowsEnv("prod"));
  EXPECT_FALSE(scoped->token.AllowsEnv("Prod"));
  EXPECT_FALSE(scoped->token.AllowsEnv("dev"));
  Token unscoped;
  EXPECT_TRUE(unscoped.AllowsEnv("anything"));

  clock_.Advance(30min);
  ASSERT_TRUE(s->Verify(scoped->secret));
  EXPECT_EQ(LastUseInFile("deploy-prod", "2025-03-01T09:30:00Z"), "2025-03-01T09:30:00Z");
  auto doc = json::Parse(*ReadFile(path_));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("tokens").at(0).at("expiresAt").as_string(), "2025-03-01T10:00:00Z");
  EXPECT_EQ(doc->at("tokens").at(0).at("envs").at(0).as_string(), "prod");
  clock_.Advance(30min);
  ASSERT_TRUE(s->Verify(scoped->secret));  // at its expiry: still valid
  clock_.Advance(1s);
  EXPECT_FALSE(s->Verify(scoped->secret));
  ASSERT_EQ(s->List().size(), 1u);  // expired but listed
  EXPECT_FALSE(Open()->Verify(scoped->secret));
}

TEST_F(TokenTest, PerEnvironmentRolesAreKeptAndOnlyLower) {
  auto s = Open();
  auto c = s->Create("ops", Role::kAdmin, {}, Duration::zero(),
                     {{"local", Role::kViewer}, {"qa", Role::kDeployer}});
  ASSERT_TRUE(c);
  auto doc = json::Parse(*ReadFile(path_));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::Write(doc->at("tokens").at(0).at("envRoles")),
            R"({"local":"viewer","qa":"deployer"})");
  auto v = Open()->Verify(c->secret);  // from the file
  ASSERT_TRUE(v);
  EXPECT_EQ(v->RoleFor("local"), Role::kViewer);
  EXPECT_EQ(v->RoleFor("qa"), Role::kDeployer);
  EXPECT_EQ(v->RoleFor("prod"), Role::kAdmin);
  EXPECT_EQ(v->RoleFor(""), Role::kAdmin);
  Token low;
  low.Role = "operator";
  low.EnvRoles = {{"qa", Role::kAdmin}};
  EXPECT_EQ(low.RoleFor("qa"), Role::kOperator);

  // A file written before tokens had the member loads as unrestricted; a bad role in it fails
  // the load like a bad token role.
  ASSERT_TRUE(WriteFile(path_, R"({"tokens": [{"id": "a1", "name": "old", "hash": "h1",
                                  "role": "admin", "createdAt": "2025-01-01T00:00:00Z"}]})"));
  auto old = Open();
  ASSERT_EQ(old->List().size(), 1u);
  EXPECT_TRUE(old->List()[0].EnvRoles.empty());
  ASSERT_TRUE(WriteFile(path_, R"({"tokens": [{"name": "t", "hash": "h", "role": "admin",
                                  "envRoles": {"qa": "boss"}}]})"));
  EXPECT_EQ(LoadTokenStore(path_).error().message(),
            "token \"t\": environment \"qa\": unknown role \"boss\" (valid: viewer, operator, "
            "deployer, admin)");
}

TEST_F(TokenTest, RevokeListAndLoadErrors) {
  auto s = Open();
  auto a = s->Create("a", Role::kViewer, {}, Duration::zero());
  clock_.Advance(1s);
  auto b = s->Create("b", Role::kAdmin, {}, Duration::zero());
  auto list = s->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "b");  // newest first
  EXPECT_EQ(s->Create("  ", Role::kViewer, {}, Duration::zero()).error().message(),
            "token name must not be empty");
  EXPECT_EQ(s->Revoke("nope").error().message(), "token \"nope\" not found");
  ASSERT_TRUE(s->Revoke(a->token.ID));
  EXPECT_FALSE(s->Verify(a->secret));
  ASSERT_TRUE(s->Revoke(b->token.ID));
  EXPECT_EQ(*ReadFile(path_), "{\n  \"tokens\": null\n}");

  ASSERT_TRUE(WriteFile(path_, R"({"tokens": [{"name": "x", "hash": "", "role": "nobody"},
                                  {"name": "bad\"one", "hash": "h", "role": "owner"}]})"));
  EXPECT_EQ(
      LoadTokenStore(path_).error().message(),
      "token \"bad\\\"one\": unknown role \"owner\" (valid: viewer, operator, deployer, admin)");
}

TEST_F(TokenTest, AFailedWriteUndoesTheCreation) {
  auto s = Open();
  ASSERT_TRUE(MkdirAll(path_ + ".tmp"));
  auto c = s->Create("ci", Role::kViewer, {}, Duration::zero());
  ASSERT_FALSE(c);
  EXPECT_TRUE(s->List().empty());
}

// Verifications from many threads share rewrites; whatever order they land in, the file ends
// with the newest last use of every token, and creations and revocations made meanwhile stay.
TEST_F(TokenTest, ConcurrentVerificationsLeaveTheNewestLastUseOfEveryToken) {
  auto s = Open();
  constexpr int kThreads = 8, kRounds = 60;
  std::vector<std::string> secrets;
  for (int i = 0; i < kThreads; i++) {
    auto c = s->Create("t" + std::to_string(i), Role::kViewer, {}, Duration::zero());
    ASSERT_TRUE(c);
    secrets.push_back(c->secret);
    clock_.Advance(1s);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kRounds; n++) {
        clock_.Advance(1ms);
        if (!s->Verify(secrets[i])) failed++;
        if (i == 0 && n % 20 == 0) {
          auto extra = s->Create("extra" + std::to_string(n), Role::kViewer, {}, 1h);
          if (!extra || !s->Revoke(extra->token.ID)) failed++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);

  // The stamps that checks left to the writer reach the file soon after the last check.
  std::map<std::string, std::string> want, in_file;
  for (const auto& t : s->List()) {
    ASSERT_TRUE(t.LastUsed);
    want[t.Name] = FormatRFC3339NanoUTC(*t.LastUsed);
  }
  for (int i = 0; i < 500 && in_file != want; i++) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    auto doc = json::Parse(*ReadFile(path_));
    ASSERT_TRUE(doc);
    const auto& rows = doc->at("tokens").as_array();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads));
    in_file.clear();
    for (const auto& row : rows) {
      in_file[std::string(row.at("name").as_string())] =
          std::string(row.at("lastUsed").as_string());
    }
  }
  EXPECT_EQ(in_file, want);
  // A store that goes writes the stamps it still owes first.
  clock_.Advance(1s);
  std::vector<std::thread> more;
  for (int i = 0; i < kThreads; i++) more.emplace_back([&, i] { (void)s->Verify(secrets[i]); });
  for (auto& t : more) t.join();
  std::map<std::string, std::string> last;
  for (const auto& t : s->List()) last[t.Name] = FormatRFC3339NanoUTC(*t.LastUsed);
  s.reset();
  std::map<std::string, std::string> reread;
  for (const auto& t : Open()->List()) reread[t.Name] = FormatRFC3339NanoUTC(*t.LastUsed);
  EXPECT_EQ(reread, last);
  s = Open();
  // And a single verification of a new store rewrites the file too.
  clock_.Advance(1h);
  ASSERT_TRUE(s->Verify(secrets[3]));
  std::string want_t3 = FormatRFC3339NanoUTC(clock_.Now());
  EXPECT_EQ(LastUseInFile("t3", want_t3), want_t3);
}

}  // namespace
}  // namespace vl::auth
