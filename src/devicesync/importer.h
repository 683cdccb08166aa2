// The import engine: gathers the chosen files of a device by walking it through its provider,
// copies them one by one into a destination folder under the import root, reports progress to
// the tracker, and optionally removes duplicates afterwards. The preview runs the same gathering.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "devicesync/model.h"
#include "devicesync/paths.h"
#include "devicesync/registry.h"

namespace vl::devicesync {

inline constexpr int kMaxWalkDepth = 24;
inline constexpr int kMaxGathered = 100000;
inline constexpr int kMaxErrorLines = 50;

struct ImportRequest {
  std::string DeviceID;
  std::vector<std::string> Paths;
  std::vector<std::string> Categories;
  // Present (even empty): only these files; absent or null: no such filter.
  std::optional<std::vector<std::string>> Include;
  std::optional<std::vector<std::string>> Exclude;
  std::string Label;
  bool RenameFiles = false;
  std::map<std::string, std::string> Renames;
  bool SkipExisting = false;
  bool Deduplicate = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("deviceId", &ImportRequest::DeviceID),
                           json::Field("paths", &ImportRequest::Paths),
                           json::Field("categories", &ImportRequest::Categories),
                           json::Field("include", &ImportRequest::Include),
                           json::Field("exclude", &ImportRequest::Exclude),
                           json::Field("label", &ImportRequest::Label),
                           json::Field("renameFiles", &ImportRequest::RenameFiles),
                           json::Field("renames", &ImportRequest::Renames, json::kOmitEmpty),
                           json::Field("skipExisting", &ImportRequest::SkipExisting),
                           json::Field("deduplicate", &ImportRequest::Deduplicate));
  }
};

struct ImportReport {
  std::string Device;
  std::string Destination;
  int Copied = 0;
  int Skipped = 0;
  int Failed = 0;
  int64_t Bytes = 0;
  bool Cancelled = false;
  bool Truncated = false;
  std::vector<std::string> Errors;
  std::string Duration;
  int64_t DedupeFilesRemoved = 0;
  int64_t DedupeBytesFreed = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("device", &ImportReport::Device),
        json::Field("destination", &ImportReport::Destination),
        json::Field("copied", &ImportReport::Copied),
        json::Field("skipped", &ImportReport::Skipped),
        json::Field("failed", &ImportReport::Failed), json::Field("bytes", &ImportReport::Bytes),
        json::Field("cancelled", &ImportReport::Cancelled, json::kOmitEmpty),
        json::Field("truncated", &ImportReport::Truncated, json::kOmitEmpty),
        json::Field("errors", &ImportReport::Errors, json::kOmitEmpty),
        json::Field("duration", &ImportReport::Duration),
        json::Field("dedupeFilesRemoved", &ImportReport::DedupeFilesRemoved, json::kOmitEmpty),
        json::Field("dedupeBytesFreed", &ImportReport::DedupeBytesFreed, json::kOmitEmpty));
  }
};

// Copies the request's files. An error means nothing was copied; per-file failures are counted.
Result<ImportReport> Import(const Context& ctx, const ImportRequest& req);

struct DedupeResult {
  int64_t removed = 0;
  int64_t freed = 0;
};
// Removes files of identical content under `folder`, keeping the shortest name of each group.
// The folder is opened as named; nothing below it is reached through a link, so only plain
// files inside it are ever removed.
Result<DedupeResult> DeduplicateFolder(const std::string& folder);
// The same for a folder held open.
Result<DedupeResult> deduplicateHeld(const heldFolder& folder);
// SHA-256 of the file as 64 lower-case hex digits.
Result<std::string> hashFile(const std::string& path);
// True when a file (not a folder) of exactly `size` bytes is at `path`.
bool sameFile(const std::string& path, int64_t size);

using PathSet = std::optional<std::unordered_set<std::string>>;
PathSet newExcludeSet(const std::optional<std::vector<std::string>>& paths);
PathSet newIncludeSet(const std::optional<std::vector<std::string>>& paths);
std::map<std::string, std::string> newRenameSet(const std::map<std::string, std::string>& renames);

// One file to copy and the sub-folder of the destination it goes to ("/"-separated).
struct job {
  Entry entry;
  std::string relDir;
};

// One run's walk over a device: its filters, its listing cache and what it gathered.
class walker {
 public:
  walker(ProviderPtr provider, Device device, const ImportRequest& req);

  struct Plan {
    std::vector<job> jobs;
    bool truncated = false;
  };
  Result<Plan> plan(const Context& ctx);
  // The name a file is written under (before it is made safe).
  std::string destName(const Entry& e) const;
  int64_t gatheredBytes() const { return total_; }

 private:
  // True when the walk stopped (cancelled or at the file limit).
  bool walk(const Context& ctx, const std::string& folder, int depth, const std::string& sub);
  Result<Entry> stat(const std::string& path);
  Result<std::vector<Entry>> list(const std::string& folder);
  void take(const Entry& e, const std::string& sub);

  ProviderPtr provider_;
  Device device_;
  std::vector<std::string> paths_;
  CategorySet cats_;
  PathSet exclude_, include_;
  std::map<std::string, std::string> renames_;
  std::string rename_label_;
  std::unordered_map<std::string, Result<std::vector<Entry>>> cache_;
  std::unordered_set<std::string> taken_;
  std::vector<job> jobs_;
  bool truncated_ = false;
  int64_t total_ = 0;
};

}  // namespace vl::devicesync
