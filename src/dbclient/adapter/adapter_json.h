// The JSON forms of the metadata the adapters list, as the database client's answers carry
// them. Kept apart from adapter.h so that only the files that write JSON pay for its headers.
#pragma once

#include <functional>
#include <string>

#include "base/json/json.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/schema_object.h"

namespace vl::dbclient::adapter {

json::Value JsonEncode(const IdentitySpec& v);
json::Value JsonEncode(const Column& v);
json::Value JsonEncode(const Index& v);
json::Value JsonEncode(const ForeignKey& v);
json::Value JsonEncode(const Object& v);
json::Value JsonEncode(const SchemaObject& v);
json::Value JsonEncode(const CatalogField& v);
json::Value JsonEncode(const CatalogEntry& v);

// The listing records read back from the forms above (dumps carry them inside table
// descriptions); absent or null members leave the field as it was.
Result<void> JsonDecode(const json::Value& v, IdentitySpec& out);
Result<void> JsonDecode(const json::Value& v, Index& out);
Result<void> JsonDecode(const json::Value& v, ForeignKey& out);

// A row value as transfers carry it in row batches: raw JSON and number texts as the JSON they
// hold (raw JSON that does not parse is null, number text that does not parse stays text),
// bytes as text when they are UTF-8 and as "\x" and hexadecimal digits otherwise, NaN and the
// infinities as "NaN", "+Inf" and "-Inf", times as RFC 3339 text in their own offset, durations
// and typed texts as their text, lists and maps element by element.
json::Value JsonEncodeValue(const Value& v);

// Writes a row value that plain JSON has no form for.
using JSONLeafFunc = std::function<Result<void>(std::string& out, const Value& v)>;
// Plain JSON text of a row value through the JSON layer's writer pieces, for code that builds a
// document's text a value at a time: null, booleans, integers, number texts and finite doubles
// as JSON writes them, lists and maps element by element; a value of any other kind (NaN and
// the infinities included) as `leaf` writes it.
Result<void> WriteValueJSON(std::string& out, const Value& v, const JSONLeafFunc& leaf);
// A JSON value of a row batch as a row value: integers stay exact, and objects and arrays stay
// JSON text (RawJSON), which SQL targets store as it is. Grid edits read theirs with
// ValueFromJSON instead.
Value JsonDecodeValue(const json::Value& v);

// A JSON value as a row value: integers as the signed or unsigned 64-bit number read, other
// numbers as doubles, arrays as lists and objects as maps.
Value ValueFromJSON(const json::Value& v);
// A grid edit from its JSON form ("op", "table", "key", "values"; names matched without regard
// to case, null or absent members left empty).
Result<void> JsonDecode(const json::Value& v, RowEdit& out);

}  // namespace vl::dbclient::adapter
