/*
 * Writes the embedded scripts into the scripts folder and updates older copies without losing
 * local edits. A manifest beside them records the SHA-256 hashes of the copies the panel wrote.
 * One compares the file on disk, the embedded copy and the recorded hashes, and settles each
 * script or queues it; Run then writes the missing ones, applies the upgrades and saves the
 * manifest, in that order. Scripts, backups and the manifest are all replaced through
 * writeFileAtomic, and most file operations are retried through retryTransient.
 */
#include "main/scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/version.h"
#include "main/embedded.h"

namespace vl::main {
namespace {

using namespace std::chrono_literals;

constexpr size_t kManifestLimit = 1048576;
constexpr const char* kFolder = "scripts";
constexpr const char* kManifestName = ".extracted.json";
// The build system's top-level file: with it (or .git) in the working directory, the panel may
// be running inside the source tree its scripts came from.
constexpr const char* kModuleFile = "CMakeLists.txt";

// Recorded hashes of one script: sorted, distinct, lower-case hex.
using Hashes = std::vector<std::string>;
using Manifest = std::map<std::string, Hashes>;

// Only permission errors are worth another try. A missing file is reported at once, so looking for
// a script that is not there costs no waiting.
bool IsTransient(const Error& e) {
  auto c = e.code();
  return c == std::errc::permission_denied || c == std::errc::operation_not_permitted;
}

bool IsNotExist(const Error& e) { return e.code() == std::errc::no_such_file_or_directory; }

// Does not follow links, so callers see a link as something other than a regular file. The error
// keeps its code, which IsNotExist needs.
Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  auto r = retryTransient([&]() -> Result<void> {
    if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat " + path, errno));
    return Ok();
  });
  if (!r) return Fail(r.error());
  return st;
}

Result<std::string> ReadWhole(const std::string& path, size_t limit = static_cast<size_t>(-1)) {
  std::string data;
  auto r = retryTransient([&]() -> Result<void> {
    auto d = ReadFileLimit(path, limit);
    if (!d) return Fail(d.error());
    data = std::move(*d);
    return Ok();
  });
  if (!r) return Fail(r.error());
  return data;
}

Result<void> RemoveRetrying(const std::string& path) {
  return retryTransient([&]() -> Result<void> {
    if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno("remove " + path, errno));
    return Ok();
  });
}

Result<void> RenameRetrying(const std::string& from, const std::string& to) {
  return retryTransient([&]() -> Result<void> {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(Error::FromErrno("rename " + from + " " + to, errno));
    }
    return Ok();
  });
}

// The result is ignored because the caller is already returning the error that matters.
void RemoveTemp(const std::string& path) {
  ::chmod(path.c_str(), 0600);
  (void)RemoveRetrying(path);
}

// Writes a number in base 36, highest digit first: 71 is 1 * 36 + 35 and gives "1z". The loop runs
// at least once, so 0 gives "0" and not an empty text.
std::string Base36(uint64_t v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

// Accepts lower-case digits only, so ParseManifest lowers the text before asking.
bool IsHash(std::string_view h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Only plain names are extracted: nothing that could leave scripts/ or name a folder.
bool PlainName(std::string_view name) {
  // The manifest's own name is refused as well, or an embedded file of that name would overwrite
  // the record.
  return !name.empty() && name != "." && name != ".." && name != kManifestName &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

// Reads a JSON object that maps each script to one hash or a list of hashes. Values that are not
// hashes are dropped, and a script left with none gets no entry, so it is later treated as one of
// unknown origin. An empty file gives an empty manifest, not an error.
Result<Manifest> ParseManifest(std::string_view text) {
  if (text.size() > kManifestLimit) return Fail(Sprintf("larger than %d bytes", kManifestLimit));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = TrimSpace(text);
  Manifest m;
  if (text.empty()) return m;
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("not a JSON object");
  for (const auto& member : v->as_object()) {
    Hashes hs;
    auto take = [&](const json::Value& x) {
      if (!x.is_string()) return;
      std::string h = ToLower(std::string_view(x.as_string()));
      if (IsHash(h)) hs.push_back(std::move(h));
    };
    if (member.value().is_array()) {
      for (const auto& x : member.value().as_array()) take(x);
    } else {
      take(member.value());
    }
    // Sorted and without duplicates, so two manifests with the same hashes compare equal whatever
    // their order in the file.
    std::sort(hs.begin(), hs.end());
    hs.erase(std::unique(hs.begin(), hs.end()), hs.end());
    if (!hs.empty()) m[std::string(member.key())] = std::move(hs);
  }
  return m;
}

std::string ManifestText(const Manifest& m) {
  json::Object o;
  for (const auto& [name, hs] : m) {
    // One hash is written as a plain string and several as an array; ParseManifest reads both.
    if (hs.size() == 1) {
      o[name] = hs[0];
    } else {
      json::Array a;
      for (const auto& h : hs) a.emplace_back(h);
      o[name] = std::move(a);
    }
  }
  return json::WriteIndent(o) + "\n";
}

// Keeps the order and distinctness that Hashes requires: equal hashes give one element, not two.
Hashes Pair(const std::string& a, const std::string& b) {
  if (a == b) return {a};
  return a < b ? Hashes{a, b} : Hashes{b, a};
}

bool Contains(const Hashes& hs, const std::string& h) {
  return std::find(hs.begin(), hs.end(), h) != hs.end();
}

// Keeps a copy of what is about to be replaced at `backup`; a copy with the same bytes already
// there counts as done.
Result<void> BackUp(const std::string& backup, std::string_view data) {
  auto st = Lstat(backup);
  if (!st) {
    // Only a file known to be missing is written. After any other error there may be a file at
    // that name, which must not be overwritten.
    if (!IsNotExist(st.error())) return Fail(st.error());
    return writeFileAtomic(backup, data);
  }
  if (!S_ISREG(st->st_mode)) return Fail(Sprintf("%s exists and is not a regular file", backup));
  auto existing = ReadWhole(backup);
  if (!existing) return Fail(existing.error());
  // The backup's name holds only part of the hash, so equal names do not prove equal bytes and the
  // whole content is compared.
  if (*existing != data) return Fail(Sprintf("%s already exists with different content", backup));
  return Ok();
}

// An update waiting for RunUpgrades. `backup` is empty when no copy was kept, and `disk_hash` is
// what the manifest goes back to if the write fails.
struct Upgrade {
  std::string name, path, data, disk_hash, embedded_hash, backup;
};

class Extraction {
 public:
  // The embedded files are held by reference and must outlive this object.
  Extraction(const EmbeddedFS& embedded, std::string_view version, const std::string& root)
      : embedded_(embedded),
        version_(TrimSpace(version)),
        root_(root),
        dir_(JoinPath(root, kFolder)),
        manifest_path_(JoinPath(dir_, kManifestName)) {}

  // Every script is classified before anything is upgraded, so that one save of the manifest can
  // announce all the upgrades. When replace_ is false, missing scripts are still written, but
  // nothing is replaced and no manifest is saved.
  void Run() {
    if (!embedded_.IsDir(kFolder)) {
      log::Printf("Failed to read embedded scripts: open %s: file does not exist", kFolder);
      return;
    }
    Sweep();
    ReadOldManifest();
    if (replace_) checkout_ = InSourceCheckout();
    for (const auto& name : embedded_.List(kFolder)) {
      if (!PlainName(name)) continue;
      One(name);
    }
    WriteAllMissing();
    if (extracted_ > 0)
      log::Printf("Extracted %d embedded script(s) to ./%s for execution", extracted_, kFolder);
    if (replace_) {
      if (!RunUpgrades()) return;
      // compare_ is what the manifest file holds by now, so an unchanged start writes nothing.
      if (next_ != compare_) {
        // A failed save is reported only if this run changed a script; otherwise the record on
        // disk is merely not tidied.
        if (auto r = SaveManifest(next_); !r && (extracted_ + replaced_ + updated_) > 0) {
          log::Printf("Failed to write %s: %v", manifest_path_, r.error());
        }
      }
      return;
    }
    if (!left_.empty()) {
      // left_ is filled only while replace_ is false. For a release that means an unreadable
      // manifest, otherwise a development build.
      std::string reason = release_ ? Sprintf(
                                          "%s could not be read (%v), so the panel's own copies "
                                          "cannot be told from local edits; "
                                          "the next start looks again",
                                          manifest_path_, manifest_error_)
                                    : Sprintf(
                                          "this is a development build (version %q), which never "
                                          "replaces a script, since ./%s "
                                          "may be the source tree it was built from",
                                          version_, kFolder);
      log::Printf(
          "Left %d script(s) in ./%s as they are, though they differ from the copies embedded in "
          "this binary "
          "(%s): %s",
          left_.size(), kFolder, Join(left_, ", "), reason);
    }
  }

 private:
  // Temporary files of an earlier run that died between writing and renaming.
  void Sweep() {
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with(".extract-") && n.ends_with(".tmp")) names.push_back(n);
    }
    ::closedir(d);
    int removed = 0;
    auto now = std::chrono::system_clock::now();
    for (const auto& n : names) {
      std::string p = JoinPath(dir_, n);
      auto st = Lstat(p);
      if (!st || !S_ISREG(st->st_mode)) continue;
      auto mod = std::chrono::system_clock::from_time_t(st->st_mtim.tv_sec);
      // A file younger than a minute may belong to another process that is still writing it. One
      // dated in the future gives a negative age and stays too.
      if (now - mod < 60s) continue;
      ::chmod(p.c_str(), 0600);
      if (RemoveRetrying(p)) removed++;
    }
    if (removed > 0)
      log::Printf("Removed %d leftover temporary file(s) from ./%s", removed, kFolder);
  }

  // Decides whether scripts may be replaced. A development build or an unreadable manifest forbids
  // it; a missing or corrupt one allows it with no recorded hashes, so each script that differs is
  // backed up first. Only a manifest that parses fills old_.
  void ReadOldManifest() {
    release_ = !version_.empty() && version_ != "dev";
    if (!release_) return;
    // The extra byte lets the size check in ParseManifest notice a file over the limit: 1048576
    // bytes pass and 1048577 do not.
    auto text = ReadWhole(manifest_path_, kManifestLimit + 1);
    if (!text) {
      if (IsNotExist(text.error())) {
        replace_ = true;
      } else {
        manifest_error_ = text.error();
      }
      return;
    }
    replace_ = true;
    auto m = ParseManifest(*text);
    if (!m) {
      log::Printf(
          "Ignoring corrupt %s; scripts that differ from this build will be backed up before they "
          "are "
          "replaced: %v",
          manifest_path_, m.error());
      return;
    }
    old_ = std::move(*m);
    compare_ = old_;
  }

  bool InSourceCheckout() const {
    for (const char* marker : {kModuleFile, ".git"}) {
      auto st = Lstat(JoinPath(root_, marker));
      // A marker that cannot be examined counts as present, which at worst keeps a backup too
      // many.
      if (st || !IsNotExist(st.error())) return true;
    }
    return false;
  }

  // Carries an old entry into the new manifest. Without it, the next start would find an edited
  // script unrecorded and replace it after a backup, instead of leaving it as is.
  void Keep(const std::string& name, const Hashes& recorded) {
    if (!recorded.empty()) next_[name] = recorded;
  }

  // Settles one script. Say the manifest records A and this build embeds B: a file with hash B is
  // up to date, A is the panel's own and is queued for upgrade, and C is a local edit and stays.
  // With nothing recorded, C is backed up and replaced.
  void One(const std::string& name) {
    auto data = embedded_.Read(std::string(kFolder) + "/" + name);
    if (!data) {
      log::Printf("Failed to read embedded script %s: %v", name, "file does not exist");
      return;
    }
    std::string embedded_hash = Sha256Hex(*data);
    Hashes recorded;
    if (auto it = old_.find(name); it != old_.end()) recorded = it->second;
    std::string path = JoinPath(dir_, name);

    auto st = Lstat(path);
    if (!st && IsNotExist(st.error())) {
      WriteMissing(name, path, *data, embedded_hash);
      return;
    }
    if (!st) {
      log::Printf("Left script %s as is: %v", path, st.error());
      Keep(name, recorded);
      return;
    }
    // Only a regular file is read: links, folders, pipes and devices are left to the user.
    if (!S_ISREG(st->st_mode)) {
      log::Printf("Left script %s as is: it is not a regular file", path);
      Keep(name, recorded);
      return;
    }
    auto disk = ReadWhole(path);
    if (!disk) {
      log::Printf("Left script %s as is: %v", path, disk.error());
      Keep(name, recorded);
      return;
    }
    if (*disk == *data) {
      // Narrows the entry to a single hash, which also settles a pair left by an interrupted
      // upgrade.
      next_[name] = {embedded_hash};
      return;
    }
    if (!replace_) {
      left_.push_back(name);
      return;
    }
    std::string disk_hash = Sha256Hex(*disk);
    // A hash that begins with 3fa9c2d1 gives run.sh.bak-3fa9c2d1. The same content always gets the
    // same name, so a later start finds the backup it made before.
    std::string backup = path + ".bak-" + disk_hash.substr(0, 8);
    if (Contains(recorded, disk_hash)) {
      // A copy the panel wrote itself: safe to update; inside a source tree keep it anyway.
      Upgrade up{name, path, std::string(*data), disk_hash, embedded_hash, ""};
      if (checkout_) {
        if (auto r = BackUp(backup, *disk); !r) {
          log::Printf(
              "Script %s was not updated to the version embedded in this build: the working "
              "directory has a "
              "%s or .git, so the copy it would replace is backed up first, and that failed: %v",
              path, kModuleFile, r.error());
          // The old entry stays, so the next start still knows the file as the panel's own and
          // tries again.
          Keep(name, recorded);
          return;
        }
        up.backup = backup;
      }
      upgrades_.push_back(std::move(up));
      return;
    }
    if (!recorded.empty()) {
      // Edited by the user after the panel wrote it.
      Keep(name, recorded);
      // The embedded version is the one that was edited, so there is nothing newer to tell the
      // user about.
      if (recorded.size() == 1 && recorded[0] == embedded_hash) return;
      if (recorded.size() == 1) {
        log::Printf(
            "Script %s was edited after the panel wrote it, so it was left as is; the embedded "
            "version is "
            "newer (delete the file and restart to take it)",
            path);
      } else {
        // With several hashes recorded, it is not known which of the copies the edit began from,
        // so the message claims less.
        log::Printf(
            "Script %s was edited after the panel wrote it, so it was left as is; the edit may "
            "have been made "
            "to an earlier copy than the one embedded in this build (delete the file and restart "
            "to take the "
            "embedded version)",
            path);
      }
      return;
    }
    // Older than the manifest (or its entry): nobody can tell who wrote it, so keep a copy.
    if (auto r = BackUp(backup, *disk); !r) {
      log::Printf(
          "Script %s differs from the version embedded in this build, and could not be backed up, "
          "so it was "
          "left as is: %v",
          path, r.error());
      // No entry is recorded, so the next start treats the script as unknown again and repeats the
      // backup.
      return;
    }
    if (auto r = writeFileAtomic(path, *data); !r) {
      log::Printf(
          "Failed to replace script %s with the version embedded in this build (its previous copy "
          "is at %s): %v",
          path, backup, r.error());
      return;
    }
    log::Printf(
        "Replaced script %s with the version embedded in this build; it predates %s, so a local "
        "edit could not "
        "be ruled out, and the previous copy is at %s",
        path, kManifestName, backup);
    replaced_++;
    next_[name] = {embedded_hash};
  }

  // Only queues the script; WriteAllMissing does the writing. The folder is created for the first
  // missing script, and if that fails the error is logged once and the remaining ones are skipped.
  void WriteMissing(const std::string& name, const std::string& path, std::string_view data,
                    const std::string& embedded_hash) {
    if (folder_failed_) return;
    if (!folder_made_) {
      if (auto r = MkdirAll(dir_, 0755); !r) {
        log::Printf("Failed to create ./%s: %v", kFolder, r.error());
        folder_failed_ = true;
        return;
      }
      folder_made_ = true;
    }
    missing_.push_back({name, path, std::string(data), embedded_hash});
  }

  // The missing scripts are written side by side: each waits for its own flush to disk, and a
  // fresh data folder should not wait for them one after another.
  void WriteAllMissing() {
    // Sized before the threads start, so each thread fills its own element and no lock is needed.
    std::vector<Result<void>> results(missing_.size(), Ok());
    {
      // The threads are joined where this vector's block ends, so every result is complete before
      // the loop below reads it.
      std::vector<std::jthread> writing;
      for (size_t i = 0; i < missing_.size(); i++) {
        writing.emplace_back(
            [&, i] { results[i] = writeFileAtomic(missing_[i].path, missing_[i].data); });
      }
    }
    for (size_t i = 0; i < missing_.size(); i++) {
      const auto& m = missing_[i];
      if (!results[i]) {
        log::Printf("Failed to write script %s: %v", m.path, results[i].error());
        continue;
      }
      extracted_++;
      // A script that failed gets no entry and no file, so the next start finds it missing and
      // tries again.
      next_[m.name] = {m.embedded_hash};
    }
    missing_.clear();
  }

  // Records every upgrade in the manifest before writing it, so that a crash in between
  // leaves both versions recognised as the panel's own. False ends the extraction.
  bool RunUpgrades() {
    if (upgrades_.empty()) return true;
    Manifest staged = next_;
    // For an upgrade from A to B the entry becomes {A, B}. A crash before the rename leaves A on
    // disk and one after it leaves B, and both are in the entry.
    for (const auto& u : upgrades_) staged[u.name] = Pair(u.disk_hash, u.embedded_hash);
    if (auto r = SaveManifest(staged); !r) {
      for (const auto& u : upgrades_) {
        log::Printf(
            "Failed to update script %s to the version embedded in this build: the update could "
            "not first be "
            "recorded in %s: %v",
            u.path, manifest_path_, r.error());
      }
      // No upgrade has been written at this point, so the scripts on disk still match the old
      // manifest.
      return false;
    }
    for (const auto& u : upgrades_) {
      if (auto r = writeFileAtomic(u.path, u.data); !r) {
        log::Printf("Failed to update script %s to the version embedded in this build: %v", u.path,
                    r.error());
        // The failed write left the old bytes in place, so the entry names them alone and the next
        // start can offer the upgrade again.
        next_[u.name] = {u.disk_hash};
        continue;
      }
      if (!u.backup.empty()) {
        log::Printf(
            "Updated script %s to the version embedded in this build; the working directory has a "
            "%s or .git, "
            "so the copy it replaced was kept at %s",
            u.path, kModuleFile, u.backup);
      } else {
        log::Printf("Updated script %s to the version embedded in this build", u.path);
      }
      updated_++;
      next_[u.name] = {u.embedded_hash};
    }
    // The file now holds the staged pairs, so Run sees the difference and saves the final single
    // hashes. If that save fails, the pairs still recognise the scripts.
    compare_ = std::move(staged);
    return true;
  }

  Result<void> SaveManifest(const Manifest& m) {
    return writeFileAtomic(manifest_path_, ManifestText(m));
  }

  const EmbeddedFS& embedded_;
  std::string version_;
  std::string root_, dir_, manifest_path_;
  bool release_ = false;
  bool replace_ = false;
  bool checkout_ = false;
  Error manifest_error_;
  // old_ is the manifest as read, compare_ is what its file holds now, and next_ is what it should
  // hold when the run ends. next_ starts empty, so scripts that are no longer embedded drop out.
  Manifest old_, compare_, next_;
  std::vector<Upgrade> upgrades_;
  struct Missing {
    std::string name, path, data, embedded_hash;
  };
  std::vector<Missing> missing_;
  std::vector<std::string> left_;
  bool folder_made_ = false, folder_failed_ = false;
  int extracted_ = 0, replaced_ = 0, updated_ = 0;
};

}  // namespace

// Makes up to five attempts with pauses of 25, 50, 75 and 100 ms, at most 250 ms of waiting in
// all. `op` must be safe to run again from its beginning.
Result<void> retryTransient(const std::function<Result<void>()>& op) {
  for (int attempt = 1;; attempt++) {
    auto r = op();
    if (r || attempt == 5 || !IsTransient(r.error())) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * attempt));
  }
}

// Gives an open descriptor, which the caller must close, and the path of the new file. The file is
// made in the target's own folder, since a rename cannot cross file systems, and Sweep recognises
// its name after a crash.
Result<std::pair<int, std::string>> createExtractTemp(const std::string& dir) {
  Error last;
  for (int i = 0; i < 100; i++) {
    uint64_t n = 0;
    std::string raw = RandomBytes(sizeof n);
    std::memcpy(&n, raw.data(), sizeof n);
    std::string path = JoinPath(dir, ".extract-" + Base36(n) + ".tmp");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    last = Error::FromErrno("open " + path, errno);
    if (errno != EEXIST) return Fail(last);
    // The name vanished between the two calls: take it over.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) return std::make_pair(fd, path);
      return Fail(Error::FromErrno("open " + path, errno));
    }
  }
  return Fail(last);
}

// Replaces a file so that readers see either the old content or the new, never a part. Everything
// that can fail comes before the rename, so an error leaves the old file in place and the
// temporary one is removed.
Result<void> writeFileAtomic(const std::string& path, std::string_view data) {
  mode_t mode = 0644;
  struct stat st;
  // An existing file keeps its permission bits, so a script set to 0755 stays executable; a new
  // one gets 0644.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto temp = createExtractTemp(DirName(path));
  if (!temp) return Fail(temp.error());
  auto [fd, tmp] = *temp;
  auto fail = [&, tmp = tmp](Error e) -> Result<void> {
    RemoveTemp(tmp);
    return Fail(std::move(e));
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno("write " + tmp, errno);
      ::close(fd);
      return fail(e);
    }
    // write may accept fewer bytes than asked, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, or a crash could leave the final name on a file whose content never
  // reached the disk.
  if (::fsync(fd) != 0) {
    Error e = Error::FromErrno("sync " + tmp, errno);
    ::close(fd);
    return fail(e);
  }
  // The temporary file was created with 0600. fchmod sets the mode exactly, without the umask that
  // applies when a file is created.
  if (::fchmod(fd, mode) != 0) {
    Error e = Error::FromErrno("chmod " + tmp, errno);
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(Error::FromErrno("close " + tmp, errno));
  if (auto r = RenameRetrying(tmp, path); !r) return fail(r.error());
  return Ok();
}

void extractScripts(const EmbeddedFS& embedded, std::string_view version, const std::string& root) {
  Extraction(embedded, version, root).Run();
}

// Extracts below the working directory of the moment, so it must be called after start-up has
// settled that directory.
void extractScriptsIfNeeded() { extractScripts(embedded::scripts(), Version(), "."); }

}  // namespace vl::main
