// Row streaming and bulk inserts against a real PostgreSQL server, through a generic SQL handle
// over libpq that reads one row at a time (single-row mode) and numbers its placeholders $1, $2.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/transfer_sql.h"

namespace vl::dbclient::adapter {
namespace {

const QueryContext kCtx = Context::Background();

// Type OIDs as PQftype reports them for the server's built-in types.
constexpr Oid kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23;

// Follows the same split as Decode: the three integer widths share one name, and whatever is not
// listed, such as varchar, is called and delivered as text.
std::string TypeName(Oid t) {
  switch (t) {
    case kBytea:
      return "BYTEA";
    case kInt8:
    case kInt2:
    case kInt4:
      return "INT";
    default:
      return "TEXT";
  }
}

// Turns one non-null field in text format into a value. Integers are parsed from their digits and
// bytea from its hex form; the rest stays text.
Value Decode(Oid type, const char* v, int len) {
  std::string text(v, static_cast<size_t>(len));
  if (type == kInt8 || type == kInt2 || type == kInt4) return Value(std::stoll(text));
  // Only the hex output form starts with this prefix; bytea printed in another form falls through
  // and is returned as text.
  if (type == kBytea && text.starts_with("\\x")) {
    std::string out;
    // Starts behind the two prefix characters and takes two digits per byte. For \x00ff, i = 2
    // gives 0 and i = 4 gives 15 * 16 + 15 = 255. The bound i + 1 keeps the second digit inside
    // the string.
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      out += static_cast<char>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1]));
    }
    return Value(Bytes{std::move(out)});
  }
  return Value(std::move(text));
}

// Walks a query in single-row mode, where each row is a PGresult of its own. It owns the current
// result but only borrows the connection, which stays busy until the destructor has read the query
// to its end.
class PgRows : public SQLRows {
 public:
  PgRows(PGconn* c, PGresult* first) : c_(c), cur_(first) {}
  ~PgRows() override {
    // Clearing a null pointer is harmless, which matters when Next has already run off the end.
    PQclear(cur_);
    // A result left unread is cancelled, and what is left of it read and dropped, so that the
    // connection is free again.
    if (!done_) PQrequestCancel(c_);
    while (PGresult* r = PQgetResult(c_)) PQclear(r);
  }
  Result<std::vector<std::string>> ColumnNames() override {
    std::vector<std::string> out;
    // Works before the first Next because cur_ is filled from the start; even the zero-row result
    // of an empty table describes its columns.
    for (int i = 0; i < PQnfields(cur_); ++i) out.emplace_back(PQfname(cur_, i));
    return out;
  }
  std::vector<std::string> ColumnTypes() override {
    std::vector<std::string> out;
    for (int i = 0; i < PQnfields(cur_); ++i) out.push_back(TypeName(PQftype(cur_, i)));
    return out;
  }
  Result<bool> Next(std::vector<Value>& row) override {
    // The first result was already fetched by QueryRows. Without this flag the first call would
    // discard it and lose a row.
    if (!fresh_) {
      PQclear(cur_);
      cur_ = PQgetResult(c_);
    }
    fresh_ = false;
    if (cur_ == nullptr) {
      done_ = true;
      return false;
    }
    ExecStatusType st = PQresultStatus(cur_);
    // Single-row mode ends a successful query with a result of this status that holds no rows. It
    // is the end marker, not a row to decode.
    if (st == PGRES_TUPLES_OK) {
      done_ = true;
      return false;
    }
    // A query can still fail after some rows were delivered. done_ stays false then, so the
    // destructor goes through the cancel and drain path.
    if (st != PGRES_SINGLE_TUPLE) return Fail(Error(PQresultErrorMessage(cur_)));
    row.assign(static_cast<size_t>(PQnfields(cur_)), Value());
    for (int i = 0; i < PQnfields(cur_); ++i) {
      // PQgetvalue returns an empty string for NULL, so only this check separates the two. The row
      // index is 0 because each result holds one row.
      if (PQgetisnull(cur_, 0, i)) continue;
      row[static_cast<size_t>(i)] =
          Decode(PQftype(cur_, i), PQgetvalue(cur_, 0, i), PQgetlength(cur_, 0, i));
    }
    return true;
  }

 private:
  PGconn* c_;
  PGresult* cur_;
  bool fresh_ = true;  // cur_ is the first result, not yet handed out
  // Set once Next has seen the end of the query; it tells the destructor that there is nothing
  // left to cancel.
  bool done_ = false;
};

// Runs one statement to completion and returns its affected row count. The transaction control of
// PgTx and the setup statements go through here too, with no arguments.
Result<ExecResult> PgExec(PGconn* c, std::string_view sql, const std::vector<Value>& args) {
  std::vector<std::string> texts(args.size());
  // A null pointer in this array is how libpq is told of an SQL NULL, so the kNull case below just
  // moves on and leaves its entry alone.
  std::vector<const char*> values(args.size(), nullptr);
  std::vector<int> lengths(args.size(), 0);
  std::vector<int> formats(args.size(), 0);
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    switch (v.kind()) {
      case Value::Kind::kNull:
        continue;
      case Value::Kind::kInt:
        texts[i] = std::to_string(v.as_int());
        break;
      case Value::Kind::kUint:
        texts[i] = std::to_string(v.as_uint());
        break;
      case Value::Kind::kText:
        texts[i] = v.as_text();
        break;
      case Value::Kind::kBytes:
        texts[i] = v.as_bytes().data;
        formats[i] = 1;  // binary: the bytes as they are
        break;
      default:
        return Fail("the test handle binds integers, texts and bytes only");
    }
    // Points into texts, which has its full size from the start, so the pointer stays good until
    // the call below.
    values[i] = texts[i].data();
    // libpq needs the length for binary parameters and ignores it for text ones, which end at
    // their terminating zero.
    lengths[i] = static_cast<int>(texts[i].size());
  }
  // No parameter types are passed, so the server infers them from the statement; that is why
  // integers can be sent as plain digits. The final 0 asks for results in text format.
  PGresult* r = PQexecParams(c, std::string(sql).c_str(), static_cast<int>(args.size()), nullptr,
                             values.data(), lengths.data(), formats.data(), 0);
  // Frees the result on both return paths, after the error text or count has been taken from it.
  struct Clear {
    PGresult* r;
    ~Clear() { PQclear(r); }
  } clear{r};
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    // libpq ends its messages with a newline; trimming it lets a test compare the whole text.
    return Fail(Error(std::string(TrimSpace(PQresultErrorMessage(r)))));
  }
  // The count comes as a string, which is empty for commands such as BEGIN; atoll turns that into
  // 0.
  return ExecResult{std::atoll(PQcmdTuples(r))};
}

// Rolls back when destroyed unless Commit or Rollback was called first. It borrows the connection,
// so the handle must outlive it.
class PgTx : public SQLTx {
 public:
  explicit PgTx(PGconn* c) : c_(c) {}
  ~PgTx() override { (void)Rollback(); }
  Result<ExecResult> ExecContext(const QueryContext&, std::string_view sql,
                                 const std::vector<Value>& args) override {
    return PgExec(c_, sql, args);
  }
  Result<void> Commit() override {
    // Cleared before COMMIT is sent, so a failed commit is not followed by a ROLLBACK from the
    // destructor.
    open_ = false;
    if (auto r = PgExec(c_, "COMMIT", {}); !r) return Fail(r.error());
    return Ok();
  }
  Result<void> Rollback() override {
    if (!open_) return Ok();
    open_ = false;
    if (auto r = PgExec(c_, "ROLLBACK", {}); !r) return Fail(r.error());
    return Ok();
  }

 private:
  PGconn* c_;
  bool open_ = true;
};

class PgHandle : public SQLHandle {
 public:
  ~PgHandle() override { PQfinish(c_); }
  Result<void> Connect(int port, const std::string& password) {
    std::string info =
        Sprintf("host=127.0.0.1 port=%d user=postgres dbname=postgres password=%s", port, password);
    // PQconnectdb hands back a connection object even when connecting fails. It is kept in c_ so
    // that the error can be read from it and the destructor can free it.
    c_ = PQconnectdb(info.c_str());
    if (PQstatus(c_) != CONNECTION_OK) return Fail(Error(PQerrorMessage(c_)));
    // Drops server notices, which libpq prints to stderr by default; the DROP ... IF EXISTS in
    // SetUp raises one when the schema is absent.
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
    return Ok();
  }
  Result<void> Run(const std::string& sql) {
    if (auto r = PgExec(c_, sql, {}); !r) return Fail(r.error());
    return Ok();
  }
  Result<std::unique_ptr<SQLRows>> QueryRows(const QueryContext&, std::string_view sql,
                                             const std::vector<Value>& args) override {
    if (!args.empty()) return Fail("the test handle queries without arguments");
    // Single-row mode can only be switched on right after the query is sent and before its first
    // result is read, so the order of the two calls matters.
    if (PQsendQuery(c_, std::string(sql).c_str()) == 0 || PQsetSingleRowMode(c_) == 0) {
      return Fail(Error(PQerrorMessage(c_)));
    }
    // Fetching the first result here makes a bad query, such as one on a missing table, fail in
    // this call instead of in the first Next. PgRows takes over the result on success.
    PGresult* first = PQgetResult(c_);
    ExecStatusType st = PQresultStatus(first);
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) {
      // The message is copied before the result that holds it is cleared. Reading on until null
      // then leaves the connection ready for the next statement.
      Error err(std::string(TrimSpace(PQresultErrorMessage(first))));
      PQclear(first);
      while (PGresult* r = PQgetResult(c_)) PQclear(r);
      return Fail(err);
    }
    return std::unique_ptr<SQLRows>(std::make_unique<PgRows>(c_, first));
  }
  Result<std::unique_ptr<SQLTx>> BeginTx(const QueryContext&) override {
    if (auto ok = Run("BEGIN"); !ok) return Fail(ok.error());
    return std::unique_ptr<SQLTx>(std::make_unique<PgTx>(c_));
  }

 private:
  PGconn* c_ = nullptr;
};

// One server serves the whole suite; the connection and the shop schema are new for each test.
class PostgresTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto svc = vl::testing::ServiceScript::Start("postgres.sh", "vl-pg", "postgres",
                                                 {std::to_string(getpid())});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
    std::istringstream in(svc_->output());
    ASSERT_TRUE(in >> port_ >> password_) << svc_->output();
  }
  static void TearDownTestSuite() { svc_.reset(); }
  void SetUp() override {
    ASSERT_NE(svc_, nullptr);
    auto ok = db_.Connect(port_, password_);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    ASSERT_TRUE(db_.Run("DROP SCHEMA IF EXISTS shop CASCADE").has_value());
    ASSERT_TRUE(db_.Run("CREATE SCHEMA shop").has_value());
    // The check has no name of its own, so PostgreSQL calls it t_qty_check, which
    // FailingChunkRollsBackTheCall expects in its error text.
    ASSERT_TRUE(db_.Run("CREATE TABLE shop.t (id bigint PRIMARY KEY, name varchar(20), raw bytea, "
                        "qty int CHECK (qty < 1000))")
                    .has_value());
  }

  static std::unique_ptr<vl::testing::ServiceScript> svc_;
  static int port_;
  static std::string password_;
  PgHandle db_;
};
std::unique_ptr<vl::testing::ServiceScript> PostgresTransfer::svc_;
int PostgresTransfer::port_ = 0;
std::string PostgresTransfer::password_;

TEST_F(PostgresTransfer, InsertAndStreamBack) {
  const int64_t big = (int64_t{1} << 53) + 5;
  std::string blob("\x00\xff", 2);
  std::vector<Row> rows;
  for (int i = 1; i <= 1000; ++i) rows.push_back({{"id", Value(i)}, {"name", Value("n")}});
  // Replaces id 1, so the ids stay unique. The other 999 rows have no raw entry although the
  // column is listed in the insert, which covers rows that lack a column.
  rows[0] = {{"id", Value(big)}, {"name", Value("héllo")}, {"raw", Value(Bytes{blob})}};
  auto n = bulkInsertSQL(kCtx, &db_, "postgres", "shop.t", quoteIdentANSI, placeholderDollar,
                         {"id", "name", "raw"}, rows);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1000);
  std::vector<size_t> sizes;
  Row first;
  auto r = streamSQLRows(kCtx, &db_, "shop.t", quoteIdentANSI, 500, [&](const RowBatch& b) {
    // Keeps the first row of the first batch, and so counts on the row inserted first also being
    // streamed first.
    if (sizes.empty()) first = b.Rows.front();
    sizes.push_back(b.Len());
    return Result<void>();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500}));
  EXPECT_EQ(first.at("id"), Value(big));
  EXPECT_EQ(first.at("raw"), Value(Bytes{blob}));  // bytea raw
  EXPECT_EQ(first.at("name"), Value("héllo"));
}

TEST_F(PostgresTransfer, FailingChunkRollsBackTheCall) {
  // 2098 / 30 would be SQL Server's; here four columns under an unlisted key give 500 rows a
  // statement, and row 501 breaks the check.
  std::vector<Row> rows;
  // The bad value opens the second chunk, so 500 rows have already been accepted when the
  // statement fails.
  for (int i = 1; i <= 600; ++i) {
    rows.push_back({{"id", Value(i)},
                    {"qty", Value(i == 501 ? 5000 : 1)},
                    {"name", Value("x")},
                    {"raw", Value()}});
  }
  auto n = bulkInsertSQL(kCtx, &db_, "unlisted", "shop.t", quoteIdentANSI, placeholderDollar,
                         {"id", "qty", "name", "raw"}, rows);
  ASSERT_FALSE(n.has_value());
  // The row range is one-based and inclusive. DETAIL lists the values in the table's column order
  // (id, name, raw, qty), not in the order passed to the insert, and shows the empty Value as
  // null.
  EXPECT_EQ(n.error().message(),
            "insert into shop.t (rows 501-600): ERROR:  new row for relation \"t\" violates check "
            "constraint \"t_qty_check\"\nDETAIL:  Failing row contains (501, x, null, 5000).");
  std::vector<size_t> sizes;
  auto r = streamSQLRows(kCtx, &db_, "shop.t", quoteIdentANSI, 0, [&](const RowBatch& b) {
    sizes.push_back(b.Len());
    return Result<void>();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A single batch of zero rows is what an empty table gives, so the 500 rows of the first chunk
  // were rolled back as well.
  EXPECT_EQ(sizes, (std::vector<size_t>{0}));
}

}  // namespace
}  // namespace vl::dbclient::adapter
