#include "dbclient/adapter/mongo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/json/json.h"
#include "dbclient/adapter/registry.h"
#include "mongo_fake.h"

namespace vl::dbclient::adapter {
namespace {

using vl::testing::MongoFake;

class MongoAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = a_.Connect(ctx_, fake_.URI("shop"));
    ASSERT_TRUE(r) << r.error().message();
  }

  Result<QueryResult> Exec(std::string_view q, int limit = 0) {
    QueryContext c = limit > 0 ? WithRowLimit(ctx_, limit) : QueryContext(ctx_);
    return a_.Execute(c, q);
  }

  std::string ExecError(std::string_view q) {
    auto r = Exec(q);
    return r ? "no error" : r.error().message();
  }

  vl::Context ctx_ = vl::Context::Background();
  MongoFake fake_;
  MongoAdapter a_;
};

// A pattern with quotes and backslashes still gives JSON that reads back as the pattern.
TEST(MongoValue, RegexTextIsJSON) {
  bson_t* doc = bson_new();
  BSON_APPEND_REGEX(doc, "re", "a\\d\"b", "i");
  Row row = mongoDocToRow(doc, nullptr);
  bson_destroy(doc);
  ASSERT_EQ(row["re"].kind(), Value::Kind::kText);
  auto parsed = json::Parse(row["re"].as_text());
  ASSERT_TRUE(parsed) << row["re"].as_text();
  EXPECT_EQ(json::GetString(*parsed, "pattern"), "a\\d\"b");
  EXPECT_EQ(json::GetString(*parsed, "options"), "i");
}

TEST(MongoAdapter, RegisteredAsMongo) {
  auto a = Get("mongo");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Name(), "mongo");
  auto r = (*a)->Databases(vl::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not connected");
}

// The driver keeps no counters in shared memory: a process that ends without the driver's
// clean-up would leave its file in /dev/shm behind.
TEST(MongoAdapter, LeavesNoSharedMemoryFile) {
  MongoAdapter a;
  ASSERT_TRUE(a.Connect(vl::Context::Background(), "mongodb://127.0.0.1:1/shop"));
  const std::string counters = "/dev/shm/mongoc-" + std::to_string(::getpid());
  EXPECT_NE(::access(counters.c_str(), F_OK), 0) << counters;
}

TEST(MongoAdapter, CurrentDatabaseComesFromThePath) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"mongodb://127.0.0.1:1", "admin"},
      {"mongodb://127.0.0.1:1/", "admin"},
      {"mongodb://127.0.0.1:1/shop?appname=x", "shop"},
      {"mongodb://127.0.0.1:1/sh%6Fp", "shop"},
  };
  for (const auto& c : cases) {
    MongoAdapter a;
    auto r = a.Connect(vl::Context::Background(), c.uri);
    ASSERT_TRUE(r) << c.uri << ": " << r.error().message();
    EXPECT_EQ(a.CurrentDatabase(), c.want) << c.uri;
  }
}

TEST(MongoAdapter, ConnectionErrorsCarryNoPassword) {
  MongoAdapter a;
  // The client library echoes option values; the password must not come out that way.
  for (const char* uri :
       {"mongodb://ann:s3cr3tpw@127.0.0.1/shop?tls=s3cr3tpw",
        "mongodb://ann:s3cr3tpw@127.0.0.1:bad/shop", "http://ann:s3cr3tpw@127.0.0.1/shop"}) {
    auto r = a.Connect(vl::Context::Background(), uri);
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error().message().find("s3cr3tpw"), std::string::npos) << r.error().message();
  }
}

TEST_F(MongoAdapterTest, ListsDatabasesAndCollections) {
  fake_.Insert("shop", "orders", R"({"a": 1})");
  fake_.Create("shop", "empty");
  fake_.Insert("other", "x", R"({"a": 1})");
  auto dbs = a_.Databases(ctx_);
  ASSERT_TRUE(dbs) << dbs.error().message();
  EXPECT_EQ(*dbs, (std::vector<std::string>{"other", "shop"}));
  auto tables = a_.Tables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_EQ(*tables, (std::vector<std::string>{"empty", "orders"}));
  auto ping = a_.Ping(ctx_);
  EXPECT_TRUE(ping) << ping.error().message();
}

TEST_F(MongoAdapterTest, SamplesColumns) {
  for (int i = 0; i < 100; ++i) {
    std::string n = i == 7 ? "\"seven\"" : std::to_string(i);
    std::string extra = i < 40 ? R"(, "sometimes": true)" : "";
    fake_.Insert("shop", "people",
                 R"({"n": )" + n + R"(, "gone": null, "0first": 1, "sub": {"x": 1})" + extra + "}");
  }
  auto cols = a_.Columns(ctx_, "people");
  ASSERT_TRUE(cols) << cols.error().message();
  std::map<std::string, Column> by;
  std::vector<std::string> order;
  for (auto& c : *cols) {
    by[c.Name] = c;
    order.push_back(c.Name);
  }
  // Equal counts sort by name, so "0first" comes before "_id".
  EXPECT_EQ(order, (std::vector<std::string>{"0first", "_id", "gone", "n", "sub", "sometimes"}));
  EXPECT_EQ(by["n"].Type, "mixed");
  EXPECT_FALSE(by["n"].Nullable);
  EXPECT_EQ(by["gone"].Type, "null");
  EXPECT_TRUE(by["gone"].Nullable);
  EXPECT_EQ(by["sub"].Type, "object");
  EXPECT_EQ(by["sometimes"].Frequency, 40);
  EXPECT_TRUE(by["sometimes"].Nullable);
  EXPECT_EQ(by["sometimes"].Comment, "present in 40 of 100 sampled documents");
  EXPECT_EQ(by["_id"].Type, "objectId");
  EXPECT_TRUE(by["_id"].PrimaryKey);
  EXPECT_FALSE(by["_id"].Nullable);
}

TEST_F(MongoAdapterTest, EmptyCollectionHasAnIdAndAMissingOneNothing) {
  fake_.Create("shop", "empty");
  auto cols = a_.Columns(ctx_, "empty");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ((*cols)[0].Name, "_id");
  EXPECT_EQ((*cols)[0].Type, "objectId");
  EXPECT_TRUE((*cols)[0].PrimaryKey);
  EXPECT_FALSE((*cols)[0].Nullable);
  auto none = a_.Columns(ctx_, "missing");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(MongoSampler, ObservesTypesAndCounts) {
  docSampler s;
  s.Observe("a", "int");  // before any document: counts as the first
  s.Observe("a", "int");  // same document: counted once
  s.NextDocument();
  s.NextDocument();
  s.Observe("a", "");
  auto cols = s.Columns();
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].Frequency, 2);
  EXPECT_EQ(cols[0].Type, "int");
  EXPECT_TRUE(cols[0].Nullable);  // 2 of 3 documents
  EXPECT_EQ(cols[0].Comment, "present in 2 of 3 sampled documents");
}

TEST(MongoValues, TypeNamesAndTextForms) {
  EXPECT_EQ(bsonTypeName(BSON_TYPE_DECIMAL128), "decimal");
  EXPECT_EQ(bsonTypeName(BSON_TYPE_MINKEY), "minKey");
  EXPECT_EQ(bsonTypeName(static_cast<bson_type_t>(0x42)), "bson(0x42)");
  EXPECT_EQ(safeTypeString(Value()), "");
  EXPECT_EQ(safeTypeString(Value("text")), "text");
  EXPECT_EQ(safeTypeString(Value(int64_t{42})), "42");
  EXPECT_EQ(safeTypeString(Value(ValueList{Value("a"), Value(1.5)})), "[a 1.5]");
}

TEST(MongoValues, RowFormsOfBSONTypes) {
  bson_error_t err;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(R"({
    "_id": {"$oid": "64b000000000000000000001"},
    "d": {"$date": {"$numberLong": "1704153600000"}},
    "l": {"$numberLong": "9007199254740993"},
    "dec": {"$numberDecimal": "1.50"},
    "re": {"$regularExpression": {"pattern": "^a", "options": "i"}},
    "bin": {"$binary": {"base64": "AQI=", "subType": "00"}},
    "ts": {"$timestamp": {"t": 5, "i": 2}},
    "mk": {"$maxKey": 1},
    "arr": [1, {"x": "y"}],
    "n": null,
    "dup": 1, "dup": 2
  })"),
                                   -1, &err);
  ASSERT_NE(doc, nullptr) << err.message;
  std::vector<std::string> keys;
  Row row = mongoDocToRow(doc, &keys);
  bson_destroy(doc);
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "d", "l", "dec", "re", "bin", "ts", "mk", "arr",
                                            "n", "dup"}));
  EXPECT_EQ(row["_id"], Value("ObjectID(\"64b000000000000000000001\")"));
  EXPECT_EQ(row["d"], Value(int64_t{1704153600000}));
  EXPECT_EQ(row["l"], Value(int64_t{9007199254740993}));
  EXPECT_EQ(row["dec"], Value(TypedText{"decimal", "1.50"}));
  EXPECT_EQ(row["re"], Value("{\"pattern\": \"^a\", \"options\": \"i\"}"));
  EXPECT_EQ(row["bin"], Value(ValueMap{{"Subtype", Value(int64_t{0})}, {"Data", Value("AQI=")}}));
  EXPECT_EQ(row["ts"], Value(ValueMap{{"T", Value(uint32_t{5})}, {"I", Value(uint32_t{2})}}));
  EXPECT_EQ(row["mk"], Value(ValueMap{}));
  EXPECT_EQ(row["arr"], Value(ValueList{Value(int32_t{1}), Value(ValueMap{{"x", Value("y")}})}));
  EXPECT_TRUE(row["n"].is_null());
  EXPECT_EQ(row["dup"], Value(int32_t{2}));
}

TEST_F(MongoAdapterTest, ObjectsCountTheFirst200Collections) {
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%03d", i);
    fake_.Insert("shop", name, R"({"a": 1})");
  }
  for (const char* v : {"v1", "v2", "v3"}) fake_.Create("shop", v, "c000");
  auto objs = a_.Objects(ctx_);
  ASSERT_TRUE(objs) << objs.error().message();
  ASSERT_EQ(objs->size(), 253u);
  int counted = 0, views = 0;
  for (size_t i = 0; i < objs->size(); ++i) {
    const Object& o = (*objs)[i];
    if (o.Kind == "view") {
      ++views;
      EXPECT_EQ(o.Rows, -1) << o.Name;
      continue;
    }
    EXPECT_EQ(o.Kind, "collection");
    if (i < 200) {
      EXPECT_EQ(o.Rows, 1) << o.Name;
      ++counted;
    } else {
      EXPECT_EQ(o.Rows, -1) << o.Name;
    }
  }
  EXPECT_EQ(counted, 200);
  EXPECT_EQ(views, 3);
}

TEST_F(MongoAdapterTest, IndexesAndRowCount) {
  fake_.Insert("shop", "orders", R"({"a": 1, "b": 2})");
  fake_.Insert("shop", "orders", R"({"a": 2, "b": 2})");
  auto made = Exec(
      R"({createIndexes: 'orders', indexes: [{key: {a: 1, b: -1}, name: 'a_b', unique: true}]})");
  ASSERT_TRUE(made) << made.error().message();
  auto ix = a_.Indexes(ctx_, "orders");
  ASSERT_TRUE(ix) << ix.error().message();
  ASSERT_EQ(ix->size(), 2u);
  EXPECT_EQ((*ix)[0].Name, "_id_");
  EXPECT_TRUE((*ix)[0].Primary);
  EXPECT_EQ((*ix)[1].Columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*ix)[1].Unique);
  EXPECT_FALSE((*ix)[1].Primary);
  auto n = a_.RowCount(ctx_, "orders");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
}

TEST_F(MongoAdapterTest, PreviewLimitsAndColumnUnion) {
  fake_.Insert("shop", "p", R"({"_id": 1, "a": 1})");
  fake_.Insert("shop", "p", R"({"_id": 2, "b": 1})");
  fake_.Insert("shop", "p", R"({"_id": 3, "a": 2, "c": 1})");
  auto r = a_.Preview(ctx_, "p", 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Message, "3 documents (limit 100)");
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"_id", "a", "b", "c"}));
  EXPECT_FALSE(r->Truncated);
  auto big = a_.Preview(ctx_, "p", 5000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Message, "3 documents (limit 1000)");
  auto two = a_.Preview(ctx_, "p", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Rows.size(), 2u);
  auto bad = a_.Preview(ctx_, std::string("a\0b", 3), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid collection name \"a\\x00b\"");
  EXPECT_EQ(a_.Preview(ctx_, "", 1).error().message(), "collection name is empty");
}

TEST_F(MongoAdapterTest, UseDatabase) {
  int pings = fake_.Count("ping");
  EXPECT_TRUE(a_.UseDatabase(ctx_, "shop"));
  EXPECT_EQ(fake_.Count("ping"), pings);  // the current name sends nothing
  EXPECT_EQ(a_.UseDatabase(ctx_, "  ").error().message(), "database name is empty");
  ASSERT_TRUE(a_.UseDatabase(ctx_, "other"));
  EXPECT_EQ(fake_.Count("ping"), pings + 1);
  EXPECT_EQ(a_.CurrentDatabase(), "other");
  MongoAdapter fresh;
  EXPECT_EQ(fresh.UseDatabase(ctx_, "x").error().message(), "not connected");
}

TEST_F(MongoAdapterTest, ClosedClientIsNeverTouched) {
  ASSERT_TRUE(a_.Close());
  EXPECT_EQ(a_.Databases(ctx_).error().message(), "client is closed");
  EXPECT_EQ(ExecError("{ping: 1}"), "client is closed");
  EXPECT_EQ(a_.Preview(ctx_, "p", 1).error().message(), "client is closed");
  EXPECT_TRUE(a_.Close());
}

TEST_F(MongoAdapterTest, FindWithShellArgumentsAndComment) {
  fake_.Insert("shop", "users", R"({"name": "Ann", "age": 41, "city": "Oslo"})");
  fake_.Insert("shop", "users", R"({"name": "Bob", "age": 22, "city": "Rome"})");
  auto r = Exec("db.users.find({age: {$gt: 30}}, {name: 1}); // x");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"_id", "name"}));
  EXPECT_EQ(r->Rows[0]["name"], Value("Ann"));
  EXPECT_EQ(r->Message, "1 document(s)");
  EXPECT_FALSE(r->Truncated);
}

TEST_F(MongoAdapterTest, FindStopsAtTheRowLimit) {
  for (int i = 0; i < 5000; ++i) fake_.Insert("shop", "many", "{\"i\": " + std::to_string(i) + "}");
  auto exact = Exec("db.many.find()", 5000);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Rows.size(), 5000u);
  EXPECT_FALSE(exact->Truncated);
  EXPECT_EQ(exact->Message, "5000 document(s)");
  for (int i = 0; i < 1000; ++i) fake_.Insert("shop", "many", "{\"i\": " + std::to_string(i) + "}");
  auto cut = Exec("db.many.find()", 5000);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->Rows.size(), 5000u);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->Message, "5000 document(s) (stopped at the 5000 row limit)");
  auto agg = Exec("db.many.aggregate([{$match: {i: {$lt: 10}}}])", 5);
  ASSERT_TRUE(agg) << agg.error().message();
  EXPECT_EQ(agg->Rows.size(), 5u);
  EXPECT_TRUE(agg->Truncated);
}

TEST_F(MongoAdapterTest, CommandDocuments) {
  auto r = Exec("{ping: 1}");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(r->Rows[0]["ok"], Value(1.0));
  auto lc = Exec("{listCollections: 1}");
  ASSERT_TRUE(lc) << lc.error().message();
  EXPECT_EQ(lc->Rows.size(), 1u);
  EXPECT_TRUE(lc->Rows[0].contains("cursor"));
  EXPECT_EQ(ExecError("{nope: 1}"), "no such command: 'nope'");
  EXPECT_TRUE(ExecError("{ping: }").starts_with("invalid command document: "));
}

TEST_F(MongoAdapterTest, WritesAndTheirGuards) {
  struct Case {
    std::string_view q, want;
  } cases[] = {
      {"db.users.updateOne({a: 1}, {b: 2})",
       "update documents use operators such as $set: \"b\" is a plain field, so this would "
       "replace the whole document - use replaceOne if that is what you mean"},
      {"db.users.updateOne({a: 1}, {})", "the update document is empty"},
      {"db.users.deleteMany({ })",
       "deleteMany needs a filter; pass {} explicitly to match every document"},
      {"db.users.deleteMany()", "deleteMany takes 1 argument(s), got 0"},
      {"db.users.insertMany([{a: 1}, 2])", "element 2 is not a document: the value is of type int"},
      {"db.users.find({}).limit(5)",
       "unsupported method \"limit\": supported are find, findOne, aggregate, distinct, "
       "insertOne, insertMany, updateOne, updateMany, replaceOne, deleteOne, deleteMany, drop, "
       "countDocuments and estimatedDocumentCount"},
      {"db.users.find({}) x", "unexpected text after the closing bracket: \"x\""},
      {"db.users.distinct(city)",
       "the first argument to distinct is a field name in quotes: city is not supported in a "
       "query argument: use a quoted string, a number or Extended JSON"},
      {"// only a comment", "empty query"},
      {" ; ", "empty query"},
      {"show dbs", "invalid mongo query format: use db.collection.method(args) or {command}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecError(c.q), c.want) << c.q;
}

TEST_F(MongoAdapterTest, ShellWrites) {
  auto ins = Exec("db.u.insertOne({_id: 7, a: 1})");
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->Message, "Inserted 1 document (_id 7)");
  auto gen = Exec("db.u.insertOne({a: 2})");
  ASSERT_TRUE(gen) << gen.error().message();
  EXPECT_TRUE(gen->Message.starts_with("Inserted 1 document (_id ObjectID(\"")) << gen->Message;
  auto many = Exec("db.u.insertMany([{a: 3}, {a: 4}])");
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->Message, "Inserted 2 document(s)");
  auto dup = Exec("db.u.insertMany([{_id: 8}, {_id: 7}, {_id: 9}])");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("inserted 1 document(s) before failing: "))
      << dup.error().message();
  auto upd = Exec("db.u.updateMany({a: {$gte: 3}}, {$set: {b: 1}})");
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->Message, "Matched 2, modified 2");
  auto ups = Exec("db.u.updateOne({_id: 50}, {$set: {b: 2}}, {upsert: true})");
  ASSERT_TRUE(ups) << ups.error().message();
  EXPECT_EQ(ups->Message, "Matched 0, modified 0, upserted 1 (_id 50)");
  auto noups = Exec("db.u.updateOne({_id: 51}, {$set: {b: 2}}, {upsert: 'yes'})");
  ASSERT_TRUE(noups) << noups.error().message();
  EXPECT_EQ(noups->Message, "Matched 0, modified 0");
  auto rep = Exec("db.u.replaceOne({_id: 7}, {z: 1})");
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Message, "Matched 1, modified 1");
  auto one = Exec("db.u.findOne({_id: 7})");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->Rows.size(), 1u);
  EXPECT_EQ(one->Columns, (std::vector<std::string>{"_id", "z"}));
  auto none = Exec("db.u.findOne({_id: ObjectId('64b000000000000000000001')})");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Rows.empty());
  EXPECT_EQ(none->Message, "No document found");
  auto dist = Exec("db.u.distinct('a', {a: {$lt: 4}})");
  ASSERT_TRUE(dist) << dist.error().message();
  EXPECT_EQ(dist->Columns, (std::vector<std::string>{"a"}));
  EXPECT_EQ(dist->Rows.size(), 2u);
  auto cnt = Exec("db.u.countDocuments({a: {$gte: 3}})");
  ASSERT_TRUE(cnt) << cnt.error().message();
  EXPECT_EQ(cnt->Rows[0]["count"], Value(int64_t{2}));
  auto est = Exec("db.u.estimatedDocumentCount()");
  ASSERT_TRUE(est) << est.error().message();
  EXPECT_EQ(est->Columns, (std::vector<std::string>{"count"}));
  auto del = Exec("db.u.deleteOne({_id: 50})");
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->Message, "Deleted 1 document(s)");
  auto all = Exec("db.u.deleteMany({})");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->Message.starts_with("Deleted ")) << all->Message;
  auto drop = Exec("db.u.drop()");
  ASSERT_TRUE(drop) << drop.error().message();
  EXPECT_EQ(drop->Message, "Dropped collection \"u\"");
}

TEST_F(MongoAdapterTest, ExpiredDeadlineStopsTheCall) {
  fake_.Insert("shop", "t", R"({"a": 1})");
  auto [done, cancel] = vl::Context::WithCancel(ctx_);
  cancel();
  auto r = a_.Execute(QueryContext(done), "db.t.find()");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

}  // namespace
}  // namespace vl::dbclient::adapter
