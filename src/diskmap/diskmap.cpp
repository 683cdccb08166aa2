#include "diskmap/diskmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

struct Engine::walker {
  Engine& eng;
  hostscope::Scope scope;
  diskjob::Bounds bounds;
  int64_t dirs = 0, denied = 0, skipped = 0;
  bool depthCapped = false, stopped = false;
  std::vector<std::string> msgs;
  topHeap heap;
  // The names and the children of each depth's folder, reused from one folder to the next.
  diskjob::NamePool names;
  struct kid {
    int64_t bytes;
    Time mod;
    uint32_t name;  // its index in the folder's names
    int32_t sub;    // a folder: its index in the listed subfolders; a file: -1
  };
  std::vector<std::vector<kid>> kidsAt;

  std::string absOf(const std::string& rel) const { return bounds.AbsOf(rel); }
  static std::string childRel(const std::string& rel, std::string_view name) {
    std::string out;
    out.reserve(rel.size() + 1 + name.size());
    if (!rel.empty()) out.append(rel).push_back('/');
    out.append(name);
    return out;
  }

  void noteReadErr(const std::string& abs, int err) {
    Error e = Error::FromErrno("open " + abs, err);
    if (hostclean::DeniedErr(e)) {
      ++denied;
    } else if (err == ENOENT) {
      ++skipped;
    } else if (msgs.size() < kMaxMessages) {
      msgs.push_back(e.message());
    }
  }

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

  // A plain file of the folder at `rel`: counted, and among the largest when it is big.
  void noteFile(const std::string& rel, std::string_view name, const struct stat& st) {
    if (st.st_size >= kBigFile) {
      heap.push({childRel(rel, name), std::string(name), st.st_size, diskjob::ModTime(st)});
    }
  }

  // Sums the folder open as `fd` (owned; below 0 when opening failed with `err`).
  std::pair<int64_t, int64_t> sizeOf(int fd, int err, const std::string& rel, int depth) {
    if (eng.canceled()) {
      if (fd >= 0) ::close(fd);
      stopped = true;
      return {0, 0};
    }
    if (fd < 0) {
      noteReadErr(absOf(rel), err);
      return {0, 0};
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      noteReadErr(absOf(rel), e);
      return {0, 0};
    }
    diskjob::NameList& list = names.at(depth);
    if (!list.Read(d)) {
      int e = errno;
      ::closedir(d);
      noteReadErr(absOf(rel), e);
      return {0, 0};
    }
    ++dirs;
    eng.dirs_.fetch_add(1);
    int dfd = ::dirfd(d);
    fileCount seen{eng};
    int64_t bytes = 0, files = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (eng.canceled()) {
        stopped = true;
        break;
      }
      const char* n = list.c_str(i);
      struct stat st;
      if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        ++skipped;
      } else if (S_ISDIR(st.st_mode)) {
        std::string crel = childRel(rel, list[i]);
        if (!bounds.Enters(st, crel, std::string(list[i]))) {
          ++skipped;
        } else if (depth + 1 <= kSumDepth) {
          int cfd = diskjob::OpenDirAt(dfd, n);
          auto [b, f] = sizeOf(cfd, errno, crel, depth + 1);
          bytes += b;
          files += f;
        }
      } else if (!S_ISREG(st.st_mode)) {
        ++skipped;
      } else {
        bytes += st.st_size;
        ++files;
        seen.add(st.st_size);
        noteFile(rel, list[i], st);
      }
    }
    ::closedir(d);
    return {bytes, files};
  }

  // Walks the folder open as `fd` (owned; below 0 when opening failed with `err`). Nothing only
  // when the root could not be listed.
  std::optional<entry> walk(int fd, int err, std::string name, const std::string& rel, int depth) {
    entry e;
    e.name = std::move(name);
    e.dir = true;
    if (eng.canceled()) {
      if (fd >= 0) ::close(fd);
      stopped = true;
      e.capped = true;
      return e;
    }
    if (depth >= kListDepth) {
      depthCapped = true;
      e.capped = true;
      eng.runner_.ClearCurrent();  // summed folders are not shown as the one being listed
      auto [b, f] = sizeOf(fd, err, rel, depth);
      e.bytes = b;
      e.files = f;
      return e;
    }
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    diskjob::NameList& list = names.at(depth);
    if (d == nullptr || !list.Read(d)) {
      int ecode = d == nullptr && fd < 0 ? err : errno;
      if (d != nullptr) {
        ::closedir(d);
      } else if (fd >= 0) {
        ::close(fd);
      }
      noteReadErr(absOf(rel), ecode);
      if (depth == 0) return std::nullopt;
      e.capped = true;
      return e;
    }
    ++dirs;
    eng.progressDir(rel);
    if (eng.onListDir) eng.onListDir(rel);
    int dfd = ::dirfd(d);
    fileCount seen{eng};
    // Files stay plain records until the folder knows which children it keeps; only those
    // become tree nodes.
    // Indexed afresh after each subfolder: the deeper walk may grow kidsAt.
    if (kidsAt.size() <= static_cast<size_t>(depth)) kidsAt.resize(depth + 1);
    kidsAt[depth].clear();
    std::vector<entry> subs;
    for (size_t i = 0; i < list.size(); ++i) {
      if (eng.canceled()) {
        stopped = true;
        e.capped = true;
        break;
      }
      const char* n = list.c_str(i);
      struct stat st;
      if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        ++skipped;
      } else if (S_ISDIR(st.st_mode)) {
        std::string crel = childRel(rel, list[i]);
        std::string cname(list[i]);
        if (!bounds.Enters(st, crel, cname)) {
          ++skipped;
          continue;
        }
        int cfd = diskjob::OpenDirAt(dfd, n);
        auto child = walk(cfd, errno, std::move(cname), crel, depth + 1);
        child->mod = diskjob::ModTime(st);
        e.bytes += child->bytes;
        e.files += child->files;
        kidsAt[depth].push_back({child->bytes, child->mod, static_cast<uint32_t>(i),
                                 static_cast<int32_t>(subs.size())});
        subs.push_back(std::move(*child));
      } else if (!S_ISREG(st.st_mode)) {
        ++skipped;
      } else {
        e.bytes += st.st_size;
        ++e.files;
        seen.add(st.st_size);
        noteFile(rel, list[i], st);
        kidsAt[depth].push_back({st.st_size, diskjob::ModTime(st), static_cast<uint32_t>(i), -1});
      }
    }
    ::closedir(d);
    keep(e, kidsAt[depth], list, subs);
    return e;
  }

  // What retain does, on the plain records: the 100 largest children (name order among equal
  // sizes) become nodes, the rest fold into the remainder.
  static void keep(entry& e, std::vector<kid>& kids, const diskjob::NameList& list,
                   std::vector<entry>& subs) {
    std::stable_sort(kids.begin(), kids.end(),
                     [](const kid& a, const kid& b) { return a.bytes > b.bytes; });
    size_t kept = std::min(kids.size(), kMaxKids);
    if (kids.size() > kMaxKids) {
      e.capped = true;
      for (size_t i = kMaxKids; i < kids.size(); ++i) {
        ++e.more;
        e.moreBytes += kids[i].bytes;
      }
    }
    e.kids.reserve(kept);
    for (size_t i = 0; i < kept; ++i) {
      const kid& k = kids[i];
      if (k.sub >= 0) {
        e.kids.push_back(std::move(subs[static_cast<size_t>(k.sub)]));
        continue;
      }
      entry f;
      f.name = std::string(list[k.name]);
      f.bytes = k.bytes;
      f.mod = k.mod;
      e.kids.push_back(std::move(f));
    }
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
  int fd = -1, err = 0;
  walker w{*this, scope, diskjob::Bounds::Open(scope.path, fd, err)};
  w.heap.limit = kTopLimit;
  auto root = w.walk(fd, err, baseName(scope.path), "", 0);
  if (!root) {
    out.err = Error(rootErr(scope.path, w.denied, w.msgs, Elevated()));
    return out;
  }
  Scan s;
  s.scope = scope;
  s.at = at;
  s.elapsed = diskjob::Elapsed(std::chrono::steady_clock::now() - t0);
  s.bytes = root->bytes;
  s.files = root->files;
  s.dirs = w.dirs;
  s.denied = w.denied;
  s.skipped = w.skipped;
  s.depthCapped = w.depthCapped;
  s.partial = w.stopped;
  s.errors = std::move(w.msgs);
  s.needsElevation = s.denied > 0 && !Elevated();
  s.root = std::make_shared<entry>(std::move(*root));
  s.top = std::make_shared<std::vector<fileHit>>(w.heap.sorted());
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
  const entry* cur = scan->root.get();
  std::vector<std::string> parts;
  if (!path.empty() && path != ".") {
    for (const std::string& part : Split(path, "/")) {
      const entry* next = nullptr;
      for (const entry& k : cur->kids) {
        if (k.name == part) {
          next = &k;
          break;
        }
      }
      if (next == nullptr || !next->dir) return Fail(ErrNotAnalyzed);
      cur = next;
      parts.push_back(part);
    }
  }
  Listing l;
  l.scope = scan->scope;
  l.rel = Join(parts, "/");
  l.bytes = cur->bytes;
  l.files = cur->files;
  l.capped = cur->capped;
  l.at = scan->at;
  l.stale = scan->stale;
  l.partial = scan->partial;
  if (!cur->kids.empty() || cur->more > 0) {
    std::vector<Node> kids;
    for (const entry& k : cur->kids) {
      Node n;
      n.name = k.name;
      n.rel = l.rel.empty() ? k.name : l.rel + "/" + k.name;
      n.dir = k.dir;
      n.bytes = k.bytes;
      n.files = k.files;
      n.modAt = k.mod;
      n.capped = k.capped;
      if (!k.dir) n.cls = classOfName(k.name);
      kids.push_back(std::move(n));
    }
    if (cur->more > 0) {
      Node n;
      n.name = cur->more == 1 ? "1 smaller item" : std::to_string(cur->more) + " smaller items";
      n.bytes = cur->moreBytes;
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

void subtract(int64_t& v, int64_t by) { v = std::max<int64_t>(0, v - by); }

}  // namespace

void prune(Scan& s, const deletedNode& d) {
  std::string path = std::string(Trim(ReplaceAll(d.rel, "\\", "/"), "/"));
  if (path.empty() || !s.root) return;
  if (s.top) {
    std::vector<fileHit> kept;
    for (fileHit& h : *s.top) {
      if (h.rel == path || (d.drop && underRel(h.rel, path))) continue;
      kept.push_back(std::move(h));
    }
    *s.top = std::move(kept);
  }
  entry* cur = s.root.get();
  subtract(cur->bytes, d.size);
  subtract(cur->files, d.files);
  std::vector<std::string> parts = Split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    auto it = std::find_if(cur->kids.begin(), cur->kids.end(),
                           [&](const entry& k) { return k.name == parts[i]; });
    if (it == cur->kids.end()) {
      // Not among the kept rows: it lies in the folded remainder.
      if (cur->more > 0) {
        subtract(cur->more, d.files);
        subtract(cur->moreBytes, d.size);
      }
      return;
    }
    if (i + 1 < parts.size()) {
      cur = &*it;
      subtract(cur->bytes, d.size);
      subtract(cur->files, d.files);
      continue;
    }
    if (d.drop) {
      cur->kids.erase(it);
      return;
    }
    subtract(it->bytes, d.size);
    subtract(it->files, d.files);
    it->kids.clear();
    it->more = it->files;
    it->moreBytes = it->bytes;
    it->capped = true;
  }
}

std::optional<std::pair<int64_t, int64_t>> Engine::applyDeletion(
    const std::string& scope_id, const std::vector<deletedNode>& ds) {
  std::optional<std::pair<int64_t, int64_t>> totals;
  cache_.Update(scope_id, [&](Scan& s) {
    if (!s.root) return;
    for (const deletedNode& d : ds) prune(s, d);
    s.bytes = s.root->bytes;
    s.files = s.root->files;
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
