// Host cleanup: frees disk space on the panel's own machine by named categories.
//
// A scan measures what each chosen category would free, a clean deletes it; both give the same
// Report. One scan or clean runs at a time per process (the routes and the schedules share the
// slot) and a progress record lets the page follow the run. Every folder is checked against the
// guard's lists before it is swept, and sweeping goes by descriptor, never following a link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::hostclean {

// The operating system this build sweeps, as reports name it.
inline constexpr std::string_view kPlatform = "linux";

// The folders of the panel's own categories; relative paths are taken against the working
// folder.
struct Dirs {
  std::string Logs = "logs";
  std::string LoadTestResults = "tests/jmeter/results";
  std::string Temp = "temp";
};
// Replaces each folder whose field is not empty. Called before requests are served.
void Configure(const Dirs& dirs);
Dirs CurrentDirs();

// One category's outcome.
struct Result {
  std::string id, label, group, description;
  bool adminOnly = false;
  int minAgeHours = 0;
  int64_t bytes = 0;
  int files = 0;
  int inUse = 0;
  int denied = 0;
  bool needsElevation = false;
  int tooNew = 0;
  int64_t tooNewBytes = 0;
  std::vector<std::string> roots;
  std::vector<std::string> sample;
  std::string skipped;
  std::vector<std::string> errors;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("id", &Result::id), Field("label", &Result::label), Field("group", &Result::group),
        Field("description", &Result::description), Field("adminOnly", &Result::adminOnly),
        Field("minAgeHours", &Result::minAgeHours), Field("bytes", &Result::bytes),
        Field("files", &Result::files), Field("inUse", &Result::inUse),
        Field("denied", &Result::denied),
        Field("needsElevation", &Result::needsElevation, kOmitEmpty),
        Field("tooNew", &Result::tooNew, kOmitEmpty),
        Field("tooNewBytes", &Result::tooNewBytes, kOmitEmpty),
        Field("roots", &Result::roots, kOmitEmpty), Field("sample", &Result::sample, kOmitEmpty),
        Field("skipped", &Result::skipped, kOmitEmpty),
        Field("errors", &Result::errors, kOmitEmpty));
  }
};

// One row of the category table.
struct Category {
  std::string ID, Label, Group, Description;
  bool AdminOnly = false;
  int MinAgeHours = 0;
  // The folders to sweep, asked when the category runs.
  std::function<std::vector<std::string>()> roots;
  // Which file names count; none means every file.
  std::function<bool(std::string_view)> match;
  // Replaces the sweep when set, given the dry-run flag.
  std::function<Result(bool)> custom;
  // A machine-wide folder: only entries the panel's own account owns are touched, and the root
  // may be a protected folder (it is never removed itself).
  bool ownEntriesOnly = false;
  // Only folders directly in the root are swept; files lying in the root itself stay.
  bool foldersOnlyAtTop = false;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("id", &Category::ID), Field("label", &Category::Label),
        Field("group", &Category::Group), Field("description", &Category::Description),
        Field("adminOnly", &Category::AdminOnly), Field("minAgeHours", &Category::MinAgeHours));
  }
};

// A whole scan or clean.
struct Report {
  std::string host;
  std::string platform = std::string(kPlatform);
  bool dryRun = false;
  int64_t totalBytes = 0;
  int totalFiles = 0;
  int totalInUse = 0;
  int totalDenied = 0;
  bool elevated = false;
  std::string elapsed;
  Time at{};
  std::vector<Result> categories;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("host", &Report::host), Field("platform", &Report::platform),
        Field("dryRun", &Report::dryRun), Field("totalBytes", &Report::totalBytes),
        Field("totalFiles", &Report::totalFiles), Field("totalInUse", &Report::totalInUse),
        Field("totalDenied", &Report::totalDenied), Field("elevated", &Report::elevated),
        Field("elapsed", &Report::elapsed), Field("at", &Report::at),
        Field("categories", &Report::categories));
  }
};

// The one process-wide progress record.
struct Progress {
  bool active = false;
  std::string op;
  int total = 0;
  int done = 0;
  std::string current;
  int64_t bytes = 0;
  int files = 0;
  int inUse = 0;
  int denied = 0;
  std::string elapsed;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("active", &Progress::active), Field("op", &Progress::op, kOmitEmpty),
        Field("total", &Progress::total), Field("done", &Progress::done),
        Field("current", &Progress::current, kOmitEmpty), Field("bytes", &Progress::bytes),
        Field("files", &Progress::files), Field("inUse", &Progress::inUse),
        Field("denied", &Progress::denied), Field("elapsed", &Progress::elapsed, kOmitEmpty));
  }
};

inline constexpr std::string_view kAlreadyRunning =
    "a disk scan or cleanup is already running on this host";

// The categories of this platform in table order, descriptions built from the current folders.
std::vector<Category> List();
// The same for the given platform ("linux", "windows"): a Windows host adds its own system
// folders, the Recycle Bin and its caches.
std::vector<Category> ListFor(std::string_view platform);
vl::Result<Report> Scan(const std::vector<std::string>& ids, bool admin);
vl::Result<Report> Clean(const std::vector<std::string>& ids, bool admin);
Progress Snapshot();

// The Recycle Bin's functions; on this platform the layer reports it absent.
struct RecycleBin {
  // Whether the platform has one at all.
  std::function<bool()> present;
  // A non-zero status on failure.
  std::function<uint32_t(int64_t* bytes, int64_t* items)> query;
  std::function<uint32_t()> empty;
};
const RecycleBin& PlatformRecycleBin();
Result sweepRecycleBin(bool dry, const RecycleBin& bin);

// Whether a file name is a rotated log copy (audit.log.3).
bool rotatedLogMatch(std::string_view name);

// The run engine behind Scan and Clean, open for tests: categories run in the order given.
vl::Result<Report> runCategories(const std::vector<Category>& table,
                                 const std::vector<std::string>& ids, bool admin, bool dry);

// Test seam: called while a category is being worked on, after its progress label is set.
extern std::function<void(const std::string& id)> testHookInCategory;

}  // namespace vl::hostclean
