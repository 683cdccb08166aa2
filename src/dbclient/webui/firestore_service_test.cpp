// Firestore through the client service on a real HTTP server, against the loopback fake of the
// REST API (tests/services/firestore_fake.mjs) reached as the emulator is.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/gcp_auth.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

using testing::Answer;

// The project id recurs in Seed's URL, in the expected NOT_FOUND text and in the logged paths, so
// a change here must be made in those places too.
constexpr const char* kDSN = "firestore://fixture-project";

// Each test has its own fake process, so documents seeded in one are not there in the next. Seed
// and FakeLog talk to the fake directly over HTTP, while the commands under test go through the
// service, which finds the same fake by way of the environment variable.
class FirestoreServiceTest : public testing::ServiceFixture {
 protected:
  FirestoreServiceTest() : ServiceFixture("firestore") {}

  void SetUp() override {
    auto s =
        vl::testing::ServiceScript::Start("firestore_fake.sh", "vl-firestore", "firestore fake");
    ASSERT_TRUE(s) << s.error().message();
    fake_ = std::move(*s);
    int port = 0;
    // The script's output begins with the port it listens on. Without a readable number the fatal
    // assertion ends SetUp, and gtest then skips the test body.
    ASSERT_EQ(std::sscanf(fake_->output().c_str(), "%d", &port), 1) << fake_->output();
    fake_url_ = "http://127.0.0.1:" + std::to_string(port);
    // Set before the base SetUp, so the variable is in place for whatever that starts. The value
    // is host and port with no scheme, unlike fake_url_. The port is known only at run time, hence
    // the optional.
    emulator_.emplace("FIRESTORE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(port));
    ServiceFixture::SetUp();
  }
  // A document written straight into the fake with typed fields (REST form).
  void Seed(const std::string& collection, const std::string& fields) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    // The POST names a collection but no document id, so the fake has to choose one.
    req.url =
        fake_url_ + "/v1/projects/fixture-project/databases/(default)/documents/" + collection;
    // The argument is spliced in as it stands, so it must already be a JSON object of typed values
    // such as {"i": {"integerValue": "3"}}.
    req.body = "{\"fields\": " + fields + "}";
    req.no_proxy = true;
    auto resp = http::Do(req);
    // A fatal assertion in a helper returns from the helper only; the calling test goes on without
    // the document.
    ASSERT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().message());
  }
  // The fake's requests since the last call, "METHOD PATH AUTH" each.
  std::vector<std::string> FakeLog() {
    auto resp = http::Get(vl::Context::SystemReach(), fake_url_ + "/log");
    // Not an ASSERT, because gtest's fatal assertions need a function that returns void. A failed
    // read counts as an empty log.
    EXPECT_TRUE(resp);
    std::vector<std::string> lines;
    for (auto& l : Split(resp ? resp->body : "", "\n")) {
      if (!l.empty()) lines.push_back(l);
    }
    // The fake returns its whole log every time, so the lines already handed out are skipped: with
    // 3 seen and 5 returned, the last 2 are fresh. The min keeps the iterator in range when the
    // log is shorter than seen_, as after a failed read, which also sets seen_ back to 0.
    std::vector<std::string> fresh(lines.begin() + std::min(seen_, lines.size()), lines.end());
    seen_ = lines.size();
    return fresh;
  }

  std::unique_ptr<vl::testing::ServiceScript> fake_;
  std::string fake_url_;
  std::optional<vl::testing::ScopedEnv> emulator_;
  size_t seen_ = 0;
};

// The commands build on one another: the document added first is fetched, listed beside a seeded
// one and then deleted, so their order matters.
TEST_F(FirestoreServiceTest, CollectionCommands) {
  std::string id = Open(kDSN);
  ASSERT_FALSE(id.empty());

  // The trailing comment here and the leading one on the get below are sent as part of the command
  // and must not end up in the payload or the id.
  auto add = Query(id, "users.add {\"name\": \"Ann\", \"age\": 41, \"tags\": [\"a\"]} // new");
  ASSERT_EQ(add.code, 200) << add.body;
  std::string msg(add.obj.at("message").as_string());
  ASSERT_TRUE(msg.starts_with("Added document with ID: ")) << msg;
  // The new id is known only from this message, so it is cut off behind the fixed prefix and
  // reused in the get and the delete.
  std::string doc = msg.substr(std::string("Added document with ID: ").size());
  ASSERT_FALSE(doc.empty());

  auto get = Query(id, "/* one */ users.get " + doc + "  ");
  ASSERT_EQ(get.code, 200) << get.body;
  ASSERT_EQ(get.rows().size(), 1u);
  // Compared as text, so key order counts: the keys are expected in sorted order, not in the order
  // the add wrote them.
  EXPECT_EQ(json::Write(get.rows()[0]),
            R"({"_id":")" + doc + R"(","age":41,"name":"Ann","tags":["a"]})");

  // A document's own "_id" field gives way to the document id.
  Seed("users", R"({"_id": {"stringValue": "mine"}, "n": {"integerValue": "9007199254740993"}})");
  auto all = Query(id, "users.find");
  ASSERT_EQ(all.code, 200) << all.body;
  ASSERT_EQ(all.rows().size(), 2u);
  for (const auto& row : all.rows()) {
    // Holds for both rows: Ann's has a generated id, and the seeded one must show its document id
    // instead of its own field "mine".
    EXPECT_NE(row.at("_id").as_string(), "mine");
    if (row.as_object().contains("n")) {
      // Integers the service holds stay exact (as text beyond 2^53).
      EXPECT_EQ(row.at("n").as_string(), "9007199254740993");
    }
  }
  EXPECT_EQ(json::Write(all.obj.at("columns")).front(), '[');
  EXPECT_EQ(all.obj.at("columns").as_array()[0].as_string(), "_id");

  // The word after the action is no filter: both documents still come back.
  auto list = Query(id, "users.list whatever");
  ASSERT_EQ(list.code, 200) << list.body;
  EXPECT_EQ(list.rows().size(), 2u);

  auto del = Query(id, "users.delete  " + doc);
  ASSERT_EQ(del.code, 200) << del.body;
  EXPECT_EQ(del.obj.at("message").as_string(), "Deleted document with ID: " + doc);
  auto gone = Query(id, "users.get " + doc);
  EXPECT_NE(gone.code, 200);
  EXPECT_EQ(gone.error(),
            "firestore: NOT_FOUND: Document \"projects/fixture-project/databases/"
            "(default)/documents/users/" +
                doc + "\" not found. (HTTP 404)");

  // Subcollections, and segments that need escaping, reach the service as one segment each.
  auto sub = Query(id, "users/u 1/or?ders#.add {\"total\": 5}");
  EXPECT_NE(sub.code, 200);  // the space ends the command's head
  // Three segments, collection, document and collection, make a valid path. The parent document
  // "u?1" is never created here, and the add is still expected to work.
  auto nested = Query(id, "users/u?1/orders.add {\"total\": 5}");
  ASSERT_EQ(nested.code, 200) << nested.body;
  auto in_sub = Query(id, "users/u?1/orders.find");
  ASSERT_EQ(in_sub.code, 200) << in_sub.body;
  ASSERT_EQ(in_sub.rows().size(), 1u);
  EXPECT_EQ(in_sub.rows()[0].at("total").as_int64(), 5);
  // No such document exists, so the call fails, but the request still has to reach the fake for
  // the log check below.
  auto odd = Query(id, "a%2Fb#c.get x?y#z");
  EXPECT_NE(odd.code, 200);
  // The first read of the log in this test, so it holds all requests since the start.
  std::vector<std::string> log = FakeLog();
  bool escaped_sub = false, escaped_get = false;
  for (const auto& l : log) {
    // A find on a subcollection is a query posted to the parent document, so "orders" is not in
    // the path. The blank that ends the prefix marks the end of the logged path, which keeps a
    // longer path from matching.
    escaped_sub |= l.starts_with(
        "POST /v1/projects/fixture-project/databases/(default)/documents/"
        "users/u%3F1:runQuery ");
    // The percent sign in the typed name is itself encoded: "a%2Fb" goes out as "a%252Fb", so the
    // service sees a literal name and not a slash.
    escaped_get |= l.starts_with(
        "GET /v1/projects/fixture-project/databases/(default)/documents/"
        "a%252Fb%23c/x%3Fy%23z ");
  }
  EXPECT_TRUE(escaped_sub) << Join(log, "\n");
  EXPECT_TRUE(escaped_get) << Join(log, "\n");
}

TEST_F(FirestoreServiceTest, RefusalsBeforeAnyRequest) {
  std::string id = Open(kDSN);
  // Reads away what opening the session sent, so that the emptiness check after the loop covers
  // the refused commands alone.
  FakeLog();
  struct Case {
    // A collection path has an odd number of non-empty segments: "users/u1" has two and names a
    // document, while "users/" and "/users" contain an empty one. The payload errors give the path
    // to the bad value with a list index from 0, so the second entry of o.list is "o.list[1]".
    // Action names are case-sensitive.
    std::string cmd, error;
  } cases[] = {
      {".find", "invalid firestore collection path \"\""},
      {"users/.find", "invalid firestore collection path \"users/\""},
      {"users/u1.find", "invalid firestore collection path \"users/u1\""},
      {"users/u1.add {}", "invalid firestore collection path \"users/u1\""},
      {"/users.get x", "invalid firestore collection path \"/users\""},
      {"users.add {\"id\": 9007199254740993, \"ok\": 1}",
       "invalid json payload: field \"id\" is a whole number beyond 2^53, which would not be "
       "stored exactly"},
      {"users.add {\"o\": {\"list\": [1, -90071992547409930]}}",
       "invalid json payload: field \"o.list[1]\" is a whole number beyond 2^53, which would not "
       "be stored exactly"},
      {"users.add [1]", "invalid json payload: the payload is a JSON array, not an object"},
      {"users", "invalid firestore command syntax. Expected <collection>.<action>"},
      {"users.FIND", "unknown action: FIND"},
  };
  for (const auto& c : cases) {
    auto r = Query(id, c.cmd);
    EXPECT_NE(r.code, 200) << c.cmd;
    EXPECT_EQ(r.error(), c.error) << c.cmd;
  }
  // One check for all the cases. It needs a fake that leaves the reads of /log itself out of the
  // log.
  EXPECT_TRUE(FakeLog().empty());
  // 2^53 itself is still accepted; the refused value above is the next whole number.
  auto exact = Query(id, "users.add {\"id\": 9007199254740992}");
  ASSERT_EQ(exact.code, 200) << exact.body;
}

TEST_F(FirestoreServiceTest, FindTruncatesAtTheRowLimit) {
  for (int i = 0; i < 10; ++i)
    Seed("ten", R"({"i": {"integerValue": ")" + std::to_string(i) + "\"}}");
  for (int i = 0; i < 11; ++i)
    Seed("eleven", R"({"i": {"integerValue": ")" + std::to_string(i) + "\"}}");
  std::string id = Open(kDSN);
  // Drops the 21 seeding requests and those of the opening, which would otherwise be counted
  // below.
  FakeLog();
  // The third argument is the row limit. Ten documents at a limit of 10 are a complete answer,
  // eleven are not, and only the attempt to get an eleventh tells the two apart.
  auto ten = Query(id, "ten.find", 10);
  ASSERT_EQ(ten.code, 200) << ten.body;
  EXPECT_EQ(ten.rows().size(), 10u);
  EXPECT_FALSE(ten.obj.at("truncated").as_bool());
  auto eleven = Query(id, "eleven.find", 10);
  ASSERT_EQ(eleven.code, 200) << eleven.body;
  EXPECT_EQ(eleven.rows().size(), 10u);
  EXPECT_TRUE(eleven.obj.at("truncated").as_bool());
  // One query each, asking for one document past the limit.
  auto log = FakeLog();
  ASSERT_EQ(log.size(), 2u);
}

TEST_F(FirestoreServiceTest, ListingsColumnsCountsAndPreview) {
  Seed("people", R"({"name": {"stringValue": "Ann"}, "age": {"integerValue": "41"},
                     "tags": {"arrayValue": {"values": [{"stringValue": "x"}]}},
                     "_id": {"stringValue": "own"}})");
  Seed("people", R"({"name": {"stringValue": "Bob"}, "age": {"doubleValue": 22.5},
                     "nick": {"nullValue": null}, "raw": {"bytesValue": "AP8="}})");
  Seed("people", R"({"name": {"stringValue": "Cy"}, "age": {"integerValue": "7"},
                     "seen": {"timestampValue": "2024-01-02T03:04:05.5Z"}})");
  Seed("animals", R"({"kind": {"stringValue": "cat"}})");
  std::string id = Open(kDSN);

  auto objects = Do("GET", "/api/dbclient/sessions/" + id + "/objects");
  ASSERT_EQ(objects.code, 200) << objects.body;
  // "animals" was seeded last but comes first, so the listing is sorted by name. It gives -1 for
  // rows; the number comes from the rowcount request below.
  EXPECT_EQ(json::Write(objects.obj.at("objects")),
            R"([{"name":"animals","kind":"collection","rows":-1},)"
            R"({"name":"people","kind":"collection","rows":-1}])");

  auto cols = Meta(id, "columns", "people");
  ASSERT_EQ(cols.code, 200) << cols.body;
  std::vector<std::string> got;
  for (const auto& c : cols.obj.at("columns").as_array()) {
    // Renders each column as name, type, nullable and frequency, with 0 where the answer has no
    // frequency.
    got.push_back(Sprintf("%s %s %v %d", c.at("name").as_string(), c.at("type").as_string(),
                          c.at("nullable").as_bool(),
                          c.as_object().contains("frequency") ? c.at("frequency").as_int64() : 0));
  }
  // The document id leads, then the fields by falling frequency and by name among equals. A field
  // missing from some of the 3 documents is nullable, and age is mixed because it is an integer in
  // two and a double in one. The second "_id" is Ann's own field of that name.
  EXPECT_EQ(got, (std::vector<std::string>{"_id string false 0", "age mixed false 3",
                                           "name string false 3", "_id string true 1",
                                           "nick null true 1", "raw bytes true 1",
                                           "seen timestamp true 1", "tags array true 1"}));
  EXPECT_EQ(cols.obj.at("columns").as_array()[0].at("comment").as_string(), "document id");
  EXPECT_EQ(cols.obj.at("columns").as_array()[1].at("comment").as_string(),
            "present in 3 of 3 sampled documents");

  auto count = Meta(id, "rowcount", "people");
  ASSERT_EQ(count.code, 200) << count.body;
  EXPECT_EQ(count.obj.at("rows").as_int64(), 3);
  // A collection nobody has written to counts as 0 rows and is no error.
  auto none = Meta(id, "rowcount", "nobody");
  ASSERT_EQ(none.code, 200) << none.body;
  EXPECT_EQ(none.obj.at("rows").as_int64(), 0);

  auto p = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=people&limit=0");
  ASSERT_EQ(p.code, 200) << p.body;
  EXPECT_EQ(p.obj.at("message").as_string(), "3 documents (limit 100)");
  // Unlike users.find, the preview keeps a document's own "_id" field, under the name "field._id".
  // The document id comes first and the other columns follow by name.
  EXPECT_EQ(json::Write(p.obj.at("columns")),
            R"(["_id","age","field._id","name","nick","raw","seen","tags"])");
  // The checks inside the if run only when a row has the field, so the flag proves that one did.
  bool own = false;
  for (const auto& row : p.rows()) {
    if (row.as_object().contains("field._id")) {
      own = true;
      EXPECT_EQ(row.at("field._id").as_string(), "own");
      EXPECT_NE(row.at("_id").as_string(), "own");
    }
    if (row.at("name").as_string() == "Bob") {
      // The seeded base64 "AP8=" is the two bytes 00 and ff, shown as hex behind "\x".
      EXPECT_EQ(row.at("raw").as_string(), "\\x00ff");
    }
    if (row.at("name").as_string() == "Cy") {
      EXPECT_EQ(row.at("seen").as_string(), "2024-01-02T03:04:05.5Z");
    }
  }
  EXPECT_TRUE(own) << p.body;
  auto big = Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=nobody&limit=5000");
  ASSERT_EQ(big.code, 200) << big.body;
  // The requested 5000 is cut to 1000, just as the 0 above became 100.
  EXPECT_EQ(big.obj.at("message").as_string(), "0 documents (limit 1000)");
  EXPECT_EQ(json::Write(big.obj.at("columns")), R"(["_id"])");
  auto empty = Meta(id, "columns", "nobody");
  ASSERT_EQ(empty.code, 200) << empty.body;
  EXPECT_EQ(empty.obj.at("columns").as_array().size(), 1u);

  // Meta requests take a single collection id, so they refuse the slash that command paths allow.
  EXPECT_EQ(Meta(id, "columns", "__x__").error(),
            "invalid collection id \"__x__\": __*__ is reserved");
  EXPECT_EQ(Meta(id, "rowcount", "a/b").error(),
            "invalid collection id \"a/b\": must not contain a path separator");
}

TEST_F(FirestoreServiceTest, WorkspaceModeRefusesBeforeAnyRequest) {
  // A workspace's server: this host's own cloud credentials are closed to its connections.
  Serve([](Options& o) { o.HostCloudCredentials = false; });
  // Serve may have caused requests of its own; the log is read away so that only the refused
  // opening counts.
  FakeLog();
  auto r = OpenRaw(kDSN);
  EXPECT_NE(r.code, 200);
  EXPECT_EQ(r.error(), "this server's own cloud credentials are not available in workspace mode");
  // The refusal holds even though the emulator variable is set and the fake is there to answer.
  EXPECT_TRUE(FakeLog().empty());
}

}  // namespace
}  // namespace vl::dbclient::webui
