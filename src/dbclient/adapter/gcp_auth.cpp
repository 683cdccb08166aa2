/*
 * Turns this host's Google credentials into a bearer access token. Token is the entry point: under
 * its mutex it answers from the cached token or runs fetch. That reads the credentials file and
 * branches on its type: a service account signs a JWT and exchanges it, an authorized user
 * exchanges a refresh token, and no file at all leads to the metadata server. The network routes
 * end in tokenFromAnswer, which turns a relative lifetime into an absolute expiry. Failures travel
 * back up as error results and nothing is cached for them.
 */
#include "dbclient/adapter/gcp_auth.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "dbclient/adapter/rest.h"

namespace vl::dbclient::adapter {
namespace {

constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";
constexpr std::string_view kMetadataDefault = "169.254.169.254";
constexpr std::string_view kJWTBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr auto kRefreshAhead = std::chrono::minutes(1);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A missing key and a value that is not a string both read as empty, so callers need only one
// emptiness test.
std::string textAt(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

std::string openSSLError() {
  // Takes the earliest error on this thread's OpenSSL queue, then empties the rest, so that
  // leftovers cannot turn up in the message of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::string> signRS256(std::string_view pem, std::string_view input) {
  // The BIO reads pem's bytes in place without copying them, so pem must outlive it. The smart
  // pointers free each OpenSSL object on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return Fail("service account private_key: " + openSSLError());
  // PEM parsing accepts other key kinds too, an EC key for instance, and signing with one would
  // give a signature that does not match the RS256 named in the JWT header.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Fail("service account private_key is not an RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With a null output buffer the first EVP_DigestSign only reports the largest signature size,
  // 256 bytes for a 2048-bit key. The second call does the signing.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) {
    return Fail("signing the service account assertion: " + openSSLError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    return Fail("signing the service account assertion: " + openSSLError());
  }
  // The signing call rewrites len with the bytes really written, which may be fewer than the size
  // first reported.
  sig.resize(len);
  return sig;
}

// {"access_token", "expires_in"} of a token endpoint or the metadata server.
Result<GoogleToken> tokenFromAnswer(std::string_view body, Time now, std::string_view source) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return Fail(Sprintf("%s: the answer is not JSON", source));
  const json::Object& o = v->as_object();
  GoogleToken t;
  t.access_token = textAt(o, "access_token");
  if (t.access_token.empty()) return Fail(Sprintf("%s: the answer holds no access_token", source));
  // Without a numeric expires_in the expiry stays unset, and Token then keeps the token for good.
  if (auto it = o.find("expires_in"); it != o.end() && it->value().is_number()) {
    // The caller reads now before it sends the request, so the computed expiry falls slightly
    // early rather than late. Fractions are cut: 3599.9 counts as 3599 seconds.
    t.expires = now + std::chrono::seconds(static_cast<int64_t>(it->value().to_number<double>()));
  }
  return t;
}

// An OAuth token endpoint's refusal: {"error": "...", "error_description": "..."}.
std::string oauthErrorText(int status, std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  std::string err = textAt(v->as_object(), "error");
  if (err.empty()) return "";
  std::string desc = textAt(v->as_object(), "error_description");
  // For status 400, error "invalid_grant" and description "Bad Request" this gives "oauth2: cannot
  // fetch token: invalid_grant: Bad Request (HTTP 400)".
  return Sprintf("oauth2: cannot fetch token: %s%s (HTTP %d)", err,
                 desc.empty() ? std::string() : ": " + desc, status);
}

// A form POST to an OAuth token endpoint.
Result<GoogleToken> exchange(const QueryContext& ctx, std::string_view token_uri,
                             const http::Values& form, Time now) {
  // The whole token_uri serves as the client's base address, which is why the request path below
  // is empty.
  auto rest = RestClient::New("google token endpoint", token_uri);
  if (!rest) return Fail(rest.error());
  rest->SetErrorText(oauthErrorText);
  RestRequest req = FormRequest("POST", "", form);
  req.timeout = std::chrono::seconds(30);
  auto answer = rest->Call(ctx, req);
  if (!answer) return Fail(answer.error());
  return tokenFromAnswer(answer->body, now, "google token endpoint");
}

Result<GoogleToken> metadataToken(const QueryContext& ctx, Time now) {
  std::string host = env("GCE_METADATA_HOST");
  if (host.empty()) host = std::string(kMetadataDefault);
  auto rest = RestClient::New("metadata server", "http://" + host);
  if (!rest) return Fail(rest.error());
  RestRequest req;
  // The scopes constant is separated by spaces, while this endpoint takes a comma-separated list.
  req.path = "/computeMetadata/v1/instance/service-accounts/default/token?scopes=" +
             http::QueryEscape(ReplaceAll(kFirestoreScopes, " ", ","));
  // The metadata server refuses requests that lack this header.
  req.header.Set("Metadata-Flavor", "Google");
  // Kept short because on a machine outside Google Cloud there may be nothing to answer, and Token
  // holds its lock meanwhile.
  req.timeout = std::chrono::seconds(3);
  auto answer = rest->Call(ctx, req);
  if (!answer) return Fail(answer.error());
  return tokenFromAnswer(answer->body, now, "metadata server");
}

}  // namespace

Result<std::optional<json::Object>> googleCredentialsFile() {
  std::string path = env("GOOGLE_APPLICATION_CREDENTIALS");
  bool named = !path.empty();
  if (!named) {
    std::string dir = env("CLOUDSDK_CONFIG");
    if (dir.empty()) dir = HomeDir() + "/.config/gcloud";
    path = dir + "/application_default_credentials.json";
  }
  auto text = ReadFileLimit(path, 1 << 20);
  if (!text) {
    // Only a missing file at the default location means "no credentials". A missing file that the
    // variable names, or a default file that exists but cannot be read, is an error, so a
    // misconfiguration does not slip through to the metadata server.
    if (!named && text.error().code() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    return Fail(text.error().Wrap("google credentials"));
  }
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) {
    return Fail(Sprintf("google credentials: %s is not a JSON object", path));
  }
  return v->as_object();
}

Result<std::string> googleServiceAccountJWT(const json::Object& key, std::string_view scopes,
                                            Time now) {
  std::string email = textAt(key, "client_email");
  std::string pem = textAt(key, "private_key");
  if (email.empty() || pem.empty()) {
    return Fail("service account credentials need client_email and private_key");
  }
  std::string aud = textAt(key, "token_uri");
  // The same default as in fetch, so the audience claim equals the address the assertion is posted
  // to.
  if (aud.empty()) aud = std::string(kDefaultTokenURI);
  json::Object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (std::string kid = textAt(key, "private_key_id"); !kid.empty()) header["kid"] = kid;
  int64_t iat = UnixSeconds(now);
  // The times are whole Unix seconds: iat 1700000000 gives exp 1700003600. One hour is the longest
  // lifetime Google accepts.
  json::Object claims{
      {"iss", email}, {"scope", scopes}, {"aud", aud}, {"iat", iat}, {"exp", iat + 3600}};
  // The signature covers exactly these bytes, so the same string is signed and then reused as the
  // first two parts of the result.
  std::string input = Base64URLEncode(json::Write(header, {"", false})) + "." +
                      Base64URLEncode(json::Write(claims, {"", false}));
  auto sig = signRS256(pem, input);
  if (!sig) return Fail(sig.error());
  return input + "." + Base64URLEncode(*sig);
}

Result<GoogleToken> GoogleTokenSource::fetch(const QueryContext& ctx) {
  const Time now = clock_.Now();
  auto file = googleCredentialsFile();
  if (!file) return Fail(file.error());
  // The outer result was checked above. This tests the inner optional, where empty means that no
  // file exists.
  if (!*file) {
    auto t = metadataToken(ctx, now);
    if (!t) {
      return Fail(Error::WithCause(
          "google: could not find default credentials (no GOOGLE_APPLICATION_CREDENTIALS, no "
          "gcloud credentials file, and the metadata server: " +
              t.error().message() + ")",
          t.error()));
    }
    return t;
  }
  const json::Object& creds = **file;
  std::string type = textAt(creds, "type");
  std::string token_uri = textAt(creds, "token_uri");
  if (token_uri.empty()) token_uri = std::string(kDefaultTokenURI);
  if (type == "service_account") {
    auto jwt = googleServiceAccountJWT(creds, kFirestoreScopes, now);
    if (!jwt) return Fail(jwt.error());
    http::Values form;
    form.Set("grant_type", kJWTBearer);
    form.Set("assertion", *jwt);
    return exchange(ctx, token_uri, form, now);
  }
  if (type == "authorized_user") {
    http::Values form;
    form.Set("grant_type", "refresh_token");
    form.Set("client_id", textAt(creds, "client_id"));
    form.Set("client_secret", textAt(creds, "client_secret"));
    form.Set("refresh_token", textAt(creds, "refresh_token"));
    return exchange(ctx, token_uri, form, now);
  }
  return Fail(Sprintf("google credentials: unsupported credentials type %q", type));
}

// The lock is held through the fetch, so callers arriving together wait for one request and then
// share its token.
Result<std::string> GoogleTokenSource::Token(const QueryContext& ctx) {
  std::lock_guard lock(mu_);
  // With an expiry of 12:00:00 the cached token is still used at 11:58:59, but from 11:59:00 on a
  // new one is fetched.
  if (cached_ && (!cached_->expires || clock_.Now() + kRefreshAhead < *cached_->expires)) {
    return cached_->access_token;
  }
  // Dropped before the fetch, so after a failure the cache is empty and the next call tries again.
  cached_.reset();
  auto t = fetch(ctx);
  if (!t) return Fail(t.error());
  cached_ = std::move(*t);
  return cached_->access_token;
}

}  // namespace vl::dbclient::adapter
