/*
 * Turns listing records and row values into JSON and back. Identity, index and foreign key records
 * are driven by tables of keys and member pointers, which EncodeObject walks on the way out and
 * DecodeObject on the way in; the other records are written out by hand. Row values take their own
 * paths: JsonEncodeValue builds a JSON tree, while WriteValueJSON appends text straight to a
 * string and hands kinds it has no form for to a callback. ValueFromJSON and JsonDecodeValue read
 * values back and differ in what they make of arrays and objects.
 */
#include "dbclient/adapter/adapter_json.h"

#include <cmath>
#include <tuple>

#include "base/json/append.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

namespace {

// An empty vector gives an empty array, not null, so a member written without an emptiness check
// still reads as a list.
json::Array Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// Two lower-case digits per byte after the "\x" prefix: the bytes 0F A0 become \x0fa0.
std::string HexBytes(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + data.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up shift to 8..15; a signed char could
  // go negative and index outside kHex.
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Text that does not parse and the text "null" give the same result, so a caller that needs a
// certain kind has to test the value it gets back.
json::Value ParsedOrNull(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return json::Value(nullptr);
  return std::move(*v);
}

using json::Field;
using json::kOmitEmpty;

// The members of the listing records that dumps carry and read back, in order, each with its
// key: one list serves the encoding and the decoding.
constexpr auto kIdentityFields =
    std::make_tuple(Field("always", &IdentitySpec::Always, kOmitEmpty),
                    Field("start", &IdentitySpec::Start, kOmitEmpty),
                    Field("increment", &IdentitySpec::Increment, kOmitEmpty));
// Entries without kOmitEmpty are written even when empty, so a plain index still shows
// "unique":false. The order here is the order of the keys in the output, which the tests compare
// as text.
constexpr auto kIndexFields = std::make_tuple(
    Field("name", &Index::Name), Field("columns", &Index::Columns), Field("unique", &Index::Unique),
    Field("primary", &Index::Primary), Field("definition", &Index::Definition, kOmitEmpty),
    Field("expressions", &Index::Expressions, kOmitEmpty),
    Field("where", &Index::Where, kOmitEmpty), Field("include", &Index::Include, kOmitEmpty),
    Field("method", &Index::Method, kOmitEmpty));
// No entry may be left out: an empty refSchema is written as "" and the record has the same seven
// keys each time.
constexpr auto kForeignKeyFields = std::make_tuple(
    Field("name", &ForeignKey::Name), Field("columns", &ForeignKey::Columns),
    Field("refSchema", &ForeignKey::RefSchema), Field("refTable", &ForeignKey::RefTable),
    Field("refColumns", &ForeignKey::RefColumns), Field("onDelete", &ForeignKey::OnDelete),
    Field("onUpdate", &ForeignKey::OnUpdate));

// The fold over the comma operator runs the inner lambda once per field, from left to right. Each
// field gets its own lambda so that `return` skips that field alone and not the rest of the
// record.
template <class T, class Fields>
json::Value EncodeObject(const T& v, const Fields& fields) {
  json::Object o;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& member = v.*(f.ptr);
           // The flag is tested first, so a field without it is written whatever its value.
           if ((f.flags & kOmitEmpty) && json::detail::IsEmpty(member, f.flags)) return;
           o[f.key] = json::ToValue(member);
         }()),
         ...);
      },
      fields);
  return o;
}

}  // namespace

// Each identity member may be left out, so a default spec becomes {}. Decoding {} into a fresh
// spec changes nothing and so gives the same spec back.
json::Value JsonEncode(const IdentitySpec& v) { return EncodeObject(v, kIdentityFields); }

json::Value JsonEncode(const Column& v) {
  json::Object o;
  o["name"] = v.Name;
  o["type"] = v.Type;
  o["nullable"] = v.Nullable;
  o["primaryKey"] = v.PrimaryKey;
  if (!v.Default.empty()) o["default"] = v.Default;
  if (!v.Comment.empty()) o["comment"] = v.Comment;
  // Zero is treated as not set: a reader sees no "frequency" key rather than 0.
  if (v.Frequency != 0) o["frequency"] = v.Frequency;
  // Presence is what counts here, not content: an identity whose members are all empty is still
  // written, as "identity":{}, so the column keeps its mark as an identity column.
  if (v.Identity) o["identity"] = JsonEncode(*v.Identity);
  return o;
}

json::Value JsonEncode(const Index& v) { return EncodeObject(v, kIndexFields); }

json::Value JsonEncode(const ForeignKey& v) { return EncodeObject(v, kForeignKeyFields); }

json::Value JsonEncode(const Object& v) {
  json::Object o;
  o["name"] = v.Name;
  o["kind"] = v.Kind;
  // Written whatever the number is, so 0 and -1 both reach the reader.
  o["rows"] = v.Rows;
  if (!v.PartitionOf.empty()) o["partitionOf"] = v.PartitionOf;
  return o;
}

json::Value JsonEncode(const SchemaObject& v) {
  json::Object o;
  o["kind"] = v.Kind;
  if (!v.Schema.empty()) o["schema"] = v.Schema;
  o["name"] = v.Name;
  if (!v.Table.empty()) o["table"] = v.Table;
  o["ddl"] = v.DDL;
  o["engine"] = v.Engine;
  if (!v.DependsOn.empty()) o["dependsOn"] = Strings(v.DependsOn);
  return o;
}

json::Value JsonEncode(const CatalogField& v) {
  json::Object o;
  o["name"] = v.Name;
  o["label"] = v.Label;
  o["type"] = v.Type;
  if (!v.Placeholder.empty()) o["placeholder"] = v.Placeholder;
  // Written just when true; a reader must take a missing key as false.
  if (v.Required) o["required"] = true;
  return o;
}

json::Value JsonEncode(const CatalogEntry& v) {
  json::Object o;
  o["name"] = v.Name;
  o["label"] = v.Label;
  o["schemes"] = Strings(v.Schemes);
  o["example"] = v.Example;
  if (!v.Hint.empty()) o["hint"] = v.Hint;
  // The array is built and stored even when the entry has no fields, so "fields" is present in
  // each catalog row.
  json::Array fields;
  for (const CatalogField& f : v.Fields) fields.push_back(JsonEncode(f));
  o["fields"] = std::move(fields);
  return o;
}

// Appends to `out` as it goes and recurses into lists and maps with the same `leaf`. The first
// failure ends the walk and is passed up, but text already appended stays: for a list of 1 and
// NaN, "[1," is in `out` before `leaf` is called. A caller that gets an error must not use the
// text as a document.
Result<void> WriteValueJSON(std::string& out, const Value& v, const JSONLeafFunc& leaf) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return Ok();
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return Ok();
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      return Ok();
    case Value::Kind::kUint:
      out += std::to_string(v.as_uint());
      return Ok();
    case Value::Kind::kJSONNumber:
      // The text is copied without a trip through a double, so a number with more digits than a
      // double can hold keeps them all.
      out += v.as_json_number().text;
      return Ok();
    case Value::Kind::kDouble:
      if (!std::isfinite(v.as_double())) return leaf(out, v);
      json::AppendDouble(out, v.as_double());
      return Ok();
    case Value::Kind::kList: {
      out += "[";
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ",";
        first = false;
        if (auto r = WriteValueJSON(out, e, leaf); !r) return r;
      }
      out += "]";
      return Ok();
    }
    case Value::Kind::kMap: {
      out += "{";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ",";
        first = false;
        json::AppendString(out, k, false);
        out += ":";
        if (auto r = WriteValueJSON(out, e, leaf); !r) return r;
      }
      out += "}";
      return Ok();
    }
    // Text, bytes, times, durations, raw JSON and typed texts all end here, so even an ordinary
    // string is written the way the caller chooses.
    default:
      return leaf(out, v);
  }
}

// Recurses into lists and maps, so the rules for single values, such as NaN becoming text, also
// hold inside them. The switch has no default; a kind without a case of its own falls through to
// the null at the end.
json::Value JsonEncodeValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kUint:
      return v.as_uint();
    case Value::Kind::kDouble: {
      // JSON has no NaN or infinities; they travel as the text the grid shows for them.
      double d = v.as_double();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return d;
    }
    case Value::Kind::kText:
      return json::Value(std::string_view(v.as_text()));
    case Value::Kind::kBytes: {
      const std::string& b = v.as_bytes().data;
      if (ValidUTF8(b)) return json::Value(std::string_view(b));
      // The view points into a temporary string that lives until the end of the full expression,
      // long enough for the JSON value to be built from it.
      return json::Value(std::string_view(HexBytes(b)));
    }
    case Value::Kind::kTime:
      return json::Value(std::string_view(FormatTimeValue(v.as_time())));
    case Value::Kind::kDuration:
      return json::Value(std::string_view(FormatDuration(v.as_duration())));
    case Value::Kind::kRawJSON:
      return ParsedOrNull(v.as_raw_json().text);
    case Value::Kind::kJSONNumber: {
      json::Value parsed = ParsedOrNull(v.as_json_number().text);
      // Parsing is not enough, the result must be a number: the text "true" parses as a boolean
      // and would change its meaning, so it is kept as a string like text that does not parse.
      if (!parsed.is_number()) return json::Value(std::string_view(v.as_json_number().text));
      return parsed;
    }
    case Value::Kind::kTyped:
      return json::Value(std::string_view(v.as_typed().text));
    case Value::Kind::kList: {
      json::Array a;
      a.reserve(v.as_list().size());
      for (const Value& e : v.as_list()) a.push_back(JsonEncodeValue(e));
      return a;
    }
    case Value::Kind::kMap: {
      json::Object o;
      o.reserve(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) o[k] = JsonEncodeValue(e);
      return o;
    }
  }
  return nullptr;
}

// Only the outermost kind decides: {"a":[1]} comes back as one RawJSON text, where ValueFromJSON
// would give a map holding a list. Scalars are handed to ValueFromJSON, so both functions agree on
// them.
Value JsonDecodeValue(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::array:
    case boost::json::kind::object:
      return Value(RawJSON{json::Write(v, json::WriteOptions{"", false})});
    default:
      return ValueFromJSON(v);
  }
}

// Follows the kind the parser chose, so 9223372036854775807 stays signed and 18446744073709551615
// comes back unsigned, neither passing through a double. Arrays and objects are converted by
// recursion.
Value ValueFromJSON(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Value();
    case boost::json::kind::bool_:
      return Value(v.get_bool());
    case boost::json::kind::int64:
      return Value(v.get_int64());
    case boost::json::kind::uint64:
      return Value(v.get_uint64());
    case boost::json::kind::double_:
      return Value(v.get_double());
    case boost::json::kind::string:
      return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      ValueList list;
      for (const json::Value& e : v.get_array()) list.push_back(ValueFromJSON(e));
      return Value(std::move(list));
    }
    case boost::json::kind::object: {
      ValueMap map;
      for (const auto& kv : v.get_object()) map[std::string(kv.key())] = ValueFromJSON(kv.value());
      return Value(std::move(map));
    }
  }
  return Value();
}

namespace {

// `field` is the member's key, or a name for the whole record when the record itself has the wrong
// kind. The tests compare this wording exactly.
Error TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(json::detail::KindName(v)) + " into field " +
               std::string(field) + " of type " + std::string(want));
}

// `out` changes only when the member is a string. An empty string does overwrite what was there,
// unlike an absent or null member.
Result<void> DecodeText(const json::Object& o, std::string_view field, std::string& out) {
  const json::Value* m = json::detail::FindMember(o, field);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) return Fail(TypeError(*m, field, "string"));
  out = std::string(m->get_string());
  return Ok();
}

Result<void> DecodeMap(const json::Object& o, std::string_view field, ValueMap& out) {
  const json::Value* m = json::detail::FindMember(o, field);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_object()) return Fail(TypeError(*m, field, "object"));
  // The object check above guarantees that ValueFromJSON returns a map, which as_map() relies on.
  // The new map replaces the old one; the two are not merged.
  out = ValueFromJSON(*m).as_map();
  return Ok();
}

// Decodes the members of `fields` into `out`; absent members leave their field as it was, and
// the first failure is given after every member has been tried.
template <class T, class Fields>
Result<void> DecodeObject(const json::Value& v, std::string_view what, T& out,
                          const Fields& fields) {
  // A null record counts as absent: it succeeds and leaves `out` untouched.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError(v, what, "object"));
  std::optional<Error> first;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const json::Value* m = json::detail::FindMember(v.get_object(), f.key);
           if (m == nullptr) return;
           // FromValue runs before `first` is looked at, so fields after a failed one are still
           // decoded. With a bad "name" and a good "columns", the error is about the name, yet
           // `out` already holds the columns.
           if (auto r = json::FromValue(*m, out.*(f.ptr)); !r && !first) first = r.error();
         }()),
         ...);
      },
      fields);
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace

// The label passed here and in the two functions below appears in the error for a value that is
// not an object; member errors come from FromValue.
Result<void> JsonDecode(const json::Value& v, IdentitySpec& out) {
  return DecodeObject(v, "identity", out, kIdentityFields);
}

Result<void> JsonDecode(const json::Value& v, Index& out) {
  return DecodeObject(v, "index", out, kIndexFields);
}

Result<void> JsonDecode(const json::Value& v, ForeignKey& out) {
  return DecodeObject(v, "foreign key", out, kForeignKeyFields);
}

Result<void> JsonDecode(const json::Value& v, RowEdit& out) {
  // Unlike the listing records, an edit may not be null: a null value fails here.
  if (!v.is_object()) return Fail(TypeError(v, "edit", "object"));
  const json::Object& o = v.get_object();
  // Members are read in turn and the first failure stops the rest, so after an error the earlier
  // members may already be filled in. Unknown members are ignored.
  if (auto r = DecodeText(o, "op", out.Op); !r) return r;
  if (auto r = DecodeText(o, "table", out.Table); !r) return r;
  if (auto r = DecodeMap(o, "key", out.Key); !r) return r;
  return DecodeMap(o, "values", out.Values);
}

}  // namespace vl::dbclient::adapter
