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
#include "dbclient/adapter/schema_object.h"
#include "dbclient/adapter/transfer.h"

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

// The catalog statements the adapter sends for a table, each binding its schema and name.
const std::string kObjectID =
    "OBJECT_ID(QUOTENAME(COALESCE(NULLIF(@p1, N''), SCHEMA_NAME())) + N'.' + QUOTENAME(@p2))";
const std::string kColumnsSQL =
    std::string(
        "SELECT c.name AS column_name, TYPE_NAME(c.user_type_id) AS type_name, CAST(c.max_length "
        "AS "
        "int) AS max_length, CAST(c.precision AS int) AS num_precision, CAST(c.scale AS int) AS "
        "num_scale, c.is_nullable, c.is_identity, CAST(ic.seed_value AS bigint) AS seed, "
        "CAST(ic.increment_value AS bigint) AS step, OBJECT_DEFINITION(c.default_object_id) AS "
        "default_text, CAST(CASE WHEN EXISTS (SELECT 1 FROM sys.index_columns x JOIN sys.indexes i "
        "ON i.object_id = x.object_id AND i.index_id = x.index_id WHERE i.is_primary_key = 1 AND "
        "x.object_id = c.object_id AND x.column_id = c.column_id) THEN 1 ELSE 0 END AS bit) AS "
        "is_primary FROM sys.columns c LEFT JOIN sys.identity_columns ic ON ic.object_id = "
        "c.object_id AND ic.column_id = c.column_id WHERE c.object_id = ") +
    kObjectID + " ORDER BY c.column_id";
const std::string kIndexesSQL =
    std::string(
        "SELECT i.name AS index_name, i.is_unique, i.is_primary_key, i.filter_definition, c.name "
        "AS "
        "column_name, ic.is_included_column FROM sys.indexes i JOIN sys.index_columns ic ON "
        "ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id "
        "= "
        "ic.object_id AND c.column_id = ic.column_id WHERE i.object_id = ") +
    kObjectID +
    " AND i.type > 0 ORDER BY i.name, ic.is_included_column, ic.key_ordinal, ic.index_column_id";
const std::string kForeignKeysSQL =
    std::string(
        "SELECT fk.name AS fk_name, pc.name AS column_name, SCHEMA_NAME(rt.schema_id) AS "
        "ref_schema, "
        "rt.name AS ref_table, rc.name AS ref_column, fk.delete_referential_action_desc AS "
        "on_delete, fk.update_referential_action_desc AS on_update FROM sys.foreign_keys fk JOIN "
        "sys.foreign_key_columns fc ON fc.constraint_object_id = fk.object_id JOIN sys.columns pc "
        "ON "
        "pc.object_id = fc.parent_object_id AND pc.column_id = fc.parent_column_id JOIN "
        "sys.objects "
        "rt ON rt.object_id = fk.referenced_object_id JOIN sys.columns rc ON rc.object_id = "
        "fc.referenced_object_id AND rc.column_id = fc.referenced_column_id WHERE "
        "fk.parent_object_id "
        "= ") +
    kObjectID + " ORDER BY fk.name, fc.constraint_column_id";
const std::string kObjectSQL =
    std::string(
        "SELECT SCHEMA_NAME(o.schema_id) AS schema_name, o.name AS object_name, "
        "OBJECT_DEFINITION(o.object_id) AS definition FROM sys.objects o WHERE o.object_id = ") +
    kObjectID;

// The scripted answer to kColumnsSQL: rows of name, type, max_length, precision, scale,
// nullable, identity, seed, step, default and primary.
constexpr const char* kColumnsReplyHead = R"js({"columns": [
    {"name": "column_name", "type": "nvarchar"}, {"name": "type_name", "type": "nvarchar"},
    {"name": "max_length", "type": "int"}, {"name": "num_precision", "type": "int"},
    {"name": "num_scale", "type": "int"}, {"name": "is_nullable", "type": "bit"},
    {"name": "is_identity", "type": "bit"}, {"name": "seed", "type": "bigint"},
    {"name": "step", "type": "bigint"}, {"name": "default_text", "type": "nvarchar"},
    {"name": "is_primary", "type": "bit"}], "rows": )js";

std::string Quoted(const std::string& s) { return json::Write(json::Value(s)); }

TEST_F(TDSTest, CatalogCallsAndEditsBindTheirValues) {
  const std::string update =
      "UPDATE [dbo].[t] SET [b] = @p1, [f] = @p2, [z] = @p3 WHERE [id] = @p4 AND [name] = @p5";
  const std::string decl =
      "@p1 varbinary(max), @p2 bit, @p3 nvarchar(max), @p4 bigint, @p5 nvarchar(max)";
  Script(Sprintf(R"js([
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": [%s, "@p1 nvarchar(max), @p2 nvarchar(max)", "dbo", "t'x"]},
     "reply": [%s[["id", "bigint", 8, 19, 0, false, true, 1, 1, null, true],
                    ["名前", "nvarchar", 40, 0, 0, true, false, null, null, "(N'x')", false]]}]},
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
                 Quoted(kColumnsSQL), kColumnsReplyHead, Quoted(update), Quoted(decl),
                 Quoted(update), Quoted(decl)));
  auto a = Connected();
  ASSERT_TRUE(a);
  auto cols = ColumnsOf(ctx_, *a, "dbo.t'x");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0],
            (Column{"id", "bigint", false, true, "", "", 0, IdentitySpec{false, 1, 1}}));
  EXPECT_EQ((*cols)[1].Name, "名前");
  EXPECT_EQ((*cols)[1].Type, "nvarchar(20)");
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

// A table's indexes, keys and definition from the catalog; a view keeps its own text.
TEST_F(TDSTest, IndexesForeignKeysAndRebuiltDefinition) {
  const std::string decl = "@p1 nvarchar(max), @p2 nvarchar(max)";
  auto call = [&](const std::string& sql, const std::string& table, const std::string& reply) {
    return Sprintf(R"js({"expect": {"kind": "rpc", "proc": "sp_executesql",
                                    "params": [%s, %s, "sales", %s]}, "reply": [%s]})js",
                   Quoted(sql), Quoted(decl), Quoted(table), reply);
  };
  const std::string object = R"js({"columns": [{"name": "schema_name", "type": "nvarchar"},
      {"name": "object_name", "type": "nvarchar"}, {"name": "definition", "type": "nvarchar"}],
      "rows": [["sales", "orders", null]]})js";
  const std::string columns = std::string(kColumnsReplyHead) + R"js([
      ["id", "int", 4, 10, 0, false, true, 100, 5, null, true],
      ["customer", "int", 4, 10, 0, false, false, null, null, null, false],
      ["note", "nvarchar", -1, 0, 0, true, false, null, null, "(N'')", false],
      ["total", "decimal", 9, 10, 2, false, false, null, null, "((0))", false],
      ["at", "datetime2", 8, 27, 3, true, false, null, null, null, false]]})js";
  const std::string indexes = R"js({"columns": [{"name": "index_name", "type": "nvarchar"},
      {"name": "is_unique", "type": "bit"}, {"name": "is_primary_key", "type": "bit"},
      {"name": "filter_definition", "type": "nvarchar"}, {"name": "column_name", "type": "nvarchar"},
      {"name": "is_included_column", "type": "bit"}],
      "rows": [["ix_customer", false, false, "([total]>(0))", "customer", false],
               ["ix_customer", false, false, "([total]>(0))", "at", false],
               ["ix_customer", false, false, "([total]>(0))", "note", true],
               ["PK_orders", true, true, null, "id", false]]})js";
  const std::string fks = R"js({"columns": [{"name": "fk_name", "type": "nvarchar"},
      {"name": "column_name", "type": "nvarchar"}, {"name": "ref_schema", "type": "nvarchar"},
      {"name": "ref_table", "type": "nvarchar"}, {"name": "ref_column", "type": "nvarchar"},
      {"name": "on_delete", "type": "nvarchar"}, {"name": "on_update", "type": "nvarchar"}],
      "rows": [["fk_customer", "customer", "sales", "customers", "id", "CASCADE",
                "NO_ACTION"]]})js";
  const std::string view = R"js({"columns": [{"name": "schema_name", "type": "nvarchar"},
      {"name": "object_name", "type": "nvarchar"}, {"name": "definition", "type": "nvarchar"}],
      "rows": [["sales", "big", "CREATE VIEW sales.big AS SELECT id FROM sales.orders"]]})js";
  Script("[" + call(kIndexesSQL, "orders", indexes) + "," + call(kForeignKeysSQL, "orders", fks) +
         "," + call(kObjectSQL, "orders", object) + "," + call(kColumnsSQL, "orders", columns) +
         "," + call(kIndexesSQL, "orders", indexes) + "," + call(kForeignKeysSQL, "orders", fks) +
         "," + call(kObjectSQL, "big", view) + "]");
  auto a = Connected();
  ASSERT_TRUE(a);

  auto ix = IndexesOf(ctx_, *a, "sales.orders");
  ASSERT_TRUE(ix) << ix.error().message();
  ASSERT_EQ(ix->size(), 2u);
  EXPECT_EQ((*ix)[0].Name, "ix_customer");
  EXPECT_EQ((*ix)[0].Columns, (std::vector<std::string>{"customer", "at"}));
  EXPECT_EQ((*ix)[0].Include, (std::vector<std::string>{"note"}));
  EXPECT_EQ((*ix)[0].Where, "([total]>(0))");
  EXPECT_FALSE((*ix)[0].Unique);
  EXPECT_TRUE((*ix)[1].Primary && (*ix)[1].Unique);
  EXPECT_EQ((*ix)[1].Columns, (std::vector<std::string>{"id"}));

  auto fk = ForeignKeysOf(ctx_, *a, "sales.orders");
  ASSERT_TRUE(fk) << fk.error().message();
  EXPECT_EQ(
      *fk,
      (std::vector<ForeignKey>{
          {"fk_customer", {"customer"}, "sales", "customers", {"id"}, "CASCADE", "NO ACTION"}}));

  auto ddl = DDLOf(ctx_, *a, "sales.orders");
  ASSERT_TRUE(ddl) << ddl.error().message();
  EXPECT_EQ(*ddl,
            "-- Reconstructed from catalog metadata\n"
            "CREATE TABLE [sales].[orders] (\n"
            "    [id] int IDENTITY(100,5) NOT NULL,\n"
            "    [customer] int NOT NULL,\n"
            "    [note] nvarchar(max) NULL DEFAULT (N''),\n"
            "    [total] decimal(10,2) NOT NULL DEFAULT ((0)),\n"
            "    [at] datetime2(3) NULL,\n"
            "    CONSTRAINT [PK_orders] PRIMARY KEY ([id]),\n"
            "    CONSTRAINT [fk_customer] FOREIGN KEY ([customer]) REFERENCES "
            "[sales].[customers] ([id]) ON DELETE CASCADE\n"
            ");\n"
            "CREATE INDEX [ix_customer] ON [sales].[orders] ([customer], [at]) INCLUDE ([note]) "
            "WHERE ([total]>(0));\n");
  auto v = DDLOf(ctx_, *a, "sales.big");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "CREATE VIEW sales.big AS SELECT id FROM sales.orders");
}

// Transfers read a table row by row and write batches as multi-row INSERTs with bound values;
// written identity values go in while IDENTITY_INSERT is on, and only then.
TEST_F(TDSTest, TransferStreamsRowsAndWritesBatches) {
  const std::string decl = "@p1 nvarchar(max), @p2 nvarchar(max)";
  const std::string identitySQL =
      "SELECT c.name AS column_name FROM sys.columns c WHERE c.object_id = " + kObjectID +
      " AND c.is_identity = 1";
  const std::string insert = "INSERT INTO [dbo].[t] ([id], [name]) VALUES (@p1, @p2), (@p3, @p4)";
  const std::string insertDecl = "@p1 bigint, @p2 nvarchar(max), @p3 bigint, @p4 nvarchar(max)";
  Script(Sprintf(R"js([
    {"expect": {"kind": "rpc", "proc": "sp_executesql", "params": ["SELECT * FROM [dbo].[t]"]},
     "reply": [{"columns": [{"name": "id", "type": "int"}, {"name": "raw", "type": "varbinary"},
                            {"name": "name", "type": "nvarchar"}],
                "rows": [[1, "00ff", "ä"], [2, "", null], [3, null, "c"]]}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql", "params": [%s, %s, "dbo", "t"]},
     "reply": [{"columns": [{"name": "column_name", "type": "nvarchar"}], "rows": [["id"]]}]},
    {"expect": {"kind": "batch", "text": "SET IDENTITY_INSERT [dbo].[t] ON"}, "reply": [{"done": 0}]},
    {"expect": {"kind": "batch", "text": "BEGIN TRANSACTION"}, "reply": [{"done": 0}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": [%s, %s, 7, "x", 8, "y"]}, "reply": [{"done": 2}]},
    {"expect": {"kind": "batch", "text": "COMMIT TRANSACTION"}, "reply": [{"done": 0}]},
    {"expect": {"kind": "batch", "text": "SET IDENTITY_INSERT [dbo].[t] OFF"}, "reply": [{"done": 0}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql", "params": [%s, %s, "dbo", "u"]},
     "reply": [{"columns": [{"name": "column_name", "type": "nvarchar"}], "rows": []}]},
    {"expect": {"kind": "batch", "text": "BEGIN TRANSACTION"}, "reply": [{"done": 0}]},
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": ["INSERT INTO [dbo].[u] ([name]) VALUES (@p1)", "@p1 nvarchar(max)", "z"]},
     "reply": [{"done": 1}]},
    {"expect": {"kind": "batch", "text": "COMMIT TRANSACTION"}, "reply": [{"done": 0}]}
  ])js",
                 Quoted(identitySQL), Quoted(decl), Quoted(insert), Quoted(insertDecl),
                 Quoted(identitySQL), Quoted(decl)));
  auto a = Connected();
  ASSERT_TRUE(a);
  auto caps = TransferCapabilitiesOf(*a);
  EXPECT_TRUE(caps.Stream && caps.BulkWrite && caps.Create);

  std::vector<size_t> sizes;
  std::vector<Row> got;
  auto keep = [&](const RowBatch& b) {
    sizes.push_back(b.Len());
    got.insert(got.end(), b.Rows.begin(), b.Rows.end());
    return Result<void>();
  };
  ASSERT_TRUE(StreamRowsOf(ctx_, *a, "dbo.t", 2, keep));
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 1}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].at("raw"), Value(Bytes{std::string("\x00\xff", 2)}));  // binary stays raw
  EXPECT_EQ(got[0].at("name"), Value("ä"));
  EXPECT_EQ(got[1].at("name"), Value());
  EXPECT_EQ(got[2].at("id"), Value(3));

  auto n = InsertRowsOf(
      ctx_, *a, "dbo.t", {"id", "name"},
      {{{"id", Value(7)}, {"name", Value("x")}}, {{"id", Value(8)}, {"name", Value("y")}}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  n = InsertRowsOf(ctx_, *a, "dbo.u", {"name"}, {{{"name", Value("z")}}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
}

TEST(SQLServerTypeText, LengthsPrecisionAndScale) {
  struct Case {
    std::string type;
    int64_t len, precision, scale;
    std::string want;
  } cases[] = {
      {"nvarchar", 100, 0, 0, "nvarchar(50)"},
      {"nvarchar", -1, 0, 0, "nvarchar(max)"},
      {"varchar", 30, 0, 0, "varchar(30)"},
      {"varbinary", -1, 0, 0, "varbinary(max)"},
      {"nchar", 2, 0, 0, "nchar(1)"},
      {"numeric", 17, 38, 10, "numeric(38,10)"},
      {"datetime2", 8, 27, 7, "datetime2(7)"},
      {"int", 4, 10, 0, "int"},
      {"uniqueidentifier", 16, 0, 0, "uniqueidentifier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlServerTypeText(c.type, c.len, c.precision, c.scale), c.want) << c.type;
  }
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

// Views, routines, triggers and sequences as the catalog keeps them, replayed in another schema.
TEST_F(TDSTest, SchemaObjectsAreListedAndReplayedInAnotherSchema) {
  Script(Sprintf(R"js([
    {"expect": {"kind": "rpc", "proc": "sp_executesql",
                "params": [%s, "@p1 nvarchar(max)", "dbo"]},
     "reply": [{"columns": [{"name": "kind", "type": "nvarchar"},
                            {"name": "schema_name", "type": "nvarchar"},
                            {"name": "object_name", "type": "nvarchar"},
                            {"name": "table_name", "type": "nvarchar"},
                            {"name": "ddl", "type": "nvarchar"}],
                "rows": [["sequence", "dbo", "order_no", "",
                          "CREATE SEQUENCE [dbo].[order_no] AS bigint START WITH 1 INCREMENT BY 1"],
                         ["trigger", "dbo", "orders_touch", "orders",
                          "CREATE TRIGGER dbo.orders_touch ON dbo.orders AFTER INSERT AS SELECT 1"],
                         ["view", "dbo", "recent", "",
                          "CREATE VIEW dbo.recent AS SELECT id FROM dbo.orders"]]}]},
    {"expect": {"kind": "batch", "text": "DROP VIEW IF EXISTS [archive].[recent]"},
     "reply": [{"done": 0}]},
    {"expect": {"kind": "batch",
                "text": "CREATE VIEW [archive].recent AS SELECT id FROM [archive].orders"},
     "reply": [{"done": 0}]},
    {"expect": {"kind": "batch", "text": "DROP TRIGGER IF EXISTS [dbo].[orders_touch]"},
     "reply": [{"error": "Cannot drop the trigger", "number": 3701}]}
  ])js",
                 Quoted(kSQLServerSchemaObjectsSQL)));
  auto a = Connected();
  ASSERT_TRUE(a);
  auto objs = SchemaObjectsOf(ctx_, *a, "dbo");
  ASSERT_TRUE(objs) << objs.error().message();
  ASSERT_EQ(objs->size(), 3u);
  EXPECT_EQ((*objs)[1].Label(), "trigger dbo.orders_touch on orders");
  EXPECT_EQ((*objs)[2].Engine, "sqlserver");
  ASSERT_TRUE(CreateSchemaObjectOf(ctx_, *a, (*objs)[2], "dbo", "archive", true));
  auto dropped = dynamic_cast<SchemaObjectDropper&>(*a).DropSchemaObject(ctx_, (*objs)[1]);
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().message().find("Cannot drop the trigger"), std::string::npos);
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
