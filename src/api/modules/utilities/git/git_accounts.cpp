// Personal git accounts, the acting identity of provider calls, the servers a request knows,
// and the marking of pull requests for their viewer.
#include <algorithm>

#include "api/core/config/cfg.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/utilities/git/git_internal.h"
#include "api/modules/utilities/git/git_signin.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/async/url.h"
#include "base/strings.h"
#include "gitprovider/viewer.h"
#include "httpx/httpx.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;

// A login in the known-logins table is reused while it is younger than this. One learned at 10:00
// still serves at 10:14, and at 10:15 gitActor::learn asks the provider again.
constexpr Duration kLearnedLoginAge = 15min;
constexpr Duration kWhoamiLimit = 10s;
constexpr Duration kVerifyLimit = 20s;
constexpr Duration kReviewSearchLimit = 15s;
constexpr int64_t kAccountBodyLimit = 16384;
// Stands between the parts of a vault key, so that user "ab" with host "c" and user "a" with host
// "bc" give different keys.
constexpr char kUnitSeparator = '\x1f';
constexpr std::string_view kConfirmAccount =
    "this stores your sign-in for the server; send confirm:true to go ahead";
// Doubles as a marker: addAccount and removeAccount look for this text at the start of an error
// message to answer 422 instead of 500. Text put in front of it on the way up would turn those
// answers into 500.
constexpr std::string_view kAccountsUnreadable =
    "git-accounts.json could not be read, so it is not changed: ";
constexpr std::string_view kServerExample = "https://git.example.com";

Time now(const GitDeps& deps) { return gitNow(deps); }

Result<std::vector<gitAccount>> decodeAccounts(std::string_view doc) {
  std::vector<gitAccount> out;
  if (auto d = json::Unmarshal(doc, out); !d) return Fail(d.error());
  return out;
}

}  // namespace

// One lock for the whole process, whichever store is used. saveGitAccount and removeGitAccounts
// hold it from reading the document to writing it back, so two changes cannot overwrite each
// other. It is not recursive: a caller that already holds it must not call either of them.
std::mutex& gitAccountsMu() {
  static std::mutex mu;
  return mu;
}

Time gitNow(const GitDeps& deps) { return (deps.clock ? *deps.clock : SystemClock()).Now(); }

// For a change: a document that exists but cannot be read or decoded is an error, so that
// accounts nobody could read are never written over.
Result<std::vector<gitAccount>> readGitAccountsForWrite(const Context& ctx,
                                                        cfgstore::Store& store) {
  // A missing document reads as "[]", so the first account can be added without any set-up. A
  // failed read stays an error, unlike in readGitAccounts, where it becomes an empty list.
  auto doc = cfgstore::ReadOr(ctx, store, kAccountsDoc, "[]");
  if (!doc) return Fail(doc.error());
  return decodeAccounts(*doc);
}

// Takes the whole new list, not a change to it: an account left out of `list` is gone from the
// document. Call it with gitAccountsMu held and a list read under that same lock.
Result<void> writeGitAccounts(const Context& ctx, cfgstore::Store& store,
                              std::vector<gitAccount> list) {
  // Sorts by user without case, then by host, so the document's order does not depend on the order
  // of sign-ins. "Ann" on gitlab.com and "ann" on github.com count as one user, so the github.com
  // entry comes first.
  std::stable_sort(list.begin(), list.end(), [](const gitAccount& a, const gitAccount& b) {
    std::string la = ToLower(a.User), lb = ToLower(b.User);
    if (la == lb) return a.Host < b.Host;
    return la < lb;
  });
  return store.Write(ctx, kAccountsDoc, json::MarshalIndent(list) + "\n");
}

// Gives the index of the first match, or -1. User and host are compared without case, in line with
// gitAccountKey, which lowers both, so the list and the vault agree on which account is meant.
int findGitAccount(const std::vector<gitAccount>& list, std::string_view user,
                   std::string_view host) {
  for (size_t i = 0; i < list.size(); i++) {
    if (EqualFold(list[i].User, user) && EqualFold(list[i].Host, host)) return static_cast<int>(i);
  }
  return -1;
}

// Builds the servers by lower-case host in three passes, and emplace lets the earliest entry win:
// registered repositories, then the person's own accounts, then the public providers. Reordering
// the passes would change which API base and TLS setting are used for a host found in more than
// one.
serverSet gitServers(const http::Request& r) {
  serverSet s;
  for (const auto& repo : LoadGitRepos(r)) {
    std::string host = ToLower(repo.Host());
    // Repositories without a host or a remote name no server to sign in to, so they add neither a
    // template nor a count.
    if (host.empty() || !repo.HasRemote()) continue;
    s.templates.emplace(host, repo);
    // Counts repositories, not templates: two repositories on one host give one template, taken
    // from the first, and a count of 2. Hosts from the later passes get no count entry.
    s.counts[host]++;
  }
  if (std::string person = gitPerson(r); !person.empty()) {
    for (const auto& a : readGitAccounts(r)) {
      // An account carries an API base when its server was typed in by address. It keeps that
      // server known to its owner even when no registered repository is on it.
      if (!EqualFold(a.User, person) || a.APIBase.empty()) continue;
      gitrepo::Repo t;
      t.Provider = a.Provider;
      // A template stands for a server and not for one repository, so the project is a
      // placeholder.
      t.Project = "-/-";
      t.APIBase = a.APIBase;
      t.InsecureTLS = a.InsecureTLS;
      s.templates.emplace(ToLower(a.Host), t);
    }
  }
  for (std::string provider : {"github", "gitlab", "bitbucket"}) {
    gitrepo::Repo t;
    t.Provider = provider;
    t.Project = "-/-";
    // With no API base set, Host() has just the provider to go by. A host already present from the
    // passes above keeps its entry.
    s.templates.emplace(ToLower(t.Host()), t);
  }
  return s;
}

// Asks the provider who the credentials belong to and stores nothing, so it can run before an
// account is saved. A provider client that cannot answer that question gives ErrUnsupported.
// `reach` is the parent of the timed context, so its cancellation and values still apply to the
// call.
Result<gitprovider::Identity> gitVerifyAccount(const GitDeps& deps, const Context& reach,
                                               std::string_view user, std::string_view token,
                                               const gitrepo::Repo& tmpl, bool oauth) {
  auto p = gitprovider::NewProvider(gitrepo::Auth{std::string(user), std::string(token), oauth},
                                    tmpl, deps.dial_control);
  if (!p) return Fail(p.error());
  auto* who = dynamic_cast<gitprovider::Whoamier*>(p->get());
  if (who == nullptr) return Fail(gitrepo::ErrUnsupported());
  auto [ctx, cancel] = Context::WithTimeout(reach, kVerifyLimit);
  auto id = who->Whoami(ctx);
  cancel();
  return id;
}

// Replaces whatever was stored for this user and host. The order is: lock, read the list, clear
// and set the vault entries, write the list. An empty `refresh` means the new sign-in has no
// refresh token, and one left from an earlier sign-in is dropped.
Result<void> saveGitAccount(const http::Request& r, std::string_view user, std::string_view secret,
                            const gitAccount& account, std::string_view refresh) {
  std::lock_guard lock(gitAccountsMu());
  auto store = api::core::Cfg(r);
  // The accounts are read first: a document nobody can read is not written over.
  auto list = readGitAccountsForWrite(r.ctx, *store);
  if (!list)
    return Fail(
        Error::WithCause(std::string(kAccountsUnreadable) + list.error().message(), list.error()));
  auto vault = gitAccountTokens(store);
  std::string key = gitAccountKey(account.User, account.Host);
  // The vault keeps an old user name or secret when a new one is empty: nothing of an earlier
  // sign-in may survive.
  if (vault->Get(key).found) {
    if (auto d = vault->Delete(key); !d) return Fail(d.error());
  }
  if (auto s = vault->Set(key, user, secret); !s) return Fail(s.error());
  // The refresh token has a vault entry of its own beside the main one, with an empty user name,
  // since just the secret is needed.
  std::string rkey = gitAccountRefreshKey(account.User, account.Host);
  if (!refresh.empty()) {
    if (auto s = vault->Set(rkey, "", refresh); !s) return Fail(s.error());
  } else if (vault->Get(rkey).found) {
    (void)vault->Delete(rkey);
  }
  // An existing record is replaced as a whole and not merged, so a Reconnect mark or an expiry of
  // the earlier sign-in does not carry over unless `account` holds it.
  int at = findGitAccount(*list, account.User, account.Host);
  if (at >= 0) {
    (*list)[static_cast<size_t>(at)] = account;
  } else {
    list->push_back(account);
  }
  return writeGitAccounts(r.ctx, *store, std::move(*list));
}

namespace {

// Drops the picked accounts and their vault entries; gives the number removed and the first
// failed vault deletion.
Result<int> removeGitAccounts(const Context& ctx, const std::shared_ptr<cfgstore::Store>& store,
                              const std::function<bool(const gitAccount&)>& pick,
                              std::optional<Error>* first_err) {
  // Held through the vault deletions and the write, so an account saved meanwhile is neither lost
  // nor stripped of its token.
  std::lock_guard lock(gitAccountsMu());
  auto list = readGitAccountsForWrite(ctx, *store);
  if (!list)
    return Fail(
        Error::WithCause(std::string(kAccountsUnreadable) + list.error().message(), list.error()));
  auto vault = gitAccountTokens(store);
  std::vector<gitAccount> keep;
  int removed = 0;
  for (auto& a : *list) {
    if (!pick(a)) {
      // Only kept accounts are moved out of the list. A picked one stays intact, because its user
      // and host are still needed for the vault keys below.
      keep.push_back(std::move(a));
      continue;
    }
    removed++;
    // An account may have two vault entries, the token and the refresh token. A missing one is
    // skipped and is no error, as accounts added with a plain token have no refresh entry.
    for (const auto& key : {gitAccountKey(a.User, a.Host), gitAccountRefreshKey(a.User, a.Host)}) {
      if (!vault->Get(key).found) continue;
      // A failed deletion does not stop the loop. The first failure is kept for the caller to
      // report, and later ones do not replace it.
      if (auto d = vault->Delete(key); !d && !*first_err) *first_err = d.error();
    }
  }
  // Nothing matched, so the document is left untouched and not rewritten with the same content.
  if (removed == 0) return 0;
  if (auto w = writeGitAccounts(ctx, *store, std::move(keep)); !w) return Fail(w.error());
  return removed;
}

// The body of a POST that adds an account. `confirm` starts as false, so a body that leaves it out
// is refused by addAccount before any server is contacted.
struct accountBody {
  std::string host, method, username, token, provider, serverUrl;
  bool confirm = false;
  bool insecureTLS = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("host", &accountBody::host), Field("method", &accountBody::method),
        Field("username", &accountBody::username), Field("token", &accountBody::token),
        Field("confirm", &accountBody::confirm), Field("provider", &accountBody::provider),
        Field("serverUrl", &accountBody::serverUrl),
        Field("insecureTLS", &accountBody::insecureTLS));
  }
};

json::Array hostList(const std::vector<std::string>& v) {
  json::Array out;
  for (const auto& s : v) out.push_back(json::Value(s));
  return out;
}

void listAccounts(const GitDeps& deps, http::ResponseWriter& w, const http::Request& r,
                  const std::string& person) {
  json::Array accounts;
  std::set<std::string> connected;
  for (const auto& a : readGitAccounts(r)) {
    if (!EqualFold(a.User, person)) continue;
    accounts.push_back(a.view());
    // Lowered because the template keys it is compared with below are lower case.
    connected.insert(ToLower(a.Host));
  }
  auto servers = gitServers(r);
  json::Array rows;
  for (const auto& [host, t] : servers.templates) {
    json::Object row;
    row["host"] = host;
    row["provider"] = t.Provider;
    // Hosts known just from an account or as a public provider have no count and show 0.
    row["repos"] = servers.counts.contains(host) ? servers.counts[host] : 0;
    row["connected"] = connected.contains(host);
    rows.push_back(std::move(row));
  }
  json::Object out;
  out["accounts"] = std::move(accounts);
  out["servers"] = std::move(rows);
  // Without an installed hook the list is empty rather than absent, so the answer has the same
  // keys either way.
  out["connect"] =
      hostList(deps.connect_hook ? deps.connect_hook(deps, r) : std::vector<std::string>{});
  out["device"] =
      hostList(deps.device_hook ? deps.device_hook(deps, r) : std::vector<std::string>{});
  out["password"] = hostList(gitPasswordOffered(deps, r));
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Settles which server is meant, then which kind of credential, then tries the credential at the
// provider, and saves it last. A refused token or password therefore never reaches the vault.
void addAccount(const GitDeps& deps, http::ResponseWriter& w, http::Request& r,
                const std::string& person) {
  accountBody body;
  if (!httpx::DecodeBody(w, r, body, kAccountBodyLimit, httpx::kInvalidJSONBody)) return;
  // Checked before the address is parsed or any provider is asked, so an unconfirmed request has
  // no effect.
  if (!body.confirm) return api::core::WriteJSONError(w, 400, kConfirmAccount);
  std::string host = ToLower(TrimSpace(body.host));
  std::string user(TrimSpace(body.username));
  std::string token(TrimSpace(body.token));
  auto servers = gitServers(r);
  bool new_server = false;
  gitrepo::Repo tmpl;
  if (!TrimSpace(body.serverUrl).empty()) {
    auto typed = gitServerByURL(body.provider, body.serverUrl, body.insecureTLS);
    if (!typed) return api::core::WriteJSONError(w, 400, typed.error().message());
    // The account's token is sent to the server the caller typed, from this machine: a server
    // here needs the caller's reach of it.
    const Context reach = api::core::CallerReach(r);
    // Both addresses are checked, as the API base that receives the token is rebuilt from the
    // typed one and may have a suffix added.
    if (!api::core::EnsureURLReach(w, r, reach, body.serverUrl) ||
        !api::core::EnsureURLReach(w, r, reach, typed->APIBase)) {
      return;
    }
    // A typed address decides the host, and a `host` sent in the same body is ignored.
    host = ToLower(typed->Host());
    // For a host that is already known, the existing template stays in use, and the API base and
    // TLS choice just typed do not replace it.
    if (!servers.templates.contains(host)) {
      servers.templates[host] = *typed;
      new_server = true;
    }
  }
  auto it = servers.templates.find(host);
  if (it == servers.templates.end()) {
    return api::core::WriteJSONError(
        w, 400,
        "the panel knows no git server " + Quote(host) + "; give its address under Another server");
  }
  tmpl = it->second;
  // `via` is stored with the account and later feeds gitAccount::oauthToken. `label` is just the
  // wording for messages and the audit entry.
  std::string label = "token", via = "token";
  if (body.method == "password") {
    if (tmpl.Provider == "gitlab") {
      if (user.empty() || token.empty()) {
        return api::core::WriteJSONError(w, 400,
                                         "enter your GitLab email or username, and your password");
      }
      // GitLab passwords take their own path, which answers the request itself. Nothing below runs
      // for them.
      return gitLabPasswordSignIn(deps, w, r, person, host, user, token, tmpl);
    }
    // For these two the typed secret is itself the credential, so it continues to the same check
    // and save as a token. The "password" method needs a user name too, while a plain token may
    // come without one.
    if (tmpl.Provider == "bitbucket" || tmpl.Provider == "bitbucket-server") {
      if (user.empty()) return api::core::WriteJSONError(w, 400, "enter your email or username");
      label = tmpl.Provider == "bitbucket" ? "API token" : "password";
      via = "password";
    } else {
      std::string name = gitProviderName(tmpl.Provider);
      return api::core::WriteJSONError(
          w, 400,
          name + " does not accept a password from other apps; add a token, or sign in with " +
              name);
    }
  }
  if (token.empty()) return api::core::WriteJSONError(w, 400, "enter the " + label);
  auto id = gitVerifyAccount(deps, api::core::CallerReach(r), user, token, tmpl);
  if (!id) {
    // A refused attempt is audited as well, with the provider's error but without the token.
    gitAudit(r, "git.account.add", host, label + " refused", &id.error());
    return api::core::WriteJSONError(
        w, 400, Sprintf("%s did not accept that %s: %v", host, label, id.error().message()));
  }
  // Login and Name are what the provider answered, not what was typed. The typed user name goes to
  // the vault with the token, as it is needed to sign in again.
  gitAccount a;
  a.User = person;
  a.Host = host;
  a.Provider = tmpl.Provider;
  a.Login = id->Login;
  a.Name = id->Name;
  a.Via = via;
  // Cut to whole seconds, so the stored and shown time has no fraction.
  a.ConnectedAt = std::chrono::time_point_cast<std::chrono::seconds>(now(deps));
  if (new_server) {
    a.APIBase = tmpl.APIBase;
    a.InsecureTLS = tmpl.InsecureTLS;
  }
  // The empty refresh token makes saveGitAccount delete one left by an earlier OAuth sign-in on
  // this host.
  if (auto s = saveGitAccount(r, user, token, a, ""); !s) {
    gitAudit(r, "git.account.add", host, "as " + a.Login, &s.error());
    if (s.error().message().starts_with(kAccountsUnreadable)) {
      return api::core::WriteJSONError(w, 422, s.error().message());
    }
    return api::core::WriteJSONError(w, 500, "could not save the account: " + s.error().message());
  }
  gitAudit(r, "git.account.add", host, "as " + a.Login + " (" + label + ")");
  api::core::WriteJSON(w, 200, a.view());
}

void removeAccount(http::ResponseWriter& w, http::Request& r, const std::string& person) {
  std::string host = ToLower(TrimSpace(r.Query().Get("host")));
  if (host.empty()) return api::core::WriteJSONError(w, 400, "name the server");
  std::optional<Error> first;
  // The filter always includes the caller's own name, so the host in the query cannot pick another
  // person's account.
  auto n = removeGitAccounts(
      r.ctx, api::core::Cfg(r),
      [&](const gitAccount& a) { return EqualFold(a.User, person) && EqualFold(a.Host, host); },
      &first);
  if (!n) {
    gitAudit(r, "git.account.remove", host, "", &n.error());
    if (n.error().message().starts_with(kAccountsUnreadable)) {
      return api::core::WriteJSONError(w, 422, n.error().message());
    }
    return api::core::WriteJSONError(w, 500,
                                     "could not remove the account: " + n.error().message());
  }
  // Audited before the outcome is sorted out, so a request that matched no account is recorded
  // too, as is a failed vault deletion.
  gitAudit(r, "git.account.remove", host, "", first ? &*first : nullptr);
  if (*n == 0) return api::core::WriteJSONError(w, 404, "you have no account for " + host);
  if (first) {
    return api::core::WriteJSONError(w, 500, "could not remove the account: " + first->message());
  }
  json::Object out;
  out["removed"] = *n;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace

// Turns a typed address into a server template without contacting it. An unusable address or an
// unknown kind of server gives a message meant for the person.
Result<gitrepo::Repo> gitServerByURL(std::string_view provider, std::string_view address,
                                     bool insecure) {
  auto bad = [] { return Fail("give the server's address, like " + std::string(kServerExample)); };
  auto u = http::async::ParseURL(TrimSpace(address));
  if (!u || u->host.empty()) return bad();
  // Scheme, authority and path are kept, and a query or fragment is dropped. Trailing slashes go
  // first, so that the suffix test below works.
  std::string base = u->scheme + "://" + u->authority + std::string(TrimRight(u->path, "/"));
  if (provider == "github" || provider == "gitlab") {
    std::string suffix = provider == "github" ? "/api/v3" : "/api/v4";
    if (!base.ends_with(suffix)) base += suffix;
  } else if (provider != "bitbucket-server") {
    return Fail("pick what kind of server it is: Bitbucket Server, GitLab or GitHub Enterprise");
  }
  gitrepo::Repo t;
  t.Provider = std::string(provider);
  t.Project = "-/-";
  t.APIBase = base;
  t.InsecureTLS = insecure;
  return t;
}

// Via alone does not settle it: a GitLab password sign-in counts as holding an OAuth token, while
// a Bitbucket "password" account holds the secret that was typed. The result selects the form of
// authentication and whether personalGitAuth may renew the token.
bool gitAccount::oauthToken() const {
  return Via == "oauth" || (Via == "password" && Provider == "gitlab");
}

// What the browser gets to see. The tokens are kept in the vault and are no part of this record.
json::Value gitAccount::view() const {
  json::Object o;
  o["host"] = Host;
  o["provider"] = Provider;
  o["login"] = Login;
  if (!Name.empty()) o["name"] = Name;
  o["via"] = Via;
  o["connectedAt"] = FormatRFC3339Nano(ConnectedAt);
  if (Reconnect) o["reconnect"] = true;
  return json::Value(std::move(o));
}

// Answers fetched with a personal account can differ from those of the shared sign-in, so they get
// separate keys: login "Ann" gives "personal:ann".
std::string gitActor::cacheKey() const {
  return Personal ? "personal:" + ToLower(Login) : "shared";
}

std::string gitActor::note() const {
  return Personal ? "as " + Login + " (own account)" : "as the shared sign-in's owner";
}

json::Value gitActor::view() const {
  json::Object o;
  if (!Login.empty()) o["login"] = Login;
  if (!Name.empty()) o["name"] = Name;
  o["personal"] = Personal;
  if (Self) o["self"] = true;
  return json::Value(std::move(o));
}

// Fills in the login behind a shared sign-in when it belongs to the person asking. It tries the
// cheapest source first: what the client already knows, then the table, then a call to the
// provider. Personal actors already have a login and return at once. `deps.known_logins` must be
// set by now, since it is used without a test.
void gitActor::learn(const GitDeps& deps, const Context& ctx, gitprovider::Provider* p) {
  if (Personal || !Self || !Login.empty() || key.empty() || p == nullptr) return;
  auto& known = *deps.known_logins;
  Time t = now(deps);
  if (auto* k = dynamic_cast<gitprovider::LoginKnower*>(p)) {
    std::string login(TrimSpace(k->KnownLogin()));
    if (!login.empty()) {
      std::lock_guard lock(known.mu);
      auto it = known.table.find(key);
      // The same login is already in the table, so its display name can be used too. A different
      // login replaces the entry, with an empty name because the client gives just the login.
      if (it != known.table.end() && it->second.login == login) {
        Login = it->second.login;
        Name = it->second.name;
      } else {
        known.table[key] = gitKnownLogin{login, "", t};
        Login = login;
      }
      return;
    }
  }
  {
    // This block ends before the provider is asked, so the lock is not held during a call of up to
    // 10 seconds. Two requests may both ask as a result, and the later answer simply replaces the
    // earlier one.
    std::lock_guard lock(known.mu);
    auto it = known.table.find(key);
    if (it != known.table.end() && t - it->second.at < kLearnedLoginAge) {
      Login = it->second.login;
      Name = it->second.name;
      return;
    }
  }
  auto* who = dynamic_cast<gitprovider::Whoamier*>(p);
  if (who == nullptr) return;
  auto [wctx, cancel] = Context::WithTimeout(ctx, kWhoamiLimit);
  auto id = who->Whoami(wctx);
  cancel();
  // A failure is not cached and not reported: the actor stays without a login, and the next call
  // tries again.
  if (!id || TrimSpace(id->Login).empty()) return;
  std::lock_guard lock(known.mu);
  known.table[key] = gitKnownLogin{id->Login, id->Name, t};
  Login = id->Login;
  Name = id->Name;
}

// An empty result means that no person is behind the request, as with API tokens, whose user
// starts with "token:". Callers must test for it before looking up accounts.
std::string gitPerson(const http::Request& r) {
  auto [user, role] = api::core::RequestUser(r);
  if (user.empty() || user.starts_with("token:")) return "";
  return user;
}

// With sign-in switched off, no bearer secret and the user "local", the shared credentials are
// taken to be the person's own. gitProviderAs uses this to set Self, which lets learn and
// gitMarkViewer treat the shared login as the viewer.
bool gitSolePerson(const http::Request& r) {
  return !api::core::AuthEnabled() && !api::core::bearerSecret(r) && gitPerson(r) == "local";
}

// A role that cannot be parsed counts as too low, whatever was asked for.
bool callerAtLeast(const http::Request& r, auth::Role role) {
  auto parsed = auth::ParseRole(api::core::RequestUser(r).second);
  return parsed && *parsed >= role;
}

// Identifies a credential in the known-logins table without keeping the token there. The first 8
// bytes of the hash give 16 hex digits after the host. The zero byte keeps user "ab" with token
// "c" apart from user "a" with token "bc".
std::string gitCredentialKey(std::string_view host, std::string_view user, std::string_view token) {
  std::string material = std::string(user) + '\0' + std::string(token);
  return ToLower(TrimSpace(host)) + "|" + HexEncode(Sha256(material).substr(0, 8));
}

// Trims and lowers both parts, so "Ann" on "GitHub.com" and "ann" on "github.com" share one entry.
// Changing this form would leave stored tokens out of reach under their old keys.
std::string gitAccountKey(std::string_view user, std::string_view host) {
  return ToLower(TrimSpace(user)) + kUnitSeparator + ToLower(TrimSpace(host));
}

std::string gitAccountRefreshKey(std::string_view user, std::string_view host) {
  return gitAccountKey(user, host) + kUnitSeparator + "refresh";
}

std::string gitProviderName(std::string_view provider) {
  if (provider == "github") return "GitHub";
  if (provider == "gitlab") return "GitLab";
  if (provider == "bitbucket") return "Bitbucket";
  if (provider == "bitbucket-server") return "Bitbucket Server";
  return "git";
}

// For reading only. An unreadable or undecodable document looks like no accounts here, so a list
// from this function must not be changed and written back; use readGitAccountsForWrite for that.
std::vector<gitAccount> readGitAccounts(const http::Request& r) {
  auto doc = api::core::ReadDoc(r, kAccountsDoc, "[]");
  if (!doc) return {};
  auto list = decodeAccounts(*doc);
  return list ? std::move(*list) : std::vector<gitAccount>{};
}

std::shared_ptr<creds::Store> gitAccountTokens(const http::Request& r) {
  return gitAccountTokens(api::core::Cfg(r));
}

std::shared_ptr<creds::Store> gitAccountTokens(const std::shared_ptr<cfgstore::Store>& store) {
  // Built from the store's scope and the document name, so separate vault objects opened on the
  // same document get the same key, and different scopes get different ones.
  std::string lock_key = cfgstore::ScopeOf(*store) + '\0' + std::string(kAccountTokensDoc);
  return creds::NewStoreWith(
      std::make_shared<api::core::DocPersist>(store, std::string(kAccountTokensDoc)),
      "config/cred.key", lock_key);
}

// Has three outcomes: not found, found with usable credentials, and found with an error. Callers
// should test `err` before using `auth`, which is not filled in when there is an error.
personalAuth personalGitAuth(const GitDeps& deps, const http::Request& r, std::string_view host) {
  personalAuth out;
  std::string person = gitPerson(r);
  if (person.empty() || TrimSpace(host).empty()) return out;
  auto list = readGitAccounts(r);
  int at = findGitAccount(list, person, TrimSpace(host));
  if (at < 0) return out;
  // A copy, so an expiry changed by the refresh hook does not reach the list read here.
  auto a = list[static_cast<size_t>(at)];
  auto entry = gitAccountTokens(r)->Get(gitAccountKey(person, host));
  // An account without a stored secret counts as not connected, and gitProviderAs then uses the
  // shared sign-in.
  if (!entry.found || entry.password.empty()) return out;
  // Set before the checks that can fail. An account that needs reconnecting or cannot be renewed
  // is thus reported to its owner, and the call does not quietly go out under the shared sign-in.
  out.found = true;
  out.actor = gitActor{a.Login, a.Name, true, true, ""};
  if (a.Reconnect) {
    out.err = Error(
        Sprintf("your %s account %s has to be connected again (Git → Repositories → Your accounts)",
                gitProviderName(a.Provider), a.Login));
    return out;
  }
  std::string token = entry.password;
  // Plain tokens and Bitbucket passwords skip renewal, and without a hook an OAuth token is used
  // as stored.
  if (a.oauthToken() && deps.refresh_hook) {
    auto renewed = deps.refresh_hook(deps, r, token, a);
    if (!renewed) {
      out.err = renewed.error();
      return out;
    }
    token = std::move(*renewed);
  }
  out.auth = gitrepo::Auth{entry.username, token, a.oauthToken()};
  return out;
}

// The person's own account comes first and the shared sign-in is used when there is none. The
// actor returned with the provider says whose name the calls carry.
Result<actingProvider> gitProviderAs(const GitDeps& deps, const http::Request& r,
                                     const gitrepo::Repo& repo) {
  if (!repo.HasRemote()) return Fail(gitrepo::ErrNoProvider());
  auto own = personalGitAuth(deps, r, repo.Host());
  actingProvider out;
  gitrepo::Auth auth;
  if (own.found) {
    if (own.err) return Fail(*own.err);
    auth = own.auth;
    out.actor = own.actor;
  } else {
    auto shared = gitAuth(deps, r, repo);
    if (!shared) return Fail(shared.error());
    auth = *shared;
    out.actor.Self = gitSolePerson(r);
    // Lets learn find or store the login for this credential. A personal actor has an empty key,
    // as its login is already known.
    out.actor.key = gitCredentialKey(repo.Host(), auth.Username, auth.Token);
  }
  auto p = gitprovider::NewProvider(auth, repo, deps.dial_control);
  if (!p) return Fail(p.error());
  out.provider = std::move(*p);
  return out;
}

// Rewords a 403 or 404 met with a personal account, where the likely cause is that account's
// missing access. The status is kept, so a 404 remains a 404 for code that tests it. Other errors,
// and errors under the shared sign-in, pass through unchanged.
Error gitActorError(const gitActor& actor, const gitrepo::Repo& repo, const Error& err) {
  int status = gitrepo::APIErrorStatus(err);
  if (!actor.Personal || (status != 403 && status != 404)) return err;
  return gitrepo::APIError(
      status, Sprintf("your %s account %s cannot see %s, or what was asked of it; ask for access "
                      "to it on %s",
                      gitProviderName(repo.Provider), actor.Login, repo.Project, repo.Host()));
}

// Works in two steps: it marks the viewer's part from data already in the lists, then asks the
// providers which open pull requests await the viewer's review. It changes the pull requests in
// place through `prs`.
void gitMarkViewer(const GitDeps&, const Context& ctx, std::vector<gitPRList>& lists,
                   std::string_view state) {
  for (auto& l : lists) gitprovider::MarkViewer(*l.prs, l.actor.Login);
  // Review requests are looked up for open pull requests alone, and an empty state counts as open.
  if (!state.empty() && state != "open") return;
  std::map<std::string, std::vector<gitPRList*>> hosts;
  for (auto& l : lists) {
    if (!l.actor.Self || l.actor.Login.empty() || l.prs->empty()) continue;
    if (dynamic_cast<gitprovider::ReviewSearcher*>(l.provider) == nullptr) continue;
    // Grouped by host so that one search covers all of a server's projects: three repositories on
    // github.com cost one call, not three. The pointers stay valid because `lists` is not resized
    // here.
    hosts[ToLower(l.repo->Host())].push_back(&l);
  }
  for (auto& [host, group] : hosts) {
    std::vector<std::string> projects;
    for (auto* l : group) projects.push_back(l->repo->Project);
    // Any client of the group would do for the search, as it takes the project names as an
    // argument.
    auto* searcher = dynamic_cast<gitprovider::ReviewSearcher*>(group.front()->provider);
    auto [sctx, cancel] = Context::WithTimeout(ctx, kReviewSearchLimit);
    auto [found, err] = searcher->ReviewRequested(sctx, projects);
    cancel();
    // The marks are an extra: a failed or timed-out search leaves this host's pull requests
    // unmarked, and the other hosts are still searched.
    if (err) continue;
    for (auto* l : group) {
      auto it = found.find(l->repo->Project);
      if (it == found.end()) continue;
      for (auto& pr : *l->prs) {
        // A viewer's own pull request, or one already approved, is not shown as waiting for the
        // viewer's review even if the search returns it.
        if (pr.Mine || pr.ApprovedByMe) continue;
        if (std::find(it->second.begin(), it->second.end(), pr.Number) != it->second.end()) {
          pr.ReviewRequested = true;
        }
      }
    }
  }
}

Result<void> ForgetGitAccountsIn(const Context& ctx, const std::shared_ptr<cfgstore::Store>& store,
                                 std::string_view user) {
  std::string who(TrimSpace(user));
  if (who.empty()) return Ok();
  std::optional<Error> first;
  auto n = removeGitAccounts(
      ctx, store, [&](const gitAccount& a) { return EqualFold(a.User, who); }, &first);
  // A list that could not be read or written comes first. Otherwise the first failed vault
  // deletion is returned, so the caller does not take a partial removal for a full one.
  if (!n) return Fail(n.error());
  if (first) return Fail(*first);
  return Ok();
}

void handleGitAccounts(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  std::string person = gitPerson(r);
  // Accounts belong to people, so a request without one, such as from an API token, gets 409
  // whatever its method.
  if (person.empty()) return api::core::WriteJSONError(w, 409, kForPeople);
  if (r.method == "GET") return listAccounts(deps, w, r, person);
  if (r.method == "POST") return addAccount(deps, w, r, person);
  if (r.method == "DELETE") return removeAccount(w, r, person);
  api::core::MethodNotAllowed(w, r, {"GET", "POST", "DELETE"});
}

void handleGitAccountsRepos(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  std::string host = ToLower(TrimSpace(r.Query().Get("host")));
  auto servers = gitServers(r);
  auto it = servers.templates.find(host);
  if (it == servers.templates.end()) {
    return api::core::WriteJSONError(w, 400, "the panel knows no git server " + Quote(host));
  }
  auto own = personalGitAuth(deps, r, host);
  // Tested before `found`, so that an account which needs reconnecting gives its own message and
  // not the advice to connect one.
  if (own.found && own.err) return api::core::WriteJSONError(w, 502, own.err->message());
  if (!own.found) {
    return api::core::WriteJSONError(
        w, 409,
        "connect your own account on " + host + " first, under Git → Repositories → Your accounts");
  }
  auto p = gitprovider::NewProvider(own.auth, it->second, deps.dial_control);
  if (!p) return api::core::WriteJSONError(w, 400, p.error().message());
  auto* lister = dynamic_cast<gitprovider::MyRepoLister*>(p->get());
  if (lister == nullptr) {
    return api::core::WriteJSONError(
        w, 501, gitProviderName(it->second.Provider) + " cannot list your repositories here");
  }
  auto repos = lister->MyRepos(r.ctx);
  if (!repos) return api::core::WriteJSONError(w, 502, repos.error().message());
  // Maps lower-case project names to repository ids, so a registered "Team/App" matches "team/app"
  // from the provider. If a project is registered twice, the first id is kept.
  std::map<std::string, std::string> registered;
  for (const auto& repo : LoadGitRepos(r)) {
    if (EqualFold(repo.Host(), host) && !repo.Project.empty()) {
      registered.emplace(ToLower(repo.Project), repo.ID);
    }
  }
  json::Array list;
  for (const auto& rr : *repos) {
    json::Value v = json::ToValue(rr);
    if (auto reg = registered.find(ToLower(rr.Project)); reg != registered.end()) {
      // Added just for repositories that are already registered. The absence of the key tells the
      // client that a repository can still be added.
      v.as_object()["registered"] = reg->second;
    }
    list.push_back(std::move(v));
  }
  json::Object out;
  out["host"] = host;
  out["provider"] = it->second.Provider;
  out["apiBase"] = it->second.APIBase;
  out["repos"] = std::move(list);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace vl::modules::utilities::git
