// The SQLite dialect of the DDL rendering: constraints and foreign keys live inside CREATE
// TABLE, since SQLite cannot add them to an existing table.
#include <set>

#include "base/strings.h"
#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/transfer_ddl.h"

namespace vl::dbclient::adapter {

namespace {

class SQLiteDialect : public baseDDL {
 public:
  bool constraintsInline() const override { return true; }
  bool foreignKeysInline() const override { return true; }
  std::pair<std::string, std::string> indexStatement(const ObjectSpec&, const Index& ix,
                                                     std::string_view name,
                                                     const ddlContext& c) const override {
    return renderIndexParts(c.quote(name), indexSwitches{false, false, false, true, true, true}, ix,
                            c);
  }
  // AUTOINCREMENT exists only on an INTEGER PRIMARY KEY column of its own line.
  std::pair<std::string, std::string> inlinePrimaryKey(const ObjectSpec& spec,
                                                       const ddlContext&) const override {
    std::vector<std::string> pk = spec.PrimaryKey();
    if (pk.size() != 1) return {};
    for (const ColumnSpec& col : spec.Columns) {
      if (col.Name != pk.front()) continue;
      if (col.Identity && EqualFoldASCII(TrimSpace(col.NativeType), "INTEGER")) {
        return {col.Name, "PRIMARY KEY AUTOINCREMENT"};
      }
      return {};
    }
    return {};
  }
  int maxNameLength() const override { return 0; }
  // SQLite keeps each index as a statement of its own beside the table's: a table's own CREATE
  // text creates none of them but the automatic ones of its UNIQUE and PRIMARY KEY items. The
  // indexes the replayed script does not create itself are therefore rendered after it.
  std::pair<nativeScript, bool> nativeCreate(const ObjectSpec& spec,
                                             const ddlContext& c) const override {
    auto [script, yes] = defaultNativeCreate(spec, c);
    if (!yes) return {std::move(script), false};
    std::set<std::string> created;
    for (const std::string& st : script.statements) {
      if (auto [name, named] = createIndexName("sqlite", st); named) created.insert(ToLower(name));
    }
    for (const Index& ix : spec.Indexes) {
      std::string name = ToLower(ix.Name);
      if (created.contains(name) || name.starts_with("sqlite_autoindex_")) continue;
      script.indexes.push_back(ix);
    }
    if (!script.indexes.empty()) script.covers.indexes = false;
    return {std::move(script), true};
  }
};

}  // namespace

const ddlDialect& sqliteDDL() {
  static const SQLiteDialect d;
  return d;
}

}  // namespace vl::dbclient::adapter
