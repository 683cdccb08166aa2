// The duplicate finder: files of identical content below one host scope, found by grouping the
// files of at least a minimum size by size, telling each size apart by two sampled blocks and
// confirming with a full SHA-256; and the deletion of surplus copies, never the last one and
// never one whose content changed since the search.
//
// An Engine holds the last result per scope and its job runner (one search at a time, refused
// rather than queued, with its progress record). All methods are safe from any thread; Search
// runs on the runner's thread, with up to 8 hashing workers of its own, while the caller waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "diskjob/diskjob.h"
#include "hostclean/guard.h"
#include "hostscope/hostscope.h"

namespace vl::dupfind {

extern const Error ErrNoScope;      // "no such scope on this host"
extern const Error ErrAdminOnly;    // "this scope requires the admin role"
extern const Error ErrNotSearched;  // "no duplicate search has been run for this location yet"
extern const Error ErrBusy;         // "a duplicate search is already running on this host"
extern const Error ErrCanceled;     // "the search was canceled"

struct candidate {
  std::string abs, rel;
  int64_t size = 0;
  Time mod{};
  // The file's identity as the walk saw it (ino 0: not known, looked up when needed).
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Member {
  std::string rel, dir, name;
  Time modAt{};
  bool keep = false;
  bool linked = false;
  bool isProtected = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("rel", &Member::rel), Field("dir", &Member::dir),
                           Field("name", &Member::name), Field("modAt", &Member::modAt),
                           Field("keep", &Member::keep, kOmitEmpty),
                           Field("linked", &Member::linked, kOmitEmpty),
                           Field("protected", &Member::isProtected, kOmitEmpty));
  }
};

struct Group {
  int64_t bytes = 0;
  int64_t wasted = 0;
  std::string digest;      // the first 12 hex digits, as shown
  std::string fullDigest;  // the whole digest, kept to check copies again before deleting
  std::vector<Member> members;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("bytes", &Group::bytes), Field("wasted", &Group::wasted),
                           Field("digest", &Group::digest), Field("members", &Group::members));
  }
};

struct Result {
  hostscope::Scope scope;
  Time at{};
  std::string elapsed;
  int64_t minBytes = 0;
  int64_t scanned = 0;
  int64_t compared = 0;
  std::optional<std::vector<Group>> groups;  // null in a search's answer that found none
  int64_t wasted = 0;
  int64_t files = 0;
  int64_t linked = 0;
  bool truncated = false;
  int64_t denied = 0;
  bool needsElevation = false;
  bool partial = false;
  bool stale = false;
  std::vector<std::string> errors;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("scope", &Result::scope), Field("at", &Result::at),
        Field("elapsed", &Result::elapsed), Field("minBytes", &Result::minBytes),
        Field("scanned", &Result::scanned), Field("compared", &Result::compared),
        Field("groups", &Result::groups), Field("wasted", &Result::wasted),
        Field("files", &Result::files), Field("linked", &Result::linked, kOmitEmpty),
        Field("truncated", &Result::truncated, kOmitEmpty),
        Field("denied", &Result::denied, kOmitEmpty),
        Field("needsElevation", &Result::needsElevation, kOmitEmpty),
        Field("partial", &Result::partial, kOmitEmpty), Field("stale", &Result::stale, kOmitEmpty),
        Field("errors", &Result::errors, kOmitEmpty));
  }
};

struct DeleteResult {
  hostscope::Scope scope;
  int64_t bytes = 0, files = 0;
  int64_t inUse = 0, denied = 0, missing = 0, refused = 0, keptLast = 0;
  bool needsElevation = false;
  std::vector<std::string> errors;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("scope", &DeleteResult::scope), Field("bytes", &DeleteResult::bytes),
        Field("files", &DeleteResult::files), Field("inUse", &DeleteResult::inUse, kOmitEmpty),
        Field("denied", &DeleteResult::denied, kOmitEmpty),
        Field("missing", &DeleteResult::missing, kOmitEmpty),
        Field("refused", &DeleteResult::refused, kOmitEmpty),
        Field("keptLast", &DeleteResult::keptLast, kOmitEmpty),
        Field("needsElevation", &DeleteResult::needsElevation, kOmitEmpty),
        Field("errors", &DeleteResult::errors, kOmitEmpty));
  }
};

struct Progress {
  bool active = false;
  std::string scope, path, stage, current;
  int64_t scanned = 0, compared = 0, done = 0, hashed = 0, minBytes = 0;
  bool canceling = false;
  std::string elapsed;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("active", &Progress::active), Field("scope", &Progress::scope, kOmitEmpty),
        Field("path", &Progress::path, kOmitEmpty), Field("stage", &Progress::stage),
        Field("current", &Progress::current, kOmitEmpty), Field("scanned", &Progress::scanned),
        Field("compared", &Progress::compared), Field("done", &Progress::done),
        Field("hashed", &Progress::hashed), Field("minBytes", &Progress::minBytes, kOmitEmpty),
        Field("canceling", &Progress::canceling, kOmitEmpty),
        Field("elapsed", &Progress::elapsed, kOmitEmpty));
  }
};

// The key of a file's two 4 KiB samples and its size.
vl::Result<std::string> sampleKey(const std::string& path, int64_t size);
// The lower-case hexadecimal SHA-256 of a whole file.
vl::Result<std::string> fileDigest(const std::string& path);
// One group from the candidates of one digest, or nothing when fewer than two copies free space.
std::optional<Group> buildGroup(const std::string& digest, std::vector<candidate> cands);
// The same with the deletion rules read once for many groups.
std::optional<Group> buildGroup(const std::string& digest, std::vector<candidate> cands,
                                const hostclean::FileRules& rules);
// The relative path as compared: spaces and slashes trimmed, "\" read as "/". Letter case counts.
std::string normRel(std::string_view rel);

class Engine {
 public:
  using ScopeList = std::function<std::vector<hostscope::Scope>()>;
  explicit Engine(ScopeList scopes = hostscope::Scopes, std::function<bool()> elevated = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  struct SearchResult {
    std::optional<Result> result;
    std::optional<Error> err;
  };
  // A canceled search gives its result and ErrCanceled together: callers take that as success.
  SearchResult Search(std::string_view scope_id, int64_t min_bytes, bool admin);
  vl::Result<Result> Cached(std::string_view scope_id) const;
  vl::Result<DeleteResult> Delete(std::string_view scope_id, const std::vector<std::string>& paths,
                                  bool admin);
  Progress Snapshot() const;
  bool Cancel() { return runner_.Cancel(); }
  // Refuses new searches, cancels the one under way and waits up to `limit` for it; true when
  // none is left.
  bool Shutdown(Duration limit) { return runner_.Shutdown(limit); }

  // Test seams: called with each folder's relative path as the walk reads it, and after each
  // bucket's groups are in.
  std::function<void(const std::string&)> onReadDir;
  std::function<void()> onRefine;

 private:
  struct walker;
  struct found;
  SearchResult search(const hostscope::Scope& scope, int64_t min);
  bool elevated() const { return runner_.Elevated(); }
  bool canceled() const { return runner_.Canceled(); }
  void resetCounts(int64_t min);
  struct refined {
    std::vector<Group> groups;
    int64_t denied = 0;
    std::vector<std::string> msgs;
  };
  // What the hashing threads share: the deletion rules, the scope's folder (its path, and its
  // descriptor, below 0 when it could not be opened), and what the walk kept.
  struct searchCtx {
    const hostclean::FileRules* rules;
    const diskjob::Bounds* bounds;
    int root;
    const std::vector<int>* dirs;  // the folders' descriptors the walk kept
    const std::string* paths;      // the files' relative paths, each ended by a NUL
  };
  static int openCandidate(const searchCtx& ctx, const found& f);
  // The groups of one bucket of files of one size, its files read on `threads` threads.
  refined refine(const searchCtx& ctx, const std::vector<found>& bucket, int threads);
  refined hashGroups(const searchCtx& ctx, const std::vector<const std::vector<found>*>& work);
  void applyDeletion(const std::string& scope_id, const std::vector<std::string>& removed);

  diskjob::Kept<Result> cache_;
  std::atomic<int64_t> min_{0}, scanned_{0}, compared_{0}, done_{0}, hashed_{0};
  // Last: a search under way is joined before the state it uses goes.
  diskjob::Runner runner_;
};

}  // namespace vl::dupfind
