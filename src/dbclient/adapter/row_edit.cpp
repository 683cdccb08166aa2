/*
 * Turns a batch of row edits into parameterised SQL and runs it as one transaction.
 * applySQLRowEdits first passes each edit through validateRowEdit, then opens the transaction,
 * builds one statement per edit with buildSQLRowEdit and executes them in batch order. The builder
 * repeats none of the checks, so it relies on that first pass. A failed statement, a wrong row
 * count or a failed commit ends in Rollback and an error.
 */
#include "dbclient/adapter/row_edit.h"

#include "base/format.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

const Error& errRowNoLongerMatches() {
  // One static object, so callers can recognise this error by identity with Is even after it has
  // been wrapped in more text.
  static const Error err = Error::Sentinel(
      "row no longer matches - it may have been changed or deleted since it was read");
  return err;
}

namespace {
constexpr std::string_view kNoKeyColumns =
    "row edit has no key columns; refusing to modify without a unique row identifier";
}  // namespace

Result<void> validateRowEdit(std::string_view op, std::string_view table, const ValueMap& key,
                             const ValueMap& values) {
  if (TrimSpace(table).empty()) return Fail("row edit has no table");
  // Operation names are compared exactly, so "INSERT" falls through to the unknown-operation
  // error.
  if (op == "delete") {
    if (key.empty()) return Fail(std::string(kNoKeyColumns));
  } else if (op == "insert") {
    if (values.empty()) return Fail("insert has no values");
  } else if (op == "update") {
    if (key.empty()) return Fail(std::string(kNoKeyColumns));
    if (values.empty()) return Fail("update has no columns to set");
  } else {
    return Fail(Errorf("unknown edit operation %q", op));
  }
  return Ok();
}

SQLEditStatement buildSQLRowEdit(const SQLDialect& d, const RowEdit& e) {
  QualifiedName qn = splitQualifiedName(e.Table);
  std::string table = qualifyIdent(d.quote, {qn.schema, qn.table});
  SQLEditStatement st;
  // Stores the value first and then numbers the placeholder by the new size, so the first value
  // gets 1. Calls must therefore happen in the order the placeholders appear in the text.
  auto param = [&](const Value& v) {
    st.args.push_back(v);
    return d.placeholder(static_cast<int>(st.args.size()));
  };
  auto where = [&] {
    std::string w;
    for (const auto& [col, v] : e.Key) {
      if (!w.empty()) w += " AND ";
      // In SQL, "= NULL" matches no row, so a null key column becomes IS NULL and uses up no
      // placeholder.
      if (v.is_null()) {
        w += d.quote(col) + " IS NULL";
      } else {
        w += d.quote(col) + " = " + param(v);
      }
    }
    return w;
  };
  if (e.Op == "insert") {
    std::string cols, vals;
    for (const auto& [col, v] : e.Values) {
      if (!cols.empty()) {
        cols += ", ";
        vals += ", ";
      }
      cols += d.quote(col);
      vals += param(v);
    }
    st.sql = "INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")";
  } else if (e.Op == "update") {
    std::string set;
    for (const auto& [col, v] : e.Values) {
      if (!set.empty()) set += ", ";
      set += d.quote(col) + " = " + param(v);
    }
    st.sql = "UPDATE " + table + " SET " + set;
    // The WHERE text is built after SET because both draw numbers from param: with one set column
    // and one key column, SET takes 1 and the key takes 2.
    st.sql += " WHERE " + where();
  } else {
    // Every operation other than insert and update lands here as a delete, which is why the edit
    // must have been validated.
    st.sql = "DELETE FROM " + table + " WHERE " + where();
  }
  return st;
}

Result<int> applySQLRowEdits(const QueryContext& ctx, const SQLDialect& dialect,
                             const std::function<Result<std::unique_ptr<SQLTx>>()>& begin,
                             const std::vector<RowEdit>& edits) {
  for (size_t i = 0; i < edits.size(); ++i) {
    const RowEdit& e = edits[i];
    if (auto ok = validateRowEdit(e.Op, e.Table, e.Key, e.Values); !ok) {
      return Fail(Errorf("edit %d: %w", i + 1, ok.error()));
    }
  }
  // An empty batch still begins and commits a transaction, and gives 0.
  auto tx = begin();
  if (!tx) return Fail(Errorf("starting transaction: %w", tx.error()));
  for (size_t i = 0; i < edits.size(); ++i) {
    const RowEdit& e = edits[i];
    SQLEditStatement st = buildSQLRowEdit(dialect, e);
    auto res = (*tx)->ExecContext(ctx, st.sql, st.args);
    if (!res) {
      (void)(*tx)->Rollback();
      return Fail(Errorf("edit %d (%s on %s): %w", i + 1, e.Op, e.Table, res.error()));
    }
    // Zero rows means the key found nothing, and more than one means the key is not unique; both
    // undo the earlier edits too. An insert's count is not checked.
    if (e.Op != "insert" && res->RowsAffected != 1) {
      (void)(*tx)->Rollback();
      return Fail(Errorf("edit %d (%s on %s matched %d rows): %w", i + 1, e.Op, e.Table,
                         res->RowsAffected, errRowNoLongerMatches()));
    }
  }
  if (auto ok = (*tx)->Commit(); !ok) {
    (void)(*tx)->Rollback();
    return Fail(Errorf("committing edits: %w", ok.error()));
  }
  return static_cast<int>(edits.size());
}

}  // namespace vl::dbclient::adapter
