// Single-request uploads and downloads between the browser and the panel's own machine or an
// environment's POSIX host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/core/config/cfg.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/fsguard.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/files/remote_cmd.h"
#include "api/modules/files/routes_internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/multipart.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "ssh/pool.h"

namespace vl::modules::files {
namespace {

void auditTransfer(const http::Request& r, std::string action, std::string target,
                   std::string detail, std::string result) {
  api::core::AuditRequest(r, std::move(action), std::move(target), std::move(detail),
                          std::move(result));
}

// Reads at most `limit` bytes of the current part (the rest is skipped), trimmed.
Result<std::string> ReadField(http::MultipartReader& mr, size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = mr.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // The size test also keeps the subtraction from wrapping. With a limit of 1024, a first read
    // of 4096 bytes adds 1024 and later reads add nothing, but the loop still runs to the end of
    // the part.
    if (out.size() < limit) out.append(buf, std::min(*n, limit - out.size()));
  }
  return std::string(TrimSpace(out));
}

// write may accept fewer bytes than offered, so the loop moves on by what was taken: of 65536
// bytes with 4096 accepted, 61440 remain for the next call.
Result<void> WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      // An interrupted call wrote nothing, so the same range is offered again.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return Ok();
}

// Fills the temporary file and leaves the destination alone. On failure the partial file stays
// behind for streamUpload to discard; an empty result means that the guard reported a normal end
// of input and the file closed without error.
std::optional<Error> copyLocal(const uploadTarget& t, StallReader& in) {
  if (auto m = MkdirAll(t.dir(), 0755); !m)
    return Error::WithCause("cannot create local directory: " + m.error().message(), m.error());
  // O_TRUNC makes a leftover file of the same name start empty, and the process's umask narrows
  // the 0666 mode. O_CLOEXEC keeps the descriptor out of programs the panel starts meanwhile.
  int fd = ::open(t.tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = Error::FromErrno("open " + t.tmp, errno);
    return Error::WithCause("cannot create local file: " + e.message(), e);
  }
  std::optional<Error> failure;
  char buf[64 << 10];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = WriteAll(fd, buf, *n); !w) {
      failure = w.error();
      break;
    }
  }
  // close can be the first call to report that written data did not reach the disk, so its result
  // counts. An earlier failure is kept, since it is the one that ended the copy.
  if (::close(fd) != 0 && !failure) failure = Error::FromErrno("close " + t.tmp, errno);
  return failure;
}

// Ends up in the stall text, as in "no data reached disk for 1m0s"; for a remote target the host
// stands in place of "disk".
std::string PlaceOf(const uploadTarget& t) { return t.local ? "disk" : t.env.Host; }

// Writes what a remote command prints into the reply.
class ReplyWriter : public ssh::Writer {
 public:
  // Keeps a reference, so the reply must outlive this object.
  explicit ReplyWriter(http::ResponseWriter& w) : w_(w) {}
  Result<void> Write(std::string_view data) override {
    // The count is dropped; the SSH side needs to know only whether the client still takes data.
    auto n = w_.Write(data);
    if (!n) return Fail(n.error());
    return Ok();
  }

 private:
  http::ResponseWriter& w_;
};

// Must run before the first body byte, because the headers go out ahead of it. The name is what
// follows the last slash of either kind, so both "/srv/a.txt" and "C:\logs\a.txt" give "a.txt"; a
// path without a separator is used whole.
void SetDownloadHeaders(http::ResponseWriter& w, std::string_view path) {
  size_t i = path.find_last_of("/\\");
  std::string name(i == std::string_view::npos ? path : path.substr(i + 1));
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Content-Type", "application/octet-stream");
}

}  // namespace

// Runs one transfer from source to finished or discarded target. The count is the bytes the
// consumer took from the guard, so it can be above zero beside a failure. With `keep` the caller
// receives the guard and decides when to wait for its copying thread; without it the guard is
// destroyed on return, which waits for that thread and so for a source read still in progress.
std::pair<int64_t, std::optional<Error>> streamUpload(const Deps& deps, const Context& ctx,
                                                      const uploadTarget& t,
                                                      StallReader::Source source,
                                                      std::unique_ptr<StallReader>* keep) {
  auto owned = std::make_unique<StallReader>(ctx, std::move(source), PlaceOf(t), *deps.clock,
                                             deps.stall_timeout, deps.stall_tick);
  StallReader& guard = *owned;
  std::optional<Error> failure;
  if (t.local) {
    failure = copyLocal(t, guard);
  } else {
    // The && keeps the write from starting when the folder cannot be made, and -- ends the
    // options, so a name that begins with a dash is taken as a path. With sudo, tee opens the
    // file, because a plain > redirection would be done by the shell without the raised rights;
    // tee's copy to standard output is thrown away.
    std::string cmd =
        t.Sudo ? "sudo mkdir -p -- " + q(t.dir()) + " && sudo tee -- " + q(t.tmp) + " > /dev/null"
               : "mkdir -p -- " + q(t.dir()) + " && cat > " + q(t.tmp);
    if (auto s = ssh::StreamInPooledContext(guard.ctx(), t.spec, cmd, guard); !s)
      failure = s.error();
  }
  // The guard's own cause wins over the consumer's report of it.
  if (failure)
    if (auto cause = guard.Cause()) failure = *cause;
  // Ends the watch and releases a copying thread that waits for room, before the target is
  // finished or discarded. The cause has been read by then, so this stop is not mistaken for a
  // reason to fail.
  guard.Stop();
  if (!failure)
    if (auto f = t.finalize(); !f) failure = f.error();
  // Comes after finalize so that a failed finalize is discarded as well.
  if (failure) t.discard();
  int64_t count = guard.Count();
  if (keep) *keep = std::move(owned);
  return {count, failure};
}

// Reads the form as a stream, part by part, and stops at the "file" part, whose content then goes
// straight to the target. The environment and the path therefore count only when they come before
// the file; fields after it are not looked at. A missing environment means the panel's own
// machine, a missing path means the file's own name.
void handleNativeFileUpload(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary) {
    api::core::WriteJSONError(w, 400, "invalid multipart request: " + boundary.error().message());
    return;
  }
  http::MultipartReader mr([&r](char* b, size_t n) { return r.Read(b, n); }, *boundary);
  std::string env_id, path, filename;
  for (;;) {
    auto part = mr.NextPart();
    if (!part) {
      api::core::WriteJSONError(w, 400, "error reading multipart form: " + part.error().message());
      return;
    }
    if (!*part) {
      api::core::WriteJSONError(w, 400, "no file part was provided in the request");
      return;
    }
    const std::string& name = (*part)->name;
    if (name == "file") {
      filename = (*part)->filename;
      break;
    }
    // "env" and "envId" fill the same variable, and a repeated field replaces the earlier value.
    // Parts with other names are passed over by the next NextPart call.
    if (name == "envId" || name == "env" || name == "path") {
      auto v = ReadField(mr, name == "path" ? 4096 : 1024);
      if (!v) {
        api::core::WriteJSONError(w, 400, "error reading multipart form: " + v.error().message());
        return;
      }
      (name == "path" ? path : env_id) = *v;
    }
  }
  // Without a path the file takes the last component of the name the client sent: "dir\own.txt"
  // becomes "own.txt". If that name is empty too, path stays empty and resolving the target
  // refuses it.
  if (path.empty()) {
    size_t i = filename.find_last_of("/\\");
    path = i == std::string::npos ? filename : filename.substr(i + 1);
  }
  // Resolving and guarding both come before streamUpload, which is what creates the folder and the
  // temporary file.
  auto target = resolveUploadTarget(r, env_id, path);
  if (!target) {
    api::core::WriteJSONError(w, target.error().status, target.error().message);
    return;
  }
  if (!guardUploadTarget(w, r, *target)) return;

  // A body that stops arriving (the client went away or cut the form short) cancels the upload.
  auto source = [&mr](char* b, size_t n) -> Result<size_t> {
    // Wrapping the reader's error in Canceled makes uploadErrorMessage answer with the short
    // "upload cancelled", while the audit entry keeps the underlying reason.
    auto k = mr.Read(b, n);
    if (!k)
      return Fail(
          Error::WithCause("upload cancelled: " + k.error().message(), Context::Canceled()));
    return k;
  };
  // The guard outlives the answer: its copying task may still wait on a client that stopped
  // sending, and the client should hear why before that read ends.
  std::unique_ptr<StallReader> guard;
  // The copying thread reads through mr. The guard is declared after mr, so it is destroyed first
  // and its destructor joins the thread while mr still exists; keep that order of declarations.
  auto [bytes, failure] = streamUpload(deps, r.ctx, *target, source, &guard);
  std::string audit_target = target->envID + ":" + target->dest;
  if (failure) {
    // Written before the answer, so whoever has seen the answer can rely on the entry. The log
    // gets the full failure text, the client the shortened one.
    auditTransfer(r, "files.upload", audit_target, "", "error: " + failure->message());
    api::core::WriteJSONError(w, 500, "upload failed: " + uploadErrorMessage(*failure));
    // The rest of the body is not wanted: close after answering rather than drain it.
    r.close_after = true;
    (void)w.Flush();
    return;
  }
  auditTransfer(r, "files.upload", audit_target, Sprintf("bytes=%d", bytes), "ok");
  json::Object o;
  o["ok"] = true;
  o["message"] = "Upload completed successfully.";
  o["path"] = target->dest;
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

// Serves a file from the panel's own disk, or through cat over SSH for an environment elsewhere.
// Refusals are answered before the download headers are set. Once the body has begun the status
// can no longer change, so a later failure shows only as a short body and as an error in the audit
// entry.
void handleNativeFileDownload(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  const auto& query = r.Query();
  std::string env_id(TrimSpace(query.Get("env")));
  // "env" wins over "envId". When both are empty the request is for the panel's own machine.
  if (env_id.empty()) env_id = std::string(TrimSpace(query.Get("envId")));
  std::string path(TrimSpace(query.Get("path")));
  if (path.empty()) {
    api::core::WriteJSONError(w, 400, "path parameter is required");
    return;
  }
  auto store = api::core::Cfg(r);
  // Scope first: a caller held elsewhere learns nothing of the record, not even the host guard's
  // opinion of it.
  if (!api::core::EnsureEnvAllowed(w, r, IsLocalID(env_id) ? LocalEnv().ID : env_id)) return;
  // The panel's machine gets a built-in record, so the checks that follow treat it like a stored
  // one.
  api::core::Env env;
  if (IsLocalID(env_id)) {
    env = LocalEnv();
  } else {
    auto [found, ok] = api::core::LoadEnvByID(r.ctx, *store, env_id);
    if (!ok) {
      api::core::WriteJSONError(w, 400, api::core::UnknownEnvironment(env_id));
      return;
    }
    env = std::move(found);
  }
  if (!api::core::EnsureEnvReach(w, r, env)) return;
  if (!api::core::GuardHostTarget(w, r, env)) return;
  // Keeps the ID as the caller wrote it: "LOCAL" stays in capitals, and a request without an ID
  // gives ":" and the path.
  const std::string audit_target = env_id + ":" + path;
  // A stored record can also point at the panel's machine, for example one with the host
  // "localhost"; it is then read from disk rather than over SSH.
  if (IsLocalID(env_id) || api::core::IsLocalEnv(env)) {
    // The path guard and open get the same cleaned absolute path, so a relative path or one with
    // ".." is judged by the place it leads to.
    std::string clean = AbsPath(CleanPath(path));
    if (!api::core::FsGuardCheck(w, r, clean)) return;
    int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
    // A folder opens read-only without an error, so the file type has to be checked separately.
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // After a successful open that turned out not to be a regular file there is no errno that
      // explains the refusal, so EISDIR supplies the text.
      int err = fd < 0 ? errno : EISDIR;
      if (fd >= 0) ::close(fd);
      api::core::WriteJSONError(
          w, 404, "file not found: " + Error::FromErrno("open " + clean, err).message());
      return;
    }
    SetDownloadHeaders(w, path);
    // The declared length lets the client notice when a read error ends the body early.
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    char buf[64 << 10];
    std::optional<Error> failure;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = Error::FromErrno("read " + clean, errno);
        break;
      }
      if (n == 0) break;
      // A failed write means that the client no longer takes data, so the rest of the file is not
      // read.
      if (auto k = w.Write(std::string_view(buf, static_cast<size_t>(n))); !k) {
        failure = k.error();
        break;
      }
    }
    ::close(fd);
    auditTransfer(r, "files.download", audit_target, "",
                  failure ? "error: " + failure->message() : "ok");
    return;
  }
  const std::string& type = env.Type;
  // A record without a type is treated as a POSIX host.
  if (!(type.empty() || type == "linux" || type == "docker" || type == "k8s")) {
    api::core::WriteJSONError(
        w, 501, "native streaming download is not supported for this environment type");
    return;
  }
  // The remote side is a POSIX shell, so "logs\app.log" is asked for as "logs/app.log". The audit
  // entry and the download name are still made from the path as sent.
  std::string remote = path;
  std::replace(remote.begin(), remote.end(), '\\', '/');
  ssh::Client spec = api::core::EnvSSHSpec(store, env);
  // Checked first so that a missing or unreadable file is a 404, not an empty download; the
  // size lets the reply declare its length, so a cat that fails midway breaks the transfer.
  auto probe = ssh::RunPooled(
      spec, "[ -f " + q(remote) + " ] && [ -r " + q(remote) + " ] && stat -c %s -- " + q(remote));
  std::string size(TrimSpace(probe.output));
  // stat prints the size and a newline. The digits test keeps other output of the remote login
  // from ending up in Content-Length.
  if (probe.error || size.empty() || !IsDigits(size)) {
    std::string why = probe.error ? probe.error->message() : "not a readable file";
    auditTransfer(r, "files.download", audit_target, "", "error: " + why);
    api::core::WriteJSONError(w, 404, "file not found: " + remote + " (" + why + ")");
    return;
  }
  SetDownloadHeaders(w, path);
  w.Header().Set("Content-Length", size);
  ReplyWriter out(w);
  // The headers already promise a full file here, so a failure goes to the audit entry and not
  // into an error reply.
  auto s = ssh::StreamPooled(spec, "cat -- " + q(remote), out);
  auditTransfer(r, "files.download", audit_target, "", s ? "ok" : "error: " + s.error().message());
}

// GET /api/files/home?env=<id>: the folder where the explorer starts on that machine, so a
// default destination lies where the caller can write: the environment's root folder when it
// has one, else the home folder of the account the panel acts as there.
void handleFilesHome(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  std::string env_id(TrimSpace(r.Query().Get("env")));
  auto store = api::core::Cfg(r);
  // Scope first: a caller held elsewhere learns nothing of the record, not even the host guard's
  // opinion of it.
  if (!api::core::EnsureEnvAllowed(w, r, IsLocalID(env_id) ? LocalEnv().ID : env_id)) return;
  api::core::Env env;
  if (IsLocalID(env_id)) {
    env = LocalEnv();
  } else {
    auto [found, ok] = api::core::LoadEnvByID(r.ctx, *store, env_id);
    if (!ok) {
      api::core::WriteJSONError(w, 400, api::core::UnknownEnvironment(env_id));
      return;
    }
    env = std::move(found);
  }
  if (!api::core::EnsureEnvReach(w, r, env)) return;
  if (!api::core::GuardHostTarget(w, r, env)) return;
  std::string path;
  // Only an absolute root folder counts: "/srv/app/" starts at "/srv/app", while "srv" is ignored
  // and the home folder is used.
  if (!env.RootPath.empty() && env.RootPath.front() == '/') {
    path = CleanPath(env.RootPath);
  } else if (IsLocalID(env_id) || api::core::IsLocalEnv(env)) {
    path = HomeDir();
    // On this machine the explorer lists only the allowed roots: a home folder outside them
    // would open on a refusal, so it starts at the first root it may list instead.
    if (!api::core::FsPathAllowed(*store, path)) {
      // If no root passes the check, path keeps the home folder.
      for (const auto& root : api::core::fsAllowedRoots(*store)) {
        if (api::core::FsPathAllowed(*store, root)) {
          path = CleanPath(root);
          break;
        }
      }
    }
  } else {
    // The remote shell expands $HOME for the account that logs in. The '%s' format prints it
    // unchanged, even with a percent sign in it, and the time limit turns a host that hangs into a
    // 502.
    auto run = ssh::RunPooledTimeout(api::core::EnvSSHSpec(store, env), "printf '%s' \"$HOME\"",
                                     std::chrono::seconds(15));
    if (run.error) {
      api::core::WriteJSONError(w, 502, run.error->message());
      return;
    }
    path = std::string(TrimSpace(run.output));
  }
  // Catches an unset or relative HOME, on this machine or on the remote one, so the explorer gets
  // an absolute path to start from.
  if (path.empty() || path.front() != '/') path = "/";
  json::Object o;
  o["path"] = path;
  api::core::WriteJSON(w, 200, o);
}

// The handlers hold copies of deps, but the clock inside is a pointer, so it must outlive the mux.
// The upload routes ask for the deployer role; the others ask for viewer here.
void RegisterFileTransferRoutes(http::ServeMux& mux, Deps deps) {
  using api::core::RequireRole;
  using auth::Role;
  // Copies deps before the chunk registry is filled in, which is fine for this handler because a
  // single-request upload does not use it.
  mux.Handle("/api/files/upload",
             RequireRole(Role::kDeployer, [deps](http::ResponseWriter& w, http::Request& r) {
               handleNativeFileUpload(deps, w, r);
             }));
  // One registry serves all the chunk routes; with separate ones, an upload begun by init would be
  // unknown to chunk, complete and abort. A registry supplied by the caller is kept.
  if (!deps.chunks) deps.chunks = std::make_shared<ChunkRegistry>(*deps.clock);
  auto reg = deps.chunks;
  // The outer lambda captures by reference because it runs only during registration. The handler
  // it stores captures by value, since it lives on in the mux after this function has returned.
  auto route = [&](std::string path, auto fn) {
    mux.Handle(path, RequireRole(Role::kDeployer,
                                 [deps, reg, fn](http::ResponseWriter& w, http::Request& r) {
                                   fn(deps, *reg, w, r);
                                 }));
  };
  route("/api/files/upload/init", handleChunkUploadInit);
  route("/api/files/upload/chunk", handleChunkUploadChunk);
  // complete and abort take no deps, so small lambdas fit them to the signature that route calls.
  route("/api/files/upload/complete", [](const Deps&, ChunkRegistry& g, http::ResponseWriter& w,
                                         http::Request& r) { handleChunkUploadComplete(g, w, r); });
  route("/api/files/upload/abort", [](const Deps&, ChunkRegistry& g, http::ResponseWriter& w,
                                      http::Request& r) { handleChunkUploadAbort(g, w, r); });
  mux.Handle("/api/files/download", RequireRole(Role::kViewer, handleNativeFileDownload));
  mux.Handle("/api/files/home",
             RequireRole(Role::kViewer, api::core::RequireFeature("files", handleFilesHome)));
  mux.Handle("/api/ssh/fs",
             RequireRole(Role::kViewer, api::core::RequireFeature("files", handleSSHFs)));
}

}  // namespace vl::modules::files
