// The SQL Server dialect of the DDL rendering.
#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/transfer_ddl.h"

namespace vl::dbclient::adapter {

namespace {

class SQLServerDialect : public baseDDL {
 public:
  std::string identityClause(const ColumnSpec& col, const ddlContext&) const override {
    if (!col.Identity) return "";
    int64_t start = col.Identity->Start == 0 ? 1 : col.Identity->Start;
    int64_t step = col.Identity->Increment == 0 ? 1 : col.Identity->Increment;
    return Sprintf("IDENTITY(%d,%d)", start, step);
  }
  // Filtered indexes and INCLUDE columns, but no expressions.
  std::pair<std::string, std::string> indexStatement(const ObjectSpec&, const Index& ix,
                                                     std::string_view name,
                                                     const ddlContext& c) const override {
    return renderIndexParts(c.quote(name), indexSwitches{false, false, true, true, false, false},
                            ix, c);
  }
  std::string referentialAction(std::string_view, std::string_view action,
                                const ddlContext&) const override {
    if (EqualFoldASCII(action, "RESTRICT")) return "";
    return std::string(action);
  }
  int maxNameLength() const override { return 128; }
};

}  // namespace

const ddlDialect& sqlserverDDL() {
  static const SQLServerDialect d;
  return d;
}

}  // namespace vl::dbclient::adapter
