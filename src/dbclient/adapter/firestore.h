// The Firestore engine of the database client: collection commands (add, get, find, list,
// delete), top-level collections as tables, sampled columns, counts and previews.
//
// The service is spoken to over its REST API (v1) with application default credentials
// (gcp_auth.h); FIRESTORE_EMULATOR_HOST points the client at an emulator over plain HTTP without
// credentials. The project is the one database.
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
#include "dbclient/adapter/gcp_auth.h"
#include "dbclient/adapter/host_credentials.h"
#include "dbclient/adapter/rest.h"

namespace vl::dbclient::adapter {

// The type name of a field value in its REST form ({"integerValue": "1"} is "integer", ...).
std::string firestoreValueTypeName(const json::Value& v);
// A field value in its REST form as a row value: integers as 64-bit integers, timestamps as
// times, bytes as bytes, references as their path, maps and arrays element by element.
Value firestoreValue(const json::Value& v);
// A field value of an "add" payload in its REST form; JSON numbers become doubles, and a number
// beyond 2^53 (which a double may not hold exactly) is refused naming its field path.
Result<json::Value> firestoreEncode(const json::Value& v, const std::string& field);

// The checks of a top-level collection id ("collection id is empty", ...).
Result<void> validateFirestoreCollectionID(std::string_view id);
// A collection path of the command language checked segment by segment: no empty, "." or ".."
// segment and an odd number of segments (an even number names a document);
// "invalid firestore collection path %q" otherwise.
Result<std::vector<std::string>> firestoreCollectionPath(std::string_view path);

// The REST client of one project.
class firestoreClient {
 public:
  // `endpoint` is the service's address (https://firestore.googleapis.com); an emulator host
  // in FIRESTORE_EMULATOR_HOST replaces it and drops the credentials.
  static Result<std::unique_ptr<firestoreClient>> New(std::string_view project,
                                                      std::string_view endpoint,
                                                      const Clock& clock);
  // The answer of `method` on the documents path followed by `suffix` (escaped already).
  Result<json::Value> Call(const QueryContext& ctx, std::string method, std::string_view suffix,
                           const std::optional<json::Object>& body);
  bool emulator() const { return !tokens_; }

 private:
  firestoreClient(RestClient rest, std::string docs, std::unique_ptr<GoogleTokenSource> tokens)
      : rest_(std::move(rest)), docs_(std::move(docs)), tokens_(std::move(tokens)) {}
  RestClient rest_;
  std::string docs_;  // /v1/projects/<p>/databases/(default)/documents
  std::unique_ptr<GoogleTokenSource> tokens_;
};

class FirestoreAdapter : public Adapter,
                         public ColumnLister,
                         public ObjectLister,
                         public RowCounter,
                         public Previewer,
                         public HostCredentialsTaker {
 public:
  static constexpr std::string_view kEndpoint = "https://firestore.googleapis.com";

  // `endpoint` stands in for the service's public address (tests point it at a loopback fake).
  explicit FirestoreAdapter(std::string endpoint = std::string(kEndpoint),
                            const Clock& clock = SystemClock())
      : endpoint_(std::move(endpoint)), clock_(clock) {}

  Result<void> Close() override { return Ok(); }
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "firestore"; }
  void SetHostCloudCredentials(bool open) override { host_credentials_ = open; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view coll) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view coll) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view coll, int limit) override;

  const std::string& projectID() const { return projectID_; }

 private:
  Result<firestoreClient*> client();
  // The checked top-level collection as path segments.
  Result<std::vector<std::string>> collection(std::string_view id);
  // Up to `limit` documents of the collection (no order, no filter), each as (id, fields).
  Result<std::vector<std::pair<std::string, json::Object>>> query(
      const QueryContext& ctx, const std::vector<std::string>& path, int64_t limit);
  Result<std::vector<std::string>> collectionIDs(const QueryContext& ctx, int page_size,
                                                 bool first_only);

  std::string endpoint_;
  const Clock& clock_;
  std::unique_ptr<firestoreClient> client_;
  std::string projectID_;
  bool host_credentials_ = true;  // every connection uses the host's own Google credentials
};

}  // namespace vl::dbclient::adapter
