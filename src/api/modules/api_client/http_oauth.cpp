// OAuth 2.0 tokens of the runner: the callers' caches, putting a token into a request, and
// forgetting a caller's tokens.
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/api_client/internal.h"
#include "apicookies/url.h"
#include "base/http/header.h"
#include "base/strings.h"

namespace vl::modules::api_client {

apioauth::Config httpOAuth2::config() const {
  return apioauth::Config{Grant, AccessTokenURL, ClientID, ClientSecret,
                          Scope, Username,       Password, CredentialsIn};
}

std::shared_ptr<apioauth::Cache> httpOAuthCaches::cache(const httpJarKey& key) {
  std::lock_guard lock(mu_);
  if (auto it = caches_.find(key); it != caches_.end()) return it->second;
  if (caches_.size() >= maxCaches) caches_.clear();
  auto c = std::make_shared<apioauth::Cache>(now_);
  caches_[key] = c;
  return c;
}

void httpOAuthCaches::forget(const std::string& workspace, const std::string& owner) {
  std::lock_guard lock(mu_);
  for (auto& [key, cache] : caches_)
    if (key.workspace == workspace && key.owner == owner) cache->Forget();
}

size_t httpOAuthCaches::size() {
  std::lock_guard lock(mu_);
  return caches_.size();
}

Result<httpOAuthResult> applyHTTPOAuth(moduleState& st, const httpSendFunc& send,
                                       const std::string& workspace, httpClientRequest& req) {
  const std::string user = req.owner.substr(req.owner.find('\x1f') + 1);
  auto cache = st.oauth.cache(httpJarKey{workspace, user, httpJarTarget(req)});
  const httpOAuth2& o = *req.OAuth2;
  // The token request leaves the way the request does, without jar, rules or checks.
  apioauth::SendFunc tokenSend = [&](const std::string& url,
                                     const std::map<std::string, std::string>& headers,
                                     const std::string& form) -> Result<apioauth::SendResult> {
    httpClientRequest t;
    t.Method = "POST";
    t.URL = url;
    t.Body = form;
    for (const auto& [k, v] : headers) t.Headers.push_back(httpHeader{k, v});
    t.TimeoutSec = req.TimeoutSec;
    t.Insecure = req.Insecure;
    t.Via = req.Via;
    t.EnvID = req.EnvID;
    t.owner = req.owner;
    auto resp = send(std::move(t));
    if (!resp) return Fail(resp.error());
    apioauth::SendResult out;
    out.status = resp->Status;
    for (const auto& h : resp->Headers)
      if (EqualFold(h.Name, "Content-Type")) out.contentType = h.Value;
    out.body = std::move(resp->Body);
    return out;
  };
  auto got = cache->token(tokenSend, o.config());
  if (!got) return Fail(Errorf("OAuth 2.0: %w", got.error()));
  const auto& [how, token] = *got;
  httpOAuthResult res;
  res.Token = how;
  if (!IsZero(token.Expires))
    res.ExpiresIn =
        std::chrono::duration_cast<std::chrono::seconds>(token.Expires - st.deps.now()).count();
  if (o.TokenIn == "query") {
    auto u = apicookies::ParseURL(req.URL);
    if (!u) return Fail(u.error());
    http::Values q = http::ParseQuery(u->query);
    q.Set("access_token", token.AccessToken);
    std::string url = req.URL;
    size_t hash = url.find('#');
    std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    url = url.substr(0, std::min(url.find('?'), hash));
    req.URL = url + "?" + q.Encode() + fragment;
    res.Header = "access_token";
    return res;
  }
  std::string scheme(TrimSpace(o.Prefix));
  if (scheme.empty()) scheme = "Bearer";
  res.Header = "Authorization: " + scheme;
  for (const auto& h : req.Headers) {
    if (EqualFold(TrimSpace(h.Name), "Authorization")) {
      res.Header.clear();
      return res;
    }
  }
  req.Headers.push_back(httpHeader{"Authorization", scheme + " " + token.AccessToken});
  return res;
}

void handleHTTPOAuth(moduleState& st, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"DELETE"})) return;
  auto [workspace, user] = callerKey(r);
  st.oauth.forget(workspace, user);
  json::Object out;
  out["forgotten"] = true;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace vl::modules::api_client
