// The Oracle dialect of the DDL rendering.
#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/sql_script.h"
#include "dbclient/adapter/transfer_ddl.h"

namespace vl::dbclient::adapter {

namespace {

// Overrides the parts of the shared DDL rendering where Oracle differs; the rest comes from
// baseDDL. It holds no fields, so the methods depend on their arguments alone.
class OracleDialect : public baseDDL {
 public:
  std::string identityClause(const ColumnSpec& col, const ddlContext&) const override {
    return standardIdentityClause(col.Identity);
  }
  std::vector<DDLStatement> commentStatements(const ObjectSpec& spec,
                                              const ddlContext& c) const override {
    return commentOnStatements("oracle", spec, c);
  }
  // Index names live in a schema of their own, not the table's namespace.
  std::string indexNameRef(std::string_view name, const ddlContext& c) const override {
    return qualifyIdent(c.quote, {c.schema, std::string(name)});
  }
  // The name is qualified with the schema before rendering, because the index would otherwise be
  // created in the session's current schema.
  std::pair<std::string, std::string> indexStatement(const ObjectSpec&, const Index& ix,
                                                     std::string_view name,
                                                     const ddlContext& c) const override {
    return renderIndexParts(indexNameRef(name, c),
                            indexSwitches{false, false, false, false, true, false}, ix, c);
  }
  // Oracle knows ON DELETE CASCADE and ON DELETE SET NULL, and no ON UPDATE at all.
  std::string referentialAction(std::string_view which, std::string_view action,
                                const ddlContext&) const override {
    // Both arguments match in either case, so "set null" under "delete" gives "SET NULL". Other
    // input, such as "NO ACTION", gives an empty string.
    if (!EqualFoldASCII(which, "DELETE")) return "";
    std::string up = ToUpper(action);
    if (up == "CASCADE" || up == "SET NULL") return up;
    return "";
  }
  // Older Oracle releases reject identifiers longer than 30 bytes.
  int maxNameLength() const override { return 30; }
  // Reuses the table's own CREATE text. A false second value means the script holds no statements
  // to run, though it may carry a note.
  std::pair<nativeScript, bool> nativeCreate(const ObjectSpec& spec,
                                             const ddlContext& c) const override {
    // This check comes before splitting, since a cut-off text could still split into something
    // that looks like statements.
    if (Contains(spec.NativeDDL, "-- truncated at")) {
      nativeScript refused;
      refused.notes.push_back(Sprintf(
          "%s is being created from its column list: its CREATE statement was too long to read "
          "whole",
          spec.Name));
      return {std::move(refused), false};
    }
    std::vector<std::string> statements = SplitSQLStatements(spec.NativeDDL);
    if (statements.empty()) return {nativeScript{}, false};
    // The first statement is taken to be the CREATE TABLE. Stripping works on a local copy, so the
    // default path still sees the untouched spec.
    StrippedTable stripped = stripForeignKeyItems("oracle", statements.front());
    if (!stripped.ok) return defaultNativeCreate(spec, c);
    statements.front() = std::move(stripped.text);
    // A relocated table needs its schema references rewritten as well as its name. If either
    // cannot be done, nothing is returned, so no statement still naming the old place gets
    // through.
    if (c.relocated) {
      if (!c.rewritesSchema()) return {nativeScript{}, false};
      auto tail = [&c](std::string_view rest) { return c.rewrite(rest); };
      auto [text, ok] = rewriteCreateTableHeader("oracle", statements.front(), c.table, tail);
      if (!ok) return {nativeScript{}, false};
      statements.front() = std::move(text);
      // Starts at 1 because the first statement has already been rewritten, header and tail.
      for (size_t i = 1; i < statements.size(); ++i) statements[i] = c.rewrite(statements[i]);
    }
    nativeScript s;
    s.statements = std::move(statements);
    // Indexes are rendered from the description and comments by COMMENT ON statements.
    s.covers = nativeCoverage{false, true, true, false};
    return {std::move(s), true};
  }
};

}  // namespace

// The single instance is built on first use and lives until the program ends, so callers may keep
// the reference.
const ddlDialect& oracleDDL() {
  static const OracleDialect d;
  return d;
}

}  // namespace vl::dbclient::adapter
