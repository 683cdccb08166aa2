// MySQL's and MariaDB's schema objects for copies: views, routines, triggers and (MariaDB)
// sequences read with the server's own SHOW CREATE text and replayed in another database, and
// the table comment that the column listing does not carry.
#include <string>

#include "base/strings.h"
#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/mysql.h"
#include "dbclient/adapter/schema_object.h"
#include "dbclient/adapter/sql_quote.h"

namespace vl::dbclient::adapter {
namespace {

std::string qualified(std::string_view schema, std::string_view name) {
  if (schema.empty()) return quoteIdentMySQL(name);
  return quoteIdentMySQL(schema) + "." + quoteIdentMySQL(name);
}

// The definition without its DEFINER clause: the object then belongs to whoever replays it,
// instead of needing the right to create objects for another account.
std::string withoutDefiner(std::string_view ddl) {
  std::string lower = ToLower(ddl);
  size_t at = lower.find("definer=");
  if (at == std::string::npos) return std::string(ddl);
  // Only the clause of the CREATE header, never a word further into a body.
  size_t body = lower.find(" as ");
  if (body != std::string::npos && at > body) return std::string(ddl);
  size_t i = at + 8;
  char quote = 0;
  for (; i < ddl.size(); ++i) {
    char c = ddl[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '`' || c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t') break;
  }
  while (i < ddl.size() && ddl[i] == ' ') ++i;
  return std::string(ddl.substr(0, at)) + std::string(ddl.substr(i));
}

}  // namespace

Result<void> MySQLAdapter::EnrichSpec(const QueryContext& ctx, std::string_view table,
                                      ObjectSpec& spec) {
  QualifiedName qn = splitQualifiedName(table);
  auto r = Prepared(ctx,
                    "SELECT TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                    "COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?",
                    {Value(qn.schema), Value(qn.table)});
  if (!r) return Fail(r.error());
  if (!r->rows.empty() && !r->rows[0].empty()) spec.Comment = r->rows[0][0].value_or("");
  return Ok();
}

Result<std::vector<SchemaObject>> MySQLAdapter::SchemaObjects(const QueryContext& ctx,
                                                              std::string_view schema) {
  auto listed = Prepared(
      ctx,
      "SELECT 'view', TABLE_SCHEMA, TABLE_NAME, '' FROM information_schema.VIEWS WHERE "
      "TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) "
      "UNION ALL SELECT 'sequence', TABLE_SCHEMA, TABLE_NAME, '' FROM information_schema.TABLES "
      "WHERE TABLE_TYPE = 'SEQUENCE' AND TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) "
      "UNION ALL SELECT LOWER(ROUTINE_TYPE), ROUTINE_SCHEMA, ROUTINE_NAME, '' FROM "
      "information_schema.ROUTINES WHERE ROUTINE_TYPE IN ('FUNCTION', 'PROCEDURE') AND "
      "ROUTINE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) "
      "UNION ALL SELECT 'trigger', TRIGGER_SCHEMA, TRIGGER_NAME, EVENT_OBJECT_TABLE FROM "
      "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE())",
      {Value(std::string(schema)), Value(std::string(schema)), Value(std::string(schema)),
       Value(std::string(schema))});
  if (!listed) return Fail(listed.error());
  std::vector<SchemaObject> out;
  for (const auto& row : listed->rows) {
    SchemaObject o;
    o.Kind = row[0].value_or("");
    o.Schema = row[1].value_or("");
    o.Name = row[2].value_or("");
    o.Table = row[3].value_or("");
    o.Engine = engine_;
    std::string what = o.Kind == "trigger"     ? "TRIGGER"
                       : o.Kind == "function"  ? "FUNCTION"
                       : o.Kind == "procedure" ? "PROCEDURE"
                       : o.Kind == "sequence"  ? "SEQUENCE"
                                               : "VIEW";
    auto shown = Run(ctx, "SHOW CREATE " + what + " " + qualified(o.Schema, o.Name));
    if (!shown) return Fail(shown.error());
    // The definition is the column "Create View", "Create Function", ... ("Create Table" for a
    // sequence), or a trigger's "SQL Original Statement".
    for (const auto& col : shown->Columns) {
      if (shown->Rows.empty() || !(col.starts_with("Create ") || col == "SQL Original Statement")) {
        continue;
      }
      auto v = shown->Rows[0].find(col);
      if (v != shown->Rows[0].end() && v->second.kind() == Value::Kind::kText) {
        o.DDL = withoutDefiner(v->second.as_text());
      } else if (v != shown->Rows[0].end() && v->second.kind() == Value::Kind::kBytes) {
        o.DDL = withoutDefiner(v->second.as_bytes().data);
      }
      break;
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<void> MySQLAdapter::CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                              std::string_view source_schema,
                                              std::string_view target_schema, bool replace) {
  if (db_ == nullptr) return Fail(std::string(kNotConnected));
  // A schema is a database here: "" is the connection's own.
  std::string to = target_schema.empty() ? config_.database : std::string(target_schema);
  std::string ddl = obj.DDL;
  if (!source_schema.empty() && !to.empty() && source_schema != to) {
    ddl = RewriteSchemaQualifier("mysql", ddl, source_schema, to);
  }
  if (replace) {
    SchemaObject old = obj;
    old.Schema = to;
    if (auto d = DropSchemaObject(ctx, old); !d) return d;
  }
  return Simple(ctx, ddl);
}

Result<void> MySQLAdapter::DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) {
  std::string what;
  if (obj.Kind == kind::kView) {
    what = "VIEW";
  } else if (obj.Kind == kind::kSequence) {
    what = "SEQUENCE";
  } else if (obj.Kind == kind::kFunction) {
    what = "FUNCTION";
  } else if (obj.Kind == kind::kProcedure) {
    what = "PROCEDURE";
  } else if (obj.Kind == kind::kTrigger) {
    what = "TRIGGER";
  } else {
    return Fail(ErrNotSupported());
  }
  return Simple(ctx, "DROP " + what + " IF EXISTS " + qualified(obj.Schema, obj.Name));
}

}  // namespace vl::dbclient::adapter
