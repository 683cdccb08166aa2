// SpecOf over real SQLite tables. The adapter here is the least a SQLite source needs for a
// description (columns, indexes, foreign keys, CREATE text), reading the catalog through the
// pragma table functions with the name bound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/transfer.h"

namespace vl::dbclient::adapter {
namespace {

const Context kCtx = Context::Background();

class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::string_view arg) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      err_ = sqlite3_errmsg(db);
      return;
    }
    sqlite3_bind_text(stmt_, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  const std::string& error() const { return err_; }
  bool Next() { return err_.empty() && sqlite3_step(stmt_) == SQLITE_ROW; }
  std::string Text(int col) const {
    auto* t = sqlite3_column_text(stmt_, col);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  std::string err_;
};

class SQLiteSource final : public Adapter,
                           public ColumnLister,
                           public IndexLister,
                           public ForeignKeyLister,
                           public DDLProvider {
 public:
  ~SQLiteSource() override { sqlite3_close(db_); }
  Result<void> Close() override { return Ok(); }
  Result<void> Connect(const Context&, std::string_view path) override {
    if (sqlite3_open(std::string(path).c_str(), &db_) != SQLITE_OK) {
      return Fail(sqlite3_errmsg(db_));
    }
    return Ok();
  }
  Result<std::vector<std::string>> Databases(const Context&) override { return {}; }
  Result<QueryResult> Execute(const Context&, std::string_view sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : "exec failed";
      sqlite3_free(err);
      return Fail(text);
    }
    return QueryResult{};
  }
  std::string Name() const override { return "sqlite"; }
  Result<void> Ping(const Context&) override { return Ok(); }
  Result<std::vector<std::string>> Tables(const Context&) override { return {}; }

  Result<std::vector<Column>> Columns(const Context&, std::string_view table) override {
    Statement st(db_, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                 table);
    std::vector<Column> out;
    while (st.Next()) {
      out.push_back({.Name = st.Text(0),
                     .Type = st.Text(1),
                     .Nullable = st.Int(2) == 0 && st.Int(4) == 0,
                     .PrimaryKey = st.Int(4) > 0,
                     .Default = st.Text(3)});
    }
    if (!st.error().empty()) return Fail(st.error());
    return out;
  }

  Result<std::vector<Index>> Indexes(const Context&, std::string_view table) override {
    Statement list(db_,
                   breakIndexes
                       ? "SELECT name FROM pragma_index_listing(?)"
                       : "SELECT name, \"unique\", origin FROM pragma_index_list(?) ORDER BY name",
                   table);
    std::vector<Index> out;
    while (list.Next()) {
      Index ix{.Name = list.Text(0), .Unique = list.Int(1) != 0, .Primary = list.Text(2) == "pk"};
      Statement cols(db_, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", ix.Name);
      while (cols.Next()) ix.Columns.push_back(cols.IsNull(0) ? "(expression)" : cols.Text(0));
      Statement sql(db_, "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?",
                    ix.Name);
      if (sql.Next()) ix.Definition = sql.Text(0);
      if (!ix.Definition.empty()) {
        IndexParts parts = IndexDefinitionParts("sqlite", ix.Definition);
        ix.Where = parts.where;
        for (size_t i = 0; i < ix.Columns.size() && i < parts.items.size(); i++) {
          if (ix.Columns[i] == "(expression)") {
            ix.Expressions.resize(ix.Columns.size());
            ix.Expressions[i] = stripSortOrder("sqlite", parts.items[i]);
          }
        }
      }
      out.push_back(std::move(ix));
    }
    if (!list.error().empty()) return Fail(list.error());
    return out;
  }
  // Makes the index listing fail the way a broken catalog query does.
  bool breakIndexes = false;

  Result<std::vector<ForeignKey>> ForeignKeys(const Context&, std::string_view table) override {
    Statement st(db_,
                 "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete "
                 "FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                 table);
    std::vector<ForeignKey> out;
    int64_t last = -1;
    while (st.Next()) {
      if (st.Int(0) != last) {
        last = st.Int(0);
        out.push_back({.Name = Sprintf("fk_%s_%d", table, last),
                       .RefTable = st.Text(1),
                       .OnDelete = st.Text(5),
                       .OnUpdate = st.Text(4)});
      }
      out.back().Columns.push_back(st.Text(2));
      out.back().RefColumns.push_back(st.Text(3));
    }
    if (!st.error().empty()) return Fail(st.error());
    return out;
  }

  Result<std::string> DDL(const Context&, std::string_view table) override {
    Statement st(db_, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?", table);
    if (st.Next()) return st.Text(0);
    if (!st.error().empty()) return Fail(st.error());
    return Fail(noSuchObject(table));
  }

 private:
  sqlite3* db_ = nullptr;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE customers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email VARCHAR(320) NOT NULL UNIQUE,
  name TEXT,
  created DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE orders (
  id INTEGER NOT NULL,
  line INT NOT NULL,
  customer_id INTEGER REFERENCES customers(id) ON DELETE CASCADE,
  total DECIMAL(12,2) DEFAULT 0,
  paid BOOLEAN NOT NULL DEFAULT 0,
  note CLOB,
  doc JSON,
  raw BLOB,
  shape "my type",
  PRIMARY KEY (line, id),
  CONSTRAINT orders_total CHECK (total >= 0)
);
CREATE INDEX orders_open ON orders (customer_id) WHERE paid = 0;
CREATE INDEX orders_note ON orders (lower(note) DESC, total);
)sql";

// The golden file's text; VL_UPDATE_GOLDEN=1 writes `got` there first (after a reviewed change).
std::string Golden(std::string_view name, const std::string& got) {
  const char* src = std::getenv("VL_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/src/dbclient/adapter" : ".";
  std::string path = dir + "/testdata/" + std::string(name);
  if (const char* update = std::getenv("VL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    EXPECT_TRUE(WriteFile(path, got).has_value()) << path;
  }
  auto text = ReadFile(path);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : "";
}

class SpecOfSQLite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Connect(kCtx, dir_.File("shop.db")).has_value());
    auto r = db_.Execute(kCtx, kSchema);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  testing::TempDir dir_{"vl-spec"};
  SQLiteSource db_;
};

TEST_F(SpecOfSQLite, MatchesGoldenJSON) {
  for (const char* table : {"customers", "orders"}) {
    auto spec = SpecOf(kCtx, db_, table);
    ASSERT_TRUE(spec.has_value()) << spec.error().message();
    EXPECT_TRUE(spec->Warnings.empty()) << table;
    std::string got = json::MarshalIndent(*spec) + "\n";
    EXPECT_EQ(got, Golden(std::string("spec_") + table + ".json", got)) << table;
  }
}

TEST_F(SpecOfSQLite, PrimaryKeyAndRenderedTypes) {
  auto spec = SpecOf(kCtx, db_, "orders");
  ASSERT_TRUE(spec.has_value());
  // The key's own order (line, id) from its index, not the order of the flagged columns.
  EXPECT_EQ(spec->PrimaryKey(), (std::vector<std::string>{"line", "id"}));
  EXPECT_EQ(spec->ColumnNames(), (std::vector<std::string>{"id", "line", "customer_id", "total",
                                                           "paid", "note", "doc", "raw", "shape"}));
}

TEST_F(SpecOfSQLite, FailingIndexListingIsAWarning) {
  db_.breakIndexes = true;
  auto spec = SpecOf(kCtx, db_, "orders");
  ASSERT_TRUE(spec.has_value()) << spec.error().message();
  EXPECT_TRUE(spec->Indexes.empty());
  EXPECT_EQ(spec->ForeignKeys.size(), 1u);
  EXPECT_EQ(spec->Warnings, (std::vector<std::string>{
                                "its indexes could not be read, so they are not recreated: no "
                                "such table: pragma_index_listing"}));
}

TEST_F(SpecOfSQLite, UnknownTable) {
  auto spec = SpecOf(kCtx, db_, "nope");
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error().message(), "no such table or view: \"nope\"");
}

}  // namespace
}  // namespace vl::dbclient::adapter
