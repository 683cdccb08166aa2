// Sign-in by code (the device authorization grant of GitHub and GitLab): the panel asks for a
// code, the person types it on the provider's own page, the page polls and the panel asks the
// provider no faster than it allows. Also the admin settings of the sign-in apps.
#include <algorithm>

#include "api/core/config/cfg.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/modules/utilities/git/git_signin.h"
#include "base/format.h"
#include "base/http/async/url.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDeviceBodyLimit = 4096;
constexpr int64_t kAppsBodyLimit = 16384;
// Upper bound on how long a code is kept, and also the lifetime used when the provider gives none
// or a longer one.
constexpr Duration kMaxCodeLife = 900s;
// Floor for the time between two questions to the provider, also used when its answer names no
// interval.
constexpr Duration kMinInterval = 5s;
constexpr Duration kSlowDownStep = 5s;
constexpr std::string_view kNoLongerWaiting = "this sign-in code is no longer waiting; start again";
constexpr std::string_view kTooManySignIns =
    "too many sign-ins are in progress; try again in a few minutes";
constexpr std::string_view kNotAClientID =
    "that is not a client ID: it is the OAuth app's own ID, shown on the app's page after you "
    "register it, not a person's email or username";
constexpr std::string_view kConfigDoc = "config.json";
constexpr std::string_view kAppsKey = "gitAccounts";

// Holds both outcomes of asking for a code, the code itself or an error with its description,
// because the provider's answer is decoded into this one type before it is known which it was.
struct gitDeviceCode {
  std::string DeviceCode, UserCode, VerificationURI, VerificationURIComplete;
  int64_t ExpiresIn = 0, Interval = 0;
  std::string Error, ErrorDescription;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("device_code", &gitDeviceCode::DeviceCode),
        Field("user_code", &gitDeviceCode::UserCode),
        Field("verification_uri", &gitDeviceCode::VerificationURI),
        Field("verification_uri_complete", &gitDeviceCode::VerificationURIComplete),
        Field("expires_in", &gitDeviceCode::ExpiresIn), Field("interval", &gitDeviceCode::Interval),
        Field("error", &gitDeviceCode::Error),
        Field("error_description", &gitDeviceCode::ErrorDescription));
  }
};

struct deviceStartBody {
  std::string provider;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("provider", &deviceStartBody::provider));
  }
};
struct devicePollBody {
  std::string id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &devicePollBody::id));
  }
};
struct appChange {
  std::string provider, clientId, clientSecret;
  bool device = false, clear = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("provider", &appChange::provider),
                           Field("clientId", &appChange::clientId),
                           Field("clientSecret", &appChange::clientSecret),
                           Field("device", &appChange::device), Field("clear", &appChange::clear));
  }
};

// Drops any fraction of a second; the page is given whole seconds.
int64_t seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// An https address with a host, in canonical form; anything else is none.
std::string gitDeviceAddress(std::string_view text) {
  // An empty return doubles as the sign of failure, so callers test the string. Requiring https
  // keeps other kinds of address from being shown to the person as the page to open.
  auto u = http::async::ParseURL(TrimSpace(text));
  if (!u || u->scheme != "https" || u->host.empty()) return "";
  return u->text;
}

// The caller must hold device_mu. An entry whose expiry equals now already counts as expired, the
// same test the poll handler uses.
void purgeGitDeviceLocked(gitSignInState& s, Time now) {
  std::erase_if(s.device, [&](const auto& e) { return now >= e.second.expires; });
}

// Answers 200 even for denied and expired: the poll itself worked, and the page reads the outcome
// from status. The interval is sent along while waiting goes on, so the page can follow a slower
// pace.
void answerStatus(http::ResponseWriter& w, std::string_view status,
                  std::optional<Duration> interval = std::nullopt) {
  json::Object out;
  out["status"] = std::string(status);
  if (interval) out["interval"] = seconds(*interval);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Takes device_mu itself, so it must not be called while that lock is held. Erasing an ID that is
// already gone does nothing.
void forget(const GitDeps& deps, const std::string& id) {
  std::lock_guard lock(deps.signin->device_mu);
  deps.signin->device.erase(id);
}

// The members of a JSON object with their values as the text they were read from.
Result<std::map<std::string, std::string>> rawMembers(std::string_view doc) {
  auto bad = [] { return Fail("config.json is not valid JSON"); };
  // The whole document is parsed first, so the scan below walks text already known to be a valid
  // object. Its own checks then guard against the two readings disagreeing.
  auto whole = json::Parse(doc);
  if (!whole || !whole->is_object()) return bad();
  std::map<std::string, std::string> out;
  // Offset of the next unread character. Each step below moves it past exactly what it has read.
  size_t i = 0;
  auto skip = [&] {
    while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n' || doc[i] == '\r'))
      i++;
  };
  skip();
  if (i >= doc.size() || doc[i] != '{') return bad();
  i++;
  skip();
  // An empty object is handled here because the loop expects a key at the start of each round.
  if (i < doc.size() && doc[i] == '}') return out;
  for (;;) {
    skip();
    auto key = json::ParseFirst(doc.substr(i));
    if (!key || !key->value.is_string()) return bad();
    i += key->consumed;
    skip();
    if (i >= doc.size() || doc[i] != ':') return bad();
    i++;
    skip();
    auto val = json::ParseFirst(doc.substr(i));
    if (!val) return bad();
    // Stores the value's own text, not a parsed copy, so writing it back changes neither its
    // number format nor its inner layout. With {"a": 1.50} the entry for a is the text 1.50. A
    // repeated key keeps its last value.
    out[std::string(key->value.as_string())] = std::string(doc.substr(i, val->consumed));
    i += val->consumed;
    skip();
    if (i < doc.size() && doc[i] == ',') {
      i++;
      continue;
    }
    if (i < doc.size() && doc[i] == '}') return out;
    return bad();
  }
}

// What the settings page may know about one app. The secret is reduced to whether one is set, and
// an app that was never saved shows up as empty fields.
json::Value appView(const GitDeps& deps, std::string_view provider, const gitOAuthApps& apps) {
  gitOAuthApp app;
  if (auto it = apps.find(std::string(provider)); it != apps.end()) app = it->second;
  const auto* ep = gitEndpointOf(deps, provider);
  json::Object o;
  o["clientId"] = app.ClientID;
  o["clientSecretSet"] = !app.ClientSecret.empty();
  o["device"] = app.Device;
  // Tells the page whether the device switch can have any effect; saving applies the same
  // condition.
  o["canDevice"] = ep != nullptr && !ep->device.empty();
  return json::Value(std::move(o));
}

}  // namespace

// Decides whether sign-in by code can be used for a provider right now and returns what is needed
// to do it. The start and poll handlers both call it, so a change of settings takes effect even
// for a code that is already waiting.
gitOffer gitDeviceFor(const GitDeps& deps, std::string_view provider, const gitOAuthApps& apps,
                      const serverSet& servers) {
  gitOffer out;
  const auto* ep = gitEndpointOf(deps, provider);
  if (ep == nullptr) return out;
  out.endpoint = *ep;
  if (auto it = apps.find(std::string(provider)); it != apps.end()) out.app = it->second;
  // All four must hold: the endpoint has a device address, an admin switched the flow on, the app
  // is usable, and the provider's host is among the caller's servers. The host is lowered because
  // the templates are looked up by lower-case name.
  out.offered = !ep->device.empty() && out.app.Device && usable(out.app) &&
                servers.templates.contains(ToLower(ep->host));
  return out;
}

// Lists the providers that can be offered for sign-in by code. The settings and servers are loaded
// once and used for each provider asked about.
std::vector<std::string> gitDeviceHook(const GitDeps& deps, const http::Request& r) {
  std::vector<std::string> out;
  auto apps = loadGitOAuthConfig(r);
  auto servers = gitServers(r);
  for (std::string p : {"github", "gitlab"}) {
    if (gitDeviceFor(deps, p, apps, servers).offered) out.push_back(p);
  }
  return out;
}

void handleGitDeviceStart(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  deviceStartBody body;
  if (!httpx::DecodeBody(w, r, body, kDeviceBodyLimit, httpx::kInvalidJSONBody)) return;
  std::string person = gitPerson(r);
  // The flight is tied to a person, and the poll handler later compares against that name, so a
  // request without one cannot start a sign-in.
  if (person.empty()) return api::core::WriteJSONError(w, 409, kForPeople);
  std::string name = gitProviderName(body.provider);
  auto offer = gitDeviceFor(deps, body.provider, loadGitOAuthConfig(r), gitServers(r));
  if (!offer.offered) {
    return api::core::WriteJSONError(
        w, 400, "signing in with a code is not set up for " + name + " on this panel");
  }
  http::Values form;
  // The scope is left out of the form when the endpoint has none, rather than being sent empty.
  if (!offer.endpoint.scope.empty()) form.Set("scope", offer.endpoint.scope);
  gitDeviceCode code;
  auto posted =
      gitOAuthPost(deps, r.ctx, offer.endpoint.device, TrimSpace(offer.app.ClientID),
                   TrimSpace(offer.app.ClientSecret), offer.endpoint, std::move(form), code);
  if (!posted) return api::core::WriteJSONError(w, 502, posted.error().message());
  std::string verify = gitDeviceAddress(code.VerificationURI);
  std::string complete = gitDeviceAddress(code.VerificationURIComplete);
  // A code is accepted when there is no error and all three parts needed to go on are there. The
  // complete address is optional and may go out empty.
  if (code.Error.empty() && !code.DeviceCode.empty() && !code.UserCode.empty() && !verify.empty()) {
    auto id = auth::RandomState();
    if (!id) return api::core::WriteJSONError(w, 500, id.error().message());
    Time now = gitNow(deps);
    // A lifetime from 1 to 900 seconds is used as given; zero, a negative value or something
    // longer becomes 900. So 600 stays 600, while 3600 turns into 900.
    Duration life = code.ExpiresIn > 0 && code.ExpiresIn <= seconds(kMaxCodeLife)
                        ? Duration(std::chrono::seconds(code.ExpiresIn))
                        : kMaxCodeLife;
    // An interval of 0 or 2 becomes 5 seconds, while 8 stays 8.
    Duration interval = std::max<Duration>(std::chrono::seconds(code.Interval), kMinInterval);
    {
      std::lock_guard lock(deps.signin->device_mu);
      // Expired flights are dropped before counting, so abandoned sign-ins do not use up the limit
      // for good. The purge, the count and the insertion share one lock, which keeps two requests
      // from both taking the last place.
      purgeGitDeviceLocked(*deps.signin, now);
      if (deps.signin->device.size() >= kPendingLimit) {
        return api::core::WriteJSONError(w, 503, kTooManySignIns);
      }
      // The first question to the provider is allowed one interval from now. The device code stays
      // in this table; the page receives the random ID instead and polls with that.
      deps.signin->device[*id] = gitDeviceFlight{body.provider, person,     code.DeviceCode,
                                                 interval,      now + life, now + interval};
    }
    json::Object out;
    out["id"] = *id;
    out["userCode"] = code.UserCode;
    out["verificationUri"] = verify;
    out["verificationUriComplete"] = complete;
    out["expiresIn"] = seconds(life);
    out["interval"] = seconds(interval);
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  // The reason is chosen from the provider's description, then its error code, then the fallbacks
  // below, so the message is not left without one.
  std::string reason = !code.ErrorDescription.empty() ? code.ErrorDescription : code.Error;
  if (code.Error == "device_flow_disabled") {
    reason = "the app registered with " + name + " does not have its device flow switched on";
  }
  // Reached when the provider did send a code but its address failed the https check, which would
  // otherwise be reported as no code at all.
  if (reason.empty() && !code.UserCode.empty() && verify.empty()) {
    reason = "it named no https page to enter the code on";
  }
  if (reason.empty()) reason = "no sign-in code came back";
  api::core::WriteJSONError(w, 502, name + " refused: " + reason);
}

// Answers one poll from the page. Most of the state is read and reserved under the lock, the
// provider is asked without it, and the flight is forgotten once an answer settles it, so a code
// leads to at most one final outcome here.
void handleGitDevicePoll(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  devicePollBody body;
  if (!httpx::DecodeBody(w, r, body, kDeviceBodyLimit, httpx::kInvalidJSONBody)) return;
  std::string person = gitPerson(r);
  Time now = gitNow(deps);
  gitDeviceFlight f;
  {
    std::lock_guard lock(deps.signin->device_mu);
    auto& table = deps.signin->device;
    auto it = table.find(body.id);
    // An unknown ID and somebody else's ID get the same answer, so the reply does not reveal that
    // another person's sign-in exists. Names are compared without regard to case.
    if (it == table.end() || !EqualFold(it->second.user, person)) {
      return api::core::WriteJSONError(w, 404, kNoLongerWaiting);
    }
    if (now >= it->second.expires) {
      table.erase(it);
      return answerStatus(w, "expired");
    }
    // Polled too early: the page is told to keep waiting and the provider is not contacted.
    if (now < it->second.next) return answerStatus(w, "pending", it->second.interval);
    // The next turn is reserved before the lock is released. With an interval of 5 seconds, a
    // second tab polling one second later gets pending from the check above instead of causing
    // another request.
    it->second.next = now + it->second.interval;
    // A copy, because the entry may be changed or erased by another request once the lock is gone.
    f = it->second;
  }
  std::string name = gitProviderName(f.provider);
  auto servers = gitServers(r);
  // Checked again on each poll that reaches the provider, since an admin may have changed or
  // removed the app after the code was issued.
  auto offer = gitDeviceFor(deps, f.provider, loadGitOAuthConfig(r), servers);
  if (!offer.offered) {
    forget(deps, body.id);
    return api::core::WriteJSONError(w, 400,
                                     "signing in with a code is no longer set up for " + name);
  }
  http::Values form;
  form.Set("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
  form.Set("device_code", f.deviceCode);
  gitOAuthToken tok;
  auto posted =
      gitOAuthPost(deps, r.ctx, offer.endpoint.token, TrimSpace(offer.app.ClientID),
                   TrimSpace(offer.app.ClientSecret), offer.endpoint, std::move(form), tok);
  // The page simply asks again.
  if (!posted) return answerStatus(w, "pending", f.interval);
  const std::string& host = offer.endpoint.host;
  if (tok.Error.empty()) {
    // The provider has answered without an error, so the flight is over whatever happens next. If
    // a later step fails, the person has to start again with a new code.
    forget(deps, body.id);
    if (tok.AccessToken.empty()) return api::core::WriteJSONError(w, 502, name + " sent no token");
    gitrepo::Repo tmpl;
    if (auto it = servers.templates.find(ToLower(host)); it != servers.templates.end()) {
      tmpl = it->second;
    }
    auto id = gitVerifyAccount(deps, api::core::CallerReach(r), "", tok.AccessToken, tmpl, true);
    // The token works for sign-in but the account behind it could not be read. Nothing is saved
    // then, and the failure is audited under the host.
    if (!id) {
      gitAudit(r, "git.account.connect", host, "sign-in code", &id.error());
      return api::core::WriteJSONError(
          w, 502,
          "signed in, but " + host + " would not say whose account it is: " + id.error().message());
    }
    // Built for the person who started the flight, as stored in it. Login and name come from the
    // provider's answer about the account, not from the page.
    gitAccount a =
        gitSignedInAccount(deps, f.user, offer.endpoint, f.provider, "oauth", tok.ExpiresIn);
    a.Login = id->Login;
    a.Name = id->Name;
    if (auto s = saveGitAccount(r, "", tok.AccessToken, a, tok.RefreshToken); !s) {
      gitAudit(r, "git.account.connect", host, "as " + a.Login, &s.error());
      return api::core::WriteJSONError(w, 500,
                                       "could not save the account: " + s.error().message());
    }
    gitAudit(r, "git.account.connect", host, "as " + a.Login + " (sign-in code)");
    json::Object out;
    out["status"] = "done";
    out["account"] = a.view();
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  if (tok.Error == "authorization_pending") return answerStatus(w, "pending", f.interval);
  if (tok.Error == "slow_down") {
    Duration interval = f.interval;
    {
      std::lock_guard lock(deps.signin->device_mu);
      // Looked up again because the lock was released during the request and the entry may have
      // gone. In that case the old interval is reported. Otherwise each such answer adds 5 seconds
      // for the rest of the flight, so 5 becomes 10 and then 15.
      if (auto it = deps.signin->device.find(body.id); it != deps.signin->device.end()) {
        it->second.interval += kSlowDownStep;
        it->second.next = gitNow(deps) + it->second.interval;
        interval = it->second.interval;
      }
    }
    return answerStatus(w, "pending", interval);
  }
  // What is left ends the sign-in, so the flight is removed before the outcome is reported,
  // whichever of the three it is.
  forget(deps, body.id);
  if (tok.Error == "access_denied") return answerStatus(w, "denied");
  if (tok.Error == "expired_token") return answerStatus(w, "expired");
  std::string reason = !tok.ErrorDescription.empty() ? tok.ErrorDescription : tok.Error;
  api::core::WriteJSONError(w, 502, name + " refused: " + reason);
}

// Changes one provider's app inside config.json and leaves the other members' text as it was. The
// callback gets the current app, or an empty one, and returns the new app or nothing to remove it.
// It runs with the config lock held, so it must not call back into this function.
Result<void> updateGitSignInApp(
    const GitDeps& deps, const http::Request& r, std::string_view provider,
    const std::function<std::optional<gitOAuthApp>(gitOAuthApp)>& change) {
  // Held from the read to the write. Without it, two changes made at once would both start from
  // the same document and the later write would undo the earlier one.
  std::lock_guard lock(*deps.config_writer);
  auto store = api::core::Cfg(r);
  auto doc = cfgstore::ReadExisting(r.ctx, *store, kConfigDoc);
  if (!doc) {
    return Fail(
        Error::WithCause("config.json could not be read: " + doc.error().message(), doc.error()));
  }
  std::map<std::string, std::string> members;
  // With no document yet, members stays empty and a new file is built. A document that cannot be
  // parsed stops the change here, so it is not overwritten.
  if (*doc) {
    auto parsed = rawMembers(**doc);
    if (!parsed) return Fail(parsed.error());
    members = std::move(*parsed);
  }
  gitOAuthApps apps;
  if (auto it = members.find(std::string(kAppsKey)); it != members.end()) {
    if (!json::Unmarshal(it->second, apps)) apps.clear();
  }
  gitOAuthApp current;
  if (auto it = apps.find(std::string(provider)); it != apps.end()) current = it->second;
  if (auto next = change(current)) {
    apps[std::string(provider)] = *next;
  } else {
    apps.erase(std::string(provider));
  }
  members[std::string(kAppsKey)] = json::MarshalIndent(apps);
  std::string out = "{";
  bool first = true;
  // Members come out in name order, since they sit in a map, each with its original text. Names
  // were decoded on reading, so they are written as JSON strings again to restore quotes and
  // escapes.
  for (const auto& [name, raw] : members) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json::Write(json::Value(name)) + ": " + raw;
  }
  out += first ? "}\n" : "\n}\n";
  return store->Write(r.ctx, kConfigDoc, out);
}

// GET describes the three apps along with the callback address needed to register one; POST saves
// or removes a single app. The reach check applies to the changing half.
void handleGitSignInApps(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    auto apps = loadGitOAuthConfig(r);
    json::Object views;
    for (std::string p : {"github", "gitlab", "bitbucket"}) views[p] = appView(deps, p, apps);
    json::Object out;
    out["apps"] = std::move(views);
    out["callback"] = gitOAuthCallback(deps, r);
    out["redirectAvailable"] = gitOAuthAvailable();
    return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  }
  if (r.method != "POST") return api::core::MethodNotAllowed(w, r, {"GET", "POST"});
  // The sign-in apps are kept in config.json, the panel's own settings.
  if (!api::core::RefuseReach(w, r, api::core::PanelSettingsOutOfReach(r, "config.json"))) return;
  appChange body;
  if (!httpx::DecodeBody(w, r, body, kAppsBodyLimit, httpx::kInvalidJSONBody)) return;
  if (body.provider != "github" && body.provider != "gitlab" && body.provider != "bitbucket") {
    return api::core::WriteJSONError(w, 400, "unknown provider " + body.provider);
  }
  std::string id(TrimSpace(body.clientId));
  // An email address or a name with spaces is caught here, before it is stored and fails later at
  // the provider. A removal skips this because the ID is not used.
  if (!body.clear && id.find_first_of("@ \t") != std::string::npos) {
    return api::core::WriteJSONError(w, 400, kNotAClientID);
  }
  const auto* ep = gitEndpointOf(deps, body.provider);
  bool can_device = ep != nullptr && !ep->device.empty();
  auto changed = updateGitSignInApp(
      deps, r, body.provider, [&](gitOAuthApp app) -> std::optional<gitOAuthApp> {
        // Returning nothing makes updateGitSignInApp erase the provider's entry.
        if (body.clear) return std::nullopt;
        app.ClientID = id;
        // A blank secret keeps the stored one. The page never receives the secret, so it cannot
        // send it back when just another field is edited.
        if (std::string secret(TrimSpace(body.clientSecret)); !secret.empty()) {
          app.ClientSecret = secret;
        }
        // The switch is stored as on just when the endpoint has a device address, whatever the
        // page sent.
        app.Device = body.device && can_device;
        // An app is nothing without its client ID, so saving an empty one removes the entry,
        // secret included.
        if (app.ClientID.empty()) return std::nullopt;
        return app;
      });
  // Written for success and failure alike. The detail says what was asked for, and the error tells
  // whether it happened.
  gitAudit(r, "git.accounts.app", body.provider, body.clear ? "removed" : "saved",
           changed ? nullptr : &changed.error());
  if (!changed)
    return api::core::WriteJSONError(w, 500, "could not save: " + changed.error().message());
  json::Object out;
  out["saved"] = true;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace vl::modules::utilities::git
