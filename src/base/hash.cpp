/*
 * Hashes, compares and transcodes byte strings: one-shot SHA-256 and HMAC-SHA256 through OpenSSL,
 * hex in both directions, and base64 in the standard and the URL alphabet. The SHA-256 forms share
 * one raw digest step, and the base64 forms share one encoder and one decoder that are told the
 * alphabet and whether padding applies. No state is kept between calls, so their order does not
 * matter. The decoders give nullopt for malformed input and never a partial result.
 */
#include "base/hash.h"

// SHA256_Init and its kin are deprecated for EVP, whose shared digest object is what they avoid.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "base/strings.h"

namespace vl {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The digest's own functions: the EVP interface takes a reference on the shared digest object
// at every initialisation and drops it at the next, and with every worker hashing a secret per
// request that count's cache line moved between all of them.
void Sha256Raw(std::string_view data, unsigned char (&md)[SHA256_DIGEST_LENGTH]) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(md, &c);
  // The context has held input bytes and the running state. A plain memset on a local about to die
  // may be optimised away, which OPENSSL_cleanse prevents.
  OPENSSL_cleanse(&c, sizeof c);
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  Sha256Raw(data, md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

void Sha256HexInto(std::string_view data, char (&out)[64]) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  Sha256Raw(data, md);
  for (size_t i = 0; i < sizeof md; i++) {
    // High nibble first: 0xA7 becomes 'a' then '7', and 32 bytes fill the 64 characters exactly.
    out[2 * i] = kHexDigits[md[i] >> 4];
    out[2 * i + 1] = kHexDigits[md[i] & 15];
  }
}

std::string Sha256Hex(std::string_view data) {
  char hex[64];
  Sha256HexInto(data, hex);
  return std::string(hex, sizeof hex);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Sized for the largest digest; HMAC reports through `len` how much of it is the result.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A difference in length shows at once; for equal lengths the time does not depend on where the
  // bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view data) {
  const char* d = kHexDigits;
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so that a byte from 0x80 up shifts to 8..15 and not to a negative index.
  for (unsigned char c : data) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = HexDigit(hex[i]), b = HexDigit(hex[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a << 4 | b));
  }
  return out;
}

static const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, a slight excess when
  // padding is left out.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs of 0 or 1 byte.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1])
                                                                 << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

static std::optional<std::string> Decode(std::string_view text, const char* alphabet, bool pad) {
  // Every byte outside the alphabet maps to -1, '=' included, so a '=' that is not stripped as
  // padding fails the lookup below.
  int rev[256];
  for (int& r : rev) r = -1;
  for (int k = 0; k < 64; k++) rev[static_cast<unsigned char>(alphabet[k])] = k;
  if (pad) {
    if (text.size() % 4) return std::nullopt;
    size_t p = 0;
    while (!text.empty() && text.back() == '=' && p < 2) {
      text.remove_suffix(1);
      p++;
    }
  }
  // One character beyond whole groups carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc: at most 12 bits are pending at any time, and the 2 or 4
    // left at the end are dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return out;
}

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::optional<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }
std::optional<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, kURL, false);
}

}  // namespace vl
