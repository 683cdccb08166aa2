#include "dbclient/adapter/clickhouse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sql_servers_testing.h"

namespace vl::dbclient::adapter {
namespace {

using namespace std::chrono_literals;
using Server = testdb::ClickHouseServer;

// The shared engine fixture with the ClickHouse server at hand.
class ClickHouseTest : public testdb::SQLEngineTest {
 protected:
  void SetUp() override {
    SQLEngineTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = &dynamic_cast<testdb::ClickHouse&>(*e_).server();
  }

  Server* server_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Engines, ClickHouseTest, ::testing::Values("clickhouse"));

TEST(ClickHouseConnString, PartsAndFaults) {
  auto c = ParseClickHouseConnString("clickhouse://u%40x:p%3Aw@db.example:9000/app");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->user, "u@x");
  EXPECT_EQ(c->password, "p:w");
  EXPECT_EQ(c->base_url, "http://db.example:9000/");
  EXPECT_EQ(c->database, "app");
  auto d = ParseClickHouseConnString("clickhouse://h?secure=true");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->base_url, "https://h:8443/");
  EXPECT_EQ(d->user, "default");
  EXPECT_EQ(d->database, "default");
  struct Case {
    std::string conn;
    std::string error;
  };
  std::vector<Case> faults = {
      {"http://u:secret@h/db", "the connection string must begin with clickhouse://"},
      {"clickhouse://u:secret@h:81x/db", "invalid port \"81x\" in the connection string"},
      {"clickhouse://u:secret@h/db?secure=maybe",
       "invalid value \"maybe\" for secure: use true "
       "or false"},
      {"clickhouse://u:secret@h/db?user=x", "unknown connection option \"user\""},
      {"clickhouse://u:secret@h/a/b", "invalid database name \"a/b\" in the connection string"},
  };
  for (const auto& f : faults) {
    auto r = ParseClickHouseConnString(f.conn);
    ASSERT_FALSE(r) << f.conn;
    EXPECT_EQ(r.error().message(), f.error);
  }
}

TEST(ClickHouseLiteral, QuotesAndBackslashesEscaped) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"a", "'a'"},
                                         {"it's", "'it\\'s'"},
                                         {"a\\", "'a\\\\'"},
                                         {"a\\'; DROP", "'a\\\\\\'; DROP'"},
                                         {std::string("x\0\ny", 4), "'x\\0\\ny'"}}) {
    EXPECT_EQ(clickHouseLiteral(c.in), c.want) << c.in;
  }
}

TEST_P(ClickHouseTest, ListsDescribesCountsAndPreviews) {
  for (const std::string& sql : {
           "CREATE TABLE " + db_ +
               ".events (id UInt64, name String DEFAULT 'anon' COMMENT 'shown name', "
               "at Date, score Nullable(Float64)) ENGINE = MergeTree() PARTITION BY toYYYYMM(at) "
               "ORDER BY id",
           "CREATE MATERIALIZED VIEW " + db_ +
               ".per_day ENGINE = MergeTree() ORDER BY at AS "
               "SELECT at, count() AS n FROM " +
               db_ + ".events GROUP BY at",
           "INSERT INTO " + db_ +
               ".events (id, at, score) SELECT number, toDate('2024-01-01') + number % 60, "
               "number / 2 FROM system.numbers LIMIT 1500",
           "CREATE TABLE " + db_ + ".scratch (n Int32) ENGINE = Memory",
           "CREATE VIEW " + db_ + ".recent AS SELECT id FROM " + db_ + ".events WHERE id > 1000",
       }) {
    server_->Exec(sql);
  }
  auto objs = ObjectsOf(ctx_, *a_);
  ASSERT_TRUE(objs) << objs.error().message();
  std::vector<Object> want = {
      {".inner.per_day", std::string(kind::kTable), 60, ""},
      {"events", std::string(kind::kTable), 1500, ""},
      {"per_day", std::string(kind::kMaterializedView), -1, ""},
      {"recent", std::string(kind::kView), -1, ""},
      {"scratch", std::string(kind::kTable), -1, ""},
  };
  EXPECT_EQ(*objs, want);

  auto cols = ColumnsOf(ctx_, *a_, "events");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 4u);
  EXPECT_EQ((*cols)[0], (Column{"id", "UInt64", false, true, "", "", 0, std::nullopt}));
  EXPECT_EQ((*cols)[1].Default, "'anon'");
  EXPECT_EQ((*cols)[1].Comment, "shown name");
  EXPECT_TRUE((*cols)[3].Nullable);
  EXPECT_TRUE(ColumnsOf(ctx_, *a_, db_ + ".events"));
  EXPECT_EQ(ColumnsOf(ctx_, *a_, "nope").error().message(), "no such table or view: \"nope\"");

  for (const auto& [object, holds] : std::vector<std::pair<std::string, std::string>>{
           {"events", "ENGINE = MergeTree() PARTITION BY toYYYYMM(at) ORDER BY id"},
           {"recent", "CREATE VIEW " + db_ + ".recent"},
           {"per_day", "CREATE MATERIALIZED VIEW " + db_ + ".per_day"}}) {
    auto ddl = DDLOf(ctx_, *a_, object);
    ASSERT_TRUE(ddl) << ddl.error().message();
    EXPECT_NE(ddl->find(holds), std::string::npos) << *ddl;
  }
  EXPECT_EQ(DDLOf(ctx_, *a_, "nope").error().message(), "no such table or view: \"nope\"");

  EXPECT_EQ(*As<RowCounter>().RowCount(ctx_, "events"), 1500);
  EXPECT_EQ(*As<RowCounter>().RowCount(ctx_, "recent"), 499);
  EXPECT_EQ(*As<RowCounter>().RowCount(ctx_, "per_day"), 60);
  struct PreviewCase {
    int asked;
    size_t rows;
  };
  for (auto c : std::vector<PreviewCase>{{0, 100}, {-2, 100}, {7, 7}, {5000, 1000}}) {
    auto p = As<Previewer>().Preview(ctx_, "events", c.asked);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Rows.size(), c.rows) << c.asked;
    EXPECT_FALSE(p->Truncated);
  }
  auto p = As<Previewer>().Preview(ctx_, "events", 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Columns, (std::vector<std::string>{"id", "name", "at", "score"}));
  EXPECT_EQ(p->Rows[1].at("id"), Value(uint64_t{1}));
  EXPECT_EQ(p->Rows[1].at("name"), Value("anon"));
  EXPECT_EQ(p->Rows[1].at("at"), Value(TypedText{"date", "2024-01-02"}));
  EXPECT_EQ(p->Rows[1].at("score"), Value(0.5));

  auto dbs = a_->Databases(ctx_);
  ASSERT_TRUE(dbs);
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), db_), dbs->end());
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "system"), dbs->end());
  ASSERT_TRUE(As<DatabaseSwitcher>().UseDatabase(ctx_, "system"));
  EXPECT_EQ(CurrentDatabaseOf(*a_), "system");
  auto sys = a_->Tables(ctx_);
  ASSERT_TRUE(sys);
  EXPECT_NE(std::find(sys->begin(), sys->end(), "numbers"), sys->end());
  EXPECT_FALSE(As<DatabaseSwitcher>().UseDatabase(ctx_, "no_such_db"));
  EXPECT_EQ(CurrentDatabaseOf(*a_), "system");
}

TEST_P(ClickHouseTest, ExecuteKindsMessagesAndErrors) {
  auto c = a_->Execute(ctx_, "CREATE TABLE t (n Int64, s String) ENGINE = Memory");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Message, "CREATE TABLE completed");
  auto i = a_->Execute(ctx_, "INSERT INTO t VALUES (-9007199254740993, 'tab\\there')");
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ(i->Message, "INSERT completed");
  auto r = a_->Execute(ctx_,
                       "SELECT n, s, toDecimal64(1.5, 3) AS d, NULL AS z, [1, 2] AS arr, "
                       "toUUID('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11') AS u, n FROM t");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"n", "s", "d", "z", "arr", "u", "n_2"}));
  ASSERT_EQ(r->Rows.size(), 1u);
  const Row& row = r->Rows[0];
  EXPECT_EQ(row.at("n"), Value(int64_t{-9007199254740993}));
  EXPECT_EQ(row.at("s"), Value("tab\there"));
  EXPECT_EQ(row.at("d"), Value(TypedText{"decimal", "1.500"}));
  EXPECT_TRUE(row.at("z").is_null());
  EXPECT_EQ(row.at("arr"), Value("[1,2]"));
  EXPECT_EQ(row.at("u"), Value(TypedText{"uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}));
  EXPECT_EQ(row.at("n_2"), row.at("n"));

  auto bad = a_->Execute(ctx_, "SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Code: 47, ")) << bad.error().message();
  // One statement per request.
  auto two = a_->Execute(ctx_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("Multi-statements are not allowed"), std::string::npos);
}

TEST_P(ClickHouseTest, HostileNamesStayNames) {
  for (const std::string& name : {std::string("a\\"), std::string("a`b"),
                                  std::string("x' OR 1 = 1 --"), std::string("c\\`d")}) {
    SCOPED_TRACE(name);
    std::string table = quoteIdentClickHouse(name);
    server_->Exec("CREATE TABLE " + db_ + "." + table + " (" + quoteIdentClickHouse(name + "col") +
                  " String) ENGINE = Memory");
    server_->Exec("INSERT INTO " + db_ + "." + table + " VALUES ('v')");
    auto cols = ColumnsOf(ctx_, *a_, name);
    ASSERT_TRUE(cols) << cols.error().message();
    ASSERT_EQ(cols->size(), 1u);
    EXPECT_EQ((*cols)[0].Name, name + "col");
    auto p = As<Previewer>().Preview(ctx_, name, 5);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->Rows.size(), 1u);
    EXPECT_EQ(p->Rows[0].at(name + "col"), Value("v"));
    EXPECT_EQ(*As<RowCounter>().RowCount(ctx_, name), 1);
    EXPECT_TRUE(DDLOf(ctx_, *a_, name));
  }
  auto objs = ObjectsOf(ctx_, *a_);
  ASSERT_TRUE(objs);
  EXPECT_EQ(objs->size(), 4u);
  // A hostile database name is a value of the lookup, not SQL.
  auto use = As<DatabaseSwitcher>().UseDatabase(ctx_, "x' OR 1 = 1 --");
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error().message(), "no such database: \"x' OR 1 = 1 --\"");
  EXPECT_EQ(CurrentDatabaseOf(*a_), db_);
}

TEST_P(ClickHouseTest, ExecuteReadOnlyRefusesWritesAndLeavesRowsUnchanged) {
  server_->Exec("CREATE TABLE " + db_ + ".t (n Int32) ENGINE = Memory");
  server_->Exec("INSERT INTO " + db_ + ".t VALUES (1), (2)");
  for (const char* sql : {
           "INSERT INTO t VALUES (3)",
           "SELECT 1; INSERT INTO t VALUES (3)",
           "SET readonly = 0",
           "/* SELECT */ DROP TABLE t",
           "SELECT * FROM t INTO OUTFILE 'vl-never'",
           "CREATE TABLE t2 ENGINE = Memory AS SELECT * FROM t",
           "WITH 1 AS x SELECT x; TRUNCATE TABLE t",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(ExecuteReadOnlyOf(ctx_, *a_, sql));
  }
  EXPECT_EQ(server_->Exec("SELECT count() FROM " + db_ + ".t"), "2\n");
  EXPECT_EQ(server_->Exec("EXISTS TABLE " + db_ + ".t2"), "0\n");
  auto ok = ExecuteReadOnlyOf(ctx_, *a_, "SELECT count() AS n FROM t");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Rows[0].at("n"), Value(uint64_t{2}));
}

TEST_P(ClickHouseTest, WrongPasswordErrorHoldsNoPassword) {
  const std::string secret = "Sup3r-Secret-pw";
  ClickHouseAdapter a;
  auto r =
      a.Connect(ctx_, Sprintf("clickhouse://vl:%s@127.0.0.1:%d/%s", secret, server_->port(), db_));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Wrong password"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  EXPECT_EQ(a.Execute(ctx_, "SELECT 1").error().message(), "not connected");
}

}  // namespace
}  // namespace vl::dbclient::adapter
