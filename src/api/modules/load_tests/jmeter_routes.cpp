// The /api/jmeter/ routes: templates, the plans folder, runs of plan files and of generated
// plans, status, stop, clear, reports, console, memory, and the run folders' files.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/load_tests/common.h"
#include "api/modules/load_tests/jmeter_plan.h"
#include "api/modules/load_tests/jmeter_proc.h"
#include "api/modules/load_tests/schedules.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/fileserver.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cfgstore/store.h"
#include "hostclean/guard.h"
#include "httpx/httpx.h"

namespace vl::modules::load_tests {

namespace {
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}
}  // namespace

using api::core::AllowMethods;
using api::core::WriteJSON;
using api::core::WriteJSONError;
using auth::Role;

// Without a configuration store on the request the scope is empty. The scope selects the results
// folder and the registry entries that a handler sees.
std::string jmeterScope(const http::Request& r) {
  auto store = api::core::Cfg(r);
  return store ? cfgstore::ScopeOf(*store) : "";
}

void textError(http::ResponseWriter& w, std::string_view message, int status) {
  http::PlainError(w, message, status);
}

// Works byte by byte: "a b" becomes "a%20b", and a slash becomes "%2F", so the result stays a
// single path segment. The unsigned type keeps bytes above 127 from turning negative in isalnum
// and in the hex output.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

std::string reportURL(std::string_view run) {
  return "/api/jmeter/report-files/" + escapeSegment(run) + "/report/index.html";
}

bool isNotExist(const Error& e) { return e.code() == std::errc::no_such_file_or_directory; }

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    return Fail(Error::FromCode("open " + path, std::error_code(errno, std::generic_category())));
  }
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is listed as no folder; removeAll and
    // the report list both build on that. An entry that vanishes before this call is listed as no
    // folder too.
    bool is_dir = ::lstat(JoinPath(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({name, is_dir});
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// A folder without statistics.json gives an error, which the report list takes to mean that there
// are no figures to show.
Result<loadgen::Statistics> readRunStatistics(const std::string& run_dir) {
  auto text = ReadFile(JoinPath(JoinPath(run_dir, "report"), "statistics.json"));
  if (!text) return Fail(text.error());
  return loadgen::ParseStatistics(*text);
}

bool hasReport(const std::string& run_dir) {
  return FileExists(JoinPath(JoinPath(run_dir, "report"), "index.html"));
}

// Fills in only what is unset. The registry comes before the clock, because the default clock
// belongs to it. A Deps without a registry gets a fresh one on each call, so callers that are to
// see the same runs must pass copies of one that is already filled.
Deps filled(Deps d) {
  if (!d.registry) d.registry = std::make_shared<Registry>();
  if (!d.look_path) d.look_path = [](std::string_view n) { return LookPath(n); };
  if (!d.reclaim) d.reclaim = sysmem::Reclaim;
  if (d.clock == nullptr) d.clock = &d.registry->clock();
  if (!d.timers) d.timers = std::make_shared<DeployTimers>();
  if (!d.pdf_slots) d.pdf_slots = std::make_shared<std::atomic<int>>(0);
  return d;
}

Deps WithDefaults(Deps d) { return filled(std::move(d)); }

namespace {

constexpr size_t kMiB = 1048576;

// ---- Templates ------------------------------------------------------------------------------

struct jmeterTemplate {
  std::string Name;
  int64_t Threads = 0;
  int64_t RampUp = 0;
  int64_t Loops = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &jmeterTemplate::Name),
                           json::Field("threads", &jmeterTemplate::Threads),
                           json::Field("rampup", &jmeterTemplate::RampUp),
                           json::Field("loops", &jmeterTemplate::Loops));
  }
  // Zero threads become 1, a ramp-up of -3 becomes 0 and a blank name becomes "Untitled"; a
  // ramp-up of 0 is kept as a valid choice.
  void normalize() {
    if (TrimSpace(Name).empty()) Name = "Untitled";
    if (Threads <= 0) Threads = 1;
    if (RampUp < 0) RampUp = 0;
    if (Loops <= 0) Loops = 1;
  }
};

const std::string kTemplatesDoc = "jmeter-templates.json";
// Held while a template list is saved, in either mode; reads do not take it.
std::mutex templatesMu;

std::string templatesPath() { return JoinPath("config", kTemplatesDoc); }

void handleJMeterTemplates(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    std::string body;
    if (api::core::SaaSMode()) {
      auto got = api::core::Cfg(r)->Read(r.ctx, kTemplatesDoc);
      // A store that fails to read and one that holds nothing yet both answer with an empty list.
      body = got && !got->empty() ? *got : "[]";
    } else {
      auto got = ReadFile(templatesPath());
      // Only a missing file is normal here. Any other read error is reported, since an empty list
      // would look as if the templates were gone.
      if (!got && !isNotExist(got.error())) return textError(w, "Failed to read templates", 500);
      if (!got) {
        // The name with the underscore is read only while the hyphenated file does not exist.
        // Saves go to the hyphenated one, so the first save ends this fallback.
        auto old = ReadFile(JoinPath("config", "jmeter_templates.json"));
        body = old ? *old : "[]";
      } else {
        body = *got;
      }
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }
  if (r.method != "POST") return api::core::MethodNotAllowed(w, r, {"GET", "POST"});
  // The route admits viewers because they may read the list, so changing it needs this stricter
  // check of its own.
  if (!api::core::EnsureRole(w, r, Role::kOperator, "editing JMeter load templates")) return;
  auto raw = r.ReadAll(kMiB);
  std::string body;
  if (!raw) {
    // A body over the limit is not answered here: `raw` stays failed and the test further down
    // turns it into the 400 about the expected format.
    if (!raw.error().Is(http::ErrBodyTooLarge())) return textError(w, "Failed to read body", 400);
  } else {
    body = *raw;
  }
  std::vector<jmeterTemplate> list;
  auto parsed = json::Parse(body);
  // The order of these tests matters: `parsed` is dereferenced only after it is known to hold a
  // value.
  if (!raw || !parsed || !parsed->is_array() || !json::FromValue(*parsed, list)) {
    return WriteJSONError(w, 400,
                          "templates must be a JSON array of {name, threads, rampup, loops}");
  }
  // Values are repaired before they are serialized, so the stored document holds usable figures
  // whatever the client sent.
  for (auto& t : list) t.normalize();
  std::string out = json::WriteIndent(json::ToValue(list));
  {
    std::lock_guard lock(templatesMu);
    Result<void> saved;
    if (api::core::SaaSMode()) {
      saved = api::core::Cfg(r)->Write(r.ctx, kTemplatesDoc, out);
    } else if (auto made = MkdirAll("config"); !made) {
      saved = Fail(made.error());
    } else {
      saved = WriteFileAtomic(templatesPath(), out);
    }
    if (!saved) return textError(w, "Failed to save templates", 500);
  }
  // Reached only after a successful save, so a failed one leaves no "ok" entry.
  api::core::AuditRequest(r, "jmeter.templates.save", templatesPath(),
                          Sprintf("%d template(s)", static_cast<int64_t>(list.size())), "ok");
  json::Object o;
  o["status"] = "ok";
  o["count"] = static_cast<int64_t>(list.size());
  httpx::WriteJSONValueAs(w, "application/json", 200, o);
}

// ---- Plans ----------------------------------------------------------------------------------

const std::string kPlansDir = JoinPath("tests", "jmeter");
constexpr std::string_view kPlanIsLink =
    "that plan is a link that leaves the plans folder; only plans inside it run";
constexpr std::string_view kLeavesRunFolder =
    "that path leaves the run folder through a link; only the run's own files are served";

void handleJMeterScripts(http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  json::Array names;
  auto list = listDir(kPlansDir);
  // A plans folder that does not exist yet gives an empty list and no error.
  if (!list && !isNotExist(list.error())) return textError(w, list.error().message(), 500);
  if (list) {
    for (const auto& e : *list) {
      if (!e.is_dir && e.name.ends_with(".jmx")) names.emplace_back(e.name);
    }
  }
  httpx::EncodeJSONValue(w, 200, names);
}

// Returns true when it has already written the refusal, in which case the caller must return
// without replying again. Only the exact value "true" lifts the restriction.
bool workspaceJMeterRefused(http::ResponseWriter& w, const http::Request& r) {
  // JMeter opens its own sockets, which the workspace egress guard cannot see.
  if (api::core::SaaSMode() && Getenv("VL_ALLOW_INTERNAL_EGRESS") != "true") {
    api::core::RefuseRequest(
        w, r, "JMeter runs are not available in workspace mode; use the built-in engine");
    return true;
  }
  return false;
}

std::optional<int64_t> wholeNumber(std::string_view text) {
  return ParseNumber<int64_t>(TrimSpace(text));
}

// Starts one JMeter run and writes the reply.
void executeJMeter(const Deps& d, http::ResponseWriter& w, http::Request& r, RunPtr rec,
                   const std::string& plan_path, const std::string& plan_name,
                   std::string_view threads, std::string_view rampup, std::string_view loops) {
  Registry& reg = *d.registry;
  // This early count spares a refused request its run folder. Another run may start before
  // Register is reached, which is why Register can refuse as well.
  if (int64_t live = reg.countLiveJMeterRuns(); live >= maxConcurrentRuns) {
    return WriteJSONError(w, 409,
                          Sprintf("%d JMeter tests are already running (the limit is %d) — each "
                                  "run is a full JVM, so more would starve the host",
                                  live, maxConcurrentRuns));
  }
  std::string scope = jmeterScope(r);
  std::string script = plan_name;
  // Drops the four characters of ".jmx": "shop.jmx" is recorded as "shop".
  if (script.ends_with(".jmx")) script.resize(script.size() - 4);
  auto folder = makeRunFolder(jmeterResultsDir(scope), script, reg.clock().Now());
  if (!folder) return textError(w, "Failed to create run directory", 500);
  auto [id, dir] = *folder;
  // No GUI, the plan, the result file, then a dashboard written to `report` at the end, and the
  // log. JMeter refuses a report folder that has content, so nothing may be put there beforehand.
  std::vector<std::string> args{"-n",
                                "-t",
                                plan_path,
                                "-l",
                                JoinPath(dir, "result.jtl"),
                                "-e",
                                "-o",
                                JoinPath(dir, "report"),
                                "-j",
                                JoinPath(dir, "jmeter.log")};
  // A -J property is passed only for a text that is given and parses; without it the plan falls
  // back on its own value. The parsed number is printed anew, so the client's text itself does not
  // reach the command line.
  if (auto n = wholeNumber(threads); !threads.empty() && n)
    args.push_back(Sprintf("-Jthreads=%d", *n));
  if (auto n = wholeNumber(rampup); !rampup.empty() && n)
    args.push_back(Sprintf("-Jrampup=%d", *n));
  if (auto n = wholeNumber(loops); !loops.empty() && n)
    args.push_back(Sprintf("-Jloopcount=%d", *n));
  // The look-up result comes first, then the configured launcher, and if both are empty the bare
  // name "jmeter" is tried when the process starts.
  std::string program = d.look_path("jmeter");
  if (program.empty()) program = d.launcher;
  std::string console_path = JoinPath(dir, "console.log");
  int fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return textError(w, "Failed to create console log", 500);
  // Read before the JVM exists, so that the run's starting figure does not include the run itself.
  // The status route later compares current use with it.
  sysmem::Stats mem = reg.ReadMemory();
  rec->Scope = scope;
  rec->ID = id;
  rec->Engine = "jmeter";
  rec->Script = script;
  rec->RunDir = dir;
  rec->StartUsedMB = mem.UsedMB;
  rec->PeakUsedMB = mem.UsedMB;
  rec->PeakUsedPct = mem.UsedPercent;
  // Ten threads with three loops expect 30 samples. When either figure is missing no expectation
  // is set.
  if (rec->Threads > 0 && rec->Loops > 0) rec->ExpectedSamples = rec->Threads * rec->Loops;
  // Tells who has to close `fd`. execProc::Start takes it over even when it fails, so it is closed
  // here only if the callback never ran; closing it in both places could hit an unrelated
  // descriptor that has reused the number.
  bool fd_taken = false;
  auto outcome = reg.Register(rec, [&](jmeterRun& run) -> Result<void> {
    fd_taken = true;
    auto started = execProc::Start(program.empty() ? "jmeter" : program, args, fd, d.kill_grace);
    if (!started) return Fail(started.error());
    // The process and its start time are put into the record inside the callback, before Register
    // returns.
    run.proc = *started;
    run.StartedAt = reg.clock().Now();
    return Ok();
  });
  if (auto* refused = std::get_if<Registry::Refused>(&outcome)) {
    if (!fd_taken) ::close(fd);
    return WriteJSONError(w, 409,
                          Sprintf("%d JMeter tests are already running (the limit is %d)",
                                  refused->live, maxConcurrentRuns));
  }
  if (auto* err = std::get_if<Error>(&outcome)) {
    return textError(w, Sprintf("Failed to start JMeter: %v", *err), 500);
  }
  // Written only for a run that did start; refusals and failed starts have returned by now.
  api::core::AuditRequest(r, "jmeter.run", id,
                          Sprintf("mode=%s threads=%d rampup=%d loops=%d", rec->Mode, rec->Threads,
                                  rec->RampUp, rec->Loops),
                          "ok");
  json::Object o;
  o["status"] = "started";
  o["run_id"] = id;
  httpx::EncodeJSONValue(w, 200, o);
}

struct jmeterRunReq {
  // The figures arrive as texts, not numbers, so a blank one can mean that the plan's own value
  // applies.
  std::string Script, Threads, RampUp, LoopCount;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("script", &jmeterRunReq::Script),
                           json::Field("threads", &jmeterRunReq::Threads),
                           json::Field("rampUp", &jmeterRunReq::RampUp),
                           json::Field("loopCount", &jmeterRunReq::LoopCount));
  }
};

void handleJMeterRun(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"POST"})) return;
  if (workspaceJMeterRefused(w, r)) return;
  jmeterRunReq req;
  if (!httpx::DecodeBody(w, r, req, kMiB, httpx::BodyError("Invalid request body").AsText())) {
    return;
  }
  // The name must be one plain path element. The test for ".." is broad: "a..b.jmx" is refused as
  // well.
  if (req.Script.empty() || Contains(req.Script, "..") || Contains(req.Script, "/") ||
      Contains(req.Script, "\\")) {
    return textError(w, "Invalid script name", 400);
  }
  std::string path = JoinPath(kPlansDir, req.Script);
  // Only a name that does not exist answers 404; other stat errors fall through to the next step.
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return textError(w, "Script not found", 404);
  }
  // JMeter reads the plan by its name: a link in the plans folder would run a file from
  // anywhere on this machine.
  if (int fd = hostclean::openBelowNoFollow(kPlansDir, req.Script, O_RDONLY | O_NONBLOCK);
      fd >= 0) {
    ::close(fd);
  } else if (errno == ELOOP) {
    api::core::AuditRefusal(r, "plan " + req.Script + " is a link out of the plans folder");
    return textError(w, kPlanIsLink, 403);
  }
  auto rec = std::make_shared<jmeterRun>();
  rec->Mode = "static";
  // These numbers serve the status view and the expected sample count. JMeter gets the original
  // texts, which executeJMeter parses separately.
  rec->Threads = atoi(req.Threads);
  rec->RampUp = atoi(req.RampUp);
  rec->Loops = atoi(req.LoopCount);
  executeJMeter(d, w, r, rec, path, req.Script, req.Threads, req.RampUp, req.LoopCount);
}

void handleJMeterRunDynamic(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"POST"})) return;
  if (workspaceJMeterRefused(w, r)) return;
  auto body = httpx::ReadJSONValue(r, kMiB);
  if (!body || !body->is_object()) return textError(w, "Invalid request body", 400);
  DynamicPlan plan = dynamicPlanFrom(*body);
  // Checked before anything is written, so a refused request leaves no plan file behind.
  if (planRunsFunctions(plan)) {
    return textError(w, kPlanFunctionRefused, 400);
  }
  std::string scope = jmeterScope(r);
  std::string folder = jmeterDynamicDir(scope);
  (void)MkdirAll(folder);
  // The clock's raw count tells plans of different moments apart. It also becomes part of the
  // run's script name, as executeJMeter strips only the extension.
  std::string name = Sprintf("dynamic_%d.jmx", d.clock->Now().time_since_epoch().count());
  std::string path = JoinPath(folder, name);
  if (!WriteFile(path, generatedPlan(plan), 0644)) {
    return textError(w, "Failed to write dynamic jmx", 500);
  }
  auto rec = std::make_shared<jmeterRun>();
  rec->Mode = "dynamic";
  rec->Target = plan.method + " " + plan.url;
  rec->Threads = plan.threads;
  rec->RampUp = plan.rampup;
  rec->Loops = plan.loops;
  // The load is already written into the generated plan as fixed numbers, so the three texts stay
  // empty and no -J properties are added.
  executeJMeter(d, w, r, rec, path, name, "", "", "");
}

// ---- Status, stop, clear, reports, console, memory ------------------------------------------

struct JMeterRunView {
  // The status handler fills the first nine members by position, ID through ExpectedSamples.
  // Moving or inserting one among them shifts values without a compile error wherever the types
  // agree.
  std::string ID, Script, Engine, Mode, Target;
  int64_t Threads = 0, RampUp = 0, Loops = 0, ExpectedSamples = 0;
  // EndedAt stays empty while a run is going and is then left out of the JSON.
  std::string StartedAt, EndedAt;
  int64_t ElapsedSeconds = 0;
  std::string Status, Error, Verdict, Trigger;
  bool HasReport = false;
  double StartUsedMB = 0, PeakUsedMB = 0, PeakUsedPct = 0;
  JMeterProgress Progress;
  static constexpr auto JsonFields() {
    using V = JMeterRunView;
    using json::kOmitEmpty;
    return std::make_tuple(
        json::Field("id", &V::ID), json::Field("script", &V::Script),
        json::Field("engine", &V::Engine), json::Field("mode", &V::Mode),
        json::Field("target", &V::Target, kOmitEmpty), json::Field("threads", &V::Threads),
        json::Field("rampUp", &V::RampUp), json::Field("loops", &V::Loops),
        json::Field("expectedSamples", &V::ExpectedSamples),
        json::Field("startedAt", &V::StartedAt), json::Field("endedAt", &V::EndedAt, kOmitEmpty),
        json::Field("elapsedSeconds", &V::ElapsedSeconds), json::Field("status", &V::Status),
        json::Field("error", &V::Error, kOmitEmpty),
        json::Field("verdict", &V::Verdict, kOmitEmpty),
        json::Field("trigger", &V::Trigger, kOmitEmpty), json::Field("hasReport", &V::HasReport),
        json::Field("startUsedMB", &V::StartUsedMB), json::Field("peakUsedMB", &V::PeakUsedMB),
        json::Field("peakUsedPct", &V::PeakUsedPct), json::Field("progress", &V::Progress));
  }
};

struct JMeterStatus {
  // Counts the running tests of the caller's scope, whereas the limit beside it is checked against
  // the registry's count, which takes no scope.
  int64_t Running = 0;
  int64_t MaxConcurrent = maxConcurrentRuns;
  std::vector<JMeterRunView> Runs;
  sysmem::Stats Memory;
  bool SuggestReclaim = false;
  static constexpr auto JsonFields() {
    using S = JMeterStatus;
    return std::make_tuple(json::Field("running", &S::Running),
                           json::Field("maxConcurrent", &S::MaxConcurrent),
                           json::Field("runs", &S::Runs), json::Field("memory", &S::Memory),
                           json::Field("suggestReclaim", &S::SuggestReclaim));
  }
};

void handleJMeterStatus(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  Registry& reg = *d.registry;
  JMeterStatus out;
  out.Memory = reg.ReadMemory();
  std::string scope = jmeterScope(r);
  Time now = reg.clock().Now();
  std::vector<jmeterRun> runs = reg.Snapshot(scope);
  bool ended_exists = false;
  double baseline = 0;
  std::vector<std::pair<JMeterRunView, std::string>> views;
  for (const jmeterRun& rec : runs) {
    JMeterRunView v{rec.ID,      rec.Script, rec.Engine, rec.Mode,           rec.Target,
                    rec.Threads, rec.RampUp, rec.Loops,  rec.ExpectedSamples};
    v.StartedAt = FormatRFC3339(rec.StartedAt);
    // An ended run's elapsed time stops at its end; a running one, or one without a recorded end,
    // is measured up to now.
    Time until = now;
    if (rec.Status == "running") {
      out.Running++;
    } else {
      ended_exists = true;
      // Keeps the lowest starting memory among the ended runs, with 0 standing for none yet:
      // starts at 4200 and 3900 MB give 3900.
      if (baseline == 0 || baseline > rec.StartUsedMB) baseline = rec.StartUsedMB;
      if (!IsZero(rec.EndedAt)) {
        v.EndedAt = FormatRFC3339(rec.EndedAt);
        until = rec.EndedAt;
      }
    }
    v.ElapsedSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(until - rec.StartedAt).count();
    v.Status = rec.Status;
    v.Error = rec.Err;
    v.Verdict = rec.Verdict;
    v.Trigger = rec.Trigger;
    v.StartUsedMB = rec.StartUsedMB;
    v.PeakUsedMB = rec.PeakUsedMB;
    v.PeakUsedPct = rec.PeakUsedPct;
    // Stored final figures spare a finished run the reading of its log; without them the console
    // is read and parsed on each status request.
    if (rec.finalProgress) {
      v.Progress = *rec.finalProgress;
    } else {
      v.Progress = parseJMeterProgress(readJMeterConsole(scope, rec.ID));
    }
    v.HasReport = hasReport(rec.RunDir);
    views.emplace_back(std::move(v), rec.RunDir);
  }
  // Newest first, compared as text, which equals time order as long as the timestamps share one
  // offset and precision. The stable sort keeps the snapshot's order for equal ones.
  std::stable_sort(views.begin(), views.end(),
                   [](auto& a, auto& b) { return a.first.StartedAt > b.first.StartedAt; });
  for (auto& [v, dir] : views) out.Runs.push_back(std::move(v));
  // Suggested only when this scope has nothing running and more memory is in use than before its
  // leanest ended run: with a baseline of 3900 MB, 4500 MB in use suggests it and 3800 does not.
  out.SuggestReclaim =
      out.Running == 0 && ended_exists && baseline > 0 && out.Memory.UsedMB > baseline;
  w.Header().Set("Content-Type", "application/json");
  httpx::EncodeJSONValue(w, 200, json::ToValue(out));
}

void handleJMeterStop(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"POST"})) return;
  std::string id;
  // A missing or malformed body is not an error: the id stays empty and goes to MarkStopped like
  // that.
  if (auto body = httpx::ReadJSONValue(r, kMiB); body && body->is_object()) {
    if (const json::Value* v = json::Get(*body, "id"); v != nullptr && v->is_string()) {
      id = std::string(v->as_string());
    }
  }
  // The records are marked before any process is signalled, so when a process ends its record
  // already shows that the stop was asked for.
  std::vector<RunPtr> selected = d.registry->MarkStopped(jmeterScope(r), id);
  if (selected.empty()) {
    json::Object o;
    o["status"] = "not_running";
    o["stopped"] = 0;
    return httpx::EncodeJSONValue(w, 200, o);
  }
  json::Array ids;
  std::vector<std::string> stopped, failures;
  for (auto& rec : selected) {
    // The runs are stopped one after another, and each may use up its grace. With a grace of 5
    // seconds, two stubborn runs can hold the reply for about 10.
    if (auto res = rec->proc->Stop(); res) {
      stopped.push_back(rec->ID);
      ids.emplace_back(rec->ID);
    } else {
      failures.push_back(rec->ID + ": " + res.error().message());
    }
  }
  // A stop that failed leaves its process running: the audit says so instead of "ok".
  api::core::AuditRequest(r, "jmeter.stop", Join(stopped, ","), "",
                          failures.empty() ? "ok" : "error: " + Join(failures, "; "));
  json::Object o;
  o["status"] = "stopped";
  // The count and the ids cover only the runs whose stop succeeded; failures appear in the audit
  // entry.
  o["stopped"] = static_cast<int64_t>(stopped.size());
  o["ids"] = std::move(ids);
  httpx::EncodeJSONValue(w, 200, o);
}

// Deletes depth first, because rmdir needs an empty folder. lstat makes a link count as a plain
// entry, so the link goes and its target stays. Errors are not reported: what cannot be removed is
// left in place.
void removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (auto list = listDir(path)) {
      for (const auto& e : *list) removeAll(JoinPath(path, e.name));
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void handleJMeterClear(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"POST"})) return;
  std::string scope = jmeterScope(r);
  // Clearing would otherwise delete the folder that a live JMeter is still writing to. Only this
  // scope's runs count, as only its folders are touched.
  if (d.registry->countLiveJMeterRunsFor(scope) > 0) {
    return WriteJSONError(w, 409,
                          "a JMeter test is still running; stop it before clearing the history");
  }
  std::string root = jmeterResultsDir(scope);
  if (auto list = listDir(root)) {
    for (const auto& e : *list) {
      // Without a scope the entry named "workspaces" stays, so clearing the unscoped history does
      // not take that folder with it.
      if (scope.empty() && e.name == "workspaces") continue;
      removeAll(JoinPath(root, e.name));
    }
  }
  removeAll(jmeterDynamicDir(scope));
  // The ended runs leave the registry after their folders, so the status list no longer names runs
  // whose files are gone.
  d.registry->ClearEnded(scope);
  // Clearing removes run folders for good: it is audited like the other changes.
  api::core::AuditRequest(r, "jmeter.clear", root, "", "ok");
  json::Object o;
  o["status"] = "cleared";
  httpx::EncodeJSONValue(w, 200, o);
}

void handleJMeterReports(http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  std::string root = jmeterResultsDir(jmeterScope(r));
  auto list = listDir(root);
  json::Array out;
  if (!list && !isNotExist(list.error())) return textError(w, list.error().message(), 500);
  if (list) {
    std::vector<std::string> names;
    for (const auto& e : *list) {
      // Plain files are left out, and so are links to folders, since listDir does not report those
      // as folders.
      if (e.is_dir) names.push_back(e.name);
    }
    // Descending order puts the later of one script's runs first, as an id ends in its timestamp.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& name : names) {
      json::Object o;
      o["id"] = name;
      std::vector<std::string> parts = Split(name, "-");
      // The last two parts are the timestamp and the rest is the script, which may hold hyphens
      // itself: "a-b-c-d" gives "a-b" and "c-d". With two parts or fewer, as in "shop-1", the
      // whole name is the script.
      if (parts.size() > 2) {
        o["script"] = Join(std::vector<std::string>(parts.begin(), parts.end() - 2), "-");
        o["timestamp"] = parts[parts.size() - 2] + "-" + parts.back();
      } else {
        o["script"] = name;
        o["timestamp"] = "";
      }
      std::string dir = JoinPath(root, name);
      o["hasReport"] = hasReport(dir);
      // Verdict, suite and completeness are added only when the statistics can be read and hold
      // them, so a client must expect them to be absent.
      if (auto st = readRunStatistics(dir)) {
        if (st->verdict) o["verdict"] = st->verdict->Passed ? "passed" : "failed";
        if (!st->suite.empty()) o["suite"] = st->suite;
        if (st->complete) o["complete"] = true;
      }
      out.push_back(std::move(o));
    }
  }
  httpx::EncodeJSONValue(w, 200, out);
}

void handleJMeterConsole(http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  std::string id = r.Query().Get("id");
  // The id becomes a folder name below the results root, so separators and ".." are refused before
  // a path is built.
  if (id.empty() || Contains(id, "/") || Contains(id, "\\") || Contains(id, "..")) {
    return WriteJSONError(w, 400, "invalid run id");
  }
  // The parameter chooses between two fixed names and is never used as a file name.
  std::string file = r.Query().Get("log") == "jmeter" ? "jmeter.log" : "console.log";
  std::string path = JoinPath(JoinPath(jmeterResultsDir(jmeterScope(r)), id), file);
  auto offset = ParseNumber<int64_t>(r.Query().Get("offset"));
  int64_t start = offset ? *offset : 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A console that cannot be opened answers like an empty one, so a client may start polling
  // before the file exists.
  if (fd < 0) {
    json::Object o;
    o["offset"] = 0;
    o["size"] = 0;
    o["data"] = "";
    return httpx::EncodeJSONValue(w, 200, o);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return WriteJSONError(w, 500, err);
  }
  int64_t size = st.st_size;
  // A negative offset, or one past the end because the file has become shorter, starts again from
  // the beginning.
  if (start < 0 || start > size) start = 0;
  // Only the tail is sent when too much is new: were kConsoleTail 300, a file of 1000 bytes asked
  // from 100 would be sent from 700.
  if (size - start > static_cast<int64_t>(kConsoleTail)) start = size - kConsoleTail;
  std::string data(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  // pread may return less than asked, so reading goes on until the buffer is full; a result of 0
  // means the file shrank meanwhile, and the buffer is cut to what arrived.
  while (got < data.size()) {
    ssize_t n =
        ::pread(fd, data.data() + got, data.size() - got, start + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return WriteJSONError(w, 500, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  json::Object o;
  // The next offset is the size taken before reading, so text appended during the read is
  // delivered by the following request.
  o["offset"] = size;
  o["size"] = size;
  o["data"] = data;
  w.Header().Set("Content-Type", "application/json");
  httpx::EncodeJSONValue(w, 200, o);
}

void handleJMeterMemory(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  w.Header().Set("Content-Type", "application/json");
  httpx::EncodeJSONValue(w, 200, json::ToValue(d.registry->ReadMemory()));
}

// One decimal place: 12.36 is scaled to 123.6, raised to 124.1 and cut to 124, which gives 12.4.
double round1(double x) { return std::trunc(x * 10 + 0.5) / 10; }

void handleJMeterFreeMemory(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"POST"})) return;
  bool force = false;
  if (auto body = httpx::ReadJSONValue(r, kMiB); body && body->is_object()) {
    // Only a JSON boolean counts; the text "true" leaves `force` off.
    if (const json::Value* v = json::Get(*body, "force"); v != nullptr && v->is_bool()) {
      force = v->as_bool();
    }
  }
  // Looks at the runs of all scopes, unlike the clear route, because the memory is that of the
  // whole machine.
  if (int64_t live = d.registry->countLiveJMeterRuns(); live > 0 && !force) {
    return WriteJSONError(w, 409,
                          Sprintf("%d JMeter test(s) still running — wait for them to finish, or "
                                  "resend with force to reclaim anyway",
                                  live));
  }
  sysmem::Stats before = d.registry->ReadMemory();
  std::vector<sysmem::Step> steps = d.reclaim();
  // The pause gives the system time to settle, so that the second reading shows the effect of the
  // reclaim.
  std::this_thread::sleep_for(d.reclaim_settle);
  sysmem::Stats after = d.registry->ReadMemory();
  api::core::AuditRequest(r, "jmeter.free_memory", "",
                          fmt::format("used {:.1f} MB -> {:.1f} MB", before.UsedMB, after.UsedMB),
                          "ok");
  json::Object o;
  o["status"] = "ok";
  o["before"] = json::ToValue(before);
  o["after"] = json::ToValue(after);
  // Comes out negative when memory use grew in the meantime.
  o["freedMB"] = round1(before.UsedMB - after.UsedMB);
  o["steps"] = json::ToValue(steps);
  w.Header().Set("Content-Type", "application/json");
  httpx::EncodeJSONValue(w, 200, o);
}

// ---- Run folder files -----------------------------------------------------------------------

// A file of the results root, open.
class runFolderFile : public http::File {
 public:
  // Takes over the descriptor and closes it on destruction, so the caller must not close it after
  // a successful construction.
  runFolderFile(int fd, http::FileInfo info) : fd_(fd), info_(std::move(info)) {}
  ~runFolderFile() override { ::close(fd_); }
  http::FileInfo Info() const override { return info_; }
  // pread leaves the file offset alone. The result may be shorter than `n`, and 0 means the end of
  // the file.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    while (true) {
      ssize_t got = ::pread(fd_, buf, n, off);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(Error::FromErrno("read " + info_.name, errno));
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  http::FileInfo info_;
};

http::FileInfo fileInfoOf(std::string name, const struct stat& st) {
  http::FileInfo fi;
  fi.name = std::move(name);
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  fi.mod_time = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return fi;
}

// The results root as the file server reads it: every element below the root is opened without
// following links (a link answers as refused), so nothing outside the run folders is served
// even when a link is swapped in after the check of the request.
class runFolderFS : public http::FileSystem {
 public:
  explicit runFolderFS(std::string root) : root_(std::move(root)) {}
  Result<std::unique_ptr<http::File>> Open(std::string_view path) const override {
    // Opening a named pipe for reading would otherwise wait until a writer appears and hold the
    // request; regular files are not affected by O_NONBLOCK.
    int fd = hostclean::openBelowNoFollow(root_, path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return Fail(openError(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // errno is saved first, because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("stat " + std::string(path), err));
    }
    // Size and time come from the opened descriptor, so they describe the very file that will be
    // read, even if its name is replaced afterwards.
    return std::unique_ptr<http::File>(new runFolderFile(fd, fileInfoOf(BaseName(path), st)));
  }
  Result<std::vector<http::FileInfo>> ReadDir(std::string_view path) const override {
    int fd = hostclean::openBelowNoFollow(root_, path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return Fail(openError(path));
    // On success the directory stream owns `fd` and closedir releases it; only a failed fdopendir
    // leaves it to be closed here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("open " + std::string(path), err));
    }
    std::vector<http::FileInfo> out;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // A link is described as itself and not as its target. An entry that vanished since readdir
      // is skipped.
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(fileInfoOf(name, st));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

 private:
  static Error openError(std::string_view path) {
    // Reads errno, so it must be called right after the failed open. A link shows up there as
    // ELOOP and is passed on as a denied access.
    return Error::FromErrno("open " + std::string(path), errno == ELOOP ? EACCES : errno);
  }
  std::string root_;
};

// Whether the request's path reaches anything below the root through a link (the folder's
// index.html included, which the file server answers for a folder).
bool reachesThroughLink(const std::string& root, const std::string& rel) {
  int fd = hostclean::openBelowNoFollow(root, rel, O_RDONLY | O_NONBLOCK);
  // Only a link counts. A missing path returns false and is left for the file server to answer.
  if (fd < 0) return errno == ELOOP;
  struct stat st {};
  bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (!dir) return false;
  // The second look is needed because a request for a folder is answered with its index.html,
  // which may be a link although the folder is not.
  fd = hostclean::openBelowNoFollow(root, rel + "/index.html", O_RDONLY | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP;
  ::close(fd);
  return false;
}

// The folder's files carry the target's text (responses in result.jtl, logs): the kinds that
// are not pages go out as plain text that no browser sniffs into HTML.
class plainTextWriter : public http::ResponseWriter {
 public:
  explicit plainTextWriter(http::ResponseWriter& w) : w_(w) {}
  http::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // The headers have to be corrected before the status goes out, as later changes would not
    // reach the client.
    fix();
    w_.WriteHeader(code);
  }
  Result<size_t> Write(std::string_view data) override {
    // A handler may write a body without calling WriteHeader first, so the correction is made on
    // this path too.
    fix();
    return w_.Write(data);
  }
  Result<void> Flush() override { return w_.Flush(); }
  http::ResponseWriter* Unwrap() override { return &w_; }
  int Status() const override { return w_.Status(); }

 private:
  void fix() {
    // Runs at the first output and not on construction, so that it replaces the content type which
    // the file server has set by then.
    if (fixed_) return;
    fixed_ = true;
    w_.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w_.Header().Set("X-Content-Type-Options", "nosniff");
  }
  http::ResponseWriter& w_;
  bool fixed_ = false;
};

void handleReportFiles(http::ResponseWriter& w, http::Request& r) {
  std::string_view prefix = "/api/jmeter/report-files";
  // "/api/jmeter/report-files/shop-1/report/index.html" becomes "/shop-1/report/index.html", a
  // path relative to the results root. It runs before the link check and the file server, which
  // both expect that form.
  auto strip = [&](std::string& p) {
    if (std::string_view(p).starts_with(prefix)) p.erase(0, prefix.size());
    if (p.empty()) p = "/";
  };
  strip(r.path);
  strip(r.raw_path);
  const std::string root = jmeterResultsDir(jmeterScope(r));
  // runFolderFS refuses links by itself; this earlier check adds the audit entry and a message
  // that states the reason.
  if (reachesThroughLink(root, CleanPath("/" + r.path))) {
    api::core::AuditRefusal(r, "a link in a run folder: " + api::core::truncateDetail(r.path, 200));
    return textError(w, kLeavesRunFolder, 403);
  }
  auto server = http::FileServer(std::make_shared<runFolderFS>(root));
  // Lower-cased, so "RESULT.JTL" is treated like "result.jtl".
  std::string ext = ToLower(Ext(r.path));
  if (ext == ".jtl" || ext == ".log" || ext == ".csv" || ext == ".jmx") {
    plainTextWriter pw(w);
    return server(pw, r);
  }
  server(w, r);
}

// The role is checked outermost, so a caller without it is turned away before the feature is
// looked at.
http::Handler guarded(Role min, http::Handler h) {
  return api::core::RequireRole(min, api::core::RequireFeature("jmeter", std::move(h)));
}

// JMeter runs, stops and keeps its files on this machine, and frees its memory.
http::Handler onThisMachine(Role min, http::Handler h) {
  return api::core::RequireRole(min, api::core::OnThisMachine({.Feature = "jmeter"}, std::move(h)));
}

}  // namespace

void RegisterJMeterRoutes(http::ServeMux& mux, const Deps& deps_in) {
  // One filled copy is shared by the handlers below, so they work on the same registry, clock and
  // settings.
  auto d = std::make_shared<Deps>(filled(deps_in));
  auto with = [d](void (*fn)(const Deps&, http::ResponseWriter&, http::Request&)) {
    // Each lambda holds its own reference to the shared Deps, which therefore lives as long as the
    // mux keeps the handlers.
    return [d, fn](http::ResponseWriter& w, http::Request& r) { fn(*d, w, r); };
  };
  // Registered for viewers because of GET; the handler itself demands the operator role for POST.
  mux.Handle("/api/jmeter/templates", guarded(Role::kViewer, handleJMeterTemplates));
  mux.Handle("/api/jmeter/scripts", guarded(Role::kViewer, handleJMeterScripts));
  mux.Handle("/api/jmeter/run", onThisMachine(Role::kOperator, with(handleJMeterRun)));
  mux.Handle("/api/jmeter/run-dynamic",
             onThisMachine(Role::kOperator, with(handleJMeterRunDynamic)));
  mux.Handle("/api/jmeter/stop", onThisMachine(Role::kOperator, with(handleJMeterStop)));
  mux.Handle("/api/jmeter/clear", onThisMachine(Role::kOperator, with(handleJMeterClear)));
  mux.Handle("/api/jmeter/reports", guarded(Role::kViewer, handleJMeterReports));
  mux.Handle("/api/jmeter/status", guarded(Role::kViewer, with(handleJMeterStatus)));
  mux.Handle("/api/jmeter/console", guarded(Role::kViewer, handleJMeterConsole));
  // A viewer may read this, but the figures are the host's, so it goes through the machine rule
  // and not through `guarded`.
  mux.Handle("/api/jmeter/memory", onThisMachine(Role::kViewer, with(handleJMeterMemory)));
  mux.Handle("/api/jmeter/free-memory",
             onThisMachine(Role::kOperator, with(handleJMeterFreeMemory)));
  // The trailing slash makes this a whole subtree: the rest of the path names a file in a run
  // folder.
  mux.Handle("/api/jmeter/report-files/", guarded(Role::kViewer, handleReportFiles));
}

}  // namespace vl::modules::load_tests
