// SpecOf over real SQLite tables, read through the SQLite adapter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/sqlite.h"
#include "dbclient/adapter/transfer.h"

namespace vl::dbclient::adapter {
namespace {

const QueryContext kCtx = Context::Background();

// The SQLite adapter with an index listing that fails the way a broken catalog query does.
class BrokenIndexes final : public SQLiteAdapter {
 public:
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view table) override {
    auto r = ExecContext(ctx, "SELECT name FROM pragma_index_listing(?)", {Value(table)});
    if (!r) return Fail(r.error());
    return std::vector<Index>{};
  }
};

// The tables gather what a spec can get wrong: a key whose order (line, id) differs from the
// column order, defaults, a foreign key with an action, a named check, a quoted type name with a
// space, a partial index and one on an expression.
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
  // Without VL_SOURCE_DIR the files are looked for under the working directory.
  std::string dir = src ? std::string(src) + "/src/dbclient/adapter" : ".";
  std::string path = dir + "/testdata/" + std::string(name);
  // Only the exact value "1" writes; any other setting just compares.
  if (const char* update = std::getenv("VL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    EXPECT_TRUE(WriteFile(path, got).has_value()) << path;
  }
  auto text = ReadFile(path);
  EXPECT_TRUE(text.has_value()) << name;
  // An unreadable file gives empty text, which can't equal the caller's `got`, as that ends in a
  // newline at least.
  return text ? *text : "";
}

class SpecOfSQLite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both adapters open the same file, so the schema is run once, through db_, and broken_ sees
    // the same tables.
    for (SQLiteAdapter* a : std::initializer_list<SQLiteAdapter*>{&db_, &broken_}) {
      a->SetFilePolicy(AllowedRootsPolicy({dir_.path()}));
      auto ok = a->Connect(kCtx, dir_.File("shop.db"));
      ASSERT_TRUE(ok.has_value()) << ok.error().message();
    }
    auto r = db_.Execute(kCtx, kSchema);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  testing::TempDir dir_{"vl-spec"};
  SQLiteAdapter db_;
  BrokenIndexes broken_;
};

TEST_F(SpecOfSQLite, MatchesGoldenJSON) {
  for (const char* table : {"customers", "orders"}) {
    auto spec = SpecOf(kCtx, db_, table);
    ASSERT_TRUE(spec.has_value()) << spec.error().message();
    EXPECT_TRUE(spec->Warnings.empty()) << table;
    // MarshalIndent's text is given a closing newline, so the golden files must end in one too.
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
  // The spec is still returned when only the index listing fails. The index list stays empty, the
  // foreign key is read all the same, and the one warning carries the query's own error text.
  auto spec = SpecOf(kCtx, broken_, "orders");
  ASSERT_TRUE(spec.has_value()) << spec.error().message();
  EXPECT_TRUE(spec->Indexes.empty());
  EXPECT_EQ(spec->ForeignKeys.size(), 1u);
  EXPECT_EQ(spec->Warnings, (std::vector<std::string>{
                                "its indexes could not be read, so they are not recreated: no "
                                "such table: pragma_index_listing"}));
}

TEST_F(SpecOfSQLite, UnknownTable) {
  // A missing table is an error and not a spec with warnings, and the message quotes the name and
  // speaks of views too, unlike SQLite's own "no such table: nope".
  auto spec = SpecOf(kCtx, db_, "nope");
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error().message(), "no such table or view: \"nope\"");
}

}  // namespace
}  // namespace vl::dbclient::adapter
