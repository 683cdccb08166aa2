// SurrealDB through the client service on a real HTTP server, against the real SurrealQL engine
// (embedded, in memory) behind tests/services/surreal_front.mjs.
#include <gtest/gtest.h>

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
#include "dbclient/adapter/surreal.h"
#include "dbclient/adapter/surreal_rpc.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

// Distinctive enough to be searched for in response bodies, the audit log and captured logs
// without matching other text by chance.
constexpr std::string_view kPass = "Fixture-pw-51";

using testing::Answer;

// One front for the program; every WebSocket connection to it is an empty datastore.
class Front {
 public:
  static Front& Get() {
    // Allocated once and never deleted, so its destructor does not run at exit. That is why the
    // constructor registers a handler that stops the service.
    static Front* f = new Front();
    return *f;
  }
  uint16_t port() const { return port_; }
  std::string ws(std::string_view query) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/rpc" + std::string(query);
  }
  ~Front() = default;

 private:
  Front() {
    // Without the variable, the script is looked up relative to the directory the test runs in.
    const char* src = std::getenv("VL_SOURCE_DIR");
    std::string module = std::string(src ? src : "../../..") + "/tests/services/surreal_front.mjs";
    auto s = vl::testing::ServiceScript::Start("node_service.sh", "vl-surreal", "surreal front",
                                               {module});
    // A constructor cannot use a fatal assertion, so the failure is recorded and port_ stays 0.
    // Tests check for that value before they connect.
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    svc_ = std::move(*s);
    // The service's output is taken as its port number. Text that is not a number becomes 0, the
    // same value as a service that did not start.
    port_ = static_cast<uint16_t>(std::atoi(std::string(TrimSpace(svc_->output())).c_str()));
    // Stopped at the end of the program with the folder it runs in.
    std::atexit([] { Get().svc_.reset(); });
  }
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  uint16_t port_ = 0;
};

class SurrealServiceTest : public testing::ServiceFixture {
 protected:
  SurrealServiceTest() : ServiceFixture("surrealdb") {}

  void SetUp() override {
    // Comes before the base set-up: a fatal failure here keeps the test body from running, so a
    // missing front gives one clear error instead of many failed connections.
    ASSERT_NE(Front::Get().port(), 0);
    ServiceFixture::SetUp();
  }
  // A session as ann on a fresh datastore of the front, with `query` the connection's options.
  std::string OpenFront(const std::string& query = "?ns=shop&db=main&user=ann&pass=" +
                                                   std::string(kPass)) {
    return Open(Front::Get().ws(query));
  }
  // The methods the front has seen on its most recent connections (before this one).
  std::vector<std::vector<std::string>> Calls() {
    // Asking needs a connection of its own, opened without sign-in or selection so that it adds no
    // calls except test.calls.
    auto rpc = adapter::SurrealRPC::Open(Front::Get().ws(""));
    EXPECT_TRUE(rpc) << rpc.error().message();
    // The expectation above records the failure but does not stop the function, so it must leave
    // before using the missing client.
    if (!rpc) return {};
    auto r = (*rpc)->Call(Context::Background(), "test.calls", {});
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::vector<std::string>> out;
    if (!r || !r->is_array()) return out;
    for (const auto& conn : r->as_array()) {
      std::vector<std::string> methods;
      for (const auto& m : conn.as_array()) methods.emplace_back(m.as_string());
      out.push_back(std::move(methods));
    }
    // The front lists connections oldest first, so the asking one is last. With it removed, back()
    // is the newest connection made before the question.
    out.pop_back();  // this connection's own
    return out;
  }
};

// A WebSocket the server dropped while it lay idle is dialled again, signed in and pointed at
// its namespace and database again before the next statement, which goes out once.
TEST_F(SurrealServiceTest, ASessionOutlivesTheServerDroppingItsIdleSocket) {
  std::string id = OpenFront();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Query(id, "CREATE item:one SET n = 1").code, 200);
  {
    // A second connection tells the front to drop the others, the session's among them. The block
    // releases it before the wait.
    auto rpc = adapter::SurrealRPC::Open(Front::Get().ws(""));
    ASSERT_TRUE(rpc) << rpc.error().message();
    ASSERT_TRUE((*rpc)->Call(Context::Background(), "test.dropOthers", {}));
  }
  // The drop travels to the client on its own; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The new connection starts with an empty datastore, so the statement must not depend on
  // item:one, which was created over the old one.
  auto next = Query(id, "RETURN 7");
  ASSERT_EQ(next.code, 200) << next.body;
  auto calls = Calls();
  // Expected at the end of the list: the session's first connection, the control one, then the
  // redialled one. The front is shared by the whole program, so earlier tests may have left more.
  // The check also guards the index size() - 2 below.
  ASSERT_GE(calls.size(), 3u);
  // The session's new connection came after the control one, and carried the statement once.
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"signin", "use", "query"}));
  EXPECT_EQ(calls[calls.size() - 2], std::vector<std::string>{"test.dropOthers"});
}

// Sign-in takes both user and pass, selection both ns and db. The two are independent: the second
// case signs in without selecting, the third selects without signing in, and the last does
// neither.
TEST_F(SurrealServiceTest, SignInAndSelectionNeedBothParameters) {
  struct Case {
    std::string query;
    bool signin, use;
  } cases[] = {
      {"?ns=shop&db=main&user=ann&pass=" + std::string(kPass), true, true},
      {"?ns=shop&user=ann&pass=" + std::string(kPass), true, false},
      {"?ns=shop&db=main&user=ann", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    std::string id = OpenFront(c.query);
    ASSERT_FALSE(id.empty()) << c.query;
    auto calls = Calls();
    ASSERT_FALSE(calls.empty());
    // The session's connection is the newest one only while nothing else has dialled the front, so
    // Calls() follows directly after the open.
    const auto& mine = calls.back();
    auto has = [&](std::string_view m) {
      return std::find(mine.begin(), mine.end(), m) != mine.end();
    };
    EXPECT_EQ(has("signin"), c.signin) << c.query;
    EXPECT_EQ(has("use"), c.use) << c.query;
    // Without a database selected, the database's catalog cannot be read.
    auto tables = Do("GET", "/api/dbclient/sessions/" + id + "/objects", "");
    // Checked in both directions: the listing must succeed with a selection and must fail without
    // one, whether or not the session signed in.
    EXPECT_EQ(tables.code == 200, c.use) << c.query << " " << tables.body;
  }
}

TEST_F(SurrealServiceTest, ThePasswordAppearsNowhere) {
  // Created before the first request so that log lines from the refused and failed opens are
  // captured as well.
  vl::testing::LogCapture logs;
  // Differs from kPass, so that a failure shows whether the refused or the accepted password
  // leaked.
  constexpr std::string_view kWrong = "Wrong-pw-77";
  auto refused = OpenRaw(Front::Get().ws("?ns=a&db=b&user=ann&pass=" + std::string(kWrong)));
  EXPECT_NE(refused.code, 200);
  // The reason must still be reported; hiding the password by dropping the whole message would not
  // pass.
  EXPECT_NE(refused.error().find("authentication"), std::string::npos) << refused.body;
  // A closed port: the message names the address, never the query string.
  auto unreachable = OpenRaw("ws://127.0.0.1:1/rpc?ns=a&db=b&user=ann&pass=" + std::string(kWrong));
  EXPECT_NE(unreachable.code, 200);
  std::string id = OpenFront();
  auto list = Do("GET", "/api/dbclient/sessions", "");
  // Covers a sign-in refused by the server, a connection that was never made, and the listing of a
  // session opened with the accepted password.
  for (const auto* text : {&refused.body, &unreachable.body, &list.body}) {
    EXPECT_EQ(text->find(kWrong), std::string::npos) << *text;
    EXPECT_EQ(text->find(kPass), std::string::npos) << *text;
  }
  auto audit = ReadFile(dir_.File("audit.log"));
  // A log that cannot be read fails the test here instead of counting as one without a match.
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->find(kWrong), std::string::npos) << *audit;
  EXPECT_EQ(audit->find(kPass), std::string::npos) << *audit;
  EXPECT_EQ(logs.Text().find(kWrong), std::string::npos);
  EXPECT_EQ(logs.Text().find(kPass), std::string::npos);
}

TEST_F(SurrealServiceTest, StatementResultsBecomeRows) {
  std::string id = OpenFront();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Query(id, "CREATE a:1 SET x = 1; CREATE b:1 SET y = 'two';").code, 200);

  // Rows of all statements are joined in statement order: one from a, then one from b. The columns
  // are the union of both, and are sorted first because their order is not part of the check.
  auto both = Query(id, "SELECT * FROM a; SELECT * FROM b");
  ASSERT_EQ(both.code, 200) << both.body;
  ASSERT_EQ(both.rows().size(), 2u);
  auto cols = both.columns();
  std::sort(cols.begin(), cols.end());
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "x", "y"}));
  EXPECT_EQ(both.rows()[0].as_object().at("x").as_int64(), 1);
  EXPECT_EQ(both.rows()[1].as_object().at("y").as_string(), "two");

  // One failing statement fails the whole script. The row already selected from a is not returned,
  // and the error carries the thrown text.
  auto failing = Query(id, "SELECT * FROM a; THROW 'boom'");
  EXPECT_NE(failing.code, 200);
  EXPECT_EQ(failing.error(), "surrealdb query failed: An error occurred: boom") << failing.body;
  EXPECT_FALSE(failing.obj.contains("rows"));

  // A value that is not an object has no field names, so it becomes one row with a single column
  // named result.
  auto scalar = Query(id, "RETURN 42");
  ASSERT_EQ(scalar.code, 200) << scalar.body;
  ASSERT_EQ(scalar.rows().size(), 1u);
  EXPECT_EQ(scalar.rows()[0].as_object().at("result").as_int64(), 42);

  // DEFINE adds no row, and an array gives one row per element: 1 goes under result, while the
  // object keeps its own field a. That makes two rows.
  auto mixed = Query(id, "DEFINE TABLE nothing; RETURN [1, {a: 'x'}]");
  ASSERT_EQ(mixed.code, 200) << mixed.body;
  ASSERT_EQ(mixed.rows().size(), 2u);
  EXPECT_EQ(mixed.rows()[0].as_object().at("result").as_int64(), 1);
  EXPECT_EQ(mixed.rows()[1].as_object().at("a").as_string(), "x");
}

TEST_F(SurrealServiceTest, RowLimitTruncatesAndStopsLaterStatements) {
  std::string id = OpenFront();
  // The range includes its end, so this makes 6000 records, 1000 more than one query returns.
  ASSERT_EQ(Query(id, "FOR $i IN 1..=6000 { CREATE many SET i = $i };").code, 200);
  auto many = Query(id, "SELECT * FROM many; RETURN 'after'");
  ASSERT_EQ(many.code, 200) << many.body.substr(0, 300);
  EXPECT_EQ(many.rows().size(), 5000u);
  EXPECT_TRUE(many.obj.at("truncated").as_bool());
  // The row of the second statement would carry the key result. Its absence shows that a full
  // result takes nothing from later statements.
  for (const auto& r : many.rows()) ASSERT_FALSE(r.as_object().contains("result"));
  // A failing statement after the full one is still reported.
  auto failing = Query(id, "SELECT * FROM many; THROW 'late'");
  EXPECT_EQ(failing.error(), "surrealdb query failed: An error occurred: late");

  // A missing limit and a limit of 0 both give the default of 100. A limit of 3000 is used as
  // given, and 9000 is cut to 5000, although the table holds 6000.
  struct Case {
    std::string limit;
    size_t rows;
  } previews[] = {{"", 100}, {"&limit=0", 100}, {"&limit=3000", 3000}, {"&limit=9000", 5000}};
  for (const auto& c : previews) {
    auto p = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=many" + c.limit, "");
    ASSERT_EQ(p.code, 200) << c.limit << p.body.substr(0, 200);
    EXPECT_EQ(p.rows().size(), c.rows) << c.limit;
  }
  auto count = Meta(id, "rowcount", "many");
  ASSERT_EQ(count.code, 200) << count.body;
  // Counting is not subject to the row cap, so the full 6000 comes back.
  EXPECT_EQ(count.obj.at("rows").as_int64(), 6000);
}

TEST_F(SurrealServiceTest, AnAnswerOverTheLimitFailsAndTheSessionGoesOn) {
  std::string id = OpenFront();
  // 65 strings of 1048000 bytes make 68120000 bytes, just over 64 MiB (67108864). With 64 strings
  // the text alone would be 67072000 and still fit.
  auto big = Query(id, "RETURN array::repeat(string::repeat('x', 1048000), 65)");
  EXPECT_NE(big.code, 200);
  EXPECT_EQ(big.error(), "the surrealdb answer is larger than 64 MiB; add a LIMIT");
  // The refused answer must not leave the session unusable or its data in the way: the same
  // session has to answer the next statement with its own result.
  auto after = Query(id, "RETURN 7");
  ASSERT_EQ(after.code, 200) << after.body;
  EXPECT_EQ(after.rows()[0].as_object().at("result").as_int64(), 7);
}

TEST_F(SurrealServiceTest, CatalogFromInfoFor) {
  std::string id = OpenFront();
  // Sets up the cases checked below: person and pet with declared fields and indexes, empty with
  // neither fields nor records, loose with records but no declared fields, and a name that needs
  // quoting. After C++ and SurrealQL escaping that last name holds one backtick and one backslash.
  ASSERT_EQ(Query(id,
                  "DEFINE TABLE person SCHEMAFULL;"
                  "DEFINE FIELD name ON person TYPE option<string>;"
                  "DEFINE FIELD age ON person TYPE int;"
                  "DEFINE FIELD email ON person TYPE string ASSERT $value != '';"
                  "DEFINE INDEX by_email ON person FIELDS email UNIQUE;"
                  "DEFINE INDEX by_pair ON person COLUMNS name, age;"
                  "DEFINE TABLE pet SCHEMAFULL;"
                  "DEFINE FIELD name ON pet TYPE string;"
                  "DEFINE FIELD kind ON pet TYPE string;"
                  "DEFINE INDEX by_kind ON pet FIELDS kind;"
                  "DEFINE TABLE empty;"
                  "CREATE loose:1 SET v = NULL, n = 1; CREATE loose:2 SET v = 'x', n = 2, w = true;"
                  "CREATE `we\\`ird\\\\name`:1 SET q = 1;")
                .code,
            200);

  auto objects = Do("GET", "/api/dbclient/sessions/" + id + "/objects", "");
  ASSERT_EQ(objects.code, 200) << objects.body;
  std::vector<std::string> names;
  for (const auto& o : objects.obj.at("objects").as_array()) {
    names.emplace_back(o.as_object().at("name").as_string());
    EXPECT_EQ(o.as_object().at("kind").as_string(), "table");
    // The listing gives no counts: -1 stands even for tables that hold records. The rowcount
    // request below returns the real number.
    EXPECT_EQ(o.as_object().at("rows").as_int64(), -1);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "loose", "person", "pet", "we`ird\\name"}));

  auto cols = Meta(id, "columns", "person");
  ASSERT_EQ(cols.code, 200) << cols.body;
  // Columns are expected by name, not in order of definition. Declared as option<string>, name is
  // reported as none | string and is the only nullable one. The ASSERT on email changes neither
  // its type nor its nullability.
  struct Want {
    std::string name, type;
    bool nullable;
  } want[] = {{"age", "int", false}, {"email", "string", false}, {"name", "none | string", true}};
  const auto& got = cols.obj.at("columns").as_array();
  ASSERT_EQ(got.size(), std::size(want)) << cols.body;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& c = got[i].as_object();
    EXPECT_EQ(c.at("name").as_string(), want[i].name);
    EXPECT_EQ(c.at("type").as_string(), want[i].type) << want[i].name;
    EXPECT_EQ(c.at("nullable").as_bool(), want[i].nullable) << want[i].name;
  }

  // No fields are declared on loose, so its columns come from the two records: id, n, v and w.
  auto sampled = Meta(id, "columns", "loose");
  ASSERT_EQ(sampled.code, 200) << sampled.body;
  std::map<std::string, json::Object> byName;
  for (const auto& c : sampled.obj.at("columns").as_array()) {
    byName[std::string(c.as_object().at("name").as_string())] = c.as_object();
  }
  ASSERT_EQ(byName.size(), 4u) << sampled.body;
  // One record holds NULL in v and the other a string, hence mixed. Nullable here means that the
  // field is absent from some record: v is present in both and so is not nullable, while w is
  // missing from loose:1 and so is.
  EXPECT_EQ(byName["v"].at("type").as_string(), "mixed");
  EXPECT_FALSE(byName["v"].at("nullable").as_bool());
  EXPECT_EQ(byName["n"].at("type").as_string(), "int");
  EXPECT_TRUE(byName["w"].at("nullable").as_bool());
  EXPECT_TRUE(byName["id"].at("primaryKey").as_bool()) << sampled.body;

  // FIELDS and COLUMNS in the definitions lead to the same answer. Indexes come by name, while the
  // columns inside one keep their defined order, as name before age shows.
  auto idx = Meta(id, "indexes", "person");
  ASSERT_EQ(idx.code, 200) << idx.body;
  const auto& ixs = idx.obj.at("indexes").as_array();
  ASSERT_EQ(ixs.size(), 2u) << idx.body;
  EXPECT_EQ(ixs[0].as_object().at("name").as_string(), "by_email");
  EXPECT_EQ(json::Write(ixs[0].as_object().at("columns")), R"(["email"])");
  EXPECT_TRUE(ixs[0].as_object().at("unique").as_bool());
  EXPECT_EQ(ixs[1].as_object().at("name").as_string(), "by_pair");
  EXPECT_EQ(json::Write(ixs[1].as_object().at("columns")), R"(["name","age"])");
  EXPECT_FALSE(ixs[1].as_object().at("unique").as_bool());

  // The name is sent unescaped, so quoting it for the query is left to the service.
  auto odd = Meta(id, "rowcount", "we`ird\\name");
  ASSERT_EQ(odd.code, 200) << odd.body;
  EXPECT_EQ(odd.obj.at("rows").as_int64(), 1);
  auto empty = Meta(id, "rowcount", "empty");
  ASSERT_EQ(empty.code, 200) << empty.body;
  EXPECT_EQ(empty.obj.at("rows").as_int64(), 0);
  // With no declared fields and no records there is nothing to derive columns from, and the answer
  // is the same as for an unknown table. The row count above still works.
  auto none = Meta(id, "columns", "empty");
  EXPECT_EQ(none.error(), "no such table or view: \"empty\"") << none.body;

  auto ddl = Meta(id, "ddl", "pet");
  ASSERT_EQ(ddl.code, 200) << ddl.body;
  std::string text(ddl.obj.at("ddl").as_string());
  auto lines = Split(text, "\n");
  // One line each for the table, its two fields and its index. The fields come by name, so kind
  // precedes name although it was defined after it.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_TRUE(lines[0].starts_with("DEFINE TABLE pet ")) << text;
  EXPECT_TRUE(lines[1].starts_with("DEFINE FIELD kind ON pet ")) << text;
  EXPECT_TRUE(lines[2].starts_with("DEFINE FIELD name ON pet ")) << text;
  EXPECT_TRUE(lines[3].starts_with("DEFINE INDEX by_kind ON pet FIELDS kind")) << text;
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with(";")) << text;
  auto missing = Meta(id, "ddl", "ghost");
  EXPECT_EQ(missing.error(), "no such table or view: \"ghost\"");
}

// wss: the certificate is checked against the trust store and the host name.
TEST(SurrealTlsTest, WssVerifiesTheServer) {
  // Declared before the service, so it is destroyed after it: the front's key and certificate stay
  // in place while it runs.
  vl::testing::TempDir dir("vl-surreal-tls");
  ProcessSpec gen;
  // Makes a self-signed certificate, valid for one day, whose only alternative name is the address
  // 127.0.0.1. The command is a single string, so it needs the shell to split it.
  gen.argv = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj "
      "/CN=velmora-test -addext subjectAltName=IP:127.0.0.1 -days 1"};
  gen.shell = true;
  gen.dir = dir.path();
  auto made = RunProcess(gen);
  ASSERT_TRUE(made && made->Success()) << (made ? made->err : made.error().message());
  const char* src = std::getenv("VL_SOURCE_DIR");
  std::string module = std::string(src ? src : "../../..") + "/tests/services/surreal_front.mjs";
  // The extra argument gives the front the folder with key.pem and cert.pem.
  auto svc = vl::testing::ServiceScript::Start("node_service.sh", "vl-surreal-tls",
                                               "surreal tls front", {module, "tls:" + dir.path()});
  ASSERT_TRUE(svc) << svc.error().message();
  std::string port(TrimSpace((*svc)->output()));

  // Without ca_file the self-signed certificate has no trusted issuer. Looking for the handshake
  // in the message tells this apart from a front that cannot be reached.
  auto untrusted = adapter::SurrealRPC::Open("wss://127.0.0.1:" + port + "/rpc");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("TLS handshake"), std::string::npos)
      << untrusted.error().message();
  adapter::SurrealRPCOptions opt;
  // Being self-signed, the certificate serves as its own authority. From here on trust is settled,
  // and only the host name can make the connection fail.
  opt.ca_file = dir.File("cert.pem");
  // The certificate names 127.0.0.1 only.
  EXPECT_FALSE(adapter::SurrealRPC::Open("wss://localhost:" + port + "/rpc", opt));
  for (int round = 0; round < 2; ++round) {  // a closed session leaves the server serving
    auto trusted = adapter::SurrealRPC::Open("wss://127.0.0.1:" + port + "/rpc", opt);
    ASSERT_TRUE(trusted) << round << ": " << trusted.error().message();
    auto r = (*trusted)->Call(Context::Background(), "query", json::Array{json::Value("RETURN 5")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(json::Write(*r).find("\"result\":5"), std::string::npos) << json::Write(*r);
    (*trusted)->Close();
  }
}

TEST(SurrealAdapterTest, NotConnectedThenClosed) {
  // This test has no fixture to check the front, so it must do so itself before connecting.
  ASSERT_NE(Front::Get().port(), 0);
  adapter::SurrealDBAdapter a;
  const Context bg = Context::Background();
  EXPECT_EQ(a.Execute(bg, "RETURN 1").error().message(), "not connected");
  EXPECT_EQ(a.Ping(bg).error().message(), "not connected");
  // Closing before any connection succeeds and does not use the adapter up: the Connect that
  // follows must still work.
  EXPECT_TRUE(a.Close());
  ASSERT_TRUE(a.Connect(bg, Front::Get().ws("?ns=a&db=b")));
  EXPECT_TRUE(a.Ping(bg));
  EXPECT_TRUE(a.Close());
  // After a real connection was closed the message differs from the one before connecting, so a
  // caller can tell the two states apart. A second Close is accepted as well.
  EXPECT_EQ(a.Execute(bg, "RETURN 1").error().message(), "client is closed");
  EXPECT_TRUE(a.Close());
}

TEST(SurrealAdapterTest, CancelledCallEndsPromptly) {
  ASSERT_NE(Front::Get().port(), 0);
  adapter::SurrealDBAdapter a;
  // Connects without a deadline, so the 200 ms below cover only the statement and not the
  // dialling.
  ASSERT_TRUE(a.Connect(Context::Background(), Front::Get().ws("")));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // Sleeps on the server far longer than the caller waits.
  auto r = a.Execute(ctx, "SLEEP 30s");
  ASSERT_FALSE(r);
  // Compared as an error kind rather than by its text: the caller must be able to recognise its
  // own deadline and not just see a failed query.
  EXPECT_TRUE(r.error().Is(Context::DeadlineExceeded())) << r.error().message();
}

}  // namespace
}  // namespace vl::dbclient::webui
