// An SQL download of a real PostgreSQL table (tests/services/postgres.sh): read through COPY it is
// the same text, byte for byte, as read through the cursor, and it replays into another
// database to the same rows and column types.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/postgres.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/transfer.h"
#include "dbclient/transfer/dump.h"
#include "pg/pg_fixture.h"

namespace vl::dbclient::transfer {
namespace {

// Keeps the whole script in memory so two downloads can be compared and one replayed. Returning
// the full size of d meets the ByteWriter rule that a write takes everything or fails.
class stringWriter : public ByteWriter {
 public:
  Result<size_t> Write(std::string_view d) override {
    out.append(d);
    return d.size();
  }
  std::string out;
};

// One connection's tables as a dump's source.
class adapterSource : public Source {
 public:
  // Holds only a reference, so the adapter must outlive the source. Download keeps to this by
  // building the source as a local for one Export call.
  explicit adapterSource(adapter::Adapter& a) : a_(a) {}
  std::string Database() const override { return "dumped"; }
  std::string Engine() const override { return "postgres"; }
  Result<std::vector<adapter::Object>> Objects(const Context& ctx) override {
    return adapter::ObjectsOf(ctx, a_);
  }
  Result<adapter::ObjectSpec> Spec(const Context& ctx, std::string_view name) override {
    return adapter::SpecOf(ctx, a_, name);
  }
  Result<void> StreamRows(const Context& ctx, std::string_view name, int batchSize,
                          const adapter::BatchFunc& fn) override {
    return adapter::StreamRowsOf(ctx, a_, name, batchSize, fn);
  }
  // Sits beside StreamRows because a format writer whose byPosition() is true is given cells by
  // column instead of rows. Batch size and callback go through unchanged either way.
  Result<void> StreamCells(const Context& ctx, std::string_view name, int batchSize,
                           const adapter::CellBatchFunc& fn) override {
    return adapter::StreamCellsOf(ctx, a_, name, batchSize, fn);
  }

 private:
  adapter::Adapter& a_;
};

// Values that are easy to damage on the way. Note cycles with i: row 5 is NULL, row 1 an empty
// string, row 2 holds tab, newline, carriage return, backslash and quotes, and row 3 holds a
// literal \N and \., which in COPY's text format would mean NULL and end of data if left
// unescaped. NULLs in qty (every 7th row) and raw (every 3rd) fall on different rows. The last two
// rows add the bigint limits and the largest and smallest positive doubles, with their unnamed
// columns NULL.
constexpr const char* kTable = R"sql(
CREATE TABLE items (
  id bigint PRIMARY KEY, name text NOT NULL, note text, qty integer, small smallint,
  price numeric(12, 2), ratio double precision, r real, ok boolean, raw bytea, day date,
  at timestamp, atz timestamptz, span interval, doc jsonb, tags text[], u uuid
);
INSERT INTO items SELECT i, 'name ' || i,
  CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN E'tab\there\nline\r\\back ''q''' ELSE
    E'\\N \\. ü' END,
  CASE WHEN i % 7 = 0 THEN NULL ELSE i * 1000 END, (i % 32767)::smallint, (i % 100000) / 100.0,
  CASE i WHEN 1 THEN 'NaN' WHEN 2 THEN 'Infinity' WHEN 3 THEN '-0' ELSE i / 3.0 END,
  i / 7.0, i % 2 = 0, CASE WHEN i % 3 = 0 THEN NULL ELSE decode(md5(i::text), 'hex') END,
  date '2020-01-01' + i, timestamp '2020-01-01' + i * interval '1.5 second',
  timestamptz '2020-01-01 00:00:00+05' + i * interval '1 minute', i * interval '1 hour',
  jsonb_build_object('n', i, 's', E'a\tb'), ARRAY['x' || i, NULL], md5(i::text)::uuid
FROM generate_series(1, 3000) AS i;
INSERT INTO items (id, name, ratio) VALUES (9223372036854775807, 'max', 1.7976931348623157e308),
  (-9223372036854775808, 'min', 5e-324);
)sql";

class PostgresDump : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = pg::testing::Cluster::Start();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  // Returns a value, so gtest's ASSERT macros cannot be used here; a null result lets the caller
  // stop the test instead.
  std::unique_ptr<adapter::Adapter> Open(const std::string& dsn) {
    auto a = adapter::Get("postgres");
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return nullptr;
    auto ok = (*a)->Connect(ctx_, dsn);
    EXPECT_TRUE(ok) << ok.error().message();
    return std::move(*a);
  }
  std::string Download(adapter::Adapter& a, bool copy) {
    // The switch has to be set before Export starts reading. The reference cast throws
    // std::bad_cast if the adapter is not the PostgreSQL one.
    dynamic_cast<adapter::PostgresAdapter&>(a).UseCopy(copy);
    adapterSource src(a);
    stringWriter out;
    Options o;
    o.Objects = {"items"};
    o.Structure = true;
    o.Data = true;
    o.Format = "sql";
    // 3002 rows do not divide evenly: four batches of 700 make 2800 and leave 202, so the text
    // must also match across batch borders and a short last batch.
    o.BatchSize = 700;
    auto r = Export(ctx_, src, out, nullptr, o);
    EXPECT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.result.Rows, 3002);
    return out.out;
  }
  // The table's column types and its rows as the server prints them, ordered by id.
  std::vector<std::string> Contents(const std::string& dsn) {
    auto c = pg::Conn::Connect(ctx_, dsn);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    std::vector<std::string> out;
    // The first query gives one row describing the columns, including modifiers such as
    // numeric(12,2). The second casts each whole row to text, where NULL prints as nothing and an
    // empty string as "", so the two stay distinct.
    for (const char* sql :
         {"SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod) || "
          "CASE WHEN attnotnull THEN ' not null' ELSE '' END, ', ' ORDER BY attnum) "
          "FROM pg_attribute WHERE attrelid = 'items'::regclass AND attnum > 0",
          "SELECT i::text FROM items i ORDER BY id"}) {
      auto r = (*c)->Query(ctx_, sql);
      EXPECT_TRUE(r) << r.error().message();
      if (!r) return out;
      for (const auto& row : r->rows) out.push_back(row.Text(0));
    }
    return out;
  }

  static std::unique_ptr<pg::testing::Cluster> cluster_;
  Context ctx_ = Context::Background();
};
std::unique_ptr<pg::testing::Cluster> PostgresDump::cluster_;

TEST_F(PostgresDump, CopyAndCursorGiveTheSameDownloadWhichReplays) {
  auto from = cluster_->NewDatabase();
  ASSERT_TRUE(from) << from.error().message();
  auto setup = pg::Conn::Connect(ctx_, *from);
  ASSERT_TRUE(setup) << setup.error().message();
  ASSERT_TRUE((*setup)->ExecScript(ctx_, kTable));
  auto a = Open(*from);
  ASSERT_TRUE(a);
  const std::string byCopy = Download(*a, true);
  const std::string byCursor = Download(*a, false);
  EXPECT_EQ(byCopy.size(), byCursor.size());
  // Compared as a bool because EXPECT_EQ would print both scripts on failure; the message gives
  // the first differing offset instead.
  EXPECT_TRUE(byCopy == byCursor)
      << "the downloads differ from byte "
      << std::mismatch(byCopy.begin(), byCopy.end(), byCursor.begin(), byCursor.end()).first -
             byCopy.begin();
  EXPECT_NE(byCopy.find("-- 3002 row(s)\n"), std::string::npos);

  // The new database has no items table, so the script must create it before its inserts can run.
  auto to = cluster_->NewDatabase();
  ASSERT_TRUE(to) << to.error().message();
  auto replay = pg::Conn::Connect(ctx_, *to);
  ASSERT_TRUE(replay) << replay.error().message();
  auto ran = (*replay)->ExecScript(ctx_, byCopy);
  ASSERT_TRUE(ran) << ran.error().message();
  const auto want = Contents(*from);
  // One column line plus 3002 rows. Without this check, two failed reads would return equal empty
  // lists and pass the comparison below.
  ASSERT_EQ(want.size(), 3003u);
  EXPECT_EQ(Contents(*to), want);
}

}  // namespace
}  // namespace vl::dbclient::transfer
