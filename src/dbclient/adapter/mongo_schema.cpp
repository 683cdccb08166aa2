// Schema browsing of MongoDB: sampled columns, indexes, the object listing with counts, row
// counts and previews.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <thread>

#include "base/format.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/mongo_internal.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

constexpr int kSampleSize = 100;
// Only the first 200 collections listed get a row count; with 250 of them, the last 50 are listed
// without one. This keeps the number of calls bounded.
constexpr size_t kCountedCollections = 200;
constexpr int kCountWorkers = 8;
constexpr int64_t kCountTimeoutMS = 3000;
constexpr int kPreviewDefault = 100;
constexpr int kPreviewMax = 1000;

}  // namespace

std::string bsonTypeName(bson_type_t t) {
  // Switching on the plain integer lets a type byte outside the enumeration reach the default,
  // which prints it in hex: 20 gives "bson(0x14)".
  switch (static_cast<int>(t)) {
    case 1:
      return "double";
    case 2:
      return "string";
    case 3:
      return "object";
    case 4:
      return "array";
    case 5:
      return "binData";
    case 6:
      return "undefined";
    case 7:
      return "objectId";
    case 8:
      return "bool";
    case 9:
      return "date";
    case 10:
      return "null";
    case 11:
      return "regex";
    case 12:
      return "dbPointer";
    case 13:
      return "javascript";
    case 14:
      return "symbol";
    case 15:
      return "javascriptWithScope";
    case 16:
      return "int";
    case 17:
      return "timestamp";
    case 18:
      return "long";
    case 19:
      return "decimal";
    case 127:
      return "maxKey";
    case 255:
      return "minKey";
    default:
      return Sprintf("bson(0x%02x)", static_cast<unsigned>(t) & 0xff);
  }
}

// Adds one field of the current document to the running totals. NextDocument must be called
// between documents, since the document number is what tells a repeated field from a new
// occurrence.
void docSampler::Observe(std::string_view field, std::string_view type_name) {
  // A field observed before any NextDocument belongs to document 1, so the totals never speak of 0
  // documents.
  if (docs_ == 0) docs_ = 1;
  auto it = fields_.find(field);
  if (it == fields_.end()) it = fields_.emplace(std::string(field), sampledField{}).first;
  sampledField& f = it->second;
  // A document can hold the same name twice. It is counted once, which keeps count from exceeding
  // the number of documents.
  if (f.lastDoc != docs_) {
    f.lastDoc = docs_;
    ++f.count;
  }
  if (type_name.empty()) return;
  // Null says nothing about the type. A field seen as int and as null stays "int" and becomes
  // nullable.
  if (type_name == "null") {
    f.nullable = true;
    return;
  }
  if (f.typeName.empty()) {
    f.typeName = type_name;
  } else if (f.typeName != type_name) {
    // Once mixed, a field stays mixed, because no BSON type name equals "mixed" and each later
    // type lands here again.
    f.typeName = "mixed";
  }
}

std::vector<Column> docSampler::Columns() const {
  // Pointers to the map's entries are sorted instead of copies; they stay valid because nothing
  // changes the map here.
  std::vector<const std::pair<const std::string, sampledField>*> order;
  for (const auto& e : fields_) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    // The most frequent fields come first, and equal counts go by name, so the same totals always
    // give the same order.
    if (a->second.count != b->second.count) return a->second.count > b->second.count;
    return a->first < b->first;
  });
  std::vector<Column> out;
  for (const auto* e : order) {
    Column c;
    c.Name = e->first;
    c.Type = e->second.typeName.empty() ? "null" : e->second.typeName;
    // Missing from some documents counts as nullable too: a field in 80 of 100 has count 80 < 100,
    // even if it was never null.
    c.Nullable = e->second.nullable || e->second.count < docs_;
    c.Frequency = e->second.count;
    c.Comment = Sprintf("present in %d of %d sampled documents", e->second.count, docs_);
    out.push_back(std::move(c));
  }
  return out;
}

Result<void> mongoSampleDoc(docSampler& s, const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Fail("cannot read a sampled document");
  // Counted only after the document has proved readable, so a broken one does not lower the share
  // of every field. Only top-level fields are observed below; a nested document appears as one
  // "object".
  s.NextDocument();
  while (bson_iter_next(&it)) {
    s.Observe(bson_iter_key(&it), bsonTypeName(bson_iter_type(&it)));
  }
  return Ok();
}

// Keeps the order of the key, which matters in a compound index, and drops the directions: {"a":
// 1, "b": -1} gives a, b. An unreadable key gives an empty list.
std::vector<std::string> mongoIndexColumns(const bson_t* key) {
  std::vector<std::string> out;
  bson_iter_t it;
  if (!bson_iter_init(&it, key)) return out;
  while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it));
  return out;
}

// MongoDB collections need no fixed columns, so they are inferred from a random sample of up to
// 100 documents. Rare fields may be missed, and two calls may differ. An empty sample leads to a
// second query that tells an empty collection from one that does not exist.
Result<std::vector<Column>> MongoAdapter::Columns(const QueryContext& ctx,
                                                  std::string_view object) {
  auto c = client();
  if (!c) return Fail(c.error());
  auto coll = mongoCollection(c->get(), dbName_, object);
  if (!coll) return Fail(coll.error());
  Bson pipeline;
  {
    bson_t stage, sample, arr;
    // The client library accepts the stages as an array under the name "pipeline" in a document,
    // which is the form built here.
    BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &arr);
    BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &stage);
    BSON_APPEND_DOCUMENT_BEGIN(&stage, "$sample", &sample);
    BSON_APPEND_INT32(&sample, "size", kSampleSize);
    // Nested parts are closed from the inside out, as libbson requires.
    bson_append_document_end(&stage, &sample);
    bson_append_document_end(&arr, &stage);
    bson_append_array_end(pipeline.get(), &arr);
  }
  Bson opts = mongoCallOptions(ctx);
  docSampler sampler;
  {
    MongoCursor cur(mongoc_collection_aggregate(coll->get(), MONGOC_QUERY_NONE, pipeline.get(),
                                                opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (sampler.Documents() < kSampleSize && mongoc_cursor_next(cur.get(), &doc)) {
      if (auto r = mongoSampleDoc(sampler, doc); !r) return Fail(r.error());
    }
    // The cursor's next returns false both at the end and on an error, so without this check a
    // failed read would pass for a small collection.
    if (auto r = cur.Check(ctx, password_); !r) return Fail(r.error());
  }
  std::vector<Column> cols = sampler.Columns();
  if (cols.empty()) {
    mongoc_database_t* db = mongoc_client_get_database(c->get(), dbName_.c_str());
    Bson lopts;
    bson_t filter;
    BSON_APPEND_DOCUMENT_BEGIN(lopts.get(), "filter", &filter);
    BSON_APPEND_UTF8(&filter, "name", std::string(object).c_str());
    bson_append_document_end(lopts.get(), &filter);
    bson_error_t err;
    char** names = mongoc_database_get_collection_names_with_opts(db, lopts.get(), &err);
    mongoc_database_destroy(db);
    if (!names) return Fail(mongoError(err, password_));
    // No name in the list means no such collection, and the result stays empty.
    bool exists = names[0] != nullptr;
    bson_strfreev(names);
    if (exists) {
      // An empty collection still shows one column, since the documents it will get have an _id.
      // The type is an assumption, the one drivers use by default.
      Column id;
      id.Name = "_id";
      id.Type = "objectId";
      cols.push_back(id);
    }
  }
  for (auto& col : cols) {
    if (col.Name == "_id") {
      col.PrimaryKey = true;
      // Every stored document has an _id, so this overrides what the sample suggested.
      col.Nullable = false;
    }
  }
  return cols;
}

Result<std::vector<Index>> MongoAdapter::Indexes(const QueryContext& ctx, std::string_view object) {
  auto c = client();
  if (!c) return Fail(c.error());
  auto coll = mongoCollection(c->get(), dbName_, object);
  if (!coll) return Fail(coll.error());
  std::vector<Index> out;
  MongoCursor cur(mongoc_collection_find_indexes_with_opts(coll->get(), nullptr));
  const bson_t* spec = nullptr;
  while (mongoc_cursor_next(cur.get(), &spec)) {
    Index ix;
    bson_iter_t it;
    if (bson_iter_init_find(&it, spec, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
      ix.Name = bson_iter_utf8(&it, nullptr);
    }
    if (bson_iter_init_find(&it, spec, "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &len, &data);
      bson_t key;
      // The key is a view into the bytes of spec, valid only until the cursor moves on. The names
      // are copied out of it within this step.
      if (bson_init_static(&key, data, len)) ix.Columns = mongoIndexColumns(&key);
    }
    if (bson_iter_init_find(&it, spec, "unique")) ix.Unique = bson_iter_as_bool(&it);
    // "_id_" is the name the server gives the index it creates on _id.
    ix.Primary = ix.Name == "_id_";
    out.push_back(std::move(ix));
  }
  if (auto r = cur.Check(ctx, password_); !r) return Fail(r.error());
  return out;
}

// Works in two steps: the cursor first yields all names and kinds, then worker threads fill in row
// counts. A failed listing is an error, while a failed count only leaves that object without a
// number.
Result<std::vector<Object>> MongoAdapter::Objects(const QueryContext& ctx) {
  auto c = client();
  if (!c) return Fail(c.error());
  std::vector<Object> out;
  // Positions are kept and not pointers, because out still grows and may move its elements.
  std::vector<size_t> queued;
  {
    mongoc_database_t* db = mongoc_client_get_database(c->get(), dbName_.c_str());
    MongoCursor cur(mongoc_database_find_collections_with_opts(db, nullptr));
    const bson_t* spec = nullptr;
    while (mongoc_cursor_next(cur.get(), &spec)) {
      Object o;
      bson_iter_t it;
      if (bson_iter_init_find(&it, spec, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
        o.Name = bson_iter_utf8(&it, nullptr);
      }
      std::string type;
      if (bson_iter_init_find(&it, spec, "type") && BSON_ITER_HOLDS_UTF8(&it)) {
        type = bson_iter_utf8(&it, nullptr);
      }
      o.Kind = std::string(type == "view" ? kind::kView : kind::kCollection);
      // Views are left out, as they have no stored count to read and would have to be computed.
      if (type != "view" && queued.size() < kCountedCollections) queued.push_back(out.size());
      out.push_back(std::move(o));
    }
    auto r = cur.Check(ctx, password_);
    // The cursor is closed by hand so that it goes before the database handle it came from; its
    // own destructor would run after that. The check comes earlier because it needs the open
    // cursor, and the return waits until both are freed.
    cur.reset();
    mongoc_database_destroy(db);
    if (!r) return Fail(r.error());
  }
  // Counting uses the metadata estimate, a few collections at a time, each bounded, so a
  // database with many or slow collections still lists quickly. Each worker writes only the
  // Rows of its own object; a failed count leaves -1.
  std::counting_semaphore<kCountWorkers> slots(kCountWorkers);
  {
    // The threads join when this block ends. They hold references to slots and out, so both must
    // be declared outside it, and out must not grow while they run.
    std::vector<std::jthread> workers;
    workers.reserve(queued.size());
    for (size_t idx : queued) {
      // Taken on the listing thread before a worker starts, so at most 8 counts run at once and
      // the loop waits when all slots are in use.
      slots.acquire();
      workers.emplace_back([this, &slots, &out, &ctx, idx] {
        // Once the caller's context has ended, the remaining workers skip their count but still
        // give back their slot.
        if (!ctx.Done()) {
          // A client of the library must not be used by two threads at once, so each worker takes
          // its own from the pool.
          Lease lease(pool_, mongoc_client_pool_pop(pool_));
          auto coll = mongoCollection(lease.get(), dbName_, out[idx].Name);
          if (coll) {
            Bson opts;
            // A fixed limit of three seconds for each collection, independent of the caller's
            // deadline.
            BSON_APPEND_INT64(opts.get(), "maxTimeMS", kCountTimeoutMS);
            bson_error_t err;
            int64_t n = mongoc_collection_estimated_document_count(coll->get(), opts.get(), nullptr,
                                                                   nullptr, &err);
            if (n >= 0) out[idx].Rows = n;
          }
        }
        // Must be reached on every path through the worker, or the loop above would wait forever
        // for a slot.
        slots.release();
      });
    }
  }
  return out;
}

// Counts the documents with an empty filter, which is exact but can be slow on a large collection;
// Objects uses the estimate instead. Hence the caller's deadline is sent along.
Result<int64_t> MongoAdapter::RowCount(const QueryContext& ctx, std::string_view object) {
  auto c = client();
  if (!c) return Fail(c.error());
  auto coll = mongoCollection(c->get(), dbName_, object);
  if (!coll) return Fail(coll.error());
  Bson filter;
  Bson opts = mongoCallOptions(ctx);
  bson_error_t err;
  int64_t n = mongoc_collection_count_documents(coll->get(), filter.get(), opts.get(), nullptr,
                                                nullptr, &err);
  // A negative number is how the library reports failure; an empty collection gives 0.
  if (n < 0) return Fail(mongoError(err, password_));
  return n;
}

Result<QueryResult> MongoAdapter::Preview(const QueryContext& ctx, std::string_view object,
                                          int limit) {
  auto start = std::chrono::steady_clock::now();
  auto c = client();
  if (!c) return Fail(c.error());
  auto coll = mongoCollection(c->get(), dbName_, object);
  if (!coll) return Fail(coll.error());
  // Zero or less means the default of 100, and 5000 is cut to 1000. A positive kRowCap lowers the
  // limit further, but never raises it.
  if (limit <= 0) limit = kPreviewDefault;
  limit = std::min(limit, kPreviewMax);
  if (kRowCap > 0 && kRowCap < limit) limit = kRowCap;
  Bson filter;
  Bson opts = mongoCallOptions(ctx);
  BSON_APPEND_INT64(opts.get(), "limit", limit);
  QueryResult res;
  std::vector<std::string> cols;
  {
    MongoCursor cur(
        mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    // The limit is sent to the server and also enforced here, so no more rows are kept even if
    // more arrive.
    while (static_cast<int>(res.Rows.size()) < limit && mongoc_cursor_next(cur.get(), &doc)) {
      std::vector<std::string> keys;
      res.Rows.push_back(mongoDocToRow(doc, &keys));
      for (auto& k : keys) {
        // The columns are the union of all keys in the order first seen: {a, b} followed by {b, c}
        // gives a, b, c.
        if (std::find(cols.begin(), cols.end(), k) == cols.end()) cols.push_back(k);
      }
      // Leaving early does not yield a partial preview: the check below turns the context's error
      // into a failure.
      if (ctx.Done()) break;
    }
    if (auto r = cur.Check(ctx, password_); !r) return Fail(r.error());
  }
  res.Columns = DedupeColumns(cols);
  // Shows the limit after the cuts above, which may be lower than the one the caller asked for.
  res.Message = Sprintf("%d documents (limit %d)", res.Rows.size(), limit);
  res.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return res;
}

}  // namespace vl::dbclient::adapter
