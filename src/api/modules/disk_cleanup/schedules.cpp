/*
 * Keeps cleanup schedules in one configuration document, runs them from cron or by hand, and
 * serves the routes that list, save and start them. A save validates and replaces the whole list;
 * registration then reads the document, notes windows missed since the last check and adds one
 * cron job per enabled schedule. A job carries just the schedule's id and reads the schedule again
 * when it fires. Runs, saves and the missed-window merge all write the same document, so each
 * takes schedule_mu, reads it afresh and writes it back under that lock.
 */
#include "api/modules/disk_cleanup/schedules.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/schedules.h"
#include "api/modules/disk_cleanup/route_support.h"
#include "audit/writer.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostclean/hostclean.h"
#include "httpx/httpx.h"

namespace vl::modules::disk_cleanup {

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kDetailLimit = 1000;

// Saves, the missed-window merge and run recording.
std::mutex schedule_mu;

// The first character must be a letter or digit, so "ab-1" passes while "-ab", "_ab" and the empty
// id fail. The casts are needed because isalnum is undefined for negative char values.
bool validID(std::string_view id) {
  if (id.empty() || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

std::string quote(std::string_view s) { return Sprintf("%q", s); }

// The newest run goes to the front, so the resize drops the oldest ones once there are more than
// kHistoryKeep.
void pushHistory(CleanSchedule& s, CleanRun run) {
  s.history.insert(s.history.begin(), std::move(run));
  if (s.history.size() > kHistoryKeep) s.history.resize(kHistoryKeep);
}

// Timer work has no request to take a user from, so the entry is filled in by hand under a fixed
// user and role.
void auditScheduler(const std::string& id, std::string detail, std::string result) {
  audit::Entry e;
  e.User = "scheduler";
  e.Role = "system";
  e.Action = "hostclean.schedule";
  e.Target = id;
  e.Detail = std::move(detail);
  e.Result = std::move(result);
  audit::Write(e);
}

// A schedule's admin flag holds only while the one who saved it is still an admin.
bool effectiveAdmin(const CleanSchedule& s, const Deps& deps) {
  // With no recorded saver or no still_admin callback this is false; the run then still goes
  // ahead, but without admin rights.
  return s.admin && !s.authorizedBy.empty() && deps.still_admin && deps.still_admin(s.authorizedBy);
}

bool runningHere() {
  return !api::core::SaaSMode() && api::core::GateOverride("VL_HOSTCLEAN") != 2;
}

}  // namespace

// A failed read and a document that does not parse both come back as an empty list, the same as
// having no schedules.
std::vector<CleanSchedule> loadCleanSchedulesIn(const Context& ctx, cfgstore::Store& store) {
  auto doc = store.Read(ctx, kSchedulesDoc);
  if (!doc) return {};
  auto list = json::Unmarshal<std::vector<CleanSchedule>>(*doc);
  return list ? *list : std::vector<CleanSchedule>{};
}

// Replaces the whole document, so a caller holds schedule_mu from its read until this write;
// otherwise a run or a save recorded in between would be overwritten.
Result<void> writeCleanSchedules(const Context& ctx, cfgstore::Store& store,
                                 const std::vector<CleanSchedule>& list) {
  return store.Write(ctx, kSchedulesDoc, json::WriteIndent(json::ToValue(list)) + "\n");
}

// Builds fresh entries from the posted ones, and the first bad entry fails the whole list, so a
// save is all or nothing. Fields are copied one by one: a posted admin flag, saver, history or
// last check is ignored and set below from the caller and the stored list.
Result<std::vector<CleanSchedule>> validateCleanSchedules(
    const std::vector<CleanSchedule>& posted, const std::string& user, bool admin,
    const std::vector<CleanSchedule>& existing, Time now) {
  std::vector<hostclean::Category> cats = hostclean::List();
  std::vector<CleanSchedule> out;
  std::set<std::string> taken;
  int pos = 0;
  for (const CleanSchedule& p : posted) {
    // Counted from 1, to name an entry that has no name of its own.
    ++pos;
    CleanSchedule s;
    s.name = std::string(TrimSpace(p.name));
    s.id = std::string(TrimSpace(p.id));
    s.cron = std::string(TrimSpace(p.cron));
    s.enabled = p.enabled;
    s.dryRun = p.dryRun;
    if (s.name.empty()) return Fail(fmt::format("schedule {}: name is required", pos));
    // The derived id passes through the same checks as a posted one, so a name that gives an
    // unusable slug, or the slug of another entry, is refused.
    if (s.id.empty()) s.id = api::core::Slugify(s.name);
    if (!validID(s.id)) {
      return Fail(fmt::format("schedule {}: invalid id {} (use letters, digits, - and _)",
                              quote(s.name), quote(s.id)));
    }
    if (!taken.insert(s.id).second) return Fail("duplicate schedule id " + quote(s.id));
    if (s.cron.empty()) {
      return Fail(fmt::format("schedule {}: a schedule needs a cron expression", quote(s.name)));
    }
    if (auto parsed = cron::Schedule::Parse(s.cron); !parsed) {
      return Fail(fmt::format(
          "schedule {}: {} is not a valid schedule (use 5 cron fields like \"0 3 * * *\", or "
          "@daily): {}",
          quote(s.name), quote(s.cron), parsed.error().message()));
    }
    std::vector<std::string> refused;
    for (const std::string& raw : p.ids) {
      std::string id(TrimSpace(raw));
      // Blank and repeated ids are dropped quietly: " a", "a" and "" leave the single id "a".
      if (id.empty() || std::find(s.ids.begin(), s.ids.end(), id) != s.ids.end()) continue;
      if (!validID(id)) {
        return Fail(fmt::format("schedule {}: invalid category id {}", quote(s.name), quote(id)));
      }
      s.ids.push_back(id);
      // An id that matches no known category is kept, and unknownCleanCategories reports it when
      // the list is shown. Admin-only labels are collected rather than failing at once, so one
      // error can name them all.
      for (const auto& c : cats) {
        if (c.ID == id && c.AdminOnly && !admin) refused.push_back(c.Label);
      }
    }
    if (s.ids.empty()) {
      return Fail(fmt::format(
          "schedule {}: name the categories to clean — an empty list is not taken to mean all of "
          "them",
          quote(s.name)));
    }
    if (!refused.empty()) {
      std::sort(refused.begin(), refused.end());
      return Fail(fmt::format(
          "schedule {} names categories that need the admin role: {}. An operator can schedule "
          "the panel's own leftovers; putting the host's own directories on a timer is an admin "
          "decision",
          quote(s.name), Join(refused, ", ")));
    }
    // The whole list is stamped with the current saver, including entries that did not change. An
    // operator therefore cannot save a list that still holds an admin's schedule with admin-only
    // categories.
    s.admin = admin;
    s.authorizedBy = user;
    s.authorizedAt = now;
    // History and last check follow the id, so renaming a schedule keeps them as long as its id
    // stays the same; under a new id it starts without them.
    for (const CleanSchedule& e : existing) {
      if (e.id == s.id) {
        s.history = e.history;
        s.lastCheck = e.lastCheck;
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Compares with the categories hostclean lists now, so an id can become unknown after it was
// saved.
std::vector<std::string> unknownCleanCategories(const CleanSchedule& s) {
  std::vector<hostclean::Category> cats = hostclean::List();
  std::vector<std::string> out;
  for (const auto& id : s.ids) {
    bool known = std::any_of(cats.begin(), cats.end(), [&](const auto& c) { return c.ID == id; });
    if (!known) out.push_back(id);
  }
  return out;
}

// One entry with ids a and b reads "1 schedule(s): nightly [0 3 * * *, enabled, clean, a+b]".
std::string describeCleanSchedules(const std::vector<CleanSchedule>& list) {
  if (list.empty()) return "no schedules";
  std::vector<std::string> parts;
  for (const auto& s : list) {
    parts.push_back(fmt::format("{} [{}, {}, {}, {}]", s.id, s.cron,
                                s.enabled ? "enabled" : "disabled",
                                s.dryRun ? "measure only" : "clean", Join(s.ids, "+")));
  }
  return fmt::format("{} schedule(s): {}", list.size(), Join(parts, ", "));
}

// Counts firings after from, up to and including to. For "0 * * * *" from 10:30 to 13:30 the
// windows are 11:00, 12:00 and 13:00, giving {3, false}. The cap keeps a frequent schedule from
// being stepped through a long gap, and the flag says that counting stopped there.
std::pair<int, bool> countCronWindows(const cron::Schedule& s, Time from, Time to) {
  int n = 0;
  for (Time t = s.Next(from); !IsZero(t) && t <= to; t = s.Next(t)) {
    if (++n >= kMissedCap) return {n, true};
  }
  return {n, false};
}

// Records missed windows without running them late. It updates the caller's list first, then
// carries the results over to a fresh read of the document.
void noteMissedCleanWindows(std::vector<CleanSchedule>& list, cfgstore::Store& store,
                            const Deps& deps) {
  Time now = deps.clock->Now();
  std::vector<const CleanSchedule*> looked;
  for (CleanSchedule& s : list) {
    if (!s.enabled) continue;
    auto parsed = cron::Schedule::Parse(s.cron);
    if (!parsed) continue;
    looked.push_back(&s);
    // A schedule not checked before has no start to count from, so its clock starts now and
    // nothing is reported as missed.
    if (IsZero(s.lastCheck)) {
      s.lastCheck = now;
      continue;
    }
    auto [count, capped] = countCronWindows(*parsed, s.lastCheck, now);
    // Moved forward even when no window was missed, so the next check does not count the same span
    // again.
    s.lastCheck = now;
    if (count == 0) continue;
    std::string msg =
        capped
            ? fmt::format("more than {} scheduled windows passed while the panel was not running",
                          kMissedCap)
            : fmt::format("{} scheduled window(s) passed while the panel was not running", count);
    msg += "; not run late";
    CleanRun run;
    run.at = now;
    run.dryRun = s.dryRun;
    run.result = msg;
    run.missed = true;
    pushHistory(s, std::move(run));
    log::Printf("Disk cleanup schedule %s: %s", s.id, msg);
    auditScheduler(s.id, msg, "missed");
  }
  if (looked.empty()) return;
  std::lock_guard lock(schedule_mu);
  // Read again because the list was loaded before the lock was taken. Only history and last check
  // are copied over, matched by id, so edits to other fields made meanwhile survive and deleted
  // schedules do not come back.
  std::vector<CleanSchedule> stored = loadCleanSchedulesIn(Context::Background(), store);
  if (stored.empty()) return;
  for (CleanSchedule& st : stored) {
    for (const CleanSchedule* l : looked) {
      if (l->id == st.id) {
        st.history = l->history;
        st.lastCheck = l->lastCheck;
      }
    }
  }
  if (auto w = writeCleanSchedules(Context::Background(), store, stored); !w) {
    log::Printf("Disk cleanup schedules: could not record missed windows: %v", w.error());
  }
}

// Returns how many jobs were added; a schedule the scheduler refuses is logged and not counted.
// The jobs hold a reference to store, so it must outlive the scheduler.
int registerCleanSchedules(cron::Scheduler& sched, cfgstore::Store& store, const Deps& deps) {
  if (api::core::GateOverride("VL_HOSTCLEAN") == 2) return 0;
  std::vector<CleanSchedule> list = loadCleanSchedulesIn(Context::Background(), store);
  if (list.empty()) return 0;
  // Done before the jobs are added, so that last check still marks the time before this start.
  noteMissedCleanWindows(list, store, deps);
  int count = 0;
  for (const CleanSchedule& s : list) {
    if (!s.enabled) continue;
    // Copied for the job because list is gone once this function returns.
    std::string id = s.id, trigger = "cron " + s.cron;
    auto added = sched.AddFunc(
        s.cron, [id, trigger, &store, deps] { runCleanSchedule(id, trigger, store, deps); });
    if (!added) {
      log::Printf("Disk cleanup schedule %s: cannot schedule %q: %v", s.id, s.cron, added.error());
      continue;
    }
    log::Printf("Disk cleanup schedule %s (%s) on %q: %s %v", s.id, s.name, s.cron,
                s.dryRun ? "measure" : "clean", s.ids);
    ++count;
  }
  return count;
}

void runCleanSchedule(const std::string& id, const std::string& trigger, cfgstore::Store& store,
                      const Deps& deps) {
  // Reads the stored schedule at the moment of running, so edits made since registration apply.
  // One that was deleted or disabled in the meantime is left alone without a record.
  std::vector<CleanSchedule> list = loadCleanSchedulesIn(Context::Background(), store);
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
  if (it == list.end() || !it->enabled) return;
  CleanRun run;
  // Taken before the work starts; it later becomes the last check as well as the time shown in the
  // history.
  run.at = deps.clock->Now();
  run.dryRun = it->dryRun;
  bool admin = effectiveAdmin(*it, deps);
  // Runs without holding schedule_mu, so a long cleanup does not block saves.
  auto rep = it->dryRun ? hostclean::Scan(it->ids, admin) : hostclean::Clean(it->ids, admin);
  bool elevated = false;
  // A collision with another scan or cleanup is told apart by its message text and recorded as
  // skipped, not as an error. It is not retried here.
  if (!rep && rep.error().message() == hostclean::kAlreadyRunning) {
    run.result = "skipped: another scan or cleanup was already running";
  } else if (!rep) {
    run.result = "error: " + rep.error().message();
  } else {
    run.result = "ok";
    run.bytes = rep->totalBytes;
    run.files = rep->totalFiles;
    run.inUse = rep->totalInUse;
    run.denied = rep->totalDenied;
    run.elapsed = rep->elapsed;
    elevated = rep->elevated;
  }
  std::string summary = fmt::format("{}: {} {} across {} file(s) in {} category/ies", trigger,
                                    run.dryRun ? "measured" : "freed", humanBytes(run.bytes),
                                    run.files, it->ids.size());
  if (run.inUse >= 1) summary += fmt::format("; {} in use", run.inUse);
  if (run.denied > 0) {
    summary += fmt::format("; {} refused for lack of permission (panel elevated: {})", run.denied,
                           elevated ? "true" : "false");
  }
  summary = api::core::truncateDetail(summary, kDetailLimit);
  // Audited before the document is touched, so the run leaves a trace even if its schedule was
  // deleted meanwhile or the write fails.
  auditScheduler(id, summary, run.result);
  log::Printf("Disk cleanup schedule %s: %s (%s)", id, run.result, summary);
  std::lock_guard lock(schedule_mu);
  // The copy loaded at the start may be out of date by now, and writing it back would undo a save
  // made during the run.
  std::vector<CleanSchedule> again = loadCleanSchedulesIn(Context::Background(), store);
  auto s = std::find_if(again.begin(), again.end(), [&](const auto& x) { return x.id == id; });
  if (s == again.end()) return;
  // Must come before the push, which moves run away.
  s->lastCheck = run.at;
  pushHistory(*s, std::move(run));
  if (auto w = writeCleanSchedules(Context::Background(), store, again); !w) {
    log::Printf("Disk cleanup schedule %s: could not record the run: %v", id, w.error());
  }
}

namespace {

void writeCleanScheduleList(http::ResponseWriter& w, const http::Request& r,
                            const std::vector<CleanSchedule>& list, const Deps& deps) {
  Time now = deps.clock->Now();
  json::Array rows;
  for (const CleanSchedule& s : list) {
    json::Value v = json::ToValue(s);
    json::Object& o = v.as_object();
    if (s.enabled) {
      // nextRun is left out for a disabled schedule, an expression that does not parse, or one
      // with no further firing.
      if (auto parsed = cron::Schedule::Parse(s.cron)) {
        Time next = parsed->Next(now);
        if (!IsZero(next)) o["nextRun"] = FormatRFC3339Nano(next);
      }
    }
    if (auto unknown = unknownCleanCategories(s); !unknown.empty()) {
      o["unknown"] = json::ToValue(unknown);
    }
    // The reference o points into v, so fields have to be added before this move.
    rows.push_back(std::move(v));
  }
  json::Object out;
  out["schedules"] = std::move(rows);
  out["categories"] = json::ToValue(hostclean::List());
  out["admin"] = hostCleanAdmin(r);
  out["running"] = runningHere();
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

struct saveBody {
  std::vector<CleanSchedule> schedules;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("schedules", &saveBody::schedules));
  }
};

struct runBody {
  std::string id;
  bool confirm = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &runBody::id),
                           json::Field("confirm", &runBody::confirm));
  }
};

// Anything but GET is a save, which the route's method list limits to POST. The body is the
// complete new list, so a schedule missing from it is removed.
void handleCleanSchedules(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto store = api::core::Cfg(r);
  if (r.method == "GET")
    return writeCleanScheduleList(w, r, loadCleanSchedulesIn(r.ctx, *store), deps);
  saveBody body;
  if (!httpx::DecodeBody(w, r, body, kBodyLimit)) return;
  std::string user = api::core::RequestUser(r).first;
  std::vector<CleanSchedule> cleaned;
  Result<void> wrote;
  {
    // Held from reading the existing list to writing the new one, so a run recorded by another
    // thread cannot fall between them and lose its history entry.
    std::lock_guard lock(schedule_mu);
    bool admin = hostCleanAdmin(r);
    auto existing = loadCleanSchedulesIn(r.ctx, *store);
    auto valid = validateCleanSchedules(body.schedules, user, admin, existing, deps.clock->Now());
    if (!valid) return api::core::WriteJSONError(w, 400, valid.error().message());
    cleaned = std::move(*valid);
    wrote = writeCleanSchedules(r.ctx, *store, cleaned);
  }
  // Written for a failed save too, with the error as its result, before the 500 goes out.
  api::core::AuditRequest(r, "hostclean.schedule.save", std::string(kSchedulesDoc),
                          api::core::truncateDetail(describeCleanSchedules(cleaned), kDetailLimit),
                          wrote ? "ok" : "error: " + wrote.error().message());
  if (!wrote) return api::core::WriteJSONError(w, 500, wrote.error().message());
  // Called with schedule_mu released: noteMissedCleanWindows locks the same mutex during
  // registration, and std::mutex is not recursive.
  api::core::StartHealthCheckScheduler();
  writeCleanScheduleList(w, r, cleaned, deps);
}

void handleCleanScheduleRunNow(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  runBody body;
  if (!httpx::DecodeBody(w, r, body, kBodyLimit)) return;
  std::string id(TrimSpace(body.id));
  if (id.empty()) return api::core::WriteJSONError(w, 400, "name the schedule to run");
  auto store = api::core::Cfg(r);
  auto list = loadCleanSchedulesIn(r.ctx, *store);
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
  if (it == list.end()) return api::core::WriteJSONError(w, 404, "no such schedule");
  // A measuring schedule deletes nothing, so it runs without confirm.
  if (!it->dryRun && !body.confirm) {
    return api::core::WriteJSONError(
        w, 400, "this schedule deletes files: resend with confirm set to true");
  }
  api::core::AuditRequest(r, "hostclean.schedule.runnow", id, "started by hand", "ok");
  // The run is looked up and recorded in the same document the routes read.
  runCleanSchedule(id, "run now by " + api::core::RequestUser(r).first, *store, deps);
  // Loaded again so the reply includes the run just recorded. The run is synchronous, so this
  // waits until it has finished.
  writeCleanScheduleList(w, r, loadCleanSchedulesIn(r.ctx, *store), deps);
}

}  // namespace

void RegisterHostCleanScheduleRoutes(http::ServeMux& mux, Deps deps) {
  const auto op = auth::Role::kOperator;
  // The lambdas keep their own copy of deps, since the routes are served long after this function
  // has returned.
  mux.Handle("/api/hostclean/schedules",
             hostGuarded(op, {"GET", "POST"}, [deps](http::ResponseWriter& w, http::Request& r) {
               handleCleanSchedules(w, r, deps);
             }));
  mux.Handle("/api/hostclean/schedules/run",
             hostGuarded(op, {"POST"}, [deps](http::ResponseWriter& w, http::Request& r) {
               handleCleanScheduleRunNow(w, r, deps);
             }));
}

void RegisterHostCleanScheduleSource(Deps deps) {
  // The callback may be invoked again after registration, so it too owns a copy of deps. Timed
  // runs use the desktop store, while the routes take theirs from the request.
  api::core::RegisterSchedules([deps](cron::Scheduler& sched) {
    int n = registerCleanSchedules(sched, cfgstore::DesktopStore(), deps);
    if (n > 0) log::Printf("Disk cleanup: %d schedule(s) registered", n);
    return n;
  });
}

}  // namespace vl::modules::disk_cleanup
