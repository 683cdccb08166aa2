// SQL Server's schema objects for copies: views, routines and triggers with the definition the
// server keeps (sys.sql_modules), sequences rebuilt from sys.sequences, replayed in another
// schema.
#include <string>

#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/schema_object.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sqlserver.h"

namespace vl::dbclient::adapter {
namespace {

std::string text(const Row& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || it->second.kind() != Value::Kind::kText) return "";
  return it->second.as_text();
}

std::string qualified(std::string_view schema, std::string_view name) {
  if (schema.empty()) return quoteIdentMSSQL(name);
  return quoteIdentMSSQL(schema) + "." + quoteIdentMSSQL(name);
}

}  // namespace

const char* const kSQLServerSchemaObjectsSQL =
    "SELECT CASE o.type WHEN 'V' THEN 'view' WHEN 'P' THEN 'procedure' WHEN 'TR' THEN 'trigger' "
    "ELSE 'function' END AS kind, s.name AS schema_name, o.name AS object_name, "
    "COALESCE(OBJECT_NAME(o.parent_object_id), N'') AS table_name, m.definition AS ddl "
    "FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id "
    "JOIN sys.sql_modules m ON m.object_id = o.object_id "
    "WHERE o.type IN ('V', 'P', 'FN', 'IF', 'TF', 'TR') AND o.is_ms_shipped = 0 "
    "AND s.name = COALESCE(NULLIF(@p1, N''), SCHEMA_NAME()) "
    "UNION ALL SELECT 'sequence', s.name, q.name, N'', N'CREATE SEQUENCE ' + QUOTENAME(s.name) + "
    "N'.' + QUOTENAME(q.name) + N' AS ' + TYPE_NAME(q.user_type_id) + N' START WITH ' + "
    "CAST(q.start_value AS nvarchar(40)) + N' INCREMENT BY ' + CAST(q.increment AS nvarchar(40)) "
    "FROM sys.sequences q JOIN sys.schemas s ON s.schema_id = q.schema_id "
    "WHERE s.name = COALESCE(NULLIF(@p1, N''), SCHEMA_NAME()) ORDER BY 1, 2, 3";

Result<std::vector<SchemaObject>> SQLServerAdapter::SchemaObjects(const QueryContext& ctx,
                                                                  std::string_view schema) {
  std::vector<Value> args{Value(std::string(schema))};
  auto r = Run(ctx, kSQLServerSchemaObjectsSQL, &args);
  if (!r) return Fail(r.error());
  std::vector<SchemaObject> out;
  for (const auto& row : r->Rows) {
    SchemaObject o;
    o.Kind = text(row, "kind");
    o.Schema = text(row, "schema_name");
    o.Name = text(row, "object_name");
    if (o.Kind == kind::kTrigger) o.Table = text(row, "table_name");
    o.DDL = text(row, "ddl");
    o.Engine = "sqlserver";
    out.push_back(std::move(o));
  }
  return out;
}

Result<void> SQLServerAdapter::CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                                  std::string_view source_schema,
                                                  std::string_view target_schema, bool replace) {
  std::string ddl = obj.DDL;
  if (!source_schema.empty() && !target_schema.empty() && source_schema != target_schema) {
    ddl = RewriteSchemaQualifier("sqlserver", ddl, source_schema, target_schema);
  }
  if (replace) {
    SchemaObject old = obj;
    if (!target_schema.empty()) old.Schema = std::string(target_schema);
    if (auto d = DropSchemaObject(ctx, old); !d) return d;
  }
  // Each definition is a batch of its own: CREATE VIEW and the routines must open theirs.
  auto r = Run(ctx, ddl, nullptr);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> SQLServerAdapter::DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) {
  std::string what;
  if (obj.Kind == kind::kView) {
    what = "VIEW";
  } else if (obj.Kind == kind::kProcedure) {
    what = "PROCEDURE";
  } else if (obj.Kind == kind::kFunction) {
    what = "FUNCTION";
  } else if (obj.Kind == kind::kTrigger) {
    what = "TRIGGER";
  } else if (obj.Kind == kind::kSequence) {
    what = "SEQUENCE";
  } else {
    return Fail(ErrNotSupported());
  }
  auto r = Run(ctx, "DROP " + what + " IF EXISTS " + qualified(obj.Schema, obj.Name), nullptr);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vl::dbclient::adapter
