#include "dbclient/adapter/mysql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/row_edit.h"
#include "dbclient/adapter/sql_servers_testing.h"
#include "dbclient/adapter/transfer.h"

namespace vl::dbclient::adapter {
namespace {

using namespace std::chrono_literals;
using Server = testdb::MariaDBServer;

// The shared engine fixture with the MariaDB server at hand.
class MySQLTest : public testdb::SQLEngineTest {
 protected:
  void SetUp() override {
    SQLEngineTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = &dynamic_cast<testdb::MariaDB&>(*e_).server();
  }

  Server* server_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Engines, MySQLTest, ::testing::Values("mysql", "mariadb"));

TEST(MySQLConnString, PartsAndFaults) {
  auto c = ParseMySQLConnString("mariadb://u%40x:p%3Aw@db.example:3307/app");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->user, "u@x");
  EXPECT_EQ(c->password, "p:w");
  EXPECT_EQ(c->host, "db.example");
  EXPECT_EQ(c->port, 3307u);
  EXPECT_EQ(c->database, "app");
  auto d = ParseMySQLConnString("mysql://h");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 3306u);
  EXPECT_EQ(d->database, "");
  struct Case {
    std::string conn;
    std::string error;
  };
  std::vector<Case> faults = {
      {"postgres://u:secret@h/db", "the connection string must begin with mysql:// or mariadb://"},
      {"mysql://u:secret@h:33x6/db", "invalid port \"33x6\" in the connection string"},
      {"mysql://u:secret@h:0/db", "invalid port \"0\" in the connection string"},
      {"mysql://u:secret@h/db/more", "invalid database name \"db/more\" in the connection string"},
      {"mysql://u:secret@h/db?tls=skip-verify", "unknown connection option \"tls\""},
  };
  for (const auto& f : faults) {
    auto r = ParseMySQLConnString(f.conn);
    ASSERT_FALSE(r) << f.conn;
    EXPECT_EQ(r.error().message(), f.error);
  }
}

TEST_P(MySQLTest, ListsDescribesCountsAndPreviews) {
  Fixture(R"sql(
CREATE TABLE authors (
  id bigint AUTO_INCREMENT PRIMARY KEY,
  name varchar(50) NOT NULL DEFAULT 'anon' COMMENT 'shown name',
  email varchar(80),
  UNIQUE KEY authors_email (email(20))
);
CREATE TABLE books (
  id int AUTO_INCREMENT PRIMARY KEY,
  author_id bigint,
  title text,
  KEY books_title (title(10), author_id),
  CONSTRAINT books_author FOREIGN KEY (author_id) REFERENCES authors (id)
    ON DELETE CASCADE ON UPDATE SET NULL
);
CREATE VIEW book_titles AS SELECT title FROM books;
CREATE TABLE events (id int, at date) PARTITION BY RANGE (YEAR(at))
  (PARTITION p2023 VALUES LESS THAN (2024), PARTITION p2024 VALUES LESS THAN (2025));
CREATE SEQUENCE ids;
INSERT INTO authors (name, email) VALUES ('a', 'a@x'), ('b', NULL), ('c', 'c@x');
CREATE TABLE plain (n int) SELECT seq AS n FROM seq_1_to_1500;
ANALYZE TABLE authors, plain;
)sql");
  auto objs = ObjectsOf(ctx_, *a_);
  ASSERT_TRUE(objs) << objs.error().message();
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& o : *objs) kinds.emplace_back(o.Name, o.Kind);
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{{"authors", "table"},
                                                                     {"book_titles", "view"},
                                                                     {"books", "table"},
                                                                     {"events", "table"},
                                                                     {"ids", "sequence"},
                                                                     {"plain", "table"}}));
  EXPECT_EQ((*objs)[0].Rows, 3);
  EXPECT_EQ((*objs)[1].Rows, -1);
  EXPECT_EQ((*objs)[5].Rows, 1500);
  EXPECT_EQ(*a_->Tables(ctx_), (std::vector<std::string>{"authors", "books", "events", "plain"}));

  auto cols = ColumnsOf(ctx_, *a_, "authors");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].Type, "bigint(20)");
  EXPECT_TRUE((*cols)[0].PrimaryKey);
  EXPECT_FALSE((*cols)[0].Nullable);
  EXPECT_TRUE((*cols)[0].Identity.has_value());
  EXPECT_EQ((*cols)[1].Default, "'anon'");
  EXPECT_EQ((*cols)[1].Comment, "shown name");
  EXPECT_FALSE((*cols)[1].Identity.has_value());
  EXPECT_TRUE((*cols)[2].Nullable);
  EXPECT_EQ((*cols)[2].Default, "");
  // Qualified by the database, and unknown names.
  EXPECT_TRUE(ColumnsOf(ctx_, *a_, db_ + ".authors"));
  EXPECT_EQ(ColumnsOf(ctx_, *a_, "nope").error().message(), "no such table or view: \"nope\"");

  auto idx = IndexesOf(ctx_, *a_, "books");
  ASSERT_TRUE(idx) << idx.error().message();
  ASSERT_EQ(idx->size(), 3u);
  EXPECT_EQ((*idx)[0].Name, "PRIMARY");
  EXPECT_TRUE((*idx)[0].Primary);
  EXPECT_EQ((*idx)[1].Name, "books_author");
  EXPECT_EQ((*idx)[2].Name, "books_title");
  EXPECT_EQ((*idx)[2].Columns, (std::vector<std::string>{"title", "author_id"}));
  EXPECT_FALSE((*idx)[2].Unique);
  EXPECT_EQ((*idx)[2].Method, "btree");
  auto aidx = IndexesOf(ctx_, *a_, "authors");
  ASSERT_TRUE(aidx);
  EXPECT_TRUE((*aidx)[0].Unique);

  auto fks = ForeignKeysOf(ctx_, *a_, "books");
  ASSERT_TRUE(fks) << fks.error().message();
  ASSERT_EQ(fks->size(), 1u);
  EXPECT_EQ(
      (*fks)[0],
      (ForeignKey{"books_author", {"author_id"}, db_, "authors", {"id"}, "CASCADE", "SET NULL"}));

  struct DDLCase {
    std::string object;
    std::string begins;
    std::string holds;
  };
  for (const auto& c : std::vector<DDLCase>{
           {"authors", "CREATE TABLE `authors` (", "AUTO_INCREMENT"},
           {"books", "CREATE TABLE `books` (", "ON DELETE CASCADE ON UPDATE SET NULL"},
           {"book_titles", "CREATE ALGORITHM=UNDEFINED", "VIEW `book_titles` AS select"},
           {"events", "CREATE TABLE `events` (", "PARTITION BY RANGE"},
       }) {
    SCOPED_TRACE(c.object);
    auto ddl = DDLOf(ctx_, *a_, c.object);
    ASSERT_TRUE(ddl) << ddl.error().message();
    EXPECT_TRUE(ddl->starts_with(c.begins)) << *ddl;
    EXPECT_NE(ddl->find(c.holds), std::string::npos) << *ddl;
  }
  EXPECT_EQ(DDLOf(ctx_, *a_, "nope").error().message(), "no such table or view: \"nope\"");

  auto& counter = As<RowCounter>();
  EXPECT_EQ(*counter.RowCount(ctx_, "plain"), 1500);
  EXPECT_EQ(*counter.RowCount(ctx_, "book_titles"), 0);
  struct PreviewCase {
    int asked;
    size_t rows;
  };
  for (auto c : std::vector<PreviewCase>{{0, 100}, {-1, 100}, {7, 7}, {5000, 1000}}) {
    auto p = As<Previewer>().Preview(ctx_, "plain", c.asked);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Rows.size(), c.rows) << c.asked;
    EXPECT_FALSE(p->Truncated);
  }

  // Databases and switching.
  server_->Exec("", "CREATE DATABASE IF NOT EXISTS " + db_ + "_other");
  server_->Exec(db_ + "_other", "CREATE TABLE IF NOT EXISTS only_there (n int)");
  auto dbs = a_->Databases(ctx_);
  ASSERT_TRUE(dbs);
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), db_ + "_other"), dbs->end());
  EXPECT_EQ(CurrentDatabaseOf(*a_), db_);
  ASSERT_TRUE(As<DatabaseSwitcher>().UseDatabase(ctx_, db_ + "_other"));
  EXPECT_EQ(CurrentDatabaseOf(*a_), db_ + "_other");
  EXPECT_EQ(*a_->Tables(ctx_), (std::vector<std::string>{"only_there"}));
  EXPECT_FALSE(As<DatabaseSwitcher>().UseDatabase(ctx_, "no_such_db"));
  EXPECT_EQ(CurrentDatabaseOf(*a_), db_ + "_other");
  server_->Exec("", "DROP DATABASE " + db_ + "_other");
}

TEST_P(MySQLTest, ExecuteMessagesKindsAndLastResult) {
  struct Case {
    std::string sql;
    std::string message;
    size_t rows;
  };
  std::vector<Case> cases = {
      {"CREATE TABLE t (id int PRIMARY KEY, b varbinary(4), j json, f double, u bigint unsigned)",
       "CREATE TABLE completed", 0},
      {"INSERT INTO t VALUES (1, x'00ff', '{\"a\": 1}', 1.5, 18446744073709551615), "
       "(2, NULL, '[1]', NULL, 0)",
       "2 rows affected", 0},
      {"SELECT 1; SELECT * FROM t ORDER BY id", "", 2},
      {"SELECT * FROM t ORDER BY id; UPDATE t SET f = 2 WHERE id = 9", "", 2},
      // "#" starts a comment only where MariaDB says so; the text is never split by us.
      {"SELECT '#', 1 # a comment\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = a_->Execute(ctx_, c.sql);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->Rows.size(), c.rows);
  }
  auto r = a_->Execute(ctx_, "SELECT * FROM t ORDER BY id");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"id", "b", "j", "f", "u"}));
  EXPECT_EQ(r->Rows[0].at("id"), Value(int64_t{1}));
  EXPECT_EQ(r->Rows[0].at("b"), Value(Bytes{std::string("\0\xff", 2)}));
  EXPECT_EQ(r->Rows[0].at("f"), Value(1.5));
  EXPECT_EQ(r->Rows[0].at("u"), Value(uint64_t{18446744073709551615u}));
  EXPECT_TRUE(r->Rows[1].at("b").is_null());
}

TEST_P(MySQLTest, HostileNamesAndValuesStayNamesAndValues) {
  Fixture("CREATE TABLE `a``b` (`c``d` text, k int); CREATE TABLE t (n int);");
  const std::string hostile = "'); DROP TABLE t;--";
  auto n = ApplyRowEditsOf(
      ctx_, *a_,
      {RowEdit{"insert", "a`b", {}, {{"c`d", Value(hostile)}, {"k", Value(int64_t{1})}}},
       RowEdit{"update", "a`b", {{"c`d", Value(hostile)}}, {{"k", Value(int64_t{2})}}}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto p = As<Previewer>().Preview(ctx_, "a`b", 10);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Rows.size(), 1u);
  EXPECT_EQ(p->Rows[0].at("c`d"), Value(hostile));
  EXPECT_EQ(p->Rows[0].at("k"), Value(int64_t{2}));
  auto cols = ColumnsOf(ctx_, *a_, "a`b");
  ASSERT_TRUE(cols) << cols.error().message();
  EXPECT_EQ((*cols)[0].Name, "c`d");
  EXPECT_EQ(*As<RowCounter>().RowCount(ctx_, "a`b"), 1);
  EXPECT_TRUE(DDLOf(ctx_, *a_, "a`b"));
  EXPECT_EQ(Fixture("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"0"}));
}

TEST_P(MySQLTest, ConnectionErrorsHoldNoPassword) {
  const std::string secret = "Sup3r-Secret-pw";
  for (const std::string& conn :
       {Sprintf("%s://root:%s@127.0.0.1:%d/%s", GetParam(), secret, server_->port(), db_),
        Sprintf("%s://%s:%s@127.0.0.1:%d/%s", GetParam(), secret, secret, server_->port(), db_),
        Sprintf("%s://root:%s@127.0.0.1:%d/no_such_db", GetParam(), server_->password(),
                server_->port())}) {
    MySQLAdapter a(GetParam());
    auto r = a.Connect(ctx_, conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find(server_->password()), std::string::npos)
        << r.error().message();
  }
  MySQLAdapter idle(GetParam());
  EXPECT_EQ(idle.Name(), GetParam());
  EXPECT_EQ(idle.Execute(ctx_, "SELECT 1").error().message(), "not connected");
}

// ---- Transfers through the generic SQL handle --------------------------------------------------

// Instants from another engine (a PostgreSQL timestamptz) land as their UTC wall-clock time,
// also as the RFC 3339 text that transfers stream, which MariaDB itself refuses for DATETIME.
// Wall-clock text passes as it is.
TEST_P(MySQLTest, TransferWritesInstantsIntoDatetimeColumns) {
  Fixture("CREATE TABLE t (id int PRIMARY KEY, at datetime(6), wall timestamp NULL)");
  using namespace std::chrono;
  const auto at = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 123456789ns;
  std::vector<Row> rows = {
      {{"id", Value(1)},
       {"at", Value(TimeValue{at, 7200})},
       {"wall", Value(TypedText{"timestamp", "2024-01-02 03:04:05"})}},
      {{"id", Value(2)},
       {"at", Value(TimeValue{sys_days{1999y / 12 / 31} + 23h + 59min + 59s, 0})}},
      {{"id", Value(3)},
       {"at", Value("2024-01-02T05:04:05.5+02:00")},
       {"wall", Value("2024-01-02T03:04:05Z")}},
  };
  auto n = InsertRowsOf(ctx_, *a_, "t", {"id", "at", "wall"}, rows);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Fixture("SELECT CONCAT_WS('|', id, at, COALESCE(wall, '-')) FROM t ORDER BY id"),
            (std::vector<std::string>{"1|2024-01-02 03:04:05.123456|2024-01-02 03:04:05",
                                      "2|1999-12-31 23:59:59.000000|-",
                                      "3|2024-01-02 03:04:05.500000|2024-01-02 03:04:05"}));
}

}  // namespace
}  // namespace vl::dbclient::adapter
