/*
 * Checks the line count, tail reading, file search and live following of service logs against real
 * files in temporary directories. Where a test acts during a stream, the stream runs on its own
 * thread and the two meet in an in-memory connection, which collects what was sent and plays a
 * client that leaves or a broken socket. These tests wait for text to arrive instead of sleeping,
 * and append the lines they check for only once the follower is live. The search tests set
 * modification times by hand, so the expected order does not depend on how fast files are written.
 */
#include "api/core/exec/service_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "base/files.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

TEST(LogStreamLines, FromTheQuery) {
  struct Case {
    const char* target;
    int want;
  };
  // 7000 is cut to the cap of 5000, but 99999999999, too large for a 32-bit int, must give the
  // default 200 and not the cap.
  const Case cases[] = {{"/x", 200},           {"/x?lines=abc", 200},        {"/x?lines=0", 200},
                        {"/x?lines=-5", 200},  {"/x?lines=7000", 5000},      {"/x?lines=1", 1},
                        {"/x?lines=350", 350}, {"/x?lines=99999999999", 200}};
  for (const auto& c : cases) {
    EXPECT_EQ(LogStreamLines(*http::NewRequest("GET", c.target)), c.want) << c.target;
  }
}

TEST(ReadTailLines, LastLines) {
  TempDir tmp;
  std::string p = tmp.File("a.log");
  // The last line has no line feed and must still count as a line; the first one's carriage return
  // must go.
  ASSERT_TRUE(WriteFile(p, "one\r\ntwo\nthree"));
  for (int n : {3, 10}) {
    EXPECT_EQ(*ReadTailLines(p, n), (std::vector<std::string>{"one", "two", "three"})) << n;
  }
  EXPECT_EQ(*ReadTailLines(p, 1), std::vector<std::string>{"three"});
  EXPECT_TRUE(ReadTailLines(p, 0)->empty());
  // An empty file is a success without lines, while a missing file is an error; callers can tell
  // the two apart.
  ASSERT_TRUE(WriteFile(tmp.File("empty.log"), ""));
  EXPECT_TRUE(ReadTailLines(tmp.File("empty.log"), 5)->empty());
  EXPECT_FALSE(ReadTailLines(tmp.File("none.log"), 5));
}

TEST(ReadTailLines, ReadsOnlyTheWindowAtTheEnd) {
  TempDir tmp;
  std::string p = tmp.File("big.log");
  // 10 MB of numbered 100-byte lines.
  std::string data;
  for (int i = 0; i < 100000; i++) {
    std::string line = "line " + std::to_string(i) + " ";
    // 99 characters and the line feed make exactly 100 bytes, so window sizes convert directly
    // into line counts.
    line.resize(99, '.');
    data += line + "\n";
  }
  ASSERT_TRUE(WriteFile(p, data));
  // 100 lines ask for 20,000 bytes, less than the 64 KiB minimum, so 65,536 bytes are read and the
  // surplus lines at the front must be dropped.
  auto lines = ReadTailLines(p, 100);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 100u);
  EXPECT_TRUE(lines->front().starts_with("line 99900 "));
  EXPECT_TRUE(lines->back().starts_with("line 99999 "));
  // 200 bytes a wanted line: 1,000,000 bytes (10,000 lines) for 5000.
  auto all = ReadTailLines(p, 5000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5000u);
  EXPECT_TRUE(all->front().starts_with("line 95000 "));
  EXPECT_TRUE(all->back().starts_with("line 99999 "));
  // A 64 KiB window that starts inside a line keeps that line's end like any other line.
  std::string p3 = tmp.File("cut.log");
  // The file has 100 + 1 + 65520 + 1 + 4 = 65626 bytes, so a 65536-byte window starts at offset 90
  // and leaves 10 of the 100 h's.
  ASSERT_TRUE(WriteFile(p3, std::string(100, 'h') + "\n" + std::string(65520, 't') + "\nend\n"));
  auto cut_first = ReadTailLines(p3, 3);
  ASSERT_TRUE(cut_first);
  ASSERT_EQ(cut_first->size(), 3u);
  EXPECT_EQ((*cut_first)[0], std::string(10, 'h'));
  EXPECT_EQ((*cut_first)[2], "end");

  // A line longer than 64 KiB ends the reading; the lines before it stay.
  std::string p2 = tmp.File("long.log");
  std::string long_data;
  for (int i = 0; i < 400; i++) long_data += "short " + std::to_string(i) + "\n";
  long_data += std::string(70000, 'L') + "\nafter\n";
  ASSERT_TRUE(WriteFile(p2, long_data));
  auto cut = ReadTailLines(p2, 500);  // window 100 KB: the whole file
  ASSERT_TRUE(cut);
  // The 400 short lines come back without the long line and without "after", although "after" lies
  // behind it and fewer than 500 lines were found.
  ASSERT_EQ(cut->size(), 400u);
  EXPECT_EQ(cut->back(), "short 399");
}

// A terminal connection in memory: binary messages are collected, the client's side ends when
// the test closes it.
class FakeConn : public LogConn {
 public:
  // Each call is stored as a message of its own, and the wake-up lets WaitFor look at the text
  // again. Nothing is stored once the connection is closed or told to fail.
  Result<void> WriteBinary(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_ || fail_writes_) return Fail("use of closed network connection");
    sent_.emplace_back(data);
    cv_.notify_all();
    return Ok();
  }
  // No message is ever delivered: the call blocks until Close or ClientLeaves and then fails,
  // which is how the stream learns that its client is gone.
  Result<std::string> ReadMessage() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || client_gone_; });
    return Fail("EOF");
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The browser tab goes away.
  void ClientLeaves() {
    // Leaves closed_ alone, so that a later closed() proves the stream itself called Close.
    std::lock_guard lock(mu_);
    client_gone_ = true;
    cv_.notify_all();
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    // Needs no wake-up: neither waiting condition reads this flag, it only matters to the next
    // WriteBinary.
    fail_writes_ = true;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& s : sent_) out += s;
    return out;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Waits until the text sent so far contains `want`.
  bool WaitFor(const std::string& want, Duration limit = 5s) {
    std::unique_lock lock(mu_);
    // Searches all messages joined together, so text split over two writes is found too. The
    // condition is checked before the first wait, so text that has already arrived returns at
    // once; false means the limit passed.
    return cv_.wait_for(lock, limit, [&] {
      std::string out;
      for (const auto& s : sent_) out += s;
      return out.find(want) != std::string::npos;
    });
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Guards all the fields below, which the stream's threads and the test's thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  bool closed_ = false, client_gone_ = false, fail_writes_ = false;
};

// Appends a marker line until the stream shows it: from then on the follower is live (the
// file is opened after the tail was sent, so earlier appends may fall before its start).
void WaitUntilFollowing(FakeConn& conn, const std::string& path) {
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(AppendFile(path, "sync\n"));
    // Followed bytes arrive unchanged, while tail lines are sent with "\r\n". A marker that was
    // sent as part of the tail reads "sync\r\n" and does not match, so a match means the follower
    // sent it. 100 rounds of 100 ms give it about ten seconds.
    if (conn.WaitFor("sync\n", 100ms)) return;
  }
  FAIL() << "the stream never started following " << path;
}

TEST(StreamLocalFileFollow, TailThenGrowthUntilTheClientLeaves) {
  TempDir tmp;
  std::string p = tmp.File("svc.log");
  ASSERT_TRUE(WriteFile(p, "old 1\nold 2\nold 3\n"));
  FakeConn conn;
  std::thread stream([&] { StreamLocalFileFollow(conn, p, 2); });
  ASSERT_TRUE(conn.WaitFor("old 3\r\n"));
  // With n = 2 "old 1" is left out. The exact comparison must come before WaitUntilFollowing,
  // whose markers add an unknown number of lines to the output.
  EXPECT_EQ(conn.All(), "Streaming " + p + " ...\r\nold 2\r\nold 3\r\n");
  WaitUntilFollowing(conn, p);

  for (int i = 0; i < 3; i++) {
    std::string chunk = "new " + std::to_string(i) + "\n";
    ASSERT_TRUE(AppendFile(p, chunk));
    ASSERT_TRUE(conn.WaitFor(chunk)) << "chunk " << i;
  }
  // Rotation: the stream stays on the file it opened (now renamed), the new file is not seen.
  ASSERT_EQ(::rename(p.c_str(), tmp.File("svc.log.1").c_str()), 0);
  ASSERT_TRUE(WriteFile(p, "in the new file\n"));
  // Renaming keeps the open handle on the same file, so an append under the new name must still
  // reach the stream.
  ASSERT_TRUE(AppendFile(tmp.File("svc.log.1"), "late line of the old file\n"));
  ASSERT_TRUE(conn.WaitFor("late line of the old file\n"));
  // Looked at only after the late line has arrived, which was written after the new file's text.
  EXPECT_EQ(conn.All().find("in the new file"), std::string::npos);

  conn.ClientLeaves();
  // Returns only if the client's leaving really ends the stream.
  stream.join();
  EXPECT_TRUE(conn.closed());
}

TEST(StreamLocalFileFollow, EndsWhenSendingFailsOrTimeRunsOut) {
  TempDir tmp;
  std::string p = tmp.File("svc.log");
  ASSERT_TRUE(WriteFile(p, "a\n"));
  {
    FakeConn conn;
    std::thread stream([&] { StreamLocalFileFollow(conn, p, 10); });
    ASSERT_TRUE(conn.WaitFor("a\r\n"));
    // The follower must be live before writes start failing; otherwise the failure could hit the
    // tail and the follower's own send would go unchecked.
    WaitUntilFollowing(conn, p);
    conn.FailWrites();
    // Gives the follower something to send, since a failing connection is noticed only by a write.
    ASSERT_TRUE(AppendFile(p, "b\n"));
    stream.join();  // the follower's failed send ends the stream
  }
  {
    FakeConn conn;
    auto t0 = std::chrono::steady_clock::now();
    // Runs on the test's own thread: the client stays and writes succeed, so only the 300 ms limit
    // can end the call.
    streamLocalFileFollowFor(conn, p, 10, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_TRUE(conn.closed());
  }
  {
    // A file that cannot be read: nothing is sent and the stream ends at once.
    FakeConn conn;
    StreamLocalFileFollow(conn, tmp.File("none.log"), 10);
    // Not even the "Streaming ..." line may be sent.
    EXPECT_EQ(conn.Count(), 0u);
  }
}

void SetMTime(const std::string& path, int64_t unix_seconds) {
  // Sets access and modification time alike, to whole seconds.
  struct timeval tv[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(ResolveServiceLogFile, SearchOrder) {
  TempDir tmp;
  std::string root = tmp.File("root");
  std::string logs = tmp.File("logs");
  ASSERT_TRUE(MkdirAll(logs));

  // The search is tested from the last resort upwards: each step adds a file in a place that ranks
  // higher and leaves the earlier ones, so each result also shows that the new place wins.
  auto [none, tried] = ResolveServiceLogFile(root, logs, "service");
  EXPECT_EQ(none, "");
  // The *service*.log search in the logs directory adds no entry of its own to the list.
  EXPECT_EQ(tried, (std::vector<std::string>{logs + "/service.log", root + "/services/service/logs",
                                             root + "/services/service/startup.log"}));

  ASSERT_TRUE(MkdirAll(root + "/services/service"));
  ASSERT_TRUE(WriteFile(root + "/services/service/startup.log", "s"));
  EXPECT_EQ(ResolveServiceLogFile(root, logs, "service").first,
            root + "/services/service/startup.log");
  // An empty logs directory drops its entry from the places tried.
  EXPECT_EQ(ResolveServiceLogFile(root, "", "service").second,
            (std::vector<std::string>{root + "/services/service/logs",
                                      root + "/services/service/startup.log"}));

  ASSERT_TRUE(MkdirAll(root + "/services/service/logs"));
  ASSERT_TRUE(WriteFile(root + "/services/service/logs/a.log", "a"));
  ASSERT_TRUE(WriteFile(root + "/services/service/logs/b.log", "b"));
  // a.log is older by writing order and smaller by name, so it can win only by its modification
  // time.
  SetMTime(root + "/services/service/logs/a.log", 2000);
  SetMTime(root + "/services/service/logs/b.log", 1000);
  EXPECT_EQ(ResolveServiceLogFile(root, logs, "service").first,
            root + "/services/service/logs/a.log");

  ASSERT_TRUE(WriteFile(logs + "/app-service-1.log", "1"));
  ASSERT_TRUE(WriteFile(logs + "/service-old.log", "2"));
  // A name that merely contains the service counts as well; swapping which of the two is newer
  // must swap the result.
  SetMTime(logs + "/app-service-1.log", 5000);
  SetMTime(logs + "/service-old.log", 4000);
  EXPECT_EQ(ResolveServiceLogFile(root, logs, "service").first, logs + "/app-service-1.log");
  SetMTime(logs + "/service-old.log", 6000);
  EXPECT_EQ(ResolveServiceLogFile(root, logs, "service").first, logs + "/service-old.log");

  ASSERT_TRUE(WriteFile(logs + "/service.log", "exact"));
  auto [exact, tried_exact] = ResolveServiceLogFile(root, logs, "service");
  EXPECT_EQ(exact, logs + "/service.log");
  // The exact name ends the search, so no later place is listed.
  EXPECT_EQ(tried_exact, std::vector<std::string>{logs + "/service.log"});
}

TEST(SortLogFilesByNewest, TimesThenNames) {
  TempDir tmp;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(WriteFile(tmp.File(n), n));
  SetMTime(tmp.File("a"), 3000);
  SetMTime(tmp.File("b"), 1000);
  SetMTime(tmp.File("c"), 2000);
  // By time the order is a, c, b, which neither order by name would give.
  std::vector<std::string> paths = {tmp.File("b"), tmp.File("a"), tmp.File("c")};
  SortLogFilesByNewest(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{tmp.File("a"), tmp.File("c"), tmp.File("b")}));
  std::vector<std::string> missing = {tmp.File("x1"), tmp.File("x3"), tmp.File("x2")};
  SortLogFilesByNewest(missing);
  EXPECT_EQ(missing, (std::vector<std::string>{tmp.File("x3"), tmp.File("x2"), tmp.File("x1")}));
}

}  // namespace
}  // namespace vl::api::core
