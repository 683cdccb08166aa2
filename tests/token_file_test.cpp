// The API token file with the panel as a process: a revocation that the disk refuses did not
// happen, also after a restart, and token checks under load leave the file a rewrite a second
// that still carries the newest last use, at a stop too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "auth/token.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "base/timefmt.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::PanelProcess;
using vl::testing::TempDir;

constexpr std::string_view kAdminPassword = "token-file-test-password";
constexpr std::string_view kGuardedRoute = "/api/actions/list";  // any signed-in caller

std::string Padded(int i, size_t width) {
  std::string digits = std::to_string(i);
  return std::string(width - digits.size(), '0') + digits;
}
std::string Secret(int i) { return std::string(auth::kTokenPrefix) + Padded(i, 48); }
std::string TokenID(int i) { return Padded(i, 12); }

// config/tokens.json with `n` tokens named "t<i>", the first `admins` of them admins, the others
// viewers, created a second apart.
std::string TokensFile(int n, int admins) {
  json::Array list;
  for (int i = 0; i < n; i++) {
    char created[32];
    std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60,
                  i % 60);
    list.push_back(json::Object{{"id", TokenID(i)},
                                {"name", "t" + std::to_string(i)},
                                {"hash", auth::hashSecret(Secret(i))},
                                {"role", i < admins ? "admin" : "viewer"},
                                {"createdAt", created}});
  }
  return json::WriteIndent(json::Object{{"tokens", std::move(list)}});
}

// The lastUsed of each token in the file, by name ("" when it has none or cannot be read).
std::map<std::string, std::string> StampsInFile(const std::string& data) {
  std::map<std::string, std::string> out;
  auto text = ReadFile(data + "/config/tokens.json");
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->at("tokens").is_array()) return out;
  for (const auto& t : doc->at("tokens").as_array()) {
    out[json::GetString(t, "name")] = json::GetString(t, "lastUsed");
  }
  return out;
}

std::string Newest(const std::map<std::string, std::string>& stamps) {
  std::string newest;
  for (const auto& [name, stamp] : stamps) {
    auto t = ParseRFC3339(stamp);
    if (t && (newest.empty() || *t > *ParseRFC3339(newest))) newest = stamp;
  }
  return newest;
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply Call(const PanelProcess& panel, std::string method, std::string_view path,
           const std::string& header, std::string body = "") {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = std::move(method);
  req.url = panel.URL(path);
  req.body = std::move(body);
  if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
  if (!header.empty()) {
    auto colon = header.find(": ");
    req.header.Set(header.substr(0, colon), header.substr(colon + 2));
  }
  req.timeout = 30s;
  auto r = http::Do(req);
  EXPECT_TRUE(r) << path << ": " << r.error().message();
  return r ? Reply{r->status, r->body} : Reply{};
}

std::string Bearer(int i) { return "Authorization: Bearer " + Secret(i); }

// The session cookie of the administrator the panel is started with.
std::string SignIn(const PanelProcess& panel) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = panel.URL("/api/login");
  req.body = json::Write(json::Object{{"username", "ada"}, {"password", kAdminPassword}});
  req.header.Set("Content-Type", "application/json");
  auto r = http::Do(req);
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  if (!r) return "";
  std::string cookies;
  for (const auto& c : r->header.Values("Set-Cookie")) {
    if (!cookies.empty()) cookies += "; ";
    cookies += c.substr(0, c.find(';'));
  }
  return "Cookie: " + cookies;
}

// The lastUsed of each token as the panel lists it (from memory), by name.
std::map<std::string, std::string> ListedStamps(const PanelProcess& panel,
                                                const std::string& cookie) {
  std::map<std::string, std::string> out;
  auto r = Call(panel, "GET", "/api/tokens", cookie);
  auto doc = json::Parse(r.body);
  EXPECT_TRUE(r.status == 200 && doc) << r.body;
  if (!doc) return out;
  for (const auto& t : doc->at("tokens").as_array()) {
    out[json::GetString(t, "name")] = json::GetString(t, "lastUsed");
  }
  return out;
}

std::vector<std::string> PanelEnv() {
  return {"VL_ADMIN_USER=ada", "VL_ADMIN_PASSWORD=" + std::string(kAdminPassword)};
}

// A small tmpfs over a folder until the object goes: unmounted however the test ends.
class SmallDisk {
 public:
  SmallDisk(std::string dir, size_t bytes) : dir_(std::move(dir)) {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      error_ = std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Writes `path` until the disk is full.
  static void Fill(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Whatever is left of the last page.
    while (::write(fd, "x", 1) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// A revocation that the full disk refused is answered 500 and undone: the token works before
// and after a restart. One that was written is answered 200 and never comes back.
TEST(TokenFile, ARevocationOnAFullDiskIsUndoneAndOneWrittenStays) {
  TempDir dir("vl-tokfile");
  const std::string data = std::filesystem::canonical(dir.path()).string();
  const std::string config = data + "/config";
  ASSERT_TRUE(MkdirAll(config));
  SmallDisk disk(config, 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  ASSERT_TRUE(WriteFile(config + "/tokens.json", TokensFile(3, 1), 0600));
  const int kAdmin = 0, kRefused = 1, kRevoked = 2;
  {
    PanelProcess panel(VL_PANEL_BINARY, PanelEnv(), nullptr, 120s, data);
    ASSERT_TRUE(panel.running()) << panel.Output();
    for (int i : {kAdmin, kRefused, kRevoked}) {
      ASSERT_EQ(Call(panel, "GET", kGuardedRoute, Bearer(i)).status, 200) << i;
    }
    SmallDisk::Fill(config + "/filler");

    auto refused = Call(panel, "POST", "/api/tokens/revoke", Bearer(kAdmin),
                        json::Write(json::Object{{"id", TokenID(kRefused)}}));
    EXPECT_EQ(refused.status, 500) << refused.body;
    auto doc = json::Parse(refused.body);
    ASSERT_TRUE(doc) << refused.body;
    EXPECT_EQ(json::GetString(*doc, "error"),
              "could not revoke the token: write config/tokens.json.tmp: no space left on "
              "device; it still works");
    EXPECT_EQ(Call(panel, "GET", kGuardedRoute, Bearer(kRefused)).status, 200);

    ASSERT_TRUE(RemoveFile(config + "/filler"));
    auto revoked = Call(panel, "POST", "/api/tokens/revoke", Bearer(kAdmin),
                        json::Write(json::Object{{"id", TokenID(kRevoked)}}));
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(Call(panel, "GET", kGuardedRoute, Bearer(kRevoked)).status, 401);
  }
  PanelProcess again(VL_PANEL_BINARY, PanelEnv(), nullptr, 120s, data);
  ASSERT_TRUE(again.running()) << again.Output();
  EXPECT_EQ(Call(again, "GET", kGuardedRoute, Bearer(kRefused)).status, 200);
  EXPECT_EQ(Call(again, "GET", kGuardedRoute, Bearer(kRevoked)).status, 401);
  EXPECT_EQ(Call(again, "GET", kGuardedRoute, Bearer(kAdmin)).status, 200);
}

// One keep-alive connection that asks the guarded route with each of `headers` in turn until
// `stop`; counts the answers that were 200.
void Hammer(int port, const std::vector<std::string>& headers, const std::atomic<bool>& stop,
            std::atomic<int64_t>& ok, std::atomic<int64_t>& failed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failed++;
    if (fd >= 0) ::close(fd);
    return;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  char chunk[16384];
  for (size_t n = 0; !stop; n++) {
    std::string req = "GET " + std::string(kGuardedRoute) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      headers[n % headers.size()] + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      failed++;
      break;
    }
    // One answer: its head, then Content-Length bytes.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      buf.append(chunk, static_cast<size_t>(got));
    }
    if (head_end == std::string::npos) {
      failed++;
      break;
    }
    std::string head = ToLower(buf.substr(0, head_end));
    size_t length = 0;
    if (auto at = head.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    while (buf.size() < head_end + 4 + length) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      buf.append(chunk, static_cast<size_t>(got));
    }
    if (buf.size() < head_end + 4 + length) {
      failed++;
      break;
    }
    (head.starts_with("http/1.1 200") ? ok : failed)++;
    buf.erase(0, head_end + 4 + length);
  }
  ::close(fd);
}

// Bytes the process has had written to storage (its own and its threads').
int64_t WriteBytes(pid_t pid) {
  auto io = ReadFile("/proc/" + std::to_string(pid) + "/io");
  if (!io) return -1;
  for (const auto& line : Split(*io, "\n")) {
    if (line.starts_with("write_bytes: ")) return std::stoll(line.substr(13));
  }
  return -1;
}

// Renames onto config/tokens.json, counted with inotify on a watch of IN_MOVED_FROM and
// IN_MOVED_TO: inotify merges an event into an identical one not yet read, so watching the
// temporary file's side too keeps every rename apart.
int TakeRenames(int fd) {
  alignas(inotify_event) char buf[8192];
  int n = 0;
  for (ssize_t len; (len = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string_view(ev->name) == "tokens.json") {
        n++;
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return n;
}

// Five seconds of checks over 252 tokens: the file is rewritten about once a second, flushed
// each time, so the panel writes a few hundred kilobytes where it wrote a rewrite per check;
// the file's newest stamp stays within about a second of the checks, and a stop writes the last.
TEST(TokenFile, ChecksUnderLoadRewriteTheFileAboutOnceASecond) {
  constexpr int kTokens = 252;
  TempDir dir("vl-tokload");
  const std::string data = std::filesystem::canonical(dir.path()).string();
  ASSERT_TRUE(MkdirAll(data + "/config"));
  ASSERT_TRUE(WriteFile(data + "/config/tokens.json", TokensFile(kTokens, 0), 0600));
  const auto file_size = ReadFile(data + "/config/tokens.json")->size();
  ASSERT_GT(file_size, 40000u);
  auto panel = std::make_unique<PanelProcess>(VL_PANEL_BINARY, PanelEnv(), nullptr, 120s, data);
  ASSERT_TRUE(panel->running()) << panel->Output();
  const std::string cookie = SignIn(*panel);

  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (data + "/config").c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  const int64_t written_before = WriteBytes(panel->pid());
  ASSERT_GE(written_before, 0);

  constexpr int kConnections = 8;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> ok{0}, failed{0};
  std::vector<std::thread> load;
  for (int c = 0; c < kConnections; c++) {
    std::vector<std::string> headers;
    for (int i = c; i < kTokens; i += kConnections) headers.push_back(Bearer(i));
    load.emplace_back(Hammer, panel->port(), headers, std::cref(stop), std::ref(ok),
                      std::ref(failed));
  }
  // Every quarter second after the first: how far the file's newest stamp lags the clock.
  Duration worst_lag{};
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(250ms);
    if (std::chrono::steady_clock::now() - start < 1500ms) continue;
    auto newest = ParseRFC3339(Newest(StampsInFile(data)));
    ASSERT_TRUE(newest) << "no stamp in the file";
    worst_lag = std::max(worst_lag, Duration(Now() - *newest));
  }
  stop = true;
  for (auto& t : load) t.join();
  const int64_t written = WriteBytes(panel->pid()) - written_before;
  const int renames = TakeRenames(watch);
  std::printf(
      "%lld checks answered, %lld failed; %d rewrites of %zu bytes, %lld bytes written, "
      "newest stamp at most %s behind\n",
      static_cast<long long>(ok.load()), static_cast<long long>(failed.load()), renames, file_size,
      static_cast<long long>(written), FormatDuration(worst_lag).c_str());
  EXPECT_GT(ok.load(), 1000);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(written, 10 << 20);
  // About one rewrite a second; a machine busy with other tests may delay the writer's turn by
  // a second or so, which is not what this looks for (a rewrite per check, or none at all).
  EXPECT_GE(renames, 2);
  EXPECT_LE(renames, 7);
  EXPECT_LT(worst_lag, 4s) << "the file fell behind the checks";

  // Once the checks stop, the file catches up with memory within about a second.
  const auto listed = ListedStamps(*panel, cookie);
  ASSERT_EQ(listed.size(), static_cast<size_t>(kTokens));
  auto caught_up = std::chrono::steady_clock::now() + 5s;
  while (StampsInFile(data) != listed && std::chrono::steady_clock::now() < caught_up) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(StampsInFile(data), listed);

  // A check just after a rewrite is owed to the file for a second: the stop writes it.
  TakeRenames(watch);
  ASSERT_EQ(Call(*panel, "GET", kGuardedRoute, Bearer(8)).status, 200);
  auto rewritten = std::chrono::steady_clock::now() + 3s;
  while (TakeRenames(watch) == 0 && std::chrono::steady_clock::now() < rewritten) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(Call(*panel, "GET", kGuardedRoute, Bearer(7)).status, 200);
  const auto owed = ListedStamps(*panel, cookie);
  ASSERT_NE(StampsInFile(data)["t7"], owed.at("t7")) << "written before the stop";
  panel->Stop();
  EXPECT_EQ(StampsInFile(data), owed);
  ::close(watch);
}

}  // namespace
}  // namespace vl
