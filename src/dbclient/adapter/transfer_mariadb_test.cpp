// Row streaming and bulk inserts against a real MariaDB server, through a generic SQL handle
// over MariaDB Connector/C that reads one row at a time (mysql_use_result) and binds arguments
// through prepared statements.
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/transfer_sql.h"

namespace vl::dbclient::adapter {
namespace {

// Shared by the calls that are not about cancellation; CancelledContextStopsTheStream makes a
// cancellable context of its own.
const QueryContext kCtx = Context::Background();

// The client library keeps one error text per connection, so this has to run before another call
// on the same handle replaces it.
Error MyError(MYSQL* db) { return Error(mysql_error(db)); }

// Owns an unbuffered result: rows not yet fetched are still on the wire, and the connection
// accepts no other statement until they are gone. Freeing the result in the destructor reads and
// drops what is left, so this object must be destroyed before its connection is used again or
// closed.
class MyRows : public SQLRows {
 public:
  explicit MyRows(MYSQL_RES* res) : res_(res) {}
  ~MyRows() override { mysql_free_result(res_); }
  Result<std::vector<std::string>> ColumnNames() override {
    std::vector<std::string> out;
    MYSQL_FIELD* f = mysql_fetch_fields(res_);
    for (unsigned i = 0; i < mysql_num_fields(res_); ++i) out.emplace_back(f[i].name);
    return out;
  }
  std::vector<std::string> ColumnTypes() override {
    std::vector<std::string> out;
    MYSQL_FIELD* f = mysql_fetch_fields(res_);
    for (unsigned i = 0; i < mysql_num_fields(res_); ++i) {
      // TEXT and BLOB columns share the same type codes, as do CHAR and BINARY, so the field's
      // charset number is what tells the two apart.
      bool binary = f[i].charsetnr == 63;
      switch (f[i].type) {
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
          out.emplace_back(binary ? "BLOB" : "TEXT");
          break;
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
          out.emplace_back(binary ? "VARBINARY" : "VARCHAR");
          break;
        case MYSQL_TYPE_STRING:
          out.emplace_back(binary ? "BINARY" : "CHAR");
          break;
        default:
          // All integer widths are reported under one name, in line with Next, which widens them
          // all to 64 bits. Types not listed here, such as DOUBLE, become OTHER.
          out.emplace_back(IsInteger(f[i]) ? "BIGINT" : "OTHER");
      }
    }
    return out;
  }
  Result<bool> Next(std::vector<Value>& row) override {
    MYSQL_ROW r = mysql_fetch_row(res_);
    if (r == nullptr) {
      MYSQL* db = res_->handle;
      if (db != nullptr && mysql_errno(db) != 0) return Fail(MyError(db));
      return false;
    }
    // The lengths belong to the row just fetched and are overwritten by the next fetch. They are
    // needed because a value may hold zero bytes: the three-byte blob 00 ff 10 would look empty if
    // it were read as a C string.
    unsigned long* len = mysql_fetch_lengths(res_);
    MYSQL_FIELD* f = mysql_fetch_fields(res_);
    unsigned n = mysql_num_fields(res_);
    // Resetting each cell first means that a NULL column, skipped below, does not keep the value
    // of the previous row when the caller reuses the vector.
    row.assign(n, Value());
    for (unsigned i = 0; i < n; ++i) {
      if (r[i] == nullptr) continue;
      std::string text(r[i], len[i]);
      if (IsInteger(f[i])) {
        // The sign flag picks the parser as well as the kind of the value: an unsigned column can
        // hold numbers above 2^63 - 1, for which stoll would throw.
        row[i] = (f[i].flags & UNSIGNED_FLAG) ? Value(std::stoull(text)) : Value(std::stoll(text));
      } else if (f[i].charsetnr == 63 && f[i].type != MYSQL_TYPE_NEWDECIMAL) {
        // DECIMAL columns carry the binary charset number too, although they arrive as digits. The
        // type test keeps them out of this branch, so they end up as text.
        row[i] = Value(Bytes{std::move(text)});
      } else {
        row[i] = Value(std::move(text));
      }
    }
    return true;
  }

 private:
  // Used by both ColumnTypes and Next, so that a column named BIGINT is also one whose values are
  // parsed as integers.
  static bool IsInteger(const MYSQL_FIELD& f) {
    return f.type == MYSQL_TYPE_TINY || f.type == MYSQL_TYPE_SHORT || f.type == MYSQL_TYPE_LONG ||
           f.type == MYSQL_TYPE_LONGLONG || f.type == MYSQL_TYPE_INT24;
  }
  MYSQL_RES* res_;
};

// Statements with bound arguments through the prepared-statement API.
Result<ExecResult> MyExec(MYSQL* db, std::string_view sql, const std::vector<Value>& args) {
  MYSQL_STMT* st = mysql_stmt_init(db);
  // Closes the statement on each return path. The returned error or row count is built before this
  // destructor runs, while the statement can still be asked for it.
  struct Closer {
    MYSQL_STMT* st;
    ~Closer() { mysql_stmt_close(st); }
  } closer{st};
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return Fail(Error(mysql_stmt_error(st)));
  // The binds start zeroed and store raw pointers into the three vectors below. Those are given
  // their full size here and must not grow afterwards, because moving an element would leave its
  // bind pointing at freed memory until the execute call reads it.
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<long long> ints(args.size());
  std::vector<double> doubles(args.size());
  std::vector<std::string> texts(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    const Value& v = args[i];
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kBool:
      case Value::Kind::kInt:
        // A bool travels as 0 or 1 in the same 64-bit slot as an integer.
        ints[i] = v.kind() == Value::Kind::kBool ? v.as_bool() : v.as_int();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Value::Kind::kUint:
        // The cast keeps the bit pattern and is_unsigned makes the server read it back unsigned.
        // For example, 2^63 is stored in the slot as the lowest negative number but arrives as
        // 2^63.
        ints[i] = static_cast<long long>(v.as_uint());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
        break;
      case Value::Kind::kDouble:
        doubles[i] = v.as_double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case Value::Kind::kBytes:
      case Value::Kind::kText:
        texts[i] = v.kind() == Value::Kind::kBytes ? v.as_bytes().data : v.as_text();
        // The BLOB type marks the data as binary, so the server does not treat it as text in the
        // connection's character set.
        b.buffer_type = v.kind() == Value::Kind::kBytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        // The pointer is taken only after the assignment above, which may reallocate the string.
        // The explicit length lets zero bytes through.
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
        break;
      default:
        return Fail("the test handle binds numbers, texts and bytes only");
    }
  }
  // A statement without arguments has nothing to bind, and data() of an empty vector may be null.
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) {
    return Fail(Error(mysql_stmt_error(st)));
  }
  if (mysql_stmt_execute(st) != 0) return Fail(Error(mysql_stmt_error(st)));
  return ExecResult{static_cast<int64_t>(mysql_stmt_affected_rows(st))};
}

// A transaction on a connection it borrows and does not close. Destroying it without a Commit or
// Rollback rolls it back, so a caller that returns early on an error leaves no rows behind.
class MyTx : public SQLTx {
 public:
  explicit MyTx(MYSQL* db) : db_(db) {}
  ~MyTx() override { (void)Rollback(); }
  Result<ExecResult> ExecContext(const QueryContext&, std::string_view sql,
                                 const std::vector<Value>& args) override {
    return MyExec(db_, sql, args);
  }
  Result<void> Commit() override {
    // Cleared before the outcome is known, so the destructor sends no rollback after a commit
    // attempt, even one that failed.
    open_ = false;
    if (mysql_commit(db_) != 0) return Fail(MyError(db_));
    return Ok();
  }
  Result<void> Rollback() override {
    // Makes a rollback after Commit, or a second rollback, a successful no-op; the destructor
    // relies on this.
    if (!open_) return Ok();
    open_ = false;
    if (mysql_rollback(db_) != 0) return Fail(MyError(db_));
    return Ok();
  }

 private:
  MYSQL* db_;
  bool open_ = true;
};

// Owns the single connection that its rows and transactions borrow, so it must outlive them, and a
// streamed result has to be destroyed before the next statement is sent.
class MyHandle : public SQLHandle {
 public:
  ~MyHandle() override { mysql_close(db_); }
  Result<void> Connect(int port, const std::string& password) {
    db_ = mysql_init(nullptr);
    // The numeric address forces TCP, where the name localhost would select the Unix socket. No
    // database is chosen here; SetUp creates and selects one. If connecting fails, db_ keeps the
    // handle so that its error can be read and the destructor can close it.
    if (mysql_real_connect(db_, "127.0.0.1", "root", password.c_str(), nullptr, port, nullptr, 0) ==
        nullptr) {
      return Fail(MyError(db_));
    }
    return Ok();
  }
  // Meant for statements that return no rows: a result set would stay unread and block the
  // connection.
  Result<void> Run(const std::string& sql) {
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return Fail(MyError(db_));
    return Ok();
  }
  // Returns -1 on failure, which cannot be mistaken for an empty table. Only one row is fetched;
  // the rest of the result is drained when rows goes out of scope.
  int64_t Count(const std::string& table) {
    auto rows = QueryRows(kCtx, "SELECT COUNT(*) FROM " + table, {});
    std::vector<Value> row;
    if (!rows || !(*rows)->Next(row).value_or(false)) return -1;
    return row[0].as_int();
  }
  Result<std::unique_ptr<SQLRows>> QueryRows(const QueryContext&, std::string_view sql,
                                             const std::vector<Value>& args) override {
    if (!args.empty()) return Fail("the test handle queries without arguments");
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return Fail(MyError(db_));
    MYSQL_RES* res = mysql_use_result(db_);
    if (res == nullptr) return Fail(MyError(db_));
    return std::unique_ptr<SQLRows>(std::make_unique<MyRows>(res));
  }
  Result<std::unique_ptr<SQLTx>> BeginTx(const QueryContext&) override {
    if (auto ok = Run("START TRANSACTION"); !ok) return Fail(ok.error());
    return std::unique_ptr<SQLTx>(std::make_unique<MyTx>(db_));
  }

 private:
  MYSQL* db_ = nullptr;
};

// The server is started once for the suite, while each test gets a fresh fixture object and with
// it a new connection and newly created tables.
class MariaDBTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto svc = vl::testing::ServiceScript::Start("mariadb.sh", "vl-my", "mariadb",
                                                 {std::to_string(getpid())});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
    std::istringstream in(svc_->output());
    // The script's output must begin with the port and then the password, separated by whitespace.
    ASSERT_TRUE(in >> port_ >> password_) << svc_->output();
  }
  static void TearDownTestSuite() { svc_.reset(); }
  void SetUp() override {
    // A failed assertion in SetUpTestSuite leaves only that function, so a server that did not
    // start is caught here by the null pointer.
    ASSERT_NE(svc_, nullptr);
    auto ok = db_.Connect(port_, password_);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    ASSERT_TRUE(db_.Run("CREATE DATABASE IF NOT EXISTS xfer").has_value());
    ASSERT_TRUE(db_.Run("USE xfer").has_value());
    // The database outlives a single test, so both t and the w of FailingSecondChunkLeavesNone are
    // removed before they are created again.
    ASSERT_TRUE(db_.Run("DROP TABLE IF EXISTS t, w").has_value());
    // InnoDB is named because the rollback checks need a transactional engine.
    ASSERT_TRUE(db_.Run("CREATE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR(20), raw BLOB, "
                        "big BIGINT UNSIGNED) ENGINE=InnoDB")
                    .has_value());
  }
  Result<int64_t> Insert(const std::string& engine, const std::string& table,
                         const std::vector<std::string>& cols, const std::vector<Row>& rows) {
    return bulkInsertSQL(kCtx, &db_, engine, table, quoteIdentMySQL, placeholderQuestion, cols,
                         rows);
  }
  // Returns the row count of each batch in order of arrival. The column check runs for an empty
  // batch too, so the names must be known even when the table has no rows.
  std::vector<size_t> BatchSizes(int size) {
    std::vector<size_t> out;
    auto r = streamSQLRows(kCtx, &db_, "xfer.t", quoteIdentMySQL, size, [&](const RowBatch& b) {
      EXPECT_EQ(b.Columns, (std::vector<std::string>{"id", "name", "raw", "big"}));
      out.push_back(b.Len());
      return Result<void>();
    });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return out;
  }

  static std::unique_ptr<vl::testing::ServiceScript> svc_;
  static int port_;
  static std::string password_;
  MyHandle db_;
};
std::unique_ptr<vl::testing::ServiceScript> MariaDBTransfer::svc_;
int MariaDBTransfer::port_ = 0;
std::string MariaDBTransfer::password_;

TEST_F(MariaDBTransfer, BatchesOfATable) {
  // An empty table still yields one batch, with columns and zero rows.
  EXPECT_EQ(BatchSizes(500), (std::vector<size_t>{0}));
  std::vector<Row> rows;
  for (int i = 1; i <= 1000; ++i) rows.push_back({{"id", Value(i)}, {"name", Value("n")}});
  auto n = Insert("mysql", "t", {"id", "name"}, rows);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1000);
  // 1000 is an exact multiple of 500, so this also shows that no empty batch trails the last full
  // one.
  EXPECT_EQ(BatchSizes(500), (std::vector<size_t>{500, 500}));
}

TEST_F(MariaDBTransfer, ValuesKeepTheirKinds) {
  // This is 9007199254740995. Doubles are spaced 2 apart in this range, so a detour through one
  // would change the odd number and fail the comparison below.
  const uint64_t big = (uint64_t{1} << 53) + 3;
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal at once.
  std::string blob("\x00\xff\x10", 3);
  auto n = Insert("mariadb", "xfer.t", {"id", "name", "raw", "big"},
                  {{{"id", Value(1)},
                    {"name", Value("héllo")},
                    {"raw", Value(Bytes{blob})},
                    {"big", Value(big)}}});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  std::vector<Row> got;
  auto r = streamSQLRows(kCtx, &db_, "t", quoteIdentMySQL, 0, [&](const RowBatch& b) {
    got = b.Rows;
    return Result<void>();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("raw"), Value(Bytes{blob}));  // BLOB raw
  EXPECT_EQ(got[0].at("name"), Value("héllo"));     // VARCHAR as text
  EXPECT_EQ(got[0].at("big"), Value(big));          // above 2^53, exact
  EXPECT_EQ(got[0].at("id"), Value(1));
}

TEST_F(MariaDBTransfer, FailingSecondChunkLeavesNone) {
  std::vector<std::string> cols;
  std::string ddl = "CREATE TABLE w (";
  for (int c = 1; c <= 30; ++c) {
    cols.push_back(Sprintf("c%d", c));
    ddl += Sprintf("%sc%d INT", c > 1 ? ", " : "", c);
  }
  // The constraint is named so that the expected error text is fixed. The ordinary values stop at
  // 138, well below the limit; only the 5000 breaks it.
  ASSERT_TRUE(db_.Run(ddl + ", CONSTRAINT small CHECK (c1 < 1000)) ENGINE=InnoDB").has_value());
  std::vector<Row> rows;
  // 138 rows make two full chunks of 69, with the bad row at the very end. The first chunk has
  // therefore been accepted by the time the second fails, and a final count of 0 shows that one
  // transaction covers both.
  for (int i = 1; i <= 138; ++i) {
    Row row;
    for (const std::string& c : cols) row[c] = Value(i == 138 && c == "c1" ? 5000 : i);
    rows.push_back(std::move(row));
  }
  // The SQL Server key: 2098 parameters over 30 columns give 69 rows a statement.
  auto n = Insert("sqlserver", "w", cols, rows);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(),
            "insert into w (rows 70-138): CONSTRAINT `small` failed for `xfer`.`w`");
  EXPECT_EQ(db_.Count("w"), 0);
}

TEST_F(MariaDBTransfer, CancelledContextStopsTheStream) {
  std::vector<Row> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back({{"id", Value(i)}});
  ASSERT_TRUE(Insert("mysql", "t", {"id"}, rows).has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int batches = 0;
  // Ten rows in batches of 3 would give four calls (3, 3, 3, 1). The callback cancels during the
  // first but reports success, so the error checked below has to come from the context.
  auto r = streamSQLRows(ctx, &db_, "t", quoteIdentMySQL, 3, [&](const RowBatch&) {
    ++batches;
    cancel();
    return Result<void>();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Context::Canceled())) << r.error().message();
  EXPECT_EQ(batches, 1);
  // The connection is usable again once the rest of the result is gone.
  EXPECT_EQ(db_.Count("t"), 10);
}

}  // namespace
}  // namespace vl::dbclient::adapter
