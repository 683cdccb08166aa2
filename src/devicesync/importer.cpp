/*
 * Turns an import request into files on disk and can clear duplicates afterwards. A walker
 * resolves the chosen device paths against folder listings, applies the filters and gathers jobs;
 * Import takes the finished plan and passes its jobs one at a time to transfer. The same walker is
 * needed while copying, because it holds the renames and label that decide each file name. Work
 * inside the destination goes through open folder descriptors rather than full paths.
 * Deduplication comes last and is left out of a cancelled run, but DeduplicateFolder also offers
 * it for a folder by itself.
 */
#include "devicesync/importer.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/pending_output.h"
#include "base/strings.h"
#include "devicesync/paths.h"
#include "devicesync/preview.h"

namespace vl::devicesync {
namespace {

std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty side adds no slash, so a walk from the device root (empty `a`) yields "Music" and not
// "/Music".
std::string joinRel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// Whether `name` in the open folder is plainly free (the check says nothing is there).
bool freeAt(int dirfd, const std::string& name) {
  struct stat st;
  // Without following links, a dangling link counts as taken. So does a check that fails for a
  // reason other than ENOENT, such as a permission error.
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The number of the first plainly free name of uniquePath's sequence in the open folder; 0 when
// all are taken.
int freeNumberAt(int dirfd, const std::string& safe) {
  // Numbers start at 1, which leaves 0 free to mean that no name was found.
  for (int n = 1; n <= kMaxNumberedName; ++n)
    if (freeAt(dirfd, numberedName(safe, n))) return n;
  return 0;
}

struct transferResult {
  std::string path;
  std::string local;
  int64_t bytes = 0;
  std::string outcome;  // "copied", "skipped" or "failed"
  std::string reason;
};

// Copies one file into its sub-folder of the destination. Every folder below the destination is
// opened without following links, and the provider writes into a temporary name beside the
// file, noted for the start-up sweep, that is renamed in only when the copy ended well: a kill
// leaves nothing under a final name.
transferResult transfer(const heldFolder& dest, bool skip, const ProviderPtr& provider,
                        const Device& device, const job& j, const walker& w) {
  transferResult t;
  t.path = j.entry.Path;
  // Set before the first check, so an early return only has to fill in the reason.
  t.outcome = "failed";
  std::string target = j.relDir.empty() ? dest.path() : JoinPath(dest.path(), j.relDir);
  if (!withinRoot(dest.path(), target)) {
    t.reason = "destination path escapes the import root";
    return t;
  }
  auto folder = openBelow(dest, j.relDir, true);
  if (!folder) {
    t.reason = folder.error().message();
    return t;
  }
  int dirfd = folder->fd();
  std::string safe = safeLeafName(w.destName(j.entry));
  if (skip) {
    struct stat st;
    // Only the unnumbered name is compared, by size and not by content. With 3 bytes on both sides
    // the file is skipped; 5 bytes on the device against 2 here goes on to be copied under a
    // numbered name.
    if (::fstatat(dirfd, safe.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == j.entry.Size) {
      t.local = JoinPath(target, safe);
      t.outcome = "skipped";
      return t;
    }
  }
  // Looked up before copying, so a used-up name sequence costs no transfer. The number is only a
  // starting point: placeNumbered picks the final name after the copy and returns it.
  int first = freeNumberAt(dirfd, safe);
  if (first == 0) {
    t.reason = safe + ": too many files with this name already in the destination";
    return t;
  }
  std::string temp = PendingOutputName(safe, "import");
  // Noted before it exists: a kill right after the create leaves nothing the next start misses.
  PendingOutput note(JoinPath(target, temp));
  // O_EXCL makes the create fail if anything, even a link, already has the temporary name, so an
  // existing file is never written over. The file is closed at once because the provider writes to
  // it by path.
  int fd =
      ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    t.reason = Error::FromErrno("creating " + JoinPath(target, temp), errno).message();
    return t;
  }
  ::close(fd);
  // The provider is handed the open folder itself, so a link put in the path meanwhile does not
  // send the file elsewhere.
  std::string handle = folder->handle();
  auto n = provider->Copy(device, j.entry.Path, JoinPath(handle, temp));
  if (!n) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    // The tool names the folder handle and the temporary name; the user knows neither.
    t.reason = ReplaceAll(ReplaceAll(n.error().message(), handle + "/", target + "/"), temp, safe);
    return t;
  }
  auto placed = placeNumbered(dirfd, temp, safe, first);
  if (!placed) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    t.reason = placed.error().message();
    return t;
  }
  // Built from the name that was really used, which can differ from `safe` when a number was
  // added.
  t.local = JoinPath(target, *placed);
  t.bytes = *n;
  t.outcome = "copied";
  return t;
}

}  // namespace

// Keeps "no list" apart from "empty list": nullopt stays nullopt, while an empty list gives an
// empty set. A path that cannot be cleaned, or that cleans to the device root, is dropped without
// an error, so {"/DCIM/b.mp4", "../bad"} becomes {"DCIM/b.mp4"}.
PathSet newExcludeSet(const std::optional<std::vector<std::string>>& paths) {
  if (!paths) return std::nullopt;
  std::unordered_set<std::string> set;
  for (const auto& p : *paths) {
    auto c = cleanDevicePath(p);
    if (c && !c->empty()) set.insert(*c);
  }
  return set;
}

// The cleaning is shared and the difference lies in the walker: an empty include set lets no file
// through, while an empty exclude set blocks nothing.
PathSet newIncludeSet(const std::optional<std::vector<std::string>>& paths) {
  return newExcludeSet(paths);
}

std::map<std::string, std::string> newRenameSet(const std::map<std::string, std::string>& renames) {
  std::map<std::string, std::string> out;
  for (const auto& [path, name] : renames) {
    auto c = cleanDevicePath(path);
    std::string_view n = TrimSpace(name);
    // A blank new name is dropped, so destName falls back to the label or the device's own name
    // for that file.
    if (!c || c->empty() || n.empty()) continue;
    out[*c] = std::string(n);
  }
  return out;
}

// Unlike the check in transfer, this one follows a link at `path` and judges its target.
bool sameFile(const std::string& path, int64_t size) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

namespace {

// Reads from the descriptor's current position to the end and leaves closing it to the caller.
Result<std::string> hashFD(int fd, const std::string& shown) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the context is freed, since that call may change errno.
      int err = errno;
      EVP_MD_CTX_free(md);
      return Fail(Error::FromErrno("read " + shown, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// Every plain file below the open folder by its size, as paths relative to it; links and other
// kinds are passed over and never entered.
Result<void> filesBySize(int dirfd, const std::string& rel, const std::string& shown,
                         std::map<int64_t, std::vector<std::string>>& by_size) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets its
  // own one. `dirfd` stays open for the fstatat and openat calls and still belongs to the caller.
  int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (d == nullptr) {
    int err = errno;
    if (own >= 0) ::close(own);
    return Fail(Error::FromErrno("walking " + shown, err));
  }
  std::vector<std::string> subs;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that vanished since it was read is passed over instead of ending the walk.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    if (S_ISREG(st.st_mode)) {
      by_size[static_cast<int64_t>(st.st_size)].push_back(std::move(path));
    } else if (S_ISDIR(st.st_mode)) {
      subs.push_back(std::move(name));
    }
  }
  ::closedir(d);
  // Sub-folders wait until the stream is closed, so the recursion does not hold a directory stream
  // open per level.
  for (const auto& name : subs) {
    // If the folder was replaced by a link since the fstatat above, this open fails, and the whole
    // walk fails with it.
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return Fail(Error::FromErrno("walking " + JoinPath(shown, name), errno));
    auto r =
        filesBySize(sub, rel.empty() ? name : rel + "/" + name, JoinPath(shown, name), by_size);
    ::close(sub);
    if (!r) return r;
  }
  return Ok();
}

// A file below the open folder, opened or removed through folders opened without following
// links, and only while it is a plain file.
int openFileBelow(const heldFolder& top, const std::string& rel) {
  // DirName gives "." for a file directly in the top folder, which openBelow is told as an empty
  // path.
  auto parent = openBelow(top, DirName(rel) == "." ? "" : DirName(rel), false);
  if (!parent) return -1;
  return ::openat(parent->fd(), BaseName(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

bool removeFileBelow(const heldFolder& top, const std::string& rel) {
  auto parent = openBelow(top, DirName(rel) == "." ? "" : DirName(rel), false);
  if (!parent) return false;
  std::string name = BaseName(rel);
  struct stat st;
  // The path was gathered earlier, so the kind is checked again just before the removal.
  if (::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  return ::unlinkat(parent->fd(), name.c_str(), 0) == 0;
}

}  // namespace

Result<std::string> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  auto h = hashFD(fd, path);
  ::close(fd);
  return h;
}

// Sizes are compared first, so only files that share a size are read and hashed. A failed walk
// returns before anything is removed; a single file that cannot be opened or read merely drops out
// of the comparison and stays.
Result<DedupeResult> deduplicateHeld(const heldFolder& folder) {
  std::map<int64_t, std::vector<std::string>> by_size;
  if (auto walked = filesBySize(folder.fd(), "", folder.path(), by_size); !walked)
    return Fail(walked.error());
  DedupeResult res;
  for (auto& [size, files] : by_size) {
    if (files.size() < 2) continue;
    std::map<std::string, std::vector<std::string>> by_hash;
    for (const auto& f : files) {
      int fd = openFileBelow(folder, f);
      if (fd < 0) continue;
      auto h = hashFD(fd, JoinPath(folder.path(), f));
      ::close(fd);
      if (h) by_hash[*h].push_back(f);
    }
    for (auto& [hash, group] : by_hash) {
      if (group.size() < 2) continue;
      // Shortest base name first, then path order. For "DCIM/a (2).jpg", "DCIM/b/a.jpg" and
      // "DCIM/a.jpg" the base lengths are 9, 5 and 5, so "DCIM/a.jpg" comes first and is kept.
      std::sort(group.begin(), group.end(), [](const std::string& a, const std::string& b) {
        size_t la = BaseName(a).size(), lb = BaseName(b).size();
        if (la != lb) return la < lb;
        return a < b;
      });
      for (size_t i = 1; i < group.size(); ++i) {
        // Only removals that succeeded are counted. Empty duplicates raise `removed` but add 0 to
        // `freed`.
        if (removeFileBelow(folder, group[i])) {
          ++res.removed;
          res.freed += size;
        }
      }
    }
  }
  return res;
}

Result<DedupeResult> DeduplicateFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("walking " + folder, errno));
  return deduplicateHeld(heldFolder(fd, folder));
}

// The filters are cleaned once here and later looked up by Entry.Path, which works only if the
// provider reports paths in the same clean form. The label is kept only when RenameFiles is set,
// so destName needs no separate flag.
walker::walker(ProviderPtr provider, Device device, const ImportRequest& req)
    : provider_(std::move(provider)),
      device_(std::move(device)),
      paths_(req.Paths),
      cats_(newCategorySet(req.Categories)),
      exclude_(newExcludeSet(req.Exclude)),
      include_(newIncludeSet(req.Include)),
      renames_(newRenameSet(req.Renames)),
      rename_label_(req.RenameFiles ? req.Label : "") {}

// An explicit rename wins over the label prefix, and the device's name is the last resort. Label
// "Trip" turns IMG_1.jpg into "Trip - IMG_1.jpg".
std::string walker::destName(const Entry& e) const {
  if (auto it = renames_.find(e.Path); it != renames_.end()) return it->second;
  std::string_view label = TrimSpace(rename_label_);
  if (!label.empty()) return std::string(label) + " - " + e.Name;
  return e.Name;
}

// Failures are cached too, so a folder that could not be listed is not asked for again in this
// run. The caller gets its own copy, which walk can iterate while deeper calls add to the cache.
Result<std::vector<Entry>> walker::list(const std::string& folder) {
  auto it = cache_.find(folder);
  if (it == cache_.end()) it = cache_.emplace(folder, provider_->List(device_, folder)).first;
  return it->second;
}

// Finds an entry by searching its parent's listing: "DCIM/Camera" lists "DCIM" and looks for
// "Camera", and "DCIM" lists the root.
Result<Entry> walker::stat(const std::string& path) {
  auto clean = cleanDevicePath(path);
  if (!clean) return Fail(clean.error());
  if (clean->empty()) {
    // The root has no parent to list, so it is made up as a folder with an empty path.
    Entry top;
    top.IsDir = true;
    return top;
  }
  size_t slash = clean->rfind('/');
  std::string parent = slash == std::string::npos ? "" : clean->substr(0, slash);
  std::string leaf = slash == std::string::npos ? *clean : clean->substr(slash + 1);
  auto entries = list(parent);
  if (!entries) return Fail(Errorf("listing %q: %w", parent, entries.error()));
  for (const auto& e : *entries)
    if (e.Name == leaf) return e;
  return Fail(*clean + ": no such file or folder on the device");
}

// Applies no filter and no duplicate check; callers do both first.
void walker::take(const Entry& e, const std::string& sub) {
  taken_.insert(e.Path);
  jobs_.push_back({e, sub});
  total_ += e.Size;
  tracker::scanned(static_cast<int>(jobs_.size()), total_, e.Name);
}

bool walker::walk(const Context& ctx, const std::string& folder, int depth,
                  const std::string& sub) {
  // Too deep a folder, like one that cannot be listed, returns false: it is left out without an
  // error and its siblings are still walked.
  if (depth > kMaxWalkDepth) return false;
  if (ctx.Done()) return true;
  auto entries = list(folder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (ctx.Done()) return true;
    // Tested before the filters, so the plan is marked truncated once the limit is reached and
    // another entry turns up, even one a filter would reject. Exactly kMaxGathered files with
    // nothing after them are not truncated.
    if (jobs_.size() >= static_cast<size_t>(kMaxGathered)) {
      truncated_ = true;
      return true;
    }
    // For a folder this leaves out everything below it.
    if (exclude_ && exclude_->count(e.Path)) continue;
    if (!e.IsDir) {
      // Asked only for files. Folders are entered regardless, since included files may lie deeper.
      if (include_ && !include_->count(e.Path)) continue;
      if (!cats_.wants(classify(e.Name))) continue;
      if (taken_.count(e.Path)) continue;
      take(e, sub);
      continue;
    }
    tracker::scanning(e.Path);
    if (walk(ctx, e.Path, depth + 1, joinRel(sub, safeLeafName(e.Name)))) return true;
  }
  return false;
}

Result<walker::Plan> walker::plan(const Context& ctx) {
  std::vector<std::string> starts = paths_;
  // Must be read before the defaults replace an empty list: a missing path the user chose fails
  // the plan, while a missing default root is passed over.
  bool from_request = !starts.empty();
  if (starts.empty()) starts = device_.Roots;
  if (starts.empty()) starts = {""};
  for (const auto& p : starts) {
    if (ctx.Done()) break;
    auto e = stat(p);
    if (!e) {
      if (from_request) return Fail(e.error());
      continue;
    }
    if (exclude_ && exclude_->count(e->Path)) continue;
    if (e->IsDir) {
      // Only the last element is kept, so "DCIM/Camera" lands in "Camera"; the device root adds no
      // sub-folder.
      std::string sub = e->Path.empty() ? "" : safeLeafName(lastElement(e->Path));
      if (walk(ctx, e->Path, 0, sub)) break;
      continue;
    }
    // A file named directly obeys include and exclude but not the categories.
    if (include_ && !include_->count(e->Path)) continue;
    if (taken_.count(e->Path)) continue;
    take(*e, "");
  }
  // A cancelled walk also ends here, with what was gathered so far and no error.
  return Plan{jobs_, truncated_};
}

Result<ImportReport> Import(const Context& ctx, const ImportRequest& req) {
  auto started = std::chrono::steady_clock::now();
  auto run = plannedRun::start(ctx, req, true);
  if (!run) return Fail(run.error());
  // These references point into `run`, which has to outlive them.
  const auto& res = (*run)->res;
  // The run's own context also sees a stop requested through Cancel(), so the checks below use it
  // and not `ctx`.
  const Context& rctx = (*run)->ctx;
  const std::string& dest = (*run)->dest;
  const heldFolder& folder = *(*run)->destFolder;
  walker& w = *(*run)->w;
  const walker::Plan& plan = (*run)->plan;

  ImportReport rep;
  rep.Device = res.device.Name;
  rep.Destination = dest;
  rep.Truncated = plan.truncated;
  int64_t sum = 0;
  for (const auto& j : plan.jobs) sum += j.entry.Size;
  tracker::startCopying(static_cast<int>(plan.jobs.size()), sum, dest);
  for (const auto& j : plan.jobs) {
    // Checked between files only; a copy in progress is finished and counted.
    if (rctx.Done()) break;
    tracker::current(j.entry.Name);
    auto t = transfer(folder, req.SkipExisting, res.provider, res.device, j, w);
    tracker::fileDone(t.outcome, t.bytes);
    if (t.outcome == "copied") {
      ++rep.Copied;
      rep.Bytes += t.bytes;
    } else if (t.outcome == "skipped") {
      ++rep.Skipped;
    } else {
      ++rep.Failed;
      // Caps the lines, not the count: 60 failures give Failed 60 and 50 lines.
      if (rep.Errors.size() < static_cast<size_t>(kMaxErrorLines))
        rep.Errors.push_back(t.path + ": " + t.reason);
    }
  }
  // A stop is a stop, even one that came before anything was gathered.
  rep.Cancelled = rctx.Done();
  // Covers the whole destination folder, including files from before this run. If it fails, the
  // report still succeeds with both counts at 0.
  if (req.Deduplicate && !rep.Cancelled) {
    if (auto d = deduplicateHeld(folder); d) {
      rep.DedupeFilesRemoved = d->removed;
      rep.DedupeBytesFreed = d->freed;
    }
  }
  rep.Duration =
      durationText(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1));
  return rep;
}

}  // namespace vl::devicesync
