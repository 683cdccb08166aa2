// What the backup routes share between their files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/modules/settings/backup/backup.h"
#include "api/modules/settings/backup/reach.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::settings::backup {

// The result lines of a batch over documents; a line beginning "error" is a failure.
struct BatchResult {
  std::vector<settingsImportResult> results;
  int failed = 0;
  void Add(std::string document, std::string result);
  // {"results": [...], "failed": n}
  json::Object JSON() const;
};

// What follows writes to a store: the shared scheduler rebuilt on a single-host panel, and the
// database client reloaded when dbclient.yaml was written.
void AfterWrites(const Deps& deps, const std::shared_ptr<cfgstore::Store>& store,
                 bool dbclient_written);

// What writing one document from outside input (a file, a clean state, a clone) came to.
struct DocumentWrite {
  // "ok", "ok: " and what was kept or left out, "skipped: " and why the document was kept,
  // or "error: " and why nothing was written.
  std::string line;
  // Records kept as stored because they are beyond the caller's reach.
  std::vector<KeptRecord> kept;
  // Entries whose hidden secrets could not go back beside their own destination.
  std::vector<KeptRecord> secrets;
};

// Writes document `name` as `data`. The hidden secrets of environments.json go back from the
// stored entries (RestoreHiddenSecrets). For a caller held to some environments (`limited`,
// CallerLimited), a document it may not write at all stays as stored, and in one with records
// (HeldPerRecord) the records beyond its `reach` do. In workspace mode the entries of
// environments.json are held by `reach` for every caller, so none points at the panel's host.
DocumentWrite WriteDocument(const http::Request& r, cfgstore::Store& store, const Reach& reach,
                            bool limited, std::string_view name, std::string_view data);

// One document that an import, a reset or a clone is about to write.
struct PendingWrite {
  std::string name;
  std::string bytes;
};
// Why the caller may not make these writes at all: the first refusal of SettingsWriteOutOfReach
// (a change of config.json, an environment newly named for later work) among the documents
// that would be written. A document that WriteDocument keeps whole as stored is not asked.
// Empty when the caller may; the caller then writes, and otherwise writes nothing.
std::string WritesOutOfReach(http::Request& r, cfgstore::Store& store, bool limited,
                             const std::vector<PendingWrite>& writes);

// The audit detail's account of the records kept and the secrets left out.
std::string LeftOutDetail(const std::vector<KeptRecord>& kept,
                          const std::vector<KeptRecord>& secrets);
// {"leftOut": [...]} members of an answer: the records kept, then the secrets left out; nothing
// when both are empty.
void AddLeftOut(json::Object& answer, const std::vector<KeptRecord>& kept,
                const std::vector<KeptRecord>& secrets);

void HandleReset(const Deps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::settings::backup
