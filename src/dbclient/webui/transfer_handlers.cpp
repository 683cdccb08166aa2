// The transfer routes of the database client: capabilities, the dry-run plan, copies started as
// background jobs, the job list and cancelling.
#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <set>

#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/config/config.h"
#include "dbclient/transfer/copy.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/session_transfer.h"
#include "dbclient/webui/transfer_dto.h"
#include "dbclient/webui/transfer_paths.h"
#include "httpx/httpx.h"

namespace vl::dbclient::webui {
namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;

// Body shared by copy and plan. Source and Target are session IDs; TargetSchema travels outside
// Options and is merged into them by copyEnds().
struct copyRequest {
  std::string Source, Target, TargetSchema;
  transferOptionsDTO Options;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("source", &copyRequest::Source), Field("target", &copyRequest::Target),
        Field("targetSchema", &copyRequest::TargetSchema), Field("options", &copyRequest::Options));
  }
};

struct cancelRequest {
  std::string Job;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("job", &cancelRequest::Job));
  }
};

void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// Result of copyEnds(): when it is returned, both sessions are non-null and the options are
// normalised.
struct ends {
  std::shared_ptr<Session> source, target;
  transfer::Options options;
};

}  // namespace

void Server::transferRoutes() {
  const std::string p = std::string("/api/dbclient/transfer/");
  // Turns a member function into a handler that accepts one method. The handler keeps method as a
  // view for as long as the route exists, so pass a string literal, not a temporary string.
  auto bind = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&),
                     std::string_view method) {
    return [this, fn, method](http::ResponseWriter& w, http::Request& r) {
      // Set before the method check, so that a refusal carries the header as well.
      noStore(w);
      if (!api::core::AllowMethods(w, r, {method})) return;
      (this->*fn)(w, r);
    };
  };
  mux_.Handle(p + "capabilities", bind(&Server::transferCapabilities, "GET"));
  mux_.Handle(p + "copy", bind(&Server::transferCopy, "POST"));
  mux_.Handle(p + "plan", bind(&Server::transferPlan, "POST"));
  mux_.Handle(p + "jobs", bind(&Server::transferJobs, "GET"));
  mux_.Handle(p + "cancel", bind(&Server::transferCancel, "POST"));
  // These list, write and read the files of the transfer folder, on this machine.
  auto here = [](http::Handler h) {
    return api::core::OnThisMachine(api::core::kPanelHostOnly, std::move(h));
  };
  mux_.Handle(p + "files", here(bind(&Server::transferFiles, "GET")));
  mux_.Handle(p + "export", here(bind(&Server::transferExport, "POST")));
  mux_.Handle(p + "download", here(bind(&Server::transferDownload, "GET")));
  mux_.Handle(p + "import", here(bind(&Server::transferImport, "POST")));
}

void Server::transferCapabilities(http::ResponseWriter& w, http::Request& r) {
  auto s = sessionByID(w, r, r.Query().Get("session"));
  if (!s) return;
  // A session that can't report its capabilities fails the whole request; no partial answer is
  // sent.
  auto caps = SessionEnd(s).Capabilities();
  if (!caps) return writeCallError(w, caps.error(), r.ctx);
  // jsonl is offered for every engine, but sql only for a driver with known quoting rules, since
  // SQL text can't be written without them.
  json::Array formats;
  if (adapter::QuoteForEngine(s->Driver) != nullptr) formats.push_back(json::String("sql"));
  formats.push_back(json::String("jsonl"));
  auto [dir, inEffect] = effectiveTransferDir(config().Defaults.TransferDir, opts_.Base.BackupDir);
  json::Object o;
  o["capabilities"] = json::ToValue(*caps);
  // The folder counts as configured only if it is both in effect and non-empty, and its path is
  // sent under the same condition.
  o["transferDirConfigured"] = inEffect && !dir.empty();
  if (inEffect && !dir.empty()) o["transferDir"] = dir;
  // A workspace's server keeps its settings in the workspace, not in this process's file.
  if (!opts_.Base.Isolated) {
    if (std::string path = config::DefaultConfigPath(); !path.empty()) o["configPath"] = path;
  }
  o["formats"] = std::move(formats);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

namespace {

struct transferDirBody {
  std::string Dir;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("dir", &transferDirBody::Dir));
  }
};

}  // namespace

// Isn't wrapped by the bind helper of transferRoutes(), so it checks the method itself.
void Server::transferDirSetting(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  transferDirBody body;
  if (!decodeJSON(w, r, body)) return;
  std::string dir(TrimSpace(body.Dir));
  // An empty folder turns the transfer folder off; any other must exist, and is kept resolved
  // so that it does not depend on the working folder of a later start.
  if (!dir.empty()) {
    auto resolved = resolveDir(dir);
    if (!resolved) return WriteJSONError(w, 400, resolved.error().message());
    // With a backup folder set, the transfer folder must lie within it. Both paths are resolved
    // first so that like is compared with like: with /srv/backup as the root, /srv/backup/out
    // passes and /srv/other gets 403. A backup folder that can't be resolved refuses the change
    // too.
    if (!opts_.Base.BackupDir.empty()) {
      auto root = resolveDir(opts_.Base.BackupDir);
      if (!root || !within(*root, *resolved)) {
        return WriteJSONError(w, 403,
                              "only a folder inside the backup folder can be the transfer folder");
      }
    }
    dir = std::move(*resolved);
  }
  {
    // The lock covers reading, changing and saving the settings. Without it, two savers could
    // start from the same copy and the later one would undo the earlier one's change.
    std::lock_guard saving(save_mu_);
    config::Config next = config();
    next.Defaults.TransferDir = dir;
    if (auto saved = persist(next); !saved) {
      return WriteJSONError(w, 500, "saving the settings: " + saved.error().message());
    }
  }
  // Reached only once the settings are saved, so a failed save leaves no audit line claiming a
  // change. The setting belongs to no session, hence the null.
  AuditEntry e;
  e.Action = "settings.transferdir";
  e.Target = dir;
  record(nullptr, std::move(e));
  json::Object o;
  o["transferDir"] = dir;
  o["transferDirConfigured"] = !dir.empty();
  WriteJSON(w, 200, json::Value(std::move(o)));
}

namespace {

// Decodes a copy or plan request and looks up its two sessions; answers and gives nullopt on
// any failure.
template <class Lookup>
std::optional<ends> copyEnds(http::ResponseWriter& w, http::Request& r, Lookup lookup) {
  // lookup must answer the request itself when it returns null, because nothing further is sent
  // here.
  copyRequest body;
  if (!decodeJSON(w, r, body)) return std::nullopt;
  std::string src(TrimSpace(body.Source)), dst(TrimSpace(body.Target));
  if (src.empty() || dst.empty()) {
    WriteJSONError(w, 400, "both a source and a target session are required");
    return std::nullopt;
  }
  // Compared after trimming, so "a" and " a " are caught as the same session. Only the IDs are
  // compared: two sessions open on one database pass.
  if (src == dst) {
    WriteJSONError(w, 400,
                   "the source and target are the same connection; pick a different target");
    return std::nullopt;
  }
  ends e;
  e.source = lookup(src);
  if (!e.source) return std::nullopt;
  e.target = lookup(dst);
  if (!e.target) return std::nullopt;
  transfer::Options o = body.Options.toOptions();
  // Merged in before Normalise(), so the schema is handled together with the other options.
  o.TargetSchema = body.TargetSchema;
  auto n = o.Normalise();
  if (!n) {
    WriteJSONError(w, 400, n.error().message());
    return std::nullopt;
  }
  e.options = std::move(*n);
  return e;
}

}  // namespace

// Validates within the request and copies within a job, so the client gets 202 and a job to follow
// rather than waiting for the data.
void Server::transferCopy(http::ResponseWriter& w, http::Request& r) {
  auto e = copyEnds(w, r, [&](const std::string& id) { return sessionByID(w, r, id); });
  if (!e) return;
  std::string label = Sprintf("copy %s to %s", describeSelection(e->options), e->target->Label);
  std::string owner = opts_.Owner ? opts_.Owner(r) : std::string();
  // The job outlives e, so the sessions and options are copied out for the lambda to hold by
  // value; the shared pointers keep both session objects alive while it runs.
  auto source = e->source;
  auto target = e->target;
  transfer::Options options = e->options;
  transfer::Operation op = [source, target, options](const Context& ctx, transfer::Reporter& rep) {
    SessionEnd src(source), dst(target);
    auto out = transfer::Copy(ctx, src, dst, &rep, options);
    return transfer::OperationResult{std::move(out.result), std::move(out.error)};
  };
  // Both audit lines are recorded on the source session, so the target is spelled out in the
  // detail.
  AuditEntry entry;
  entry.Action = "copy";
  entry.Target = describeSelection(options);
  entry.Detail = Sprintf("to %s session %s (%s), on existing: %s, %s", target->Driver, target->ID,
                         target->CurrentDatabase(), options.OnExisting, scopeWords(options));
  auto job = startRecordedJob(r, source, "copy", std::move(label), std::move(owner), std::move(op),
                              std::move(entry));
  if (!job) return WriteJSONError(w, statusForJobError(job.error()), job.error().message());
  WriteJSON(w, 202, jobResponse((*job)->Info()));
}

namespace {

// A job that ran to its end with a failed object failed, as far as the audit log goes.
void settleOutcome(const transfer::JobInfo& info, AuditEntry& e) {
  e.Error = info.Error;
  if (info.State == "done") {
    bool failed = info.Result && info.Result->Failed();
    e.Outcome = failed ? "failed" : "ok";
    if (failed && e.Error.empty()) e.Error = "completed, but some objects failed";
  } else {
    e.Outcome = info.State == "cancelled" ? "cancelled" : "failed";
  }
}

}  // namespace

// Starts a job and writes two audit lines for it from the one entry: "started" here, and the
// outcome from the completion callback. The callback uses this server, which must therefore
// outlive the job. A job that can't be started leaves no line at all.
Result<std::shared_ptr<transfer::Job>> Server::startRecordedJob(
    const http::Request& r, std::shared_ptr<Session> s, transfer::JobKind kind, std::string label,
    std::string owner, transfer::Operation op, AuditEntry entry) {
  auto start = std::chrono::steady_clock::now();
  // The job outlives the request: it dials (an HTTP engine's every call) with its starter's reach.
  op = [op = std::move(op), reach = r.ctx.ReachesThisMachine()](const Context& ctx,
                                                                transfer::Reporter& rep) {
    return op(Context::WithReach(ctx, reach), rep);
  };
  // The outcome line waits for the "started" line, however quickly the job ends.
  auto started = std::make_shared<std::latch>(1);
  auto job = transfers_->Start(std::move(kind), std::move(label), std::move(owner), std::move(op),
                               [this, s, entry, start, started](const transfer::JobInfo& info) {
                                 started->wait();
                                 // The captured entry is const inside the callback, so a copy is
                                 // filled in.
                                 AuditEntry done = entry;
                                 done.JobID = info.ID;
                                 // Measured from before Start(), so any wait before the job begins
                                 // running is included.
                                 done.DurationMs =
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
                                 // A job may end without a result; the row count then stays at its
                                 // default.
                                 if (info.Result) done.Rows = info.Result->Rows;
                                 settleOutcome(info, done);
                                 record(s.get(), std::move(done));
                               });
  if (!job) {
    // Opened on this path too, so that nothing holding the callback could wait forever.
    started->count_down();
    return job;
  }
  AuditEntry first = entry;
  first.JobID = (*job)->ID;
  first.Outcome = "started";
  // Must come before the latch is opened: the other way round, a quick job could log its outcome
  // ahead of its start.
  record(s.get(), std::move(first));
  started->count_down();
  return job;
}

// Takes the same body and checks as a copy, but works out the plan within the request under a time
// limit, without a job or an audit entry here.
void Server::transferPlan(http::ResponseWriter& w, http::Request& r) {
  auto e = copyEnds(w, r, [&](const std::string& id) { return sessionByID(w, r, id); });
  if (!e) return;
  auto [ctx, cancel] = withTimeout(r);
  SessionEnd src(e->source), dst(e->target);
  auto plan = transfer::Plan(ctx, src, dst, e->options);
  cancel();
  // Passes the timed context rather than r.ctx, since that is the one the call ran under.
  if (!plan) return writeCallError(w, plan.error(), ctx);
  WriteJSON(w, 200, json::ToValue(*plan));
}

// With a job parameter, answers with that one job or with an error if the store can't return it;
// without one, or with a blank one, lists the store's jobs.
void Server::transferJobs(http::ResponseWriter& w, http::Request& r) {
  std::string id(TrimSpace(r.Query().Get("job")));
  if (!id.empty()) {
    auto j = transfers_->Get(id);
    if (!j) return WriteJSONError(w, statusForJobError(j.error()), j.error().message());
    return WriteJSON(w, 200, jobResponse((*j)->Info()));
  }
  json::Array a;
  for (const auto& j : transfers_->List()) a.push_back(transfer::JsonEncode(j));
  json::Object o;
  o["jobs"] = std::move(a);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::transferCancel(http::ResponseWriter& w, http::Request& r) {
  cancelRequest body;
  if (!decodeJSON(w, r, body)) return;
  std::string id(TrimSpace(body.Job));
  auto j = transfers_->Get(id);
  // The job is looked up before the caller is checked, because the check needs the job's recorded
  // owner.
  if (!j) return WriteJSONError(w, statusForJobError(j.error()), j.error().message());
  // A transfer is stopped only by whoever started it, or by an administrator.
  std::string caller = opts_.Owner ? opts_.Owner(r) : std::string();
  bool admin = opts_.Admin && opts_.Admin(r);
  // With no Owner hook, jobs are started under an empty name and the caller's name is empty as
  // well, so the two match and the cancel goes ahead.
  if ((*j)->Owner != caller && !admin) {
    return api::core::RefuseRequest(
        w, r, "only the user who started this transfer, or an admin, can cancel it");
  }
  // Cancelling can itself fail, and then no cancel line is logged. On success this request gets
  // its own line, apart from the outcome line that startRecordedJob writes when the job ends.
  if (auto c = (*j)->Cancel(); !c) {
    return WriteJSONError(w, statusForJobError(c.error()), c.error().message());
  }
  AuditEntry e;
  e.Action = "cancel_transfer";
  e.JobID = id;
  record(nullptr, std::move(e));
  json::Object o;
  o["ok"] = true;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

// Lists the transfer folder itself without descending into subfolders, newest file first.
void Server::transferFiles(http::ResponseWriter& w, http::Request&) {
  auto [dir, inEffect] = effectiveTransferDir(config().Defaults.TransferDir, opts_.Base.BackupDir);
  struct entry {
    std::string name, modified;
    int64_t size;
  };
  std::vector<entry> files;
  // With no transfer folder in effect the answer is an empty list, not an error.
  if (inEffect && !dir.empty()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return WriteJSONError(w, 500, Sprintf("could not read %s: %v", dir, ec.message()));
    for (const auto& e : it) {
      std::error_code fe;
      // If the type can't be read this yields false, and the entry goes on to the stat below,
      // which skips it if that fails too.
      if (e.is_directory(fe)) continue;
      std::string name = e.path().filename().string();
      size_t dot = name.rfind('.');
      // The extension runs from the last dot and is lowercased: "Dump.SQL" gives ".sql" and is
      // kept, while "notes" gives an empty one and is dropped. A .zip archive isn't in the set, so
      // it isn't listed.
      std::string ext = dot == std::string::npos ? "" : ToLower(name.substr(dot));
      static const std::set<std::string> kept = {".sql", ".jsonl", ".json", ".txt", ".csv", ".tsv"};
      if (!kept.contains(ext)) continue;
      struct stat st {};
      // Follows links, so size and time are those of the file pointed to. A file that vanished
      // since the folder was read is left out rather than failing the list.
      if (::stat(e.path().c_str(), &st) != 0) continue;
      files.push_back({name, FormatRFC3339NanoUTC(Time(std::chrono::seconds(st.st_mtime))),
                       static_cast<int64_t>(st.st_size)});
    }
  }
  // Comparing the times as text gives the right order because they are all UTC, in whole seconds
  // and in one layout, with the year first: "2026-01-02T…" sorts ahead of "2025-12-31T…".
  std::sort(files.begin(), files.end(),
            [](const entry& a, const entry& b) { return a.modified > b.modified; });
  json::Array a;
  for (const auto& f : files) {
    json::Object o;
    o["name"] = f.name;
    o["size"] = f.size;
    o["modified"] = f.modified;
    a.push_back(std::move(o));
  }
  json::Object o;
  o["files"] = std::move(a);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

}  // namespace vl::dbclient::webui
