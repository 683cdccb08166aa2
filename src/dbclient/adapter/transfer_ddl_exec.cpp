/*
 * Runs the script made by buildCreateScript on a connection and folds whatever goes wrong after
 * its first statement into one error value. createSQLObject executes the table statement directly
 * and passes the later ones to ExecDDLStatement; the notes and errors that come back gather in a
 * CreateWarnings, which AsError turns into a chain that CreateWarningMessages can read again. Both
 * the renaming retry and the if-exists handling rest on two classifiers that match driver error
 * texts, so an engine with another wording needs a new substring there. Calls share nothing but
 * the constant behind ErrCreateWarnings.
 */
#include "dbclient/adapter/transfer_ddl_exec.h"

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/ddlrewrite.h"

namespace vl::dbclient::adapter {

std::vector<std::string> CreateWarnings::Messages() const {
  std::vector<std::string> out;
  for (const DDLFailure& f : Failures) {
    // A failure without a name is labelled by its kind alone, so the message has no gap where the
    // name would be.
    std::string label = f.Name.empty() ? f.Kind : f.Kind + " " + f.Name;
    out.push_back(Sprintf("%s could not be created: %v", label, f.Err));
  }
  for (const std::string& n : Notes) out.push_back(n);
  return out;
}

std::string CreateWarnings::Error() const {
  return Sprintf("%s was created, but: %s", Object, Join(Messages(), "; "));
}

const vl::Error& ErrCreateWarnings() {
  static const vl::Error err = vl::Error::Sentinel("created with warnings");
  return err;
}

// The error is a chain: the whole text, then each message in order, then the identity. Reading
// the messages back walks the chain, so the error stays a plain value that may be copied and
// wrapped.
vl::Error CreateWarnings::AsError() const {
  std::vector<std::string> messages = Messages();
  vl::Error chain = ErrCreateWarnings();
  // Wrapping runs from the last message to the first, so the first ends up outermost. For messages
  // a and b the finished chain reads: whole text, a, b, sentinel.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    chain = vl::Error::WithCause(*it, chain);
  }
  return vl::Error::WithCause(Error(), chain);
}

std::optional<std::vector<std::string>> CreateWarningMessages(const vl::Error& err) {
  if (!err.Is(ErrCreateWarnings())) return std::nullopt;
  // The head of the warnings is the error whose text ends in its own messages.
  for (const vl::Error* head = &err; head != nullptr; head = head->cause()) {
    std::vector<std::string> messages;
    const vl::Error* e = head->cause();
    // The sentinel is the one link without a cause, so the loop stops on it and its own text is
    // not taken for a message.
    for (; e != nullptr && e->cause() != nullptr; e = e->cause()) messages.push_back(e->message());
    if (e == nullptr || !e->Is(ErrCreateWarnings())) continue;
    // When a caller has wrapped the error, the walk from the outer link also collects the whole
    // text as if it were a message. The joined list then no longer matches the end of that link's
    // text, and the search moves one link inward.
    if (head->message().ends_with(", but: " + Join(messages, "; "))) return messages;
  }
  return std::nullopt;
}

bool isAlreadyExistsError(const vl::Error* err) {
  if (err == nullptr) return false;
  std::string text = ToLower(err->message());
  for (std::string_view s :
       {"already exists", "already an object named", "duplicate table", "duplicate key name",
        "duplicate foreign key constraint name", "ora-00955", "ora-02264"}) {
    if (Contains(text, s)) return true;
  }
  return false;
}

bool isNotFoundError(const vl::Error* err) {
  if (err == nullptr) return false;
  std::string text = ToLower(err->message());
  for (std::string_view s : {"does not exist", "doesn't exist", "unknown table", "no such table",
                             "cannot drop the table", "ora-00942"}) {
    if (Contains(text, s)) return true;
  }
  return false;
}

Result<std::string> ExecDDLStatement(const QueryContext& ctx, const ExecFunc& exec,
                                     std::string_view table, int limit, const DDLStatement& st) {
  auto first = exec(ctx, st.SQL);
  if (first) return std::string();
  // Only a name clash is worth a retry; a syntax or permission error would come back the same
  // under another name.
  if (!st.Rename || st.Name.empty() || !isAlreadyExistsError(&first.error())) {
    return Fail(first.error());
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string name = derivedObjectName(table, st.Name, attempt, limit);
    std::string text = st.Rename(name);
    if (text.empty()) return Fail(first.error());
    auto retry = exec(ctx, text);
    if (retry) {
      return Sprintf("%s %s was created as %s, because the target already has an object named %s",
                     st.Kind, st.Name, name, st.Name);
    }
    // A different failure means the new name was free of the clash but the statement has another
    // problem, which tells more than the first error.
    if (!isAlreadyExistsError(&retry.error())) return Fail(retry.error());
  }
  // With all three derived names taken, the first error is given because it speaks of the name the
  // source used.
  return Fail(first.error());
}

Result<void> createSQLObject(const QueryContext& ctx, execer& db, std::string_view engine,
                             bool ifNotExists, QuoteFunc quote, const ObjectSpec& spec) {
  auto script = buildCreateScript(engine, ifNotExists, quote, spec);
  if (!script) return Fail(script.error());
  if (script->Statements.empty()) {
    return Fail(Sprintf("cannot create %q: nothing to run", spec.Name));
  }
  if (auto r = db.ExecContext(ctx, script->Statements.front().SQL, {}); !r) {
    // This return comes before the loop, so an existing table gets no indexes or constraints here.
    // If the statement carries IF NOT EXISTS itself it succeeds instead, and the later statements
    // do run.
    if (ifNotExists && isAlreadyExistsError(&r.error())) return Ok();
    return Fail(Errorf("create %s: %w", spec.Name, r.error()));
  }
  CreateWarnings w;
  w.Object = spec.Name;
  w.Notes = script->Notes;
  ExecFunc exec = [&db](const QueryContext& c, std::string_view sql) -> Result<void> {
    auto r = db.ExecContext(c, sql, {});
    if (!r) return Fail(r.error());
    return Ok();
  };
  for (size_t i = 1; i < script->Statements.size(); ++i) {
    const DDLStatement& st = script->Statements[i];
    auto note = ExecDDLStatement(ctx, exec, spec.Name, script->NameLimit, st);
    if (!note) {
      w.Failures.push_back(DDLFailure{st.Kind, st.Name, st.SQL, note.error()});
    } else if (!note->empty()) {
      w.Notes.push_back(std::move(*note));
    }
  }
  // Notes alone are enough to return an error, so a caller that must tell a created table from a
  // failed one has to test for ErrCreateWarnings.
  if (!w.Failures.empty() || !w.Notes.empty()) return Fail(w.AsError());
  return Ok();
}

Result<void> dropSQLObject(const QueryContext& ctx, execer& db, std::string_view engine,
                           std::string_view table, bool ifExists, QuoteFunc quote) {
  auto r = db.ExecContext(ctx, renderDropTable(engine, table, ifExists, quote), {});
  if (r) return Ok();
  // SQL Server's statement never carries IF EXISTS: its flag works through this check alone.
  if (ifExists && isNotFoundError(&r.error())) return Ok();
  return Fail(Errorf("drop %s: %w", table, r.error()));
}

Result<void> truncateSQLObject(const QueryContext& ctx, execer& db, std::string_view engine,
                               std::string_view table, QuoteFunc quote) {
  auto r = db.ExecContext(ctx, renderTruncate(engine, table, quote), {});
  if (!r) return Fail(Errorf("truncate %s: %w", table, r.error()));
  return Ok();
}

}  // namespace vl::dbclient::adapter
