// Redis through the client service on a real HTTP server, against a real redis-server.
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/redis_testing.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

using adapter::RedisArgs;
using adapter::testing::RedisServer;
using testing::Answer;

// Strings come back without their JSON quotes and other values as JSON text, so one comparison
// against a plain literal covers both: the number 1 reads "1". A value of an unexpected type then
// shows up as a readable mismatch.
std::string text(const json::Value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::Write(v);
}

// One redis-server is started for the whole suite and shared through the static pointers. Tests
// therefore share a keyspace, which SetUp empties before each of them.
class RedisServiceTest : public testing::ServiceFixture {
 protected:
  RedisServiceTest() : ServiceFixture("redis") {}

  static void SetUpTestSuite() {
    auto s = RedisServer::Start();
    if (!s) {
      // The failure is kept rather than reported here; server_ stays null and SetUp fails each
      // test with this text.
      startError_ = new std::string(s.error().message());
      return;
    }
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // The streamed message is evaluated only when the assertion fails, so startError_ may stay
    // null after a good start.
    ASSERT_NE(server_, nullptr) << *startError_;
    // Must run before each test: INCR expecting 1 and the entry counts depend on no keys being
    // left over.
    ASSERT_TRUE(server_->Cmd({"FLUSHALL"}));
    ServiceFixture::SetUp();
  }

  static RedisServer* server_;
  static std::string* startError_;
};
RedisServer* RedisServiceTest::server_ = nullptr;
std::string* RedisServiceTest::startError_ = nullptr;

TEST_F(RedisServiceTest, CommandLines) {
  std::string id = Open(server_->URL());
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Query(id, "SET greeting 'hello world'").code, 200);
  // A # that follows a blank starts a remark, which is cut off before the command is sent. Passed
  // on, its words would be extra arguments to GET.
  auto got = Query(id, "GET greeting # read it back");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.columns(), std::vector<std::string>{"value"});
  ASSERT_EQ(got.rows().size(), 1u);
  EXPECT_EQ(text(got.rows()[0].as_object().at("value")), "hello world");

  // A quote inside a word need not be closed. It is dropped, not kept as a character: it's becomes
  // its.
  auto echo = Query(id, "ECHO it's");
  ASSERT_EQ(echo.code, 200) << echo.body;
  EXPECT_EQ(text(echo.rows()[0].as_object().at("value")), "its");

  // The raw literal sends a backslash and the letter n. STRLEN gives 4 (a, \, n, b), which shows
  // that unquoted text gets no escape decoding; a decoded newline would give 3.
  ASSERT_EQ(Query(id, R"(SET raw a\nb)").code, 200);
  EXPECT_EQ(Query(id, "STRLEN raw").rows()[0].as_object().at("value").as_int64(), 4);

  // Within a word # is an ordinary character, unlike the remark above.
  ASSERT_EQ(Query(id, "SET tag a#b").code, 200);
  EXPECT_EQ(text(Query(id, "GET tag").rows()[0].as_object().at("value")), "a#b");

  struct Refused {
    std::string q, want;
  } refused[] = {
      {"SET k ''", "ERR wrong number of arguments for 'set' command"},
      {"SET tag #1", "ERR wrong number of arguments for 'set' command"},
      {"# nothing but a remark", "empty command"},
      {"SET a 1\nGET a", "ERR syntax error"},
  };
  for (const auto& r : refused) {
    auto a = Query(id, r.q);
    EXPECT_EQ(a.code, 400) << r.q;
    EXPECT_EQ(a.error(), r.want) << r.q;
  }

  // A missing key is a success, not an error. It has neither columns nor rows, and only the
  // message tells the caller that the reply was nil.
  auto nil = Query(id, "GET missing");
  ASSERT_EQ(nil.code, 200) << nil.body;
  EXPECT_TRUE(nil.columns().empty());
  EXPECT_TRUE(nil.rows().empty());
  EXPECT_EQ(nil.message(), "(nil)");

  auto incr = Query(id, "INCR counter");
  ASSERT_EQ(incr.code, 200) << incr.body;
  EXPECT_EQ(incr.rows()[0].as_object().at("value").as_int64(), 1);

  // An array reply becomes one row per element, with a zero-based index. Two fields give four rows
  // (f1, v1, f2, v2), so the last index is 3.
  ASSERT_EQ(Query(id, "HSET h f1 v1 f2 v2").code, 200);
  auto all = Query(id, "HGETALL h");
  ASSERT_EQ(all.code, 200);
  EXPECT_EQ(all.columns(), (std::vector<std::string>{"index", "value"}));
  ASSERT_EQ(all.rows().size(), 4u);
  EXPECT_EQ(all.rows()[3].as_object().at("index").as_int64(), 3);

  // The list is pushed straight to redis, so the service's limit is tested on reading alone.
  RedisArgs push = {"RPUSH", "l"};
  for (int i = 0; i < 300; ++i) push.push_back(std::to_string(i));
  ASSERT_TRUE(server_->Cmd(push));
  auto cut = Query(id, "LRANGE l 0 -1", 100);
  ASSERT_EQ(cut.code, 200);
  EXPECT_EQ(cut.rows().size(), 100u);
  EXPECT_TRUE(cut.obj.at("truncated").as_bool());
  // The boundary case: a reply of exactly 100 elements under a limit of 100 is whole. Truncated
  // must mean that something was left out, not that the limit was reached.
  auto whole = Query(id, "LRANGE l 0 99", 100);
  EXPECT_EQ(whole.rows().size(), 100u);
  EXPECT_FALSE(whole.obj.at("truncated").as_bool());
}

TEST_F(RedisServiceTest, KeysByType) {
  std::vector<RedisArgs> keys;
  // With wide and events this makes 5002 keys, far more than the 500 the object list returns.
  for (int i = 0; i < 5000; ++i) keys.push_back({"SET", "k" + std::to_string(i), "v"});
  ASSERT_TRUE(server_->Pipe(keys));
  RedisArgs fields = {"HSET", "wide"};
  for (int i = 0; i < 300; ++i) {
    fields.push_back("f" + std::to_string(i));
    fields.push_back("v");
  }
  ASSERT_TRUE(server_->Cmd(fields));
  ASSERT_TRUE(server_->Cmd({"XADD", "events", "1-1", "f", "v"}));
  std::string id = Open(server_->URL());
  ASSERT_FALSE(id.empty());

  auto objects = Do("GET", "/api/dbclient/sessions/" + id + "/objects");
  ASSERT_EQ(objects.code, 200) << objects.body.substr(0, 300);
  const auto& list = objects.obj.at("objects").as_array();
  EXPECT_EQ(list.size(), 500u);
  for (const auto& o : list) {
    const auto& m = o.as_object();
    std::string name(m.at("name").as_string());
    // Which 500 keys are listed is up to redis, so events may be absent and the test does not
    // demand it. The hash wide also counts as "other" here; its type is not reported by the
    // listing.
    EXPECT_EQ(text(m.at("kind")), name == "events" ? "stream" : "other") << name;
    // The listing gives -1 for each key's rows; real counts come from the rowcount requests below.
    EXPECT_EQ(m.at("rows").as_int64(), -1);
  }

  auto cols = Meta(id, "columns", "wide");
  ASSERT_EQ(cols.code, 200) << cols.body.substr(0, 300);
  const auto& c = cols.obj.at("columns").as_array();
  // Field listing stops at 200 of the 300 fields, while rowcount below still reports all 300.
  EXPECT_EQ(c.size(), 200u);
  EXPECT_EQ(text(c[0].as_object().at("type")), "string");
  // A hash has no column comments of its own, so this slot carries the key's expiry.
  EXPECT_EQ(text(c[0].as_object().at("comment")), "no expiry");
  EXPECT_FALSE(c[0].as_object().at("nullable").as_bool());

  // k1 holds a string, whatever the variable's name suggests. Only the columns request refuses it;
  // rowcount treats a string as one row.
  auto listCols = Meta(id, "columns", "k1");
  EXPECT_EQ(listCols.code, 400);
  EXPECT_EQ(listCols.error(), "not supported by this driver: a redis string has no fields");

  EXPECT_EQ(Meta(id, "rowcount", "k1").obj.at("rows").as_int64(), 1);
  EXPECT_EQ(Meta(id, "rowcount", "wide").obj.at("rows").as_int64(), 300);
  EXPECT_EQ(Meta(id, "rowcount", "events").obj.at("rows").as_int64(), 1);
  EXPECT_EQ(Meta(id, "rowcount", "nope").error(), "key \"nope\" does not exist");

  auto stream = Meta(id, "preview", "events");
  ASSERT_EQ(stream.code, 200) << stream.body;
  EXPECT_EQ(stream.columns(), (std::vector<std::string>{"id", "values"}));
  // The fields of a stream entry arrive as a nested object under values, not as columns of their
  // own.
  EXPECT_EQ(text(stream.rows()[0].as_object().at("values").as_object().at("f")), "v");
  EXPECT_EQ(stream.message(), "stream: 1 entries via XRANGE (limit 100), no expiry");
}

TEST_F(RedisServiceTest, PreviewsAndNotes) {
  ASSERT_TRUE(server_->Cmd({"RPUSH", "l", "a", "b", "c"}));
  ASSERT_TRUE(server_->Cmd({"HSET", "h", "f", "v"}));
  // 90 seconds reads as 1m and some seconds. Matching only the "ttl 1m" prefix keeps the checks
  // below steady while at least 60 seconds remain.
  ASSERT_TRUE(server_->Cmd({"EXPIRE", "h", "90"}));
  ASSERT_TRUE(server_->Cmd({"ZADD", "z", "2.5", "m"}));
  ASSERT_TRUE(server_->Cmd({"SADD", "s", "x"}));
  std::string id = Open(server_->URL());
  ASSERT_FALSE(id.empty());

  auto l = Meta(id, "preview", "l");
  ASSERT_EQ(l.code, 200) << l.body;
  EXPECT_EQ(l.message(), "list: 3 entries via LRANGE (limit 100), no expiry");
  EXPECT_EQ(l.columns(), (std::vector<std::string>{"index", "value"}));
  EXPECT_EQ(text(l.rows()[2].as_object().at("value")), "c");

  auto h = Meta(id, "preview", "h");
  ASSERT_EQ(h.code, 200) << h.body;
  EXPECT_TRUE(h.message().starts_with("hash: 1 entries via HSCAN (limit 100), ttl 1m"))
      << h.message();
  auto hc = Meta(id, "columns", "h");
  EXPECT_TRUE(
      text(hc.obj.at("columns").as_array()[0].as_object().at("comment")).starts_with("ttl 1m"));

  // A limit above the maximum is lowered, not refused: 5000 becomes 1000. A limit of 0, used for
  // the set below, falls back to the default of 100.
  auto z = Meta(id, "preview", "z", "&limit=5000");
  ASSERT_EQ(z.code, 200) << z.body;
  EXPECT_EQ(z.message(), "zset: 1 entries via ZRANGE (limit 1000), no expiry");
  EXPECT_EQ(z.rows()[0].as_object().at("score").as_double(), 2.5);
  EXPECT_EQ(Meta(id, "preview", "s", "&limit=0").message(),
            "set: 1 entries via SSCAN (limit 100), no expiry");

  auto missing = Meta(id, "preview", "nope");
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.error(), "key does not exist");
}

// Indexes in a batch mean positions in the list before the batch. Deleting 1, updating 2 and
// deleting 3 must leave e0, e2', e4. Applied one by one to a shifting list, the same edits would
// change e3 and remove e4, leaving e0, e2, e2'.
TEST_F(RedisServiceTest, TheListBatchThroughTheEditsRoute) {
  ASSERT_TRUE(server_->Cmd({"RPUSH", "l", "e0", "e1", "e2", "e3", "e4"}));
  std::string id = Open(server_->URL());
  ASSERT_FALSE(id.empty());
  auto r = Do("POST", "/api/dbclient/sessions/" + id + "/edits", R"({"edits": [
      {"op": "delete", "table": "l", "key": {"index": 1}},
      {"op": "update", "table": "l", "key": {"index": 2}, "values": {"value": "e2'"}},
      {"op": "delete", "table": "l", "key": {"index": "3"}}]})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.obj.at("applied").as_int64(), 3);
  // Read back from redis directly, so the check does not rest on the service's own answer.
  auto after = server_->Cmd({"LRANGE", "l", "0", "-1"});
  ASSERT_TRUE(after);
  std::vector<std::string> got;
  for (const auto& e : after->items) got.push_back(e.text);
  EXPECT_EQ(got, (std::vector<std::string>{"e0", "e2'", "e4"}));
}

TEST_F(RedisServiceTest, ThePasswordAppearsNowhere) {
  // Capturing has to start before the first connection attempt, or its log lines would be missed.
  vl::testing::LogCapture logs;
  const std::string wrong = "Fixture-pw-81";
  std::string dsn = "redis://:" + wrong + "@127.0.0.1:" + std::to_string(server_->port()) + "/0";
  auto open = OpenRaw(dsn);
  EXPECT_EQ(open.code, 400);
  // The server's own reason has to reach the user even though the password tried must not.
  EXPECT_NE(open.error().find("WRONGPASS"), std::string::npos) << open.body;
  auto good = OpenRaw(server_->URL());
  ASSERT_EQ(good.code, 200) << good.body;
  auto list = Do("GET", "/api/dbclient/sessions");
  for (const auto* t : {&open.body, &good.body, &list.body}) {
    EXPECT_EQ(t->find(wrong), std::string::npos) << *t;
    EXPECT_EQ(t->find(server_->password()), std::string::npos) << *t;
  }
  auto audit = ReadFile(dir_.File("audit.log"));
  ASSERT_TRUE(audit);
  // Finding the connect entry first proves that the log was written; the absence checks below
  // would also pass on an empty file.
  EXPECT_NE(audit->find("\"connect\""), std::string::npos);
  EXPECT_EQ(audit->find(wrong), std::string::npos) << *audit;
  EXPECT_EQ(audit->find(server_->password()), std::string::npos) << *audit;
  EXPECT_EQ(logs.Text().find(wrong), std::string::npos);
}

// Builds its own service and HTTP server instead of using the fixture, because it needs a
// redis-server in TLS mode.
TEST(RedisServiceTLS, RedissWithTheTestCAAndRefusedWithout) {
  auto s = RedisServer::Start(RedisServer::Mode::kTLS);
  ASSERT_TRUE(s) << s.error().message();
  auto& srv = **s;
  vl::testing::TempDir dir("vl-redis-tls-service");
  Options o;
  o.Base.Persist = [](const config::Config&) -> Result<void> { return Ok(); };
  o.AuditPath = dir.File("audit.log");
  // Owner, origin and guard give fixed answers, so the differing results below come from the
  // certificate check alone.
  o.Owner = [](const http::Request&) { return std::string("alice"); };
  o.SameOrigin = [](const http::Request&) { return true; };
  auto service = NewWithOptions(std::move(o));
  service->SetGuard([](const http::Request&) { return std::pair{true, true}; });
  http::Server server(service->Handler());
  // Port 0 lets the system pick a free port, which post reads back from the listener.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  // The thread uses server and ln by reference, so it has to be joined before they go out of
  // scope.
  std::thread serving([&] { (void)server.Serve(**ln); });
  auto post = [&](const std::string& path, const json::Object& body) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string((*ln)->Port()) + path;
    req.body = json::Write(body);
    req.header.Set("Content-Type", "application/json");
    req.no_proxy = true;
    auto resp = http::Do(req);
    // A transport failure is recorded without ending the test, and the empty response returned
    // then fails the caller's status check.
    EXPECT_TRUE(resp);
    return resp ? *resp : http::ClientResponse{};
  };
  json::Object open{{"type", "redis"}, {"dsn", srv.URL()}};
  {
    // The system store does not know the test CA.
    auto refused = post("/api/dbclient/sessions", open);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("certificate verify failed"), std::string::npos) << refused.body;
  }
  {
    // The service runs in this process, so the variable reaches its TLS code. Success after the
    // refusal above shows that trust is looked up per connection, not once at startup. The setting
    // ends with this block.
    vl::testing::ScopedEnv trust("SSL_CERT_FILE", srv.caFile());
    auto opened = post("/api/dbclient/sessions", open);
    ASSERT_EQ(opened.status, 200) << opened.body;
    auto v = json::Parse(TrimSpace(opened.body));
    ASSERT_TRUE(v);
    std::string id(v->as_object().at("id").as_string());
    auto set = post("/api/dbclient/sessions/" + id + "/query", {{"query", "SET secure yes"}});
    EXPECT_EQ(set.status, 200) << set.body;
    // Asking redis itself proves that the write went through the TLS session.
    auto got = srv.Cmd({"GET", "secure"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text, "yes");
  }
  (void)server.Shutdown(std::chrono::seconds(5));
  // Serve runs until Shutdown, so joining any earlier would wait forever.
  serving.join();
}

}  // namespace
}  // namespace vl::dbclient::webui
