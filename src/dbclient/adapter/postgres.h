// The PostgreSQL engine, on libpq through the project's pg wrapper.
//
// The connection string (a postgres:// URL or key=value pairs) goes to libpq whole; a database
// switch reconnects with only dbname changed. User text runs whole as one simple query, read
// row by row: reading stops after the row limit and the rest is cancelled on the server, as it
// is when the call's context ends. Names reach the catalog as bound values; values of grid
// edits travel as parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/text_rows.h"
#include "dbclient/adapter/transfer.h"
#include "dbclient/adapter/transfer_sql.h"
#include "pg/pg.h"

namespace vl::dbclient::adapter {

class PostgresAdapter : public Adapter,
                        public ColumnLister,
                        public IndexLister,
                        public ForeignKeyLister,
                        public DDLProvider,
                        public ObjectLister,
                        public RowCounter,
                        public Previewer,
                        public DatabaseSwitcher,
                        public CurrentSchemaProvider,
                        public SchemaLister,
                        public SchemaObjectsLister,
                        public SchemaObjectReader,
                        public SchemaObjectWriter,
                        public SchemaObjectDropper,
                        public SequenceSyncer,
                        public SchemaCreator,
                        public RowWriter,
                        public ReadOnlyExecutor,
                        public execer,
                        public RowStreamer,
                        public CellStreamer,
                        public BulkWriter,
                        public CellWriter,
                        public ObjectCreator,
                        public TextRowsExecutor {
 public:
  PostgresAdapter() = default;
  ~PostgresAdapter() override = default;
  PostgresAdapter(const PostgresAdapter&) = delete;
  PostgresAdapter& operator=(const PostgresAdapter&) = delete;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  // The whole text as one simple query; the last statement with result columns answers.
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "postgres"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<ForeignKey>> ForeignKeys(const QueryContext& ctx,
                                              std::string_view table) override;
  // Tables are assembled from the catalog (marked so in the first line); views and
  // materialized views carry the server's own text of their query.
  Result<std::string> DDL(const QueryContext& ctx, std::string_view object) override;
  // Tables, partitioned tables, views, materialized views and foreign tables of every user
  // schema; names outside the current schema are qualified. Rows are the planner's estimates.
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view object) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view object, int limit) override;
  std::string CurrentDatabase() const override { return database_; }
  Result<void> UseDatabase(const QueryContext& ctx, std::string_view name) override;
  Result<std::string> CurrentSchema(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Schemas(const QueryContext& ctx) override;
  Result<std::vector<Object>> ObjectsInSchema(const QueryContext& ctx,
                                              std::string_view schema) override;
  Result<int> ApplyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits) override;
  // One statement that begins with a reading word, inside a READ ONLY transaction that is
  // rolled back.
  Result<QueryResult> ExecuteReadOnly(const QueryContext& ctx, std::string_view query) override;
  Result<ExecResult> ExecContext(const QueryContext& ctx, std::string_view sql,
                                 const std::vector<Value>& args) override;

  // The table's rows through one statement read a row at a time; bytea columns stream raw.
  Result<void> StreamRows(const QueryContext& ctx, std::string_view table, int batchSize,
                          const BatchFunc& fn) override;
  // The same cells read through COPY ... TO STDOUT, or the cursor where COPY cannot start.
  Result<void> StreamCells(const QueryContext& ctx, std::string_view table, int batchSize,
                           const CellBatchFunc& fn) override;
  // The batch in one transaction: through COPY where the table and every value allow, else as
  // multi-row INSERTs with $n placeholders.
  Result<int64_t> InsertRows(const QueryContext& ctx, std::string_view table,
                             const RowBatch& batch) override;
  // The same write from the batch's cells.
  Result<int64_t> InsertCells(const QueryContext& ctx, std::string_view table,
                              const CellBatch& batch) override;
  Result<void> CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                            bool ifNotExists) override;
  Result<void> DropObject(const QueryContext& ctx, std::string_view table, bool ifExists) override;
  Result<void> TruncateObject(const QueryContext& ctx, std::string_view table) override;

  // Schema objects (postgres_objects.cpp): the catalog's own definitions, replayed in another
  // schema with the target schema searched first.
  Result<std::vector<SchemaObject>> SchemaObjects(const QueryContext& ctx,
                                                  std::string_view schema) override;
  Result<void> CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                  std::string_view source_schema, std::string_view target_schema,
                                  bool replace) override;
  Result<void> DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) override;
  // Every sequence a column of the table draws from is set past the largest value in it.
  Result<void> SyncSequences(const QueryContext& ctx, std::string_view table) override;
  Result<void> CreateSchema(const QueryContext& ctx, std::string_view name,
                            bool if_not_exists) override;

  std::string_view TextRowsEngine() const override { return "postgres"; }
  // Reading statements a cursor takes, read through one; others are left to Execute.
  std::optional<Result<TextAnswer>> ExecuteTextRows(const QueryContext& ctx, std::string_view query,
                                                    bool readOnly, TextRowSink& sink) override;

  // Whether bulk writes and cell streams go through COPY where it fits (the default); off, they
  // take the statements' path, which gives the same rows.
  void UseCopy(bool on) { use_copy_ = on; }

  // The connection as the generic SQL handle of the transfer routines; nullptr when not
  // connected. It lives while the adapter does.
  SQLHandle* DB();

 private:
  class Handle;
  class Rows;
  // A transaction on the connection (StatementTx); rolled back unless committed.
  Result<std::unique_ptr<SQLTx>> OpenTx(const QueryContext& ctx);
  // `rowLimit`, when given, replaces the context's limit; `rowByRow` off reads each result
  // whole (for a statement of few rows).
  Result<QueryResult> Run(const QueryContext& ctx, std::string_view sql, const pg::Params* params,
                          std::optional<size_t> rowLimit = std::nullopt, bool rowByRow = true);
  // A reading statement through a cursor inside the open transaction; none when the statement
  // cannot be declared as one (nothing ran; the transaction must be rolled back).
  std::optional<Result<QueryResult>> RunThroughCursor(const QueryContext& ctx,
                                                      std::string_view sql);
  // The same in a transaction of its own (read-only and rolled back with `readOnly`, else
  // committed), the rows given to the sink as the server sent them. None when the statement
  // cannot be declared as a cursor (rolled back, nothing given to the sink).
  std::optional<Result<TextAnswer>> CursorText(const QueryContext& ctx, std::string_view sql,
                                               bool readOnly, TextRowSink& sink);
  // `read` (RunThroughCursor) in a transaction of its own: read-only and rolled back with
  // `readOnly`, else committed when it succeeded. None when `read` gave none (rolled back).
  template <class T>
  std::optional<Result<T>> InCursorTx(const QueryContext& ctx, bool readOnly,
                                      const std::function<std::optional<Result<T>>()>& read);
  Result<pg::Rows> Query(const QueryContext& ctx, std::string_view sql,
                         const pg::Params& params = {});
  Result<std::vector<Object>> ListObjects(const QueryContext& ctx, const std::string* schema);
  // What a bulk insert needs to know of its table, read once a batch.
  struct InsertTarget {
    std::string definition;       // the relation and its columns' types; empty when it is not found
    bool always = false;          // a written column is GENERATED ALWAYS AS IDENTITY
    std::vector<uint32_t> types;  // of each written column, as the batch lists them; 0 unknown
    bool copyable = false;        // COPY writes the rows as INSERT does
  };
  Result<InsertTarget> InsertTargetOf(const QueryContext& ctx, std::string_view table,
                                      const std::vector<std::string>& columns);
  // A batch's values by position, whichever form it came in: row r's value of column c is
  // values[r * columns->size() + c], nullptr where the row has none.
  struct BatchValues {
    const std::vector<std::string>* columns = nullptr;
    size_t rows = 0;
    std::vector<const Value*> values;
    const Value* const* RowAt(size_t r) const { return values.data() + r * columns->size(); }
  };
  // InsertRows and InsertCells, once the batch is laid out by position.
  Result<int64_t> WriteBatch(const QueryContext& ctx, std::string_view table,
                             const BatchValues& batch);
  // StreamCells through COPY; none, with nothing handed over, when the copy could not start.
  std::optional<Result<void>> CopyCells(const QueryContext& ctx, std::string_view table,
                                        int batchSize, const CellBatchFunc& fn);
  // The batch as one transaction through COPY ... FROM STDIN, each value in the text that the
  // column's type reads as the INSERT's parameter of it; none (nothing written) when a value
  // has no such text or the copy failed other than by the context, so that the INSERTs run the
  // batch and answer in their own words. `per` is the INSERTs' rows a statement, which an
  // ended context's error names.
  std::optional<Result<int64_t>> CopyRows(const QueryContext& ctx, std::string_view table,
                                          const BatchValues& batch, const InsertTarget& target,
                                          size_t per);
  // The full-chunk INSERT prepared for the batches of one table, kept while they come.
  struct PreparedInsert {
    std::string key;   // table, definition and columns
    size_t rows = 0;   // rows a statement
    std::string name;  // the statement's name on the connection
  };
  // Forgets the prepared INSERT; with `deallocate`, also on the server.
  void DropPreparedInsert(const QueryContext& ctx, bool deallocate);
  Error Masked(const Error& err) const;
  // A column whose default draws from a sequence only the source had becomes serial.
  Result<ObjectSpec> WithOwnSequences(const QueryContext& ctx, const ObjectSpec& spec);
  // Before a statement goes out: the connection, dialled again when the server closed it (see
  // base/peer.h for the rule).
  Result<pg::Conn*> Live(const QueryContext& ctx);

  std::unique_ptr<pg::Conn> conn_;
  bool tx_open_ = false;  // one of our own transactions (Tx) is open on conn_
  std::string conninfo_;
  std::string database_;
  std::vector<std::string> secrets_;  // password texts never to show in an error
  std::shared_ptr<Handle> handle_;
  std::optional<PreparedInsert> insert_;  // on conn_; cleared whenever conn_ changes
  uint64_t insert_seq_ = 0;
  bool use_copy_ = true;
};

// The value of one text-form PostgreSQL column of type `oid`.
Value PostgresValue(uint32_t oid, std::string text);

}  // namespace vl::dbclient::adapter
