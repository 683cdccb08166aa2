/*
 * Checks the PostgreSQL client by running it against a real server, with two table-driven tests of
 * connection strings that need no server. The fixture starts one cluster for the whole suite and
 * gives each test a fresh database, whose connection string in dsn_ feeds either a Pool or a
 * direct Conn. Many tests follow one pattern: provoke a failure, a deadline or an early stop,
 * check the reported error or result, then run a plain statement to show that the client still
 * works. Time limits are kept well below the server-side sleeps, so a call that merely waits for
 * the statement to finish fails the test.
 */
#include "pg/pg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pg/pg_fixture.h"

namespace vl::pg {
namespace {

using namespace std::chrono_literals;

// The pool size is removed together with its separator, in URL and key=value form alike, and what
// remains must match character for character. Without the setting the size is 4, as the third case
// shows.
TEST(ParseDSN, PoolSizeIsTakenOutOfTheString) {
  struct Case {
    std::string dsn, conninfo;
    int max;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://u:p@h:5432/db?sslmode=disable&pool_max_conns=2",
            "postgres://u:p@h:5432/db?sslmode=disable", 2},
           {"postgres://u:p@h/db?pool_max_conns=7", "postgres://u:p@h/db", 7},
           {"postgresql://h/db", "postgresql://h/db", 4},
           {"host=h pool_max_conns=1 dbname=x", "host=h dbname=x", 1},
           {"host=h password='a b\\'c' pool_max_conns = 3", "host=h password='a b\\'c'", 3},
       }) {
    auto s = ParseDSN(c.dsn);
    ASSERT_TRUE(s) << c.dsn << ": " << s.error().message();
    EXPECT_EQ(s->conninfo, c.conninfo) << c.dsn;
    EXPECT_EQ(s->max_conns, c.max) << c.dsn;
  }
  // A size of zero, a size that is no number, an unknown key and a word without "=" are each
  // rejected.
  for (const char* bad : {"host=h pool_max_conns=0", "postgres://h/db?pool_max_conns=x",
                          "host=h nosuchkey=1", "host"}) {
    EXPECT_FALSE(ParseDSN(bad)) << bad;
  }
}

// Inside vl::pg the plain name testing finds vl::pg::testing, so the GoogleTest base class needs
// its leading colons.
class PgTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this function on failure and leaves cluster_ null, which is why SetUp
  // tests the pointer before using it.
  static void SetUpTestSuite() {
    auto c = testing::Cluster::Start();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
  }
  // Resetting here stops the server when the suite ends instead of leaving it to the destruction
  // of static objects.
  static void TearDownTestSuite() { cluster_.reset(); }
  // A database per test lets several tests create a table named t without meeting each other's
  // rows. A fatal failure here keeps GoogleTest from running the test body.
  void SetUp() override {
    ASSERT_TRUE(cluster_);
    auto dsn = cluster_->NewDatabase();
    ASSERT_TRUE(dsn) << dsn.error().message();
    dsn_ = *dsn;
  }
  // The extra settings are glued straight onto dsn_, which ends in the database name, so they must
  // begin with a space; otherwise they would become part of that name. EXPECT is used because
  // ASSERT cannot return from a function that has a result.
  std::unique_ptr<Pool> NewPool(const std::string& extra = "") {
    auto p = Pool::New(dsn_ + extra);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  static std::unique_ptr<testing::Cluster> cluster_;
  std::string dsn_;
  Context ctx_ = Context::Background();
};
std::unique_ptr<testing::Cluster> PgTest::cluster_;

TEST_F(PgTest, ParametersStayValuesAndBytesRoundTrip) {
  auto pool = NewPool();
  // The length is given because the first byte is NUL: built from the bare literal, the string
  // would be empty. The six bytes are 00, 01, ff, a quote, a backslash and an x.
  std::string bytes("\x00\x01\xff'\\x", 6);
  // The first value would close a quoted literal if it were spliced into the SQL. The last is
  // computed on by the server, 41 + 1 = 42, so it must arrive as a number.
  auto r = pool->Query(ctx_, "SELECT $1::text, $2::bytea, $3::text IS NULL, $4::int + 1",
                       {Param("'); DROP TABLE x; --"), Param::Bytes(bytes), Param::Null(), 41});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Text(0), "'); DROP TABLE x; --");
  EXPECT_EQ((*r)[0].Bytes(1), bytes);
  EXPECT_TRUE((*r)[0].Bool(2));
  EXPECT_EQ((*r)[0].Int(3), 42);
}

TEST_F(PgTest, ScriptsTransactionsAndSQLState) {
  auto pool = NewPool();
  auto c = pool->Acquire(ctx_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->ExecScript(ctx_,
                               "CREATE TABLE t (k text PRIMARY KEY); INSERT INTO t VALUES "
                               "('a'); INSERT INTO t VALUES ('b');"));
  auto dup = (*c)->Query(ctx_, "INSERT INTO t VALUES ($1)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(SQLState(dup.error()), "23505");
  // Wrapping adds context to the message but must keep the SQLSTATE findable.
  EXPECT_TRUE(IsUniqueViolation(dup.error().Wrap("inserting")));
  // A failing callback and a failing script inside a transaction leave nothing behind.
  auto tx = (*c)->Transaction(ctx_, [&](Conn& t) -> Result<void> {
    // The insert itself succeeds; only the error returned after it makes the transaction roll
    // back.
    if (auto r = t.Query(ctx_, "INSERT INTO t VALUES ('c')"); !r) return Fail(r.error());
    return Fail("stop");
  });
  EXPECT_FALSE(tx);
  // Here the server raises the error: 'd' goes in, then the unknown column fails with 42703.
  auto script = (*c)->Transaction(ctx_, [&](Conn& t) {
    return t.ExecScript(ctx_, "INSERT INTO t VALUES ('d'); SELECT nosuchcolumn FROM t;");
  });
  ASSERT_FALSE(script);
  EXPECT_EQ(SQLState(script.error()), "42703");
  auto n = (*c)->Query(ctx_, "SELECT count(*) FROM t");
  ASSERT_TRUE(n);
  // Only 'a' and 'b' remain, so the rejected duplicate, 'c' and 'd' all left no row.
  EXPECT_EQ((*n)[0].Int(0), 2);
  auto upd = (*c)->Query(ctx_, "UPDATE t SET k = k || '!'");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->affected, 2);
}

TEST_F(PgTest, DeadlineCancelsTheStatementAndTheConnectionLivesOn) {
  auto pool = NewPool("");
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = pool->Query(ctx, "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Context::DeadlineExceeded())) << r.error().message();
  // The bound lies between the 200 ms deadline and the 30 s sleep, which tells a cancelled
  // statement from one that ran to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Uses ctx_, as the deadline of ctx has already passed and would fail this query too.
  auto again = pool->Query(ctx_, "SELECT 1");
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(PgTest, OneConnectionPoolMakesTheSecondBorrowerWait) {
  auto pool = NewPool(" pool_max_conns=1");
  ASSERT_EQ(pool->MaxConns(), 1);
  auto held = pool->Acquire(ctx_);
  ASSERT_TRUE(held);
  {
    // The only connection is held, so Acquire has to wait and give up with the context's error.
    auto [ctx, cancel] = Context::WithTimeout(ctx_, 150ms);
    auto second = pool->Acquire(ctx);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(Context::DeadlineExceeded()));
  }
  // Overwriting held with an error destroys the borrowed connection's handle, which returns it to
  // the pool. The main thread does not touch held until the join.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    held = Fail("released");
  });
  // ctx_ has no deadline, so only the release in the other thread lets this call return.
  auto second = pool->Acquire(ctx_);
  later.join();
  EXPECT_TRUE(second);
}

TEST_F(PgTest, WrongPasswordIsAConnectionError) {
  // The string now has two password settings, and the later one counts. Pool::New still succeeds;
  // the wrong password first shows when Ping needs a connection.
  auto pool = Pool::New(dsn_ + " password=wrong");
  ASSERT_TRUE(pool);
  auto r = (*pool)->Ping(ctx_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("password authentication failed"), std::string::npos)
      << r.error().message();
}

TEST(WithDatabase, KeepsEverySettingButTheDatabase) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Values come back quoted, with dbname last and the other settings not necessarily in input
  // order. In the second case %27 decodes to a quote, which is then written as \'. In the third
  // the doubled backslash stands for one and is doubled again on output.
  std::vector<Case> cases = {
      {"host=h port=5433 dbname=a user=u", "user='u' host='h' port='5433' dbname='b c'"},
      {"postgres://u:p%27w@h:5433/a?sslmode=disable",
       "user='u' password='p\\'w' host='h' port='5433' sslmode='disable' dbname='b c'"},
      {"host=h password='x\\\\y'", "password='x\\\\y' host='h' dbname='b c'"},
  };
  for (const auto& c : cases) {
    auto r = WithDatabase(c.in, "b c");
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_FALSE(WithDatabase("host=h nonsense", "b"));
}

TEST_F(PgTest, StreamStopsEarlyAndTheConnectionLivesOn) {
  auto c = Conn::Connect(ctx_, dsn_);
  ASSERT_TRUE(c) << c.error().message();
  std::vector<Field> fields;
  std::vector<std::string> seen;
  StreamHandler h;
  h.columns = [&](const std::vector<Field>& f) { fields = f; };
  h.row = [&](const Row& r) {
    seen.push_back(r.Text(0));
    // Returns true after rows 1 and 2 and false after row 3, so the third row is still delivered
    // and is the last.
    return seen.size() < 3;
  };
  auto r = (*c)->Stream(ctx_, "SELECT generate_series(1, 100000000) AS n", nullptr, h);
  // Stopping early counts as success, not as an error.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "n");
  EXPECT_EQ(fields[0].type, 23u);  // int4
  EXPECT_TRUE((*c)->Healthy());
  // Rows left over from the abandoned stream would show up here in place of the 7.
  auto after = (*c)->Query(ctx_, "SELECT 7");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)[0].Text(0), "7");
}

TEST_F(PgTest, PipelineHandsOverTheChosenResultsInOrderAndSkipsWhatFollowsAFailure) {
  auto c = Conn::Connect(ctx_, dsn_);
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> names;
  std::vector<std::string> seen;
  StreamHandler h;
  h.columns = [&](const std::vector<Field>& f) {
    for (const auto& x : f) names.push_back(x.name);
  };
  // The two arrays run in parallel, one entry per column; the null flag is looked at before the
  // cell is read.
  h.cells = [&](const std::string_view* cells, const bool* nulls) {
    seen.push_back(nulls[1] ? std::string(cells[0]) + "/null"
                            : std::string(cells[0]) + "/" + std::string(cells[1]));
    return seen.size() < 4;
  };
  size_t failed = 0;
  // The numbers 2 and 4 select a half-open range of statements counted from zero: the first two
  // FETCHes. They yield rows 1 to 2 and 3 to 5, and the handler stops after row 4.
  auto ok = (*c)->Pipeline(ctx_,
                           {"BEGIN",
                            "DECLARE c NO SCROLL CURSOR FOR SELECT n, NULLIF(n, 2) AS m "
                            "FROM generate_series(1, 10) AS n",
                            "FETCH 2 FROM c", "FETCH 3 FROM c", "FETCH 3 FROM c", "COMMIT"},
                           2, 4, h, &failed);
  ASSERT_TRUE(ok) << ok.error().message();
  // On success this is the number of statements, one past the last index.
  EXPECT_EQ(failed, 6u);
  // The columns once; the third FETCH is not handed over, and the handler stopped at four rows.
  EXPECT_EQ(names, (std::vector<std::string>{"n", "m"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"1/1", "2/null", "3/3", "4/4"}));
  // COMMIT ran even though the handler had stopped taking rows.
  EXPECT_FALSE((*c)->InTransaction());

  // A failure in the middle: what follows it does not run, the transaction is left failed for
  // the caller to end, and the connection serves the next statements.
  ASSERT_TRUE((*c)->Query(ctx_, "CREATE TABLE t (n int)"));
  seen.clear();
  // The division fails when g reaches 3, in the statement with index 2, so failed is 2. The second
  // INSERT and the COMMIT are skipped, which leaves the transaction open.
  ok = (*c)->Pipeline(ctx_,
                      {"BEGIN", "INSERT INTO t VALUES (1)",
                       "SELECT 1 / (g - 3) FROM t, "
                       "generate_series(1, 5) AS g",
                       "INSERT INTO t VALUES (2)", "COMMIT"},
                      2, 3, h, &failed);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("division by zero"), std::string::npos)
      << ok.error().message();
  EXPECT_EQ(SQLState(ok.error()), "22012");
  EXPECT_EQ(failed, 2u);
  EXPECT_TRUE((*c)->InTransaction());
  ASSERT_TRUE((*c)->Query(ctx_, "ROLLBACK"));
  auto count = (*c)->Query(ctx_, "SELECT count(*) FROM t");
  ASSERT_TRUE(count) << count.error().message();
  // The ROLLBACK undid the first INSERT. The table survives because it was created before BEGIN.
  EXPECT_EQ((*count)[0].Text(0), "0");
  EXPECT_TRUE((*c)->Healthy());

  // The context ending cancels the running statement; the connection lives on.
  auto [short_ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  ok = (*c)->Pipeline(short_ctx, {"SELECT pg_sleep(30)", "SELECT 1"}, 0, 2, h, &failed);
  cancel();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Is(Context::DeadlineExceeded())) << ok.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto after = (*c)->Query(ctx_, "SELECT 7");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)[0].Text(0), "7");
}

TEST_F(PgTest, PipelineEndsWhenTheBackendIsTerminatedMidway) {
  auto c = Conn::Connect(ctx_, dsn_);
  ASSERT_TRUE(c) << c.error().message();
  // The process id is read beforehand because c will be busy in the pipeline, and the termination
  // has to come from another connection. Both log in as the same role, which PostgreSQL lets end
  // its own sessions without superuser rights.
  auto pid = (*c)->Query(ctx_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message();
  auto other = Conn::Connect(ctx_, dsn_);
  ASSERT_TRUE(other) << other.error().message();
  std::thread killer([&] {
    // Gives the pipeline time to reach the sleep, so that the backend dies in the middle of a
    // statement.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)(*other)->Query(ctx_, "SELECT pg_terminate_backend($1::int)", {(*pid)[0].Text(0)});
  });
  StreamHandler h;
  size_t failed = 0;
  auto start = std::chrono::steady_clock::now();
  auto ok = (*c)->Pipeline(ctx_, {"BEGIN", "SELECT pg_sleep(10)", "SELECT 1", "COMMIT"}, 2, 3, h,
                           &failed);
  // Joined before the first ASSERT, since an early return with a joinable thread would end the
  // whole program.
  killer.join();
  ASSERT_FALSE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Unlike an SQL error, losing the backend makes the connection unusable for good.
  EXPECT_TRUE((*c)->Gone());
  EXPECT_FALSE((*c)->Healthy());
}

TEST_F(PgTest, CopyInTakesLargeDataAndAServerErrorLeavesTheConnectionUsable) {
  auto c = Conn::Connect(ctx_, dsn_);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->ExecScript(ctx_, "CREATE TABLE t (n int PRIMARY KEY, s text)"));
  // Several pieces of data, so that the socket fills while they go out.
  std::string data;
  // Each row holds a backslash and a t, the COPY escape for a tab, so the stored value contains a
  // real tab. The whole comes to about 2.3 MB.
  for (int i = 1; i <= 200000; ++i) data += std::to_string(i) + "\ta\\tb\n";
  auto n = (*c)->CopyIn(ctx_, "COPY t (n, s) FROM STDIN", data);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 200000);
  auto tab = (*c)->Query(ctx_, "SELECT s FROM t WHERE n = 7");
  ASSERT_TRUE(tab);
  EXPECT_EQ((*tab)[0].Text(0), "a\tb");

  struct Case {
    std::string name, sql, data, state;
  };
  // Key 1 is already in the table, so the first case fails on its first row while megabytes are
  // still to be sent. The second fails only at the end of the data, and the third before the
  // server takes any.
  std::vector<Case> cases = {
      {"a duplicate early, more data behind it", "COPY t (n, s) FROM STDIN", "1\tx\n" + data,
       "23505"},
      {"a malformed last row", "COPY t (n, s) FROM STDIN", "300001\tx\nnot a number\tx\n", "22P02"},
      {"no such table", "COPY nosuch FROM STDIN", "1\n", "42P01"},
  };
  for (const auto& k : cases) {
    auto r = (*c)->CopyIn(ctx_, k.sql, k.data);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(SQLState(r.error()), k.state) << k.name << ": " << r.error().message();
    EXPECT_TRUE((*c)->Healthy()) << k.name;
  }
  auto count = (*c)->Query(ctx_, "SELECT count(*) FROM t");
  ASSERT_TRUE(count) << count.error().message();
  // COPY is all or nothing: row 300001, valid in itself, went with the malformed row after it.
  EXPECT_EQ((*count)[0].Int(0), 200000);
}

TEST_F(PgTest, CopyInAbandonedByItsContextLeavesNothing) {
  auto c = Conn::Connect(ctx_, dsn_);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->ExecScript(ctx_, "CREATE TABLE t (n int)"));
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  // Cancelled before the call, so CopyIn starts with a context that has already ended.
  cancel();
  std::string data = "1\n2\n";
  auto done = (*c)->CopyIn(ctx, "COPY t FROM STDIN", data);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(Context::Canceled())) << done.error().message();
  // A lock held elsewhere keeps the copy waiting until its deadline.
  auto other = Conn::Connect(ctx_, dsn_);
  ASSERT_TRUE(other);
  // The script leaves its transaction open, and the lock lasts until the ROLLBACK below.
  ASSERT_TRUE((*other)->ExecScript(ctx_, "BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));
  auto [late, stop] = Context::WithTimeout(ctx_, 300ms);
  auto waited = (*c)->CopyIn(late, "COPY t FROM STDIN", data);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(Context::DeadlineExceeded())) << waited.error().message();
  // Must come before the next copy, which runs without a deadline and would wait on this lock
  // forever.
  ASSERT_TRUE((*other)->ExecScript(ctx_, "ROLLBACK"));
  // A producer that gives up after its first piece leaves nothing either.
  int pieces = 0;
  // The first call asks for more and the second abandons the copy, hence two pieces. The first
  // piece was already handed over as good and must be discarded as well.
  auto dropped = (*c)->CopyIn(ctx_, "COPY t FROM STDIN", [&](std::string& piece) {
    piece = "1\n2\n";
    return ++pieces == 1 ? Conn::CopyFeed::kMore : Conn::CopyFeed::kAbandon;
  });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(pieces, 2);
  EXPECT_TRUE((*c)->Healthy());
  auto n = (*c)->Query(ctx_, "SELECT count(*) FROM t");
  ASSERT_TRUE(n) << n.error().message();
  // Covers all three attempts: cancelled, timed out and abandoned.
  EXPECT_EQ((*n)[0].Int(0), 0);
}

TEST_F(PgTest, CopyOutHandsOverEveryRowAndStopsEarly) {
  auto c = Conn::Connect(ctx_, dsn_);
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> rows;
  auto all = (*c)->CopyOut(ctx_,
                           "COPY (SELECT n, CASE WHEN n = 2 THEN NULL ELSE E'a\\tb' END "
                           "FROM generate_series(1, 3) n) TO STDOUT",
                           [&](std::string_view r) {
                             rows.emplace_back(r);
                             return true;
                           });
  ASSERT_TRUE(all) << all.error().message();
  // Rows arrive as raw COPY text with their newline: the tab inside the value is escaped again and
  // NULL is written as \N.
  EXPECT_EQ(rows, (std::vector<std::string>{"1\ta\\tb\n", "2\t\\N\n", "3\ta\\tb\n"}));

  size_t seen = 0;
  auto stopped = (*c)->CopyOut(ctx_, "COPY (SELECT generate_series(1, 100000000)) TO STDOUT",
                               [&](std::string_view) { return ++seen < 5; });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(seen, 5u);
  EXPECT_TRUE((*c)->Healthy());

  auto [ctx, cancel] = Context::WithTimeout(ctx_, 200ms);
  auto timed = (*c)->CopyOut(ctx, "COPY (SELECT pg_sleep(30)) TO STDOUT",
                             [](std::string_view) { return true; });
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(Context::DeadlineExceeded())) << timed.error().message();
  auto bad = (*c)->CopyOut(ctx_, "COPY nosuch TO STDOUT", [](std::string_view) { return true; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(SQLState(bad.error()), "42P01");
  // The same connection has by now been through an early stop, a deadline and a server error.
  auto after = (*c)->Query(ctx_, "SELECT 7");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)[0].Text(0), "7");
}

}  // namespace
}  // namespace vl::pg
