/*
 * Runs a small in-memory database server on a loopback port, speaking enough of the MongoDB wire
 * protocol for a driver to use it. An acceptor thread starts one Serve thread per connection;
 * Serve turns each message into a single command document, Run takes the data mutex and counts the
 * command, and Dispatch builds the reply that Serve frames and sends. Matching, projection and
 * update helpers work on owned BSON copies, so replies and saved cursors do not point into stored
 * collections. The public methods seed and inspect the same State under the same mutex.
 * Destruction depends on order: accepting stops first, then the connections are shut down, joined
 * and closed.
 */
#include "mongo_fake.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vl::testing {

namespace {

// An owned document.
struct Doc {
  // Always holds an initialised bson_t between operations, because the destructor destroys it
  // unconditionally. Copies go through bson_copy_to, which duplicates the bytes, so two Docs never
  // share a buffer.
  bson_t b;
  Doc() { bson_init(&b); }
  explicit Doc(const bson_t* src) { bson_copy_to(src, &b); }
  Doc(const Doc& o) { bson_copy_to(&o.b, &b); }
  Doc& operator=(const Doc& o) {
    // Self-assignment must be skipped, since the next step destroys the buffer that would then be
    // the source.
    if (this != &o) {
      bson_destroy(&b);
      bson_copy_to(&o.b, &b);
    }
    return *this;
  }
  ~Doc() { bson_destroy(&b); }
  // Copies raw BSON bytes into an owned document. When bson_init_static rejects the length, the
  // result is an empty document and no error is raised.
  static Doc FromData(const uint8_t* data, uint32_t len) {
    Doc d;
    // The view only points at `data`, so it has to be copied before the caller's buffer goes away.
    bson_t view;
    if (bson_init_static(&view, data, len)) {
      bson_destroy(&d.b);
      bson_copy_to(&view, &d.b);
    }
    return d;
  }
  // Parses JSON text and throws std::runtime_error with the parser's message when it is malformed.
  static Doc FromJSON(std::string_view json) {
    Doc d;
    bson_error_t err;
    bson_destroy(&d.b);
    if (!bson_init_from_json(&d.b, json.data(), static_cast<ssize_t>(json.size()), &err)) {
      // The earlier bson_init was already undone, so the document is initialised again before
      // throwing; otherwise the destructor would run on an unusable bson_t.
      bson_init(&d.b);
      throw std::runtime_error(err.message);
    }
    return d;
  }
};

// Copies out an embedded document or array. An array arrives as a document with the keys "0", "1"
// and so on, and a value of another type yields an empty document.
Doc SubDoc(const bson_iter_t* it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_iter_document(it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(it)) {
    bson_iter_array(it, &len, &data);
  } else {
    return Doc();
  }
  return Doc::FromData(data, len);
}

// Collects the document elements of an array in order and silently drops the others, so [{a:1}, 5,
// {b:2}] gives two entries. Each element is an owned copy, as the temporary array dies on return.
std::vector<Doc> ArrayDocs(const bson_iter_t* it) {
  std::vector<Doc> out;
  Doc arr = SubDoc(it);
  bson_iter_t c;
  if (bson_iter_init(&c, &arr.b)) {
    while (bson_iter_next(&c)) {
      if (BSON_ITER_HOLDS_DOCUMENT(&c)) out.push_back(SubDoc(&c));
    }
  }
  return out;
}

struct Collection {
  std::vector<Doc> docs;
  std::vector<Doc> indexes;  // specs {v, key, name, unique?}
  // A view carries this flag and does not receive the default _id index from Coll.
  bool view = false;
};

// --- comparing values ---

int TypeClass(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return 1;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 2;
    default:
      return 10 + static_cast<int>(t);
  }
}

// Converts a number to double. Decimal128 goes through its text form because bson_iter_as_double
// does not convert that type.
double AsDouble(const bson_iter_t* it) {
  if (BSON_ITER_HOLDS_DECIMAL128(it)) {
    bson_decimal128_t d;
    bson_iter_decimal128(it, &d);
    char buf[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&d, buf);
    return std::strtod(buf, nullptr);
  }
  return bson_iter_as_double(it);
}

// <0, 0, >0; `comparable` false when the types cannot be ordered against each other.
int Compare(const bson_iter_t* a, const bson_iter_t* b, bool* comparable) {
  *comparable = true;
  bson_type_t ta = bson_iter_type(a), tb = bson_iter_type(b);
  if (TypeClass(ta) != TypeClass(tb)) {
    *comparable = false;
    // The sign still reflects the class order, but callers must look at `comparable` before using
    // it. A string against a bool gives -1 with comparable false.
    return TypeClass(ta) < TypeClass(tb) ? -1 : 1;
  }
  switch (TypeClass(ta)) {
    case 1: {
      double x = AsDouble(a), y = AsDouble(b);
      // If either side is NaN both tests fail and the result is 0.
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 2: {
      uint32_t la = 0, lb = 0;
      const char* sa = bson_iter_utf8(a, &la);
      const char* sb = bson_iter_utf8(b, &lb);
      // The explicit lengths let strings with embedded NUL bytes compare in full.
      return std::string_view(sa, la).compare(std::string_view(sb, lb));
    }
    default:
      break;
  }
  // bson_iter_value stores the value inside the iterator and returns a pointer to it, hence the
  // const_cast. The pointers are good only until the iterator moves.
  const bson_value_t* va = bson_iter_value(const_cast<bson_iter_t*>(a));
  const bson_value_t* vb = bson_iter_value(const_cast<bson_iter_t*>(b));
  switch (ta) {
    case BSON_TYPE_OID:
      return bson_oid_compare(&va->value.v_oid, &vb->value.v_oid);
    case BSON_TYPE_BOOL:
      return static_cast<int>(va->value.v_bool) - static_cast<int>(vb->value.v_bool);
    case BSON_TYPE_DATE_TIME:
      return va->value.v_datetime < vb->value.v_datetime
                 ? -1
                 : (va->value.v_datetime > vb->value.v_datetime ? 1 : 0);
    case BSON_TYPE_NULL:
      return 0;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      Doc da = SubDoc(a), db = SubDoc(b);
      // Only equality is meaningful here: 1 means different, not greater. The comparison is
      // bytewise, so field order and number types count, and {a: 1} as int32 differs from {a:
      // 1.0}.
      return bson_equal(&da.b, &db.b) ? 0 : 1;
    }
    default: {
      // Other types: equal when their canonical JSON is.
      bson_t wa = BSON_INITIALIZER, wb = BSON_INITIALIZER;
      bson_append_value(&wa, "v", 1, va);
      bson_append_value(&wb, "v", 1, vb);
      bool eq = bson_equal(&wa, &wb);
      bson_destroy(&wa);
      bson_destroy(&wb);
      return eq ? 0 : 1;
    }
  }
}

// Checks comparability as well as the sign, so values of different type classes are never equal.
bool Equal(const bson_iter_t* a, const bson_iter_t* b) {
  bool comparable = false;
  return Compare(a, b, &comparable) == 0 && comparable;
}

// The value at a dotted path, into `out`; false when absent.
bool Lookup(const bson_t* doc, std::string_view path, bson_iter_t* out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  std::string p(path);
  return bson_iter_find_descendant(&it, p.c_str(), out);
}

bool Matches(const bson_t* doc, const bson_t* filter);

// Tests one operator such as $gt against a field. `v` is set only when `present` is true and must
// not be read otherwise.
bool ValueMatchesOp(bool present, const bson_iter_t* v, const char* op, const bson_iter_t* arg) {
  std::string_view o = op;
  bool comparable = false;
  if (o == "$exists") return present == bson_iter_as_bool(arg);
  // An absent field behaves like null for equality, so {a: {$eq: null}} matches a document without
  // a, and {a: {$ne: null}} does not.
  if (o == "$eq") return present ? Equal(v, arg) : BSON_ITER_HOLDS_NULL(arg);
  if (o == "$ne") return !(present ? Equal(v, arg) : BSON_ITER_HOLDS_NULL(arg));
  // Absent fields follow the same null rule: without a, {a: {$in: [null]}} matches, and so does
  // {a: {$nin: [1, 2]}}.
  if (o == "$in" || o == "$nin") {
    bool found = false;
    bson_iter_t c;
    if (bson_iter_recurse(arg, &c)) {
      while (bson_iter_next(&c)) {
        if (present ? Equal(v, &c) : BSON_ITER_HOLDS_NULL(&c)) found = true;
      }
    }
    return o == "$in" ? found : !found;
  }
  if (!present) return false;
  int r = Compare(v, arg, &comparable);
  // Range operators do not cross type classes, so {$gt: 5} rejects the string "7" instead of
  // ordering it by class.
  if (!comparable) return false;
  if (o == "$gt") return r > 0;
  if (o == "$gte") return r >= 0;
  if (o == "$lt") return r < 0;
  if (o == "$lte") return r <= 0;
  // Run catches this and turns it into a BadValue reply, so the test sees a command error and the
  // connection stays open.
  throw std::runtime_error("unknown operator " + std::string(o));
}

// Tells {a: {$gt: 1}} from a literal subdocument such as {a: {b: 1}}. Only the first key is
// examined, and an empty document counts as a literal.
bool IsOperatorDoc(const bson_iter_t* cond) {
  if (!BSON_ITER_HOLDS_DOCUMENT(cond)) return false;
  Doc d = SubDoc(cond);
  bson_iter_t c;
  return bson_iter_init(&c, &d.b) && bson_iter_next(&c) && bson_iter_key(&c)[0] == '$';
}

// Evaluates a filter by returning false at the first condition that fails, so all top-level
// conditions must hold and an empty filter matches every document. The logical operators recurse
// into their subfilters.
bool Matches(const bson_t* doc, const bson_t* filter) {
  bson_iter_t f;
  if (!bson_iter_init(&f, filter)) return false;
  while (bson_iter_next(&f)) {
    std::string_view key = bson_iter_key(&f);
    if (key == "$and" || key == "$or" || key == "$nor") {
      std::vector<Doc> subs = ArrayDocs(&f);
      // These start values settle the empty list: $and and $nor pass, while $or fails.
      bool any = false, all = true;
      for (auto& s : subs) {
        bool m = Matches(doc, &s.b);
        any = any || m;
        all = all && m;
      }
      if (key == "$and" && !all) return false;
      if (key == "$or" && !any) return false;
      if (key == "$nor" && any) return false;
      continue;
    }
    bson_iter_t v;
    bool present = Lookup(doc, key, &v);
    if (IsOperatorDoc(&f)) {
      bson_iter_t op;
      bson_iter_recurse(&f, &op);
      // Several operators on one field must all hold: {n: {$gte: 1, $lt: 5}} accepts 4 and rejects
      // 5.
      while (bson_iter_next(&op)) {
        if (!ValueMatchesOp(present, &v, bson_iter_key(&op), &op)) return false;
      }
    } else if (BSON_ITER_HOLDS_NULL(&f)) {
      // A null condition accepts both a missing field and one that holds null.
      if (present && !BSON_ITER_HOLDS_NULL(&v)) return false;
    } else {
      if (!present) return false;
      if (!Equal(&v, &f)) {
        // An array field matches when one element equals.
        bool hit = false;
        // {tags: "x"} therefore matches tags ["x", "y"]. The whole value was compared first, so an
        // array literal can still match an identical array.
        if (BSON_ITER_HOLDS_ARRAY(&v)) {
          bson_iter_t c;
          bson_iter_recurse(&v, &c);
          while (bson_iter_next(&c)) hit = hit || Equal(&c, &f);
        }
        if (!hit) return false;
      }
    }
  }
  return true;
}

// Applies a projection to top-level fields, keeping the document's own field order. An absent or
// empty projection returns a full copy.
Doc Project(const bson_t* doc, const bson_t* proj) {
  if (!proj || bson_count_keys(proj) == 0) return Doc(doc);
  bool include = false;
  bool id_out = false;
  bson_iter_t p;
  bson_iter_init(&p, proj);
  while (bson_iter_next(&p)) {
    bool on = bson_iter_as_bool(&p);
    // _id is tracked apart because it does not decide the mode. {_id: 0} alone drops just _id, {a:
    // 1} keeps _id and a, and {_id: 0, a: 1} keeps only a.
    if (std::string_view(bson_iter_key(&p)) == "_id") {
      id_out = !on;
    } else if (on) {
      include = true;
    }
  }
  Doc out;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    std::string_view k = bson_iter_key(&it);
    bson_iter_t pv;
    bool listed = bson_iter_init_find(&pv, proj, std::string(k).c_str());
    bool keep;
    if (k == "_id") {
      keep = !id_out;
    } else if (include) {
      keep = listed && bson_iter_as_bool(&pv);
    } else {
      // With no field switched on the projection is an exclusion, so fields it does not name are
      // kept.
      keep = !(listed && !bson_iter_as_bool(&pv));
    }
    if (keep) bson_append_iter(&out.b, k.data(), static_cast<int>(k.size()), &it);
  }
  return out;
}

// Applies an update document ($set, $unset, $inc, or a whole replacement).
Doc ApplyUpdate(const bson_t* doc, const bson_t* upd) {
  bson_iter_t u;
  bson_iter_init(&u, upd);
  // The first key selects the form. Without a leading $ the update replaces the document, and an
  // empty update leaves nothing but the _id.
  if (!bson_iter_next(&u) || bson_iter_key(&u)[0] != '$') {
    Doc out;
    bson_iter_t id;
    // The old _id is carried over and any _id in the replacement is skipped below, so replacing a
    // document cannot change its identity.
    if (bson_iter_init_find(&id, doc, "_id")) bson_append_iter(&out.b, "_id", 3, &id);
    bson_iter_t it;
    bson_iter_init(&it, upd);
    while (bson_iter_next(&it)) {
      if (std::string_view(bson_iter_key(&it)) != "_id") {
        bson_append_iter(&out.b, bson_iter_key(&it), -1, &it);
      }
    }
    return out;
  }
  std::map<std::string, Doc> sets;  // field -> {v: value}
  // The map sorts by name, so this list remembers the order in which new fields were first
  // mentioned. Each name is pushed once, even if it is set repeatedly.
  std::vector<std::string> set_order;
  std::vector<std::string> unsets;
  bson_iter_init(&u, upd);
  while (bson_iter_next(&u)) {
    std::string_view op = bson_iter_key(&u);
    bson_iter_t f;
    bson_iter_recurse(&u, &f);
    while (bson_iter_next(&f)) {
      std::string key = bson_iter_key(&f);
      if (op == "$set") {
        // An iterator needs a document to live in, so each value is stored under the key "v" of
        // its own small document.
        Doc v;
        bson_append_iter(&v.b, "v", 1, &f);
        if (!sets.contains(key)) set_order.push_back(key);
        sets[key] = v;
      } else if (op == "$unset") {
        unsets.push_back(key);
      } else if (op == "$inc") {
        // Increments start from the document as it was before the update, or from 0 when the field
        // is absent. The result is int64 only if both sides are integers: int32 4 plus 1 gives
        // int64 5, and 4 plus 0.5 gives double 4.5.
        bson_iter_t cur;
        double base = 0;
        bool is_int = BSON_ITER_HOLDS_INT32(&f) || BSON_ITER_HOLDS_INT64(&f);
        if (bson_iter_init_find(&cur, doc, key.c_str())) {
          base = bson_iter_as_double(&cur);
          is_int = is_int && (BSON_ITER_HOLDS_INT32(&cur) || BSON_ITER_HOLDS_INT64(&cur));
        }
        Doc v;
        if (is_int) {
          BSON_APPEND_INT64(&v.b, "v", static_cast<int64_t>(base) + bson_iter_as_int64(&f));
        } else {
          BSON_APPEND_DOUBLE(&v.b, "v", base + bson_iter_as_double(&f));
        }
        if (!sets.contains(key)) set_order.push_back(key);
        sets[key] = v;
      } else {
        throw std::runtime_error("unknown update operator " + std::string(op));
      }
    }
  }
  // The result is built in two passes. Existing fields are copied or replaced where they stand,
  // then fields the document did not have are appended.
  Doc out;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    std::string k = bson_iter_key(&it);
    if (std::find(unsets.begin(), unsets.end(), k) != unsets.end()) continue;
    auto s = sets.find(k);
    if (s != sets.end()) {
      bson_iter_t v;
      bson_iter_init_find(&v, &s->second.b, "v");
      bson_append_iter(&out.b, k.c_str(), -1, &v);
      // Removing the used entry is what keeps the second pass from appending the same field twice.
      sets.erase(s);
    } else {
      bson_append_iter(&out.b, k.c_str(), -1, &it);
    }
  }
  for (const auto& k : set_order) {
    auto s = sets.find(k);
    if (s == sets.end()) continue;
    bson_iter_t v;
    bson_iter_init_find(&v, &s->second.b, "v");
    bson_append_iter(&out.b, k.c_str(), -1, &v);
  }
  return out;
}

// Returns the document unchanged if it has an _id. Otherwise a fresh ObjectId goes in front, so
// {a: 1} becomes {_id: <oid>, a: 1}.
Doc WithID(const bson_t* doc) {
  bson_iter_t id;
  if (bson_iter_init_find(&id, doc, "_id")) return Doc(doc);
  Doc out;
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(&out.b, "_id", &oid);
  bson_concat(&out.b, doc);
  return out;
}

// Builds a failed command reply. The ok value of 0 marks the failure, and the driver receives it
// as an ordinary message over a working connection.
Doc ErrorReply(int code, std::string_view name, std::string_view msg) {
  Doc r;
  BSON_APPEND_DOUBLE(&r.b, "ok", 0);
  BSON_APPEND_UTF8(&r.b, "errmsg", std::string(msg).c_str());
  BSON_APPEND_INT32(&r.b, "code", code);
  BSON_APPEND_UTF8(&r.b, "codeName", std::string(name).c_str());
  return r;
}

Doc OkReply() {
  Doc r;
  BSON_APPEND_DOUBLE(&r.b, "ok", 1);
  return r;
}

// Writes the cursor part of a reply and also its closing ok, so callers must not add ok again. An
// id of 0 tells the driver that no further batch exists.
void AppendCursor(bson_t* reply, int64_t id, const std::string& ns, const char* batch_name,
                  const std::vector<Doc>& batch) {
  bson_t cur, arr;
  BSON_APPEND_DOCUMENT_BEGIN(reply, "cursor", &cur);
  BSON_APPEND_INT64(&cur, "id", id);
  BSON_APPEND_UTF8(&cur, "ns", ns.c_str());
  BSON_APPEND_ARRAY_BEGIN(&cur, batch_name, &arr);
  for (size_t i = 0; i < batch.size(); ++i) {
    std::string k = std::to_string(i);
    BSON_APPEND_DOCUMENT(&arr, k.c_str(), &batch[i].b);
  }
  // `arr` and `cur` write into the buffer of `reply`, so they must be closed from the inside out
  // before `reply` is used again.
  bson_append_array_end(&cur, &arr);
  bson_append_document_end(reply, &cur);
  BSON_APPEND_DOUBLE(reply, "ok", 1);
}

// Gives "" for a missing field and for one that is not a string, so callers cannot tell these
// cases apart.
std::string Str(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) {
    return bson_iter_utf8(&it, nullptr);
  }
  return "";
}

// Falls back to `def` when the field is missing or is not a number.
int64_t Int(const bson_t* doc, const char* key, int64_t def) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return def;
}

// A missing field gives an empty document, which suits its callers: as a filter it matches
// everything, and as a projection it keeps all fields.
Doc Field(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key)) return SubDoc(&it);
  return Doc();
}

}  // namespace

struct MongoFake::State {
  // Guards the data, cursors and counters. Run holds it for the whole command, so Dispatch and the
  // helpers below it must not lock it again.
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, Collection>> dbs;
  std::map<int64_t, std::pair<std::string, std::vector<Doc>>> cursors;  // id -> ns, rest
  // Ids start at 1 because 0 means an exhausted cursor in a reply.
  int64_t next_cursor = 1;
  // Keyed by the command name exactly as sent, so isMaster and ismaster are counted separately.
  // The transparent comparator allows lookup by string_view.
  std::map<std::string, int, std::less<>> counts;
  // For each command name, the number of documents in every write list received, in order of
  // arrival.
  std::map<std::string, std::vector<int>, std::less<>> chunks;

  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  // Guards `conns` and `conn_fds`, apart from `mu`, so accepting a connection does not wait for a
  // running command.
  std::mutex conn_mu;
  std::list<std::thread> conns;
  std::vector<int> conn_fds;

  // Finds or creates a collection and gives it the default _id index if it has none. Read commands
  // search the map directly instead, so that reading does not create the collection. The caller
  // must hold `mu`.
  Collection& Coll(const std::string& db, const std::string& name) {
    Collection& c = dbs[db][name];
    if (c.indexes.empty() && !c.view) {
      c.indexes.push_back(Doc::FromJSON(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
    }
    return c;
  }

  // Splits a result into a first batch and a remainder kept for getMore. With 250 documents and
  // first_batch 0, 101 are returned and 149 are stored under a new id. If everything fits, the id
  // is 0 and nothing is stored.
  Doc Cursor(const std::string& ns, std::vector<Doc> docs, int64_t first_batch) {
    Doc r;
    size_t n = first_batch > 0 ? std::min<size_t>(docs.size(), first_batch)
                               : std::min<size_t>(docs.size(), 101);
    std::vector<Doc> batch(docs.begin(), docs.begin() + static_cast<long>(n));
    int64_t id = 0;
    if (n < docs.size()) {
      id = next_cursor++;
      cursors[id] = {ns, std::vector<Doc>(docs.begin() + static_cast<long>(n), docs.end())};
    }
    AppendCursor(&r.b, id, ns, "firstBatch", batch);
    return r;
  }

  // Answers the driver's handshake. The size limits govern how a driver splits bulk writes, and so
  // affect what ChunkSizes reports. maxMessageSizeBytes equals the length bound in Serve, so
  // change the two together.
  Doc Hello() {
    Doc r;
    BSON_APPEND_BOOL(&r.b, "helloOk", true);
    BSON_APPEND_BOOL(&r.b, "ismaster", true);
    BSON_APPEND_BOOL(&r.b, "isWritablePrimary", true);
    BSON_APPEND_INT32(&r.b, "maxBsonObjectSize", 16777216);
    BSON_APPEND_INT32(&r.b, "maxMessageSizeBytes", 48000000);
    BSON_APPEND_INT32(&r.b, "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(&r.b, "localTime", 0);
    BSON_APPEND_INT32(&r.b, "minWireVersion", 0);
    BSON_APPEND_INT32(&r.b, "maxWireVersion", 13);
    BSON_APPEND_DOUBLE(&r.b, "ok", 1);
    return r;
  }

  // Runs the stages in order, each one consuming the previous output. Only the first key of a
  // stage is read, and an unlisted stage throws, which Run turns into an error reply.
  std::vector<Doc> Pipeline(std::vector<Doc> docs, const std::vector<Doc>& stages,
                            const std::string& coll_name, const std::string& db) {
    for (const auto& st : stages) {
      bson_iter_t it;
      bson_iter_init(&it, &st.b);
      bson_iter_next(&it);
      std::string_view name = bson_iter_key(&it);
      // For $limit and $skip the argument is a number, so this is empty and those stages read the
      // iterator directly.
      Doc arg = SubDoc(&it);
      std::vector<Doc> out;
      if (name == "$match") {
        for (auto& d : docs) {
          if (Matches(&d.b, &arg.b)) out.push_back(d);
        }
      } else if (name == "$sample") {
        // Takes the first documents rather than random ones, which keeps the result repeatable.
        int64_t n = Int(&arg.b, "size", 0);
        for (auto& d : docs) {
          if (static_cast<int64_t>(out.size()) < n) out.push_back(d);
        }
      } else if (name == "$limit" || name == "$skip") {
        int64_t n = bson_iter_as_int64(&it);
        for (size_t i = 0; i < docs.size(); ++i) {
          bool keep = name == "$limit" ? static_cast<int64_t>(i) < n : static_cast<int64_t>(i) >= n;
          if (keep) out.push_back(docs[i]);
        }
      } else if (name == "$project") {
        for (auto& d : docs) out.push_back(Project(&d.b, &arg.b));
      } else if (name == "$group") {
        // Only the counting form drivers send: {_id: <const>, n: {$sum: 1}}.
        Doc g;
        BSON_APPEND_INT32(&g.b, "_id", 1);
        BSON_APPEND_INT32(&g.b, "n", static_cast<int32_t>(docs.size()));
        // Empty input produces no group document at all, not one with n equal to 0.
        if (!docs.empty()) out.push_back(g);
      } else if (name == "$collStats") {
        Doc s = Doc::FromJSON("{\"ns\": \"" + db + "." + coll_name +
                              "\", \"count\": " + std::to_string(docs.size()) + "}");
        out.push_back(s);
      } else {
        throw std::runtime_error("unsupported stage " + std::string(name));
      }
      docs = std::move(out);
    }
    return docs;
  }

  // Runs one command under the data mutex. The first key names the command, and its value is the
  // collection when it is a string; for getMore it is the cursor id, so `arg` stays empty there.
  Doc Run(const bson_t* cmd) {
    bson_iter_t it;
    if (!bson_iter_init(&it, cmd) || !bson_iter_next(&it))
      return ErrorReply(59, "CommandNotFound", "empty command");
    std::string name = bson_iter_key(&it);
    std::string arg = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
    std::string db = Str(cmd, "$db");
    std::lock_guard lock(mu);
    // Counting happens before dispatch, so refused and unknown commands are included.
    counts[name]++;
    for (const char* list : {"documents", "updates", "deletes"}) {
      bson_iter_t l;
      if (bson_iter_init_find(&l, cmd, list)) {
        // Serve has already folded document sequences into arrays, so lists sent either way are
        // measured here.
        chunks[name].push_back(static_cast<int>(ArrayDocs(&l).size()));
      }
    }
    try {
      // Exceptions end here as a BadValue reply; one that escaped a connection thread would
      // terminate the process.
      return Dispatch(cmd, name, arg, db, &it);
    } catch (const std::exception& e) {
      return ErrorReply(2, "BadValue", e.what());
    }
  }

  Doc Dispatch(const bson_t* cmd, const std::string& name, const std::string& arg,
               const std::string& db, bson_iter_t* first) {
    if (name == "hello" || name == "isMaster" || name == "ismaster") return Hello();
    if (name == "ping" || name == "endSessions" || name == "buildInfo" || name == "buildinfo") {
      return OkReply();
    }
    if (name == "listDatabases") {
      Doc r;
      bson_t arr;
      BSON_APPEND_ARRAY_BEGIN(&r.b, "databases", &arr);
      int i = 0;
      for (auto& [n, _] : dbs) {
        bson_t d;
        std::string k = std::to_string(i++);
        BSON_APPEND_DOCUMENT_BEGIN(&arr, k.c_str(), &d);
        BSON_APPEND_UTF8(&d, "name", n.c_str());
        bson_append_document_end(&arr, &d);
      }
      bson_append_array_end(&r.b, &arr);
      BSON_APPEND_DOUBLE(&r.b, "ok", 1);
      return r;
    }
    // The filter runs against the reply's own name and type fields, so a driver can ask for a
    // single name or leave out views.
    if (name == "listCollections") {
      Doc filter = Field(cmd, "filter");
      std::vector<Doc> out;
      for (auto& [n, c] : dbs[db]) {
        Doc spec;
        BSON_APPEND_UTF8(&spec.b, "name", n.c_str());
        BSON_APPEND_UTF8(&spec.b, "type", c.view ? "view" : "collection");
        if (Matches(&spec.b, &filter.b)) out.push_back(spec);
      }
      return Cursor(db + ".$cmd.listCollections", out, 0);
    }
    if (name == "create") {
      if (dbs[db].contains(arg)) {
        return ErrorReply(48, "NamespaceExists",
                          "Collection " + db + "." + arg + " already exists.");
      }
      Collection& c = dbs[db][arg];
      // The flag must be set before Coll runs, because Coll would otherwise add the _id index to a
      // view.
      c.view = !Str(cmd, "viewOn").empty();
      if (!c.view) Coll(db, arg);
      return OkReply();
    }
    if (name == "drop") {
      if (!dbs[db].contains(arg)) return ErrorReply(26, "NamespaceNotFound", "ns not found");
      // Open cursors survive a drop because they hold copies of their remaining documents.
      dbs[db].erase(arg);
      return OkReply();
    }
    if (name == "insert") {
      Collection& c = Coll(db, arg);
      bson_iter_t d;
      int n = 0;
      Doc r;
      bson_t errs;
      bool has_err = false;
      if (bson_iter_init_find(&d, cmd, "documents")) {
        std::vector<Doc> docs = ArrayDocs(&d);
        // Stops at the first duplicate _id and keeps the documents already stored. With ids 1, 2,
        // 1 the reply has n 2 and one write error at index 2: `n` is both the count inserted and
        // the position of the failing document.
        for (auto& doc : docs) {
          Doc full = WithID(&doc.b);
          bson_iter_t id;
          bson_iter_init_find(&id, &full.b, "_id");
          bool dup = false;
          for (auto& existing : c.docs) {
            bson_iter_t eid;
            // Uses the cross-type number rule, so _id 1 and _id 1.0 collide.
            if (bson_iter_init_find(&eid, &existing.b, "_id") && Equal(&eid, &id)) dup = true;
          }
          if (dup) {
            BSON_APPEND_ARRAY_BEGIN(&r.b, "writeErrors", &errs);
            bson_t e;
            BSON_APPEND_DOCUMENT_BEGIN(&errs, "0", &e);
            BSON_APPEND_INT32(&e, "index", n);
            BSON_APPEND_INT32(&e, "code", 11000);
            BSON_APPEND_UTF8(&e, "errmsg", "E11000 duplicate key error");
            bson_append_document_end(&errs, &e);
            bson_append_array_end(&r.b, &errs);
            has_err = true;
            break;
          }
          c.docs.push_back(full);
          ++n;
        }
      }
      (void)has_err;
      BSON_APPEND_INT32(&r.b, "n", n);
      BSON_APPEND_DOUBLE(&r.b, "ok", 1);
      return r;
    }
    if (name == "find") {
      Doc filter = Field(cmd, "filter");
      Doc proj = Field(cmd, "projection");
      int64_t limit = Int(cmd, "limit", 0);
      int64_t batch = Int(cmd, "batchSize", 0);
      std::vector<Doc> out;
      auto cit = dbs[db].find(arg);
      if (cit != dbs[db].end()) {
        for (auto& d : cit->second.docs) {
          // The limit applies to matches, not to documents scanned, and 0 means no limit.
          if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
          if (Matches(&d.b, &filter.b)) out.push_back(Project(&d.b, &proj.b));
        }
      }
      // One more than the result size makes everything fit in the first batch, so no cursor is
      // left open.
      if (Int(cmd, "singleBatch", 0) != 0) batch = static_cast<int64_t>(out.size()) + 1;
      return Cursor(db + "." + arg, out, batch);
    }
    if (name == "getMore") {
      int64_t id = bson_iter_as_int64(first);
      auto c = cursors.find(id);
      if (c == cursors.end()) return ErrorReply(43, "CursorNotFound", "cursor id not found");
      int64_t batch = Int(cmd, "batchSize", 0);
      // Without a batch size up to 1000 documents are returned, so the 149 left over from a 250
      // document find come back in one reply with id 0.
      size_t n = batch > 0 ? static_cast<size_t>(batch) : 1000;
      auto& rest = c->second.second;
      n = std::min(n, rest.size());
      std::vector<Doc> out(rest.begin(), rest.begin() + static_cast<long>(n));
      rest.erase(rest.begin(), rest.begin() + static_cast<long>(n));
      // `rest` and the namespace live inside the map entry, so both are read before the entry is
      // erased.
      std::string ns = c->second.first;
      int64_t next = rest.empty() ? 0 : id;
      if (rest.empty()) cursors.erase(c);
      Doc r;
      AppendCursor(&r.b, next, ns, "nextBatch", out);
      return r;
    }
    if (name == "killCursors") {
      bson_iter_t ids;
      // The cursor ids are walked in place, and ids that are no longer stored are ignored.
      if (bson_iter_init_find(&ids, cmd, "cursors") && bson_iter_recurse(&ids, &ids)) {
        while (bson_iter_next(&ids)) cursors.erase(bson_iter_as_int64(&ids));
      }
      return OkReply();
    }
    if (name == "aggregate") {
      bson_iter_t p;
      std::vector<Doc> stages;
      if (bson_iter_init_find(&p, cmd, "pipeline")) stages = ArrayDocs(&p);
      std::vector<Doc> docs;
      auto cit = dbs[db].find(arg);
      if (cit != dbs[db].end()) docs = cit->second.docs;
      Doc cur = Field(cmd, "cursor");
      return Cursor(db + "." + arg, Pipeline(docs, stages, arg, db), Int(&cur.b, "batchSize", 0));
    }
    if (name == "count") {
      Doc q = Field(cmd, "query");
      int n = 0;
      auto cit = dbs[db].find(arg);
      if (cit != dbs[db].end()) {
        for (auto& d : cit->second.docs) n += Matches(&d.b, &q.b) ? 1 : 0;
      }
      Doc r;
      BSON_APPEND_INT32(&r.b, "n", n);
      BSON_APPEND_DOUBLE(&r.b, "ok", 1);
      return r;
    }
    if (name == "distinct") {
      std::string key = Str(cmd, "key");
      Doc q = Field(cmd, "query");
      Doc vals;
      int n = 0;
      auto cit = dbs[db].find(arg);
      std::vector<Doc> seen;
      if (cit != dbs[db].end()) {
        for (auto& d : cit->second.docs) {
          bson_iter_t v;
          // Documents lacking the key contribute no value, not even null.
          if (!Matches(&d.b, &q.b) || !Lookup(&d.b, key, &v)) continue;
          bool dup = false;
          for (auto& s : seen) {
            bson_iter_t sv;
            bson_iter_init_find(&sv, &s.b, "v");
            // Values equal across number types collapse to the first one seen, so 1 and 1.0 give a
            // single entry.
            if (Equal(&sv, &v)) dup = true;
          }
          if (dup) continue;
          Doc s;
          bson_append_iter(&s.b, "v", 1, &v);
          seen.push_back(s);
          std::string k = std::to_string(n++);
          bson_append_iter(&vals.b, k.c_str(), -1, &v);
        }
      }
      Doc r;
      // `vals` was filled with the keys "0", "1" and so on, which is the layout of a BSON array,
      // so it can be appended as one.
      BSON_APPEND_ARRAY(&r.b, "values", &vals.b);
      BSON_APPEND_DOUBLE(&r.b, "ok", 1);
      return r;
    }
    if (name == "update") {
      Collection& c = Coll(db, arg);
      bson_iter_t u;
      int64_t matched = 0, modified = 0;
      Doc upserted;
      int upserts = 0;
      if (bson_iter_init_find(&u, cmd, "updates")) {
        std::vector<Doc> ups = ArrayDocs(&u);
        for (size_t i = 0; i < ups.size(); ++i) {
          Doc q = Field(&ups[i].b, "q");
          Doc upd = Field(&ups[i].b, "u");
          bson_iter_t f;
          bool multi = bson_iter_init_find(&f, &ups[i].b, "multi") && bson_iter_as_bool(&f);
          bool upsert = bson_iter_init_find(&f, &ups[i].b, "upsert") && bson_iter_as_bool(&f);
          int hits = 0;
          for (auto& d : c.docs) {
            if (!Matches(&d.b, &q.b)) continue;
            // A match counts even if the update changes nothing. Setting a field to the value it
            // already holds raises n but not nModified.
            ++hits;
            Doc nd = ApplyUpdate(&d.b, &upd.b);
            if (!bson_equal(&nd.b, &d.b)) {
              ++modified;
              d = nd;
            }
            if (!multi) break;
          }
          matched += hits;
          if (hits == 0 && upsert) {
            // An upsert starts from the plain equality fields of the query. Query {a: 1, b: {$gt:
            // 2}} with {$set: {c: 3}} starts as {a: 1}, becomes {a: 1, c: 3} and then gets an _id.
            // If the query fixes _id, that value is kept.
            Doc base;
            bson_iter_t qi;
            bson_iter_init(&qi, &q.b);
            while (bson_iter_next(&qi)) {
              if (bson_iter_key(&qi)[0] != '$' && !IsOperatorDoc(&qi)) {
                bson_append_iter(&base.b, bson_iter_key(&qi), -1, &qi);
              }
            }
            Doc applied = ApplyUpdate(&base.b, &upd.b);
            Doc nd = WithID(&applied.b);
            c.docs.push_back(nd);
            bson_iter_t id;
            bson_iter_init_find(&id, &nd.b, "_id");
            bson_t e;
            std::string k = std::to_string(upserts++);
            BSON_APPEND_DOCUMENT_BEGIN(&upserted.b, k.c_str(), &e);
            // The index is the position of the statement in the command, while the array key above
            // counts upserts only.
            BSON_APPEND_INT32(&e, "index", static_cast<int32_t>(i));
            bson_append_iter(&e, "_id", 3, &id);
            bson_append_document_end(&upserted.b, &e);
          }
        }
      }
      Doc r;
      BSON_APPEND_INT32(&r.b, "n", static_cast<int32_t>(matched + upserts));
      BSON_APPEND_INT32(&r.b, "nModified", static_cast<int32_t>(modified));
      if (upserts > 0) BSON_APPEND_ARRAY(&r.b, "upserted", &upserted.b);
      BSON_APPEND_DOUBLE(&r.b, "ok", 1);
      return r;
    }
    if (name == "delete") {
      int64_t n = 0;
      auto cit = dbs[db].find(arg);
      bson_iter_t dl;
      if (cit != dbs[db].end() && bson_iter_init_find(&dl, cmd, "deletes")) {
        for (auto& del : ArrayDocs(&dl)) {
          Doc q = Field(&del.b, "q");
          int64_t limit = Int(&del.b, "limit", 0);
          auto& docs = cit->second.docs;
          // The index moves on only when nothing is erased, because erasing shifts the next
          // document into the current slot.
          for (size_t i = 0; i < docs.size();) {
            if (Matches(&docs[i].b, &q.b)) {
              docs.erase(docs.begin() + static_cast<long>(i));
              ++n;
              // A limit of 1 deletes the first match only; other values delete every match.
              if (limit == 1) break;
            } else {
              ++i;
            }
          }
        }
      }
      Doc r;
      BSON_APPEND_INT32(&r.b, "n", static_cast<int32_t>(n));
      BSON_APPEND_DOUBLE(&r.b, "ok", 1);
      return r;
    }
    if (name == "listIndexes") {
      auto cit = dbs[db].find(arg);
      if (cit == dbs[db].end()) return ErrorReply(26, "NamespaceNotFound", "ns does not exist");
      return Cursor(db + "." + arg, cit->second.indexes, 0);
    }
    if (name == "createIndexes") {
      Collection& c = Coll(db, arg);
      bson_iter_t ix;
      if (bson_iter_init_find(&ix, cmd, "indexes")) {
        for (auto& spec : ArrayDocs(&ix)) {
          // The index name "bad" always fails, which gives tests a predictable error. Specs listed
          // before it in the same command stay added.
          if (Str(&spec.b, "name") == "bad") {
            return ErrorReply(67, "CannotCreateIndex", "index name bad is refused");
          }
          c.indexes.push_back(spec);
        }
      }
      return OkReply();
    }
    return ErrorReply(59, "CommandNotFound", "no such command: '" + name + "'");
  }

  // --- wire protocol ---

  static bool ReadFull(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool WriteFull(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // kill the test process.
      ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  // Appends the value in little-endian order whatever the host's order: 2013 becomes the bytes dd
  // 07 00 00.
  static void Put32(std::string& s, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) s += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  static int32_t Get32(const uint8_t* p) {
    // Widening to unsigned before the shift keeps a high top byte from overflowing a signed int.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) |
                                (static_cast<uint32_t>(p[3]) << 24));
  }

  // Handles one connection until the peer closes, a read or write fails, or an unsupported opcode
  // arrives. It does not close `fd`; the destructor does, after joining this thread.
  void Serve(int fd) {
    int32_t next_id = 1;
    for (;;) {
      uint8_t hdr[16];
      if (!ReadFull(fd, hdr, 16)) break;
      int32_t len = Get32(hdr);
      int32_t req_id = Get32(hdr + 4);
      int32_t op = Get32(hdr + 12);
      // The length includes the 16 header bytes. Anything smaller would make the subtraction below
      // negative and turn into a huge vector size.
      if (len < 16 || len > 48000000) break;
      std::vector<uint8_t> body(static_cast<size_t>(len - 16));
      if (!ReadFull(fd, body.data(), body.size())) break;
      std::string out;
      if (op == 2004) {  // OP_QUERY: the handshake
        size_t p = 4;
        while (p < body.size() && body[p] != 0) ++p;
        std::string ns(reinterpret_cast<const char*>(body.data() + 4), p - 4);
        // Skips the NUL that ends the namespace and the two 32-bit fields, skip and return counts,
        // before the query document.
        p += 1 + 8;
        int32_t dlen = Get32(body.data() + p);
        Doc q = Doc::FromData(body.data() + p, static_cast<uint32_t>(dlen));
        Doc cmd = q;
        bson_iter_t inner;
        // Some drivers wrap the command in $query, and then only the inner document is run.
        if (bson_iter_init_find(&inner, &q.b, "$query")) cmd = SubDoc(&inner);
        // This older form names the database in its namespace, so it is copied to $db, where Run
        // looks for it: "admin.$cmd" gives "admin".
        BSON_APPEND_UTF8(&cmd.b, "$db", ns.substr(0, ns.find('.')).c_str());
        Doc reply = Run(&cmd.b);
        std::string payload;
        Put32(payload, 0);        // responseFlags
        payload.append(8, '\0');  // cursorID
        Put32(payload, 0);        // startingFrom
        Put32(payload, 1);        // numberReturned
        payload.append(reinterpret_cast<const char*>(bson_get_data(&reply.b)), reply.b.len);
        // A reply header holds the total length, this side's own id, the id of the request being
        // answered and the opcode. Drivers pair replies with requests by the third field.
        Put32(out, static_cast<int32_t>(16 + payload.size()));
        Put32(out, next_id++);
        Put32(out, req_id);
        Put32(out, 1);
        out += payload;
      } else if (op == 2013) {  // OP_MSG
        uint32_t flags = static_cast<uint32_t>(Get32(body.data()));
        // Flag bit 0 announces a 4-byte checksum at the end, which must not be parsed as a
        // section.
        size_t end = body.size() - ((flags & 1) ? 4 : 0);
        size_t p = 4;
        Doc cmd;
        std::vector<std::pair<std::string, std::vector<Doc>>> seqs;
        while (p < end) {
          uint8_t kind = body[p++];
          if (kind == 0) {
            int32_t dlen = Get32(body.data() + p);
            cmd = Doc::FromData(body.data() + p, static_cast<uint32_t>(dlen));
            p += static_cast<size_t>(dlen);
          } else {
            int32_t slen = Get32(body.data() + p);
            // The section size includes its own four bytes, so the end is measured from the start
            // of the size field.
            size_t send = p + static_cast<size_t>(slen);
            size_t q = p + 4;
            size_t z = q;
            while (z < send && body[z] != 0) ++z;
            std::string ident(reinterpret_cast<const char*>(body.data() + q), z - q);
            q = z + 1;
            std::vector<Doc> docs;
            while (q < send) {
              int32_t dlen = Get32(body.data() + q);
              docs.push_back(Doc::FromData(body.data() + q, static_cast<uint32_t>(dlen)));
              q += static_cast<size_t>(dlen);
            }
            seqs.emplace_back(ident, std::move(docs));
            p = send;
          }
        }
        // Sequences become array fields of the command, so Dispatch sees an insert's documents in
        // one form however they were sent. This waits until all sections are read, because a body
        // section replaces `cmd` entirely and would discard fields added earlier.
        for (auto& [ident, docs] : seqs) {
          bson_t arr;
          BSON_APPEND_ARRAY_BEGIN(&cmd.b, ident.c_str(), &arr);
          for (size_t i = 0; i < docs.size(); ++i) {
            std::string k = std::to_string(i);
            BSON_APPEND_DOCUMENT(&arr, k.c_str(), &docs[i].b);
          }
          bson_append_array_end(&cmd.b, &arr);
        }
        Doc reply = Run(&cmd.b);
        std::string payload;
        Put32(payload, 0);
        // A zero kind byte marks the single body section that carries the reply.
        payload += '\0';
        payload.append(reinterpret_cast<const char*>(bson_get_data(&reply.b)), reply.b.len);
        Put32(out, static_cast<int32_t>(16 + payload.size()));
        Put32(out, next_id++);
        Put32(out, req_id);
        Put32(out, 2013);
        out += payload;
      } else {
        break;
      }
      if (!WriteFull(fd, out)) break;
    }
  }

  // Accepts connections until `stop` is set, starting a thread for each one.
  void Accept() {
    while (!stop) {
      pollfd pfd{listen_fd, POLLIN, 0};
      // The 100 ms timeout lets the loop notice `stop` even when no client connects.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(conn_mu);
      // Checked again because `stop` may have been set while waiting in poll or accept; a
      // connection arriving that late gets no thread.
      if (stop) {
        ::close(fd);
        break;
      }
      // Descriptors stay listed after their connection ends and are closed only in the destructor,
      // so a number in this list cannot have been reused for another file.
      conn_fds.push_back(fd);
      conns.emplace_back([this, fd] { Serve(fd); });
    }
  }
};

MongoFake::MongoFake() : s_(std::make_unique<State>()) {
  s_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so several fakes can run side by side. getsockname
  // reads the chosen port back below.
  addr.sin_port = 0;
  if (::bind(s_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s_->listen_fd, 64) != 0) {
    throw std::runtime_error("mongo fake: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s_->port = ntohs(addr.sin_port);
  // Started last, once the socket is listening and the port is stored, because the thread uses the
  // state at once.
  s_->acceptor = std::thread([this] { s_->Accept(); });
}

MongoFake::~MongoFake() {
  s_->stop = true;
  // After this join no connection can be added, so the lists below are final and the listening
  // socket has no user left.
  s_->acceptor.join();
  ::close(s_->listen_fd);
  std::lock_guard lock(s_->conn_mu);
  // Shutting down wakes threads blocked in recv, without which the joins could wait forever.
  // Closing comes after the joins so that no thread uses a closed descriptor. Serve never takes
  // conn_mu, so holding it here cannot deadlock.
  for (int fd : s_->conn_fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : s_->conns) t.join();
  for (int fd : s_->conn_fds) ::close(fd);
}

// Needs no lock, because the port is written once before the threads start.
int MongoFake::port() const { return s_->port; }

std::string MongoFake::URI(std::string_view db) const {
  return "mongodb://127.0.0.1:" + std::to_string(s_->port) + "/" + std::string(db);
}

// Stores a document directly, adding an _id if needed. Unlike the insert command it checks for no
// duplicate _id and leaves the counters alone. Malformed JSON throws before the lock is taken.
void MongoFake::Insert(std::string_view db, std::string_view coll, std::string_view json_doc) {
  Doc d = Doc::FromJSON(json_doc);
  std::lock_guard lock(s_->mu);
  s_->Coll(std::string(db), std::string(coll)).docs.push_back(WithID(&d.b));
}

// An empty `view_on` creates an ordinary collection with its _id index; any other value only marks
// the entry as a view.
void MongoFake::Create(std::string_view db, std::string_view coll, std::string_view view_on) {
  std::lock_guard lock(s_->mu);
  if (view_on.empty()) {
    s_->Coll(std::string(db), std::string(coll));
  } else {
    s_->dbs[std::string(db)][std::string(coll)].view = true;
  }
}

// Returns how often a command arrived under exactly this name, or 0 if it never did.
int MongoFake::Count(std::string_view command) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->counts.find(command);
  return it == s_->counts.end() ? 0 : it->second;
}

// Returns one size per write list received, so an insert of 5 documents sent as 3 and 2 gives {3,
// 2}.
std::vector<int> MongoFake::ChunkSizes(std::string_view command) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->chunks.find(command);
  return it == s_->chunks.end() ? std::vector<int>{} : it->second;
}

// Returns the first match in insertion order as canonical extended JSON, which spells out number
// types, or "" when nothing matches.
std::string MongoFake::FindCanonical(std::string_view db, std::string_view coll,
                                     std::string_view filter_json) const {
  Doc f = Doc::FromJSON(filter_json);
  std::lock_guard lock(s_->mu);
  auto& c = s_->dbs[std::string(db)][std::string(coll)];
  for (auto& d : c.docs) {
    if (Matches(&d.b, &f.b)) {
      size_t n = 0;
      char* s = bson_as_canonical_extended_json(&d.b, &n);
      // The string is copied first because libbson allocated the buffer and it must be released
      // with bson_free.
      std::string out(s, n);
      bson_free(s);
      return out;
    }
  }
  return "";
}

}  // namespace vl::testing
