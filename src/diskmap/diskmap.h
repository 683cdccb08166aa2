// The disk usage map: one walk of a host scope into a size tree capped in depth and breadth plus
// the largest files, kept per scope so that the browser can open the tree folder by folder and
// filter the largest files without a second walk; and the deletion of chosen files and folders,
// which updates the kept tree in place.
//
// An Engine holds the process's cached scans and its job runner (one analysis or deletion at a
// time, refused rather than queued, with its progress record). All methods are safe to call from
// any number of threads; Analyze and Delete run on the runner's thread while the caller waits (an
// analysis reads folders on up to 8 threads of its own).
// Nothing here speaks HTTP.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "diskjob/diskjob.h"
#include "diskmap/sizetree.h"
#include "hostscope/hostscope.h"

namespace vl::diskmap {

// The engine's refusals, recognised by identity.
extern const Error ErrNoScope;      // "no such scope on this host"
extern const Error ErrAdminOnly;    // "this scope requires the admin role"
extern const Error ErrNotAnalyzed;  // "this scope has not been analyzed yet"
extern const Error ErrBusy;         // "another disk analysis or deletion is already running ..."
extern const Error ErrCanceled;     // "the analysis was canceled"
// Wraps a hostscope::PathError so that callers can tell a refused path from other failures.
extern const Error ErrPath;

struct Class {
  std::string id, label, hint;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &Class::id), Field("label", &Class::label),
                           Field("hint", &Class::hint));
  }
};

// The eight classes in their fixed order ("all" first).
std::vector<Class> Classes();
// The class id of a file name: its extension, or after a numbered part (.1, .001) the one before.
std::string classOfName(std::string_view name);

// One node of the size tree as a plain value: a tree made by hand, or a copy of part of a kept
// one (the kept tree itself is a sizeTree).
struct entry {
  std::string name;
  bool dir = false;
  int64_t bytes = 0;
  int64_t files = 0;
  Time mod{};
  std::vector<entry> kids;  // largest first, at most 100
  int64_t more = 0;         // children folded into the remainder
  int64_t moreBytes = 0;
  bool capped = false;
};

// Keeps the 100 largest children (name order among equal sizes) and folds the rest.
void retain(entry& e, std::vector<entry> kids);

struct fileHit {
  std::string rel, name;
  int64_t bytes = 0;
  Time mod{};
};

// The largest files seen: a bounded list that replaces its smallest item once full.
struct topHeap {
  size_t limit = 200;
  std::vector<fileHit> items;
  int64_t min = 0;
  void push(fileHit h);
  std::vector<fileHit> sorted() const;
};

struct Scan {
  hostscope::Scope scope;
  Time at{};
  std::string elapsed;
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t dirs = 0;
  int64_t denied = 0;
  bool needsElevation = false;
  int64_t skipped = 0;
  bool depthCapped = false;
  bool partial = false;
  bool stale = false;
  std::vector<std::string> errors;
  // Shared between the cached scan and its copies; changed only under the cache's lock.
  std::shared_ptr<sizeTree> tree;
  std::shared_ptr<std::vector<fileHit>> top;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("scope", &Scan::scope), Field("at", &Scan::at), Field("elapsed", &Scan::elapsed),
        Field("bytes", &Scan::bytes), Field("files", &Scan::files), Field("dirs", &Scan::dirs),
        Field("denied", &Scan::denied), Field("needsElevation", &Scan::needsElevation, kOmitEmpty),
        Field("skipped", &Scan::skipped), Field("depthCapped", &Scan::depthCapped, kOmitEmpty),
        Field("partial", &Scan::partial, kOmitEmpty), Field("stale", &Scan::stale, kOmitEmpty),
        Field("errors", &Scan::errors, kOmitEmpty));
  }
};

struct Node {
  std::string name, rel;
  bool dir = false;
  int64_t bytes = 0;
  int64_t files = 0;
  Time modAt{};
  std::string cls;
  bool capped = false;
  bool remainder = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &Node::name), Field("rel", &Node::rel),
                           Field("dir", &Node::dir), Field("bytes", &Node::bytes),
                           Field("files", &Node::files, kOmitEmpty), Field("modAt", &Node::modAt),
                           Field("class", &Node::cls, kOmitEmpty),
                           Field("capped", &Node::capped, kOmitEmpty),
                           Field("remainder", &Node::remainder, kOmitEmpty));
  }
};

struct Listing {
  hostscope::Scope scope;
  std::string rel;
  int64_t bytes = 0;
  int64_t files = 0;
  std::optional<std::vector<Node>> children;  // null when nothing is kept and nothing folded
  bool capped = false;
  bool stale = false;
  bool partial = false;
  Time at{};
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("scope", &Listing::scope), Field("rel", &Listing::rel),
        Field("bytes", &Listing::bytes), Field("files", &Listing::files),
        Field("children", &Listing::children), Field("capped", &Listing::capped, kOmitEmpty),
        Field("stale", &Listing::stale, kOmitEmpty),
        Field("partial", &Listing::partial, kOmitEmpty), Field("at", &Listing::at));
  }
};

struct LargestResult {
  hostscope::Scope scope;
  Time at{};
  std::string cls;
  int64_t minBytes = 0;
  std::vector<Node> files;
  int64_t bytes = 0;
  bool truncated = false;
  bool stale = false;
  bool partial = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("scope", &LargestResult::scope), Field("at", &LargestResult::at),
                           Field("class", &LargestResult::cls, kOmitEmpty),
                           Field("minBytes", &LargestResult::minBytes),
                           Field("files", &LargestResult::files),
                           Field("bytes", &LargestResult::bytes),
                           Field("truncated", &LargestResult::truncated, kOmitEmpty),
                           Field("stale", &LargestResult::stale, kOmitEmpty),
                           Field("partial", &LargestResult::partial, kOmitEmpty));
  }
};

struct Progress {
  bool active = false;
  std::string op, scope, path, current;
  int64_t dirs = 0, files = 0, bytes = 0;
  bool canceling = false;
  std::string elapsed;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("active", &Progress::active), Field("op", &Progress::op, kOmitEmpty),
        Field("scope", &Progress::scope, kOmitEmpty), Field("path", &Progress::path, kOmitEmpty),
        Field("current", &Progress::current, kOmitEmpty), Field("dirs", &Progress::dirs),
        Field("files", &Progress::files), Field("bytes", &Progress::bytes),
        Field("canceling", &Progress::canceling, kOmitEmpty),
        Field("elapsed", &Progress::elapsed, kOmitEmpty));
  }
};

// The four counts are always written, also when 0: a reader tells "none" from "not known".
struct DeleteResult {
  hostscope::Scope scope;
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t dirs = 0;
  int64_t inUse = 0, denied = 0, missing = 0, refused = 0;
  std::vector<std::string> errors;
  bool needsElevation = false;
  bool canceled = false;
  std::optional<int64_t> scanBytes, scanFiles;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("scope", &DeleteResult::scope), Field("bytes", &DeleteResult::bytes),
        Field("files", &DeleteResult::files), Field("dirs", &DeleteResult::dirs),
        Field("inUse", &DeleteResult::inUse), Field("denied", &DeleteResult::denied),
        Field("missing", &DeleteResult::missing), Field("refused", &DeleteResult::refused),
        Field("errors", &DeleteResult::errors, kOmitEmpty),
        Field("needsElevation", &DeleteResult::needsElevation, kOmitEmpty),
        Field("canceled", &DeleteResult::canceled, kOmitEmpty),
        Field("scanBytes", &DeleteResult::scanBytes, kOmitEmpty),
        Field("scanFiles", &DeleteResult::scanFiles, kOmitEmpty));
  }
};

// One removal to apply to a cached tree.
struct deletedNode {
  std::string rel;
  int64_t size = 0;
  int64_t files = 0;
  bool drop = false;
};
// Applies one removal to a scan's tree and largest list (the caller holds the cache's lock).
void prune(Scan& s, const deletedNode& d);

// The error for a scope root that could not be read.
std::string rootErr(const std::string& path, int64_t denied, const std::vector<std::string>& msgs,
                    bool elevated);

class Engine {
 public:
  using ScopeList = std::function<std::vector<hostscope::Scope>()>;
  // `scopes` gives the host's scopes (hostscope::Scopes by default); `elevated` whether the
  // process runs elevated.
  explicit Engine(ScopeList scopes = hostscope::Scopes, std::function<bool()> elevated = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::vector<hostscope::Scope> Scopes() const { return runner_.Scopes(); }
  bool Elevated() const { return runner_.Elevated(); }

  // A canceled walk gives the scan and ErrCanceled together: callers take that as success.
  struct AnalyzeResult {
    std::optional<Scan> scan;
    std::optional<Error> err;
  };
  AnalyzeResult Analyze(std::string_view scope_id, bool admin);
  Result<Scan> Cached(std::string_view scope_id) const;
  Result<Listing> Tree(std::string_view scope_id, std::string_view rel, bool admin) const;
  Result<LargestResult> Largest(std::string_view scope_id, std::string_view cls, int64_t min_bytes,
                                bool admin) const;
  Result<DeleteResult> Delete(std::string_view scope_id, const std::vector<std::string>& paths,
                              bool admin);
  Progress Snapshot() const;
  bool Cancel() { return runner_.Cancel(); }
  // Refuses new jobs, cancels the one under way and waits up to `limit` for it; true when none
  // is left.
  bool Shutdown(Duration limit) { return runner_.Shutdown(limit); }

  // Test seam: called with each folder's relative path as the walk lists it, on the walk's
  // threads.
  std::function<void(const std::string&)> onListDir;
  // Test seam: the walk's threads (0: one per core, at most 8).
  int walkThreads = 0;

 private:
  struct walker;
  AnalyzeResult analyze(const hostscope::Scope& scope);
  DeleteResult remove(const hostscope::Scope& scope, const std::vector<std::string>& paths);
  void resetCounts();
  void progressDir(const std::string& rel);
  void progressFile(int64_t size);
  void progressFiles(int64_t n, int64_t bytes);
  bool canceled() const { return runner_.Canceled(); }
  // Updates the cached scan; the root's new totals, or nothing without a cached tree.
  std::optional<std::pair<int64_t, int64_t>> applyDeletion(const std::string& scope_id,
                                                           const std::vector<deletedNode>& ds);

  diskjob::Kept<Scan> cache_;
  std::atomic<int64_t> dirs_{0}, files_{0}, bytes_{0};
  // Last: a job under way is joined before the state it uses goes.
  diskjob::Runner runner_;
};

}  // namespace vl::diskmap
