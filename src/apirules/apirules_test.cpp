/*
 * Compares the path reader, the literals and the text renderings of the rules with exact expected
 * output, down to the wording of error messages. The larger tests are tables walked by one loop,
 * so a new case is usually one more row. Path results are compared through Describe and not member
 * by member, so a change in that rendering breaks the path tests too. The path and body tests
 * share one fixture answer, and only its body text and Truncated flag vary. Assert, Extract and
 * SplitRule are not called here.
 */
#include "apirules/apirules.h"

#include <gtest/gtest.h>

namespace vl::apirules {
namespace {

// Set-Cookie appears twice so that the joining of repeated headers can be seen, and the names keep
// their capitals so that the lower-casing can be seen as well. Truncated stays false until a test
// sets it.
Response jsonAnswer(std::string body) {
  Response r;
  r.Status = 200;
  r.StatusText = "OK";
  r.Headers = {{"Content-Type", "application/json"},
               {"Set-Cookie", "a"},
               {"Set-Cookie", "b"},
               {"X-Five", "5"}};
  r.Body = std::move(body);
  r.TimeMS = 12;
  return r;
}

// Several keys are there for one path form each: "a.b" can't be written after a dot, "it's" needs
// an escaped quote, and "0" shows that [0] on an object reads the member of that name. The astral
// text is one character written as a surrogate pair.
const char* kBody =
    R"({"items":[{"id":7},{"id":8},{"id":9}],"n":null,"s":"h\u00e9llo","astral":"\ud83d\ude00",)"
    R"("a.b":1,"it's":2,"x":3,"0":"zero","obj":{},"lst":[],"tok":"T"})";

struct PathCase {
  std::string path;
  std::string described;  // Describe of the value, or the error text
  bool error = false;
};

// Positions in the messages count from 1: in res.body['x' y] the bracket is character 9 and the
// stray y is character 14. Texts are indexed by UTF-16 unit, so astral has length 2 and its [0] is
// half a pair, shown as U+FFFD. A missing member or index gives undefined without an error; only a
// further step from undefined or null fails. The last row is 1004 characters long, just past the
// limit.
TEST(Eval, PathsAndTheirErrors) {
  Response res = jsonAnswer(kBody);
  std::vector<PathCase> cases = {
      {" res.status ", "200"},
      {"res['status']", "200"},
      {"res.statusText", "\"OK\""},
      {"res.responseTime", "12"},
      {"res.headers.content-type", "\"application/json\""},
      {"res.headers.Content-Type", "\"application/json\""},
      {"res.headers['CONTENT-TYPE']", "\"application/json\""},
      {"res.headers.set-cookie", "\"a, b\""},
      {"res.body.items.0.id", "7"},
      {"res.body.items[0].id", "7"},
      {"res.body.items['0'].id", "7"},
      {"res.body.items[-1]", "undefined"},
      {"res.body.items[5]", "undefined"},
      {"res.body.items.length", "3"},
      {"res.body[0]", "\"zero\""},
      {"res.body.s.length", "5"},
      {"res.body.astral.length", "2"},
      {"res.body.astral[0]", "\"\xEF\xBF\xBD\""},
      {"res.body.s[1]", "\"\xC3\xA9\""},
      {"res.body.missing", "undefined"},
      {"res.status.x", "undefined"},
      {"res.body['a.b']", "1"},
      {"res.body['it\\'s']", "2"},
      {"res.body[ 'x' ]", "3"},
      {"res",
       "say which part of the response: res.status, res.body, res.headers.<name> or "
       "res.responseTime",
       true},
      {"resx", "start with res -- res.status, res.body.id, res.headers.content-type", true},
      {"response.status", "start with res -- res.status, res.body.id, res.headers.content-type",
       true},
      {"res[0]", "res is not a list -- start with res.status, res.body or res.headers", true},
      {"res.Status", "res has status, statusText, headers, body and responseTime, not Status",
       true},
      {"res.body.missing.x", "res.body.missing is undefined, so it has no x", true},
      {"res.body.n.x", "res.body.n is null, so it has no x", true},
      {"res.body.n[2]", "res.body.n is null, so it has no [2]", true},
      {"res.body['x' y]", "expected ] at character 14", true},
      {"res.body['x", "the name opened at character 10 is never closed", true},
      {"res.body[x]", "inside [ ] put a number or a quoted name, not \"x\"", true},
      {"res.body[1", "the [ at character 9 is never closed", true},
      {"res.body.", "expected a name after the dot at character 9", true},
      {"res.body x", "cannot read \" x\" at character 9 -- write a path like res.body.items[0].id",
       true},
      {"res.getHeader('a')",
       "only paths are read here, not calls -- res.headers.content-type rather than "
       "res.getHeader(...)",
       true},
      {"res." + std::string(1000, 'a'), "the path is longer than 1000 characters", true},
  };
  // The ASSERT checks come before the value or error is used, because reading the wrong side of a
  // Result isn't valid. They also end the whole test, so rows after the first such mismatch don't
  // run.
  for (const auto& c : cases) {
    auto v = Eval(res, c.path);
    if (c.error) {
      ASSERT_FALSE(v) << c.path;
      EXPECT_EQ(v.error().message(), c.described) << c.path;
    } else {
      ASSERT_TRUE(v) << c.path << ": " << v.error().message();
      EXPECT_EQ(Describe(*v), c.described) << c.path;
    }
  }
}

// An empty body or one that isn't JSON reads as plain text and not as an error, and of two equal
// keys the later one wins. The cut-off JSON becomes an error here with Truncated set.
TEST(Eval, BodyForms) {
  struct Case {
    std::string body;
    bool truncated;
    std::string described;
    bool error;
  };
  std::vector<Case> cases = {
      {"null", false, "null", false},
      {"", false, "\"\"", false},
      {"OK", false, "\"OK\"", false},
      {"{\"a\":1,\"a\":2}", false, "{\"a\":2}", false},
      {"{\"a\":", true,
       "the body is longer than the part the panel keeps to show, so it cannot be read as JSON",
       true},
  };
  for (const auto& c : cases) {
    Response res = jsonAnswer(c.body);
    res.Truncated = c.truncated;
    auto v = Eval(res, "res.body");
    ASSERT_EQ(!v, c.error) << c.body;
    EXPECT_EQ(v ? Describe(*v) : v.error().message(), c.described) << c.body;
    // A body that cannot be read leaves the other parts readable.
    EXPECT_TRUE(Eval(res, "res.status"));
  }
}

TEST(Describe, ShortAndFullTexts) {
  EXPECT_EQ(Describe(Value::Text("<a>")), "\"\\u003ca\\u003e\"");
  EXPECT_EQ(Text(Value::Text("<a>")), "<a>");
  // Forty numbers of 4 digits, 39 commas and 2 brackets make 201 bytes, well over the limit of
  // 120. Describe keeps the first 117 bytes and adds three dots, which brings it to exactly 120.
  Value list{Value::Kind::kList};
  for (int i = 0; i < 40; i++) list.list.push_back(Value::Number(1234));
  std::string d = Describe(list);
  EXPECT_EQ(d.size(), 120u);
  EXPECT_EQ(d.substr(117), "...");
  EXPECT_EQ(d.substr(0, 117), marshalJS(list).substr(0, 117));
  // The members go in as b, then a, and must come out sorted. Text leaves <&> as it is, while
  // Describe escapes angle brackets above.
  Value obj{Value::Kind::kObject};
  obj.members["b"] = Value::Text("<&>");
  obj.members["a"] = Value::Number(0.5);
  EXPECT_EQ(Text(obj), R"({"a":0.5,"b":"<&>"})");
  EXPECT_EQ(Text(Value::Null()), "null");
  EXPECT_EQ(Text(Value::Undefined()), "undefined");
  EXPECT_EQ(Describe(Value::Undefined()), "undefined");
}

// Whole numbers stay in plain digits up to 1e20 and switch to an exponent at 1e21. Fractions
// switch much earlier, as 1234567.5 shows, and small ones between 0.0001 and 0.00001.
TEST(FormatNumber, Forms) {
  std::vector<std::pair<double, std::string>> cases = {
      {200, "200"},
      {-0.5, "-0.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012, "123456789012"},
      {0.5, "0.5"},
      {1234567.5, "1.2345675e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {std::nan(""), "NaN"},
      {INFINITY, "Infinity"},
      {-INFINITY, "-Infinity"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatNumber(v), want) << want;
}

// Quotes are stripped but a backslash inside them is kept. 9007199254740993 is 2^53 + 1, which a
// double can't hold, so it stays text and no digit is lost.
TEST(Literal, Forms) {
  struct Case {
    std::string in;
    Value::Kind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"null", Value::Kind::kNull, "null"},
      {" true ", Value::Kind::kBool, "true"},
      {"undefined", Value::Kind::kUndefined, "undefined"},
      {"'single'", Value::Kind::kText, "single"},
      {R"("a\"b")", Value::Kind::kText, R"(a\"b)"},
      {"1.", Value::Kind::kNumber, "1"},
      {".5", Value::Kind::kNumber, "0.5"},
      {"007", Value::Kind::kNumber, "7"},
      {"+5", Value::Kind::kText, "+5"},
      {"9007199254740993", Value::Kind::kText, "9007199254740993"},
      {"12345678901234567890", Value::Kind::kText, "12345678901234567890"},
      {"NULL", Value::Kind::kText, "NULL"},
      {"", Value::Kind::kText, ""},
  };
  for (const auto& c : cases) {
    Value v = Literal(c.in);
    // The kind is checked as well as the text, since the text "null" and the null value both
    // render as null.
    EXPECT_EQ(v.kind, c.kind) << c.in;
    EXPECT_EQ(Text(v), c.text) << c.in;
  }
}

// Steps are plain strings, so an index arrives as "2". FieldText refuses "01" as an index and
// returns nullopt for an index past the end, while a text comes back without its quotes and a list
// as compact JSON.
TEST(FieldPath, SplitsNamesAndIndexes) {
  EXPECT_FALSE(FieldPath("data"));
  auto fp = FieldPath("data.items[2].id");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->first, "data");
  EXPECT_EQ(fp->second, (std::vector<std::string>{"items", "2", "id"}));
  std::string j = R"({"items":[{"id":"7"}]})";
  EXPECT_EQ(FieldText(j, {"items", "0", "id"}).value_or("?"), "7");
  EXPECT_FALSE(FieldText(j, {"items", "01", "id"}));
  EXPECT_FALSE(FieldText(j, {"items", "1"}));
  EXPECT_FALSE(FieldText(j, {"missing"}));
  EXPECT_EQ(FieldText(j, {"items"}).value_or("?"), R"([{"id":"7"}])");
  EXPECT_EQ(JSONText(" \"x\\ny\" "), "x\ny");
  EXPECT_EQ(JSONText(" 12 "), "12");
}

}  // namespace
}  // namespace vl::apirules
