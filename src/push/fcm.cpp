/*
 * Sends push messages through Firebase Cloud Messaging's HTTP API. NewFCM turns a service
 * account's JSON into a project id and a token source; Send then asks that source for one access
 * token and lets worker threads post the messages. ServiceAccountTokens signs a JWT with the
 * account's RSA key, trades it for a bearer token at the token endpoint and caches the result
 * under a mutex. Errors are returned as values, with Firebase's answers boiled down to short text
 * by FirebaseErrorText.
 */
#include "push/fcm.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::push {
namespace {

using namespace std::chrono_literals;

constexpr size_t kAnswerLimit = 65536;
constexpr size_t kMessageLimit = 200;
// A cached token with 60 seconds or less left is replaced, so a batch does not start with one
// about to expire.
constexpr Duration kRefreshAhead = 60s;
// A token's lifetime when the endpoint gives none that can be believed, and the longest taken.
constexpr std::chrono::seconds kDefaultLifetime = 1h;
constexpr std::chrono::seconds kLongestLifetime = 24h;
constexpr std::string_view kJWTBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

std::string openSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // ERR_get_error took the oldest entry. The rest of this thread's queue is dropped so that a
  // later failure does not report it as its own.
  ERR_clear_error();
  return buf;
}

vl::Result<std::string> signRS256(std::string_view pem, std::string_view input) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The key's own bytes never go into the error text.
  if (!key)
    return Fail("the service account's private_key is not a readable key: " + openSSLError());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Fail("the service account's private_key is not an RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With a null output EVP_DigestSign only reports the largest size the signature can have. The
  // second call below signs and may lower len, hence the resize after it.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) {
    return Fail("signing the token request: " + openSSLError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    return Fail("signing the token request: " + openSSLError());
  }
  sig.resize(len);
  return sig;
}

std::string textAt(const json::Value& v, std::string_view key) { return json::GetString(v, key); }

// The result of one message.
Result sendOne(const FCM& f, const Context& ctx, const std::string& access, const Message& m) {
  Result res{.Token = m.Token};
  http::ClientRequest req;
  req.method = "POST";
  req.url = f.endpoint + "/v1/projects/" + f.project_id + "/messages:send";
  req.header.Set("Authorization", "Bearer " + access);
  req.header.Set("Content-Type", "application/json");
  req.body = json::Write(FirebaseBody(m), {"", false});
  req.timeout = f.timeout;
  req.max_body = kAnswerLimit;
  // No redirects are wanted, so the bearer token and the message go to the configured endpoint
  // alone.
  req.max_redirects = 0;
  req.ctx = ctx;
  auto answer = http::Do(req);
  if (!answer) {
    res.Error = answer.error().message();
    return res;
  }
  if (answer->status == 200) {
    res.OK = true;
    return res;
  }
  auto [text, unregistered] = FirebaseErrorText(answer->status, answer->body);
  res.Error = std::move(text);
  res.Unregistered = unregistered;
  return res;
}

}  // namespace

ServiceAccountTokens::ServiceAccountTokens(std::string email, std::string private_key,
                                           std::string key_id, std::string token_uri,
                                           std::string scope, const Clock& clock)
    : email_(std::move(email)),
      private_key_(std::move(private_key)),
      key_id_(std::move(key_id)),
      token_uri_(std::move(token_uri)),
      scope_(std::move(scope)),
      clock_(clock) {}

vl::Result<std::string> ServiceAccountTokens::Token(const Context& ctx) {
  // The lock stays held through the HTTP exchange. Callers that arrive meanwhile wait, then find
  // the new token in the cache instead of each fetching their own.
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  if (!cached_.empty() && now + kRefreshAhead < expires_) return cached_;
  // Cleared before the exchange, so a failure leaves no old token behind and the next call tries
  // again.
  cached_.clear();
  json::Object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_id_.empty()) header["kid"] = key_id_;
  int64_t iat = UnixSeconds(now);
  json::Object claims{
      {"iss", email_}, {"scope", scope_}, {"aud", token_uri_}, {"iat", iat}, {"exp", iat + 3600}};
  // A JWT is header, claims and signature joined by dots. The signature covers the first two
  // exactly as encoded here, so this same string is signed and then reused in the assertion.
  std::string input = Base64URLEncode(json::Write(header, {"", false})) + "." +
                      Base64URLEncode(json::Write(claims, {"", false}));
  auto sig = signRS256(private_key_, input);
  if (!sig) return Fail(sig.error());
  http::Values form;
  form.Set("grant_type", std::string(kJWTBearer));
  form.Set("assertion", input + "." + Base64URLEncode(*sig));
  http::ClientRequest req;
  req.method = "POST";
  req.url = token_uri_;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = form.Encode();
  req.timeout = 15s;
  req.max_body = kAnswerLimit;
  req.ctx = ctx;
  auto answer = http::Do(req);
  if (!answer) return Fail(answer.error());
  auto doc = json::Parse(answer->body);
  if (answer->status != 200) {
    // The endpoint's own words (error and error_description), never the assertion.
    std::string why = doc ? textAt(*doc, "error") : "";
    if (std::string d = doc ? textAt(*doc, "error_description") : ""; !d.empty()) {
      why += why.empty() ? d : ": " + d;
    }
    return Fail(Sprintf("the token endpoint answered %d%s", answer->status,
                        why.empty() ? "" : " (" + why + ")"));
  }
  auto read = ReadTokenAnswer(answer->body);
  if (!read) return Fail(read.error());
  cached_ = read->access_token;
  // Counted from the time read before the request, so a slow exchange makes the token expire early
  // here rather than late.
  expires_ = now + read->lifetime;
  return cached_;
}

vl::Result<TokenAnswer> ReadTokenAnswer(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail("the token endpoint's answer is not JSON");
  TokenAnswer out;
  out.access_token = textAt(*doc, "access_token");
  if (out.access_token.empty()) return Fail("the token endpoint's answer holds no access_token");
  out.lifetime = kDefaultLifetime;
  if (const json::Value* e = json::Get(*doc, "expires_in"); e && e->is_number()) {
    // Compared as a double before any conversion: 1e300 or 1e10 seconds fit no clock.
    double seconds = e->to_number<double>();
    // From 0 to 86400 seconds is believed: 3599 is kept, while 90000, a negative number or a
    // missing field leaves the default hour. A lifetime of 60 or less is accepted, but Token will
    // not serve it from the cache.
    if (seconds >= 0 && seconds <= static_cast<double>(kLongestLifetime.count())) {
      out.lifetime = std::chrono::seconds(static_cast<int64_t>(seconds));
    }
  }
  return out;
}

// Checks the JSON only; nothing is signed or fetched yet, so an unreadable private key first shows
// up when a token is requested. A missing type is accepted, a different one is not.
vl::Result<std::shared_ptr<FCM>> NewFCM(const Context&, std::string_view service_account_json) {
  auto doc = json::Parse(service_account_json);
  auto reading = [](const Error& cause) {
    return Fail(Errorf("push: reading the Firebase service account: %w", cause));
  };
  if (!doc) return reading(doc.error());
  if (!doc->is_object()) return reading(Error("the file does not hold a JSON object"));
  if (std::string type = textAt(*doc, "type"); !type.empty() && type != "service_account") {
    return reading(Error(Sprintf("unknown credential type: %q", type)));
  }
  std::string project = textAt(*doc, "project_id");
  if (project.empty()) return Fail("push: the service account JSON names no project_id");
  std::string token_uri = textAt(*doc, "token_uri");
  if (token_uri.empty()) token_uri = "https://oauth2.googleapis.com/token";
  auto f = std::make_shared<FCM>();
  f->project_id = project;
  f->tokens = std::make_shared<ServiceAccountTokens>(
      textAt(*doc, "client_email"), textAt(*doc, "private_key"), textAt(*doc, "private_key_id"),
      token_uri, std::string(kFirebaseScope));
  return f;
}

Outcome FCM::Send(const Context& ctx, const std::vector<Message>& messages) {
  Outcome out;
  // One token serves the whole batch. If it cannot be had, out.error is set and results stays
  // empty; the failure of a single message is recorded only in that message's Result.
  auto access = tokens ? tokens->Token(ctx) : vl::Result<std::string>(Fail("no token source"));
  if (!access) {
    out.error = Errorf("push: Firebase access token: %w", access.error());
    return out;
  }
  // Sized before the threads start, so the vector does not reallocate under them and each element
  // can be written without a lock.
  out.results.resize(messages.size());
  // A few workers take the messages in order; each writes only its own places, so at most
  // `parallel` requests are open and the results keep the messages' order.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < messages.size(); i = next++) {
      out.results[i] = sendOne(*this, ctx, *access, messages[i]);
    }
  };
  // A parallel below 1 counts as 1, and there are no more workers than messages: 10 messages with
  // parallel 4 start 4, and an empty list starts none.
  size_t workers = std::min<size_t>(std::max(parallel, 1), messages.size());
  {
    // The jthread destructors join at the end of this block, so the results are complete before
    // out is returned and the references held by work stay valid.
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < workers; ++i) pool.emplace_back(work);
  }
  return out;
}

std::string FirebaseCollapseKey(std::string_view key) {
  if (key.size() <= 64) return std::string(key);
  // APNs allows 64 bytes for a collapse id. A longer key becomes "c-" and 32 hex digits, 34
  // characters in all. Equal keys still match, while long keys that merely share a beginning stay
  // apart, which cutting would not ensure.
  return "c-" + HexEncode(Sha256(key).substr(0, 16));
}

// The collapse key goes out in three places: tag replaces a notification already shown on Android,
// collapse_key one still waiting for delivery, and apns-collapse-id does the job on Apple devices.
// An empty key sets none of them.
json::Value FirebaseBody(const Message& m) {
  const std::string collapse = FirebaseCollapseKey(m.Collapse);
  json::Object android_note{{"channel_id", "alerts"}};
  if (!collapse.empty()) android_note["tag"] = collapse;
  json::Object android{{"priority", "HIGH"}, {"notification", android_note}};
  if (!collapse.empty()) android["collapse_key"] = collapse;
  json::Object headers{{"apns-priority", "10"}};
  if (!collapse.empty()) headers["apns-collapse-id"] = collapse;
  json::Object apns{{"headers", headers},
                    {"payload", json::Object{{"aps", json::Object{{"sound", "default"}}}}}};
  json::Object msg{{"token", m.Token},
                   {"notification", json::Object{{"title", m.Title}, {"body", m.Body}}},
                   {"android", android},
                   {"apns", apns}};
  if (!m.Data.empty()) {
    json::Object data;
    for (const auto& [k, v] : m.Data) data[k] = v;
    msg["data"] = std::move(data);
  }
  return json::Object{{"message", msg}};
}

std::pair<std::string, bool> FirebaseErrorText(int status, std::string_view body) {
  std::string code, state, message;
  if (auto doc = json::Parse(body); doc && doc->is_object()) {
    if (const json::Value* e = json::Get(*doc, "error"); e && e->is_object()) {
      state = textAt(*e, "status");
      message = textAt(*e, "message");
      if (const json::Value* d = json::Get(*e, "details"); d && d->is_array()) {
        // code is overwritten for each item, so after the loop it holds the first non-empty
        // errorCode, or nothing.
        for (const auto& item : d->as_array()) {
          code = item.is_object() ? textAt(item, "errorCode") : "";
          if (!code.empty()) break;
        }
      }
    }
  }
  if (message.size() > kMessageLimit) message.resize(kMessageLimit);
  // The specific code wins over the general status: a 404 with status NOT_FOUND and errorCode
  // UNREGISTERED reads "404 UNREGISTERED" and the message. A body that is not JSON leaves just the
  // number once trimmed.
  std::string text = std::to_string(status) + " " + (code.empty() ? state : code) + " " + message;
  return {std::string(TrimSpace(text)), code == "UNREGISTERED" || code == "SENDER_ID_MISMATCH"};
}

}  // namespace vl::push
