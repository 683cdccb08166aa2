// Handles of the MongoDB client library shared by the adapter's files: owned collections and
// cursors, and the options every call carries.
#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "dbclient/adapter/mongo.h"

namespace vl::dbclient::adapter {

class MongoCollection {
 public:
  explicit MongoCollection(mongoc_collection_t* c) : c_(c) {}
  ~MongoCollection() {
    if (c_) mongoc_collection_destroy(c_);
  }
  MongoCollection(MongoCollection&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  MongoCollection(const MongoCollection&) = delete;
  MongoCollection& operator=(const MongoCollection&) = delete;
  mongoc_collection_t* get() const { return c_; }

 private:
  mongoc_collection_t* c_;
};

// A cursor closed on every way out.
class MongoCursor {
 public:
  explicit MongoCursor(mongoc_cursor_t* c) : c_(c) {}
  ~MongoCursor() { reset(); }
  MongoCursor(const MongoCursor&) = delete;
  MongoCursor& operator=(const MongoCursor&) = delete;
  mongoc_cursor_t* get() const { return c_; }
  void reset() {
    if (c_) mongoc_cursor_destroy(c_);
    c_ = nullptr;
  }
  // The cursor's final error, else the context's when it ended the reading early.
  Result<void> Check(const vl::Context& ctx, std::string_view password) const {
    bson_error_t err;
    if (c_ && mongoc_cursor_error(c_, &err)) return Fail(mongoError(err, password));
    if (auto e = ctx.Err()) return Fail(*e);
    return Ok();
  }

 private:
  mongoc_cursor_t* c_;
};

// The collection of the database, after the name has been checked.
inline Result<MongoCollection> mongoCollection(mongoc_client_t* client, const std::string& db,
                                               std::string_view name) {
  if (auto r = validateMongoCollectionName(name); !r) return Fail(r.error());
  std::string n(name);
  return MongoCollection(mongoc_client_get_collection(client, db.c_str(), n.c_str()));
}

// Options that bound a server operation by the caller's deadline (maxTimeMS), so a request that
// has run out of time is not left running on the server.
inline Bson mongoCallOptions(const vl::Context& ctx) {
  Bson opts;
  if (auto left = ctx.Remaining()) {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    BSON_APPEND_INT64(opts.get(), "maxTimeMS", ms < 1 ? 1 : ms);
  }
  return opts;
}

}  // namespace vl::dbclient::adapter
