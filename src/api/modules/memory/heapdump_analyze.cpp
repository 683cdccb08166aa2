// /api/heapdump/analyze and /api/heapdump/import: a heap dump read straight from its host, or
// from an upload, through the HPROF reader into a summary. The dump never touches the panel's
// disk: a copy of somebody's production memory is not something to keep as a side effect.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "actions/heapdump.h"
#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/memory/heapdump_ops.h"
#include "api/modules/memory/memory.h"
#include "base/http/multipart.h"
#include "base/strings.h"
#include "hprof/hprof.h"

namespace vl::modules::memory {
namespace {

using actions::Env;

constexpr size_t kBodyLimit = 64 << 10;
// 8 GiB, the most the parser is told to take from an upload.
constexpr int64_t kImportByteLimit = 8ll << 30;
constexpr size_t kCacheEntries = 8;

// Hands bytes from one thread to another without a copy in between: a write waits until the
// reader has taken all of it, or the reading end is closed.
class Pipe {
 public:
  // Meant for one writer at a time, as data_ is set without a look at what it held. The view
  // points into the caller's buffer, which stays valid because the call does not return before the
  // bytes are taken or the reading end is closed. An empty write returns at once and is not seen
  // as the end.
  Result<void> Write(std::string_view data) {
    std::unique_lock lock(mu_);
    if (read_closed_) return Fail("the reader stopped reading");
    data_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return data_.empty() || read_closed_; });
    if (!data_.empty()) {
      // Drop the view before returning, as the caller is then free to reuse its buffer.
      data_ = {};
      return Fail("the reader stopped reading");
    }
    return Ok();
  }
  // Comes after the last Write. An error given here is what Read returns in place of a normal end.
  void CloseWrite(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }
  // Blocks until there are bytes or the writing end is closed. With 10 bytes waiting and n = 4 it
  // hands out 4, 4 and 2, and only the last of these wakes the writer. A result of 0 is the end of
  // the stream.
  Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || write_closed_; });
    if (!data_.empty()) {
      size_t take = std::min(n, data_.size());
      std::memcpy(buf, data_.data(), take);
      data_.remove_prefix(take);
      if (data_.empty()) cv_.notify_all();
      return take;
    }
    if (write_err_) return std::unexpected(*write_err_);
    return 0;
  }
  // Wakes a writer that is waiting for bytes to be taken; that Write and later ones then fail.
  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view data_;
  bool write_closed_ = false, read_closed_ = false;
  std::optional<Error> write_err_;
};

// Lets streamHeapDump, which writes to an ssh::Writer, feed the pipe.
class PipeWriter : public ssh::Writer {
 public:
  explicit PipeWriter(Pipe& p) : p_(p) {}
  Result<void> Write(std::string_view data) override { return p_.Write(data); }

 private:
  Pipe& p_;
};

// The last few summaries, keyed by workspace, environment, dump name and listed size.
class analysisCache {
 public:
  // Returns a copy, so the summary stays valid if another request evicts the entry.
  std::optional<hprof::Summary> get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = table_.find(key);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }
  // Evicts by first insertion: a hit does not move a key, and putting a known key replaces its
  // summary without queueing it again. So keys_ and table_ hold the same keys, and a ninth key
  // pushes out the oldest.
  void put(const std::string& key, hprof::Summary s) {
    std::lock_guard lock(mu_);
    if (!table_.contains(key)) keys_.push_back(key);
    table_[key] = std::move(s);
    while (keys_.size() > kCacheEntries) {
      table_.erase(keys_.front());
      keys_.pop_front();
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::string> keys_;
  std::map<std::string, hprof::Summary> table_;
};

// The NUL bytes keep the parts apart: without them environment "a" with dump "bc" and environment
// "ab" with dump "c" would share a key. With the size in it, a dump rewritten at another length
// misses the cache.
std::string cacheKey(const cfgstore::Store& store, const Env& env, const heapDump& d) {
  std::string key = cfgstore::ScopeOf(store);
  key.push_back('\0');
  key += env.ID;
  key.push_back('\0');
  key += d.Name;
  key.push_back('\0');
  key += std::to_string(d.SizeBytes);
  return key;
}

struct heapDumpRequest {
  std::string EnvID;
  std::string Name;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("envId", &heapDumpRequest::EnvID),
                           Field("name", &heapDumpRequest::Name));
  }
};

void audit(http::Request& r, std::string action, std::string target, std::string detail,
           std::string result) {
  api::core::AuditRequest(r, std::move(action), std::move(target), std::move(detail),
                          std::move(result));
}

// Serves both routes. An empty env and a null dump are left out, as an upload has neither, and
// "cached" appears only when true.
json::Object analysisResponse(const std::string& env, const std::string& name,
                              std::string_view source, bool cached, const hprof::Summary& s,
                              const heapDump* dump) {
  json::Object o;
  if (!env.empty()) o["env"] = env;
  o["name"] = name;
  o["source"] = source;
  if (cached) o["cached"] = true;
  o["summary"] = hprof::JsonEncode(s);
  if (dump) o["dump"] = JsonEncode(*dump);
  return o;
}

// Finds the dump in the host's listing, then answers from the cache or parses it. summary holds
// the outcome of the parse and stream_failure what went wrong while reading, so the reply can tell
// a failed read from a malformed dump.
void handleAnalyze(analysisCache& heapDumpAnalyses, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  heapDumpRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  auto env = resolveProcessEnvID(w, r, req.EnvID);
  if (!env) return;
  if (!actions::ValidHeapDumpName(req.Name)) {
    api::core::WriteJSONError(w, 400,
                              "not a heap dump name: " + api::core::truncateDetail(req.Name, 100));
    return;
  }
  auto store = api::core::Cfg(r);
  // Needed even when the summary is cached: the listed size is part of the key, and a dump that is
  // gone from the host gives a 404, not its old summary.
  auto dumps = listHeapDumps(store, *env);
  if (!dumps) {
    api::core::WriteJSONError(w, 502, dumps.error().message());
    return;
  }
  auto it = std::find_if(dumps->begin(), dumps->end(),
                         [&](const heapDump& d) { return d.Name == req.Name; });
  if (it == dumps->end()) {
    api::core::WriteJSONError(w, 404, "no such heap dump on " + env->ID + ": " + req.Name);
    return;
  }
  const heapDump dump = *it;
  const std::string key = cacheKey(*store, *env, dump);
  if (auto hit = heapDumpAnalyses.get(key)) {
    api::core::WriteJSON(w, 200, analysisResponse(env->ID, req.Name, "host", true, *hit, &dump));
    return;
  }

  std::optional<Error> stream_failure;
  Result<hprof::Summary> summary = std::unexpected(Error());
  // No value means the dump has to be streamed from its host; otherwise there is an open
  // descriptor, closed below, or the error from opening it.
  if (auto local = openLocalHeapDump(req.Name, *env)) {
    // A dump on this machine is parsed straight from its file, its segments read at their
    // offsets by threads of their own.
    if (!*local) {
      stream_failure = local->error();
      summary = std::unexpected(local->error());
    } else {
      int fd = **local;
      std::mutex failure_mu;
      // May be called from several parsing threads at once, hence the lock. The first error is the
      // one kept.
      auto read_fail = [&](int err) -> Error {
        Error e = Error::FromErrno("read " + req.Name, err);
        std::lock_guard lock(failure_mu);
        if (!stream_failure) stream_failure = e;
        return e;
      };
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Not a plain file (a pipe, a device): read as a stream.
        summary = hprof::Parse([&](char* buf, size_t n) -> Result<size_t> {
          for (;;) {
            ssize_t got = ::read(fd, buf, n);
            if (got >= 0) return static_cast<size_t>(got);
            // A signal interrupted the call before it read anything, so it is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(read_fail(errno));
          }
        });
      } else {
        summary = hprof::ParseAt([&](char* buf, size_t n, int64_t at) -> Result<size_t> {
          for (;;) {
            // pread takes its own offset and leaves the file position alone, so the threads can
            // share one descriptor.
            ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
            if (got >= 0) return static_cast<size_t>(got);
            if (errno == EINTR) continue;
            return std::unexpected(read_fail(errno));
          }
        });
        // A segment's thread may fail to read after the parse has already ended earlier on.
        if (stream_failure && (summary || summary.error().message() != stream_failure->message())) {
          // The parse succeeded or ended for another reason, so this read error must not reach the
          // audit entry or the reply.
          stream_failure.reset();
        }
      }
      ::close(fd);
    }
  } else {
    // One thread streams the dump from the host into the pipe while this one parses it.
    Pipe pipe;
    std::mutex outcome_mu;
    std::optional<Error> host_err;
    // Uses store, req and the pipe by reference, which holds because the thread is joined before
    // they go out of scope.
    std::thread streamer([&, env = *env] {
      PipeWriter pw(pipe);
      auto ok = streamHeapDump(store, req.Name, pw, env);
      std::optional<Error> err;
      if (!ok) err = ok.error();
      {
        std::lock_guard lock(outcome_mu);
        // Stored before CloseWrite, so a parser that has seen the pipe end is sure to find the
        // host's error here.
        host_err = err;
      }
      pipe.CloseWrite(std::move(err));
    });
    summary =
        hprof::Parse([&](char* buf, size_t n) -> Result<size_t> { return pipe.Read(buf, n); });
    {
      // What the streamer reported by the end of the parse; an error it meets after the
      // reading end is closed is of this side's making.
      std::lock_guard lock(outcome_mu);
      stream_failure = host_err;
    }
    // Must come before the join: after a parse that stopped early the streamer may be blocked in
    // Write, and join would wait for ever.
    pipe.CloseRead();
    streamer.join();
  }

  std::string result;
  if (!summary) {
    result = auditResult(summary.error());
  } else {
    result = auditResult(stream_failure);
  }
  audit(r, "heapdump.analyze", env->ID, "file=" + req.Name, result);
  if (!summary) {
    std::string msg;
    // With a read error on record the message blames the host; otherwise it is the parser's own,
    // without the 7 characters of its "hprof: " prefix.
    if (stream_failure) {
      msg = "the dump could not be read from the host: " +
            std::string(TrimSpace(stream_failure->message()));
    } else {
      std::string_view text = TrimSpace(summary.error().message());
      if (text.starts_with("hprof: ")) text.remove_prefix(7);
      msg = std::string(text);
    }
    api::core::WriteJSONError(w, 502, msg);
    return;
  }
  // Only a finished summary is kept, so a failed analysis is tried afresh on the next request.
  heapDumpAnalyses.put(key, *summary);
  api::core::WriteJSON(w, 200, analysisResponse(env->ID, req.Name, "host", false, *summary, &dump));
}

// Keeps what follows the last slash or backslash, as a client may send a whole path:
// C:\dumps\app.hprof becomes app.hprof. If nothing is left, a fixed label is used. The name goes
// into the audit entry and the reply; no file is opened by it.
std::string importName(std::string_view file_name) {
  std::string_view n = TrimSpace(file_name);
  if (size_t at = n.find_last_of("/\\"); at != std::string_view::npos) n = n.substr(at + 1);
  if (n.empty()) return "uploaded dump";
  return api::core::truncateDetail(n, 120);
}

std::string parseMessage(const Error& err) {
  std::string_view text = TrimSpace(err.message());
  if (text.starts_with("hprof: ")) text.remove_prefix(7);
  return std::string(text);
}

// Feeds the upload to the parser as it is read from the request, so the handler does not gather
// the dump in memory first.
void handleImport(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary) {
    api::core::WriteJSONError(w, 400, "send the dump as a multipart file upload");
    return;
  }
  http::MultipartReader form([&r](char* buf, size_t n) { return r.Read(buf, n); }, *boundary);
  std::optional<http::MultipartPart> part;
  // Parts ahead of the one named "file" are passed over; a form that ends without it gets a 400.
  for (;;) {
    auto next = form.NextPart();
    if (!next) {
      api::core::WriteJSONError(w, 400, "could not read the upload: " + next.error().message());
      return;
    }
    if (!*next) {
      api::core::WriteJSONError(w, 400, "no file in the upload");
      return;
    }
    if ((*next)->name == "file") {
      part = std::move(*next);
      break;
    }
  }
  const std::string name = importName(part->filename);
  // form.Read goes on inside the part where NextPart stopped, so NextPart must not be called again
  // before the parse is done.
  auto summary = hprof::Parse([&](char* buf, size_t n) { return form.Read(buf, n); },
                              hprof::Limits{.byte_limit = kImportByteLimit});
  audit(r, "heapdump.import", "(upload)", "file=" + name,
        auditResult(summary ? std::nullopt : std::optional<Error>(summary.error())));
  if (!summary) {
    // A 400, where an analysis answers 502: here the bad input came from the client, not from a
    // host.
    api::core::WriteJSONError(w, 400, parseMessage(summary.error()));
    return;
  }
  api::core::WriteJSON(w, 200, analysisResponse("", name, "import", false, *summary, nullptr));
}

}  // namespace

void RegisterHeapDumpAnalyzeRoutes(http::ServeMux& mux) {
  using auth::Role;
  auto gate = [](http::Handler h) {
    return api::core::RequireRole(Role::kDeployer,
                                  api::core::RequireFeature("metrics", std::move(h)));
  };
  // One cache for the process: the route table is built once.
  auto cache = std::make_shared<analysisCache>();
  // The handler holds its own reference, which keeps the cache alive after this function returns.
  mux.Handle("/api/heapdump/analyze", gate([cache](http::ResponseWriter& w, http::Request& r) {
               handleAnalyze(*cache, w, r);
             }));
  mux.Handle("/api/heapdump/import", gate(handleImport));
}

}  // namespace vl::modules::memory
