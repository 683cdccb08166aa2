/*
 * Settles how a table is named and moved on its target, and renders the CREATE, DROP and truncate
 * statements with that engine's quoting. newDDLContext compares a spec's source with its target,
 * and the context then decides whether SQL text taken from the source needs its schema qualifier
 * rewritten. RenderCreate and QualifyName look up the quote function themselves and fail for an
 * engine without one, while the drop and truncate renderers are handed theirs.
 */
#include "dbclient/adapter/transfer_ddl.h"

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/ddlrewrite.h"

namespace vl::dbclient::adapter {

namespace {

// A name with a blank part (" .hidden. ", "..x") is one table of that name, so that it goes to
// the target under the name the source listed.
std::string qualifiedDotted(QuoteFunc quote, std::string_view name) {
  return qualifyIdent(quote, splitDottedName(name));
}

}  // namespace

std::vector<std::string> CreateScript::SQL() const {
  std::vector<std::string> out;
  out.reserve(Statements.size());
  for (const DDLStatement& s : Statements) out.push_back(s.SQL);
  return out;
}

bool supportsCreateIfNotExists(std::string_view engine) {
  std::string e = normaliseEngine(engine);
  return e == "postgres" || e == "mysql" || e == "sqlite" || e == "clickhouse";
}

// Shares the list for CREATE, so adding an engine there turns on both clauses.
bool supportsDropIfExists(std::string_view engine) { return supportsCreateIfNotExists(engine); }

// Compares exact names, so the caller normalises first, as MaxNameLength does. An engine not
// listed gets the shared base dialect; being static, it outlives the returned reference.
const ddlDialect& ddlDialectFor(std::string_view engine) {
  static const baseDDL base;
  if (engine == "postgres") return postgresDDL();
  if (engine == "mysql") return mysqlDDL();
  if (engine == "sqlserver") return sqlserverDDL();
  if (engine == "sqlite") return sqliteDDL();
  if (engine == "oracle") return oracleDDL();
  return base;
}

// Being relocated is not enough: a table renamed within its schema keeps its qualifiers, and so
// does a move from "Public" to "public", which differ only in case.
bool ddlContext::rewritesSchema() const {
  return relocated && !sourceSchema.empty() && !schema.empty() &&
         !EqualFoldASCII(sourceSchema, schema);
}

std::string ddlContext::rewrite(std::string_view text) const {
  if (!rewritesSchema()) return std::string(text);
  return RewriteSchemaQualifier(engine, text, sourceSchema, schema);
}

ddlContext newDDLContext(std::string_view engine, bool ifNotExists, QuoteFunc quote,
                         const ObjectSpec& spec) {
  ddlContext c;
  c.engine = normaliseEngine(engine);
  c.quote = quote;
  c.ifNotExists = ifNotExists;
  c.sameEngine = normaliseEngine(spec.SourceEngine) == c.engine;
  QualifiedName target = splitQualifiedName(spec.Name);
  c.schema = target.schema;
  c.name = target.table;
  c.table = quote != nullptr ? qualifiedDotted(quote, spec.Name) : spec.Name;
  c.sourceSchema = spec.SourceSchema;
  // Without a source name there is nothing to compare the target with.
  if (spec.SourceName.empty()) return c;
  QualifiedName source = splitQualifiedName(spec.SourceName);
  if (!source.schema.empty()) c.sourceSchema = source.schema;
  // Table names are compared exactly, schemas without regard to ASCII case. From "public.users",
  // the target "archive.users" is relocated and a bare "users" is not. An unknown source schema
  // counts as relocated once the target names one, though rewritesSchema still answers false.
  if (source.table != c.name) {
    c.relocated = true;
  } else {
    c.relocated =
        !c.schema.empty() && (c.sourceSchema.empty() || !EqualFoldASCII(c.sourceSchema, c.schema));
  }
  return c;
}

Result<CreateScript> RenderCreate(std::string_view engine, bool ifNotExists,
                                  const ObjectSpec& spec) {
  QuoteFunc quote = QuoteForEngine(normaliseEngine(engine));
  if (quote == nullptr) return Fail(Sprintf("%s has no SQL DDL to render", engine));
  return buildCreateScript(engine, ifNotExists, quote, spec);
}

int MaxNameLength(std::string_view engine) {
  return ddlDialectFor(normaliseEngine(engine)).maxNameLength();
}

Result<std::string> QualifyName(std::string_view engine, std::string_view name) {
  QuoteFunc quote = QuoteForEngine(normaliseEngine(engine));
  if (quote == nullptr) return Fail(Sprintf("%s has no SQL identifier syntax", engine));
  return qualifiedDotted(quote, name);
}

std::string renderDropTable(std::string_view engine, std::string_view table, bool ifExists,
                            QuoteFunc quote) {
  // For an engine outside the list `ifExists` adds nothing: sqlserver gets a plain DROP TABLE.
  std::string head =
      ifExists && supportsDropIfExists(engine) ? "DROP TABLE IF EXISTS " : "DROP TABLE ";
  return head + qualifiedDotted(quote, table);
}

std::string renderTruncate(std::string_view engine, std::string_view table, QuoteFunc quote) {
  // SQLite has no TRUNCATE statement; a DELETE without a WHERE clause empties the table instead.
  std::string head = normaliseEngine(engine) == "sqlite" ? "DELETE FROM " : "TRUNCATE TABLE ";
  return head + qualifiedDotted(quote, table);
}

bool isReconstructedDDL(std::string_view text) {
  // Matched exactly, case included, after leading blanks are trimmed, so whatever writes this
  // heading must keep its wording.
  return TrimSpace(text).starts_with("-- Reconstructed from catalog metadata");
}

}  // namespace vl::dbclient::adapter
