/*
 * Builds the list of places the disk tools may work in and translates between absolute paths and
 * paths relative to one of them. Scopes gathers candidates from the working folder, the home
 * folder and the mount table, buildScopes filters and sorts them, and Lookup repeats all of that
 * on each call. Resolve, ThroughLink and RelOf rest on relPath, which compares paths as text only.
 * ThroughLink alone looks for links on the disk, and it takes an absolute path such as Resolve
 * returns.
 */
#include "hostscope/hostscope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "api/core/exec/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "hostclean/guard.h"
#include "platform/host_commands.h"

namespace vl::hostscope {

const std::vector<std::string> TraversalSkip = {"System Volume Information", "$Recycle.Bin"};

namespace {

// Gives an empty string when getcwd fails, also when the path does not fit the buffer; buildScopes
// then drops the candidate.
std::string workingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

int groupRank(const std::string& g) {
  if (g == "panel") return 0;
  if (g == "user") return 1;
  return 2;
}

}  // namespace

// A type that is not listed counts as local, so ext4 and overlay pass without being named.
bool localFileSystem(std::string_view fstype) {
  // Kernel views, memory file systems and network or user-space mounts are no volumes here.
  static const std::vector<std::string_view> kPseudo = {
      "proc",       "sysfs",     "devtmpfs", "devpts",   "tmpfs",       "ramfs",    "cgroup",
      "cgroup2",    "mqueue",    "debugfs",  "tracefs",  "securityfs",  "pstore",   "bpf",
      "autofs",     "hugetlbfs", "fusectl",  "configfs", "binfmt_misc", "efivarfs", "nsfs",
      "rpc_pipefs", "squashfs",  "nfs",      "nfs4",     "cifs",        "smb3",     "9p"};
  if (fstype.empty() || fstype.starts_with("fuse")) return false;
  return std::find(kPseudo.begin(), kPseudo.end(), fstype) == kPseudo.end();
}

// The first candidate for a folder wins, and that is settled before the sort, so the caller's
// order matters: a home folder that is itself a mount point stays the home scope, and its volume
// entry is dropped.
std::vector<Scope> buildScopes(std::vector<Scope> candidates) {
  std::vector<Scope> out;
  for (Scope& c : candidates) {
    if (c.path.empty()) continue;
    std::string abs = CleanPath(AbsPath(c.path));
    if (!DirExists(abs)) continue;
    bool dup = false;
    for (const Scope& s : out) dup = dup || s.path == abs;  // exact: paths are case-sensitive
    if (dup) continue;
    c.path = abs;
    auto free = platform::FreeDiskBytes(abs);
    // Zero also stands for an unknown amount: a failed query does not drop the scope.
    c.freeBytes = free ? *free : 0;
    out.push_back(std::move(c));
  }
  // The sort is stable, so volumes keep the order of the mount table behind panel and home.
  std::stable_sort(out.begin(), out.end(), [](const Scope& a, const Scope& b) {
    return groupRank(a.group) < groupRank(b.group);
  });
  return out;
}

std::vector<Scope> Scopes() {
  std::vector<Scope> c;
  c.push_back({"panel", "Velmora directory", workingDir(), "panel", false, 0});
  c.push_back({"home", "This account's home directory", HomeDir(), "user", false, 0});
  std::vector<std::string> seen;
  for (const hostclean::Mount& m : hostclean::mountTable()) {
    if (!localFileSystem(m.fstype)) continue;
    if (std::find(seen.begin(), seen.end(), m.point) != seen.end()) continue;
    seen.push_back(m.point);
    std::string slug = m.point == "/" ? "root" : api::core::Slugify(m.point);
    if (slug.empty()) continue;
    c.push_back({"volume-" + slug, "Volume " + m.point, m.point, "volume", true, 0});
  }
  return buildScopes(std::move(c));
}

// Ids match exactly, case included. As the list is rebuilt, a volume unmounted since the last call
// is no longer found.
std::optional<Scope> Lookup(std::string_view id) {
  for (Scope& s : Scopes()) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Compares whole elements, not characters, so /srv/panel2 is not taken to lie in /srv/panel but
// gives ../panel2.
std::optional<std::string> relPath(std::string_view root, std::string_view path) {
  std::string r = CleanPath(root), p = CleanPath(path);
  if (!IsAbs(r) || !IsAbs(p)) return std::nullopt;
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    for (auto& e : Split(s, "/")) {
      if (!e.empty()) out.push_back(e);
    }
    return out;
  };
  std::vector<std::string> rp = parts(r), pp = parts(p);
  size_t i = 0;
  while (i < rp.size() && i < pp.size() && rp[i] == pp[i]) ++i;
  // One step up for each root element past the shared part: from /home/me to /home/other one
  // element is shared, so one .. is followed by other.
  std::vector<std::string> out(rp.size() - i, "..");
  out.insert(out.end(), pp.begin() + static_cast<std::ptrdiff_t>(i), pp.end());
  if (out.empty()) return ".";
  return Join(out, "/");
}

namespace {
// The slash in the prefix matters: a folder named ..data inside the scope must not count as
// outside.
bool outside(const std::optional<std::string>& rel) {
  return !rel || *rel == ".." || rel->starts_with("../");
}
}  // namespace

std::expected<std::string, PathError> Resolve(std::string_view rel, const Scope& scope) {
  std::string p(Trim(TrimSpace(rel), "/"));
  if (p.empty() || p == ".") return scope.path;
  if (IsAbs(p)) return std::unexpected(PathError{p, "must be relative to the scope"});
  // Checked before CleanPath, which would fold a/../b into b and hide the step.
  for (const std::string& el : Split(p, "/")) {
    if (el == "..") return std::unexpected(PathError{p, "must not climb above the scope"});
  }
  std::string joined = CleanPath(JoinPath(scope.path, p));
  if (outside(relPath(scope.path, joined))) {
    return std::unexpected(PathError{p, "is not inside the scope"});
  }
  return joined;
}

std::optional<PathError> ThroughLink(std::string_view abs, const Scope& scope) {
  std::string p = CleanPath(abs);
  auto parent = relPath(scope.path, DirName(p));
  if (outside(parent)) return PathError{std::string(abs), "is not inside the scope"};
  // The parent is the root, so no folder lies between; the root itself is not checked for being a
  // link.
  if (*parent == ".") return std::nullopt;
  std::string cur = CleanPath(scope.path);
  std::string walked;
  for (const std::string& el : Split(*parent, "/")) {
    cur = JoinPath(cur, el);
    walked = walked.empty() ? el : walked + "/" + el;
    struct stat st;
    // lstat does not follow a link in the last element, so the link itself is seen. A folder that
    // cannot be examined ends the walk without a refusal.
    if (::lstat(cur.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) {
      return PathError{RelOf(p, scope), "passes through " + walked +
                                            ", which is a link or not a folder, and its target "
                                            "has not been checked"};
    }
  }
  return std::nullopt;
}

// An empty result means the root or a path with no relative form. A path outside comes back with
// .. steps, so a result does not prove that the path is inside.
std::string RelOf(std::string_view abs, const Scope& scope) {
  auto r = relPath(scope.path, abs);
  if (!r || *r == ".") return "";
  return *r;
}

std::vector<std::string> splitNulList(std::string_view list) {
  std::vector<std::string> out;
  // The length is given because a plain "\0" would convert to an empty separator.
  for (const std::string& piece : Split(list, std::string_view("\0", 1))) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

Scope windowsDriveScope(std::string_view root, std::string_view label) {
  std::string bare(TrimRight(root, "\\"));  // "C:"
  std::string id = "volume-" + ToLower(TrimRight(bare, ":"));
  std::string shown = "Drive " + bare;
  if (!label.empty()) shown += " (" + std::string(label) + ")";
  return Scope{id, shown, std::string(root), "volume", true, 0};
}

}  // namespace vl::hostscope
