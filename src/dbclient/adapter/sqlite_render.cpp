// The SQLite dialect of the DDL rendering: constraints and foreign keys live inside CREATE
// TABLE, since SQLite cannot add them to an existing table.
#include "base/strings.h"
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
};

}  // namespace

const ddlDialect& sqliteDDL() {
  static const SQLiteDialect d;
  return d;
}

}  // namespace vl::dbclient::adapter
