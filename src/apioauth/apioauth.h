// OAuth 2.0 access tokens for the API client's requests: client credentials and resource-owner
// password grants, refresh tokens, and a cache keyed by everything that defines a token.
//
// The package sends nothing itself: callers hand in the function that sends a token request,
// so the request can leave the way the request it serves does.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace vl::apioauth {

// How a token request leaves and what came back.
struct SendResult {
  int status = 0;
  std::string contentType;
  std::string body;
};
using SendFunc = std::function<Result<SendResult>(const std::string& url,
                                                  const std::map<std::string, std::string>& headers,
                                                  const std::string& form)>;

struct Token;

struct Config {
  std::string Grant;  // "client_credentials" or "password"
  std::string AccessTokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string Scope;
  std::string Username;
  std::string Password;
  std::string CredentialsIn;  // "basic": client id and secret in a Basic header

  Result<void> check() const;
  // The cache key: SHA-256 over every value, secrets included, in hexadecimal.
  std::string Key() const;
  // Headers and the form body of a token request; a refresh when `refresh` is not empty.
  std::pair<std::map<std::string, std::string>, std::string> request(
      std::string_view refresh) const;
  Result<Token> exchange(const SendFunc& send, std::string_view refresh, Time now) const;
};

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::string Scope;
  Time Expires{};  // zero: the answer gave no usable lifetime

  // Usable at `now`: not empty and more than 30 seconds before its expiry.
  bool valid(Time now) const;
};

bool Supported(std::string_view grant);
Result<Token> Fetch(const SendFunc& send, Time now, const Config& c);
// A failed refresh is the caller's to handle; a new token without a refresh token keeps the
// old one.
Result<Token> Refresh(std::string_view refresh, const SendFunc& send, Time now, const Config& c);
// Reads a token endpoint's answer (JSON, else form values, whatever its content type).
Result<Token> Parse(int status, std::string_view content_type, std::string_view body, Time now);
// The text trimmed and cut to 300 bytes, or "(no body)".
std::string brief(std::string_view text);

// Tokens of one user and send target. Safe for concurrent use; no lock is held while a token
// is fetched, so two callers may both fetch and the later store wins.
class Cache {
 public:
  explicit Cache(std::function<Time()> now = [] { return vl::Now(); }) : now_(std::move(now)) {}

  // A valid stored token ("cached"), else a refreshed one ("refreshed"), else a new one
  // ("fetched"). Nothing is stored on failure.
  Result<std::pair<std::string, Token>> token(const SendFunc& send, const Config& c);
  void Forget();
  size_t size();

  static constexpr size_t kMaxTokens = 200;

 private:
  std::mutex mu_;
  std::map<std::string, Token> tokens_;
  std::function<Time()> now_;
};

}  // namespace vl::apioauth
