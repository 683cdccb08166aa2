/*
 * Answers a GET with the current memory of chosen local processes and, when series=1, the latest
 * readings of an environment. Readings come from a running recording if it has recent ones,
 * otherwise from a sampler kept per workspace and environment. Process tables and samples are
 * cached for two seconds and refreshed under a lock, so requests arriving together share one
 * reading. Problems with the process table are reported in a note, and the reply is still a 200.
 */
#include "api/modules/memory/memwatch_now.h"

#include <algorithm>
#include <charconv>

#include "api/core/config/cfg.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::memory {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxPIDs = 64;
constexpr Duration kEntryIdle = 120s;
constexpr Duration kSampleFresh = 2s;
constexpr Duration kSampleLimit = 15s;
constexpr Duration kProcFresh = 2s;

struct nowPID {
  double MB = 0;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("mb", &nowPID::MB),
                           json::Field("name", &nowPID::Name, json::kOmitEmpty));
  }
};

// Returns the cached entry for this workspace and environment, or builds one if there is none or
// the environment's kind has changed. Entries unused for over 120 s are dropped first, including
// the one asked for. The shared pointer keeps an entry alive for a request still using it after it
// leaves the map.
std::shared_ptr<nowEntry> entryFor(MemWatch& mw, const std::string& scope,
                                   const std::shared_ptr<cfgstore::Store>& store,
                                   const mwTarget& t) {
  auto& st = mw.nowCache();
  const Time now = mw.now();
  std::lock_guard lock(st.mu);
  std::erase_if(st.entries, [&](const auto& kv) { return now - kv.second->used > kEntryIdle; });
  auto& e = st.entries[{scope, t.env.ID}];
  if (!e || e->kind != t.kind) {
    e = std::make_shared<nowEntry>();
    e->kind = t.kind;
    e->sampler = mw.deps().sampler_factory(store, t);
  }
  e->used = now;
  return e;
}

}  // namespace

// Accepts repeated parameters and comma lists: "7, 7,,9" gives 7 and 9. One bad piece fails the
// whole request.
Result<std::vector<int>> nowPIDs(const std::vector<std::string>& values) {
  std::vector<int> out;
  for (const auto& v : values) {
    for (const auto& raw : Split(v, ",")) {
      std::string piece(TrimSpace(raw));
      if (piece.empty()) continue;
      int n = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      // The end check rejects "12x", the error code catches text and overflow, and n < 1 refuses
      // zero and negatives.
      if (ec != std::errc() || p != piece.data() + piece.size() || n < 1) {
        return Fail(Sprintf("pid %q is not a process id", piece));
      }
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  // Counted after duplicates are dropped, so repeating an id does not use up the limit.
  if (out.size() > kMaxPIDs) {
    return Fail(Sprintf("at most %d process ids at a time", static_cast<int>(kMaxPIDs)));
  }
  return out;
}

void handleMemWatchNow(MemWatch& mw, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  std::string scope = cfgstore::ScopeOf(*api::core::Cfg(r));
  // Scope is part of the key for recordings and cached samples, so in SaaS mode a request without
  // one is refused before either is looked up.
  if (api::core::SaaSMode() && scope.empty()) {
    api::core::WriteJSONError(w, 503, "this request's workspace could not be resolved");
    return;
  }
  auto target = resolveMemWatchEnv(w, r, r.Query().Get("envId"));
  if (!target) return;
  std::vector<std::string> pid_values;
  if (const auto* all = r.Query().All("pid")) pid_values = *all;
  auto pids = nowPIDs(pid_values);
  if (!pids) {
    api::core::WriteJSONError(w, 400, pids.error().message());
    return;
  }
  json::Object out;
  out["envId"] = target->env.ID;
  out["kind"] = target->kind;
  std::string note;
  if (!pids->empty()) {
    if (target->local) {
      auto& st = mw.nowCache();
      std::lock_guard lock(st.procMu);
      const Time now = mw.now();
      // procRead covers the first request, before procAt means anything. A failed read is cached
      // as well, so it is not retried for two seconds.
      if (!st.procRead || now - st.procAt >= kProcFresh) {
        auto table = mw.deps().read_local();
        st.procRead = true;
        st.procAt = now;
        if (table) {
          st.procs = std::move(table->second);
          st.procErr.reset();
        } else {
          st.procs.clear();
          st.procErr = table.error();
        }
      }
      if (st.procErr) {
        note = "this machine's process table could not be read: " + st.procErr->message();
      } else {
        std::map<std::string, nowPID> table;
        for (int pid : *pids) {
          for (const auto& p : st.procs) {
            if (p.PID != pid) continue;
            // Rounds to one decimal: 12.37 becomes 124.2, is cut to 124 and gives 12.4. Ids not in
            // the table are left out of the reply.
            table[std::to_string(pid)] =
                nowPID{static_cast<int64_t>(p.RSSMB * 10 + 0.5) / 10.0, p.Name};
            break;
          }
        }
        if (!table.empty()) out["pids"] = json::ToValue(table);
        out["memory"] = "private";
      }
    } else {
      note = "process ids name processes on the velmora's own machine, and " + target->env.ID +
             " is another machine";
    }
  }
  const auto* series = r.Query().All("series");
  if (series != nullptr && !series->empty() && series->front() == "1") {
    std::vector<memwatch::MemReading> readings;
    std::vector<memwatch::SourceStatus> sources;
    int64_t at = 0;
    std::string from;
    bool done = false;
    if (auto e = mw.get(scope, target->env.ID); e && e->kind == target->kind) {
      const auto eff = std::chrono::duration<double>(e->sess->GetStatus().EffectiveIntervalSec);
      // Three effective intervals, but at least 10 s: an interval of 2 s gives 10 s, one of 5 s
      // gives 15 s.
      const Duration age = std::max<Duration>(10s, std::chrono::duration_cast<Duration>(eff * 3));
      auto [last, t] = e->sess->LastMem(age);
      if (!last.empty()) {
        readings = std::move(last);
        at = t;
        from = "recording";
        done = true;
      }
    }
    if (!done) {
      auto e = entryFor(mw, scope, api::core::Cfg(r), *target);
      // Held while sampling, so a second request for the same environment waits, then finds the
      // new sample fresh and reuses it.
      std::lock_guard lock(e->mu);
      const Time now = mw.now();
      if (IsZero(e->at) || now - e->at >= kSampleFresh) {
        // The context is not tied to the request, so only the time limit or the sampler itself
        // ends the sample.
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSampleLimit);
        auto got = e->sampler->SampleMem(ctx);
        cancel();
        e->readings = std::move(got.readings);
        e->sources = std::move(got.statuses);
        // Read again after sampling, so the two seconds count from the end of a slow sample, not
        // its start.
        e->at = mw.now();
      }
      readings = e->readings;
      sources = e->sources;
      at = UnixMillis(e->at);
      from = "sample";
    }
    json::Array list;
    for (const auto& rd : readings) {
      json::Value v = json::ToValue(rd.Meta);
      v.as_object()["mb"] = rd.MB;
      list.push_back(std::move(v));
    }
    if (!list.empty()) out["series"] = std::move(list);
    if (at != 0) out["at"] = at;
    if (!from.empty()) out["from"] = from;
    if (!sources.empty()) out["sources"] = json::ToValue(sources);
  }
  if (!note.empty()) out["note"] = note;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace vl::modules::memory
