#include "apioauth/apioauth.h"

#include <charconv>
#include <cmath>

#include "apicookies/url.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::apioauth {
namespace {

constexpr size_t kBrief = 300;
constexpr auto kValidMargin = std::chrono::seconds(30);

// The shortest digits that read back as `d`, written without an exponent.
std::string plainDecimal(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  std::string sign, digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-')
      sign = "-";
    else if (c != '.')
      digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits[0] stands at 10^exp.
  int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  if (out == "0") sign.clear();
  return sign + out;
}

// A member as text: strings as they are, numbers in plain decimal notation with the fewest
// digits that read back the same, anything else as empty.
std::string memberText(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "";
  const json::Value& v = it->value();
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_number()) {
    return plainDecimal(v.to_number<double>());
  }
  return "";
}

}  // namespace

bool Supported(std::string_view grant) {
  return grant == "client_credentials" || grant == "password";
}

Result<void> Config::check() const {
  if (!Supported(Grant))
    return Fail(Sprintf("the %q grant is not one the panel can fetch a token for", Grant));
  auto u = apicookies::ParseURL(TrimSpace(AccessTokenURL));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return Fail(Sprintf("the access token URL %q is not an http or https address", AccessTokenURL));
  if (Grant == "password" && Username.empty()) return Fail("the password grant needs a username");
  return Ok();
}

std::string Config::Key() const {
  std::string in;
  for (const std::string* v : {&Grant, &AccessTokenURL, &ClientID, &ClientSecret, &Scope, &Username,
                               &Password, &CredentialsIn}) {
    in += *v;
    in += '\0';
  }
  return Sha256Hex(in);
}

bool Token::valid(Time now) const {
  if (AccessToken.empty()) return false;
  if (IsZero(Expires)) return true;
  return now + kValidMargin < Expires;
}

std::pair<std::map<std::string, std::string>, std::string> Config::request(
    std::string_view refresh) const {
  http::Values form;
  if (!refresh.empty()) {
    form.Set("grant_type", "refresh_token");
    form.Set("refresh_token", refresh);
  } else if (Grant == "password") {
    form.Set("grant_type", "password");
    form.Set("username", Username);
    form.Set("password", Password);
  } else {
    form.Set("grant_type", "client_credentials");
  }
  if (!Scope.empty() && refresh.empty()) form.Set("scope", Scope);
  std::map<std::string, std::string> headers = {
      {"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (CredentialsIn == "basic") {
    headers["Authorization"] = "Basic " + Base64Encode(ClientID + ":" + ClientSecret);
  } else {
    if (!ClientID.empty()) form.Set("client_id", ClientID);
    if (!ClientSecret.empty()) form.Set("client_secret", ClientSecret);
  }
  return {std::move(headers), form.Encode()};
}

Result<Token> Config::exchange(const SendFunc& send, std::string_view refresh, Time now) const {
  auto [headers, form] = request(refresh);
  auto sent = send(std::string(TrimSpace(AccessTokenURL)), headers, form);
  if (!sent) return Fail(Errorf("the token request failed: %w", sent.error()));
  return Parse(sent->status, sent->contentType, sent->body, now);
}

Result<Token> Fetch(const SendFunc& send, Time now, const Config& c) {
  if (auto ok = c.check(); !ok) return Fail(ok.error());
  return c.exchange(send, "", now);
}

Result<Token> Refresh(std::string_view refresh, const SendFunc& send, Time now, const Config& c) {
  if (auto ok = c.check(); !ok) return Fail(ok.error());
  auto t = c.exchange(send, refresh, now);
  if (t && t->RefreshToken.empty()) t->RefreshToken = std::string(refresh);
  return t;
}

std::string brief(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "(no body)";
  if (t.size() > kBrief) return std::string(t.substr(0, kBrief - 3)) + "...";
  return std::string(t);
}

Result<Token> Parse(int status, std::string_view content_type, std::string_view body, Time now) {
  if (status < 200 || status > 299)
    return Fail(Sprintf("the token endpoint answered %d: %s", status, brief(body)));
  json::Object table;
  auto parsed = json::Parse(body);
  if (parsed && parsed->is_object()) {
    table = parsed->get_object();
  } else {
    std::string err;
    http::Values form = http::ParseQuery(TrimSpace(body), &err);
    if (!err.empty() || form.Get("access_token").empty())
      return Fail(Sprintf("the token endpoint's answer is not a token (%s): %s", content_type,
                          brief(body)));
    for (const auto& [k, vs] : form.map())
      if (!vs.empty()) table[k] = vs.front();
  }
  Token t;
  t.AccessToken = memberText(table, "access_token");
  if (!t.AccessToken.empty()) {
    t.TokenType = memberText(table, "token_type");
    t.RefreshToken = memberText(table, "refresh_token");
    t.Scope = memberText(table, "scope");
    std::string exp = memberText(table, "expires_in");
    double secs = 0;
    auto [p, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), secs);
    if (ec == std::errc() && p == exp.data() + exp.size() && secs > 0 && std::isfinite(secs))
      t.Expires = now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
    return t;
  }
  std::string error = memberText(table, "error");
  if (!error.empty())
    return Fail(Sprintf("the token endpoint refused: %s %s", error,
                        memberText(table, "error_description")));
  return Fail(Sprintf("the token endpoint's answer has no access_token: %s", brief(body)));
}

Result<std::pair<std::string, Token>> Cache::token(const SendFunc& send, const Config& c) {
  const std::string key = c.Key();
  std::optional<Token> stored;
  {
    std::lock_guard lock(mu_);
    if (auto it = tokens_.find(key); it != tokens_.end()) stored = it->second;
  }
  Time now = now_();
  if (stored && stored->valid(now)) return std::pair{std::string("cached"), *stored};
  std::optional<Token> got;
  std::string how;
  if (stored && !stored->RefreshToken.empty()) {
    // A refresh that fails falls back to a new token; only the fetch's failure is reported.
    if (auto r = Refresh(stored->RefreshToken, send, now, c)) {
      got = std::move(*r);
      how = "refreshed";
    }
  }
  if (!got) {
    auto f = Fetch(send, now, c);
    if (!f) return Fail(f.error());
    got = std::move(*f);
    how = "fetched";
  }
  std::lock_guard lock(mu_);
  if (tokens_.size() >= kMaxTokens) tokens_.clear();
  tokens_[key] = *got;
  return std::pair{how, *got};
}

void Cache::Forget() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

size_t Cache::size() {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

}  // namespace vl::apioauth
