// The /api/loadtest/ routes of the native engine: suites, run, result, live and import.
#include "api/modules/load_tests/service.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <mutex>

#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/load_tests/common.h"
#include "api/modules/load_tests/compare_routes.h"
#include "api/modules/load_tests/target_sampler.h"
#include "audit/writer.h"
#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "loadgen/har.h"

namespace vl::modules::load_tests {

using api::core::AllowMethods;
using api::core::WriteJSON;
using api::core::WriteJSONError;
using auth::Role;

std::string safeRunName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      bool keep = std::isalnum(c) != 0 || c == '_' || c == '.';
      out.push_back(keep ? static_cast<char>(c) : '_');
      i++;
    } else {
      // One "_" per character, however many bytes it takes.
      auto [r, n] = DecodeRune(name.substr(i));
      out.push_back('_');
      i += n == 0 ? 1 : n;
    }
  }
  out = std::string(Trim(out, "_"));
  if (out.find_first_not_of('.') == std::string::npos) return "suite";
  if (out.size() > 60) out.resize(60);
  return out;
}

bool validRunID(std::string_view id) {
  static const re2::RE2 pattern("^[A-Za-z0-9_.-]{1,120}$");
  if (!re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern)) return false;
  if (id.find_first_not_of('.') == std::string_view::npos) return false;
  return id.find("..") == std::string_view::npos;
}

// ---- nativeProc ------------------------------------------------------------------------------

namespace {
class appendWriter : public ConsoleWriter {
 public:
  explicit appendWriter(int fd) : fd_(fd) {}
  ~appendWriter() override { Close(); }
  void Write(std::string_view text) override {
    if (fd_ >= 0) (void)!::write(fd_, text.data(), text.size());
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};
class nopWriteCloser : public ConsoleWriter {
 public:
  void Write(std::string_view) override {}
  void Close() override {}
};
}  // namespace

std::unique_ptr<ConsoleWriter> nativeProc::Console() {
  int fd = ::open(JoinPath(Dir, "console.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::make_unique<nopWriteCloser>();
  return std::make_unique<appendWriter>(fd);
}
Result<void> nativeProc::Stop() { return run->Stop(); }
Result<void> nativeProc::Wait() { return run->Wait(); }
std::optional<std::string> nativeProc::Verdict() { return run->Verdict(); }

// ---- Baselines -------------------------------------------------------------------------------

std::string baselinesPath(std::string_view scope) {
  return JoinPath(jmeterResultsDir(scope), "baselines.json");
}

std::map<std::string, std::string> loadBaselines(std::string_view scope) {
  std::map<std::string, std::string> m;
  if (auto text = ReadFile(baselinesPath(scope))) (void)json::Unmarshal(*text, m);
  return m;
}

Result<void> saveBaselines(std::string_view scope, const std::map<std::string, std::string>& m) {
  if (auto made = MkdirAll(jmeterResultsDir(scope)); !made) return made;
  return WriteFileAtomic(baselinesPath(scope), json::WriteIndent(json::ToValue(m)));
}

namespace {
std::optional<std::pair<std::string, loadgen::Statistics>> baselineFor(std::string_view scope,
                                                                       const std::string& suite) {
  auto m = loadBaselines(scope);
  auto it = m.find(suite);
  if (it == m.end() || !validRunID(it->second)) return std::nullopt;
  auto st = readRunStatistics(JoinPath(jmeterResultsDir(scope), it->second));
  if (!st) return std::nullopt;
  return std::pair{it->second, std::move(*st)};
}
}  // namespace

// ---- Starting a run --------------------------------------------------------------------------

std::expected<RunPtr, StartError> startLoadRun(const Deps& d, loadStart in) {
  loadgen::Suite s = in.Suite;
  loadgen::Normalize(s);
  if (auto v = loadgen::Validate(s); !v) {
    return std::unexpected(StartError{StartError::kInvalid, v.error().message()});
  }
  Registry& reg = *d.registry;
  auto busy = [](int64_t live) {
    return std::unexpected(StartError{
        StartError::kBusy,
        Sprintf("%d load test(s) are already running (the limit is %d)", live, maxConcurrentRuns)});
  };
  if (int64_t live = reg.countLiveJMeterRuns(); live >= maxConcurrentRuns) return busy(live);
  auto folder = makeRunFolder(jmeterResultsDir(in.Scope), safeRunName(s.Name), reg.clock().Now());
  if (!folder) {
    return std::unexpected(StartError{StartError::kCouldNotStart,
                                      "could not start the run: " + folder.error().message()});
  }
  auto [id, dir] = *folder;
  loadgen::Options opts;
  opts.Dir = dir;
  opts.SummaryEvery = std::chrono::seconds(2);
  // The engine holds every connection of the run, the client's and the raw sockets', to the
  // reach it was started with; a dial control would also turn the environment's proxy off, so
  // only workspace mode sets one.
  opts.ReachesThisMachine = in.Reach.ReachesThisMachine();
  if (api::core::SaaSMode()) {
    opts.DialControl = [](const std::string& network, const std::string& address) {
      return api::core::SaasDialControl(network, address, -1);
    };
  }
  if (auto base = baselineFor(in.Scope, s.Name)) {
    opts.BaselineRun = base->first;
    opts.Baseline = std::move(base->second);
  }
  if (s.Monitor && !s.Monitor->Environment.empty()) {
    Result<loadgen::SampleTarget> sampler = Fail("no configuration store");
    if (in.Store) {
      auto [env, found] = api::core::LoadEnvByID(*in.Store, s.Monitor->Environment);
      // The host is watched with the reach the run was started with, as its samples are.
      api::core::MarkEnvReach(in.Reach, env);
      if (!found) {
        sampler = Fail(Sprintf("no environment %q", s.Monitor->Environment));
      } else if (std::string why = api::core::HostTargetError(env); !why.empty()) {
        // A workspace may not watch the panel's own machine or a Windows host.
        sampler = Fail(why);
      } else if (d.target_sampler) {
        sampler = d.target_sampler(in.Store, env);
      } else {
        sampler = targetSampler(in.Store, env);
      }
    }
    if (sampler) {
      opts.SampleTarget = *sampler;
    } else {
      Error err = sampler.error();
      opts.SampleTarget = [err](const Context&) -> Result<loadgen::TargetReading> {
        return Fail(err);
      };
    }
  }
  sysmem::Stats mem = reg.ReadMemory();
  auto rec = std::make_shared<jmeterRun>();
  rec->Scope = in.Scope;
  rec->ID = id;
  rec->Engine = "native";
  rec->Mode = "suite";
  rec->Script = s.Name;
  rec->Target = s.BaseUrl;
  rec->Threads = s.Load.Users;
  rec->RampUp = s.Load.RampUpSec;
  rec->Loops = s.Load.Loops;
  rec->ExpectedSamples = loadgen::ExpectedSamples(s);
  rec->RunDir = dir;
  rec->Trigger = in.Trigger;
  rec->Notify = s.Notify;
  rec->StartUsedMB = mem.UsedMB;
  rec->PeakUsedMB = mem.UsedMB;
  rec->PeakUsedPct = mem.UsedPercent;
  auto outcome = reg.Register(rec, [&](jmeterRun& run) -> Result<void> {
    auto started = loadgen::Start(s, std::move(opts));
    if (!started) return Fail(started.error());
    run.proc = std::make_shared<nativeProc>(*started, dir);
    run.StartedAt = reg.clock().Now();
    return Ok();
  });
  if (auto* refused = std::get_if<Registry::Refused>(&outcome)) {
    ::rmdir(dir.c_str());
    return busy(refused->live);
  }
  if (auto* err = std::get_if<Error>(&outcome)) {
    return std::unexpected(
        StartError{StartError::kCouldNotStart, "could not start the run: " + err->message()});
  }
  // Built here rather than from the request: a scheduled run has none.
  audit::Entry e{.User = in.User,
                 .Role = in.Role,
                 .Action = "loadtest.run",
                 .Target = id,
                 .Detail = Sprintf("suite=%q base=%s users=%d rampup=%ds loops=%d duration=%ds "
                                   "steps=%d trigger=%s",
                                   s.Name, s.BaseUrl, s.Load.Users, s.Load.RampUpSec, s.Load.Loops,
                                   s.Load.DurationSec, static_cast<int64_t>(loadgen::StepCount(s)),
                                   in.Trigger),
                 .Result = "ok",
                 .Remote = in.Remote};
  if (in.Request != nullptr) {
    api::core::AuditLog(*in.Request, std::move(e));
  } else {
    audit::Write(e);
  }
  return rec;
}

// ---- Suites document -------------------------------------------------------------------------

namespace {

constexpr size_t kMiB = 1048576;
const std::string kSuitesDoc = "loadtest-suites.json";
std::mutex suitesMu;

std::string suitesPath() { return JoinPath("config", kSuitesDoc); }

Result<std::string> readLoadSuites(http::Request& r) {
  if (api::core::SaaSMode()) {
    auto got = api::core::Cfg(r)->Read(r.ctx, kSuitesDoc);
    if (!got || got->empty()) return std::string("[]");
    return *got;
  }
  auto got = ReadFile(suitesPath());
  if (!got) {
    if (isNotExist(got.error())) return std::string("[]");
    return Fail(got.error());
  }
  return *got;
}

Result<void> writeLoadSuites(http::Request& r, std::string_view bytes) {
  std::lock_guard lock(suitesMu);
  if (api::core::SaaSMode()) return api::core::Cfg(r)->Write(r.ctx, kSuitesDoc, bytes);
  if (auto made = MkdirAll("config"); !made) return made;
  return WriteFileAtomic(suitesPath(), bytes);
}

}  // namespace

// ---- Secrets ---------------------------------------------------------------------------------

namespace {
bool secretVariable(std::string_view name) {
  std::string n = ToLower(name);
  for (const char* w : {"authorization", "token", "password", "secret", "key", "cookie"}) {
    if (Contains(n, w)) return true;
  }
  return false;
}
bool secretHeader(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  return n == "authorization" || n == "cookie" || n == "proxy-authorization" ||
         n.ends_with("-api-key");
}
void maskHeaders(json::Value* headers) {
  if (headers == nullptr || !headers->is_array()) return;
  for (json::Value& h : headers->as_array()) {
    if (!h.is_object()) continue;
    const json::Value* name = json::Get(h, "name");
    if (name != nullptr && name->is_string() && secretHeader(name->as_string())) {
      for (auto& kv : h.as_object()) {
        if (json::detail::KeyMatches(kv.key(), "value") && kv.value().is_string() &&
            !kv.value().as_string().empty()) {
          kv.value() = kMask;
        }
      }
    }
  }
}
json::Value* member(json::Value& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  for (auto& kv : o.as_object()) {
    if (json::detail::KeyMatches(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}
void maskSteps(json::Value* steps) {
  if (steps == nullptr || !steps->is_array()) return;
  for (json::Value& st : steps->as_array()) maskHeaders(member(st, "headers"));
}
}  // namespace

std::string maskSuiteSecrets(std::string_view doc) {
  auto v = json::Parse(doc);
  if (!v || !v->is_array()) return std::string(doc);
  for (json::Value& s : v->as_array()) {
    if (json::Value* vars = member(s, "variables"); vars != nullptr && vars->is_object()) {
      for (auto& kv : vars->as_object()) {
        if (secretVariable(kv.key()) && kv.value().is_string() && !kv.value().as_string().empty()) {
          kv.value() = kMask;
        }
      }
    }
    maskHeaders(member(s, "headers"));
    maskSteps(member(s, "steps"));
    if (json::Value* sc = member(s, "scenarios"); sc != nullptr && sc->is_array()) {
      for (json::Value& one : sc->as_array()) maskSteps(member(one, "steps"));
    }
  }
  return json::WriteIndent(*v);
}

namespace {
void keepHeaders(std::vector<loadgen::Header>& in, const std::vector<loadgen::Header>& old) {
  for (auto& h : in) {
    if (h.Value != kMask || !secretHeader(h.Name)) continue;
    for (const auto& o : old) {
      if (EqualFoldASCII(o.Name, h.Name)) {
        h.Value = o.Value;
        break;
      }
    }
  }
}
void keepSteps(std::vector<loadgen::Step>& in, const std::vector<loadgen::Step>& old) {
  for (size_t i = 0; i < in.size(); i++) {
    const loadgen::Step* match = nullptr;
    for (const auto& o : old) {
      if (o.Name == in[i].Name) {
        match = &o;
        break;
      }
    }
    if (match == nullptr && i < old.size()) match = &old[i];
    if (match != nullptr) keepHeaders(in[i].Headers, match->Headers);
  }
}
}  // namespace

void keepMaskedSecrets(std::vector<loadgen::Suite>& incoming,
                       const std::vector<loadgen::Suite>& stored) {
  for (auto& s : incoming) {
    const loadgen::Suite* old = nullptr;
    for (const auto& o : stored) {
      if (o.Name == s.Name) {
        old = &o;
        break;
      }
    }
    if (old == nullptr) continue;
    for (auto& [name, value] : s.Variables) {
      if (value != kMask) continue;
      if (auto it = old->Variables.find(name); it != old->Variables.end()) value = it->second;
    }
    keepHeaders(s.Headers, old->Headers);
    keepSteps(s.Steps, old->Steps);
    for (auto& sc : s.Scenarios) {
      for (const auto& osc : old->Scenarios) {
        if (osc.Name == sc.Name) keepSteps(sc.Steps, osc.Steps);
      }
    }
  }
}

// ---- Routes ----------------------------------------------------------------------------------

namespace {

void writeAppJSON(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void handleLoadSuites(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    auto doc = readLoadSuites(r);
    if (!doc) return WriteJSONError(w, 500, "could not read the saved suites");
    // Recorded tokens and credentials stay on the panel: every reader sees them masked.
    return writeAppJSON(w, maskSuiteSecrets(*doc));
  }
  if (r.method != "POST") return api::core::MethodNotAllowed(w, r, {"GET", "POST"});
  if (!api::core::EnsureRole(w, r, Role::kOperator, "editing load-test suites")) return;
  auto raw = r.ReadAll(kMiB);
  std::string body;
  if (!raw) {
    if (!raw.error().Is(http::ErrBodyTooLarge())) {
      return WriteJSONError(w, 400, "could not read the request body");
    }
  } else {
    body = std::move(*raw);
  }
  std::vector<loadgen::Suite> suites;
  auto parsed = json::Unmarshal(body, suites);
  // A null would decode as no suites and wipe them all; only an explicit [] clears.
  bool null_body = raw && TrimSpace(body) == "null";
  if (!raw || !parsed || null_body) {
    std::string why = !raw      ? "unexpected end of JSON input"
                      : !parsed ? parsed.error().message()
                                : "got null";
    return WriteJSONError(
        w, 400, "suites must be a JSON array of {name, baseUrl, steps, load} objects: " + why);
  }
  std::vector<loadgen::Suite> stored;
  auto stored_doc = readLoadSuites(r);
  if (stored_doc) (void)json::Unmarshal(*stored_doc, stored);
  keepMaskedSecrets(suites, stored);
  for (size_t i = 0; i < suites.size(); i++) {
    loadgen::Normalize(suites[i]);
    if (auto v = loadgen::Validate(suites[i]); !v) {
      return WriteJSONError(
          w, 400,
          Sprintf("suite %d (%q): %v", static_cast<int64_t>(i + 1), suites[i].Name, v.error()));
    }
    for (size_t j = 0; j < i; j++) {
      if (suites[j].Name == suites[i].Name) {
        return WriteJSONError(w, 400,
                              Sprintf("two suites are both named %q — names are how a suite is "
                                      "chosen, so they have to be unique",
                                      suites[i].Name));
      }
    }
  }
  std::string out = json::WriteIndent(json::ToValue(suites));
  // A scheduled run watches its environment later with no caller: the save holds the caller's
  // reach of it.
  if (!api::core::RefuseReach(
          w, r,
          api::core::NamedEnvironmentsOutOfReach(
              r, *api::core::Cfg(r), kSuitesDoc,
              stored_doc ? std::optional<std::string>(*stored_doc) : std::nullopt, out))) {
    return;
  }
  if (!writeLoadSuites(r, out)) return WriteJSONError(w, 500, "could not save the suites");
  if (!api::core::SaaSMode() && d.schedules_changed) d.schedules_changed();
  api::core::AuditRequest(r, "loadtest.suites.save", suitesPath(),
                          Sprintf("%d suite(s)", static_cast<int64_t>(suites.size())), "ok");
  json::Object o;
  o["status"] = "ok";
  o["count"] = static_cast<int64_t>(suites.size());
  writeAppJSON(w, json::Write(o) + "\n");
}

struct loadRunReq {
  std::string Suite;
  std::optional<loadgen::Suite> Inline;
  std::optional<loadgen::Load> Override;
  std::map<std::string, std::string> Variables;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("suite", &loadRunReq::Suite, kOmitEmpty),
                           json::Field("inline", &loadRunReq::Inline, kOmitEmpty),
                           json::Field("override", &loadRunReq::Override, kOmitEmpty),
                           json::Field("variables", &loadRunReq::Variables, kOmitEmpty));
  }
};

Result<loadgen::Suite> resolveSuite(http::Request& r, const loadRunReq& req) {
  loadgen::Suite s;
  if (req.Inline) {
    s = *req.Inline;
  } else {
    if (TrimSpace(req.Suite).empty()) return Fail("name a saved suite or send one inline");
    auto doc = readLoadSuites(r);
    if (!doc) return Fail("could not read the saved suites");
    std::vector<loadgen::Suite> all;
    if (!json::Unmarshal(*doc, all)) return Fail("the saved suites are not valid JSON");
    bool found = false;
    for (auto& one : all) {
      if (one.Name == req.Suite) {
        s = std::move(one);
        found = true;
        break;
      }
    }
    if (!found) return Fail(Sprintf("no saved suite named %q", req.Suite));
  }
  if (req.Override) s.Load = *req.Override;
  if (!req.Variables.empty()) {
    for (const auto& [k, v] : req.Variables) s.Variables[k] = v;
  }
  return s;
}

void handleLoadRun(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"POST"})) return;
  loadRunReq req;
  if (!httpx::DecodeBody(w, r, req, kMiB)) return;
  auto suite = resolveSuite(r, req);
  if (!suite) return WriteJSONError(w, 400, suite.error().message());
  // Watching an environment reads its host: the caller must be allowed on it.
  if (suite->Monitor && !suite->Monitor->Environment.empty() &&
      !api::core::EnsureEnvAllowed(w, r, suite->Monitor->Environment)) {
    return;
  }
  auto [user, role] = api::core::RequestUser(r);
  loadStart in{.Scope = jmeterScope(r),
               .Store = api::core::Cfg(r),
               .Suite = std::move(*suite),
               .Trigger = "manual",
               .User = user,
               .Role = role,
               .Remote = r.remote_addr,
               .Request = &r,
               .Reach = api::core::CallerReach(r)};
  auto started = startLoadRun(d, std::move(in));
  if (!started) {
    int status = started.error().kind == StartError::kBusy            ? 409
                 : started.error().kind == StartError::kCouldNotStart ? 500
                                                                      : 400;
    return WriteJSONError(w, status, started.error().message);
  }
  json::Object o;
  o["status"] = "started";
  o["run_id"] = (*started)->ID;
  o["engine"] = "native";
  o["expectedSamples"] = (*started)->ExpectedSamples;
  writeAppJSON(w, json::Write(o) + "\n");
}

struct loadResultSummary {
  int64_t Samples = 0, Errors = 0;
  double ErrorPct = 0, AvgMs = 0, P95Ms = 0, P99Ms = 0, Throughput = 0, Apdex = 0;
  static constexpr auto JsonFields() {
    using S = loadResultSummary;
    return std::make_tuple(json::Field("samples", &S::Samples), json::Field("errors", &S::Errors),
                           json::Field("errorPct", &S::ErrorPct), json::Field("avgMs", &S::AvgMs),
                           json::Field("p95Ms", &S::P95Ms), json::Field("p99Ms", &S::P99Ms),
                           json::Field("throughput", &S::Throughput),
                           json::Field("apdex", &S::Apdex));
  }
};

struct loadResult {
  std::string Run, Engine, Status;
  bool Complete = false;
  std::string Verdict;
  std::optional<loadResultSummary> Summary;
  std::vector<loadgen::CriterionResult> Criteria;
  std::string Report, JUnit, Error;
  static constexpr auto JsonFields() {
    using R = loadResult;
    using json::kOmitEmpty;
    return std::make_tuple(
        json::Field("run", &R::Run), json::Field("engine", &R::Engine, kOmitEmpty),
        json::Field("status", &R::Status), json::Field("complete", &R::Complete),
        json::Field("verdict", &R::Verdict, kOmitEmpty),
        json::Field("summary", &R::Summary, kOmitEmpty),
        json::Field("criteria", &R::Criteria, kOmitEmpty),
        json::Field("report", &R::Report, kOmitEmpty), json::Field("junit", &R::JUnit, kOmitEmpty),
        json::Field("error", &R::Error, kOmitEmpty));
  }
};

namespace {
// How long the result waits for a stopped run to wind down before it answers it as running.
constexpr auto kEndWait = std::chrono::seconds(5);

// Whether the run's engine has ended, its report written. A stop marks the record at once
// while the engine still winds down and writes the report: the answer waits for that a
// moment, so that a run the result calls ended has its report in place.
bool ended(const jmeterRun& rec, const Context& req) {
  auto native = std::dynamic_pointer_cast<nativeProc>(rec.proc);
  if (!native || rec.reaped) return true;
  Context done = native->run->Done();
  auto until = std::chrono::steady_clock::now() + kEndWait;
  while (!done.WaitFor(std::chrono::milliseconds(20))) {
    if (req.Done() || std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}
}  // namespace

void handleLoadResult(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  std::string id = r.Query().Get("run");
  if (!validRunID(id)) {
    return WriteJSONError(w, 400, "name the run: ?run=<run id>, as /api/loadtest/run returned it");
  }
  std::string scope = jmeterScope(r);
  loadResult out;
  out.Run = id;
  auto entry = d.registry->Find(scope, id);
  if (entry && entry->Status != "running" && !ended(*entry, r.ctx)) entry->Status = "running";
  if (entry) {
    out.Engine = entry->Engine;
    out.Status = entry->Status;
    out.Verdict = entry->Verdict;
    out.Error = entry->Err;
  }
  std::string dir = JoinPath(jmeterResultsDir(scope), id);
  auto st = readRunStatistics(dir);
  if (!entry) {
    if (!DirExists(dir)) return WriteJSONError(w, 404, Sprintf("no run %q", id));
    out.Status = "unknown";
    if (st) {
      out.Engine = "native";
      out.Status = st->complete ? "completed" : "stopped";
    }
  }
  if (out.Status == "running") return WriteJSON(w, 200, out);
  if (st) {
    out.Complete = st->complete;
    const auto& t = st->total;
    out.Summary = loadResultSummary{t.samples, t.errors, t.errorPct,   t.avgMs,
                                    t.p95Ms,   t.p99Ms,  t.throughput, t.apdex};
    if (st->verdict) {
      out.Criteria = st->verdict->Results;
      if (out.Verdict.empty()) out.Verdict = st->verdict->Passed ? "passed" : "failed";
    }
  }
  std::string base = "/api/jmeter/report-files/" + escapeSegment(id) + "/report/";
  if (FileExists(JoinPath(JoinPath(dir, "report"), "index.html"))) out.Report = base + "index.html";
  if (FileExists(JoinPath(JoinPath(dir, "report"), "junit.xml"))) out.JUnit = base + "junit.xml";
  WriteJSON(w, 200, out);
}

void handleLoadLive(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  std::string id = r.Query().Get("run");
  if (!validRunID(id)) return WriteJSONError(w, 400, "not a run id");
  auto since = ParseNumber<int64_t>(r.Query().Get("since"));
  RunPtr rec = d.registry->FindShared(jmeterScope(r), id);
  auto native = rec ? std::dynamic_pointer_cast<nativeProc>(rec->proc) : nullptr;
  if (!native) {
    return WriteJSONError(w, 404,
                          Sprintf("run %q is not a built-in run this panel is holding", id));
  }
  loadgen::LiveSnapshot snap = native->run->Live(since ? *since : 0);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(json::Marshal(snap) + "\n");
}

constexpr size_t kHARLimit = 64 * kMiB;

void handleLoadImport(http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"POST"})) return;
  std::string format = r.Query().Get("format");
  if (!format.empty() && format != "har") return WriteJSONError(w, 400, "format must be har");
  auto body = r.ReadAll(kHARLimit);
  if (!body) {
    if (body.error().Is(http::ErrBodyTooLarge())) {
      return WriteJSONError(
          w, 413, Sprintf("the recording is over %d MB; export it without response bodies", 64));
    }
    return WriteJSONError(w, 400, body.error().message());
  }
  auto imported = loadgen::FromHAR(*body, r.Query().Get("name"), r.Query().Get("allHosts") == "1",
                                   r.Query().Get("static") == "1");
  if (!imported) return WriteJSONError(w, 400, imported.error().message());
  api::core::AuditRequest(
      r, "loadtest.import", imported->suite.Name,
      Sprintf("format=har steps=%d base=%s", static_cast<int64_t>(imported->suite.Steps.size()),
              imported->suite.BaseUrl),
      "ok");
  json::Object o;
  o["suite"] = json::ToValue(imported->suite);
  o["notes"] = json::ToValue(imported->notes);
  writeAppJSON(w, json::Write(o) + "\n");
}

http::Handler guarded(Role min, http::Handler h) {
  return api::core::RequireRole(min, api::core::RequireFeature("jmeter", std::move(h)));
}

// The load engine runs on this machine, and saved suites run there on their schedules.
http::Handler onThisMachine(Role min, http::Handler h) {
  return api::core::RequireRole(min, api::core::OnThisMachine({.Feature = "jmeter"}, std::move(h)));
}

}  // namespace

void RegisterLoadTestRoutes(http::ServeMux& mux, const Deps& deps_in) {
  auto d = std::make_shared<Deps>(filled(deps_in));
  auto with = [d](void (*fn)(const Deps&, http::ResponseWriter&, http::Request&)) {
    return [d, fn](http::ResponseWriter& w, http::Request& r) { fn(*d, w, r); };
  };
  mux.Handle("/api/loadtest/suites", onThisMachine(Role::kViewer, with(handleLoadSuites)));
  mux.Handle("/api/loadtest/run", onThisMachine(Role::kOperator, with(handleLoadRun)));
  mux.Handle("/api/loadtest/result", guarded(Role::kViewer, with(handleLoadResult)));
  mux.Handle("/api/loadtest/live", guarded(Role::kViewer, with(handleLoadLive)));
  mux.Handle("/api/loadtest/import", guarded(Role::kOperator, handleLoadImport));
  registerLoadCompareRoutes(mux, d);
}

}  // namespace vl::modules::load_tests
