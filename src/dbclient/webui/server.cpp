/*
 * Answers the HTTP API of a database client under one path prefix. Requests enter at serve(),
 * which checks origin and guard, leaves the write right and the machine reach on the request, and
 * passes it to the routes. A typical handler checks its input, finds the caller's session, runs an
 * adapter call on it under the query timeout, audits the outcome and writes JSON. Configuration
 * and guard are shared under mu_ and copied out before use, while save_mu_ spans a whole change to
 * the saved connections. Closing goes from the backup runner over the transfer jobs to the
 * sessions.
 */
#include "dbclient/webui/server.h"

#include <algorithm>
#include <set>

#include "api/core/config/target_env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json/append.h"
#include "base/log.h"
#include "base/strings.h"
#include "dbclient/adapter/adapter_json.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/text_rows.h"
#include "dbclient/config/restore.h"
#include "dbclient/value/value.h"
#include "dbclient/webui/schedule_backup.h"
#include "httpx/httpx.h"

namespace vl::dbclient::webui {
namespace {

using api::core::WriteJSON;
using api::core::WriteJSONError;
using httpx::DecodeBody;

// Ends in a slash on purpose: writesState cuts it off whole to get "connections" or
// "sessions/...", and routes() appends its patterns directly to it.
constexpr std::string_view kPrefix = "/api/dbclient/";

// The role the client's gate asks of its callers: naming an environment to go through needs it
// there too.
constexpr auth::Role kViaRole = auth::Role::kOperator;

// Why the caller may not have the panel connect through environment `via` (a session, a saved
// connection, a backup): empty when it may or when `via` is empty.
std::string viaOutOfReach(http::Request& r, std::string_view via) {
  // A name made of blanks counts as no environment, so it passes here like a direct connection.
  std::string id(TrimSpace(via));
  if (id.empty()) return "";
  return api::core::NamedEnvOutOfReach(r, id, kViaRole);
}

// Whether the tunnel of `via` must refuse an address of this machine: the caller's context does
// not reach it (going through "local" itself was refused before).
bool refuseThisMachine(const http::Request& r, std::string_view via) {
  // An empty `via` is not the panel host either, so a direct connection by a caller without the
  // reach gives true as well.
  return TrimSpace(via) != api::core::kPanelHostEnv && !r.ctx.ReachesThisMachine();
}

// The 403 sentence of a connection or file refused because it lands on this machine: the shared
// sentence of a caller held off "local", with what was refused in parentheses.
std::string thisMachineOutOfReach(const http::Request& r, const Error& refusal) {
  std::string why = api::core::MachineOutOfReach(r, refusal.message(), kViaRole);
  // The text must not come back empty: RefuseReach takes an empty sentence as "nothing to refuse".
  // Hence the refusal's own message when the shared check has nothing to say.
  return why.empty() ? refusal.message() : why;
}

// Tells whether a session works on a local file, by its driver name in either spelling and in any
// letter case. sessionByID asks this before a session is used.
bool fileSession(const Session& s) {
  std::string d = ToLower(s.Driver);
  return d == "sqlite" || d == "sqlite3";
}

// What the gate decided about the caller, carried to the handlers on the request.
struct Access {
  // Starts as false, so write access exists only where serve() has set it.
  bool may_write = false;
};
// A request without an Access value, one that did not come through serve(), counts as having no
// write access.
bool mayWrite(const http::Request& r) {
  auto a = r.GetValue<Access>();
  return a && a->may_write;
}

// Paths that change saved state or rows: saved connections, the transfer folder, grid edits.
bool writesState(const http::Request& r) {
  // Judged from the method and the path text alone, because serve() asks before the mux has
  // matched a route. A new route that changes saved state has to be added here too, or callers
  // without write access get through to it.
  std::string_view p = r.path;
  if (!p.starts_with(kPrefix)) return false;
  p.remove_prefix(kPrefix.size());
  bool safe = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
  // DELETE on "connections/main" gives true and GET on "connections" gives false, so readers can
  // still list what is saved.
  if ((p == "connections" || p.starts_with("connections/")) && !safe) return true;
  if ((p == "transfer/copy" || p == "transfer/import") && r.method == "POST") return true;
  if (p == "settings/transferdir" && !safe) return true;
  if (p == "schedules" || p.starts_with("schedules/")) return true;  // every method
  // POST on "sessions/7/edits" gives true, on "sessions/7/query" false: whether a statement writes
  // can't be told from its path, so query() passes the caller's right on to the execution instead.
  return p.starts_with("sessions/") && p.ends_with("/edits") && !safe;
}

struct ConnectionBody {
  std::string Name, Type, DSN, Via;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &ConnectionBody::Name), json::Field("type", &ConnectionBody::Type),
        json::Field("dsn", &ConnectionBody::DSN), json::Field("via", &ConnectionBody::Via));
  }
};
// Describes a connection in one of two ways: Connection names a saved one, whose type, DSN and
// `via` then replace those sent here, or Connection is blank and the other fields count.
struct OpenBody {
  std::string Connection, Type, DSN, Via, Label;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("connection", &OpenBody::Connection),
                           json::Field("type", &OpenBody::Type), json::Field("dsn", &OpenBody::DSN),
                           json::Field("via", &OpenBody::Via),
                           json::Field("label", &OpenBody::Label));
  }
};
struct QueryBody {
  std::string Query;
  // Negative numbers mean the same as 0, since query() sets a row limit only for values above 0.
  int Limit = 0;  // none
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("query", &QueryBody::Query),
                           json::Field("limit", &QueryBody::Limit));
  }
};
struct NameBody {
  std::string Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &NameBody::Name));
  }
};
struct ReadOnlyBody {
  bool ReadOnly = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("readOnly", &ReadOnlyBody::ReadOnly));
  }
};

json::Array strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(json::String(s));
  return a;
}

// The form shared by opening and listing; listSessions adds "owner" and "mine" to it. Database and
// read-only state are asked of the session at this moment, as both can change after opening.
json::Object sessionJSON(const Session& s) {
  json::Object o;
  o["id"] = s.ID;
  o["driver"] = s.Driver;
  o["label"] = s.Label;
  o["dsn"] = s.DSN;
  o["database"] = s.CurrentDatabase();
  o["readOnly"] = s.ReadOnly();
  return o;
}

// {"columns", "rows", "message", "truncated", "durationMs"}: written as text, since a document
// tree of thousands of rows costs more than the text; the same text json::Write gives for it.
// The beginning, up to the rows:
void appendAnswerHead(std::string& body, const std::vector<std::string>& columns) {
  // Leaves the text open right after "rows": the next thing appended must be one complete JSON
  // array, and then finishAnswer closes the object.
  body += "{\"columns\":";
  body += json::Write(json::Value(strings(columns)));
  body += ",\"rows\":";
}

// What follows the rows; the whole answer goes out in one write of known length, uncopied.
void finishAnswer(http::ResponseWriter& w, std::string body, std::string_view message,
                  bool truncated, Duration took) {
  // Expects `body` to end with the rows array. For one column id, no rows and 12 ms the whole text
  // is {"columns":["id"],"rows":[],"message":"","truncated":false,"durationMs":12}.
  body += ",\"message\":";
  json::AppendString(body, message);
  body += truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  body += ",\"durationMs\":";
  // The cast cuts off fractions: 1.9 ms is reported as 1.
  body += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  body += "}\n";
  // The length is taken only now that the closing brace and newline are in the body, and the
  // headers have to be set before WriteHeader sends them.
  auto& h = w.Header();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

void writeAnswer(http::ResponseWriter& w, const std::vector<std::string>& columns,
                 std::string_view rows, std::string_view message, bool truncated, Duration took) {
  std::string body;
  // The 256 extra bytes are room for the column names and the closing fields; with longer names
  // the string simply grows again.
  body.reserve(rows.size() + 256);
  appendAnswerHead(body, columns);
  body += rows;
  finishAnswer(w, std::move(body), message, truncated, took);
}

// The answer of a query or a preview: rows cut to the limit (then marked truncated), column
// names from the rows when the engine gave none, every value JSON-safe.
void writeResult(http::ResponseWriter& w, adapter::QueryResult res, int limit, Duration took) {
  // A limit of 0 or less cuts nothing. With limit 100, 101 rows become 100 and are marked
  // truncated, while exactly 100 rows keep the flag the engine gave.
  if (limit > 0 && res.Rows.size() > static_cast<size_t>(limit)) {
    res.Rows.resize(static_cast<size_t>(limit));
    res.Truncated = true;
  }
  if (res.Columns.empty()) {
    // The set only remembers which names were met; the order is that of first appearance. Rows
    // with the keys a, b and then b, c give a, b, c. This runs after the cut, so a name found only
    // in dropped rows is not listed.
    std::set<std::string, std::less<>> seen;
    for (const auto& row : res.Rows) {
      for (const auto& [k, v] : row) {
        if (seen.insert(k).second) res.Columns.push_back(k);
      }
    }
  }
  std::string rows;
  value::AppendSafeRows(rows, res.Rows);
  writeAnswer(w, res.Columns, rows, res.Message, res.Truncated, took);
}

// The same answer from rows already written as JSON text, after the answer's beginning when
// the sink wrote it.
void writeRowsText(http::ResponseWriter& w, value::PostgresRowsJSON& text, bool truncated,
                   Duration took) {
  // When the beginning is already in the text, it goes straight to the end part: writeAnswer would
  // put a second "columns" in front of it.
  if (text.Led()) return finishAnswer(w, text.Take(), "", truncated, took);
  writeAnswer(w, text.ColumnNames(), text.Finish(), "", truncated, took);
}

// The preview's limit: the parameter, 100 when absent, not a number or below 1, held to the cap.
int previewLimit(const std::string& text) {
  // Numbers below 1 must not be passed on, because writeResult would read them as "no limit".
  auto n = ParseNumber<int>(TrimSpace(text));
  if (!n || *n < 1) return kPreviewDefault;
  return std::min(*n, adapter::kRowCap);
}

// Measured on the steady clock, so a change of the system time during a call can't distort the
// audited duration.
int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here: opts_
// has to be declared before clock_ and config_, and clock_ before sessions_ and transfers_, which
// are handed the clock while being built.
Server::Server(Options o)
    : opts_(std::move(o)),
      clock_(opts_.TimeSource != nullptr ? *opts_.TimeSource : SystemClock()),
      config_(opts_.Base.Config),
      sessions_(clock_),
      transfers_(std::make_unique<transfer::JobStore>(transfer::JobStoreOptions{
          .MaxJobs = 4, .Retention = std::chrono::minutes(30), .TimeSource = &clock_})) {
  // Without a path, or in a workspace, audit_ stays empty and record() drops the entries.
  if (!opts_.Base.Isolated && !opts_.AuditPath.empty()) audit_.emplace(opts_.AuditPath, clock_);
  // Workspace servers never open files of the panel's machine.
  if (opts_.Base.Isolated) opts_.Files = nullptr;
  // The runner gets references to the schedules and the executor, so both must exist before it;
  // the one executor fills two of its parameters. Nothing runs yet: StartBackups() starts it.
  schedules_ = openSchedules();
  executor_ = std::make_unique<scheduleExecutor>(*this);
  runner_ = std::make_unique<schedule::Runner>(*schedules_, *executor_, *executor_, clock_);
  routes();
}

// An owner may have called Close() already, so what it stops has to bear being stopped twice.
Server::~Server() { Close(); }

void Server::Close() {
  // The backup runner first: its runs open sessions and may be jobs. Then the jobs: they use
  // the sessions, and their endings are audited.
  runner_->Stop();
  transfers_->Close();
  sessions_.Shutdown();
}

// Can be called while requests are served: serve() works on its own copy, so a request under way
// finishes with the guard it started with.
void Server::SetGuard(dbclient::DBClientGuard guard) {
  std::lock_guard lock(mu_);
  guard_ = std::move(guard);
}

// The handler holds a plain pointer to this server, which therefore has to outlive it.
http::Handler Server::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
}

// Changes the configuration in memory only and does not write it through Persist. Since
// queryTimeout() reads it on each call, a new timeout applies from the next request on.
void Server::Reload(const config::Config& c) {
  std::lock_guard lock(mu_);
  config_ = c;
}

// Stores a changed configuration and then makes it the current one. If storing fails, config_
// stays as it was and the error goes to the caller. Callers hold save_mu_ from reading the old
// configuration to here; mu_ is taken only after the store has answered, so readers don't wait for
// a disk.
Result<void> Server::persist(const config::Config& next) {
  // The file (or the workspace's store) first: what the server answers with is what was kept.
  if (opts_.Base.Persist) {
    if (auto saved = opts_.Base.Persist(next); !saved) return saved;
  }
  std::lock_guard lock(mu_);
  config_ = next;
  return Ok();
}

// Returns a copy. Code that looks up an entry keeps this copy in a variable, because an iterator
// into it would dangle once the copy is gone.
config::Config Server::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// A timeout of zero or below counts as not configured and becomes 30 seconds, so calls are never
// run without a deadline.
Duration Server::queryTimeout() const {
  Duration d = config().Defaults.QueryTimeout;
  return d > Duration::zero() ? d : std::chrono::seconds(30);
}

// Safe to repeat, as each part starts once. The backups have a flag of their own: they can be
// started alone by StartBackups(), and a later Start() then adds only the session reaper.
void Server::Start() {
  std::call_once(started_, [this] { sessions_.StartReaper(); });
  StartBackups();
}

void Server::StartBackups() {
  std::call_once(backups_started_, [this] { runner_->Start(); });
}

void Server::serve(http::ResponseWriter& w, http::Request& r) {
  auto& h = w.Header();
  // Set before the first check, so that refusals carry these headers too.
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
  // A SameOrigin option replaces the standard origin check, it does not add to it.
  bool same = opts_.SameOrigin ? opts_.SameOrigin(r) : api::core::CheckOrigin(r);
  if (!same) return api::core::RefuseRequest(w, r, kCrossOrigin);
  // The copy lets the guard run outside the lock: a slow guard doesn't hold up other requests, and
  // one that calls back into the server can't block itself.
  dbclient::DBClientGuard guard;
  {
    std::lock_guard lock(mu_);
    guard = guard_;
  }
  // With no guard set, a caller has both rights.
  auto [may_read, may_write] = guard ? guard(r) : std::pair<bool, bool>{true, true};
  if (!may_read) return api::core::RefuseRequest(w, r, kNotAuthorized);
  if (!may_write && writesState(r)) return api::core::RefuseRequest(w, r, kWriteRequired);
  // Has to be on the request before the mux runs: query() reads it back through mayWrite().
  r.SetValue(std::make_shared<Access>(Access{may_write}));
  // The gate puts the caller's reach on the request's context; a server mounted without it asks
  // the caller's reach of "local" here once, so every connection below carries one. A
  // workspace's callers are strangers to the panel's machine.
  if (opts_.Base.Isolated) {
    // Replaces a reach already on the context, unlike the branch below, which leaves one that is
    // there alone.
    r.ctx = Context::WithReach(r.ctx, false);
  } else if (!r.ctx.HasReach()) {
    r.ctx = Context::WithReach(r.ctx, api::core::MachineReachAllowed(r, kViaRole));
  }
  mux_.Serve(w, r);
}

void Server::routes() {
  // Turns a member function into a handler, so the table below can name methods directly.
  auto bind = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  // The closure keeps only a view of the word, which must outlive the routes. The loop below
  // passes string literals, which last as long as the program.
  auto meta = [this](std::string_view what) {
    return [this, what](http::ResponseWriter& w, http::Request& r) { metadata(w, r, what); };
  };
  const std::string p(kPrefix);
  const std::string s = p + "sessions/{id}/";
  mux_.Handle("GET " + p + "engines", bind(&Server::engines));
  mux_.Handle("GET " + p + "environments", bind(&Server::environments));
  // Registered without a method: the handler tells GET from POST itself and answers other methods
  // through AllowMethods. The same goes for "readonly".
  mux_.Handle(p + "connections", bind(&Server::connections));
  mux_.Handle("DELETE " + p + "connections/{name}", bind(&Server::connection));
  mux_.Handle("GET " + p + "sessions", bind(&Server::listSessions));
  mux_.Handle("POST " + p + "sessions", bind(&Server::openSession));
  mux_.Handle("DELETE " + p + "sessions/{id}", bind(&Server::closeSession));
  mux_.Handle("POST " + s + "query", bind(&Server::query));
  mux_.Handle("GET " + s + "preview", bind(&Server::preview));
  mux_.Handle("POST " + s + "edits", bind(&Server::edits));
  mux_.Handle("GET " + s + "databases", bind(&Server::databases));
  mux_.Handle("POST " + s + "database", bind(&Server::database));
  mux_.Handle("GET " + s + "schemas", bind(&Server::schemas));
  mux_.Handle("GET " + s + "objects", bind(&Server::objects));
  for (std::string_view what : {"columns", "indexes", "foreignkeys", "ddl", "rowcount"}) {
    mux_.Handle("GET " + s + std::string(what), meta(what));
  }
  mux_.Handle(s + "readonly", bind(&Server::readonly));
  mux_.Handle("GET " + p + "settings", bind(&Server::settings));
  // The transfer folder is a folder of this machine.
  mux_.Handle(
      p + "settings/transferdir",
      api::core::OnThisMachine(api::core::kPanelHostOnly, bind(&Server::transferDirSetting)));
  transferRoutes();
  scheduleRoutes();
  mux_.Handle(p, [](http::ResponseWriter& w, http::Request& r) {
    WriteJSONError(w, 404, "no such endpoint: " + r.path);
  });
}

// Finds the session named in the path. On null the answer has already been written, and the
// handler must just return. `use` is false for closing and true for working with the session.
std::shared_ptr<Session> Server::session(http::ResponseWriter& w, http::Request& r, bool use) {
  return sessionByID(w, r, r.PathValue("id"), use);
}

// An unknown name gives an empty text as well, the same as "in reach", so the caller has to report
// a missing connection itself.
std::string Server::connectionOutOfReach(http::Request& r, std::string_view name) const {
  auto c = config();
  auto it = c.Connections.find(std::string(TrimSpace(name)));
  return it == c.Connections.end() ? "" : viaOutOfReach(r, it->second.Via);
}

std::shared_ptr<Session> Server::sessionByID(http::ResponseWriter& w, http::Request& r,
                                             std::string_view id, bool use) {
  auto s = sessions_.Get(id);
  // Without an Owner option each caller has the empty owner, the same one openSession then stores,
  // so sessions are shared.
  std::string owner = opts_.Owner ? opts_.Owner(r) : std::string();
  // An administrator may close anyone's session (one it could see listed), never use it.
  if (s && (*s)->Owner != owner && (use || !seesOthers(r, **s))) {
    // Someone else's session becomes the same failure as an id that does not exist, so the 404
    // doesn't reveal that the session is there.
    s = Fail(std::string(kUnknownSession));
  }
  if (s) {
    // A connection through an environment serves only a caller who still reaches it.
    if (use && !api::core::RefuseReach(w, r, viaOutOfReach(r, (*s)->Via))) return nullptr;
    // A SQLite session reads and attaches files of this machine.
    if (use && fileSession(**s) && !r.ctx.ReachesThisMachine()) {
      // The result is not needed: the sentence is there to be refused with, and the request ends
      // here.
      api::core::RefuseReach(
          w, r, thisMachineOutOfReach(r, Error("a SQLite file is a file of this machine")));
      return nullptr;
    }
    return *s;
  }
  const std::string& msg = s.error().message();
  // The kind of failure is known only by its message, so the constants must reach this point
  // unchanged; a text with something added in front would end as 400.
  int status = 400;
  if (msg == kUnknownSession || msg == kSessionClosed) status = 404;
  if (msg == kTooManySessions) status = 429;
  if (msg == kShuttingDown) status = 503;
  WriteJSONError(w, status, msg);
  return nullptr;
}

// Answers a failed call on a session: 404 if the session was closed meanwhile, 504 if time ran
// out, else 400 with the engine's message. The closed case is matched at the end of the text, so
// it is also found when the error was wrapped with words in front.
void Server::writeCallError(http::ResponseWriter& w, const Error& err, const Context& ctx) {
  if (err.message().ends_with(kSessionClosed)) return WriteJSONError(w, 404, err.message());
  // The context is asked as well as the error: an engine cut off by the deadline may report it in
  // words of its own, and that should still be a 504. So `ctx` has to be the context the call ran
  // under.
  auto ctx_err = ctx.Err();
  if (err.Is(Context::DeadlineExceeded()) ||
      (ctx_err && ctx_err->Is(Context::DeadlineExceeded()))) {
    return WriteJSONError(
        w, 504, Sprintf("timed out after %s: %v", FormatDuration(queryTimeout()), err.message()));
  }
  WriteJSONError(w, 400, err.message());
}

// Built on the request's context, so the call also ends with the request and carries the reach
// that serve() put there. Callers must keep the cancel function until the call is over.
std::pair<Context, Context::CancelFunc> Server::withTimeout(const http::Request& r) const {
  return Context::WithTimeout(r.ctx, queryTimeout());
}

// Fills in from the session only what the entry leaves blank, so a value set by the handler wins.
// `s` is null for actions without a session, such as saving a connection.
void Server::record(const Session* s, AuditEntry e) {
  if (!audit_) return;
  if (s != nullptr) {
    if (e.Session.empty()) e.Session = s->ID;
    if (e.Driver.empty()) e.Driver = s->Driver;
    if (e.Database.empty()) e.Database = s->CurrentDatabase();
    if (e.DSN.empty()) e.DSN = s->DSN;
  }
  audit_->Record(std::move(e));
}

// A null `err` means success. A failure overwrites an outcome set beforehand, while success keeps
// it and writes "ok" only when there is none.
void Server::recordOutcome(const Session* s, std::chrono::steady_clock::time_point start,
                           const Error* err, AuditEntry e) {
  e.DurationMs = msSince(start);
  if (err != nullptr) {
    e.Outcome = "failed";
    e.Error = err->message();
  } else if (e.Outcome.empty()) {
    e.Outcome = "ok";
  }
  record(s, std::move(e));
}

Connector Server::connector() const {
  Connector c;
  c.Tunnels = opts_.Base.Tunnels;
  c.Files = opts_.Files;
  c.HostCloudCredentials = opts_.HostCloudCredentials;
  // Direct connections go to the address that was checked under the opener's reach (and the
  // workspace's dial control), not to a name resolved again.
  c.Direct = [dial = opts_.Base.Dial](const Context& ctx, const std::string& engine,
                                      const std::string& dsn) {
    // The closure has its own copy of the dial control, so it does not depend on the server's
    // options later.
    return DirectRoute(ctx, engine, dsn, dial);
  };
  return c;
}

// Both must hold: the caller is an administrator and reaches the environment the session goes
// through. With no Admin option nobody sees the sessions of others.
bool Server::seesOthers(http::Request& r, const Session& s) const {
  return opts_.Admin && opts_.Admin(r) && viaOutOfReach(r, s.Via).empty();
}

// ---- Catalog, environments, saved connections ---------------------------------------------------

void Server::engines(http::ResponseWriter& w, http::Request&) {
  json::Array a;
  for (const auto& e : adapter::Catalog()) a.push_back(adapter::JsonEncode(e));
  json::Object o;
  o["engines"] = std::move(a);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::environments(http::ResponseWriter& w, http::Request&) {
  json::Array a;
  // Without a source of environments the answer is an empty list, so the page finds the field
  // either way.
  if (opts_.Base.Environments) {
    for (const auto& e : opts_.Base.Environments()) {
      json::Object o;
      o["id"] = e.ID;
      o["name"] = e.Name;
      o["type"] = e.Type;
      o["host"] = e.Host;
      a.push_back(std::move(o));
    }
  }
  json::Object o;
  o["environments"] = std::move(a);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::connections(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    json::Array a;
    // The copy returned by config() lives through the loop because the range is bound directly to
    // its data member. Putting a function call between the two could end that lifetime before the
    // first step.
    for (const auto& [name, c] : config().Connections) {
      json::Object o;
      o["name"] = name;
      o["type"] = c.Type;
      // Listed without its secrets. A client that sends this text back on saving relies on the
      // step below that takes the secrets from the stored entry.
      o["dsn"] = config::RedactDSN(c.DSN);
      o["via"] = c.Via;
      a.push_back(std::move(o));
    }
    json::Object o;
    o["connections"] = std::move(a);
    return WriteJSON(w, 200, json::Value(std::move(o)));
  }
  if (!api::core::AllowMethods(w, r, {"GET", "POST"})) return;
  ConnectionBody body;
  if (!DecodeBody(w, r, body, kBodyLimit)) return;
  std::string name(TrimSpace(body.Name));
  config::ConnectionConfig c{std::string(TrimSpace(body.Type)), std::string(TrimSpace(body.DSN)),
                             std::string(TrimSpace(body.Via))};
  // Backups open it later with no caller: they dial with the reach of whoever saved it last.
  c.SavedReachesLocal = r.ctx.ReachesThisMachine();
  if (name.empty()) return WriteJSONError(w, 400, "name is required");
  if (c.Type.empty()) return WriteJSONError(w, 400, "driver is required");
  if (c.DSN.empty()) return WriteJSONError(w, 400, "dsn is required");
  // An engine unknown to the registry is refused now, not when the connection is first opened.
  if (auto known = adapter::Get(c.Type); !known)
    return WriteJSONError(w, 400, known.error().message());
  // Sessions and scheduled backups open the connection through `via` later, the backups with no
  // caller to hold: the caller who saves it must reach that environment.
  if (!api::core::RefuseReach(w, r, viaOutOfReach(r, c.Via))) return;
  {
    std::lock_guard saving(save_mu_);
    // Works on a copy under save_mu_, which is held until the copy is stored: two saves at once
    // would otherwise start from the same state, and the later one would drop the earlier one's
    // entry.
    config::Config next = config();
    auto old = next.Connections.find(name);
    if (old != next.Connections.end()) {
      // A connection through an environment out of the caller's reach stays as it is.
      if (!api::core::RefuseReach(w, r, viaOutOfReach(r, old->second.Via))) return;
      // Compares the new entry with the stored one of that name and yields the DSN to keep. If it
      // refuses, nothing has been changed yet.
      auto kept = config::KeepStoredSecretsFor(name, c, old->second);
      if (!kept) return WriteJSONError(w, 400, kept.error().message());
      c.DSN = std::move(*kept);
    }
    next.Connections[name] = c;
    if (auto saved = persist(next); !saved) {
      return WriteJSONError(w, 500, "saving the connections: " + saved.error().message());
    }
  }
  AuditEntry e;
  e.Action = "connection.save";
  e.Target = name;
  e.Driver = c.Type;
  e.DSN = c.DSN;
  record(nullptr, std::move(e));
  json::Object o;
  o["name"] = name;
  o["type"] = c.Type;
  o["dsn"] = config::RedactDSN(c.DSN);
  o["via"] = c.Via;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::connection(http::ResponseWriter& w, http::Request& r) {
  // Taken as it stands in the path, without the trimming done on saving.
  std::string name = r.PathValue("name");
  {
    std::lock_guard saving(save_mu_);
    config::Config next = config();
    auto it = next.Connections.find(name);
    if (it == next.Connections.end()) {
      return WriteJSONError(w, 404, Sprintf("no saved connection %q", name));
    }
    // Deleting needs the same reach as overwriting. It has to be asked before the erase, which
    // makes `it` invalid. Sessions already opened from the entry are not touched.
    if (!api::core::RefuseReach(w, r, viaOutOfReach(r, it->second.Via))) return;
    next.Connections.erase(it);
    if (auto saved = persist(next); !saved) {
      return WriteJSONError(w, 500, "saving the connections: " + saved.error().message());
    }
  }
  AuditEntry e;
  e.Action = "connection.delete";
  e.Target = name;
  record(nullptr, std::move(e));
  json::Object o;
  o["deleted"] = name;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

// ---- Sessions ---------------------------------------------------------------------------------

void Server::openSession(http::ResponseWriter& w, http::Request& r) {
  OpenBody body;
  if (!DecodeBody(w, r, body, kBodyLimit)) return;
  OpenSpec spec{body.Type, body.DSN, body.Via, body.Label,
                opts_.Owner ? opts_.Owner(r) : std::string()};
  std::string saved(TrimSpace(body.Connection));
  if (!saved.empty()) {
    auto c = config();
    auto it = c.Connections.find(saved);
    if (it == c.Connections.end())
      return WriteJSONError(w, 404, Sprintf("no saved connection %q", saved));
    // Type, DSN and `via` are taken over together, so a request can't send a saved DSN through
    // another environment. Only the label sent along is kept, with the connection's name standing
    // in for a blank one.
    spec.Engine = it->second.Type;
    spec.DSN = it->second.DSN;
    spec.Via = it->second.Via;
    if (TrimSpace(spec.Label).empty()) spec.Label = saved;
  }
  // Must come after the saved entry was taken over, so that the environment really used is the one
  // checked.
  if (!api::core::RefuseReach(w, r, viaOutOfReach(r, spec.Via))) return;
  spec.RefuseThisMachine = refuseThisMachine(r, spec.Via);
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = withTimeout(r);
  auto s = sessions_.CreateSpec(ctx, spec, connector());
  // The timeout is meant for opening only, so it is released as soon as the attempt is over.
  cancel();
  AuditEntry e;
  e.Action = "connect";
  e.Driver = std::string(TrimSpace(spec.Engine));
  e.DSN = spec.DSN;
  e.Target = spec.Label;
  if (!s) {
    recordOutcome(nullptr, start, &s.error(), std::move(e));
    // The address turned out to be this machine only while connecting. That is a refusal of the
    // caller, so it gets the reach answer and not the 400 of a failed connection.
    if (IsReachRefusal(s.error())) {
      api::core::RefuseReach(w, r, thisMachineOutOfReach(r, s.error()));
      return;
    }
    const std::string& msg = s.error().message();
    int status = msg == kTooManySessions ? 429 : msg == kShuttingDown ? 503 : 400;
    // Goes through writeCallError so that an opening that ran out of time is reported as 504.
    if (status == 400) return writeCallError(w, s.error(), ctx);
    return WriteJSONError(w, status, msg);
  }
  recordOutcome(s->get(), start, nullptr, std::move(e));
  WriteJSON(w, 200, json::Value(sessionJSON(**s)));
}

void Server::listSessions(http::ResponseWriter& w, http::Request& r) {
  std::string owner = opts_.Owner ? opts_.Owner(r) : std::string();
  json::Array a;
  for (const auto& s : sessions_.List()) {
    // Sessions the caller may not see are left out silently. The same test in sessionByID decides
    // whom an administrator may close, so what is listed can also be closed.
    if (s->Owner != owner && !seesOthers(r, *s)) continue;
    json::Object o = sessionJSON(*s);
    o["owner"] = s->Owner;
    // An administrator is listed everyone's sessions but uses only its own: the page opens tabs
    // for these and offers the others for closing.
    o["mine"] = s->Owner == owner;
    a.push_back(std::move(o));
  }
  json::Object o;
  o["sessions"] = std::move(a);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::closeSession(http::ResponseWriter& w, http::Request& r) {
  // Closing gives up the connection: it needs no reach of its environment.
  auto s = session(w, r, false);
  if (!s) return;
  (void)sessions_.Remove(s->ID);
  AuditEntry e;
  e.Action = "disconnect";
  // The shared pointer keeps the session's data readable for the entry and the answer although it
  // has left the list.
  record(s.get(), std::move(e));
  json::Object o;
  o["closed"] = s->ID;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

// ---- Queries, previews, edits -----------------------------------------------------------------

void Server::query(http::ResponseWriter& w, http::Request& r) {
  QueryBody body;
  if (!DecodeBody(w, r, body, kBodyLimit)) return;
  // Checked before the session is looked up, so a blank statement gets its 400 even with an
  // unknown id.
  if (TrimSpace(body.Query).empty()) return WriteJSONError(w, 400, "query is required");
  auto s = session(w, r);
  if (!s) return;
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = withTimeout(r);
  adapter::QueryContext qctx =
      body.Limit > 0 ? adapter::WithRowLimit(ctx, body.Limit) : adapter::QueryContext(ctx);
  // Read back from the context and not from the body: this is the limit in force, also when the
  // request named none.
  const int limit = adapter::RowLimit(qctx);
  AuditEntry e;
  e.Action = "query";
  e.Detail = body.Query;
  // Where the engine hands its rows over as the texts it sent, the answer is written from them.
  value::PostgresRowsJSON text;
  // Set before the statement runs, so the sink can write the beginning into the same buffer as the
  // rows and the whole answer needs no second copy.
  text.Lead = appendAnswerHead;
  text.ExpectRows(static_cast<size_t>(limit));
  // Tries the text path first, with three outcomes: an answer; an error, meaning the statement
  // failed; or an empty optional, meaning this path was not taken. Only the empty one leads on to
  // Execute below. Mixing up the last two would run a failed statement a second time.
  auto viaText = s->Call<std::optional<adapter::TextAnswer>>(
      [&](adapter::Adapter& a) -> Result<std::optional<adapter::TextAnswer>> {
        auto* t = dynamic_cast<adapter::TextRowsExecutor*>(&a);
        // Both are needed: the adapter can hand over text rows, and they are in the form
        // PostgresRowsJSON reads.
        if (t == nullptr || t->TextRowsEngine() != "postgres") return std::nullopt;
        auto answer = t->ExecuteTextRows(qctx, body.Query, !mayWrite(r), text);
        if (!answer) return std::nullopt;
        if (!*answer) return Fail(answer->error());
        return std::optional<adapter::TextAnswer>(**answer);
      });
  if (viaText && *viaText) {
    e.Rows = static_cast<int64_t>((*viaText)->Rows);
    recordOutcome(s.get(), start, nullptr, std::move(e));
    cancel();
    return writeRowsText(w, text, (*viaText)->Truncated, std::chrono::steady_clock::now() - start);
  }
  // Reached with an error from the text path or with no attempt at all. The error is carried into
  // `res`, so both paths share the failure handling below.
  auto res = viaText ? s->Execute(qctx, body.Query, mayWrite(r))
                     : Result<adapter::QueryResult>(Fail(viaText.error()));
  if (!res) {
    recordOutcome(s.get(), start, &res.error(), std::move(e));
    // A caller without write access whose statement would write is refused, as the gate
    // refuses: 403 and the panel's audit line.
    if (!mayWrite(r) && adapter::IsReadOnlyRefusal(res.error())) {
      return api::core::RefuseRequest(w, r, res.error().message(),
                                      "writing through the query route requires write access");
    }
    writeCallError(w, res.error(), ctx);
    return;
  }
  // Audits the rows that are sent, not those fetched: 101 fetched at a limit of 100 count as 100,
  // matching the cut in writeResult.
  e.Rows = static_cast<int64_t>(std::min(res->Rows.size(), static_cast<size_t>(limit)));
  recordOutcome(s.get(), start, nullptr, std::move(e));
  cancel();
  writeResult(w, std::move(*res), limit, std::chrono::steady_clock::now() - start);
}

namespace {

// The object named by the grid or the tree: a name the engine listed, so it goes on exactly as
// sent (" .hidden. " is a table of its own); only a blank one or one holding a NUL is refused.
std::optional<std::string> objectParam(http::ResponseWriter& w, http::Request& r) {
  // On an empty return the 400 has been written and the handler must only return.
  std::string object = r.Query().Get("object");
  if (TrimSpace(object).empty()) {
    WriteJSONError(w, 400, "object is required");
    return std::nullopt;
  }
  if (auto ok = adapter::checkIdentText(object); !ok) {
    WriteJSONError(w, 400, ok.error().message());
    return std::nullopt;
  }
  return object;
}

// Checks the table and the column names on both sides of an edit, those that find the row and
// those that are set, and stops at the first bad one. The values are not looked at.
Result<void> checkEditNames(const adapter::RowEdit& e) {
  if (auto ok = adapter::checkIdentText(e.Table); !ok) return ok;
  for (const auto* m : {&e.Key, &e.Values}) {
    for (const auto& [name, v] : *m) {
      if (auto ok = adapter::checkIdentText(name); !ok) return ok;
    }
  }
  return Ok();
}

}  // namespace

void Server::preview(http::ResponseWriter& w, http::Request& r) {
  auto object = objectParam(w, r);
  if (!object) return;
  const int limit = previewLimit(r.Query().Get("limit"));
  auto s = session(w, r);
  if (!s) return;
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = withTimeout(r);
  // The limit goes along twice, on the context and as an argument; writeResult cuts once more if
  // the engine still returns more rows.
  adapter::QueryContext qctx = adapter::WithRowLimit(ctx, limit);
  auto res =
      s->Call<adapter::QueryResult>([&](adapter::Adapter& a) -> Result<adapter::QueryResult> {
        // Previewing is an optional ability of an adapter. One without it gives the "not
        // supported" error, which ends as a 400.
        auto* p = dynamic_cast<adapter::Previewer*>(&a);
        if (p == nullptr) return Fail(adapter::ErrNotSupported());
        return p->Preview(qctx, *object, limit);
      });
  AuditEntry e;
  e.Action = "preview";
  e.Target = *object;
  if (!res) {
    recordOutcome(s.get(), start, &res.error(), std::move(e));
    return writeCallError(w, res.error(), ctx);
  }
  e.Rows = static_cast<int64_t>(std::min(res->Rows.size(), static_cast<size_t>(limit)));
  recordOutcome(s.get(), start, nullptr, std::move(e));
  writeResult(w, std::move(*res), limit, std::chrono::steady_clock::now() - start);
}

void Server::edits(http::ResponseWriter& w, http::Request& r) {
  auto body = httpx::DecodeBodyValue(w, r, kBodyLimit, {api::core::kInvalidBody});
  if (!body) return;
  if (!body->is_object()) return WriteJSONError(w, 400, api::core::kInvalidBody);
  std::vector<adapter::RowEdit> batch;
  bool confirm = false;
  // Reads the JSON tree directly, with field names matched in any letter case. If both "edits" and
  // "Edits" are present, their items are joined into one batch.
  for (const auto& [k, v] : body->as_object()) {
    // Only a real true confirms: the string "true" or the number 1 leaves it false.
    if (EqualFoldASCII(k, "confirm")) confirm = v.is_bool() && v.as_bool();
    // A null list is treated like a missing one and ends in "no edits to apply".
    if (!EqualFoldASCII(k, "edits") || v.is_null()) continue;
    if (!v.is_array()) return WriteJSONError(w, 400, api::core::kInvalidBody);
    for (const auto& item : v.as_array()) {
      adapter::RowEdit edit;
      if (auto ok = adapter::JsonDecode(item, edit); !ok) {
        return WriteJSONError(w, 400, ok.error().message());
      }
      // The whole batch is decoded and checked before the session is touched, so a bad third item
      // means that the first two are not applied either.
      if (auto ok = checkEditNames(edit); !ok) return WriteJSONError(w, 400, ok.error().message());
      batch.push_back(std::move(edit));
    }
  }
  if (batch.empty()) return WriteJSONError(w, 400, "no edits to apply");
  if (batch.size() > kMaxEditBatch) {
    return WriteJSONError(
        w, 400, Sprintf("too many edits in one batch (%d, limit %d)", batch.size(), kMaxEditBatch));
  }
  auto s = session(w, r);
  if (!s) return;
  // Confirming lets this one batch through; the session's read-only flag stays set for the next.
  if (s->ReadOnly() && !confirm) return api::core::RefuseRequest(w, r, kReadOnlySession);
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = withTimeout(r);
  auto applied = s->Call<int>([&](adapter::Adapter& a) {
    return adapter::ApplyRowEditsOf(adapter::QueryContext(ctx), a, batch);
  });
  AuditEntry e;
  e.Action = "edits";
  // Names the table of the first edit only, while the detail gives the number of edits. front() is
  // valid because an empty batch was refused above.
  e.Target = batch.front().Table;
  e.Detail = Sprintf("%d edits", batch.size());
  if (!applied) {
    recordOutcome(s.get(), start, &applied.error(), std::move(e));
    return writeCallError(w, applied.error(), ctx);
  }
  e.Rows = *applied;
  recordOutcome(s.get(), start, nullptr, std::move(e));
  json::Object o;
  o["applied"] = *applied;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

// ---- Schema browsing --------------------------------------------------------------------------

void Server::databases(http::ResponseWriter& w, http::Request& r) {
  auto s = session(w, r);
  if (!s) return;
  auto [ctx, cancel] = withTimeout(r);
  auto dbs = s->Call<std::vector<std::string>>(
      [&](adapter::Adapter& a) { return a.Databases(adapter::QueryContext(ctx)); });
  if (!dbs) return writeCallError(w, dbs.error(), ctx);
  json::Object o;
  o["databases"] = strings(*dbs);
  o["current"] = s->CurrentDatabase();
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::database(http::ResponseWriter& w, http::Request& r) {
  NameBody body;
  if (!DecodeBody(w, r, body, kBodyLimit)) return;
  std::string name(TrimSpace(body.Name));
  if (name.empty()) return WriteJSONError(w, 400, "name is required");
  auto s = session(w, r);
  if (!s) return;
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = withTimeout(r);
  // Goes through the session and not straight to the adapter, as the session also keeps track of
  // its current database, which is read back below.
  auto ok = s->UseDatabase(adapter::QueryContext(ctx), name);
  AuditEntry e;
  e.Action = "database";
  e.Target = name;
  // Recorded after the switch, so on success the entry's database field, filled from the session,
  // is the new one.
  recordOutcome(s.get(), start, ok ? nullptr : &ok.error(), std::move(e));
  if (!ok) return writeCallError(w, ok.error(), ctx);
  json::Object o;
  o["database"] = s->CurrentDatabase();
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::schemas(http::ResponseWriter& w, http::Request& r) {
  auto s = session(w, r);
  if (!s) return;
  auto [ctx, cancel] = withTimeout(r);
  adapter::QueryContext qctx(ctx);
  std::string current;
  auto list = s->Call<std::vector<std::string>>([&](adapter::Adapter& a) {
    // Asked in the same call as the list, so both come from one use of the adapter. Not knowing
    // the current schema is no failure: it is sent as an empty text and the list still goes out.
    auto c = adapter::CurrentSchemaOf(qctx, a);
    if (c) current = *c;
    return adapter::SchemasOf(qctx, a);
  });
  if (!list) return writeCallError(w, list.error(), ctx);
  json::Object o;
  o["schemas"] = strings(*list);
  o["current"] = current;
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::objects(http::ResponseWriter& w, http::Request& r) {
  std::string schema(TrimSpace(r.Query().Get("schema")));
  auto s = session(w, r);
  if (!s) return;
  auto [ctx, cancel] = withTimeout(r);
  adapter::QueryContext qctx(ctx);
  auto list = s->Call<std::vector<adapter::Object>>([&](adapter::Adapter& a) {
    // A blank schema asks the adapter for its objects without naming one.
    return schema.empty() ? adapter::ObjectsOf(qctx, a)
                          : adapter::ObjectsInSchemaOf(qctx, a, schema);
  });
  if (!list) return writeCallError(w, list.error(), ctx);
  json::Array a;
  for (const auto& obj : *list) a.push_back(adapter::JsonEncode(obj));
  json::Object o;
  o["objects"] = std::move(a);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

// Serves five routes with one body; `what` is the last part of the path, fixed when the route was
// registered.
void Server::metadata(http::ResponseWriter& w, http::Request& r, std::string_view what) {
  auto object = objectParam(w, r);
  if (!object) return;
  auto s = session(w, r);
  if (!s) return;
  auto [ctx, cancel] = withTimeout(r);
  adapter::QueryContext qctx(ctx);
  auto answer = s->Call<json::Object>([&](adapter::Adapter& a) -> Result<json::Object> {
    json::Object o;
    // Takes a list of whatever element type has a JsonEncode and puts it under `key`; an error is
    // passed on unchanged. The key can differ from the path: "foreignkeys" answers with
    // "foreignKeys".
    auto list = [&](auto got, const char* key) -> Result<json::Object> {
      if (!got) return Fail(got.error());
      json::Array arr;
      for (const auto& x : *got) arr.push_back(adapter::JsonEncode(x));
      o[key] = std::move(arr);
      return o;
    };
    if (what == "columns") return list(adapter::ColumnsOf(qctx, a, *object), "columns");
    if (what == "indexes") return list(adapter::IndexesOf(qctx, a, *object), "indexes");
    if (what == "foreignkeys") return list(adapter::ForeignKeysOf(qctx, a, *object), "foreignKeys");
    if (what == "ddl") {
      auto ddl = adapter::DDLOf(qctx, a, *object);
      if (!ddl) return Fail(ddl.error());
      o["ddl"] = *ddl;
      return o;
    }
    // What is left is "rowcount", the last of the registered words. A word added to the route list
    // needs its own branch above, or it would get a row count.
    auto* counter = dynamic_cast<adapter::RowCounter*>(&a);
    if (counter == nullptr) return Fail(adapter::ErrNotSupported());
    auto n = counter->RowCount(qctx, *object);
    if (!n) return Fail(n.error());
    o["rows"] = *n;
    return o;
  });
  if (!answer) return writeCallError(w, answer.error(), ctx);
  WriteJSON(w, 200, json::Value(std::move(*answer)));
}

void Server::readonly(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET", "POST"})) return;
  ReadOnlyBody body;
  // Only a POST has a body to read; decoding on GET would refuse a plain question.
  if (r.method == "POST" && !DecodeBody(w, r, body, kBodyLimit)) return;
  auto s = session(w, r);
  if (!s) return;
  // Changes the flag for this session alone, and both methods then answer with the state now in
  // force.
  if (r.method == "POST") s->SetReadOnly(body.ReadOnly);
  json::Object o;
  o["readOnly"] = s->ReadOnly();
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void Server::settings(http::ResponseWriter& w, http::Request&) {
  auto c = config();
  json::Object defaults;
  defaults["output"] = c.Defaults.Output;
  // The timeout in effect, not the configured value: a configured 0 is shown as 30 seconds.
  defaults["timeout"] = FormatDuration(queryTimeout());
  defaults["max_rows"] = c.Defaults.MaxRows;
  json::Object o;
  o["mode"] = opts_.Base.Isolated ? "workspace" : "standalone";
  o["version"] = opts_.Base.Version;
  o["rowCap"] = adapter::kRowCap;
  o["maxSessions"] = kMaxSessions;
  o["defaults"] = std::move(defaults);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

// The server comes back with its routes ready but nothing running in the background until Start()
// or StartBackups() is called.
std::shared_ptr<Server> NewWithOptions(Options o) { return std::make_shared<Server>(std::move(o)); }

}  // namespace vl::dbclient::webui
