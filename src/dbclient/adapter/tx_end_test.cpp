#include "dbclient/adapter/tx_end.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vl::dbclient::adapter {
namespace {

using std::chrono::seconds;

// The end of a transaction waits as long as the call that began it could, never for good, and
// is not cut short by that call's own cancellation.
TEST(TxEndBound, BoundedLikeTheCallThatBegan) {
  auto [call, cancel] = Context::WithTimeout(Context::Background(), seconds(20));
  TxEndBound bound(call);
  EXPECT_GT(bound.limit(), seconds(19));
  EXPECT_LE(bound.limit(), seconds(20));
  cancel();
  auto [end, stop] = bound.Start();
  EXPECT_FALSE(end.Done());
  ASSERT_TRUE(end.Deadline());
  EXPECT_GT(*end.Deadline(), std::chrono::steady_clock::now() + seconds(19));

  EXPECT_EQ(TxEndBound(Context::Background()).limit(), seconds(30));
  auto [spent, cancelSpent] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  EXPECT_EQ(TxEndBound(spent).limit(), seconds(1));
}

}  // namespace
}  // namespace vl::dbclient::adapter
