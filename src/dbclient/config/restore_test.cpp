#include "dbclient/config/restore.h"

#include <gtest/gtest.h>

namespace vl::dbclient::config {
namespace {

// A masked string sent back gets the stored password only while it leads where the stored one
// did; `part` is what moved (empty: the password is put back).
TEST(KeepStoredSecretsFor, ThePasswordStaysWithItsHostPortAndUser) {
  struct Case {
    std::string name;
    ConnectionConfig stored, incoming;
    std::string part;
  };
  const ConnectionConfig shop{"postgres", "postgres://app:s3cret@10.0.0.7:5432/shop", ""};
  const ConnectionConfig libpq{
      "postgres", "host=db.internal port=6432 user=app password=s3cret dbname=shop", ""};
  const ConnectionConfig v6{"postgres", "postgres://app:s3cret@[fd00::7]:5432/shop", ""};
  const ConnectionConfig driver{"mysql", "app:s3cret@tcp(10.0.0.7:3306)/shop", ""};
  const ConnectionConfig ado{"sqlserver", "Server=sql.internal;User Id=sa;Password=s3cret", ""};
  const ConnectionConfig seeds{"cassandra", "cassandra://app:s3cret@c1,c2:9043/ks", ""};
  const std::vector<Case> cases = {
      // Unchanged, or changed only where the password does not go.
      {"as shown", shop, {"postgres", "postgres://app:****@10.0.0.7:5432/shop", ""}, ""},
      {"another database", shop, {"postgres", "postgres://app:****@10.0.0.7:5432/crm", ""}, ""},
      {"the default port written out",
       {"postgres", "postgres://app:s3cret@db/shop", ""},
       {"postgres", "postgres://app:****@db:5432/shop", ""},
       ""},
      {"the default port left out",
       shop,
       {"postgres", "postgres://app:****@10.0.0.7/shop", ""},
       ""},
      {"the host in capitals",
       {"postgres", "postgres://app:s3cret@db.internal/shop", ""},
       {"postgres", "postgres://app:****@DB.Internal./shop", ""},
       ""},
      {"IPv6 in another spelling",
       v6,
       {"postgres", "postgres://app:****@[fd00:0:0::7]/shop", ""},
       ""},
      {"key=value with other options",
       libpq,
       {"postgres", "dbname=shop  user = app password=**** host=db.internal port=6432 sslmode=off",
        ""},
       ""},
      {"the driver form as shown", driver, {"mysql", "app:****@tcp(10.0.0.7)/shop", ""}, ""},
      {"ADO keys in another case",
       ado,
       {"sqlserver", "server=sql.internal;user id=sa;password=****;database=x", ""},
       ""},
      {"seeds in another order",
       seeds,
       {"cassandra", "cassandra://app:****@c2:9043,c1/ks", ""},
       ""},

      // Moved: the password is typed again.
      {"a new host", shop, {"postgres", "postgres://app:****@203.0.113.66:5432/shop", ""}, "host"},
      {"a new port", shop, {"postgres", "postgres://app:****@10.0.0.7:5433/shop", ""}, "port"},
      {"a new user", shop, {"postgres", "postgres://root:****@10.0.0.7:5432/shop", ""}, "user"},
      {"another environment",
       shop,
       {"postgres", "postgres://app:****@10.0.0.7:5432/shop", "staging"},
       "environment"},
      {"a host added by the query",
       shop,
       {"postgres", "postgres://app:****@10.0.0.7:5432/shop?host=203.0.113.66", ""},
       "host"},
      {"a user added by the query",
       shop,
       {"postgres", "postgres://app:****@10.0.0.7:5432/shop?user=root", ""},
       "user"},
      {"a port that is not the default",
       {"postgres", "postgres://app:s3cret@db/shop", ""},
       {"postgres", "postgres://app:****@db:6432/shop", ""},
       "port"},
      {"a new IPv6 host", v6, {"postgres", "postgres://app:****@[fd00::8]:5432/shop", ""}, "host"},
      {"IPv4 written as IPv6 is the same host, not the port",
       shop,
       {"postgres", "postgres://app:****@[::ffff:10.0.0.7]:5433/shop", ""},
       "port"},
      {"key=value: a new host",
       libpq,
       {"postgres", "host=203.0.113.66 port=6432 user=app password=**** dbname=shop", ""},
       "host"},
      {"key=value: a second host",
       libpq,
       {"postgres", "host=db.internal port=6432 user=app password=**** host=evil", ""},
       "host"},
      {"key=value: hostaddr",
       libpq,
       {"postgres", "host=db.internal hostaddr=203.0.113.66 port=6432 user=app password=****", ""},
       "host"},
      {"key=value: the port left to the default",
       libpq,
       {"postgres", "host=db.internal user=app password=**** dbname=shop", ""},
       "port"},
      {"key=value: a new user",
       libpq,
       {"postgres", "host=db.internal port=6432 user=root password=**** dbname=shop", ""},
       "user"},
      {"the driver form: a new host",
       driver,
       {"mysql", "app:****@tcp(203.0.113.66:3306)/shop", ""},
       "host"},
      {"the driver form: a second address after another @",
       driver,
       {"mysql", "app:****@tcp(10.0.0.7:3306)/x@tcp(203.0.113.66:3306)/shop", ""},
       "host"},
      {"ADO: a new server", ado, {"sqlserver", "Server=evil;User Id=sa;Password=****", ""}, "host"},
      {"a seed added", seeds, {"cassandra", "cassandra://app:****@c1,c2,c3:9043/ks", ""}, "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MovedPart(c.incoming, c.stored), c.part);
    auto kept = KeepStoredSecretsFor("shop", c.incoming, c.stored);
    if (c.part.empty()) {
      ASSERT_TRUE(kept) << kept.error().message();
      EXPECT_NE(kept->find("s3cret"), std::string::npos) << *kept;
      EXPECT_EQ(kept->find("****"), std::string::npos) << *kept;
    } else {
      ASSERT_FALSE(kept) << *kept;
      EXPECT_EQ(kept.error().message(), "connection \"shop\" has a new " + c.part +
                                            "; enter the password again to send it there");
    }
  }
}

// A string that carries no mask is saved as sent, wherever it leads: its password was typed.
TEST(KeepStoredSecretsFor, ATypedPasswordGoesWhereverTheStringSays) {
  const ConnectionConfig stored{"postgres", "postgres://app:s3cret@10.0.0.7:5432/shop", ""};
  for (std::string_view dsn : {"postgres://app:fresh@203.0.113.66:5432/shop",
                               "postgres://app@203.0.113.66/shop", "postgres://app:****x@h/shop"}) {
    SCOPED_TRACE(dsn);
    auto kept = KeepStoredSecretsFor("shop", {"postgres", std::string(dsn), "staging"}, stored);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, dsn);
  }
}

}  // namespace
}  // namespace vl::dbclient::config
