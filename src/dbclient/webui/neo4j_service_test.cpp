// Neo4j through the client service on a real HTTP server, against the loopback Bolt fake of
// tests/services/bolt_fake.mjs (no Neo4j server runs here); the fake itself is checked once with
// the npm neo4j-driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/neo4j.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

constexpr std::string_view kPass = "Fixture-pw-51";

// VL_SOURCE_DIR names the source tree. Without it the path is taken relative to the working
// directory, which must then lie three levels below the tree's root.
std::string fakeModule() {
  const char* src = std::getenv("VL_SOURCE_DIR");
  return std::string(src ? src : "../../..") + "/tests/services/bolt_fake.mjs";
}

// The fakes started by this program, stopped (their folders removed) when it ends.
std::vector<std::unique_ptr<vl::testing::ServiceScript>>& running() {
  // The vector is allocated and never deleted, so it still exists when the exit handler empties
  // it, whatever the order in which statics are destroyed.
  static auto* v = new std::vector<std::unique_ptr<vl::testing::ServiceScript>>();
  return *v;
}

// One fake per protocol generation for the program.
class Fake {
 public:
  // The first call starts the process and later calls share it, across tests as well. Its log and
  // switches therefore carry over from test to test, which is why tests read the log away first
  // and turn back what they switch.
  static Fake& V5() {
    static Fake* f = new Fake("");
    return *f;
  }
  static Fake& V44() {
    static Fake* f = new Fake("4.4");
    return *f;
  }
  // 0 means that the fake did not start; callers assert on it before they connect.
  uint16_t port() const { return port_; }
  std::string at() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  explicit Fake(const std::string& arg) {
    std::vector<std::string> args{fakeModule()};
    if (!arg.empty()) args.push_back(arg);
    auto s = vl::testing::ServiceScript::Start("node_service.sh", "vl-bolt", "bolt fake", args);
    if (!s) {
      // A constructor cannot use gtest's fatal assertions, so the failure is recorded and port_
      // stays 0. The start is not tried again, since the static object now exists.
      ADD_FAILURE() << s.error().message();
      return;
    }
    // atoi gives 0 for text that is no number, the same value as for a failed start.
    port_ = static_cast<uint16_t>(std::atoi(std::string(TrimSpace((*s)->output())).c_str()));
    // Registered when the first fake is stored, and so once, because the vector is not empty for
    // the second. Clearing it destroys the scripts, which stops them. The check has to come before
    // the push_back.
    if (running().empty()) std::atexit([] { running().clear(); });
    running().push_back(std::move(*s));
  }
  uint16_t port_ = 0;
};

using testing::Answer;

// The tests watch the protocol from the server's side: the fake notes each message it receives,
// and Log fetches those notes through an ordinary statement on the session under test.
class Neo4jServiceTest : public testing::ServiceFixture {
 protected:
  Neo4jServiceTest() : ServiceFixture("neo4j") {}

  void SetUp() override {
    // The first use starts the fake, before the server of the base class is set up.
    ASSERT_NE(Fake::V5().port(), 0);
    ServiceFixture::SetUp();
  }
  std::string OpenAnn(const Fake& f = Fake::V5()) {
    return Open("neo4j://ann:" + std::string(kPass) + "@" + f.at());
  }
  // What clients sent the fake since the last look (the look's own lines excluded).
  std::vector<std::string> Log(const std::string& id) {
    // The log is asked for over the same session, so this call can itself cause a sign-in that
    // then shows in the result. Its own RUN lines stand at the end and are taken off there.
    auto r = Query(id, "CALL test.log()");
    EXPECT_EQ(r.code, 200) << r.body;
    std::vector<std::string> out;
    if (r.code != 200) return out;
    for (const auto& row : r.rows()) out.emplace_back(row.as_object().at("line").as_string());
    while (!out.empty() && out.back() == "RUN CALL test.log()") out.pop_back();
    return out;
  }
  // Matches whole lines, so "PULL 1" is not found in "PULL 11".
  static bool Has(const std::vector<std::string>& log, std::string_view line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

// A connection the server closed while it lay idle is dialled again (and signed in again) before
// the next statement, which goes out once.
TEST_F(Neo4jServiceTest, ASessionOutlivesTheServerClosingItsIdleConnection) {
  std::string id = OpenAnn();
  ASSERT_FALSE(id.empty());
  (void)Log(id);
  // The fake answers this call normally and closes the connection afterwards, so the client has no
  // error to learn from until it next uses the connection.
  auto closing = Query(id, "CALL test.closeIdle()");
  ASSERT_EQ(closing.code, 200) << closing.body;
  // The fake ends the connection right after its answer; give its end a moment to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto next = Query(id, "RETURN 1 AS x");
  ASSERT_EQ(next.code, 200) << next.body;
  ASSERT_EQ(next.rows().size(), 1u);
  auto log = Log(id);
  // Exactly one: a statement sent again after a failure could apply a write twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), "RUN RETURN 1 AS x"), 1) << Join(log, "\n");
  // A sign-in after the log was read away can only come from a new connection.
  EXPECT_TRUE(Has(log, "AUTH ann")) << Join(log, "\n");
  EXPECT_FALSE(Has(log, "GOODBYE")) << Join(log, "\n");
}

TEST_F(Neo4jServiceTest, SignsInAsTheURLSaysOverBolt) {
  // Without a user in the URL the sign-in is made as "neo4j".
  struct Case {
    std::string dsn, principal;
  } cases[] = {
      {"neo4j://ann:" + std::string(kPass) + "@" + Fake::V5().at(), "AUTH ann"},
      {"bolt://" + Fake::V5().at(), "AUTH neo4j"},
  };
  for (const auto& c : cases) {
    std::string id = Open(c.dsn);
    ASSERT_FALSE(id.empty());
    (void)Log(id);  // the session's first statement signs in; start from a clean log
    auto one = Query(id, "RETURN 1 AS x");
    ASSERT_EQ(one.code, 200) << one.body;
    EXPECT_EQ(one.strings("columns"), std::vector<std::string>{"x"});
    ASSERT_EQ(one.rows().size(), 1u);
    EXPECT_EQ(one.rows()[0].as_object().at("x").as_int64(), 1);
    // Ends the first session, so that the sign-in found below belongs to the second.
    Do("DELETE", "/api/dbclient/sessions/" + id, "");
    // A new session dials again: the sign-in shows in the log, and nothing asks for routing.
    std::string again = Open(c.dsn);
    // This time the log is not read away after opening, because the sign-in is what is looked for.
    auto log = Log(again);
    EXPECT_TRUE(Has(log, c.principal)) << c.dsn << ": " << Join(log, " | ");
    // The neo4j scheme usually makes a driver ask for a routing table; here it has to behave like
    // bolt.
    for (const auto& l : log) EXPECT_FALSE(l.starts_with("ROUTE")) << l;
  }
}

TEST_F(Neo4jServiceTest, RefusedPasswordAppearsNowhere) {
  vl::testing::LogCapture logs;
  constexpr std::string_view kWrong = "Wrong-pw-77";
  // The session's check of the new connection is its first statement, and the sign-in fails.
  auto r = Do("POST", "/api/dbclient/sessions",
              json::Write(json::Object{
                  {"type", "neo4j"},
                  {"dsn", "bolt://ann:" + std::string(kWrong) + "@" + Fake::V5().at()}}));
  EXPECT_NE(r.code, 200);
  // The text speaks of an opened connection because connecting sends nothing that needs the
  // password; the ping is the first to be refused.
  EXPECT_EQ(r.error(),
            "connection opened but ping failed: Neo4jError: Neo.ClientError.Security.Unauthorized "
            "(The client is unauthorized due to authentication failure.)");
  auto list = Do("GET", "/api/dbclient/sessions", "");
  for (const auto* text : {&r.body, &list.body}) {
    EXPECT_EQ(text->find(kWrong), std::string::npos) << *text;
  }
  auto audit = ReadFile(dir_.File("audit.log"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->find(kWrong), std::string::npos) << *audit;
  EXPECT_EQ(logs.Text().find(kWrong), std::string::npos);
}

TEST_F(Neo4jServiceTest, RecordsBecomeRows) {
  std::string id = OpenAnn();
  // The same node is returned twice, as a column and inside a list, because the two are converted
  // differently.
  auto people = Query(id, "MATCH (n:Person) RETURN n, [n] AS inList");
  ASSERT_EQ(people.code, 200) << people.body;
  EXPECT_EQ(people.strings("columns"), (std::vector<std::string>{"n", "inList"}));
  ASSERT_EQ(people.rows().size(), 2u);
  const auto& ann = people.rows()[0].as_object();
  const auto& node = ann.at("n").as_object();
  // A node that is a column of its own becomes an object with id, labels and props.
  EXPECT_EQ(node.at("id").as_string(), "4:fake:1");
  EXPECT_EQ(json::Write(node.at("labels")), R"(["Person"])");
  EXPECT_EQ(node.at("props").as_object().at("name").as_string(), "Ann");
  // Inside a list the node stays in the client's own form.
  const auto& inner = ann.at("inList").as_array()[0].as_object();
  EXPECT_EQ(inner.at("ElementId").as_string(), "4:fake:1");
  EXPECT_FALSE(inner.contains("id"));

  auto knows = Query(id, "MATCH ()-[r:KNOWS]->() RETURN r");
  ASSERT_EQ(knows.code, 200) << knows.body;
  const auto& rel = knows.rows()[0].as_object().at("r").as_object();
  EXPECT_EQ(rel.at("type").as_string(), "KNOWS");
  EXPECT_EQ(rel.at("startId").as_string(), "4:fake:1");
  EXPECT_EQ(rel.at("endId").as_string(), "4:fake:2");
  EXPECT_EQ(rel.at("props").as_object().at("since").as_int64(), 2020);

  auto none = Query(id, "RETURN 1 AS x LIMIT 0");
  ASSERT_EQ(none.code, 200) << none.body;
  EXPECT_TRUE(none.rows().empty());
  // A result without records has no columns either, although the statement names x.
  EXPECT_TRUE(none.obj.at("columns").as_array().empty());

  auto bad = Query(id, "RETURN nonsense(");
  EXPECT_EQ(bad.error(),
            "Neo4jError: Neo.ClientError.Statement.SyntaxError (Invalid input: RETURN nonsense()");
  // The failure reset the connection, which serves the next statement.
  EXPECT_EQ(Query(id, "RETURN 1 AS x").code, 200);
}

TEST_F(Neo4jServiceTest, PastTheLimitTheRestIsDiscarded) {
  std::string id = OpenAnn();
  (void)Log(id);
  // A write, because there it matters how the client stops: the statement must run to its end even
  // though 1000 of its 6000 records are not wanted.
  const std::string write = "UNWIND range(1, 6000) AS i CREATE (:Tmp {i: i}) RETURN i";
  auto r = Query(id, write);
  ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.rows().size(), 5000u);
  EXPECT_TRUE(r.obj.at("truncated").as_bool());
  // The range starts at 1, so the row with index 4999 holds 5000.
  EXPECT_EQ(r.rows()[4999].as_object().at("i").as_int64(), 5000);
  auto log = Log(id);
  // Records are fetched in batches of 1000. Once the limit is passed the remainder is discarded
  // rather than the statement broken off, and the END line shows that it was completed.
  EXPECT_TRUE(Has(log, "PULL 1000")) << Join(log, " | ");
  EXPECT_TRUE(Has(log, "DISCARD -1")) << Join(log, " | ");
  EXPECT_TRUE(Has(log, "END " + write)) << Join(log, " | ");

  auto small = Query(id, "UNWIND range(1, 6000) AS i RETURN i", 10);
  ASSERT_EQ(small.code, 200);
  EXPECT_EQ(small.rows().size(), 10u);
  EXPECT_TRUE(small.obj.at("truncated").as_bool());
  log = Log(id);
  // With a small limit a single batch is enough: 10 rows and one more to tell whether there are
  // any left.
  EXPECT_TRUE(Has(log, "PULL 11")) << Join(log, " | ");
}

TEST_F(Neo4jServiceTest, LabelsAndRelationshipTypesAsTables) {
  std::string id = OpenAnn();
  auto objects = Do("GET", "/api/dbclient/sessions/" + id + "/objects", "");
  ASSERT_EQ(objects.code, 200) << objects.body;
  std::vector<std::string> names;
  for (const auto& o : objects.obj.at("objects").as_array()) {
    names.emplace_back(o.as_object().at("name").as_string());
    EXPECT_EQ(o.as_object().at("kind").as_string(), "other");
    EXPECT_EQ(o.as_object().at("rows").as_int64(), -1);
  }
  // Labels and relationship types share one list, the latter written as "[:TYPE]". The label "[:]"
  // looks like a type with no name, and the count query below shows that it must be treated as a
  // label.
  EXPECT_EQ(names, (std::vector<std::string>{"Empty", "Floaty", "Loose", "Person", "We`ird", "[:]",
                                             "[:KNOWS]", "[:LIKES]"}));
  // Makes the fake refuse the listing of relationship types. The switch lives in the shared fake,
  // so it is turned back before the answer is checked; a failed assertion in between would leave
  // it on for later tests.
  ASSERT_EQ(Query(id, "CALL test.failRelTypes(true)").code, 200);
  auto labelsOnly = Do("GET", "/api/dbclient/sessions/" + id + "/objects", "");
  ASSERT_EQ(Query(id, "CALL test.failRelTypes(false)").code, 200);
  ASSERT_EQ(labelsOnly.code, 200) << labelsOnly.body;
  // The 6 labels are left of the 8 names: a failure on the types costs their entries and not the
  // whole listing.
  EXPECT_EQ(labelsOnly.obj.at("objects").as_array().size(), 6u);

  auto dbs = Do("GET", "/api/dbclient/sessions/" + id + "/databases", "");
  ASSERT_EQ(dbs.code, 200) << dbs.body;
  EXPECT_NE(dbs.body.find("system"), std::string::npos) << dbs.body;

  struct CountCase {
    std::string target;
    int64_t rows;
  } counts[] = {{"Person", 2}, {"[:KNOWS]", 1}, {"[:]", 1}, {"We`ird", 1}, {"Floaty", 2}};
  (void)Log(id);
  for (const auto& c : counts) {
    auto r = Meta(id, "rowcount", c.target);
    ASSERT_EQ(r.code, 200) << c.target << r.body;
    EXPECT_EQ(r.obj.at("rows").as_int64(), c.rows) << c.target;
  }
  auto log = Log(id);
  // A type is counted through a relationship pattern, a label through a node pattern. Names stand
  // in backticks, and a backtick within a name is doubled, as in "We``ird"; otherwise it would end
  // the name early.
  EXPECT_TRUE(Has(log, "RUN MATCH ()-[r:`KNOWS`]->() RETURN count(r) AS count")) << Join(log, "|");
  EXPECT_TRUE(Has(log, "RUN MATCH (n:`[:]`) RETURN count(n) AS count")) << Join(log, "|");
  EXPECT_TRUE(Has(log, "RUN MATCH (n:`We``ird`) RETURN count(n) AS count")) << Join(log, "|");
  // A line break in a name is refused, and the message shows it escaped.
  EXPECT_EQ(Meta(id, "rowcount", "a\nb").error(), "invalid identifier \"a\\nb\"");
}

TEST_F(Neo4jServiceTest, ColumnsFromTheSchemaOrASample) {
  std::string id = OpenAnn();
  // Renders each column as "name:type", with a question mark when it is nullable.
  auto cols = [&](const std::string& target) {
    auto r = Meta(id, "columns", target);
    EXPECT_EQ(r.code, 200) << target << r.body;
    std::vector<std::string> out;
    if (r.code != 200) return out;
    for (const auto& c : r.obj.at("columns").as_array()) {
      const auto& o = c.as_object();
      out.push_back(std::string(o.at("name").as_string()) + ":" +
                    std::string(o.at("type").as_string()) +
                    (o.at("nullable").as_bool() ? "?" : ""));
    }
    return out;
  };
  // The "?" marks properties that some Person nodes may lack; "mixed" is a property with more than
  // one type.
  EXPECT_EQ(cols("Person"),
            (std::vector<std::string>{"age:Long", "code:mixed?", "name:String", "note:unknown?"}));
  EXPECT_EQ(cols("[:KNOWS]"), std::vector<std::string>{"since:Long"});
  EXPECT_EQ(cols("[:]"), std::vector<std::string>{"x:Long"});
  EXPECT_EQ(cols("We`ird"), std::vector<std::string>{"w:Boolean"});
  // Not in the schema procedure's answer: sampled.
  EXPECT_EQ(cols("Loose"), (std::vector<std::string>{"a:mixed", "b:String?"}));
  auto loose = Meta(id, "columns", "Loose");
  // Index 1 is b, found in 1 of the 2 sampled nodes, which is why it is nullable above while a is
  // not.
  EXPECT_EQ(loose.obj.at("columns").as_array()[1].as_object().at("comment").as_string(),
            "present in 1 of 2 sampled documents");
  // A label without properties: the sample has none either.
  EXPECT_TRUE(cols("Empty").empty());

  auto idx = Meta(id, "indexes", "Person");
  ASSERT_EQ(idx.code, 200) << idx.body;
  std::vector<std::string> got;
  for (const auto& i : idx.obj.at("indexes").as_array()) {
    const auto& o = i.as_object();
    got.push_back(std::string(o.at("name").as_string()) + json::Write(o.at("columns")) +
                  (o.at("unique").as_bool() ? " unique" : ""));
  }
  // Sorted by name. The first index spans two properties, which have to keep their order.
  EXPECT_EQ(got, (std::vector<std::string>{R"(legacy_age["age","name"] unique)",
                                           R"(person_code_key["code"] unique)",
                                           R"(person_name["name"])"}));
  auto relIdx = Meta(id, "indexes", "[:KNOWS]");
  ASSERT_EQ(relIdx.code, 200);
  EXPECT_NE(relIdx.body.find("knows_since"), std::string::npos) << relIdx.body;
}

TEST_F(Neo4jServiceTest, PreviewShowsEntitiesAndTheirProperties) {
  std::string id = OpenAnn();
  (void)Log(id);
  auto p = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=Person", "");
  ASSERT_EQ(p.code, 200) << p.body;
  // The entity's own data comes first under names with an underscore, followed by the properties
  // by name. A property that is itself called "_id" gets the prefix "prop." to keep it apart from
  // those.
  EXPECT_EQ(p.strings("columns"),
            (std::vector<std::string>{"_elementId", "_labels", "age", "code", "name", "prop._id"}));
  EXPECT_EQ(p.obj.at("message").as_string(), "2 entities (limit 100)");
  ASSERT_EQ(p.rows().size(), 2u);
  EXPECT_EQ(p.rows()[1].as_object().at("prop._id").as_string(), "b-1");
  EXPECT_EQ(p.rows()[1].as_object().at("_elementId").as_string(), "4:fake:2");
  auto log = Log(id);
  // The limit travels as a parameter and not as part of the statement's text.
  EXPECT_TRUE(Has(log, "RUN MATCH (n:`Person`) RETURN n AS entity LIMIT $limit")) << Join(log, "|");

  // The object is "[:KNOWS]" in percent encoding. The limit of 3000 is cut to 1000, and a
  // relationship shows its type and both ends in place of labels.
  auto big =
      Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=%5B%3AKNOWS%5D&limit=3000", "");
  ASSERT_EQ(big.code, 200) << big.body;
  EXPECT_EQ(big.obj.at("message").as_string(), "1 entities (limit 1000)");
  EXPECT_EQ(big.strings("columns"),
            (std::vector<std::string>{"_elementId", "_type", "_startId", "_endId", "since"}));
  EXPECT_EQ(big.rows()[0].as_object().at("_startId").as_string(), "4:fake:1");
}

TEST_F(Neo4jServiceTest, Bolt44GivesNumericElementIds) {
  // SetUp has checked only the fake of the newer protocol, so this one needs its own check.
  ASSERT_NE(Fake::V44().port(), 0);
  std::string id = OpenAnn(Fake::V44());
  auto people = Query(id, "MATCH (n:Person) RETURN n, [n] AS inList");
  ASSERT_EQ(people.code, 200) << people.body;
  // Protocol 4.4 has no element ids, so the numeric id stands in, still as a string: "1" where the
  // newer fake gives "4:fake:1".
  EXPECT_EQ(people.rows()[0].as_object().at("n").as_object().at("id").as_string(), "1");
  auto p = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=%5B%3AKNOWS%5D", "");
  ASSERT_EQ(p.code, 200) << p.body;
  EXPECT_EQ(p.rows()[0].as_object().at("_elementId").as_string(), "10");
  EXPECT_EQ(p.rows()[0].as_object().at("_endId").as_string(), "2");
}

TEST(Neo4jAdapterTest, NotConnectedThenClosed) {
  ASSERT_NE(Fake::V5().port(), 0);
  adapter::Neo4jAdapter a;
  const Context bg = Context::Background();
  EXPECT_EQ(a.Execute(bg, "RETURN 1 AS x").error().message(), "not connected");
  EXPECT_EQ(a.Ping(bg).error().message(), "not connected");
  // The name is checked before the connection, so the error is about the identifier although
  // nothing is connected.
  EXPECT_EQ(a.Columns(bg, "").error().message(), "identifier is empty");
  // Closing an adapter that was never connected succeeds and does not keep it from connecting
  // afterwards.
  EXPECT_TRUE(a.Close());
  ASSERT_TRUE(a.Connect(bg, "bolt://" + Fake::V5().at()));
  EXPECT_TRUE(a.Ping(bg));
  EXPECT_TRUE(a.Close());
  // After a real connection was closed the message differs from "not connected" above, so the
  // adapter tells the two states apart.
  EXPECT_EQ(a.Execute(bg, "RETURN 1 AS x").error().message(), "client is closed");
  EXPECT_EQ(a.Connect(bg, "http://" + Fake::V5().at()).error().message(),
            "unsupported neo4j URL scheme \"http\": use bolt, bolt+s, bolt+ssc, neo4j, neo4j+s or "
            "neo4j+ssc");
  EXPECT_TRUE(a.Connect(bg, "::bad").error().message().starts_with("invalid neo4j dsn: "));
}

TEST(Neo4jAdapterTest, TlsSchemesRefuseAPlainServer) {
  ASSERT_NE(Fake::V5().port(), 0);
  for (std::string scheme : {"bolt+s", "neo4j+s", "bolt+ssc"}) {
    adapter::Neo4jAdapter a;
    // Connect succeeds because it does not dial. The TLS handshake, which a plain server cannot
    // answer, comes with the ping.
    ASSERT_TRUE(a.Connect(Context::Background(), scheme + "://" + Fake::V5().at()));
    // The deadline turns a handshake that hangs into a failure instead of a stuck test.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    EXPECT_FALSE(a.Ping(ctx)) << scheme;
  }
}

// A fake over TLS with a self-signed certificate for 127.0.0.1: "+s" checks it against the
// trust store (refused, until the certificate is made a trust anchor), "+ssc" accepts it.
TEST(BoltTlsTest, VerifyingAndSelfSignedSchemes) {
  vl::testing::TempDir dir("vl-bolt-tls");
  ProcessSpec gen;
  gen.argv = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj "
      "/CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 1"};
  gen.shell = true;
  // The key and the certificate are written to the temporary folder, which is then handed to the
  // fake behind "tls:".
  gen.dir = dir.path();
  auto made = RunProcess(gen);
  ASSERT_TRUE(made && made->Success()) << (made ? made->err : made.error().message());
  auto svc = vl::testing::ServiceScript::Start("node_service.sh", "vl-bolt-tls", "bolt tls fake",
                                               {fakeModule(), "tls:" + dir.path()});
  ASSERT_TRUE(svc) << svc.error().message();
  std::string at = "127.0.0.1:" + std::string(TrimSpace((*svc)->output()));
  // The verifying schemes appear with and without the trusted certificate, so it is the trust
  // alone that decides. The last case is plain bolt, which must fail against a server that expects
  // TLS.
  struct Case {
    std::string scheme;
    bool trustCert, ok;
  } cases[] = {
      {"bolt+s", false, false}, {"neo4j+s", false, false}, {"bolt+s", true, true},
      {"neo4j+s", true, true},  {"bolt+ssc", false, true}, {"neo4j+ssc", false, true},
      {"bolt", false, false},
  };
  for (const auto& c : cases) {
    // A new driver for each case keeps the CA file of one from affecting the next.
    auto d = adapter::BoltDriver::New(c.scheme + "://" + at, "ann", std::string(kPass));
    ASSERT_TRUE(d) << d.error().message();
    // Set before the first contact, because the certificate is judged during the handshake.
    if (c.trustCert) (*d)->StreamOptions().ca_file = dir.File("cert.pem");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto ok = (*d)->VerifyConnectivity(ctx);
    EXPECT_EQ(ok.has_value(), c.ok)
        << c.scheme << " trust=" << c.trustCert << ": " << (ok ? "" : ok.error().message());
  }
}

TEST(BoltFakeTest, SpeaksBoltToTheNeo4jDriver) {
  ProcessSpec spec;
  // The module has a mode of its own for this, in which it is tested with the official driver.
  // This keeps the other tests from resting on a fake that only this client understands.
  spec.argv = {"node", fakeModule(), "check"};
  spec.timeout = std::chrono::seconds(60);
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success()) << r->out << r->err;
  // The exit status alone is not enough: the check must also have reached its end and printed
  // exactly this.
  EXPECT_EQ(TrimSpace(r->out), "ok");
}

}  // namespace
}  // namespace vl::dbclient::webui
