/*
 * Runs a transaction as plain statements through a function the adapter supplies, while the
 * statements inside it go to the execer. Begin, Commit and Rollback share open_, which tells
 * whether a ROLLBACK is still owed; the destructor calls Rollback, so an unfinished transaction is
 * undone when dropped. Ended clears the flag and tells the adapter.
 */
#include "dbclient/adapter/sql_tx.h"

#include <utility>

namespace vl::dbclient::adapter {

StatementTx::StatementTx(const QueryContext& ctx, execer& exec, RunFunc run, TxStatements sql,
                         OpenFunc opened)
    : ctx_(ctx),
      exec_(exec),
      run_(std::move(run)),
      sql_(sql),
      opened_(std::move(opened)),
      bound_(ctx) {}

StatementTx::~StatementTx() { (void)Rollback(); }

Result<std::unique_ptr<SQLTx>> StatementTx::Begin(const QueryContext& ctx, execer& exec,
                                                  RunFunc run, TxStatements sql, OpenFunc opened) {
  std::unique_ptr<StatementTx> tx(
      new StatementTx(ctx, exec, std::move(run), sql, std::move(opened)));
  // open_ is still false here, so a failed begin destroys tx without sending ROLLBACK and without
  // calling opened_.
  if (auto ok = tx->run_(ctx, sql.begin); !ok) return Fail(ok.error());
  tx->open_ = true;
  if (tx->opened_) tx->opened_(true);
  return std::unique_ptr<SQLTx>(std::move(tx));
}

Result<ExecResult> StatementTx::ExecContext(const QueryContext& ctx, std::string_view sql,
                                            const std::vector<Value>& args) {
  return exec_.ExecContext(ctx, sql, args);
}

void StatementTx::Ended() {
  open_ = false;
  if (opened_) opened_(false);
}

Result<void> StatementTx::Commit() {
  if (sql_.commit_in_call) {
    auto r = run_(ctx_, sql_.commit);
    if (r) Ended();
    return r;
  }
  open_ = false;
  auto [end, stop] = bound_.Start();
  auto r = run_(end, sql_.commit);
  Ended();
  return r;
}

Result<void> StatementTx::Rollback() {
  if (!open_) return Ok();
  open_ = false;
  auto [end, stop] = bound_.Start();
  auto r = run_(end, sql_.rollback);
  Ended();
  return r;
}

}  // namespace vl::dbclient::adapter
