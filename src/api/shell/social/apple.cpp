/*
 * Signs users in with Apple by two paths. On the web path, AuthURL builds the redirect, and
 * Exchange trades the returned code for an id_token, authenticating with a client secret that
 * clientSecret signs anew each time. On the phone path, AppleTokenVerifier::Verify gets a finished
 * token, so it also checks the RS256 signature against Apple's key set, cached under a mutex, and
 * a nonce. Both paths then check issuer, audience and expiry, build the result with appleIdentity
 * and refuse an empty subject.
 */
#include "api/shell/social/apple.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::shell::social {
namespace {

using namespace std::chrono_literals;

// Age at which the cached key set stops being used. A key id missing from the set causes a fetch
// sooner.
constexpr Duration kKeyLife = 6h;

// Reports the oldest queued error and empties the queue, so that leftovers of this failure cannot
// show up in the message of a later one.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Goes from PEM to DER to PKCS #8 to a key, then checks type and curve. The PEM label is read but
// not compared, so a key in another container, such as SEC1, fails at the PKCS #8 decoding.
Result<PKey> ReadP8(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so `pem` must stay alive until the PEM is read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Fail("apple: privateKey is not a PEM (.p8) key");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i advances the pointer it is given. `p` takes that move, and `data` keeps the start of the
  // buffer for OPENSSL_free.
  const unsigned char* p = data;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  OPENSSL_free(data);
  if (!info) return Fail("apple: privateKey: " + OpenSSLError());
  PKey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Fail("apple: privateKey: " + OpenSSLError());
  // This comes before the curve query because an RSA key has no group name and would otherwise be
  // reported as a wrong curve.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return Fail("apple: privateKey is not an EC key");
  }
  char group[64] = {};
  size_t group_len = 0;
  // prime256v1 is OpenSSL's name for P-256. A P-384 key gives secp384r1 and is refused here.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    ERR_clear_error();
    // ES256 is defined over P-256 only; another curve cannot make its 64-byte signature.
    return Fail("apple: privateKey is not a P-256 key");
  }
  return key;
}

// ECDSA over SHA-256 as JOSE wants it: r and s, 32 big-endian bytes each.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t der_len = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest size the DER signature can
  // have.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail("apple: signing the client secret: " + OpenSSLError());
  }
  // The second call lowers der_len to the bytes really written. DER signatures vary in length, so
  // the parsing below goes by der_len and not by der.size().
  std::string der(der_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail("apple: signing the client secret: " + OpenSSLError());
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, long(der_len)), ECDSA_SIG_free);
  if (!sig) return Fail("apple: signing the client secret: " + OpenSSLError());
  // r and s still belong to `sig`: they must not be freed, and `sig` must outlive their use.
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // DER drops leading zero bytes, and the padded write puts them back. An r of 31 bytes becomes
  // one zero byte and then the 31, so s always starts at offset 32.
  if (BN_bn2binpad(r, o, 32) != 32 || BN_bn2binpad(s, o + 32, 32) != 32) {
    return Fail("apple: signing the client secret: signature out of range");
  }
  return out;
}

bool IssuerIsApple(const json::Object& claims) {
  return stringClaim(claims, "iss") == kAppleIssuer;
}

// A missing or non-numeric exp gives nullopt, which both callers treat as expired. A fraction is
// cut off: 1700000000.9 becomes 1700000000.
std::optional<int64_t> ExpirySeconds(const json::Object& claims) {
  auto it = claims.find("exp");
  if (it == claims.end() || !it->value().is_number()) return std::nullopt;
  return static_cast<int64_t>(it->value().to_number<double>());
}

}  // namespace

// Configured identifiers replace the companion app's default and are not added to it.
std::vector<std::string> AppleCreds::Bundles() const {
  if (!AppBundleIDs.empty()) return AppBundleIDs;
  return {std::string(kCompanionAppID)};
}

// The PKCE argument is not used and no challenge is sent. Apple demands form_post once name or
// email is in the scope, so the answer arrives as a POST, which is what FormPost() announces.
Result<std::string> Apple::AuthURL(std::string_view state, std::string_view redirect,
                                   const auth::PKCE&) {
  http::Values q;
  q.Set("client_id", creds_.ServicesID);
  q.Set("redirect_uri", redirect);
  q.Set("response_mode", "form_post");
  q.Set("response_type", "code");
  q.Set("scope", "name email");
  q.Set("state", state);
  return authURL_ + "?" + q.Encode();
}

// Builds a JWT that lives 300 seconds: issued at 1700000000, it expires at 1700000300. The key is
// parsed on each call, so a bad privateKey shows up here and not when the provider is constructed.
Result<std::string> Apple::clientSecret() const {
  auto key = ReadP8(creds_.PrivateKey);
  if (!key) return Fail(key.error());
  const int64_t now = UnixSeconds(now_.Now());
  json::Object header{{"alg", "ES256"}, {"kid", creds_.KeyID}};
  json::Object claims{{"aud", kAppleIssuer},
                      {"exp", now + 300},
                      {"iat", now},
                      {"iss", creds_.TeamID},
                      {"sub", creds_.ServicesID}};
  // The signature covers exactly these bytes, so the result must reuse `input` and not encode
  // header and claims a second time.
  const std::string input = Base64URLEncode(json::Write(json::Value(header))) + "." +
                            Base64URLEncode(json::Write(json::Value(claims)));
  auto sig = SignES256(key->get(), input);
  if (!sig) return Fail(sig.error());
  return input + "." + Base64URLEncode(*sig);
}

// The email is trimmed before the emptiness test, so a blank one never counts as verified,
// whatever email_verified says. Subject may come back empty, and callers must check it. Name stays
// unset because only Exchange has a source for it.
SocialIdentity appleIdentity(const json::Object& claims) {
  SocialIdentity id;
  id.Provider = "apple";
  id.Subject = stringClaim(claims, "sub");
  id.Email = std::string(TrimSpace(stringClaim(claims, "email")));
  id.EmailVerified = !id.Email.empty() && claimTrue(claims, "email_verified");
  return id;
}

Result<SocialIdentity> Apple::Exchange(const Context& ctx, std::string_view code,
                                       std::string_view redirect, const auth::PKCE&,
                                       const http::Values& form) {
  // Signing comes first, so an unusable key fails before any request is made.
  auto secret = clientSecret();
  if (!secret) return Fail(secret.error());
  http::Values f;
  f.Set("grant_type", "authorization_code");
  f.Set("code", code);
  f.Set("redirect_uri", redirect);
  f.Set("client_id", creds_.ServicesID);
  f.Set("client_secret", *secret);
  auto claims = postForIDToken(ctx, client_, tokenURL_, f, "apple");
  if (!claims) return Fail(claims.error());
  if (!audienceHolds(*claims, creds_.ServicesID)) {
    return Fail("apple: the id_token was issued to another application");
  }
  if (!IssuerIsApple(*claims)) return Fail("apple: the id_token has the wrong issuer");
  auto exp = ExpirySeconds(*claims);
  // A token is still good in the second it expires: with now at 100, exp 100 passes and 99 fails.
  if (!exp || *exp < UnixSeconds(now_.Now())) return Fail("apple: the id_token has expired");
  SocialIdentity id = appleIdentity(*claims);
  // The name comes from the posted form and not from the id_token. Apple sends it only at the
  // first authorization, so a missing or malformed value leaves Name unset and does not fail the
  // sign-in.
  if (std::string user = form.Get("user"); !user.empty()) {
    if (auto doc = json::Parse(user); doc && doc->is_object()) {
      if (const json::Value* name = json::Get(*doc, "name"); name && name->is_object()) {
        std::string full =
            json::GetString(*name, "firstName") + " " + json::GetString(*name, "lastName");
        // Trimming removes the joining space when one half is empty: "Ada" and "" give "Ada".
        id.Name = std::string(TrimSpace(full));
      }
    }
  }
  if (id.Subject.empty()) return Fail("apple: the sign-in carried no subject");
  return id;
}

// ---- The phone's identity tokens -----------------------------------------------------------

struct AppleTokenVerifier::Key {
  // Defined here to keep OpenSSL types out of the header. Entries are shared, so a verification
  // under way keeps its key when a refresh replaces the map.
  PKey pkey;
};

AppleTokenVerifier::~AppleTokenVerifier() = default;

// Answers from the cache while the set is younger than kKeyLife and holds `kid`. Otherwise it
// downloads the whole set, so a newly rotated key is found without waiting out the six hours. A
// failed download returns before keys_ and fetched_ change.
Result<std::shared_ptr<AppleTokenVerifier::Key>> AppleTokenVerifier::key(const Context& ctx,
                                                                         const std::string& kid) {
  std::lock_guard lock(mu_);
  // Read before the download, so a slow fetch does not lengthen the life of the set.
  const Time t = now();
  if (auto it = keys_.find(kid); it != keys_.end() && t - fetched_ < kKeyLife) return it->second;
  HTTPClient client = client_ ? *client_ : HTTPClient{10s};
  auto doc = getJSON(ctx, client, keysURL_);
  if (!doc) return Fail(doc.error().Wrap("apple: fetching keys"));
  std::map<std::string, std::shared_ptr<Key>> fresh;
  const json::Value* list = json::Get(*doc, "keys");
  if (list && list->is_array()) {
    // An entry that is not RSA, does not decode or cannot be built is skipped, and the other keys
    // stay usable.
    for (const auto& k : list->as_array()) {
      if (json::GetString(k, "kty") != "RSA") continue;
      auto n = Base64URLDecode(json::GetString(k, "n"));
      auto e = Base64URLDecode(json::GetString(k, "e"));
      if (!n || !e || n->empty() || e->empty()) continue;
      // n and e are unsigned big-endian numbers, the form BN_bin2bn reads. The usual exponent AQAB
      // is the bytes 01 00 01, or 65537.
      BIGNUM* bn_n =
          BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr);
      BIGNUM* bn_e =
          BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr);
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      OSSL_PARAM* params = nullptr;
      EVP_PKEY* pkey = nullptr;
      if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
          OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
          (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (pctx && EVP_PKEY_fromdata_init(pctx) == 1) {
          (void)EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
        }
        EVP_PKEY_CTX_free(pctx);
      }
      // These free functions accept null, so one cleanup serves every point at which the chain
      // above can stop. The BIGNUMs must live until OSSL_PARAM_BLD_to_param has run, since the
      // builder only refers to them.
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(bld);
      BN_free(bn_n);
      BN_free(bn_e);
      ERR_clear_error();
      if (!pkey) continue;
      auto entry = std::make_shared<Key>();
      entry->pkey.reset(pkey);
      fresh[json::GetString(k, "kid")] = std::move(entry);
    }
  }
  // The set is replaced, not merged, so a key that Apple has withdrawn stops verifying after the
  // next fetch.
  keys_ = std::move(fresh);
  fetched_ = t;
  auto it = keys_.find(kid);
  if (it == keys_.end()) return Fail("apple: identity token signed with an unknown key");
  return it->second;
}

// Works from the outside in: header, key, signature, and only then the claims, so no claim is
// acted on before the signature holds.
Result<SocialIdentity> AppleTokenVerifier::Verify(const Context& ctx, std::string_view token,
                                                  const std::vector<std::string>& audiences,
                                                  std::string_view nonce) {
  std::vector<std::string> parts = Split(token, ".");
  std::optional<std::string> head;
  if (parts.size() == 3) head = Base64URLDecode(parts[0]);
  if (!head) return Fail("apple: malformed identity token");
  auto header = json::Parse(*head);
  // The algorithm is fixed here and not taken from the token, and a refusal at this point costs no
  // key fetch.
  if (!header || !header->is_object() || json::GetString(*header, "alg") != "RS256" ||
      json::GetString(*header, "kid").empty()) {
    return Fail("apple: identity token is not RS256");
  }
  auto k = key(ctx, json::GetString(*header, "kid"));
  if (!k) return Fail(k.error());
  auto sig = Base64URLDecode(parts[2]);
  if (!sig) return Fail("apple: malformed signature");
  // The signature was made over the encoded segments, so they are joined as received and not
  // encoded again.
  const std::string input = parts[0] + "." + parts[1];
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // RS256 is PKCS #1 v1.5 with SHA-256, and that padding is OpenSSL's default for RSA keys. Only 1
  // means a match, as errors may be negative.
  bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, (*k)->pkey.get()) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  if (!ok) return Fail("apple: identity token signature does not verify");
  auto claims = auth::parseIDTokenClaims(token);
  if (!claims) return Fail(claims.error());
  if (!IssuerIsApple(*claims)) return Fail("apple: identity token has the wrong issuer");
  bool aud_ok = false;
  // One matching audience is enough, and an empty list refuses every token.
  for (const auto& a : audiences) aud_ok = aud_ok || audienceHolds(*claims, a);
  if (!aud_ok) return Fail("apple: identity token was issued to another app");
  auto exp = ExpirySeconds(*claims);
  if (!exp || *exp < UnixSeconds(now())) return Fail("apple: identity token has expired");
  // The token carries the hex SHA-256 of the nonce, while the caller passes the plain value. An
  // empty nonce is refused outright, even if the token holds the hash of an empty string.
  if (nonce.empty() || stringClaim(*claims, "nonce") != Sha256Hex(nonce)) {
    return Fail("apple: identity token nonce does not match");
  }
  SocialIdentity id = appleIdentity(*claims);
  if (id.Subject.empty()) return Fail("apple: identity token carried no subject");
  return id;
}

}  // namespace vl::shell::social
