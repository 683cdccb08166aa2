// The way a sample goes from a user to result.jtl and the statistics (batches per io thread),
// the figures counted per io thread, and the requests built once per run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/http/async/test_server.h"
#include "base/testing/temp_dir.h"
#include "loadgen/engine_internal.h"
#include "loadgen/runs_test.h"

namespace vl::loadgen {
namespace {

using namespace testrun;
namespace bhttp = boost::beast::http;
using async::testing::TestServer;

Sample labelled(std::string label) {
  Sample s;
  s.Label = std::move(label);
  return s;
}

std::vector<std::string> labelsOf(const samplePack& v) {
  std::vector<std::string> out;
  for (const auto& s : v.list) out.push_back(s.Label);
  return out;
}

samplePack packOf(std::initializer_list<std::string> labels) {
  samplePack p;
  for (const auto& l : labels) p.add(labelled(l));
  return p;
}

// A full queue refuses a batch and leaves it whole; a forced one goes anyway; the writer gets
// every sample in the order handed over, with its result.jtl line in the same order.
TEST(SampleQueue, BatchesAndBackPressure) {
  SampleQueue q(4);
  auto b = packOf({"a", "b", "c"});
  ASSERT_TRUE(q.tryPushAll(b));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.jtl.empty());
  b = packOf({"d", "e"});
  ASSERT_TRUE(q.tryPushAll(b));  // room for one more: the batch goes whole
  b = packOf({"f"});
  EXPECT_FALSE(q.tryPushAll(b));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(q.tryPushAll(b, true));
  samplePack out;
  ASSERT_TRUE(q.popAll(out));
  EXPECT_EQ(labelsOf(out), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  std::string lines;
  for (const auto& s : out.list) appendJtlRecord(lines, s);
  EXPECT_EQ(out.jtl, lines);
  b = packOf({"h"});
  ASSERT_TRUE(q.tryPushAll(b));
  q.close();
  ASSERT_TRUE(q.popAll(out));
  EXPECT_EQ(labelsOf(out), std::vector<std::string>{"h"});
  EXPECT_EQ(std::count(out.jtl.begin(), out.jtl.end(), '\n'), 1);
  EXPECT_FALSE(q.popAll(out));
  b = packOf({"i"});
  EXPECT_FALSE(q.tryPushAll(b, true));  // closed
}

// A field of result.jtl is quoted, as a standard CSV writer does, only when it must be.
TEST(SampleLog, FieldQuoting) {
  struct Case {
    std::string field, written;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"trailing ", "trailing "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\r", "\"cr\r\""},
      {"lf\nx", "\"lf\nx\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {" leading", "\" leading\""},
      {"\tleading", "\"\tleading\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(csvRecord({c.field, "x"}), c.written + ",x\n");
  }
}

bool answer(const TestServer::Req& req, TestServer::Res& res, boost::asio::ip::tcp::socket&) {
  res.result(std::string_view(req.target()) == "/missing" ? 404 : 200);
  res.body() = "ok";
  return true;
}

Step get(std::string name, std::string url) {
  Step st;
  st.Name = std::move(name);
  st.Url = std::move(url);
  return st;
}

int64_t jtlLines(const std::string& path) {
  std::string t = readAll(path);
  return std::count(t.begin(), t.end(), '\n') - 1;  // the header line
}

// Whatever the users' batches hold when the load ends (its end, a stop or the last loop), every
// counted sample reaches result.jtl and the statistics, and the figures summed over the io
// threads agree with them.
TEST(SampleHandOver, EveryCountedSampleReachesTheLogAndTheStatistics) {
  TestServer srv(answer);
  struct Case {
    std::string name;
    Load load;
    bool stop = false;     // stopped once some samples came
    int64_t samples = -1;  // when known in advance
  };
  std::vector<Case> cases = {
      // 7 users × 9 loops × 2 steps: 126 samples, no whole number of batches per thread.
      {"loops", {.Users = 7, .Loops = 9}, false, 126},
      {"stopped", {.Users = 6, .DurationSec = 60}, true},
      {"duration", {.Users = 5, .DurationSec = 1}},
      {"open", {.Users = 4, .DurationSec = 1, .ArrivalRate = 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::testing::TempDir dir("vl-handover");
    Suite s;
    s.Name = "H";
    s.BaseUrl = srv.URL("/");
    s.Steps = {get("ok", "/ok"), get("missing", "/missing")};
    s.Load = c.load;
    Options o;
    o.ReachesThisMachine = true;  // the targets listen on this machine
    o.Dir = dir.File("r");
    o.IoThreads = 3;
    auto r = Start(s, o);
    ASSERT_TRUE(r) << r.error().message();
    if (c.stop) {
      auto giveUp = std::chrono::steady_clock::now() + 30s;
      while ((*r)->Progress().samples < 50 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
      ASSERT_TRUE((*r)->Stop());
    }
    ASSERT_TRUE((*r)->Wait());
    const auto& res = (*r)->Result;
    if (c.samples >= 0) {
      EXPECT_EQ(res.Samples, c.samples);
    }
    EXPECT_GT(res.Samples, 0);
    EXPECT_EQ(res.Complete, !c.stop);
    EXPECT_EQ(jtlLines(dir.File("r/result.jtl")), res.Samples);
    auto stats = ParseStatistics(readAll(dir.File("r/report/statistics.json")));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->total.samples, res.Samples);
    EXPECT_EQ(stats->total.errors, res.Errors);
    // Every "missing" sample is an error, every "ok" one passes.
    int64_t missing = 0;
    for (const auto& l : stats->labels)
      if (l.label == "missing") missing = l.samples;
    EXPECT_EQ(res.Errors, missing);
    EXPECT_EQ((*r)->Progress().samples, res.Samples);
    EXPECT_EQ((*r)->Progress().errors, res.Errors);
    auto live = (*r)->Live(0);
    EXPECT_EQ(live.Samples, res.Samples);
    EXPECT_EQ(live.Errors, res.Errors);
    EXPECT_EQ(live.Iterations, res.Iterations);
    // Each iteration makes both samples, except a user's last one, which the end may cut off.
    EXPECT_GE(res.Iterations * 2, res.Samples);
    EXPECT_LE(res.Iterations * 2, res.Samples + 2 * s.Load.Users);
  }
}

// At every settled moment of a run on virtual time (each user thinking after its request), the
// live figures (counted per io thread) match what the target answered, and the samples reach
// the collector without waiting for a batch to fill.
TEST(SampleHandOver, LiveFiguresWhileARunGoes) {
  std::atomic<int64_t> hits{0};
  TestServer srv([&](const TestServer::Req& req, TestServer::Res& res, auto& sock) {
    hits.fetch_add(1);
    return answer(req, res, sock);
  });
  vl::testing::TempDir dir("vl-handover");
  FakeTime ft;
  Suite s;
  s.Name = "L";
  s.Steps = {get("ok", srv.URL("/ok"))};
  s.Steps[0].ThinkTimeMs = 1000;
  s.Load.Users = 5;
  s.Load.Loops = 4;
  Options o = fakeOptions(ft, dir.File("l"));
  o.ReachesThisMachine = true;
  o.IoThreads = 3;
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  loadgen::Run& run = **r;
  int checked = 0;
  runToEnd(run, ft, [&](const Settle& st) {
    if (st.sleepers != 5 || st.progress.samples != hits.load()) return false;
    auto live = run.Live(0);
    if (live.Samples != st.progress.samples) return false;  // the batch's wait is real time
    EXPECT_EQ(live.Iterations, st.progress.samples);
    EXPECT_EQ(live.Active, 5);
    EXPECT_EQ(st.progress.users, 5);
    EXPECT_EQ(st.progress.samples, 5 * (st.advances + 1));
    ++checked;
    return true;
  });
  EXPECT_EQ(checked, 4);
  EXPECT_EQ(run.Result.Samples, 20);
  EXPECT_EQ(run.Result.Iterations, 20);
  EXPECT_EQ(run.Progress().samples, 20);
  EXPECT_EQ(run.Progress().users, 0);
}

// fixStep builds a request only when nothing in it can change, and then exactly the one the
// step would build per request.
TEST(FixedSteps, OnlyWithoutReferencesAndAsBuiltPerRequest) {
  struct Case {
    std::string name;
    std::string base;
    Step st;
    std::vector<Header> suiteHeaders;
    bool fixed;
  };
  auto with = [](Step st, auto f) {
    f(st);
    return st;
  };
  Step plain = get("p", "/x/y?q=1");
  std::vector<Case> cases = {
      {"relative", "http://h:1/api/", plain, {}, true},
      {"absolute, headers, JSON body",
       "",
       with(get("a", "http://h:2/z"),
            [](Step& s) {
              s.Method = "POST";
              s.Body = R"( {"a":1})";
              s.Headers = {{"x-one", "1"}, {"accept", "text/plain"}};
            }),
       {{"accept", "*/*"}, {"user-agent", "t"}},
       true},
      {"absolute URL with a reference in the base",
       "http://${host}/",
       get("a", "http://h:2/z"),
       {},
       false},
      {"reference in the URL", "http://h:1", get("v", "/item/${id}"), {}, false},
      {"function in the body",
       "http://h:1",
       with(plain, [](Step& s) { s.Body = "t=${__time()}"; }),
       {},
       false},
      {"reference in a header value",
       "http://h:1",
       with(plain,
            [](Step& s) {
              s.Headers = {{"x-token", "${token}"}};
            }),
       {},
       false},
      {"reference in a header name",
       "http://h:1",
       with(plain,
            [](Step& s) {
              s.Headers = {{"x-${n}", "1"}};
            }),
       {},
       false},
      {"reference in a suite header", "http://h:1", plain, {{"authorization", "${auth}"}}, false},
      {"reference in the base", "http://${host}/", plain, {}, false},
      {"bad method", "http://h:1", with(plain, [](Step& s) { s.Method = "G T"; }), {}, false},
      {"bad URL", "", get("b", "nowhere"), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    s.Name = "F";
    s.BaseUrl = c.base;
    s.Headers = c.suiteHeaders;
    s.Variables = {{"host", "h:3"}, {"id", "7"}, {"token", "t"}, {"n", "a"}, {"auth", "x"}};
    s.Load.TimeoutSec = 5;
    auto fx = fixStep(s, c.st);
    ASSERT_EQ(fx.has_value(), c.fixed);
    Vars vars = s.Variables;
    StepEnv env;
    env.reachesThisMachine = true;
    stepCall each;
    bool built = prepareStep(s, env, c.st, vars, "F 1-1", 2, each);
    if (!fx) continue;
    ASSERT_TRUE(built);
    stepCall once;
    ASSERT_TRUE(prepareStep(s, env, c.st, vars, "F 1-1", 2, once, &*fx));
    EXPECT_EQ(once.req.method, each.req.method);
    EXPECT_EQ(once.req.url, each.req.url);
    EXPECT_EQ(once.req.headers, each.req.headers);
    EXPECT_EQ(once.req.body, each.req.body);
    EXPECT_EQ(once.overhead, each.overhead);
    EXPECT_EQ(once.sm.SentBytes, each.sm.SentBytes);
    EXPECT_EQ(once.sm.Label, each.sm.Label);
    EXPECT_EQ(once.sm.Thread, "F 1-1");
    EXPECT_EQ(once.sm.AllThread, 2);
    EXPECT_EQ(once.call.keepBody, each.call.keepBody);
  }
}

// In one run, a step that names the loop counter is expanded for every request while the one
// beside it, fixed, sends the same request each time.
TEST(FixedSteps, AStepWithVariablesStillExpandsPerRequest) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv([&](const TestServer::Req& req, TestServer::Res& res, auto&) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                   req.body());
    res.body() = "ok";
    return true;
  });
  vl::testing::TempDir dir("vl-handover");
  Suite s;
  s.Name = "V";
  s.BaseUrl = srv.URL("/");
  s.Steps = {get("v", "/v/${__loop}"), get("p", "/plain")};
  s.Steps[1].Method = "POST";
  s.Steps[1].Body = "same";
  s.Load.Users = 1;
  s.Load.Loops = 3;
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("v");
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Wait());
  EXPECT_EQ((*r)->Result.Errors, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /v/1 ", "POST /plain same", "GET /v/2 ",
                                            "POST /plain same", "GET /v/3 ", "POST /plain same"}));
}

}  // namespace
}  // namespace vl::loadgen
