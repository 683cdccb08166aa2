// The DynamoDB engine of the database client: PartiQL statements, table listings, key and
// sampled columns, indexes, the CreateTable shape of a table, and previews by scan.
//
// The service is spoken to over its JSON 1.0 protocol, each request signed with SigV4 and
// credentials from the host's AWS chain (sigv4_credentials.h). The region is the one database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json/json.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/host_credentials.h"
#include "dbclient/adapter/rest.h"
#include "dbclient/adapter/sigv4_credentials.h"

namespace vl::dbclient::adapter {

// The host part of a connection string read as a URL the way Go's net/url does (a bare word is a
// path, so its host is empty); the parser's reason when it is no URL. The cloud engines name
// their region (DynamoDB) or project (Firestore) this way.
Result<std::string> cloudDSNHost(std::string_view dsn);

// One attribute value ({"S": "x"}, {"N": "1"} ...) in its result-row form: N as the exact number
// text, B as bytes, sets as lists.
Value dynamoAttrValue(const json::Value& attr);
// The label of an attribute's type for sampled columns ("String", "Number", ... "null").
std::string dynamoTypeLabel(const json::Value& attr);

// "table name is empty" / "table name is too long" (over 255 bytes).
Result<void> validateDynamoTableName(std::string_view name);

// The declared key columns of a table description, in key schema order.
std::vector<Column> dynamoKeyColumns(const json::Object& table);
// The primary key index, then global, then local secondary indexes.
std::vector<Index> dynamoIndexesFromTable(const json::Object& table);
// The comment line and the CreateTable-shaped JSON of a description; "no table description"
// for none.
Result<std::string> dynamoDDL(const json::Object* table);

// The JSON 1.0 client: one signed POST per operation.
class dynamoClient {
 public:
  // A client of the endpoint URL (no request is sent).
  static Result<std::unique_ptr<dynamoClient>> New(std::string_view endpoint, std::string region,
                                                   const Clock& clock);
  // The operation's answer; a service error reads
  // "dynamodb <Op>: <Type>: <message> (HTTP <status>)".
  Result<json::Object> Call(const QueryContext& ctx, std::string_view op, const json::Object& body);

 private:
  dynamoClient(RestClient rest, std::string region, const Clock& clock);
  RestClient rest_;
  std::string host_;
  std::string path_;
  std::string region_;
  const Clock& clock_;
  AWSCredentialChain creds_;
};

class DynamoDBAdapter : public Adapter,
                        public ColumnLister,
                        public IndexLister,
                        public DDLProvider,
                        public ObjectLister,
                        public Previewer,
                        public HostCredentialsTaker {
 public:
  explicit DynamoDBAdapter(const Clock& clock = SystemClock()) : clock_(clock) {}

  Result<void> Close() override { return Ok(); }
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "dynamodb"; }
  void SetHostCloudCredentials(bool open) override { host_credentials_ = open; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view table) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view table) override;
  Result<std::string> DDL(const QueryContext& ctx, std::string_view table) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view table, int limit) override;

  const std::string& region() const { return region_; }

 private:
  Result<dynamoClient*> client();
  // The table's description ("Table" of DescribeTable).
  Result<json::Object> describe(const QueryContext& ctx, std::string_view table);

  const Clock& clock_;
  std::unique_ptr<dynamoClient> client_;
  std::optional<Error> endpoint_error_;  // a connected region without an address
  std::string region_;
  bool host_credentials_ = true;  // every connection signs with the host's own AWS chain
};

}  // namespace vl::dbclient::adapter
