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

// Writes document `name` as `data` for a caller held to some environments (CallerLimited): a
// document it may not write at all stays as stored, and in one with records (HeldPerRecord) the
// records beyond its reach do; each record so kept is added to `kept`. The result line: "ok",
// "ok: %d kept as stored", "skipped: " and why the document was kept, or "error: " and why
// nothing was written.
std::string WriteWithinReach(const http::Request& r, cfgstore::Store& store, const Reach& reach,
                             std::string_view name, std::string_view data,
                             std::vector<KeptRecord>& kept);

void HandleReset(const Deps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::settings::backup
