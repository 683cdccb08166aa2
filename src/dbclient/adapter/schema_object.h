// Views, routines, triggers, sequences and types with their definitions, as transfers copy them
// between databases, and the helpers that order and replay them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"

namespace vl::dbclient::adapter {

struct SchemaObject {
  ObjectKind Kind;
  std::string Schema;  // may be empty
  std::string Name;
  std::string Table;  // a trigger's table or a sequence's owner; may be empty
  std::string DDL;    // the definition as the engine gives it
  std::string Engine;
  std::vector<std::string> DependsOn;  // plain or schema-qualified names

  // Identity within one schema: kind|lower(name), plus |lower(table) for a trigger on a table.
  std::string Key() const;
  // "schema.name", or the bare name without a schema.
  std::string QualifiedName() const;
  // "kind qualified-name", plus " on table" for a trigger on a table.
  std::string Label() const;
  bool operator==(const SchemaObject&) const = default;
};

// The creation rank of a schema-object kind and whether it is one: type 0, sequence 1, view 2,
// materialized_view 3, function 4, procedure 5, trigger 6; {-1, false} for any other kind.
std::pair<int, bool> SchemaObjectOrder(std::string_view kind);
bool IsSchemaObjectKind(std::string_view kind);
// Types and sequences exist before the tables that use them.
bool CreatedBeforeTables(std::string_view kind);

// Orders in place: by creation rank (stable), then each object moved behind the objects of its
// own kind that it depends on.
void SortSchemaObjects(std::vector<SchemaObject>& objects);

// The layer's fixed "already exists" error.
const Error& ErrAlreadyExists();
// Whether a failure says the object already exists, by identity or by the engines' wordings.
bool IsAlreadyExists(const Error* err);
inline bool IsAlreadyExists(const Error& err) { return IsAlreadyExists(&err); }

Result<std::vector<SchemaObject>> SchemaObjectsOf(const QueryContext& ctx, Adapter& a,
                                                  std::string_view schema);
// Replays the definition through the adapter; refuses one read from another engine.
Result<void> CreateSchemaObjectOf(const QueryContext& ctx, Adapter& a, const SchemaObject& obj,
                                  std::string_view source_schema, std::string_view target_schema,
                                  bool replace);

}  // namespace vl::dbclient::adapter
