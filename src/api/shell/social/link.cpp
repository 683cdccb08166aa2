/*
 * Lets a person confirm with an account's password that a provider's identity may be linked to it,
 * and lets a signed-in person list and remove such links. The confirm route works on an entry of
 * the shared waits table, found by the token the page carries in its form. GET shows the entry;
 * POST either cancels it or checks the password, links the identity and resumes the saved sign-in.
 * The table lock is held just for lookups and changes, so the handler works on a copy and goes
 * back to the table by token to change it. The list and unlink routes take the account from the
 * session instead.
 */
#include <algorithm>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/login_limiter.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/shell/social/internal.h"
#include "base/hash.h"
#include "base/timefmt.h"
#include "controlplane/htmltemplate.h"

namespace vl::shell::social {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFormLimit = 16384;
constexpr size_t kUnlinkLimit = 8192;
// Counted per waiting link, on top of the sign-in limiter that both addresses and accounts are
// reported to.
constexpr int kMaxWrongPasswords = 5;
constexpr Duration kWaitLife = 600s;
// The page has an inline style block and no scripts, so styles are the one resource allowed.
// Browsers may also apply form-action to the redirect that follows a form post, so vlmobile: has
// to be listed for a phone sign-in to return to its app.
constexpr std::string_view kCSP =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' vlmobile:; "
    "frame-ancestors 'none'; base-uri 'none'";

// One template serves two pages, chosen by Expired. The form posts the token back as t, which must
// match the link cookie, and the hidden username field tells password managers which account the
// password belongs to.
constexpr std::string_view kPage = R"TPL({{define "page"}}<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<meta name="color-scheme" content="light dark">
<title>{{if .Expired}}Sign-in expired{{else}}Link {{.Provider}}{{end}} · {{.Panel}}</title>
<style>
body{font-family:system-ui,sans-serif;margin:0;padding:2rem 1rem;background:#f5f6f8;color:#1d2330}
main{max-width:26rem;margin:0 auto;background:#fff;border-radius:10px;padding:1.5rem;box-shadow:0 1px 4px rgba(0,0,0,.12)}
h1{font-size:1.3rem;margin-top:0}
label{display:block;margin:1rem 0 .3rem}
input[type=password],input[type=text]{width:100%;box-sizing:border-box;padding:.5rem;font-size:1rem}
.alert{background:#fdecea;color:#8a1c12;padding:.6rem;border-radius:6px}
.buttons{display:flex;gap:.6rem;margin-top:1rem}
button{flex:1;padding:.6rem;font-size:1rem;border-radius:6px;border:1px solid #2f5fd0;background:#2f5fd0;color:#fff}
button.secondary{background:transparent;color:#2f5fd0}
.hidden{display:none}
@media (prefers-color-scheme: dark){body{background:#14171d;color:#e4e7ee}main{background:#1e232c}.alert{background:#4a1d19;color:#ffd7d2}button.secondary{color:#9db8ff}}
</style>
</head>
<body>
<main>
{{if .Expired}}<h1>This sign-in has expired</h1>
<p>It took too long, or it was already used. Start signing in again.</p>
{{if .Back}}<p><a href="{{.Back}}">Back to the panel</a></p>{{end}}
{{else}}<h1>Link your {{.Provider}} sign-in</h1>
<p>{{.Provider}} signed you in as <b>{{.Email}}</b>, which is the email of the account <b>{{.Account}}</b> here. {{.Provider}} does not confirm that the address is yours, so enter that account's password once to link the two. After that, {{.Provider}} signs you straight in.</p>
{{if .Error}}<p class="alert" role="alert">{{.Error}}</p>{{end}}
<form method="post" action="/api/auth/social/link">
<input type="hidden" name="t" value="{{.Token}}">
<input class="hidden" type="text" name="username" value="{{.Account}}" autocomplete="username" readonly>
<label for="password">Password for {{.Account}}</label>
<input id="password" type="password" name="password" autocomplete="current-password" autofocus>
<div class="buttons">
<button type="submit" name="cancel" value="1" class="secondary" formnovalidate>Cancel</button>
<button type="submit">Link and sign in</button>
</div>
</form>
{{end}}</main>
</body>
</html>
{{end}})TPL";

// Parsed once, on first use; initialization of a function-local static is thread-safe, so
// concurrent first requests share one parse.
const controlplane::Template& PageTemplate() {
  static const controlplane::Template t = [] {
    controlplane::Template tpl;
    auto parsed = tpl.Parse("social_link.html", kPage);
    if (!parsed) std::abort();  // the template is part of the program
    return tpl;
  }();
  return t;
}

struct socialLinkView {
  std::string Provider, Panel, Email, Account, Token, Error, Back;
  bool Expired = false;
};

// Headers have to be set before WriteHeader sends them. The page holds a token and an email
// address, hence no-store.
void ShowPage(http::ResponseWriter& w, int status, const socialLinkView& v) {
  // The flag travels as a string: "1" selects the expired branch, and an empty string counts as
  // false and selects the form.
  controlplane::TemplateValues vals{{"Provider", v.Provider}, {"Panel", v.Panel},
                                    {"Email", v.Email},       {"Account", v.Account},
                                    {"Token", v.Token},       {"Error", v.Error},
                                    {"Back", v.Back},         {"Expired", v.Expired ? "1" : ""}};
  // A rendering failure keeps the caller's status and headers and replaces just the body with a
  // short text.
  auto html = PageTemplate().Execute("page", vals);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Security-Policy", std::string(kCSP));
  w.WriteHeader(status);
  (void)w.Write(html ? *html : std::string("template error"));
}

// Answers 410 for an unknown, used up or timed out token alike, so the reply does not tell which
// it was.
void ShowExpired(http::ResponseWriter& w, http::Request& r) {
  socialLinkView v;
  v.Panel = PanelTitle(r);
  v.Back = "/";
  v.Expired = true;
  ShowPage(w, 410, v);
}

// Works from a copy of the waiting link, so no lock is needed. Error, Back and Expired keep their
// defaults, which gives the plain form; callers add an Error afterwards.
socialLinkView ViewOf(http::Request& r, const std::string& token, const socialLinkWait& wait) {
  socialLinkView v;
  v.Provider = socialDisplayName(wait.identity.Provider);
  v.Panel = PanelTitle(r);
  v.Email = wait.identity.Email;
  v.Account = wait.username;
  v.Token = token;
  return v;
}

struct UnlinkBody {
  std::string Provider, Subject;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("provider", &UnlinkBody::Provider),
                           json::Field("subject", &UnlinkBody::Subject));
  }
};

struct socialIdentityView {
  std::string Provider, Name, Subject, Email, LinkedAt;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("provider", &socialIdentityView::Provider),
                           Field("name", &socialIdentityView::Name),
                           Field("subject", &socialIdentityView::Subject),
                           Field("email", &socialIdentityView::Email, json::kOmitEmpty),
                           Field("linkedAt", &socialIdentityView::LinkedAt));
  }
};

struct ProviderLink {
  std::string ID, Name, LinkURL;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &ProviderLink::ID), Field("name", &ProviderLink::Name),
                           Field("linkUrl", &ProviderLink::LinkURL));
  }
};

// HasPassword tells the page whether the account has a password to sign in with besides its linked
// providers.
struct IdentitiesAnswer {
  std::vector<socialIdentityView> Identities;
  std::vector<ProviderLink> Providers;
  bool HasPassword = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("identities", &IdentitiesAnswer::Identities),
                           Field("providers", &IdentitiesAnswer::Providers),
                           Field("hasPassword", &IdentitiesAnswer::HasPassword));
  }
};

}  // namespace

// The order of the POST checks matters: origin, form, token with cookie and age, cancel, limiter,
// and the password last. A request that fails an early check never reaches the password test and
// so does not count as a wrong guess.
void handleSocialLinkConfirm(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  // Keeps the security object alive for the whole request; sec is a bare pointer into it and must
  // not outlive held.
  auto held = d.security();
  Sec sec = held.get();
  if (!api::core::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!socialAvailable(sec)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
    return;
  }
  Tables& t = d.runtime->tables;
  // Showing the page changes nothing in the table, so reloading it does not use up the link or
  // count as an attempt.
  if (r.method == "GET") {
    const std::string token = r.Query().Get("t");
    std::optional<socialLinkWait> wait;
    {
      std::lock_guard lock(t.mu);
      // Copied under the lock so that rendering and writing the reply happen without it.
      if (auto it = t.waits.find(token); it != t.waits.end()) wait = it->second;
    }
    if (!wait) return ShowExpired(w, r);
    return ShowPage(w, 200, ViewOf(r, token, *wait));
  }
  if (!api::core::CheckOrigin(r)) {
    return api::core::WriteJSONError(w, 403, "cross-origin request rejected");
  }
  auto body = r.ReadAll(kFormLimit);
  std::string err;
  // An unreadable body and a form that does not parse end in the same 400, before any table is
  // touched.
  http::Values form;
  if (body) form = http::ParseQuery(*body, &err);
  if (!body || !err.empty()) return api::core::WriteJSONError(w, 400, "invalid form");
  const std::string token = form.Get("t");
  const bool cancel = !form.Get("cancel").empty();
  auto cookie = r.CookieValue(kLinkCookie);
  std::optional<socialLinkWait> wait;
  {
    std::lock_guard lock(t.mu);
    auto it = t.waits.find(token);
    // The cookie ties the link to the browser that began it: knowing the token from the address is
    // not enough to post. Without the empty test, an empty cookie would equal an empty token. At
    // an age of exactly 600 seconds the entry still counts; at 601 it is expired.
    if (it != t.waits.end() && cookie && !token.empty() && ConstantTimeEqual(*cookie, token) &&
        d.clock->Now() - it->second.createdAt <= kWaitLife) {
      // Copy first, since erasing invalidates the iterator. Cancelling erases under the same lock
      // as the lookup, so a later submit cannot find the entry.
      wait = it->second;
      if (cancel) t.waits.erase(it);
    }
  }
  if (!wait) return ShowExpired(w, r);
  const std::string display = socialDisplayName(wait->identity.Provider);
  if (cancel) {
    ClearCookie(w, kLinkCookie);
    // The saved flight lets the cancellation return to wherever this sign-in was started from.
    return socialFinishError(w, r, "Linking " + display + " was cancelled.", wait->flight);
  }
  const std::string ip = api::core::ClientIP(r);
  auto& limiter = api::core::SignInLimiter();
  // Tested before the password, so a blocked address learns nothing about whether its guess was
  // right. The waiting link stays in place and its failure count is unchanged, so the person can
  // try again later.
  if (limiter.Blocked(ip)) {
    socialLinkView v = ViewOf(r, token, *wait);
    v.Error = "Too many wrong passwords; try again in a few minutes.";
    return ShowPage(w, 429, v);
  }
  // Runs without the table lock, so other sign-ins do not wait for the password check.
  const bool right = sec->Users->VerifyPassword(wait->username, form.Get("password"));
  // Right and wrong results are both reported, so the limiter sees successes as well as failures.
  limiter.Record(ip, wait->username, right);
  const std::string key = wait->identity.Provider;
  if (right) {
    {
      std::lock_guard lock(t.mu);
      // Removed before linking, so a later submit of the same token gets the expired page even
      // when LinkIdentity fails; the person then has to start the sign-in again.
      t.waits.erase(token);
    }
    ClearCookie(w, kLinkCookie);
    // The result is kept rather than tested at once, so the audit entry is written for success and
    // failure alike.
    auto linked = sec->Users->LinkIdentity(wait->username, key, wait->identity.Subject,
                                           wait->identity.Email, Now());
    api::core::AuditAccount(
        r, wait->username, "", "social.link", key,
        "confirmed with the account's password: " + display + " " + wait->identity.Email,
        linked ? "ok" : "error: " + linked.error().message());
    if (!linked) {
      return socialFinishError(w, r, "Could not link " + display + ": " + linked.error().message(),
                               wait->flight);
    }
    // Read again after linking, because the account may have been removed while the page was open.
    // The fresh record then goes on to finish the sign-in.
    auto account = sec->Users->Get(wait->username);
    if (!account) return socialFinishError(w, r, "That account no longer exists.", wait->flight);
    return socialFinishSignIn(d, sec, w, r, key, wait->flight, *account);
  }
  bool over = false;
  {
    std::lock_guard lock(t.mu);
    // The lock was released during the password check, so the entry has to be looked up again:
    // another request may have removed it. The count must rise in the table, as wait is a private
    // copy. With four failures stored, this one makes five, which erases the entry; a missing
    // entry is treated as used up too.
    if (auto it = t.waits.find(token); it != t.waits.end()) {
      if (++it->second.failures >= kMaxWrongPasswords) {
        t.waits.erase(it);
        over = true;
      }
    } else {
      over = true;
    }
  }
  api::core::AuditAccount(r, wait->username, "", "social.link", key,
                          "wrong password while linking " + display, "failed");
  // Shows the expired page but with 401 instead of 410, because this request did fail on its
  // password.
  if (over) {
    socialLinkView v;
    v.Panel = PanelTitle(r);
    v.Back = "/";
    v.Expired = true;
    return ShowPage(w, 401, v);
  }
  socialLinkView v = ViewOf(r, token, *wait);
  v.Error = "That password is not right.";
  ShowPage(w, 401, v);
}

// Lists the session's own linked identities and the configured providers that a link can be
// started with. A provider stays in the second list even when it is already linked.
void handleSocialIdentities(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto held = d.security();
  Sec sec = held.get();
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  const auth::Session* session = api::core::SessionFrom(r);
  // A single sign-on session is the provider's person, not the local account of that name.
  if (!session || session->External || !socialAvailable(sec)) {
    return api::core::WriteJSONError(w, 404, "linked sign-ins are not available here");
  }
  auto account = sec->Users->Get(session->Username);
  if (!account) return api::core::WriteJSONError(w, 404, "no account for this session");
  // A copy, so sorting leaves the loaded account as it was.
  std::vector<auth::LinkedIdentity> ids = account->Identities;
  // Oldest link first; links with equal times keep their stored order, so the list does not
  // shuffle between requests.
  std::stable_sort(ids.begin(), ids.end(),
                   [](const auto& a, const auto& b) { return a.LinkedAt < b.LinkedAt; });
  IdentitiesAnswer out;
  for (const auto& id : ids) {
    // The values are matched to socialIdentityView by position, so their order must follow its
    // members.
    out.Identities.push_back({id.Provider, socialDisplayName(id.Provider), id.Subject, id.Email,
                              FormatRFC3339Nano(id.LinkedAt)});
  }
  socialConfig cfg = loadSocialConfig(r);
  for (const auto& key : ProviderKeys()) {
    if (!cfg.configured(key)) continue;
    // For the key google the address becomes /api/auth/social/google/login?link=1, where link=1
    // sets it apart from an ordinary login.
    out.Providers.push_back(
        {key, socialDisplayName(key), "/api/auth/social/" + key + "/login?link=1"});
  }
  // Reports just whether a hash is stored; the hash itself stays out of the answer.
  out.HasPassword = !account->PasswordHash.empty();
  api::core::WriteJSON(w, 200, json::ToValue(out));
}

void handleSocialUnlink(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto held = d.security();
  Sec sec = held.get();
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  if (!api::core::CheckOrigin(r)) {
    return api::core::WriteJSONError(w, 403, "cross-origin request rejected");
  }
  const auth::Session* session = api::core::SessionFrom(r);
  // Refused for phones and single sign-on sessions before the body is read. The session test has
  // to come before External is read, as there may be no session.
  if (!socialAvailable(sec) || !session || session->External || api::core::DeviceFrom(r)) {
    return api::core::RefuseRequest(
        w, r, "remove a linked sign-in from the panel in a browser, signed in as yourself");
  }
  UnlinkBody body;
  if (!httpx::DecodeBody(w, r, body, kUnlinkLimit)) return;
  // The username comes from the session and not from the body, so a caller can name a provider and
  // subject but not someone else's account. Provider and subject together pick the link, since one
  // account may hold several.
  auto done = sec->Users->UnlinkIdentity(session->Username, body.Provider, body.Subject);
  api::core::AuditAccount(r, session->Username, auth::String(session->Role), "social.unlink",
                          body.Provider, "", done ? "ok" : "error: " + done.error().message());
  if (!done) return api::core::WriteJSONError(w, 400, done.error().message());
  api::core::WriteJSON(w, 200, json::Value(json::Object{{"unlinked", true}}));
}

}  // namespace vl::shell::social
