#include <time.h>

#include <algorithm>
#include <set>

#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/schedules.h"
#include "api/modules/settings/accounts/accounts.h"
#include "api/modules/settings/backup/backup.h"
#include "api/modules/settings/backup/hidden.h"
#include "api/modules/settings/backup/internal.h"
#include "api/modules/settings/backup/items.h"
#include "api/modules/settings/backup/reach.h"
#include "api/modules/settings/config_routes.h"
#include "api/modules/settings/environments/doc.h"
#include "api/modules/utilities/git/git.h"
#include "auth/role.h"
#include "auth/token.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "creds/portable.h"

namespace vl::modules::settings::backup {
namespace {

constexpr std::string_view kConfig = "config.json";
constexpr std::string_view kEnvironments = "environments.json";
constexpr std::string_view kCredentials = "credentials.json";
constexpr std::string_view kDBClient = "dbclient.yaml";
constexpr std::string_view kPasswordsLine = "saved passwords";

constexpr std::string_view kNeedPassphrase =
    "a passphrase of at least %d characters is required to export saved passwords -- it is what "
    "protects them in the file, and it is not recoverable if lost";
constexpr std::string_view kPasswordsLeftOut =
    "none of the environments you selected have a saved password to export -- the passwords you "
    "ticked belong to environments this export leaves out";
constexpr std::string_view kNoPasswords =
    "none of the selected environments have a saved password to export";
constexpr std::string_view kNewerSchema =
    "this file (schema %d) was exported by a newer version of the panel than this one (schema %d) "
    "-- upgrade the panel before importing it";
constexpr std::string_view kNoDocuments = "no settings documents found in the uploaded file";
constexpr std::string_view kAllOutOfReach =
    "none of the saved passwords you chose can be exported: ";
constexpr std::string_view kStoredUnreadable =
    "the stored document could not be read, so the records you may not change could not be kept: "
    "%v";

struct ExportRequest {
  std::optional<std::vector<std::string>> Documents;
  std::map<std::string, std::vector<std::string>> Items;
  bool IncludePasswords = false;
  std::vector<std::string> PasswordEnvIDs;
  std::string Passphrase;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("documents", &ExportRequest::Documents),
                           Field("items", &ExportRequest::Items),
                           Field("includePasswords", &ExportRequest::IncludePasswords),
                           Field("passwordEnvIds", &ExportRequest::PasswordEnvIDs),
                           Field("passphrase", &ExportRequest::Passphrase));
  }
};

// The document's bytes; nullopt when it is missing or cannot be read (left out of an export).
std::optional<std::string> ReadStored(const http::Request& r, cfgstore::Store& store,
                                      std::string_view name) {
  auto doc = cfgstore::ReadExisting(r.ctx, store, name);
  if (!doc || !*doc) return std::nullopt;
  return std::move(**doc);
}

std::string ModeName() { return api::core::SaaSMode() ? "saas" : "offline"; }

// ---- The caller's reach over saved passwords ----------------------------------------------------

// The stored vault document without the entries beyond the caller's reach, each of which is
// added to `left_out` with why; nullopt when nothing had to go. A document that is not a table
// of entries cannot be sorted and fails.
Result<std::optional<std::string>> VaultWithinReach(const Reach& reach, std::string_view doc,
                                                    std::map<std::string, std::string>& left_out) {
  auto parsed = json::Parse(doc);
  if (!parsed) return Fail("it is not valid JSON: " + parsed.error().message());
  if (!parsed->is_object()) return Fail("it is not a table of saved passwords");
  json::Object& entries = parsed->get_object();
  std::vector<std::string> gone;
  for (const auto& kv : entries) {
    std::string key(kv.key());
    if (std::string why = reach.Password(key); !why.empty()) {
      left_out[key] = std::move(why);
      gone.push_back(std::move(key));
    }
  }
  if (gone.empty()) return std::nullopt;
  for (const auto& key : gone) entries.erase(key);
  return json::Write(*parsed);
}

// ---- Listing ---------------------------------------------------------------------------------

// The saved passwords the caller may export, and those it may not (each with why) as `left_out`.
json::Value PasswordEnvironments(const http::Request& r,
                                 const std::shared_ptr<cfgstore::Store>& store,
                                 json::Array& left_out) {
  auto vault = api::core::CredsFor(store);
  auto has = vault->Has();
  auto users = vault->Usernames();
  const Reach reach = ReachOf(r, store);
  std::map<std::string, std::string> names;
  if (auto envs = ReadStored(r, *store, kEnvironments)) {
    if (auto v = json::Parse(*envs); v && v->is_array()) {
      for (const auto& e : v->get_array()) {
        std::string id = json::GetString(e, "id");
        if (!id.empty()) names[id] = json::GetString(e, "name");
      }
    }
  }
  for (const auto& repo : utilities::git::LoadGitRepos(r)) {
    names["git:" + repo.ID] = "Git: " + repo.Name;
    if (std::string host = repo.Host(); !host.empty()) {
      names["githost:" + ToLower(host)] = "Git server: " + host;
    }
  }
  for (const auto& [key, _] : has) {
    if (key.starts_with("apifile:")) {
      names[key] =
          "API file collection secret: " + ReplaceAll(std::string_view(key).substr(8), "/", " / ");
    }
  }
  json::Array out;
  for (const auto& [key, set] : has) {
    if (!set) continue;
    auto name = names.find(key);
    if (std::string why = reach.Password(key); !why.empty()) {
      left_out.push_back(json::Object{{"id", key},
                                      {"name", name != names.end() ? name->second : ""},
                                      {"reason", std::move(why)}});
      continue;
    }
    auto user = users.find(key);
    json::Object o;
    o["id"] = key;
    o["name"] = name != names.end() ? name->second : "";
    o["username"] = user != users.end() ? user->second : "";
    o["orphaned"] = name == names.end();
    out.push_back(std::move(o));
  }
  return out;
}

void HandleExportDocuments(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto store = api::core::Cfg(r);
  json::Array documents;
  for (auto name : BundleDocuments()) {
    if (name == kCredentials) continue;
    auto doc = ReadStored(r, *store, name);
    if (!doc) continue;
    json::Object o;
    o["document"] = name;
    o["bytes"] = doc->size();
    if (name != kDBClient) {
      if (auto parsed = json::Parse(*doc); !parsed) {
        o["leftOut"] = "it is not valid JSON: " + parsed.error().message();
      }
    }
    if (auto items = documentItems(name, *doc)) {
      o["items"] = json::ToValue(*items);
      o["itemLabel"] = ItemLabel(name);
    }
    documents.push_back(std::move(o));
  }
  json::Object out;
  out["documents"] = std::move(documents);
  json::Array left_out;
  out["passwordEnvironments"] = PasswordEnvironments(r, store, left_out);
  // Named so that the page can say, before the export, which saved passwords stay behind.
  if (!left_out.empty()) out["passwordsLeftOut"] = std::move(left_out);
  out["minPassphraseLen"] = creds::kMinPassphrase;
  out["passwordsDocument"] = kEnvironments;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// ---- Export ------------------------------------------------------------------------------------

std::string LocalStamp(Time t, const char* format) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, format, &local);
  return buf;
}

void HandleExport(const Deps&, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET", "POST"})) return;
  ExportRequest req;
  if (r.method == "POST" && !httpx::DecodeBody(w, r, req, kExportBodyLimit)) return;
  auto store = api::core::Cfg(r);
  Time now = Now();

  std::set<std::string> excluded;
  const std::vector<std::string>* chosen_envs = nullptr;
  if (auto it = req.Items.find(std::string(kEnvironments));
      it != req.Items.end() && !it->second.empty()) {
    chosen_envs = &it->second;
    if (auto envs = ReadStored(r, *store, kEnvironments)) {
      excluded = newEnvSelection(*envs, *chosen_envs);
    }
  }
  std::vector<std::pair<std::string, std::string>> documents;
  // Documents stored but not exported, each with why; the answer and the audit name them.
  std::vector<std::pair<std::string, std::string>> left_out;
  // Saved passwords held back from a caller held to some environments (vault key -> why).
  std::map<std::string, std::string> passwords_left_out;
  // Entries of environments.json sent with their secrets hidden from such a caller.
  std::vector<KeptRecord> hidden;
  // The places of the panel-wide documents whose secrets such a caller does not take out
  // (document and place -> why); named with the saved passwords left out.
  std::map<std::string, std::string> panel_secrets;
  const bool limited = CallerLimited(r);
  const Reach reach = ReachOf(r, store);
  for (auto name : BundleDocuments()) {
    std::string key(name);
    if (req.Documents &&
        std::find(req.Documents->begin(), req.Documents->end(), key) == req.Documents->end()) {
      continue;
    }
    auto stored = cfgstore::ReadExisting(r.ctx, *store, name);
    if (!stored) {
      left_out.emplace_back(key, "it could not be read: " + stored.error().message());
      continue;
    }
    if (!*stored) continue;  // not stored: nothing to leave out
    std::optional<std::string> doc = std::move(**stored);
    if (auto it = req.Items.find(key); it != req.Items.end()) {
      if (it->second.empty()) continue;
      if (auto narrowed = filterExportDocument(name, *doc, it->second)) doc = std::move(narrowed);
    }
    if (!excluded.empty() && name != kEnvironments) {
      if (auto cascaded = cascadeExcludedEnvs(name, *doc, excluded)) doc = std::move(cascaded);
    }
    if (name == kCredentials && limited) {
      auto held = VaultWithinReach(reach, *doc, passwords_left_out);
      if (!held) {
        left_out.emplace_back(key, held.error().message());
        continue;
      }
      if (*held) doc = std::move(**held);
    }
    // Private key text and passwords of an environment leave only with a caller who may change
    // that environment.
    if (name == kEnvironments && limited) {
      if (auto hid = HideSecretsBeyondReach(*doc, reach, hidden)) doc = std::move(hid);
    }
    // The panel's own secrets (sign-in, forwarding, channels, connection strings, secret
    // variables) leave only with a caller who may change the panel's settings.
    if (std::string why = api::core::PanelSettingsOutOfReach(r, key); !why.empty()) {
      std::vector<std::string> places;
      if (auto hid = HidePanelSecrets(name, *doc, places)) {
        doc = std::move(hid);
        for (const auto& place : places) panel_secrets[key + " " + place] = "hidden: " + why;
      }
    }
    if (name == kDBClient) {
      documents.emplace_back(key, json::Write(json::Value(json::String(*doc))));
      continue;
    }
    if (auto parsed = json::Parse(*doc); !parsed) {
      left_out.emplace_back(key, "it is not valid JSON: " + parsed.error().message());
      continue;
    }
    documents.emplace_back(key, std::string(TrimSpace(*doc)));
  }

  std::optional<creds::Envelope> sealed;
  if (req.IncludePasswords) {
    if (req.Passphrase.size() < creds::kMinPassphrase) {
      api::core::WriteJSONError(w, 400, Sprintf(kNeedPassphrase, creds::kMinPassphrase));
      return;
    }
    std::optional<std::vector<std::string>> keys;
    if (!req.PasswordEnvIDs.empty()) keys = req.PasswordEnvIDs;
    if (chosen_envs != nullptr) {
      if (keys) {
        std::vector<std::string> kept;
        for (const auto& k : *keys) {
          bool chosen =
              std::find(chosen_envs->begin(), chosen_envs->end(), k) != chosen_envs->end();
          if (chosen || k.starts_with("git:") || k.starts_with("githost:") ||
              k.starts_with("apifile:")) {
            kept.push_back(k);
          }
        }
        if (kept.empty()) {
          api::core::WriteJSONError(w, 400, kPasswordsLeftOut);
          return;
        }
        keys = std::move(kept);
      } else {
        keys = *chosen_envs;
      }
    }
    auto vault = api::core::CredsFor(store);
    // The sealed passwords replace the vault document, and with it what was held back from it.
    passwords_left_out.clear();
    if (limited) {
      auto stored = vault->Has();
      std::vector<std::string> wanted;
      if (keys) {
        wanted = *keys;
      } else {
        for (const auto& [k, _] : stored) wanted.push_back(k);
      }
      std::vector<std::string> kept;
      for (auto& k : wanted) {
        std::string why = reach.Password(k);
        if (why.empty()) {
          kept.push_back(std::move(k));
        } else if (stored.contains(k)) {
          passwords_left_out[k] = std::move(why);
        }
      }
      keys = std::move(kept);
    }
    auto plain = vault->ExportPlainFor(keys);
    if (!plain) {
      api::core::WriteJSONError(
          w, 500, "the saved passwords could not be read: " + plain.error().message());
      return;
    }
    if (plain->empty()) {
      if (!passwords_left_out.empty()) {
        std::vector<std::string> reasons;
        for (const auto& [_, why] : passwords_left_out) reasons.push_back(why);
        api::core::RefuseRequest(w, r, std::string(kAllOutOfReach) + Join(reasons, "; "));
        return;
      }
      api::core::WriteJSONError(w, 400, kNoPasswords);
      return;
    }
    auto envelope = creds::SealPortable(*plain, req.Passphrase);
    if (!envelope) {
      api::core::WriteJSONError(w, 400, envelope.error().message());
      return;
    }
    sealed = std::move(*envelope);
    std::erase_if(documents, [](const auto& d) { return d.first == kCredentials; });
  }

  std::string detail = std::to_string(documents.size()) + " documents";
  size_t narrowed = 0;
  for (const auto& [name, _] : req.Items) narrowed += IsBundleDocument(name) ? 1 : 0;
  if (narrowed > 0) detail += " (" + std::to_string(narrowed) + " narrowed to selected entries)";
  if (sealed) detail += "; " + std::to_string(sealed->Count) + " passwords (passphrase-protected)";
  if (!passwords_left_out.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, _] : passwords_left_out) ids.push_back(id);
    detail += "; passwords of " + Join(ids, ", ") + " left out (beyond the caller's reach)";
  }
  if (!panel_secrets.empty()) {
    std::vector<std::string> places;
    for (const auto& [place, _] : panel_secrets) places.push_back(place);
    detail += "; secrets of " + Join(places, ", ") + " hidden (the panel's own settings)";
  }
  detail += KeptDetail(hidden, "secrets hidden");
  std::string result = "ok";
  if (!left_out.empty()) {
    result = "partial: left out";
    for (size_t i = 0; i < left_out.size(); i++) {
      result += (i > 0 ? "; " : " ") + left_out[i].first + " (" + left_out[i].second + ")";
    }
  }
  api::core::AuditRequest(r, "settings.export", "", detail, result);

  std::string body = R"({"schemaVersion":)" + std::to_string(kSchemaVersion) + R"(,"exportedAt":)" +
                     json::Write(json::Value(FormatRFC3339(now))) + R"(,"mode":)" +
                     json::Write(json::Value(ModeName())) + R"(,"documents":{)";
  for (size_t i = 0; i < documents.size(); i++) {
    if (i > 0) body += ',';
    body += json::Write(json::Value(documents[i].first)) + ":" + documents[i].second;
  }
  body += "}";
  if (sealed) body += R"(,"credentials":)" + json::Marshal(*sealed);
  if (!left_out.empty() || !hidden.empty()) {
    json::Array out;
    for (const auto& [name, why] : left_out) {
      out.push_back(json::Object{{"document", name}, {"reason", why}});
    }
    for (auto& entry : KeptJSON(hidden)) out.push_back(std::move(entry));
    body += R"(,"leftOut":)" + json::Write(json::Value(std::move(out)));
  }
  if (!passwords_left_out.empty() || !panel_secrets.empty()) {
    json::Array out;
    for (const auto& [id, why] : passwords_left_out) {
      out.push_back(json::Object{{"id", id}, {"reason", why}});
    }
    for (const auto& [place, why] : panel_secrets) {
      out.push_back(json::Object{{"id", place}, {"reason", why}});
    }
    body += R"(,"passwordsLeftOut":)" + json::Write(json::Value(std::move(out)));
  }
  body += "}\n";
  std::string file =
      "velmora-settings-" + ModeName() + "-" + LocalStamp(now, "%Y%m%d-%H%M%S") + ".json";
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + file + "\"");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// ---- Import ------------------------------------------------------------------------------------

void HandleImport(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto body = r.ReadAll(kImportBodyLimit);
  if (!body) {
    api::core::WriteJSONError(w, 400,
                              "could not read the uploaded file: " + body.error().message());
    return;
  }
  auto file = ReadBundle(*body);
  if (!file) {
    api::core::WriteJSONError(w, 400, "invalid settings file: " + file.error().message());
    return;
  }
  if (file->schema > kSchemaVersion) {
    api::core::WriteJSONError(w, 400, Sprintf(kNewerSchema, file->schema, kSchemaVersion));
    return;
  }
  if (file->documents.empty() && !file->credentials) {
    api::core::WriteJSONError(w, 400, kNoDocuments);
    return;
  }
  auto store = api::core::Cfg(r);
  // A caller held to some environments imports only what it may change; the rest stays as
  // stored and is named in the answer.
  const bool limited = CallerLimited(r);
  const Reach reach = ReachOf(r, store);
  // The panel's own settings and the environments named for later work are refused as a
  // whole, before anything is written.
  std::vector<PendingWrite> pending;
  for (const auto& [name, data] : file->documents) {
    if (IsBundleDocument(name) && data) pending.push_back({name, *data});
  }
  if (!api::core::RefuseReach(w, r, WritesOutOfReach(r, *store, limited, pending))) return;
  std::vector<KeptRecord> kept, secrets;
  BatchResult out;
  bool dbclient_written = false;
  for (const auto& [name, data] : file->documents) {
    std::string line;
    if (!IsBundleDocument(name)) {
      line = "skipped: not a recognised settings document";
    } else if (!data) {
      line = "error: " + data.error().message();
    } else {
      auto written = WriteDocument(r, *store, reach, limited, name, *data);
      line = std::move(written.line);
      kept.insert(kept.end(), written.kept.begin(), written.kept.end());
      secrets.insert(secrets.end(), written.secrets.begin(), written.secrets.end());
    }
    if (line.starts_with("ok")) dbclient_written = dbclient_written || name == kDBClient;
    out.Add(name, std::move(line));
  }
  int restored = 0;
  if (file->credentials) {
    auto opened = [&]() -> Result<creds::PlainTable> {
      creds::Envelope envelope;
      if (auto decoded = json::FromValue(*file->credentials, envelope); !decoded) {
        return Fail("the credentials in this file are not readable");
      }
      return envelope.Open(file->passphrase);
    }();
    std::string line;
    if (opened && limited) {
      std::erase_if(*opened, [&](const auto& entry) {
        std::string why = reach.Password(entry.first);
        if (!why.empty()) kept.push_back({std::string(kPasswordsLine), entry.first, why});
        return !why.empty();
      });
    }
    if (!opened) {
      line = "error: " + opened.error().message();
    } else if (auto put = api::core::CredsFor(store)->ImportPlain(*opened); !put) {
      line = "error: " + put.error().message();
    } else {
      restored = static_cast<int>(opened->size());
      line = "ok: " + std::to_string(restored) + " restored";
    }
    out.Add(std::string(kPasswordsLine), std::move(line));
  }

  std::string detail = std::to_string(file->documents.size()) + " documents";
  if (file->credentials) detail += "; " + std::to_string(restored) + " passwords";
  detail += LeftOutDetail(kept, secrets);
  api::core::AuditRequest(r, "settings.import", "", detail,
                          out.failed == 0
                              ? "ok"
                              : Sprintf("partial: %d of %d documents failed", out.failed,
                                        static_cast<int>(file->documents.size())));
  AfterWrites(deps, store, dbclient_written);
  json::Object answer = out.JSON();
  answer["passwordsRestored"] = restored;
  AddLeftOut(answer, kept, secrets);
  api::core::WriteJSON(w, out.failed == 0 ? 200 : 207, json::Value(std::move(answer)));
}

}  // namespace

const std::vector<std::string_view>& BundleDocuments() {
  static const std::vector<std::string_view> kDocuments = {"config.json",
                                                           "environments.json",
                                                           "services.json",
                                                           "custom_actions.json",
                                                           "credentials.json",
                                                           "api_collections.json",
                                                           "api_envs.json",
                                                           "api_globals.json",
                                                           "api_bodies.json",
                                                           "api_folders.json",
                                                           "jmeter-templates.json",
                                                           "loadtest-suites.json",
                                                           "templates.json",
                                                           "dbclient.yaml",
                                                           "git-repos.json",
                                                           "git-workspaces.json",
                                                           "api_file_collections.json",
                                                           "api_file_state.json",
                                                           "toolchains.json"};
  return kDocuments;
}

bool IsBundleDocument(std::string_view name) {
  const auto& docs = BundleDocuments();
  return std::find(docs.begin(), docs.end(), name) != docs.end();
}

void BatchResult::Add(std::string document, std::string result) {
  if (result.starts_with("error")) failed++;
  results.push_back({std::move(document), std::move(result)});
}

json::Object BatchResult::JSON() const {
  json::Object o;
  o["results"] = json::ToValue(results);
  o["failed"] = failed;
  return o;
}

void AfterWrites(const Deps& deps, const std::shared_ptr<cfgstore::Store>& store,
                 bool dbclient_written) {
  if (!api::core::SaaSMode()) {
    if (deps.rebuild_schedules) {
      deps.rebuild_schedules();
    } else {
      api::core::StartHealthCheckScheduler();
    }
  }
  if (!dbclient_written) return;
  if (deps.reload_dbclient) {
    deps.reload_dbclient(store);
  } else if (deps.accounts != nullptr) {
    ReloadDBClient(*deps.accounts, store);
  }
}

DocumentWrite WriteDocument(const http::Request& r, cfgstore::Store& store, const Reach& reach,
                            bool limited, std::string_view name, std::string_view data) {
  DocumentWrite out;
  auto skip = [&](std::string why) {
    out.kept.push_back({std::string(name), "", why});
    out.line = "skipped: " + why;
    return out;
  };
  if (limited) {
    if (std::string why = DocumentOutOfReach(r, name); !why.empty()) return skip(std::move(why));
  }
  // A file whose panel secrets an export hid gets them back from the stored settings.
  std::optional<std::string> unhidden;
  if (name == kConfig || name == kDBClient) {
    // Unreadable, it has nothing to give back: the hidden secrets are left out.
    auto stored = cfgstore::ReadExisting(r.ctx, store, name);
    const std::optional<std::string> was = stored ? *stored : std::nullopt;
    unhidden = name == kConfig ? RestoreHiddenConfig(data, was) : RestoreHiddenDBClient(data, was);
    if (unhidden) data = *unhidden;
  }
  const bool restore = name == kEnvironments;
  const bool held =
      HeldPerRecord(name) && (limited || (name == kEnvironments && api::core::SaaSMode()));
  const bool machine_folder = limited && name == kDBClient;
  if (!restore && !held && !machine_folder) {
    auto written = store.Write(r.ctx, name, data);
    out.line = written ? "ok" : "error: " + written.error().message();
    return out;
  }
  // The environment routes' read-change-write of the list must not interleave with this one.
  std::unique_lock<std::mutex> lock;
  if (name == kEnvironments) lock = std::unique_lock(environments::DocMutex());
  auto stored = cfgstore::ReadExisting(r.ctx, store, name);
  if (!stored && (held || machine_folder)) {
    out.line = "error: " + Sprintf(kStoredUnreadable, stored.error());
    return out;
  }
  const std::optional<std::string> before = stored ? *stored : std::nullopt;
  if (machine_folder) {
    if (std::string why = TransferFolderOutOfReach(r, before, data); !why.empty()) {
      return skip(std::move(why));
    }
  }
  std::string bytes(data);
  if (restore) {
    auto restored = RestoreHiddenSecrets(bytes, before);
    if (restored.bytes) bytes = std::move(*restored.bytes);
    out.secrets = std::move(restored.left_out);
  }
  if (held) {
    auto kept = HoldToReach(name, before, bytes, reach);
    if (!kept) {
      out.line = "error: " + kept.error().message();
      out.secrets.clear();
      return out;
    }
    if (kept->bytes) bytes = std::move(*kept->bytes);
    out.kept = std::move(kept->kept);
  }
  // An entry kept as stored kept its own secrets as well.
  std::erase_if(out.secrets, [&](const KeptRecord& s) {
    return std::any_of(out.kept.begin(), out.kept.end(),
                       [&](const KeptRecord& k) { return k.entry == s.entry; });
  });
  if (auto written = store.Write(r.ctx, name, bytes); !written) {
    out.line = "error: " + written.error().message();
    out.kept.clear();
    out.secrets.clear();
    return out;
  }
  std::vector<std::string> told;
  if (!out.kept.empty()) told.push_back(Sprintf("%d kept as stored", out.kept.size()));
  if (!out.secrets.empty()) {
    told.push_back(Sprintf("%d with hidden secrets left out", out.secrets.size()));
  }
  out.line = told.empty() ? "ok" : "ok: " + Join(told, ", ");
  return out;
}

std::string WritesOutOfReach(http::Request& r, cfgstore::Store& store, bool limited,
                             const std::vector<PendingWrite>& writes) {
  for (const auto& [name, bytes] : writes) {
    if (limited && !DocumentOutOfReach(r, name).empty()) continue;  // kept whole as stored
    auto doc = cfgstore::ReadExisting(r.ctx, store, name);
    // A stored document that cannot be read names nothing: all that comes in counts as new.
    const std::optional<std::string> stored = doc ? *doc : std::nullopt;
    if (limited && name == kDBClient && !TransferFolderOutOfReach(r, stored, bytes).empty()) {
      continue;  // kept whole as stored
    }
    if (std::string why = SettingsWriteOutOfReach(r, store, name, stored, bytes); !why.empty()) {
      return why;
    }
  }
  return "";
}

std::string LeftOutDetail(const std::vector<KeptRecord>& kept,
                          const std::vector<KeptRecord>& secrets) {
  return KeptDetail(kept, "kept as stored") +
         KeptDetail(secrets, "hidden secrets left out", "not beside their own destination");
}

void AddLeftOut(json::Object& answer, const std::vector<KeptRecord>& kept,
                const std::vector<KeptRecord>& secrets) {
  if (kept.empty() && secrets.empty()) return;
  json::Array all = KeptJSON(kept);
  for (auto& s : KeptJSON(secrets)) all.push_back(std::move(s));
  answer["leftOut"] = std::move(all);
}

void RegisterBackupRoutes(http::ServeMux& mux, Deps deps) {
  auto shared = std::make_shared<const Deps>(std::move(deps));
  using Fn = void (*)(const Deps&, http::ResponseWriter&, http::Request&);
  auto admin = [&](std::string_view path, Fn fn) {
    mux.Handle(path, api::core::RequireRole(auth::Role::kAdmin,
                                            [shared, fn](http::ResponseWriter& w,
                                                         http::Request& r) { fn(*shared, w, r); }));
  };
  mux.Handle("/api/settings/export/documents",
             api::core::RequireRole(auth::Role::kAdmin, HandleExportDocuments));
  admin("/api/settings/export", HandleExport);
  admin("/api/settings/import", HandleImport);
  admin("/api/settings/reset", HandleReset);
}

}  // namespace vl::modules::settings::backup
