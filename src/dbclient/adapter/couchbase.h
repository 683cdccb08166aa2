// Couchbase in N1QL (SQL++) over the cluster's REST interfaces, on our REST layer.
//
// Connection strings are "couchbase://user:pass@host[:port][,host...]" ("couchbases://" for
// TLS); a written port is the cluster manager's (8091, TLS 18091 by default). Connect asks the
// manager for the node services and then talks to a node's query service (/query/service),
// ready when it answers within 5 s. Rows are taken from the answer as it arrives, and the
// transfer ends one row past the limit. Integers keep their exact 64-bit value.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/rest.h"

namespace vl::dbclient::adapter {

struct CouchbaseConfig {
  bool tls = false;
  // The host part as written: hosts with their optional ports, comma-separated.
  std::string hosts;
  std::string user;
  std::string password;
};
// Only the scheme, the user information and the host part count; a path, options and a
// fragment are ignored.
Result<CouchbaseConfig> ParseCouchbaseConnString(std::string_view conn);
// The manager URLs to try, one per written host ("http://h:8091").
std::vector<std::string> couchbaseManagerURLs(const CouchbaseConfig& cfg);

// The name in backquotes with inner backquotes doubled; "identifier is empty",
// "invalid identifier %q".
Result<std::string> quoteN1QLIdent(std::string_view name);
// "bucket" or "bucket.scope.collection" quoted part by part; "keyspace name is empty",
// "invalid keyspace name %q" and the errors of quoteN1QLIdent.
Result<std::string> couchbaseKeyspaceRef(std::string_view keyspace);

// The flavour objects of an INFER result.
std::vector<Value> couchbaseInferFlavors(const Value& v);
// Columns of an INFER result, most frequent first.
std::vector<Column> couchbaseColumnsFromInfer(const std::vector<Value>& rows);
std::string couchbaseInferTypeName(const Value& type);
int64_t couchbaseInferInt(const Value& v);
double couchbaseInferFloat(const Value& v);
// "null", "boolean", "number", "array", "object", "string".
std::string couchbaseValueTypeName(const Value& v);
// The key texts of an index row's "index_key".
std::vector<std::string> couchbaseIndexColumns(const Value& index_key);

// Reads the query service's answer as it arrives: each element of its top-level "results"
// array is handed over as soon as it is complete; the rest of the answer (status, errors,
// metrics) is kept for Finish.
class n1qlResultStream {
 public:
  // Returning false from on_row stops the reading (Feed then returns false too).
  explicit n1qlResultStream(std::function<bool(Value)> on_row) : on_row_(std::move(on_row)) {}
  // False once on_row asked to stop or the text cannot be a JSON answer (see error()).
  bool Feed(std::string_view chunk);
  // After the whole answer: the error it reports ("errors"), if any.
  Result<void> Finish() const;
  const std::string& error() const { return error_; }

 private:
  bool Emit();

  std::function<bool(Value)> on_row_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool in_results_ = false;
  std::string key_;      // the last string read at depth 1
  std::string element_;  // the row being gathered
  std::string rest_;     // the answer without its rows
  std::string error_;
};

class CouchbaseAdapter : public Adapter,
                         public ColumnLister,
                         public IndexLister,
                         public ObjectLister,
                         public RowCounter,
                         public Previewer {
 public:
  // How long Connect waits for the cluster to answer.
  static constexpr Duration kReadyTimeout = std::chrono::seconds(5);
  // Tests shorten the wait instead of sleeping it out.
  void SetReadyTimeout(Duration d) { ready_timeout_ = d; }

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "couchbase"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view keyspace) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view keyspace) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view keyspace) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view keyspace,
                              int limit) override;

  // Rows as maps, read-only, with positional parameters; at most RowLimit rows.
  Result<std::vector<Row>> queryRows(const QueryContext& ctx, std::string_view statement,
                                     const std::vector<std::string>& args);
  // Raw values, read-only; at most 1000.
  Result<std::vector<Value>> queryRaw(const QueryContext& ctx, std::string_view statement);

 private:
  // Runs a statement; on_row is given each row until it returns false.
  Result<void> run(const QueryContext& ctx, std::string_view statement,
                   const std::vector<std::string>* args, bool read_only,
                   const std::function<bool(Value)>& on_row);

  bool connected_ = false;
  Duration ready_timeout_ = kReadyTimeout;
  RestClient query_;  // the query service of one node
};

}  // namespace vl::dbclient::adapter
