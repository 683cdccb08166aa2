/*
 * Runs grid edits through a real adapter against a fake MongoDB server and checks what the server
 * then holds. The fixture connects and stores one document with a field for each type under test,
 * and each test gets its own copy. Results are read back as canonical Extended JSON, which spells
 * out the type of a number or date, so a value stored with the wrong type shows up. Failures are
 * compared by message and by the count of edits applied before them.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/row_edit.h"
#include "mongo_fake.h"

namespace vl::dbclient::adapter {
namespace {

using vl::testing::MongoFake;

// The id of the document stored in SetUp, which repeats it as a literal, so the two must change
// together. It is in the bare form, without ObjectID("...") around it.
constexpr std::string_view kID = "64b000000000000000000001";

class MongoRowEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = a_.Connect(ctx_, fake_.URI("shop"));
    ASSERT_TRUE(r) << r.error().message();
    fake_.Insert("shop", "t", R"({"_id": {"$oid": "64b000000000000000000001"},
      "i": {"$numberInt": "1"}, "l": {"$numberLong": "1"}, "d": 1.5,
      "dec": {"$numberDecimal": "1"}, "b": true, "at": {"$date": {"$numberLong": "0"}},
      "s": "text", "code": "x"})");
  }

  RowEdit Update(ValueMap values) {
    return RowEdit{"update", "t", ValueMap{{"_id", Value(std::string(kID))}}, std::move(values)};
  }

  // Finds the document by its field s and not by its id. The tests rely on no other document
  // having an s, and on an empty string coming back once the document is deleted.
  std::string Stored() { return fake_.FindCanonical("shop", "t", R"({"s": {"$exists": true}})"); }

  vl::Context ctx_ = vl::Context::Background();
  // Declared before the adapter, so it is destroyed after it and the server outlives the
  // connection.
  MongoFake fake_;
  MongoAdapter a_;
};

// The cases share one document and run in order, so each one sees the writes of those before it.
// The refused "4.5" for i therefore meets the 42 stored earlier. A field that changes its type,
// such as s or code, keeps the new type for any case added later.
TEST_F(MongoRowEditTest, UpdatesKeepTheStoredTypes) {
  struct Case {
    std::string field;
    Value sent;
    std::string stored;  // the canonical form the field then holds, or "" when refused
    std::string err;
  } cases[] = {
      {"i", Value("42"), R"("i" : { "$numberInt" : "42" })", ""},
      {"i", Value(42.0), R"("i" : { "$numberInt" : "42" })", ""},
      {"i", Value("4.5"), "", "field \"i\" holds a whole number, and 4.5 is not one"},
      {"l", Value(" 9007199254740993 "), R"("l" : { "$numberLong" : "9007199254740993" })", ""},
      {"d", Value("2.25"), R"("d" : { "$numberDouble" : "2.25" })", ""},
      {"dec", Value("1.10"), R"("dec" : { "$numberDecimal" : "1.10" })", ""},
      {"b", Value("0"), R"("b" : false)", ""},
      {"b", Value("true"), R"("b" : true)", ""},
      {"b", Value("yes"), "", "field \"b\" holds a true or false, and yes is not one"},
      {"at", Value(86400000.0), R"("at" : { "$date" : { "$numberLong" : "86400000" } })", ""},
      {"at", Value("2024-01-02T00:00:00.5Z"),
       R"("at" : { "$date" : { "$numberLong" : "1704153600500" } })", ""},
      {"at", Value("yesterday"), "", "field \"at\" holds a date, and yesterday is not one"},
      {"s", Value(7.0), R"("s" : { "$numberDouble" : "7.0" })", ""},
      {"fresh", Value("new"), R"("fresh" : "new")", ""},
      {"code", Value(ValueMap{{"$date", Value(ValueMap{{"$numberLong", Value("5")}})}}),
       R"("code" : { "$date" : { "$numberLong" : "5" } })", ""},
  };
  for (auto& c : cases) {
    std::optional<Error> failure;
    int n = a_.applyRowEdits(ctx_, {Update(ValueMap{{c.field, c.sent}})}, &failure);
    if (!c.err.empty()) {
      ASSERT_TRUE(failure) << c.field;
      // The prefix gives the position counted from 1, the operation and the table; the table of
      // cases holds only the rest.
      EXPECT_EQ(failure->message(), "edit 1 (update t): " + c.err);
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_FALSE(failure) << c.field << ": " << failure->message();
    EXPECT_EQ(n, 1);
    // A search for part of the text is enough, as each expected piece includes the field's name.
    EXPECT_NE(Stored().find(c.stored), std::string::npos) << c.field << ": " << Stored();
  }
}

TEST_F(MongoRowEditTest, InsertsAndDeletesByObjectID) {
  std::optional<Error> failure;
  ValueMap doc{{"_id", Value("ObjectID(\"64b0000000000000000000ff\")")},
               {"at", Value(ValueMap{{"$date", Value(ValueMap{{"$numberLong", Value("5")}})}})},
               {"ref", Value("64b000000000000000000001")},
               {"n", Value(int64_t{3})}};
  EXPECT_EQ(a_.applyRowEdits(ctx_, {RowEdit{"insert", "t", {}, doc}}, &failure), 1);
  ASSERT_FALSE(failure) << failure->message();
  // The query with an integer 3 finds the stored 3.0, because MongoDB compares numbers by value
  // across types.
  std::string stored = fake_.FindCanonical("shop", "t", R"({"n": 3})");
  EXPECT_NE(stored.find(R"("_id" : { "$oid" : "64b0000000000000000000ff" })"), std::string::npos)
      << stored;
  // The same kind of digits that make an object id in _id must remain text in any other field.
  EXPECT_NE(stored.find(R"("ref" : "64b000000000000000000001")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("at" : { "$date" : { "$numberLong" : "5" } })"), std::string::npos);
  EXPECT_NE(stored.find(R"("n" : { "$numberDouble" : "3.0" })"), std::string::npos) << stored;

  // The bare 24 digits are an object id only in _id.
  EXPECT_EQ(a_.applyRowEdits(ctx_, {RowEdit{"delete", "t", {{"_id", Value(std::string(kID))}}, {}}},
                             &failure),
            1);
  ASSERT_FALSE(failure) << failure->message();
  // The inserted document has no s, so an empty result means that the one from SetUp is gone.
  EXPECT_EQ(Stored(), "");
}

TEST_F(MongoRowEditTest, VanishedDocumentsAndPartialBatches) {
  auto gone = a_.ApplyRowEdits(
      ctx_,
      {RowEdit{"update", "t", {{"_id", Value("64b0000000000000000000aa")}}, {{"s", Value(1.0)}}}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "edit 1 (update on t matched 0 documents): row no longer matches - it may have been "
            "changed or deleted since it was read");
  // The added text must not hide the cause: callers can still recognise the error under the "edit
  // 1" prefix.
  EXPECT_TRUE(gone.error().Is(errRowNoLongerMatches()));

  std::optional<Error> failure;
  int n =
      a_.applyRowEdits(ctx_,
                       {Update({{"s", Value("a")}}),
                        RowEdit{"delete", "t", {{"_id", Value("64b0000000000000000000aa")}}, {}},
                        Update({{"s", Value("c")}})},
                       &failure);
  // Only the first edit counts. The delete finds no document and ends the batch, so s holds "a"
  // below and never becomes "c".
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->message().starts_with("edit 2 (delete on t matched 0 documents): "));
  EXPECT_NE(Stored().find(R"("s" : "a")"), std::string::npos);

  auto bad =
      a_.ApplyRowEdits(ctx_, {RowEdit{"upsert", "t", {{"a", Value(1.0)}}, {{"a", Value(1.0)}}}});
  // Both the unknown operation and the blank table name are refused by the check that precedes any
  // write, so the messages carry no operation or table.
  EXPECT_EQ(bad.error().message(), "edit 1: unknown edit operation \"upsert\"");
  auto none = a_.ApplyRowEdits(ctx_, {RowEdit{"insert", " ", {}, {{"a", Value(1.0)}}}});
  EXPECT_EQ(none.error().message(), "edit 1: row edit has no table");
}

TEST_F(MongoRowEditTest, UnchangedKeysAreNotSetAgain) {
  // Taken as a baseline, so the test depends on the difference and not on how many updates came
  // before.
  int updates = fake_.Count("update");
  auto r = a_.ApplyRowEdits(ctx_, {Update({{"_id", Value(std::string(kID))}})});
  ASSERT_TRUE(r) << r.error().message();
  // An edit with nothing to set still counts as applied, though the next check shows that no
  // update was sent.
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(fake_.Count("update"), updates);
}

}  // namespace
}  // namespace vl::dbclient::adapter
