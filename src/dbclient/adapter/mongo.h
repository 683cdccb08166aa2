// The MongoDB engine of the database client: connection, listings, sampled columns, previews,
// shell-style queries and the BSON value forms of result rows.
//
// The adapter holds a libmongoc client pool, because a single mongoc client is not thread-safe
// and the object listing counts collections on several threads. Every call pops a client and
// pushes it back before returning. Calls on one adapter never overlap otherwise (the client
// service serialises them).
#pragma once

#include <bson/bson.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/transfer.h"

typedef struct _mongoc_client_pool_t mongoc_client_pool_t;
typedef struct _mongoc_client_t mongoc_client_t;
typedef struct _mongoc_collection_t mongoc_collection_t;

namespace vl::dbclient::adapter {

struct mongoCall;

// An owned BSON document.
class Bson {
 public:
  Bson() { bson_init(&doc_); }
  explicit Bson(const bson_t* src) { bson_copy_to(src, &doc_); }
  ~Bson() { bson_destroy(&doc_); }
  Bson(const Bson& o) { bson_copy_to(&o.doc_, &doc_); }
  Bson& operator=(const Bson& o) {
    if (this != &o) {
      bson_destroy(&doc_);
      bson_copy_to(&o.doc_, &doc_);
    }
    return *this;
  }
  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }
  bool empty() const { return bson_count_keys(&doc_) == 0; }

 private:
  bson_t doc_;
};

// The BSON type name of an element type byte ("double", "objectId" ...), or "bson(0x%02x)".
std::string bsonTypeName(bson_type_t t);

// The column sampler of the document engines: which fields the observed documents hold, with
// which types, and how often.
class docSampler {
 public:
  // One document more has been observed; call before its fields.
  void NextDocument() { ++docs_; }
  void Observe(std::string_view field, std::string_view type_name);
  int Documents() const { return docs_; }
  // Most frequent fields first, equal counts by name.
  std::vector<Column> Columns() const;

 private:
  struct sampledField {
    std::string typeName;
    bool nullable = false;
    int count = 0;
    int lastDoc = 0;
  };
  int docs_ = 0;
  std::map<std::string, sampledField, std::less<>> fields_;
};

// Feeds one raw document's top-level fields to the sampler.
Result<void> mongoSampleDoc(docSampler& s, const bson_t* doc);

// The text form of a driver value: "" for null, a text as it is, anything else printed.
std::string safeTypeString(const Value& v);

// A BSON value in its result-row form.
Value mongoValue(const bson_iter_t* it);
// A document as a row plus its keys in document order (a repeated key keeps its first place and
// its last value).
Row mongoDocToRow(const bson_t* doc, std::vector<std::string>* keys);
// The row form of an object id: ObjectID("<24 hex digits>").
std::string mongoObjectIDText(const bson_oid_t* oid);

// The BSON document of grid values, fields in byte order of their names; "field %q: %w".
Result<Bson> mongoEditDoc(const ValueMap& m);
// How messages name a stored type ("number", "true or false", "date", "whole number", ...).
std::string mongoTypeLabel(bson_type_t t);
// The update's values without the key fields sent back unchanged.
ValueMap mongoSettableValues(const ValueMap& values, const ValueMap& key);
// Appends a string or double `value` under `key` converted to the stored type `t`.
Result<void> mongoValueAs(bson_t* out, const char* key, bson_type_t t, const bson_iter_t* value);

// One JSON value as a row value: an object or array stays raw JSON text (from its first
// bracket on), anything else is decoded (numbers as doubles).
Result<Value> KeepNestedJSON(std::string_view text);
// A document as a transfer row: texts, booleans and null as themselves, every other value as its
// canonical Extended JSON kept raw.
Result<Row> mongoExtendedRow(const bson_t* doc);
// A transfer row as a document, fields in byte order of their names.
Result<Bson> mongoDocFromRow(const Row& row);
// The error says the collection exists already (server code 48, or the words).
bool mongoAlreadyExists(const Error& err, uint32_t code);

// "collection name is empty" / "invalid collection name %q".
Result<void> validateMongoCollectionName(std::string_view name);

// The keys of an index's key document, in order.
std::vector<std::string> mongoIndexColumns(const bson_t* key);

class MongoAdapter : public Adapter,
                     public ColumnLister,
                     public IndexLister,
                     public ObjectLister,
                     public RowCounter,
                     public Previewer,
                     public DatabaseSwitcher,
                     public RowWriter,
                     public RowStreamer,
                     public BulkWriter,
                     public ObjectCreator,
                     public ObjectDropper {
 public:
  MongoAdapter();
  ~MongoAdapter() override;
  MongoAdapter(const MongoAdapter&) = delete;
  MongoAdapter& operator=(const MongoAdapter&) = delete;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "mongo"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view object) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view object) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view object, int limit) override;
  std::string CurrentDatabase() const override { return dbName_; }
  Result<void> UseDatabase(const QueryContext& ctx, std::string_view name) override;

  // Grid edits, one document each, in order; the first failure ends the batch.
  Result<int> ApplyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits) override;
  // The same, giving the number applied before a failure along with it.
  int applyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits,
                    std::optional<Error>* failure);

  // Transfers: the whole collection in batches of 500 by default, at most 10000; documents
  // written in chunks of 1000; collections created with their indexes, dropped and emptied.
  Result<void> StreamRows(const QueryContext& ctx, std::string_view table, int batchSize,
                          const BatchFunc& fn) override;
  Result<int64_t> InsertRows(const QueryContext& ctx, std::string_view table,
                             const RowBatch& batch) override;
  Result<void> CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                            bool ifNotExists) override;
  Result<void> DropObject(const QueryContext& ctx, std::string_view table, bool ifExists) override;
  Result<void> TruncateObject(const QueryContext& ctx, std::string_view table) override;

  // A client popped from the pool, pushed back when it goes out of scope.
  class Lease {
   public:
    Lease(mongoc_client_pool_t* pool, mongoc_client_t* c) : pool_(pool), c_(c) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& o) noexcept : pool_(o.pool_), c_(o.c_) { o.c_ = nullptr; }
    mongoc_client_t* get() const { return c_; }

   private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* c_;
  };

  // A client for one call: "not connected" before Connect, "client is closed" after Close.
  Result<Lease> client() const;

 private:
  // One parsed shell call on the collection.
  Result<QueryResult> runMongoCall(const QueryContext& ctx, mongoc_collection_t* coll,
                                   const mongoCall& call);

  // Converts the string and double values of `set` to the types the matching stored document
  // holds; `sent` gives the values as the grid sent them, for messages.
  Result<void> mongoAsStoredTypes(mongoc_collection_t* coll, const bson_t* filter, Bson& set,
                                  const ValueMap& sent);

  mongoc_client_pool_t* pool_ = nullptr;
  bool closed_ = false;
  std::string dbName_;
  std::string password_;  // kept only to scrub it out of client errors
};

// The client library's error as ours, with the connection's password (when any) masked.
Error mongoError(const bson_error_t& e, std::string_view password = {});

}  // namespace vl::dbclient::adapter
