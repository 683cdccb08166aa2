// The views, materialised views, routines, triggers, standalone sequences and enum types of one
// PostgreSQL schema with their definitions, read from the catalogs for dumps: the definitions
// are the server's own (pg_get_functiondef, pg_get_triggerdef, pg_views), so a dump replays them
// as the server wrote them.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/schema_object.h"

namespace vl::dbclient::adapter {

// `schema` empty: the connection's current schema. Objects that belong to an extension, and
// sequences owned by a column (serial and identity), are left out: they come with their owner.
Result<std::vector<SchemaObject>> PostgresDumpObjects(const QueryContext& ctx, Adapter& a,
                                                      std::string_view schema);

}  // namespace vl::dbclient::adapter
