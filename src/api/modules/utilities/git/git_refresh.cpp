// Renewal of provider tokens that expire: before a personal account's token is used, one that
// runs out within two minutes is renewed with the stored refresh token. A refused renewal, or a
// token that ran out with no way to renew it, marks the account to be connected again.
#include "api/core/config/cfg.h"
#include "api/modules/utilities/git/git_signin.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/strings.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRenewAhead = 120s;

// Worth trying again later: the provider was slow or out of reach.
bool transient(const Error& e) {
  return http::IsTimeout(e) || e.message().starts_with("could not reach");
}

bool farOff(Time expires, Time now) { return expires == Time{} || expires - now > kRenewAhead; }

}  // namespace

Error markGitReconnect(const Context& ctx, cfgstore::Store& store, std::string_view cause,
                       const gitAccount& account) {
  {
    std::lock_guard lock(gitAccountsMu());
    if (auto list = readGitAccountsForWrite(ctx, store); list) {
      int at = findGitAccount(*list, account.User, account.Host);
      if (at >= 0) {
        (*list)[static_cast<size_t>(at)].Reconnect = true;
        // The person is told either way; a failed mark shows again on the next use.
        (void)writeGitAccounts(ctx, store, std::move(*list));
      }
    }
  }
  return Error(
      Sprintf("your %s account %s has to be connected again (Git → Repositories → Your "
              "accounts): %s",
              gitProviderName(account.Provider), account.Login, cause));
}

Result<std::string> refreshGitAccount(const GitDeps& deps, const http::Request& r,
                                      const std::string& token, gitAccount& account) {
  if (farOff(account.ExpiresAt, gitNow(deps))) return token;
  std::lock_guard refresh(deps.signin->refresh_mu);
  auto store = api::core::Cfg(r);
  auto vault = gitAccountTokens(store);
  std::string key = gitAccountKey(account.User, account.Host);
  // Another request may have renewed it while this one waited.
  auto list = readGitAccounts(r);
  if (int at = findGitAccount(list, account.User, account.Host); at >= 0) {
    const auto& now_stored = list[static_cast<size_t>(at)];
    if (now_stored.ExpiresAt != Time{} && farOff(now_stored.ExpiresAt, gitNow(deps))) {
      auto entry = vault->Get(key);
      if (entry.found && !entry.password.empty()) {
        account.ExpiresAt = now_stored.ExpiresAt;
        return entry.password;
      }
    }
  }
  auto refresh_entry = vault->Get(gitAccountRefreshKey(account.User, account.Host));
  std::string refresh_token = refresh_entry.found ? refresh_entry.password : "";
  auto apps = loadGitOAuthConfig(r);
  gitOAuthApp app;
  if (auto it = apps.find(account.Provider); it != apps.end()) app = it->second;
  const auto* ep = gitEndpointOf(deps, account.Provider);
  if (!refresh_token.empty() && ep != nullptr && !ep->token.empty() &&
      !TrimSpace(app.ClientID).empty()) {
    http::Values form;
    form.Set("grant_type", "refresh_token");
    form.Set("refresh_token", refresh_token);
    auto tok = gitOAuthExchange(deps, r.ctx, TrimSpace(app.ClientID), TrimSpace(app.ClientSecret),
                                std::move(form), *ep);
    if (!tok) {
      if (transient(tok.error())) return token;
      return Fail(markGitReconnect(r.ctx, *store, tok.error().message(), account));
    }
    Time now = std::chrono::time_point_cast<std::chrono::seconds>(gitNow(deps));
    account.ExpiresAt = tok->ExpiresIn > 0 ? now + std::chrono::seconds(tok->ExpiresIn) : Time{};
    std::string keep = tok->RefreshToken.empty() ? refresh_token : tok->RefreshToken;
    auto entry = vault->Get(key);
    if (auto s =
            saveGitAccount(r, entry.found ? entry.username : "", tok->AccessToken, account, keep);
        !s) {
      return Fail(s.error());
    }
    return tok->AccessToken;
  }
  if (gitNow(deps) < account.ExpiresAt) return token;
  return Fail(markGitReconnect(r.ctx, *store, "its sign-in ran out", account));
}

Result<std::string> gitRefreshHook(const GitDeps& deps, const http::Request& r,
                                   const std::string& token, gitAccount& account) {
  return refreshGitAccount(deps, r, token, account);
}

}  // namespace vl::modules::utilities::git
