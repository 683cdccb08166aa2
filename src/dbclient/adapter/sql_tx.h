// The transaction of the SQL adapters: begun and ended with statements of the engine on the
// adapter's own connection, and rolled back when it is dropped unfinished.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/row_edit.h"
#include "dbclient/adapter/tx_end.h"

namespace vl::dbclient::adapter {

struct TxStatements {
  std::string_view begin, commit, rollback;
  // COMMIT runs under the context of the call that began the transaction, and one that fails
  // leaves the transaction open, to be rolled back (SQLite: the file may be busy). Otherwise
  // COMMIT runs under the end bound and ends the transaction either way, as a server does.
  bool commit_in_call = false;
};

class StatementTx : public SQLTx {
 public:
  // Runs a statement of the transaction's beginning or end.
  using RunFunc = std::function<Result<void>(const QueryContext& ctx, std::string_view sql)>;
  // Told true once the transaction is open and false once it has ended.
  using OpenFunc = std::function<void(bool open)>;

  // The transaction, begun; the statements inside it go to `exec`.
  static Result<std::unique_ptr<SQLTx>> Begin(const QueryContext& ctx, execer& exec, RunFunc run,
                                              TxStatements sql, OpenFunc opened = {});
  ~StatementTx() override;
  StatementTx(const StatementTx&) = delete;
  StatementTx& operator=(const StatementTx&) = delete;

  Result<ExecResult> ExecContext(const QueryContext& ctx, std::string_view sql,
                                 const std::vector<Value>& args) override;
  Result<void> Commit() override;
  // Does nothing once the transaction has ended.
  Result<void> Rollback() override;

 private:
  StatementTx(const QueryContext& ctx, execer& exec, RunFunc run, TxStatements sql,
              OpenFunc opened);
  void Ended();

  QueryContext ctx_;
  execer& exec_;
  RunFunc run_;
  TxStatements sql_;
  OpenFunc opened_;
  TxEndBound bound_;
  bool open_ = false;
};

}  // namespace vl::dbclient::adapter
