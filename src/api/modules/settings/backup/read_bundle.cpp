// The reader of an uploaded settings file. A JSON document of the file is written back as the
// bytes its value takes in the file, so its layout and its numbers stay exactly as exported;
// the scanner below finds those bytes in text the JSON parser has already accepted.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/modules/settings/backup/backup.h"

namespace vl::modules::settings::backup {
namespace {

constexpr std::string_view kExpectedText =
    "expected this document as text, got something else -- the file has been edited by hand";

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
  return i;
}

// The end of the string that opens at `i` (one past its closing quote).
size_t SkipString(std::string_view t, size_t i) {
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') {
      i++;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at `i`; `t` is valid JSON.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        depth--;
        if (depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r') {
    i++;
  }
  return i;
}

struct RawMember {
  std::string key;
  std::string_view raw;
};

// The members of the object at the start of `t` (valid JSON), each with its value's text.
std::vector<RawMember> RawMembers(std::string_view t) {
  std::vector<RawMember> out;
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return out;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    size_t key_end = SkipString(t, i);
    auto key = json::Parse(t.substr(i, key_end - i));
    i = SkipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') break;
    i = SkipSpace(t, i + 1);
    size_t end = SkipValue(t, i);
    out.push_back(
        {key && key->is_string() ? std::string(key->get_string()) : "", t.substr(i, end - i)});
    i = SkipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return out;
}

// Equal values, numbers within a rounding step: the whole file and one member read alone may
// round a long decimal to neighbouring doubles.
bool SameValue(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); i++) {
      if (!SameValue(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& kv : p) {
      const auto* other = q.if_contains(kv.key());
      if (other == nullptr || !SameValue(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// The members of one object by name, each name's members in their order in the text, so that
// finding all of them costs the same whatever the object holds.
class MemberIndex {
 public:
  explicit MemberIndex(const std::vector<RawMember>& members) {
    by_key_.reserve(members.size());
    for (const auto& m : members) by_key_[m.key].push_back(&m);
  }

  // The member `key` whose text is the value the parser kept for it: of repeated names the
  // parser keeps one, and the bytes written must be that one's.
  const RawMember* Find(const std::string& key, const json::Value& kept) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    const auto& same = it->second;
    if (same.size() == 1) return same.front();
    const RawMember* found = same.front();
    for (const RawMember* m : same) {
      if (auto v = json::Parse(m->raw); v && SameValue(*v, kept)) found = m;
    }
    return found;
  }

 private:
  std::unordered_map<std::string, std::vector<const RawMember*>> by_key_;
};

Error TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Error(std::string("json: cannot unmarshal ") + std::string(json::detail::KindName(v)) +
               " into " + std::string(field) + " of type " + std::string(want));
}

Result<ParsedBundle> ReadBare(std::string_view text, const json::Value& v) {
  if (!v.is_object()) return Fail(TypeError(v, "the settings file", "object"));
  ParsedBundle out;
  const auto& o = v.get_object();
  auto members = RawMembers(text);
  if (const auto* schema = o.if_contains("schemaVersion"); schema && !schema->is_null()) {
    if (schema->is_int64()) {
      out.schema = schema->get_int64();
    } else if (schema->is_uint64()) {
      out.schema = INT64_MAX;
    } else {
      return Fail(TypeError(*schema, "schemaVersion", "int"));
    }
  }
  if (const auto* creds = o.if_contains("credentials"); creds && !creds->is_null()) {
    if (!creds->is_object()) return Fail(TypeError(*creds, "credentials", "object"));
    out.credentials = *creds;
  }
  const auto* docs = o.if_contains("documents");
  if (docs == nullptr || docs->is_null()) return out;
  if (!docs->is_object()) return Fail(TypeError(*docs, "documents", "object"));
  const RawMember* raw_docs = MemberIndex(members).Find("documents", *docs);
  if (raw_docs == nullptr) return out;
  auto doc_members = RawMembers(raw_docs->raw);
  MemberIndex docs_index(doc_members);
  for (const auto& kv : docs->get_object()) {
    std::string name(kv.key());
    const RawMember* m = docs_index.Find(name, kv.value());
    if (m == nullptr) continue;
    if (name != "dbclient.yaml") {
      out.documents.insert_or_assign(name, std::string(m->raw));
    } else if (kv.value().is_string()) {
      out.documents.insert_or_assign(name, std::string(kv.value().get_string()));
    } else {
      out.documents.insert_or_assign(name, Fail(std::string(kExpectedText)));
    }
  }
  return out;
}

}  // namespace

Result<ParsedBundle> ReadBundle(std::string_view body) {
  auto whole = json::Parse(body);
  if (!whole) return Fail(whole.error());
  // A wrapped file: {"bundle": {...}, "passphrase": "..."}.
  if (whole->is_object()) {
    const auto& o = whole->get_object();
    const auto* bundle = o.if_contains("bundle");
    const auto* passphrase = o.if_contains("passphrase");
    bool passphrase_ok = passphrase == nullptr || passphrase->is_string() || passphrase->is_null();
    if (bundle != nullptr && bundle->is_object() && passphrase_ok) {
      auto members = RawMembers(body);
      const RawMember* raw = MemberIndex(members).Find("bundle", *bundle);
      if (raw != nullptr) {
        auto inner = ReadBare(raw->raw, *bundle);
        if (!inner) return inner;
        if (passphrase != nullptr && passphrase->is_string()) {
          inner->passphrase = std::string(passphrase->get_string());
        }
        return inner;
      }
    }
  }
  return ReadBare(body, *whole);
}

}  // namespace vl::modules::settings::backup
