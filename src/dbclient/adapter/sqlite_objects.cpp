// SQLite's views and triggers for copies: their CREATE text as the file keeps it, replayed on
// another SQLite database.
#include <string>

#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/schema_object.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sqlite.h"

namespace vl::dbclient::adapter {
namespace {

// A missing column and a value that is not text both give "", so callers cannot tell a NULL from
// an absent key.
std::string text(const Row& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || it->second.kind() != Value::Kind::kText) return "";
  return it->second.as_text();
}

// "" and "main" are the file itself; another name is an attached database.
std::string master(std::string_view schema) {
  // The schema is spliced into the query text because SQL cannot bind an identifier as a
  // parameter, which is why any name other than the fixed table name is quoted.
  if (schema.empty() || schema == "main") return "sqlite_master";
  return quoteIdentANSI(schema) + ".sqlite_master";
}

}  // namespace

Result<std::vector<SchemaObject>> SQLiteAdapter::SchemaObjects(const QueryContext& ctx,
                                                               std::string_view schema) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  // Automatic entries have no CREATE text and could not be replayed, so rows with a NULL sql are
  // left out.
  auto r =
      Execute(ctx, "SELECT type, name, tbl_name, sql FROM " + master(schema) +
                       " WHERE type IN ('view', 'trigger') AND sql IS NOT NULL ORDER BY rowid");
  if (!r) return Fail(r.error());
  std::vector<SchemaObject> out;
  for (const auto& row : r->Rows) {
    SchemaObject o;
    o.Kind = text(row, "type");
    // "main" is stored as an empty schema, so a later DropSchemaObject on the result builds an
    // unqualified name.
    o.Schema = std::string(schema == "main" ? "" : schema);
    o.Name = text(row, "name");
    if (o.Kind == kind::kTrigger) o.Table = text(row, "tbl_name");
    o.DDL = text(row, "sql");
    o.Engine = "sqlite";
    out.push_back(std::move(o));
  }
  return out;
}

Result<void> SQLiteAdapter::CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                               std::string_view source_schema,
                                               std::string_view target_schema, bool replace) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  std::string ddl = obj.DDL;
  // The text is rewritten only when both names are given and differ; otherwise it is replayed
  // exactly as stored.
  if (!source_schema.empty() && !target_schema.empty() && source_schema != target_schema) {
    ddl = RewriteSchemaQualifier("sqlite", ddl, source_schema, target_schema);
  }
  // The stored text is a plain CREATE, which fails on a name already in use, so the old object
  // goes first. It is looked up under the target schema, not the one it was read from.
  if (replace) {
    SchemaObject old = obj;
    old.Schema = std::string(target_schema);
    if (auto d = DropSchemaObject(ctx, old); !d) return d;
  }
  auto r = Execute(ctx, ddl);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> SQLiteAdapter::DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  std::string what;
  if (obj.Kind == kind::kView) {
    what = "VIEW";
  } else if (obj.Kind == kind::kTrigger) {
    what = "TRIGGER";
  } else {
    return Fail(ErrNotSupported());
  }
  std::string name = obj.Schema.empty()
                         ? quoteIdentANSI(obj.Name)
                         : quoteIdentANSI(obj.Schema) + "." + quoteIdentANSI(obj.Name);
  // IF EXISTS turns a missing object into success, which lets a replacing copy work on a target
  // that never had it.
  auto r = Execute(ctx, "DROP " + what + " IF EXISTS " + name);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vl::dbclient::adapter
