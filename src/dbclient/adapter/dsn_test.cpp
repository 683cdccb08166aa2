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
      {"host=127.0.0.1 port=1 user=u password = S3CR76",
       "host=127.0.0.1 port=1 user=u password = ****"},
      {"host=127.0.0.1 port=1 user=u password= S3CR79",
       "host=127.0.0.1 port=1 user=u password= ****"},
      {R"({"host":"db","password":"S3CR07"})", R"({"host":"db","password":"****"})"},
      {"u:S3CR09@S3CR10@tcp(db:3306)/app", "u:****@tcp(db:3306)/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDSN(c.in), c.want) << c.in;
}

TEST(KeepStoredSecrets, TheMaskKeepsWhatWasStored) {
  const std::string stored = "postgres://u:old@db/app?password=x2";
  EXPECT_EQ(KeepStoredSecrets(RedactDSN(stored), stored), stored);
  // The filler looks at the secrets alone, not at the host; a new password replaces the old.
  EXPECT_EQ(KeepStoredSecrets("postgres://u:****@db2/app", stored), "postgres://u:old@db2/app");
  EXPECT_EQ(KeepStoredSecrets("postgres://u:new@db/app", stored), "postgres://u:new@db/app");
  // Nothing stored to keep: the mask stays what was typed.
  EXPECT_EQ(KeepStoredSecrets("host=db password=****", ""), "host=db password=****");
  // The spaced form keeps its stored password the same way.
  const std::string spaced = "host=db user=u password = S3CR76";
  EXPECT_EQ(KeepStoredSecrets(RedactDSN(spaced), spaced), spaced);
  // The driver form with a second "@": the mask before the first one still asks for the stored
  // password, so that the caller can tell the new address it would go to.
  EXPECT_EQ(KeepStoredSecrets("u:****@tcp(a)/x@tcp(b)/shop", "u:old@tcp(a)/shop"),
            "u:old@tcp(a)/x@tcp(b)/shop");
}

// A secret is hidden where it stands as a value; a short one never inside other words, which
// it would garble and give away.
TEST(MaskSecret, WholeValuesAlwaysAndShortSecretsNeverInsideWords) {
  struct Case {
    std::string text, secret, want;
  };
  const std::vector<Case> cases = {
      // A two-letter password and the engine's own words.
      {"dial tcp 127.0.0.1:5432: connect: connection refused", "on",
       "dial tcp 127.0.0.1:5432: connect: connection refused"},
      {"failed on host db", "on", "failed on host db"},
      // The places where a secret is a whole value.
      {"cannot parse postgres://u:on@db/app", "on", "cannot parse postgres://u:****@db/app"},
      {"invalid dsn: host=db password=on sslmode=x", "on",
       "invalid dsn: host=db password=**** sslmode=x"},
      {"bad option password=on", "on", "bad option password=****"},
      {"Server=db;User Id=sa;Password=on;Database=x", "on",
       "Server=db;User Id=sa;Password=****;Database=x"},
      {R"(reply {"password": "on", "ok": false})", "on",
       R"(reply {"password": "****", "ok": false})"},
      {"header X-Api-Key: on\nnext", "on", "header X-Api-Key: ****\nnext"},
      {"Authorization: on", "on", "Authorization: ****"},
      // Not a value: the same letters as part of another.
      {"password=onion", "on", "password=onion"},
      {"u:one@db", "on", "u:one@db"},
      // Four characters and more are hidden wherever they stand.
      {"login failed for s3cret and xs3cretx", "s3cret", "login failed for **** and x****x"},
      {"nothing here", "", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.text, c.secret, kMask), c.want) << c.text;
}

}  // namespace
}  // namespace vl::dbclient::adapter
