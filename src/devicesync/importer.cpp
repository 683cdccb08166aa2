#include "devicesync/importer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "devicesync/paths.h"
#include "devicesync/preview.h"

namespace vl::devicesync {
namespace {

std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinRel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

struct transferResult {
  std::string path;
  std::string local;
  int64_t bytes = 0;
  std::string outcome;  // "copied", "skipped" or "failed"
  std::string reason;
};

transferResult transfer(const std::string& dest, bool skip, const ProviderPtr& provider,
                        const Device& device, const job& j, const walker& w) {
  transferResult t;
  t.path = j.entry.Path;
  t.outcome = "failed";
  std::string target = j.relDir.empty() ? dest : JoinPath(dest, j.relDir);
  if (!withinRoot(dest, target)) {
    t.reason = "destination path escapes the import root";
    return t;
  }
  if (auto m = MkdirAll(target, 0755); !m) {
    t.reason = m.error().message();
    return t;
  }
  std::string name = w.destName(j.entry);
  if (skip) {
    std::string existing = JoinPath(target, safeLeafName(name));
    if (sameFile(existing, j.entry.Size)) {
      t.local = existing;
      t.outcome = "skipped";
      return t;
    }
  }
  // The name is taken by creating the file, so nothing written meanwhile is overwritten.
  auto chosen = reserveUniquePath(target, name, 0644);
  if (!chosen) {
    t.reason = chosen.error().message();
    return t;
  }
  t.local = *chosen;
  auto n = provider->Copy(device, j.entry.Path, *chosen);
  if (!n) {
    ::unlink(chosen->c_str());
    t.reason = n.error().message();
    return t;
  }
  t.bytes = *n;
  t.outcome = "copied";
  return t;
}

}  // namespace

PathSet newExcludeSet(const std::optional<std::vector<std::string>>& paths) {
  if (!paths) return std::nullopt;
  std::unordered_set<std::string> set;
  for (const auto& p : *paths) {
    auto c = cleanDevicePath(p);
    if (c && !c->empty()) set.insert(*c);
  }
  return set;
}

PathSet newIncludeSet(const std::optional<std::vector<std::string>>& paths) {
  return newExcludeSet(paths);
}

std::map<std::string, std::string> newRenameSet(const std::map<std::string, std::string>& renames) {
  std::map<std::string, std::string> out;
  for (const auto& [path, name] : renames) {
    auto c = cleanDevicePath(path);
    std::string_view n = TrimSpace(name);
    if (!c || c->empty() || n.empty()) continue;
    out[*c] = std::string(n);
  }
  return out;
}

bool sameFile(const std::string& path, int64_t size) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

Result<std::string> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(md);
      return Fail(Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

Result<DedupeResult> DeduplicateFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<int64_t, std::vector<std::string>> by_size;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return Fail(Error::FromCode("walking " + folder, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Error::FromCode("walking " + folder, ec));
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    auto size = it->file_size(sec);
    if (sec) continue;
    by_size[static_cast<int64_t>(size)].push_back(it->path().string());
  }
  if (ec) return Fail(Error::FromCode("walking " + folder, ec));
  DedupeResult res;
  for (auto& [size, files] : by_size) {
    if (files.size() < 2) continue;
    std::map<std::string, std::vector<std::string>> by_hash;
    for (const auto& f : files) {
      auto h = hashFile(f);
      if (h) by_hash[*h].push_back(f);
    }
    for (auto& [hash, group] : by_hash) {
      if (group.size() < 2) continue;
      std::sort(group.begin(), group.end(), [](const std::string& a, const std::string& b) {
        size_t la = BaseName(a).size(), lb = BaseName(b).size();
        if (la != lb) return la < lb;
        return a < b;
      });
      for (size_t i = 1; i < group.size(); ++i) {
        if (::unlink(group[i].c_str()) == 0) {
          ++res.removed;
          res.freed += size;
        }
      }
    }
  }
  return res;
}

walker::walker(ProviderPtr provider, Device device, const ImportRequest& req)
    : provider_(std::move(provider)),
      device_(std::move(device)),
      paths_(req.Paths),
      cats_(newCategorySet(req.Categories)),
      exclude_(newExcludeSet(req.Exclude)),
      include_(newIncludeSet(req.Include)),
      renames_(newRenameSet(req.Renames)),
      rename_label_(req.RenameFiles ? req.Label : "") {}

std::string walker::destName(const Entry& e) const {
  if (auto it = renames_.find(e.Path); it != renames_.end()) return it->second;
  std::string_view label = TrimSpace(rename_label_);
  if (!label.empty()) return std::string(label) + " - " + e.Name;
  return e.Name;
}

Result<std::vector<Entry>> walker::list(const std::string& folder) {
  auto it = cache_.find(folder);
  if (it == cache_.end()) it = cache_.emplace(folder, provider_->List(device_, folder)).first;
  return it->second;
}

Result<Entry> walker::stat(const std::string& path) {
  auto clean = cleanDevicePath(path);
  if (!clean) return Fail(clean.error());
  if (clean->empty()) {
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

void walker::take(const Entry& e, const std::string& sub) {
  taken_.insert(e.Path);
  jobs_.push_back({e, sub});
  total_ += e.Size;
  tracker::scanned(static_cast<int>(jobs_.size()), total_, e.Name);
}

bool walker::walk(const Context& ctx, const std::string& folder, int depth,
                  const std::string& sub) {
  if (depth > kMaxWalkDepth) return false;
  if (ctx.Done()) return true;
  auto entries = list(folder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (ctx.Done()) return true;
    if (jobs_.size() >= static_cast<size_t>(kMaxGathered)) {
      truncated_ = true;
      return true;
    }
    if (exclude_ && exclude_->count(e.Path)) continue;
    if (!e.IsDir) {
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
      std::string sub = e->Path.empty() ? "" : safeLeafName(lastElement(e->Path));
      if (walk(ctx, e->Path, 0, sub)) break;
      continue;
    }
    if (include_ && !include_->count(e->Path)) continue;
    if (taken_.count(e->Path)) continue;
    take(*e, "");
  }
  return Plan{jobs_, truncated_};
}

Result<ImportReport> Import(const Context& ctx, const ImportRequest& req) {
  auto started = std::chrono::steady_clock::now();
  auto run = plannedRun::start(ctx, req, true);
  if (!run) return Fail(run.error());
  const auto& res = (*run)->res;
  const Context& rctx = (*run)->ctx;
  const std::string& dest = (*run)->dest;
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
    if (rctx.Done()) break;
    tracker::current(j.entry.Name);
    auto t = transfer(dest, req.SkipExisting, res.provider, res.device, j, w);
    tracker::fileDone(t.outcome, t.bytes);
    if (t.outcome == "copied") {
      ++rep.Copied;
      rep.Bytes += t.bytes;
    } else if (t.outcome == "skipped") {
      ++rep.Skipped;
    } else {
      ++rep.Failed;
      if (rep.Errors.size() < static_cast<size_t>(kMaxErrorLines))
        rep.Errors.push_back(t.path + ": " + t.reason);
    }
  }
  // A stop is a stop, even one that came before anything was gathered.
  rep.Cancelled = rctx.Done();
  if (req.Deduplicate && !rep.Cancelled) {
    if (auto d = DeduplicateFolder(dest); d) {
      rep.DedupeFilesRemoved = d->removed;
      rep.DedupeBytesFreed = d->freed;
    }
  }
  rep.Duration =
      durationText(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1));
  return rep;
}

}  // namespace vl::devicesync
