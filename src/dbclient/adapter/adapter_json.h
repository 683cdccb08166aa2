// The JSON forms of the metadata the adapters list, as the database client's answers carry
// them. Kept apart from adapter.h so that only the files that write JSON pay for its headers.
#pragma once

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

// A JSON value as a row value: integers as the signed or unsigned 64-bit number read, other
// numbers as doubles, arrays as lists and objects as maps.
Value ValueFromJSON(const json::Value& v);
// A grid edit from its JSON form ("op", "table", "key", "values"; names matched without regard
// to case, null or absent members left empty).
Result<void> JsonDecode(const json::Value& v, RowEdit& out);

}  // namespace vl::dbclient::adapter
