// The Redis adapter against a real redis-server on loopback: connections (AUTH, SELECT, pool),
// reply limits, and grid edits of every key type.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dbclient/adapter/redis.h"
#include "dbclient/adapter/redis_testing.h"
#include "dbclient/adapter/row_edit.h"

namespace vl::dbclient::adapter {
namespace {

using testing::RedisServer;
using Words = std::vector<std::string>;

// One server process serves the whole suite, while each test gets its own adapter. Tests act
// through the adapter and check the outcome with the server's own client, so an adapter that
// misread its own writes could not hide it.
class RedisServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test. A failed start is only recorded here, and SetUp then reports
  // it in each test. On success release() hands the server to the raw pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto s = RedisServer::Start();
    if (!s) {
      startError_ = new std::string(s.error().message());
      return;
    }
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The message is evaluated only when the check fails, and in that case startError_ has been
    // set.
    ASSERT_NE(server_, nullptr) << *startError_;
    // FLUSHALL empties every database, not just the current one, so keys a test left in database 2
    // are gone too.
    ASSERT_TRUE(server_->Cmd({"FLUSHALL"}));
    ASSERT_TRUE(a_.Connect(ctx_, server_->URL()));
  }
  void TearDown() override { (void)a_.Close(); }

  RedisServer& srv() { return *server_; }
  Result<int> Apply(const std::vector<RowEdit>& edits) { return a_.ApplyRowEdits(ctx_, edits); }
  // Gives the whole list in order; a missing key reads as an empty list.
  Words List(const std::string& key) {
    Words out;
    auto r = srv().Cmd({"LRANGE", key, "0", "-1"});
    EXPECT_TRUE(r) << r.error().message();
    if (r)
      for (const auto& e : r->items) out.push_back(e.text);
    return out;
  }
  // A nil reply has empty text, so a missing key and an empty string both come back as "".
  std::string Get(const RedisArgs& args) {
    auto r = srv().Cmd(args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->text : "";
  }
  int64_t Int(const RedisArgs& args) {
    auto r = srv().Cmd(args);
    EXPECT_TRUE(r) << r.error().message();
    // -99 matches none of the counts the tests expect, so a failed command cannot pass for a
    // result.
    return r ? r->integer : -99;
  }

  static RedisServer* server_;
  static std::string* startError_;
  RedisAdapter a_;
  QueryContext ctx_{Context::Background()};
};
RedisServer* RedisServerTest::server_ = nullptr;
std::string* RedisServerTest::startError_ = nullptr;

// The key part finds the element and the values part holds what to write. Inserts leave the first
// empty and deletes the second.
RowEdit edit(std::string op, std::string table, ValueMap key = {}, ValueMap values = {}) {
  return RowEdit{std::move(op), std::move(table), std::move(key), std::move(values)};
}
// Makes the integer cells used for list positions, with the width fixed at 64 bits.
Value I(int64_t n) { return Value(n); }

TEST_F(RedisServerTest, NewConnectionsAuthenticateAndSelect) {
  RedisAdapter db2;
  // This adapter works in database 2. The EXISTS below goes through the fixture's client and must
  // not find the key, which shows that SELECT took effect.
  ASSERT_TRUE(db2.Connect(ctx_, server_->URL(2)));
  ASSERT_TRUE(db2.Execute(ctx_, "SET where two"));
  EXPECT_EQ(Int({"EXISTS", "where"}), 0);
  auto got = db2.Execute(ctx_, "GET where");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Rows.at(0).at("value"), Value("two"));

  // A SELECT typed by the user does not stay on a pooled connection.
  ASSERT_TRUE(db2.Execute(ctx_, "SELECT 0"));
  // Had the connection that ran SELECT 0 gone back to the pool, this SET could have landed in
  // database 0, where the check below would find the key.
  ASSERT_TRUE(db2.Execute(ctx_, "SET after select"));
  EXPECT_EQ(Int({"EXISTS", "after"}), 0);
  // Nor does a connection the user ended.
  ASSERT_TRUE(db2.Execute(ctx_, "QUIT"));
  EXPECT_TRUE(db2.Ping(ctx_));

  RedisAdapter wrong;
  // Connect succeeds even with a wrong password, as AUTH is sent only when a connection opens. The
  // refusal therefore shows up at the first command.
  ASSERT_TRUE(wrong.Connect(ctx_, "redis://:nope@127.0.0.1:" + std::to_string(srv().port())));
  auto ping = wrong.Ping(ctx_);
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().message().find("WRONGPASS"), std::string::npos) << ping.error().message();
  // The server's real password must not turn up in an error text either.
  EXPECT_EQ(ping.error().message().find(srv().password()), std::string::npos);

  RedisAdapter none;
  // With no password in the URL the connection opens, and the server refuses the command itself
  // with NOAUTH.
  ASSERT_TRUE(none.Connect(ctx_, "redis://127.0.0.1:" + std::to_string(srv().port())));
  auto noauth = none.Execute(ctx_, "GET x");
  ASSERT_FALSE(noauth);
  EXPECT_NE(noauth.error().message().find("NOAUTH"), std::string::npos);
}

// Pooled connections the server closed while they lay idle are dialled again before anything is
// sent: the next statement works, and runs once.
TEST_F(RedisServerTest, ASessionOutlivesTheServerClosingItsIdleConnections) {
  ASSERT_TRUE(a_.Execute(ctx_, "SET k 1"));
  ASSERT_TRUE(a_.Execute(ctx_, "GET k"));
  // Closes the adapter's idle connections from the server's side. SKIPME spares the connection
  // that issues the command, so the setup client survives.
  auto killed = srv().Cmd({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_GE(killed->integer, 1);
  auto n = a_.Execute(ctx_, "INCR k");
  ASSERT_TRUE(n) << n.error().message();
  // INCR shows whether the statement was repeated: starting from 1, a single run gives 2 and a
  // second one would give 3.
  EXPECT_EQ(n->Rows.at(0).at("value"), Value(int64_t{2}));
  EXPECT_EQ(Get({"GET", "k"}), "2");
}

TEST_F(RedisServerTest, TablesAndObjects) {
  auto none = a_.Tables(ctx_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto noObjects = a_.Objects(ctx_);
  ASSERT_TRUE(noObjects) << noObjects.error().message();
  EXPECT_TRUE(noObjects->empty());
  // 5000 keys are far more than either listing returns, so the sizes below show their caps: 100
  // for Tables and 500 for Objects.
  std::vector<RedisArgs> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back({"SET", "k" + std::to_string(i), "v"});
  ASSERT_TRUE(srv().Pipe(keys));
  auto tables = a_.Tables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_EQ(tables->size(), 100u);
  auto objects = a_.Objects(ctx_);
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_EQ(objects->size(), 500u);
}

// Clients connected to the server, this test's own setup client included.
int64_t connectedClients(RedisServer& s) {
  auto info = s.Cmd({"INFO", "clients"});
  if (!info) return -1;
  auto at = info->text.find("connected_clients:");
  // 18 is the length of "connected_clients:". stoll reads the digits after it and stops at the end
  // of the line. A failed INFO or a missing field gives -1.
  return at == std::string::npos ? -1 : std::stoll(info->text.substr(at + 18));
}

TEST_F(RedisServerTest, ASecondConnectClosesTheFirstClient) {
  // The ping makes the adapter open a connection, so that there is one to lose.
  ASSERT_TRUE(a_.Ping(ctx_));
  int64_t before = connectedClients(srv());
  ASSERT_TRUE(a_.Connect(ctx_, srv().URL()));
  // The server notices the close a moment later.
  int64_t after = before;
  // Polls for up to 200 times 10 ms, about two seconds, and stops as soon as the count drops.
  for (int i = 0; i < 200 && after >= before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = connectedClients(srv());
  }
  // Exactly one fewer also shows that Connect opens nothing by itself; a new connection would have
  // brought the count back to where it was. The ping below is what opens one.
  EXPECT_EQ(after, before - 1);
  EXPECT_TRUE(a_.Ping(ctx_));
}

TEST_F(RedisServerTest, RepliesAreBounded) {
  std::vector<RedisArgs> push;
  RedisArgs many = {"RPUSH", "big"};
  for (int i = 0; i < 300; ++i) many.push_back(std::to_string(i));
  ASSERT_TRUE(srv().Cmd(many));
  // A limit of 10 gives 11 rows. The extra one, holding "10" because the elements count up from 0,
  // lets a caller see that there was more.
  auto r = a_.Execute(WithRowLimit(ctx_, 10), "LRANGE big 0 -1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 11u);
  EXPECT_EQ(r->Rows.back().at("value"), Value("10"));

  // A reply past 64 MiB is refused and its connection dropped; the next call works.
  ASSERT_TRUE(srv().Cmd({"SETRANGE", "huge", std::to_string(kRedisMaxReply), "x"}));
  auto huge = a_.Execute(ctx_, "GET huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "the redis reply is larger than 64 MiB; narrow the command");
  EXPECT_TRUE(a_.Execute(ctx_, "PING"));

  // RESP3 is not spoken: HELLO 3 fails and its connection goes.
  auto hello = a_.Execute(ctx_, "HELLO 3");
  ASSERT_FALSE(hello);
  EXPECT_NE(hello.error().message().find("Protocol error"), std::string::npos)
      << hello.error().message();
  auto after = a_.Execute(ctx_, "LLEN big");
  ASSERT_TRUE(after) << after.error().message();
  // All 300 elements are still there, so the row limit cut only the reply, and the connection that
  // replaced the dropped one works.
  EXPECT_EQ(after->Rows.at(0).at("value"), I(300));
}

// Eight threads share one adapter and each runs 50 INCRs. 8 times 50 is 400, so a command that was
// lost, sent twice or given another thread's reply shows in the final count or among the failures.
TEST_F(RedisServerTest, CallsMayOverlap) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (!a_.Execute(ctx_, "INCR shared")) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Get({"GET", "shared"}), "400");
}

TEST_F(RedisServerTest, CancelEndsABlockedCommand) {
  // BLPOP with a timeout of 0 waits forever on a key nobody fills, so only the cancel can end the
  // call. The delay gives the command time to reach the server and block there.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto r = a_.Execute(QueryContext(ctx), "BLPOP nothing 0");
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // has not been joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Context::Canceled())) << r.error().message();
  // The abandoned command may still be blocking its connection, so the ping shows that later calls
  // are not held up by it.
  EXPECT_TRUE(a_.Ping(ctx_));
}

TEST_F(RedisServerTest, ListBatchKeepsPositions) {
  ASSERT_TRUE(srv().Cmd({"RPUSH", "l", "e0", "e1", "e2", "e3", "e4"}));
  // Given in an order that would go wrong if followed. The update of 2 runs first, then the delete
  // of 3 leaves e0, e1, e2', e4, and the delete of 1 leaves e0, e2', e4.
  auto n = Apply({edit("delete", "l", {{"index", I(1)}}),
                  edit("update", "l", {{"index", I(2)}}, {{"value", Value("e2'")}}),
                  edit("delete", "l", {{"index", I(3)}})});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(List("l"), (Words{"e0", "e2'", "e4"}));

  // Position 7 of a three-element list: the server's error; the edits before it stay.
  std::optional<Error> failure;
  // The inner method is called because it gives the count along with the error. The insert is
  // applied first and counts 1, then the delete fails at LSET and its LREM finds no marker to
  // remove.
  int applied = a_.applyRowEdits(
      ctx_,
      {edit("insert", "l", {}, {{"value", Value("e5")}}), edit("delete", "l", {{"index", I(7)}})},
      &failure);
  ASSERT_TRUE(failure);
  EXPECT_EQ(applied, 1);
  EXPECT_NE(failure->message().find("index out of range"), std::string::npos) << failure->message();
  EXPECT_EQ(List("l"), (Words{"e0", "e2'", "e4", "e5"}));
}

TEST_F(RedisServerTest, ListEditChecksTheElementWhenGiven) {
  ASSERT_TRUE(srv().Cmd({"RPUSH", "l", "a", "b", "c"}));
  // Another client moved the list: position 1 now holds "a".
  ASSERT_TRUE(srv().Cmd({"LPUSH", "l", "z"}));
  for (const auto& e :
       {edit("update", "l", {{"index", I(1)}, {"value", Value("b")}}, {{"value", Value("B")}}),
        edit("delete", "l", {{"index", I(1)}, {"value", Value("b")}})}) {
    // Each edit is sent alone, so that the update and the delete both have to fail on their own
    // check.
    auto r = Apply({e});
    ASSERT_FALSE(r) << e.Op;
    EXPECT_TRUE(r.error().Is(errRowNoLongerMatches())) << r.error().message();
    EXPECT_EQ(r.error().message(),
              "element 1 of l: row no longer matches - it may have been changed or deleted since "
              "it was read");
  }
  EXPECT_EQ(List("l"), (Words{"z", "a", "b", "c"}));
  // From z, a, b, c the update makes position 2 "B", then the delete removes "a" at 1. Both
  // expected values still match, because the update moves nothing.
  auto ok =
      Apply({edit("update", "l", {{"index", I(2)}, {"value", Value("b")}}, {{"value", Value("B")}}),
             edit("delete", "l", {{"index", I(1)}, {"value", Value("a")}})});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(List("l"), (Words{"z", "B", "c"}));
}

TEST_F(RedisServerTest, StringKeepsItsExpiry) {
  ASSERT_TRUE(srv().Cmd({"SET", "s", "old", "EX", "900"}));
  // The new value is an integer cell, so this also covers its conversion to the text "3".
  auto n = Apply({edit("update", "s", {{"value", Value("old")}}, {{"value", Value(int64_t{3})}})});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Get({"GET", "s"}), "3");
  // The key started with 900 seconds. Anything over 800 shows that the expiry survived the SET,
  // with room for a slow run; a key without one would answer -1.
  EXPECT_GT(Int({"TTL", "s"}), 800);
  auto ins = Apply({edit("insert", "s", {}, {{"value", Value("x")}})});
  ASSERT_FALSE(ins);
  EXPECT_TRUE(ins.error().Is(ErrNotSupported()));
  EXPECT_EQ(ins.error().message(),
            "not supported by this driver: a redis string has a single value; insert is not "
            "meaningful");
  // Null, boolean and fractional cells, each with the text it has to be stored as.
  struct Cell {
    Value v;
    std::string want;
  } cells[] = {{Value(), ""}, {Value(true), "true"}, {Value(2.5), "2.5"}};
  for (const auto& c : cells) {
    ASSERT_TRUE(Apply({edit("update", "s", {{"value", Value("x")}}, {{"value", c.v}})}));
    EXPECT_EQ(Get({"GET", "s"}), c.want);
  }
  // A map has no text form, so the edit fails during conversion, before any SET is sent.
  auto obj = Apply({edit("update", "s", {{"value", Value("x")}},
                         {{"value", Value(ValueMap{{"a", Value(1)}})}})});
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().message(),
            "\"value\": a redis value is text; object cannot be written as one");
}

TEST_F(RedisServerTest, HashEdits) {
  ASSERT_TRUE(srv().Cmd({"HSET", "h", "a", "1", "b", "2"}));
  // Rename keeping the value, in one block.
  auto n = Apply({edit("update", "h", {{"field", Value("a")}}, {{"field", Value("c")}})});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Get({"HGET", "h", "c"}), "1");
  EXPECT_EQ(Int({"HEXISTS", "h", "a"}), 0);
  // A rename onto an existing field would destroy it: refused, nothing changed.
  auto clash = Apply({edit("update", "h", {{"field", Value("c")}}, {{"field", Value("b")}})});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "field \"b\" already exists in h");
  EXPECT_EQ(Get({"HGET", "h", "b"}), "2");
  EXPECT_EQ(Get({"HGET", "h", "c"}), "1");
  // Neither value nor field: the current value is written back.
  auto same = Apply({edit("update", "h", {{"field", Value("b")}}, {{"other", Value("x")}})});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, 1);
  // The rename reads the old value first, so a vanished source field is reported before anything
  // is written.
  auto gone = Apply({edit("update", "h", {{"field", Value("zz")}}, {{"field", Value("yy")}})});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "field \"zz\" is no longer in h");
  ASSERT_TRUE(Apply({edit("insert", "h", {}, {{"field", Value("d")}, {"value", Value("4")}}),
                     edit("delete", "h", {{"field", Value("b")}})}));
  // The fields were b and c; adding d and deleting b leaves c and d.
  EXPECT_EQ(Int({"HLEN", "h"}), 2);
}

TEST_F(RedisServerTest, SetAndSortedSetEdits) {
  ASSERT_TRUE(srv().Cmd({"SADD", "s", "a", "b"}));
  // The counts show what really changed: 0 for a member renamed to itself and for one already in
  // the set, 1 for a true rename.
  EXPECT_EQ(*Apply({edit("update", "s", {{"member", Value("a")}}, {{"member", Value("a")}})}), 0);
  EXPECT_EQ(*Apply({edit("insert", "s", {}, {{"member", Value("b")}})}), 0);
  EXPECT_EQ(*Apply({edit("update", "s", {{"member", Value("a")}}, {{"member", Value("c")}})}), 1);
  EXPECT_EQ(Int({"SISMEMBER", "s", "a"}), 0);
  EXPECT_EQ(Int({"SISMEMBER", "s", "c"}), 1);

  ASSERT_TRUE(srv().Cmd({"ZADD", "z", "1", "m1", "2", "m2"}));
  // Only the member's name changes, so the score of 1 has to be looked up and carried over.
  auto ren = Apply({edit("update", "z", {{"member", Value("m1")}}, {{"member", Value("m9")}})});
  ASSERT_TRUE(ren) << ren.error().message();
  EXPECT_EQ(Get({"ZSCORE", "z", "m9"}), "1");
  EXPECT_TRUE(srv().Cmd({"ZSCORE", "z", "m1"})->isNil());
  // The score arrives as text with spaces around it, which must be trimmed before it is parsed.
  ASSERT_TRUE(Apply({edit("update", "z", {{"member", Value("m2")}}, {{"score", Value(" 1.5 ")}})}));
  EXPECT_EQ(Get({"ZSCORE", "z", "m2"}), "1.5");
  auto noScore = Apply({edit("insert", "z", {}, {{"member", Value("m3")}})});
  ASSERT_FALSE(noScore);
  EXPECT_EQ(noScore.error().message(), "a sorted set entry needs a \"score\"");
  // With neither a score nor a new name, the update looks up the current score, and that lookup is
  // what finds the member missing.
  auto gone = Apply({edit("update", "z", {{"member", Value("nope")}}, {{"other", Value(1)}})});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "member \"nope\" is no longer in z");
  EXPECT_EQ(*Apply({edit("delete", "z", {{"member", Value("m2")}})}), 1);
}

TEST_F(RedisServerTest, StreamsAndVanishedKeys) {
  ASSERT_TRUE(srv().Cmd({"XADD", "st", "1-1", "f", "v"}));
  // The refusal depends on the operation alone, so the entry is still there for the delete below.
  auto upd = Apply({edit("update", "st", {{"id", Value("1-1")}}, {{"values", Value("x")}})});
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(ErrNotSupported()));
  EXPECT_EQ(upd.error().message(),
            "not supported by this driver: redis stream entries are immutable; they can be deleted "
            "but not changed");
  EXPECT_EQ(*Apply({edit("delete", "st", {{"id", Value("1-1")}})}), 1);
  // SetUp flushed the server and this test never makes "k", so TYPE answers "none" and the edit
  // stops there.
  auto gone = Apply({edit("delete", "k", {{"value", Value("x")}})});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "key \"k\" no longer exists");
}

TEST_F(RedisServerTest, AnInvalidEditChangesNothing) {
  ASSERT_TRUE(srv().Cmd({"RPUSH", "l", "a", "b"}));
  auto r =
      Apply({edit("delete", "l", {{"index", I(0)}}), edit("update", "l", {{"index", I(1)}}, {})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update has no columns to set");
  EXPECT_EQ(List("l"), (Words{"a", "b"}));
}

// Drops the same key three times. Only the first finds it; after that, ifExists decides whether
// the missing key is an error.
TEST_F(RedisServerTest, DropObject) {
  ASSERT_TRUE(srv().Cmd({"SET", "k", "v"}));
  EXPECT_TRUE(a_.DropObject(ctx_, "k", false));
  EXPECT_EQ(a_.DropObject(ctx_, "k", false).error().message(), "key \"k\" does not exist");
  EXPECT_TRUE(a_.DropObject(ctx_, "k", true));
}

// Uses a server of its own, started without UNLINK, so the shared fixture does not apply. Deleting
// a row and dropping an object both go through redisDel, and both must end up using DEL.
TEST(RedisNoUnlink, DeletesFallBackToDel) {
  auto s = RedisServer::Start(RedisServer::Mode::kNoUnlink);
  ASSERT_TRUE(s) << s.error().message();
  auto& srv = **s;
  ASSERT_TRUE(srv.Cmd({"SET", "a", "1"}));
  ASSERT_TRUE(srv.Cmd({"SET", "b", "2"}));
  RedisAdapter a;
  QueryContext ctx(Context::Background());
  ASSERT_TRUE(a.Connect(ctx, srv.URL()));
  auto n = a.ApplyRowEdits(ctx, {RowEdit{"delete", "a", {{"value", Value("1")}}, {}}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(a.DropObject(ctx, "b", false));
  // Both keys are gone, so each path really deleted its key and did not just report success.
  EXPECT_EQ(srv.Cmd({"DBSIZE"})->integer, 0);
  // DEL's count of 0 must lead to the same error as UNLINK's does on a server that has it.
  EXPECT_EQ(a.DropObject(ctx, "b", false).error().message(), "key \"b\" does not exist");
}

}  // namespace
}  // namespace vl::dbclient::adapter
