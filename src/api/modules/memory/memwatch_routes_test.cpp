// The memory-timeline routes on a live loopback server, with recordings on fake time whose
// samples come from a scripted sampler.
#include "api/modules/memory/memwatch_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "base/files.h"
#include "base/http/mux.h"
#include "base/strings.h"
#include "memwatch/test_support.h"

namespace vl::modules::memory {
namespace {

using namespace std::chrono_literals;
using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using api::core::testutil::TempDir;
using api::core::testutil::WorkDir;
using memwatch::testing::FakeTimer;
using memwatch::testing::Reading;
using memwatch::testing::ScriptSampler;

// The entries serve different tests. Five are of type docker, one more than a workspace may record
// at once; the slash in "shop/prod" must be replaced in a download name; and "ssh", "win" and
// "blank" have types that the timeline refuses.
constexpr const char* kEnvs =
    R"([{"id":"shop/prod","type":"docker","host":"10.0.0.5","memAlertMb":900},)"
    R"({"id":"k","type":"k8s","host":"10.0.0.6"},)"
    R"({"id":"d1","type":"docker","host":"10.0.0.7"},{"id":"d2","type":"docker","host":"10.0.0.8"},)"
    R"({"id":"d3","type":"docker","host":"10.0.0.9"},{"id":"d4","type":"docker","host":"10.0.1.1"},)"
    R"({"id":"ssh","type":"linux","host":"10.0.0.10"},)"
    R"({"id":"win","type":"windows","host":"10.0.0.11"},)"
    R"({"id":"blank","type":"","host":"10.0.0.12"}])";

// Members are destroyed in reverse order, so the server goes first, before the mux, the registry
// and the clock that its handlers use. The timer is built from the clock and must stay declared
// after it.
class MemWatchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll("config"));
    ASSERT_TRUE(WriteFile("config/environments.json", kEnvs));
    auto sec = api::core::testing::EnableTokenAuth("users.json", "tokens.json");
    tokens_ = api::core::testing::MakeRoleTokens(*sec->Tokens);
    // A second token with the viewer role lets tests tell the person who placed a marker from
    // someone else with the same rights.
    auto other = sec->Tokens->Create("viewer2", auth::Role::kViewer, {}, Duration::zero());
    ASSERT_TRUE(other);
    tokens_["viewer2"] = other->secret;
    MemWatchDeps deps;
    deps.now = [this] { return clock_.Now(); };
    deps.timer = timer_;
    // The sampling loop is thrown away, so no reading is taken unless a test calls SampleNow().
    deps.spawn_loop = [](std::function<void()>) {};
    // Without the janitor nothing expires by itself; tests move the clock and call sweep().
    deps.background = false;
    deps.events_dir = [this] { return events_.path(); };
    deps.sampler_factory = [this](const std::shared_ptr<cfgstore::Store>&, const mwTarget& t) {
      // One kind is noted for each sampler made, which shows whether a start created a recording
      // or joined one.
      kinds_.push_back(t.kind);
      return sampler_;
    };
    mw_ = MemWatch::New(deps);
    RegisterMemWatchRoutes(mux_, mw_);
    // What another module does on each request it sends: hand a mark to the core hook.
    auto hooks = mw_->Hooks();
    // The route answers 204 whether or not a recording took the mark, so tests must look into the
    // sessions to see where it went.
    mux_.Handle("/test/mark",
                api::core::RequireRole(
                    auth::Role::kViewer, [hooks](http::ResponseWriter& w, http::Request& r) {
                      hooks->Mark(r, api::core::MemWatchMark{.EnvID = r.Query().Get("envId"),
                                                             .Kind = r.Query().Get("kind"),
                                                             .Label = "GET /health -> 200",
                                                             .Level = "info"});
                      w.WriteHeader(204);
                    }));
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }

  JSONReply Call(std::string method, std::string path, std::string body = "",
                 std::string who = "admin") {
    // A name missing from tokens_ yields an empty token through operator[] rather than an error,
    // so a mistyped caller shows up as a refused request.
    return CallJSON(BearerRequest(method, server_->URL(path), std::move(body), tokens_[who]));
  }
  JSONReply Start(std::string body, std::string who = "admin") {
    return Call("POST", "/api/memwatch/start", std::move(body), who);
  }

  GateScope gate_;
  WorkDir wd_;
  TempDir events_;
  AuditCapture audit_;
  FakeClock clock_{memwatch::testing::T0()};
  std::shared_ptr<FakeTimer> timer_ = std::make_shared<FakeTimer>(clock_);
  std::shared_ptr<ScriptSampler> sampler_ = std::make_shared<ScriptSampler>(nullptr);
  std::vector<std::string> kinds_;
  std::map<std::string, std::string> tokens_;
  std::shared_ptr<MemWatch> mw_;
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

// Each row breaks one rule of the start request and names the exact reply. The "viewer" row is
// refused for its role, as a pin needs the operator; the others are sent by the admin, so only the
// body can be at fault.
TEST_F(MemWatchRoutes, StartRefusals) {
  struct tc {
    std::string body, who;
    int status;
    std::string error;
  };
  const std::string tail =
      " environments yet: it records docker, kubernetes and this machine's own Windows services";
  for (const tc& c : std::vector<tc>{
           {R"({"envId":"  ","viewer":"t"})", "admin", 400, "envId is required"},
           {R"({"envId":"nope","viewer":"t"})", "admin", 404, "unknown environment: nope"},
           {R"({"envId":"ssh","viewer":"t"})", "admin", 400,
            "the memory timeline does not record linux" + tail},
           {R"({"envId":"win","viewer":"t"})", "admin", 400,
            "the memory timeline does not record remote Windows" + tail},
           {R"({"envId":"blank","viewer":"t"})", "admin", 400,
            "the memory timeline does not record plain host" + tail},
           {R"({"envId":"k","jvm":"on"})", "admin", 400,
            "name a viewer (the tab watching) or pin the recording"},
           {R"({"envId":"k","viewer":"tab 1"})", "admin", 400,
            "viewer must be 1-64 letters, digits, '-' or '_'"},
           {R"({"envId":"k","viewer":"t","intervalSec":-1})", "admin", 400,
            "intervalSec must be between 0 and 600"},
           {R"({"envId":"k","viewer":"t","intervalSec":600.5})", "admin", 400,
            "intervalSec must be between 0 and 600"},
           {R"({"envId":"k","viewer":"t","pinMinutes":5})", "viewer", 403,
            "pinning a recording requires the operator role on this environment"},
           {R"({"envId":"k","viewer":"t","box":)", "admin", 400, ""},
       }) {
    JSONReply r = Start(c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    // The row with cut-off JSON leaves the error empty, since its text comes from the parser; only
    // the status is checked there.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  // No refused request may leave an entry behind in the registry.
  EXPECT_TRUE(mw_->inScope("").empty());
}

TEST_F(MemWatchRoutes, StartNotesAndJoining) {
  // Half a second is below the 10 s minimum for k8s, so the recording runs at 10 s and a note says
  // why. The wish for JVM heap is likewise answered with a note and an applied value of "off".
  JSONReply r = Start(R"({"envId":"k","viewer":"t1","intervalSec":0.5,"jvm":"on"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& o = r.json.as_object();
  EXPECT_EQ(json::Marshal(o.at("notes")),
            R"(["JVM heap is not recorded yet: this recording shows container and process memory",)"
            R"("this source reads no faster than every 10 s"])");
  EXPECT_TRUE(o.at("created").as_bool());
  EXPECT_EQ(o.at("status").at("kind").as_string(), "k8s");
  EXPECT_EQ(o.at("status").at("intervalSec").to_number<double>(), 10);
  EXPECT_EQ(o.at("status").at("minIntervalSec").to_number<double>(), 10);
  EXPECT_EQ(o.at("status").at("sessionId").as_string(), "mw1");
  EXPECT_EQ(o.at("applied").at("jvm").as_string(), "off");

  // Two requests are bent at once: 1000 minutes are cut to 240, and "fresh" is not honoured,
  // because start() replaces only a recording that has stopped and the viewer t1 still holds this
  // one.
  JSONReply pin = Start(R"({"envId":"k","pinMinutes":1000,"fresh":true})", "operator");
  ASSERT_EQ(pin.status, 200) << pin.body;
  EXPECT_FALSE(pin.json.at("created").as_bool());
  EXPECT_EQ(json::Marshal(pin.json.at("notes")),
            R"(["a pin lasts at most 240 minutes","the recording is still running for someone )"
            R"(else, so it was joined rather than started afresh"])");
  int64_t pin_end = 0;
  for (const auto& h : pin.json.at("status").at("holders").as_array()) {
    if (h.at("kind").as_string() == "pin") pin_end = h.at("expiresAt").to_number<int64_t>();
  }
  // The fake clock has not moved since the pin was placed, so its end can be compared to the
  // millisecond.
  EXPECT_EQ(pin_end, UnixMillis(clock_.Now() + 240min));

  // "local" is not in kEnvs; resolveMemWatchEnv() builds the environment itself.
  JSONReply local = Start(R"({"envId":"local","viewer":"t1"})");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.json.at("status").at("kind").as_string(), "windows-local");
  // Three starts made only two samplers, since the pin joined the recording of "k".
  EXPECT_EQ(kinds_, (std::vector<std::string>{"k8s", "windows-local"}));
}

TEST_F(MemWatchRoutes, CapsPerWorkspaceAndPanel) {
  for (std::string id : {"d1", "d2", "d3", "d4"}) {
    ASSERT_EQ(Start(R"({"envId":")" + id + R"(","viewer":"t"})").status, 200) << id;
  }
  // Four recordings already run in this workspace, so the fifth is turned away before a sampler is
  // made for it.
  JSONReply fifth = Start(R"({"envId":"shop/prod","viewer":"t"})");
  EXPECT_EQ(fifth.status, 409);
  EXPECT_EQ(fifth.error(),
            "this workspace is already recording 4 environments; stop one before starting another");
  // The recording of d2 is running, so start() passes over the caps and only adds a holder.
  EXPECT_EQ(Start(R"({"envId":"d2","viewer":"other"})").status, 200);  // joining is never refused

  // Eight more in other workspaces make twelve; the thirteenth is refused anywhere.
  mwTarget t;
  t.kind = "docker";
  for (int i = 0; i < 8; ++i) {
    t.env.ID = "e" + std::to_string(i);
    // i / 4 puts e0 to e3 in "ws0" and e4 to e7 in "ws1", so each workspace just reaches its own
    // cap of four. With the four from above that makes twelve; the last of them sees eleven others
    // and still passes. No store is given, so the memory alert is 0.
    ASSERT_TRUE(mw_->start(Context::Background(), "ws" + std::to_string(i / 4), nullptr, t, {},
                           false, "u", {memwatch::Holder{.Kind = "viewer", .ID = "u:t"}}));
  }
  t.env.ID = "e13";
  // "ws9" records nothing yet, so only the cap of the whole panel can refuse this one.
  auto thirteenth = mw_->start(Context::Background(), "ws9", nullptr, t, {}, false, "u",
                               {memwatch::Holder{.Kind = "viewer", .ID = "u:t"}});
  ASSERT_FALSE(thirteenth);
  EXPECT_EQ(thirteenth.error().message(),
            "the panel is already recording 12 environments; try again once one has stopped");
}

TEST_F(MemWatchRoutes, StopNotesAndRelease) {
  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"a"})").status, 200);
  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"b"})").status, 200);
  // This one request adds two holders, the viewer "c" and a pin.
  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"c","pinMinutes":30})").status, 200);
  JSONReply r = Call("POST", "/api/memwatch/stop", R"({"envId":"d1","viewer":"a"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // With "a" gone, the pin and the viewers "b" and "c" remain, which gives the count of 2.
  EXPECT_EQ(json::Marshal(r.json.at("notes")),
            R"(["still recording: it is pinned, 2 other viewer(s) are watching"])");
  // Force ends the recording for everybody who holds it, hence the higher role.
  EXPECT_EQ(Call("POST", "/api/memwatch/stop", R"({"envId":"d1","force":true})", "viewer").error(),
            "stopping a recording others are watching requires the operator role on this "
            "environment");
  JSONReply forced = Call("POST", "/api/memwatch/stop", R"({"envId":"d1","force":true})");
  EXPECT_EQ(forced.json.at("status").at("state").as_string(), "stopped");
  EXPECT_EQ(json::Marshal(forced.json.at("notes")), "[]");
  // d2 is a known environment that nobody records, so the text differs from the one for an unknown
  // id.
  JSONReply none = Call("POST", "/api/memwatch/stop", R"({"envId":"d2"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "nothing is recording d2");

  using memwatch::Holder;
  // The parts come out in a fixed order, load test, pin, then viewers, although the viewers are
  // passed first here; viewers are counted rather than listed.
  EXPECT_EQ(holdersNote({Holder{.Kind = "viewer"}, Holder{.Kind = "viewer"}, Holder{.Kind = "pin"},
                         Holder{.Kind = "loadtest"}}),
            "still recording: a load test is running against it, it is pinned, 2 other "
            "viewer(s) are watching");
  EXPECT_EQ(holdersNote({}), "still recording");
}

TEST_F(MemWatchRoutes, LiveLeaseCursorAndGone) {
  // A poll for a recording that does not exist answers with "gone", so that the client can tell
  // this from other failures.
  JSONReply gone = Call("GET", "/api/memwatch/live?envId=d1&viewer=a");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "nothing is recording d1");
  EXPECT_TRUE(gone.json.at("gone").as_bool());

  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"a"})").status, 200);
  sampler_->Push({{Reading("docker:web", 100)}, {}});
  // Takes the pushed reading at once, in place of the loop that the fixture drops. The workspace
  // in get() must be the one that the requests run in.
  mw_->get("", "d1")->sess->SampleNow(Context::Background());
  JSONReply live = Call("GET", "/api/memwatch/live?envId=d1&viewer=a&maxPoints=10");
  ASSERT_EQ(live.status, 200) << live.body;
  // The first poll sends no cursor, so the reply is a full set to start from, not an addition to
  // earlier points.
  EXPECT_TRUE(live.json.at("reset").as_bool());
  EXPECT_EQ(live.json.at("points").as_array().size(), 1u);
  EXPECT_EQ(live.json.at("lease").at("ttlSec").to_number<int>(), 240);
  EXPECT_EQ(live.json.at("lease").at("expiresAt").to_number<int64_t>(),
            UnixMillis(clock_.Now() + 240s));
  const std::string cursor(live.json.at("cursor").as_string());
  // "bad id" holds a space and is not a valid viewer name. The poll is still answered, but it
  // renews no lease, so the lease of "a" keeps running from the earlier poll. The cursor makes
  // this reply an addition, without a reset.
  JSONReply again = Call("GET", "/api/memwatch/live?envId=d1&viewer=bad%20id&since=" + cursor);
  EXPECT_FALSE(again.json.at("reset").as_bool());
  EXPECT_EQ(json::Marshal(again.json.at("lease")), "{}");
  EXPECT_FALSE(again.json.as_object().contains("removed"));

  // The lease: 240 s without a poll and the sweep stops it.
  clock_.Advance(240s);
  mw_->sweep();
  // The stopped recording can still be read, but polling it neither grants a lease nor starts it
  // again.
  JSONReply after = Call("GET", "/api/memwatch/live?envId=d1&viewer=a");
  EXPECT_EQ(after.json.at("status").at("state").as_string(), "stopped");
  EXPECT_EQ(after.json.at("status").at("stoppedReason").as_string(), "idle");
  EXPECT_EQ(json::Marshal(after.json.at("lease")), "{}");
  // sweep() forgets a stopped recording only when the clock is strictly past its keep time; by now
  // it is, and the lookup finds nothing.
  clock_.Advance(1h + 1s);
  mw_->sweep();
  EXPECT_EQ(mw_->get("", "d1"), nullptr);
}

TEST_F(MemWatchRoutes, DeletedEnvironmentFailsItsRecording) {
  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"a"})").status, 200);
  // The environment vanishes from the list while its recording is running. The next request for it
  // gets a 404 and also ends the recording, with an error that says why.
  ASSERT_TRUE(WriteFile("config/environments.json", R"([{"id":"d2","type":"docker"}])"));
  for (std::string path : {"/api/memwatch/summary?envId=d1", "/api/memwatch/export?envId=d1"}) {
    JSONReply r = Call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.error(), "unknown environment: d1");
  }
  auto st = mw_->get("", "d1")->sess->GetStatus();
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.Error, "the environment no longer exists");
}

TEST_F(MemWatchRoutes, MarksAndRenames) {
  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"a"})").status, 200);
  JSONReply m =
      Call("POST", "/api/memwatch/mark", R"({"envId":"d1","label":"  deploy\n v2 "})", "viewer");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.json.at("marker").at("label").as_string(), "deploy v2");
  EXPECT_EQ(m.json.at("marker").at("by").as_string(), "token:viewer");
  // The id is put into the rows below, which rename this marker. "viewer2" has the role but did
  // not place it and is refused; the operator did not place it either but is allowed by role.
  const std::string id(m.json.at("marker").at("id").as_string());
  struct tc {
    std::string body, who;
    int status;
    std::string error;
  };
  for (const tc& c : std::vector<tc>{
           {R"({"envId":"d1","label":" "})", "viewer", 400, "a marker needs a label"},
           {R"({"envId":"d1","id":"nope","label":"x"})", "viewer", 404, "no such marker"},
           {R"({"envId":"d1","id":")" + id + R"(","label":"x"})", "viewer2", 403,
            "only the person who placed this marker, or an operator, can rename it"},
           {R"({"envId":"d1","id":")" + id + R"(","label":"rolled back"})", "operator", 200, ""},
           {R"({"envId":"d2","label":"x"})", "viewer", 404, "nothing is recording d2"},
       }) {
    JSONReply r = Call("POST", "/api/memwatch/mark", c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(MemWatchRoutes, EventsListAndDelete) {
  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"a"})").status, 200);
  std::string mine, theirs;
  mine =
      std::string(Call("POST", "/api/memwatch/mark", R"({"envId":"d1","label":"mine"})", "viewer")
                      .json.at("marker")
                      .at("id")
                      .as_string());
  theirs = std::string(
      Call("POST", "/api/memwatch/mark", R"({"envId":"d1","label":"theirs"})", "viewer2")
          .json.at("marker")
          .at("id")
          .as_string());
  JSONReply list = Call("GET", "/api/memwatch/events?envId=d1");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json.at("events").as_array().size(), 2u);
  EXPECT_FALSE(list.json.at("more").as_bool());

  std::string many = R"({"envId":"d1","ids":[)";
  // The ids run from 0 to 500, which makes 501, one over the limit; a comma goes before every id
  // but the first.
  for (int i = 0; i < 501; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  struct tc {
    std::string body, who;
    int status;
    std::string error;
  };
  // In the second row one id is blank and the other has 65 characters. Neither counts, so the
  // request is treated as if it named nothing. The fourth row mixes an own event with a foreign
  // one and is refused as a whole, which the counts after the table confirm.
  for (const tc& c : std::vector<tc>{
           {many, "admin", 400, "at most 500 events can be deleted by id at once"},
           {R"({"envId":"d1","ids":["  ",")" + std::string(65, 'x') + R"("]})", "admin", 400,
            "say which events to delete: ids, before or all"},
           {R"({"envId":"d1","ids":["gone"]})", "admin", 404,
            "no such event: it may have been deleted already"},
           {R"({"envId":"d1","ids":[")" + mine + R"(",")" + theirs + R"("]})", "viewer", 403,
            "only the person who placed an event by hand, or an operator, can delete it"},
           {R"({"envId":"d1","all":true})", "viewer", 403,
            "deleting all of an environment's events requires the operator role on this "
            "environment"},
           {R"({"envId":"d1","before":1})", "viewer", 403,
            "deleting an environment's older events requires the operator role on this "
            "environment"},
       }) {
    JSONReply r = Call("DELETE", "/api/memwatch/events", c.body, c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // The same id is sent twice but counted and logged once. That it is still there shows that the
  // refused request above deleted nothing.
  JSONReply own = Call("DELETE", "/api/memwatch/events",
                       R"({"envId":"d1","ids":[")" + mine + R"(",")" + mine + R"("]})", "viewer");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json.at("deleted").to_number<int>(), 1);
  JSONReply all =
      Call("DELETE", "/api/memwatch/events", R"({"envId":"d1","all":true})", "operator");
  // Only "theirs" is left by now, so "all" deletes one.
  EXPECT_EQ(all.json.at("deleted").to_number<int>(), 1);
  auto entries = audit_.Take();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.back().Action, "memwatch.events.delete");
  EXPECT_EQ(entries.back().Detail, "all");
  EXPECT_EQ(entries.back().Result, "deleted 1");
  // The audit trail is in order of time: the viewer's own deletion comes just before the
  // operator's.
  EXPECT_EQ(entries[entries.size() - 2].Detail, "ids " + mine);
}

TEST_F(MemWatchRoutes, ExportNameHeadersAndFormat) {
  // Both the format and the environment are wrong; the 400 shows that the format is judged first.
  JSONReply xml = Call("GET", "/api/memwatch/export?envId=nope&format=xml");
  EXPECT_EQ(xml.status, 400);
  EXPECT_EQ(xml.error(), "format must be csv or json");
  ASSERT_EQ(Start(R"({"envId":"shop/prod","viewer":"a"})").status, 200);
  // Spreadsheets take a cell that starts with "=" for a formula, so the CSV must carry the name
  // with an apostrophe before it, as '=web.
  sampler_->Push({{Reading("=web", 100)}, {}});
  mw_->get("", "shop/prod")->sess->SampleNow(Context::Background());
  JSONReply res = Call("GET", "/api/memwatch/export?envId=shop/prod");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  // attachment; filename="memory-shop-prod-<8 digits>-<6 digits>.csv"
  std::string shape = res.header.Get("Content-Disposition");
  // Digits are masked because the name holds a local date and time; only their number and places
  // are compared. The cast is needed because isdigit() is undefined for negative char values.
  for (char& c : shape) c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
  EXPECT_EQ(shape, "attachment; filename=\"memory-shop-prod-99999999-999999.csv\"");
  EXPECT_NE(res.body.find(",'=web,"), std::string::npos) << res.body;
  // " JSON", with a blank and in capitals, is accepted as json.
  JSONReply js = Call("GET", "/api/memwatch/export?envId=shop/prod&format=%20JSON");
  EXPECT_EQ(js.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(js.json.is_object());
  // A run of unfit characters becomes one dash and a trailing one is dropped, so "a//b?" gives
  // "a-b". The first 11 characters end just before the date, which depends on the time zone.
  EXPECT_EQ(mwExportName("a//b?", FromUnix(0), "json").substr(0, 11), "memory-a-b-");
}

TEST_F(MemWatchRoutes, SessionsAndSummary) {
  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"a"})").status, 200);
  JSONReply s = Call("GET", "/api/memwatch/sessions");
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_EQ(s.json.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(s.json.at("sessions").at(0).at("envId").as_string(), "d1");
  EXPECT_TRUE(s.json.at("localAllowed").as_bool());
  JSONReply sum = Call("GET", "/api/memwatch/summary?envId=d1&top=51");
  ASSERT_EQ(sum.status, 200) << sum.body;
  // Without any sample the list is empty, not null.
  EXPECT_EQ(json::Marshal(sum.json.at("topMovers")), "[]");
}

TEST_F(MemWatchRoutes, HookMarksReachTheCallersRecordings) {
  ASSERT_EQ(Start(R"({"envId":"d1","viewer":"a"})").status, 200);
  ASSERT_EQ(Start(R"({"envId":"d2","viewer":"a"})").status, 200);
  auto count = [&](const std::string& env, const std::string& kind) {
    int n = 0;
    // Adding the comparison counts the markers of one kind, as true adds 1. Each step below uses a
    // kind of its own, so marks from earlier steps do not disturb the count.
    for (const auto& m : mw_->get("", env)->sess->Since("", 0).markers) n += m.Kind == kind;
    return n;
  };
  EXPECT_EQ(Call("GET", "/test/mark").status, 204);
  EXPECT_EQ(count("d1", "api"), 1);  // an empty kind is "api"
  EXPECT_EQ(count("d2", "api"), 1);
  EXPECT_EQ(Call("GET", "/test/mark?envId=d2&kind=loadtest").status, 204);
  EXPECT_EQ(count("d1", "loadtest"), 0);
  EXPECT_EQ(count("d2", "loadtest"), 1);
  // A token limited to another environment reaches neither recording.
  EXPECT_EQ(Call("GET", "/test/mark?kind=scoped", "", "box-only").status, 204);
  EXPECT_EQ(count("d1", "scoped") + count("d2", "scoped"), 0);
  // A stopped recording is skipped.
  Call("POST", "/api/memwatch/stop", R"({"envId":"d1","force":true})");
  Call("GET", "/test/mark?kind=late");
  EXPECT_EQ(count("d1", "late"), 0);
  EXPECT_EQ(count("d2", "late"), 1);
}

TEST_F(MemWatchRoutes, NowProcessIDs) {
  struct tc {
    std::vector<std::string> values;
    std::string want;  // ids joined, or the error
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 65; ++i) many.push_back(std::to_string(i));
  // Dropping the last of the 65 ids gives the largest list that is accepted, so both sides of the
  // limit are tried.
  std::vector<std::string> just64(many.begin(), many.end() - 1);
  auto joined = [](const std::vector<int>& v) {
    std::string s;
    for (int i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
    return s;
  };
  // The first row shows that values are split at commas, that a repeated id is kept once and that
  // the order stays. An empty value is no id and no error, while 0 is refused.
  for (const tc& c : std::vector<tc>{{{"12,12", "7"}, "12,7"},
                                     {{""}, ""},
                                     {{"0"}, "pid \"0\" is not a process id"},
                                     {{"abc"}, "pid \"abc\" is not a process id"},
                                     {{Join(many, ",")}, "at most 64 process ids at a time"}}) {
    auto got = nowPIDs(c.values);
    EXPECT_EQ(got ? joined(*got) : got.error().message(), c.want);
  }
  EXPECT_TRUE(nowPIDs({Join(just64, ",")}));
  // Process ids mean nothing on another machine, so they are set aside with a note and the request
  // still succeeds.
  JSONReply remote = Call("GET", "/api/memwatch/now?envId=d1&pid=5&series=1");
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(remote.str("note"),
            "process ids name processes on the velmora's own machine, and d1 is another machine");
  EXPECT_EQ(remote.str("from"), "sample");
  // This machine: the test's own process, by its id.
  const std::string self = std::to_string(::getpid());
  // The fixture sets no read_local, so the real process table is read. The second id is above any
  // that Linux hands out; it is left out of the reply without an error, which is why one entry is
  // expected.
  JSONReply local = Call("GET", "/api/memwatch/now?envId=local&pid=" + self + ",999999999");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.str("memory"), "private");
  EXPECT_EQ(local.json.at("pids").as_object().size(), 1u);
  EXPECT_GT(local.json.at("pids").at(self).at("mb").to_number<double>(), 0);
  EXPECT_FALSE(local.json.as_object().contains("series"));  // not asked for
}

// A sampler whose every memory reading waits until its context ends.
class BlockingSampler : public memwatch::Sampler {
 public:
  memwatch::Sample<memwatch::MemReading> SampleMem(const Context& ctx) override {
    entered++;
    // The wait is far longer than the test's own limits, so it can end in time only if the context
    // is cancelled.
    ctx.WaitFor(std::chrono::hours(1));
    left++;
    return {};
  }
  memwatch::Sample<memwatch::HeapReading> SampleHeap(const Context&) override { return {}; }
  // Atomic, because the recording's thread writes them while the test reads them.
  std::atomic<int> entered{0}, left{0};
};

TEST(MemWatchShutdown, StopsTheRecordingsAndWaitsForTheirThreads) {
  TempDir events;
  auto sampler = std::make_shared<BlockingSampler>();
  // The clock, timer and spawn_loop stay empty here, so the recording runs on real time and on its
  // own thread. The fixture's fake ones would leave shutdown nothing to wait for.
  MemWatchDeps deps;
  deps.background = false;
  deps.events_dir = [&events] { return events.path(); };
  deps.sampler_factory = [sampler](const std::shared_ptr<cfgstore::Store>&, const mwTarget&) {
    return sampler;
  };
  auto mw = MemWatch::New(deps);
  mwTarget target;
  target.env.ID = "d1";
  target.env.Type = "docker";
  target.kind = "docker";
  auto started = mw->start(Context::Background(), "", nullptr, target, 2s, false, "ann",
                           {memwatch::Holder{.Kind = "viewer", .ID = "ann:tab", .User = "ann"}});
  ASSERT_TRUE(started) << started.error().message();
  // Waits up to 600 times 10 ms, about 6 s, for a sample to be under way; a shutdown before that
  // would not show that it waits for one.
  for (int i = 0; i < 600 && sampler->entered == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_GT(sampler->entered, 0);

  // The sample under way ends with the recording's context, and shutdown sees it end.
  EXPECT_TRUE(mw->Shutdown(10s));
  // Equal counts mean that every sample that began had also returned by the time Shutdown() did.
  EXPECT_EQ(sampler->left, sampler->entered);
  EXPECT_FALSE(started->entry->sess->Running());
}

}  // namespace
}  // namespace vl::modules::memory
