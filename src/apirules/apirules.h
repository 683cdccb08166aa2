// The rules the API client's workbench attaches to a request: a short path language that reads
// a part of an answer (res.status, res.body.items[0].id, res.headers.content-type), the value
// model behind it, assertions on those values and variables taken from them.
//
// Everything here is a pure function of its inputs. A Response caches its parsed body, so one
// Response belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::apirules {

// A value read by a path: the kinds of a parsed JSON document, the header map of res.headers
// (a kind of its own) and undefined (a missing member or an index out of range).
struct Value {
  enum class Kind { kNull, kBool, kNumber, kText, kList, kObject, kHeaderMap, kUndefined };
  Kind kind = Kind::kUndefined;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Value> list;
  // Object members and header map entries, in ascending byte order of their keys.
  std::map<std::string, Value> members;

  static Value Undefined() { return {}; }
  static Value Null() { return Value{Kind::kNull}; }
  static Value Bool(bool v) { return Value{Kind::kBool, v}; }
  static Value Number(double v) { return Value{Kind::kNumber, false, v}; }
  static Value Text(std::string v) { return Value{Kind::kText, false, 0, std::move(v)}; }
};

// One answer header.
struct Header {
  std::string Name;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Header::Name),
                           json::Field("value", &Header::Value));
  }
};

// The answer as the rules see it. The runner fills the public fields.
class Response {
 public:
  int Status = 0;
  std::string StatusText;
  std::vector<Header> Headers;  // in received order, names as received
  std::string Body;             // the shown body (maybe only its start)
  int64_t TimeMS = 0;
  bool Truncated = false;  // Body holds only the start of the body

  // The parsed body (computed once), or why it cannot be read.
  Result<Value> body() const;
  // res.headers: lower-cased names, repeated headers joined with ", ".
  Value headers() const;

 private:
  mutable bool bodyRead_ = false;
  mutable Value bodyValue_;
  mutable std::optional<Error> bodyErr_;
};

// Reads one path against the answer; the error text is meant for the user.
Result<Value> Eval(const Response& res, std::string_view path);
// Short single-line rendering (at most 120 bytes) for messages.
std::string Describe(const Value& v);
// Full rendering: the value of a variable.
std::string Text(const Value& v);
// The value written on the right-hand side of a rule.
Value Literal(std::string_view text);
// A number as the rules write it: "200", "0.5", "1.2345675e+06", "NaN".
std::string formatNumber(double v);
// Compact JSON with keys sorted, without escaping <, > and & (the JSON of a variable).
std::string marshalJS(const Value& v);

// "data.items[2].id" -> ("data", {"items", "2", "id"}); nullopt for a bare name or another form.
std::optional<std::pair<std::string, std::vector<std::string>>> FieldPath(std::string_view text);
// The field the steps name inside JSON text, as text; nullopt when a step does not apply.
std::optional<std::string> FieldText(std::string_view json_text,
                                     const std::vector<std::string>& steps);
// A JSON string decoded, any other JSON text trimmed.
std::string JSONText(std::string_view json_text);

// ---- Assertions and variables -------------------------------------------------------------

struct Assertion {
  std::string Expr;
  std::string Rule;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("expr", &Assertion::Expr),
                           json::Field("rule", &Assertion::Rule));
  }
};

struct AssertResult {
  std::string Expr;
  std::string Rule;
  bool Passed = false;
  std::string Actual;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("expr", &AssertResult::Expr),
                           json::Field("rule", &AssertResult::Rule),
                           json::Field("passed", &AssertResult::Passed),
                           json::Field("actual", &AssertResult::Actual, json::kOmitEmpty),
                           json::Field("error", &AssertResult::Error, json::kOmitEmpty));
  }
};

struct VarRule {
  std::string Name;
  std::string Expr;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &VarRule::Name),
                           json::Field("expr", &VarRule::Expr));
  }
};

struct VarResult {
  std::string Name;
  std::string Value;
  json::Raw JSON;  // the value as raw JSON; empty for texts and undefined
  bool Set = false;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &VarResult::Name),
                           json::Field("value", &VarResult::Value),
                           json::Field("json", &VarResult::JSON, json::kOmitEmpty),
                           json::Field("set", &VarResult::Set),
                           json::Field("error", &VarResult::Error, json::kOmitEmpty));
  }
};

AssertResult Assert(const Response& res, std::string_view expr, std::string_view rule);
VarResult Extract(const Response& res, std::string_view name, std::string_view expr);
// (operator, argument): the rule split at its first space or tab.
std::pair<std::string, std::string> SplitRule(std::string_view rule);
// The 28 operator names in ascending byte order.
const std::vector<std::string>& Operators();

}  // namespace vl::apirules
