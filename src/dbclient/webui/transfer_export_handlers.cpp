// Exports of one session: a dump or a zip archive of every database, streamed as a download
// (POST, or a plain GET link the browser's download manager can follow) or written by a job
// into the transfer folder, never over an existing file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "api/core/gate/security_roles.h"
#include "dbclient/transfer/archive.h"
#include "dbclient/transfer/dump.h"
#include "dbclient/webui/session_transfer.h"
#include "dbclient/webui/transfer_dto.h"
#include "dbclient/webui/transfer_paths.h"

namespace vl::dbclient::webui {
namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;

// normalised() sends this text with a 400, so the POST and the GET export routes refuse csv in the
// same words.
constexpr std::string_view kCSVExport = "CSV is an import format only; export as SQL or JSONL";

// Body of the POST export. Path is read only when Destination is "file" and Name only for a
// download, while Archive chooses a zip of all databases over a single dump in either case.
struct exportRequest {
  std::string Session;
  transferOptionsDTO Options;
  std::string Destination, Path, Name;
  bool Archive = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using E = exportRequest;
    return std::make_tuple(Field("session", &E::Session), Field("options", &E::Options),
                           Field("destination", &E::Destination), Field("path", &E::Path),
                           Field("name", &E::Name), Field("archive", &E::Archive));
  }
};

// Every write reaches the client at once.
class flushingWriter : public transfer::ByteWriter {
 public:
  // Keeps only a reference, so the response writer must outlive this object.
  explicit flushingWriter(http::ResponseWriter& w) : w_(w) {}
  // A failed flush is returned as a failed write even though w_ took the bytes, so the exporter
  // learns at this chunk that the client can't be reached.
  Result<size_t> Write(std::string_view data) override {
    auto n = w_.Write(data);
    if (!n) return n;
    if (auto f = w_.Flush(); !f) return Fail(f.error());
    return n;
  }

 private:
  http::ResponseWriter& w_;
};

// Local time as 20260102-150405.
std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills this call's own tm; localtime would use a buffer shared with other request
  // threads.
  localtime_r(&now, &tm);
  // The stamp takes 15 characters and a terminator, so 32 bytes leave room to spare.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Wording for job labels and audit lines. Structure matters only when Data is set: Data without
// Structure gives "data only", and no Data gives "schema only" whatever Structure holds.
std::string archiveWords(const transfer::Options& o) {
  if (!o.Data) return "all databases, schema only";
  if (o.Structure) return "all databases, schema and data";
  return "all databases, data only";
}

// Commits the response: status 200 goes out before the first row is read, so every check that may
// answer with an error status must come before this call. The file name is put between the quotes
// unescaped, so pass one that has been through safeDumpFilename.
void downloadHeaders(http::ResponseWriter& w, std::string_view type, std::string_view file) {
  auto& h = w.Header();
  h.Set("Content-Type", std::string(type));
  h.Set("Content-Disposition", "attachment; filename=\"" + std::string(file) + "\"");
  // Keeps database contents out of browser and proxy caches.
  h.Set("Cache-Control", "no-store");
  // Stops the browser from guessing another content type from the exported data.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Flush();
}

// Options from a normalised request, or nullopt after answering 400.
std::optional<transfer::Options> normalised(http::ResponseWriter& w,
                                            const transferOptionsDTO& dto) {
  auto n = dto.toOptions().Normalise();
  if (!n) {
    WriteJSONError(w, 400, n.error().message());
    return std::nullopt;
  }
  // Tested on the normalised options rather than on the raw dto, so the comparison sees the format
  // the export would really use.
  if (n->Format == "csv") {
    WriteJSONError(w, 400, std::string(kCSVExport));
    return std::nullopt;
  }
  return *n;
}

}  // namespace

// Handles the POST route. The helpers for the body, the session and the options answer the request
// themselves on failure, which is why their failures end in a bare return.
void Server::transferExport(http::ResponseWriter& w, http::Request& r) {
  exportRequest body;
  if (!decodeJSON(w, r, body)) return;
  auto s = sessionByID(w, r, body.Session);
  if (!s) return;
  auto o = normalised(w, body.Options);
  if (!o) return;
  std::string dest(TrimSpace(body.Destination));
  // A missing destination means a download; the value was trimmed first, so " file " still counts
  // as "file".
  if (dest.empty() || dest == "download") {
    if (body.Archive) return exportArchiveAsDownload(w, r, s, body.Name, *o);
    return exportAsDownload(w, r, s, body.Name, *o);
  }
  if (dest == "file") return exportToFile(w, r, s, body.Path, *o, body.Archive);
  WriteJSONError(
      w, 400, Sprintf("unknown destination %q (want \"download\" or \"file\")", body.Destination));
}

// Builds from query parameters the same options that the POST route reads from its body, then
// joins the same download paths. It can't write into the transfer folder.
void Server::transferDownload(http::ResponseWriter& w, http::Request& r) {
  const auto& q = r.Query();
  auto s = sessionByID(w, r, q.Get("session"));
  if (!s) return;
  transferOptionsDTO dto;
  dto.Structure = flagParam(r, "structure");
  dto.Data = flagParam(r, "data");
  dto.ContinueOnError = flagParam(r, "continueOnError");
  dto.ForeignKeys = flagParam(r, "foreignKeys");
  dto.SchemaObjects = flagParam(r, "schemaObjects");
  dto.Format = q.Get("format");
  bool archive = q.Get("archive") == "1";
  // An archive covers every database, so a selection of objects is ignored for it. Otherwise the
  // parameter may repeat: object=a&object=b selects two, and blank values are dropped.
  if (const auto* objs = q.All("object"); objs != nullptr && !archive) {
    for (const auto& v : *objs) {
      if (!TrimSpace(v).empty()) dto.Objects.push_back(v);
    }
  }
  auto o = normalised(w, dto);
  if (!o) return;
  if (archive) return exportArchiveAsDownload(w, r, s, q.Get("name"), *o);
  exportAsDownload(w, r, s, q.Get("name"), *o);
}

void Server::exportAsDownload(http::ResponseWriter& w, http::Request& r, std::shared_ptr<Session> s,
                              std::string_view name, const transfer::Options& o) {
  // The file name falls back from the given name to the current database and then to the driver.
  // With no name and a current database "shop", safeDumpFilename gets "shop-20260102-150405" and
  // the extension.
  std::string base(TrimSpace(name));
  if (base.empty()) base = s->CurrentDatabase();
  if (TrimSpace(base).empty()) base = s->Driver;
  bool jsonl = o.Format == "jsonl";
  std::string file = safeDumpFilename(base + "-" + timeStamp(), jsonl ? ".jsonl" : ".sql");
  downloadHeaders(
      w, jsonl ? "application/x-ndjson; charset=utf-8" : "application/sql; charset=utf-8", file);
  auto start = std::chrono::steady_clock::now();
  SessionEnd src(s);
  flushingWriter out(w);
  // Runs under the request's own context and with no reporter, since a download has no job whose
  // progress could be shown.
  auto ex = transfer::Export(r.ctx, src, out, nullptr, o);
  if (ex.error) {
    // The error goes on a comment line: a line break in it must not end the comment.
    std::string trailer =
        Sprintf("\n-- EXPORT FAILED after %d row(s): %s\n-- THIS DUMP IS INCOMPLETE.\n",
                ex.result.Rows, transfer::commentText(ex.error->message()));
    (void)w.Write(trailer);
    (void)w.Flush();
    // The status went out as 200: only a broken-off body tells the client it is not whole.
    w.Abort();
  }
  // Recorded for failed exports too, with the rows counted up to the failure.
  AuditEntry e;
  e.Action = "export";
  e.Target = file;
  e.Detail = Sprintf("download, %s, %s", o.Format, describeSelection(o));
  e.Rows = ex.result.Rows;
  recordOutcome(s.get(), start, ex.error ? &*ex.error : nullptr, std::move(e));
  // A download isn't a job, so the job store won't hand back its memory when it ends; this asks
  // for it directly.
  transfers_->ReclaimMemory();
}

void Server::exportArchiveAsDownload(http::ResponseWriter& w, http::Request& r,
                                     std::shared_ptr<Session> s, std::string_view name,
                                     const transfer::Options& o) {
  std::string base(TrimSpace(name));
  if (base.empty()) base = s->Driver + "-schemas";
  std::string file = safeDumpFilename(base + "-" + timeStamp(), ".zip");
  downloadHeaders(w, "application/zip", file);
  auto start = std::chrono::steady_clock::now();
  SessionArchive src(s);
  flushingWriter out(w);
  auto ar = transfer::ExportArchive(r.ctx, src, out, nullptr, o);
  // Unlike a text dump, a zip can't carry a readable trailer, so breaking off the body is the only
  // sign of failure.
  if (ar.error) w.Abort();
  AuditEntry e;
  e.Action = "export";
  e.Target = file;
  e.Detail = "download, zip, " + archiveWords(o);
  // Appends to the detail set just above, giving for example "download, zip, all databases, schema
  // only, 3 database(s), 7 entries".
  e.Detail = Sprintf("%s, %d database(s), %d entries", e.Detail, ar.result.Databases.size(),
                     ar.result.Entries);
  e.Rows = ar.result.Result.Rows;
  recordOutcome(s.get(), start, ar.error ? &*ar.error : nullptr, std::move(e));
  transfers_->ReclaimMemory();
}

// Checks the path while the request is open, so a bad one gets a direct error status, then leaves
// the writing to a job and answers 202.
void Server::exportToFile(http::ResponseWriter& w, http::Request& r, std::shared_ptr<Session> s,
                          std::string_view path, const transfer::Options& o, bool archive) {
  auto [dir, inEffect] = effectiveTransferDir(config().Defaults.TransferDir, opts_.Base.BackupDir);
  std::string root = inEffect ? dir : std::string();
  auto resolved = resolveTransferPath(root, path, false);
  if (!resolved) {
    if (statusForPathError(resolved.error()) == 403) {
      return api::core::RefuseRequest(w, r, resolved.error().message());
    }
    return WriteJSONError(w, statusForPathError(resolved.error()), resolved.error().message());
  }
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link counts as taken even if it points nowhere. Only
  // ENOENT lets the export go on; any other error, such as a folder that can't be searched, leaves
  // the question open and is refused.
  if (::lstat(resolved->c_str(), &st) == 0) {
    return WriteJSONError(
        w, 409,
        Sprintf("%s already exists; choose another name rather than overwriting %s",
                std::string(path), archive ? "an archive" : "a dump"));
  } else if (errno != ENOENT) {
    return WriteJSONError(w, 400,
                          Sprintf("cannot use that path: %v", Error::FromErrno("stat", errno)));
  }
  std::string file = baseName(*resolved);
  std::string label = archive ? Sprintf("archive %s to %s", archiveWords(o), file)
                              : Sprintf("export %s to %s", describeSelection(o), file);
  // path is only a view and the job runs on after this handler returns, so the job needs a string
  // of its own.
  std::string requested(path);
  std::string target = *resolved;
  // Everything is captured by value for the same reason; the shared pointer also keeps the session
  // object alive until the job is finished.
  transfer::Operation op = [s, o, archive, root, target, requested](const Context& ctx,
                                                                    transfer::Reporter& rep) {
    transfer::OperationResult res;
    // The data goes into a staged file, which takes the target name only at publish(), so a
    // half-written export never appears under that name.
    auto file = stagedTransferFile::create(root, target);
    if (!file) {
      res.error = Errorf("cannot create %s: %w", requested, file.error());
      return res;
    }
    transfer::FdWriter out(file->fd());
    // Export errors are held here rather than returned at once, so that both branches share the
    // closing and discarding below.
    std::optional<Error> err;
    if (archive) {
      SessionArchive src(s);
      auto ar = transfer::ExportArchive(ctx, src, out, &rep, o);
      res.result = ar.result.Result;
      err = ar.error;
    } else {
      SessionEnd src(s);
      auto ex = transfer::Export(ctx, src, out, &rep, o);
      res.result = ex.result;
      err = ex.error;
    }
    // Closed before the outcome is judged, because a write error may only show up at close. An
    // export error takes precedence over a close error, and either one discards the staged file.
    auto closed = file->close();
    if (err) {
      file->discard();
      res.error = *err;
    } else if (!closed) {
      file->discard();
      res.error = Errorf(archive ? "the archive could not be flushed to disk: %w"
                                 : "the dump could not be flushed to disk: %w",
                         closed.error());
    } else if (auto placed = file->publish(); !placed) {
      // Another writer took the name while the export ran: nothing is overwritten.
      res.error = Errorf("cannot create %s: %w", requested, placed.error());
    }
    // The store hands freed memory back once no job is left running.
    return res;
  };
  // Holds only what is known before the start; startRecordedJob adds the job ID, the outcome, the
  // duration and the rows.
  AuditEntry e;
  e.Action = "export";
  e.Target = file;
  e.Detail = archive ? "to file, zip, " + archiveWords(o)
                     : Sprintf("to file, %s, %s", o.Format, describeSelection(o));
  std::string owner = opts_.Owner ? opts_.Owner(r) : std::string();
  auto job = startRecordedJob(r, s, "export", label, owner, std::move(op), std::move(e));
  if (!job) return WriteJSONError(w, statusForJobError(job.error()), job.error().message());
  // 202 because the export has only been accepted; the client follows it through the jobs route.
  WriteJSON(w, 202, jobResponse((*job)->Info()));
}

}  // namespace vl::dbclient::webui
