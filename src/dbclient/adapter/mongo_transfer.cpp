// MongoDB as a transfer source and target. Documents travel as rows whose values, other than
// texts, booleans and null, are canonical Extended JSON kept raw, so that a copy from MongoDB to
// MongoDB keeps every BSON type.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "dbclient/adapter/adapter_json.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/mongo_internal.h"
#include "dbclient/adapter/mongo_shell_syntax.h"

namespace vl::dbclient::adapter {

namespace {

constexpr int kDefaultBatch = 500;
constexpr int kMaxBatch = 10000;
constexpr size_t kInsertChunk = 1000;
constexpr uint32_t kNamespaceExists = 48;
constexpr uint32_t kNamespaceNotFound = 26;

// libbson hands back a heap string that bson_free must release, or null when encoding fails. The
// null case becomes an empty text, which mongoExtendedRow then rejects because its expected
// wrapper is absent.
std::string CanonicalJSON(const bson_t* doc) {
  size_t n = 0;
  char* s = bson_as_canonical_extended_json(doc, &n);
  std::string out = s ? std::string(s, n) : "";
  bson_free(s);
  return out;
}

// Plain JSON of one row value; raw JSON goes in as its text.
Result<void> WriteRowJSON(std::string& out, const Value& v) {
  return WriteValueJSON(out, v, [](std::string& o, const Value& leaf) -> Result<void> {
    switch (leaf.kind()) {
      // A finite double such as 1.0 is written without this case; NaN arrives here and fails the
      // row, since JSON has no spelling for it.
      case Value::Kind::kDouble:
        return Fail(Sprintf("json: unsupported value: %s", FormatFloatShortest(leaf.as_double())));
      case Value::Kind::kText:
        o += jsonQuote(leaf.as_text());
        break;
      case Value::Kind::kBytes:
        o += jsonQuote(Base64Encode(leaf.as_bytes().data));
        break;
      case Value::Kind::kTime:
        o += jsonQuote(FormatTimeValue(leaf.as_time()));
        break;
      case Value::Kind::kDuration:
        o += std::to_string(leaf.as_duration().count());
        break;
      case Value::Kind::kRawJSON:
        // Raw JSON must stay unquoted: { "$numberLong" : "5" } is then parsed back into a 64-bit
        // integer, whereas quoting it would store a string.
        o += leaf.as_raw_json().text;
        break;
      case Value::Kind::kTyped:
        o += jsonQuote(leaf.as_typed().text);
        break;
      default:
        break;
    }
    return Ok();
  });
}

}  // namespace

// Objects and arrays are returned unparsed, as raw text from their first bracket on, so nothing in
// them is reformatted and their syntax is not checked here. Scalars are parsed, and an invalid one
// such as tru fails.
Result<Value> KeepNestedJSON(std::string_view text) {
  size_t p = 0;
  while (p < text.size() &&
         (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) {
    ++p;
  }
  if (p < text.size() && (text[p] == '{' || text[p] == '[')) {
    return Value(RawJSON{std::string(text.substr(p))});
  }
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return Value();
  if (v->is_bool()) return Value(v->as_bool());
  if (v->is_string()) return Value(std::string(v->as_string()));
  if (v->is_number()) return Value(v->to_number<double>());
  return Value(RawJSON{std::string(text.substr(p))});
}

// Turns each top-level field into one row value and leaves deeper levels as JSON text inside it.
// Row is keyed by field name, so a repeated name keeps its last value.
Result<Row> mongoExtendedRow(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc))
    return Fail(Errorf("cannot encode a document: %w", Error("invalid BSON")));
  Row row;
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    // Each value is encoded inside a one-field document, because libbson's encoder takes whole
    // documents. An int32 5 comes out as { "v" : { "$numberInt" : "5" } }, and cutting head and
    // tail leaves { "$numberInt" : "5" }.
    bson_t holder = BSON_INITIALIZER;
    bson_append_iter(&holder, "v", 1, &it);
    std::string json = CanonicalJSON(&holder);
    bson_destroy(&holder);
    // libbson writes { "v" : <value> }.
    constexpr std::string_view kHead = "{ \"v\" : ";
    constexpr std::string_view kTail = " }";
    if (!std::string_view(json).starts_with(kHead) || !std::string_view(json).ends_with(kTail)) {
      return Fail(Errorf("cannot encode a document: %w", Error("unexpected Extended JSON")));
    }
    std::string_view value =
        std::string_view(json).substr(kHead.size(), json.size() - kHead.size() - kTail.size());
    auto v = KeepNestedJSON(value);
    if (!v) return Fail(Errorf("cannot decode field %q: %w", key, v.error()));
    row[key] = *v;
  }
  return row;
}

Result<Bson> mongoDocFromRow(const Row& row) {
  std::string json;
  if (auto r = WriteRowJSON(json, Value(row)); !r) return Fail(r.error());
  if (auto r = refuseRelaxedDates(json); !r) return Fail(r.error());
  Bson out;
  bson_error_t err;
  // bson_init_from_json initialises its target itself, so the document that out already holds is
  // destroyed first. On failure bson_init puts an empty one back, so that out again holds a valid
  // document to release.
  bson_destroy(out.get());
  if (!bson_init_from_json(out.get(), json.data(), static_cast<ssize_t>(json.size()), &err)) {
    bson_init(out.get());
    return Fail(std::string(err.message));
  }
  return out;
}

bool mongoAlreadyExists(const Error& err, uint32_t code) {
  return code == kNamespaceExists || Contains(ToLower(err.message()), "already exists");
}

// Columns collects the field names seen so far, in order of first appearance, so a later batch may
// have more columns than an earlier one, and a row need not hold a value for each of them.
Result<void> MongoAdapter::StreamRows(const QueryContext& ctx, std::string_view table,
                                      int batchSize, const BatchFunc& fn) {
  auto c = client();
  if (!c) return Fail(c.error());
  auto coll = mongoCollection(c->get(), dbName_, table);
  if (!coll) return Fail(coll.error());
  if (!fn) return Fail("StreamRows: no callback");
  if (batchSize < 1) batchSize = kDefaultBatch;
  if (batchSize > kMaxBatch) batchSize = kMaxBatch;
  Bson filter;
  MongoCursor cur(mongoc_collection_find_with_opts(coll->get(), filter.get(), nullptr, nullptr));
  std::vector<std::string> cols;
  RowBatch batch;
  bool sent = false;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cur.get(), &doc)) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto row = mongoExtendedRow(doc);
    if (!row) return Fail(row.error());
    for (const auto& [k, _] : *row) {
      if (std::find(cols.begin(), cols.end(), k) == cols.end()) cols.push_back(k);
    }
    batch.Rows.push_back(std::move(*row));
    if (static_cast<int>(batch.Rows.size()) >= batchSize) {
      batch.Columns = cols;
      if (auto r = fn(batch); !r) return r;
      sent = true;
      batch = RowBatch{};
    }
  }
  // mongoc_cursor_next returns false at the end and on an error alike, so the cursor is checked
  // before the remaining rows go out; otherwise a broken read would pass for a complete one.
  if (auto r = cur.Check(ctx, password_); !r) return r;
  // An empty collection still gets one call with an empty batch. Four documents in batches of two
  // give two calls, not three, because sent is already true and nothing remains.
  if (!batch.Rows.empty() || !sent) {
    batch.Columns = cols;
    return fn(batch);
  }
  return Ok();
}

Result<int64_t> MongoAdapter::InsertRows(const QueryContext& ctx, std::string_view table,
                                         const RowBatch& batch) {
  auto c = client();
  if (!c) return Fail(c.error());
  auto coll = mongoCollection(c->get(), dbName_, table);
  if (!coll) return Fail(coll.error());
  if (batch.Rows.empty()) return 0;
  std::vector<Bson> docs;
  docs.reserve(batch.Rows.size());
  // The whole batch is converted before the first write, so a row that cannot be encoded leaves
  // the collection untouched. The error counts documents from 1.
  for (size_t i = 0; i < batch.Rows.size(); ++i) {
    auto d = mongoDocFromRow(batch.Rows[i]);
    if (!d) return Fail(Errorf("document %d of the batch: %w", i + 1, d.error()));
    docs.push_back(std::move(*d));
  }
  int64_t inserted = 0;
  for (size_t start = 0; start < docs.size(); start += kInsertChunk) {
    size_t n = std::min(kInsertChunk, docs.size() - start);
    // A plain array: bson_t's alignment attribute does not survive as a template argument.
    auto ptrs = std::make_unique<const bson_t*[]>(n);
    for (size_t i = 0; i < n; ++i) ptrs[i] = docs[start + i].get();
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_collection_insert_many(coll->get(), ptrs.get(), n, nullptr, &reply, &err);
    bson_iter_t it;
    // insert_many initialises the reply even when it fails, so it is read and destroyed on both
    // paths. Chunks sent before a failure stay stored, but the caller then gets the error and no
    // count.
    if (bson_iter_init_find(&it, &reply, "insertedCount")) inserted += bson_iter_as_int64(&it);
    bson_destroy(&reply);
    if (!ok) return Fail(Errorf("insert into %s: %w", table, mongoError(err, password_)));
    if (auto e = ctx.Err()) return Fail(*e);
  }
  return inserted;
}

Result<void> MongoAdapter::CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                                        bool ifNotExists) {
  auto c = client();
  if (!c) return Fail(c.error());
  if (auto r = validateMongoCollectionName(spec.Name); !r) return r;
  mongoc_database_t* db = mongoc_client_get_database(c->get(), dbName_.c_str());
  bson_error_t err;
  mongoc_collection_t* made =
      mongoc_database_create_collection(db, spec.Name.c_str(), nullptr, &err);
  mongoc_database_destroy(db);
  if (made) {
    mongoc_collection_destroy(made);
  } else {
    Error e = mongoError(err, password_);
    // With ifNotExists an existing collection is not an error, and the code goes on to add the
    // requested indexes to it.
    if (!ifNotExists || !mongoAlreadyExists(e, err.code)) {
      return Fail(Errorf("create collection %s: %w", spec.Name, e));
    }
  }
  auto coll = mongoCollection(c->get(), dbName_, spec.Name);
  if (!coll) return Fail(coll.error());
  std::vector<std::string> failures;
  for (const Index& ix : spec.Indexes) {
    if (ix.Primary || ix.Name == "_id_") continue;
    std::vector<std::string> keys;
    for (size_t i = 0; i < ix.Columns.size(); ++i) {
      if (!ix.IsExpressionPart(i)) keys.push_back(ix.Columns[i]);
    }
    if (keys.empty()) continue;
    Bson cmd;
    BSON_APPEND_UTF8(cmd.get(), "createIndexes", spec.Name.c_str());
    // arr, one and key write straight into the buffer of their parent, so each must be closed,
    // innermost first, before its parent is appended to again.
    bson_t arr, one, key;
    BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &arr);
    BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &one);
    BSON_APPEND_DOCUMENT_BEGIN(&one, "key", &key);
    for (const auto& k : keys) BSON_APPEND_INT32(&key, k.c_str(), 1);
    bson_append_document_end(&one, &key);
    BSON_APPEND_UTF8(&one, "name", ix.Name.c_str());
    BSON_APPEND_BOOL(&one, "unique", ix.Unique);
    bson_append_document_end(&arr, &one);
    bson_append_array_end(cmd.get(), &arr);
    Bson opts = mongoCallOptions(ctx);
    bson_t reply;
    // Each index goes out as its own command, so one refusal does not keep the others from being
    // created; the messages are gathered and reported together.
    bool ok =
        mongoc_collection_write_command_with_opts(coll->get(), cmd.get(), opts.get(), &reply, &err);
    bson_destroy(&reply);
    if (!ok) failures.push_back(mongoError(err, password_).message());
  }
  if (!failures.empty()) {
    return Fail(Sprintf("collection %s created, but %d index(es) failed: %s", spec.Name,
                        failures.size(), Join(failures, "; ")));
  }
  return Ok();
}

// A missing collection counts as dropped whatever the last argument says, which is why that
// argument has no name.
Result<void> MongoAdapter::DropObject(const QueryContext&, std::string_view table, bool) {
  auto c = client();
  if (!c) return Fail(c.error());
  auto coll = mongoCollection(c->get(), dbName_, table);
  if (!coll) return Fail(coll.error());
  bson_error_t err;
  if (!mongoc_collection_drop_with_opts(coll->get(), nullptr, &err) &&
      err.code != kNamespaceNotFound) {
    return Fail(Errorf("drop collection %s: %w", table, mongoError(err, password_)));
  }
  return Ok();
}

Result<void> MongoAdapter::TruncateObject(const QueryContext&, std::string_view table) {
  auto c = client();
  if (!c) return Fail(c.error());
  auto coll = mongoCollection(c->get(), dbName_, table);
  if (!coll) return Fail(coll.error());
  // An empty filter matches every document. Deleting rather than dropping keeps the collection and
  // its indexes.
  Bson filter;
  bson_error_t err;
  if (!mongoc_collection_delete_many(coll->get(), filter.get(), nullptr, nullptr, &err)) {
    return Fail(Errorf("empty collection %s: %w", table, mongoError(err, password_)));
  }
  return Ok();
}

}  // namespace vl::dbclient::adapter
