/*
 * Runs the server side of WebAuthn: it makes the options for registration and sign-in, then checks
 * the browser's answers and gives back the credential to store. Each ceremony has a begin step
 * that returns options together with a session, and a finish step that needs that same session,
 * because challenge, RP id, expiry and verification demand are checked against it. An answer
 * passes from JSON through base64url to client data and CBOR authenticator data, and then to
 * OpenSSL for the signature. RelyingParty reads its configuration and changes no stored state, so
 * the caller has to keep the sessions and save the returned credentials.
 */
#include "auth/webauthn.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::auth::webauthn {
namespace {

// Bits of the flags byte at offset 32 of the authenticator data. A byte of 0x45, for example, is
// 0x40 + 0x04 + 0x01: AT, UV and UP are set, so attested credential data must follow the fixed
// header.
constexpr uint8_t kFlagUP = 0x01;
constexpr uint8_t kFlagUV = 0x04;
constexpr uint8_t kFlagBE = 0x08;
constexpr uint8_t kFlagBS = 0x10;
constexpr uint8_t kFlagAT = 0x40;
constexpr uint8_t kFlagED = 0x80;
constexpr size_t kMaxCredentialID = 1023;

// ---- CBOR ---------------------------------------------------------------------------------

struct CborItem {
  // The one counted reference this holder owns and drops in its destructor. Copying is deleted
  // because two holders of one reference would release it twice. Pointers from MapGet are borrowed
  // from this item and end with it.
  cbor_item_t* item = nullptr;
  CborItem() = default;
  explicit CborItem(cbor_item_t* i) : item(i) {}
  CborItem(const CborItem&) = delete;
  CborItem& operator=(const CborItem&) = delete;
  ~CborItem() {
    if (item) cbor_decref(&item);
  }
};

// cbor_load allocates an array's or map's item table from the count its header declares, before
// a single item has been read: five bytes can ask for 2^32 slots. So every CBOR text is first
// walked here, header by header, without allocating: each declared length or count must fit in
// the bytes that remain (an item takes at least one byte, a map pair two), and nesting stops at
// kMaxCborDepth. Only a text that passes goes to libcbor, whose allocations are then bounded by
// the bytes actually received. A walker of our own is smaller than libcbor's streaming decoder
// with a full set of callbacks, and the builder behind cbor_load stays the one already in use.
constexpr int kMaxCborDepth = 16;

// The argument of the header at `pos` (its additional information decoded), moving `pos` past
// the header; `indefinite` is set for the 0x1f form. Fails on a truncated or reserved header.
bool CborHeader(std::string_view d, size_t& pos, uint64_t& arg, bool& indefinite) {
  // The caller must have checked that pos is inside d, since the first byte is read without a
  // test.
  uint8_t info = static_cast<uint8_t>(d[pos]) & 0x1f;
  ++pos;
  indefinite = false;
  if (info < 24) {
    arg = info;
    return true;
  }
  if (info == 31) {
    indefinite = true;
    arg = 0;
    return true;
  }
  if (info > 27) return false;
  // Values 24 to 27 announce 1, 2, 4 or 8 argument bytes, most significant first. For 0x19 0x01
  // 0x00, info is 25, n is 1 << 1 = 2, and arg becomes 0x0100 = 256.
  size_t n = size_t{1} << (info - 24);
  if (d.size() - pos < n) return false;
  arg = 0;
  for (size_t i = 0; i < n; ++i) arg = (arg << 8) | static_cast<uint8_t>(d[pos + i]);
  pos += n;
  return true;
}

// Walks one item from `pos`; on success `pos` is just past it.
bool CborWalk(std::string_view d, size_t& pos, int depth) {
  // The outermost item has depth 0, so depths 0 to 16 pass and the next level fails. This bounds
  // the recursion whatever the input claims.
  if (depth > kMaxCborDepth || pos >= d.size()) return false;
  uint8_t major = static_cast<uint8_t>(d[pos]) >> 5;
  uint64_t arg = 0;
  bool indefinite = false;
  if (!CborHeader(d, pos, arg, indefinite)) return false;
  size_t left = d.size() - pos;
  switch (major) {
    case 0:
    case 1:
      // An integer is complete with its header, and it has no indefinite form.
      return !indefinite;
    case 2:
    case 3:
      if (!indefinite) {
        // Comparing with the bytes left, and not adding arg to pos first, keeps a huge 64-bit
        // length from wrapping around.
        if (arg > left) return false;
        pos += arg;
        return true;
      }
      // Chunks of the same major type, each definite, up to the break byte.
      while (true) {
        if (pos >= d.size()) return false;
        if (static_cast<uint8_t>(d[pos]) == 0xff) {
          ++pos;
          return true;
        }
        if ((static_cast<uint8_t>(d[pos]) >> 5) != major) return false;
        uint64_t len = 0;
        bool chunk_indefinite = false;
        // A chunk may not itself be indefinite, so this loop needs no recursion.
        if (!CborHeader(d, pos, len, chunk_indefinite) || chunk_indefinite) return false;
        if (len > d.size() - pos) return false;
        pos += len;
      }
    case 4:
    case 5: {
      uint64_t per = major == 5 ? 2 : 1;
      if (indefinite) {
        while (true) {
          if (pos >= d.size()) return false;
          // The break byte is looked for only between whole entries. In a map that breaks off
          // after a key, the 0xff is walked as the value, falls under major type 7 with the
          // indefinite form, and fails.
          if (static_cast<uint8_t>(d[pos]) == 0xff) {
            ++pos;
            return true;
          }
          for (uint64_t k = 0; k < per; ++k) {
            if (!CborWalk(d, pos, depth + 1)) return false;
          }
        }
      }
      // Dividing avoids overflow here and also proves that arg * per below cannot overflow. With 3
      // bytes left, a map that declares 2 pairs fails, as 3 / 2 = 1 is less than 2.
      if (arg > left / per) return false;
      for (uint64_t i = 0; i < arg * per; ++i) {
        if (!CborWalk(d, pos, depth + 1)) return false;
      }
      return true;
    }
    case 6:
      // A tag wraps exactly one item. It counts as a nesting level, so a long run of tags meets
      // the depth limit too.
      return !indefinite && CborWalk(d, pos, depth + 1);
    default:  // 7: simple values and floats; the header held their bytes
      // The byte 0xff is the indefinite form of this major type, so a break outside an open
      // container or string is refused here.
      return !indefinite;
  }
}

// The length of the well-formed CBOR item at the front of `data`, or nullopt.
std::optional<size_t> CborBounded(std::string_view data) {
  size_t pos = 0;
  if (!CborWalk(data, pos, 0)) return std::nullopt;
  return pos;
}

// Decodes one CBOR item from the front of `data`; `used` gets its length.
Result<void> LoadCbor(std::string_view data, CborItem& out, size_t* used) {
  // Kept because data is shortened below, while the test for trailing bytes needs the length that
  // came in.
  size_t full_size = data.size();
  auto bounded = CborBounded(data);
  if (!bounded) return Fail("malformed CBOR");
  // libcbor reads no further than the walked item.
  data = data.substr(0, *bounded);
  cbor_load_result res;
  // The holder takes over the reference and releases it on every path, including the failures
  // below. It must arrive empty, as the assignment does not release an item it already holds.
  out.item = cbor_load(reinterpret_cast<cbor_data>(data.data()), data.size(), &res);
  if (!out.item || res.error.code != CBOR_ERR_NONE) return Fail("malformed CBOR");
  if (res.read != data.size()) return Fail("malformed CBOR");
  // A caller that passes used accepts further bytes and must deal with them itself. With a null
  // pointer the item has to fill the whole input.
  if (used) {
    *used = res.read;
  } else if (res.read != full_size) {
    return Fail("trailing bytes after CBOR");
  }
  return Ok();
}

// Reads either integer type as a signed value, or gives nullopt if it is no integer or does not
// fit.
std::optional<int64_t> CborInt(const cbor_item_t* i) {
  if (cbor_isa_uint(i)) {
    uint64_t v = cbor_get_int(i);
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (cbor_isa_negint(i)) {
    uint64_t v = cbor_get_int(i);
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    // CBOR stores a negative number n as -1 - n, so a stored 6 means -7. With v at most INT64_MAX
    // the result goes no lower than INT64_MIN and cannot overflow.
    return -1 - static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// Chunked strings pass the walker but are refused here, because their bytes do not lie in one
// buffer. The result is a copy and outlives the CBOR item.
std::optional<std::string> CborBytes(const cbor_item_t* i) {
  if (!cbor_isa_bytestring(i) || !cbor_bytestring_is_definite(i)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(i)),
                     cbor_bytestring_length(i));
}

std::optional<std::string> CborText(const cbor_item_t* i) {
  if (!cbor_isa_string(i) || !cbor_string_is_definite(i)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(i)), cbor_string_length(i));
}

// The value of a map member with an integer key, or with a text key.
const cbor_item_t* MapGet(const cbor_item_t* map, int64_t key) {
  // A value that is not a map acts like a map without the key. The search is linear, the first
  // match wins, and keys that are not integers are passed over. The pointer returned is borrowed
  // from the map.
  if (!cbor_isa_map(map)) return nullptr;
  cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    auto k = CborInt(pairs[i].key);
    if (k && *k == key) return pairs[i].value;
  }
  return nullptr;
}
// Same search for text keys, with the same borrowing; integer keys are passed over.
const cbor_item_t* MapGet(const cbor_item_t* map, std::string_view key) {
  if (!cbor_isa_map(map)) return nullptr;
  cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    auto k = CborText(pairs[i].key);
    if (k && *k == key) return pairs[i].value;
  }
  return nullptr;
}

// ---- Keys and signatures ------------------------------------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Turns the collected parameters into a public key. The caller keeps ownership of bld and frees
// it; the context and the parameter array are released here whether or not the import worked.
Result<Pkey> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure, so neither a null params nor a null ctx is used.
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) return Fail("unusable public key");
  return Pkey(key);
}

// A decoded COSE public key. Which fields are filled depends on kty: crv and x for 1, those and y
// for 2, n and e for 3. The others keep 0 or the empty string, and the strings hold raw bytes.
struct COSEKey {
  int64_t kty = 0, alg = 0, crv = 0;
  std::string x, y, n, e;
};

// Checks only that the members are there and have the right CBOR types. Sizes, curve and the match
// between kty and alg are left to KeyFromCOSE, so a key that parses may still be unusable.
Result<COSEKey> ParseCOSE(std::string_view data) {
  CborItem item;
  if (auto r = LoadCbor(data, item, nullptr); !r) return Fail("malformed public key");
  if (!cbor_isa_map(item.item)) return Fail("malformed public key");
  COSEKey k;
  auto kty = MapGet(item.item, int64_t{1});
  auto alg = MapGet(item.item, int64_t{3});
  if (!kty || !alg || !CborInt(kty) || !CborInt(alg)) return Fail("malformed public key");
  k.kty = *CborInt(kty);
  k.alg = *CborInt(alg);
  // The meaning of these labels depends on kty: -1 is the curve for types 1 and 2 but the modulus
  // for RSA, and -2 is x or the exponent. That is why they are fetched under neutral names and
  // typed below.
  auto p1 = MapGet(item.item, int64_t{-1});
  auto p2 = MapGet(item.item, int64_t{-2});
  auto p3 = MapGet(item.item, int64_t{-3});
  if (k.kty == 2 || k.kty == 1) {
    if (!p1 || !CborInt(p1) || !p2 || !CborBytes(p2)) return Fail("malformed public key");
    k.crv = *CborInt(p1);
    k.x = *CborBytes(p2);
    if (k.kty == 2) {
      if (!p3 || !CborBytes(p3)) return Fail("malformed public key");
      k.y = *CborBytes(p3);
    }
  } else if (k.kty == 3) {
    if (!p1 || !CborBytes(p1) || !p2 || !CborBytes(p2)) return Fail("malformed public key");
    k.n = *CborBytes(p1);
    k.e = *CborBytes(p2);
  } else {
    return Fail("unsupported public key type");
  }
  return k;
}

// Lets alg choose the key kind and then demands that kty, curve and sizes agree with it, so a key
// cannot name one algorithm and carry material for another. An algorithm added to the
// configuration also needs a branch here; without it the browser is offered the algorithm but
// registration fails.
Result<Pkey> KeyFromCOSE(const COSEKey& k) {
  if (k.alg == kES256) {
    if (k.kty != 2 || k.crv != 1 || k.x.size() != 32 || k.y.size() != 32) {
      return Fail("ES256 needs a P-256 key");
    }
    // The uncompressed point format: the byte 0x04, then x and y, 1 + 32 + 32 = 65 bytes. The
    // builder keeps a pointer to this string until FromData converts it, so point must live until
    // then.
    std::string point = "\x04" + k.x + k.y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    auto key = FromData("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    return key;
  }
  if (k.alg == kEdDSA) {
    if (k.kty != 1 || k.crv != 6 || k.x.size() != 32) return Fail("EdDSA needs an Ed25519 key");
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(k.x.data()), 32);
    if (!key) return Fail("unusable public key");
    return Pkey(key);
  }
  if (k.alg == kRS256) {
    // 256 bytes times 8 gives the 2048 bits named in the message.
    if (k.kty != 3 || k.n.size() < 256) return Fail("RS256 needs an RSA key of 2048 bits or more");
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(k.n.data()),
                          static_cast<int>(k.n.size()), nullptr);
    BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(k.e.data()),
                          static_cast<int>(k.e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    auto key = FromData("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    // The builder refers to both numbers until FromData has converted them, so they may be freed
    // only now.
    BN_free(n);
    BN_free(e);
    return key;
  }
  return Fail(Sprintf("unsupported algorithm %d", k.alg));
}

// EdDSA signs the message itself; the others sign its SHA-256.
Result<void> VerifyWith(EVP_PKEY* key, int64_t alg, std::string_view data, std::string_view sig) {
  // OpenSSL wants a null digest for Ed25519 and the whole message in one call, hence the one-shot
  // EVP_DigestVerify for all algorithms.
  const EVP_MD* md = alg == kEdDSA ? nullptr : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only 1 means a valid signature. OpenSSL may also return 0 or a negative number, and both count
  // as failure.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail("the signature does not verify");
  return Ok();
}

// ---- Authenticator data -------------------------------------------------------------------

}  // namespace

Result<AuthData> ParseAuthData(std::string_view d, bool want_credential) {
  // The fixed header is 32 bytes of RP id hash, 1 of flags and 4 of counter, 37 in all. What
  // follows depends on the flags.
  if (d.size() < 37) return Fail("authenticator data is too short");
  AuthData a;
  a.rp_id_hash = std::string(d.substr(0, 32));
  a.flags = static_cast<uint8_t>(d[32]);
  // Big-endian. Each char goes through uint8_t first, because a signed char of 0x80 or above would
  // spread its sign over the upper bits. The bytes 00 00 01 02 give 258.
  a.sign_count = (uint32_t(uint8_t(d[33])) << 24) | (uint32_t(uint8_t(d[34])) << 16) |
                 (uint32_t(uint8_t(d[35])) << 8) | uint32_t(uint8_t(d[36]));
  std::string_view rest = d.substr(37);
  if (a.flags & kFlagAT) {
    // 16 bytes of AAGUID and 2 of credential id length must be there before either is read.
    if (rest.size() < 18) return Fail("attested credential data is too short");
    a.aaguid = std::string(rest.substr(0, 16));
    size_t len = (size_t(uint8_t(rest[16])) << 8) | size_t(uint8_t(rest[17]));
    rest = rest.substr(18);
    if (len == 0 || len > kMaxCredentialID || rest.size() < len) {
      return Fail("bad credential id length");
    }
    a.credential_id = std::string(rest.substr(0, len));
    rest = rest.substr(len);
    // The key has no length field of its own, so decoding it is the way to find where it ends. The
    // bytes are stored undecoded, in the form that ParseCOSE and VerifyCOSESignature take.
    CborItem key;
    size_t used = 0;
    if (auto r = LoadCbor(rest, key, &used); !r) return Fail("malformed public key");
    a.public_key = std::string(rest.substr(0, used));
    rest = rest.substr(used);
  } else if (want_credential) {
    return Fail("no attested credential data");
  }
  // Extensions are decoded to check their form and find their end; their content is not kept.
  if (a.flags & kFlagED) {
    CborItem ext;
    size_t used = 0;
    if (auto r = LoadCbor(rest, ext, &used); !r) return Fail("malformed extensions");
    rest = rest.substr(used);
  }
  // Every byte must be accounted for by the header or by a part the flags announce. With neither
  // AT nor ED set, 38 bytes fail here.
  if (!rest.empty()) return Fail("trailing bytes in authenticator data");
  return a;
}

namespace {

// ---- Client data and the response JSON ----------------------------------------------------

std::optional<std::string> DecodeB64URL(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // With the padding stripped, "YQ==" and "YQ" reach the decoder as the same text.
  return Base64URLDecode(s);
}

// A missing member and one of another type both give an empty string, so callers can compare
// directly but cannot tell the two cases apart.
std::string Str(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// The pointer refers into o and is valid only while o lives unchanged.
const json::Object* Obj(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return nullptr;
  return &it->value().as_object();
}

// Unlike Str, this reports a missing or undecodable member as an error, and callers choose whether
// that is fatal.
Result<std::string> Bytes(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return Fail(Sprintf("%s is missing", key));
  auto b = DecodeB64URL(std::string_view(it->value().as_string()));
  if (!b) return Fail(Sprintf("%s is not base64url", key));
  return *b;
}

Result<json::Object> ParseBody(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return Fail("the response is not a JSON object");
  json::Object o = v->as_object();
  if (Str(o, "type") != "public-key") return Fail("the credential type is not public-key");
  // Callers rely on this check: they dereference Obj(o, "response") without testing for null.
  if (!Obj(o, "response")) return Fail("the response is missing");
  return o;
}

// The credential id of the response; id and rawId must agree when both are sent.
Result<std::string> RawID(const json::Object& o) {
  auto raw = Bytes(o, "rawId");
  auto id = Bytes(o, "id");
  // A field that is missing or does not decode counts as not sent, so one good field is enough.
  if (!raw && !id) return Fail("the credential id is missing");
  if (raw && id && *raw != *id) return Fail("id and rawId differ");
  return raw ? *raw : *id;
}

// A zero Expires means no limit, and the moment of expiry itself still counts as in time.
bool Expired(const SessionData& s, Time now) { return !IsZero(s.Expires) && now > s.Expires; }

// The response's client data, checked for the ceremony's type, its challenge and an allowed
// origin; gives the raw bytes, whose hash the authenticator signed.
Result<std::string> CheckClientData(const json::Object& resp, std::string_view type,
                                    std::string_view challenge,
                                    const std::vector<std::string>& origins) {
  auto raw = Bytes(resp, "clientDataJSON");
  if (!raw) return Fail(raw.error());
  auto client = json::Parse(*raw);
  if (!client || !client->is_object()) return Fail("clientDataJSON is not a JSON object");
  const json::Object& cd = client->as_object();
  if (Str(cd, "type") != type) return Fail(Sprintf("the client data type is not %s", type));
  // Both sides are base64url text, as the session stores the challenge in the form the browser
  // echoes, so nothing is decoded before comparing.
  if (!ConstantTimeEqual(Str(cd, "challenge"), challenge)) {
    return Fail("the challenge does not match");
  }
  const std::string origin = Str(cd, "origin");
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    return Fail(Sprintf("the origin %q is not allowed", origin));
  }
  // The received bytes are returned because writing the parsed object out again could change
  // spacing or member order, and with them the hash.
  return raw;
}

}  // namespace

// Reports the algorithm the key names, even one that KeyFromCOSE does not support.
Result<int64_t> COSEAlgorithm(std::string_view cose_key) {
  auto k = ParseCOSE(cose_key);
  if (!k) return Fail(k.error());
  return k->alg;
}

// The algorithm is taken from the key itself, so a caller cannot pair a key with a different one.
Result<void> VerifyCOSESignature(std::string_view cose_key, std::string_view data,
                                 std::string_view sig) {
  auto k = ParseCOSE(cose_key);
  if (!k) return Fail(k.error());
  auto key = KeyFromCOSE(*k);
  if (!key) return Fail(key.error());
  return VerifyWith(key->get(), k->alg, data, sig);
}

Result<std::shared_ptr<const RelyingParty>> RelyingParty::New(Config config) {
  if (config.RPID.empty()) return Fail("webauthn: the RP id is empty");
  if (config.DisplayName.empty()) return Fail("webauthn: the display name is empty");
  if (config.Origins.empty()) return Fail("webauthn: no origin is allowed");
  for (const auto& o : config.Origins) {
    if (!o.starts_with("https://") && !o.starts_with("http://")) {
      return Fail(Sprintf("webauthn: origin %q is not a URL", o));
    }
  }
  // Raises a smaller or unset size to 16 bytes, which is 128 random bits.
  if (config.ChallengeSize < 16) config.ChallengeSize = 16;
  return std::shared_ptr<const RelyingParty>(new RelyingParty(std::move(config)));
}

namespace {

json::Array Descriptors(const std::vector<CredentialDescriptor>& list) {
  json::Array a;
  for (const auto& d : list) {
    json::Object o;
    o["type"] = "public-key";
    o["id"] = Base64URLEncode(d.ID);
    // Left out when unknown, so that no empty list is sent.
    if (!d.Transports.empty()) o["transports"] = json::ToValue(d.Transports);
    a.push_back(std::move(o));
  }
  return a;
}

// Fractions are cut off towards zero: 1500 microseconds become 1.
int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Result<Begun> RelyingParty::BeginRegistration(const User& user,
                                              const RegistrationOptions& opts) const {
  // The handle ties the session to the account and comes back as userHandle at a discoverable
  // sign-in, which fails without one.
  if (user.ID.empty()) return Fail("webauthn: the user has no handle");
  Begun b;
  // Stored already encoded, since CheckClientData compares it with the text in the client data.
  b.Session.Challenge = Base64URLEncode(RandomBytes(config_.ChallengeSize));
  b.Session.RPID = config_.RPID;
  b.Session.UserID = user.ID;
  b.Session.Expires = clock().Now() + config_.Timeout;
  // The resolved value goes into both the session and the options, so the finish step enforces
  // what the browser was asked for. Only "required" leads to a refusal there.
  b.Session.UserVerification = opts.UserVerification.empty() ? "preferred" : opts.UserVerification;

  json::Object pk;
  pk["rp"] = json::Object{{"name", config_.DisplayName}, {"id", config_.RPID}};
  pk["user"] =
      json::Object{{"name", user.Name},
                   {"displayName", user.DisplayName.empty() ? user.Name : user.DisplayName},
                   {"id", Base64URLEncode(user.ID)}};
  pk["challenge"] = b.Session.Challenge;
  json::Array params;
  for (int64_t alg : config_.Algorithms) {
    params.push_back(json::Object{{"type", "public-key"}, {"alg", alg}});
  }
  pk["pubKeyCredParams"] = std::move(params);
  pk["timeout"] = Millis(config_.Timeout);
  if (!opts.Exclusions.empty()) pk["excludeCredentials"] = Descriptors(opts.Exclusions);
  json::Object sel;
  if (!opts.Attachment.empty()) sel["authenticatorAttachment"] = opts.Attachment;
  sel["requireResidentKey"] = opts.RequireResidentKey;
  if (!opts.ResidentKey.empty()) sel["residentKey"] = opts.ResidentKey;
  sel["userVerification"] = b.Session.UserVerification;
  pk["authenticatorSelection"] = std::move(sel);
  if (!opts.Hints.empty()) pk["hints"] = json::ToValue(opts.Hints);
  pk["attestation"] = config_.Attestation;
  b.Options = json::Object{{"publicKey", std::move(pk)}};
  return b;
}

Result<Credential> RelyingParty::FinishRegistration(const User& user, const SessionData& session,
                                                    std::string_view body) const {
  // The cheap session checks come first, before any of the body is parsed.
  if (Expired(session, clock().Now())) return Fail("the ceremony has expired");
  if (session.UserID != user.ID) return Fail("the ceremony belongs to another account");
  auto parsed = ParseBody(body);
  if (!parsed) return Fail(parsed.error());
  const json::Object& o = *parsed;
  // Refers into parsed, which therefore has to stay alive to the end of the method.
  const json::Object& resp = *Obj(o, "response");

  auto client_json = CheckClientData(resp, "webauthn.create", session.Challenge, config_.Origins);
  if (!client_json) return Fail(client_json.error());

  auto att_bytes = Bytes(resp, "attestationObject");
  if (!att_bytes) return Fail(att_bytes.error());
  CborItem att;
  if (auto r = LoadCbor(*att_bytes, att, nullptr); !r || !cbor_isa_map(att.item)) {
    return Fail("malformed attestation object");
  }
  auto fmt_item = MapGet(att.item, std::string_view("fmt"));
  auto stmt = MapGet(att.item, std::string_view("attStmt"));
  auto auth_item = MapGet(att.item, std::string_view("authData"));
  // Once these tests have passed, the optionals below can be dereferenced without further checks.
  if (!fmt_item || !CborText(fmt_item) || !stmt || !cbor_isa_map(stmt) || !auth_item ||
      !CborBytes(auth_item)) {
    return Fail("malformed attestation object");
  }
  const std::string fmt = *CborText(fmt_item);
  const std::string raw_auth = *CborBytes(auth_item);
  auto ad = ParseAuthData(raw_auth, true);
  if (!ad) return Fail(ad.error());
  // The authenticator hashes the RP id it was used for, so a response made for another site fails
  // here. The session's RP id is used, the one in force when the ceremony began.
  if (ad->rp_id_hash != Sha256(session.RPID)) return Fail("the RP id hash does not match");
  if (!(ad->flags & kFlagUP)) return Fail("the user was not present");
  if (session.UserVerification == "required" && !(ad->flags & kFlagUV)) {
    return Fail("the user was not verified");
  }
  // A credential cannot be backed up if it was never eligible for it, so this pair of flags is
  // contradictory.
  if ((ad->flags & kFlagBS) && !(ad->flags & kFlagBE)) {
    return Fail("backup state without backup eligibility");
  }
  auto raw_id = RawID(o);
  if (!raw_id) return Fail(raw_id.error());
  // The id in the JSON lies outside the authenticator data, which is what an attestation signature
  // covers, so it must equal the id inside.
  if (*raw_id != ad->credential_id) return Fail("the credential id does not match");

  auto key = ParseCOSE(ad->public_key);
  if (!key) return Fail(key.error());
  if (std::find(config_.Algorithms.begin(), config_.Algorithms.end(), key->alg) ==
      config_.Algorithms.end()) {
    return Fail(Sprintf("algorithm %d is not allowed", key->alg));
  }
  // Built even for format "none", where no signature uses it, so that an unusable key is refused
  // now and not at the first sign-in.
  auto pkey = KeyFromCOSE(*key);
  if (!pkey) return Fail(pkey.error());

  const std::string client_hash = Sha256(*client_json);
  std::string att_type;
  if (fmt == "none") {
    if (cbor_map_size(stmt) != 0) return Fail("a none attestation carries a statement");
    att_type = "none";
  } else if (fmt == "packed") {
    auto alg_item = MapGet(stmt, std::string_view("alg"));
    auto sig_item = MapGet(stmt, std::string_view("sig"));
    if (!alg_item || !CborInt(alg_item) || !sig_item || !CborBytes(sig_item)) {
      return Fail("malformed packed attestation");
    }
    const int64_t alg = *CborInt(alg_item);
    // The signature covers the raw authenticator data followed by the hash of the client data.
    // Both must be the bytes as received.
    const std::string signed_data = raw_auth + client_hash;
    auto x5c = MapGet(stmt, std::string_view("x5c"));
    // The presence of x5c decides whose key signed: the first certificate's if it is there,
    // otherwise the new credential's own.
    if (x5c) {
      if (!cbor_isa_array(x5c) || cbor_array_size(x5c) == 0) {
        return Fail("malformed packed attestation");
      }
      auto der = CborBytes(cbor_array_handle(x5c)[0]);
      if (!der) return Fail("malformed packed attestation");
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
      // d2i_X509 moves the pointer it is given, so it gets p and not the buffer's own pointer.
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
      if (!cert) return Fail("malformed attestation certificate");
      // X509_get_pubkey returns a reference of its own, so the certificate can be freed before the
      // key is used.
      Pkey cert_key(X509_get_pubkey(cert));
      X509_free(cert);
      if (!cert_key) return Fail("malformed attestation certificate");
      // VerifyWith treats everything but EdDSA as SHA-256, so other algorithms have to be stopped
      // before the call.
      if (alg != kES256 && alg != kRS256 && alg != kEdDSA) {
        return Fail(Sprintf("unsupported attestation algorithm %d", alg));
      }
      if (auto r = VerifyWith(cert_key.get(), alg, signed_data, *CborBytes(sig_item)); !r) {
        return Fail("the attestation signature does not verify");
      }
      att_type = "basic";
    } else {
      // Here the credential key signs for itself, so the statement must name the same algorithm as
      // the key.
      if (alg != key->alg) return Fail("the self attestation algorithm differs from the key's");
      if (auto r = VerifyWith(pkey->get(), alg, signed_data, *CborBytes(sig_item)); !r) {
        return Fail("the attestation signature does not verify");
      }
      att_type = "self";
    }
  } else {
    return Fail(Sprintf("unsupported attestation format %q", fmt));
  }

  Credential c;
  c.ID = ad->credential_id;
  c.PublicKey = ad->public_key;
  c.AttestationType = att_type;
  c.AttestationFormat = fmt;
  // Transports are optional, and entries that are not strings are skipped without failing the
  // registration.
  if (auto it = resp.find("transports"); it != resp.end() && it->value().is_array()) {
    for (const auto& t : it->value().as_array()) {
      if (t.is_string()) c.Transport.emplace_back(t.as_string());
    }
  }
  // The order is positional: user present, user verified, backup eligible, backup state.
  c.Flags = {(ad->flags & kFlagUP) != 0, (ad->flags & kFlagUV) != 0, (ad->flags & kFlagBE) != 0,
             (ad->flags & kFlagBS) != 0};
  c.Authenticator.AAGUID = ad->aaguid;
  c.Authenticator.SignCount = ad->sign_count;
  std::string attachment = Str(o, "authenticatorAttachment");
  // Any other value is ignored and the field keeps its default.
  if (attachment == "platform" || attachment == "cross-platform") {
    c.Authenticator.Attachment = attachment;
  }
  c.Attestation.ClientDataJSON = *client_json;
  c.Attestation.ClientDataHash = client_hash;
  c.Attestation.AuthenticatorData = raw_auth;
  c.Attestation.PublicKeyAlgorithm = key->alg;
  c.Attestation.Object = *att_bytes;
  if (const json::Object* ext = Obj(o, "clientExtensionResults")) {
    if (const json::Object* props = Obj(*ext, "credProps")) {
      // The entry is set only if the browser reported a boolean, so a missing "rk" stays distinct
      // from false.
      if (auto it = props->find("rk"); it != props->end() && it->value().is_bool()) {
        c.Extensions["rk"] = it->value().as_bool();
      }
    }
  }
  return c;
}

namespace {

json::Object RequestOptions(const Config& config, const SessionData& s, const LoginOptions& opts,
                            const std::vector<CredentialDescriptor>& allowed) {
  json::Object pk;
  pk["challenge"] = s.Challenge;
  pk["timeout"] = Millis(config.Timeout);
  pk["rpId"] = config.RPID;
  // An empty list is left out altogether. That is the discoverable case, in which the browser may
  // offer any credential it holds for this RP id.
  if (!allowed.empty()) pk["allowCredentials"] = Descriptors(allowed);
  pk["userVerification"] = s.UserVerification;
  if (!opts.Hints.empty()) pk["hints"] = json::ToValue(opts.Hints);
  return json::Object{{"publicKey", std::move(pk)}};
}

}  // namespace

Result<Begun> RelyingParty::BeginLogin(const User& user, const LoginOptions& opts) const {
  // Needed for more than a clear message: with no credentials AllowedIDs would stay empty, and
  // CheckAssertion reads an empty list as no restriction.
  if (user.Credentials.empty()) return Fail("webauthn: the user has no credentials");
  Begun b;
  b.Session.Challenge = Base64URLEncode(RandomBytes(config_.ChallengeSize));
  b.Session.RPID = config_.RPID;
  b.Session.UserID = user.ID;
  b.Session.Expires = clock().Now() + config_.Timeout;
  b.Session.UserVerification = opts.UserVerification.empty() ? "preferred" : opts.UserVerification;
  std::vector<CredentialDescriptor> allowed;
  for (const auto& c : user.Credentials) {
    // The session and the options get the same ids, so the finish step accepts only what was
    // offered.
    b.Session.AllowedIDs.push_back(c.ID);
    allowed.push_back({c.ID, c.Transport});
  }
  b.Options = RequestOptions(config_, b.Session, opts, allowed);
  return b;
}

Result<Begun> RelyingParty::BeginDiscoverableLogin(const LoginOptions& opts) const {
  // UserID and AllowedIDs stay unset, because the account is known only once the response names
  // it.
  Begun b;
  b.Session.Challenge = Base64URLEncode(RandomBytes(config_.ChallengeSize));
  b.Session.RPID = config_.RPID;
  b.Session.Expires = clock().Now() + config_.Timeout;
  b.Session.UserVerification = opts.UserVerification.empty() ? "preferred" : opts.UserVerification;
  b.Options = RequestOptions(config_, b.Session, opts, {});
  return b;
}

// The part both sign-in paths share. Callers must have checked the expiry and run the body through
// ParseBody. The result is an updated copy for the caller to save.
Result<Credential> RelyingParty::CheckAssertion(const User& user, const SessionData& session,
                                                const json::Object& o) const {
  const json::Object& resp = *Obj(o, "response");
  auto raw_id = RawID(o);
  if (!raw_id) return Fail(raw_id.error());
  if (!session.AllowedIDs.empty() && std::find(session.AllowedIDs.begin(), session.AllowedIDs.end(),
                                               *raw_id) == session.AllowedIDs.end()) {
    return Fail("the credential was not allowed for this sign-in");
  }
  auto stored = std::find_if(user.Credentials.begin(), user.Credentials.end(),
                             [&](const Credential& c) { return c.ID == *raw_id; });
  if (stored == user.Credentials.end()) {
    return Fail("the credential is not registered for this account");
  }

  auto client_json = CheckClientData(resp, "webauthn.get", session.Challenge, config_.Origins);
  if (!client_json) return Fail(client_json.error());

  auto raw_auth = Bytes(resp, "authenticatorData");
  if (!raw_auth) return Fail(raw_auth.error());
  // A sign-in needs no attested credential data, though it is still parsed if the flags announce
  // it.
  auto ad = ParseAuthData(*raw_auth, false);
  if (!ad) return Fail(ad.error());
  if (ad->rp_id_hash != Sha256(session.RPID)) return Fail("the RP id hash does not match");
  if (!(ad->flags & kFlagUP)) return Fail("the user was not present");
  if (session.UserVerification == "required" && !(ad->flags & kFlagUV)) {
    return Fail("the user was not verified");
  }
  const bool be = (ad->flags & kFlagBE) != 0;
  const bool bs = (ad->flags & kFlagBS) != 0;
  if (bs && !be) return Fail("backup state without backup eligibility");
  // Backup eligibility is fixed when a credential is created, so it must match the stored flag.
  // Backup state may change between sign-ins and is updated below.
  if (be != stored->Flags.BackupEligible) return Fail("the backup eligibility changed");

  auto sig = Bytes(resp, "signature");
  if (!sig) return Fail(sig.error());
  // Verified with the key stored at registration; the response has no say in which key is used.
  if (auto r = VerifyCOSESignature(stored->PublicKey, *raw_auth + Sha256(*client_json), *sig); !r) {
    return Fail(r.error());
  }

  Credential updated = *stored;
  const uint32_t old_count = stored->Authenticator.SignCount;
  // A counter has to grow, except that authenticators without one send 0 every time. With 5
  // stored, 6 is accepted and saved; 5, 4 or 0 sets CloneWarning and leaves 5 in place. The
  // sign-in still succeeds, so the caller must look at the warning. Once stored, the warning is
  // carried along by the copy above.
  if (ad->sign_count > old_count || (ad->sign_count == 0 && old_count == 0)) {
    updated.Authenticator.SignCount = ad->sign_count;
  } else {
    updated.Authenticator.CloneWarning = true;
  }
  updated.Flags.UserPresent = (ad->flags & kFlagUP) != 0;
  // Stays true once any ceremony has verified the user, whereas UserPresent and BackupState follow
  // the latest response.
  updated.Flags.UserVerified = stored->Flags.UserVerified || (ad->flags & kFlagUV) != 0;
  updated.Flags.BackupEligible = be;
  updated.Flags.BackupState = bs;
  return updated;
}

Result<Credential> RelyingParty::FinishLogin(const User& user, const SessionData& session,
                                             std::string_view body) const {
  if (Expired(session, clock().Now())) return Fail("the ceremony has expired");
  if (session.UserID != user.ID) return Fail("the ceremony belongs to another account");
  auto parsed = ParseBody(body);
  if (!parsed) return Fail(parsed.error());
  const json::Object& resp = *Obj(*parsed, "response");
  // The handle is optional here because the session already names the account. Missing,
  // undecodable or empty handles pass; only a different one fails.
  if (auto h = Bytes(resp, "userHandle"); h && !h->empty() && *h != user.ID) {
    return Fail("the user handle does not match");
  }
  return CheckAssertion(user, session, *parsed);
}

Result<std::pair<User, Credential>> RelyingParty::FinishDiscoverableLogin(
    const DiscoverableUserHandler& handler, const SessionData& session,
    std::string_view body) const {
  if (Expired(session, clock().Now())) return Fail("the ceremony has expired");
  auto parsed = ParseBody(body);
  if (!parsed) return Fail(parsed.error());
  const json::Object& resp = *Obj(*parsed, "response");
  auto handle = Bytes(resp, "userHandle");
  // Without a session account the handle is what identifies the user, so here it is required.
  if (!handle || handle->empty()) return Fail("the user handle is missing");
  auto raw_id = RawID(*parsed);
  if (!raw_id) return Fail(raw_id.error());
  // The handler runs before the signature is checked, on values the client merely claims. It
  // should only look the account up; nobody is signed in until CheckAssertion succeeds.
  auto user = handler(*raw_id, *handle);
  if (!user) return Fail(Error::WithCause("the account could not be found", user.error()));
  auto cred = CheckAssertion(*user, session, *parsed);
  if (!cred) return Fail(cred.error());
  // The user still holds the credential as the handler loaded it; the new counter and flags are
  // only in the second member.
  return std::pair{std::move(*user), std::move(*cred)};
}

}  // namespace vl::auth::webauthn
