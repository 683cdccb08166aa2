/*
 * Turns the text of the master key into 32 raw bytes and uses them to seal and open values with
 * AES-256-GCM. NewCipherFromEnv passes the variable through decodeKey to NewCipher, which checks
 * the length once more for callers that bring raw bytes. Seal and Open must agree on one layout:
 * nonce, ciphertext, tag. Token helpers at the end make random bearer tokens and read token ids.
 */
#include "controlplane/cipher.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"

namespace vl::controlplane {
namespace {

// Twelve bytes is OpenSSL's default nonce length for GCM, so neither Seal nor Open sets it.
// Another length would need an explicit control call in both, and values already stored would no
// longer open.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Standard base64 with or without its padding; nullopt for anything else.
std::optional<std::string> StdBase64(std::string_view text, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    return Base64Decode(text);
  }
  // Unpadded text whose length leaves 1 modulo 4 cannot encode whole bytes. A 43-character key
  // leaves 3 and gets one "=" below.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string t(text);
  while (t.size() % 4 != 0) t += '=';
  return Base64Decode(t);
}

}  // namespace

// The length check also tells the forms apart: 64 hex digits are valid base64 too, but decode to
// 48 bytes, so they fall through to the hex branch.
Result<std::string> decodeKey(std::string_view text) {
  if (auto b = StdBase64(text, true); b && b->size() == 32) return *b;
  if (auto b = StdBase64(text, false); b && b->size() == 32) return *b;
  if (auto h = HexDecode(text); h && h->size() == 32) return *h;
  return Fail("must decode (base64 or hex) to exactly 32 bytes");
}

Result<std::shared_ptr<Cipher>> NewCipherFromEnv() {
  const char* v = std::getenv("VL_MASTER_KEY");
  // An empty variable counts as unset.
  if (!v || !*v) {
    return Fail(
        Sprintf("%s is not set (generate one with: openssl rand -base64 32)", "VL_MASTER_KEY"));
  }
  auto key = decodeKey(v);
  if (!key) return Fail(Errorf("%s: %w", "VL_MASTER_KEY", key.error()));
  return NewCipher(*key);
}

Result<std::shared_ptr<Cipher>> NewCipher(std::string_view key) {
  // OpenSSL reads 32 bytes from the key pointer without being told its length, so a shorter key
  // must never reach it.
  if (key.size() != 32) return Fail(Sprintf("key must be 32 bytes, got %d", key.size()));
  auto c = std::make_shared<Cipher>();
  c->key_ = std::string(key);
  return c;
}

Result<std::string> Cipher::Seal(std::string_view plain) const {
  std::string out = RandomBytes(kNonce);
  // The buffer gets its full size before its address is taken below; growing it later could move
  // it.
  out.resize(kNonce + plain.size() + kTag);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  auto* u = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The steps run in order and stop at the first failure. GCM ciphertext is as long as the
  // plaintext, and the tag exists only after the final call, so it is fetched last.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()), u) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u + kNonce, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, u + kNonce + plain.size()) != 1) {
    return Fail("cipher: sealing failed");
  }
  return out;
}

Result<std::string> Cipher::Open(std::string_view sealed) const {
  if (sealed.size() < kNonce) return Fail("ciphertext too short");
  // A value too short to hold a tag cannot authenticate either.
  if (sealed.size() < kNonce + kTag) return Fail("cipher: message authentication failed");
  // A 34-byte value holds 34 - 12 - 16 = 6 bytes of text; a 28-byte one holds the empty text.
  size_t n = sealed.size() - kNonce - kTag;
  std::string out(n, '\0');
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::string tag(sealed.substr(kNonce + n));
  // The tag must be set before the final call, which checks it. Until then out holds
  // unauthenticated bytes, so it is returned only after that call succeeds.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()), s) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, s + kNonce,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) !=
          1) {
    return Fail("cipher: message authentication failed");
  }
  return out;
}

Result<std::string> NewToken() { return Base64URLEncode(RandomBytes(32)); }

Result<std::string> decodeTokenID(std::string_view text) {
  auto d = HexDecode(text);
  if (!d || d->size() != 32) return Fail("malformed token id");
  return *d;
}

}  // namespace vl::controlplane
