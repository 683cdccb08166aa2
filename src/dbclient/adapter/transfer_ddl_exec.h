// Running a create script, a DROP TABLE or an emptying statement against a SQL target.
//
// Creating a table is all or nothing at its CREATE TABLE statement; every further statement
// (indexes, constraints, comments, the rest of a replayed native script) is best effort: a
// failure is recorded and the next statement still runs. An index or constraint whose name the
// target already uses is retried under a name derived from the table's. Statements run one after
// another with no transaction around them, so what succeeded stays.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/transfer.h"
#include "dbclient/adapter/transfer_ddl.h"

namespace vl::dbclient::adapter {

// One further statement that failed.
struct DDLFailure {
  std::string Kind;
  std::string Name;
  std::string SQL;
  Error Err;
};

// What went wrong while creating one object whose table statement succeeded.
struct CreateWarnings {
  std::string Object;
  std::vector<DDLFailure> Failures;  // in running order
  // The script's own notes first, then one for each statement created under a derived name.
  std::vector<std::string> Notes;

  // "%s could not be created: %v" for each failure, then the notes.
  std::vector<std::string> Messages() const;
  // "%s was created, but: %s" with the messages joined by "; ".
  std::string Error() const;
  // The warnings as an error value: its text is Error(), it is recognised with
  // Is(ErrCreateWarnings()), and CreateWarningMessages reads its messages back, also when wrapped.
  vl::Error AsError() const;
};

// The identity of every error made by CreateWarnings::AsError.
const Error& ErrCreateWarnings();
// The messages of a CreateWarnings carried by `err` (or by an error it wraps); nullopt when
// `err` carries none.
std::optional<std::vector<std::string>> CreateWarningMessages(const Error& err);

using ExecFunc = std::function<Result<void>(const QueryContext&, std::string_view)>;

// Runs one statement; when its name is taken and it can be renamed, retries it under up to three
// derived names. Gives the note of a successful retry ("" otherwise), or the error (the first one,
// unless a retry failed for another reason).
Result<std::string> ExecDDLStatement(const QueryContext& ctx, const ExecFunc& exec,
                                     std::string_view table, int limit, const DDLStatement& st);

// Creates the table and its further parts. The error is a failure of the table statement ("create
// %s: %w"), an error of the rendering, or AsError() of the CreateWarnings when anything went
// wrong or the rendering left notes. With ifNotExists, an existing table is taken as it is.
Result<void> createSQLObject(const QueryContext& ctx, execer& db, std::string_view engine,
                             bool ifNotExists, QuoteFunc quote, const ObjectSpec& spec);
// "drop %s: %w"; with ifExists a missing table is no error.
Result<void> dropSQLObject(const QueryContext& ctx, execer& db, std::string_view engine,
                           std::string_view table, bool ifExists, QuoteFunc quote);
// "truncate %s: %w".
Result<void> truncateSQLObject(const QueryContext& ctx, execer& db, std::string_view engine,
                               std::string_view table, QuoteFunc quote);

// The engines' wordings of "already exists" and of "not found", by substring of the lower-cased
// text; false for no error.
bool isAlreadyExistsError(const Error* err);
bool isNotFoundError(const Error* err);

}  // namespace vl::dbclient::adapter
