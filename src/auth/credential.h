// A passkey's credential record: what the relying party returns after a registration and after
// each sign-in, kept whole with the passkey. Byte strings are raw bytes in memory and standard
// base64 with padding in JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::auth {

struct CredentialFlags {
  bool UserPresent = false;
  bool UserVerified = false;
  bool BackupEligible = false;
  bool BackupState = false;
  bool operator==(const CredentialFlags&) const = default;
};

struct CredentialAuthenticator {
  std::string AAGUID;
  uint32_t SignCount = 0;
  bool CloneWarning = false;
  std::string Attachment;  // "platform", "cross-platform" or empty
  bool operator==(const CredentialAuthenticator&) const = default;
};

struct CredentialAttestation {
  std::string ClientDataJSON;
  std::string ClientDataHash;
  std::string AuthenticatorData;
  int64_t PublicKeyAlgorithm = 0;
  std::string Object;
  bool operator==(const CredentialAttestation&) const = default;
};

struct Credential {
  std::string ID;
  std::string PublicKey;  // COSE key
  std::string AttestationType;
  std::string AttestationFormat;
  std::vector<std::string> Transport;
  CredentialFlags Flags;
  CredentialAuthenticator Authenticator;
  CredentialAttestation Attestation;
  // Extension outputs as reported; left out when none is set.
  json::Object Extensions;
  bool operator==(const Credential&) const = default;
};

json::Value JsonEncode(const Credential& c);
Result<void> JsonDecode(const json::Value& v, Credential& c);

// "device", "security-key" or empty, from the attachment and transports.
std::string CredentialKind(const Credential& c);

}  // namespace vl::auth
