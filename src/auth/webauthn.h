// Our WebAuthn relying party: creation and request options for the browser, and the checks of
// the attestation and assertion responses it sends back (CBOR through libcbor, signatures
// through OpenSSL).
//
// Supported: public keys ES256 (-7), EdDSA with Ed25519 (-8) and RS256 (-257); attestation
// statements "none" and "packed" (self attestation, or an x5c certificate whose signature is
// checked without a chain: the panel trusts no attestation roots). A RelyingParty is immutable
// after New and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credential.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::auth::webauthn {

inline constexpr int64_t kES256 = -7;
inline constexpr int64_t kEdDSA = -8;
inline constexpr int64_t kRS256 = -257;

struct Config {
  std::string RPID;
  std::string DisplayName;
  std::vector<std::string> Origins;  // scheme://host[:port]
  size_t ChallengeSize = 32;
  std::vector<int64_t> Algorithms{kES256, kEdDSA, kRS256};
  Duration Timeout = std::chrono::seconds(300);
  std::string Attestation = "none";
  const Clock* clock = nullptr;  // nullptr: the system clock; must outlive the relying party
};

// The account taking part in a ceremony.
struct User {
  std::string ID;  // the user handle (bytes)
  std::string Name;
  std::string DisplayName;
  std::vector<Credential> Credentials;
};

struct CredentialDescriptor {
  std::string ID;  // bytes
  std::vector<std::string> Transports;
};

struct RegistrationOptions {
  std::string Attachment;  // "platform", "cross-platform" or empty
  bool RequireResidentKey = false;
  std::string ResidentKey;       // "required", "preferred", "discouraged"
  std::string UserVerification;  // "required", "preferred", "discouraged"
  std::vector<std::string> Hints;
  std::vector<CredentialDescriptor> Exclusions;
};

struct LoginOptions {
  std::string UserVerification = "preferred";
  std::vector<std::string> Hints;
};

// The state of one ceremony between begin and finish; it never leaves the server.
struct SessionData {
  std::string Challenge;  // unpadded base64url, as the browser echoes it
  std::string RPID;
  std::string UserID;                   // bytes; empty for a discoverable sign-in
  std::vector<std::string> AllowedIDs;  // credential ids (bytes)
  Time Expires{};
  std::string UserVerification;
};

struct Begun {
  json::Value Options;  // {"publicKey": ...}
  SessionData Session;
};

// Maps the (raw credential id, user handle) of a discoverable sign-in to its account.
using DiscoverableUserHandler =
    std::function<Result<User>(std::string_view raw_id, std::string_view user_handle)>;

class RelyingParty {
 public:
  // Fails for an empty RP id, display name or origin list, or an origin that is not a URL.
  static Result<std::shared_ptr<const RelyingParty>> New(Config config);

  const Config& config() const { return config_; }

  Result<Begun> BeginRegistration(const User& user, const RegistrationOptions& opts) const;
  // `body` is the browser's attestation response in its JSON form. Errors say briefly what
  // failed (their message is the short detail shown to the user).
  Result<Credential> FinishRegistration(const User& user, const SessionData& session,
                                        std::string_view body) const;

  Result<Begun> BeginLogin(const User& user, const LoginOptions& opts) const;
  Result<Begun> BeginDiscoverableLogin(const LoginOptions& opts) const;
  // The updated credential record: counter, flags and clone warning of this assertion.
  Result<Credential> FinishLogin(const User& user, const SessionData& session,
                                 std::string_view body) const;
  // An error of the handler fails the sign-in and is kept as the cause.
  Result<std::pair<User, Credential>> FinishDiscoverableLogin(
      const DiscoverableUserHandler& handler, const SessionData& session,
      std::string_view body) const;

 private:
  explicit RelyingParty(Config config) : config_(std::move(config)) {}
  const Clock& clock() const { return config_.clock ? *config_.clock : SystemClock(); }
  Result<Credential> CheckAssertion(const User& user, const SessionData& session,
                                    const json::Object& body) const;

  Config config_;
};

// What the checks read from authenticator data (the bytes an authenticator signs).
struct AuthData {
  std::string rp_id_hash;
  uint8_t flags = 0;
  uint32_t sign_count = 0;
  std::string aaguid, credential_id, public_key;  // public_key: the COSE key's CBOR bytes
};

// Splits authenticator data; `want_credential` requires attested credential data (a
// registration). The CBOR it holds (public key, extensions) must be well formed and whole.
Result<AuthData> ParseAuthData(std::string_view d, bool want_credential);

// Verifies `sig` over `data` with a COSE public key (ES256, EdDSA or RS256).
Result<void> VerifyCOSESignature(std::string_view cose_key, std::string_view data,
                                 std::string_view sig);
// The COSE algorithm of a public key.
Result<int64_t> COSEAlgorithm(std::string_view cose_key);

}  // namespace vl::auth::webauthn
