// References to fields of an extracted variable's JSON ({{name.items[0].id}} in rules).
#include <re2/re2.h>

#include "apirules/apirules.h"
#include "base/strings.h"

namespace vl::apirules {

// Splits a reference into its root and steps: name.items[0].id gives "name" and {"items", "0",
// "id"}. The first pattern must match the whole text, so a plain name without a step, or a stray
// bracket, gives nullopt.
std::optional<std::pair<std::string, std::vector<std::string>>> FieldPath(std::string_view text) {
  static const RE2 whole(R"(^([^.\[]+)((?:\.[^.\[]+|\[\d+\])+)$)");
  static const RE2 step(R"(\.([^.\[]+)|\[(\d+)\])");
  std::string root, rest;
  if (!RE2::FullMatch(text, whole, &root, &rest)) return std::nullopt;
  std::vector<std::string> steps;
  re2::StringPiece in(rest);
  std::string name, digits;
  // Each match fills one of the two groups and empties the other. A name has at least one
  // character, so an empty name means the step was an index.
  while (RE2::FindAndConsume(&in, step, &name, &digits))
    steps.push_back(name.empty() ? digits : name);
  if (steps.empty()) return std::nullopt;
  return std::pair{root, steps};
}

// Walks one step per round, writing the value it found back to text for the next round. The
// current value decides how a step is read: "0" is an index in a list but a member name in an
// object.
std::optional<std::string> FieldText(std::string_view json_text,
                                     const std::vector<std::string>& steps) {
  std::string cur(json_text);
  for (const auto& raw : steps) {
    std::string_view stepText = TrimSpace(raw);
    std::string_view t = TrimSpace(cur);
    if (stepText.empty() || t.empty()) return std::nullopt;
    auto parsed = json::Parse(t);
    if (t[0] == '[') {
      // Indexes must be in their shortest form, so "0" and "10" pass and "01" does not.
      bool canonical = IsDigits(stepText) && (stepText == "0" || stepText[0] != '0');
      if (!canonical || !parsed || !parsed->is_array()) return std::nullopt;
      size_t idx = 0;
      for (char c : stepText) {
        // Stops before idx * 10 + 9 could pass SIZE_MAX and wrap round to a small, valid-looking
        // index.
        if (idx > (SIZE_MAX - 9) / 10) return std::nullopt;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      const auto& arr = parsed->get_array();
      if (idx >= arr.size()) return std::nullopt;
      // t is a view into cur, so cur may change only after the last use of t in this round.
      cur = json::Write(arr[idx], json::WriteOptions{"", false});
    } else if (t[0] == '{') {
      if (!parsed || !parsed->is_object()) return std::nullopt;
      const auto& obj = parsed->get_object();
      const json::Value* member = nullptr;
      // The last of duplicate members wins, as the body reader reads them.
      for (const auto& kv : obj)
        if (kv.key() == stepText) member = &kv.value();
      if (member == nullptr) return std::nullopt;
      cur = json::Write(*member, json::WriteOptions{"", false});
    } else {
      return std::nullopt;
    }
  }
  return JSONText(cur);
}

// A JSON string gives its decoded content, so "abc" in quotes becomes abc. Anything else,
// including a string that does not parse, comes back trimmed but otherwise as it is.
std::string JSONText(std::string_view json_text) {
  std::string_view t = TrimSpace(json_text);
  if (t.starts_with("\"")) {
    if (auto v = json::Parse(t); v && v->is_string()) return std::string(v->get_string());
  }
  return std::string(t);
}

}  // namespace vl::apirules
