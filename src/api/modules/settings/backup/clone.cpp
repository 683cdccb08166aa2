// The settings clone between workspaces: an administrator asks another workspace's owner for a
// copy of its settings, the owner shares chosen documents with their secrets taken out or
// denies, and the requester applies the grant once with their own secrets put back.
#include <algorithm>

#include "api/core/config/cfg.h"
#include "api/core/config/redact.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/modules/settings/backup/backup.h"
#include "api/modules/settings/backup/hidden.h"
#include "api/modules/settings/backup/internal.h"
#include "auth/role.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::modules::settings::backup {
namespace {

constexpr std::string_view kConfig = "config.json";
constexpr std::string_view kDBClient = "dbclient.yaml";
constexpr std::string_view kNeedSession = "this action needs a workspace session";
constexpr std::string_view kCloneFailed = "could not complete the request";
constexpr std::string_view kAsked =
    "If that address belongs to a workspace, its owner has been asked. They decide what, if "
    "anything, to share.";
constexpr std::string_view kDropped = "ok: secrets not carried over for changed destinations";
constexpr size_t kRequestBodyLimit = 8 << 10;
constexpr size_t kApproveBodyLimit = 16 << 10;
constexpr size_t kDecideBodyLimit = 4 << 10;
constexpr size_t kAuditTargetCut = 200;

struct AskBody {
  std::string Email, Note;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("email", &AskBody::Email),
                           json::Field("note", &AskBody::Note));
  }
};
struct ApproveBody {
  std::string ID;
  std::vector<std::string> Documents;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &ApproveBody::ID),
                           json::Field("documents", &ApproveBody::Documents));
  }
};
struct IDBody {
  std::string ID;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &IDBody::ID)); }
};

// The caller of a clone route: their workspace and e-mail address, both non-empty.
struct Caller {
  std::string workspace, email, role;
};

std::optional<Caller> CallerOf(http::ResponseWriter& w, const http::Request& r) {
  auto tenant = api::core::TenantFrom(r);
  auto [user, role] = api::core::RequestUser(r);
  if (!tenant || tenant->ID.empty() || user.empty()) {
    api::core::WriteJSONError(w, 403, kNeedSession);
    return std::nullopt;
  }
  return Caller{tenant->ID, user, role};
}

// A broker error answered by the clone error table; an unknown one is a 500 that names no cause.
void WriteCloneError(http::ResponseWriter& w, const Error& err) {
  const std::pair<const Error*, int> table[] = {
      {&ErrCloneNotFound(), 404},       {&ErrClonePending(), 409}, {&ErrCloneDecided(), 409},
      {&ErrCloneNothingToApply(), 409}, {&ErrCloneExpired(), 410}, {&ErrCloneOwnAccount(), 400},
  };
  for (const auto& [known, status] : table) {
    if (err.Is(*known)) {
      api::core::WriteJSONError(w, status, known->message());
      return;
    }
  }
  api::core::WriteJSONError(w, 500, kCloneFailed);
}

json::Value InfoJSON(const CloneRequestInfo& c) {
  json::Object o;
  o["id"] = c.ID;
  o["requesterEmail"] = c.RequesterEmail;
  o["targetEmail"] = c.TargetEmail;
  o["status"] = c.Status;
  if (!c.Note.empty()) o["note"] = c.Note;
  if (!c.GrantedDocs.empty()) o["grantedDocs"] = json::ToValue(c.GrantedDocs);
  o["createdAt"] = FormatRFC3339Nano(c.CreatedAt);
  o["expiresAt"] = FormatRFC3339Nano(c.ExpiresAt);
  if (c.DecidedAt) o["decidedAt"] = FormatRFC3339Nano(*c.DecidedAt);
  if (c.AppliedAt) o["appliedAt"] = FormatRFC3339Nano(*c.AppliedAt);
  return o;
}

json::Value InfosJSON(const std::vector<CloneRequestInfo>& list) {
  json::Array a;
  for (const auto& c : list) a.push_back(InfoJSON(c));
  return a;
}

void Audit(const http::Request& r, const Caller& c, std::string action, std::string target,
           std::string detail, std::string result) {
  api::core::AuditLog(r, audit::Entry{.User = c.email,
                                      .Role = c.role,
                                      .Action = std::move(action),
                                      .Target = std::move(target),
                                      .Detail = std::move(detail),
                                      .Result = std::move(result)});
}

std::string Joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return Join(names, ", ");
}

using Handler = void (*)(CloneBroker&, const Deps&, const Caller&, http::ResponseWriter&,
                         http::Request&);

void HandleCloneRequests(CloneBroker& broker, const Deps&, const Caller& c, http::ResponseWriter& w,
                         http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto incoming = broker.Incoming(r.ctx, c.email);
  if (!incoming) return WriteCloneError(w, incoming.error());
  auto outgoing = broker.Outgoing(r.ctx, c.workspace);
  if (!outgoing) return WriteCloneError(w, outgoing.error());
  json::Object out;
  out["incoming"] = InfosJSON(*incoming);
  out["outgoing"] = InfosJSON(*outgoing);
  out["shareable"] = shareableDocs(r.ctx, *api::core::Cfg(r));
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void HandleCloneRequest(CloneBroker& broker, const Deps&, const Caller& c, http::ResponseWriter& w,
                        http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  AskBody body;
  if (!httpx::DecodeBody(w, r, body, kRequestBodyLimit)) return;
  auto made =
      broker.Create(r.ctx, c.workspace, c.email, std::string(TrimSpace(body.Email)), body.Note);
  if (!made) return WriteCloneError(w, made.error());
  Audit(r, c, "settings.clone.request", api::core::truncateDetail(body.Email, kAuditTargetCut), "",
        "ok");
  json::Object out;
  out["request"] = InfoJSON(*made);
  out["message"] = kAsked;
  api::core::WriteJSON(w, 202, json::Value(std::move(out)));
}

void HandleCloneApprove(CloneBroker& broker, const Deps& deps, const Caller& c,
                        http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  ApproveBody body;
  if (!httpx::DecodeBody(w, r, body, kApproveBodyLimit)) return;
  if (TrimSpace(body.ID).empty()) {
    return api::core::WriteJSONError(w, 400, "which request to approve was not given");
  }
  if (body.Documents.empty()) {
    return api::core::WriteJSONError(
        w, 400, "select at least one settings document to share, or deny the request instead");
  }
  auto incoming = broker.Incoming(r.ctx, c.email);
  if (!incoming || std::none_of(incoming->begin(), incoming->end(),
                                [&](const CloneRequestInfo& i) { return i.ID == body.ID; })) {
    return api::core::WriteJSONError(w, 404, ErrCloneNotFound().message());
  }
  auto names = body.Documents;
  std::sort(names.begin(), names.end());
  auto store = api::core::Cfg(r);
  Documents grant;
  std::vector<std::string> skipped;
  for (const auto& name : names) {
    std::optional<std::string> shared;
    if (IsShareableDocument(name)) {
      if (auto doc = cfgstore::ReadExisting(r.ctx, *store, name); doc && *doc) {
        shared = cloneWithoutSecrets(deps.accounts, name, **doc);
      }
    }
    if (shared) {
      grant[name] = std::move(*shared);
    } else {
      skipped.push_back(name);
    }
  }
  if (grant.empty()) {
    return api::core::WriteJSONError(w, 400, "none of the selected documents can be shared");
  }
  if (auto ok = broker.Approve(r.ctx, body.ID, c.email, c.workspace, grant); !ok) {
    return WriteCloneError(w, ok.error());
  }
  Audit(r, c, "settings.clone.approve", body.ID, Join(names, ", "), "ok");
  json::Object out;
  out["shared"] = grant.size();
  out["skipped"] = skipped.empty() ? json::Value(nullptr) : json::ToValue(skipped);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void HandleCloneDeny(CloneBroker& broker, const Deps&, const Caller& c, http::ResponseWriter& w,
                     http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  IDBody body;
  if (!httpx::DecodeBody(w, r, body, kDecideBodyLimit)) return;
  if (auto ok = broker.Deny(r.ctx, body.ID, c.email); !ok) return WriteCloneError(w, ok.error());
  Audit(r, c, "settings.clone.deny", body.ID, "", "ok");
  json::Object out;
  out["status"] = "denied";
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void HandleCloneApply(CloneBroker& broker, const Deps& deps, const Caller& c,
                      http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  IDBody body;
  if (!httpx::DecodeBody(w, r, body, kDecideBodyLimit)) return;
  auto docs = broker.Consume(r.ctx, body.ID, c.workspace);
  if (!docs) return WriteCloneError(w, docs.error());
  auto store = api::core::Cfg(r);
  // A caller held to some environments applies only what it may change, as an import does.
  const bool limited = CallerLimited(r);
  const Reach reach = ReachOf(r, store);
  // What each granted document comes to: the line of one that is not written, or its bytes.
  struct Granted {
    std::string name, line, bytes;
    bool dropped = false;
  };
  std::vector<Granted> granted;
  std::vector<PendingWrite> pending;
  // The map is ordered by name, which is the order the lines come in.
  for (const auto& [name, data] : *docs) {
    Granted g{name, "", data};
    if (!IsShareableDocument(name)) {
      g.line = "skipped: not a shareable settings document";
    } else if (name != kDBClient && !json::Parse(data)) {
      g.line = "error: not valid JSON";
    } else if (name == kConfig) {
      std::optional<std::string> own;
      if (auto doc = cfgstore::ReadExisting(r.ctx, *store, kConfig); doc && *doc) own = **doc;
      auto merged = withOwnConfigSecrets(data, own);
      g.bytes = std::move(merged.bytes);
      g.dropped = merged.dropped;
    }
    if (g.line.empty()) pending.push_back({name, g.bytes});
    granted.push_back(std::move(g));
  }
  // The workspace's own settings and the environments named for later work are refused as a
  // whole, before anything is written.
  if (!api::core::RefuseReach(w, r, WritesOutOfReach(r, *store, limited, pending))) return;
  std::vector<KeptRecord> kept, secrets;
  BatchResult out;
  bool dbclient_written = false;
  std::vector<std::string> names;
  for (auto& g : granted) {
    names.push_back(g.name);
    if (!g.line.empty()) {
      out.Add(g.name, std::move(g.line));
      continue;
    }
    // The owner's secrets were taken out; the requester's own environment secrets go back
    // beside their own hosts as the write restores them.
    auto written = WriteDocument(r, *store, reach, limited, g.name, g.bytes);
    kept.insert(kept.end(), written.kept.begin(), written.kept.end());
    secrets.insert(secrets.end(), written.secrets.begin(), written.secrets.end());
    if (g.dropped && written.line == "ok") written.line = kDropped;
    if (written.line.starts_with("ok")) dbclient_written = dbclient_written || g.name == kDBClient;
    out.Add(g.name, std::move(written.line));
  }
  if (dbclient_written) AfterWrites(deps, store, true);
  Audit(r, c, "settings.clone.apply", body.ID, Joined(names) + LeftOutDetail(kept, secrets),
        out.failed == 0 ? "ok" : "partial");
  json::Object answer = out.JSON();
  AddLeftOut(answer, kept, secrets);
  api::core::WriteJSON(w, out.failed == 0 ? 200 : 207, json::Value(std::move(answer)));
}

// ---- Pairing the granted items with the requester's own -----------------------------------------

std::string Text(const json::Object* o, std::string_view key) {
  if (o == nullptr) return "";
  auto* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// The requester's alert channels, paired with the granted ones by position when both are of one
// type: a paired channel takes the requester's reference, so the restore fills it from the
// requester's own channel where it still sends to the same place; an unpaired one loses its
// reference and its hidden secrets.
void ReferChannels(json::Object& granted, json::Object& own) {
  auto mine = api::core::ConfigChannels(own);
  auto theirs = api::core::ConfigChannels(granted);
  for (size_t i = 0; i < theirs.size(); i++) {
    if (i < mine.size() && Text(mine[i], "type") == Text(theirs[i], "type")) {
      (*theirs[i])[api::core::kItemRef] = api::core::ConfigItemRef(*mine[i], i);
    } else {
      theirs[i]->erase(api::core::kItemRef);
    }
  }
}

// The requester's monitoring targets, paired with the granted ones by name.
void ReferTargets(json::Object& granted, json::Object& own) {
  auto mine = api::core::ConfigTargets(own);
  for (auto* t : api::core::ConfigTargets(granted)) {
    t->erase(api::core::kItemRef);
    for (size_t j = 0; j < mine.size(); j++) {
      if (!Text(t, "name").empty() && Text(mine[j], "name") == Text(t, "name")) {
        (*t)[api::core::kItemRef] = api::core::ConfigItemRef(*mine[j], j);
        break;
      }
    }
  }
}

}  // namespace

bool IsShareableDocument(std::string_view name) {
  const auto& docs = ShareableDocuments();
  return std::find(docs.begin(), docs.end(), name) != docs.end();
}

const std::vector<std::string_view>& ShareableDocuments() {
  static const std::vector<std::string_view> kDocuments = {
      "config.json",           "environments.json",    "services.json",
      "custom_actions.json",   "api_collections.json", "api_envs.json",
      "api_globals.json",      "api_bodies.json",      "api_folders.json",
      "jmeter-templates.json", "loadtest-suites.json", "templates.json",
      "dbclient.yaml",         "toolchains.json"};
  return kDocuments;
}

json::Value shareableDocs(const Context& ctx, cfgstore::Store& store) {
  json::Array out;
  for (auto name : ShareableDocuments()) {
    auto doc = cfgstore::ReadExisting(ctx, store, name);
    if (!doc || !*doc) continue;
    json::Object o;
    o["document"] = name;
    o["bytes"] = (*doc)->size();
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<std::string> cloneWithoutSecrets(const Accounts* accounts, std::string_view name,
                                               std::string_view data) {
  if (name == kConfig) {
    auto v = json::Parse(data);
    if (!v || !v->is_object()) return std::nullopt;
    auto& o = v->get_object();
    api::core::RedactConfigSecrets(o);
    o.erase("adminPasswordHash");
    return json::Write(*v);
  }
  if (name == kDBClient) {
    if (accounts == nullptr) return std::nullopt;
    return RedactDBClient(*accounts, data);
  }
  if (name == api::core::kEnvironmentsDocument) {
    auto v = json::Parse(data);
    if (!v) return std::nullopt;
    api::core::RedactSecrets(name, *v);
    return json::Write(*v);
  }
  // The API client's variables marked secret leave by their names only.
  if (name == "api_envs.json" || name == "api_globals.json") {
    auto v = json::Parse(data);
    if (!v) return std::nullopt;
    if (!HideSecretVariables(*v)) return std::string(data);
    return json::Write(*v);
  }
  return std::string(data);
}

OwnSecrets withOwnConfigSecrets(std::string_view granted,
                                const std::optional<std::string>& own_config) {
  auto v = json::Parse(granted);
  if (!v || !v->is_object()) return {std::string(granted), false};
  auto& doc = v->get_object();
  json::Object own;
  if (own_config) {
    if (auto parsed = json::Parse(*own_config); parsed && parsed->is_object()) {
      own = std::move(parsed->get_object());
    }
  }
  ReferChannels(doc, own);
  ReferTargets(doc, own);
  // The requester's secrets go back only beside the requester's own destinations; secrets the
  // requester has not stored stay empty: they were the owner's. Under these rules the restore
  // has no failure left.
  auto withheld = api::core::RestoreConfigSecrets(
      doc, own, {api::core::SecretsMissing::kDrop, api::core::SecretsMoved::kWithhold});
  bool dropped = withheld && *withheld > 0;
  // Neither the owner's hash (taken out before sharing) nor the requester's is carried over.
  doc.erase("adminPasswordHash");
  return {json::Write(*v), dropped};
}

void RegisterCloneRoutes(http::ServeMux& mux, Deps deps) {
  if (!api::core::SaaSMode() || deps.accounts == nullptr) return;
  auto broker = InstalledCloneBroker(*deps.accounts);
  if (!broker) return;
  auto shared = std::make_shared<const Deps>(std::move(deps));
  auto route = [&](std::string_view path, Handler fn) {
    mux.Handle(path, api::core::RequireRole(
                         auth::Role::kAdmin,
                         [shared, broker, fn](http::ResponseWriter& w, http::Request& r) {
                           auto caller = CallerOf(w, r);
                           if (caller) fn(*broker, *shared, *caller, w, r);
                         }));
  };
  route("/api/settings/clone/requests", HandleCloneRequests);
  route("/api/settings/clone/request", HandleCloneRequest);
  route("/api/settings/clone/approve", HandleCloneApprove);
  route("/api/settings/clone/deny", HandleCloneDeny);
  route("/api/settings/clone/apply", HandleCloneApply);
}

}  // namespace vl::modules::settings::backup
