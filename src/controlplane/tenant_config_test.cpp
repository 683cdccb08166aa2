/*
 * Checks the stored rows of workspace documents as well as what the document store returns for
 * them. Each test starts with two signed-up workspaces, so it can show that one does not see the
 * other's documents. Raw rows are read by SQL, past the decryption, to tell sealed bytes from
 * plain ones. The last test covers seeding, including two callers at once.
 */
#include "controlplane/tenant_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "controlplane/cp_test_db.h"

namespace vl::controlplane {
namespace {

class TenantDocs : public testing::DBTest {
 protected:
  // The base SetUp has to run first, because it provides the store that the sign-ups use. Neither
  // address is verified, so both tenants begin as pending.
  void SetUp() override {
    DBTest::SetUp();
    a_ = store_->SignUp(ctx_, "A", "a@x.org", "correct horse battery")->tenant.ID;
    b_ = store_->SignUp(ctx_, "B", "b@x.org", "correct horse battery")->tenant.ID;
  }
  pg::Row Row(const std::string& tenant, const std::string& doc) {
    auto r =
        SQL("SELECT data, encrypted FROM tenant_config WHERE tenant_id::text = $1 AND doc = $2",
            {tenant, doc});
    EXPECT_EQ(r.size(), 1u) << doc;
    // EXPECT_EQ records a failure but does not return, so an empty result must not be indexed
    // here.
    return r.empty() ? pg::Row({}) : r[0];
  }
  std::string a_, b_;
};

TEST_F(TenantDocs, SealingByNameAndReadsByFlag) {
  auto s = TenantConfig(store_.get(), a_);
  struct Case {
    std::string doc;
    bool sealed;
  } cases[] = {
      {"credentials.json", true}, {"dbclient.yaml", true},           {"config.json", true},
      {"briefing.json", true},    {"assistant-chat-u-c.json", true}, {"environments.json", false},
      {"services.json", false},   {"loadtest-suites.json", true},
  };
  for (const auto& c : cases) {
    // The marker "hunter2" makes leaked plain text easy to find in the stored bytes, and the
    // document name makes each body different.
    std::string body = "{\"password\": \"hunter2-" + c.doc + "\"}\n";
    ASSERT_TRUE(s->Write(ctx_, c.doc, body)) << c.doc;
    auto row = Row(a_, c.doc);
    EXPECT_EQ(row.Bool(1), c.sealed) << c.doc;
    // Stored bytes must equal the body exactly when the document is not sealed.
    EXPECT_EQ(row.Bytes(0) == body, !c.sealed) << c.doc;
    if (c.sealed) {
      EXPECT_EQ(row.Bytes(0).find("hunter2"), std::string::npos) << c.doc;
    }
    EXPECT_EQ(*s->Read(ctx_, c.doc), body) << c.doc;
  }
  // A row stored in the clear before its name became sealed still reads.
  SQL("UPDATE tenant_config SET data = 'old plain', encrypted = false WHERE doc = 'config.json'");
  EXPECT_EQ(*s->Read(ctx_, "config.json"), "old plain");
}

TEST_F(TenantDocs, ChangedByteNamesTheKey) {
  auto s = TenantConfig(store_.get(), a_);
  ASSERT_TRUE(s->Write(ctx_, "credentials.json", "{}"));
  // In Postgres "#" is XOR, so this flips the lowest bit of the byte at index 20. The two-byte
  // document reaches that index only because sealing makes it longer.
  SQL("UPDATE tenant_config SET data = set_byte(data, 20, get_byte(data, 20) # 1) WHERE doc = "
      "'credentials.json'");
  auto r = s->Read(ctx_, "credentials.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("decrypting credentials.json for tenant " + a_ +
                                              " (has VL_MASTER_KEY changed?): "))
      << r.error().message();
  // The tag is built from the row's timestamp, so it is available even when the document cannot be
  // decrypted.
  EXPECT_NE(s->ETag(ctx_, "credentials.json"), "");
}

TEST_F(TenantDocs, WorkspacesSeeOnlyTheirOwnDocuments) {
  auto sa = TenantConfig(store_.get(), a_);
  auto sb = TenantConfig(store_.get(), b_);
  ASSERT_TRUE(sa->Write(ctx_, "environments.json", "a"));
  auto missing = sb->Read(ctx_, "environments.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(cfgstore::ErrNotFound()));
  EXPECT_EQ(missing.error().message(), "cfgstore: document not found");
  EXPECT_EQ(sb->ETag(ctx_, "environments.json"), "");
  ASSERT_TRUE(sb->Write(ctx_, "environments.json", "b"));
  EXPECT_EQ(*sa->Read(ctx_, "environments.json"), "a");
  EXPECT_EQ(cfgstore::ScopeOf(*sa), a_);
  // Two writes of the same bytes give two tags; the same name in another workspace another.
  std::string t1 = sa->ETag(ctx_, "environments.json");
  // The bytes are the same, but the write renews updated_at, and the tag follows that.
  ASSERT_TRUE(sa->Write(ctx_, "environments.json", "a"));
  std::string t2 = sa->ETag(ctx_, "environments.json");
  EXPECT_EQ(t1.size(), 18u);
  EXPECT_NE(t1, t2);
  EXPECT_NE(t2, sb->ETag(ctx_, "environments.json"));
  ASSERT_TRUE(cfgstore::Delete(ctx_, *sa, "environments.json"));
  // The repeat finds no row and must still succeed.
  ASSERT_TRUE(cfgstore::Delete(ctx_, *sa, "environments.json"));
  EXPECT_TRUE(*sb->Read(ctx_, "environments.json") == "b");
}

TEST_F(TenantDocs, ProvisionSeedsOnce) {
  auto s = TenantConfig(store_.get(), a_);
  // Written before seeding, so the default of the same name must not replace it.
  ASSERT_TRUE(s->Write(ctx_, "environments.json", "mine"));
  std::map<std::string, std::string> defaults = {{"config.json", "{\"cfg\": 1}\n"},
                                                 {"environments.json", "default\n"},
                                                 {"services.json", "{}\n"},
                                                 {"assistant-chat-x.json", "seeded plain"}};
  // Two at once: the row lock lets one seed and the other find it done.
  Result<void> r1, r2;
  std::thread t1([&] { r1 = store_->Provision(ctx_, a_, defaults); });
  std::thread t2([&] { r2 = store_->Provision(ctx_, a_, defaults); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*s->Read(ctx_, "environments.json"), "mine");
  EXPECT_TRUE(Row(a_, "config.json").Bool(1));
  EXPECT_EQ(Row(a_, "config.json").Bytes(0).find("cfg"), std::string::npos);
  EXPECT_EQ(*s->Read(ctx_, "config.json"), "{\"cfg\": 1}\n");
  // Seeding leaves conversations plain, whereas the same name saved through Write would be sealed.
  EXPECT_FALSE(Row(a_, "assistant-chat-x.json").Bool(1));
  // Four defaults, one of which already existed: three rows are inserted and one is kept.
  EXPECT_EQ(Count("SELECT count(*) FROM tenant_config WHERE tenant_id::text = $1", {a_}), 4);
  EXPECT_EQ(SQL("SELECT status FROM tenants WHERE id::text = $1", {a_})[0].Text(0), "active");
  // Seeded once: a deleted document stays deleted.
  ASSERT_TRUE(cfgstore::Delete(ctx_, *s, "services.json"));
  // Succeeds without seeding anything, because the workspace is already marked as provisioned.
  ASSERT_TRUE(store_->Provision(ctx_, a_, defaults));
  EXPECT_FALSE(s->Read(ctx_, "services.json"));
  // A suspended workspace is seeded and stays suspended; an unknown one is "not found".
  SQL("UPDATE tenants SET status = 'suspended' WHERE id::text = $1", {b_});
  ASSERT_TRUE(store_->Provision(ctx_, b_, defaults));
  EXPECT_EQ(SQL("SELECT status FROM tenants WHERE id::text = $1", {b_})[0].Text(0), "suspended");
  // The id is well formed but belongs to no tenant, so the locking SELECT comes back empty.
  auto none = store_->Provision(ctx_, "00000000-0000-0000-0000-000000000000", defaults);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not found");
}

}  // namespace
}  // namespace vl::controlplane
