// The Cassandra engine of the database client: CQL sent as it stands, keyspaces as databases,
// the tables and materialized views of the connection's keyspace as objects, and columns and
// indexes read from system_schema.
//
// The adapter keeps only its client session and the keyspace the connection string names,
// both set by Connect. It speaks the native protocol through our own client (cql_client.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/cql_client.h"
#include "dbclient/adapter/sql_quote.h"

namespace vl::dbclient::adapter {

// The identifier in double quotes, inner double quotes doubled.
Result<std::string> quoteCQLIdent(std::string_view ident);

// Where a connection string points: the seeds, the keyspace and the credentials of the
// "cassandra://" URL form, or the seeds and keyspace of the plain "h1,h2/keyspace" form.
struct CassandraTarget {
  std::vector<cql::HostPort> hosts;
  std::string keyspace;
  bool authenticate = false;
  std::string user, password;
};
Result<CassandraTarget> parseCassandraConn(std::string_view conn);

// Keyspace and table of a name: "ks.table" when it has exactly one inner dot and no double
// quote, else the whole name in the connection's keyspace.
Result<std::pair<std::string, std::string>> cassandraSplitTable(std::string_view keyspace,
                                                                std::string_view name);

// Columns from rows of system_schema.columns: partition key, clustering, static, then the rest,
// each group by position, then by name.
std::vector<Column> cassandraColumnsFromRows(const std::vector<Row>& rows);
// The indexes of rows of system_schema.indexes, after the primary key made from `columns`.
std::vector<Index> cassandraIndexesFromRows(std::string_view table,
                                            const std::vector<Column>& columns,
                                            const std::vector<Row>& rows);
// The column an index's options name as its target: keys(m), values(m), entries(m) and full(l)
// give m or l, quotes at the ends removed.
std::string cassandraIndexTarget(const Value& options);

class CassandraAdapter : public Adapter,
                         public ColumnLister,
                         public IndexLister,
                         public ObjectLister,
                         public RowCounter,
                         public Previewer {
 public:
  struct Options {
    Duration connect_timeout = std::chrono::seconds(11);
    Duration request_timeout = std::chrono::seconds(11);
  };
  CassandraAdapter() = default;
  explicit CassandraAdapter(Options opts) : opts_(opts) {}
  ~CassandraAdapter() override;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "cassandra"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view object) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view object, int limit) override;

  // Metadata rows of a query with bound values, at most the context's row limit.
  Result<std::vector<Row>> queryRows(const QueryContext& ctx, std::string_view cql,
                                     std::vector<cql::Bound> values);
  // "keyspace"."table" of a name.
  Result<std::string> qualifiedName(std::string_view name) const;
  const std::string& keyspace() const { return keyspace_; }

 private:
  // "not connected" before Connect, "client is closed" after Close.
  Result<cql::Session*> session() const;

  Options opts_;
  std::unique_ptr<cql::Session> session_;
  std::string keyspace_;
  bool closed_ = false;
};

}  // namespace vl::dbclient::adapter
