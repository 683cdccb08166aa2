#include "dbclient/adapter/dsn.h"

#include <gtest/gtest.h>

namespace vl::dbclient::adapter {
namespace {

TEST(RedactDSN, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  /srv/app.db  ", "/srv/app.db"},
      {"postgres://user:s3cret@db:5432/app?sslmode=disable",
       "postgres://user:****@db:5432/app?sslmode=disable"},
      {"postgres://user@db/app", "postgres://user@db/app"},
      {"mysql://u:p@ss/w@rd@db/app", "mysql://u:****@db/app"},
      {"host=db user=u password=secret dbname=app", "host=db user=u password=**** dbname=app"},
      {"host=db password='a b c' dbname=app", "host=db password='****' dbname=app"},
      {"sqlserver://sa:Pw1@db?database=x&access_token=abc",
       "sqlserver://sa:****@db?database=x&access_token=****"},
      {"Server=db;User Id=sa;Password=Pw1;Database=x",
       "Server=db;User Id=sa;Password=****;Database=x"},
      {"u:pw@tcp(db:3306)/app?parseTime=true", "u:****@tcp(db:3306)/app?parseTime=true"},
      {"clickhouse://db:8123/default?user=u&pwd=x", "clickhouse://db:8123/default?user=u&pwd=****"},
      {"host=db sslkey=/k/client.key", "host=db sslkey=/k/client.key"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDSN(c.in), c.want) << c.in;
}

TEST(KeepStoredSecrets, TheMaskKeepsWhatWasStored) {
  const std::string stored = "postgres://u:old@db/app?password=x2";
  EXPECT_EQ(KeepStoredSecrets(RedactDSN(stored), stored), stored);
  // A new host with the mask keeps the password; a new password replaces it.
  EXPECT_EQ(KeepStoredSecrets("postgres://u:****@db2/app", stored), "postgres://u:old@db2/app");
  EXPECT_EQ(KeepStoredSecrets("postgres://u:new@db/app", stored), "postgres://u:new@db/app");
  // Nothing stored to keep: the mask stays what was typed.
  EXPECT_EQ(KeepStoredSecrets("host=db password=****", ""), "host=db password=****");
}

}  // namespace
}  // namespace vl::dbclient::adapter
