/*
 * Creates and checks one-time codes and recovery codes. A secret travels as base32 text;
 * VerifyTOTP decodes it, computes the code of each step in the window with totpCode and returns
 * the step that matched. Nothing is stored here: the caller must keep that step and pass it as
 * last_step next time, or the same code is accepted again.
 */
#include "base/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "base/strings.h"

namespace vl {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int64_t kPeriod = 30;

Result<std::string> SecureBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source failed");
  }
  return out;
}

// One URI component: unreserved characters stay, and `extra` too; every other byte is %XX.
std::string Escape(std::string_view s, std::string_view extra, bool blank_as_plus) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' ||
                extra.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

}  // namespace

std::string base32Encode(std::string_view data) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // Old bits fall off the top of the unsigned buffer; just the lowest `bits` bits still count.
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      // "f" is 01100110: the first five bits are 12, "M", and the remaining 110 is filled up to
      // 11000, 24, "Y".
      out += kBase32[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(buf << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kBase32.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      // "MY" gives ten bits, 0110011000; the upper eight are "f" and two zero bits stay over.
      out += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Lengths that no whole number of bytes gives, and leftover bits that are not zero, are not
  // base32 that an encoder wrote.
  if (bits >= 5 || (buf & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> NewTOTPSecret() {
  auto b = SecureBytes(20);
  if (!b) return Fail(b.error());
  return base32Encode(*b);
}

std::string OTPAuthURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  // The label keeps its ":" between issuer and account and writes a blank as %20; in the query
  // values a blank becomes "+".
  std::string label = std::string(issuer) + ":" + std::string(account);
  auto q = [](std::string_view v) { return Escape(v, "", true); };
  return "otpauth://totp/" + Escape(label, ":@&=+$", false) +
         "?algorithm=SHA1&digits=6&issuer=" + q(issuer) + "&period=30&secret=" + q(secret);
}

std::string totpCode(std::string_view key, uint64_t step) {
  unsigned char msg[8];
  // The step is hashed as eight bytes, highest byte first.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The last four bits of the MAC choose where to read, 0 to 15. A SHA-1 MAC has 20 bytes, so off
  // + 3 is at most 18.
  int off = mac[len - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) |
                 (static_cast<uint32_t>(mac[off + 1]) << 16) |
                 (static_cast<uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  // Padding keeps leading zeros: 5924 is written "005924".
  return Sprintf("%06d", static_cast<int>(bin % 1000000));
}

std::optional<int64_t> VerifyTOTP(std::string_view secret, std::string_view code, Time now,
                                  int64_t last_step) {
  std::string_view c = TrimSpace(code);
  // The comparison below reads six bytes of c, so the length must be settled here.
  if (c.size() != 6) return std::nullopt;
  std::string s;
  for (char ch : secret) {
    if (ch != ' ') s += ch;
  }
  // Secrets may be typed in lower case and in groups; base32Decode takes neither, so blanks and
  // case are evened out first.
  auto key = base32Decode(ToUpper(s));
  if (!key) return std::nullopt;
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t cur = unix / kPeriod;
  for (int64_t step : {cur - 1, cur, cur + 1}) {
    // A negative step would turn into a huge number in the unsigned conversion.
    if (step <= last_step || step < 0) continue;
    std::string want = totpCode(*key, static_cast<uint64_t>(step));
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (CRYPTO_memcmp(want.data(), c.data(), 6) == 0) return step;
  }
  return std::nullopt;
}

Result<std::string> randomString(size_t n) {
  auto b = SecureBytes(n);
  if (!b) return Fail(b.error());
  std::string out;
  for (unsigned char c : *b) out += kRecoveryAlphabet[c % kRecoveryAlphabet.size()];
  return out;
}

Result<std::vector<std::string>> NewRecoveryCodes() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) {
    auto s = randomString(10);
    if (!s) return Fail(s.error());
    out.push_back(s->substr(0, 5) + "-" + s->substr(5));
  }
  return out;
}

// The hyphen that NewRecoveryCodes inserts goes too, so a generated code must be normalised as
// well before the two are compared.
std::string NormalizeRecoveryCode(std::string_view code) {
  std::string out;
  for (char c : ToLower(TrimSpace(code))) {
    if (c != '-' && c != ' ') out += c;
  }
  return out;
}

}  // namespace vl
