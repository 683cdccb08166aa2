// Rows out of SQL tables and into them for transfers: a whole table streamed in batches, and a
// batch written as multi-row INSERT statements sized by the engine's bind-parameter limit.
//
// Both work on the generic SQL handle below, which every relational adapter can give over its
// own driver: a query read one row at a time with its column and type names, transactions, and
// statements with positional arguments and affected-row counts. A stream therefore holds one
// batch in memory, never the table. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/row_edit.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/transfer.h"

namespace vl::dbclient::adapter {

// A result being read row by row; destroying it closes it (and ends the statement on the
// server where the driver needs that). Used by one thread at a time.
class SQLRows {
 public:
  virtual ~SQLRows() = default;
  // The result's column names, in order.
  virtual Result<std::vector<std::string>> ColumnNames() = 0;
  // The database type name of each column ("VARCHAR", "bytea", "BLOB"); empty when the driver
  // tells none.
  virtual std::vector<std::string> ColumnTypes() = 0;
  // Reads the next row into `row`, one generic value a column; false once the rows are exhausted.
  // An error is a scan error or the iteration's own.
  virtual Result<bool> Next(std::vector<Value>& row) = 0;
};

// A SQL connection as the transfer routines use it. The handle belongs to its adapter and lives
// while the adapter is connected; calls on it are serialised like the adapter's.
class SQLHandle {
 public:
  virtual ~SQLHandle() = default;
  // Runs one statement with positional arguments and gives its result to read. `ctx` bounds the
  // reading too, so it must outlive the result.
  virtual Result<std::unique_ptr<SQLRows>> QueryRows(const QueryContext& ctx, std::string_view sql,
                                                     const std::vector<Value>& args) = 0;
  // Begins a transaction with the engine's default options.
  virtual Result<std::unique_ptr<SQLTx>> BeginTx(const QueryContext& ctx) = 0;
};

// "not connected" without a handle.
Result<void> requireDB(const SQLHandle* db);

// The generic handle of an adapter over its own driver connection `conn` (null while not
// connected): `RowsT(owner, ctx)` with `Open(sql, args)` reads a result, the owner's `Begin(ctx)`
// (a member function) begins a transaction.
template <class Owner, class RowsT, class Conn, auto Begin>
class DriverHandle : public SQLHandle {
 public:
  DriverHandle(Owner& owner, Conn* const& conn) : owner_(owner), conn_(conn) {}
  Result<std::unique_ptr<SQLRows>> QueryRows(const QueryContext& ctx, std::string_view sql,
                                             const std::vector<Value>& args) override {
    if (conn_ == nullptr) return Fail(std::string(kNotConnected));
    if (auto err = ctx.Err()) return Fail(*err);
    auto rows = std::make_unique<RowsT>(owner_, ctx);
    if (auto ok = rows->Open(sql, args); !ok) return Fail(ok.error());
    return std::unique_ptr<SQLRows>(std::move(rows));
  }
  Result<std::unique_ptr<SQLTx>> BeginTx(const QueryContext& ctx) override {
    if (conn_ == nullptr) return Fail(std::string(kNotConnected));
    return (owner_.*Begin)(ctx);
  }

 private:
  Owner& owner_;
  Conn* const& conn_;
};

// Streams the table in batches of `batchSize` rows (500 below 1, at most 10000); a table without
// rows gives one batch with the column names and no rows. Errors of the query, the rows and the
// callback come back as they are; a cancelled context ends the stream before the next row.
Result<void> streamSQLRows(const QueryContext& ctx, SQLHandle* db, std::string_view table,
                           QuoteFunc quote, int batchSize, const BatchFunc& fn);
// The same stream by column position (CellBatch), each row's values put straight into the
// batch's cells: no map per row. The batch's storage is reused from one batch to the next.
Result<void> streamSQLCells(const QueryContext& ctx, SQLHandle* db, std::string_view table,
                            QuoteFunc quote, int batchSize, const CellBatchFunc& fn);

// Writes the rows in one transaction, as many rows a statement as the engine's bind-parameter
// limit allows (SQL Server also takes at most 1000 rows a statement). All or nothing: a failing
// chunk gives "insert into %s (rows %d-%d): %w" and leaves none of this call's rows.
// `overriding`, when given, stands between the column list and VALUES (PostgreSQL's
// "OVERRIDING SYSTEM VALUE" for columns generated always).
Result<int64_t> bulkInsertSQL(const QueryContext& ctx, SQLHandle* db, std::string_view engine,
                              std::string_view table, QuoteFunc quote,
                              std::string (*placeholder)(int),
                              const std::vector<std::string>& columns, const std::vector<Row>& rows,
                              std::string_view overriding = {});

// The rows a statement takes for `columns` columns on the engine, before holding to the rows
// there are.
int rowsPerInsert(std::string_view engine, size_t columns);

// The text of one INSERT of `rows` rows of the columns, with its placeholders numbered row by
// row, column by column; a prepared statement of it serves every chunk of that many rows.
std::string bulkInsertText(std::string_view table, const std::vector<std::string>& columns,
                           size_t rows, QuoteFunc quote, std::string (*placeholder)(int),
                           std::string_view overriding = {});

// One INSERT of all the rows, and its arguments row by row, column by column.
std::pair<std::string, std::vector<Value>> buildBulkInsert(
    std::string_view table, const std::vector<std::string>& columns, const std::vector<Row>& rows,
    QuoteFunc quote, std::string (*placeholder)(int), std::string_view overriding = {});

// Reads rows of a batch in the order of its column list. A row that holds exactly the batch's
// columns (the usual case) is read in one walk of its map, each value put at its column's place
// among the sorted names; any other row is looked up by name. The columns must outlive the
// reader.
class RowReader {
 public:
  explicit RowReader(const std::vector<std::string>& columns);
  // The row's values, one a column (nullptr where the row lacks the column); valid until the
  // next call.
  const std::vector<const Value*>& Read(const Row& row);

 private:
  const std::vector<std::string>& columns_;
  std::vector<size_t> order_;  // column positions by name order
  std::vector<const Value*> values_;
};

// The value to stream: integers exact, bytes of binary columns raw, everything else in its
// JSON-safe form. The second form takes the scanned value over where it needs no conversion.
Value transferValue(const Value& v, bool binary);
Value transferValue(Value&& v, bool binary);
// Whether a database type name holds binary data (BLOB, BINARY, VARBINARY, RAW, BYTEA, IMAGE).
bool binaryColumnType(std::string_view typeName);

}  // namespace vl::dbclient::adapter
