// A software authenticator for tests: real keys (ES256, RS256, Ed25519) and real CBOR, so
// that the relying party's checks run on what a browser would send.
#pragma once

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "auth/webauthn.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/random.h"

namespace vl::auth::webauthn::testing {

// AuthData adds kAT itself on registration, so a test sets just the other bits. The default kUP |
// kUV is 0x05 and goes out as 0x45 when a credential is attached.
inline constexpr uint8_t kUP = 0x01, kUV = 0x04, kBE = 0x08, kBS = 0x10, kAT = 0x40;

// What one ceremony of the authenticator sends; empty texts take the relying party's values.
struct Ceremony {
  std::string challenge;  // unpadded base64url from the options
  std::string origin;
  // Sent only as its SHA-256 hash, in the first 32 bytes of the authenticator data.
  std::string rp_id;
  uint8_t flags = kUP | kUV;
  // A text other than "none" and "packed-x5c" is signed like "packed" and sent as the format name
  // unchanged.
  std::string fmt = "none";  // "none", "packed" (self) or "packed-x5c"
  std::string type;          // client data type; empty gives the ceremony's own
  std::string user_handle;   // assertions: sent as userHandle when not empty
  std::string attachment = "cross-platform";
  std::string transport = "usb";
  std::string extensions;  // raw CBOR after the other parts; set the ED flag (0x80) with it
};

// One object stands for one credential: the key pair and id made in the constructor serve each
// later call, so an assertion verifies against the key that Register sent.
class SoftAuthenticator {
 public:
  // A value other than kES256 and kRS256 makes an Ed25519 key, while Sign omits the digest for
  // kEdDSA alone, so pass one of these three.
  explicit SoftAuthenticator(int64_t alg) : alg_(alg) {
    if (alg == kES256) {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    } else if (alg == kRS256) {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    } else {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    }
    id = RandomBytes(16);
  }

  std::string id;  // credential id
  // Written into both registrations and assertions. Neither call advances it, so a test that needs
  // a rising counter must raise it in between.
  uint32_t counter = 0;

  std::string CoseKey() const {
    // Five is the capacity, filled by the EC key alone; RSA and Ed25519 add four pairs. The
    // encoded header counts the pairs added, not the capacity.
    cbor_item_t* m = cbor_new_definite_map(5);
    // cbor_move gives up the local reference as the map takes its own. The map is then the sole
    // owner, and releasing it in Serialize frees keys and values too.
    auto put = [&](int64_t k, cbor_item_t* v) {
      // CBOR stores a negative number n as -1 - n, so key -2 is held as 1 and key -3 as 2.
      cbor_item_t* key = k >= 0 ? cbor_build_uint8(static_cast<uint8_t>(k))
                                : cbor_build_negint8(static_cast<uint8_t>(-1 - k));
      (void)cbor_map_add(m, cbor_pair{cbor_move(key), cbor_move(v)});
    };
    // RS256 is -257 in COSE and is held as 256, which does not fit in 8 bits. The other algorithms
    // use the same 16-bit form.
    auto neg = [](int64_t v) { return cbor_build_negint16(static_cast<uint16_t>(-1 - v)); };
    if (alg_ == kES256) {
      // An uncompressed P-256 point is the byte 0x04, then X and Y of 32 bytes each, hence the
      // offsets 1 and 33 below.
      unsigned char pub[65];
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n);
      put(1, cbor_build_uint8(2));
      put(3, neg(kES256));
      put(-1, cbor_build_uint8(1));
      put(-2, cbor_build_bytestring(pub + 1, 32));
      put(-3, cbor_build_bytestring(pub + 33, 32));
    } else if (alg_ == kRS256) {
      // The getter allocates a BIGNUM when handed a null pointer, and the caller must free it.
      // BN_bn2bin writes big-endian without leading zeros, so BN_num_bytes is the exact size.
      BIGNUM *n = nullptr, *e = nullptr;
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
      std::string nb(BN_num_bytes(n), '\0'), eb(BN_num_bytes(e), '\0');
      BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
      BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
      BN_free(n);
      BN_free(e);
      put(1, cbor_build_uint8(3));
      put(3, neg(kRS256));
      put(-1, cbor_build_bytestring(reinterpret_cast<cbor_data>(nb.data()), nb.size()));
      put(-2, cbor_build_bytestring(reinterpret_cast<cbor_data>(eb.data()), eb.size()));
    } else {
      unsigned char pub[32];
      // In and out: the capacity going in, the length of the key coming back.
      size_t n = sizeof pub;
      EVP_PKEY_get_raw_public_key(key_.get(), pub, &n);
      put(1, cbor_build_uint8(1));
      put(3, neg(kEdDSA));
      put(-1, cbor_build_uint8(6));
      put(-2, cbor_build_bytestring(pub, 32));
    }
    return Serialize(m);
  }

  // The browser's JSON of a registration.
  std::string Register(const Ceremony& c) {
    std::string client = ClientData(c.type.empty() ? "webauthn.create" : c.type, c);
    // These exact bytes are both signed and sent. Building them a second time for the response
    // could break the signature.
    std::string auth = AuthData(c, true);
    // Stays an empty map for "none", which is encoded as a map of zero pairs.
    cbor_item_t* stmt = cbor_new_definite_map(3);
    std::string fmt = c.fmt == "packed-x5c" ? "packed" : c.fmt;
    if (c.fmt != "none") {
      std::string signed_data = auth + Sha256(client);
      std::string sig;
      int64_t alg = alg_;
      cbor_item_t* x5c = nullptr;
      // The statement is signed by a fresh P-256 key whose certificate goes along, so its alg is
      // kES256 even for an RSA credential. The credential's own key stays in the authenticator
      // data.
      if (c.fmt == "packed-x5c") {
        EVP_PKEY* ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        std::string der = SelfSigned(ca);
        // Certificate and signature both need the key, so it is freed only after them.
        sig = Sign(ca, kES256, signed_data);
        EVP_PKEY_free(ca);
        alg = kES256;
        x5c = cbor_new_definite_array(1);
        (void)cbor_array_push(x5c, cbor_move(cbor_build_bytestring(
                                       reinterpret_cast<cbor_data>(der.data()), der.size())));
      } else {
        sig = Sign(key_.get(), alg_, signed_data);
      }
      (void)cbor_map_add(
          stmt, cbor_pair{cbor_move(cbor_build_string("alg")),
                          cbor_move(cbor_build_negint16(static_cast<uint16_t>(-1 - alg)))});
      (void)cbor_map_add(
          stmt, cbor_pair{cbor_move(cbor_build_string("sig")),
                          cbor_move(cbor_build_bytestring(reinterpret_cast<cbor_data>(sig.data()),
                                                          sig.size()))});
      if (x5c)
        (void)cbor_map_add(stmt, cbor_pair{cbor_move(cbor_build_string("x5c")), cbor_move(x5c)});
    }
    cbor_item_t* att = cbor_new_definite_map(3);
    (void)cbor_map_add(att, cbor_pair{cbor_move(cbor_build_string("fmt")),
                                      cbor_move(cbor_build_string(fmt.c_str()))});
    (void)cbor_map_add(att, cbor_pair{cbor_move(cbor_build_string("attStmt")), cbor_move(stmt)});
    (void)cbor_map_add(att, cbor_pair{cbor_move(cbor_build_string("authData")),
                                      cbor_move(cbor_build_bytestring(
                                          reinterpret_cast<cbor_data>(auth.data()), auth.size()))});
    json::Object resp{{"clientDataJSON", Base64URLEncode(client)},
                      {"attestationObject", Base64URLEncode(Serialize(att))},
                      {"transports", json::Array{json::Value(c.transport)}}};
    return Body(c, std::move(resp));
  }

  // The browser's JSON of an assertion, signed with `counter` as it stands.
  std::string Assert(const Ceremony& c) {
    std::string client = ClientData(c.type.empty() ? "webauthn.get" : c.type, c);
    std::string auth = AuthData(c, false);
    // The signature covers the raw authenticator data followed by the hash of the client data,
    // before either is turned into base64url.
    std::string sig = Sign(key_.get(), alg_, auth + Sha256(client));
    json::Object resp{{"clientDataJSON", Base64URLEncode(client)},
                      {"authenticatorData", Base64URLEncode(auth)},
                      {"signature", Base64URLEncode(sig)}};
    if (!c.user_handle.empty()) resp["userHandle"] = Base64URLEncode(c.user_handle);
    return Body(c, std::move(resp));
  }

  // Signing happens with this counter value.
  void SetCounter(uint32_t n) { counter = n; }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  // Takes over the caller's reference: the item must not be used afterwards. The copy goes by
  // length because CBOR may hold zero bytes.
  static std::string Serialize(cbor_item_t* item) {
    unsigned char* buf = nullptr;
    size_t size = 0;
    size_t n = cbor_serialize_alloc(item, &buf, &size);
    std::string out(reinterpret_cast<char*>(buf), n);
    free(buf);
    cbor_decref(&item);
    return out;
  }

  static std::string ClientData(std::string type, const Ceremony& c) {
    json::Object o{
        {"type", type}, {"challenge", c.challenge}, {"origin", c.origin}, {"crossOrigin", false}};
    return json::Write(o, json::WriteOptions{"", false});
  }

  // The layout is 32 bytes of hash, 1 of flags and 4 of counter, 37 in all. A registration goes on
  // with a 16-byte AAGUID, a 2-byte id length, the id and the COSE key.
  std::string AuthData(const Ceremony& c, bool attested) {
    std::string d = Sha256(c.rp_id);
    uint8_t flags = c.flags | (attested ? kAT : 0);
    d.push_back(static_cast<char>(flags));
    // Big-endian: a counter of 258 becomes 00 00 01 02.
    for (int shift : {24, 16, 8, 0}) d.push_back(static_cast<char>((counter >> shift) & 0xFF));
    if (attested) {
      d += std::string(16, '\x11');
      d.push_back(static_cast<char>(id.size() >> 8));
      d.push_back(static_cast<char>(id.size() & 0xFF));
      d += id;
      // The key has no length before it; a reader finds its end by decoding the CBOR, and
      // extensions start right there.
      d += CoseKey();
    }
    return d + c.extensions;
  }

  std::string Body(const Ceremony& c, json::Object resp) const {
    json::Object o{{"id", Base64URLEncode(id)},
                   {"rawId", Base64URLEncode(id)},
                   {"type", "public-key"},
                   {"authenticatorAttachment", c.attachment},
                   {"clientExtensionResults", json::Object{}},
                   {"response", std::move(resp)}};
    return json::Write(o);
  }

  // Ed25519 hashes internally and accepts no digest, and it works only through the one-shot
  // EVP_DigestSign.
  static std::string Sign(EVP_PKEY* key, int64_t alg, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = alg == kEdDSA ? nullptr : EVP_sha256();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // The first call gave an upper bound. A DER-encoded ECDSA signature varies in length, so the
    // unused tail has to go.
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  static std::string SelfSigned(EVP_PKEY* key) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate and must not be freed. The issuer is copied from it below,
    // so the common name has to be added first.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test authenticator"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because it covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, to be released with OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }

  int64_t alg_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace vl::auth::webauthn::testing
