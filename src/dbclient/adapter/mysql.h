// The MySQL and MariaDB engines, on MariaDB Connector/C. One adapter class serves both names.
//
// Connection strings are "mysql://user:pass@host:3306/db" or the same with "mariadb://". User
// text runs whole (the connection allows several statements in one text) and is read row by row
// from the server (mysql_use_result): after the row limit the rest is not read but killed on the
// server (KILL QUERY on a second connection), as the statement is when the call's context ends.
// Catalog lookups and grid edits bind their values through prepared statements.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/transfer.h"
#include "dbclient/adapter/transfer_sql.h"

struct st_mysql;

namespace vl::dbclient::adapter {

// The parts of a MySQL connection string.
struct MySQLConfig {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string database;
};
// Parses "mysql://" and "mariadb://" URLs; errors name the faulty part and never hold the
// password.
Result<MySQLConfig> ParseMySQLConnString(std::string_view conn);

class MySQLAdapter : public Adapter,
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
                     public execer,
                     public RowStreamer,
                     public CellStreamer,
                     public BulkWriter,
                     public SpecEnricher,
                     public SchemaObjectReader,
                     public SchemaObjectWriter,
                     public SchemaObjectDropper,
                     public ObjectCreator {
 public:
  // `engine` is the name the adapter was made under ("mysql" or "mariadb").
  explicit MySQLAdapter(std::string engine);
  ~MySQLAdapter() override;
  MySQLAdapter(const MySQLAdapter&) = delete;
  MySQLAdapter& operator=(const MySQLAdapter&) = delete;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  // The whole text; the last statement with result columns answers.
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return engine_; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<ForeignKey>> ForeignKeys(const QueryContext& ctx,
                                              std::string_view table) override;
  // The server's own SHOW CREATE text.
  Result<std::string> DDL(const QueryContext& ctx, std::string_view object) override;
  // Tables (rows are the server's estimates), views and sequences of the current database.
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view object) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view object, int limit) override;
  std::string CurrentDatabase() const override { return config_.database; }
  Result<void> UseDatabase(const QueryContext& ctx, std::string_view name) override;
  // Values of integer and decimal columns are bound as numbers of their kind, so that the
  // server compares them exactly rather than as floating point.
  Result<int> ApplyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits) override;
  // One statement that begins with a reading word and holds no INTO, with several statements
  // switched off for the call, inside a READ ONLY transaction that is rolled back.
  Result<QueryResult> ExecuteReadOnly(const QueryContext& ctx, std::string_view query) override;
  Result<ExecResult> ExecContext(const QueryContext& ctx, std::string_view sql,
                                 const std::vector<Value>& args) override;

  // The table's rows read from the server a row at a time (mysql_use_result); binary columns
  // stream raw.
  Result<void> StreamRows(const QueryContext& ctx, std::string_view table, int batchSize,
                          const BatchFunc& fn) override;
  Result<void> StreamCells(const QueryContext& ctx, std::string_view table, int batchSize,
                           const CellBatchFunc& fn) override;
  // The batch as multi-row INSERTs with bound values in one transaction.
  Result<int64_t> InsertRows(const QueryContext& ctx, std::string_view table,
                             const RowBatch& batch) override;
  Result<void> CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                            bool ifNotExists) override;
  Result<void> DropObject(const QueryContext& ctx, std::string_view table, bool ifExists) override;
  Result<void> TruncateObject(const QueryContext& ctx, std::string_view table) override;

  // mysql_objects.cpp: the table's comment; schema objects with their SHOW CREATE text, without
  // the DEFINER clause, replayed with the source database's name replaced by the target's.
  Result<void> EnrichSpec(const QueryContext& ctx, std::string_view table,
                          ObjectSpec& spec) override;
  Result<std::vector<SchemaObject>> SchemaObjects(const QueryContext& ctx,
                                                  std::string_view schema) override;
  Result<void> CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                  std::string_view source_schema, std::string_view target_schema,
                                  bool replace) override;
  Result<void> DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) override;

  // The connection as the generic SQL handle of the transfer routines; nullptr when not
  // connected. It lives while the adapter does.
  SQLHandle* DB();

 private:
  class Rows;
  class Watch;
  // A transaction on the connection (StatementTx); rolled back unless committed.
  Result<std::unique_ptr<SQLTx>> OpenTx(const QueryContext& ctx);
  struct Table {
    std::vector<std::string> names;
    std::vector<std::vector<std::optional<std::string>>> rows;
  };
  Result<QueryResult> Run(const QueryContext& ctx, std::string_view sql);
  Result<Table> Prepared(const QueryContext& ctx, std::string_view sql,
                         const std::vector<Value>& args, int64_t* affected = nullptr);
  Result<void> Simple(const QueryContext& ctx, std::string_view sql);
  Error LastError() const;
  Error Masked(const Error& err) const;
  // Stops the connection's running statement from a second connection.
  void KillQuery();

  std::string engine_;
  st_mysql* db_ = nullptr;
  MySQLConfig config_;
  unsigned long thread_id_ = 0;
  std::shared_ptr<SQLHandle> handle_;
};

}  // namespace vl::dbclient::adapter
