/*
 * Turns settings documents from text into values and back. ParseEntries parses the text and passes
 * the value to DecodeEntries, which copies the members into a list the caller may edit and hand to
 * EncodeEntries. Every encoder goes through sorted, so equal content gives equal text whatever
 * order the keys arrived in. The functions keep no state; DocMutex is the one shared object, and
 * callers must take it themselves.
 */
#include "api/modules/settings/environments/doc.h"

#include <algorithm>

#include "base/strings.h"

namespace vl::modules::settings::environments {
namespace {

// Only object members move, in byte order of their keys ("Z" before "a"); arrays keep their order.
// The views and pointers in members point into v, so nothing is copied until the rebuild.
json::Value sorted(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(sorted(e));
    return json::Value(std::move(out));
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string_view, const json::Value*>> members;
  for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  out.reserve(members.size());
  for (const auto& [k, m] : members) out[k] = sorted(*m);
  return json::Value(std::move(out));
}

}  // namespace

Result<std::vector<json::Object>> DecodeEntries(const json::Value& v) {
  std::vector<json::Object> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(json::detail::TypeError(v, "list of objects", ""));
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      // Keeps the position of a null member: [null, {"id":"a"}] gives two entries, the first
      // without an id.
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail(json::detail::TypeError(e, "object", ""));
    out.push_back(e.get_object());
  }
  return out;
}

Result<std::vector<json::Object>> ParseEntries(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  return DecodeEntries(*v);
}

std::string Str(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

std::string EntryID(const json::Object& o) { return std::string(TrimSpace(Str(o, "id"))); }

// Example: {"a":[1]} counts 1 for the object and 2 for the array; the number adds nothing, so the
// result is 2.
int NestingDepth(const json::Value& v) {
  // Without recursion: the parser accepts documents far deeper than the stack should go.
  int deepest = 0;
  std::vector<std::pair<const json::Value*, int>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [cur, depth] = todo.back();
    todo.pop_back();
    if (cur->is_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& e : cur->get_array()) todo.emplace_back(&e, depth + 1);
    } else if (cur->is_object()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& kv : cur->get_object()) todo.emplace_back(&kv.value(), depth + 1);
    }
  }
  return deepest;
}

std::string EncodeSorted(const json::Value& v) { return json::WriteIndent(sorted(v)) + "\n"; }

std::string EncodeEntries(const std::vector<json::Object>& entries) {
  json::Array list;
  list.reserve(entries.size());
  for (const auto& e : entries) list.emplace_back(e);
  return EncodeSorted(json::Value(std::move(list)));
}

// Never deleted, so the mutex stays usable while static objects are destroyed at exit.
std::mutex& DocMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace vl::modules::settings::environments
