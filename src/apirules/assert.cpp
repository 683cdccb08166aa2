// Assertions on an answer and variables taken from it.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "apirules/apirules.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::apirules {
namespace {

// Assert checks this before it reads the answer, so an oversized pattern is not compiled. An
// argument of exactly 10000 still passes.
constexpr size_t kMaxArgument = 10000;

// Operator name -> takes an argument.
const std::map<std::string, bool>& operatorTable() {
  // Built once on first use. Operators() takes its ascending order from this map. A name added
  // here also needs a branch in check(), or it is accepted by canonical() and then ends at the "no
  // operator" error there.
  static const std::map<std::string, bool> table = [] {
    std::map<std::string, bool> t;
    for (const char* n :
         {"eq", "neq", "gt", "gte", "lt", "lte", "in", "notIn", "contains", "notContains", "length",
          "matches", "notMatches", "startsWith", "endsWith", "between"})
      t[n] = true;
    for (const char* n : {"isEmpty", "isNotEmpty", "isNull", "isUndefined", "isDefined", "isTruthy",
                          "isFalsy", "isJson", "isNumber", "isString", "isBoolean", "isArray"})
      t[n] = false;
    return t;
  }();
  return table;
}

// Returns the table's own spelling, because check() compares names exactly: ISARRAY becomes
// isArray. An exact hit is tried first, and the scan that ignores case runs only when that misses.
std::optional<std::string> canonical(const std::string& op) {
  const auto& t = operatorTable();
  if (t.contains(op)) return op;
  for (const auto& [name, _] : t)
    if (EqualFold(name, op)) return name;
  return std::nullopt;
}

// Nothing is converted, so the text "200" doesn't equal the number 200. NaN differs from itself,
// as in any double comparison. Lists, objects and header maps are unequal even to an identical
// one, so eq fails on them and neq passes.
bool strictEqual(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case K::kNull:
    case K::kUndefined:
      return true;
    case K::kBool:
      return a.b == b.b;
    case K::kNumber:
      return a.n == b.n;
    case K::kText:
      return a.s == b.s;
    default:
      return false;
  }
}

// Follows JavaScript: 0, NaN, the empty text, null and undefined are falsy, while an empty list or
// object and the text "0" are truthy.
bool truthy(const Value& v) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::kNull:
    case K::kUndefined:
      return false;
    case K::kBool:
      return v.b;
    case K::kNumber:
      return v.n != 0 && !std::isnan(v.n);
    case K::kText:
      return !v.s.empty();
    default:
      return true;
  }
}

// An object and the header map both come out as "object". check() compares these names with its
// table of kinds, so the two must be changed together.
std::string typeName(const Value& v) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::kNull:
      return "null";
    case K::kUndefined:
      return "undefined";
    case K::kList:
      return "array";
    case K::kText:
      return "string";
    case K::kNumber:
      return "number";
    case K::kBool:
      return "boolean";
    default:
      return "object";
  }
}

// text is the argument as the user wrote it and serves only the message. A numeral that Literal
// keeps as text, such as 9007199254740993, is refused here and not rounded.
Result<double> number(const Value& v, std::string_view text) {
  if (v.kind == Value::Kind::kNumber) return v.n;
  return Fail(Sprintf("expected %s to be a number", text));
}

// The brackets are optional: "[1, 2]" and "1, 2" give the same two numbers. Each piece becomes a
// Literal of its own, so one list can mix numbers, texts and null.
std::vector<Value> list(std::string_view arg) {
  std::string_view t = TrimSpace(arg);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  std::vector<Value> out;
  for (const auto& piece : Split(t, ",")) out.push_back(Literal(piece));
  return out;
}

std::string describeList(const std::vector<Value>& items) {
  std::vector<std::string> parts;
  for (const auto& v : items) parts.push_back(Describe(v));
  return "[" + Join(parts, ", ") + "]";
}

// Counts whole characters, unlike .length in a path, which counts UTF-16 units: one emoji is 1
// here and 2 there. The loop ends because each decoded character takes at least one byte off the
// front.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    n++;
  }
  return n;
}

// Expects a text or a list, which check() makes sure of. In a text the literal is searched for as
// written out, so the number 20 is found in "1200" and an empty argument is found in any text. In
// a list a whole element must be strictly equal, so the text "7" isn't found in [7].
bool contains(const Value& v, const Value& lit) {
  if (v.kind == Value::Kind::kText) return v.s.find(Text(lit)) != std::string::npos;
  return std::any_of(v.list.begin(), v.list.end(),
                     [&](const Value& e) { return strictEqual(e, lit); });
}

// Kinds without a size must be turned away first, as check() does; otherwise a number or null
// would reach the last line and count as empty.
bool isEmptyValue(const Value& v) {
  if (v.kind == Value::Kind::kText) return v.s.empty();
  if (v.kind == Value::Kind::kList) return v.list.empty();
  return v.members.empty();
}

// The failure text is filled in whether or not the check passed, and Assert copies it only after a
// failed one.
struct Outcome {
  bool passed = false;
  std::string failure;
};

// The value is checked before the argument, so a wrong kind of value is reported first. The last
// return stands for lte without testing the name, so call this only with the four ordering
// operators.
Result<Outcome> compare(const std::string& op, const Value& v, std::string_view arg) {
  std::string d = Describe(v);
  if (v.kind != Value::Kind::kNumber) return Fail(Sprintf("expected %s to be a number", d));
  auto a = number(Literal(arg), TrimSpace(arg));
  if (!a) return Fail(a.error());
  if (op == "gt")
    return Outcome{v.n > *a, Sprintf("expected %s to be %s %s", d, "above", formatNumber(*a))};
  if (op == "gte")
    return Outcome{v.n >= *a, Sprintf("expected %s to be %s %s", d, "at least", formatNumber(*a))};
  if (op == "lt")
    return Outcome{v.n < *a, Sprintf("expected %s to be %s %s", d, "below", formatNumber(*a))};
  return Outcome{v.n <= *a, Sprintf("expected %s to be %s %s", d, "at most", formatNumber(*a))};
}

// Expects the spelling that canonical() returns. An error means that the rule can't be applied to
// this value, and it holds for the negated form too: notContains on a number is an error and not a
// pass. An Outcome means that the comparison was made.
Result<Outcome> check(const std::string& op, const Value& v, std::string_view arg) {
  using K = Value::Kind;
  std::string d = Describe(v);
  if (op == "eq" || op == "neq") {
    Value lit = Literal(arg);
    bool eq = strictEqual(v, lit);
    if (op == "eq") return Outcome{eq, Sprintf("expected %s to equal %s", d, Describe(lit))};
    return Outcome{!eq, Sprintf("expected %s to not equal %s", d, Describe(lit))};
  }
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") return compare(op, v, arg);
  if (op == "in" || op == "notIn") {
    auto items = list(arg);
    bool found =
        std::any_of(items.begin(), items.end(), [&](const Value& e) { return strictEqual(v, e); });
    if (op == "in")
      return Outcome{found, Sprintf("expected %s to be one of %s", d, describeList(items))};
    return Outcome{!found, Sprintf("expected %s to not be one of %s", d, describeList(items))};
  }
  if (op == "contains" || op == "notContains") {
    if (v.kind != K::kText && v.kind != K::kList)
      return Fail(Sprintf("expected %s to be a text or a list to look in", d));
    Value lit = Literal(arg);
    bool found = contains(v, lit);
    if (op == "contains")
      return Outcome{found, Sprintf("expected %s to include %s", d, Describe(lit))};
    return Outcome{!found, Sprintf("expected %s to not include %s", d, Describe(lit))};
  }
  if (op == "length") {
    auto want = number(Literal(arg), TrimSpace(arg));
    if (!want) return Fail(want.error());
    size_t n = 0;
    if (v.kind == K::kText)
      n = codePoints(v.s);
    else if (v.kind == K::kList)
      n = v.list.size();
    else
      return Fail(Sprintf("expected %s to be a text or a list to have a length", d));
    // Compared as doubles, so "length 2.5" fails on a list of two; cutting the argument to a whole
    // number would let it pass.
    return Outcome{
        static_cast<double>(n) == *want,
        Sprintf("expected %s to have a length of %s but got %d", d, formatNumber(*want), n)};
  }
  if (op == "matches" || op == "notMatches") {
    std::string pattern(TrimSpace(arg));
    // The slashes are optional, and a lone "/" is kept because of the size test. "/a/i" doesn't
    // end in a slash, so it is taken whole as the pattern and the i is not a flag.
    if (pattern.size() >= 2 && pattern.front() == '/' && pattern.back() == '/')
      pattern = pattern.substr(1, pattern.size() - 2);
    RE2::Options opts;
    // RE2 logs a pattern it can't compile by default. The user gets that error through the result
    // instead.
    opts.set_log_errors(false);
    RE2 re(pattern, opts);
    if (!re.ok()) return Fail(Sprintf("the pattern %q does not compile: %s", pattern, re.error()));
    // A match anywhere is enough, so a rule for the whole text needs ^ and $. Values of other
    // kinds are matched by their rendering: the number 200 matches ^2.
    bool found = RE2::PartialMatch(Text(v), re);
    if (op == "matches") return Outcome{found, Sprintf("expected %s to match /%s/", d, pattern)};
    return Outcome{!found, Sprintf("expected %s not to match /%s/", d, pattern)};
  }
  if (op == "startsWith" || op == "endsWith") {
    if (v.kind != K::kText) return Fail(Sprintf("expected %s to be a text", d));
    std::string lit = Text(Literal(arg));
    if (op == "startsWith")
      return Outcome{v.s.starts_with(lit), Sprintf("expected %s to start with %q", d, lit)};
    return Outcome{v.s.ends_with(lit), Sprintf("expected %s to end with %q", d, lit)};
  }
  if (op == "between") {
    // Both bounds are read before the value's kind is checked, so a mistake in the rule is
    // reported first. The ends are included: 1 and 10 both pass "between 1, 10". Bounds in reverse
    // order are not swapped, so "between 10, 1" passes for no number.
    auto pieces = Split(arg, ",");
    if (pieces.size() != 2) return Fail("between takes two numbers: between 1, 10");
    auto lo = number(Literal(pieces[0]), TrimSpace(pieces[0]));
    if (!lo) return Fail(lo.error());
    auto hi = number(Literal(pieces[1]), TrimSpace(pieces[1]));
    if (!hi) return Fail(hi.error());
    if (v.kind != K::kNumber) return Fail(Sprintf("expected %s to be a number", d));
    return Outcome{*lo <= v.n && v.n <= *hi, Sprintf("expected %s to be within %s..%s", d,
                                                     formatNumber(*lo), formatNumber(*hi))};
  }
  if (op == "isEmpty" || op == "isNotEmpty") {
    if (v.kind == K::kNull || v.kind == K::kUndefined || v.kind == K::kNumber || v.kind == K::kBool)
      return Fail(Sprintf("expected %s to be a text, a list or an object", d));
    bool empty = isEmptyValue(v);
    if (op == "isEmpty") return Outcome{empty, Sprintf("expected %s to be empty", d)};
    return Outcome{!empty, Sprintf("expected %s not to be empty", d)};
  }
  // null and undefined are kept apart: a member that is present with null passes isNull and
  // isDefined, and a missing one passes isUndefined.
  if (op == "isNull") return Outcome{v.kind == K::kNull, Sprintf("expected %s to be null", d)};
  if (op == "isUndefined")
    return Outcome{v.kind == K::kUndefined, Sprintf("expected %s to be undefined", d)};
  if (op == "isDefined")
    return Outcome{v.kind != K::kUndefined, "expected the value to be defined"};
  if (op == "isTruthy") return Outcome{truthy(v), Sprintf("expected %s to be truthy", d)};
  if (op == "isFalsy") return Outcome{!truthy(v), Sprintf("expected %s to be falsy", d)};
  if (op == "isJson")
    return Outcome{v.kind == K::kObject, Sprintf("expected %s to be a JSON object", d)};
  // The first word is compared with typeName() and the second goes into the message, which is why
  // a failed isArray speaks of a list.
  static const std::map<std::string, std::pair<std::string, std::string>> kinds = {
      {"isNumber", {"number", "number"}},
      {"isString", {"string", "text"}},
      {"isBoolean", {"boolean", "boolean"}},
      {"isArray", {"array", "list"}}};
  if (auto it = kinds.find(op); it != kinds.end())
    return Outcome{typeName(v) == it->second.first,
                   Sprintf("expected %s to be a %s", d, it->second.second)};
  return Fail(Sprintf("there is no operator %q", op));
}

}  // namespace

// Only the first blank splits, so "between 1, 10" gives "between" and "1, 10". A rule without an
// argument gets an empty second part, and a blank rule gives two empty parts.
std::pair<std::string, std::string> SplitRule(std::string_view rule) {
  std::string_view t = TrimSpace(rule);
  size_t cut = t.find_first_of(" \t");
  if (cut == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, cut)), std::string(TrimSpace(t.substr(cut + 1)))};
}

const std::vector<std::string>& Operators() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, _] : operatorTable()) out.push_back(name);
    return out;
  }();
  return names;
}

// The rule is checked before the path is read, so an unknown operator costs no parsing of the
// body. Each early return leaves Passed false and puts the reason in Error.
AssertResult Assert(const Response& res, std::string_view expr, std::string_view rule) {
  AssertResult out;
  out.Expr = std::string(TrimSpace(expr));
  out.Rule = std::string(TrimSpace(rule));
  auto [op, arg] = SplitRule(out.Rule);
  if (op.empty()) {
    out.Error = "say what to check, like eq 200 or isArray";
    return out;
  }
  auto name = canonical(op);
  if (!name) {
    out.Error = Sprintf("there is no operator %q -- use one of %s", op, Join(Operators(), ", "));
    return out;
  }
  if (arg.size() > kMaxArgument) {
    out.Error = Sprintf("the value is longer than %d characters", kMaxArgument);
    return out;
  }
  auto v = Eval(res, out.Expr);
  if (!v) {
    out.Error = v.error().message();
    return out;
  }
  // Set before the check, so the user sees the value that was read even when the operator can't be
  // applied to it. Earlier errors leave it empty.
  out.Actual = Describe(*v);
  auto outcome = check(*name, *v, arg);
  if (!outcome) {
    out.Error = outcome.error().message();
    return out;
  }
  out.Passed = outcome->passed;
  if (!out.Passed) out.Error = outcome->failure;
  return out;
}

// Set becomes true only at the end, so each early return reports a variable that was not set, with
// the reason in Error.
VarResult Extract(const Response& res, std::string_view name, std::string_view expr) {
  VarResult out;
  out.Name = std::string(TrimSpace(name));
  std::string e(TrimSpace(expr));
  if (out.Name.empty()) {
    out.Error = "the variable has no name";
    return out;
  }
  if (e.empty()) {
    out.Error = "say where the value comes from, like res.body.token";
    return out;
  }
  Value v;
  // Anything that doesn't begin like a path is a literal, so "result" becomes that text, where
  // Eval would answer with an error.
  if (e == "res" || e.starts_with("res.") || e.starts_with("res[")) {
    auto r = Eval(res, e);
    if (!r) {
      out.Error = r.error().message();
      return out;
    }
    // A path to nothing is an error here, so that the variable doesn't receive the word
    // "undefined" as its value.
    if (r->kind == Value::Kind::kUndefined) {
      out.Error = e + " is undefined, so " + out.Name + " is not set";
      return out;
    }
    v = std::move(*r);
  } else {
    v = Literal(e);
  }
  out.Value = Text(v);
  out.Set = true;
  // The raw JSON tells the number 7 from the text "7", which have the same Value. Undefined is
  // skipped because JSON has no form for it; it can still get here as a literal.
  if (v.kind != Value::Kind::kText && v.kind != Value::Kind::kUndefined)
    out.JSON.text = marshalJS(v);
  return out;
}

}  // namespace vl::apirules
