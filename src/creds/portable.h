// The portable form of credentials for moving them between installations: the opened entries
// sealed under a key derived from a passphrase with argon2id.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::creds {

// An opened credential.
struct Plain {
  std::string Username;
  std::string Password;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("username", &Plain::Username, json::kOmitEmpty),
                           json::Field("password", &Plain::Password, json::kOmitEmpty));
  }
  bool operator==(const Plain&) const = default;
};

using PlainTable = std::map<std::string, Plain>;

// The passphrase-sealed export of a PlainTable.
struct Envelope {
  std::string Kdf = "argon2id";
  uint32_t Time = 0;    // passes
  uint32_t Memory = 0;  // KiB
  uint8_t Threads = 0;  // lanes
  std::string Salt;
  std::string Nonce;
  std::string Ciphertext;
  int Count = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("kdf", &Envelope::Kdf), Field("time", &Envelope::Time),
                           Field("memory", &Envelope::Memory), Field("threads", &Envelope::Threads),
                           Field("salt", &Envelope::Salt), Field("nonce", &Envelope::Nonce),
                           Field("ciphertext", &Envelope::Ciphertext),
                           Field("count", &Envelope::Count));
  }

  // The opened table, or the reason it cannot be opened (wrong passphrase, damaged file).
  Result<PlainTable> Open(std::string_view passphrase) const;
};

// Open of an envelope that may be missing from the file.
Result<PlainTable> OpenEnvelope(const Envelope* envelope, std::string_view passphrase);

// Seals the table; the passphrase must have at least 12 bytes.
Result<Envelope> SealPortable(const PlainTable& table, std::string_view passphrase);

inline constexpr size_t kMinPassphrase = 12;
// The cost values written, and the bounds an imported file's values must keep to, so that a
// crafted file cannot make the derivation fail or take the machine's memory.
inline constexpr uint32_t kArgonTime = 3;
inline constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
inline constexpr uint8_t kArgonThreads = 4;
inline constexpr uint32_t kArgonMaxTime = 16;
inline constexpr uint32_t kArgonMaxMemoryKiB = 256 * 1024;
inline constexpr uint8_t kArgonMaxThreads = 16;

// argon2id of the passphrase, 32 bytes; the cost values are checked against the bounds.
Result<std::string> deriveKey(std::string_view passphrase, std::string_view salt, uint32_t time,
                              uint32_t memory_kib, uint8_t threads);

// AES-256-GCM with a 12-byte nonce and no additional data: ciphertext followed by the 16-byte
// tag.
Result<std::string> gcmSeal(std::string_view key, std::string_view nonce, std::string_view plain);
Result<std::string> gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed);

}  // namespace vl::creds
