// The event loop's hand-over of connections between workers: a connection stays in its event
// set while a worker serves it, so bytes that come meanwhile, a peer that leaves and a
// descriptor number used again must each end in exactly one answer, in order, and never in a
// connection that waits with its request unread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "base/http/test_peers.h"

namespace vl::http {
namespace {

using namespace std::chrono_literals;

using Serving = test_peers::TestServer;
using Client = test_peers::RawConn;

std::string Req(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Answers its path; "/slow" first waits a moment, long enough for the next bytes to come while
// the handler runs.
void EchoPath(ResponseWriter& w, Request& r) {
  if (r.path.starts_with("/slow")) std::this_thread::sleep_for(30ms);
  w.Header().Set("Content-Length", std::to_string(r.path.size()));
  (void)w.Write(r.path);
}

// Pipelined requests, sent at once, in pieces, and while an earlier one is still served, are
// answered each once and in the order they came, with one worker and with several.
TEST(EventLoop, PipelinedRequestsAreAnsweredInOrder) {
  for (int workers : {2, 8}) {
    SCOPED_TRACE(workers);
    ServerOptions opts;
    opts.min_workers = workers;
    Serving s(EchoPath, opts);

    Client all(s.port());
    ASSERT_TRUE(all.connected());
    std::string burst;
    for (int i = 0; i < 40; i++) burst += Req("/p" + std::to_string(i));
    ASSERT_TRUE(all.Send(burst));
    for (int i = 0; i < 40; i++) ASSERT_EQ(all.ReadBody(), "/p" + std::to_string(i));

    // The next request comes, in two pieces, while the slow one is served: its bytes arrive
    // while the connection belongs to a worker, and no later event will come for them.
    for (int i = 0; i < 3; i++) {
      Client pieces(s.port());
      ASSERT_TRUE(pieces.Send(Req("/slow")));
      std::this_thread::sleep_for(10ms);
      std::string next = Req("/after");
      ASSERT_TRUE(pieces.Send(next.substr(0, 7)));
      ASSERT_TRUE(pieces.Send(next.substr(7)));
      EXPECT_EQ(pieces.ReadBody(), "/slow");
      EXPECT_EQ(pieces.ReadBody(), "/after");
    }
  }
}

// A handler that runs long enough to have its connection watched for the peer's close gives
// the connection back to the event set when it ends: a request after its answer, and one sent
// while it ran (which ends the watch), are both answered.
TEST(EventLoop, AConnectionWatchedForItsPeerIsServedAfterwards) {
  ServerOptions opts;
  opts.min_workers = 2;
  Serving s(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/long") std::this_thread::sleep_for(400ms);
        EchoPath(w, r);
      },
      opts);
  Client after(s.port());
  ASSERT_TRUE(after.Send(Req("/long")));
  EXPECT_EQ(after.ReadBody(), "/long");
  ASSERT_TRUE(after.Send(Req("/next")));
  EXPECT_EQ(after.ReadBody(), "/next");

  Client during(s.port());
  ASSERT_TRUE(during.Send(Req("/long")));
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(during.Send(Req("/next")));
  EXPECT_EQ(during.ReadBody(), "/long");
  EXPECT_EQ(during.ReadBody(), "/next");
}

// Many clients that send their next request the moment the answer is read (the moment the
// worker lets go of the connection) get every answer, in order.
TEST(EventLoop, KeptAliveRequestsFromManyClientsAreEachAnswered) {
  ServerOptions opts;
  opts.min_workers = 4;
  Serving s(EchoPath, opts);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; t++) {
    clients.emplace_back([&, t] {
      Client c(s.port());
      if (!c.connected()) {
        wrong++;
        return;
      }
      for (int i = 0; i < 300; i++) {
        std::string path = "/c" + std::to_string(t) + "-" + std::to_string(i);
        // Now and then two at once, so that the second is already there when the first ends.
        bool two = i % 7 == 0;
        std::string out = Req(path);
        if (two) out += Req(path + "b");
        if (!c.Send(out) || c.ReadBody() != path || (two && c.ReadBody() != path + "b")) {
          wrong++;
          return;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
}

// Handlers that block hold their workers, not the connections that wait in the same event set:
// with both workers of the only set blocked, other connections are still answered (the pool
// adds a worker within the supervisor's rounds), long before the blocked handlers return.
TEST(EventLoop, BlockedHandlersLeaveReadyConnectionsServed) {
  ServerOptions opts;
  opts.min_workers = 2;  // one event set of two workers
  opts.max_workers = 8;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          blocked++;
          std::unique_lock lock(mu);
          // A generous bound, so that a fault fails the test rather than hanging it.
          cv.wait_for(lock, 20s, [&] { return release; });
        }
        EchoPath(w, r);
      },
      opts);
  Client b1(s.port()), b2(s.port());
  ASSERT_TRUE(b1.Send(Req("/block")));
  ASSERT_TRUE(b2.Send(Req("/block")));
  for (int i = 0; i < 500 && blocked < 2; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 2);
  // Kept-alive and new connections alike.
  Client kept(s.port());
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(kept.Send(Req("/k" + std::to_string(i))));
    ASSERT_EQ(kept.ReadBody(), "/k" + std::to_string(i));
    Client fresh(s.port());
    ASSERT_TRUE(fresh.Send(Req("/f")));
    ASSERT_EQ(fresh.ReadBody(), "/f");
  }
  // Answered while the blocked handlers still block.
  EXPECT_EQ(blocked, 2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(b1.ReadBody(), "/block");
  EXPECT_EQ(b2.ReadBody(), "/block");
}

// Clients that leave in every state — before sending, mid-request, while their handler runs,
// before reading the answer — free their connections, whose descriptor numbers new connections
// then take; the late events of the old ones reach nobody (the sanitizers watch the memory),
// and the server goes on answering.
TEST(EventLoop, ClientsLeavingInEveryStateLeaveTheServerWhole) {
  ServerOptions opts;
  opts.min_workers = 4;
  std::atomic<int> served{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        served++;
        EchoPath(w, r);
      },
      opts);
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; t++) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 150; i++) {
        Client c(s.port());
        switch ((i + t) % 5) {
          case 0:
            break;  // leaves before sending
          case 1:
            (void)c.Send("GET /half HTTP/1.1\r\nHo");
            break;
          case 2:
            (void)c.Send(Req("/slow-left"));  // leaves while the handler runs
            std::this_thread::sleep_for(1ms);
            break;
          case 3:
            (void)c.Send(Req("/unread") + Req("/unread2"));
            break;
          case 4:
            (void)c.Send(Req("/slow-reset"));
            c.Reset();
            break;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  Client last(s.port());
  ASSERT_TRUE(last.Send(Req("/last")));
  EXPECT_EQ(last.ReadBody(), "/last");
  EXPECT_GT(served, 0);
}

// A shutdown while requests are on their way, read and unread, ends: the running ones finish,
// the server closes the rest, and nothing waits for an event that will not come.
TEST(EventLoop, ShutdownWithRequestsOnTheirWayEnds) {
  ServerOptions opts;
  opts.min_workers = 2;
  auto s = std::make_unique<Serving>(EchoPath, opts);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; t++) {
    clients.emplace_back([&, t] {
      while (!stop) {
        Client c(s->port(), 5);
        if (!c.connected()) return;
        for (int i = 0; i < 50 && !stop; i++) {
          std::string path = i % 3 == 0 ? "/slow" : "/q" + std::to_string(t);
          if (!c.Send(Req(path) + Req(path)) || c.ReadBody() != path) break;
          if (c.ReadBody() != path) break;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = s->server().Shutdown(5s);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  stop = true;
  s->server().Close();
  for (auto& c : clients) c.join();
  s.reset();
}

}  // namespace
}  // namespace vl::http
