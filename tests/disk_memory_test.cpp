// The panel's memory after the disk tools, with the panel started as a process: six duplicate
// searches of its home folder and five disk maps after them, each leaving the resident memory
// within 20 MB of where it was before it and of where the first search left it, while the walks
// themselves take more than that. And the maps of a tree whose every file is a row of the kept
// tree, the first map on a fresh panel, so that what the kept rows cost shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// A field of /proc/<pid>/status in KiB (0 when it cannot be read).
int64_t StatusKiB(pid_t pid, std::string_view field) {
  auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  for (std::string_view line : Split(*status, "\n")) {
    if (!line.starts_with(field)) continue;
    std::string_view v = TrimSpace(line.substr(field.size()));
    return ParseNumber<int64_t>(TrimSpace(v.substr(0, v.find(' ')))).value_or(0);
  }
  return 0;
}

// AddressSanitizer keeps freed blocks in a quarantine (256 MiB by default) and never gives its
// free pages back unless told to: the panel runs with a small quarantine and the release on, so
// that what it shows is what the code keeps. A build without the sanitizer ignores both.
std::string SanitizerMemory() {
  const char* env_asan = std::getenv("ASAN_OPTIONS");
  std::string asan = env_asan != nullptr ? env_asan : "";
  return "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") +
         "quarantine_size_mb=4:allocator_release_to_os_interval_ms=0";
}

constexpr int kFolders = 200, kPerFolder = 200, kFiles = kFolders * kPerFolder;

// 40,000 files in 200 folders of 200 (more than a folder's listing keeps, so the kept tree
// stays small), of which every third is a copy of the one before it: over 13,000 groups that
// the search finds and cuts to its largest.
void MakeTree(const std::string& root) {
  std::string seed(64, 'x');
  for (int d = 0; d < kFolders; ++d) {
    std::string dir = JoinPath(root, fmt::format("folder-with-a-longer-name-{:03}", d));
    ASSERT_TRUE(MkdirAll(dir));
    for (int f = 0; f < kPerFolder; ++f) {
      int n = d * kPerFolder + f;
      // A copy keeps the content of the file before it; the others differ in their numbers.
      int of = n % 3 == 2 ? n - 1 : n;
      std::string body = fmt::format("{}-{:05}", seed, of);
      ASSERT_TRUE(WriteFile(JoinPath(dir, fmt::format("a-file-named-at-some-length-{:05}", n)),
                            body + std::string(static_cast<size_t>(100 + of % 400), 'z')));
    }
  }
}

constexpr int kMapFolders = 2000, kMapPerFolder = 100;

// 200,000 empty files in 2,000 folders of 100: every one a row of the kept tree.
void MakeMapTree(const std::string& root) {
  for (int d = 0; d < kMapFolders; ++d) {
    std::string dir = JoinPath(root, fmt::format("m{:02}/d{:04}", d % 50, d));
    ASSERT_TRUE(MkdirAll(dir));
    for (int f = 0; f < kMapPerFolder; ++f) {
      std::string p = JoinPath(dir, fmt::format("e{:03}", f));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << p;
      ::close(fd);
    }
  }
}

http::ClientResponse Post(const testing::PanelProcess& panel, std::string_view path,
                          std::string body) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = panel.URL(path);
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  req.no_proxy = true;
  req.timeout = 170s;
  auto resp = http::Do(req);
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? *resp : http::ClientResponse{};
}

constexpr int64_t kBound = 20 * 1024;  // KiB

// Post, with the panel's resident memory after it (KiB), which is held to within kBound of
// the figure just before it.
struct Held {
  http::ClientResponse resp;
  int64_t now = 0;
};
Held PostHeld(const testing::PanelProcess& panel, std::string_view path, std::string body,
              const std::string& what) {
  int64_t before = StatusKiB(panel.pid(), "VmRSS:");
  auto r = Post(panel, path, std::move(body));
  int64_t now = StatusKiB(panel.pid(), "VmRSS:");
  EXPECT_LE(now, before + kBound) << what << ": " << now << " KiB after it, " << before
                                  << " KiB before it";
  return {std::move(r), now};
}

TEST(DiskMemory, SearchesAndMapsGiveTheirMemoryBack) {
  vl::testing::TempDir home{"vl-disk-memory"};
  MakeTree(home.path());
  testing::PanelProcess panel(VL_PANEL_BINARY, {"HOME=" + home.path(), SanitizerMemory()}, nullptr,
                              280s);
  ASSERT_TRUE(panel.running()) << panel.Output();

  const int64_t idle = StatusKiB(panel.pid(), "VmRSS:");
  ASSERT_GT(idle, 0);
  // What the first search keeps (its answer) and sets up once (thread stacks, the routes'
  // tables) is in the figure that every later search and map is held to, beside the figure
  // just before each.
  int64_t kept = 0;
  auto run = [&](std::string_view path, std::string body, const std::string& what) {
    auto [r, now] = PostHeld(panel, path, std::move(body), what);
    EXPECT_EQ(r.status, 200) << what << ": " << r.body.substr(0, 300);
    if (kept > 0) {
      EXPECT_LE(now, kept + kBound)
          << what << ": " << now << " KiB after it, " << kept << " KiB after the first search";
    }
    return r.body;
  };
  std::string last;
  for (int i = 0; i < 6; ++i) {
    last = run("/api/dupfind/search", R"({"scope":"home","minBytes":1})",
               fmt::format("search {}", i + 1));
    if (i == 0) kept = StatusKiB(panel.pid(), "VmRSS:");
  }
  auto answer = json::Parse(last);
  ASSERT_TRUE(answer && answer->is_object()) << last.substr(0, 300);
  EXPECT_EQ(answer->at("scanned").to_number<int64_t>(), kFiles);
  EXPECT_TRUE(answer->at("truncated").as_bool());
  for (int i = 0; i < 5; ++i) {
    run("/api/diskmap/analyze", R"({"scope":"home"})", fmt::format("map {}", i + 1));
  }
  // The walks themselves take more than the bound, so the figures above say something.
  int64_t peak = StatusKiB(panel.pid(), "VmHWM:");
  EXPECT_GT(peak - idle, kBound) << "the walks took only " << peak - idle << " KiB";
}

TEST(DiskMemory, TheKeptTreeOfAMapIsSmall) {
  vl::testing::TempDir home{"vl-disk-memory-map"};
  MakeMapTree(home.path());
  testing::PanelProcess panel(VL_PANEL_BINARY, {"HOME=" + home.path(), SanitizerMemory()}, nullptr,
                              280s);
  ASSERT_TRUE(panel.running()) << panel.Output();

  const int64_t idle = StatusKiB(panel.pid(), "VmRSS:");
  ASSERT_GT(idle, 0);
  int64_t kept = 0;
  for (int i = 0; i < 5; ++i) {
    auto [r, now] = PostHeld(panel, "/api/diskmap/analyze", R"({"scope":"home"})",
                             fmt::format("map {}", i + 1));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    if (i == 0) {
      kept = now;
      auto scan = json::Parse(r.body);
      ASSERT_TRUE(scan && scan->is_object()) << r.body.substr(0, 300);
      EXPECT_EQ(scan->at("files").to_number<int64_t>(), kMapFolders * kMapPerFolder);
    }
    // The cached tree of a map replaces the one before it.
    EXPECT_LE(now, kept + kBound) << "map " << i + 1 << ": " << now << " KiB after it, " << kept
                                  << " KiB after the first";
  }
  // What the first map keeps is above all its tree: 200,000 rows in well under the bound.
  EXPECT_LE(kept, idle + kBound) << kept << " KiB after the first map, " << idle << " idle";
  // The tree is there to browse.
  auto l = Post(panel, "/api/diskmap/tree", R"({"scope":"home","rel":"m07/d0007"})");
  ASSERT_EQ(l.status, 200) << l.body.substr(0, 300);
  auto listing = json::Parse(l.body);
  ASSERT_TRUE(listing && listing->is_object());
  EXPECT_EQ(listing->at("children").as_array().size(), size_t{kMapPerFolder});
}

}  // namespace
}  // namespace vl
