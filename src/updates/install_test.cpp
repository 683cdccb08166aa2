// Downloads from a loopback HTTPS server with a test CA, release signatures, and installations
// into a stand-in executable in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "updates/internal.h"
#include "updates/update_testing.h"

namespace vl::updates {
namespace {

using vl::testing::LogCapture;
using vl::testing::ScopedEnv;
using vl::testing::TempDir;
using namespace std::chrono_literals;

// An ELF header for this build's processor followed by `payload`.
std::string elf(std::string_view payload) {
  // The 64 zero bytes are the size of a 64-bit ELF header. Only the identification bytes, the file
  // type and the machine are filled in, which is enough for a header check, but the result has no
  // program headers and could not run.
  std::string h(64, '\0');
  h[0] = 0x7f;
  h[1] = 'E';
  h[2] = 'L';
  h[3] = 'F';
  h[4] = 2;  // 64-bit
  h[5] = 1;  // little-endian
  h[6] = 1;
  h[16] = 2;  // ET_EXEC
  // ELF machine numbers: 183 is AArch64 and 62 is x86-64. The field takes two bytes, low byte
  // first, so 183 becomes 0xb7 then 0x00. Any build that is not arm64 gets 62.
  uint16_t machine = BuildArch() == "arm64" ? 183 : 62;
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h + std::string(payload);
}

// Names of the temporary download files in `dir`, recognised by their ".download-" prefix. The
// error code overload does not throw on a folder that is missing, so such a folder gives an empty
// list and counts as having no leftovers.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".download-")) out.push_back(name);
  }
  return out;
}

// One PKI and one artifact server for the whole suite; the files it serves are set per test.
struct Artifacts {
  // Declaration order matters here. The server's initializer takes its certificate and key from
  // `pki`, and its handler uses the members in between. Because members are destroyed in reverse,
  // the server also goes before the state its handler reads.
  testing::TestPKI pki;
  std::mutex mu;
  std::map<std::string, std::string> files;
  // Counts every request, those answered with an error included, so a test can prove that nothing
  // was fetched.
  std::atomic<int> requests{0};
  // While true, handlers wait after copying the body and before sending any of it, which keeps a
  // download in progress for as long as a test needs.
  std::atomic<bool> hold{false};
  std::atomic<int> trickle_ms{0};
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
                                   requests++;
                                   // The prefix is seven characters long, hence substr(7) for the
                                   // byte count. Making the body in chunks of 1 MiB avoids holding
                                   // a gigabyte in memory.
                                   if (r.path.starts_with("/zeros/")) {
                                     // A large body made as it goes: /zeros/<bytes>.
                                     int64_t n = std::stoll(r.path.substr(7));
                                     w.Header().Set("Content-Type", "application/octet-stream");
                                     std::string chunk(1 << 20, '\0');
                                     while (n > 0) {
                                       // The last chunk is cut to what remains. For 1073741825
                                       // bytes that is 1024 full chunks and then a single byte.
                                       size_t k = static_cast<size_t>(std::min<int64_t>(
                                           n, static_cast<int64_t>(chunk.size())));
                                       // A failed write ends the handler, so a client that stops
                                       // reading early does not leave it producing the rest.
                                       if (!w.Write(std::string_view(chunk.data(), k))) return;
                                       n -= static_cast<int64_t>(k);
                                     }
                                     return;
                                   }
                                   std::string body;
                                   {
                                     std::lock_guard lock(mu);
                                     auto it = files.find(r.path);
                                     if (it == files.end()) {
                                       // "/broken" gives a 500 only because no test stores a file
                                       // under that path; a stored file would be served instead.
                                       w.WriteHeader(r.path == "/broken" ? 500 : 404);
                                       return;
                                     }
                                     // The body is copied under the lock and sent after it is
                                     // released, so a held or slow response does not block Put or
                                     // other requests.
                                     body = it->second;
                                   }
                                   while (hold) std::this_thread::sleep_for(5ms);
                                   w.Header().Set("Content-Type", "application/octet-stream");
                                   if (int ms = trickle_ms.load(); ms > 0) {
                                     for (char c : body) {
                                       // Flushing after each byte makes the body really arrive
                                       // slowly instead of being gathered in a buffer and sent at
                                       // once.
                                       if (!w.Write(std::string_view(&c, 1)) || !w.Flush()) return;
                                       std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                     }
                                     return;
                                   }
                                   (void)w.Write(body);
                                 },
                                 pki.cert(), pki.key()};
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu);
    files[path] = std::move(body);
  }
};

// Fixture for tests that download. The server is made once per suite because it is shared by all
// of a suite's tests. Installation inherits these static hooks, so it gets a fresh Artifacts of
// its own after this suite's has been deleted.
class Install : public ::testing::Test {
 protected:
  static Artifacts* art;
  static void SetUpTestSuite() { art = new Artifacts(); }
  static void TearDownTestSuite() {
    delete art;
    art = nullptr;
  }
  void SetUp() override {
    // The server outlives each test, so its counter and delays must be put back here or one test's
    // settings would leak into the next. Stored files are not cleared; tests replace them or use
    // other paths.
    art->requests = 0;
    art->hold = false;
    art->trickle_ms = 0;
  }
  // Makes the test CA the trusted one for the length of a test. Reading `art` in a member
  // initializer works because the suite's setup runs before any fixture object is built.
  ScopedEnv ca{"SSL_CERT_FILE", art->pki.ca()};
  TempDir dir{"vl-updates-dl"};

  // Serves `body` at `path` and returns a manifest entry for it. The digest is computed from the
  // body and so matches by default, while `size` is given separately so that a test can state a
  // wrong one, or 0 for none.
  Artifact artifact(const std::string& path, const std::string& body, int64_t size) {
    art->Put(path, body);
    Artifact a;
    a.os = "linux";
    a.arch = std::string(BuildArch());
    a.kind = "executable";
    a.url = art->server.URL(path);
    a.size = size;
    a.sha256 = Sha256Hex(body);
    return a;
  }
};
Artifacts* Install::art = nullptr;

TEST_F(Install, DownloadSizesAndDigests) {
  const std::string body(1000, 'v');
  struct Case {
    const char* name;
    std::string served;
    int64_t size;
    std::string sha;  // empty: the served body's
    std::string error;
  } cases[] = {
      {"exact", body, 1000, "", ""},
      {"unstated", body, 0, "", ""},
      {"short", body.substr(0, 999), 1000, Sha256Hex(body.substr(0, 999)),
       "the installer is 999 bytes, the manifest said 1000"},
      {"long", body + "v", 1000, Sha256Hex(body + "v"),
       "the installer is larger than the manifest said (1001 bytes or more, expected 1000)"},
      {"upper-case digest", body, 1000, ToUpper(Sha256Hex(body)), ""},
      {"wrong digest", body, 1000, std::string(64, '0'),
       "the downloaded installer does not match its published checksum (got " + Sha256Hex(body) +
           ", expected " + std::string(64, '0') + ")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own URL, but the last path segment stays "velmora". The stored name is
    // made from the version and that segment, so all cases aim at the same file, 99.0.0-velmora.
    std::string path = "/dl/" + std::to_string(n++) + "/velmora";
    Artifact a = artifact(path, c.served, c.size);
    if (!c.sha.empty()) a.sha256 = c.sha;
    std::atomic<int64_t> seen{0};
    std::string folder = dir.File("config/updates");
    auto got = download(Context::SystemReach(), DefaultClient(), "99.0.0", folder, &seen, a);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, folder + "/99.0.0-velmora") << c.name;
      EXPECT_EQ(*ReadFile(*got), c.served) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(got->c_str(), &st), 0);
      // The download is private to its owner and not executable at this stage; its folder is
      // likewise closed to other accounts.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
      // Digests are compared without regard to letter case, here in verifyFile and in the
      // "upper-case digest" case in download.
      EXPECT_TRUE(verifyFile(*got, ToUpper(Sha256Hex(c.served))));
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    // With a stated size, reading goes at most one byte past it, which is enough to know the body
    // is too long. For "long" that is min(1001, 1000 + 1) = 1001, for "short" min(999, 1001) =
    // 999. With size 0 the whole body is counted.
    EXPECT_EQ(seen.load(), static_cast<int64_t>(std::min<size_t>(
                               c.served.size(), c.size ? c.size + 1 : c.served.size())))
        << c.name;
    EXPECT_TRUE(leftovers(folder).empty()) << c.name;
  }
}

TEST_F(Install, DownloadRefusalsLeaveNothing) {
  std::string folder = dir.File("config/updates");
  Artifact a = artifact("/ok", "x", 1);
  a.url = art->server.URL("/broken");
  // The progress counter is optional: download is given a null pointer here and must not write
  // through it.
  auto got = download(Context::SystemReach(), DefaultClient(), "1.0", folder, nullptr, a);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "downloading the installer: the server answered 500 Internal Server Error");
  a.url = "http://127.0.0.1:1/x";
  EXPECT_EQ(download(Context::SystemReach(), DefaultClient(), "1.0", folder, nullptr, a)
                .error()
                .message(),
            "the download URL must be https, got \"http://127.0.0.1:1/x\"");
  // A certificate nobody vouches for is a transport error.
  {
    // Hides the fixture's CA until the end of the block. "/ok" is served with a matching size and
    // digest, so the certificate is the one thing left that can fail.
    ScopedEnv none("SSL_CERT_FILE", "/nonexistent-ca.pem");
    Artifact ok = artifact("/ok", "x", 1);
    EXPECT_FALSE(download(Context::SystemReach(), DefaultClient(), "1.0", folder, nullptr, ok));
  }
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(Install, UnstatedSizeStopsAfterOneGiB) {
  Artifact a;
  a.os = "linux";
  a.arch = std::string(BuildArch());
  // One byte more than the limit for artifacts without a size. The limit is 1073741824 bytes, so
  // the download has to fail at byte 1073741825, with the unset size shown as "expected 0".
  a.url = art->server.URL("/zeros/" + std::to_string(kMaxUnstatedSize + 1));
  // This digest is never reached, since the size error comes first.
  a.sha256 = std::string(64, 'a');
  std::atomic<int64_t> seen{0};
  std::string folder = dir.File("config/updates");
  auto got = download(Context::SystemReach(), DefaultClient(), "1.0", folder, &seen, a);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      "the installer is larger than the manifest said (1073741825 bytes or more, expected 0)");
  EXPECT_EQ(seen.load(), kMaxUnstatedSize + 1);
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(Install, DownloadTimeLimit) {
  art->trickle_ms = 20;
  Artifact a = artifact("/slow", std::string(200, 's'), 200);
  // The body needs at least 200 x 20 ms = 4 s, far more than the 300 ms allowed, so the limit
  // strikes in the middle of the transfer, when a temporary file may already exist.
  auto [ctx, cancel] = Context::WithTimeout(Context::SystemReach(), 300ms);
  std::string folder = dir.File("config/updates");
  auto got = download(ctx, DefaultClient(), "1.0", folder, nullptr, a);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("downloading the installer: "))
      << got.error().message();
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST(Prune, KeepsOneAndFolders) {
  TempDir d;
  WriteFile(d.File("a"), "1");
  WriteFile(d.File(".download-x"), "2");
  WriteFile(d.File("keep"), "3");
  MkdirAll(d.File("sub"));
  // The second argument is the full path of the one file to keep. Other files go, whether or not
  // they carry the temporary prefix, and subfolders stay.
  pruneOldDownloads(d.path(), d.File("keep"));
  EXPECT_FALSE(FileExists(d.File("a")));
  EXPECT_FALSE(FileExists(d.File(".download-x")));
  EXPECT_TRUE(FileExists(d.File("keep")));
  EXPECT_TRUE(DirExists(d.File("sub")));
  // An empty path names nothing to keep, so the file spared by the first call is removed too.
  pruneOldDownloads(d.path(), "");
  EXPECT_FALSE(FileExists(d.File("keep")));
}

// ---- Signatures -----------------------------------------------------------------------------

TEST(Signature, Statements) {
  // Two separate Ed25519 keys are needed so that the "wrong key" case fails on the key itself and
  // not on its kind.
  testing::ReleaseKey ed("ed25519"), p256("p256"), other("ed25519");
  Artifact a;
  a.os = "linux";
  a.arch = "amd64";
  // Upper case on purpose. The statement below holds the digest in lower case, so the signed text
  // does not depend on how the manifest spells it.
  a.sha256 = std::string(64, 'A');
  const std::string stmt = signedStatement("99.0.0", a);
  // The exact bytes that are signed, down to the final newline. Any change to this layout would
  // make signatures already issued for releases fail to verify.
  EXPECT_EQ(stmt, "velmora update\n99.0.0\nlinux/amd64\n" + std::string(64, 'a') + "\n");
  Artifact arm = a;
  arm.arch = "arm64";
  auto edKey = loadReleaseKey(ed.pub());
  auto pKey = loadReleaseKey(p256.pub());
  ASSERT_TRUE(edKey && pKey);
  struct Case {
    const char* name;
    // The loaded key is passed around as an untyped pointer, whatever its algorithm. A null one
    // stands for no key and must refuse even a good signature.
    std::shared_ptr<void> key;
    std::string signature;
    bool ok;
  } cases[] = {
      {"ed25519", *edKey, ed.Sign(stmt), true},
      {"p-256", *pKey, p256.Sign(stmt), true},
      {"wrong key", *edKey, other.Sign(stmt), false},
      {"p-256 signature under the ed25519 key", *edKey, p256.Sign(stmt), false},
      {"an older release replayed", *edKey, ed.Sign(signedStatement("98.0.0", a)), false},
      {"another platform", *edKey, ed.Sign(signedStatement("99.0.0", arm)), false},
      {"missing", *edKey, "", false},
      {"not base64", *edKey, "!!!", false},
      {"no key", nullptr, ed.Sign(stmt), false},
  };
  // Every case is checked against the same 99.0.0 linux/amd64 statement. Version and platform are
  // part of the signed text, so a genuine signature made for 98.0.0 or for arm64 does not carry
  // over.
  for (const auto& c : cases) EXPECT_EQ(verifyStatement(c.key, stmt, c.signature), c.ok) << c.name;
}

TEST(Signature, KeyFiles) {
  TempDir d;
  WriteFile(d.File("junk.pem"), "not a key");
  EXPECT_EQ(loadReleaseKey(d.File("junk.pem")).error().message(),
            d.File("junk.pem") + " holds no PEM public key");
  // Makes a well-formed public key of an unsupported kind, so the refusal is about the algorithm
  // and not about parsing. It needs the openssl command line tool.
  testing::Sh("cd '" + d.path() +
              "' && openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.pem && "
              "openssl pkey -in rsa.pem -pubout -out rsapub.pem");
  EXPECT_EQ(loadReleaseKey(d.File("rsapub.pem")).error().message(),
            "the key in " + d.File("rsapub.pem") + " is neither Ed25519 nor ECDSA P-256");
  EXPECT_FALSE(loadReleaseKey(d.File("missing.pem")));
}

TEST(Executable, Checks) {
  TempDir d;
  WriteFile(d.File("ok"), elf("payload"));
  WriteFile(d.File("text"), "#!/bin/sh\necho hi\n");
  std::string other = elf("x");
  // Only the low byte of the machine field changes; the high byte is already 0. The rest of the
  // header stays valid, so the processor alone causes the refusal.
  other[18] = 40;  // ARM 32-bit
  WriteFile(d.File("other"), other);
  EXPECT_TRUE(checkExecutable(d.File("ok")));
  const std::string why = "the downloaded file is not an executable for " + PlatformName();
  EXPECT_EQ(checkExecutable(d.File("text")).error().message(), why);
  EXPECT_EQ(checkExecutable(d.File("other")).error().message(), why);
  EXPECT_EQ(checkExecutable(d.File("missing")).error().message(), why);
  // The running test program is one.
  EXPECT_TRUE(checkExecutable("/proc/self/exe"));
}

TEST(Executable, SecondHashCatchesASwappedFile) {
  TempDir d;
  std::string exe = d.File("velmora");
  WriteFile(exe, elf("old"), 0755);
  std::string good = elf("new");
  // The tampered file has a valid ELF header for this processor, which leaves the checksum as the
  // only thing that can stop it.
  WriteFile(d.File("staged"), elf("tampered"));
  auto r = installExecutable(d.File("staged"), exe, Sha256Hex(good));
  ASSERT_FALSE(r);
  // The error names the .new file: the hash is taken over the copy next to the executable, so a
  // file changed after the download was verified is still caught.
  EXPECT_EQ(r.error().message(),
            "the staged update " + exe + ".new does not match its published checksum");
  EXPECT_EQ(*ReadFile(exe), elf("old"));
  // A refusal cleans up its .new copy and happens before the old executable is set aside, so no
  // .previous file appears either.
  EXPECT_FALSE(FileExists(exe + ".new"));
  EXPECT_FALSE(FileExists(exe + ".previous"));

  WriteFile(d.File("staged"), good);
  ASSERT_TRUE(installExecutable(d.File("staged"), exe, Sha256Hex(good)));
  EXPECT_EQ(*ReadFile(exe), good);
  // The replaced executable is kept beside the new one under the .previous name.
  EXPECT_EQ(*ReadFile(exe + ".previous"), elf("old"));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(WindowsScript, OnlyMsiPackagesStart) {
  // The extension is matched without regard to case.
  EXPECT_TRUE(checkMsiName("C:\\data\\config\\updates\\2.0-velmora.MSI"));
  EXPECT_EQ(checkMsiName("C:\\data\\2.0-velmora.exe").error().message(),
            "the downloaded installer is not an .msi: 2.0-velmora.exe");
  // Only the last path segment counts, with either kind of slash as separator. A folder ending in
  // .msi does not make the file a package.
  EXPECT_EQ(checkMsiName("config/updates.msi/2.0-velmora").error().message(),
            "the downloaded installer is not an .msi: 2.0-velmora");
}

TEST(WindowsScript, Lines) {
  // Four pings to the loopback address, about a second apart, serve as a wait of some three
  // seconds before msiexec runs. An exit code of 1 or more jumps past the restart, and the last
  // line makes the script delete itself.
  EXPECT_EQ(
      upgradeScriptText("C:\\data\\config\\updates\\2.0-velmora.msi", "C:\\Velmora\\velmora.exe"),
      "@echo off\r\nsetlocal\r\nping -n 4 127.0.0.1 >nul 2>&1\r\n"
      "msiexec /i \"C:\\data\\config\\updates\\2.0-velmora.msi\" /qb /norestart\r\n"
      "if errorlevel 1 goto :done\r\nping -n 3 127.0.0.1 >nul 2>&1\r\n"
      "start \"\" \"C:\\Velmora\\velmora.exe\"\r\n:done\r\ndel \"%~f0\" >nul 2>&1\r\n");
  // Without a program to start, the second wait and the start line are left out. The :done label
  // stays because the goto still refers to it.
  EXPECT_EQ(upgradeScriptText("C:\\u\\a.msi", ""),
            "@echo off\r\nsetlocal\r\nping -n 4 127.0.0.1 >nul 2>&1\r\n"
            "msiexec /i \"C:\\u\\a.msi\" /qb /norestart\r\nif errorlevel 1 goto :done\r\n"
            ":done\r\ndel \"%~f0\" >nul 2>&1\r\n");
}

// ---- Installations --------------------------------------------------------------------------

// A checker whose feed offers 99.0.0 with one artifact, over a stand-in executable.
class Installation : public Install {
 protected:
  testing::ReleaseKey key{"ed25519"};
  TempDir bin{"vl-updates-bin"};
  std::string exe = bin.File("velmora");
  std::string payload = elf("release 99");
  // Guards `restarts` and `feedBody`, which the checker's callback and the feed server's handler
  // use from other threads. It is separate from the lock inside Artifacts.
  std::mutex mu;
  std::vector<std::string> restarts;
  std::atomic<int> quits{0};
  std::unique_ptr<testing::LoopbackServer> feed;
  std::string feedBody;
  // Optional because the values, the feed's URL above all, are known only once SetUp has started
  // the server.
  std::optional<ScopedEnv> url, keyEnv;
  ScopedEnv off{"VL_UPDATES", nullptr};

  void SetUp() override {
    Install::SetUp();
    WriteFile(exe, elf("release 1"), 0755);
    feed =
        std::make_unique<testing::LoopbackServer>([this](http::ResponseWriter& w, http::Request&) {
          std::lock_guard lock(mu);
          (void)w.Write(feedBody);
        });
    url.emplace("VL_UPDATE_URL", feed->URL("/feed.json"));
    keyEnv.emplace("VL_UPDATE_KEY", key.pub());
  }
  // Publishes `body` as 99.0.0, signed by `signer` over `signedVersion` (none: unsigned).
  Artifact Publish(const std::string& body, const testing::ReleaseKey* signer,
                   const std::string& signedVersion = "99.0.0") {
    Artifact a = artifact("/rel/velmora-linux", body, static_cast<int64_t>(body.size()));
    // The feed always offers 99.0.0, whatever version was signed. Passing "98.0.0" therefore gives
    // an older release's genuine signature attached to the new one.
    if (signer) a.signature = signer->Sign(signedStatement(signedVersion, a));
    std::lock_guard lock(mu);
    feedBody = R"({"product":"velmora","version":"99.0.0","artifacts":[)" + json::Marshal(a) + "]}";
    return a;
  }
  // A checker on this test's data folder. Restarts and quits are recorded instead of carried out,
  // and the pause is zero to keep tests quick. Calling it again with the same folder plays the
  // part of the program's next start.
  std::shared_ptr<Checker> Make(const std::string& version = "1.0.0") {
    Options o;
    o.executable = exe;
    o.restart_pause = 0ms;
    o.restart = [this](const std::string& e) {
      std::lock_guard lock(mu);
      restarts.push_back(e);
    };
    auto c = New(
        version, "", dir.path(), nullptr, [this] { quits++; }, o);
    return c;
  }
  // Waits for the background task to leave "downloading" (and "ready").
  static Progress Settle(Checker& c) {
    // Polls for about ten seconds (2000 x 5 ms). After that it returns whatever phase it finds, so
    // a stuck task shows up as a failed expectation and not as a hang.
    for (int i = 0; i < 2000; i++) {
      auto p = c.Status().progress;
      if (p.phase == "failed" || p.phase == "installing") return p;
      std::this_thread::sleep_for(5ms);
    }
    return c.Status().progress;
  }
  // The phase becomes "installing" before the restart callback has necessarily run, so this waits
  // for the callback separately, up to about two seconds. The lock is released during each sleep,
  // or the callback could not record anything.
  bool restarted() {
    for (int i = 0; i < 400; i++) {
      {
        std::lock_guard lock(mu);
        if (!restarts.empty()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(Installation, InstallsAndRestartsIntoTheRelease) {
  Publish(payload, &key);
  LogCapture logs;
  auto c = Make();
  // Install works on the result of an earlier Check and refuses when there is none.
  EXPECT_EQ(c->Install(Context::Background()).error().message(), "check for updates first");
  ASSERT_TRUE(c->Check(Context::Background()));
  auto s = c->Status();
  EXPECT_TRUE(s.canInstall) << s.installWhy;
  ASSERT_TRUE(c->Install(Context::Background()));
  EXPECT_EQ(c->Status().progress.phase, "downloading");
  EXPECT_EQ(c->Status().progress.total, static_cast<int64_t>(payload.size()));
  auto p = Settle(*c);
  EXPECT_EQ(p.phase, "installing") << p.error;
  ASSERT_TRUE(restarted());
  EXPECT_EQ(restarts[0], exe);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(*ReadFile(exe), payload);
  EXPECT_EQ(*ReadFile(exe + ".previous"), elf("release 1"));
  EXPECT_TRUE(logs.Contains("updates: 99.0.0 downloaded and verified, starting the installer"));
  EXPECT_TRUE(logs.Contains("updates: stopping so 99.0.0 can be installed"));
  auto state = ReadFile(dir.File("config/updates.json"));
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("\"installStartedFor\": \"99.0.0\""), std::string::npos) << *state;
  EXPECT_NE(state->find("\"downloadedVersion\": \"99.0.0\""), std::string::npos);
  // The first checker must be stopped and gone before the next is made, since both use the same
  // state file and download folder.
  c->Stop();
  c.reset();

  // The next start still runs the old version: the warning, and the download stays recorded.
  {
    LogCapture next;
    auto again = Make("1.0.0");
    EXPECT_TRUE(
        next.Contains("updates: 99.0.0 was installed from this panel but it is still "
                      "running 1.0.0 -- the installer in " +
                      dir.File("config/updates") + " did not complete"));
    auto st = ReadFile(dir.File("config/updates.json"));
    // The marker is cleared once the warning is given, while the download's path stays on record
    // for another attempt.
    EXPECT_EQ(st->find("installStartedFor"), std::string::npos);
    EXPECT_NE(st->find("downloadedPath"), std::string::npos);
  }
  // A start that runs the release empties the download folder.
  WriteFile(dir.File("config/updates.json"),
            R"({"installStartedFor":"99.0.0","downloadedVersion":"99.0.0"})");
  LogCapture last;
  auto now = Make("99.0.0");
  EXPECT_TRUE(last.Contains("updates: now running 99.0.0"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("config/updates")));
  // Searching for the bare prefix covers both downloadedVersion and downloadedPath.
  EXPECT_EQ(ReadFile(dir.File("config/updates.json"))->find("downloaded"), std::string::npos);
}

TEST_F(Installation, SignatureFailuresReplaceNothing) {
  testing::ReleaseKey stranger("p256");
  struct Case {
    const char* name;
    const testing::ReleaseKey* signer;
    std::string version;
  } cases[] = {
      {"unsigned", nullptr, "99.0.0"},
      {"signed by another key", &stranger, "99.0.0"},
      {"an older release's signature", &key, "98.0.0"},
  };
  for (const auto& c : cases) {
    // The payload is a proper executable with a correct size and digest, so the signature is the
    // only thing wrong in each case.
    Publish(payload, c.signer, c.version);
    // The counter must start at 0 for each case. The feed runs on a server of its own, so Check
    // adds nothing to it.
    art->requests = 0;
    auto checker = Make();
    ASSERT_TRUE(checker->Check(Context::Background()));
    // Install succeeds here because the signature is checked in the background task; the failure
    // is seen only in the progress.
    ASSERT_TRUE(checker->Install(Context::Background())) << c.name;
    auto p = Settle(*checker);
    EXPECT_EQ(p.phase, "failed") << c.name;
    EXPECT_EQ(p.error, "the release's signature does not verify with the configured update key")
        << c.name;
    // Checked before the download: nothing was fetched, nothing replaced.
    EXPECT_EQ(art->requests.load(), 0) << c.name;
    EXPECT_EQ(*ReadFile(exe), elf("release 1")) << c.name;
    checker->Stop();
  }
  EXPECT_TRUE(restarts.empty());
}

// A download cut by a kill leaves its temporary file; the next start removes it and nothing else.
TEST_F(Installation, StartRemovesCutDownloads) {
  std::string folder = dir.File("config/updates");
  ASSERT_TRUE(MkdirAll(folder));
  WriteFile(JoinPath(folder, ".download-Ab12Cd"), std::string(1 << 20, 'x'));
  WriteFile(JoinPath(folder, "velmora-99.0.0-linux"), "kept");
  WriteFile(dir.File("outside"), "kept");
  // A link whose name carries the temporary prefix but which points outside the folder, to prove
  // that cleaning up does not follow links.
  ASSERT_EQ(::symlink(dir.File("outside").c_str(), JoinPath(folder, ".download-link").c_str()), 0);
  auto c = Make();
  EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  EXPECT_TRUE(FileExists(JoinPath(folder, "velmora-99.0.0-linux")));
  EXPECT_EQ(*ReadFile(dir.File("outside")), "kept");  // the link went, not what it names
  c->Stop();
}

TEST_F(Installation, RefusalsBeforeAnythingStarts) {
  Publish(payload, &key);
  {
    ScopedEnv none("VL_UPDATE_KEY", nullptr);
    auto c = Make();
    ASSERT_TRUE(c->Check(Context::Background()));
    const std::string why =
        "this install has no update signing key; set VL_UPDATE_KEY to the release public key to "
        "install updates";
    EXPECT_FALSE(c->Status().canInstall);
    // The status and Install must give the same reason, so that what is shown beforehand is what a
    // refused attempt reports.
    EXPECT_EQ(c->Status().installWhy, why);
    EXPECT_EQ(c->Install(Context::Background()).error().message(), why);
  }
  {
    // A key of another kind is named as such, not taken for no key at all.
    testing::Sh("cd '" + bin.path() +
                "' && openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.pem "
                "2>/dev/null && openssl pkey -in rsa.pem -pubout -out rsapub.pem");
    ScopedEnv rsa("VL_UPDATE_KEY", bin.File("rsapub.pem").c_str());
    auto c = Make();
    ASSERT_TRUE(c->Check(Context::Background()));
    const std::string why =
        "the update signing key VL_UPDATE_KEY names cannot be used: the key "
        "in " +
        bin.File("rsapub.pem") +
        " is neither Ed25519 nor ECDSA P-256; set VL_UPDATE_KEY to the release "
        "public key (Ed25519 or ECDSA P-256) to install updates";
    EXPECT_FALSE(c->Status().canInstall);
    EXPECT_EQ(c->Status().installWhy, why);
    EXPECT_EQ(c->Install(Context::Background()).error().message(), why);
  }
  {
    // The folder does not exist, so no replacement can be written there. `exe` keeps this value
    // for the blocks below.
    exe = bin.File("missing-folder/velmora");
    auto c = Make();
    ASSERT_TRUE(c->Check(Context::Background()));
    const std::string why = "the panel's executable " + exe +
                            " cannot be replaced by the account that runs it; install the update "
                            "with the system's package tools";
    EXPECT_EQ(c->Status().installWhy, why);
    EXPECT_EQ(c->Install(Context::Background()).error().message(), why);
  }
  {
    // The executable still cannot be replaced here, yet the answer is about the version: that
    // check comes first.
    auto c = Make("99.0.0");
    ASSERT_TRUE(c->Check(Context::Background()));
    EXPECT_EQ(c->Install(Context::Background()).error().message(),
              "99.0.0 is already the current release");
  }
  {
    std::lock_guard lock(mu);
    feedBody = R"({"version":"99.0.0","artifacts":[]})";
  }
  auto c = Make();
  ASSERT_TRUE(c->Check(Context::Background()));
  EXPECT_EQ(c->Install(Context::Background()).error().message(),
            "no installer published for this platform: nothing published for " + PlatformName() +
                " in 99.0.0");
  // For a missing artifact the status and Install's error are worded differently, unlike the
  // reasons above.
  EXPECT_EQ(c->Status().installWhy,
            "no installer was published for " + PlatformName() + " in this release");
}

TEST_F(Installation, OneAtATimeThenReuseAfterAFailedStart) {
  // Not an executable: verified and kept, but refused at the swap.
  const std::string script = "#!/bin/sh\necho not an elf\n";
  Publish(script, &key);
  // Holding the response keeps the first installation in its download, so the second call is
  // certain to overlap with it.
  art->hold = true;
  auto c = Make();
  ASSERT_TRUE(c->Check(Context::Background()));
  ASSERT_TRUE(c->Install(Context::Background()));
  EXPECT_EQ(c->Install(Context::Background()).error().message(),
            "an update is already being installed");
  art->hold = false;
  auto p = Settle(*c);
  EXPECT_EQ(p.phase, "failed");
  EXPECT_EQ(p.error, "the downloaded file is not an executable for " + PlatformName());
  EXPECT_EQ(*ReadFile(exe), elf("release 1"));
  EXPECT_EQ(art->requests.load(), 1);
  // A new attempt is accepted and reuses the verified download without the network.
  LogCapture logs;
  ASSERT_TRUE(c->Install(Context::Background()));
  EXPECT_EQ(Settle(*c).phase, "failed");
  // Still one request: the failure at the swap did not discard the verified download, so the
  // second attempt only repeats the later steps.
  EXPECT_EQ(art->requests.load(), 1);
  EXPECT_TRUE(logs.Contains("updates: reusing the installer already downloaded for 99.0.0"));
  EXPECT_TRUE(leftovers(dir.File("config/updates")).empty());
  EXPECT_FALSE(FileExists(exe + ".new"));
}

}  // namespace
}  // namespace vl::updates
