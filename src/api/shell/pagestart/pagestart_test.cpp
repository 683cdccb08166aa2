/*
 * Checks the sentences, the cleaning and the limiter by direct calls, then the route on a live
 * server with a bearer token. The fixture puts its own sink into the log, so a test reads what the
 * handler printed through Lines, under the mutex the sink also takes. It also hands the route a
 * clock that stands still until a test moves now_, which makes the window predictable.
 */
#include "api/shell/pagestart/pagestart.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/core/gate/gate_test_support.h"
#include "base/http/mux.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "base/timefmt.h"

namespace vl::shell::pagestart {
namespace {

using namespace std::chrono_literals;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;

// Fields a case leaves out keep their defaults, so "the shell was not built" turns up unless the
// case sets Shell.
TEST(PageStart, Sentences) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; i++) twelve.push_back("/static/f" + std::to_string(i) + ".js");
  // The blank fourth item still counts as one of the first ten: nine names are printed, and "2
  // more" stands for f11 and f12.
  twelve[3] = " \t\n";  // nothing left after cleaning: dropped, not replaced
  struct Case {
    const char* name;
    StartReport report;
    std::string want;
  } cases[] = {
      {"recovered after one reload", {.Attempt = 2, .Recovered = true}, "started after 1 reload"},
      {"recovered after three", {.Attempt = 4, .Recovered = true}, "started after 3 reloads"},
      {"recovered on the first", {.Attempt = 0, .Recovered = true}, "started after 0 reloads"},
      {"nothing set",
       {},
       "did not finish (attempt 1, gave up and is showing what failed): the shell was not built"},
      {"shell built and nothing else",
       {.Attempt = 3, .Reloading = true, .Shell = true},
       "did not finish (attempt 3, reloading): no reason given"},
      {"every reason in order",
       {.Attempt = 1,
        .Failed = {"/static/app.js?v=1"},
        .Errors = {"boom at app.js:3"},
        .Offline = true},
       "did not finish (attempt 1, gave up and is showing what failed): did not load "
       "/static/app.js?v=1; the shell was not built; errors: boom at app.js:3; the browser said "
       "it was offline"},
      {"twelve files",
       {.Failed = twelve, .Shell = true},
       "did not finish (attempt 1, gave up and is showing what failed): did not load "
       "/static/f1.js, /static/f2.js, /static/f3.js, /static/f5.js, /static/f6.js, "
       "/static/f7.js, /static/f8.js, /static/f9.js, /static/f10.js, and 2 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(c.report), c.want);
  }
}

TEST(PageStart, CleaningKeepsOneLine) {
  // The literal is split because a hex escape swallows the hex digits after it: "\x7fc" would be a
  // single escape. The carriage return and the DEL become one space each, hence two before the c,
  // and the final \x01 is trimmed away.
  EXPECT_EQ(clean("a\nb\r\x7f"
                  "c\u2028d\u2029e\x01"),
            "a b  c d e");
  EXPECT_EQ(clean("  padded  "), "padded");
  const std::string thousand(1000, 'x');
  EXPECT_EQ(clean(thousand), std::string(300, 'x') + "\u2026");
  // Code points, not bytes: 300 two-byte letters stay whole.
  std::string letters;
  for (int i = 0; i < 300; i++) letters += "\u00e9";
  EXPECT_EQ(clean(letters), letters);
  // The 301st letter is what brings the cut; the first 300 stay and the ellipsis takes its place.
  EXPECT_EQ(clean(letters + "\u00e9"), letters + "\u2026");
}

TEST(PageStart, AWindowLogsThirtyReports) {
  RateLimiter limiter;
  const Time t0 = Now();
  for (int i = 0; i < 30; i++) EXPECT_TRUE(limiter.allow(t0 + std::chrono::seconds(i))) << i;
  // The window still starts at t0, since later calls inside it do not move the start.
  EXPECT_FALSE(limiter.allow(t0 + 59s));
  EXPECT_TRUE(limiter.allow(t0 + 60s));  // a minute after the window began: a new one
}

// The route on a live server, its log lines captured.
class PageStartRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sec =
        api::core::testing::EnableTokenAuth(dir_.File("users.json"), dir_.File("tokens.json"));
    auto made = sec->Tokens->Create("Ann", auth::Role::kViewer, {}, Duration::zero());
    ASSERT_TRUE(made);
    secret_ = made->secret;
    // The sink is called from the handler while the test may be reading, so lines_ is touched
    // under mu_.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    // The lambda reads now_ at each call, so a test can move time after the route is registered.
    RegisterPageStartRoutes(mux_, {.now = [this] { return now_; }});
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  // The sink holds a pointer to this fixture, so it is taken out before the fixture's members are
  // destroyed.
  void TearDown() override { log::SetSink(nullptr); }
  api::core::testing::JSONReply Post(std::string body, std::string method = "POST") {
    return CallJSON(
        BearerRequest(method, server_->URL("/api/page/start-failure"), std::move(body), secret_));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  GateScope gate_;
  vl::testing::TempDir dir_{"vl-pagestart"};
  std::string secret_;
  Time now_ = Now();
  std::mutex mu_;
  std::vector<std::string> lines_;
  http::ServeMux mux_;
  // Declared last and so destroyed first, while the mux, the clock value and the captured lines it
  // depends on still exist.
  std::unique_ptr<LiveServer> server_;
};

TEST_F(PageStartRoute, EachReportIsOneLineWithTheCaller) {
  // The unknown key "extra" must not make the decoder refuse the body.
  auto r = Post(R"({"attempt":2,"recovered":true,"shell":true,"extra":[1]})");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Page start-up: started after 1 reload (token:Ann)\n"))
      << lines[0];

  // In the raw string \n stays as two characters, so the JSON decoder makes the real line break
  // that clean then turns into a space.
  EXPECT_EQ(Post(R"({"errors":["one\ntwo"]})").status, 204);
  lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("errors: one two (token:Ann)\n"), std::string::npos) << lines[1];
}

TEST_F(PageStartRoute, RefusalsAndTheLimit) {
  // Nothing at all, a wrong top-level type, a wrong field type, and 9216 letters, which is over
  // the 8192-byte limit.
  const std::vector<std::string> bodies = {
      "", "[1]", R"({"attempt":"x"})", R"({"failed":[")" + std::string(9 * 1024, 'a') + R"("]})"};
  for (const std::string& bad : bodies) {
    auto r = Post(bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(r.error(), "not a start-up report");
  }
  EXPECT_EQ(Post("{}", "GET").status, 405);
  // The refusals did not reach the limiter either; otherwise fewer than 30 of the reports below
  // would be logged.
  EXPECT_TRUE(Lines().empty());

  for (int i = 0; i < 31; i++) EXPECT_EQ(Post(R"({"shell":true})").status, 204);
  EXPECT_EQ(Lines().size(), 30u);  // the 31st is answered and not logged
  // 61 seconds after the window's start the count begins again, so one more line appears.
  now_ += 61s;
  EXPECT_EQ(Post(R"({"shell":true})").status, 204);
  EXPECT_EQ(Lines().size(), 31u);
}

}  // namespace
}  // namespace vl::shell::pagestart
