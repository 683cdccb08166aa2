/*
 * Seals a table of credentials under a passphrase and opens it again, and provides the AES-256-GCM
 * functions used for this. Sealing writes the table as JSON, derives a key with argon2id from the
 * passphrase and a fresh salt, and encrypts the JSON with a fresh nonce. The envelope carries the
 * salt, nonce and cost values, so the passphrase is all that is needed to open it. Opening runs
 * the same steps backwards, but treats the values in the envelope as input to be checked.
 */
#include "creds/portable.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <memory>

#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"

namespace vl::creds {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Result<std::string> gcmSeal(std::string_view key, std::string_view nonce, std::string_view plain) {
  if (key.size() != 32) return Fail("crypto/aes: invalid key size");
  if (nonce.size() != kNonceSize) return Fail("cipher: incorrect nonce length given to GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("cipher: out of memory");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1) {
    return Fail("cipher: setting up AES-256-GCM failed");
  }
  // Sized for the ciphertext, which is as long as the plaintext in GCM, plus the tag: 5 bytes in
  // give 21 out.
  std::string out(plain.size() + kTagSize, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // Empty input skips this step and leaves `len` at 0; the result is then just the tag.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return Fail("cipher: sealing failed");
  }
  int fin = 0;
  // The tag can only be fetched after the final step, which adds no bytes in GCM, so it goes
  // directly behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plain.size()) != 1) {
    return Fail("cipher: sealing failed");
  }
  return out;
}

// A wrong key, altered data and input shorter than a tag all give the same error, since GCM cannot
// tell the first two apart.
Result<std::string> gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  const Error failed("cipher: message authentication failed");
  if (key.size() != 32) return Fail("crypto/aes: invalid key size");
  if (nonce.size() != kNonceSize) return Fail("cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kTagSize) return Fail(failed);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("cipher: out of memory");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1) return Fail(failed);
  // Cannot wrap around, because input shorter than the tag was refused above.
  size_t n = sealed.size() - kTagSize;
  std::string out(n, '\0');
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                 reinterpret_cast<const unsigned char*>(sealed.data()),
                                 static_cast<int>(n)) != 1) {
    return Fail(failed);
  }
  // Copied because the OpenSSL call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return Fail(failed);
  }
  int fin = 0;
  // The tag is compared in this call. Until it succeeds the decrypted bytes are unverified, so
  // `out` is returned only afterwards.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) !=
      1) {
    return Fail(failed);
  }
  return out;
}

// The costs are checked before any work is done. With 4 threads the memory must lie between 32 KiB
// and 262144 KiB (256 MiB).
Result<std::string> deriveKey(std::string_view passphrase, std::string_view salt, uint32_t time,
                              uint32_t memory_kib, uint8_t threads) {
  // argon2 needs at least 8 KiB per lane; beyond the upper bounds a file could make one import
  // take the machine's memory or minutes of work.
  if (time < 1 || time > kArgonMaxTime || threads < 1 || threads > kArgonMaxThreads ||
      memory_kib < 8u * threads || memory_kib > kArgonMaxMemoryKiB) {
    return Fail(Sprintf(
        "the key derivation settings of this file are out of range (time %d, memory %d KiB, "
        "threads %d)",
        time, memory_kib, threads));
  }
  std::string key(32, '\0');
  int rc = argon2id_hash_raw(time, memory_kib, threads, passphrase.data(), passphrase.size(),
                             salt.data(), salt.size(), key.data(), key.size());
  // Limits not checked above, such as a salt that is too short, come back as an argon2 error code.
  if (rc != ARGON2_OK) {
    return Fail(Sprintf("deriving the credential key: %s", argon2_error_message(rc)));
  }
  return key;
}

Result<Envelope> SealPortable(const PlainTable& table, std::string_view passphrase) {
  if (passphrase.size() < kMinPassphrase) {
    return Fail(Sprintf("the passphrase must be at least %d characters", kMinPassphrase));
  }
  std::string plain = json::Marshal(table);
  // A new salt for each export gives a different key even when the passphrase is reused.
  std::string salt = RandomBytes(16);
  auto key = deriveKey(passphrase, salt, kArgonTime, kArgonMemoryKiB, kArgonThreads);
  if (!key) return Fail(key.error());
  std::string nonce = RandomBytes(kNonceSize);
  auto sealed = gcmSeal(*key, nonce, plain);
  if (!sealed) return Fail(sealed.error());
  Envelope env;
  // The costs are stored with the data because Open derives the key from these fields and not from
  // the constants. The constants can therefore change without making earlier envelopes unreadable,
  // as long as the old values stay within the bounds.
  env.Time = kArgonTime;
  env.Memory = kArgonMemoryKiB;
  env.Threads = kArgonThreads;
  env.Salt = Base64Encode(salt);
  env.Nonce = Base64Encode(nonce);
  env.Ciphertext = Base64Encode(*sealed);
  // The number of entries is readable without the passphrase; Open does not use it.
  env.Count = static_cast<int>(table.size());
  return env;
}

// Each field is decoded before the costly key derivation, so a damaged file fails early with a
// message naming the field.
Result<PlainTable> Envelope::Open(std::string_view passphrase) const {
  if (Kdf != "argon2id") return Fail(Sprintf("unsupported key derivation %q in this file", Kdf));
  if (passphrase.empty()) {
    return Fail("this file's credentials need the passphrase they were exported with");
  }
  auto salt = Base64Decode(Salt);
  if (!salt) return Fail("credential salt is not valid base64");
  auto nonce = Base64Decode(Nonce);
  if (!nonce) return Fail("credential nonce is not valid base64");
  auto sealed = Base64Decode(Ciphertext);
  if (!sealed) return Fail("credential ciphertext is not valid base64");
  auto key = deriveKey(passphrase, *salt, Time, Memory, Threads);
  if (!key) return Fail(key.error());
  // Checked here to give its own message; gcmOpen would refuse it too, but that would be reported
  // as a wrong passphrase.
  if (nonce->size() != kNonceSize) return Fail("credential nonce is the wrong size");
  auto plain = gcmOpen(*key, *nonce, *sealed);
  // Altered ciphertext ends here as well, since it fails the same tag check as a wrong key.
  if (!plain) return Fail("wrong passphrase for the credentials in this file");
  PlainTable table;
  auto v = json::Parse(*plain);
  // Reached only after the tag has matched, so this concerns content that was sealed but is not a
  // JSON object of credentials.
  if (!v || !v->is_object() || !json::FromValue(*v, table)) {
    return Fail("the credentials in this file are not readable");
  }
  return table;
}

Result<PlainTable> OpenEnvelope(const Envelope* envelope, std::string_view passphrase) {
  if (envelope == nullptr) return Fail("no encrypted credentials in this file");
  return envelope->Open(passphrase);
}

}  // namespace vl::creds
