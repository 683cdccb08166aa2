#include "diskmap/diskmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "hostclean/guard.h"

namespace vl::diskmap {

const Error ErrNoScope = Error::Sentinel("no such scope on this host");
const Error ErrAdminOnly = Error::Sentinel("this scope requires the admin role");
const Error ErrNotAnalyzed = Error::Sentinel("this scope has not been analyzed yet");
const Error ErrBusy =
    Error::Sentinel("another disk analysis or deletion is already running on this host");
const Error ErrCanceled = Error::Sentinel("the analysis was canceled");
const Error ErrPath = Error::Sentinel("path refused");

namespace {

constexpr size_t kMaxKids = 100;
constexpr int kListDepth = 16;
constexpr int kSumDepth = 64;
constexpr size_t kTopLimit = 200;
constexpr size_t kMaxMessages = 8;
constexpr int64_t kBigFile = 1 << 20;
constexpr std::string_view kRootItself = "refusing to delete the analyzed location itself";

const std::vector<Class>& classTable() {
  static const std::vector<Class> k = {
      {"all", "Everything", "Every file above the size floor."},
      {"disk", "Disk & VM images",
       "Virtual machine disks, ISOs, WSL images. Usually the single biggest thing on a "
       "developer's disk."},
      {"archive", "Archives", "Zips and tarballs. Often a download that was already extracted."},
      {"install", "Installers",
       "Setup executables and update payloads that have already been installed."},
      {"build", "Build output",
       "Compiled artefacts, debug symbols, caches. Reproducible from source."},
      {"data", "Data & dumps",
       "Database files, exports, heap dumps, big logs. Check before deleting."},
      {"media", "Media", "Video, audio and images. Usually somebody's own files rather than junk."},
      {"other", "Everything else", "Files whose extension says nothing useful."},
  };
  return k;
}

const std::unordered_map<std::string, std::string>& extTable() {
  static const std::unordered_map<std::string, std::string> k = [] {
    std::unordered_map<std::string, std::string> m;
    auto add = [&](const char* cls, std::initializer_list<const char*> exts) {
      for (const char* e : exts) m[e] = cls;
    };
    add("disk", {".vhd", ".vhdx", ".vmdk", ".vdi", ".qcow2", ".img", ".iso", ".dmg", ".hds", ".ova",
                 ".ext4", ".avhdx"});
    add("archive", {".zip", ".7z", ".rar", ".gz", ".tgz", ".bz2", ".xz", ".zst", ".tar", ".cab",
                    ".jar", ".war", ".nupkg", ".whl"});
    add("install", {".msi", ".msu", ".msp", ".appx", ".msix", ".pkg", ".deb", ".rpm", ".exe"});
    add("media",
        {".mp4", ".mkv", ".avi",  ".mov", ".wmv", ".flv", ".webm", ".m4v", ".mp3", ".wav", ".flac",
         ".aac", ".jpg", ".jpeg", ".png", ".gif", ".tif", ".tiff", ".raw", ".psd", ".heic"});
    add("data", {".mdf", ".ldf", ".bak", ".dmp", ".sql", ".db", ".sqlite", ".hprof", ".csv",
                 ".parquet", ".log", ".jtl", ".etl", ".pst", ".ost"});
    add("build", {".pdb", ".obj", ".o", ".a", ".lib", ".dll", ".so", ".dylib", ".class", ".pyc",
                  ".wasm", ".map"});
    return m;
  }();
  return k;
}

// The extension of a name: from its last "." to the end, never past a separator.
std::string_view extOf(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

std::optional<std::string> lookupExt(std::string_view ext) {
  if (ext.empty()) return std::nullopt;
  auto it = extTable().find(ToLower(ext));
  if (it == extTable().end()) return std::nullopt;
  return it->second;
}

std::string baseName(const std::string& path) {
  std::string b = BaseName(path);
  if (b.empty() || b == "/" || b == ".") return path;
  return b;
}

std::string normPath(std::string_view p) {
  return std::string(Trim(ReplaceAll(TrimSpace(p), "\\", "/"), "/"));
}

}  // namespace

std::vector<Class> Classes() { return classTable(); }

std::string classOfName(std::string_view name) {
  std::string_view ext = extOf(name);
  if (ext.empty()) return "other";
  if (auto c = lookupExt(ext)) return *c;
  if (ext.size() > 1 && IsDigits(ext.substr(1))) {
    std::string_view rest = name.substr(0, name.size() - ext.size());
    if (auto c = lookupExt(extOf(rest))) return *c;
  }
  return "other";
}

void retain(entry& e, std::vector<entry> kids) {
  std::stable_sort(kids.begin(), kids.end(),
                   [](const entry& a, const entry& b) { return a.bytes > b.bytes; });
  if (kids.size() > kMaxKids) {
    e.capped = true;
    for (size_t i = kMaxKids; i < kids.size(); ++i) {
      ++e.more;
      e.moreBytes += kids[i].bytes;
    }
    kids.resize(kMaxKids);
  }
  e.kids = std::move(kids);
}

void topHeap::push(fileHit h) {
  if (items.size() < limit) {
    items.push_back(std::move(h));
    if (items.size() == limit) {
      min = items[0].bytes;
      for (const auto& it : items) min = std::min(min, it.bytes);
    }
    return;
  }
  if (h.bytes <= min) return;
  for (auto& it : items) {
    if (it.bytes == min) {
      it = std::move(h);
      break;
    }
  }
  min = items[0].bytes;
  for (const auto& it : items) min = std::min(min, it.bytes);
}

std::vector<fileHit> topHeap::sorted() const {
  std::vector<fileHit> out = items;
  std::stable_sort(out.begin(), out.end(),
                   [](const fileHit& a, const fileHit& b) { return a.bytes > b.bytes; });
  return out;
}

std::string rootErr(const std::string& path, int64_t denied, const std::vector<std::string>& msgs,
                    bool elevated) {
  if (denied > 0) {
    return path + (elevated ? " could not be read: permission denied."
                            : " could not be read: permission denied. Relaunch the panel "
                              "elevated to analyze it.");
  }
  if (!msgs.empty()) return path + " could not be read: " + msgs.front();
  return path + " could not be read";
}

// ---- the walk ----

// The walk reads folders on several threads: each folder is a job that lists its entries, reads
// their details and queues its subfolders; a folder is finished by whichever thread finishes its
// last subfolder, so that its sums, its kept children, its largest files and its messages come
// out as one depth-first walk in listing order would give them, however the threads ran.
namespace {

// A listed folder kept open while its subfolders wait to be opened from it.
struct openDir {
  DIR* d;
  explicit openDir(DIR* dir) : d(dir) {}
  openDir(const openDir&) = delete;
  openDir& operator=(const openDir&) = delete;
  ~openDir() { ::closedir(d); }
  int fd() const { return ::dirfd(d); }
};

struct folderJob {
  folderJob* parent = nullptr;
  std::string rel;
  int depth = 0;
  // Opened as the last part of `rel` in `at`, or (the root) already open as `fd`, or not
  // opened with `err`.
  std::shared_ptr<openDir> at;
  int fd = -1, err = 0;
  // The listing, until the folder is finished. A subfolder's bytes are known once it is.
  struct kid {
    int64_t bytes;
    Time mod;
    uint32_t name;   // its index in `names`
    folderJob* sub;  // a folder's job; null for a file
  };
  diskjob::NameList names;
  std::vector<kid> kids;
  // The folder's own listing and each subfolder not yet finished.
  std::atomic<int> open{1};
  // The result.
  int64_t bytes = 0, files = 0;
  bool capped = false, stopped = false, failed = false;
  uint32_t folder = sizeTree::kNone;
  std::vector<fileHit> hits;      // files of 1 MiB or more here and below, in walk order
  std::vector<std::string> msgs;  // read failures here and below, in walk order, at most 8

  std::string_view name() const {
    size_t at = rel.rfind('/');
    return at == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(at + 1);
  }
};

std::string childRel(const std::string& rel, std::string_view name) {
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  if (!rel.empty()) out.append(rel).push_back('/');
  out.append(name);
  return out;
}

}  // namespace

struct Engine::walker {
  Engine& eng;
  diskjob::Bounds bounds;
  std::atomic<int64_t> dirs{0}, denied{0}, skipped{0};
  std::atomic<bool> depthCapped{false};
  std::mutex treeMu;
  sizeTree tree;

  std::mutex queueMu;
  std::condition_variable queueCv;
  std::vector<folderJob*> queue;  // taken last first, so that the walk goes deep before wide
  bool done = false;

  // The progress record's file counts, given to it in batches rather than per file.
  struct fileCount {
    Engine& eng;
    int64_t files = 0, bytes = 0;
    void add(int64_t size) {
      ++files;
      bytes += size;
      if (files >= 1024) flush();
    }
    void flush() {
      if (files > 0) eng.progressFiles(files, bytes);
      files = 0;
      bytes = 0;
    }
    ~fileCount() { flush(); }
  };

  void noteReadErr(folderJob& j, int err) {
    Error e = Error::FromErrno("open " + bounds.AbsOf(j.rel), err);
    if (hostclean::DeniedErr(e)) {
      denied.fetch_add(1);
    } else if (err == ENOENT) {
      skipped.fetch_add(1);
    } else if (j.msgs.size() < kMaxMessages) {
      j.msgs.push_back(e.message());
    }
  }

  // Walks the tree below `root` on `threads` threads, the caller's among them.
  void run(folderJob* root, int threads) {
    queue.push_back(root);
    auto work = [this] {
      for (;;) {
        folderJob* j;
        {
          std::unique_lock lock(queueMu);
          queueCv.wait(lock, [this] { return done || !queue.empty(); });
          if (queue.empty()) return;
          j = queue.back();
          queue.pop_back();
        }
        std::vector<folderJob*> subs = list(*j);
        if (!subs.empty()) {
          std::lock_guard lock(queueMu);
          queue.insert(queue.end(), subs.rbegin(), subs.rend());
        }
        if (subs.size() == 1) {
          queueCv.notify_one();
        } else if (subs.size() > 1) {
          queueCv.notify_all();
        }
        finishOne(j);
      }
    };
    std::vector<std::jthread> others;
    for (int t = 1; t < threads; ++t) others.emplace_back(work);
    work();
  }

  // Ends one unfinished part of `j` (its listing or a subfolder's walk); the thread that ends
  // the last part finishes the folder, and so on up.
  void finishOne(folderJob* j) {
    while (j->open.fetch_sub(1) == 1) {
      finish(*j);
      if (j->parent == nullptr) {
        // A stop asked for after the root's own entries were read still stops the walk.
        if (eng.canceled()) {
          j->stopped = true;
          j->capped = true;
        }
        std::lock_guard lock(queueMu);
        done = true;
        queueCv.notify_all();
        return;
      }
      j = j->parent;
    }
  }

  // Lists the folder of `j` and reads its entries' details; gives its subfolders' jobs.
  std::vector<folderJob*> list(folderJob& j) {
    std::vector<folderJob*> subs;
    int fd = j.fd, err = j.err;
    if (j.at) {
      fd = diskjob::OpenDirAt(j.at->fd(), std::string(j.name()).c_str());
      err = errno;
      j.at.reset();
    }
    const bool summed = j.depth >= kListDepth;
    if (eng.canceled()) {
      if (fd >= 0) ::close(fd);
      j.stopped = true;
      j.capped = true;
      return subs;
    }
    if (j.depth == kListDepth) {
      depthCapped = true;
      j.capped = true;
      eng.runner_.ClearCurrent();  // summed folders are not shown as the one being listed
    }
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      int ecode = fd < 0 ? err : errno;
      if (fd >= 0) ::close(fd);
      noteReadErr(j, ecode);
      j.failed = true;
      j.capped = true;
      return subs;
    }
    auto dir = std::make_shared<openDir>(d);
    if (!j.names.Read(d)) {
      noteReadErr(j, errno);
      j.failed = true;
      j.capped = true;
      return subs;
    }
    dirs.fetch_add(1);
    if (summed) {
      eng.dirs_.fetch_add(1);
    } else {
      eng.progressDir(j.rel);
      if (eng.onListDir) eng.onListDir(j.rel);
    }
    const diskjob::NameList& names = j.names;
    int dfd = dir->fd();
    fileCount seen{eng};
    if (!summed) j.kids.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      if (eng.canceled()) {
        j.stopped = true;
        j.capped = true;
        break;
      }
      const char* n = names.c_str(i);
      struct stat st;
      if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        skipped.fetch_add(1);
      } else if (S_ISDIR(st.st_mode)) {
        std::string crel = childRel(j.rel, names[i]);
        if (!bounds.Enters(st, crel, std::string(names[i]))) {
          skipped.fetch_add(1);
          continue;
        }
        if (j.depth + 1 > kSumDepth) continue;  // neither read nor counted
        auto* sub = new folderJob;
        sub->parent = &j;
        sub->rel = std::move(crel);
        sub->depth = j.depth + 1;
        sub->at = dir;
        j.open.fetch_add(1);
        j.kids.push_back({0, diskjob::ModTime(st), static_cast<uint32_t>(i), sub});
        subs.push_back(sub);
      } else if (!S_ISREG(st.st_mode)) {
        skipped.fetch_add(1);
      } else {
        j.bytes += st.st_size;
        ++j.files;
        seen.add(st.st_size);
        // A summed folder keeps only what the largest list needs.
        if (!summed || st.st_size >= kBigFile) {
          j.kids.push_back({st.st_size, diskjob::ModTime(st), static_cast<uint32_t>(i), nullptr});
        }
      }
    }
    return subs;
  }

  // Takes the results of the folder's finished subfolders in listing order and, for a folder
  // of the tree, keeps its children.
  void finish(folderJob& j) {
    for (folderJob::kid& k : j.kids) {
      if (k.sub == nullptr) {
        if (k.bytes >= kBigFile) {
          std::string_view name = j.names[k.name];
          j.hits.push_back({childRel(j.rel, name), std::string(name), k.bytes, k.mod});
        }
        continue;
      }
      folderJob& c = *k.sub;
      k.bytes = c.bytes;
      j.bytes += c.bytes;
      j.files += c.files;
      if (c.stopped) {
        j.stopped = true;
        j.capped = true;
      }
      if (j.hits.empty()) {
        j.hits = std::move(c.hits);
      } else {
        j.hits.insert(j.hits.end(), std::make_move_iterator(c.hits.begin()),
                      std::make_move_iterator(c.hits.end()));
      }
      for (std::string& m : c.msgs) {
        if (j.msgs.size() < kMaxMessages) j.msgs.push_back(std::move(m));
      }
    }
    if (j.depth < kListDepth) {
      keep(j);
    } else if (j.depth == kListDepth) {
      std::lock_guard lock(treeMu);
      j.folder = tree.AddFolder(j.files, 0, 0, {});
    }
    for (const folderJob::kid& k : j.kids) delete k.sub;
    j.kids = {};
    j.names = {};
  }

  // The 100 largest children (name order among equal sizes) become rows of the tree, the rest
  // fold into the remainder.
  void keep(folderJob& j) {
    std::vector<folderJob::kid>& kids = j.kids;
    std::stable_sort(
        kids.begin(), kids.end(),
        [](const folderJob::kid& a, const folderJob::kid& b) { return a.bytes > b.bytes; });
    size_t kept = std::min(kids.size(), kMaxKids);
    int64_t more = 0, moreBytes = 0;
    if (kids.size() > kMaxKids) {
      j.capped = true;
      for (size_t i = kMaxKids; i < kids.size(); ++i) {
        ++more;
        moreBytes += kids[i].bytes;
      }
    }
    std::vector<sizeTree::row> rows;
    rows.reserve(kept);
    for (size_t i = 0; i < kept; ++i) {
      const folderJob::kid& k = kids[i];
      if (k.sub == nullptr) {
        rows.push_back({j.names[k.name], k.bytes, k.mod, false, false, sizeTree::kNone});
      } else {
        rows.push_back({k.sub->name(), k.bytes, k.mod, true, k.sub->capped, k.sub->folder});
      }
    }
    std::lock_guard lock(treeMu);
    j.folder = tree.AddFolder(j.files, more, moreBytes, rows);
  }
};

// ---- the engine ----

Engine::Engine(ScopeList scopes, std::function<bool()> elevated)
    : runner_(std::move(scopes), std::move(elevated), {ErrNoScope, ErrBusy}) {}

void Engine::resetCounts() {
  dirs_ = 0;
  files_ = 0;
  bytes_ = 0;
}

void Engine::progressDir(const std::string& rel) {
  dirs_.fetch_add(1);
  runner_.SetCurrent(rel);
}

void Engine::progressFile(int64_t size) { progressFiles(1, size); }

void Engine::progressFiles(int64_t n, int64_t bytes) {
  files_.fetch_add(n);
  bytes_.fetch_add(bytes);
}

Progress Engine::Snapshot() const {
  diskjob::Status st = runner_.Snapshot();
  Progress p;
  if (!st.active) return p;
  p.active = true;
  p.op = std::move(st.stage);
  p.scope = std::move(st.scope);
  p.path = std::move(st.path);
  p.current = std::move(st.current);
  p.dirs = dirs_.load();
  p.files = files_.load();
  p.bytes = bytes_.load();
  p.canceling = st.canceling;
  p.elapsed = std::move(st.elapsed);
  return p;
}

Engine::AnalyzeResult Engine::Analyze(std::string_view scope_id, bool admin) {
  AnalyzeResult out;
  auto scope = runner_.Lookup(scope_id);
  if (!scope) {
    out.err = scope.error();
    return out;
  }
  if (scope->adminOnly && !admin) {
    out.err = ErrAdminOnly;
    return out;
  }
  auto ran = runner_.Run(*scope, "analyze", [&] { return analyze(*scope); });
  if (!ran) {
    out.err = ran.error();
    return out;
  }
  return std::move(*ran);
}

Engine::AnalyzeResult Engine::analyze(const hostscope::Scope& scope) {
  AnalyzeResult out;
  resetCounts();
  Time at = Now();
  auto t0 = std::chrono::steady_clock::now();
  folderJob root;
  walker w{*this, diskjob::Bounds::Open(scope.path, root.fd, root.err)};
  w.run(&root, walkThreads > 0 ? walkThreads : diskjob::WorkerCount());
  if (root.failed) {
    out.err = Error(rootErr(scope.path, w.denied, root.msgs, Elevated()));
    return out;
  }
  topHeap heap;
  heap.limit = kTopLimit;
  for (fileHit& h : root.hits) heap.push(std::move(h));
  root.hits = {};
  Scan s;
  s.scope = scope;
  s.at = at;
  s.elapsed = diskjob::Elapsed(std::chrono::steady_clock::now() - t0);
  s.bytes = root.bytes;
  s.files = root.files;
  s.dirs = w.dirs;
  s.denied = w.denied;
  s.skipped = w.skipped;
  s.depthCapped = w.depthCapped;
  s.partial = root.stopped;
  s.errors = std::move(root.msgs);
  s.needsElevation = s.denied > 0 && !Elevated();
  std::string name = baseName(scope.path);
  w.tree.SetRoot({name, root.bytes, Time{}, true, root.capped, root.folder});
  s.tree = std::make_shared<sizeTree>(std::move(w.tree));
  s.top = std::make_shared<std::vector<fileHit>>(heap.sorted());
  cache_.Put(scope.id, s);
  out.scan = std::move(s);
  if (out.scan->partial) out.err = ErrCanceled;
  return out;
}

Result<Scan> Engine::Cached(std::string_view scope_id) const {
  auto scope = runner_.Lookup(scope_id);
  if (!scope) return Fail(scope.error());
  auto kept = cache_.Get(scope->id);
  if (!kept) return Fail(ErrNotAnalyzed);
  return std::move(*kept);
}

Result<Listing> Engine::Tree(std::string_view scope_id, std::string_view rel, bool admin) const {
  auto scan = Cached(scope_id);
  if (!scan) return Fail(scan.error());
  if (scan->scope.adminOnly && !admin) return Fail(ErrAdminOnly);
  if (auto r = hostscope::Resolve(rel, scan->scope); !r) {
    return Fail(Error::WithCause(r.error().Text(), ErrPath));
  }
  auto lock = cache_.ReadLock();
  // Names are compared exactly: on this platform "A" and "a" are two different folders.
  std::string path = normPath(rel);
  const sizeTree& t = *scan->tree;
  sizeTree::Id cur = t.Root();
  std::vector<std::string> parts;
  if (!path.empty() && path != ".") {
    for (const std::string& part : Split(path, "/")) {
      sizeTree::Id next = t.Find(cur, part);
      if (next == sizeTree::kNone || !t.Dir(next)) return Fail(ErrNotAnalyzed);
      cur = next;
      parts.push_back(part);
    }
  }
  Listing l;
  l.scope = scan->scope;
  l.rel = Join(parts, "/");
  l.bytes = t.Bytes(cur);
  l.files = t.Files(cur);
  l.capped = t.Capped(cur);
  l.at = scan->at;
  l.stale = scan->stale;
  l.partial = scan->partial;
  int64_t more = t.More(cur);
  if (t.KidCount(cur) > 0 || more > 0) {
    std::vector<Node> kids;
    kids.reserve(t.KidCount(cur) + 1);
    for (size_t i = 0; i < t.KidCount(cur); ++i) {
      sizeTree::Id k = t.Kid(cur, i);
      Node n;
      n.name = std::string(t.Name(k));
      n.rel = l.rel.empty() ? n.name : l.rel + "/" + n.name;
      n.dir = t.Dir(k);
      n.bytes = t.Bytes(k);
      n.files = t.Files(k);
      n.modAt = t.Mod(k);
      n.capped = t.Capped(k);
      if (!n.dir) n.cls = classOfName(n.name);
      kids.push_back(std::move(n));
    }
    if (more > 0) {
      Node n;
      n.name = more == 1 ? "1 smaller item" : std::to_string(more) + " smaller items";
      n.bytes = t.MoreBytes(cur);
      n.remainder = true;
      kids.push_back(std::move(n));
    }
    l.children = std::move(kids);
  }
  return l;
}

Result<LargestResult> Engine::Largest(std::string_view scope_id, std::string_view cls,
                                      int64_t min_bytes, bool admin) const {
  auto scan = Cached(scope_id);
  if (!scan) return Fail(scan.error());
  if (scan->scope.adminOnly && !admin) return Fail(ErrAdminOnly);
  auto lock = cache_.ReadLock();
  LargestResult r;
  r.scope = scan->scope;
  r.at = scan->at;
  r.cls = std::string(cls);
  r.minBytes = min_bytes <= 0 ? kBigFile : min_bytes;
  r.stale = scan->stale;
  r.partial = scan->partial;
  for (const fileHit& h : *scan->top) {
    if (h.bytes < r.minBytes) continue;
    std::string c = classOfName(h.name);
    if (!cls.empty() && cls != "all" && cls != c) continue;
    Node n;
    n.name = h.name;
    n.rel = h.rel;
    n.bytes = h.bytes;
    n.modAt = h.mod;
    n.cls = c;
    r.bytes += h.bytes;
    r.files.push_back(std::move(n));
  }
  r.truncated = scan->top->size() >= kTopLimit;
  return r;
}

// ---- deletion ----

namespace {

void keepMsg(DeleteResult& r, std::string m) {
  if (r.errors.size() < kMaxMessages) r.errors.push_back(std::move(m));
}

void classifyGuardErr(DeleteResult& r, const std::optional<hostclean::GuardError>& refused,
                      const std::optional<Error>& failed) {
  if (refused) {
    if (refused->NotExist) {
      ++r.missing;
    } else {
      ++r.refused;
      keepMsg(r, refused->Text());
    }
    return;
  }
  if (!failed) return;
  if (hostclean::InUseErr(*failed)) {
    ++r.inUse;
  } else if (hostclean::DeniedErr(*failed)) {
    ++r.denied;
  } else if (failed->code().value() == ENOENT) {
    ++r.missing;
  } else {
    keepMsg(r, failed->message());
  }
}

bool underRel(const std::string& hit, const std::string& rel) { return hit.starts_with(rel + "/"); }

}  // namespace

void prune(Scan& s, const deletedNode& d) {
  std::string path = std::string(Trim(ReplaceAll(d.rel, "\\", "/"), "/"));
  if (path.empty() || !s.tree) return;
  if (s.top) {
    std::vector<fileHit> kept;
    for (fileHit& h : *s.top) {
      if (h.rel == path || (d.drop && underRel(h.rel, path))) continue;
      kept.push_back(std::move(h));
    }
    *s.top = std::move(kept);
  }
  sizeTree& t = *s.tree;
  sizeTree::Id cur = t.Root();
  t.Subtract(cur, d.size, d.files);
  std::vector<std::string> parts = Split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t at = 0;
    while (at < t.KidCount(cur) && t.Name(t.Kid(cur, at)) != parts[i]) ++at;
    if (at == t.KidCount(cur)) {
      // Not among the kept rows: it lies in the folded remainder.
      if (t.More(cur) > 0) t.SubtractMore(cur, d.size, d.files);
      return;
    }
    sizeTree::Id k = t.Kid(cur, at);
    if (i + 1 < parts.size()) {
      cur = k;
      t.Subtract(cur, d.size, d.files);
      continue;
    }
    if (d.drop) {
      t.Erase(cur, at);
      return;
    }
    t.Subtract(k, d.size, d.files);
    t.FoldAll(k);
  }
}

std::optional<std::pair<int64_t, int64_t>> Engine::applyDeletion(
    const std::string& scope_id, const std::vector<deletedNode>& ds) {
  std::optional<std::pair<int64_t, int64_t>> totals;
  cache_.Update(scope_id, [&](Scan& s) {
    if (!s.tree) return;
    for (const deletedNode& d : ds) prune(s, d);
    s.bytes = s.tree->Bytes(s.tree->Root());
    s.files = s.tree->Files(s.tree->Root());
    s.stale = true;
    totals = std::make_pair(s.bytes, s.files);
  });
  return totals;
}

Result<DeleteResult> Engine::Delete(std::string_view scope_id,
                                    const std::vector<std::string>& paths, bool admin) {
  auto scope = runner_.Lookup(scope_id);
  if (!scope) return Fail(scope.error());
  if (!admin) return Fail(ErrAdminOnly);
  return runner_.Run(*scope, "delete", [&] { return remove(*scope, paths); });
}

DeleteResult Engine::remove(const hostscope::Scope& scope, const std::vector<std::string>& paths) {
  resetCounts();
  DeleteResult r;
  r.scope = scope;
  std::vector<deletedNode> done;
  for (const std::string& rel : paths) {
    if (canceled()) {
      r.canceled = true;
      break;
    }
    auto abs = hostscope::Resolve(rel, scope);
    if (!abs) {
      ++r.refused;
      keepMsg(r, abs.error().Text());
      continue;
    }
    if (*abs == scope.path) {
      ++r.refused;
      keepMsg(r, std::string(kRootItself));
      continue;
    }
    if (auto pe = hostscope::ThroughLink(*abs, scope)) {
      ++r.refused;
      keepMsg(r, pe->Text());
      continue;
    }
    struct stat st;
    bool is_dir = ::lstat(abs->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      hostclean::TreeHooks hooks;
      hooks.canceled = [this] { return canceled(); };
      hooks.onDir = [this](const std::string&) { dirs_.fetch_add(1); };
      hooks.onFile = [this](int64_t n) { progressFile(n); };
      std::optional<hostclean::GuardError> refused;
      hostclean::TreeRemoval tr = hostclean::RemoveTree(*abs, hooks, &refused);
      if (refused) {
        classifyGuardErr(r, refused, std::nullopt);
        continue;
      }
      r.files += tr.Files;
      r.bytes += tr.Bytes;
      r.dirs += tr.Dirs;
      r.inUse += tr.InUse;
      r.denied += tr.Denied;
      for (const Error& e : tr.Errors) keepMsg(r, e.message());
      if (tr.Canceled) r.canceled = true;
      if (tr.Files >= 1 || tr.Dirs >= 1) {
        done.push_back({rel, tr.Bytes, tr.Files, tr.Complete});
      }
    } else {
      int64_t size = ::lstat(abs->c_str(), &st) == 0 ? st.st_size : 0;
      hostclean::RemoveOutcome o = hostclean::RemoveFile(*abs);
      if (!o.ok()) {
        classifyGuardErr(r, o.refused, o.failed);
        continue;
      }
      ++r.files;
      r.bytes += size;
      done.push_back({rel, size, 1, true});
    }
  }
  r.needsElevation = r.denied > 0 && !Elevated();
  if (!done.empty()) {
    if (auto totals = applyDeletion(scope.id, done)) {
      r.scanBytes = totals->first;
      r.scanFiles = totals->second;
    }
  }
  return r;
}

}  // namespace vl::diskmap
