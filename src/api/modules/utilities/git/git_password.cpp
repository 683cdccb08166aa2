// GitLab's password grant: a person's email (or username) and password on GitLab's public host
// are traded at once for tokens. The password goes to GitLab's token endpoint and nowhere else:
// no log line, audit detail, document or error text holds it.
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reply.h"
#include "api/modules/utilities/git/git_signin.h"
#include "base/strings.h"

namespace vl::modules::utilities::git {
namespace {

// Joined straight onto the head built after a failed exchange. It starts with the full stop that
// closes that head, so a new head must not end in one.
constexpr std::string_view kRefusedTail =
    ". An account with two-factor authentication, or one that signs in through single sign-on, "
    "cannot sign in this way: use Sign in with GitLab instead.";

}  // namespace

// Gathers what a password sign-in needs: the endpoint, the admin's app and whether the two fit
// this host. Without a "gitlab" endpoint the offer goes back as it was made, with nothing filled
// in.
gitPasswordOffer gitLabPasswordFor(const GitDeps& deps, const http::Request& r,
                                   std::string_view host) {
  gitPasswordOffer out;
  const auto* ep = gitEndpointOf(deps, "gitlab");
  if (ep == nullptr) return out;
  out.endpoint = *ep;
  auto apps = loadGitOAuthConfig(r);
  if (auto it = apps.find("gitlab"); it != apps.end()) out.app = it->second;
  // Three conditions must hold together. The host is compared without case or outer blanks, so "
  // GitLab.com " matches an endpoint host of gitlab.com, while a GitLab server under another name
  // does not.
  out.offered = !ep->token.empty() && EqualFold(TrimSpace(host), ep->host) && usable(out.app);
  return out;
}

// Uses the same test as the sign-in itself, so a host listed here is one gitLabPasswordSignIn
// accepts under the same configuration.
std::vector<std::string> gitPasswordOffered(const GitDeps& deps, const http::Request& r) {
  std::vector<std::string> out;
  for (const auto& [host, t] : gitServers(r).templates) {
    if (t.Provider == "gitlab" && gitLabPasswordFor(deps, r, host).offered) out.push_back(host);
  }
  return out;
}

void gitLabPasswordSignIn(const GitDeps& deps, http::ResponseWriter& w, http::Request& r,
                          const std::string& person, const std::string& host,
                          const std::string& username, const std::string& password,
                          const gitrepo::Repo& tmpl) {
  // Worked out again for this request instead of relying on the earlier listing, and before the
  // form is filled, so a host without an offer never gets the password.
  auto offer = gitLabPasswordFor(deps, r, host);
  if (!offer.offered) {
    return api::core::WriteJSONError(
        w, 400,
        "signing in to " + host +
            " with an email and password needs the GitLab sign-in app (an admin sets it up "
            "under Git → Repositories → Sign-in apps); add a token instead, or ask for it");
  }
  http::Values form;
  form.Set("grant_type", "password");
  form.Set("username", username);
  form.Set("password", password);
  // The scope parameter is optional in this grant, so an endpoint without one sends none rather
  // than an empty value.
  if (!offer.endpoint.scope.empty()) form.Set("scope", offer.endpoint.scope);
  auto tok = gitOAuthExchange(deps, r.ctx, TrimSpace(offer.app.ClientID),
                              TrimSpace(offer.app.ClientSecret), std::move(form), offer.endpoint);
  if (!tok) {
    // A provider that repeats what it was sent must not put the password into the log.
    std::string said = tok.error().message();
    for (size_t at; !password.empty() && (at = said.find(password)) != std::string::npos;) {
      said.replace(at, password.size(), "***");
    }
    Error logged(said);
    gitAudit(r, "git.account.add", host, "email and password refused", &logged);
    const std::string& msg = tok.error().message();
    // The wording is chosen by how the exchange's error text begins. If that text changes, a
    // network failure would be reported as a rejected password.
    std::string head = msg.starts_with("could not reach")
                           ? "could not reach GitLab: " + msg
                           : std::string("GitLab did not accept that email and password");
    return api::core::WriteJSONError(w, 400, head + std::string(kRefusedTail));
  }
  // The tokens do not say whose they are, so the account is looked up before anything is saved. A
  // failure here answers 502 and leaves no account behind.
  auto id = gitVerifyAccount(deps, api::core::CallerReach(r), "", tok->AccessToken, tmpl, true);
  if (!id) {
    return api::core::WriteJSONError(
        w, 502,
        "signed in, but " + host + " would not say whose account it is: " + id.error().message());
  }
  gitAccount a =
      gitSignedInAccount(deps, person, offer.endpoint, "gitlab", "password", tok->ExpiresIn);
  a.Host = host;
  a.Provider = tmpl.Provider;
  a.Login = id->Login;
  a.Name = id->Name;
  // The tokens travel beside the record and are not put into it here. The success entry in the
  // audit is written after this save, so a failed save is not recorded as an added account.
  if (auto s = saveGitAccount(r, "", tok->AccessToken, a, tok->RefreshToken); !s) {
    return api::core::WriteJSONError(w, 500, "could not save the account: " + s.error().message());
  }
  gitAudit(r, "git.account.add", host, "as " + a.Login + " (email and password)");
  api::core::WriteJSON(w, 200, a.view());
}

}  // namespace vl::modules::utilities::git
