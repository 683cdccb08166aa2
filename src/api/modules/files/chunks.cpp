// The chunked upload routes and their registry.
#include "api/modules/files/chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/files/remote_cmd.h"
#include "api/modules/files/routes_internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "httpx/httpx.h"
#include "ssh/pool.h"

namespace vl::modules::files {
namespace {

// Takes large uploads in separately sent chunks and assembles them in a temporary file, on the
// local disk or over SSH. Init checks the target, prepares that file and registers the upload;
// chunk requests, several at a time, each write their own range; complete or abort ends it.
// ChunkRegistry holds the uploads under mu_, and each upload guards its own progress with its own
// mutex. Close decides which caller ends an upload, and that caller alone then finalizes or
// discards the file. A background sweep drops idle uploads.
constexpr auto kSweepEvery = std::chrono::minutes(5);
// Checked only at each sweep, so an abandoned upload goes roughly 30 to 35 minutes after its last
// activity.
constexpr auto kIdleExpiry = std::chrono::minutes(30);

struct InitBody {
  std::string envId, path;
  int64_t size = 0;
  bool sudo = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("envId", &InitBody::envId), Field("path", &InitBody::path),
                           Field("size", &InitBody::size), Field("sudo", &InitBody::sudo));
  }
};

struct IDBody {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &IDBody::id)); }
};

void auditUpload(const http::Request& r, const chunkUpload& u, std::string detail,
                 std::string result) {
  api::core::AuditRequest(r, "files.upload", u.target.envID + ":" + u.target.dest,
                          std::move(detail), std::move(result));
}

void Reply(http::ResponseWriter& w, json::Object o) {
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

// Writes the guarded body at `offset` of the existing temporary file.
std::optional<Error> writeLocalChunk(const std::string& tmp, int64_t offset, StallReader& in) {
  // Neither creates nor truncates: init has made the file, and other chunks may be writing to it
  // at the same time. A missing file is an error, not a reason to start a new one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + tmp, errno);
  std::optional<Error> failure;
  char buf[64 << 10];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    size_t at = 0;
    while (at < *n) {
      // Writes at an explicit position, so chunks can arrive in any order. A short write moves
      // both at and offset: if 40000 of 65536 bytes are taken, the next turn writes the remaining
      // 25536 directly behind them.
      ssize_t k = ::pwrite(fd, buf + at, *n - at, offset);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        failure = Error::FromErrno("write " + tmp, errno);
        break;
      }
      at += static_cast<size_t>(k);
      offset += k;
    }
    if (failure) break;
  }
  ::close(fd);
  return failure;
}

// "invalid request: <reason>"
constexpr httpx::BodyError kInvalidRequest{"invalid request", true};

}  // namespace

// Stops the sweeper before any member is destroyed, since Sweep uses the mutex and the map. The
// stop request also wakes it from its wait, so this does not take a whole sweep interval.
ChunkRegistry::~ChunkRegistry() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

// Claims a place before the slow preparation of the target, so that inits running side by side
// cannot exceed the limit together. Each success must be followed by exactly one Insert or
// Release.
bool ChunkRegistry::Reserve() {
  std::lock_guard lock(mu_);
  if (uploads_.size() + reserved_ >= kMaxChunkUploads) return false;
  ++reserved_;
  return true;
}

void ChunkRegistry::Release() {
  std::lock_guard lock(mu_);
  --reserved_;
}

// Turns a reservation into an entry under one lock, so the sum that Reserve checks stays the same.
void ChunkRegistry::Insert(std::shared_ptr<chunkUpload> u) {
  std::lock_guard lock(mu_);
  --reserved_;
  uploads_[u->id] = std::move(u);
  // The first upload starts the sweeper. Holding mu_ here keeps two inserts from both starting
  // one.
  if (!sweeper_.joinable()) {
    sweeper_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      for (;;) {
        std::unique_lock l(m);
        // The predicate is always false, so the wait ends only after the interval or on a stop
        // request; the second test tells the two apart.
        if (cv.wait_for(l, stop, kSweepEvery, [] { return false; }) || stop.stop_requested())
          return;
        l.unlock();
        Sweep();
      }
    });
  }
}

// Another user's upload looks the same as an unknown id.
std::shared_ptr<chunkUpload> ChunkRegistry::Get(const std::string& id, const std::string& user) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second->user != user) return nullptr;
  return it->second;
}

size_t ChunkRegistry::Size() {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

// Returns true to one caller only, who then owns the temporary file. Setting closed turns new
// chunks away, the running ones are cancelled, and the wait lasts until the final writer has left,
// so nobody writes to the file after this returns.
bool ChunkRegistry::Close(const std::shared_ptr<chunkUpload>& u, bool aborted) {
  {
    std::unique_lock lock(u->mu);
    if (u->closed) return false;
    u->closed = true;
    for (auto& [index, cancel] : u->inflight) cancel(aborted);
    u->idle.wait(lock, [&] { return u->writing == 0; });
  }
  // Taken only once u->mu is released. Sweep locks mu_ and then u->mu, so nesting them the other
  // way round here could deadlock.
  std::lock_guard lock(mu_);
  uploads_.erase(u->id);
  return true;
}

// Collects first and closes afterwards, because Close locks mu_ itself and may wait for writers.
void ChunkRegistry::Sweep() {
  std::vector<std::shared_ptr<chunkUpload>> picked;
  Time now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, u] : uploads_) {
      std::lock_guard ul(u->mu);
      // A chunk still being written keeps its upload alive however long it takes.
      if (u->writing == 0 && now - u->lastActive > kIdleExpiry) picked.push_back(u);
    }
  }
  for (auto& u : picked)
    if (Close(u, false)) u->target.discard();
}

// Reserves a place only after the request has passed its checks. From there until Insert, each
// early return has to release it.
void handleChunkUploadInit(const Deps& deps, ChunkRegistry& reg, http::ResponseWriter& w,
                           http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  InitBody body;
  if (!httpx::DecodeBody(w, r, body, 8192, kInvalidRequest)) return;
  // Also catches a body without a size, which leaves the field at 0.
  if (body.size < 1) {
    api::core::WriteJSONError(w, 400, "size must be positive");
    return;
  }
  if (body.size > kMaxChunkedSize) {
    api::core::WriteJSONError(w, 400, "size must be at most 1099511627776 bytes (1 TiB)");
    return;
  }
  auto target = resolveUploadTarget(r, TrimSpace(body.envId), TrimSpace(body.path));
  if (!target) {
    api::core::WriteJSONError(w, target.error().status, target.error().message);
    return;
  }
  if (!guardUploadTarget(w, r, *target)) return;
  if (!reg.Reserve()) {
    api::core::WriteJSONError(w, 429, "too many uploads in progress; try again shortly");
    return;
  }
  if (target->local) {
    if (auto m = MkdirAll(target->dir(), 0755); !m) {
      reg.Release();
      api::core::WriteJSONError(w, 500, "cannot create local directory: " + m.error().message());
      return;
    }
    int fd = ::open(target->tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      reg.Release();
      api::core::WriteJSONError(
          w, 500,
          "cannot create local file: " + Error::FromErrno("open " + target->tmp, errno).message());
      return;
    }
    ::close(fd);
  } else {
    const std::string sudo = target->Sudo ? "sudo " : "";
    // Without dd on the target the command prints the marker and exits with success before
    // touching anything. Otherwise tee creates or empties the file: a plain redirect would be
    // opened by the login shell, without sudo's rights.
    auto run = ssh::RunPooled(
        target->spec, "command -v dd >/dev/null 2>&1 || { echo VL_NO_DD; exit 0; }; " + sudo +
                          "mkdir -p -- " + q(target->dir()) + " && " + sudo + "tee -- " +
                          q(target->tmp) + " </dev/null >/dev/null");
    if (run.error) {
      reg.Release();
      api::core::WriteJSONError(w, 502, "cannot prepare upload on target: " + run.error->message());
      return;
    }
    // The reply carries no id, so no chunk can follow; fallback tells the client that chunked
    // upload is not available on this target.
    if (run.output.find("VL_NO_DD") != std::string::npos) {
      reg.Release();
      json::Object o;
      o["ok"] = true;
      o["fallback"] = true;
      Reply(w, std::move(o));
      return;
    }
  }
  auto u = std::make_shared<chunkUpload>();
  u->id = randomUploadID();
  u->user = api::core::RequestUser(r).first;
  u->target = std::move(*target);
  u->size = body.size;
  // Rounds up: a size of exactly two chunks gives 2, one byte more gives 3.
  u->chunks = (body.size + kChunkSize - 1) / kChunkSize;
  u->done.assign(static_cast<size_t>(u->chunks), false);
  u->lastActive = reg.clock().Now();
  // Copied out first, because u is moved into the registry before the reply is built.
  std::string id = u->id;
  int64_t chunks = u->chunks;
  reg.Insert(std::move(u));
  json::Object o;
  o["ok"] = true;
  o["id"] = id;
  o["chunkSize"] = kChunkSize;
  o["chunks"] = chunks;
  o["parallel"] = kChunkParallel;
  Reply(w, std::move(o));
}

void handleChunkUploadChunk(const Deps& deps, ChunkRegistry& reg, http::ResponseWriter& w,
                            http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"PUT"})) return;
  auto u = reg.Get(r.Query().Get("id"), api::core::RequestUser(r).first);
  if (!u) {
    api::core::WriteJSONError(w, 404, "unknown upload");
    return;
  }
  std::string index_text = r.Query().Get("index");
  int64_t index = -1;
  // At most 18 digits always fit in 64 bits, so stoll cannot throw. Anything else leaves -1, which
  // is refused as out of range.
  if (!index_text.empty() && index_text.size() < 19 && IsDigits(index_text))
    index = std::stoll(index_text);
  if (index < 0 || index >= u->chunks) {
    api::core::WriteJSONError(w, 400, "chunk index out of range");
    return;
  }
  // Only the last chunk may be shorter: with a size of two chunks plus 5 bytes, index 2 must bring
  // exactly 5.
  const int64_t expected = std::min(kChunkSize, u->size - index * kChunkSize);
  if (r.content_length != expected) {
    api::core::WriteJSONError(
        w, 400, Sprintf("chunk %d must be %d bytes, got %d", index, expected, r.content_length));
    return;
  }
  r.LimitBody(expected);

  auto [chunk_ctx, cancel_chunk] = Context::WithCancel(r.ctx);
  // Shared with the cancel callback, so the handler can tell a user's abort from any other
  // cancellation.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(u->mu);
    // The upload may have closed since Get. Close uses the same mutex, so either it sees this
    // writer counted or the writer sees closed here.
    if (u->closed) {
      api::core::WriteJSONError(w, 410, "upload was cancelled");
      return;
    }
    // Only simultaneous writes of one index are refused. A chunk that is already done may be sent
    // again and overwrites the same range.
    if (u->inflight.contains(index)) {
      api::core::WriteJSONError(w, 409, "chunk is already being written");
      return;
    }
    u->inflight[index] = [aborted, cancel = cancel_chunk](bool by_abort) {
      if (by_abort) *aborted = true;
      cancel();
    };
    u->lastActive = reg.clock().Now();
    ++u->writing;
  }
  const uploadTarget& t = u->target;
  auto guard = std::make_unique<StallReader>(
      chunk_ctx, [&r](char* b, size_t n) { return r.Read(b, n); }, t.local ? "disk" : t.env.Host,
      *deps.clock, deps.stall_timeout, deps.stall_tick);
  std::optional<Error> failure;
  if (t.local) {
    failure = writeLocalChunk(t.tmp, index * kChunkSize, *guard);
  } else {
    // Seeks in 1 MiB blocks, so chunk 3 starts at 24 MiB. The factor 8 has to agree with
    // kChunkSize, and notrunc keeps the chunks already written behind this one.
    std::string cmd = Sprintf("%sdd of=%s bs=1M seek=%d conv=notrunc", t.Sudo ? "sudo " : "",
                              q(t.tmp), index * 8);
    if (auto s = ssh::StreamInPooledContext(guard->ctx(), t.spec, cmd, *guard); !s)
      failure = s.error();
  }
  // A cancelled write fails with a secondary error, so the abort or the guard's own cause replaces
  // it. A body that ends early may raise no error at all, hence the comparison of counts.
  if (failure) {
    if (*aborted)
      failure = Error::WithCause("upload cancelled", Context::Canceled());
    else if (auto cause = guard->Cause())
      failure = *cause;
  } else if (guard->Count() != expected) {
    failure = Error(Sprintf("chunk %d: received %d of %d bytes", index, guard->Count(), expected));
  }
  guard->Stop();
  {
    std::lock_guard lock(u->mu);
    u->inflight.erase(index);
    u->lastActive = reg.clock().Now();
    // Set before writing drops, under one lock, so complete never sees an idle upload with this
    // chunk wrongly missing.
    if (!failure) u->done[static_cast<size_t>(index)] = true;
    --u->writing;
    u->idle.notify_all();
  }
  cancel_chunk();
  if (failure) {
    api::core::WriteJSONError(w, 502, uploadErrorMessage(*failure));
    // Part of the body may still be unread, and on a reused connection it would be taken for the
    // next request.
    r.close_after = true;
    (void)w.Flush();
    return;  // the guard waits for the body's reader after the answer
  }
  json::Object o;
  o["ok"] = true;
  Reply(w, std::move(o));
}

// Needs every chunk done and no writer active, then closes the upload before finalizing it. A
// failed finalize discards the file, so the client has to start again from init.
void handleChunkUploadComplete(ChunkRegistry& reg, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  IDBody body;
  if (!httpx::DecodeBody(w, r, body, 4096, kInvalidRequest)) return;
  auto u = reg.Get(body.id, api::core::RequestUser(r).first);
  if (!u) {
    api::core::WriteJSONError(w, 404, "unknown upload");
    return;
  }
  {
    std::lock_guard lock(u->mu);
    int64_t missing = 0;
    for (bool d : u->done) missing += d ? 0 : 1;
    if (missing > 0 || u->writing > 0) {
      api::core::WriteJSONError(w, 409,
                                Sprintf("%d of %d chunks have not arrived", missing, u->chunks));
      return;
    }
  }
  // An abort, the sweep or a second complete may have got in since the check above; whoever closed
  // the upload deals with the file.
  if (!reg.Close(u, false)) {
    api::core::WriteJSONError(w, 410, "upload was cancelled");
    return;
  }
  if (auto f = u->target.finalize(); !f) {
    u->target.discard();
    auditUpload(r, *u, "", "error: " + f.error().message());
    api::core::WriteJSONError(w, 502, "upload failed: " + f.error().message());
    return;
  }
  auditUpload(r, *u, Sprintf("bytes=%d chunks=%d", u->size, u->chunks), "ok");
  json::Object o;
  o["ok"] = true;
  o["message"] = "Upload completed successfully.";
  o["path"] = u->target.dest;
  Reply(w, std::move(o));
}

// Answers ok even for an unknown or already closed upload, so a client can repeat it. The file is
// discarded only after Close has waited for the writers.
void handleChunkUploadAbort(ChunkRegistry& reg, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  IDBody body;
  if (!httpx::DecodeBody(w, r, body, 4096, kInvalidRequest)) return;
  if (auto u = reg.Get(body.id, api::core::RequestUser(r).first); u && reg.Close(u, true)) {
    u->target.discard();
    auditUpload(r, *u, "", "cancelled");
  }
  json::Object o;
  o["ok"] = true;
  Reply(w, std::move(o));
}

}  // namespace vl::modules::files
