// The SQLite engine: database files of the panel's own machine, opened through libsqlite3.
//
// Only files the installed file policy allows are opened (the path resolved first, the final
// name never followed as a link), and the connection's authorizer holds ATTACH and VACUUM INTO
// to the same policy. Extension loading stays off. Every call runs under its context: a
// progress handler ends a statement once the context is cancelled or its deadline passes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/transfer.h"
#include "dbclient/adapter/transfer_sql.h"

struct sqlite3;

namespace vl::dbclient::adapter {

// The file a SQLite connection string names: a path, or a path after "sqlite://", "sqlite3://"
// or "file:" ("sqlite:///srv/app.db" is /srv/app.db).
Result<std::string> ParseSQLiteConnString(std::string_view conn);

class SQLiteAdapter : public Adapter,
                      public ColumnLister,
                      public IndexLister,
                      public ForeignKeyLister,
                      public DDLProvider,
                      public ObjectLister,
                      public RowCounter,
                      public Previewer,
                      public RowWriter,
                      public ReadOnlyExecutor,
                      public execer,
                      public RowStreamer,
                      public CellStreamer,
                      public BulkWriter,
                      public ObjectCreator,
                      public SchemaObjectReader,
                      public SchemaObjectWriter,
                      public SchemaObjectDropper,
                      public FilePolicyTaker {
 public:
  SQLiteAdapter();
  ~SQLiteAdapter() override;
  SQLiteAdapter(const SQLiteAdapter&) = delete;
  SQLiteAdapter& operator=(const SQLiteAdapter&) = delete;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  // Runs the statements of the text in order; the last statement with result columns answers,
  // read up to RowLimit(ctx) rows.
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "sqlite"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<ForeignKey>> ForeignKeys(const QueryContext& ctx,
                                              std::string_view table) override;
  Result<std::string> DDL(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view object) override;
  // 100 rows when `limit` is 0 or less, at most 1000.
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view object, int limit) override;
  Result<int> ApplyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits) override;
  // Execute under an authorizer that allows reading only.
  Result<QueryResult> ExecuteReadOnly(const QueryContext& ctx, std::string_view query) override;
  // One statement with bound arguments.
  Result<ExecResult> ExecContext(const QueryContext& ctx, std::string_view sql,
                                 const std::vector<Value>& args) override;

  // The table's rows through one statement read a row at a time; BLOB columns stream raw.
  Result<void> StreamRows(const QueryContext& ctx, std::string_view table, int batchSize,
                          const BatchFunc& fn) override;
  // The same values by column position, without a map per row.
  Result<void> StreamCells(const QueryContext& ctx, std::string_view table, int batchSize,
                           const CellBatchFunc& fn) override;
  // The batch as multi-row INSERTs in one transaction.
  Result<int64_t> InsertRows(const QueryContext& ctx, std::string_view table,
                             const RowBatch& batch) override;
  Result<void> CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                            bool ifNotExists) override;
  Result<void> DropObject(const QueryContext& ctx, std::string_view table, bool ifExists) override;
  // DELETE FROM: SQLite has no TRUNCATE.
  Result<void> TruncateObject(const QueryContext& ctx, std::string_view table) override;

  // Views and triggers (sqlite_objects.cpp), with the CREATE text the file keeps.
  Result<std::vector<SchemaObject>> SchemaObjects(const QueryContext& ctx,
                                                  std::string_view schema) override;
  Result<void> CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                  std::string_view source_schema, std::string_view target_schema,
                                  bool replace) override;
  Result<void> DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) override;

  // Files (the database and what it attaches) are checked against this policy from now on;
  // until it is given, every file is refused.
  void SetFilePolicy(FilePolicy policy) override { policy_ = std::move(policy); }

  // The connection as the generic SQL handle of the transfer routines; nullptr when not
  // connected. It lives until Close.
  SQLHandle* DB();

 private:
  class Call;
  class Handle;
  class Rows;
  class Stmt;
  // A transaction on the connection (StatementTx); rolled back unless committed.
  Result<std::unique_ptr<SQLTx>> OpenTx(const QueryContext& ctx);
  friend int SQLiteAuthorize(void*, int, const char*, const char*, const char*, const char*);
  friend int SQLiteProgress(void*);

  Result<QueryResult> Run(const QueryContext& ctx, std::string_view query, bool read_only);
  Error LastError(int rc) const;
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args);
  std::unique_ptr<SQLHandle> NewHandle();

  sqlite3* db_ = nullptr;
  std::unique_ptr<SQLHandle> handle_;
  // Set for the length of one call: the call's context, and whether it may only read.
  const QueryContext* ctx_ = nullptr;
  bool read_only_ = false;
  FilePolicy policy_;
  Result<std::string> CheckFile(std::string_view path) const {
    return CheckDatabaseFile(path, policy_);
  }
  // Why the authorizer last refused something, to say more than "not authorized".
  std::string denied_;
};

}  // namespace vl::dbclient::adapter
