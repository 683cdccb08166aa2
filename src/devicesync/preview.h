// The import preview and the one process-wide tracker of the running preview or import, which
// the browser polls and through which the run is stopped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "devicesync/importer.h"
#include "devicesync/model.h"
#include "devicesync/registry.h"

namespace vl::devicesync {

inline constexpr int kMaxPreviewFiles = 500;
inline constexpr int64_t kFitMargin = 268435456;  // 256 MiB

struct PreviewFile {
  std::string path;
  std::string name;
  std::string dest;
  int64_t size = 0;
  std::string category;
  bool existing = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &PreviewFile::path),
                           json::Field("name", &PreviewFile::name),
                           json::Field("dest", &PreviewFile::dest, json::kOmitEmpty),
                           json::Field("size", &PreviewFile::size),
                           json::Field("category", &PreviewFile::category, json::kOmitEmpty),
                           json::Field("existing", &PreviewFile::existing, json::kOmitEmpty));
  }
};

struct PreviewReport {
  std::string Device;
  std::string Destination;
  int Count = 0;
  int64_t Bytes = 0;
  int Existing = 0;
  int64_t ExistingBytes = 0;
  std::vector<CategoryCount> ByCategory;
  std::vector<PreviewFile> Files;
  int Listed = 0;
  std::optional<Time> Oldest;
  std::optional<Time> Newest;
  int Undated = 0;
  int64_t DestFree = 0;
  bool Fits = false;
  bool Truncated = false;
  bool Cancelled = false;
  std::string Duration;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("device", &PreviewReport::Device),
                           json::Field("destination", &PreviewReport::Destination),
                           json::Field("count", &PreviewReport::Count),
                           json::Field("bytes", &PreviewReport::Bytes),
                           json::Field("existing", &PreviewReport::Existing),
                           json::Field("existingBytes", &PreviewReport::ExistingBytes),
                           json::Field("byCategory", &PreviewReport::ByCategory, json::kOmitEmpty),
                           json::Field("files", &PreviewReport::Files, json::kOmitEmpty),
                           json::Field("listed", &PreviewReport::Listed),
                           json::Field("oldest", &PreviewReport::Oldest, json::kOmitEmpty),
                           json::Field("newest", &PreviewReport::Newest, json::kOmitEmpty),
                           json::Field("undated", &PreviewReport::Undated, json::kOmitEmpty),
                           json::Field("destFree", &PreviewReport::DestFree, json::kOmitEmpty),
                           json::Field("fits", &PreviewReport::Fits),
                           json::Field("truncated", &PreviewReport::Truncated, json::kOmitEmpty),
                           json::Field("cancelled", &PreviewReport::Cancelled, json::kOmitEmpty),
                           json::Field("duration", &PreviewReport::Duration));
  }
};

struct Progress {
  bool Active = false;
  std::string Phase;
  std::string Device;
  int Total = 0;
  int Done = 0;
  int Found = 0;
  std::string Current;
  int64_t TotalBytes = 0;
  int64_t Bytes = 0;
  int Copied = 0;
  int Skipped = 0;
  int Failed = 0;
  std::string Destination;
  std::string Elapsed;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("active", &Progress::Active),
        json::Field("phase", &Progress::Phase, json::kOmitEmpty),
        json::Field("device", &Progress::Device, json::kOmitEmpty),
        json::Field("total", &Progress::Total), json::Field("done", &Progress::Done),
        json::Field("found", &Progress::Found),
        json::Field("current", &Progress::Current, json::kOmitEmpty),
        json::Field("totalBytes", &Progress::TotalBytes), json::Field("bytes", &Progress::Bytes),
        json::Field("copied", &Progress::Copied), json::Field("skipped", &Progress::Skipped),
        json::Field("failed", &Progress::Failed),
        json::Field("destination", &Progress::Destination, json::kOmitEmpty),
        json::Field("elapsed", &Progress::Elapsed, json::kOmitEmpty));
  }
};

Result<PreviewReport> Preview(const Context& ctx, const ImportRequest& req);

struct SpaceAnswer {
  int64_t free = 0;
  bool fits = true;
};
SpaceAnswer spaceFor(const std::string& folder, int64_t needed);
// The free-space source spaceFor asks (the platform's by default); tests put a fake in.
using FreeSpaceFn = std::function<Result<int64_t>(std::string_view path)>;
void setFreeSpaceForTest(FreeSpaceFn fn);

Progress Snapshot();
// True when a running preview or import was asked to stop.
bool Cancel();

// The tracker's operations, called by Import and Preview in this order.
namespace tracker {
using EndFn = std::function<void()>;
// Claims the one run of the process; ErrImportBusy when one is active.
Result<std::pair<Context, EndFn>> begin(const Context& ctx, const std::string& device);
void scanning(const std::string& item);
void scanned(int found, int64_t bytes, const std::string& item);
void startCopying(int total, int64_t bytes, const std::string& destination);
void current(const std::string& name);
void fileDone(const std::string& outcome, int64_t bytes);
}  // namespace tracker

// What a preview and an import start with: the device resolved, the process's one run claimed
// for it (given back when this goes), the destination folder (made and held open when asked)
// and the walk's plan over the chosen folders. A link where the destination or one of the
// plan's sub-folders lies fails the start with linkRefused.
class plannedRun {
 public:
  static Result<std::unique_ptr<plannedRun>> start(const Context& ctx, const ImportRequest& req,
                                                   bool make_destination);
  ~plannedRun();
  plannedRun(const plannedRun&) = delete;
  plannedRun& operator=(const plannedRun&) = delete;

  Resolved res;
  Context ctx = Context::Background();  // the run's own, cancelled by Cancel
  std::string dest;
  std::optional<heldFolder> destFolder;  // with make_destination
  std::optional<walker> w;
  walker::Plan plan;

 private:
  plannedRun() = default;
  tracker::EndFn end_;
};

}  // namespace vl::devicesync
