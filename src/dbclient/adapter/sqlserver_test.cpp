#include "dbclient/adapter/sqlserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/row_edit.h"

namespace vl::dbclient::adapter {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Pässw0rd-secret";

// The scripted TDS server of tests/services/tds_fake.sh, one for the program; each test writes
// the exchanges it expects before it connects.
class TDSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto svc = vl::testing::ServiceScript::Start("tds_fake.sh", "vl-tds", "tds fake",
                                                 {std::to_string(::getpid())});
    ASSERT_TRUE(svc) << svc.error().message();
    fake_ = std::move(*svc);
    port_ = std::stoi(std::string(TrimSpace(fake_->output())));
  }
  static void TearDownTestSuite() { fake_.reset(); }
  void TearDown() override {
    // Every request came in the order the script expected it.
    auto unexpected = ReadFile(fake_->dir().File("unexpected.jsonl"));
    EXPECT_TRUE(!unexpected || unexpected->empty()) << *unexpected;
    (void)::unlink(fake_->dir().File("unexpected.jsonl").c_str());
    (void)::unlink(fake_->dir().File("requests.jsonl").c_str());
  }
  // `exchanges` is the JSON list of what the next connection is to receive and answer.
  void Script(const std::string& exchanges) {
    std::string script = Sprintf(R"({"user": "sa", "password": %s, "exchanges": %s})",
                                 json::Write(json::Value(kPassword)), exchanges);
    ASSERT_TRUE(WriteFileAtomic(fake_->dir().File("script.json"), script));
  }
  std::string URL(const std::string& password = kPassword) const {
    return Sprintf("sqlserver://sa:%s@127.0.0.1:%d?database=app", password, port_);
  }
  std::unique_ptr<Adapter> Connected() {
    auto a = Get("sqlserver");
    EXPECT_TRUE(a) << a.error().message();
    auto ok = (*a)->Connect(ctx_, URL());
    EXPECT_TRUE(ok) << ok.error().message();
    return std::move(*a);
  }
  std::string Requests() {
    auto r = ReadFile(fake_->dir().File("requests.jsonl"));
    return r ? *r : "";
  }

  static std::unique_ptr<vl::testing::ServiceScript> fake_;
  static int port_;
  vl::Context ctx_ = vl::Context::Background();
};
std::unique_ptr<vl::testing::ServiceScript> TDSTest::fake_;
int TDSTest::port_ = 0;

TEST(SQLServerConnString, PartsAndFaults) {
  auto c = ParseSQLServerConnString("sqlserver://sa:p%40ss@db.example:1444?database=app");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->user, "sa");
  EXPECT_EQ(c->password, "p@ss");
  EXPECT_EQ(c->host, "db.example");
  EXPECT_EQ(c->port, 1444u);
  EXPECT_EQ(c->database, "app");
  struct Case {
    std::string conn;
    std::string error;
  };
  for (const auto& f : std::vector<Case>{
           {"mssql://sa:secret@h", "the connection string must begin with sqlserver://"},
           {"sqlserver://sa:secret@h:14x3", "invalid port \"14x3\" in the connection string"},
           {"sqlserver://sa:secret@h/app",
            "the database goes in the query string: sqlserver://host?database=name"},
           {"sqlserver://sa:secret@h?encrypt=false", "unknown connection option \"encrypt\""},
       }) {
    auto r = ParseSQLServerConnString(f.conn);
    ASSERT_FALSE(r) << f.conn;
    EXPECT_EQ(r.error().message(), f.error);
  }
}

TEST(SQLServerReadOnly, SelectOnly) {
  struct Case {
    std::string sql;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"SELECT * FROM t", true},
           {"select [delete], 'insert; drop' FROM t -- update\n;", true},
           {"SELECT 1 DELETE FROM t", false},
           {"SELECT 1; DELETE FROM t", false},
           {"SELECT * INTO t2 FROM t", false},
           {"WITH d AS (SELECT 1 AS n) SELECT * FROM d", false},
           {"COMMIT; DELETE FROM t", false},
           {"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED", false},
           {"SELECT * FROM OPENROWSET('x', 'y', 'z')", false},
           {"SELECT 1 EXEC xp_cmdshell 'id'", false},
           {"/* SELECT */ DELETE FROM t", false},
       }) {
    EXPECT_EQ(checkSQLServerReadOnly(c.sql).has_value(), c.ok) << c.sql;
  }
}

TEST_F(TDSTest, LoginTypedValuesAndErrorText) {
  Script(R"js([
    {"expect": {"kind": "batch", "text": "SELECT * FROM kinds"},
     "reply": [{"columns": [
        {"name": "i", "type": "int"}, {"name": "b", "type": "bigint"},
        {"name": "d", "type": "decimal(30,10)"}, {"name": "s", "type": "nvarchar"},
        {"name": "t2", "type": "datetime2"}, {"name": "tz", "type": "datetimeoffset"},
        {"name": "u", "type": "uniqueidentifier"}, {"name": "v", "type": "varbinary"},
        {"name": "f", "type": "bit"}, {"name": "z", "type": "int"}],
       "rows": [[-7, 9007199254740993, "12345678901234567890.0123456789", "Grüße, 世界",
                 "2024-02-29T13:14:15.123456", "2024-02-29T13:14:15.654321+05:30",
                 "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00ff10", true, null]]}]},
    {"expect": {"kind": "batch", "text": "SELECT * FROM missing"},
     "reply": [{"error": "Invalid object name 'missing'.", "number": 208}]},
    {"expect": {"kind": "batch", "text": "SELECT 1"},
     "reply": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]}
  ])js");
  auto a = Connected();
  ASSERT_TRUE(a);
  auto r = a->Execute(ctx_, "SELECT * FROM kinds");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 1u);
  const Row& row = r->Rows[0];
  EXPECT_EQ(row.at("i"), Value(int64_t{-7}));
  EXPECT_EQ(row.at("b"), Value(int64_t{9007199254740993}));
  EXPECT_EQ(row.at("d"), Value(TypedText{"decimal", "12345678901234567890.0123456789"}))
      << DebugString(row.at("d"));
  EXPECT_EQ(row.at("s"), Value("Grüße, 世界"));
  EXPECT_EQ(row.at("t2"), Value(TypedText{"datetime", "2024-02-29 13:14:15.123456"}));
  ASSERT_EQ(row.at("tz").kind(), Value::Kind::kTime);
  EXPECT_EQ(row.at("tz").as_time().offset_seconds, 5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339NanoUTC(row.at("tz").as_time().at), "2024-02-29T07:44:15.654321Z");
  EXPECT_EQ(row.at("u"), Value(TypedText{"uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}));
  EXPECT_EQ(row.at("v"), Value(Bytes{std::string("\x00\xff\x10", 3)}));
  EXPECT_EQ(row.at("f"), Value(true));
  EXPECT_TRUE(row.at("z").is_null());

  // Refused before anything is sent: the script expects no such request.
  EXPECT_FALSE(ExecuteReadOnlyOf(ctx_, *a, "SELECT 1 DELETE FROM t"));
  auto bad = a->Execute(ctx_, "SELECT * FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid object name 'missing'.");
  auto after = a->Execute(ctx_, "SELECT 1");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Columns, (std::vector<std::string>{"column_1"}));
  EXPECT_NE(Requests().find(R"({"kind": "login", "user": "sa", "database": "app"})"),
            std::string::npos)
      << Requests();
}

TEST_F(TDSTest, RowLimitAndDeadlineSendAnAttention) {
  std::string rows;
  for (int i = 1; i <= 50; ++i) rows += Sprintf("%s[%d]", i == 1 ? "" : ", ", i);
  Script(Sprintf(R"js([
    {"expect": {"kind": "batch", "text": "SELECT n FROM many"},
     "reply": [{"columns": [{"name": "n", "type": "int"}], "rows": [%s]}]},
    {"expect": {"kind": "batch", "text": "WAITFOR DELAY '00:00:30'"}, "reply": [{"hang": true}]},
    {"expect": {"kind": "batch", "text": "SELECT 1 AS n"},
     "reply": [{"columns": [{"name": "n", "type": "int"}], "rows": [[1]]}]}
  ])js",
                 rows));
  auto a = Connected();
  ASSERT_TRUE(a);
  auto r = a->Execute(WithRowLimit(ctx_, 10), "SELECT n FROM many");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 10u);
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->Rows[9].at("n"), Value(int64_t{10}));

  auto [ctx, cancel] = vl::Context::WithTimeout(ctx_, 1s);
  auto start = std::chrono::steady_clock::now();
  auto slow = a->Execute(ctx, "WAITFOR DELAY '00:00:30'");
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(vl::Context::DeadlineExceeded())) << slow.error().message();
  EXPECT_LT(took, 2s);
  // The connection goes on after both attentions.
  auto after = a->Execute(ctx_, "SELECT 1 AS n");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Rows[0].at("n"), Value(int64_t{1}));
  std::string log = Requests();
  size_t first = log.find(R"({"kind": "attention"})");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(R"({"kind": "attention"})", first + 1), std::string::npos) << log;
}

// The catalog statement the adapter sends for a table's columns.
constexpr const char* kColumnsSQL =
    "SELECT c.name AS column_name, TYPE_NAME(c.user_type_id) AS type_name, c.is_nullable, "
    "c.is_identity, OBJECT_DEFINITION(c.default_object_id) AS default_text, CAST(CASE WHEN EXISTS "
    "(SELECT 1 FROM sys.index_columns ic JOIN sys.indexes i ON i.object_id = ic.object_id AND "
    "i.index_id = ic.index_id WHERE i.is_primary_key = 1 AND ic.object_id = c.object_id AND "
    "ic.column_id = c.column_id) THEN 1 ELSE 0 END AS bit) AS is_primary FROM sys.columns c "
    "WHERE c.object_id = OBJECT_ID(QUOTENAME(COALESCE(NULLIF(@p1, N''), SCHEMA_NAME())) + N'.' + "
    "QUOTENAME(@p2)) ORDER BY c.column_id";

std::string Quoted(const std::string& s) { return json::Write(json::Value(s)); }

TEST_F(TDSTest, CatalogCallsAndEditsBindTheirValues) {
  const std::string update =
      "UPDATE [dbo].[t] SET [b] = @p1, [f] = @p2, [z] = @p3 WHERE [id] = @p4 AND [name] = @p5";
  const std::string decl =
      "@p1 varbinary(max), @p2 bit, @p3 nvarchar(max), @p4 bigint, @p5 nvarchar(max)";
  Script(Sprintf(R"js([
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": [%s, "@p1 nvarchar(max), @p2 nvarchar(max)", "dbo", "t'x"]},
     "reply": [{"columns": [{"name": "column_name", "type": "nvarchar"},
                            {"name": "type_name", "type": "nvarchar"},
                            {"name": "is_nullable", "type": "bit"},
                            {"name": "is_identity", "type": "bit"},
                            {"name": "default_text", "type": "nvarchar"},
                            {"name": "is_primary", "type": "bit"}],
                "rows": [["id", "bigint", false, true, null, true],
                         ["名前", "nvarchar", true, false, "(N'x')", false]]}]},
    {"expect": {"kind": "batch", "text": "BEGIN TRANSACTION"}, "reply": [{"done": 0}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": [%s, %s, "0x0102", true, null, 9007199254740993, "Grüße'); DROP"]},
     "reply": [{"done": 1}]},
    {"expect": {"kind": "batch", "text": "COMMIT TRANSACTION"}, "reply": [{"done": 0}]},
    {"expect": {"kind": "batch", "text": "BEGIN TRANSACTION"}, "reply": [{"done": 0}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": [%s, %s, "0x0102", true, null, 9007199254740993, "Grüße'); DROP"]},
     "reply": [{"done": 0}]},
    {"expect": {"kind": "batch", "text": "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"},
     "reply": [{"done": 0}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": ["SET @p1 = N''; SELECT @p1", "@p1 nvarchar(max)", null]},
     "reply": [{"done": 0}]}
  ])js",
                 Quoted(kColumnsSQL), Quoted(update), Quoted(decl), Quoted(update), Quoted(decl)));
  auto a = Connected();
  ASSERT_TRUE(a);
  auto cols = ColumnsOf(ctx_, *a, "dbo.t'x");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0], (Column{"id", "bigint", false, true, "", "", 0, IdentitySpec{}}));
  EXPECT_EQ((*cols)[1].Name, "名前");
  EXPECT_EQ((*cols)[1].Default, "(N'x')");
  EXPECT_TRUE((*cols)[1].Nullable);

  RowEdit edit{"update",
               "dbo.t",
               {{"id", Value(int64_t{9007199254740993})}, {"name", Value("Grüße'); DROP")}},
               {{"b", Value(Bytes{"\x01\x02"})}, {"f", Value(true)}, {"z", Value()}}};
  auto n = ApplyRowEditsOf(ctx_, *a, {edit});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  // The same edit once the row has changed: nothing matches and the batch is rolled back.
  auto stale = ApplyRowEditsOf(ctx_, *a, {edit});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(errRowNoLongerMatches())) << stale.error().message();
  // An empty text is a text, not NULL.
  auto empty = dynamic_cast<execer&>(*a).ExecContext(ctx_, "SELECT @p1", {Value("")});
  ASSERT_TRUE(empty) << empty.error().message();
}

TEST_F(TDSTest, ListingsCountsPreviewAndDatabaseSwitch) {
  const std::string objects =
      "SELECT s.name AS schema_name, o.name AS object_name, o.type AS kind, (SELECT SUM(p.rows) "
      "FROM sys.partitions p WHERE p.object_id = o.object_id AND p.index_id IN (0, 1)) AS "
      "row_count FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE o.type "
      "IN ('U', 'V') AND o.is_ms_shipped = 0 ORDER BY s.name, o.name";
  Script(Sprintf(R"js([
    {"expect": {"kind": "rpc", "proc": "sp_executesql", "params": [%s]},
     "reply": [{"columns": [{"name": "schema_name", "type": "nvarchar"},
                            {"name": "object_name", "type": "nvarchar"},
                            {"name": "kind", "type": "nvarchar"},
                            {"name": "row_count", "type": "bigint"}],
                "rows": [["dbo", "orders", "U ", 42], ["dbo", "recent", "V ", null]]}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": ["SELECT COUNT_BIG(*) AS n FROM [dbo].[orders]"]},
     "reply": [{"columns": [{"name": "n", "type": "bigint"}], "rows": [[42]]}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": ["SELECT TOP (100) * FROM [ord]]ers]"]},
     "reply": [{"columns": [{"name": "id", "type": "int"}], "rows": [[1], [2]]}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": ["SELECT name FROM sys.databases ORDER BY name"]},
     "reply": [{"columns": [{"name": "name", "type": "nvarchar"}],
                "rows": [["app"], ["master"]]}]},
    {"expect": {"kind": "batch", "text": "USE [o]]ther]"}, "reply": [{"done": 0}]}
  ])js",
                 Quoted(objects)));
  auto a = Connected();
  ASSERT_TRUE(a);
  auto objs = ObjectsOf(ctx_, *a);
  ASSERT_TRUE(objs) << objs.error().message();
  EXPECT_EQ(*objs, (std::vector<Object>{{"dbo.orders", std::string(kind::kTable), 42, ""},
                                        {"dbo.recent", std::string(kind::kView), -1, ""}}));
  EXPECT_EQ(*dynamic_cast<RowCounter&>(*a).RowCount(ctx_, "dbo.orders"), 42);
  // A hostile name stays one bracketed name.
  auto p = dynamic_cast<Previewer&>(*a).Preview(ctx_, "ord]ers", 0);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Rows.size(), 2u);
  auto dbs = a->Databases(ctx_);
  ASSERT_TRUE(dbs) << dbs.error().message();
  EXPECT_EQ(*dbs, (std::vector<std::string>{"app", "master"}));
  EXPECT_EQ(CurrentDatabaseOf(*a), "app");
  ASSERT_TRUE(dynamic_cast<DatabaseSwitcher&>(*a).UseDatabase(ctx_, "o]ther"));
  EXPECT_EQ(CurrentDatabaseOf(*a), "o]ther");
}

TEST_F(TDSTest, WrongPasswordErrorHoldsNoPassword) {
  Script("[]");
  SQLServerAdapter a;
  auto r = a.Connect(ctx_, URL("Wr0ng-secret"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Login failed for user 'sa'."), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("Wr0ng-secret"), std::string::npos) << r.error().message();
  EXPECT_EQ(a.Execute(ctx_, "SELECT 1").error().message(), "not connected");
}

}  // namespace
}  // namespace vl::dbclient::adapter
