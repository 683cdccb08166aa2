/*
 * Handles a POST that puts named settings documents back to a clean state and, when asked, forgets
 * saved passwords. resetDefaults builds the table of clean states for the running mode;
 * HandleReset looks each requested name up in it twice, first to check the whole batch against the
 * caller's reach, then to write document by document. There is no rollback, so a failure midway
 * leaves the earlier documents reset. The outcome of each item is collected in one BatchResult,
 * from which both the audit entry and the answer are made.
 */
#include <algorithm>

#include "api/core/config/cfg.h"
#include "api/core/config/creds_access.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/exec/seed.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/settings/backup/backup.h"
#include "api/modules/settings/backup/internal.h"
#include "api/modules/settings/config_routes.h"
#include "base/format.h"

namespace vl::modules::settings::backup {
namespace {

constexpr std::string_view kNameSomething =
    "name the settings to reset -- this endpoint never resets everything by default";

// Either field alone makes a valid request; HandleReset refuses a body that leaves both at their
// defaults.
struct ResetRequest {
  std::vector<std::string> Documents;
  bool ForgetPasswords = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("documents", &ResetRequest::Documents),
                           json::Field("forgetPasswords", &ResetRequest::ForgetPasswords));
  }
};

// A JSON clean state: two-space indentation, members sorted, a final line feed.
std::string Clean(const json::Value& v) { return json::WriteIndent(SortedMembers(v)) + "\n"; }

// A workspace default document, re-encoded as a clean state.
std::string CleanOf(std::string_view encoded) {
  auto v = json::Parse(encoded);
  // Text that does not parse is passed on unchanged, without the sorted layout or the added line
  // feed.
  return v ? Clean(*v) : std::string(encoded);
}

}  // namespace

// The table has three cases that HandleReset tells apart: text is the clean state to write,
// nullopt is a known document without a clean state, and a missing name is not resettable here.
// The later assignments override the empty list seeded for every bundle document, so a document
// whose empty form is not a list needs its own line below the loop.
std::map<std::string, std::optional<std::string>> resetDefaults(bool workspace) {
  std::map<std::string, std::optional<std::string>> out;
  for (auto name : BundleDocuments()) {
    // Left out of the table, so naming it is answered as skipped; passwords go through
    // forgetPasswords instead.
    if (name != "credentials.json") out[std::string(name)] = "[]\n";
  }
  auto defaults = api::core::WorkspaceDefaults();
  if (workspace) {
    out["config.json"] = CleanOf(defaults["config.json"]);
    out["services.json"] = Clean(json::Object());
    out["environments.json"] = Clean(json::Array());
    out["custom_actions.json"] = CleanOf(defaults["custom_actions.json"]);
  } else {
    out["config.json"] = Clean(api::core::DefaultConfig());
    json::Object services;
    services["default"] = json::Array();
    out["services.json"] = Clean(services);
    json::Array envs;
    envs.push_back(api::core::DefaultLocalEnv());
    out["environments.json"] = Clean(envs);
    out["custom_actions.json"] = "[]\n";
  }
  // Written as literal text because this document is YAML and cannot go through Clean.
  out["dbclient.yaml"] = "connections: {}\n";
  out["toolchains.json"] = "{}\n";
  out["git-repos.json"] = std::nullopt;
  out["git-workspaces.json"] = std::nullopt;
  return out;
}

void HandleReset(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  ResetRequest req;
  if (!httpx::DecodeBody(w, r, req, kResetBodyLimit)) return;
  if (req.Documents.empty() && !req.ForgetPasswords) {
    api::core::WriteJSONError(w, 400, kNameSomething);
    return;
  }
  auto clean = resetDefaults(api::core::SaaSMode());
  auto store = api::core::Cfg(r);
  auto names = req.Documents;
  // Sorting a copy makes the order of writes and answer lines independent of the request:
  // services.json, config.json is handled as config.json, services.json.
  std::sort(names.begin(), names.end());
  // A caller held to some environments resets only what it may change; the rest stays as stored
  // and is named in the answer.
  const bool limited = CallerLimited(r);
  const Reach reach = ReachOf(r, store);
  // A clean state changes the panel's own settings too: refused as a whole, before anything
  // is written, for a caller who may not.
  std::vector<PendingWrite> pending;
  // Names without a clean state are passed over here, as nothing will be written for them; the
  // second loop reports them as skipped.
  for (const auto& name : names) {
    if (auto it = clean.find(name); it != clean.end() && it->second) {
      pending.push_back({name, *it->second});
    }
  }
  if (!api::core::RefuseReach(w, r, WritesOutOfReach(r, *store, limited, pending))) return;
  std::vector<KeptRecord> kept, secrets;
  BatchResult out;
  int reset = 0;
  bool dbclient_written = false;
  for (const auto& name : names) {
    auto it = clean.find(name);
    std::string line;
    if (it == clean.end()) {
      line = "skipped: not a settings document this panel can reset";
    } else if (!it->second) {
      line = "skipped: no clean state is defined for this document";
    } else {
      auto written = WriteDocument(r, *store, reach, limited, name, *it->second);
      line = std::move(written.line);
      kept.insert(kept.end(), written.kept.begin(), written.kept.end());
      secrets.insert(secrets.end(), written.secrets.begin(), written.secrets.end());
    }
    // The start of the line is the success test, so the wording WriteDocument returns decides what
    // is counted as reset.
    if (line.starts_with("ok")) {
      reset++;
      dbclient_written = dbclient_written || name == "dbclient.yaml";
    }
    out.Add(name, std::move(line));
  }
  int forgotten = 0;
  if (req.ForgetPasswords) {
    auto vault = api::core::CredsFor(store);
    std::vector<std::string> keys;
    for (const auto& [key, has] : vault->Has()) {
      if (!has) continue;
      // The reach is asked only for a limited caller; for others the reason stays empty and the
      // key is queued for deletion.
      if (std::string why = limited ? reach.Password(key) : ""; !why.empty()) {
        kept.push_back({"saved passwords", key, why});
        continue;
      }
      keys.push_back(key);
    }
    // A failed deletion does not stop the rest, and only the first error is reported. The total
    // leaves out keys kept for reach: with five saved, two beyond reach and one failure, the line
    // reads "error: 2 of 3 forgotten" followed by that error.
    std::optional<Error> first;
    for (const auto& key : keys) {
      if (auto gone = vault->Delete(key); !gone) {
        if (!first) first = gone.error();
      } else {
        forgotten++;
      }
    }
    out.Add("saved passwords", first ? Sprintf("error: %d of %d forgotten: %v", forgotten,
                                               static_cast<int>(keys.size()), *first)
                                     : Sprintf("ok: %d forgotten", forgotten));
  }

  std::string detail = std::to_string(reset) + " documents";
  if (req.ForgetPasswords) detail += "; " + std::to_string(forgotten) + " passwords forgotten";
  detail += LeftOutDetail(kept, secrets);
  api::core::AuditRequest(r, "settings.reset", "", detail,
                          out.failed == 0
                              ? "ok"
                              : Sprintf("partial: %d of %d documents failed", out.failed,
                                        static_cast<int>(req.Documents.size())));
  AfterWrites(deps, store, dbclient_written);
  json::Object answer = out.JSON();
  answer["reset"] = reset;
  answer["passwordsForgotten"] = forgotten;
  AddLeftOut(answer, kept, secrets);
  // 207 tells the client that some items failed while others may have been applied, so it has to
  // read the individual lines.
  api::core::WriteJSON(w, out.failed == 0 ? 200 : 207, json::Value(std::move(answer)));
}

}  // namespace vl::modules::settings::backup
