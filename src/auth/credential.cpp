/*
 * Converts a Credential to a JSON object and back, and derives a short kind name from it. Encoding
 * leaves out most empty or zero fields, and decoding reads an absent field as empty or zero, so
 * the two agree. Decoding is strict about byte strings and numbers, where a bad value fails the
 * whole credential, and lenient about booleans, plain strings and nested objects, where a wrong
 * type counts as absent.
 */
#include "auth/credential.h"

#include "base/format.h"
#include "base/hash.h"

namespace vl::auth {
namespace {

// Leaving out an empty value loses nothing, since GetBytes gives an empty string for an absent
// key.
void PutBytes(json::Object& o, std::string_view key, const std::string& bytes) {
  if (!bytes.empty()) o[key] = Base64Encode(bytes);
}

// Absent and null both mean empty. A wrong type or bad base64 is an error that names the key, so
// damaged bytes do not pass for an empty field.
Result<std::string> GetBytes(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return Fail(Sprintf("credential: %s is not a string", key));
  auto raw = Base64Decode(std::string_view(it->value().as_string()));
  if (!raw) return Fail(Sprintf("credential: %s is not base64", key));
  return *raw;
}

bool GetBool(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

std::string GetString(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// The result refers into o or to the static empty object, so it must not outlive o. The empty
// object lets callers look up nested keys without first checking that the parent is there.
const json::Object& Member(const json::Object& o, std::string_view key) {
  static const json::Object empty;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return empty;
  return it->value().as_object();
}

}  // namespace

json::Value JsonEncode(const Credential& c) {
  json::Object o;
  PutBytes(o, "id", c.ID);
  PutBytes(o, "publicKey", c.PublicKey);
  if (!c.AttestationType.empty()) o["attestationType"] = c.AttestationType;
  if (!c.AttestationFormat.empty()) o["attestationFormat"] = c.AttestationFormat;
  if (!c.Transport.empty()) o["transport"] = json::ToValue(c.Transport);
  // The four flags are written even when false, unlike cloneWarning below, which appears when
  // true.
  json::Object flags;
  flags["userPresent"] = c.Flags.UserPresent;
  flags["userVerified"] = c.Flags.UserVerified;
  flags["backupEligible"] = c.Flags.BackupEligible;
  flags["backupState"] = c.Flags.BackupState;
  o["flags"] = std::move(flags);
  json::Object auth;
  PutBytes(auth, "AAGUID", c.Authenticator.AAGUID);
  if (c.Authenticator.SignCount != 0) auth["signCount"] = c.Authenticator.SignCount;
  if (c.Authenticator.CloneWarning) auth["cloneWarning"] = true;
  if (!c.Authenticator.Attachment.empty()) auth["attachment"] = c.Authenticator.Attachment;
  o["authenticator"] = std::move(auth);
  json::Object att;
  PutBytes(att, "clientDataJSON", c.Attestation.ClientDataJSON);
  PutBytes(att, "clientDataHash", c.Attestation.ClientDataHash);
  PutBytes(att, "authenticatorData", c.Attestation.AuthenticatorData);
  if (c.Attestation.PublicKeyAlgorithm != 0) {
    att["publicKeyAlgorithm"] = c.Attestation.PublicKeyAlgorithm;
  }
  PutBytes(att, "object", c.Attestation.Object);
  o["attestation"] = std::move(att);
  if (!c.Extensions.empty()) o["extensions"] = c.Extensions;
  return o;
}

Result<void> JsonDecode(const json::Value& v, Credential& c) {
  if (!v.is_object()) return Fail("credential: not a JSON object");
  const json::Object& o = v.as_object();
  // Clears whatever the caller's object held, so absent keys do not keep old values. A non-object
  // input returns before this and leaves c as it was; later failures leave it partly filled, so it
  // should be used after success alone.
  c = Credential{};
  for (auto [key, out] : {std::pair{"id", &c.ID}, std::pair{"publicKey", &c.PublicKey}}) {
    auto b = GetBytes(o, key);
    if (!b) return Fail(b.error());
    *out = std::move(*b);
  }
  c.AttestationType = GetString(o, "attestationType");
  c.AttestationFormat = GetString(o, "attestationFormat");
  if (auto it = o.find("transport"); it != o.end() && it->value().is_array()) {
    for (const auto& t : it->value().as_array()) {
      // Items that are not strings are skipped rather than failing the credential.
      if (t.is_string()) c.Transport.emplace_back(t.as_string());
    }
  }
  const auto& flags = Member(o, "flags");
  c.Flags.UserPresent = GetBool(flags, "userPresent");
  c.Flags.UserVerified = GetBool(flags, "userVerified");
  c.Flags.BackupEligible = GetBool(flags, "backupEligible");
  c.Flags.BackupState = GetBool(flags, "backupState");
  const auto& auth = Member(o, "authenticator");
  auto aaguid = GetBytes(auth, "AAGUID");
  if (!aaguid) return Fail(aaguid.error());
  c.Authenticator.AAGUID = *aaguid;
  if (auto it = auth.find("signCount"); it != auth.end()) {
    boost::system::error_code ec;
    // Fails for text, null, negative numbers and anything above 4294967295. An absent key keeps
    // the 0 set by the reset, matching the encoder, which omits a zero count.
    auto n = it->value().to_number<uint32_t>(ec);
    if (ec) return Fail("credential: signCount is not a 32-bit counter");
    c.Authenticator.SignCount = n;
  }
  c.Authenticator.CloneWarning = GetBool(auth, "cloneWarning");
  c.Authenticator.Attachment = GetString(auth, "attachment");
  const auto& att = Member(o, "attestation");
  for (auto [key, out] : {std::pair{"clientDataJSON", &c.Attestation.ClientDataJSON},
                          std::pair{"clientDataHash", &c.Attestation.ClientDataHash},
                          std::pair{"authenticatorData", &c.Attestation.AuthenticatorData},
                          std::pair{"object", &c.Attestation.Object}}) {
    auto b = GetBytes(att, key);
    if (!b) return Fail(b.error());
    *out = std::move(*b);
  }
  if (auto it = att.find("publicKeyAlgorithm"); it != att.end()) {
    boost::system::error_code ec;
    // Signed, so negative identifiers such as -7 are accepted.
    c.Attestation.PublicKeyAlgorithm = it->value().to_number<int64_t>(ec);
    if (ec) return Fail("credential: publicKeyAlgorithm is not an integer");
  }
  c.Extensions = Member(o, "extensions");
  return Ok();
}

// The attachment decides first; with any value other than these two, the transports do. "internal"
// anywhere in the list wins, so {"usb", "internal"} gives "device" and {"usb"} gives
// "security-key". With no transports either, the kind is unknown and the result is empty.
std::string CredentialKind(const Credential& c) {
  if (c.Authenticator.Attachment == "platform") return "device";
  if (c.Authenticator.Attachment == "cross-platform") return "security-key";
  for (const auto& t : c.Transport) {
    if (t == "internal") return "device";
  }
  if (!c.Transport.empty()) return "security-key";
  return "";
}

}  // namespace vl::auth
