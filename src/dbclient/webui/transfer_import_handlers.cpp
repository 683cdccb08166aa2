// Imports into one session: a file of the transfer folder named in a small JSON request, or the
// request body itself, copied to a spool file first so that the import job reads it at its own
// pace. Either way a job runs the import and the answer is the job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "api/core/gate/security_roles.h"
#include "dbclient/transfer/restore.h"
#include "dbclient/webui/session_transfer.h"
#include "dbclient/webui/transfer_dto.h"
#include "dbclient/webui/transfer_paths.h"

namespace vl::dbclient::webui {
namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;

// 8 GiB, or 8589934592 bytes. spoolUpload takes a body of exactly this size and refuses one a byte
// longer.
constexpr int64_t kUploadLimit = int64_t{8} << 30;
constexpr std::string_view kReadOnlyRefusal =
    "this connection is read-only; enable writes to apply changes";

// The JSON body of an import that reads a file of the transfer folder. Path may be relative to
// that folder or absolute; resolveTransferPath decides whether it lies inside.
struct importRequest {
  std::string Session;
  transferOptionsDTO Options;
  std::string Path;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("session", &importRequest::Session),
                           Field("options", &importRequest::Options),
                           Field("path", &importRequest::Path));
  }
};

// Turns the request's options into checked ones for both import routes. On nullopt the 400 answer
// has already been written, so the caller must return without writing another.
std::optional<transfer::Options> importOptions(http::ResponseWriter& w,
                                               const transferOptionsDTO& dto) {
  auto n = dto.toOptions().Normalise();
  if (!n) {
    WriteJSONError(w, 400, n.error().message());
    return std::nullopt;
  }
  return *n;
}

// Copies the body to a new file in the temporary folder; gives its path.
Result<std::string> spoolUpload(http::Request& r) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tsrn-import-XXXXXX.dump").string();
  // The 5 is the length of the suffix ".dump", which mkstemps leaves alone while it replaces the
  // six X before it. pattern is changed in place and from here on holds the real path.
  int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) {
    return Fail(Errorf("cannot create a temporary file for the upload: %w",
                       Error::FromErrno("mkstemps", errno)));
  }
  (void)::fchmod(fd, 0600);
  std::string buf(65536, '\0');
  int64_t copied = 0;
  std::optional<Error> failed;
  transfer::FdWriter out(fd);
  // Reads up to one byte past the limit: when copied equals kUploadLimit, want is still 1, so a
  // body of exactly the limit ends with a zero read, while a longer one pushes copied over it.
  while (copied <= kUploadLimit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(65536, kUploadLimit + 1 - copied));
    auto n = r.Read(buf.data(), want);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto wr = out.Write(std::string_view(buf.data(), *n)); !wr) {
      failed = wr.error();
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  // Closed before the outcome is looked at, so the descriptor is released on the failure paths
  // too; errno is kept at once because the unlink in drop may change it.
  bool closed = ::close(fd) == 0;
  int closeErr = errno;
  auto drop = [&] { ::unlink(pattern.c_str()); };
  if (failed) {
    drop();
    return Fail(Errorf("the upload failed: %w", *failed));
  }
  if (!closed) {
    drop();
    return Fail(Errorf("the upload could not be written: %w", Error::FromErrno("close", closeErr)));
  }
  if (copied > kUploadLimit) {
    drop();
    return Fail(Sprintf("the dump is larger than the %d GiB upload limit", 8));
  }
  if (copied == 0) {
    drop();
    return Fail("the uploaded dump is empty");
  }
  return pattern;
}

// The audit entry shared by both import routes and by their refusals, so a refused import is
// recorded with the same target and details as a started one.
AuditEntry importEntry(const std::string& source, const transfer::Options& o) {
  AuditEntry e;
  e.Action = "import";
  e.Target = source;
  e.Detail = Sprintf("%s, on existing: %s, %s", o.Format, o.OnExisting, scopeWords(o));
  return e;
}

}  // namespace

void Server::transferImport(http::ResponseWriter& w, http::Request& r) {
  if (r.header.Get("Content-Type").starts_with("application/json")) return importFromFile(w, r);
  importFromUpload(w, r);
}

void Server::importFromFile(http::ResponseWriter& w, http::Request& r) {
  importRequest body;
  if (!decodeJSON(w, r, body)) return;
  auto s = sessionByID(w, r, body.Session);
  if (!s) return;
  auto o = importOptions(w, body.Options);
  if (!o) return;
  // The flag is false when the stored folder cannot be used under the backup root. An empty folder
  // is then passed on, which resolveTransferPath answers with ErrNoTransferDir and so a 501.
  auto [dir, inEffect] = effectiveTransferDir(config().Defaults.TransferDir, opts_.Base.BackupDir);
  auto resolved = resolveTransferPath(inEffect ? dir : std::string(), body.Path, true);
  if (!resolved) {
    if (statusForPathError(resolved.error()) == 403) {
      return api::core::RefuseRequest(w, r, resolved.error().message());
    }
    return WriteJSONError(w, statusForPathError(resolved.error()), resolved.error().message());
  }
  std::string source = baseName(*resolved);
  startImport(w, r, s, *resolved, false, "import " + source, *o, source);
}

void Server::importFromUpload(http::ResponseWriter& w, http::Request& r) {
  const auto& q = r.Query();
  auto s = sessionByID(w, r, q.Get("session"));
  if (!s) return;
  transferOptionsDTO dto;
  std::string object(TrimSpace(q.Get("object")));
  if (!object.empty()) dto.Objects = {object};
  dto.Structure = flagParam(r, "structure");
  dto.Data = flagParam(r, "data");
  dto.ForeignKeys = flagParam(r, "foreignKeys");
  dto.ContinueOnError = flagParam(r, "continueOnError");
  dto.SchemaObjects = flagParam(r, "schemaObjects");
  dto.Format = q.Get("format");
  dto.OnExisting = q.Get("onExisting");
  auto o = importOptions(w, dto);
  if (!o) return;
  // A read-only session is refused before a byte of the body is read: nothing is spooled.
  if (s->ReadOnly()) {
    // The body stays unread, so the connection must not be kept for another request: the remaining
    // bytes would be taken for one.
    r.close_after = true;
    AuditEntry e = importEntry("uploaded dump", *o);
    e.Outcome = "refused";
    e.Error = std::string(kReadOnlyRefusal);
    record(s.get(), std::move(e));
    return api::core::RefuseRequest(w, r, kReadOnlyRefusal);
  }
  auto spool = spoolUpload(r);
  if (!spool) {
    r.close_after = true;
    return WriteJSONError(w, 400, spool.error().message());
  }
  std::string label = "import an uploaded dump";
  if (o->Format == "csv" && o->Objects.size() == 1) label = "import a CSV into " + o->Objects[0];
  startImport(w, r, s, *spool, true, label, *o, "uploaded dump");
}

// The common end of both routes. With spooled true the file at path has to be removed: the
// read-only refusal, a failed open, the end of the import and a job that does not start each
// unlink it.
void Server::startImport(http::ResponseWriter& w, http::Request& r, std::shared_ptr<Session> s,
                         std::string path, bool spooled, std::string label, transfer::Options o,
                         std::string source) {
  AuditEntry entry = importEntry(source, o);
  // The upload route has checked this already, but the spooling took time; the file route has not
  // checked it at all.
  if (s->ReadOnly()) {
    if (spooled) ::unlink(path.c_str());
    entry.Outcome = "refused";
    entry.Error = std::string(kReadOnlyRefusal);
    record(s.get(), std::move(entry));
    return api::core::RefuseRequest(w, r, kReadOnlyRefusal);
  }
  auto [dir, inEffect] = effectiveTransferDir(config().Defaults.TransferDir, opts_.Base.BackupDir);
  std::string root = inEffect ? dir : std::string();
  // The job can outlive this request, so what it needs is captured by value; the shared pointer s
  // keeps the session object alive meanwhile.
  transfer::Operation op = [s, path, spooled, root, o](const Context& ctx,
                                                       transfer::Reporter& rep) {
    transfer::OperationResult res;
    // The spool file lives in the temporary folder and is opened by its path; a file of the
    // transfer folder is checked against root again, since it may have changed after the request.
    Result<int> fd = spooled ? Result<int>(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
                             : openTransferFileForRead(root, path);
    // The direct open reports failure as -1 inside a successful Result. Turning that into an error
    // lets the one test below cover both kinds of open.
    if (fd && *fd < 0) fd = Fail(Error::FromErrno("open", errno));
    if (!fd) {
      if (spooled) ::unlink(path.c_str());
      res.error = Errorf("cannot read the dump: %w", fd.error());
      return res;
    }
    transfer::FdReader in(*fd);
    SessionEnd target(s);
    auto out = transfer::Import(ctx, target, in, &rep, o);
    ::close(*fd);
    if (spooled) ::unlink(path.c_str());
    res.result = std::move(out.result);
    res.error = std::move(out.error);
    return res;
  };
  std::string owner = opts_.Owner ? opts_.Owner(r) : std::string();
  auto job = startRecordedJob(r, s, "import", std::move(label), owner, std::move(op), entry);
  if (!job) {
    // The operation will not run, so its own unlink will not happen either.
    if (spooled) ::unlink(path.c_str());
    return WriteJSONError(w, statusForJobError(job.error()), job.error().message());
  }
  WriteJSON(w, 202, jobResponse((*job)->Info()));
}

}  // namespace vl::dbclient::webui
