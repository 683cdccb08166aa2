// The MySQL and MariaDB dialect of the DDL rendering.
#include "base/strings.h"
#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/sql_script.h"
#include "dbclient/adapter/transfer_ddl.h"

namespace vl::dbclient::adapter {

namespace {

class MySQLDialect : public baseDDL {
 public:
  std::string columnComment(const ColumnSpec& col, const ddlContext&) const override {
    if (TrimSpace(col.Comment).empty()) return "";
    return "COMMENT " + sqlStringLiteral("mysql", col.Comment);
  }
  std::vector<DDLStatement> commentStatements(const ObjectSpec& spec,
                                              const ddlContext& c) const override {
    if (TrimSpace(spec.Comment).empty()) return {};
    return {DDLStatement{
        "comment", "on " + c.name,
        "ALTER TABLE " + c.table + " COMMENT = " + sqlStringLiteral("mysql", spec.Comment),
        nullptr}};
  }
  // Asked only for a column that has an identity, on the same engine.
  std::string identityClause(const ColumnSpec&, const ddlContext&) const override {
    return "AUTO_INCREMENT";
  }
  std::pair<std::string, std::string> indexStatement(const ObjectSpec&, const Index& ix,
                                                     std::string_view name,
                                                     const ddlContext& c) const override {
    return renderIndexParts(c.quote(name), indexSwitches{false, true, false, false, true, true}, ix,
                            c);
  }
  std::string referentialAction(std::string_view, std::string_view action,
                                const ddlContext&) const override {
    if (EqualFoldASCII(action, "SET DEFAULT")) return "";
    return std::string(action);
  }
  std::pair<nativeScript, bool> nativeCreate(const ObjectSpec& spec,
                                             const ddlContext& c) const override {
    if (Contains(spec.NativeDDL, "-- truncated at")) return {nativeScript{}, false};
    std::vector<std::string> statements = SplitSQLStatements(spec.NativeDDL);
    if (statements.empty()) return {nativeScript{}, false};
    // Foreign keys are added by statements of their own once every table exists.
    StrippedTable stripped = stripForeignKeyItems("mysql", statements.front());
    if (!stripped.ok) return defaultNativeCreate(spec, c);
    std::string first = std::move(stripped.text);
    if (c.relocated) {
      if (!c.rewritesSchema() && !c.schema.empty()) return {nativeScript{}, false};
      auto [text, ok] = rewriteCreateTableHeader(
          "mysql", first, c.table, [&c](std::string_view rest) { return c.rewrite(rest); });
      if (!ok) return {nativeScript{}, false};
      first = std::move(text);
    }
    statements.front() = std::move(first);
    nativeScript s;
    s.statements = std::move(statements);
    s.covers = fullNativeCoverage;
    return {std::move(s), true};
  }
};

}  // namespace

const ddlDialect& mysqlDDL() {
  static const MySQLDialect d;
  return d;
}

}  // namespace vl::dbclient::adapter
