#include "dbclient/adapter/dump_postgres.h"

#include <string>

#include "base/strings.h"

namespace vl::dbclient::adapter {
namespace {

// A text literal for the catalog query; standard_conforming_strings keeps backslashes plain.
std::string literal(std::string_view s) { return "'" + ReplaceAll(s, "'", "''") + "'"; }

std::string text(const Row& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || it->second.kind() != Value::Kind::kText) return "";
  return it->second.as_text();
}

}  // namespace

Result<std::vector<SchemaObject>> PostgresDumpObjects(const QueryContext& ctx, Adapter& a,
                                                      std::string_view schema) {
  const std::string s = schema.empty() ? std::string("current_schema()") : literal(schema);
  const std::string notExtension =
      "NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.objid = %OID% AND d.deptype = 'e')";
  auto noExt = [&](std::string_view oid) { return ReplaceAll(notExtension, "%OID%", oid); };
  std::string q =
      "SELECT 'view' AS kind, n.nspname AS schema, c.relname AS name, '' AS tbl, "
      "'CREATE VIEW ' || quote_ident(n.nspname) || '.' || quote_ident(c.relname) || ' AS' || "
      "chr(10) || pg_get_viewdef(c.oid) AS ddl "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind = 'v' AND n.nspname = " +
      s + " AND " + noExt("c.oid") +
      " UNION ALL "
      "SELECT 'materialized_view', n.nspname, c.relname, '', "
      "'CREATE MATERIALIZED VIEW ' || quote_ident(n.nspname) || '.' || quote_ident(c.relname) || "
      "' AS' || chr(10) || pg_get_viewdef(c.oid) "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind = 'm' AND n.nspname = " +
      s + " AND " + noExt("c.oid") +
      " UNION ALL "
      "SELECT CASE p.prokind WHEN 'p' THEN 'procedure' ELSE 'function' END, n.nspname, "
      "p.proname, '', pg_get_functiondef(p.oid) "
      "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "WHERE p.prokind IN ('f', 'p') AND n.nspname = " +
      s + " AND " + noExt("p.oid") +
      " UNION ALL "
      "SELECT 'trigger', n.nspname, t.tgname, c.relname, pg_get_triggerdef(t.oid, true) "
      "FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
      "JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE NOT t.tgisinternal AND n.nspname = " +
      s +
      " UNION ALL "
      "SELECT 'sequence', n.nspname, c.relname, '', "
      "'CREATE SEQUENCE ' || quote_ident(n.nspname) || '.' || quote_ident(c.relname) || "
      "' AS ' || format_type(q.seqtypid, NULL) || ' INCREMENT BY ' || q.seqincrement || "
      "' MINVALUE ' || q.seqmin || ' MAXVALUE ' || q.seqmax || ' START WITH ' || q.seqstart || "
      "CASE WHEN q.seqcycle THEN ' CYCLE' ELSE '' END "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_sequence q ON q.seqrelid = c.oid "
      "WHERE c.relkind = 'S' AND n.nspname = " +
      s + " AND " + noExt("c.oid") +
      " AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.objid = c.oid "
      "AND d.deptype IN ('a', 'i') AND d.refobjsubid > 0)"
      " UNION ALL "
      "SELECT 'type', n.nspname, t.typname, '', "
      "'CREATE TYPE ' || quote_ident(n.nspname) || '.' || quote_ident(t.typname) || "
      "' AS ENUM (' || coalesce((SELECT string_agg(quote_literal(e.enumlabel), ', ' ORDER BY "
      "e.enumsortorder) FROM pg_enum e WHERE e.enumtypid = t.oid), '') || ')' "
      "FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
      "WHERE t.typtype = 'e' AND n.nspname = " +
      s + " AND " + noExt("t.oid") + " ORDER BY 1, 2, 3";
  auto r = a.Execute(ctx, q);
  if (!r) return Fail(r.error());
  std::vector<SchemaObject> out;
  for (const auto& row : r->Rows) {
    SchemaObject o;
    o.Kind = text(row, "kind");
    o.Schema = text(row, "schema");
    o.Name = text(row, "name");
    o.Table = text(row, "tbl");
    o.DDL = std::string(TrimRight(text(row, "ddl"), " \n"));
    o.Engine = "postgres";
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vl::dbclient::adapter
