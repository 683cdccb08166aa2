// CREATE, index, constraint, foreign key, DROP and TRUNCATE statements for SQL targets, rendered
// from an engine-neutral table description, or replayed from the source's own CREATE text when
// source and target are the same engine.
//
// Rendering never refuses a table for what the target cannot express: such parts are left out
// or changed, and a whole-sentence note says so. Only an engine without SQL syntax, a table
// without columns and a column type without equivalent are errors. Everything engine-specific is
// asked of a dialect (ddlDialect); baseDDL holds the default answers and each engine's dialect
// overrides only what it does differently. All of it is pure text work: no connection, no state,
// safe from any number of threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/transfer.h"

namespace vl::dbclient::adapter {

// One statement of a create script.
struct DDLStatement {
  // What the statement makes, for messages: "table", "index", "statement", "unique constraint",
  // "check constraint", "foreign key", "comment".
  std::string Kind;
  std::string Name;  // the made object's name as the source had it; may be empty
  std::string SQL;
  // The whole statement under a replacement name (unquoted, unqualified), or "" when it cannot
  // be rebuilt. Empty for statements that cannot be renamed.
  std::function<std::string(std::string_view)> Rename;
};

struct CreateScript {
  std::vector<DDLStatement> Statements;  // in running order; the table statement first
  std::vector<std::string> Notes;        // parts left out or changed, in the order they arose
  int NameLimit = 0;                     // the target's longest name; 0 for none
  std::vector<std::string> SQL() const;
};

// ---- Public entries (engine names folded by normaliseEngine first) ----------------------------

// "%s has no SQL DDL to render" for an engine without identifier syntax.
Result<CreateScript> RenderCreate(std::string_view engine, bool ifNotExists,
                                  const ObjectSpec& spec);
// The ALTER TABLE ... ADD FOREIGN KEY statements to run once every table exists; none for an
// engine without SQL syntax or one that keeps foreign keys inside CREATE TABLE (SQLite).
std::vector<DDLStatement> RenderForeignKeyStatements(std::string_view engine,
                                                     const ObjectSpec& spec);
std::vector<std::string> RenderForeignKeys(std::string_view engine, const ObjectSpec& spec);
// The longest identifier the engine takes; 0 for no limit, 64 for engines not known.
int MaxNameLength(std::string_view engine);
// Each dotted part quoted for the engine; "%s has no SQL identifier syntax" without quoting.
Result<std::string> QualifyName(std::string_view engine, std::string_view name);

// ---- Package entries ---------------------------------------------------------------------------

Result<CreateScript> buildCreateScript(std::string_view engine, bool ifNotExists, QuoteFunc quote,
                                       const ObjectSpec& spec);
std::string renderDropTable(std::string_view engine, std::string_view table, bool ifExists,
                            QuoteFunc quote);
// DELETE FROM for SQLite, TRUNCATE TABLE elsewhere.
std::string renderTruncate(std::string_view engine, std::string_view table, QuoteFunc quote);
bool supportsCreateIfNotExists(std::string_view engine);
bool supportsDropIfExists(std::string_view engine);

// ---- Dialects ----------------------------------------------------------------------------------

// What a dialect knows about the object being rendered; built once per object.
struct ddlContext {
  std::string engine;  // normalised target engine
  QuoteFunc quote = nullptr;
  bool sameEngine = false;   // source and target engine are the same
  std::string table;         // the target name ready for SQL
  std::string schema;        // target schema, unquoted; may be empty
  std::string name;          // target table part, unquoted
  std::string sourceSchema;  // where the object was read from
  bool relocated = false;    // created under another name or schema than it was read from
  bool ifNotExists = false;

  // Relocated between two named schemas that differ.
  bool rewritesSchema() const;
  // Qualifiers naming the source schema pointed at the target schema, when rewritesSchema.
  std::string rewrite(std::string_view text) const;
};

ddlContext newDDLContext(std::string_view engine, bool ifNotExists, QuoteFunc quote,
                         const ObjectSpec& spec);

// Which secondary parts a replayed native script already creates.
struct nativeCoverage {
  bool indexes = false;
  bool uniques = false;
  bool checks = false;
  bool comments = false;
};
inline constexpr nativeCoverage fullNativeCoverage{true, true, true, true};

struct nativeScript {
  std::vector<std::string> statements;  // the table's CREATE first
  nativeCoverage covers;
  std::vector<Index> indexes;      // when set, rendered in place of the description's indexes
  std::vector<std::string> notes;  // kept even when replay is refused
};

// The switches of renderIndexParts.
struct indexSwitches {
  bool usingBefore = false;
  bool usingAfter = false;
  bool withInclude = false;
  bool withWhere = false;
  bool withExpressions = true;
  bool parenExpressions = true;
};

// The per-engine questions of the rendering, in slot order.
class ddlDialect {
 public:
  virtual ~ddlDialect() = default;
  virtual std::string columnComment(const ColumnSpec& col, const ddlContext& c) const = 0;
  virtual std::string columnDefault(const ColumnSpec& col, const ddlContext& c) const = 0;
  virtual std::vector<DDLStatement> commentStatements(const ObjectSpec& spec,
                                                      const ddlContext& c) const = 0;
  virtual bool constraintsInline() const = 0;
  virtual bool foreignKeysInline() const = 0;
  virtual std::string identityClause(const ColumnSpec& col, const ddlContext& c) const = 0;
  virtual std::string indexNameRef(std::string_view name, const ddlContext& c) const = 0;
  // The statement ("" for none) and a note ("" for none).
  virtual std::pair<std::string, std::string> indexStatement(const ObjectSpec& spec,
                                                             const Index& ix, std::string_view name,
                                                             const ddlContext& c) const = 0;
  // The column and the clause that makes it the key inside its own line; two "" for none.
  virtual std::pair<std::string, std::string> inlinePrimaryKey(const ObjectSpec& spec,
                                                               const ddlContext& c) const = 0;
  virtual int maxNameLength() const = 0;
  // The script and whether the native text can be replayed.
  virtual std::pair<nativeScript, bool> nativeCreate(const ObjectSpec& spec,
                                                     const ddlContext& c) const = 0;
  // The action to write for "DELETE" or "UPDATE", or "" to leave the clause out.
  virtual std::string referentialAction(std::string_view which, std::string_view action,
                                        const ddlContext& c) const = 0;
};

// The default answers; also the whole dialect of engines without one of their own.
class baseDDL : public ddlDialect {
 public:
  std::string columnComment(const ColumnSpec& col, const ddlContext& c) const override;
  std::string columnDefault(const ColumnSpec& col, const ddlContext& c) const override;
  std::vector<DDLStatement> commentStatements(const ObjectSpec& spec,
                                              const ddlContext& c) const override;
  bool constraintsInline() const override { return false; }
  bool foreignKeysInline() const override { return false; }
  std::string identityClause(const ColumnSpec& col, const ddlContext& c) const override;
  std::string indexNameRef(std::string_view name, const ddlContext& c) const override;
  std::pair<std::string, std::string> indexStatement(const ObjectSpec& spec, const Index& ix,
                                                     std::string_view name,
                                                     const ddlContext& c) const override;
  std::pair<std::string, std::string> inlinePrimaryKey(const ObjectSpec& spec,
                                                       const ddlContext& c) const override;
  int maxNameLength() const override { return 64; }
  std::pair<nativeScript, bool> nativeCreate(const ObjectSpec& spec,
                                             const ddlContext& c) const override;
  std::string referentialAction(std::string_view which, std::string_view action,
                                const ddlContext& c) const override;
};

// The dialect of a normalised engine name; baseDDL for every engine without one.
const ddlDialect& ddlDialectFor(std::string_view engine);
const ddlDialect& postgresDDL();
const ddlDialect& mysqlDDL();
const ddlDialect& sqlserverDDL();
const ddlDialect& sqliteDDL();
const ddlDialect& oracleDDL();

// ---- Shared pieces of the rendering ------------------------------------------------------------

// Replay of the native text unchanged: refused when relocated, cut short, or empty.
std::pair<nativeScript, bool> defaultNativeCreate(const ObjectSpec& spec, const ddlContext& c);
// An index statement from its parts under `name` (as written), with the dialect's switches.
std::pair<std::string, std::string> renderIndexParts(std::string_view name, indexSwitches sw,
                                                     const Index& ix, const ddlContext& c);
// GENERATED { ALWAYS | BY DEFAULT } AS IDENTITY with its START WITH and INCREMENT BY options.
std::string standardIdentityClause(const std::optional<IdentitySpec>& id);
// COMMENT ON TABLE and COMMENT ON COLUMN statements with the engine's string literals.
std::vector<DDLStatement> commentOnStatements(std::string_view engine, const ObjectSpec& spec,
                                              const ddlContext& c);
// nextval('seq') literals of a default pointed at the target schema.
std::string rewriteNextvalLiterals(std::string_view expr, std::string_view sourceSchema,
                                   std::string_view targetSchema);
struct regclassName {
  std::string schema;  // the schema word as written, or "" for none
  bool hasSchema = false;
  bool schemaQuoted = false;  // a quoted identifier matches exactly, a word without case
  std::string name;           // as written, quotes included
  bool ok = false;
};
regclassName splitRegclassName(std::string_view text);

// The condition of a check in parentheses, "CHECK" and trailing attributes removed; "" for none.
std::string checkCondition(std::string_view engine, std::string_view expr);
std::string stripConstraintAttributes(std::string_view engine, std::string_view expr);
// A text assembled by the source from its catalog, never replayed.
bool isReconstructedDDL(std::string_view text);

}  // namespace vl::dbclient::adapter
