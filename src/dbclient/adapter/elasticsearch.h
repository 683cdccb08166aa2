// Elasticsearch over its REST API, on our REST layer: Query DSL searches (text that begins with
// "{") or Elasticsearch SQL, indices as collections described by their mappings.
//
// The connection string is the URL of one node ("http://user:pass@host:9200"); credentials in
// it travel as basic authorization, never in a request URL. Answers are read whole, at most
// 64 MiB; index names travel percent-encoded as one path segment. Integers keep their exact
// 64-bit value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/rest.h"

namespace vl::dbclient::adapter {

// "index name is empty", "index name is too long", "invalid index name %q".
Result<void> validateESIndexName(std::string_view name);
// The "properties" of the requested index in a mapping answer (JSON text of an object).
Result<ValueMap> esMappingProperties(const ValueMap& answer, std::string_view name);
// Columns of a properties map: dotted paths, sorted by name.
std::vector<Column> flattenESMapping(const ValueMap& properties, std::string_view prefix);
// Objects of a _cat/indices answer.
std::vector<Object> parseESCatIndices(const ValueList& entries);

class ElasticsearchAdapter : public Adapter,
                             public ColumnLister,
                             public DDLProvider,
                             public ObjectLister,
                             public RowCounter,
                             public Previewer {
 public:
  Result<void> Close() override { return Ok(); }
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "elasticsearch"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view index) override;
  // The mapping answer as indented JSON, keys sorted.
  Result<std::string> DDL(const QueryContext& ctx, std::string_view index) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view index) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view index, int limit) override;

 private:
  Result<void> requireClient() const;
  // The mapping answer of one index, as JSON text.
  Result<std::string> mapping(const QueryContext& ctx, std::string_view index);

  bool connected_ = false;
  RestClient client_;
};

}  // namespace vl::dbclient::adapter
