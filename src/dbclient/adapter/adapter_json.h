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

}  // namespace vl::dbclient::adapter
