/*
 * Exercises the metrics registry through its public functions: path grouping, the rendered text
 * and the request-counting wrapper. The registry lasts for the whole process and never drops a
 * sample, so all the tests share it. Registry tests therefore use metric names of their own, and
 * the request tests compare a count before and after a call. Both kinds read results back by
 * cutting lines out of a full Render().
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/strings.h"

namespace vl::metrics {
namespace {

using namespace std::chrono_literals;

// The lines of the rendering that belong to one metric (its HELP, TYPE and samples).
std::vector<std::string> LinesOf(std::string_view name) {
  std::vector<std::string> out;
  for (auto& line : Split(Render(), "\n")) {
    std::string_view l = line;
    // Both prefixes are seven characters long, so cutting them leaves the metric name in front, as
    // on a sample line. The uncut line is what gets returned.
    if (l.starts_with("# HELP ") || l.starts_with("# TYPE ")) l = l.substr(7);
    // The name must end here, at a space, a '{' or the end of the line; otherwise asking for
    // "vl_x" would also return the lines of "vl_x_total".
    if (l.starts_with(name) &&
        (l.size() == name.size() || l[name.size()] == ' ' || l[name.size()] == '{')) {
      out.push_back(line);
    }
  }
  return out;
}

// The status matters only under /api/: a 404 there gives "api/other" whatever the segment, while
// /metrics and /static/ keep their group. In "/api//x" the slash at position 0 is not cut at, so
// the segment is "/x" and fails the character check.
TEST(PathGroup, BoundsThePathLabel) {
  struct Case {
    const char* path;
    int status;
    const char* want;
  } cases[] = {
      {"/api/deploy/history", 200, "api/deploy"},
      {"/api/nosuch/x", 404, "api/other"},
      {"/api/Deploy", 200, "api/other"},
      {"/api/deploy", 500, "api/deploy"},
      {"/api/a-b_c9", 200, "api/a-b_c9"},
      {"/api/9lives", 200, "api/other"},
      {"/api/", 200, "api/other"},
      {"/api//x", 200, "api/other"},
      {"/metrics", 200, "metrics"},
      {"/metrics", 404, "metrics"},
      {"/", 200, "page"},
      {"/index.html", 200, "page"},
      {"/static/app.js", 200, "static"},
      {"/static/missing.js", 404, "static"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathGroup(c.path, c.status), c.want) << c.path;
  // Forty characters is the longest segment accepted as a label; the forty-first turns the group
  // into "api/other".
  std::string forty(40, 'a');
  EXPECT_EQ(PathGroup("/api/" + forty + "/x", 200), "api/" + forty);
  EXPECT_EQ(PathGroup("/api/" + forty + "a", 200), "api/other");
}

TEST(Render, UptimeFirstThenMetricsByName) {
  // Described in reverse order on purpose: the output is sorted by name, so a must still come
  // before b.
  Describe("vl_test_order_b", "counter", "B things.");
  Describe("vl_test_order_a", "gauge", "A things.");
  Inc("vl_test_order_b", {});
  std::string text = Render();
  EXPECT_TRUE(
      text.starts_with("# HELP vl_uptime_seconds Seconds since the panel process started.\n"
                       "# TYPE vl_uptime_seconds gauge\nvl_uptime_seconds "));
  // Declared but never updated: HELP and TYPE only.
  EXPECT_NE(text.find("# HELP vl_test_order_a A things.\n# TYPE vl_test_order_a gauge\n"
                      "# HELP vl_test_order_b B things.\n# TYPE vl_test_order_b counter\n"
                      "vl_test_order_b 1\n"),
            std::string::npos)
      << text;
}

TEST(Render, LabelSetsSortedAndEscaped) {
  Describe("vl_test_requests", "counter", "Requests.");
  // The label order in the call does not matter, because Labels is a sorted map: both 2xx calls
  // below reach one sample, 2 + 1 = 3.
  Inc("vl_test_requests", {{"path", "api/config"}, {"code", "4xx"}});
  Add("vl_test_requests", {{"code", "2xx"}, {"path", "api/config"}}, 2);
  Inc("vl_test_requests", {{"path", "api/config"}, {"code", "2xx"}});
  // Holds the three characters that get escaped. An unescaped newline would also split the sample
  // in two when LinesOf cuts the text into lines.
  Set("vl_test_requests", {{"path", "a\"b\\c\nd"}, {"code", "5xx"}}, 0.5);
  EXPECT_THAT(
      LinesOf("vl_test_requests"),
      testing::ElementsAre("# HELP vl_test_requests Requests.", "# TYPE vl_test_requests counter",
                           R"(vl_test_requests{code="2xx",path="api/config"} 3)",
                           R"(vl_test_requests{code="4xx",path="api/config"} 1)",
                           R"(vl_test_requests{code="5xx",path="a\"b\\c\nd"} 0.5)"));
}

TEST(Render, UndeclaredMetricIsAGaugeAndDescribeKeepsSamples) {
  Set("vl_test_late", {}, 7);
  EXPECT_THAT(LinesOf("vl_test_late"),
              testing::ElementsAre("# TYPE vl_test_late gauge", "vl_test_late 7"));
  Describe("vl_test_late", "counter", "Now described.");
  EXPECT_THAT(LinesOf("vl_test_late"),
              testing::ElementsAre("# HELP vl_test_late Now described.",
                                   "# TYPE vl_test_late counter", "vl_test_late 7"));
}

TEST(Render, NumberForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{12, "12"},
               {0.5, "0.5"},
               {123456, "123456"},
               {1e6, "1e+06"},
               {1234567, "1.234567e+06"},
               {0.00001, "1e-05"},
               {0.0001, "0.0001"},
               {-3, "-3"}};
  // Set replaces the one unlabelled sample, so each round sees only its own value. The rows sit on
  // both sides of the switch to exponents: 123456 stays plain and 1e6 does not, 0.0001 stays plain
  // and 0.00001 does not.
  for (const auto& c : cases) {
    Set("vl_test_number", {}, c.v);
    EXPECT_THAT(LinesOf("vl_test_number"),
                testing::Contains(std::string("vl_test_number ") + c.want));
  }
  // Adding 1 a million times is exact in a double, so the sum must print as exactly 1e+06.
  for (int i = 0; i < 1000000; i++) Inc("vl_test_million", {});
  EXPECT_THAT(LinesOf("vl_test_million"), testing::Contains("vl_test_million 1e+06"));
}

TEST(Registry, ConcurrentUpdatesAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; i++) {
        // Rendering between updates makes readers and writers compete for the registry's lock. No
        // update may get lost: 8 threads times 1000 is 8000.
        Inc("vl_test_concurrent", {{"k", "v"}});
        (void)Render();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(LinesOf("vl_test_concurrent"),
              testing::Contains(R"(vl_test_concurrent{k="v"} 8000)"));
}

// Takes the labels as rendered, so code comes before path. A label set that has not been counted
// yet gives 0, which lets a test take its "before" value ahead of the first request.
double Count(std::string_view labels) {
  for (auto& line : LinesOf("vl_http_requests_total")) {
    std::string prefix = "vl_http_requests_total" + std::string(labels) + " ";
    if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size()));
  }
  return 0;
}

TEST(Middleware, CountsByPathGroupAndStatusClass) {
  auto h = Middleware([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/api/missing/x") {
      w.WriteHeader(404);
      return;
    }
    // The first Write fixes the recorded status at 200; the later 500 is still passed on to the
    // wrapped writer but no longer changes what is counted.
    if (r.path == "/api/boom") {
      (void)w.Write("partial");
      w.WriteHeader(500);  // too late: the answer went out as 200
      return;
    }
    // The wrapper takes the path group before it calls the handler, so /api/deploy/history still
    // counts as api/deploy.
    r.path = "/rewritten";  // as prefix stripping does
    (void)w.Write("ok");
  });
  struct Case {
    const char* path;
    const char* labels;
  } cases[] = {{"/api/deploy/history", R"({code="2xx",path="api/deploy"})"},
               {"/api/missing/x", R"({code="4xx",path="api/other"})"},
               {"/api/boom", R"({code="2xx",path="api/boom"})"},
               {"/static/app.js", R"({code="2xx",path="static"})"}};
  for (const auto& c : cases) {
    double before = Count(c.labels);
    http::Recorder rec;
    auto req = http::NewRequest("GET", c.path);
    h(rec, *req);
    EXPECT_EQ(Count(c.labels), before + 1) << c.path;
  }
}

// A raw socket reply through the wrapper: hijacking reaches the real connection, and the
// request counts once, as 2xx, when the handler ends.
TEST(Middleware, HijackPassesThroughARealServer) {
  http::Server server(Middleware([](http::ResponseWriter& w, http::Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn) << conn.error().message();
    (void)(*conn)->Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nraw ok");
    (*conn)->Close();
  }));
  // Port 0 lets the system pick a free port, which is read back below for the request.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->Port();
  std::thread serving([&] { (void)server.Serve(**ln); });
  std::string labels = R"({code="2xx",path="api/hijack"})";
  double before = Count(labels);
  auto resp = http::Get(vl::Context::SystemReach(),
                        "http://127.0.0.1:" + std::to_string(port) + "/api/hijack");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "raw ok");
  // The client can have the whole reply before the handler returns, and the count is added only
  // after that. Polls up to 200 times 5 ms, about a second, instead of expecting the count at
  // once.
  for (int i = 0; i < 200 && Count(labels) == before; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Count(labels), before + 1);
  (void)server.Shutdown(1s);
  // The server has to be stopped before the join, which waits for Serve to return.
  server.Close();
  serving.join();
}

TEST(Middleware, HijackWithoutSupportNamesTheWrappedWriter) {
  std::string err;
  auto h = Middleware([&](http::ResponseWriter& w, http::Request&) {
    auto c = w.Hijack();
    // The recorder writer cannot be hijacked, so the wrapper's own message must arrive here; the
    // inner error is only attached as its cause.
    if (!c) err = c.error().message();
  });
  http::Recorder rec;
  auto req = http::NewRequest("GET", "/api/ws/events");
  h(rec, *req);
  EXPECT_EQ(err, "underlying ResponseWriter does not support hijacking");
}

}  // namespace
}  // namespace vl::metrics
