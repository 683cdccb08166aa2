#include "dupfind/dupfind.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/duration.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "hostclean/guard.h"

namespace vl::dupfind {

const Error ErrNoScope = Error::Sentinel("no such scope on this host");
const Error ErrAdminOnly = Error::Sentinel("this scope requires the admin role");
const Error ErrNotSearched =
    Error::Sentinel("no duplicate search has been run for this location yet");
const Error ErrBusy = Error::Sentinel("a duplicate search is already running on this host");
const Error ErrCanceled = Error::Sentinel("the search was canceled");

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxGroups = 300;
constexpr size_t kMaxMembers = 50;
constexpr size_t kMaxMessages = 8;
constexpr int64_t kSample = 4096;
constexpr int64_t kWholeBelow = 8192;
// From this many files of one size, a bucket's files are read by all the workers at once; for
// files read whole in one call, only from many more, where the work outweighs starting threads.
constexpr size_t kSharedBucket = 64;
constexpr size_t kSharedSmallBucket = 1024;
constexpr int64_t kDefaultMin = 1 << 20;
constexpr size_t kReadBlock = 1 << 20;

constexpr std::string_view kNotOffered = "not offered as a duplicate by the last search: ";
constexpr std::string_view kSharesStorage =
    "shares storage with another copy, so removing it frees nothing: ";
constexpr std::string_view kChanged = "changed since the last search: ";

// SHA-256 fetched from the provider once: an implicit fetch on every digest takes a lock that
// the hashing threads would queue for.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A SHA-256 fed piece by piece.
class Sha {
 public:
  Sha() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(ctx_); }
  Sha(const Sha&) = delete;
  Sha& operator=(const Sha&) = delete;
  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A descriptor closed on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int openRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// Reads up to n bytes at off; the count read, short only at the end of the file. `pathOf` gives
// the file's path for a message, made only when one is needed.
template <class PathOf>
vl::Result<size_t> preadFull(int fd, char* buf, size_t n, off_t off, const PathOf& pathOf) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + pathOf(), errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// How many folder descriptors a search may keep open: a quarter of the descriptor limit, at
// most 16384, and none under a low limit (the files are then opened by their paths).
size_t keptDirBudget() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 16384;
  if (rl.rlim_cur < 4096) return 0;
  return std::min<size_t>(rl.rlim_cur / 4, 16384);
}

// The error rule of hashing: denials counted, vanished files ignored, other messages kept.
void noteFailure(const Error& e, int64_t& denied, std::vector<std::string>& msgs) {
  if (hostclean::DeniedErr(e)) {
    ++denied;
  } else if (e.code().value() == ENOENT) {
    return;
  } else if (msgs.size() < kMaxMessages) {
    msgs.push_back(e.message());
  }
}

// Marks `keep` on the first member that is neither linked nor protected, else on the first
// member that is not linked.
void markKeep(std::vector<Member>& ms) {
  for (Member& m : ms) {
    if (!m.linked && !m.isProtected) {
      m.keep = true;
      return;
    }
  }
  for (Member& m : ms) {
    if (!m.linked) {
      m.keep = true;
      return;
    }
  }
}

int64_t unlinkedCount(const std::vector<Member>& ms) {
  int64_t n = 0;
  for (const Member& m : ms) n += m.linked ? 0 : 1;
  return n;
}

void totals(Result& r) {
  r.wasted = 0;
  r.files = 0;
  r.linked = 0;
  if (!r.groups) return;
  for (const Group& g : *r.groups) {
    r.wasted += g.wasted;
    for (const Member& m : g.members) {
      if (m.linked) {
        ++r.linked;
      } else if (!m.keep) {
        ++r.files;
      }
    }
  }
}

}  // namespace

std::string normRel(std::string_view rel) {
  return std::string(Trim(ReplaceAll(TrimSpace(rel), "\\", "/"), "/"));
}

namespace {

template <class PathOf>
vl::Result<std::string> sampleKeyOf(int fd, int64_t size, const PathOf& pathOf) {
  if (fd < 0) return Fail(Error::FromErrno("open " + pathOf(), errno));
  Fd f{fd};
  char head[kSample];
  char tail[kSample] = {};
  auto got = preadFull(f.fd, head, kSample, 0, pathOf);
  if (!got) return Fail(got.error());
  if (*got < static_cast<size_t>(kSample)) {
    return Fail(Error("read " + pathOf() + ": shorter than its listed size"));
  }
  auto got2 = preadFull(f.fd, tail, kSample, static_cast<off_t>(size - kSample), pathOf);
  if (!got2) return Fail(got2.error());
  Sha sha;
  sha.add(head, kSample);
  sha.add(tail, kSample);
  unsigned char le[8];
  for (int i = 0; i < 8; ++i)
    le[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
  sha.add(le, 8);
  return sha.hex();
}

template <class PathOf>
vl::Result<std::string> digestOf(int fd, const PathOf& pathOf) {
  if (fd < 0) return Fail(Error::FromErrno("open " + pathOf(), errno));
  Fd f{fd};
  // One block per hashing thread, kept for its next files; the hint matters only for files
  // longer than one read.
  thread_local std::unique_ptr<char[]> buf(new char[kReadBlock]);
  Sha sha;
  off_t off = 0;
  for (;;) {
    if (off == static_cast<off_t>(kReadBlock)) ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ssize_t r = ::pread(f.fd, buf.get(), kReadBlock, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + pathOf(), errno));
    }
    if (r == 0) break;
    sha.add(buf.get(), static_cast<size_t>(r));
    off += r;
  }
  return sha.hex();
}

}  // namespace

vl::Result<std::string> sampleKey(const std::string& path, int64_t size) {
  return sampleKeyOf(openRead(path), size, [&] { return path; });
}

vl::Result<std::string> fileDigest(const std::string& path) {
  return digestOf(openRead(path), [&] { return path; });
}

std::optional<Group> buildGroup(const std::string& digest, std::vector<candidate> cands) {
  return buildGroup(digest, std::move(cands), hostclean::FileRules());
}

std::optional<Group> buildGroup(const std::string& digest, std::vector<candidate> cands,
                                const hostclean::FileRules& rules) {
  std::sort(cands.begin(), cands.end(), [](const candidate& a, const candidate& b) {
    if (a.mod != b.mod) return a.mod < b.mod;
    return a.rel < b.rel;
  });
  struct ident {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<ident> ids(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) {
    if (cands[i].ino != 0) {
      ids[i] = {true, cands[i].dev, cands[i].ino};
      continue;
    }
    struct stat st;
    if (::stat(cands[i].abs.c_str(), &st) == 0) ids[i] = {true, st.st_dev, st.st_ino};
  }
  std::vector<bool> linked(cands.size(), false);
  for (size_t i = 0; i < cands.size(); ++i) {
    if (!ids[i].ok || linked[i]) continue;
    for (size_t j = i + 1; j < cands.size(); ++j) {
      if (ids[j].ok && ids[j].dev == ids[i].dev && ids[j].ino == ids[i].ino) linked[j] = true;
    }
  }
  Group g;
  for (size_t i = 0; i < cands.size() && g.members.size() < kMaxMembers; ++i) {
    Member m;
    m.rel = cands[i].rel;
    size_t slash = m.rel.rfind('/');
    m.dir = slash == std::string::npos ? "" : m.rel.substr(0, slash);
    m.name = slash == std::string::npos ? m.rel : m.rel.substr(slash + 1);
    m.modAt = cands[i].mod;
    m.linked = linked[i];
    auto refusal = rules.Deletable(cands[i].abs);
    m.isProtected = refusal && !refusal->NotExist;
    g.members.push_back(std::move(m));
  }
  int64_t count = unlinkedCount(g.members);
  if (count < 2) return std::nullopt;
  markKeep(g.members);
  g.bytes = cands.front().size;
  g.wasted = (count - 1) * g.bytes;
  g.fullDigest = digest;
  g.digest = digest.substr(0, 12);
  return g;
}

// ---- the walk ----

// A file the walk found at or above the minimum, kept small: its relative path lies in the walk's
// one buffer of paths, so that a search of many files allocates nothing per file.
struct Engine::found {
  size_t relAt = 0;     // where its relative path starts in the buffer
  uint32_t relLen = 0;  // the path's length
  uint32_t nameAt = 0;  // where its name starts in the path
  int32_t dir = -1;     // its folder's kept descriptor (an index; -1: none kept)
  int64_t size = 0;
  Time mod{};
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

std::string relOf(const std::string& paths, size_t at, uint32_t len) {
  return std::string(paths.data() + at, len);
}

}  // namespace

struct Engine::walker {
  Engine& eng;
  hostscope::Scope scope;
  int64_t min = 0;
  diskjob::Bounds bounds;
  int64_t scanned = 0, denied = 0;
  std::vector<std::string> msgs;
  std::unordered_map<int64_t, std::vector<found>> bySize;
  std::string paths;  // the relative paths of the files in bySize, each ended by a NUL
  // Descriptors of the folders read, kept (up to maxDirs) so that the hashing opens each file
  // by its name in its folder instead of walking its whole path again.
  std::vector<int> dirFds;
  size_t maxDirs = 0;
  diskjob::NamePool names;  // one list per depth, reused from folder to folder

  std::string absOf(const std::string& rel) const { return bounds.AbsOf(rel); }

  void readFailed(const std::string& rel, int err) {
    Error e = Error::FromErrno("open " + absOf(rel), err);
    if (hostclean::DeniedErr(e)) {
      ++denied;
    } else if (err != ENOENT && msgs.size() < kMaxMessages) {
      msgs.push_back(e.message());
    }
  }

  // Walks the folder open as `fd` (owned; below 0 when opening failed with `err`).
  void walkInto(int fd, int err, const std::string& rel, int depth) {
    if (depth > kMaxDepth || eng.canceled()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      int e = fd < 0 ? err : errno;
      if (fd >= 0) ::close(fd);
      readFailed(rel, e);
      return;
    }
    diskjob::NameList& list = names.at(static_cast<size_t>(depth));
    if (!list.Read(d)) {
      int e = errno;
      ::closedir(d);
      readFailed(rel, e);
      return;
    }
    eng.runner_.SetCurrent(rel);
    if (eng.onReadDir) eng.onReadDir(rel);
    int dfd = ::dirfd(d);
    int32_t kept = -1;
    if (dirFds.size() < maxDirs) {
      int k = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
      if (k >= 0) {
        kept = static_cast<int32_t>(dirFds.size());
        dirFds.push_back(k);
      }
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (eng.canceled()) break;
      const char* cname = list.c_str(i);
      struct stat st;
      if (::fstatat(dfd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string_view n = list[i];
      if (S_ISDIR(st.st_mode)) {
        std::string crel = rel.empty() ? std::string(n) : rel + "/" + std::string(n);
        if (!bounds.Enters(st, crel, std::string(n))) continue;
        if (depth + 1 > kMaxDepth) continue;
        int cfd = diskjob::OpenDirAt(dfd, cname);
        walkInto(cfd, errno, crel, depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        ++scanned;
        eng.scanned_.fetch_add(1);
        if (st.st_size >= min) {
          found f;
          f.relAt = paths.size();
          paths.append(rel);
          if (!rel.empty()) paths.push_back('/');
          f.nameAt = static_cast<uint32_t>(paths.size() - f.relAt);
          paths.append(n);
          f.relLen = static_cast<uint32_t>(paths.size() - f.relAt);
          paths.push_back('\0');
          f.dir = kept;
          f.size = st.st_size;
          f.mod = diskjob::ModTime(st);
          f.dev = st.st_dev;
          f.ino = st.st_ino;
          bySize[st.st_size].push_back(f);
        }
      }
    }
    ::closedir(d);
  }
};

// ---- the engine ----

Engine::Engine(ScopeList scopes, std::function<bool()> elevated)
    : runner_(std::move(scopes), std::move(elevated), {ErrNoScope, ErrBusy}) {}

void Engine::resetCounts(int64_t min) {
  min_ = min;
  scanned_ = 0;
  compared_ = 0;
  done_ = 0;
  hashed_ = 0;
}

Progress Engine::Snapshot() const {
  diskjob::Status st = runner_.Snapshot();
  Progress p;
  if (!st.active) return p;
  p.active = true;
  p.scope = std::move(st.scope);
  p.path = std::move(st.path);
  p.stage = std::move(st.stage);
  p.current = std::move(st.current);
  p.scanned = scanned_.load();
  p.compared = compared_.load();
  p.done = done_.load();
  p.hashed = hashed_.load();
  p.minBytes = min_.load();
  p.canceling = st.canceling;
  p.elapsed = std::move(st.elapsed);
  return p;
}

int Engine::openCandidate(const searchCtx& ctx, const found& f) {
  // By name in its folder, or relative to the scope's folder: the kernel walks no more of the
  // path than it must.
  const char* rel = ctx.paths->data() + f.relAt;
  if (f.dir >= 0 && ctx.dirs && static_cast<size_t>(f.dir) < ctx.dirs->size())
    return ::openat((*ctx.dirs)[static_cast<size_t>(f.dir)], rel + f.nameAt,
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (ctx.root >= 0 && f.relLen > 0)
    return ::openat(ctx.root, rel, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return openRead(ctx.bounds->AbsOf(relOf(*ctx.paths, f.relAt, f.relLen)));
}

namespace {

// Calls fn(0) .. fn(n - 1) on `threads` threads (the caller's among them), each taking the next
// index as it comes free; returns once all calls have.
template <class F>
void eachAtOnce(size_t n, int threads, const F& fn) {
  if (threads <= 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  };
  std::vector<std::jthread> others;
  for (int t = 1; t < std::min<int>(threads, static_cast<int>(n)); ++t) others.emplace_back(take);
  take();
}

}  // namespace

Engine::refined Engine::refine(const searchCtx& ctx, const std::vector<found>& bucket,
                               int threads) {
  refined out;
  int64_t size = bucket.front().size;
  auto pathOf = [&ctx](const found& f) {
    return [&ctx, &f] { return ctx.bounds->AbsOf(relOf(*ctx.paths, f.relAt, f.relLen)); };
  };
  // Each file's key and digest sit at its place in the bucket, so that the groups, their members
  // and the messages come out in the bucket's order however many threads read the files.
  using read = std::optional<vl::Result<std::string>>;  // empty: not read (canceled)
  std::map<std::string, std::vector<size_t>> byKey;
  if (size <= kWholeBelow) {
    auto& all = byKey[""];
    all.reserve(bucket.size());
    for (size_t i = 0; i < bucket.size(); ++i) all.push_back(i);
  } else {
    std::vector<read> keys(bucket.size());
    eachAtOnce(bucket.size(), threads, [&](size_t i) {
      if (canceled()) return;
      keys[i] = sampleKeyOf(openCandidate(ctx, bucket[i]), size, pathOf(bucket[i]));
      if (*keys[i]) done_.fetch_add(1);
    });
    if (canceled()) return {};
    for (size_t i = 0; i < bucket.size(); ++i) {
      if (!*keys[i]) {
        noteFailure(keys[i]->error(), out.denied, out.msgs);
        continue;
      }
      byKey[**keys[i]].push_back(i);
    }
  }
  std::vector<size_t> todo;
  for (const auto& [key, at] : byKey) {
    if (at.size() >= 2) todo.insert(todo.end(), at.begin(), at.end());
  }
  std::vector<read> digests(bucket.size());
  eachAtOnce(todo.size(), threads, [&](size_t t) {
    if (canceled()) return;
    const found& f = bucket[todo[t]];
    digests[todo[t]] = digestOf(openCandidate(ctx, f), pathOf(f));
    if (*digests[todo[t]]) {
      done_.fetch_add(1);
      hashed_.fetch_add(f.size);
    }
  });
  for (const auto& [key, at] : byKey) {
    if (at.size() < 2) continue;
    std::map<std::string, std::vector<const found*>> byDigest;
    for (size_t i : at) {
      if (!digests[i]) return out;  // canceled before it was read
      if (!*digests[i]) {
        noteFailure(digests[i]->error(), out.denied, out.msgs);
        continue;
      }
      byDigest[**digests[i]].push_back(&bucket[i]);
    }
    for (auto& [digest, same] : byDigest) {
      if (same.size() < 2) continue;
      std::vector<candidate> copies;
      copies.reserve(same.size());
      for (const found* f : same) {
        std::string rel = relOf(*ctx.paths, f->relAt, f->relLen);
        std::string abs = ctx.bounds->AbsOf(rel);
        copies.push_back({std::move(abs), std::move(rel), f->size, f->mod, f->dev, f->ino});
      }
      if (auto g = buildGroup(digest, std::move(copies), *ctx.rules))
        out.groups.push_back(std::move(*g));
    }
  }
  return out;
}

Engine::refined Engine::hashGroups(const searchCtx& ctx,
                                   const std::vector<const std::vector<found>*>& work) {
  refined all;
  if (work.empty()) return all;
  std::mutex mu;
  auto merge = [&](refined r) {
    std::lock_guard l(mu);
    for (Group& g : r.groups) all.groups.push_back(std::move(g));
    all.denied += r.denied;
    for (std::string& m : r.msgs) {
      if (all.msgs.size() < kMaxMessages) all.msgs.push_back(std::move(m));
    }
    if (onRefine) onRefine();
  };
  const int threads = diskjob::WorkerCount();
  // A bucket of many files of one size is read by all the workers together, file by file: handed
  // to one of them it would leave the others idle while that one reads the whole bucket.
  std::vector<const std::vector<found>*> small;
  for (const std::vector<found>* bucket : work) {
    size_t from = bucket->front().size > kWholeBelow ? kSharedBucket : kSharedSmallBucket;
    if (bucket->size() < from || threads == 1) {
      small.push_back(bucket);
    } else if (!canceled()) {
      merge(refine(ctx, *bucket, threads));
    }
  }
  // The workers take the other buckets in list order, each the next one as it comes free,
  // through one shared position: no bucket waits in a queue for a busy worker, passing one on
  // wakes no thread, and none is taken once the search is canceled.
  eachAtOnce(small.size(), threads, [&](size_t at) {
    if (canceled()) return;
    merge(refine(ctx, *small[at], 1));
  });
  return all;
}

Engine::SearchResult Engine::Search(std::string_view scope_id, int64_t min_bytes, bool admin) {
  SearchResult out;
  auto scope = runner_.Lookup(scope_id);
  if (!scope) {
    out.err = scope.error();
    return out;
  }
  if (scope->adminOnly && !admin) {
    out.err = ErrAdminOnly;
    return out;
  }
  int64_t min = min_bytes < 1 ? kDefaultMin : min_bytes;
  auto ran = runner_.Run(*scope, "walk", [&] { return search(*scope, min); });
  if (!ran) {
    out.err = ran.error();
    return out;
  }
  return std::move(*ran);
}

Engine::SearchResult Engine::search(const hostscope::Scope& scope, int64_t min) {
  SearchResult out;
  resetCounts(min);
  Time at = Now();
  auto t0 = std::chrono::steady_clock::now();
  int fd = -1, err = 0;
  walker w{*this, scope, min, diskjob::Bounds::Open(scope.path, fd, err)};
  w.maxDirs = keptDirBudget();
  w.walkInto(fd, err, "", 0);

  Result r;
  r.scope = scope;
  r.at = at;
  r.minBytes = min;
  r.scanned = w.scanned;
  r.denied = w.denied;
  r.errors = std::move(w.msgs);
  std::vector<const std::vector<found>*> work;
  for (const auto& [size, list] : w.bySize) {
    if (list.size() < 2) continue;
    work.push_back(&list);
    r.compared += static_cast<int64_t>(list.size());
  }
  compared_ = r.compared;
  runner_.SetStage("compare");
  // The mount points and protected folders are read once for all the groups' members.
  hostclean::FileRules rules;
  searchCtx ctx{&rules, &w.bounds, ::open(scope.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                &w.dirFds, &w.paths};
  refined found = hashGroups(ctx, work);
  if (ctx.root >= 0) ::close(ctx.root);
  for (int fd : w.dirFds) ::close(fd);
  w.dirFds = {};
  runner_.SetStage("done");
  std::sort(found.groups.begin(), found.groups.end(),
            [](const Group& a, const Group& b) { return a.wasted > b.wasted; });
  if (found.groups.size() > kMaxGroups) {
    found.groups.resize(kMaxGroups);
    r.truncated = true;
  }
  r.denied += found.denied;
  for (std::string& m : found.msgs) {
    if (r.errors.size() < kMaxMessages) r.errors.push_back(std::move(m));
  }
  if (!found.groups.empty()) r.groups = std::move(found.groups);
  totals(r);
  r.elapsed = diskjob::Elapsed(std::chrono::steady_clock::now() - t0);
  r.partial = canceled();
  r.needsElevation = r.denied > 0 && !elevated();
  cache_.Put(scope.id, r);
  out.result = std::move(r);
  if (out.result->partial) out.err = ErrCanceled;
  return out;
}

vl::Result<Result> Engine::Cached(std::string_view scope_id) const {
  auto scope = runner_.Lookup(scope_id);
  if (!scope) return Fail(scope.error());
  auto kept = cache_.Get(scope->id);  // a deep copy: the cache holds values only
  if (!kept) return Fail(ErrNotSearched);
  Result r = std::move(*kept);
  if (!r.groups) r.groups.emplace();
  return r;
}

void Engine::applyDeletion(const std::string& scope_id, const std::vector<std::string>& removed) {
  cache_.Update(scope_id, [&](Result& slot) {
    Result r = slot;
    std::set<std::string> gone(removed.begin(), removed.end());
    std::vector<Group> kept;
    for (Group& g : r.groups ? *r.groups : kept) {
      std::vector<Member> left;
      for (Member& m : g.members) {
        if (!gone.contains(normRel(m.rel))) left.push_back(std::move(m));
      }
      int64_t count = unlinkedCount(left);
      if (count < 2) continue;
      bool hasKeep = std::any_of(left.begin(), left.end(), [](const Member& m) { return m.keep; });
      if (!hasKeep) markKeep(left);
      g.members = std::move(left);
      g.wasted = (count - 1) * g.bytes;
      kept.push_back(std::move(g));
    }
    r.groups = std::move(kept);
    totals(r);
    r.stale = true;
    slot = std::move(r);
  });
}

vl::Result<DeleteResult> Engine::Delete(std::string_view scope_id,
                                        const std::vector<std::string>& paths, bool admin) {
  auto scope = runner_.Lookup(scope_id);
  if (!scope) return Fail(scope.error());
  if (!admin) return Fail(ErrAdminOnly);
  auto cached = Cached(scope_id);
  if (!cached) return Fail(cached.error());
  std::vector<Group>& groups = *cached->groups;

  struct where {
    size_t group, member;
  };
  // Exact comparison: on this platform "A.bin" and "a.bin" are two different files.
  std::map<std::string, where> index;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t m = 0; m < groups[g].members.size(); ++m) {
      index.emplace(normRel(groups[g].members[m].rel), where{g, m});
    }
  }
  std::vector<std::string> requests;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (seen.insert(normRel(p)).second) requests.push_back(p);
  }

  // A copy is live while it resolves inside the scope, is a plain file and keeps its size.
  auto liveAbs = [&](const Group& g, const Member& m) -> std::optional<std::string> {
    if (m.linked) return std::nullopt;
    auto abs = hostscope::Resolve(m.rel, *scope);
    if (!abs || hostscope::ThroughLink(*abs, *scope)) return std::nullopt;
    struct stat st;
    if (::lstat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != g.bytes) {
      return std::nullopt;
    }
    return *abs;
  };
  std::vector<int64_t> live(groups.size(), 0);
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const Member& m : groups[g].members) live[g] += liveAbs(groups[g], m) ? 1 : 0;
  }
  std::set<std::pair<size_t, size_t>> removedAt;
  std::map<std::string, bool> verified;  // path -> still holds its group's content
  auto holdsContent = [&](const std::string& abs, const Group& g) {
    auto it = verified.find(abs);
    if (it != verified.end()) return it->second;
    auto d = fileDigest(abs);
    bool same = d && *d == g.fullDigest;
    verified[abs] = same;
    return same;
  };

  DeleteResult r;
  r.scope = *scope;
  auto keep = [&](std::string m) {
    if (r.errors.size() < kMaxMessages) r.errors.push_back(std::move(m));
  };
  std::vector<std::string> removed;
  for (const std::string& req : requests) {
    auto at = index.find(normRel(req));
    if (at == index.end()) {
      ++r.refused;
      keep(std::string(kNotOffered) + req);
      continue;
    }
    Group& g = groups[at->second.group];
    const Member& m = g.members[at->second.member];
    if (m.linked) {
      ++r.refused;
      keep(std::string(kSharesStorage) + req);
      continue;
    }
    // The member's own recorded path is what gets removed, never the request's spelling.
    auto abs = hostscope::Resolve(m.rel, *scope);
    if (!abs) {
      ++r.refused;
      keep(abs.error().Text());
      continue;
    }
    if (auto pe = hostscope::ThroughLink(*abs, *scope)) {
      ++r.refused;
      keep(pe->Text());
      continue;
    }
    struct stat st;
    if (::lstat(abs->c_str(), &st) != 0 && errno == ENOENT) {
      ++r.missing;
      continue;
    }
    int64_t& lv = live[at->second.group];
    if (lv <= 1) {
      ++r.keptLast;
      continue;
    }
    // Sizes alone do not prove a copy: both this one and a remaining one must still hold the
    // content the search found, or the last true copy could go.
    if (!holdsContent(*abs, g)) {
      ++r.refused;
      keep(std::string(kChanged) + m.rel);
      continue;
    }
    std::optional<std::string> changedOther;
    bool other = false;
    for (size_t k = 0; k < g.members.size() && !other; ++k) {
      if (k == at->second.member || removedAt.contains({at->second.group, k})) continue;
      auto oabs = liveAbs(g, g.members[k]);
      if (!oabs) continue;
      if (holdsContent(*oabs, g)) {
        other = true;
      } else if (!changedOther) {
        changedOther = g.members[k].rel;
      }
    }
    if (!other) {
      ++r.refused;
      keep(std::string(kChanged) + changedOther.value_or(m.rel));
      continue;
    }
    int64_t size = ::lstat(abs->c_str(), &st) == 0 ? st.st_size : 0;
    hostclean::RemoveOutcome o = hostclean::RemoveFile(*abs);
    if (o.ok()) {
      ++r.files;
      r.bytes += size;
      --lv;
      removedAt.insert({at->second.group, at->second.member});
      removed.push_back(normRel(m.rel));
    } else if (o.refused && o.refused->NotExist) {
      ++r.missing;
      --lv;
    } else if (o.refused) {
      ++r.refused;
      keep(o.refused->Text());
    } else if (hostclean::InUseErr(*o.failed)) {
      ++r.inUse;
    } else if (hostclean::DeniedErr(*o.failed)) {
      ++r.denied;
    } else if (o.failed->code().value() == ENOENT) {
      ++r.missing;
      --lv;
    } else {
      keep(o.failed->message());
    }
  }
  r.needsElevation = r.denied > 0 && !elevated();
  if (!removed.empty()) applyDeletion(scope->id, removed);
  return r;
}

}  // namespace vl::dupfind
