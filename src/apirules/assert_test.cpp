/*
 * Builds one fixed JSON response in memory and runs rule texts and variable expressions against
 * it, checking the pass flag and the wording of the messages. Most checks sit in tables whose rows
 * go through one loop, so a new case is usually one more row. The expected messages are compared
 * letter for letter, so rewording one in the rules code means changing it here too. Nothing here
 * touches the network or a disk.
 */
#include <gtest/gtest.h>

#include "apirules/apirules.h"
#include "base/strings.h"

namespace vl::apirules {
namespace {

Response answer(int status, std::string body) {
  Response r;
  r.Status = status;
  r.Headers = {{"Content-Type", "application/json"}, {"X-Five", "5"}};
  r.Body = std::move(body);
  return r;
}

const char* kBody = R"({"list":[1,2,3],"name":"h\u00e9\u00e9","price":"1.5x","zero":0,"none":null,)"
                    R"("empty":{},"nolist":[],"ok":"ok!","token":"abc","obj":{"b":1,"a":[true]}})";

// Rows are filled in the order of the fields, and a row that leaves out actual gets an empty
// string there.
struct Case {
  std::string expr, rule;
  bool passed;
  std::string error;   // empty: none expected
  std::string actual;  // empty: not checked
};

// Runs each row against the same response and prints the expression and rule on a mismatch, since
// the line number alone would not tell which row failed.
TEST(Assert, OperatorsAsATable) {
  // The rows pin down some less obvious rules. Header values are text, so "5" differs from 5 but
  // equals '5'. Quotes do not protect a comma in a list: 'a,b', c gives three items. Slashes
  // around a pattern are dropped, but /OK/i is taken whole as the pattern. The argument 1.50 is
  // read as a number and becomes 1.5, so "1.5x" starts with it. Reversed bounds such as 5, 1 are
  // not swapped. An object does not equal {}, even when it is empty.
  std::vector<Case> cases = {
      {"res.status", "eq 200", true, ""},
      {"res.status", "EQ 200", true, ""},
      {"res.status", "eq 201", false, "expected 200 to equal 201", "200"},
      {"res.status", "neq 201", true, ""},
      {"res.headers.x-five", "eq 5", false, "expected \"5\" to equal 5"},
      {"res.headers.x-five", "eq '5'", true, ""},
      {"res.body.none", "eq null", true, ""},
      {"res.body.zero", "eq null", false, "expected 0 to equal null"},
      {"res.body.missing", "eq undefined", true, ""},
      {"res.body.missing", "isDefined", false, "expected the value to be defined"},
      {"res.body.missing.x", "isUndefined", false, "res.body.missing is undefined, so it has no x"},
      {"res.body.missing", "isUndefined", true, ""},
      {"res.body", "eq {}", false, ""},
      {"res.body", "neq 1", true, ""},
      {"res.body.empty", "eq {}", false, ""},
      {"res.status", "gt 199", true, ""},
      {"res.status", "gt 200", false, "expected 200 to be above 200"},
      {"res.status", "gte 200", true, ""},
      {"res.status", "lt 100", false, "expected 200 to be below 100"},
      {"res.status", "lte 100", false, "expected 200 to be at most 100"},
      {"res.body.ok", "gt 1", false, "expected \"ok!\" to be a number"},
      {"res.status", "gt x", false, "expected x to be a number"},
      {"res.status", "in [200, 201]", true, ""},
      {"res.status", "in 404,500", false, "expected 200 to be one of [404, 500]"},
      {"res.status", "notIn [200, 201]", false, "expected 200 to not be one of [200, 201]"},
      {"res.body.ok", "in 'a,b', c", false, R"(expected "ok!" to be one of ["'a", "b'", "c"])"},
      {"res.body.ok", "contains k", true, ""},
      {"res.body.ok", "contains ''", true, ""},
      {"res.body.list", "contains 2", true, ""},
      {"res.body.list", "notContains 2", false, "expected [1,2,3] to not include 2"},
      {"res.status", "contains 2", false, "expected 200 to be a text or a list to look in"},
      {"res.body.list", "length 3", true, ""},
      {"res.body.name", "length 3", true, ""},
      {"res.body.name", "length 4", false,
       "expected \"h\u00e9\u00e9\" to have a length of 4 but got 3"},
      {"res.body.name", "length x", false, "expected x to be a number"},
      {"res.status", "length 3", false, "expected 200 to be a text or a list to have a length"},
      {"res.body.ok", "matches /^ok/", true, ""},
      {"res.body.ok", "matches ^ok", true, ""},
      {"res.body.ok", "matches /OK/i", false, "expected \"ok!\" to match //OK/i/"},
      {"res.body.ok", "matches (", false, ""},
      {"res.status", "matches \\d+", true, ""},
      {"res.body.ok", "notMatches ok", false, "expected \"ok!\" not to match /ok/"},
      {"res.body.price", "startsWith 1.50", true, ""},
      {"res.body.price", "endsWith y", false, "expected \"1.5x\" to end with \"y\""},
      {"res.status", "startsWith 2", false, "expected 200 to be a text"},
      {"res.status", "between 1,300", true, ""},
      {"res.status", "between 1, 300", true, ""},
      {"res.status", "between 5, 1", false, "expected 200 to be within 5..1"},
      {"res.status", "between 10", false, "between takes two numbers: between 1, 10"},
      {"res.status", "between a, 10", false, "expected a to be a number"},
      {"res.body.ok", "between 1, 10", false, "expected \"ok!\" to be a number"},
      {"res.body.empty", "isEmpty", true, ""},
      {"res.body.nolist", "isEmpty", true, ""},
      {"res.body.ok", "isNotEmpty", true, ""},
      {"res.body.none", "isEmpty", false, "expected null to be a text, a list or an object"},
      {"res.body.none", "isNull", true, ""},
      {"res.body.nolist", "isTruthy", true, ""},
      {"res.body.zero", "isFalsy", true, ""},
      {"res.body.zero", "isTruthy", false, "expected 0 to be truthy"},
      {"res.body.empty", "isJson", true, ""},
      {"res.headers", "isJson", false, ""},
      {"res.status", "isNumber", true, ""},
      {"res.status", "isString", false, "expected 200 to be a text"},
      {"res.body.ok", "isBoolean", false, "expected \"ok!\" to be a boolean"},
      {"res.body.list", "isArray", true, ""},
      {"res.body.ok", "isArray", false, "expected \"ok!\" to be a list"},
      {"res.status", "", false, "say what to check, like eq 200 or isArray"},
      {"res.status", "eq " + std::string(10001, '1'), false,
       "the value is longer than 10000 characters"},
  };
  Response res = answer(200, kBody);
  for (const auto& c : cases) {
    AssertResult r = Assert(res, c.expr, c.rule);
    EXPECT_EQ(r.Passed, c.passed) << c.expr << " " << c.rule << ": " << r.Error;
    // A failing row with an empty error leaves the message unchecked, as for eq {} and the pattern
    // that does not compile.
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error, c.error) << c.expr << " " << c.rule;
    }
    if (!c.actual.empty()) {
      EXPECT_EQ(r.Actual, c.actual) << c.expr << " " << c.rule;
    }
    // A passing row must leave no message behind, whatever its error column holds.
    if (c.passed) {
      EXPECT_EQ(r.Error, "");
    }
  }
  // The end of this message is the pattern library's own wording, so only the start is compared.
  EXPECT_TRUE(Assert(res, "res.body.ok", "matches (")
                  .Error.starts_with("the pattern \"(\" does not compile: "));
  // 10001 characters is one past the limit of 10000. Such a rule fails without reporting an actual
  // value.
  EXPECT_EQ(Assert(res, "res.status", "eq " + std::string(10001, '1')).Actual, "");
  // Blanks around the rule are dropped, but its letters stay as typed: EQ works as eq and is still
  // reported as EQ.
  EXPECT_EQ(Assert(res, " res.status ", " EQ 200 ").Rule, "EQ 200");
}

// A new operator has to be added in two places here: the count and the alphabetical list, which
// also ends the message for an unknown operator.
TEST(Assert, TheOperatorListAndTheNoOperatorMessage) {
  // A wrong count ends the test at once, before the longer comparison of names.
  ASSERT_EQ(Operators().size(), 28u);
  std::string names =
      "between, contains, endsWith, eq, gt, gte, in, isArray, isBoolean, isDefined, isEmpty, "
      "isFalsy, isJson, isNotEmpty, isNull, isNumber, isString, isTruthy, isUndefined, length, "
      "lt, lte, matches, neq, notContains, notIn, notMatches, startsWith";
  EXPECT_EQ(Join(Operators(), ", "), names);
  AssertResult r = Assert(answer(200, "{}"), "res.status", "equals 200");
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Error, "there is no operator \"equals\" -- use one of " + names);
}

// The body is empty here and so not JSON, yet a rule on the status still works and shows the
// number without quotes.
TEST(Assert, AFailureOnA404ReadsAsTheUserWroteIt) {
  AssertResult r = Assert(answer(404, ""), "res.status", "eq 200");
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Actual, "404");
  EXPECT_EQ(r.Error, "expected 404 to equal 200");
}

// The first blank, here a tab, ends the operator, and the blanks around both parts are dropped.
// Without a blank the whole text is the operator and the argument is empty.
TEST(SplitRule, AtTheFirstBlank) {
  EXPECT_EQ(SplitRule(" eq\t 200 "), (std::pair<std::string, std::string>{"eq", "200"}));
  EXPECT_EQ(SplitRule("isArray"), (std::pair<std::string, std::string>{"isArray", ""}));
}

TEST(Extract, Forms) {
  // When set is false, value and json are expected empty and error says why.
  struct ECase {
    std::string name, expr;
    bool set;
    std::string value, json, error;
  };
  // An expression that does not refer to the response is taken as literal text, so "resource" is a
  // value while "res" alone is refused. The json column is filled only when the value is JSON by
  // itself: 42 and null have it, abc and undefined do not. The object comes back with its members
  // sorted, a before b, although the body has b first.
  std::vector<ECase> cases = {
      {" token ", "res.body.token", true, "abc", "", ""},
      {"m", "res.body.missing", false, "", "", "res.body.missing is undefined, so m is not set"},
      {"t", "hello world", true, "hello world", "", ""},
      {"n", "42", true, "42", "42", ""},
      {"o", "res.body.obj", true, R"({"a":[true],"b":1})", R"({"a":[true],"b":1})", ""},
      {"r", "res", false, "", "",
       "say which part of the response: res.status, res.body, res.headers.<name> or "
       "res.responseTime"},
      {"r", "resource", true, "resource", "", ""},
      {"z", "null", true, "null", "null", ""},
      {"u", "undefined", true, "undefined", "", ""},
      {"", "res.status", false, "", "", "the variable has no name"},
      {"e", "  ", false, "", "", "say where the value comes from, like res.body.token"},
  };
  Response res = answer(200, kBody);
  // All four results are compared for each row, so a successful row also proves that no error was
  // left.
  for (const auto& c : cases) {
    VarResult r = Extract(res, c.name, c.expr);
    EXPECT_EQ(r.Set, c.set) << c.expr;
    EXPECT_EQ(r.Value, c.value) << c.expr;
    EXPECT_EQ(r.JSON.text, c.json) << c.expr;
    EXPECT_EQ(r.Error, c.error) << c.expr;
  }
  // The name is trimmed before it is stored.
  EXPECT_EQ(Extract(res, " token ", "res.body.token").Name, "token");
}

}  // namespace
}  // namespace vl::apirules
