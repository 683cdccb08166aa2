// The briefing routes through the real HTTP server, against a loopback site.
#include "api/modules/dashboard/dashboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/testing/scoped_env.h"
#include "base/testing/work_dir.h"
#include "briefing/briefing.h"
#include "briefing/fixture_testing.h"
#include "briefing/internal.h"

namespace vl::modules::dashboard {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;

struct Reply {
  int status = 0;
  std::string body, allow;
  json::Value json;
};

class BriefingRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    briefing::SetHistoryDir(wd_.File("logs/briefing"));
    briefing::Invalidate("");
    RegisterBriefingRoutes(mux_);
  }
  void TearDown() override {
    briefing::SetDialControl(nullptr);
    briefing::Invalidate("");
  }

  Reply Call(std::string method, std::string_view target, std::string body = "",
             std::string token = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_.URL(target);
    req.body = std::move(body);
    req.timeout = 30s;
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    Reply out{resp->status, resp->body, resp->header.Get("Allow"), nullptr};
    if (auto v = json::Parse(resp->body)) out.json = *v;
    return out;
  }
  static std::string Error(const Reply& r) { return json::GetString(r.json, "error"); }
  void Save(const std::string& doc) {
    ASSERT_TRUE(MkdirAll(wd_.File("config")));
    ASSERT_TRUE(WriteFile(wd_.File("config/briefing.json"), doc, 0600));
  }

  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-dashboard"};
  briefing::testing::Site site_;
  vl::testing::ScopedEnv coins_{"VL_BRIEFING_COINGECKO_URL", site_.URL("")};
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler()};
};

TEST_F(BriefingRoutes, Sections) {
  Save(R"({"refreshSeconds":300,"timeFormat":"12h",
    "watches":[
      {"name":"Total","url":")" +
       site_.URL("/price.html") + R"(","selector":"#total","regex":"[0-9]+","suffix":"pts"},
      {"name":"Cell","url":")" +
       site_.URL("/price.html") + R"(","selector":"table tr td[9]"},
      {"name":"Broken","url":")" +
       site_.URL("/broken?apiKey=hidden") + R"("},
      {"name":"Off","url":"http://x","disabled":true}],
    "jsonWatches":[{"name":"Price","url":")" +
       site_.URL("/doc.json") + R"(","path":"data.items.0.price"},
                   {"name":"Missing","url":")" +
       site_.URL("/doc.json") + R"(","path":"data.nope"}],
    "feeds":[{"name":"","url":")" +
       site_.URL("/rss2.xml") + R"(","maxItems":2},
             {"name":"A","url":")" +
       site_.URL("/atom.xml") + R"("}],
    "crypto":{"coins":["bitcoin","nocoin"],"currency":"EUR"},
    "clocks":[{"label":"Pune","timeZone":"Asia/Kolkata"}],
    "countdowns":[{"title":"Launch","date":"2030-01-01"}],
    "bookmarks":[{"title":"Docs","url":"https://docs.test/"},{"title":"Bad","url":"javascript:x"}]})");
  auto r = Call("GET", "/api/briefing");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& watches = r.json.at("watches").as_array();
  ASSERT_EQ(watches.size(), 3u);
  EXPECT_EQ(json::GetString(watches[0], "value"), "10");
  EXPECT_EQ(json::GetString(watches[0], "suffix"), "pts");
  EXPECT_EQ(json::GetString(watches[0], "source"), site_.Host());
  EXPECT_EQ(json::GetString(watches[1], "error"),
            R"(selector "table tr td[9]" matched 6 element(s), no index 9)");
  EXPECT_EQ(json::GetString(watches[2], "error"), site_.Host() + " returned HTTP 500");
  EXPECT_EQ(r.body.find("hidden"), std::string::npos);
  const auto& jw = r.json.at("jsonWatches").as_array();
  EXPECT_EQ(json::GetString(jw[0], "value"), "12.5");
  EXPECT_EQ(json::GetString(jw[1], "error"), R"(path segment "nope" not found)");
  const auto& feeds = r.json.at("feeds").as_array();
  EXPECT_EQ(json::GetString(feeds[0], "name"), "Example News");
  EXPECT_EQ(feeds[0].at("items").as_array().size(), 2u);
  EXPECT_EQ(json::GetString(feeds[1].at("items").as_array()[0], "link"),
            "https://example.test/alt");
  const auto& crypto = r.json.at("crypto").as_array();
  ASSERT_EQ(crypto.size(), 2u);
  EXPECT_EQ(crypto[0].at("price").as_double(), 42000.5);
  EXPECT_EQ(json::GetString(crypto[0], "currency"), "EUR");
  EXPECT_EQ(json::GetString(crypto[1], "error"), "coin not found");
  EXPECT_EQ(r.json.at("bookmarks").as_array().size(), 1u);
  EXPECT_EQ(json::GetString(r.json, "timeFormat"), "12h");
  EXPECT_EQ(r.json.at("staleSeconds").as_int64(), 0);
  // Mail switched off still names its mailbox.
  EXPECT_EQ(json::Write(r.json.at("mail")),
            R"({"configured":false,"mailbox":"INBOX","unread":0,"vipCount":0})");
  EXPECT_FALSE(r.json.as_object().contains("stocks"));
  EXPECT_EQ(Call("POST", "/api/briefing").allow, "GET");
  // On a single-host panel the history is the file local.jsonl.
  EXPECT_TRUE(FileExists(wd_.File("logs/briefing/local.jsonl")));
}

TEST_F(BriefingRoutes, CacheForceAndSave) {
  auto page = site_.URL("/price.html");
  Save(R"({"watches":[{"name":"T","url":")" + page + R"(","selector":"#total"}]})");
  ASSERT_EQ(Call("GET", "/api/briefing").status, 200);
  EXPECT_EQ(site_.Hits("/price.html"), 1);
  Call("GET", "/api/briefing?force=true");
  EXPECT_EQ(site_.Hits("/price.html"), 1);  // only "1" forces
  Call("GET", "/api/briefing?force=1");
  EXPECT_EQ(site_.Hits("/price.html"), 2);

  // A save drops the cached snapshot: the next read builds with the new settings.
  auto saved =
      Call("POST", "/api/briefing/config",
           R"({"watches":[{"name":"New","url":")" + page + R"(","selector":"span.price[1]"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto after = Call("GET", "/api/briefing");
  EXPECT_EQ(site_.Hits("/price.html"), 3);
  EXPECT_EQ(json::GetString(after.json.at("watches").as_array()[0], "value"), "2");
}

TEST_F(BriefingRoutes, TwoCallersShareOneBuild) {
  Save(R"({"watches":[{"name":"S","url":")" + site_.URL("/slow-build") + R"("}]})");
  site_.Hold();
  Reply a, b;
  std::thread first([&] { a = Call("GET", "/api/briefing"); });
  while (site_.Hits("/slow-build") == 0) std::this_thread::sleep_for(5ms);
  std::thread second([&] { b = Call("GET", "/api/briefing"); });
  // Both callers wait on the one build before it may end.
  for (int i = 0; i < 10000 && briefing::CachedWaiting() < 2; i++) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(briefing::CachedWaiting(), 2);
  site_.Release();
  first.join();
  second.join();
  EXPECT_EQ(site_.Hits("/slow-build"), 1);
  EXPECT_EQ(json::GetString(a.json, "generatedAt"), json::GetString(b.json, "generatedAt"));
  EXPECT_EQ(json::GetString(b.json.at("watches").as_array()[0], "value"), "<p>built 42</p>");
}

TEST_F(BriefingRoutes, ACallerLeavingMidBuildLeavesNoErrors) {
  Save(R"({"watches":[{"name":"S","url":")" + site_.URL("/slow-build") + R"("}]})");
  site_.Hold();
  std::thread gone([&] {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.url = server_.URL("/api/briefing");
    req.timeout = 300ms;  // gives up while the build runs
    EXPECT_FALSE(http::Do(req));
  });
  gone.join();
  site_.Release();
  auto r = Call("GET", "/api/briefing");
  EXPECT_EQ(site_.Hits("/slow-build"), 1);
  const auto& w = r.json.at("watches").as_array()[0];
  EXPECT_EQ(json::GetString(w, "error"), "");
  EXPECT_EQ(json::GetString(w, "value"), "<p>built 42</p>");
}

TEST_F(BriefingRoutes, Settings) {
  AuditCapture audit;
  auto shown = Call("GET", "/api/briefing/config");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.json.at("watches").as_array().size(), 3u);  // the samples

  auto first = Call("POST", "/api/briefing/config", R"({"refreshSeconds":10,
      "watches":[{"name":"a","url":"https://a.test/"}],
      "stocks":{"apiKey":"sk","symbols":["AAPL","MSFT"]},
      "weather":{"apiKey":"wk","locations":["Pune"]},
      "mail":{"enabled":true,"password":"mail pw"}})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json.at("refreshSeconds").as_int64(), 300);  // as stored
  EXPECT_EQ(json::GetString(first.json.at("weather"), "apiKey"), "__set__");
  EXPECT_EQ(json::GetString(first.json.at("mail"), "password"), "__set__");
  EXPECT_EQ(first.body.find("wk"), std::string::npos);
  auto stored = ReadFile(wd_.File("config/briefing.json"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ends_with("}\n"));
  EXPECT_EQ(briefing::Parse(*stored).Mail.Password, "mailpw");
  struct stat st {};
  ASSERT_EQ(::stat(wd_.File("config/briefing.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = audit.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "briefing.update");
  EXPECT_EQ(entries[0].Target, "briefing.json");
  EXPECT_EQ(entries[0].Detail, "1 watch(es), 2 symbol(s), 1 location(s), mail=true");
  EXPECT_EQ(entries[0].Result, "ok");

  // The mask keeps the weather key; an empty password removes the stored one.
  auto second = Call("POST", "/api/briefing/config",
                     R"({"watches":[],"weather":{"apiKey":"__set__"},"mail":{"password":""}})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::GetString(second.json.at("weather"), "apiKey"), "__set__");
  EXPECT_FALSE(second.json.at("mail").as_object().contains("password"));
  auto now = briefing::Parse(ReadFile(wd_.File("config/briefing.json")).value());
  EXPECT_EQ(now.Weather.APIKey, "wk");
  EXPECT_EQ(now.Mail.Password, "");
  EXPECT_TRUE(now.Watches.empty());  // deleting every watch does not bring the samples back
  EXPECT_EQ(audit.Take()[0].Detail, "0 watch(es), 0 symbol(s), 0 location(s), mail=false");

  struct Case {
    std::string method, body;
    int status;
    std::string error, allow;
  } cases[] = {{"POST", "", 400, "invalid request body", ""},
               {"POST", "[1]", 400, "invalid request body", ""},
               {"POST", R"({"refreshSeconds":"x"})", 400, "invalid request body", ""},
               {"PUT", "{}", 405, "method PUT not allowed", "GET, POST"},
               {"DELETE", "", 405, "method DELETE not allowed", "GET, POST"}};
  for (const auto& c : cases) {
    auto r = Call(c.method, "/api/briefing/config", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << c.body;
    EXPECT_EQ(Error(r), c.error) << c.method << c.body;
    EXPECT_EQ(r.allow, c.allow);
  }
}

// A bookmark's address is shown to every reader without its password, in the settings and in
// the briefing itself; an admin's save of what was read keeps it, and the mail password stays
// with its server.
TEST_F(BriefingRoutes, BookmarkPasswordsStayStored) {
  Save(R"({"watches":[],"mail":{"host":"imap.mine:993","username":"me","password":"MAILPW"},
    "bookmarks":[{"title":"Grafana","url":"https://ops:BPASS@grafana.mine/d"},
                 {"title":"Docs","url":"https://docs.test/"}]})");
  auto snapshot = Call("GET", "/api/briefing");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  auto read = Call("GET", "/api/briefing/config");
  ASSERT_EQ(read.status, 200);
  for (const Reply* r : {&snapshot, &read}) {
    EXPECT_EQ(r->body.find("BPASS"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("MAILPW"), std::string::npos);
    EXPECT_EQ(json::GetString(r->json.at("bookmarks").as_array()[0], "url"),
              "https://ops:[REDACTED]@grafana.mine/d");
  }

  auto saved = Call("POST", "/api/briefing/config", json::Write(read.json));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("BPASS"), std::string::npos);
  auto stored = briefing::Parse(ReadFile(wd_.File("config/briefing.json")).value());
  ASSERT_EQ(stored.Bookmarks.size(), 2u);
  EXPECT_EQ(stored.Bookmarks[0].URL, "https://ops:BPASS@grafana.mine/d");
  EXPECT_EQ(stored.Mail.Password, "MAILPW");

  // Moved to another host, the bookmark keeps no password; the mail password is asked for again.
  json::Value moved = read.json;
  moved.as_object()["bookmarks"].as_array()[0].as_object()["url"] =
      "https://ops:[REDACTED]@grafana.theirs/d";
  ASSERT_EQ(Call("POST", "/api/briefing/config", json::Write(moved)).status, 200);
  stored = briefing::Parse(ReadFile(wd_.File("config/briefing.json")).value());
  EXPECT_EQ(stored.Bookmarks[0].URL, "https://ops@grafana.theirs/d");
  const std::string before = ReadFile(wd_.File("config/briefing.json")).value();
  moved.as_object()["mail"].as_object()["host"] = "imap.theirs:993";
  auto refused = Call("POST", "/api/briefing/config", json::Write(moved));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Error(refused),
            "the mail settings has a new host; enter the password again to send it to a new "
            "server");
  EXPECT_EQ(ReadFile(wd_.File("config/briefing.json")).value(), before);
}

// A settings document that exists but cannot be read is an error: taking it for the defaults
// would show the sample watches, and a save would drop every stored secret.
TEST_F(BriefingRoutes, UnreadableSettingsAreAnErrorNotTheDefaults) {
  ASSERT_TRUE(MkdirAll(wd_.File("config/briefing.json")));  // a folder where the file goes
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/briefing/config", ""},
           {"GET", "/api/briefing", ""},
           {"POST", "/api/briefing/config", R"({"watches":[]})"}}) {
    auto got = Call(method, target, body);
    EXPECT_EQ(got.status, 500) << method << " " << target;
    EXPECT_TRUE(Error(got).starts_with("could not read the dashboard settings: ")) << Error(got);
  }
}

TEST_F(BriefingRoutes, Roles) {
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
  auto viewer = sec->Tokens->Create("v", auth::Role::kViewer, {}, 0s);
  auto op = sec->Tokens->Create("o", auth::Role::kOperator, {}, 0s);
  auto admin = sec->Tokens->Create("a", auth::Role::kAdmin, {}, 0s);
  ASSERT_TRUE(viewer && op && admin);
  EXPECT_EQ(Call("GET", "/api/briefing/config").status, 401);
  EXPECT_EQ(Call("GET", "/api/briefing/config", "", viewer->secret).status, 200);
  AuditCapture audit;
  for (const auto* t : {&*viewer, &*op}) {
    auto r = Call("POST", "/api/briefing/config", "{}", t->secret);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Error(r), "changing the dashboard settings requires admin role");
  }
  auto denied = audit.Take();
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].Result, "denied");
  EXPECT_FALSE(FileExists(wd_.File("config/briefing.json")));
  EXPECT_EQ(Call("POST", "/api/briefing/config", "{}", admin->secret).status, 200);
  EXPECT_EQ(audit.Take()[0].User, "token:a");
}

// Registering the routes installs the workspace egress policy as the fetch's socket control.
TEST_F(BriefingRoutes, WorkspaceModeKeepsFetchesOffInternalAddresses) {
  briefing::WatchConfig w;
  w.Name = "Local";
  w.URL = site_.URL("/redirect/1?key=k");
  EXPECT_EQ(briefing::runWatch(Context::SystemReach(), w).Value, "<p>arrived</p>");
  api::core::SetSaaSMode(true);
  struct Case {
    const char* allow;
    std::string error;
  } cases[] = {{nullptr, "this address is not reachable from workspace mode"},
               {"TRUE", "this address is not reachable from workspace mode"},
               {"true", ""}};
  for (const auto& c : cases) {
    vl::testing::ScopedEnv allow("VL_ALLOW_INTERNAL_EGRESS", c.allow);
    EXPECT_EQ(briefing::runWatch(Context::SystemReach(), w).Error, c.error)
        << (c.allow ? c.allow : "unset");
  }
}

TEST_F(BriefingRoutes, PlaceSearch) {
  vl::testing::ScopedEnv owm("VL_BRIEFING_OPENWEATHER_URL", site_.URL(""));
  auto blank = Call("GET", "/api/briefing/places");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, "{\"places\":null}\n");
  auto nokey = Call("GET", "/api/briefing/places?q=Springfield");
  EXPECT_EQ(nokey.status, 400);
  EXPECT_EQ(Error(nokey), "save your OpenWeatherMap API key first, then search");

  Save(R"({"weather":{"apiKey":"w-key"}})");
  auto found = Call("GET", "/api/briefing/places?q=Springfield");
  ASSERT_EQ(found.status, 200) << found.body;
  auto& places = found.json.at("places").as_array();
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(json::GetString(places[0], "label"), "Springfield, Illinois, United States");
  EXPECT_EQ(json::Write(places[0].at("lat")), "39.8");
  auto none = Call("GET", "/api/briefing/places?q=Atlantis");
  EXPECT_EQ(none.body, "{\"places\":[]}\n");
  EXPECT_EQ(site_.ServiceQueries().back(), "/geo/1.0/direct?limit=8&q=Atlantis&appid=w-key");

  Save(R"({"weather":{"apiKey":"bad"}})");
  auto rejected = Call("GET", "/api/briefing/places?q=Springfield");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(Error(rejected), "the weather API key was rejected");

  auto put = Call("PUT", "/api/briefing/places?q=x");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.allow, "GET");
}

}  // namespace
}  // namespace vl::modules::dashboard
