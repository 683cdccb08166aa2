// The ClickHouse engine over its HTTP interface, on the project's HTTP client.
//
// Connection strings are "clickhouse://user:pass@host:8123/db" ("?secure=true" for HTTPS); the
// credentials travel as basic authentication, never in a request URL. Each call is one
// statement in one request with a query id of ours: reading stops after the row limit and the
// server keeps at most one block more (max_result_rows with result_overflow_mode=break); what is
// left, like a statement whose context ends, is stopped with KILL QUERY by that id. The server
// (18.16) takes no query parameters, so catalog lookups write their values as escaped literals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http/header.h"
#include "dbclient/adapter/adapter.h"

namespace vl::dbclient::adapter {

struct ClickHouseConfig {
  std::string user = "default";
  std::string password;
  std::string base_url;  // "http://host:8123/"
  std::string database = "default";
};
// Errors name the faulty part and never hold the password.
Result<ClickHouseConfig> ParseClickHouseConnString(std::string_view conn);

// A ClickHouse string literal: quotes, backslash escapes for the quote and the backslash, and
// the control characters a statement must not carry raw.
std::string clickHouseLiteral(std::string_view s);

class ClickHouseAdapter : public Adapter,
                          public ColumnLister,
                          public DDLProvider,
                          public ObjectLister,
                          public RowCounter,
                          public Previewer,
                          public DatabaseSwitcher,
                          public ReadOnlyExecutor {
 public:
  ClickHouseAdapter() = default;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  // One statement.
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "clickhouse"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view object) override;
  Result<std::string> DDL(const QueryContext& ctx, std::string_view object) override;
  // Tables (rows of the active parts of MergeTree tables, else not counted), views and
  // materialized views of the current database.
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view object) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view object, int limit) override;
  std::string CurrentDatabase() const override { return config_.database; }
  Result<void> UseDatabase(const QueryContext& ctx, std::string_view name) override;
  // One statement that begins with a reading word, run with readonly=1.
  Result<QueryResult> ExecuteReadOnly(const QueryContext& ctx, std::string_view query) override;

 private:
  Result<QueryResult> Run(const QueryContext& ctx, std::string_view sql, bool read_only);
  // The text rows of a catalog statement.
  Result<std::vector<std::vector<std::string>>> Rows(const QueryContext& ctx, std::string_view sql);
  // Ends a query on the server, with the reach of the query's context (which may be done).
  void Kill(const QueryContext& ctx, const std::string& query_id);
  http::HeaderMap Headers() const;

  bool connected_ = false;
  ClickHouseConfig config_;
};

// One value of a TabSeparated cell of ClickHouse type `type`, the cell already unescaped;
// `null` for \N.
Value ClickHouseValue(std::string_view type, const std::string& cell, bool null);

}  // namespace vl::dbclient::adapter
