#include "dbclient/adapter/mongo_shell_syntax.h"

#include <gtest/gtest.h>

#include <chrono>

#include "dbclient/adapter/mongo_shell.h"

namespace vl::dbclient::adapter {
namespace {

std::string Canonical(const Bson& doc) {
  size_t n = 0;
  char* s = bson_as_canonical_extended_json(doc.get(), &n);
  std::string out(s, n);
  bson_free(s);
  return out;
}

// The document an argument reads as, in canonical Extended JSON, or "error: <message>".
std::string Read(std::string_view text) {
  auto d = unmarshalMongoDoc(text);
  if (!d) return "error: " + d.error().message();
  return Canonical(*d);
}

TEST(MongoShellSyntax, ReadsShellArguments) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"{name: 'Ann', age: NumberInt(42), tags: ['a','b',],}",
       R"({ "name" : "Ann", "age" : { "$numberInt" : "42" }, "tags" : [ "a", "b" ] })"},
      {"{_id: ObjectId('64b000000000000000000001')}",
       R"({ "_id" : { "$oid" : "64b000000000000000000001" } })"},
      {"{at: {$gte: ISODate('2024-01-02')}}",
       R"({ "at" : { "$gte" : { "$date" : { "$numberLong" : "1704153600000" } } } })"},
      {"{at: ISODate('2024-01-02T15:04')}",
       R"({ "at" : { "$date" : { "$numberLong" : "1704207840000" } } })"},
      {"{at: ISODate('2024-01-02 15:04:05')}",
       R"({ "at" : { "$date" : { "$numberLong" : "1704207845000" } } })"},
      {"{at: ISODate('2024-01-02T15:04:05.5+01:00')}",
       R"({ "at" : { "$date" : { "$numberLong" : "1704204245500" } } })"},
      {"{at: new Date(0)}", R"({ "at" : { "$date" : { "$numberLong" : "0" } } })"},
      // Every four-digit year, in milliseconds; digits below a millisecond are dropped, which
      // rounds down before 1970 too.
      {"{at: Date('1012-04-10')}",
       R"({ "at" : { "$date" : { "$numberLong" : "-30222979200000" } } })"},
      {"{at: ISODate('0001-01-01')}",
       R"({ "at" : { "$date" : { "$numberLong" : "-62135596800000" } } })"},
      {"{at: ISODate('9999-12-31T23:59:59.999999999Z')}",
       R"({ "at" : { "$date" : { "$numberLong" : "253402300799999" } } })"},
      {"{at: ISODate('1969-12-31T23:59:59.9999Z')}",
       R"({ "at" : { "$date" : { "$numberLong" : "-1" } } })"},
      {"{n: NumberLong('9223372036854775807')}",
       R"({ "n" : { "$numberLong" : "9223372036854775807" } })"},
      {"{d: NumberDecimal('1.50')}", R"({ "d" : { "$numberDecimal" : "1.50" } })"},
      {"{name: /^jo.*n$/i}",
       R"({ "name" : { "$regularExpression" : { "pattern" : "^jo.*n$", "options" : "i" } } })"},
      {"{p: /a[/]b/}",
       R"({ "p" : { "$regularExpression" : { "pattern" : "a[/]b", "options" : "" } } })"},
      {"{p: /x/mi}",
       R"({ "p" : { "$regularExpression" : { "pattern" : "x", "options" : "im" } } })"},
      {"{true: 1}", R"({ "true" : { "$numberInt" : "1" } })"},
      {"{s: 'it\\'s \\u00e9\\x41\\n'}", R"({ "s" : "it's éA\n" })"},
      // A number is copied as one run, exponent and all.
      {"{a: 1e3, b: 'x'}", R"({ "a" : { "$numberDouble" : "1000.0" }, "b" : "x" })"},
      {"{a: -2.5E-1}", R"({ "a" : { "$numberDouble" : "-0.25" } })"},
      // The canonical date form is accepted; looser ones are not.
      {R"({"at": {"$date": {"$numberLong": "1704153600000"}}})",
       R"({ "at" : { "$date" : { "$numberLong" : "1704153600000" } } })"},
      {R"({"at": {"$date": "2024-01-02T00:00:00Z"}})",
       "error: a $date must be the canonical {\"$numberLong\": \"<milliseconds>\"} form; use "
       "ISODate(...) for a date text"},
      {R"({"at": {"$date": 1704153600000}})",
       "error: a $date must be the canonical {\"$numberLong\": \"<milliseconds>\"} form; use "
       "ISODate(...) for a date text"},
      {"{_id: ObjectId('xyz')}", "error: ObjectId(\"xyz\"): not a 24-character hex string"},
      {"{_id: ObjectId()}", "error: ObjectId(...) takes a quoted 24-character hex string"},
      {"{at: ISODate('02/01/2024')}",
       "error: ISODate(\"02/01/2024\"): not a date (use 2024-01-02 or 2024-01-02T15:04:05Z)"},
      {"{at: Date('2024-13-01')}",
       "error: ISODate(\"2024-13-01\"): not a date (use 2024-01-02 or 2024-01-02T15:04:05Z)"},
      {"{at: Date(1.5)}", "error: Date(1.5): not a date"},
      {"{n: NumberInt(2147483648)}", "error: NumberInt(2147483648): not a whole number in range"},
      {"{d: NumberDecimal('abc')}", "error: NumberDecimal(abc): not a decimal"},
      {"{a: undefined}",
       "error: undefined is not supported in a query argument: use a quoted string, a number or "
       "Extended JSON"},
      {"{a: new 5}", "error: expected a constructor after new"},
      {"{a: UUID('x')}", "error: UUID(...) is not supported in a query argument"},
      {"{a: NumberInt(1, 2)}", "error: NumberInt(...) takes one quoted value"},
      {"{a: NumberInt(", "error: NumberInt(...): missing closing bracket"},
      {"{a: NumberInt('x)}", "error: NumberInt(...): unterminated string"},
      {"{s: 'abc}", "error: unterminated string"},
      {"{s: '\\u12'}", "error: bad \\u escape in a string"},
      {"{s: '\\xZZ'}", "error: bad \\x escape in a string"},
      {"{p: /abc}", "error: unterminated regular expression"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.in), c.want) << c.in;
    // A successful rewrite is a fixed point: rewriting its output gives it back.
    if (auto once = mongoShellJSON(c.in)) {
      auto twice = mongoShellJSON(*once);
      ASSERT_TRUE(twice) << *once << ": " << twice.error().message();
      EXPECT_EQ(*twice, *once) << c.in;
    }
  }
}

// Bytes that are not UTF-8 come out as the escaped U+FFFD, which a second rewrite keeps.
TEST(MongoShellSyntax, InvalidBytesRewriteToAFixedPoint) {
  for (std::string in : {"{\"\":\"\xff\"}", "{'\xc3': 'a\xef\xbf\xbd'}"}) {
    auto once = mongoShellJSON(in);
    ASSERT_TRUE(once) << once.error().message();
    EXPECT_EQ(once->find('\xff'), std::string::npos);
    auto twice = mongoShellJSON(*once);
    ASSERT_TRUE(twice) << twice.error().message();
    EXPECT_EQ(*twice, *once);
  }
  EXPECT_EQ(*mongoShellJSON("{\"\":\"\xff\"}"), R"({"":"\ufffd"})");
}

TEST(MongoShellSyntax, SlashAfterAValueIsCopied) {
  auto out = mongoShellJSON("[4/2, (1)/2]");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "[4/2, (1)/2]");
}

TEST(MongoShellSyntax, ValidExtendedJSONIsNeverRewritten) {
  // The rewriter reads an escaped surrogate pair as two U+FFFD; read directly, the pair is one
  // character, which shows the text never went through the rewriter.
  auto d = unmarshalMongoDoc(R"({"a": "\ud83d\ude00", "n": 1})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(Canonical(*d), "{ \"a\" : \"\xF0\x9F\x98\x80\", \"n\" : { \"$numberInt\" : \"1\" } }");
}

TEST(MongoShellSyntax, ScannerErrorWinsOverTheReaderError) {
  auto d = unmarshalMongoDoc("{a: 'open");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "unterminated string");
}

TEST(MongoShellSyntax, DateWithoutArgumentIsNow) {
  auto before = std::chrono::system_clock::now();
  auto d = unmarshalMongoDoc("{at: Date()}");
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(d) << d.error().message();
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, d->get(), "at"));
  ASSERT_TRUE(BSON_ITER_HOLDS_DATE_TIME(&it));
  int64_t ms = bson_iter_date_time(&it);
  using std::chrono::milliseconds;
  EXPECT_GE(ms, std::chrono::duration_cast<milliseconds>(before.time_since_epoch()).count() - 1);
  EXPECT_LE(ms, std::chrono::duration_cast<milliseconds>(after.time_since_epoch()).count());
}

TEST(MongoShellSyntax, DatesBefore1970RoundDown) {
  auto d = unmarshalMongoDoc("{at: ISODate('1969-12-31T23:59:59.9995Z')}");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(Canonical(*d), R"({ "at" : { "$date" : { "$numberLong" : "-1" } } })");
}

TEST(MongoShellSyntax, TextsAndListsReadAsValues) {
  auto t = unmarshalMongoText("'city'");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "city");
  EXPECT_FALSE(unmarshalMongoText("city"));
  auto a = unmarshalMongoArg("[{$match: {a: 1}}, {$limit: 2},]", MongoArgKind::kArray);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(bson_count_keys(holderValue(*a).get()), 2u);
}

TEST(MongoShellCall, ParsesCallsAndRefusesOtherText) {
  struct Case {
    std::string_view in;
    std::string_view coll, method;
    std::vector<std::string> args;
    std::string_view err;
  } cases[] = {
      {"db.users.find({age: {$gt: 30}}, {name: 1})",
       "users",
       "find",
       {"{age: {$gt: 30}}", "{name: 1}"},
       ""},
      {"db.system.profile.find()", "system.profile", "find", {}, ""},
      {"db.users.find({}).limit(5)", "users.find({})", "limit", {"5"}, ""},
      {"db.a.insertOne({s: 'a,)b'}, )", "a", "insertOne", {"{s: 'a,)b'}"}, ""},
      {"db.users.find({}) x", "", "", {}, "unexpected text after the closing bracket: \"x\""},
      {"db.users.find({a: 1}", "", "", {}, "unbalanced brackets in the query"},
      {"users.find()",
       "",
       "",
       {},
       "invalid mongo query format: use db.collection.method(args) or {command}"},
      {"DB.users.find()",
       "",
       "",
       {},
       "invalid mongo query format: use db.collection.method(args) or {command}"},
  };
  for (const auto& c : cases) {
    auto call = parseMongoCall(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(call) << c.in;
      EXPECT_EQ(call.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(call) << c.in << ": " << call.error().message();
    EXPECT_EQ(call->Collection, c.coll) << c.in;
    EXPECT_EQ(call->Method, c.method) << c.in;
    EXPECT_EQ(call->Args, c.args) << c.in;
  }
}

TEST(MongoShellCall, TruncatesLongArgumentsInMessages) {
  EXPECT_EQ(truncateArg("  {a:\n\t 1}  "), "{a: 1}");
  std::string long_arg(70, 'x');
  EXPECT_EQ(truncateArg(long_arg), std::string(59, 'x') + "…");
  auto d = mongoDoc("{" + long_arg + "}");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("cannot parse {" + std::string(58, 'x') +
                                              "… as a document: "))
      << d.error().message();
}

}  // namespace
}  // namespace vl::dbclient::adapter
