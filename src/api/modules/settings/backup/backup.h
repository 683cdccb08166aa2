// Export of every settings document into one bundle file (narrowed to chosen documents and
// entries, saved passwords sealed by a passphrase), import of such a file with one result line
// per document, and reset of chosen documents to a clean state: /api/settings/export,
// /api/settings/export/documents, /api/settings/import and /api/settings/reset.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "cfgstore/store.h"

namespace vl::modules::settings {
struct Accounts;
}  // namespace vl::modules::settings

namespace vl::modules::settings::backup {

// The documents a bundle may hold, in export order.
const std::vector<std::string_view>& BundleDocuments();
bool IsBundleDocument(std::string_view name);

inline constexpr int kSchemaVersion = 1;
inline constexpr size_t kExportBodyLimit = 512 << 10;
inline constexpr size_t kImportBodyLimit = 50 << 20;
inline constexpr size_t kResetBodyLimit = 64 << 10;

// One line of an import or reset result.
struct settingsImportResult {
  std::string Document;
  std::string Result;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("document", &settingsImportResult::Document),
                           json::Field("result", &settingsImportResult::Result));
  }
  bool operator==(const settingsImportResult&) const = default;
};

struct Deps {
  // Rebuilds the shared cron scheduler after an import or reset on a single-host panel;
  // api::core::StartHealthCheckScheduler when empty.
  std::function<void()> rebuild_schedules;
  // Where start-up installs the database client reloader; read at every call. May be null.
  const Accounts* accounts = nullptr;
  // Replaces the installed reloader (tests).
  std::function<void(std::shared_ptr<cfgstore::Store>)> reload_dbclient;
};

// Registers the four routes behind the admin role, in both modes.
void RegisterBackupRoutes(http::ServeMux& mux, Deps deps = {});

// Registers the five settings clone routes behind the admin role, only in workspace mode and
// only when `deps.accounts` holds a clone broker; otherwise nothing.
void RegisterCloneRoutes(http::ServeMux& mux, Deps deps = {});

// The documents a settings clone may carry, in list order. credentials.json, the Git documents
// and the API file documents never travel.
const std::vector<std::string_view>& ShareableDocuments();
bool IsShareableDocument(std::string_view name);

// ---- Parts of the routes, for tests and fuzzing ------------------------------------------------

// What an uploaded file holds: the bundle's schema, its documents as the bytes each one's value
// stands for in the file (dbclient.yaml's text, else the value's JSON text as written), the
// sealed passwords and the passphrase sent beside a wrapped bundle.
struct ParsedBundle {
  int64_t schema = 0;
  // name → bytes to write, or the reason the value cannot be written.
  std::map<std::string, Result<std::string>> documents;
  std::optional<json::Value> credentials;
  std::string passphrase;
};
// Reads a bare bundle or {"bundle": ..., "passphrase": ...}; the error is the parser's.
Result<ParsedBundle> ReadBundle(std::string_view body);

// The clean states of the documents a reset can write, for the current mode; git-repos.json and
// git-workspaces.json map to nullopt (resettable, no clean state).
std::map<std::string, std::optional<std::string>> resetDefaults(bool workspace);

// [{"document": name, "bytes": size}] for each shareable document the store holds, in list order.
json::Value shareableDocs(const Context& ctx, cfgstore::Store& store);

// The document as it may leave its workspace: config.json with its secrets "[REDACTED]" and no
// adminPasswordHash, dbclient.yaml through the redactor installed in `accounts`, the API
// client's variables marked secret without their values, others as stored; nullopt when config.json
// does not parse or dbclient.yaml cannot be redacted.
std::optional<std::string> cloneWithoutSecrets(const Accounts* accounts, std::string_view name,
                                               std::string_view data);

// A granted config.json with the requester's stored secrets in the places marked "[REDACTED]",
// except where the item now is of another kind or sends somewhere else than the requester's
// own one (an alert channel's URL or SMTP host, the audit forwarder's addresses, the sign-on
// issuer, the digest's mail server, a target's URL or environment): there the secret stays
// empty and `dropped` tells that one of the requester's was withheld. A document that does not
// parse comes back unchanged.
struct OwnSecrets {
  std::string bytes;
  bool dropped = false;
};
OwnSecrets withOwnConfigSecrets(std::string_view granted,
                                const std::optional<std::string>& own_config);

}  // namespace vl::modules::settings::backup
