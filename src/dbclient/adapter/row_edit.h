// Grid edits: their validation, and the one builder that applies a batch of them to any SQL
// engine.
//
// The builder turns every edit into one parameterised statement: names are quoted with the
// engine's quoter, values always travel as bound arguments, never inside the SQL text. A batch
// is one transaction; an update or delete that does not hit exactly one row rolls it back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/sql_quote.h"

namespace vl::dbclient::adapter {

// "row no longer matches - it may have been changed or deleted since it was read"
const Error& errRowNoLongerMatches();

// Checks one edit: a table, a known operation, key columns for update and delete, values for
// insert and update (in that order of checks).
Result<void> validateRowEdit(std::string_view op, std::string_view table, const ValueMap& key,
                             const ValueMap& values);

// One open transaction on a SQL connection. Dropping it without Commit must roll it back.
class SQLTx : public execer {
 public:
  virtual Result<void> Commit() = 0;
  virtual Result<void> Rollback() = 0;
};

// How an engine writes names and parameters.
struct SQLDialect {
  QuoteFunc quote = quoteIdentANSI;
  std::string (*placeholder)(int) = placeholderQuestion;
};

// One edit as SQL text with its arguments in placeholder order.
struct SQLEditStatement {
  std::string sql;
  std::vector<Value> args;
};
// The statement for an already validated edit. A null key value is matched with IS NULL.
SQLEditStatement buildSQLRowEdit(const SQLDialect& dialect, const RowEdit& edit);

// Applies the batch in one transaction begun by `begin`; gives the number of edits applied.
Result<int> applySQLRowEdits(const QueryContext& ctx, const SQLDialect& dialect,
                             const std::function<Result<std::unique_ptr<SQLTx>>()>& begin,
                             const std::vector<RowEdit>& edits);

}  // namespace vl::dbclient::adapter
