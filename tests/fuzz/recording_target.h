// A transfer target that keeps what it is asked to do in memory, for the importers' fuzz targets.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbclient/transfer/transfer.h"

namespace vl::fuzz {

// Stands in for a database during an import: statements and row batches are kept in call order for
// the caller to compare afterwards, while created names join a set that Objects lists. Drops and
// truncates succeed without touching that state, so a dropped table is still listed.
class RecordingTarget : public dbclient::transfer::Target {
 public:
  std::vector<std::string> statements;
  std::vector<dbclient::adapter::RowBatch> batches;
  // One table exists from the start, so Objects is not empty before the first CreateObject.
  std::set<std::string> tables{"t"};

  Result<void> CreateObject(const Context&, const dbclient::adapter::ObjectSpec& spec,
                            bool) override {
    tables.insert(spec.Name);
    return Ok();
  }
  std::string Database() const override { return ""; }
  Result<void> DropObject(const Context&, std::string_view, bool) override { return Ok(); }
  std::string Engine() const override { return "sqlite"; }
  Result<void> ExecuteStatement(const Context&, std::string_view sql) override {
    // Recorded before the refusal below, so the list also holds the statements that fail: the
    // third, the sixth and so on.
    statements.emplace_back(sql);
    // Every third statement fails, so the runner's failure paths run too.
    if (statements.size() % 3 == 0) return Fail("refused");
    return Ok();
  }
  Result<int64_t> InsertRows(const Context&, std::string_view,
                             const dbclient::adapter::RowBatch& b) override {
    batches.push_back(b);
    return static_cast<int64_t>(b.Rows.size());
  }
  Result<std::vector<dbclient::adapter::Object>> Objects(const Context&) override {
    std::vector<dbclient::adapter::Object> out;
    for (const auto& t : tables) out.push_back(dbclient::adapter::Object{t, "table", -1, ""});
    return out;
  }
  bool ReadOnly() const override { return false; }
  // Succeeds for a name that was never created too; only the name is filled in.
  Result<dbclient::adapter::ObjectSpec> Spec(const Context&, std::string_view name) override {
    dbclient::adapter::ObjectSpec s;
    s.Name = name;
    return s;
  }
  Result<void> TruncateObject(const Context&, std::string_view) override { return Ok(); }
};

}  // namespace vl::fuzz
