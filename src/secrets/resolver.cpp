/*
 * Picks the source of a secret by the prefix of the value and reads it there, or hands the value
 * back when no prefix matches. Environment and file references are finished inside Resolve, while
 * Vault references go on to resolveVault. That method checks the reference and the settings before
 * it sends a single GET, then walks the JSON reply with ObjectMember and turns the field found
 * into text with FieldText. Failures travel back as errors in the Result.
 */
#include "secrets/resolver.h"

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::secrets {
namespace {

constexpr std::string_view kEnv = "env:";
constexpr std::string_view kFile = "file:";
constexpr std::string_view kVault = "vault:";
constexpr std::string_view kTooLarge = ": larger than 64 KiB, not a key";

// Gives any JSON value a text form, calling itself for the elements of arrays and objects, so a
// field need not be a string to be used.
std::string FieldText(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      // Integers take the same route as floating-point numbers and so share their form: 8080 gives
      // "8080", 1000000 gives "1e+06".
      return FormatFloatShortest(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return FormatFloatShortest(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return FormatFloatShortest(v.get_double());
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::array: {
      std::vector<std::string> parts;
      for (const auto& e : v.get_array()) parts.push_back(FieldText(e));
      return "[" + Join(parts, " ") + "]";
    }
    case boost::json::kind::object: {
      std::vector<std::pair<std::string, std::string>> parts;
      for (const auto& kv : v.get_object()) {
        parts.emplace_back(std::string(kv.key()), FieldText(kv.value()));
      }
      // Sorting makes the text independent of the member order in the reply: {"b":2,"a":"x"} gives
      // "map[a:x b:2]".
      std::sort(parts.begin(), parts.end());
      std::vector<std::string> texts;
      for (const auto& [k, t] : parts) texts.push_back(k + ":" + t);
      return "map[" + Join(texts, " ") + "]";
    }
  }
  return "";
}

// The member `key` when it is an object, nullptr when absent or null; an error for any other
// kind of value.
Result<const json::Object*> ObjectMember(const json::Object& o, std::string_view key,
                                         std::string_view where) {
  const json::Value* m = json::detail::FindMember(o, key);
  if (m == nullptr || m->is_null()) return nullptr;
  if (!m->is_object()) {
    // Names the kind of the value and not the value itself, which may be the secret.
    return Fail(Sprintf("json: cannot unmarshal %s into the %s member of a Vault reply",
                        json::detail::KindName(*m), where));
  }
  // Points into the parsed document, so the caller must keep that document alive while it uses the
  // result.
  return &m->get_object();
}

}  // namespace

// Tests the same three prefixes as Resolve; a new kind of reference has to be added to both.
// Nothing after the prefix is checked, so "env:" alone counts.
bool IsRef(std::string_view value) {
  return value.starts_with(kEnv) || value.starts_with(kFile) || value.starts_with(kVault);
}

Resolver New() {
  Resolver r;
  // An unset variable leaves the field empty, which resolveVault later reports as not configured;
  // a string must not be built from the null pointer.
  if (const char* a = ::getenv("VAULT_ADDR")) r.VaultAddr = a;
  if (const char* t = ::getenv("VAULT_TOKEN")) r.VaultToken = t;
  return r;
}

Result<std::string> Resolver::Resolve(std::string_view value) const {
  if (value.starts_with(kEnv)) {
    std::string name(value.substr(kEnv.size()));
    const char* v = ::getenv(name.c_str());
    // Only an unset variable is an error; one set to nothing resolves to the empty string.
    if (v == nullptr) return Fail(Sprintf("secret env %q is not set", name));
    return std::string(v);
  }
  if (value.starts_with(kFile)) {
    std::string path(value.substr(kFile.size()));
    // One byte past the bound tells a file that is too large from one that fills it, and a
    // device that never ends (/dev/zero) is read no further.
    auto data = ReadFileLimit(path, kFileLimit + 1);
    if (!data) return Fail(Errorf("secret file %q: %w", path, data.error()));
    // Refused, not cut short, since a truncated key would be a wrong key. `value` still has its
    // "file:" prefix, so the message starts with the whole reference.
    if (data->size() > kFileLimit) return Fail(std::string(value) + std::string(kTooLarge));
    // Line ends at the end of the file are not part of the secret, but spaces and tabs are kept
    // because a password may end in them.
    return std::string(TrimRight(*data, "\r\n"));
  }
  if (value.starts_with(kVault)) return resolveVault(value.substr(kVault.size()));
  return std::string(value);
}

Result<std::string> Resolver::resolveVault(std::string_view ref) const {
  std::string_view path, key;
  // The first "#" divides: "secret/data/app#a#b" has the key "a#b". A path therefore can't contain
  // "#", while a key can.
  if (!Cut(ref, "#", &path, &key) || key.empty()) {
    return Fail(Sprintf("vault ref must be path#key, got %q", ref));
  }
  if (VaultAddr.empty()) return Fail("vault address not configured (set VAULT_ADDR)");
  if (VaultToken.empty()) return Fail("vault token not configured (set VAULT_TOKEN)");

  http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(TrimRight(VaultAddr, "/")) + "/v1/" + std::string(TrimLeft(path, "/"));
  req.header.Set("X-Vault-Token", VaultToken);
  // The panel's own Vault (VAULT_ADDR): only a caller that reaches local saves a reference.
  req.ctx = Context::SystemReach();
  req.timeout = Timeout;
  // Connecting may not take longer than the whole request is allowed; a shorter default stays.
  req.connect_timeout = std::min<Duration>(Timeout, req.connect_timeout);
  auto resp = HTTPClient ? HTTPClient(req) : http::Do(req);
  if (!resp) return Fail(Errorf("vault request: %w", resp.error()));
  // The message holds the status and the path, and leaves out the body of the reply.
  if (resp->status != 200) return Fail(Sprintf("vault returned %d for %s", resp->status, path));

  auto body = json::Parse(resp->body);
  // The decoder's own words may quote the reply (a character, a number), and the reply is the
  // secret: they stay out of the error.
  if (!body) return Fail(Errorf("vault parse: %w", Error("the reply is not valid JSON")));
  if (!body->is_object()) {
    // A bare null counts as a reply without fields, so the error is the one for a missing key.
    if (body->is_null()) return Fail(Sprintf("vault secret %q has no key %q", path, key));
    return Fail(
        Errorf("vault parse: %w", Error(Sprintf("json: cannot unmarshal %s into a Vault reply",
                                                json::detail::KindName(*body)))));
  }
  // Version 2 of the key-value engine nests the fields one level deeper than version 1.
  auto outer = ObjectMember(body->get_object(), "data", "data");
  if (!outer) return Fail(Errorf("vault parse: %w", outer.error()));
  if (*outer == nullptr) return Fail(Sprintf("vault secret %q has no key %q", path, key));
  auto inner = ObjectMember(**outer, "data", "data.data");
  if (!inner) return Fail(Errorf("vault parse: %w", inner.error()));
  // The nested fields win and the outer ones are the fallback: in
  // {"data":{"data":{"x":"1"},"outer":"found"}} "x" gives "1" and "outer" gives "found". A key
  // that is present with null resolves to "<nil>" and is not reported as missing.
  if (*inner != nullptr) {
    if (auto it = (*inner)->find(key); it != (*inner)->end()) return FieldText(it->value());
  }
  if (auto it = (*outer)->find(key); it != (*outer)->end()) return FieldText(it->value());
  return Fail(Sprintf("vault secret %q has no key %q", path, key));
}

}  // namespace vl::secrets
