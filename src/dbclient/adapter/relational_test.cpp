#include "dbclient/adapter/relational.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbclient/adapter/adapter.h"

namespace vl::dbclient::adapter {
namespace {

TEST(Relational, FirstWordAndReadingWords) {
  struct Case {
    std::string sql;
    std::string word;
    bool reading;
  };
  std::vector<Case> cases = {
      {"select 1", "SELECT", true},
      {"  (( WITH x AS (SELECT 1) SELECT * FROM x", "WITH", true},
      {"-- note\nSELECT 1", "SELECT", true},
      {"# note\nshow tables", "SHOW", true},
      {"/* SELECT */ DELETE FROM t", "DELETE", false},
      {"/* never closed SELECT", "", false},
      {"-- SELECT", "", false},
      {"", "", false},
      {"SELECTED", "SELECTED", false},
      {"SET TRANSACTION READ WRITE", "SET", false},
      {"values (1)", "VALUES", true},
      {"EXPLAIN DELETE FROM t", "EXPLAIN", true},
      {"desc t", "DESC", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstSQLWord(c.sql), c.word) << c.sql;
    EXPECT_EQ(beginsWithReadingWord(c.sql), c.reading) << c.sql;
  }
}

TEST(Relational, URLPasswordAndMasking) {
  struct Case {
    std::string conn;
    std::string password;
  };
  std::vector<Case> cases = {
      {"mysql://u:p%40ss@h:3306/db", "p@ss"},
      {"clickhouse://u:a:b@h/db", "a:b"},
      {"mysql://u@h/db", ""},
      {"mysql://h/db?user=u:x@y", ""},
      {"host=h password=x", ""},
      {"sqlserver://sa:pw@h:1433?database=db", "pw"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlPassword(c.conn), c.password) << c.conn;

  Error cause("login failed for s3cret");
  Error err = Error::WithCause("connecting: login failed for s3cret and s3cret", cause);
  EXPECT_EQ(maskPassword(err, "s3cret").message(), "connecting: login failed for xxxxx and xxxxx");
  EXPECT_EQ(maskPassword(err, "").message(), err.message());
  EXPECT_EQ(maskPassword(err, "other").message(), err.message());
  // A short password leaves the engine's words readable and the error as it was.
  Error refused("dial tcp 127.0.0.1:3306: connect: connection refused");
  EXPECT_EQ(maskPassword(refused, "on").message(), refused.message());
  EXPECT_EQ(maskPassword(Error("bad dsn mysql://u:on@db/x"), "on").message(),
            "bad dsn mysql://u:xxxxx@db/x");
}

}  // namespace
TEST(IsReadOnlyRefusal, WritesRefusedInReadOnlyCallsOnly) {
  for (std::string text :
       {"this call may only read, and the statement does not begin with a "
        "reading word",
        "not authorized: this call may only read",
        "ERROR: cannot execute INSERT in a read-only transaction (SQLSTATE 25006)",
        "Error 1792 (25006): Cannot execute statement in a READ ONLY transaction.",
        "Code: 164. DB::Exception: Cannot execute query in readonly mode"}) {
    EXPECT_TRUE(IsReadOnlyRefusal(Error(text))) << text;
  }
  for (std::string text :
       {"no such table: nowhere", "syntax error at or near \"SELEC\"", "connection refused"}) {
    EXPECT_FALSE(IsReadOnlyRefusal(Error(text))) << text;
  }
}

}  // namespace vl::dbclient::adapter
