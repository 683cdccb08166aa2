// For the control plane's tests: one throwaway PostgreSQL cluster per test program and a fresh
// database (owned by a role that is not a superuser) per test, migrated unless asked otherwise.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controlplane/cipher.h"
#include "controlplane/migrate.h"
#include "controlplane/store.h"
#include "pg/pg_fixture.h"

namespace vl::controlplane::testing {

class DBTest : public ::testing::Test {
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
    dsn_ = *dsn;
    cipher_ = *NewCipher(std::string(32, 'k'));
    auto s = Store::Open(ctx_, dsn_, cipher_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    if (migrate_) {
      auto m = Migrate(ctx_, store_->Pool());
      ASSERT_TRUE(m) << m.error().message();
    }
  }
  // One statement on the store's pool; fails the test on error.
  pg::Rows SQL(const std::string& sql, const pg::Params& p = {}) {
    auto r = store_->Pool().Query(ctx_, sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : pg::Rows{};
  }
  int64_t Count(const std::string& sql, const pg::Params& p = {}) {
    auto r = SQL(sql, p);
    return r.empty() ? -1 : r[0].Int(0);
  }

  static std::unique_ptr<pg::testing::Cluster> cluster_;
  bool migrate_ = true;
  std::string dsn_;
  std::shared_ptr<Cipher> cipher_;
  std::unique_ptr<Store> store_;
  Context ctx_ = Context::Background();
};
inline std::unique_ptr<pg::testing::Cluster> DBTest::cluster_;

}  // namespace vl::controlplane::testing
