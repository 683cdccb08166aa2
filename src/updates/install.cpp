// Installing a release: the refusals, the background download with its progress, the release
// signature, the swap of the executable and the restart into it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/curl_url.h"
#include "base/log.h"
#include "base/strings.h"
#include "updates/internal.h"

// Takes a release that the checker has found from the install request to a restarted process.
// Install makes its refusals under mu_, sets busy_ and hands copies of the release to a detached
// thread, which executes run. There the signature is verified, an earlier download is reused or a
// new one fetched, the executable is swapped by a rename and the process is replaced. Progress is
// shared through prog_ under mu_, fed once a second from an atomic byte counter while the download
// runs. Failures in run end in fail, which clears busy_ so that another attempt can start.
extern char** environ;

namespace vl::updates {

namespace {

constexpr std::string_view kBusy = "an update is already being installed";
constexpr std::string_view kBadSignature =
    "the release's signature does not verify with the configured update key";

// Where the process was started from, before start-up moved into its data directory: the
// restart goes back there so that relative paths in its arguments and environment mean what
// they meant.
const std::string launchDir = [] {
  // If the folder can't be read or its path doesn't fit the buffer, the text is empty and reexec
  // stays in the current directory.
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}();

// One shared sentinel, which Install wraps with %w so that the error keeps its identity under the
// longer message.
const Error& noInstaller() {
  static const Error e = Error::Sentinel("no installer published for this platform");
  return e;
}

// Hashes data piece by piece and owns its OpenSSL context. One object serves one digest.
struct Sha256Stream {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256Stream() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx); }
  void Update(std::string_view s) { EVP_DigestUpdate(ctx, s.data(), s.size()); }
  // Finishes the digest, so call it once and after the last Update. SHA-256 gives 32 bytes, hence
  // 64 hex digits.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    return HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
  }
};

// Writes all of `data` to `fd`.
bool writeAll(int fd, std::string_view data) {
  // write may take only part of the data: if 4 of 10 bytes go out, the next turn offers the other
  // 6. An interrupted call is repeated, and a result of zero counts as failure so that the loop
  // can't spin for ever.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  auto text = ReadFile("/proc/self/cmdline");
  if (!text) return args;
  // Each argument in the file ends with a NUL, so "panel\0-v\0" gives "panel" and "-v". Empty
  // arguments are kept, since they have a NUL of their own. An unreadable file gives an empty
  // list, for which reexec puts in the executable's path.
  size_t start = 0;
  for (size_t i = 0; i < text->size(); i++) {
    if ((*text)[i] == '\0') {
      args.push_back(text->substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Replaces this process with `exe`, with its own arguments and environment, from the folder it
// was started in. Returns only to exit with status 1, so that a service manager starts it.
void reexec(const std::string& exe) {
  std::vector<std::string> args = ownArguments();
  if (args.empty()) args.push_back(exe);
  // These pointers lead into the strings of `args`, which must stay unchanged and alive until
  // execve. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!launchDir.empty() && ::chdir(launchDir.c_str()) != 0) {
    // The data directory stays the working directory; absolute paths still hold.
  }
  ::execve(exe.c_str(), argv.data(), environ);
  // Reached only when execve failed, as a successful call doesn't return.
  log::Printf("updates: could not restart into %s: %v", exe, Error::FromErrno("exec", errno));
  // _Exit skips the usual flushing of streams, so the log line above could be lost without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

// ---- File names and downloads ---------------------------------------------------------------

std::string artifactFilename(std::string_view version, const Artifact& a) {
  std::string element;
  auto u = http::curlurl::New();
  if (u &&
      curl_url_set(u.get(), CURLUPART_URL, a.url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // Decoding comes before the split, so an encoded slash also separates elements: "a%2Fb" gives
    // "b".
    std::string path = http::curlurl::Part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
    if (path.empty()) {
      element = ".";
    } else {
      std::string_view p = TrimRight(path, "/");
      if (p.empty()) {
        element = "/";
      } else {
        size_t slash = p.rfind('/');
        element = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
      }
    }
  }
  std::string name = sanitiseName(element);
  if (name.empty() || name == ".") {
    std::string kind = sanitiseName(a.kind);
    name = "velmora." + (kind.empty() ? std::string("bin") : kind);
  }
  // With the version in front, two releases whose addresses end in the same name get different
  // files.
  return sanitiseName(version) + "-" + name;
}

// Returns false for a file that can't be opened or read as well as for one with another digest;
// callers treat these alike. The file is read 1 MiB at a time, so its size doesn't matter for
// memory.
bool verifyFile(const std::string& path, std::string_view sha256) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Sha256Stream digest;
  std::string buf(1 << 20, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Without this flag a read error would end the loop like the end of the file, and the digest
    // of a part would be compared.
    if (n < 0) ok = false;
    if (n <= 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return ok && EqualFoldASCII(digest.Hex(), sha256);
}

// Deletes the files in the directory except `keep`; subdirectories stay. A missing directory gives
// an empty loop.
void pruneOldDownloads(const std::string& dir, const std::string& keep) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ec2;
    if (e.is_directory(ec2)) continue;
    std::string path = JoinPath(dir, e.path().filename().string());
    // Both spellings are compared because JoinPath and the iterator may write the same path
    // differently, and a miss here would delete the installer about to be used.
    if (path == keep || e.path().string() == keep) continue;
    ::unlink(e.path().c_str());
  }
}

void removeDownloadLeftovers(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::error_code ec2;
    // The prefix has to match the template in download. The entry's own type is read without
    // following links, so a link to a directory is removed as a link.
    if (!name.starts_with(".download-") ||
        e.symlink_status(ec2).type() == std::filesystem::file_type::directory) {
      continue;
    }
    ::unlink(e.path().c_str());
  }
}

// Fetches the installer into a temporary file, checks its size and digest, and only then gives it
// its final name, so a file under that name has passed both checks. Returns the final path. `seen`
// may be null; otherwise it grows with each stored chunk.
Result<std::string> download(const Context& ctx, const HttpClient& client, std::string_view version,
                             const std::string& dir, std::atomic<int64_t>* seen,
                             const Artifact& a) {
  if (auto ok = validArtifact(a); !ok) return Fail(ok.error());
  if (auto r = MkdirAll(dir, 0700); !r)
    return Fail(Errorf("create the download directory: %w", r.error()));
  std::string final_path = JoinPath(dir, artifactFilename(version, a));
  // In the same directory as the final file, so that the rename stays within one file system.
  std::string tmpl = JoinPath(dir, ".download-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return Fail(Errorf("create the download file: %w", Error::FromErrno("open " + tmpl, errno)));
  // The temporary file goes on every way out; after the rename its name is gone already.
  struct Cleanup {
    // A reference, so that setting fd to -1 further down also tells this destructor not to close
    // it again.
    int& fd;
    std::string path;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{fd, tmpl};

  // A manifest without a size still gets an upper bound, so an endless answer can't fill the disk.
  const int64_t limit = a.size > 0 ? a.size : kMaxUnstatedSize;
  int64_t received = 0;
  int status = 0;
  bool began = false;
  std::optional<Error> write_err;
  Sha256Stream digest;
  http::ClientRequest req;
  req.url = a.url;
  req.ctx = ctx;
  req.timeout = ctx.Remaining().value_or(std::chrono::hours(24));
  // Size and digest are those of the published bytes, so the body must arrive without being
  // decoded.
  req.raw_encoding = true;
  req.on_status = [&](int s) {
    status = s;
    began = true;
  };
  req.on_body = [&](std::string_view chunk) {
    began = true;
    // The body of any other answer is not stored; the status is reported further down.
    if (status != 200) return false;
    // At most one byte beyond the limit is taken: enough to tell that it was passed.
    int64_t room = limit + 1 - received;
    bool over = static_cast<int64_t>(chunk.size()) > room;
    if (over) chunk = chunk.substr(0, static_cast<size_t>(room));
    if (!writeAll(fd, chunk)) {
      write_err = Error::FromErrno("write " + tmpl, errno);
      return false;
    }
    digest.Update(chunk);
    received += static_cast<int64_t>(chunk.size());
    if (seen) seen->fetch_add(static_cast<int64_t>(chunk.size()));
    return !over;
  };
  auto resp = client(req);
  // Checked before the response, so that a full disk is reported as such and not as whatever the
  // client makes of a callback that returned false.
  if (write_err) return Fail(Errorf("downloading the installer: %w", *write_err));
  if (!resp) {
    // Once a status or body has arrived the error is described as a failed download; before that,
    // the client's own error is passed on.
    if (began) return Fail(Errorf("downloading the installer: %w", resp.error()));
    return Fail(resp.error());
  }
  if (resp->status != 200) {
    std::string line = std::to_string(resp->status);
    if (!resp->status_text.empty()) line += " " + resp->status_text;
    return Fail(Sprintf("downloading the installer: the server answered %s", line));
  }
  if (received > limit)
    return Fail(
        Sprintf("the installer is larger than the manifest said (%d bytes or more, expected %d)",
                received, a.size));
  // Only a shorter body can get this far, as a longer one was refused above. The test is left out
  // when the manifest states no size.
  if (a.size > 0 && received != a.size)
    return Fail(Sprintf("the installer is %d bytes, the manifest said %d", received, a.size));
  std::string got = digest.Hex();
  if (!EqualFoldASCII(got, a.sha256))
    return Fail(Sprintf(
        "the downloaded installer does not match its published checksum (got %s, expected %s)", got,
        ToLower(a.sha256)));
  int closing = fd;
  // Cleared before close is called, because the descriptor must not be closed a second time by
  // Cleanup, even if this close reports an error.
  fd = -1;
  if (::close(closing) != 0)
    return Fail(Errorf("finishing the download: %w", Error::FromErrno("close " + tmpl, errno)));
  if (::chmod(tmpl.c_str(), 0600) != 0) return Fail(Error::FromErrno("chmod " + tmpl, errno));
  ::unlink(final_path.c_str());
  if (::rename(tmpl.c_str(), final_path.c_str()) != 0)
    return Fail(Errorf("saving the installer: %w",
                       Error::FromErrno("rename " + tmpl + " " + final_path, errno)));
  return final_path;
}

// ---- The release signature --------------------------------------------------------------------

std::string signedStatement(std::string_view version, const Artifact& a) {
  return "velmora update\n" + std::string(version) + "\n" + a.os + "/" + a.arch + "\n" +
         ToLower(a.sha256) + "\n";
}

// Loads the public key against which releases are checked. Two kinds are accepted, Ed25519 and
// ECDSA on P-256; anything else is an error that names the file.
Result<std::shared_ptr<void>> loadReleaseKey(const std::string& path) {
  auto text = ReadFileLimit(path, 64 << 10);
  if (!text) return Fail(text.error());
  // The BIO reads straight from the memory of `text` without copying it, so `text` has to live
  // until the key is parsed.
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return Fail(Sprintf("%s holds no PEM public key", path));
  // Ownership is taken before the type checks, so a key that is refused below is freed as well.
  // The deleter knows the real type behind the void pointer.
  std::shared_ptr<void> owned(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return owned;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    char group[64] = {0};
    size_t len = 0;
    // The same curve goes by two names, and either is accepted.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
        (std::string_view(group) == "prime256v1" || std::string_view(group) == "P-256"))
      return owned;
  }
  return Fail(Sprintf("the key in %s is neither Ed25519 nor ECDSA P-256", path));
}

// A missing key, an empty signature or one that isn't base64 simply counts as not verified, so
// callers have one failure to handle.
bool verifyStatement(const std::shared_ptr<void>& key, std::string_view statement,
                     std::string_view signature_b64) {
  if (!key || signature_b64.empty()) return false;
  auto sig = Base64Decode(TrimSpace(signature_b64));
  if (!sig || sig->empty()) return false;
  auto* pkey = static_cast<EVP_PKEY*>(key.get());
  // Ed25519 does its own hashing and OpenSSL requires a null digest for it; ECDSA needs SHA-256
  // named here.
  const EVP_MD* md = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(statement.data()),
                             statement.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- The executable ---------------------------------------------------------------------------

Result<void> checkExecutable(const std::string& path) {
  auto head = ReadFileLimit(path, 64);
  // The ELF machine number for the architecture of this build. Zero stands for an architecture not
  // listed, and the last condition below then refuses every file.
  uint16_t want = BuildArch() == "amd64" ? 62 : BuildArch() == "arm64" ? 183 : 0;
  bool ok = false;
  // 20 bytes reach just past the machine field at offsets 18 and 19. The literal is split because
  // E is a hex digit and would otherwise be read as part of the \x7f escape.
  if (head && head->size() >= 20 &&
      head->starts_with("\x7f"
                        "ELF")) {
    auto b = [&](size_t i) { return static_cast<uint8_t>((*head)[i]); };
    // Byte 5 of the header gives the byte order, on which the reading of both fields depends. In
    // little-endian order the bytes 3e 00 give 62, which is amd64.
    bool little = b(5) == 1;
    uint16_t type = little ? b(16) | (b(17) << 8) : (b(16) << 8) | b(17);
    uint16_t machine = little ? b(18) | (b(19) << 8) : (b(18) << 8) | b(19);
    // Type 2 is a fixed-position executable; type 3 also covers position-independent ones.
    ok = (type == 2 || type == 3) && machine == want && want != 0;
  }
  if (!ok) return Fail(Sprintf("the downloaded file is not an executable for %s", PlatformName()));
  return Ok();
}

// Copies the staged file beside the executable as ".new", checks the copy, keeps the old program
// as ".previous" and renames the copy into place. Up to that rename the executable is untouched,
// and a failure removes the ".new" file.
Result<void> installExecutable(const std::string& staged, const std::string& exe,
                               std::string_view sha256) {
  if (auto ok = checkExecutable(staged); !ok) return ok;
  if (exe.empty()) return Fail("the panel's own executable could not be found");
  std::string next = exe + ".new";
  struct Cleanup {
    std::string path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{next};
  // A fresh copy beside the executable, so that the rename over it stays on one file system.
  auto data_in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (data_in < 0) return Fail(Error::FromErrno("open " + staged, errno));
  ::unlink(next.c_str());
  // With the old name removed just before, O_EXCL makes sure that the file is created here and
  // that no existing file or link is written through.
  int out = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    Error e = Error::FromErrno("create " + next, errno);
    ::close(data_in);
    return Fail(e);
  }
  std::string buf(1 << 20, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(data_in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ::close(data_in);
  // The mode given to open is reduced by the umask: under 077 the file would come out as 0700.
  if (ok && ::fchmod(out, 0755) != 0) ok = false;
  // The contents must be on disk before the rename, or a crash could leave the executable's name
  // on an incomplete file.
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  if (!ok) return Fail(Sprintf("could not stage the update at %s", next));
  // The copy that will run is hashed again: a file changed since it was verified never runs.
  if (!verifyFile(next, sha256))
    return Fail(Sprintf("the staged update %s does not match its published checksum", next));
  // A hard link keeps the old program without ever taking away the name `exe`. Where linking fails
  // a copy is tried, and the update goes on whatever comes of it.
  std::string previous = exe + ".previous";
  ::unlink(previous.c_str());
  if (::link(exe.c_str(), previous.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::copy_file(exe, previous, ec);
  }
  // The rename replaces the name in one step, so a start at any moment finds either the old
  // program or the new one. The running process keeps the old file open.
  if (::rename(next.c_str(), exe.c_str()) != 0)
    return Fail(Error::FromErrno("rename " + next + " " + exe, errno));
  cleanup.keep = true;
  // Syncing the directory makes the rename itself last through a crash. It is an extra, so failing
  // to open the directory doesn't fail the update.
  if (int dir = ::open(DirName(exe).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok();
}

// ---- The Windows script ----------------------------------------------------------------------

Result<void> checkMsiName(std::string_view path) {
  // Both kinds of slash count as separators, and only the last extension matters: "setup.MSI"
  // passes and "setup.msi.exe" does not.
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || !EqualFoldASCII(name.substr(dot), ".msi"))
    return Fail(Sprintf("the downloaded installer is not an .msi: %s", name));
  return Ok();
}

// The pings serve as pauses of a few seconds. An msiexec exit code of 1 or more jumps to the end,
// so the program is started only after a successful installation. Both paths go inside quotes
// exactly as given.
std::string upgradeScriptText(std::string_view installer, std::string_view executable) {
  std::vector<std::string> lines = {
      "@echo off",
      "setlocal",
      "ping -n 4 127.0.0.1 >nul 2>&1",
      "msiexec /i \"" + std::string(installer) + "\" /qb /norestart",
      "if errorlevel 1 goto :done",
  };
  if (!executable.empty()) {
    lines.push_back("ping -n 3 127.0.0.1 >nul 2>&1");
    // `start` takes a first quoted argument as the window title, so the empty pair keeps the path
    // from being read as one.
    lines.push_back("start \"\" \"" + std::string(executable) + "\"");
  }
  lines.push_back(":done");
  // The script deletes itself, which has to be its last line.
  lines.push_back("del \"%~f0\" >nul 2>&1");
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// ---- The checker's installation ----------------------------------------------------------------

Result<void> Checker::Install(const Context&) {
  std::string version;
  Artifact artifact;
  {
    std::lock_guard lock(mu_);
    // The address is built on first use, so it must be resolved before its emptiness can mean
    // "disabled".
    resolveEndpointLocked();
    if (endpoint_.empty()) return Fail(std::string(kNoInstall));
    if (busy_) return Fail(std::string(kBusy));
    if (!manifest_) return Fail("check for updates first");
    if (!Newer(version_, manifest_->version))
      return Fail(Sprintf("%s is already the current release", version_));
    auto a = manifest_->ForThisPlatform();
    if (!a)
      return Fail(Errorf("%w: nothing published for %s in %s", noInstaller(), PlatformName(),
                         manifest_->version));
    if (std::string why = installBlocker(); !why.empty()) return Fail(why);
    // Set under the same lock as the test above, so two requests at the same moment can't both
    // start an installation.
    busy_ = true;
    // A new counter for each installation, so a second attempt starts from zero.
    seen_ = std::make_shared<std::atomic<int64_t>>(0);
    prog_ = Progress{"downloading", manifest_->version, 0, a->size, ""};
    version = manifest_->version;
    // Copied, because a later check may replace manifest_ while the installation is running.
    artifact = *a;
  }
  // The installation outlives the request that asked for it.
  std::thread([self = shared_from_this(), version, artifact] {
    // `self` keeps the checker alive until run returns, even if its owners let go of it.
    self->run(version, artifact);
  }).detach();
  return Ok();
}

// Without a configured key this fails too, as verifyStatement refuses a null key.
Result<void> Checker::verifySignature(const std::string& version, const Artifact& a) const {
  if (!verifyStatement(key_, signedStatement(version, a), a.signature))
    return Fail(std::string(kBadSignature));
  return Ok();
}

std::string Checker::reuseDownload(const std::string& version, const Artifact& a) {
  std::string path;
  {
    // Held only while the saved state is read. Hashing a large file under mu_ would hold up
    // everything else that needs the lock.
    std::lock_guard lock(mu_);
    if (st_->downloadedVersion != version || st_->downloadedPath.empty() ||
        !EqualFoldASCII(st_->downloadedSha256, a.sha256))
      return "";
    path = st_->downloadedPath;
  }
  // The saved record shows only what was once downloaded; the file may have been changed or
  // deleted since, so it is hashed again. An empty result makes run download it.
  if (!verifyFile(path, a.sha256)) return "";
  log::Printf("updates: reusing the installer already downloaded for %s", version);
  return path;
}

// Copies the counter into prog_ once a second until `end` is cancelled. The download itself then
// never has to take mu_ for each chunk.
void Checker::pump(std::shared_ptr<std::atomic<int64_t>> counter, Context end) {
  while (!end.WaitFor(std::chrono::seconds(1))) {
    std::lock_guard lock(mu_);
    if (prog_.phase == "downloading") prog_.bytes = counter->load();
  }
}

// Clearing busy_ allows another attempt. The version and byte counts stay in prog_, so the status
// shows how far this one got.
void Checker::fail(const Error& err) {
  log::Printf("updates: installing failed: %v", err);
  std::lock_guard lock(mu_);
  busy_ = false;
  prog_.phase = "failed";
  prog_.error = err.message();
}

void Checker::run(std::string version, Artifact artifact) {
  // The release key vouches for the published digest before a byte is fetched.
  if (auto ok = verifySignature(version, artifact); !ok) return fail(ok.error());
  const std::string dir = downloadDir();
  std::string path = reuseDownload(version, artifact);
  if (path.empty()) {
    std::shared_ptr<std::atomic<int64_t>> counter;
    {
      std::lock_guard lock(mu_);
      counter = seen_;
    }
    // The panel's own download from its own feed.
    auto [ctx, cancel] = Context::WithTimeout(Context::SystemReach(), opts_.download_limit);
    // A context of its own, separate from the download's time limit, so the progress thread stops
    // when told to and not before.
    auto [end, finish] = Context::WithCancel(Context::Background());
    std::thread progress([this, counter, end = end] { pump(counter, end); });
    auto got = download(ctx, client_, version, dir, counter.get(), artifact);
    // finish has to come before join, or pump would never end. Joining before any return matters
    // as well: destroying a thread that can still be joined ends the program.
    finish();
    progress.join();
    cancel();
    if (!got) return fail(got.error());
    path = *got;
  }
  {
    std::lock_guard lock(mu_);
    prog_.phase = "ready";
    // Set outright, since a reused file was never counted and pump may lag by up to a second.
    prog_.bytes = artifact.size;
    prog_.total = artifact.size;
    // Saved before the swap is tried, so if that fails the next attempt finds the file through
    // reuseDownload and needs no second download.
    st_->downloadedVersion = version;
    st_->downloadedPath = path;
    st_->downloadedSha256 = artifact.sha256;
    writeState();
  }
  // Runs once the new path is recorded, so the files removed are ones that the saved state no
  // longer names.
  pruneOldDownloads(dir, path);
  log::Printf("updates: %s downloaded and verified, starting the installer", version);
  // Checked again just before the swap: the key file is not read again, the statement is.
  if (auto ok = verifySignature(version, artifact); !ok) return fail(ok.error());
  // The digest passed on is the one covered by the signature, and installExecutable checks its own
  // copy against it.
  if (auto ok = installExecutable(path, executable_, artifact.sha256); !ok) return fail(ok.error());
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    prog_.phase = "installing";
    // Saved now because a successful reexec never comes back here.
    st_->installStartedFor = version;
    writeState();
    // Copied under the lock and called outside it, so a callback that uses the checker can't
    // deadlock on mu_.
    quit = quit_;
  }
  // The status still answers during this pause, so a waiting client can see the "installing" phase
  // before the process goes away.
  std::this_thread::sleep_for(opts_.restart_pause);
  log::Printf("updates: stopping so %s can be installed", version);
  if (quit) quit();
  // A restart function given in the options takes the place of replacing the process. If it
  // returns, busy_ is still set, so this checker accepts no further installation.
  if (opts_.restart) {
    opts_.restart(executable_);
  } else {
    reexec(executable_);
  }
}

}  // namespace vl::updates
