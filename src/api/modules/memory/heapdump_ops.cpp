#include "api/modules/memory/heapdump_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "actions/heapdump.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/exec.h"
#include "base/format.h"
#include "base/strings.h"
#include "ssh/pool.h"

namespace vl::modules::memory {
namespace {

constexpr size_t kCopyBuffer = 64 << 10;
constexpr size_t kMarkerDetailBytes = 400;

int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

Time FromTimespec(const timespec& ts) {
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// A folder of this machine opened without following a link in its last part, so that what is
// read or removed in it is what was listed.
class DirFD {
 public:
  explicit DirFD(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~DirFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFD(const DirFD&) = delete;
  DirFD& operator=(const DirFD&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<std::vector<heapDump>> listLocal(const std::string& dir) {
  DirFD d(dir);
  if (d.fd() < 0) {
    if (errno == ENOENT) return std::vector<heapDump>{};
    return Fail(Error::FromErrno("open " + dir, errno));
  }
  int fd = ::dup(d.fd());
  DIR* dp = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dp) {
    if (fd >= 0) ::close(fd);
    return Fail(Error::FromErrno("read " + dir, errno));
  }
  std::vector<heapDump> out;
  while (dirent* e = ::readdir(dp)) {
    std::string name = e->d_name;
    if (!actions::ValidHeapDumpName(name)) continue;
    struct stat st {};
    if (::fstatat(d.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    out.push_back(heapDump{name, static_cast<int64_t>(st.st_size), FromTimespec(st.st_mtim)});
  }
  ::closedir(dp);
  return out;
}

// Inflates a gzip stream on its way to `out`, or passes plain bytes through; which of the two
// is decided by the first two bytes.
class DecodingWriter : public ssh::Writer {
 public:
  explicit DecodingWriter(ssh::Writer& out) : out_(out), buf_(kCopyBuffer) {}
  ~DecodingWriter() override {
    if (gzip_) inflateEnd(&z_);
  }

  Result<void> Write(std::string_view data) override {
    if (!decided_) {
      head_.append(data);
      if (head_.size() < 2) return Ok();
      decided_ = true;
      gzip_ = static_cast<unsigned char>(head_[0]) == 0x1f &&
              static_cast<unsigned char>(head_[1]) == 0x8b;
      if (gzip_ && inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
        gzip_ = false;
        return Fail("could not start decompressing the dump");
      }
      std::string first = std::move(head_);
      return Pass(first);
    }
    return Pass(data);
  }

  // The stream ended: what is still held goes out, and a cut gzip stream is an error.
  Result<void> Finish() {
    if (!decided_ && !head_.empty()) return out_.Write(head_);
    if (gzip_ && !member_done_) return Fail("the compressed dump ended early");
    return Ok();
  }

 private:
  Result<void> Pass(std::string_view data) {
    if (!gzip_) return out_.Write(data);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (z_.avail_in > 0) {
      if (member_done_) {
        // gzip allows several members one after another.
        inflateReset(&z_);
        member_done_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(std::string("the compressed dump is damaged: ") + (z_.msg ? z_.msg : "zlib"));
      }
      size_t n = buf_.size() - z_.avail_out;
      if (n > 0) {
        if (auto ok = out_.Write(std::string_view(buf_.data(), n)); !ok) return ok;
      }
      if (rc == Z_STREAM_END) member_done_ = true;
      if (rc == Z_BUF_ERROR && n == 0) break;
    }
    return Ok();
  }

  ssh::Writer& out_;
  std::vector<char> buf_;
  std::string head_;
  bool decided_ = false;
  bool gzip_ = false;
  bool member_done_ = false;
  z_stream z_{};
};

std::optional<Time> TakenOrModified(const heapDump& d) {
  if (auto t = actions::HeapDumpTakenAt(d.Name)) return t;
  return d.At;
}

}  // namespace

json::Value JsonEncode(const heapDump& d) {
  return json::Object{
      {"name", d.Name}, {"sizeBytes", d.SizeBytes}, {"at", FormatRFC3339NanoUTC(d.At)}};
}

void sortHeapDumps(std::vector<heapDump>& dumps) {
  std::stable_sort(dumps.begin(), dumps.end(), [](const heapDump& a, const heapDump& b) {
    Time ta = *TakenOrModified(a), tb = *TakenOrModified(b);
    if (ta != tb) return ta > tb;
    if (a.At != b.At) return a.At > b.At;
    return a.Name > b.Name;
  });
}

std::vector<heapDump> parseHeapDumpList(std::string_view output) {
  std::vector<heapDump> out;
  for (std::string_view line : Split(output, "\n")) {
    auto fields = Split(TrimSpace(line), "|");
    if (fields.size() != 3 || !actions::ValidHeapDumpName(fields[0])) continue;
    out.push_back(
        heapDump{std::string(fields[0]), ParseInt(fields[1]), FromUnix(ParseInt(fields[2]))});
  }
  return out;
}

Result<std::vector<heapDump>> listHeapDumps(const std::shared_ptr<cfgstore::Store>& store,
                                            const actions::Env& env) {
  std::vector<heapDump> dumps;
  if (api::core::IsLocalEnv(env) && !env.IsPowerShell()) {
    auto local = listLocal(actions::HeapDumpDir(env));
    if (!local) return std::unexpected(local.error());
    dumps = std::move(*local);
  } else {
    auto cmd = actions::BuildHeapDumpListCommand(env);
    if (!cmd) return std::unexpected(cmd.error());
    auto res = api::core::RunEnvCommandTimeout(store, *cmd, api::core::kDefaultCommandTimeout, env);
    if (!res.ok()) return std::unexpected(*res.error);
    dumps = parseHeapDumpList(res.output);
  }
  sortHeapDumps(dumps);
  return dumps;
}

Result<void> deleteHeapDump(const std::shared_ptr<cfgstore::Store>& store, std::string_view name,
                            const actions::Env& env) {
  if (!actions::ValidHeapDumpName(name)) return Fail(Sprintf("not a heap dump name: %s", name));
  if (api::core::IsLocalEnv(env) && !env.IsPowerShell()) {
    const std::string dir = actions::HeapDumpDir(env);
    DirFD d(dir);
    if (d.fd() < 0) return Fail(Error::FromErrno("open " + dir, errno));
    if (::unlinkat(d.fd(), std::string(name).c_str(), 0) != 0) {
      return Fail(Error::FromErrno("remove " + dir + "/" + std::string(name), errno));
    }
    return Ok();
  }
  auto cmd = actions::BuildHeapDumpDeleteCommand(name, env);
  if (!cmd) return std::unexpected(cmd.error());
  auto res = api::core::RunEnvCommandTimeout(store, *cmd, api::core::kDefaultCommandTimeout, env);
  if (!res.ok()) return std::unexpected(*res.error);
  return Ok();
}

Result<void> readHeapDumpStream(ssh::Writer& out, ssh::Reader& in) {
  DecodingWriter dec(out);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto ok = dec.Write(std::string_view(buf.data(), *n)); !ok) return ok;
  }
  return dec.Finish();
}

std::optional<Result<int>> openLocalHeapDump(std::string_view name, const actions::Env& env) {
  if (!api::core::IsLocalEnv(env) || env.IsPowerShell()) return std::nullopt;
  if (!actions::ValidHeapDumpName(name)) return Fail(Sprintf("not a heap dump name: %s", name));
  const std::string dir = actions::HeapDumpDir(env);
  DirFD d(dir);
  if (d.fd() < 0) return Fail(Error::FromErrno("open " + dir, errno));
  int fd = ::openat(d.fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + dir + "/" + std::string(name), errno));
  return fd;
}

Result<void> streamHeapDump(const std::shared_ptr<cfgstore::Store>& store, std::string_view name,
                            ssh::Writer& out, const actions::Env& env) {
  if (auto local = openLocalHeapDump(name, env)) {
    if (!*local) return std::unexpected(local->error());
    int fd = **local;
    std::vector<char> buf(kCopyBuffer);
    Result<void> result = Ok();
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        result = Fail(Error::FromErrno("read " + std::string(name), errno));
        break;
      }
      if (n == 0) break;
      if (auto ok = out.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !ok) {
        result = ok;
        break;
      }
    }
    ::close(fd);
    return result;
  }
  auto cmd = actions::BuildHeapDumpFetchCommand(name, env);
  if (!cmd) return std::unexpected(cmd.error());
  // The remote output is inflated as it arrives; a failed write (the client went away) ends
  // the remote run as well.
  DecodingWriter dec(out);
  if (auto ok = ssh::StreamPooled(api::core::EnvSSHSpec(store, env), *cmd, dec); !ok) return ok;
  return dec.Finish();
}

std::string markerLine(std::string_view output, std::string_view marker) {
  for (std::string_view line : Split(output, "\n")) {
    if (line.find(marker) != std::string_view::npos) return std::string(line);
  }
  return {};
}

std::string markerDetail(std::string_view output, std::string_view marker) {
  auto lines = Split(output, "\n");
  size_t i = 0;
  while (i < lines.size() && lines[i].find(marker) == std::string_view::npos) ++i;
  if (i == lines.size()) return {};
  std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end());
  std::string joined(TrimSpace(Join(rest, " ")));
  // A Java stack trace adds nothing to the reason.
  if (size_t at = joined.find("\tat "); at != std::string::npos && at > 0) joined.resize(at);
  std::string out;
  bool space = false;
  for (char c : joined) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (out.size() > kMarkerDetailBytes) out = out.substr(0, kMarkerDetailBytes) + "…[truncated]";
  return out;
}

int64_t heapDumpSize(std::string_view output) {
  std::string line = markerLine(output, "VL_SIZE");
  auto fields = Fields(line);
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] != "VL_SIZE") continue;
    int64_t v = 0;
    auto [p, ec] =
        std::from_chars(fields[i + 1].data(), fields[i + 1].data() + fields[i + 1].size(), v);
    if (ec == std::errc() && p == fields[i + 1].data() + fields[i + 1].size()) return v;
  }
  return 0;
}

std::pair<int, std::string> heapDumpFailure(std::string_view output) {
  if (output.find("VL_NOSPACE") != std::string_view::npos) {
    return {507,
            "not enough free space where the dump would go: a heap dump is about the size of the "
            "heap, and filling the disk would leave the host worse than it is now (" +
                std::string(TrimSpace(markerLine(output, "VL_NOSPACE"))) + ")"};
  }
  if (output.find("VL_NOPROC") != std::string_view::npos) {
    return {404, "that process is no longer running"};
  }
  if (output.find(actions::kDumpExistsMarker) != std::string_view::npos) {
    return {409,
            "a heap dump of that name was taken a moment ago and is kept: try again in a second"};
  }
  if (output.find("VL_NOJVM") != std::string_view::npos) {
    std::string detail = markerDetail(output, "VL_NOJVM");
    if (detail.empty())
      return {400, "the dump produced no file and the host said nothing about why"};
    return {400, "the dump produced no file. The host said: " + detail};
  }
  return {0, ""};
}

}  // namespace vl::modules::memory
