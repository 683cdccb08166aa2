// The SurrealDB engine of the database client: SurrealQL over our JSON-RPC client, with tables,
// fields, indexes and definitions read from INFO FOR.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/surreal_rpc.h"

namespace vl::dbclient::adapter {

// A decoded JSON value as a row value: integers stay integers (signed and unsigned apart).
Value surrealValue(const json::Value& v);

// A field definition's type and whether the field is optional ("any" and optional without a
// TYPE clause). Both option<T> and the newer none | T spell an optional type.
struct surrealFieldTypeInfo {
  std::string type;
  bool optional = false;
};
surrealFieldTypeInfo surrealFieldType(std::string_view definition);

// `name` between backticks, backslashes doubled and backticks escaped; "identifier is empty" /
// "invalid identifier %q".
Result<std::string> quoteSurrealIdent(std::string_view name);

// The type name of a sampled value ("none", "int", "float", "string", ...).
std::string surrealValueType(const Value& v);

// The columns of an index definition (after FIELDS or COLUMNS).
std::vector<std::string> surrealIndexColumns(std::string_view definition);

class SurrealDBAdapter : public Adapter,
                         public ColumnLister,
                         public IndexLister,
                         public ObjectLister,
                         public RowCounter,
                         public Previewer,
                         public DDLProvider {
 public:
  SurrealDBAdapter() = default;
  explicit SurrealDBAdapter(SurrealRPCOptions opt) : opt_(opt) {}
  ~SurrealDBAdapter() override;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "surrealdb"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view table) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view table) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view table) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view table, int limit) override;
  Result<std::string> DDL(const QueryContext& ctx, std::string_view table) override;

 private:
  // The rows of "INFO FOR TABLE <quoted name>".
  Result<std::vector<Row>> infoForTable(const QueryContext& ctx, std::string_view table);

  SurrealRPCOptions opt_;
  std::unique_ptr<SurrealRPC> db_;
  std::string dsn_;  // as connected, to dial again after the server closed the socket
  bool closed_ = false;
};

}  // namespace vl::dbclient::adapter
