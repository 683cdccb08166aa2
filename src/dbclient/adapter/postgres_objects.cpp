// PostgreSQL's schema objects on the write side of a copy: schemas, views, routines, triggers,
// sequences and types replayed from the server's own definitions, and the key counters moved
// past copied rows.
#include <string>

#include "base/strings.h"
#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/dump_postgres.h"
#include "dbclient/adapter/postgres.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/transfer_ddl.h"

namespace vl::dbclient::adapter {
namespace {

std::string qualified(std::string_view schema, std::string_view name) {
  if (schema.empty()) return quoteIdentANSI(name);
  return quoteIdentANSI(schema) + "." + quoteIdentANSI(name);
}

std::string qualifiedTable(std::string_view table) {
  QualifiedName qn = splitQualifiedName(table);
  return qualifyIdent(quoteIdentANSI, {qn.schema, qn.table});
}

// The text inside the literal of a default that is one nextval('...') call; "" otherwise.
std::string nextvalTarget(std::string_view def) {
  std::string_view d = TrimSpace(def);
  if (d.size() < 12 || !EqualFoldASCII(d.substr(0, 9), "nextval('")) return "";
  std::string out;
  for (size_t i = 9; i < d.size(); ++i) {
    if (d[i] != '\'') {
      out += d[i];
      continue;
    }
    if (i + 1 < d.size() && d[i + 1] == '\'') {
      out += '\'';
      ++i;
      continue;
    }
    std::string_view rest = d.substr(i + 1);
    if (rest == ")" || EqualFoldASCII(rest, "::regclass)")) return out;
    return "";
  }
  return "";
}

std::string serialType(std::string_view native) {
  std::string t = ToLower(TrimSpace(native));
  if (t == "integer" || t == "int" || t == "int4") return "serial";
  if (t == "bigint" || t == "int8") return "bigserial";
  if (t == "smallint" || t == "int2") return "smallserial";
  return "";
}

}  // namespace

Result<ObjectSpec> PostgresAdapter::WithOwnSequences(const QueryContext& ctx,
                                                     const ObjectSpec& spec) {
  ObjectSpec out = spec;
  if (normaliseEngine(spec.SourceEngine) != "postgres") return out;
  const std::string targetSchema = splitQualifiedName(spec.Name).schema;
  for (auto& col : out.Columns) {
    if (col.Identity) continue;
    std::string def = col.Default;
    if (!targetSchema.empty() && !spec.SourceSchema.empty() && targetSchema != spec.SourceSchema) {
      def = rewriteNextvalLiterals(def, spec.SourceSchema, targetSchema);
    }
    std::string seq = nextvalTarget(def);
    std::string type = serialType(col.NativeType);
    if (seq.empty() || type.empty()) continue;
    // A sequence of its own on the target (a copied standalone one) stays the default; one that
    // only the source's column owned is made again with the column, as serial makes it.
    auto have = Query(ctx, "SELECT to_regclass($1) IS NOT NULL", {pg::Param(seq)});
    if (!have) return Fail(have.error());
    if (!have->rows.empty() && have->rows[0].Bool(0)) continue;
    col.NativeType = type;
    col.Default.clear();
  }
  return out;
}

Result<std::vector<SchemaObject>> PostgresAdapter::SchemaObjects(const QueryContext& ctx,
                                                                 std::string_view schema) {
  if (!conn_) return Fail(std::string(kNotConnected));
  return PostgresDumpObjects(ctx, *this, schema);
}

Result<void> PostgresAdapter::CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                                 std::string_view source_schema,
                                                 std::string_view target_schema, bool replace) {
  if (!conn_) return Fail(std::string(kNotConnected));
  std::string ddl = obj.DDL;
  bool moved = !target_schema.empty() && target_schema != source_schema;
  if (moved) ddl = RewriteSchemaQualifier("postgres", ddl, source_schema, target_schema);
  if (replace && obj.Kind != kind::kFunction && obj.Kind != kind::kProcedure) {
    // Routines come as CREATE OR REPLACE; every other kind is dropped and made again.
    SchemaObject old = obj;
    if (!target_schema.empty()) old.Schema = std::string(target_schema);
    if (auto d = DropSchemaObject(ctx, old); !d) {
      // A type or sequence that tables kept on the target still use stays as it is.
      if (Contains(d.error().message(), "depend on it")) {
        return Fail(Error::WithCause(
            "already exists, and other objects depend on it: " + d.error().message(),
            ErrAlreadyExists()));
      }
      return d;
    }
  }
  if (!moved) {
    auto r = Execute(ctx, ddl);
    if (!r) return Fail(r.error());
    return Ok();
  }
  // The server writes names it can see without their schema (a view's tables, a trigger's table
  // and function): with the target schema searched first they resolve to the moved objects.
  auto path = Query(ctx, "SELECT current_setting('search_path')");
  if (!path) return Fail(path.error());
  std::string previous = path->rows.empty() ? "" : path->rows[0].Text(0);
  std::string moved_path = quoteIdentANSI(target_schema);
  if (!TrimSpace(previous).empty()) moved_path += ", " + previous;
  if (auto s = Query(ctx, "SELECT set_config('search_path', $1, false)", {pg::Param(moved_path)});
      !s) {
    return Fail(s.error());
  }
  auto r = Execute(ctx, ddl);
  auto back = Query(vl::Context::Background(), "SELECT set_config('search_path', $1, false)",
                    {pg::Param(previous)});
  if (!r) return Fail(r.error());
  if (!back) return Fail(back.error());
  return Ok();
}

Result<void> PostgresAdapter::DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) {
  if (!conn_) return Fail(std::string(kNotConnected));
  std::string what;
  const std::string name = qualified(obj.Schema, obj.Name);
  if (obj.Kind == kind::kView) {
    what = "VIEW IF EXISTS " + name;
  } else if (obj.Kind == kind::kMaterializedView) {
    what = "MATERIALIZED VIEW IF EXISTS " + name;
  } else if (obj.Kind == kind::kSequence) {
    what = "SEQUENCE IF EXISTS " + name;
  } else if (obj.Kind == kind::kType) {
    what = "TYPE IF EXISTS " + name;
  } else if (obj.Kind == kind::kFunction) {
    what = "FUNCTION IF EXISTS " + name;
  } else if (obj.Kind == kind::kProcedure) {
    what = "PROCEDURE IF EXISTS " + name;
  } else if (obj.Kind == kind::kTrigger && !obj.Table.empty()) {
    what =
        "TRIGGER IF EXISTS " + quoteIdentANSI(obj.Name) + " ON " + qualified(obj.Schema, obj.Table);
  } else {
    return Fail(ErrNotSupported());
  }
  auto r = Execute(ctx, "DROP " + what);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> PostgresAdapter::SyncSequences(const QueryContext& ctx, std::string_view table) {
  if (!conn_) return Fail(std::string(kNotConnected));
  const std::string rel = qualifiedTable(table);
  // The sequences a column's default draws from (serial, or a standalone sequence the default
  // names) and those of identity columns.
  auto seqs = Query(ctx,
                    "SELECT a.attname, s.oid::regclass::text FROM pg_attribute a "
                    "JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
                    "JOIN pg_depend d ON d.classid = 'pg_attrdef'::regclass AND d.objid = ad.oid "
                    "AND d.refclassid = 'pg_class'::regclass "
                    "JOIN pg_class s ON s.oid = d.refobjid AND s.relkind = 'S' "
                    "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
                    "UNION "
                    "SELECT a.attname, pg_get_serial_sequence($1, a.attname) FROM pg_attribute a "
                    "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
                    "AND a.attidentity <> ''",
                    {pg::Param(rel)});
  if (!seqs) return Fail(seqs.error());
  for (const auto& row : seqs->rows) {
    if (row.IsNull(0) || row.IsNull(1)) continue;
    // Never moved back: a sequence that other tables share may already be further on.
    auto set = Query(ctx,
                     "SELECT setval($1::regclass, v, true) FROM (SELECT GREATEST(MAX(" +
                         quoteIdentANSI(row.Text(0)) +
                         ")::bigint, pg_sequence_last_value($1::regclass)) AS v FROM " + rel +
                         ") t WHERE v IS NOT NULL",
                     {pg::Param(row.Text(1))});
    if (!set) return Fail(set.error());
  }
  return Ok();
}

Result<void> PostgresAdapter::CreateSchema(const QueryContext& ctx, std::string_view name,
                                           bool if_not_exists) {
  if (!conn_) return Fail(std::string(kNotConnected));
  auto r = Execute(ctx, std::string("CREATE SCHEMA ") + (if_not_exists ? "IF NOT EXISTS " : "") +
                            quoteIdentANSI(name));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vl::dbclient::adapter
