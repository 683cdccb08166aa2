/*
 * Serves the memory recording routes: start, stop, live reads, markers, past events, summary, list
 * and export. A handler first settles the method, body and workspace, then the environment, and
 * then finds the recording registered under that workspace and environment id. Recordings are kept
 * up by holders, which are watching tabs or timed pins, so starting adds holders and stopping
 * normally releases the caller's own. Helpers that return null or false have already answered, so
 * their callers just return. Routes ask for the viewer role, and the stronger checks sit inside
 * the handlers because they depend on the environment and the request.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/memory/memwatch_now.h"
#include "api/modules/memory/memwatch_routes.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::memory {

using memwatch::Holder;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kBodyLimit = 1 << 20;
// The note in handleStart spells out the same 240, so the two change together.
constexpr int kMaxPinMinutes = 240;
// The refusal text in deleteMemWatchEvents repeats this number.
constexpr int kMaxDeleteIDs = 500;
// Gives expiresAt in the live answer; ttlSec there repeats it as a literal 240.
constexpr Duration kViewerLease = 240s;

// Ends in a blank because the environment id is appended to it.
constexpr std::string_view kNothingRecording = "nothing is recording ";

// Needs a viewer, a positive pinMinutes or both: a recording without a holder is refused.
struct mwStartReq {
  std::string EnvID;
  double IntervalSec = 0;
  std::string JVM;
  std::string Viewer;
  int PinMinutes = 0;
  bool Fresh = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = mwStartReq;
    return std::make_tuple(Field("envId", &S::EnvID), Field("intervalSec", &S::IntervalSec),
                           Field("jvm", &S::JVM), Field("viewer", &S::Viewer),
                           Field("pinMinutes", &S::PinMinutes), Field("fresh", &S::Fresh));
  }
};

// With force set the viewer is not looked at.
struct mwStopReq {
  std::string EnvID;
  std::string Viewer;
  bool Force = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("envId", &mwStopReq::EnvID), Field("viewer", &mwStopReq::Viewer),
                           Field("force", &mwStopReq::Force));
  }
};

// An empty id places a new marker; a given one renames that marker.
struct mwMarkReq {
  std::string EnvID;
  std::string ID;
  std::string Label;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("envId", &mwMarkReq::EnvID), Field("id", &mwMarkReq::ID),
                           Field("label", &mwMarkReq::Label));
  }
};

// The ways to choose are tried in the order all, before, ids, and the first one present decides
// alone. "before" is in Unix milliseconds.
struct mwEventsDeleteReq {
  std::string EnvID;
  std::vector<std::string> IDs;
  int64_t Before = 0;
  bool All = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = mwEventsDeleteReq;
    return std::make_tuple(Field("envId", &S::EnvID), Field("ids", &S::IDs),
                           Field("before", &S::Before), Field("all", &S::All));
  }
};

// The status record: the recording's status, then the environment, kind, creator and floor.
json::Value mwStatus(const memwatch::Status& st, const mwEntry& e) {
  json::Value v = json::ToValue(st);
  auto& o = v.as_object();
  o["envId"] = e.envID;
  o["kind"] = e.kind;
  // The key is left out when the creator is unknown, rather than sent empty.
  if (!e.startedBy.empty()) o["startedBy"] = e.startedBy;
  o["minIntervalSec"] = std::chrono::duration<double>(mwMinInterval(e.kind)).count();
  return v;
}

// The request's workspace; nullopt after answering 503 in workspace mode.
std::optional<std::string> mwScope(http::ResponseWriter& w, http::Request& r) {
  std::string scope = cfgstore::ScopeOf(*api::core::Cfg(r));
  // Outside workspace mode an empty scope is a valid answer, so callers test the optional and not
  // the string.
  if (api::core::SaaSMode() && scope.empty()) {
    api::core::WriteJSONError(w, 503, "this request's workspace could not be resolved");
    return std::nullopt;
  }
  return scope;
}

// A viewer id: 1-64 letters, digits, "-" or "_" after trimming; nullopt otherwise.
std::optional<std::string> viewerID(std::string_view raw) {
  static const RE2 pattern("^[A-Za-z0-9_-]{1,64}$");
  std::string v(TrimSpace(raw));
  if (!RE2::FullMatch(v, pattern)) return std::nullopt;
  return v;
}

std::string userOf(const http::Request& r) { return api::core::RequestUser(r).first; }

// The user is part of the id, so two people whose tabs both use "t1" hold "dev:t1" and "ops:t1"
// and cannot release each other. viewerID admits no colon, so the last one always parts user from
// tab.
Holder viewerHolder(const http::Request& r, const std::string& viewer) {
  const std::string user = userOf(r);
  return Holder{.Kind = "viewer", .ID = user + ":" + viewer, .User = user};
}

// A whole number of the query, or `def` when absent or unreadable.
int64_t queryInt(const http::Request& r, std::string_view key, int64_t def) {
  std::string s(TrimSpace(r.Query().Get(key)));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number: "12x", an empty value and one beyond 64 bits all give the
  // default. A negative number is accepted, so callers check their own range.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return def;
  return n;
}

// The "gone" flag tells a reader that the environment resolved but has no recording, unlike a 404
// for the environment itself.
void writeGone(http::ResponseWriter& w, std::string_view env_id) {
  json::Object o;
  o["error"] = std::string(kNothingRecording) + std::string(env_id);
  o["gone"] = true;
  api::core::WriteJSON(w, 404, json::Value(std::move(o)));
}

// The recording a read names, or null after answering. A deleted environment fails the
// recording still registered under its id, so its watchers see why it ended.
std::shared_ptr<mwEntry> liveEntry(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  auto scope = mwScope(w, r);
  if (!scope) return nullptr;
  const std::string id(TrimSpace(r.Query().Get("envId")));
  auto target = resolveMemWatchEnv(w, r, id);
  if (!target) {
    // Only a 404 ends the recording. A caller refused for another reason must not be able to stop
    // what others are watching.
    if (w.Status() == 404) {
      // No target was resolved, so the lookup has to use the id as the request gave it.
      if (auto e = mw.get(*scope, id)) e->sess->Fail("the environment no longer exists");
    }
    return nullptr;
  }
  auto e = mw.get(*scope, target->env.ID);
  if (!e) writeGone(w, target->env.ID);
  return e;
}

// The recording a write names, or null after answering 404.
std::shared_ptr<mwEntry> writeEntry(MemWatch& mw, http::ResponseWriter& w, const std::string& scope,
                                    const mwTarget& target) {
  auto e = mw.get(scope, target.env.ID);
  if (!e) {
    api::core::WriteJSONError(w, 404, std::string(kNothingRecording) + target.env.ID);
  }
  return e;
}

std::string secsText(Duration d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// All checks come before mw.start, so a refused request leaves no recording behind. Adjustments
// that do not refuse, such as a shortened pin, are collected as notes and returned with the
// answer.
void handleStart(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  mwStartReq req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, httpx::kInvalidJSONBody)) return;
  auto scope = mwScope(w, r);
  if (!scope) return;
  auto target = resolveMemWatchEnv(w, r, req.EnvID);
  if (!target) return;
  std::vector<std::string> notes;
  std::vector<Holder> holders;
  // A blank viewer counts as absent, but a malformed one is an error here, whereas handleStop and
  // handleLive pass over it.
  if (!TrimSpace(req.Viewer).empty()) {
    auto v = viewerID(req.Viewer);
    if (!v) {
      api::core::WriteJSONError(w, 400, "viewer must be 1-64 letters, digits, '-' or '_'");
      return;
    }
    holders.push_back(viewerHolder(r, *v));
  }
  if (req.PinMinutes > 0) {
    // A pin runs on time and not on an open tab, so it takes more than the viewer role that the
    // route asks for.
    if (!requireRoleOn(w, r, target->env.ID, auth::Role::kOperator, "pinning a recording")) return;
    int minutes = req.PinMinutes;
    // 300 minutes become 240 with a note; zero or a negative number never gets here and means no
    // pin.
    if (minutes > kMaxPinMinutes) {
      minutes = kMaxPinMinutes;
      notes.push_back("a pin lasts at most 240 minutes");
    }
    // The id is the same whoever pins, unlike a viewer's, which carries the user.
    holders.push_back(Holder{.Kind = "pin",
                             .ID = "pin",
                             .User = userOf(r),
                             .Expires = mw.now() + std::chrono::minutes(minutes)});
  }
  if (holders.empty()) {
    api::core::WriteJSONError(w, 400, "name a viewer (the tab watching) or pin the recording");
    return;
  }
  std::string jvm(TrimSpace(req.JVM));
  if (!jvm.empty() && jvm != "off") {
    notes.push_back(
        "JVM heap is not recorded yet: this recording shows container and process memory");
  }
  // Written as a negated range so that NaN is refused too: both comparisons are false for it,
  // while "< 0 || > 600" would let it through.
  if (!(req.IntervalSec >= 0 && req.IntervalSec <= 600)) {
    api::core::WriteJSONError(w, 400, "intervalSec must be between 0 and 600");
    return;
  }
  const Duration interval =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(req.IntervalSec));
  const Duration floor = mwMinInterval(target->kind);
  // This only adds a note; the interval goes on to mw.start as asked, and the answer reports the
  // one in the recording's status. An interval of 0 gets no note.
  if (interval > Duration::zero() && interval < floor) {
    notes.push_back("this source reads no faster than every " + secsText(floor) + " s");
  }
  auto started =
      mw.start(r.ctx, *scope, api::core::Cfg(r), *target, interval, req.Fresh, userOf(r), holders);
  if (!started) {
    api::core::WriteJSONError(w, 409, started.error().message());
    return;
  }
  // "created" false means that an existing recording was joined, so the caller learns that "fresh"
  // had no effect.
  if (req.Fresh && !started->created) {
    notes.push_back(
        "the recording is still running for someone else, so it was joined rather than started "
        "afresh");
  }
  const auto& e = *started->entry;
  // Read once, so that "status" and "applied" in one answer agree on the interval.
  memwatch::Status st = e.sess->GetStatus();
  json::Object out;
  out["status"] = mwStatus(st, e);
  // Just the sources of this batch are used, hence the empty cursor and the limit of one point.
  out["sources"] = json::ToValue(e.sess->Since("", 1).sources);
  json::Object applied;
  applied["intervalSec"] = st.IntervalSec;
  applied["minIntervalSec"] = std::chrono::duration<double>(floor).count();
  applied["jvm"] = "off";
  out["applied"] = std::move(applied);
  out["notes"] = json::ToValue(notes);
  out["created"] = started->created;
  out["resumed"] = started->resumed;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Forcing ends the recording for everyone and needs an operator; otherwise the caller gives up
// their own hold. A missing or malformed viewer releases nothing, and the answer then simply shows
// the present state.
void handleStop(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  mwStopReq req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, httpx::kInvalidJSONBody)) return;
  auto scope = mwScope(w, r);
  if (!scope) return;
  auto target = resolveMemWatchEnv(w, r, req.EnvID);
  if (!target) return;
  auto e = writeEntry(mw, w, *scope, *target);
  if (!e) return;
  if (req.Force) {
    if (!requireRoleOn(w, r, target->env.ID, auth::Role::kOperator,
                       "stopping a recording others are watching")) {
      return;
    }
    e->sess->Stop("user");
  } else if (auto v = viewerID(req.Viewer)) {
    Holder h = viewerHolder(r, *v);
    e->sess->Release(h.Kind, h.ID, "user");
  }
  // Taken after the release: if the state is still "sampling", the holders that remain explain
  // why, and the note lists them.
  memwatch::Status st = e->sess->GetStatus();
  std::vector<std::string> notes;
  if (st.State == "sampling") notes.push_back(holdersNote(st.Holders));
  json::Object out;
  out["status"] = mwStatus(st, *e);
  out["notes"] = json::ToValue(notes);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleLive(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto e = liveEntry(mw, w, r);
  if (!e) return;
  json::Object lease;
  // The lease stays an empty object when no valid viewer is named or Touch returns false, which
  // tells the tab that no hold was renewed.
  if (auto v = viewerID(r.Query().Get("viewer"))) {
    if (e->sess->Touch(viewerHolder(r, *v))) {
      lease["expiresAt"] = UnixMillis(mw.now() + kViewerLease);
      lease["ttlSec"] = 240;
    }
  }
  // Clamped as 64 bits before narrowing to int, so a huge value cannot wrap: 10 gives 50, 99999
  // gives 5000 and an unreadable one gives 900.
  const int points = static_cast<int>(std::clamp<int64_t>(queryInt(r, "maxPoints", 900), 50, 5000));
  // Status, points, markers and cursor come from this one batch and not from separate calls, so
  // they describe the same read.
  memwatch::Batch b = e->sess->Since(r.Query().Get("since"), points);
  json::Object out;
  out["status"] = mwStatus(b.status, *e);
  out["sources"] = json::ToValue(b.sources);
  out["series"] = json::ToValue(b.series);
  out["points"] = json::ToValue(b.points);
  out["markers"] = json::ToValue(b.markers);
  out["cursor"] = b.cursor;
  out["reset"] = b.reset;
  out["lease"] = std::move(lease);
  if (!b.removed.empty()) out["removed"] = json::ToValue(b.removed);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleMark(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  mwMarkReq req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, httpx::kInvalidJSONBody)) return;
  auto scope = mwScope(w, r);
  if (!scope) return;
  auto target = resolveMemWatchEnv(w, r, req.EnvID);
  if (!target) return;
  auto e = writeEntry(mw, w, *scope, *target);
  if (!e) return;
  memwatch::Marker marker;
  if (req.ID.empty()) {
    std::string label = memwatch::CleanLabel(req.Label);
    if (label.empty()) {
      api::core::WriteJSONError(w, 400, "a marker needs a label");
      return;
    }
    // The kind and author set here are what deleteMemWatchEvents later checks when someone who is
    // not an operator deletes by id.
    marker = e->sess->Mark(memwatch::MarkInput{.Kind = "manual", .Label = label, .By = userOf(r)});
  } else {
    // The route lets viewers in, so the operator standing is handed to Rename along with the user
    // name.
    const bool op = callerRoleOn(r, target->env.ID) >= auth::Role::kOperator;
    auto renamed = e->sess->Rename(req.ID, req.Label, userOf(r), op);
    if (!renamed) {
      // Anything but the two known errors counts as a refusal and goes out through RefuseRequest;
      // an unknown marker gives 404 and an empty label 400.
      int status = 403;
      if (renamed.error().Is(memwatch::ErrNoSuchMarker())) status = 404;
      if (renamed.error().Is(memwatch::ErrNeedLabel())) status = 400;
      if (status == 403) return api::core::RefuseRequest(w, r, renamed.error().message());
      api::core::WriteJSONError(w, status, renamed.error().message());
      return;
    }
    marker = *renamed;
  }
  json::Object out;
  out["marker"] = json::ToValue(marker);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Keeps the first of equal ids in request order: " a ", "a" and "" leave just "a". Ids over 64
// bytes are dropped without an error, and the limit on their number is applied after this, so
// duplicates do not count towards it.
std::vector<std::string> mwCleanIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id(TrimSpace(raw));
    if (id.empty() || id.size() > 64) continue;
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Reads the journal and not a recording, so past events can be listed while nothing is running.
void listEvents(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  auto scope = mwScope(w, r);
  if (!scope) return;
  auto target = resolveMemWatchEnv(w, r, r.Query().Get("envId"));
  if (!target) return;
  auto page =
      mw.journal().list(*scope, target->env.ID, queryInt(r, "before", 0), r.Query().Get("beforeId"),
                        static_cast<int>(queryInt(r, "limit", 200)));
  if (!page) {
    api::core::WriteJSONError(w, 500,
                              "the timeline's events could not be read: " + page.error().message());
    return;
  }
  json::Object out;
  out["events"] = json::ToValue(page->markers);
  out["more"] = page->more;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Turns the request into one predicate, then applies it to the running recording and to the
// journal, so that both lose the same events.
void deleteMemWatchEvents(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  mwEventsDeleteReq req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, httpx::kInvalidJSONBody)) return;
  auto scope = mwScope(w, r);
  if (!scope) return;
  auto target = resolveMemWatchEnv(w, r, req.EnvID);
  if (!target) return;
  const std::string env_id = target->env.ID;
  std::function<bool(const memwatch::Marker&)> chosen;
  std::string detail;
  if (req.All) {
    if (!requireRoleOn(w, r, env_id, auth::Role::kOperator,
                       "deleting all of an environment's events")) {
      return;
    }
    // The time is fixed before anything is removed, so an event stamped later than this moment
    // survives.
    const int64_t cut = UnixMillis(mw.now());
    chosen = [cut](const memwatch::Marker& m) { return m.At <= cut; };
    detail = "all";
  } else if (req.Before > 0) {
    if (!requireRoleOn(w, r, env_id, auth::Role::kOperator,
                       "deleting an environment's older events")) {
      return;
    }
    const int64_t cut = req.Before;
    chosen = [cut](const memwatch::Marker& m) {
      // An event with a span is judged by its end: from 1000 to 5000 it survives a cut of 3000. An
      // end that is absent or not after the start counts as the start.
      const int64_t end = m.End && *m.End > m.At ? *m.End : m.At;
      return end < cut;
    };
    // Whole seconds go into the audit text, while the predicate compares milliseconds.
    detail = "before " + FormatRFC3339NanoUTC(FromUnix(cut / 1000));
  } else {
    auto ids = mwCleanIDs(req.IDs);
    if (static_cast<int>(ids.size()) > kMaxDeleteIDs) {
      api::core::WriteJSONError(w, 400, "at most 500 events can be deleted by id at once");
      return;
    }
    if (ids.empty()) {
      api::core::WriteJSONError(w, 400, "say which events to delete: ids, before or all");
      return;
    }
    // The stored events are fetched first because the check on kind and author below must rest on
    // them and not on the request.
    auto found = mw.journal().find(*scope, env_id, ids);
    if (!found) {
      api::core::WriteJSONError(
          w, 500, "the timeline's events could not be read: " + found.error().message());
      return;
    }
    // Answers 404 when none of the ids exists; if some do, the deletion goes on with those.
    if (found->empty()) {
      api::core::WriteJSONError(w, 404, "no such event: it may have been deleted already");
      return;
    }
    if (callerRoleOn(r, env_id) < auth::Role::kOperator) {
      const std::string user = userOf(r);
      for (const auto& m : *found) {
        // One event of another kind or author refuses the whole request, so nothing is deleted in
        // part. The test for an empty author keeps a caller without a user name from matching
        // unsigned events.
        if (m.Kind != "manual" || m.By.empty() || m.By != user) {
          api::core::RefuseRequest(
              w, r, "only the person who placed an event by hand, or an operator, can delete it");
          return;
        }
      }
    }
    std::vector<std::string> selected;
    for (const auto& m : *found) selected.push_back(m.ID);
    // Captures a copy, since the predicate is used after this block and its local list have ended.
    chosen = [selected](const memwatch::Marker& m) {
      return std::find(selected.begin(), selected.end(), m.ID) != selected.end();
    };
    detail = "ids " + Join(selected, ",");
  }
  int from_recording = 0;
  if (auto e = mw.get(*scope, env_id)) {
    from_recording = static_cast<int>(e->sess->Remove(chosen).size());
  }
  auto removed = mw.journal().remove(*scope, env_id, chosen);
  // The same event can sit in both places, so adding would count it twice: 3 from the recording
  // and 5 from the journal report 5.
  const int count = std::max(from_recording, removed ? *removed : 0);
  // Written before the error is answered, so a failed deletion leaves an audit entry too. The
  // detail is cut because a long list of ids could fill it.
  api::core::AuditRequest(
      r, "memwatch.events.delete", env_id, api::core::truncateDetail(detail, 1000),
      removed ? "deleted " + std::to_string(count) : "error: " + removed.error().message());
  if (!removed) {
    api::core::WriteJSONError(w, 500,
                              "the events could not be deleted: " + removed.error().message());
    return;
  }
  json::Object out;
  out["deleted"] = count;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleEvents(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  // The method is settled here because neither of the two functions below checks it.
  if (!api::core::AllowMethods(w, r, {"GET", "DELETE"})) return;
  if (r.method == "DELETE") {
    deleteMemWatchEvents(mw, w, r);
  } else {
    listEvents(mw, w, r);
  }
}

void handleSummary(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto e = liveEntry(mw, w, r);
  if (!e) return;
  int64_t top = queryInt(r, "top", 6);
  // An out-of-range value falls back to 6 and not to the nearest bound: 50 stays, 51 gives 6. This
  // also bounds the number before it is narrowed to int.
  if (top < 1 || top > 50) top = 6;
  api::core::WriteJSON(w, 200,
                       e->sess->GetSummary(queryInt(r, "from", 0), queryInt(r, "to", 0),
                                           queryInt(r, "baselineAt", 0), static_cast<int>(top)));
}

void handleSessions(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto scope = mwScope(w, r);
  if (!scope) return;
  json::Array list;
  for (const auto& e : mw.inScope(*scope)) {
    // Recordings the caller may not see are left out without a word, so the list does not give
    // away that they exist.
    if (!mwVisible(r, e->local, e->env)) continue;
    list.push_back(mwStatus(e->sess->GetStatus(), *e));
  }
  json::Object out;
  out["sessions"] = std::move(list);
  out["localAllowed"] = mwLocalAllowed(r);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleExport(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  std::string format = ToLower(TrimSpace(r.Query().Get("format")));
  if (format.empty()) format = "csv";
  // Checked before the recording is looked up, while an ordinary JSON error can still be sent.
  if (format != "csv" && format != "json") {
    api::core::WriteJSONError(w, 400, "format must be csv or json");
    return;
  }
  auto e = liveEntry(mw, w, r);
  if (!e) return;
  const std::string name = mwExportName(e->envID, mw.now(), format);
  // mwExportName replaces quotes and line breaks in the id, so the name can stand inside the
  // quoted header value.
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type",
                 format == "csv" ? "text/csv; charset=utf-8" : "application/json; charset=utf-8");
  // Headers have to be complete by now; from here on the status can no longer change.
  w.WriteHeader(200);
  // Hands the outcome of each chunk back to the exporter as a bool.
  auto write = [&w](std::string_view chunk) { return w.Write(chunk).has_value(); };
  const int64_t from = queryInt(r, "from", 0), to = queryInt(r, "to", 0);
  // The answer has begun: a failed write cannot be reported any more.
  if (format == "csv") {
    (void)e->sess->ExportCSV(write, from, to);
  } else {
    (void)e->sess->ExportJSON(write, from, to);
  }
}

}  // namespace

// Whatever is neither a pin nor a viewer is reported as a load test, so a new holder kind needs
// its own branch here. One pin and two viewers give "still recording: it is pinned, 2 other
// viewer(s) are watching".
std::string holdersNote(const std::vector<Holder>& holders) {
  int pins = 0, viewers = 0, others = 0;
  for (const auto& h : holders) {
    if (h.Kind == "pin") {
      pins++;
    } else if (h.Kind == "viewer") {
      viewers++;
    } else {
      others++;
    }
  }
  std::vector<std::string> parts;
  if (others > 0) parts.push_back("a load test is running against it");
  if (pins > 0) parts.push_back("it is pinned");
  if (viewers > 0) parts.push_back(std::to_string(viewers) + " other viewer(s) are watching");
  if (parts.empty()) return "still recording";
  return "still recording: " + Join(parts, ", ");
}

// Each run of other bytes becomes a single dash: "eu / shop" gives "eu-shop". The tests are on
// bytes, so a letter outside ASCII is one such run however many bytes it takes. Dashes at either
// end are trimmed, and an id with nothing left gives "memory--" before the stamp.
std::string mwExportName(std::string_view env_id, Time now, std::string_view format) {
  std::string clean;
  bool dash = false;
  for (char c : env_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-';
    if (keep) {
      clean += c;
      dash = false;
    } else if (!dash) {
      clean += '-';
      dash = true;
    }
  }
  while (!clean.empty() && clean.front() == '-') clean.erase(clean.begin());
  while (!clean.empty() && clean.back() == '-') clean.pop_back();
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds(now));
  std::tm local{};
  // Uses the server's time zone. The _r form writes to the caller's struct, where plain localtime
  // shares one buffer between threads.
  localtime_r(&secs, &local);
  char stamp[32];
  // The stamp has 15 characters, eight for the day, a dash and six for the time, well within the
  // buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return "memory-" + clean + "-" + stamp + "." + std::string(format);
}

void RegisterMemWatchRoutes(http::ServeMux& mux, std::shared_ptr<MemWatch> mw) {
  // Without a given instance the routes create one and share it among themselves.
  if (!mw) mw = MemWatch::New();
  // The role check is the outer wrapper and the feature check the inner one, around every handler
  // alike. The lambdas hold the shared pointer by value, which keeps the recordings' owner alive
  // as long as the routes.
  auto route = [mw](void (*h)(MemWatch&, http::ResponseWriter&, http::Request&)) {
    return api::core::RequireRole(
        auth::Role::kViewer,
        api::core::RequireFeature(
            "metrics", [mw, h](http::ResponseWriter& w, http::Request& r) { h(*mw, w, r); }));
  };
  mux.Handle("/api/memwatch/start", route(handleStart));
  mux.Handle("/api/memwatch/stop", route(handleStop));
  mux.Handle("/api/memwatch/live", route(handleLive));
  mux.Handle("/api/memwatch/mark", route(handleMark));
  mux.Handle("/api/memwatch/events", route(handleEvents));
  mux.Handle("/api/memwatch/summary", route(handleSummary));
  mux.Handle("/api/memwatch/sessions", route(handleSessions));
  mux.Handle("/api/memwatch/export", route(handleExport));
  mux.Handle("/api/memwatch/now", route(handleMemWatchNow));
}

}  // namespace vl::modules::memory
