/*
 * Connects the database client to MongoDB through libmongoc and turns BSON values into row values
 * and texts. Connect parses the URL, builds a client pool and remembers the database name and
 * password. Ping, the listings and UseDatabase then borrow a client through client(), run one
 * driver call and report failures through mongoError, which masks the password. mongoValue
 * converts elements recursively and mongoDocToRow applies it to a whole document. A static
 * initialiser at the end registers the engine, so it becomes available without an explicit call.
 */
#include "dbclient/adapter/mongo.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "dbclient/adapter/dsn.h"
#include "dbclient/adapter/mongo_internal.h"
#include "dbclient/adapter/mongo_shell_syntax.h"
#include "dbclient/adapter/registry.h"

namespace vl::dbclient::adapter {

namespace {

constexpr std::string_view kClientClosed = "client is closed";

// The driver makes its performance counters as it loads (or in mongoc_init, in a build without
// automatic start), in a shared memory file named after the process. A process that ends without
// the driver's clean-up (killed, crashed) leaves that file in /dev/shm for good, and a later
// process with the same pid then cannot make its own and says so on stderr. The counters stay
// mapped in this process; only their name goes.
bool DropCounterFile() {
  // For pid 4321 the name is "/mongoc-4321". The result of the unlink is ignored, because the file
  // may not exist or may already be gone.
  const std::string name = "/mongoc-" + std::to_string(::getpid());
  ::shm_unlink(name.c_str());
  // The constant result lets the call stand in the && chain that initialises kMongoRegistered.
  return true;
}

// Runs from every adapter's constructor, hence the once flag: the driver must be initialised one
// time, before other use.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    DropCounterFile();
    // The library's own log lines go to stderr and may quote connection strings; errors reach
    // the caller as values instead.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

// The decoded path of a mongodb:// URL without its leading "/", or "" when it has none.
std::string URLDatabase(std::string_view conn) {
  size_t scheme = conn.find("://");
  std::string_view rest = scheme == std::string_view::npos ? conn : conn.substr(scheme + 3);
  size_t q = rest.find_first_of("?#");
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  return PercentDecode(rest.substr(slash + 1));
}

// The password of the URL's user information, decoded, or "".
std::string URLPassword(std::string_view conn) {
  size_t scheme = conn.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = conn.substr(scheme + 3);
  size_t at = rest.rfind('@', rest.find_first_of("/?#") == std::string_view::npos
                                  ? std::string_view::npos
                                  : rest.find_first_of("/?#"));
  if (at == std::string_view::npos) return "";
  std::string_view info = rest.substr(0, at);
  // Splitting at the first colon keeps further colons in the password.
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(info.substr(colon + 1));
}

}  // namespace

// The driver may quote the password as the URL has it or decoded, so both forms are masked:
// "p%40x" and "p@x". With an empty password the message passes unchanged.
Error mongoError(const bson_error_t& e, std::string_view password) {
  std::string msg = e.message;
  if (password.size() >= 1) {
    msg = MaskSecret(msg, password, kMask);
    std::string decoded = PercentDecode(password);
    if (!decoded.empty()) msg = MaskSecret(msg, decoded, kMask);
  }
  return Error(msg);
}

// ---- value forms ----

std::string mongoObjectIDText(const bson_oid_t* oid) {
  // An object id has 12 bytes, so 24 hex digits plus the terminating NUL that the driver writes.
  char hex[25];
  bson_oid_to_string(oid, hex);
  return Sprintf("ObjectID(\"%s\")", std::string_view(hex, 24));
}

namespace {

// Expects the iterator to stand on a document or an array; bytes that do not form a document give
// an empty one.
Bson SubDocument(const bson_iter_t* it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_iter_document(it, &len, &data);
  } else {
    bson_iter_array(it, &len, &data);
  }
  Bson out;
  bson_t view;
  if (data && bson_init_static(&view, data, len)) {
    // The view only borrows the iterator's bytes, so they are copied. bson_copy_to treats its
    // target as uninitialised, so the document made by the constructor is destroyed first.
    bson_destroy(out.get());
    bson_copy_to(&view, out.get());
  }
  return out;
}

std::string RelaxedJSON(const bson_t* doc) {
  size_t n = 0;
  char* s = bson_as_relaxed_extended_json(doc, &n);
  // The driver allocates the text and returns null when it cannot convert the document; it is
  // copied before it is freed.
  std::string out = s ? std::string(s, n) : "";
  bson_free(s);
  return out;
}

}  // namespace

// The iterator must already stand on an element. Documents and arrays recurse into maps and lists;
// BSON types without a plain counterpart become small maps or JSON-like texts.
Value mongoValue(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = nullptr;
      if (BSON_ITER_HOLDS_UTF8(it)) {
        s = bson_iter_utf8(it, &len);
      } else if (BSON_ITER_HOLDS_CODE(it)) {
        s = bson_iter_code(it, &len);
      } else {
        s = bson_iter_symbol(it, &len);
      }
      // The length comes from the driver, so a text with a NUL byte inside is kept whole.
      return std::string(s ? s : "", len);
    }
    case BSON_TYPE_DOCUMENT: {
      Bson sub = SubDocument(it);
      ValueMap m;
      bson_iter_t c;
      if (bson_iter_init(&c, sub.get())) {
        while (bson_iter_next(&c)) m[bson_iter_key(&c)] = mongoValue(&c);
      }
      return m;
    }
    // BSON stores an array as a document with the keys "0", "1" and so on; the keys are dropped
    // and the stored order gives the list.
    case BSON_TYPE_ARRAY: {
      Bson sub = SubDocument(it);
      ValueList l;
      bson_iter_t c;
      if (bson_iter_init(&c, sub.get())) {
        while (bson_iter_next(&c)) l.push_back(mongoValue(&c));
      }
      return l;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t st;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &st, &len, &data);
      // The two bytes "hi" with subtype 0 become Subtype 0 and Data "aGk=".
      ValueMap m;
      m["Subtype"] = static_cast<int64_t>(st);
      m["Data"] = Base64Encode(std::string_view(reinterpret_cast<const char*>(data), len));
      return m;
    }
    // These carry no data. The empty map keeps them apart from a stored null.
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
      return ValueMap{};
    case BSON_TYPE_OID:
      return mongoObjectIDText(bson_iter_oid(it));
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    // Yields the raw count of milliseconds since the Unix epoch as an integer, not a time value:
    // one second past the epoch is 1000.
    case BSON_TYPE_DATE_TIME:
      return bson_iter_date_time(it);
    case BSON_TYPE_NULL:
      return nullptr;
    // The result is a text, not a map: /^a/i becomes {"pattern": "^a", "options": "i"}.
    case BSON_TYPE_REGEX: {
      const char* opts = nullptr;
      const char* pat = bson_iter_regex(it, &opts);
      return "{\"pattern\": " + jsonQuote(pat ? pat : "") +
             ", \"options\": " + jsonQuote(opts ? opts : "") + "}";
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &coll, &oid);
      return "{\"db\": " + jsonQuote(std::string_view(coll ? coll : "", len)) +
             ", \"pointer\": " + jsonQuote(mongoObjectIDText(oid)) + "}";
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, slen = 0;
      const uint8_t* sdata = nullptr;
      const char* code = bson_iter_codewscope(it, &len, &slen, &sdata);
      bson_t scope;
      std::string scope_text = "{}";
      // The scope is only viewed in place and printed at once, so it needs no copy. If its bytes
      // cannot be read as a document, the scope stays "{}".
      if (sdata && bson_init_static(&scope, sdata, slen)) scope_text = RelaxedJSON(&scope);
      return "{\"code\": " + jsonQuote(std::string_view(code ? code : "", len)) +
             ", \"scope\": " + scope_text + "}";
    }
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      ValueMap m;
      m["T"] = t;
      m["I"] = i;
      return m;
    }
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    // Kept as text with its type name, because a decimal128 has up to 34 significant digits and a
    // double would round it.
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(it, &d);
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, buf);
      return TypedText{"decimal", buf};
    }
    default:
      return nullptr;
  }
}

Row mongoDocToRow(const bson_t* doc, std::vector<std::string>* keys) {
  Row row;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return row;
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    // The test must come before the assignment below, which would make every key look already
    // seen. `keys` may be null when the order is not wanted.
    if (keys && !row.contains(key)) keys->push_back(key);
    row[key] = mongoValue(&it);
  }
  return row;
}

namespace {

// Appends to `out`, so nested values build one string. Elements are separated by spaces and texts
// are not quoted: a list of 1, null and "x" prints as "[1 <nil> x]", and a map as "map[a:1 b:2]".
// The form is for reading, not for parsing back.
void PrintValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      break;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      break;
    case Value::Kind::kUint:
      out += std::to_string(v.as_uint());
      break;
    case Value::Kind::kDouble:
      out += FormatFloatShortest(v.as_double());
      break;
    case Value::Kind::kText:
      out += v.as_text();
      break;
    case Value::Kind::kBytes:
      out += v.as_bytes().data;
      break;
    case Value::Kind::kTime:
      out += FormatTimeValue(v.as_time());
      break;
    case Value::Kind::kDuration:
      out += FormatDuration(v.as_duration());
      break;
    case Value::Kind::kRawJSON:
      out += v.as_raw_json().text;
      break;
    case Value::Kind::kJSONNumber:
      out += v.as_json_number().text;
      break;
    case Value::Kind::kTyped:
      out += v.as_typed().text;
      break;
    case Value::Kind::kList: {
      out += "[";
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += " ";
        first = false;
        PrintValue(out, e);
      }
      out += "]";
      break;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += " ";
        first = false;
        out += k + ":";
        PrintValue(out, e);
      }
      out += "]";
      break;
    }
  }
}

}  // namespace

std::string safeTypeString(const Value& v) {
  // Only a null at the top gives an empty text; one inside a list or map is printed by PrintValue
  // as "<nil>".
  if (v.is_null()) return "";
  if (v.kind() == Value::Kind::kText) return v.as_text();
  std::string out;
  PrintValue(out, v);
  return out;
}

Result<void> validateMongoCollectionName(std::string_view name) {
  if (name.empty()) return Fail("collection name is empty");
  // libmongoc takes names as NUL-terminated strings, so "a\0b" would silently address the
  // collection "a".
  if (name.find('\0') != std::string_view::npos) {
    return Fail(Sprintf("invalid collection name %q", name));
  }
  return Ok();
}

// ---- the adapter ----

MongoAdapter::Lease::~Lease() {
  // A moved-from lease holds null, so each client goes back once. The pool must still exist here,
  // so no lease may outlive it.
  if (c_) mongoc_client_pool_push(pool_, c_);
}

MongoAdapter::MongoAdapter() { InitDriver(); }

MongoAdapter::~MongoAdapter() {
  if (pool_) mongoc_client_pool_destroy(pool_);
}

Result<MongoAdapter::Lease> MongoAdapter::client() const {
  // Checked before the pool, because Close also clears pool_ and a closed adapter would otherwise
  // report "not connected".
  if (closed_) return Fail(std::string(kClientClosed));
  if (!pool_) return Fail(std::string(kNotConnected));
  // The pop waits while all of the pool's clients are out, so a lease should be held no longer
  // than its call.
  return Lease(pool_, mongoc_client_pool_pop(pool_));
}

// Sends no command, so a server that cannot be reached shows up only at the first call, such as
// Ping. The members change only after the new pool exists: when Connect fails, an earlier
// connection stays usable with its own database and password.
Result<void> MongoAdapter::Connect(const QueryContext&, std::string_view conn) {
  std::string text(conn);
  std::string password = URLPassword(text);
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &err);
  if (!uri) return Fail(mongoError(err, password));
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  // The pool keeps its own copy of the URI, so this one can go whether or not the pool was made.
  mongoc_uri_destroy(uri);
  if (!pool) return Fail("cannot create the MongoDB client from the connection string");
  // Version 2 gives server errors a domain of their own, so their codes cannot be confused with
  // the driver's. It has to be set before the first client is popped.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  if (pool_) mongoc_client_pool_destroy(pool_);
  pool_ = pool;
  closed_ = false;
  password_ = password;
  dbName_ = URLDatabase(text);
  // Commands need a database to run on, and MongoDB's "admin" is present on a server by default.
  if (dbName_.empty()) dbName_ = "admin";
  return Ok();
}

Result<void> MongoAdapter::Close() {
  if (pool_) {
    mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
    // Set only when there was a pool, so closing an adapter that never connected leaves its error
    // at "not connected". Closing twice does nothing more, and a later Connect clears the flag.
    closed_ = true;
  }
  return Ok();
}

Result<void> MongoAdapter::Ping(const QueryContext&) {
  auto c = client();
  if (!c) return Fail(c.error());
  Bson cmd;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  Bson reply;
  bson_error_t err;
  // The driver initialises the reply itself, on failure too, so the constructor's document is
  // released first; the destructor then frees the driver's.
  bson_destroy(reply.get());
  bool ok = mongoc_client_command_simple(c->get(), dbName_.c_str(), cmd.get(), nullptr, reply.get(),
                                         &err);
  if (!ok) return Fail(mongoError(err, password_));
  return Ok();
}

namespace {

// Takes ownership of a null-terminated array from the driver, copies the names and frees the
// strings together with the array.
std::vector<std::string> TakeNames(char** names) {
  std::vector<std::string> out;
  for (char** p = names; p && *p; ++p) out.emplace_back(*p);
  bson_strfreev(names);
  return out;
}

}  // namespace

Result<std::vector<std::string>> MongoAdapter::Databases(const QueryContext&) {
  auto c = client();
  if (!c) return Fail(c.error());
  bson_error_t err;
  char** names = mongoc_client_get_database_names_with_opts(c->get(), nullptr, &err);
  // Null means failure; a list without names is a valid array holding only its terminator.
  if (!names) return Fail(mongoError(err, password_));
  return TakeNames(names);
}

Result<std::vector<std::string>> MongoAdapter::Tables(const QueryContext&) {
  auto c = client();
  if (!c) return Fail(c.error());
  mongoc_database_t* db = mongoc_client_get_database(c->get(), dbName_.c_str());
  bson_error_t err;
  char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &err);
  // The names do not depend on the handle, so it is released before the check and neither path
  // leaks it.
  mongoc_database_destroy(db);
  if (!names) return Fail(mongoError(err, password_));
  return TakeNames(names);
}

Result<void> MongoAdapter::UseDatabase(const QueryContext&, std::string_view name) {
  // The state is tested before the name, so that a closed adapter does not answer Ok for the
  // database it last used.
  if (closed_) return Fail(std::string(kClientClosed));
  if (!pool_) return Fail(std::string(kNotConnected));
  // Trimming serves only this test; a name with spaces around it is passed on as given.
  if (TrimSpace(name).empty()) return Fail("database name is empty");
  if (name == dbName_) return Ok();
  auto c = client();
  if (!c) return Fail(c.error());
  Bson cmd;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  Bson reply;
  bson_destroy(reply.get());
  bson_error_t err;
  std::string db(name);
  // The ping shows that the server accepts commands on this database, not that the database
  // exists, since MongoDB creates one at its first write. dbName_ changes only afterwards, so a
  // refused switch keeps the current one.
  if (!mongoc_client_command_simple(c->get(), db.c_str(), cmd.get(), nullptr, reply.get(), &err)) {
    return Fail(Errorf("cannot use database %q: %w", name, mongoError(err, password_)));
  }
  dbName_ = db;
  return Ok();
}

namespace {

CatalogEntry MongoCatalogEntry() {
  CatalogEntry e;
  e.Name = "mongo";
  e.Label = "MongoDB";
  e.Schemes = {"mongodb", "mongodb+srv"};
  e.Example = "mongodb://localhost:27017/mydb";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "27017", false},
              {"user", "User", "text", "", false},
              {"password", "Password", "password", "", false},
              {"database", "Database", "text", "", false}};
  return e;
}

}  // namespace

// A const at namespace scope is private to its source file by default; this declaration gives it
// external linkage.
extern const bool kMongoRegistered;
// Runs during static initialisation. The factory only creates an adapter; the pool waits for
// Connect. DropCounterFile comes last and runs only if both registrations returned true.
const bool kMongoRegistered = Register("mongo", [] { return std::make_unique<MongoAdapter>(); }) &&
                              RegisterCatalog(MongoCatalogEntry()) && DropCounterFile();

}  // namespace vl::dbclient::adapter
