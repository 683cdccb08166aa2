// Grid edits on MongoDB: one document per edit, with grid values (plain JSON) turned into BSON
// and, in updates, into the type the field already has in the stored document.
#include <mongoc/mongoc.h>

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/adapter_json.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/mongo_internal.h"
#include "dbclient/adapter/mongo_shell_syntax.h"
#include "dbclient/adapter/row_edit.h"

namespace vl::dbclient::adapter {

namespace {

// HexDigit returns a negative number for a character that is no hex digit, so both letter cases
// pass if it takes them. The fixed length matters as much as the digits: bson_oid_init_from_string
// reads exactly 24 of them without reporting an error.
bool IsHex24(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

// The 24 digits of ObjectID("..."), the form object ids take in result rows.
std::optional<std::string_view> RowFormObjectID(std::string_view s) {
  constexpr std::string_view kOpen = "ObjectID(\"";
  // The opening part has 10 characters, so only a text of 10 + 24 + 2 = 36 can match. Checking the
  // size first keeps the substr below within bounds and rules out text around the form.
  if (s.size() != kOpen.size() + 24 + 2 || !s.starts_with(kOpen) || !s.ends_with("\")")) {
    return std::nullopt;
  }
  std::string_view hex = s.substr(kOpen.size(), 24);
  if (!IsHex24(hex)) return std::nullopt;
  // The view points into the caller's string, so it must be used before that string goes away.
  return hex;
}

bool IsNumber(const Value& v) {
  auto k = v.kind();
  return k == Value::Kind::kInt || k == Value::Kind::kUint || k == Value::Kind::kDouble ||
         k == Value::Kind::kJSONNumber;
}

// Call it only after IsNumber has said yes: every kind but the three named here is read as a JSON
// number.
double NumberOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.as_int());
    case Value::Kind::kUint:
      return static_cast<double>(v.as_uint());
    case Value::Kind::kDouble:
      return v.as_double();
    default:
      return std::strtod(v.as_json_number().text.c_str(), nullptr);
  }
}

// Plain JSON of a grid value, for the Extended JSON reader: NaN and the infinities as null,
// other values that JSON has no form for as the text the grid shows.
void WriteJSON(std::string& out, const Value& v) {
  (void)WriteValueJSON(out, v, [](std::string& o, const Value& leaf) -> Result<void> {
    if (leaf.kind() == Value::Kind::kDouble) {
      o += "null";
    } else {
      o += jsonQuote(safeTypeString(leaf));
    }
    // No leaf is refused here, and WriteJSON drops the result of WriteValueJSON, so its callers
    // get no error from it.
    return Ok();
  });
}

// Declared ahead because AppendEditValue and AppendEditDoc call each other for nested documents.
Result<void> AppendEditValue(bson_t* out, const std::string& key, std::string_view field,
                             const Value& v);

Result<void> AppendEditDoc(bson_t* out, const ValueMap& m) {
  for (const auto& [name, v] : m) {
    if (auto r = AppendEditValue(out, name, name, v); !r) {
      // Each level adds its own prefix, so a bad value at b inside a reads: field "a": field "b":
      // and then the cause.
      return Fail(Errorf("field %q: %w", name, r.error()));
    }
  }
  return Ok();
}

// The key is what gets written, while field is the name that decides how text is read. They differ
// only inside lists, where the key is the index "0", "1" and so on but field stays the name of the
// list. Thus bare ids in a list under _id still become object ids.
Result<void> AppendEditValue(bson_t* out, const std::string& key, std::string_view field,
                             const Value& v) {
  const char* k = key.c_str();
  switch (v.kind()) {
    case Value::Kind::kNull:
      BSON_APPEND_NULL(out, k);
      return Ok();
    case Value::Kind::kBool:
      BSON_APPEND_BOOL(out, k, v.as_bool());
      return Ok();
    case Value::Kind::kText: {
      const std::string& s = v.as_text();
      std::optional<std::string_view> hex = RowFormObjectID(s);
      // The ObjectID("...") form converts in any field, but bare 24 digits only where the field is
      // _id. Elsewhere they may be ordinary text and must stay a string. A nested document passes
      // its own names down, so an _id inside it counts as well.
      if (!hex && field == "_id" && IsHex24(s)) hex = s;
      if (hex) {
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, std::string(*hex).c_str());
        BSON_APPEND_OID(out, k, &oid);
      } else {
        // The length is passed explicitly, so text with a zero byte inside is not cut short there.
        bson_append_utf8(out, k, -1, s.data(), static_cast<int>(s.size()));
      }
      return Ok();
    }
    case Value::Kind::kList: {
      bson_t arr;
      BSON_APPEND_ARRAY_BEGIN(out, k, &arr);
      int i = 0;
      for (const auto& e : v.as_list()) {
        if (auto r = AppendEditValue(&arr, std::to_string(i++), field, e); !r) {
          // The array is closed on the failing path too, because libbson allows no other use of
          // the parent while a child is open.
          bson_append_array_end(out, &arr);
          return r;
        }
      }
      bson_append_array_end(out, &arr);
      return Ok();
    }
    case Value::Kind::kMap: {
      const ValueMap& m = v.as_map();
      // A map counts as a typed value only if it has keys and they all start with "$". An empty
      // map is written as an empty document, and one that mixes "$a" with "b" as an ordinary one.
      bool typed = !m.empty();
      for (const auto& [mk, _] : m) typed = typed && mk.starts_with("$");
      if (typed) {
        // {"$date": ...}, {"$numberLong": ...}: the value Extended JSON gives for it.
        std::string json = "{\"v\":";
        WriteJSON(json, v);
        // The JSON reader yields a whole document, not a lone value, so the map travels under "v"
        // and is taken out again below. {"$numberLong": "5"} is read as {"v": {"$numberLong":
        // "5"}}, and the 64-bit 5 is what lands under the key.
        json += "}";
        const std::string& name = m.begin()->first;
        if (auto r = refuseRelaxedDates(json); !r) {
          return Fail(Errorf("cannot read %s: %w", name, r.error()));
        }
        bson_t holder;
        bson_error_t err;
        if (!bson_init_from_json(&holder, json.data(), static_cast<ssize_t>(json.size()), &err)) {
          return Fail(Errorf("cannot read %s: %w", name, Error(err.message)));
        }
        bson_iter_t it;
        bool ok = bson_iter_init_find(&it, &holder, "v");
        if (ok) bson_append_iter(out, k, -1, &it);
        // The append has copied the value, so the holder can go. The iterator points into the
        // holder and is dead after this.
        bson_destroy(&holder);
        return Ok();
      }
      bson_t sub;
      BSON_APPEND_DOCUMENT_BEGIN(out, k, &sub);
      auto r = AppendEditDoc(&sub, m);
      bson_append_document_end(out, &sub);
      return r;
    }
    default:
      // Numbers of every kind go out as doubles, so an integer 3 in an insert is stored as 3.0.
      // Updates then pass through mongoAsStoredTypes, which brings the value back to the field's
      // stored type.
      if (IsNumber(v)) {
        BSON_APPEND_DOUBLE(out, k, NumberOf(v));
        return Ok();
      }
      BSON_APPEND_UTF8(out, k, safeTypeString(v).c_str());
      return Ok();
  }
}

// The shortest decimal form without an exponent.
std::string PlainDouble(double d) {
  // Fixed notation can need over 300 characters, as for 1e308 or the smallest doubles, and 400
  // holds them all. Without an exponent, 100000.0 gives "100000", which ParseInt accepts; "1e+05"
  // would stop it at the "e".
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, p) : FormatFloatShortest(d);
}

template <class T>
bool ParseInt(std::string_view s, T* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), *out, 10);
  // The number must use up the whole text and fit T. "42" passes, "4.5" stops at the point, and
  // 2147483648 is out of range for 32 bits instead of wrapping round.
  return ec == std::errc() && p == s.data() + s.size() && b != p;
}

// A count of a write's reply, which the client library always initialises; the reply is freed.
int64_t ReplyCount(bson_t* reply, const char* key) {
  bson_iter_t it;
  // A missing count reads as 0, which callers that expect exactly 1 treat as no match.
  int64_t n = bson_iter_init_find(&it, reply, key) ? bson_iter_as_int64(&it) : 0;
  bson_destroy(reply);
  return n;
}

}  // namespace

Result<Bson> mongoEditDoc(const ValueMap& m) {
  Bson out;
  if (auto r = AppendEditDoc(out.get(), m); !r) return Fail(r.error());
  return out;
}

// The labels are worded for the message of mongoAsStoredTypes, "field ... holds a ..., and ... is
// not one". Types without a label of their own fall back to bsonTypeName.
std::string mongoTypeLabel(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return "number";
    case BSON_TYPE_BOOL:
      return "true or false";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return "whole number";
    default:
      return bsonTypeName(t);
  }
}

// Drops the values that merely repeat the key, so an unchanged _id is not set again. With key
// {_id: X} and values {_id: X, s: "a"} only s is left. The comparison is on the displayed text,
// not on the kind of value, and a key field with a new value stays in.
ValueMap mongoSettableValues(const ValueMap& values, const ValueMap& key) {
  ValueMap out;
  for (const auto& [name, v] : values) {
    auto k = key.find(name);
    if (k != key.end() && safeTypeString(k->second) == safeTypeString(v)) continue;
    out[name] = v;
  }
  return out;
}

// Appends `value` (a string or a double) under `key` in the stored type `t`.
Result<void> mongoValueAs(bson_t* out, const char* key, bson_type_t t, const bson_iter_t* value) {
  // Both kinds of input become text first, so each stored type needs just one parser. For an int32
  // field, 42.0 turns into "42" and passes, while 4.5 turns into "4.5" and is refused rather than
  // rounded.
  std::string text;
  if (BSON_ITER_HOLDS_DOUBLE(value)) {
    text = PlainDouble(bson_iter_double(value));
  } else {
    uint32_t len = 0;
    const char* s = bson_iter_utf8(value, &len);
    // Trimming serves only the parsers below. The default case copies the value itself, so spaces
    // in a text field survive.
    text = std::string(TrimSpace(std::string_view(s, len)));
  }
  switch (t) {
    case BSON_TYPE_DOUBLE: {
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      // The parser must reach the end of the text, so "2.25x" is refused. Empty text needs its own
      // test, since there the end pointer equals the start and would look like success.
      if (text.empty() || end != text.c_str() + text.size()) {
        return Fail(Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", text));
      }
      BSON_APPEND_DOUBLE(out, key, d);
      return Ok();
    }
    case BSON_TYPE_BOOL: {
      // Because doubles arrive as plain text, 1.0 matches "1" and 0.0 matches "0", but 2.0 is
      // refused.
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (auto w : kTrue) {
        if (text == w) return BSON_APPEND_BOOL(out, key, true), Ok();
      }
      for (auto w : kFalse) {
        if (text == w) return BSON_APPEND_BOOL(out, key, false), Ok();
      }
      return Fail(Sprintf("strconv.ParseBool: parsing %q: invalid syntax", text));
    }
    case BSON_TYPE_DATE_TIME: {
      int64_t ms = 0;
      // A whole number is taken as milliseconds since 1970, so 86400000 is the start of 2 January
      // 1970. Anything else has to be an RFC 3339 time.
      if (ParseInt(text, &ms)) return BSON_APPEND_DATE_TIME(out, key, ms), Ok();
      auto at = parseRFC3339(text);
      if (!at) return Fail(at.error());
      // The tick count is stored as it is, so this relies on parseRFC3339 giving a time point in
      // milliseconds.
      ms = at->time_since_epoch().count();
      BSON_APPEND_DATE_TIME(out, key, ms);
      return Ok();
    }
    case BSON_TYPE_INT32: {
      int32_t n = 0;
      if (!ParseInt(text, &n)) return Fail(Sprintf("parsing %q: not a 32-bit integer", text));
      BSON_APPEND_INT32(out, key, n);
      return Ok();
    }
    case BSON_TYPE_INT64: {
      int64_t n = 0;
      // Text is parsed straight to an integer, so 9007199254740993 keeps its last digit, which a
      // double could not hold.
      if (!ParseInt(text, &n)) return Fail(Sprintf("parsing %q: not a 64-bit integer", text));
      BSON_APPEND_INT64(out, key, n);
      return Ok();
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      // Parsing the text directly keeps trailing zeros: "1.10" is stored as 1.10.
      if (text.empty() || !bson_decimal128_from_string(text.c_str(), &d)) {
        return Fail(Sprintf("parsing %q: not a decimal128", text));
      }
      BSON_APPEND_DECIMAL128(out, key, &d);
      return Ok();
    }
    // Every other stored type, text and null among them, takes the value as sent. A 7.0 put into a
    // text field makes that field a double.
    default:
      bson_append_iter(out, key, -1, value);
      return Ok();
  }
}

// Reads the stored document that the filter selects, looks up the type of each field to be set,
// and rewrites `set` to match. Only strings and doubles are converted. Other values, and fields
// the document lacks, pass unchanged. The first value that does not fit ends the work with an
// error that names the field.
Result<void> MongoAdapter::mongoAsStoredTypes(mongoc_collection_t* coll, const bson_t* filter,
                                              Bson& set, const ValueMap& sent) {
  Bson proj;
  bson_iter_t it;
  bson_iter_init(&it, set.get());
  int n = 0;
  while (bson_iter_next(&it)) {
    if (BSON_ITER_HOLDS_UTF8(&it) || BSON_ITER_HOLDS_DOUBLE(&it)) {
      BSON_APPEND_INT32(proj.get(), bson_iter_key(&it), 1);
      ++n;
    }
  }
  // With no string or double there is nothing to convert, and the read is saved.
  if (n == 0) return Ok();
  Bson opts;
  BSON_APPEND_DOCUMENT(opts.get(), "projection", proj.get());
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  Bson stored;
  {
    MongoCursor cur(mongoc_collection_find_with_opts(coll, filter, opts.get(), nullptr));
    const bson_t* doc = nullptr;
    bool found = mongoc_cursor_next(cur.get(), &doc);
    // The document belongs to the cursor, which is destroyed at the end of this block, while
    // `stored` is needed after it.
    if (found) stored = Bson(doc);
    bson_error_t err;
    if (mongoc_cursor_error(cur.get(), &err)) return Fail(mongoError(err, password_));
    if (!found) return Ok();  // the update then matches nothing and says so
  }
  Bson out;
  bson_iter_init(&it, set.get());
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    bson_iter_t at, root;
    bool convertible = BSON_ITER_HOLDS_UTF8(&it) || BSON_ITER_HOLDS_DOUBLE(&it);
    // The search moves its iterator, so each field starts from a fresh root. It also follows
    // dotted names, so "a.b" finds b inside a.
    if (convertible && bson_iter_init(&root, stored.get()) &&
        bson_iter_find_descendant(&root, key, &at)) {
      bson_type_t t = bson_iter_type(&at);
      if (auto r = mongoValueAs(out.get(), key, t, &it); !r) {
        auto v = sent.find(key);
        // The message shows the value as the caller sent it, not its BSON form.
        std::string shown = v == sent.end() ? "" : safeTypeString(v->second);
        return Fail(
            Sprintf("field %q holds a %s, and %s is not one", key, mongoTypeLabel(t), shown));
      }
    } else {
      bson_append_iter(out.get(), key, -1, &it);
    }
  }
  // Replaced only once every field has been converted, so a refusal leaves `set` as it was.
  set = out;
  return Ok();
}

// Applies the edits in order and stops at the first that fails, returning how many went through
// before it. Those stay in the database, as no transaction surrounds them. If the second of three
// fails, the result is 1 and the third is never tried. `failure` is not cleared on success, so it
// must come in empty.
int MongoAdapter::applyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits,
                                std::optional<Error>* failure) {
  auto fail = [&](Error e) {
    *failure = std::move(e);
    return 0;
  };
  auto c = client();
  if (!c) return fail(c.error());
  int applied = 0;
  for (size_t i = 0; i < edits.size(); ++i) {
    const RowEdit& e = edits[i];
    int num = static_cast<int>(i) + 1;
    auto done = [&](Error err) {
      *failure = std::move(err);
      return applied;
    };
    // Each edit is checked only when its turn comes, so an invalid third edit is reported after
    // the first two have been written. The final else below relies on this check to let no other
    // operation than update reach it.
    if (auto r = validateRowEdit(e.Op, e.Table, e.Key, e.Values); !r) {
      return done(Errorf("edit %d: %w", num, r.error()));
    }
    auto coll = mongoCollection(c->get(), dbName_, e.Table);
    if (!coll) return done(Errorf("edit %d: %w", num, coll.error()));
    bson_error_t err;
    if (e.Op == "delete") {
      auto filter = mongoEditDoc(e.Key);
      if (!filter)
        return done(Errorf("edit %d (delete from %s): %w", num, e.Table, filter.error()));
      bson_t reply;
      bool ok = mongoc_collection_delete_one(coll->get(), filter->get(), nullptr, &reply, &err);
      // Reading the count also frees the reply, so it comes before the test of `ok` and serves
      // both outcomes.
      int64_t n = ReplyCount(&reply, "deletedCount");
      if (!ok) {
        return done(
            Errorf("edit %d (delete from %s): %w", num, e.Table, mongoError(err, password_)));
      }
      if (n != 1) {
        return done(Errorf("edit %d (delete on %s matched %d documents): %w", num, e.Table, n,
                           errRowNoLongerMatches()));
      }
    } else if (e.Op == "insert") {
      auto doc = mongoEditDoc(e.Values);
      if (!doc) return done(Errorf("edit %d (insert into %s): %w", num, e.Table, doc.error()));
      if (!mongoc_collection_insert_one(coll->get(), doc->get(), nullptr, nullptr, &err)) {
        return done(
            Errorf("edit %d (insert into %s): %w", num, e.Table, mongoError(err, password_)));
      }
    } else {
      auto filter = mongoEditDoc(e.Key);
      if (!filter) return done(Errorf("edit %d (update %s): %w", num, e.Table, filter.error()));
      ValueMap values = mongoSettableValues(e.Values, e.Key);
      if (values.empty()) {
        // Nothing is left to change, so the edit counts as applied without a call to the server.
        ++applied;
        continue;
      }
      auto set = mongoEditDoc(values);
      if (!set) {
        return done(Errorf("edit %d (update %s): %w", num, e.Table, set.error()));
      }
      // This must run before the $set document is built, because it replaces the contents of
      // `set`.
      if (auto r = mongoAsStoredTypes(coll->get(), filter->get(), *set, values); !r) {
        return done(Errorf("edit %d (update %s): %w", num, e.Table, r.error()));
      }
      Bson update;
      BSON_APPEND_DOCUMENT(update.get(), "$set", set->get());
      bson_t reply;
      bool ok = mongoc_collection_update_one(coll->get(), filter->get(), update.get(), nullptr,
                                             &reply, &err);
      // The matched count is used and not the modified one: setting a field to the value it
      // already has modifies nothing, yet the document was found.
      int64_t n = ReplyCount(&reply, "matchedCount");
      if (!ok) {
        return done(Errorf("edit %d (update %s): %w", num, e.Table, mongoError(err, password_)));
      }
      if (n != 1) {
        return done(Errorf("edit %d (update on %s matched %d documents): %w", num, e.Table, n,
                           errRowNoLongerMatches()));
      }
    }
    ++applied;
  }
  return applied;
}

// On failure the number of edits already applied is lost to the caller; applyRowEdits reports
// both.
Result<int> MongoAdapter::ApplyRowEdits(const QueryContext& ctx,
                                        const std::vector<RowEdit>& edits) {
  std::optional<Error> failure;
  int n = applyRowEdits(ctx, edits, &failure);
  if (failure) return Fail(*failure);
  return n;
}

}  // namespace vl::dbclient::adapter
