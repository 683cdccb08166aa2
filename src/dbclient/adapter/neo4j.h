// The Neo4j engine of the database client: Cypher over our Bolt client, with node labels and
// relationship types ("[:TYPE]") as tables and their properties as columns.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/bolt.h"

namespace vl::dbclient::adapter {

// `name` between backticks with backticks doubled; "identifier is empty" / "invalid identifier
// %q".
Result<std::string> quoteCypherIdent(std::string_view name);

// A target as a match pattern: a label binds `n` in "(n:`L`)", a relationship type written
// "[:T]" binds `r` in "()-[r:`T`]->()".
struct neo4jTarget {
  bool relationship = false;
  std::string name;
  std::string pattern;
  std::string variable;
};
Result<neo4jTarget> neo4jParseTarget(std::string_view target);

// A list-valued procedure column as texts.
std::vector<std::string> neo4jStringList(const Value& v);
// A reported relationship type without its leading ":" and surrounding backticks.
std::string neo4jTrimRelType(const Value& v);
// Columns from the rows of db.schema.nodeTypeProperties / relTypeProperties for one target.
std::vector<Column> neo4jColumnsFromTypeProperties(const std::vector<Row>& rows,
                                                   const neo4jTarget& target);
// The type name of a sampled property value ("Long", "Float", "String", ...).
std::string neo4jValueTypeName(const Value& v);
// Indexes of SHOW INDEXES rows on `name`, sorted by name.
std::vector<Index> neo4jIndexesFromRows(const std::vector<Row>& rows, std::string_view name);

class Neo4jAdapter : public Adapter,
                     public ColumnLister,
                     public IndexLister,
                     public ObjectLister,
                     public RowCounter,
                     public Previewer {
 public:
  Neo4jAdapter() = default;
  ~Neo4jAdapter() override;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "neo4j"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view target) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view target) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view target) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view target, int limit) override;

  // The records of one statement as rows of unconverted values, up to the row limit; the nodes
  // and relationships that are whole column values come along as their parts, by column.
  struct entityRow {
    Row row;
    std::map<std::string, BoltNode, std::less<>> nodes;
    std::map<std::string, BoltRelationship, std::less<>> rels;
  };
  Result<std::vector<entityRow>> runRows(const QueryContext& ctx, std::string_view query,
                                         const ValueMap& params = {});

 private:
  Result<BoltDriver*> driver();

  std::unique_ptr<BoltDriver> driver_;
  bool closed_ = false;
};

}  // namespace vl::dbclient::adapter
