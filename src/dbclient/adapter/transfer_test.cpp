/*
 * Exercises the functions that move tables between databases: describing a table, finding out what
 * an adapter can do, streaming rows out, inserting rows, and the JSON form of the records that
 * travel. No database is contacted. Each test composes an adapter from small ability mixins, and
 * the outcome depends on which ability interfaces the object implements and on what they answer.
 * The mixins share one Base, and so one Script, where a test sets the answers before the call and
 * reads back afterwards what the adapter was given.
 */
#include "dbclient/adapter/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "dbclient/adapter/sql_quote.h"

namespace vl::dbclient::adapter {
namespace {

// Has no deadline, so no outcome in these tests depends on timing.
const QueryContext kCtx = Context::Background();

// ---- A test adapter with chosen abilities ------------------------------------------------------

// What the test adapter answers and what it was asked.
struct Script {
  // SpecOf reports this name as SourceEngine, both in the spec and in the columns it builds.
  std::string name = "postgres";
  // One column by default, because SpecOf takes an empty column list to mean that the table does
  // not exist. Tests about other parts of the spec can then leave this alone.
  Result<std::vector<Column>> columns = std::vector<Column>{{.Name = "id", .Type = "integer"}};
  Result<std::vector<Index>> indexes = std::vector<Index>{};
  Result<std::vector<ForeignKey>> foreignKeys = std::vector<ForeignKey>{};
  Result<std::string> ddl = std::string();
  Result<std::string> schema = std::string("public");
  std::string database;
  // When left unset, enriching succeeds and changes nothing. When set, it may both change the spec
  // and fail, which is how a half-finished enrichment is simulated.
  std::function<Result<void>(ObjectSpec&)> enrich;
  int tableRows = 0;  // rows a stream yields
  // Shared by both writing mixins: either the row count they report or the error they fail with.
  // It is independent of the rows passed in, so a test can tell the adapter's count from one
  // computed by the caller.
  Result<int64_t> writeResult = 0;
  std::vector<std::string> calls;
  // One entry for each StreamRows call, not for each batch handed out.
  std::vector<int> batchSizes;
  // Replaced by each ApplyRowEdits call. Tests read an empty list as a sign that no edits reached
  // the row writer.
  std::vector<RowEdit> edits;
  RowBatch inserted;
};

// The plain Adapter calls simply succeed, so a test only meets the behaviour of the abilities it
// adds. The mixins inherit Base virtually: otherwise an adapter with two abilities would hold two
// Scripts, and naming `s` on it would be ambiguous.
struct Base : Adapter {
  Script s;
  Result<void> Close() override { return Ok(); }
  Result<void> Connect(const QueryContext&, std::string_view) override { return Ok(); }
  Result<std::vector<std::string>> Databases(const QueryContext&) override { return {}; }
  Result<QueryResult> Execute(const QueryContext&, std::string_view) override {
    return QueryResult{};
  }
  std::string Name() const override { return s.name; }
  Result<void> Ping(const QueryContext&) override { return Ok(); }
  Result<std::vector<std::string>> Tables(const QueryContext&) override { return {}; }
};

struct HasColumns : virtual Base, ColumnLister {
  Result<std::vector<Column>> Columns(const QueryContext&, std::string_view t) override {
    s.calls.push_back("Columns " + std::string(t));
    return s.columns;
  }
};
struct HasIndexes : virtual Base, IndexLister {
  Result<std::vector<Index>> Indexes(const QueryContext&, std::string_view) override {
    return s.indexes;
  }
};
struct HasForeignKeys : virtual Base, ForeignKeyLister {
  Result<std::vector<ForeignKey>> ForeignKeys(const QueryContext&, std::string_view) override {
    return s.foreignKeys;
  }
};
struct HasDDL : virtual Base, DDLProvider {
  Result<std::string> DDL(const QueryContext&, std::string_view) override { return s.ddl; }
};
struct HasSchema : virtual Base, CurrentSchemaProvider {
  Result<std::string> CurrentSchema(const QueryContext&) override { return s.schema; }
};
// UseDatabase leaves the script untouched, so CurrentDatabase keeps answering what the test set.
struct HasDatabase : virtual Base, DatabaseSwitcher {
  std::string CurrentDatabase() const override { return s.database; }
  Result<void> UseDatabase(const QueryContext&, std::string_view) override { return Ok(); }
};
struct HasEnricher : virtual Base, SpecEnricher {
  Result<void> EnrichSpec(const QueryContext&, std::string_view, ObjectSpec& spec) override {
    return s.enrich ? s.enrich(spec) : Ok();
  }
};
// Yields rows numbered from 0 in batches of at most batchSize. It needs a batchSize of at least 1:
// with 0 and rows to send, no batch would ever take a row and the outer loop would not end.
struct HasStreamer : virtual Base, RowStreamer {
  Result<void> StreamRows(const QueryContext&, std::string_view, int batchSize,
                          const BatchFunc& fn) override {
    s.batchSizes.push_back(batchSize);
    int sent = 0;
    // The body runs before the test of the condition, so an empty table still yields one batch
    // that has columns and no rows.
    do {
      RowBatch b{{"n"}, {}};
      // `sent` lives outside the batch and carries on across batches: 1200 rows at 500 a batch
      // give 500, 500 and 200.
      for (; sent < s.tableRows && static_cast<int>(b.Rows.size()) < batchSize; sent++) {
        b.Rows.push_back({{"n", int64_t{sent}}});
      }
      // An error from the receiver ends the stream at once and is returned as it is, so a test can
      // check that the caller gets its own error back.
      if (auto r = fn(b); !r) return r;
    } while (sent < s.tableRows);
    return Ok();
  }
};
struct HasBulk : virtual Base, BulkWriter {
  Result<int64_t> InsertRows(const QueryContext&, std::string_view, const RowBatch& b) override {
    // Keeps a copy, since the batch is only lent for the call and the test compares it afterwards.
    s.inserted = b;
    return s.writeResult;
  }
};
struct HasRowWriter : virtual Base, RowWriter {
  Result<int> ApplyRowEdits(const QueryContext&, const std::vector<RowEdit>& e) override {
    s.edits = e;
    // The script holds a Result of int64_t while this method returns a Result of int, so the error
    // has to be moved over by hand.
    if (!s.writeResult) return Fail(s.writeResult.error());
    return static_cast<int>(*s.writeResult);
  }
};
// A marker: its one method does nothing, and only the presence of the interface counts. It takes
// the bulk write ability away from an adapter that can write through RowWriter alone.
struct HasGridOnly : virtual Base, GridOnlyWriter {
  void RowWriteIsGridOnly() const override {}
};
struct HasCreator : virtual Base, ObjectCreator {
  Result<void> CreateObject(const QueryContext&, const ObjectSpec&, bool) override { return Ok(); }
  Result<void> DropObject(const QueryContext&, std::string_view, bool) override { return Ok(); }
  Result<void> TruncateObject(const QueryContext&, std::string_view) override { return Ok(); }
};
struct HasSchemaReader : virtual Base, SchemaObjectReader {
  Result<std::vector<SchemaObject>> SchemaObjects(const QueryContext&, std::string_view) override {
    return {};
  }
};
struct HasSchemaWriter : virtual Base, SchemaObjectWriter {
  Result<void> CreateSchemaObject(const QueryContext&, const SchemaObject&, std::string_view,
                                  std::string_view, bool) override {
    return Ok();
  }
};

// Base is named here as well, so that an adapter with no abilities at all is still a working
// Adapter. The same ability cannot be listed twice, because a class may not have the same direct
// base twice.
template <class... Abilities>
struct TestAdapter final : virtual Base, Abilities... {};

// An error that is not ErrNotSupported. The difference matters: SpecOf turns this kind into a
// warning, but passes over "not supported" in silence.
Error DriverError(std::string text) { return Error(std::move(text)); }

// ---- SpecOf ---------------------------------------------------------------------------------

TEST(SpecOf, UnknownTable) {
  // An adapter may show a missing table in two ways, by an empty column list or by an error of its
  // own. Both must end in the same message.
  TestAdapter<HasColumns> empty;
  empty.s.columns = std::vector<Column>{};
  auto r = SpecOf(kCtx, empty, "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no such table or view: \"nope\"");

  TestAdapter<HasColumns> failing;
  failing.s.columns = Fail(noSuchObject("nope"));
  r = SpecOf(kCtx, failing, "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no such table or view: \"nope\"");

  // Columns are the one part SpecOf cannot do without, so a missing ColumnLister is an error here,
  // unlike the other missing abilities.
  TestAdapter<> none;
  r = SpecOf(kCtx, none, "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotSupported()));
  EXPECT_EQ(r.error().message(), "not supported by this driver");
}

// Canonical types are what another engine can be given; the native text is kept beside them, so
// nothing is lost when a type has no counterpart.
TEST(SpecOf, BuildsColumnsWithCanonicalTypes) {
  TestAdapter<HasColumns> a;
  a.s.columns = std::vector<Column>{
      {.Name = "id",
       .Type = "bigint",
       .Nullable = false,
       .PrimaryKey = true,
       .Identity = IdentitySpec{.Always = true, .Start = 1, .Increment = 1}},
      {.Name = "price",
       .Type = "numeric(12,2)",
       .Nullable = true,
       .Default = "0",
       .Comment = "in cents"},
      {.Name = "during", .Type = "tsrange", .Nullable = true},
  };
  auto r = SpecOf(kCtx, a, "sales.orders");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Name and SourceName both keep the qualified form, while SourceSchema takes only the part
  // before the dot.
  EXPECT_EQ(r->Name, "sales.orders");
  EXPECT_EQ(r->Kind, "table");
  EXPECT_EQ(r->SourceEngine, "postgres");
  EXPECT_EQ(r->SourceName, "sales.orders");
  EXPECT_EQ(r->SourceSchema, "sales");
  ASSERT_EQ(r->Columns.size(), 3u);
  EXPECT_EQ(r->Columns[0], (ColumnSpec{.Name = "id",
                                       .Type = "bigint",
                                       .NativeType = "bigint",
                                       .SourceEngine = "postgres",
                                       .Nullable = false,
                                       .PrimaryKey = true,
                                       .Identity = IdentitySpec{true, 1, 1}}));
  // The arguments of the native type are split off: "numeric(12,2)" becomes "decimal" with Size 12
  // and Scale 2, and NativeType keeps the whole text.
  EXPECT_EQ(r->Columns[1], (ColumnSpec{.Name = "price",
                                       .Type = "decimal",
                                       .NativeType = "numeric(12,2)",
                                       .SourceEngine = "postgres",
                                       .Nullable = true,
                                       .Default = "0",
                                       .Size = 12,
                                       .Scale = 2,
                                       .Comment = "in cents"}));
  // A type without a canonical form leaves Type empty and raises no warning; readers have to fall
  // back on NativeType.
  EXPECT_EQ(r->Columns[2].Type, "");
  EXPECT_EQ(r->Columns[2].NativeType, "tsrange");
  EXPECT_TRUE(r->Warnings.empty());
  EXPECT_EQ(r->ColumnNames(), (std::vector<std::string>{"id", "price", "during"}));
}

// Once the columns are known, a failure in any other part costs only that part: SpecOf still
// succeeds and says in Warnings what is missing.
TEST(SpecOf, WarningsForPartsThatCouldNotBeRead) {
  TestAdapter<HasColumns, HasIndexes, HasForeignKeys, HasDDL, HasEnricher> a;
  a.s.indexes = Fail(DriverError("permission denied for pg_index"));
  a.s.foreignKeys = Fail(DriverError("fk boom"));
  a.s.ddl = Fail(DriverError("ddl boom"));
  // Adds a check and then fails, to show that whatever was added before the failure stays in the
  // spec.
  a.s.enrich = [](ObjectSpec& spec) -> Result<void> {
    spec.Checks.push_back({"positive", "id > 0"});
    return Fail(DriverError("enrich boom"));
  };
  auto r = SpecOf(kCtx, a, "t");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Columns.size(), 1u);
  EXPECT_TRUE(r->Indexes.empty());
  EXPECT_EQ(r->Checks, (std::vector<CheckSpec>{{"positive", "id > 0"}}));
  // The whole list is compared, so the order is fixed too: indexes, foreign keys, the CREATE
  // statement, then the enrichment. Each text ends with the driver's own message.
  EXPECT_EQ(r->Warnings,
            (std::vector<std::string>{
                "its indexes could not be read, so they are not recreated: permission denied for "
                "pg_index",
                "its foreign keys could not be read, so they are not recreated: fk boom",
                "its own CREATE statement could not be read, so it is rebuilt from the column "
                "list: ddl boom",
                "some of its constraints and column details could not be read, so they are not "
                "recreated: enrich boom"}));
  // Warnings are for the user only: never part of the JSON form.
  EXPECT_EQ(json::Marshal(*r).find("boom"), std::string::npos);
}

// A part the engine does not have is not a loss, so the user is not warned about it.
TEST(SpecOf, MissingAbilitiesGiveNoWarning) {
  TestAdapter<HasColumns> bare;
  auto r = SpecOf(kCtx, bare, "t");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Warnings.empty());

  // Abilities that answer "not supported" themselves count the same, also wrapped.
  TestAdapter<HasColumns, HasIndexes, HasForeignKeys, HasDDL, HasEnricher> a;
  a.s.indexes = Fail(ErrNotSupported());
  a.s.foreignKeys = Fail(Errorf("foreign keys of views: %w", ErrNotSupported()));
  a.s.ddl = Fail(ErrNotSupported());
  a.s.enrich = [](ObjectSpec&) -> Result<void> { return Fail(ErrNotSupported()); };
  r = SpecOf(kCtx, a, "t");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Warnings.empty());
}

// The counterpart of the warning tests: what the abilities return ends up in the spec.
TEST(SpecOf, ReadsEveryPart) {
  TestAdapter<HasColumns, HasIndexes, HasForeignKeys, HasDDL> a;
  a.s.indexes = std::vector<Index>{{.Name = "t_pkey", .Columns = {"id"}, .Primary = true}};
  a.s.foreignKeys = std::vector<ForeignKey>{{.Name = "fk", .Columns = {"id"}, .RefTable = "p"}};
  a.s.ddl = std::string("CREATE TABLE t (id integer)");
  auto r = SpecOf(kCtx, a, "t");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Indexes.size(), 1u);
  EXPECT_EQ(r->ForeignKeys.size(), 1u);
  EXPECT_EQ(r->NativeDDL, "CREATE TABLE t (id integer)");
}

// Pins the order in which the schema is looked for: the qualifier in the table name, then the
// current schema, then the current database.
TEST(SpecOf, SourceSchema) {
  struct Case {
    const char* what;
    // A factory rather than an object, because the cases use different adapter types that only
    // have Base in common.
    std::function<std::unique_ptr<Base>()> make;
    const char* table;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"qualified name", [] { return std::make_unique<TestAdapter<HasColumns, HasSchema>>(); },
       "sales.orders", "sales"},
      {"current schema, trimmed",
       [] {
         auto a = std::make_unique<TestAdapter<HasColumns, HasSchema>>();
         a->s.schema = std::string("  app \n");
         return a;
       },
       "orders", "app"},
      {"current schema fails",
       [] {
         // A real failure of CurrentSchema ends the search with an empty schema. The database name
         // "shop" is set to show that it is not put in its place.
         auto a = std::make_unique<TestAdapter<HasColumns, HasSchema, HasDatabase>>();
         a->s.schema = Fail(DriverError("boom"));
         a->s.database = "shop";
         return a;
       },
       "orders", ""},
      {"database for engines without schemas",
       [] {
         // The database name is trimmed like the schema: " shop " becomes "shop".
         auto a = std::make_unique<TestAdapter<HasColumns, HasDatabase>>();
         a->s.name = "mysql";
         a->s.database = " shop ";
         return a;
       },
       "orders", "shop"},
      {"schema answers not supported",
       [] {
         // Here the schema ability exists but answers "not supported", which counts as not having
         // it, so the search goes on to the database.
         auto a = std::make_unique<TestAdapter<HasColumns, HasSchema, HasDatabase>>();
         a->s.schema = Fail(ErrNotSupported());
         a->s.database = "shop";
         return a;
       },
       "orders", "shop"},
      {"quoted name is not split", [] { return std::make_unique<TestAdapter<HasColumns>>(); },
       "\"a.b\"", ""},
  };
  for (const auto& c : cases) {
    auto a = c.make();
    auto r = SpecOf(kCtx, *a, c.table);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->SourceSchema, c.want) << c.what;
  }
}

// ---- Abilities --------------------------------------------------------------------------------

TEST(TransferCapabilitiesOf, Matrix) {
  using Caps = TransferCapabilities;
  // Whole structs are compared, here and below, so each check also proves that the flags it does
  // not name stay false.
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<>>()), Caps{});
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasStreamer>>()),
            (Caps{.Stream = true}));
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasBulk>>()),
            (Caps{.BulkWrite = true}));
  // Writing row by row through RowWriter counts as bulk writing, since InsertRowsOf can turn rows
  // into insert edits.
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasRowWriter>>()),
            (Caps{.BulkWrite = true}));
  // The grid-only marker withdraws what RowWriter alone would grant.
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasRowWriter, HasGridOnly>>()),
            Caps{});
  // The marker does not touch a real BulkWriter, so the flag stays set when both are present.
  EXPECT_EQ(
      TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasBulk, HasRowWriter, HasGridOnly>>()),
      (Caps{.BulkWrite = true}));
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasCreator>>()),
            (Caps{.Create = true}));
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasColumns>>()),
            (Caps{.Spec = true}));
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasSchemaReader>>()),
            (Caps{.SchemaObjects = true}));
  EXPECT_EQ(TransferCapabilitiesOf(*std::make_unique<TestAdapter<HasSchemaWriter>>()),
            (Caps{.CreateSchemaObjects = true}));
  // Listing abilities other than columns are no transfer abilities.
  EXPECT_EQ(TransferCapabilitiesOf(
                *std::make_unique<TestAdapter<HasIndexes, HasForeignKeys, HasDDL, HasEnricher>>()),
            Caps{});
  auto all = TransferCapabilitiesOf(
      *std::make_unique<TestAdapter<HasStreamer, HasBulk, HasCreator, HasColumns, HasSchemaReader,
                                    HasSchemaWriter>>());
  // Fixes the key names and their order for whoever reads this JSON.
  EXPECT_EQ(json::Marshal(all),
            "{\"stream\":true,\"bulkWrite\":true,\"create\":true,\"spec\":true,"
            "\"schemaObjects\":true,\"createSchemaObjects\":true}");
}

// A size of zero or less becomes 500 and one above 10000 is cut to 10000; sizes in between pass as
// they are. The cases sit on both sides of these limits.
TEST(StreamRowsOf, BatchSizes) {
  // `want` is the size the adapter must be asked for and `batches` how often the receiver must be
  // called. Asking for 50000 on 25000 rows is cut to 10000 and gives 10000, 10000 and 5000, so 3
  // batches. With 0 rows there is still one, empty, batch.
  struct {
    int asked;
    int rows;
    int want;
    size_t batches;
  } cases[] = {{0, 1200, 500, 3},
               {-7, 10, 500, 1},
               {50000, 25000, 10000, 3},
               {10000, 10000, 10000, 1},
               {1, 3, 1, 3},
               {10001, 1, 10000, 1},
               {20, 0, 20, 1}};
  for (const auto& c : cases) {
    TestAdapter<HasStreamer> a;
    a.s.tableRows = c.rows;
    std::vector<size_t> sizes;
    auto r = StreamRowsOf(kCtx, a, "t", c.asked, [&](const RowBatch& b) -> Result<void> {
      sizes.push_back(b.Len());
      return Ok();
    });
    ASSERT_TRUE(r.has_value());
    // Comparing with a list of one also proves that the table was streamed once, not once for each
    // batch.
    EXPECT_EQ(a.s.batchSizes, std::vector<int>{c.want}) << c.asked;
    EXPECT_EQ(sizes.size(), c.batches) << c.asked;
    for (size_t n : sizes) EXPECT_LE(n, static_cast<size_t>(c.want));
  }
}

TEST(StreamRowsOf, ErrorsPassUnchanged) {
  TestAdapter<> none;
  auto r = StreamRowsOf(kCtx, none, "t", 10, [](const RowBatch&) { return Ok(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotSupported()));

  TestAdapter<HasStreamer> a;
  a.s.tableRows = 30;
  int calls = 0;
  // A sentinel, so that Is can recognise this very error after it has passed through the adapter
  // and StreamRowsOf.
  static const Error stop = Error::Sentinel("stop here");
  r = StreamRowsOf(kCtx, a, "t", 10, [&](const RowBatch&) -> Result<void> {
    // 30 rows in tens would make three batches. Failing on the second shows both that the error
    // comes back and that the third is never delivered.
    if (++calls == 2) return Fail(stop);
    return Ok();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(stop));
  EXPECT_EQ(r.error().message(), "stop here");
  EXPECT_EQ(calls, 2);
}

// Having nothing to insert is checked before the adapter's abilities. This adapter cannot write at
// all, yet the answer is 0 and not ErrNotSupported.
TEST(InsertRowsOf, NoRowsWhateverTheAdapter) {
  TestAdapter<> none;
  auto r = InsertRowsOf(kCtx, none, "t", {"a"}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
}

// With both ways of writing on offer the bulk writer is used, and the row writer must see nothing.
TEST(InsertRowsOf, ThroughBulkWriter) {
  TestAdapter<HasBulk, HasRowWriter> a;
  a.s.writeResult = int64_t{2};
  // The second row holds only "z", which is not a listed column. The bulk path hands rows on as
  // they are, without filtering them or dropping this one; the row edit path below differs.
  std::vector<Row> rows = {{{"a", int64_t{1}}}, {{"z", int64_t{9}}}};
  auto r = InsertRowsOf(kCtx, a, "t", {"a", "b"}, rows);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(a.s.inserted.Columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.s.inserted.Rows, rows);
  EXPECT_TRUE(a.s.edits.empty());

  // The driver's error comes back without added text.
  a.s.writeResult = Fail(DriverError("disk full"));
  r = InsertRowsOf(kCtx, a, "t", {"a"}, rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk full");
}

// Each row becomes an "insert" edit that carries only the listed columns and has no key.
TEST(InsertRowsOf, ThroughRowEdits) {
  TestAdapter<HasRowWriter> a;
  a.s.writeResult = int64_t{7};
  // With columns a and b, the first row loses "z", the second has nothing left and is dropped, and
  // the third keeps both values. Three rows therefore make two edits.
  std::vector<Row> rows = {
      {{"a", int64_t{1}}, {"z", int64_t{9}}},
      {{"z", int64_t{9}}},
      {{"b", Value()}, {"a", std::string("x")}},
  };
  auto r = InsertRowsOf(kCtx, a, "s.t", {"a", "b"}, rows);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);  // the adapter's count
  ASSERT_EQ(a.s.edits.size(), 2u);
  EXPECT_EQ(a.s.edits[0].Op, "insert");
  EXPECT_EQ(a.s.edits[0].Table, "s.t");
  EXPECT_TRUE(a.s.edits[0].Key.empty());
  EXPECT_EQ(a.s.edits[0].Values, (Row{{"a", int64_t{1}}}));
  // The null for "b" is kept: an explicit null is a value to write, unlike a column missing from
  // the row.
  EXPECT_EQ(a.s.edits[1].Values, (Row{{"a", std::string("x")}, {"b", Value()}}));

  // When filtering leaves no row at all the adapter is not asked. The result is 0, where a call
  // would have returned the scripted 5.
  TestAdapter<HasRowWriter> b;
  b.s.writeResult = int64_t{5};
  r = InsertRowsOf(kCtx, b, "t", {"a"}, {{{"z", int64_t{1}}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(b.s.edits.empty());
}

// Writing is refused before any edit is sent, whether the row writer is meant for the grid only or
// there is no writer.
TEST(InsertRowsOf, NotSupported) {
  TestAdapter<HasRowWriter, HasGridOnly> grid;
  auto r = InsertRowsOf(kCtx, grid, "t", {"a"}, {{{"a", int64_t{1}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotSupported()));
  EXPECT_TRUE(grid.s.edits.empty());
  TestAdapter<HasColumns> reader;
  r = InsertRowsOf(kCtx, reader, "t", {"a"}, {{{"a", int64_t{1}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotSupported()));
}

TEST(ObjectSpec, PrimaryKey) {
  ObjectSpec spec;
  // Without a usable primary index, the key is made of the flagged columns in table order.
  spec.Columns = {
      {.Name = "a", .PrimaryKey = true}, {.Name = "b", .PrimaryKey = true}, {.Name = "c"}};
  EXPECT_EQ(spec.PrimaryKey(), (std::vector<std::string>{"a", "b"}));
  // Neither index counts: the first is unique but not primary, the second is primary but names no
  // columns. The flagged columns still decide.
  spec.Indexes = {{.Name = "u", .Columns = {"c"}, .Unique = true},
                  {.Name = "pk_empty", .Columns = {}, .Primary = true}};
  EXPECT_EQ(spec.PrimaryKey(), (std::vector<std::string>{"a", "b"}));
  // The first primary index that has columns wins over the flags, and its own order is kept: b, a
  // instead of a, b. The later "pk2" is ignored.
  spec.Indexes.push_back({.Name = "pk", .Columns = {"b", "a"}, .Primary = true});
  spec.Indexes.push_back({.Name = "pk2", .Columns = {"c"}, .Primary = true});
  EXPECT_EQ(spec.PrimaryKey(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(ObjectSpec{}.PrimaryKey().empty());
  EXPECT_TRUE(ObjectSpec{}.ColumnNames().empty());
}

// ---- The JSON file format ----------------------------------------------------------------------

TEST(TransferJSON, KeysOrderAndOmissions) {
  ObjectSpec empty;
  // Name, kind and columns are written even when empty; the other parts are left out.
  EXPECT_EQ(json::Marshal(empty), "{\"name\":\"\",\"kind\":\"\",\"columns\":[]}");
  ObjectSpec full{
      .Name = "s.t",
      .Kind = "table",
      .Columns = {{.Name = "c", .Type = ""}},
      .Indexes = {{.Name = "i", .Columns = {"c"}}},
      .ForeignKeys = {{.Name = "f"}},
      .Checks = {{.Name = "", .Expr = "c > 0"}},
      .Uniques = {{.Name = "", .Columns = {"c"}}},
      .Comment = "x",
      .NativeDDL = "CREATE",
      .SourceEngine = "postgres",
      .SourceName = "s.t",
      .SourceSchema = "s",
      .Warnings = {"never written"},
  };
  // Omission differs from record to record. An index writes its false flags and a foreign key its
  // empty texts and lists, while a check or unique without a name drops the key. Warnings never
  // appear, and ">" is written as an escape.
  EXPECT_EQ(
      json::Marshal(full),
      "{\"name\":\"s.t\",\"kind\":\"table\",\"columns\":[{\"name\":\"c\",\"type\":\"\","
      "\"nullable\":false,\"primaryKey\":false}],\"indexes\":[{\"name\":\"i\",\"columns\":"
      "[\"c\"],\"unique\":false,\"primary\":false}],\"foreignKeys\":[{\"name\":\"f\","
      "\"columns\":[],\"refSchema\":\"\",\"refTable\":\"\",\"refColumns\":[],\"onDelete\":"
      "\"\",\"onUpdate\":\"\"}],\"checks\":[{\"expr\":\"c \\u003e 0\"}],\"uniques\":[{\"columns\":"
      "[\"c\"]}],\"comment\":\"x\",\"nativeDDL\":\"CREATE\",\"sourceEngine\":\"postgres\","
      "\"sourceName\":\"s.t\",\"sourceSchema\":\"s\"}");
  // Sets all the optional parts of a column, to pin their place among the required ones.
  ColumnSpec col{.Name = "n",
                 .Type = "decimal",
                 .NativeType = "numeric(10,2)",
                 .SourceEngine = "postgres",
                 .Nullable = true,
                 .PrimaryKey = true,
                 .Default = "0",
                 .Size = 10,
                 .Scale = 2,
                 .Identity = IdentitySpec{},
                 .Comment = "c"};
  // An identity that is present but holds only defaults is written as an empty object. Its
  // presence carries meaning: the column is an identity column even if no details are known.
  EXPECT_EQ(json::Marshal(col),
            "{\"name\":\"n\",\"type\":\"decimal\",\"nativeType\":\"numeric(10,2)\","
            "\"sourceEngine\":\"postgres\",\"nullable\":true,\"primaryKey\":true,\"default\":"
            "\"0\",\"size\":10,\"scale\":2,\"identity\":{},\"comment\":\"c\"}");
  col.Identity = IdentitySpec{.Always = true, .Start = 5, .Increment = -1};
  EXPECT_NE(json::Marshal(col).find("\"identity\":{\"always\":true,\"start\":5,\"increment\":-1}"),
            std::string::npos);
  // A dump reads back into the same description (warnings aside).
  ObjectSpec back;
  // Goes through the JSON value tree without making text; the `rich` record below goes through
  // text.
  ASSERT_TRUE(json::FromValue(json::ToValue(full), back).has_value());
  full.Warnings.clear();
  EXPECT_EQ(json::Marshal(back), json::Marshal(full));

  // Every part of the listing records survives a dump.
  ObjectSpec rich{.Name = "t",
                  .Kind = "table",
                  .Columns = {col},
                  .Indexes = {{.Name = "i",
                               .Columns = {"(expression)", "b"},
                               .Unique = true,
                               .Definition = "CREATE INDEX i ON t (lower(a), b) WHERE b > 0",
                               .Expressions = {"lower(a)", ""},
                               .Where = "b > 0",
                               .Include = {"c"},
                               .Method = "btree"}},
                  .ForeignKeys = {{.Name = "f",
                                   .Columns = {"a"},
                                   .RefSchema = "s",
                                   .RefTable = "p",
                                   .RefColumns = {"id"},
                                   .OnDelete = "CASCADE",
                                   .OnUpdate = "NO ACTION"}}};
  ObjectSpec richBack;
  // Columns and Expressions match by position: "(expression)" stands where the index has
  // "lower(a)", and the plain column "b" has an empty expression. Both lists must survive for the
  // index to be rebuilt.
  ASSERT_TRUE(json::Unmarshal(json::Marshal(rich), richBack).has_value());
  EXPECT_EQ(richBack.Columns, rich.Columns);
  EXPECT_EQ(richBack.Indexes, rich.Indexes);
  EXPECT_EQ(richBack.ForeignKeys, rich.ForeignKeys);
  ObjectSpec bad;
  // A value of the wrong JSON type is an error and is not converted: "yes" does not count as true.
  EXPECT_FALSE(json::Unmarshal("{\"indexes\":[{\"unique\":\"yes\"}]}", bad).has_value());
}

TEST(TransferJSON, RowBatchValues) {
  // One row with a value of each awkward kind, and one with no values at all.
  RowBatch b{{"a", "b"},
             {{{"n", Value()},
               {"i", int64_t{-9007199254740993}},
               {"u", uint64_t{18446744073709551615u}},
               {"d", 1.5},
               {"t", std::string("x<y")},
               {"bytes", Bytes{std::string("\x00\xff", 2)}},
               {"utf8", Bytes{"ok"}},
               {"raw", RawJSON{"{\"k\": [1, 2]}"}},
               {"num", JSONNumber{"123456789012345678901234567890"}},
               {"bad", JSONNumber{"12a"}},
               {"nan", std::nan("")},
               {"inf", -HUGE_VAL}},
              {}}};
  // Len counts rows, including the one without values.
  EXPECT_EQ(b.Len(), 2u);
  std::string text = json::Marshal(b);
  // Keys come out sorted, not in the order given. Bytes that are valid UTF-8 are written as text,
  // others as "\x" and hex digits. NaN and infinity, which JSON lacks, become strings, as does the
  // malformed number "12a". The 30-digit number is rounded to a double.
  EXPECT_EQ(text,
            "{\"columns\":[\"a\",\"b\"],\"rows\":[{\"bad\":\"12a\",\"bytes\":\"\\\\x00ff\","
            "\"d\":1.5,\"i\":-9007199254740993,\"inf\":\"-Inf\",\"n\":null,\"nan\":\"NaN\","
            "\"num\":1.2345678901234568e+29,\"raw\":{\"k\":[1,2]},\"t\":\"x\\u003cy\","
            "\"u\":18446744073709551615,\"utf8\":\"ok\"},{}]}");
  RowBatch back;
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(json::FromValue(*parsed, back).has_value());
  EXPECT_EQ(back.Columns, b.Columns);
  ASSERT_EQ(back.Rows.size(), 2u);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this proves that integers are not
  // read through one.
  EXPECT_EQ(back.Rows[0].at("i"), Value(int64_t{-9007199254740993}));
  // The largest 64-bit unsigned value does not fit int64_t, so it must come back unsigned.
  EXPECT_EQ(back.Rows[0].at("u"), Value(uint64_t{18446744073709551615u}));
  // Raw JSON is compared in its compact form, because the spaces it was given with are not kept.
  EXPECT_EQ(back.Rows[0].at("raw"), Value(RawJSON{"{\"k\":[1,2]}"}));
  EXPECT_EQ(back.Rows[0].at("n"), Value());
}

TEST(TransferJSON, RowBatchTimesTypedTextsListsAndMaps) {
  using namespace std::chrono;
  // The instant is in UTC and the second member is the offset in seconds. 10:00:00.250 with 7200
  // is written as 12:00:00.25+02:00; an offset of 0 is written as Z.
  TimeValue at{sys_days{year{2024} / 3 / 1} + hours{10} + milliseconds{250}, 2 * 3600};
  RowBatch b{{"x"},
             {{{"at", at},
               {"utc", TimeValue{sys_days{year{2024} / 3 / 1}, 0}},
               {"took", Duration{seconds{3723}}},
               {"price", TypedText{"decimal", "12.50"}},
               {"tags", ValueList{Value("a"), Value(int64_t{2}), Value(std::nan(""))}},
               {"doc", ValueMap{{"k", Value(Bytes{std::string("\xff", 1)})}, {"n", Value()}}}}}};
  // 3723 seconds are 3600 + 120 + 3, so "1h2m3s". The decimal is written as a string, which keeps
  // the final zero of "12.50". The rules for bytes and NaN hold inside lists and maps too.
  EXPECT_EQ(json::Marshal(b),
            "{\"columns\":[\"x\"],\"rows\":[{\"at\":\"2024-03-01T12:00:00.25+02:00\","
            "\"doc\":{\"k\":\"\\\\xff\",\"n\":null},\"price\":\"12.50\","
            "\"tags\":[\"a\",2,\"NaN\"],\"took\":\"1h2m3s\",\"utc\":\"2024-03-01T00:00:00Z\"}]}");
  // Nested JSON read back from a batch stays JSON text, as SQL targets store it.
  RowBatch back;
  ASSERT_TRUE(json::FromValue(json::ToValue(b), back).has_value());
  EXPECT_EQ(back.Rows[0].at("tags"), Value(RawJSON{"[\"a\",2,\"NaN\"]"}));
  EXPECT_EQ(back.Rows[0].at("doc"), Value(RawJSON{"{\"k\":\"\\\\xff\",\"n\":null}"}));
}

}  // namespace
}  // namespace vl::dbclient::adapter
