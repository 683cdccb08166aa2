// The schedule routes of the database client: list, create, read, change and delete backup
// schedules, run one now as a background job, switch one on or off, and preview the next
// firing times of a cron text. Every one of them needs write access (the service's gate).
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "base/format.h"
#include "base/strings.h"
#include "dbclient/webui/schedule_backup.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/transfer_dto.h"
#include "dbclient/webui/transfer_paths.h"

namespace vl::dbclient::webui {
namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;

// Both the route table and the id parsing in handleSchedule use this text, so a changed path stays
// in step in both places.
constexpr std::string_view kSchedulesPath = "/api/dbclient/schedules";
// Applies on create only, where a missing keep and a keep of 0 both become 7; an update stores 0
// as it was sent.
constexpr int kDefaultKeep = 7;
// A preview count of 0 or less gives 5 times and a count of 50 is cut to 20.
constexpr int kDefaultPreview = 5;
constexpr int kMaxPreview = 20;

// What the page may set of a schedule; its id and run fields are the store's.
struct scheduleBody {
  // A field left out of the JSON keeps the initial value given here. A PUT is therefore a full
  // replacement and not a patch: leaving out "data" stores false.
  std::string Name, Cron;
  bool Enabled = false;
  std::string Connection, Database;
  std::vector<std::string> Objects;
  bool Structure = false, Data = false;
  std::string Format, Directory;
  int Keep = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using B = scheduleBody;
    return std::make_tuple(
        Field("name", &B::Name), Field("cron", &B::Cron), Field("enabled", &B::Enabled),
        Field("connection", &B::Connection), Field("database", &B::Database),
        Field("objects", &B::Objects), Field("structure", &B::Structure), Field("data", &B::Data),
        Field("format", &B::Format), Field("directory", &B::Directory), Field("keep", &B::Keep));
  }
  // Copies only what the page may set, so the id and run fields keep the defaults of a new Backup.
  // A field added to this struct must be added both here and in JsonFields, or it is dropped
  // without an error.
  schedule::Backup backup() const {
    schedule::Backup b;
    b.Name = Name;
    b.Cron = Cron;
    b.Enabled = Enabled;
    b.Connection = Connection;
    b.Database = Database;
    b.Objects = Objects;
    b.Structure = Structure;
    b.Data = Data;
    b.Format = Format;
    b.Directory = Directory;
    b.Keep = Keep;
    return b;
  }
};

struct runBody {
  std::string Schedule;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("schedule", &runBody::Schedule));
  }
};
struct enableBody {
  std::string Schedule;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("schedule", &enableBody::Schedule),
                           json::Field("enabled", &enableBody::Enabled));
  }
};
struct previewBody {
  std::string Cron;
  int Count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("cron", &previewBody::Cron),
                           json::Field("count", &previewBody::Count));
  }
};

// Turns an error of the store into a reply. A 403 goes out through RefuseRequest, like the gate's
// own refusals, and every other status is a plain JSON error.
void writeScheduleError(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  const int status = statusForScheduleError(err);
  if (status == 403) return api::core::RefuseRequest(w, r, err.message());
  WriteJSONError(w, status, err.message());
}

}  // namespace

void Server::scheduleRoutes() {
  // Backups run on their schedules on this machine and write their dumps to its disk.
  auto bind = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&)) {
    // Each route is wrapped in the same machine rule, so a route added below through bind gets it
    // as well. The inner handler keeps a plain pointer to this server.
    return api::core::OnThisMachine(
        api::core::kPanelHostOnly,
        [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); });
  };
  const std::string p(kSchedulesPath);
  mux_.Handle(p, bind(&Server::handleSchedules));
  // Takes the paths below the prefix that have no route of their own. The three fixed words
  // registered after it win over it, so "run", "enable" and "preview" can't be reached as schedule
  // ids.
  mux_.Handle(p + "/", bind(&Server::handleSchedule));
  mux_.Handle(p + "/run", bind(&Server::handleScheduleRun));
  mux_.Handle(p + "/enable", bind(&Server::handleScheduleEnable));
  mux_.Handle(p + "/preview", bind(&Server::handleSchedulePreview));
}

// The stored record plus values worked out for this reply: the next firing time, whether a run is
// going on, and the last run as a time that is left out if there was none.
json::Value Server::scheduleDTO(const schedule::Backup& b) const {
  json::Value v = json::ToValue(b);
  json::Object& o = v.as_object();
  // Left out when there is no next firing, as for a schedule that is switched off.
  if (auto next = b.NextRun(now())) o["nextRun"] = FormatRFC3339(*next);
  o["running"] = runner_->Running(b.ID);
  if (!IsZero(b.LastRun)) o["lastRunAt"] = FormatRFC3339(b.LastRun);
  return v;
}

void Server::handleSchedules(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET", "POST"})) return;
  if (r.method == "GET") return listSchedules(w, r);
  createSchedule(w, r);
}

void Server::listSchedules(http::ResponseWriter& w, http::Request&) {
  json::Array list;
  for (const auto& b : schedules_->List()) list.push_back(scheduleDTO(b));
  auto [dir, inEffect] = effectiveTransferDir(config().Defaults.TransferDir, opts_.Base.BackupDir);
  json::Object o;
  o["schedules"] = std::move(list);
  o["transferDirConfigured"] = inEffect && !dir.empty();
  if (std::string err = schedules_->SaveError(); !err.empty()) o["saveError"] = err;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::createSchedule(http::ResponseWriter& w, http::Request& r) {
  scheduleBody body;
  if (!decodeJSON(w, r, body)) return;
  // The backup runs later with no caller: the connection's environment is held to this one.
  if (!api::core::RefuseReach(w, r, connectionOutOfReach(r, body.Connection))) return;
  schedule::Backup b = body.backup();
  // The run has no request to take a reach from, so the saver's is stored with the schedule.
  b.SavedReachesLocal = r.ctx.ReachesThisMachine();
  if (b.Keep == 0) b.Keep = kDefaultKeep;
  auto made = schedules_->Create(b);
  // A refused create is audited too, under the name that was sent, because no stored schedule or
  // id exists yet.
  if (!made) {
    AuditEntry e;
    e.Action = "schedule_create";
    e.Outcome = "failed";
    e.Target = body.Name;
    e.Error = made.error().message();
    record(nullptr, std::move(e));
    return WriteJSONError(w, 400, made.error().message());
  }
  AuditEntry e;
  e.Action = "schedule_create";
  e.ScheduleID = made->ID;
  e.Target = made->Name;
  e.Detail = Sprintf("%s, connection %q, keep %d, %s", made->Cron, made->Connection, made->Keep,
                     contentsWord(*made));
  record(nullptr, std::move(e));
  WriteJSON(w, 200, scheduleDTO(*made));
}

void Server::handleSchedule(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  // The min matters because remove_prefix past the end of a view is undefined. The prefix has 23
  // characters, so 24 are cut and "/api/dbclient/schedules/abc" leaves "abc".
  rest.remove_prefix(std::min(rest.size(), kSchedulesPath.size() + 1));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::string id(rest);
  // Slashes at either end were stripped, so "abc/" still names abc, while "a/b" is an unknown
  // endpoint whatever the method.
  if (id.empty() || id.find('/') != std::string::npos) {
    return WriteJSONError(w, 404, Sprintf("unknown endpoint: %s", r.path));
  }
  if (!api::core::AllowMethods(w, r, {"GET", "PUT", "DELETE"})) return;
  if (r.method == "GET") {
    auto b = schedules_->Get(id);
    if (!b) return writeScheduleError(w, r, b.error());
    return WriteJSON(w, 200, scheduleDTO(*b));
  }
  // A schedule that backs up through an environment out of the caller's reach stays as it is.
  if (auto old = schedules_->Get(id); old) {
    // An unknown id skips this check and gets its 404 from Update or Delete below.
    if (!api::core::RefuseReach(w, r, connectionOutOfReach(r, old->Connection))) return;
  }
  if (r.method == "PUT") {
    scheduleBody body;
    if (!decodeJSON(w, r, body)) return;
    // The old connection was checked above and the new one is checked here, so a caller can
    // neither take over a schedule beyond their reach nor point one there.
    if (!api::core::RefuseReach(w, r, connectionOutOfReach(r, body.Connection))) return;
    // keep is taken as sent: 0 keeps every dump. The runs take the reach of this saver.
    schedule::Backup next = body.backup();
    next.SavedReachesLocal = r.ctx.ReachesThisMachine();
    auto b = schedules_->Update(id, next);
    if (!b) return writeScheduleError(w, r, b.error());
    AuditEntry e;
    e.Action = "schedule_update";
    e.ScheduleID = b->ID;
    e.Target = b->Name;
    e.Detail = Sprintf("%s, connection %q, keep %d, enabled=%t", b->Cron, b->Connection, b->Keep,
                       b->Enabled);
    record(nullptr, std::move(e));
    return WriteJSON(w, 200, scheduleDTO(*b));
  }
  // The name must be read before the delete, since the audit entry wants it and the record is gone
  // afterwards. The id stands in if the read fails.
  auto old = schedules_->Get(id);
  std::string name = old ? old->Name : id;
  // Returning here keeps a refused delete out of the audit log.
  if (auto gone = schedules_->Delete(id); !gone) return writeScheduleError(w, r, gone.error());
  AuditEntry e;
  e.Action = "schedule_delete";
  e.ScheduleID = id;
  e.Target = name;
  e.Detail = "the schedule was removed; its existing dumps were kept";
  record(nullptr, std::move(e));
  json::Object o;
  o["ok"] = true;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::handleScheduleRun(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  runBody body;
  if (!decodeJSON(w, r, body)) return;
  std::string id(TrimSpace(body.Schedule));
  auto b = schedules_->Get(id);
  if (!b) return writeScheduleError(w, r, b.error());
  if (!api::core::RefuseReach(w, r, connectionOutOfReach(r, b->Connection))) return;
  // The job goes on after this request is answered, so the operation captures the runner pointer,
  // the id and the reach by value and nothing of the request itself. The runner has to outlive the
  // job.
  schedule::Runner* runner = runner_.get();
  // The runner records and audits the run as it would a scheduled one; run now, it reaches no
  // more than the caller does.
  const bool reach = r.ctx.ReachesThisMachine();
  transfer::Operation op = [runner, id, reach](const Context& ctx, transfer::Reporter&) {
    // A refusal by the runner, such as a backup already running, arrives here after the 202 was
    // sent, so the caller sees it as a failed job and not as an HTTP error.
    auto out = runner->RunNow(Context::WithReach(ctx, reach), id);
    transfer::TransferResult result;
    result.Rows = out.result.Rows;
    result.Bytes = out.result.Bytes;
    return transfer::OperationResult{std::move(result), std::move(out.error)};
  };
  std::string owner = opts_.Owner ? opts_.Owner(r) : std::string();
  auto job = transfers_->Start("export", "manual run of backup " + b->Name, owner, std::move(op));
  if (!job) return WriteJSONError(w, statusForJobError(job.error()), job.error().message());
  WriteJSON(w, 202, jobResponse((*job)->Info()));
}

void Server::handleScheduleEnable(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  enableBody body;
  if (!decodeJSON(w, r, body)) return;
  const std::string id(TrimSpace(body.Schedule));
  auto old = schedules_->Get(id);
  // With an unknown id the check is skipped and SetEnabled below supplies the error.
  if (old && !api::core::RefuseReach(w, r, connectionOutOfReach(r, old->Connection))) return;
  // Switched on by a caller who does not reach this machine, its runs no longer do either.
  auto b = old && old->SavedReachesLocal && !r.ctx.ReachesThisMachine()
               ? schedules_->Update(id,
                                    [&] {
                                      // Starts from the stored schedule so that Update changes
                                      // nothing but these two fields. The branch doesn't look at
                                      // which way the switch goes, so switching off lowers the
                                      // stored reach as well.
                                      schedule::Backup next = *old;
                                      next.Enabled = body.Enabled;
                                      next.SavedReachesLocal = false;
                                      return next;
                                    }())
               : schedules_->SetEnabled(id, body.Enabled);
  if (!b) return writeScheduleError(w, r, b.error());
  AuditEntry e;
  e.Action = "schedule_update";
  e.ScheduleID = b->ID;
  e.Target = b->Name;
  e.Detail = b->Enabled ? "enabled" : "disabled";
  record(nullptr, std::move(e));
  WriteJSON(w, 200, scheduleDTO(*b));
}

// Only parses and computes; no schedule is read or stored.
void Server::handleSchedulePreview(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  previewBody body;
  if (!decodeJSON(w, r, body)) return;
  auto s = schedule::Schedule::Parse(body.Cron);
  if (!s) return WriteJSONError(w, 400, s.error().message());
  int count = body.Count > 0 ? std::min(body.Count, kMaxPreview) : kDefaultPreview;
  json::Array next;
  Time at = now();
  for (int i = 0; i < count; i++) {
    // Each search starts from the time found before it, so the list climbs. A cron that never
    // fires, such as "0 0 30 2 *", breaks out at once and gives an empty list with status 200.
    auto t = s->Next(at);
    if (!t) break;
    next.push_back(json::String(FormatRFC3339(*t)));
    at = *t;
  }
  json::Object o;
  o["cron"] = s->Expression();
  o["next"] = std::move(next);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

}  // namespace vl::dbclient::webui
