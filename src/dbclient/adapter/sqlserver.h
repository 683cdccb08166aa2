// The SQL Server engine, on FreeTDS's db-lib speaking TDS 7.4.
//
// Connection strings are "sqlserver://user:pass@host:1433?database=db". User text runs whole as
// one batch and is read row by row (dbnextrow): after the row limit the rest is cancelled with
// an attention rather than read, as the batch is when the call's context ends. Catalog lookups
// and grid edits go through sp_executesql with their values bound as parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/transfer.h"

struct tds_dblib_dbprocess;

namespace vl::dbclient::adapter {

class SQLHandle;
class SQLTx;

struct SQLServerConfig {
  std::string user;
  std::string password;
  std::string host = "localhost";
  unsigned port = 1433;
  std::string database;
};
// Errors name the faulty part and never hold the password.
Result<SQLServerConfig> ParseSQLServerConnString(std::string_view conn);

// One statement and its values as the arguments of sp_executesql: the statement, the
// declaration of @p1... and the values.
struct ExecuteSQLCall {
  std::string statement;
  std::string declaration;  // "@p1 nvarchar(max), @p2 bigint"
  std::vector<Value> values;
};
Result<ExecuteSQLCall> executeSQLCall(std::string_view sql, const std::vector<Value>& args);

// Whether a read-only call may send the text: it begins with SELECT and holds no word that
// writes, runs code or changes the session outside quoted text, bracketed names and comments.
Result<void> checkSQLServerReadOnly(std::string_view sql);

// A column's type as SQL Server writes it in a definition: lengths of character and binary
// types ("(max)" for -1, characters for the N types), decimal precision and scale, fractional
// seconds of the newer time types.
std::string sqlServerTypeText(std::string_view type, int64_t maxLength, int64_t precision,
                              int64_t scale);

// The schema-object listing, binding @p1: the schema, empty for the user's own.
extern const char* const kSQLServerSchemaObjectsSQL;

class SQLServerAdapter : public Adapter,
                         public ColumnLister,
                         public IndexLister,
                         public ForeignKeyLister,
                         public DDLProvider,
                         public ObjectLister,
                         public RowCounter,
                         public Previewer,
                         public DatabaseSwitcher,
                         public RowWriter,
                         public ReadOnlyExecutor,
                         public RowStreamer,
                         public BulkWriter,
                         public ObjectCreator,
                         public SchemaObjectReader,
                         public SchemaObjectWriter,
                         public SchemaObjectDropper,
                         public execer {
 public:
  SQLServerAdapter() = default;
  ~SQLServerAdapter() override;
  SQLServerAdapter(const SQLServerAdapter&) = delete;
  SQLServerAdapter& operator=(const SQLServerAdapter&) = delete;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  // The whole text as one batch; the last result with columns answers.
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "sqlserver"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  // Types with their lengths (sqlServerTypeText); identities with their seed and increment.
  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view object) override;
  // Key columns in key order, INCLUDE columns and the filter of a filtered index.
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view object) override;
  // Actions as SQL writes them ("NO ACTION", "SET NULL").
  Result<std::vector<ForeignKey>> ForeignKeys(const QueryContext& ctx,
                                              std::string_view table) override;
  // A view's or routine's own text; a table's rebuilt from the catalog, beginning
  // "-- Reconstructed from catalog metadata".
  Result<std::string> DDL(const QueryContext& ctx, std::string_view object) override;
  // Tables and views of every schema, "schema.name".
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view object) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view object, int limit) override;
  std::string CurrentDatabase() const override { return config_.database; }
  Result<void> UseDatabase(const QueryContext& ctx, std::string_view name) override;
  Result<int> ApplyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits) override;
  // SELECT only (checkSQLServerReadOnly).
  Result<QueryResult> ExecuteReadOnly(const QueryContext& ctx, std::string_view query) override;
  Result<ExecResult> ExecContext(const QueryContext& ctx, std::string_view sql,
                                 const std::vector<Value>& args) override;

  // The table's rows read one at a time (dbnextrow); binary columns stream raw.
  Result<void> StreamRows(const QueryContext& ctx, std::string_view table, int batchSize,
                          const BatchFunc& fn) override;
  // Multi-row INSERTs with @pN parameters in one transaction; written identity values go in
  // with IDENTITY_INSERT on for the call.
  Result<int64_t> InsertRows(const QueryContext& ctx, std::string_view table,
                             const RowBatch& batch) override;
  Result<void> CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                            bool ifNotExists) override;
  Result<void> DropObject(const QueryContext& ctx, std::string_view table, bool ifExists) override;
  Result<void> TruncateObject(const QueryContext& ctx, std::string_view table) override;

  // Views, routines, triggers and sequences (sqlserver_objects.cpp); each definition is
  // replayed as a batch of its own.
  Result<std::vector<SchemaObject>> SchemaObjects(const QueryContext& ctx,
                                                  std::string_view schema) override;
  Result<void> CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                  std::string_view source_schema, std::string_view target_schema,
                                  bool replace) override;
  Result<void> DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) override;

  // The connection as the generic SQL handle of the transfer routines; nullptr when not
  // connected.
  SQLHandle* DB();

  // For the library's handlers: an error text of the running call, and whether its context
  // has ended.
  void Note(std::string text, bool server);
  bool CallEnded() const { return ctx_ != nullptr && ctx_->Done(); }
  // Whether the running call's context has ended, waiting for a deadline closer than the
  // library's next look (a second) on socket `fd` unless data arrives first.
  bool WaitUntilEnded(int fd);
  // The error handler's answer to a wait the interrupt check ended (INT_TIMEOUT, INT_CONTINUE
  // or INT_CANCEL).
  int OnWaitEnded();

 private:
  class Call;
  class Rows;
  // A transaction on the connection (StatementTx); rolled back unless committed.
  Result<std::unique_ptr<SQLTx>> OpenTx(const QueryContext& ctx);
  // Sends a batch (args null) or sp_executesql with the values bound.
  Result<void> Send(std::string_view sql, const std::vector<Value>* args);
  // Runs a batch (args empty and !rpc) or sp_executesql, reading the results.
  Result<QueryResult> Run(const QueryContext& ctx, std::string_view sql,
                          const std::vector<Value>* args, int64_t* affected = nullptr);
  Error LastError();

  tds_dblib_dbprocess* db_ = nullptr;
  std::shared_ptr<SQLHandle> handle_;
  SQLServerConfig config_;
  const vl::Context* ctx_ = nullptr;  // the running call's context, for the interrupt check
  std::string server_error_;          // the first server error of the running call
  std::string library_error_;
  bool attention_sent_ = false;
  int waits_after_attention_ = 0;
};

}  // namespace vl::dbclient::adapter
