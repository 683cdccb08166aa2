/*
 * Finds a service's log file, reads its last lines and streams what is appended to it over a
 * connection. ResolveServiceLogFile picks the path, LogStreamLines takes the line count from the
 * request, and StreamLocalFileFollow sends the tail before following the file. Following uses one
 * thread that reads the file and one that waits for the peer to leave. The calling thread waits
 * for either to end or for the time limit, then stops and joins both. The three threads share a
 * few flags under one mutex.
 */
#include "api/core/exec/service_logs.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultLines = 200;
constexpr int kMaxLines = 5000;
// Lower bound for the tail window, so that short requests still cope with long lines. With 200
// bytes per line the estimate exceeds it from 328 lines on; 5000 lines give 1,000,000 bytes.
constexpr size_t kMinWindow = 64 * 1024;
constexpr size_t kBytesPerLine = 200;
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kFollowChunk = 8192;
constexpr Duration kFollowPoll = 200ms;
constexpr Duration kMaxStream = 8h;

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // The matches come unsorted because Newest orders them by time. No match and a failed search
  // both give an empty list.
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

std::string Newest(std::vector<std::string> paths) {
  if (paths.empty()) return "";
  SortLogFilesByNewest(paths);
  return paths.front();
}

std::optional<int64_t> ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds in one number keep files written within the same second in order.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

int LogStreamLines(const http::Request& r) {
  std::string v = r.Query().Get("lines");
  // At most 9 characters, so the largest value, 999999999, fits an int and std::stoi cannot
  // overflow.
  if (v.empty() || v.size() > 9) return kDefaultLines;
  size_t start = v[0] == '-' || v[0] == '+' ? 1 : 0;
  if (start == v.size() || !IsDigits(std::string_view(v).substr(start))) return kDefaultLines;
  int n = std::stoi(v);
  // Examples: "+50" gives 50, "-5" and "0" give the default 200, and "9000" is cut to 5000.
  if (n < 1) return kDefaultLines;
  return std::min(n, kMaxLines);
}

Result<std::vector<std::string>> ReadTailLines(const std::string& path, int n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  std::vector<std::string> lines;
  if (st.st_size <= 0 || n < 1) return lines;

  size_t size = static_cast<size_t>(st.st_size);
  size_t window = std::max(kMinWindow, kBytesPerLine * static_cast<size_t>(n));
  size_t len = std::min(size, window);
  std::string buf(len, '\0');
  size_t got = 0;
  while (got < len) {
    // Reads the last len bytes: for a file of 100000 bytes and a window of 65536 the first read
    // starts at 34464. Reading stops at the size seen by fstat, even if the file grows meanwhile.
    ssize_t r = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(size - len + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    // The file became shorter since fstat; the buffer is cut below to what was really read.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);

  std::string_view rest = buf;
  // A final newline adds no empty line: "a\nb\n" gives two lines, and a last line without a
  // newline counts too.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    // A line longer than the reader's limit ends the reading; what came before it stays.
    if (line.size() > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() > static_cast<size_t>(n)) {
    lines.erase(lines.begin(), lines.end() - n);
  }
  return lines;
}

void StreamLocalFileFollow(LogConn& conn, const std::string& path, int n) {
  streamLocalFileFollowFor(conn, path, n, kMaxStream);
}

void streamLocalFileFollowFor(LogConn& conn, const std::string& path, int n, Duration max_life) {
  // Closes the connection on every early return. The normal path has already called Close by then,
  // so Close must accept a second call.
  struct CloseConn {
    LogConn& conn;
    ~CloseConn() { conn.Close(); }
  } close_conn{conn};

  if (auto lines = ReadTailLines(path, n)) {
    if (!conn.WriteBinary(Sprintf("Streaming %s ...\r\n", path))) return;
    for (const auto& l : *lines) {
      if (!conn.WriteBinary(l + "\r\n")) return;
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::lseek(fd, 0, SEEK_END);

  // Guards the three flags below. The threads release it during file and connection calls, so a
  // slow write does not block the others from setting a flag.
  std::mutex mu;
  std::condition_variable cv;
  bool gone = false, follower_ended = false, stop = false;

  std::thread follower([&] {
    char buf[kFollowChunk];
    while (true) {
      {
        std::lock_guard lock(mu);
        if (stop || gone) break;
      }
      // At the end of the file read returns 0 and keeps the offset, so a later pass picks up
      // appended bytes. They are sent as they are, without turning newlines into CRLF.
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r > 0) {
        if (!conn.WriteBinary(std::string_view(buf, static_cast<size_t>(r)))) break;
        continue;
      }
      std::unique_lock lock(mu);
      // Sleeps between polls but wakes at once when the stream is to end.
      cv.wait_for(lock, kFollowPoll, [&] { return stop || gone; });
    }
    std::lock_guard lock(mu);
    follower_ended = true;
    cv.notify_all();
  });
  std::thread reader([&] {
    // Incoming messages are discarded; the loop serves to notice that the connection has ended.
    while (conn.ReadMessage()) {
    }
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  });

  {
    std::unique_lock lock(mu);
    // Also wakes when the follower ends by itself after a failed read or write.
    cv.wait_for(lock, max_life, [&] { return gone || follower_ended; });
    stop = true;
    cv.notify_all();
  }
  // The follower must be finished before its descriptor is closed, or it could read from a number
  // that has been reused.
  follower.join();
  ::close(fd);
  conn.Close();  // ends the reader's wait for a message
  reader.join();
}

// Goes from the most specific place to the least: the exact name in logs_dir, the newest file
// there containing the service name, the service's own logs folder, then startup.log. An empty
// path means nothing was found, and the second value lists the places looked at for a message. The
// wildcard search in logs_dir is not listed separately.
std::pair<std::string, std::vector<std::string>> ResolveServiceLogFile(std::string_view root,
                                                                       std::string_view logs_dir,
                                                                       std::string_view service) {
  std::vector<std::string> tried;
  const std::string svc(service);
  if (!logs_dir.empty()) {
    std::string exact = JoinPath(logs_dir, svc + ".log");
    tried.push_back(exact);
    if (FileExists(exact)) return {exact, tried};
    if (auto p = Newest(Glob(JoinPath(logs_dir, "*" + svc + "*.log"))); !p.empty()) {
      return {p, tried};
    }
  }
  std::string service_dir = JoinPath(JoinPath(root, "services"), svc);
  std::string logs = JoinPath(service_dir, "logs");
  tried.push_back(logs);
  if (auto p = Newest(Glob(JoinPath(logs, "*.log"))); !p.empty()) return {p, tried};
  std::string startup = JoinPath(service_dir, "startup.log");
  tried.push_back(startup);
  if (FileExists(startup)) return {startup, tried};
  return {"", tried};
}

void SortLogFilesByNewest(std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::optional<int64_t>>> items;
  items.reserve(paths.size());
  for (auto& p : paths) {
    // Each time is read once before sorting, so a file written to meanwhile cannot change its
    // place halfway through.
    auto t = ModTime(p);
    items.emplace_back(std::move(p), t);
  }
  auto before = [](const auto& a, const auto& b) {
    // Files with equal times keep their given order. If either time is unknown, the names decide,
    // in descending order, which puts app-2.log before app-1.log.
    if (a.second && b.second) return *a.second > *b.second;
    return a.first > b.first;
  };
  // The mixed rule is not a strict ordering when some times are unreadable, which std::sort
  // does not allow: an insertion sort only ever compares neighbours and always ends.
  for (size_t i = 1; i < items.size(); i++) {
    for (size_t j = i; j > 0 && before(items[j], items[j - 1]); j--) {
      std::swap(items[j], items[j - 1]);
    }
  }
  for (size_t i = 0; i < items.size(); i++) paths[i] = std::move(items[i].first);
}

}  // namespace vl::api::core
