// MongoDB through the client service on a real HTTP server, against the loopback fake.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"
#include "mongo_fake.h"

namespace vl::dbclient::webui {
namespace {

using testing::Answer;

// The fake is a member, so each test starts with an empty database on a fake of its own.
class MongoServiceTest : public testing::ServiceFixture {
 protected:
  MongoServiceTest() : ServiceFixture("mongo") {}

  vl::testing::MongoFake fake_;
};

TEST_F(MongoServiceTest, QueriesLimitsAndGuards) {
  fake_.Insert("shop", "users", R"({"name": "Ann", "age": 41})");
  fake_.Insert("shop", "users", R"({"name": "Bob", "age": 22})");
  // A thousand more than the 5000 row limit used below, so the find has to be cut.
  for (int i = 0; i < 6000; ++i) fake_.Insert("shop", "many", "{\"i\": " + std::to_string(i) + "}");
  std::string id = Open(fake_.URI("shop"));
  ASSERT_FALSE(id.empty());

  // Shell notation: unquoted keys, a closing semicolon and a comment all have to be accepted. The
  // filter keeps Ann with 41 and drops Bob with 22.
  auto find = Query(id, "db.users.find({age: {$gt: 30}}, {name: 1}); // x");
  ASSERT_EQ(find.code, 200) << find.body;
  ASSERT_EQ(find.obj.at("rows").as_array().size(), 1u);
  EXPECT_EQ(find.obj.at("rows").as_array()[0].as_object().at("name").as_string(), "Ann");

  auto many = Query(id, "db.many.find()", 5000);
  ASSERT_EQ(many.code, 200) << many.body;
  EXPECT_EQ(many.obj.at("rows").as_array().size(), 5000u);
  EXPECT_TRUE(many.obj.at("truncated").as_bool());
  EXPECT_EQ(many.obj.at("message").as_string(), "5000 document(s) (stopped at the 5000 row limit)");

  // A bare document is run as a database command, and its reply becomes a single row.
  auto ping = Query(id, "{ping: 1}");
  ASSERT_EQ(ping.code, 200) << ping.body;
  ASSERT_EQ(ping.obj.at("rows").as_array().size(), 1u);
  EXPECT_TRUE(ping.obj.at("rows").as_array()[0].as_object().contains("ok"));

  // Each statement must be refused with exactly this text. The element number in the insertMany
  // error counts from 1, so the 2 behind {a: 1} is element 2.
  struct Case {
    std::string q, want;
  } guards[] = {
      {"db.users.updateOne({a: 1}, {b: 2})",
       "update documents use operators such as $set: \"b\" is a plain field, so this would "
       "replace the whole document - use replaceOne if that is what you mean"},
      {"db.users.deleteMany({ })",
       "deleteMany needs a filter; pass {} explicitly to match every document"},
      {"db.users.deleteMany()", "deleteMany takes 1 argument(s), got 0"},
      {"db.users.insertMany([{a: 1}, 2])", "element 2 is not a document: the value is of type int"},
      {"db.users.find({}).limit(5)",
       "unsupported method \"limit\": supported are find, findOne, aggregate, distinct, "
       "insertOne, insertMany, updateOne, updateMany, replaceOne, deleteOne, deleteMany, drop, "
       "countDocuments and estimatedDocumentCount"},
  };
  for (const auto& g : guards) {
    auto r = Query(id, g.q);
    EXPECT_NE(r.code, 200) << g.q;
    EXPECT_EQ(r.error(), g.want) << g.q;
  }
}

TEST_F(MongoServiceTest, ExactlyTheLimitIsNotTruncated) {
  for (int i = 0; i < 5000; ++i) fake_.Insert("shop", "many", "{\"i\": " + std::to_string(i) + "}");
  std::string id = Open(fake_.URI("shop"));
  auto r = Query(id, "db.many.find()");
  // The body is cut to 200 characters so that a failure does not print thousands of documents.
  ASSERT_EQ(r.code, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.obj.at("rows").as_array().size(), 5000u);
  EXPECT_FALSE(r.obj.at("truncated").as_bool());
  // The counterpart to the 6000 documents above: with exactly 5000 the message has no remark about
  // the limit.
  EXPECT_EQ(r.obj.at("message").as_string(), "5000 document(s)");
}

TEST_F(MongoServiceTest, ThePasswordAppearsNowhere) {
  constexpr std::string_view kPassword = "Fixture-pw-81";
  // Capturing starts before the connection attempt, so that log lines written during it are
  // searched too.
  vl::testing::LogCapture logs;
  std::string dsn = "mongodb://ann:" + std::string(kPassword) +
                    "@127.0.0.1:" + std::to_string(fake_.port()) + "/shop";
  // The fake checks no credentials it does not know, so authentication fails.
  auto open = Do("POST", "/api/dbclient/sessions",
                 json::Write(json::Object{{"type", "mongo"}, {"dsn", dsn}}));
  EXPECT_NE(open.code, 200);
  auto list = Do("GET", "/api/dbclient/sessions", "");
  // Both the error answer and the session list could echo the DSN, so both are searched.
  for (const auto* text : {&open.body, &list.body}) {
    EXPECT_EQ(text->find(kPassword), std::string::npos) << *text;
  }
  auto audit = ReadFile(dir_.File("audit.log"));
  ASSERT_TRUE(audit);
  // The attempt must have been recorded; otherwise the missing password on the next line would
  // prove nothing about the audit log.
  EXPECT_NE(audit->find("\"connect\""), std::string::npos) << *audit;
  EXPECT_EQ(audit->find(kPassword), std::string::npos) << *audit;
  EXPECT_EQ(logs.Text().find(kPassword), std::string::npos) << logs.Text();
}

}  // namespace
}  // namespace vl::dbclient::webui
