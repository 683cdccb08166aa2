/*
 * Checks which statements a StatementTx sends, in what order, under which context, and when it
 * reports itself open or ended. No database is involved: a Recorder plays both the execer and the
 * statement runner and logs what reaches it. Tests that look at the destructor's work keep the
 * transaction in an inner block, so it is dropped before the log is compared.
 */
#include "dbclient/adapter/sql_tx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::dbclient::adapter {
namespace {

// Records every statement; the ones named in `failing` fail.
struct Recorder : execer {
  std::vector<std::string> log;
  std::vector<std::string> failing;
  std::vector<bool> opened;
  Result<ExecResult> ExecContext(const QueryContext&, std::string_view sql,
                                 const std::vector<Value>&) override {
    // The prefix tells statements sent through the execer from those that came through Run().
    log.push_back("exec " + std::string(sql));
    return ExecResult{1};
  }
  StatementTx::RunFunc Run() {
    return [this](const QueryContext& ctx, std::string_view sql) -> Result<void> {
      // Logged before the failure check, so a failing statement is in the log too; the suffix
      // shows that its context had already ended.
      log.push_back(std::string(sql) + (ctx.Err() ? " (ended)" : ""));
      for (const auto& f : failing) {
        if (f == sql) return Fail(std::string(sql) + " failed");
      }
      return Ok();
    };
  }
  StatementTx::OpenFunc Opened() {
    return [this](bool open) { opened.push_back(open); };
  }
};

constexpr TxStatements kServer{"BEGIN", "COMMIT", "ROLLBACK"};
constexpr TxStatements kFile{"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", true};

TEST(StatementTx, CommitEndsItAndNothingRollsBack) {
  Recorder r;
  {
    auto tx = StatementTx::Begin(Context::Background(), r, r.Run(), kServer, r.Opened());
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE((*tx)->ExecContext(Context::Background(), "INSERT", {}));
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_TRUE((*tx)->Rollback());  // over already: nothing is sent
  }
  EXPECT_EQ(r.log, (std::vector<std::string>{"BEGIN", "exec INSERT", "COMMIT"}));
  EXPECT_EQ(r.opened, (std::vector<bool>{true, false}));
}

TEST(StatementTx, DroppedUnfinishedItRollsBackEvenAfterTheCallEnded) {
  Recorder r;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    auto tx = StatementTx::Begin(ctx, r, r.Run(), kServer, r.Opened());
    ASSERT_TRUE(tx);
    cancel();
  }
  // The context was cancelled before the drop, yet ROLLBACK carries no " (ended)": it ran under
  // the end bound.
  EXPECT_EQ(r.log, (std::vector<std::string>{"BEGIN", "ROLLBACK"}));
  EXPECT_EQ(r.opened, (std::vector<bool>{true, false}));
}

TEST(StatementTx, AFailedBeginGivesNoTransaction) {
  Recorder r;
  r.failing = {"BEGIN"};
  auto tx = StatementTx::Begin(Context::Background(), r, r.Run(), kServer, r.Opened());
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "BEGIN failed");
  EXPECT_EQ(r.log, (std::vector<std::string>{"BEGIN"}));
  // The open callback runs only after BEGIN has succeeded, so no unmatched false is reported
  // either.
  EXPECT_TRUE(r.opened.empty());
}

// A server ends the transaction with a failed COMMIT; a file may keep it open (busy), so it is
// still rolled back.
TEST(StatementTx, AFailedCommitEndsItOnAServerAndIsRolledBackInAFile) {
  for (const auto& [sql, rolled_back] : {std::pair{kServer, false}, std::pair{kFile, true}}) {
    SCOPED_TRACE(sql.begin);
    Recorder r;
    r.failing = {"COMMIT"};
    {
      auto tx = StatementTx::Begin(Context::Background(), r, r.Run(), sql, r.Opened());
      ASSERT_TRUE(tx);
      auto c = (*tx)->Commit();
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), "COMMIT failed");
    }
    std::vector<std::string> want = {std::string(sql.begin), "COMMIT"};
    if (rolled_back) want.push_back("ROLLBACK");
    EXPECT_EQ(r.log, want);
    // Both cases report the end once: on a server from the failed COMMIT, in a file from the
    // rollback in the destructor.
    EXPECT_EQ(r.opened, (std::vector<bool>{true, false}));
  }
}

// A file's COMMIT runs under the call's own context; a server's under the end bound, so that a
// call cancelled half-way still ends its transaction.
TEST(StatementTx, CommitContext) {
  for (const auto& [sql, ended] : {std::pair{kServer, false}, std::pair{kFile, true}}) {
    SCOPED_TRACE(sql.begin);
    Recorder r;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto tx = StatementTx::Begin(ctx, r, r.Run(), sql);
    ASSERT_TRUE(tx);
    cancel();
    ASSERT_TRUE((*tx)->Commit());
    // The recorder accepts a COMMIT under an ended context, so Commit succeeds in both cases and
    // only the suffix differs.
    EXPECT_EQ(r.log.back(), ended ? "COMMIT (ended)" : "COMMIT");
  }
}

}  // namespace
}  // namespace vl::dbclient::adapter
