/*
 * Runs one MongoDB query text, either a command document or a shell-style
 * db.collection.method(args) call, and turns the answer into rows or a message. Execute strips
 * comments and one trailing semicolon, sends text that starts with a brace to the database as a
 * command, and has parseMongoCall split other text into collection, method and argument texts.
 * runMongoCall then picks the branch for the method name, reads the arguments into BSON and calls
 * the driver. Arguments stay text until that point, so a parse error can quote what was typed.
 * Driver errors are turned into messages by mongoError.
 */
#include "dbclient/adapter/mongo_shell.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/mongo_internal.h"
#include "dbclient/adapter/mongo_shell_syntax.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

constexpr std::string_view kBadFormat =
    "invalid mongo query format: use db.collection.method(args) or {command}";
// Holds a %q for the method name, so it has to go through Sprintf. The list must be kept in step
// with the branches of runMongoCall, whose last line reports it.
constexpr std::string_view kUnsupportedMethod =
    "unsupported method %q: supported are find, findOne, aggregate, distinct, insertOne, "
    "insertMany, updateOne, updateMany, replaceOne, deleteOne, deleteMany, drop, countDocuments "
    "and estimatedDocumentCount";

// Line breaks count as blanks here, so the opening bracket of a call may stand on the line after
// the method name.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool IsMethodStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsMethodChar(char c) { return IsMethodStart(c) || (c >= '0' && c <= '9') || c == '_'; }

// A reply document the client library always initialises, even on failure.
struct Reply {
  // Frees the document that Bson has just set up, because the library writes a fresh bson_t into
  // the reply without releasing an old one. An instance must therefore be handed to a driver call
  // before it goes out of scope, or the destructor would run on a bson_t that is no longer valid.
  Reply() { bson_destroy(doc.get()); }
  Bson doc;
};

// A missing key reads as 0, so messages can be built from a reply that leaves a counter out.
int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key)) return bson_iter_as_int64(&it);
  return 0;
}

std::string IDText(const bson_iter_t* it) { return safeTypeString(mongoValue(it)); }

Duration Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// Expects the text after the opening bracket, which is why depth starts at 1. For "{a: [1]}) x"
// the depth goes 2, 3, 2, 1 and the round bracket met at depth 1 ends the call, giving "{a: [1]}"
// and " x".
Result<std::pair<std::string, std::string>> scanToClosingParen(std::string_view text) {
  int depth = 1;
  // The character that opened the current string, or 0 outside strings. Brackets inside a string
  // are not counted, and a double quote does not end a string opened by a single one.
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 1) {
        return std::pair{std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
      }
      --depth;
    }
  }
  return Fail("unbalanced brackets in the query");
}

// Commas split only at depth 0 and outside strings: "{a: 1, b: 2}, {c: 'x,y'}" gives two pieces,
// not four. The pieces keep their own syntax, as parsing is left to the branch that needs them.
std::vector<std::string> splitTopLevelArgs(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  auto piece = [&](size_t end) {
    std::string_view p = TrimSpace(text.substr(start, end - start));
    if (!p.empty()) out.emplace_back(p);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      piece(i);
      start = i + 1;
    }
  }
  // The last piece has no comma behind it. For blank text this call adds nothing, so a call
  // without arguments yields an empty list.
  piece(text.size());
  return out;
}

// Walks the first line from right to left looking for a dot, a method name, optional blanks and an
// opening bracket. The loop stops at index 4, which leaves at least one character for the
// collection after "db.".
Result<mongoCall> parseMongoCall(std::string_view text) {
  if (!text.starts_with("db.")) return Fail(std::string(kBadFormat));
  // Without a line break find returns npos, and min turns that into the text size.
  size_t line_end = std::min(text.find('\n'), text.size());
  // The collection takes as much of the first line as the rest of the pattern allows, so the
  // last ".method(" wins and dotted names such as system.profile work.
  for (size_t dot = line_end; dot-- > 4;) {
    if (text[dot] != '.') continue;
    size_t m = dot + 1;
    if (m >= text.size() || !IsMethodStart(text[m])) continue;
    size_t e = m;
    while (e < text.size() && IsMethodChar(text[e])) ++e;
    size_t p = e;
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p >= text.size() || text[p] != '(') continue;
    mongoCall call;
    // In db.system.profile.find({}) the chosen dot is at index 17, so substr(3, 14) gives
    // system.profile.
    call.Collection = std::string(text.substr(3, dot - 3));
    call.Method = std::string(text.substr(m, e - m));
    auto scanned = scanToClosingParen(text.substr(p + 1));
    if (!scanned) return Fail(scanned.error());
    std::string_view after = TrimSpace(scanned->second);
    // Trailing text is refused rather than dropped: "db.a.find({}) x" fails and names x. A
    // trailing semicolon does not get this far, because Execute has removed it.
    if (!after.empty()) {
      return Fail(Sprintf("unexpected text after the closing bracket: %q", after));
    }
    call.Args = splitTopLevelArgs(scanned->first);
    return call;
  }
  return Fail(std::string(kBadFormat));
}

// Splitting into fields and joining them with one space puts a multi-line argument on a single
// line of an error message. Text over 60 bytes keeps its first 59 and gets an ellipsis.
std::string truncateArg(std::string_view arg) {
  std::string s = Join(Fields(arg), " ");
  if (s.size() > 60) s = s.substr(0, 59) + "…";
  return s;
}

// Adds the shortened argument to the parser's error, so that a call with several documents shows
// which one was bad.
Result<Bson> mongoDoc(std::string_view arg) {
  auto d = unmarshalMongoDoc(arg);
  if (!d) return Fail(Errorf("cannot parse %s as a document: %w", truncateArg(arg), d.error()));
  return d;
}

// Looks at the top-level keys, and a single plain field is enough to fail: {$set: {a: 1}, b: 2} is
// refused because of b.
Result<void> requireUpdateOperators(const bson_t* update) {
  bson_iter_t it;
  // An empty document would pass the loop below without a single check, so it is refused first.
  if (bson_count_keys(update) == 0 || !bson_iter_init(&it, update)) {
    return Fail("the update document is empty");
  }
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    if (!key.starts_with("$")) {
      return Fail(
          Sprintf("update documents use operators such as $set: %q is a plain field, so this "
                  "would replace the whole document - use replaceOne if that is what you mean",
                  key));
    }
  }
  return Ok();
}

namespace {

// Checks a lower bound only; optional arguments are looked at by the branches. Empty pieces are
// already gone, so deleteOne() counts as 0 arguments and stops here.
Result<void> requireArgs(const mongoCall& call, size_t n) {
  if (call.Args.size() < n) {
    return Fail(Sprintf("%s takes %d argument(s), got %d", call.Method, n, call.Args.size()));
  }
  return Ok();
}

// An absent argument becomes an empty document, which as a filter matches everything, while a
// malformed one is still an error. The reading methods use this for their optional filter;
// updates, replacements and deletes demand theirs through requireArgs.
Result<Bson> argAt(const mongoCall& call, size_t i) {
  if (i >= call.Args.size()) return Bson();
  return mongoDoc(call.Args[i]);
}

// Reads the cursor until it ends, the row limit is reached or the context is done. Columns are
// collected in the order first seen: if one document reports the keys a, b and the next a, c, the
// columns are a, b, c.
Result<QueryResult> mongoCursorResult(const QueryContext& ctx, mongoc_cursor_t* raw,
                                      std::string_view password) {
  MongoCursor cur(raw);
  int limit = RowLimit(ctx);
  QueryResult res;
  std::vector<std::string> cols;
  const bson_t* doc = nullptr;
  while (!ctx.Done()) {
    // A limit of 0 or less means no limit. With a limit of 100, rows 1 to 100 are stored and the
    // 101st is fetched only to set Truncated, never kept.
    if (limit > 0 && static_cast<int>(res.Rows.size()) >= limit) {
      // One more document means the limit cut the result.
      if (mongoc_cursor_next(cur.get(), &doc)) res.Truncated = true;
      break;
    }
    if (!mongoc_cursor_next(cur.get(), &doc)) break;
    std::vector<std::string> keys;
    res.Rows.push_back(mongoDocToRow(doc, &keys));
    for (auto& k : keys) {
      if (std::find(cols.begin(), cols.end(), k) == cols.end()) cols.push_back(k);
    }
  }
  // mongoc_cursor_next returns false at the end of the data and on an error alike, and the loop
  // also ends when the context is done. The rows count as a result only after this check.
  if (auto r = cur.Check(ctx, password); !r) return Fail(r.error());
  res.Columns = DedupeColumns(cols);
  res.Message = Sprintf("%d document(s)", res.Rows.size());
  if (res.Truncated) res.Message += Sprintf(" (stopped at the %d row limit)", limit);
  return res;
}

// An upsert that matched nothing reads "Matched 0, modified 0, upserted 1 (_id ...)". The last
// part is left out when nothing was upserted.
std::string UpdateMessage(const bson_t* reply) {
  std::string msg = Sprintf("Matched %d, modified %d", ReplyInt(reply, "matchedCount"),
                            ReplyInt(reply, "modifiedCount"));
  bson_iter_t id;
  bool has_id = bson_iter_init_find(&id, reply, "upsertedId");
  int64_t upserted = ReplyInt(reply, "upsertedCount");
  // An upserted id without a count still proves that one document was created.
  if (upserted == 0 && has_id) upserted = 1;
  if (upserted > 0) {
    msg += Sprintf(", upserted %d (_id %s)", upserted, has_id ? IDText(&id) : std::string());
  }
  return msg;
}

QueryResult CountResult(int64_t n) {
  QueryResult res;
  res.Columns = {"count"};
  Row row;
  row["count"] = n;
  res.Rows.push_back(std::move(row));
  return res;
}

}  // namespace

// The client is fetched before the text is looked at, so a connection error is reported ahead of a
// syntax error. Timing covers everything from there to the finished result and is set on success
// only.
Result<QueryResult> MongoAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  auto start = std::chrono::steady_clock::now();
  auto c = client();
  if (!c) return Fail(c.error());
  // The view t below points into this string, so it must stay alive and unchanged until the call
  // has been parsed.
  std::string text = stripQueryComments(query, "//", true, "", false);
  std::string_view t = TrimSpace(text);
  if (t.ends_with(";")) t = TrimSpace(t.substr(0, t.size() - 1));
  if (t.empty()) return Fail("empty query");

  if (t.starts_with("{")) {
    auto cmd = unmarshalMongoDoc(t);
    if (!cmd) return Fail(Errorf("invalid command document: %w", cmd.error()));
    mongoc_database_t* db = mongoc_client_get_database(c->get(), dbName_.c_str());
    Reply reply;
    bson_error_t err;
    Bson opts = mongoCallOptions(ctx);
    bool ok = mongoc_database_command_with_opts(db, cmd->get(), nullptr, opts.get(),
                                                reply.doc.get(), &err);
    // The handle is released before ok is tested, so both outcomes free it; reply and err already
    // hold what is needed.
    mongoc_database_destroy(db);
    if (!ok) return Fail(mongoError(err, password_));
    QueryResult res;
    std::vector<std::string> keys;
    // A command answers with one document, so the result has exactly one row.
    res.Rows.push_back(mongoDocToRow(reply.doc.get(), &keys));
    res.Columns = DedupeColumns(keys);
    res.Timing = Since(start);
    return res;
  }

  auto call = parseMongoCall(t);
  if (!call) return Fail(call.error());
  // Declared after the client and therefore destroyed before it, the order libmongoc requires.
  auto coll = mongoCollection(c->get(), dbName_, call->Collection);
  if (!coll) return Fail(coll.error());
  auto res = runMongoCall(ctx, coll->get(), *call);
  if (!res) return res;
  res->Timing = Since(start);
  return res;
}

// Method names are compared exactly, case included. Each branch checks and parses its arguments
// before the driver call, so a malformed argument changes nothing on the server.
Result<QueryResult> MongoAdapter::runMongoCall(const QueryContext& ctx, mongoc_collection_t* coll,
                                               const mongoCall& call) {
  const std::string& m = call.Method;
  bson_error_t err;
  // Reads err through a reference, so it may be called only after a driver function has failed and
  // filled it in.
  auto fail = [&]() { return Fail(mongoError(err, password_)); };

  if (m == "find") {
    auto filter = argAt(call, 0);
    if (!filter) return Fail(filter.error());
    Bson opts = mongoCallOptions(ctx);
    if (call.Args.size() > 1) {
      auto proj = mongoDoc(call.Args[1]);
      if (!proj) return Fail(proj.error());
      BSON_APPEND_DOCUMENT(opts.get(), "projection", proj->get());
    }
    int limit = RowLimit(ctx);
    // Asks for one document more than will be shown, which is how mongoCursorResult can tell a cut
    // result from one that just fits. The limit is widened to 64 bits before 1 is added, so the
    // largest int does not overflow.
    if (limit > 0) BSON_APPEND_INT64(opts.get(), "limit", static_cast<int64_t>(limit) + 1);
    return mongoCursorResult(
        ctx, mongoc_collection_find_with_opts(coll, filter->get(), opts.get(), nullptr), password_);
  }
  if (m == "findOne") {
    auto filter = argAt(call, 0);
    if (!filter) return Fail(filter.error());
    Bson opts = mongoCallOptions(ctx);
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    MongoCursor cur(mongoc_collection_find_with_opts(coll, filter->get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    QueryResult res;
    if (mongoc_cursor_next(cur.get(), &doc)) {
      std::vector<std::string> keys;
      res.Rows.push_back(mongoDocToRow(doc, &keys));
      res.Columns = DedupeColumns(keys);
    }
    // No document and a failed read look the same to the code above, so errors are sorted out
    // before "No document found" is set.
    if (auto r = cur.Check(ctx, password_); !r) return Fail(r.error());
    if (res.Rows.empty()) res.Message = "No document found";
    return res;
  }
  if (m == "aggregate") {
    if (auto r = requireArgs(call, 1); !r) return Fail(r.error());
    auto holder = unmarshalMongoArg(call.Args[0], MongoArgKind::kArray);
    if (!holder) return Fail(Errorf("cannot parse the pipeline: %w", holder.error()));
    Bson stages = holderValue(*holder);
    bson_iter_t it;
    // Stages are checked here so that a pipeline like [1] fails with a clear message before
    // anything is sent. An empty pipeline passes.
    if (bson_iter_init(&it, stages.get())) {
      while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
          return Fail(Errorf("cannot parse the pipeline: %w", Error("a stage is not a document")));
        }
      }
    }
    Bson pipeline;
    bson_append_array(pipeline.get(), "pipeline", -1, stages.get());
    Bson opts = mongoCallOptions(ctx);
    // No limit is added to the pipeline; the row limit takes effect while the cursor is read.
    return mongoCursorResult(
        ctx,
        mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline.get(), opts.get(), nullptr),
        password_);
  }
  if (m == "distinct") {
    if (auto r = requireArgs(call, 1); !r) return Fail(r.error());
    // The field name must be a quoted string, since an unquoted word is not a value to the parser.
    auto field = unmarshalMongoText(call.Args[0]);
    if (!field) {
      return Fail(
          Errorf("the first argument to distinct is a field name in quotes: %w", field.error()));
    }
    auto filter = argAt(call, 1);
    if (!filter) return Fail(filter.error());
    Bson cmd;
    // The command name has to be the first key, because the server takes the first key of a
    // command document as the command.
    BSON_APPEND_UTF8(cmd.get(), "distinct", mongoc_collection_get_name(coll));
    BSON_APPEND_UTF8(cmd.get(), "key", field->c_str());
    BSON_APPEND_DOCUMENT(cmd.get(), "query", filter->get());
    Bson opts = mongoCallOptions(ctx);
    Reply reply;
    if (!mongoc_collection_read_command_with_opts(coll, cmd.get(), nullptr, opts.get(),
                                                  reply.doc.get(), &err)) {
      return fail();
    }
    QueryResult res;
    res.Columns = {*field};
    bson_iter_t it, vals;
    if (bson_iter_init_find(&it, reply.doc.get(), "values") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &vals)) {
      while (bson_iter_next(&vals)) {
        Row row;
        // Each value gets a row of its own under the field's name, whatever its type.
        row[*field] = mongoValue(&vals);
        res.Rows.push_back(std::move(row));
      }
    }
    return res;
  }
  if (m == "insertOne") {
    if (auto r = requireArgs(call, 1); !r) return Fail(r.error());
    auto doc = mongoDoc(call.Args[0]);
    if (!doc) return Fail(doc.error());
    // The id is assigned here, as drivers do, so that the answer can name it.
    Bson full;
    bson_iter_t id;
    if (!bson_iter_init_find(&id, doc->get(), "_id")) {
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(full.get(), "_id", &oid);
      // The generated id goes in first and the typed fields follow it, so _id leads the document.
      bson_concat(full.get(), doc->get());
    } else {
      full = *doc;
    }
    Reply reply;
    if (!mongoc_collection_insert_one(coll, full.get(), nullptr, reply.doc.get(), &err)) {
      return fail();
    }
    // Searched again in full, because the earlier iterator found nothing or points into doc rather
    // than into the document that was sent.
    bson_iter_init_find(&id, full.get(), "_id");
    QueryResult res;
    res.Message = Sprintf("Inserted 1 document (_id %s)", IDText(&id));
    return res;
  }
  if (m == "insertMany") {
    if (auto r = requireArgs(call, 1); !r) return Fail(r.error());
    auto holder = unmarshalMongoArg(call.Args[0], MongoArgKind::kArray);
    if (!holder) {
      return Fail(Errorf("cannot parse %s as an array of documents: %w", truncateArg(call.Args[0]),
                         holder.error()));
    }
    Bson arr = holderValue(*holder);
    std::vector<Bson> docs;
    bson_iter_t it;
    int n = 0;
    if (bson_iter_init(&it, arr.get())) {
      while (bson_iter_next(&it)) {
        // Counted from 1 for the message: in [{a: 1}, 5] the error names element 2.
        ++n;
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
          return Fail(
              Errorf("element %d is not a document: %w", n,
                     Error(Sprintf("the value is of type %s", bsonTypeName(bson_iter_type(&it))))));
        }
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        bson_t view;
        bson_init_static(&view, data, len);
        Bson d;
        // bson_copy_to expects an uninitialised target, so the fresh document is freed first. The
        // view only borrows bytes from arr, and the copy makes each entry independent of it.
        bson_destroy(d.get());
        bson_copy_to(&view, d.get());
        docs.push_back(std::move(d));
      }
    }
    // A plain array: bson_t's alignment attribute does not survive as a template argument.
    auto ptrs = std::make_unique<const bson_t*[]>(docs.size() + 1);
    // Pointers are taken only once docs is complete, since a growing vector may move its elements.
    // docs must outlive the insert.
    for (size_t i = 0; i < docs.size(); ++i) ptrs[i] = docs[i].get();
    Reply reply;
    if (!mongoc_collection_insert_many(coll, ptrs.get(), docs.size(), nullptr, reply.doc.get(),
                                       &err)) {
      // The insert is ordered, so documents before the failing one are stored. If the third of
      // five is rejected, the message says 2 were inserted.
      return Fail(Errorf("inserted %d document(s) before failing: %w",
                         ReplyInt(reply.doc.get(), "insertedCount"), mongoError(err, password_)));
    }
    QueryResult res;
    res.Message = Sprintf("Inserted %d document(s)", ReplyInt(reply.doc.get(), "insertedCount"));
    return res;
  }
  if (m == "updateOne" || m == "updateMany") {
    if (auto r = requireArgs(call, 2); !r) return Fail(r.error());
    auto filter = mongoDoc(call.Args[0]);
    if (!filter) return Fail(filter.error());
    auto update = mongoDoc(call.Args[1]);
    if (!update) return Fail(update.error());
    bool upsert = false;
    if (call.Args.size() > 2) {
      auto o = mongoDoc(call.Args[2]);
      if (!o) return Fail(o.error());
      bson_iter_t it;
      // Only a boolean is taken as upsert; with a value of another type it stays false.
      if (bson_iter_init_find(&it, o->get(), "upsert") && BSON_ITER_HOLDS_BOOL(&it)) {
        upsert = bson_iter_bool(&it);
      }
    }
    // Runs before the driver call, so plain fields get the message that points to replaceOne.
    if (auto r = requireUpdateOperators(update->get()); !r) return Fail(r.error());
    Bson opts;
    BSON_APPEND_BOOL(opts.get(), "upsert", upsert);
    Reply reply;
    bool ok = m == "updateOne" ? mongoc_collection_update_one(coll, filter->get(), update->get(),
                                                              opts.get(), reply.doc.get(), &err)
                               : mongoc_collection_update_many(coll, filter->get(), update->get(),
                                                               opts.get(), reply.doc.get(), &err);
    if (!ok) return fail();
    QueryResult res;
    res.Message = UpdateMessage(reply.doc.get());
    return res;
  }
  if (m == "replaceOne") {
    if (auto r = requireArgs(call, 2); !r) return Fail(r.error());
    auto filter = mongoDoc(call.Args[0]);
    if (!filter) return Fail(filter.error());
    auto repl = mongoDoc(call.Args[1]);
    if (!repl) return Fail(repl.error());
    Reply reply;
    if (!mongoc_collection_replace_one(coll, filter->get(), repl->get(), nullptr, reply.doc.get(),
                                       &err)) {
      return fail();
    }
    QueryResult res;
    res.Message = UpdateMessage(reply.doc.get());
    return res;
  }
  // A missing filter is stopped by requireArgs. The test below compares the typed text, so even "{
  // }" is refused although it parses to the same empty document.
  if (m == "deleteOne" || m == "deleteMany") {
    if (auto r = requireArgs(call, 1); !r) return Fail(r.error());
    auto filter = mongoDoc(call.Args[0]);
    if (!filter) return Fail(filter.error());
    // An empty filter deletes everything, so it must be written exactly as {}.
    if (filter->empty() && TrimSpace(call.Args[0]) != "{}") {
      return Fail(Sprintf("%s needs a filter; pass {} explicitly to match every document", m));
    }
    Reply reply;
    bool ok =
        m == "deleteOne"
            ? mongoc_collection_delete_one(coll, filter->get(), nullptr, reply.doc.get(), &err)
            : mongoc_collection_delete_many(coll, filter->get(), nullptr, reply.doc.get(), &err);
    if (!ok) return fail();
    QueryResult res;
    res.Message = Sprintf("Deleted %d document(s)", ReplyInt(reply.doc.get(), "deletedCount"));
    return res;
  }
  if (m == "drop") {
    if (!mongoc_collection_drop_with_opts(coll, nullptr, &err)) return fail();
    QueryResult res;
    res.Message = Sprintf("Dropped collection %q", call.Collection);
    return res;
  }
  if (m == "countDocuments") {
    auto filter = argAt(call, 0);
    if (!filter) return Fail(filter.error());
    Bson opts = mongoCallOptions(ctx);
    int64_t n =
        mongoc_collection_count_documents(coll, filter->get(), opts.get(), nullptr, nullptr, &err);
    // The driver reports failure as a negative count, so 0 is a valid answer.
    if (n < 0) return fail();
    return CountResult(n);
  }
  // Takes no filter, because the server answers from collection metadata instead of counting
  // matches.
  if (m == "estimatedDocumentCount") {
    Bson opts = mongoCallOptions(ctx);
    int64_t n =
        mongoc_collection_estimated_document_count(coll, opts.get(), nullptr, nullptr, &err);
    if (n < 0) return fail();
    return CountResult(n);
  }
  return Fail(Sprintf(kUnsupportedMethod, m));
}

}  // namespace vl::dbclient::adapter
