/*
 * Checks the MongoDB transfer methods against a fake server that the fixture owns. Documents put
 * into the fake are streamed out through StreamRows, written back through InsertRows and compared
 * as canonical Extended JSON, while counters in the fake show how many insert commands arrived.
 * Each fixture test starts from a new fake and a fresh connection to the database shop;
 * KeepNestedJSON is tested on its own, without a server.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/context.h"
#include "dbclient/adapter/mongo.h"
#include "mongo_fake.h"

namespace vl::dbclient::adapter {
namespace {

using vl::testing::MongoFake;

class MongoTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = a_.Connect(ctx_, fake_.URI("shop"));
    ASSERT_TRUE(r) << r.error().message();
  }

  // Each batch is copied inside the callback, because StreamRows clears its own batch after the
  // call returns. A size of 0 selects the default batch size of 500.
  std::vector<RowBatch> Stream(std::string_view coll, int size) {
    std::vector<RowBatch> out;
    auto r = a_.StreamRows(ctx_, coll, size, [&](const RowBatch& b) -> Result<void> {
      out.push_back(b);
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  vl::Context ctx_ = vl::Context::Background();
  // The fake is declared before the adapter, so the adapter is destroyed while the server still
  // stands.
  MongoFake fake_;
  MongoAdapter a_;
};

TEST(MongoTransferValues, KeepNestedJSON) {
  EXPECT_EQ(*KeepNestedJSON("12"), Value(12.0));
  // Leading blanks go, but the trailing one stays: nested text is cut from its bracket on and
  // otherwise untouched.
  EXPECT_EQ(*KeepNestedJSON("  [1, 2] "), Value(RawJSON{"[1, 2] "}));
  EXPECT_EQ(*KeepNestedJSON("\"x\""), Value("x"));
  EXPECT_EQ(*KeepNestedJSON("true"), Value(true));
  EXPECT_TRUE(KeepNestedJSON("null")->is_null());
  EXPECT_FALSE(KeepNestedJSON("tru"));
}

TEST_F(MongoTransferTest, EmptyCollectionGivesOneEmptyBatch) {
  fake_.Create("shop", "empty");
  auto batches = Stream("empty", 0);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].Columns.empty());
  EXPECT_TRUE(batches[0].Rows.empty());
}

TEST_F(MongoTransferTest, ColumnsGrowAndValuesStayCanonical) {
  fake_.Insert("shop", "c", R"({"_id": 1, "a": {"$numberInt": "5"}, "b": "x"})");
  fake_.Insert("shop", "c", R"({"_id": 2, "b": {"k": [1]}, "c": null})");
  fake_.Insert("shop", "c", R"({"_id": 3, "c": true})");
  // Three documents in batches of two give 2 and 1 rows. The field c first appears in the second
  // document, so it is already a column of the first batch.
  auto batches = Stream("c", 2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].Rows.size(), 2u);
  EXPECT_EQ(batches[1].Rows.size(), 1u);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(batches[0].Columns), (std::vector<std::string>{"_id", "a", "b", "c"}));
  const Row& first = batches[0].Rows[0];
  EXPECT_EQ(first.at("a"), Value(RawJSON{R"({ "$numberInt" : "5" })"}));
  EXPECT_EQ(first.at("b"), Value("x"));
  const Row& second = batches[0].Rows[1];
  EXPECT_EQ(second.at("b"), Value(RawJSON{R"({ "k" : [ { "$numberInt" : "1" } ] })"}));
  EXPECT_TRUE(second.at("c").is_null());
  EXPECT_EQ(batches[1].Rows[0].at("c"), Value(true));
}

TEST_F(MongoTransferTest, CopyKeepsBSONTypes) {
  constexpr std::string_view kDoc =
      R"({"_id": {"$oid": "64b000000000000000000001"}, "at": {"$date": {"$numberLong": "1704153600000"}}, "big": {"$numberLong": "9007199254740993"}, "dec": {"$numberDecimal": "1.10"}, "n": {"$numberDouble": "2.5"}, "s": "x"})";
  fake_.Insert("shop", "src", kDoc);
  auto batches = Stream("src", 0);
  ASSERT_EQ(batches.size(), 1u);
  auto n = a_.InsertRows(ctx_, "dst", batches[0]);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  std::string want = fake_.FindCanonical("shop", "src", "{}");
  EXPECT_EQ(fake_.FindCanonical("shop", "dst", "{}"), want);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: finding it here shows that the
  // number never went through one.
  EXPECT_NE(want.find(R"("big" : { "$numberLong" : "9007199254740993" })"), std::string::npos);
}

TEST_F(MongoTransferTest, InsertsInChunksOf1000) {
  RowBatch b;
  for (int i = 0; i < 2500; ++i) b.Rows.push_back(Row{{"i", Value(int64_t{i})}});
  int before = fake_.Count("insert");
  auto n = a_.InsertRows(ctx_, "many", b);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2500);
  EXPECT_EQ(fake_.Count("insert") - before, 3);
  EXPECT_EQ(fake_.ChunkSizes("insert"), (std::vector<int>{1000, 1000, 500}));
  auto empty = a_.InsertRows(ctx_, "many", RowBatch{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
}

TEST_F(MongoTransferTest, BadRowWritesNothing) {
  RowBatch b;
  // The field z is listed before a so that the last check can see the stored order follow the
  // names, not this list.
  b.Rows.push_back(Row{{"z", Value(1.0)}, {"a", Value("first")}});
  b.Rows.push_back(Row{{"a", Value(std::nan(""))}});
  auto n = a_.InsertRows(ctx_, "t", b);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "document 2 of the batch: json: unsupported value: NaN");
  // The first row could be encoded, yet nothing is stored, because conversion of the whole batch
  // precedes the first write.
  EXPECT_EQ(fake_.FindCanonical("shop", "t", "{}"), "");
  b.Rows.pop_back();
  ASSERT_TRUE(a_.InsertRows(ctx_, "t", b));
  std::string stored = fake_.FindCanonical("shop", "t", "{}");
  // Fields stand in byte order of their names (after the id the server assigns).
  EXPECT_LT(stored.find("\"a\""), stored.find("\"z\"")) << stored;
}

TEST_F(MongoTransferTest, CreatesCollectionsWithTheirIndexes) {
  ObjectSpec spec;
  spec.Name = "c";
  spec.Indexes = {
      Index{.Name = "_id_", .Columns = {"_id"}, .Primary = true},
      Index{.Name = "pk", .Columns = {"x"}, .Primary = true},
      Index{.Name = "expr", .Columns = {std::string(kExpressionColumn)}},
      Index{.Name = "a_b", .Columns = {"a", "b"}, .Unique = true},
  };
  ASSERT_TRUE(a_.CreateObject(ctx_, spec, false));
  auto ix = a_.Indexes(ctx_, "c");
  ASSERT_TRUE(ix) << ix.error().message();
  // The two are _id_, made by the server, and a_b: the primary entries and the one made only of an
  // expression are passed over.
  ASSERT_EQ(ix->size(), 2u);
  EXPECT_EQ((*ix)[1].Name, "a_b");
  EXPECT_EQ((*ix)[1].Columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*ix)[1].Unique);

  auto again = a_.CreateObject(ctx_, spec, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("create collection c: "))
      << again.error().message();

  ObjectSpec more;
  more.Name = "c";
  more.Indexes = {Index{.Name = "z", .Columns = {"z"}}};
  // With ifNotExists the existing collection is accepted and z joins the two indexes already
  // there, giving 3.
  ASSERT_TRUE(a_.CreateObject(ctx_, more, true));
  EXPECT_EQ(a_.Indexes(ctx_, "c")->size(), 3u);

  ObjectSpec bad;
  bad.Name = "d";
  // Both indexes are refused, and the message lists both: the first failure does not stop the
  // second attempt.
  bad.Indexes = {Index{.Name = "bad", .Columns = {"a"}}, Index{.Name = "bad", .Columns = {"b"}}};
  auto r = a_.CreateObject(ctx_, bad, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "collection d created, but 2 index(es) failed: index name bad is refused; index name "
            "bad is refused");
}

TEST_F(MongoTransferTest, DropAndEmpty) {
  // A missing collection is no error for either call, even though the drop passes false for its
  // last argument.
  EXPECT_TRUE(a_.DropObject(ctx_, "missing", false));
  EXPECT_TRUE(a_.TruncateObject(ctx_, "missing"));
  fake_.Insert("shop", "t", R"({"a": 1})");
  ASSERT_TRUE(a_.Execute(ctx_, "{createIndexes: 't', indexes: [{key: {a: 1}, name: 'a_1'}]}"));
  ASSERT_TRUE(a_.TruncateObject(ctx_, "t"));
  EXPECT_EQ(*a_.RowCount(ctx_, "t"), 0);
  // Emptying leaves _id_ and a_1 in place; only the drop below removes the collection itself.
  EXPECT_EQ(a_.Indexes(ctx_, "t")->size(), 2u);
  ASSERT_TRUE(a_.DropObject(ctx_, "t", false));
  EXPECT_EQ(a_.Tables(ctx_)->size(), 0u);
}

}  // namespace
}  // namespace vl::dbclient::adapter
