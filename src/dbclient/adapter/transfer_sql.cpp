/*
 * Reads table rows out of a SQL database in batches and writes batches back with multi-row INSERT
 * statements. Both stream functions open the table through openTable, pull one row at a time, pass
 * each value through transferValue and hand full batches to a callback, whose error ends the
 * stream. In the other direction, bulkInsertSQL cuts the rows into chunks that fit the engine's
 * limits and runs them in one transaction. The placeholders of an INSERT and its arguments are
 * built by separate functions, so both must keep the same order: row by row, and within a row by
 * column.
 */
#include "dbclient/adapter/transfer_sql.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

constexpr int kDefaultBatch = 500;
constexpr int kMaxBatch = 10000;
// Bounds the recursion into nested lists and maps: a value at depth 48 is still converted, and one
// at depth 49 is replaced by a marker text.
constexpr int kMaxSafeDepth = 48;
// SQL Server takes at most 1000 row value expressions in one INSERT ... VALUES.
constexpr int kSQLServerMaxRows = 1000;
// 9007199254740991, the largest integer up to which a double represents each whole number exactly.
// JSON readers that store numbers as doubles would round larger ones.
constexpr int64_t kMaxSafeInt = (int64_t{1} << 53) - 1;

// The bytes 0x0a 0xff become the text \x0aff. The loop variable is unsigned because a negative
// char would index outside the digit table.
std::string hexBytes(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + b.size() * 2);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The value as the database client makes it safe for JSON.
Value jsonSafe(const Value& v, int depth) {
  if (v.is_null()) return v;
  if (depth > kMaxSafeDepth) return Value("<max depth exceeded>");
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
    case Value::Kind::kText:
      return v;
    case Value::Kind::kInt:
      // The integer 9007199254740993 becomes text, so that its last digit survives a reader that
      // uses doubles.
      if (v.as_int() > kMaxSafeInt || v.as_int() < -kMaxSafeInt) {
        return Value(std::to_string(v.as_int()));
      }
      return v;
    case Value::Kind::kUint:
      if (v.as_uint() > static_cast<uint64_t>(kMaxSafeInt)) {
        return Value(std::to_string(v.as_uint()));
      }
      return v;
    case Value::Kind::kDouble: {
      double d = v.as_double();
      if (std::isnan(d)) return Value("NaN");
      if (std::isinf(d)) return Value(d > 0 ? "+Inf" : "-Inf");
      return v;
    }
    case Value::Kind::kBytes: {
      const std::string& b = v.as_bytes().data;
      // Readable bytes become text and the rest hexadecimal, so within one column the form can
      // differ from row to row.
      return ValidUTF8(b) ? Value(b) : Value(hexBytes(b));
    }
    case Value::Kind::kTime:
      return Value(FormatTimeValue(v.as_time()));
    case Value::Kind::kDuration:
      return Value(FormatDuration(v.as_duration()));
    case Value::Kind::kRawJSON: {
      const std::string& t = v.as_raw_json().text;
      // Text that does not parse as JSON is passed on as a plain string, because embedding it raw
      // would break the document around it.
      if (json::Parse(t)) return v;
      return ValidUTF8(t) ? Value(t) : Value(hexBytes(t));
    }
    case Value::Kind::kJSONNumber: {
      const std::string& t = v.as_json_number().text;
      auto parsed = json::Parse(t);
      if (parsed && (parsed->is_number())) return v;
      return Value(t);
    }
    case Value::Kind::kTyped:
      return Value(v.as_typed().text);
    case Value::Kind::kList: {
      ValueList out;
      for (const Value& e : v.as_list()) out.push_back(jsonSafe(e, depth + 1));
      return Value(std::move(out));
    }
    case Value::Kind::kMap: {
      ValueMap out;
      for (const auto& [k, e] : v.as_map()) out.emplace(k, jsonSafe(e, depth + 1));
      return Value(std::move(out));
    }
  }
  return v;
}

}  // namespace

// Turns a null handle into an ordinary error, so callers test it before they use the pointer.
Result<void> requireDB(const SQLHandle* db) {
  if (db == nullptr) return Fail(std::string(kNotConnected));
  return Ok();
}

// BLOB and BINARY match anywhere in the name, so longblob and varbinary(16) count as binary; the
// other names must match in full after trimming and upper-casing.
bool binaryColumnType(std::string_view typeName) {
  std::string t = ToUpper(TrimSpace(typeName));
  return Contains(t, "BLOB") || Contains(t, "BINARY") || t == "RAW" || t == "BYTEA" ||
         t == "IMAGE" || t == "LONG RAW";
}

// Top-level integers skip jsonSafe, so a 64-bit key stays a number instead of turning into text;
// integers inside lists and maps are still converted. Bytes stay bytes only when the column is
// binary.
Value transferValue(const Value& v, bool binary) {
  switch (v.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      return v;
    case Value::Kind::kBytes:
      if (binary) return v;
      break;
    default:
      break;
  }
  return jsonSafe(v, 0);
}

// Gives the same results as the copying overload, but moves the values that need no conversion.
// Keep the two in step: a kind that changes in one has to change in the other.
Value transferValue(Value&& v, bool binary) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kText:
      return std::move(v);
    case Value::Kind::kBytes:
      if (binary) return std::move(v);
      break;
    case Value::Kind::kDouble:
      // NaN and the infinities have no JSON number form, so they fall through to jsonSafe and
      // become text.
      if (std::isfinite(v.as_double())) return std::move(v);
      break;
    default:
      break;
  }
  return jsonSafe(v, 0);
}

namespace {

// A table's rows opened for a stream: the result, its column names made unique, and which
// columns hold binary data.
struct openedTable {
  std::unique_ptr<SQLRows> rows;
  std::vector<std::string> columns;
  std::vector<bool> binary;
};

// Also bounds `batchSize` (500 below 1, at most 10000).
Result<openedTable> openTable(const QueryContext& ctx, SQLHandle* db, std::string_view table,
                              QuoteFunc quote, int& batchSize) {
  if (auto ok = requireDB(db); !ok) return Fail(ok.error());
  if (batchSize < 1) batchSize = kDefaultBatch;
  batchSize = std::min(batchSize, kMaxBatch);
  QualifiedName qn = splitQualifiedName(table);
  auto rows = db->QueryRows(ctx, "SELECT * FROM " + qualifyIdent(quote, {qn.schema, qn.table}), {});
  if (!rows) return Fail(rows.error());
  auto names = (*rows)->ColumnNames();
  if (!names) return Fail(names.error());
  openedTable t;
  t.columns = DedupeColumns(*names);
  t.binary.assign(t.columns.size(), false);
  // The types are used only when there is one for each column. Otherwise the flags stay false and
  // bytes are converted to text or hexadecimal.
  if (std::vector<std::string> types = (*rows)->ColumnTypes(); types.size() == t.columns.size()) {
    for (size_t i = 0; i < types.size(); ++i) t.binary[i] = binaryColumnType(types[i]);
  }
  t.rows = std::move(*rows);
  return t;
}

}  // namespace

Result<void> streamSQLRows(const QueryContext& ctx, SQLHandle* db, std::string_view table,
                           QuoteFunc quote, int batchSize, const BatchFunc& fn) {
  // With a null handle the check is left to openTable, so the caller gets the "not connected"
  // error and not this one.
  if (!fn && db != nullptr) return Fail("streamSQLRows: no callback");
  auto opened = openTable(ctx, db, table, quote, batchSize);
  if (!opened) return Fail(opened.error());
  const std::vector<std::string>& columns = opened->columns;
  const std::vector<bool>& binary = opened->binary;
  // Each row's map is filled in name order, so that every insertion goes at its end.
  std::vector<size_t> order(columns.size());
  // Holds column positions sorted by name: the columns {"b", "a"} give {1, 0}. The sort relies on
  // the names being unique, as openTable makes them.
  for (size_t c = 0; c < columns.size(); ++c) order[c] = c;
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return columns[x] < columns[y]; });
  RowBatch batch;
  batch.Columns = columns;
  batch.Rows.reserve(static_cast<size_t>(batchSize));
  // Lets an empty table still produce one callback, with the column names and no rows, so that the
  // receiver learns the columns.
  bool called = false;
  std::vector<Value> values;
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto more = opened->rows->Next(values);
    if (!more) return Fail(more.error());
    if (!*more) break;
    Row row;
    for (size_t i : order) {
      row.emplace_hint(
          row.end(), columns[i],
          i < values.size() ? transferValue(std::move(values[i]), binary[i]) : Value());
    }
    batch.Rows.push_back(std::move(row));
    if (static_cast<int>(batch.Rows.size()) == batchSize) {
      if (auto ok = fn(batch); !ok) return ok;
      called = true;
      // Fresh storage: the callback may keep the rows it was given.
      batch = RowBatch{columns, {}};
      batch.Rows.reserve(static_cast<size_t>(batchSize));
    }
  }
  // With a batch size of 500, 1200 rows give calls of 500, 500 and 200; 1000 rows give two calls
  // and no empty third one.
  if (!batch.Rows.empty() || !called) return fn(batch);
  return Ok();
}

// Delivers cells in one flat list instead of a map per row: the value of row r and column c is at
// r * ncols + c.
Result<void> streamSQLCells(const QueryContext& ctx, SQLHandle* db, std::string_view table,
                            QuoteFunc quote, int batchSize, const CellBatchFunc& fn) {
  if (!fn && db != nullptr) return Fail("streamSQLCells: no callback");
  auto opened = openTable(ctx, db, table, quote, batchSize);
  if (!opened) return Fail(opened.error());
  const std::vector<bool>& binary = opened->binary;
  const size_t ncols = opened->columns.size();
  CellBatch batch;
  batch.Columns = std::move(opened->columns);
  batch.Cells.reserve(static_cast<size_t>(batchSize) * ncols);
  bool called = false;
  std::vector<Value> values;
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto more = opened->rows->Next(values);
    if (!more) return Fail(more.error());
    if (!*more) break;
    for (size_t i = 0; i < ncols; ++i) {
      batch.Cells.push_back(i < values.size() ? transferValue(std::move(values[i]), binary[i])
                                              : Value());
    }
    if (++batch.Rows == static_cast<size_t>(batchSize)) {
      if (auto ok = fn(batch); !ok) return ok;
      called = true;
      // The same storage is filled again for the next batch, so a callback must copy or move out
      // what it wants to keep. This differs from streamSQLRows, which starts a new batch each
      // time.
      batch.Cells.clear();
      batch.Rows = 0;
    }
  }
  if (batch.Rows > 0 || !called) return fn(batch);
  return Ok();
}

RowReader::RowReader(const std::vector<std::string>& columns)
    : columns_(columns), order_(columns.size()), values_(columns.size()) {
  for (size_t c = 0; c < columns.size(); ++c) order_[c] = c;
  std::sort(order_.begin(), order_.end(),
            [&](size_t x, size_t y) { return columns[x] < columns[y]; });
}

// Gives one pointer per column, in column order, null where the row has no such key. The pointers
// lead into `row` and the vector is reused, so the result holds only until the next Read or a
// change to the row.
const std::vector<const Value*>& RowReader::Read(const Row& row) {
  if (row.size() == columns_.size()) {
    size_t k = 0;
    for (const auto& [key, value] : row) {
      // A row iterates in name order, so a row with exactly these columns is matched in one pass
      // without lookups. At the first difference the loop below looks up each column and
      // overwrites what was filled in so far.
      if (key != columns_[order_[k]]) break;
      values_[order_[k++]] = &value;
    }
    if (k == columns_.size()) return values_;
  }
  for (size_t c = 0; c < columns_.size(); ++c) {
    auto it = row.find(columns_[c]);
    values_[c] = it == row.end() ? nullptr : &it->second;
  }
  return values_;
}

int rowsPerInsert(std::string_view engine, size_t columns) {
  // The division rounds down: a limit of 1000 parameters and 3 columns gives 333 rows. No columns
  // would divide by zero, and more columns than the limit would give 0, on which the loop in
  // bulkInsertSQL would never advance; both end up as 1.
  int per = columns == 0 ? 1 : static_cast<int>(bindParamLimit(engine) / columns);
  per = std::max(per, 1);
  if (engine == "sqlserver") per = std::min(per, kSQLServerMaxRows);
  return per;
}

std::string bulkInsertText(std::string_view table, const std::vector<std::string>& columns,
                           size_t rows, QuoteFunc quote, std::string (*placeholder)(int),
                           std::string_view overriding) {
  // " .hidden. " is one table, not three parts.
  std::string sql = "INSERT INTO " + qualifyIdent(quote, splitDottedName(table)) + " (" +
                    quoteList(quote, columns) + ") ";
  if (!overriding.empty()) sql += std::string(overriding) + " ";
  sql += "VALUES ";
  const int ncols = static_cast<int>(columns.size());
  sql.reserve(sql.size() + rows * static_cast<size_t>(ncols) * 9);
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ", ";
    sql += "(";
    for (int c = 0; c < ncols; ++c) {
      if (c > 0) sql += ", ";
      // Numbered from 1 across the whole statement: with 3 columns, the first cell of the second
      // row gets 1 * 3 + 0 + 1 = 4.
      sql += placeholder(static_cast<int>(r) * ncols + c + 1);
    }
    sql += ")";
  }
  return sql;
}

namespace {

// The arguments of rows [begin, end), row by row, column by column.
std::vector<Value> bulkInsertArgs(const std::vector<std::string>& columns, const Row* begin,
                                  const Row* end) {
  std::vector<Value> args;
  args.reserve(static_cast<size_t>(end - begin) * columns.size());
  for (const Row* row = begin; row != end; ++row) {
    for (const std::string& col : columns) {
      auto it = row->find(col);
      // A column that the row lacks is bound as null, so the argument count still matches the
      // placeholders.
      if (it == row->end()) {
        args.emplace_back();
      } else if (it->second.kind() == Value::Kind::kRawJSON) {
        args.emplace_back(it->second.as_raw_json().text);
      } else {
        args.push_back(it->second);
      }
    }
  }
  return args;
}

}  // namespace

// Puts all rows into one statement without splitting them, so the caller has to stay within the
// engine's parameter limit.
std::pair<std::string, std::vector<Value>> buildBulkInsert(
    std::string_view table, const std::vector<std::string>& columns, const std::vector<Row>& rows,
    QuoteFunc quote, std::string (*placeholder)(int), std::string_view overriding) {
  return {bulkInsertText(table, columns, rows.size(), quote, placeholder, overriding),
          bulkInsertArgs(columns, rows.data(), rows.data() + rows.size())};
}

Result<int64_t> bulkInsertSQL(const QueryContext& ctx, SQLHandle* db, std::string_view engine,
                              std::string_view table, QuoteFunc quote,
                              std::string (*placeholder)(int),
                              const std::vector<std::string>& columns, const std::vector<Row>& rows,
                              std::string_view overriding) {
  if (auto ok = requireDB(db); !ok) return Fail(ok.error());
  // Comes before the column check, so an empty batch succeeds with 0 even if it declares no
  // columns.
  if (rows.empty()) return 0;
  if (columns.empty()) return Fail(Sprintf("insert into %s: batch declares no columns", table));
  auto tx = db->BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  const size_t per =
      std::min(static_cast<size_t>(rowsPerInsert(engine, columns.size())), rows.size());
  int64_t written = 0;
  std::string sql;
  for (size_t start = 0; start < rows.size(); start += per) {
    size_t end = std::min(start + per, rows.size());
    // Every full chunk has the same text; only a shorter last one needs its own.
    if (sql.empty() || end - start != per) {
      sql = bulkInsertText(table, columns, end - start, quote, placeholder, overriding);
    }
    auto r = (*tx)->ExecContext(ctx, sql,
                                bulkInsertArgs(columns, rows.data() + start, rows.data() + end));
    if (!r) {
      (void)(*tx)->Rollback();
      // The row numbers are 1-based and inclusive: start 3 and end 6 read "rows 4-6". The rollback
      // before it also undoes the chunks that had succeeded.
      return Fail(Errorf("insert into %s (rows %d-%d): %w", table, start + 1, end, r.error()));
    }
    // If the result reports no positive row count, the chunk's size is counted instead, since the
    // statement did succeed.
    written += r->RowsAffected > 0 ? r->RowsAffected : static_cast<int64_t>(end - start);
  }
  // The count is returned only after the commit; if that fails, the caller gets the error and no
  // number.
  if (auto ok = (*tx)->Commit(); !ok) return Fail(ok.error());
  return written;
}

}  // namespace vl::dbclient::adapter
