// The database client service mounted at /api/dbclient/: saved connections, sessions, queries
// with a row limit and a deadline, schema browsing, grid edits and the query audit log.
//
// Every request passes the service's own gate first: security headers, the same-origin check,
// then the guard (may read, may write) that start-up installs; paths that write need write
// access. A session belongs to the user who opened it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/mux.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/config/config.h"
#include "dbclient/factory/factory.h"
#include "dbclient/schedule/schedule.h"
#include "dbclient/transfer/dump.h"
#include "dbclient/transfer/job.h"
#include "dbclient/webui/audit.h"
#include "dbclient/webui/session.h"

namespace vl::dbclient::webui {

inline constexpr size_t kMaxEditBatch = 500;
inline constexpr int kPreviewDefault = 100;
inline constexpr size_t kBodyLimit = 1 << 20;

inline constexpr std::string_view kNotAuthorized = "not authorized to reach the database client";
inline constexpr std::string_view kWriteRequired = "this action requires write access";
inline constexpr std::string_view kCrossOrigin = "cross-origin request rejected";

// The dump writer backups use (transfer::Export unless a test gives its own).
using ExportFunc =
    std::function<transfer::ExportOutcome(const Context&, transfer::Source&, transfer::ByteWriter&,
                                          transfer::Reporter*, const transfer::Options&)>;

class scheduleExecutor;

struct Options {
  dbclient::DBClientOptions Base;
  // schedules.json of a single-host server, beside dbclient.yaml. Base's schedule keeper wins
  // when set; with neither, schedules live in memory only.
  std::string SchedulesPath;
  // transfer::Export when unset.
  ExportFunc Export;
  // The time source of sessions and audit lines; the system clock when null. Must outlive the
  // server.
  const vl::Clock* TimeSource = nullptr;
  // The query audit log; empty, or an isolated server: nothing is audited.
  std::string AuditPath;
  // Which files SQLite may open; an isolated server opens none whatever this says.
  adapter::FilePolicy Files;
  // Whether connections may draw on this host's own cloud credentials (the DynamoDB client's AWS
  // chain, the Firestore client's Google credentials); a workspace's server offers none.
  bool HostCloudCredentials = true;
  // Who is calling (sessions belong to their opener); everyone is "" when unset.
  std::function<std::string(const http::Request&)> Owner;
  // Whether the request may change state for the browser that sent it; same host when unset.
  std::function<bool(const http::Request&)> SameOrigin;
  // Whether the caller is an administrator (who may cancel anyone's transfer); nobody when unset.
  std::function<bool(const http::Request&)> Admin;
};

class Server : public dbclient::DBClientServer {
 public:
  explicit Server(Options o);
  ~Server() override;
  // Ends the transfer jobs, then the sessions; the destructor does it too. A process calls it at
  // shutdown, while every shared value the jobs use is still alive.
  void Close();

  void SetGuard(dbclient::DBClientGuard guard) override;
  http::Handler Handler() override;
  void Reload(const config::Config& config) override;

  // The client's own route patterns, in registration order.
  std::vector<std::string> Routes() const { return mux_.Patterns(); }
  // A copy of the configuration, taken under the server's lock.
  config::Config config() const;
  SessionStore& sessions() { return sessions_; }
  Duration queryTimeout() const;
  transfer::JobStore& transfers() { return *transfers_; }
  // Starts the idle-session reaper and the backup runner (once).
  void Start();
  // Starts only the backup runner's minute loop (once); Start does it too.
  void StartBackups();
  schedule::Store& schedules() { return *schedules_; }
  schedule::Runner& backups() { return *runner_; }

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  void routes();
  // The caller's own session (404 otherwise; without `use`, also one seesOthers gives); with
  // `use`, refused (403, audited) when it goes through an environment the caller no longer
  // reaches, or is a SQLite session and the caller does not reach this machine.
  std::shared_ptr<Session> session(http::ResponseWriter& w, http::Request& r, bool use = true);
  std::shared_ptr<Session> sessionByID(http::ResponseWriter& w, http::Request& r,
                                       std::string_view id, bool use = true);
  // Why the caller may not have a backup run through the environment the saved connection
  // `name` goes through; empty when it may, and for a name that is not saved (the route answers
  // it).
  std::string connectionOutOfReach(http::Request& r, std::string_view name) const;
  void writeCallError(http::ResponseWriter& w, const Error& err, const Context& ctx);
  std::pair<Context, Context::CancelFunc> withTimeout(const http::Request& r) const;
  void record(const Session* s, AuditEntry e);
  void recordOutcome(const Session* s, std::chrono::steady_clock::time_point start,
                     const Error* err, AuditEntry e);
  Connector connector() const;
  // Whether the caller sees (and may close) session `s` of another owner: an administrator, for
  // a session through no environment or one it reaches.
  bool seesOthers(http::Request& r, const Session& s) const;
  // Keeps the configuration through the persist function, then makes it the server's.
  Result<void> persist(const config::Config& next);

  void engines(http::ResponseWriter& w, http::Request& r);
  void environments(http::ResponseWriter& w, http::Request& r);
  void connections(http::ResponseWriter& w, http::Request& r);
  void connection(http::ResponseWriter& w, http::Request& r);
  void openSession(http::ResponseWriter& w, http::Request& r);
  void listSessions(http::ResponseWriter& w, http::Request& r);
  void closeSession(http::ResponseWriter& w, http::Request& r);
  void query(http::ResponseWriter& w, http::Request& r);
  void preview(http::ResponseWriter& w, http::Request& r);
  void edits(http::ResponseWriter& w, http::Request& r);
  void databases(http::ResponseWriter& w, http::Request& r);
  void database(http::ResponseWriter& w, http::Request& r);
  void schemas(http::ResponseWriter& w, http::Request& r);
  void objects(http::ResponseWriter& w, http::Request& r);
  void metadata(http::ResponseWriter& w, http::Request& r, std::string_view what);
  void readonly(http::ResponseWriter& w, http::Request& r);
  void settings(http::ResponseWriter& w, http::Request& r);

  // Transfers (transfer_handlers.cpp).
  void transferRoutes();
  void transferCapabilities(http::ResponseWriter& w, http::Request& r);
  // POST settings/transferdir: checks and keeps defaults.transfer_dir.
  void transferDirSetting(http::ResponseWriter& w, http::Request& r);
  void transferCopy(http::ResponseWriter& w, http::Request& r);
  void transferPlan(http::ResponseWriter& w, http::Request& r);
  void transferJobs(http::ResponseWriter& w, http::Request& r);
  void transferCancel(http::ResponseWriter& w, http::Request& r);
  void transferFiles(http::ResponseWriter& w, http::Request& r);
  // Starts a job whose audit line says "started" now and the job's outcome when it ends.
  Result<std::shared_ptr<transfer::Job>> startRecordedJob(const http::Request& r,
                                                          std::shared_ptr<Session> s,
                                                          transfer::JobKind kind, std::string label,
                                                          std::string owner, transfer::Operation op,
                                                          AuditEntry entry);

  // Exports and downloads (transfer_export_handlers.cpp).
  void transferExport(http::ResponseWriter& w, http::Request& r);
  void transferDownload(http::ResponseWriter& w, http::Request& r);
  void exportAsDownload(http::ResponseWriter& w, http::Request& r, std::shared_ptr<Session> s,
                        std::string_view name, const transfer::Options& o);
  void exportArchiveAsDownload(http::ResponseWriter& w, http::Request& r,
                               std::shared_ptr<Session> s, std::string_view name,
                               const transfer::Options& o);
  void exportToFile(http::ResponseWriter& w, http::Request& r, std::shared_ptr<Session> s,
                    std::string_view path, const transfer::Options& o, bool archive);

  // Imports (transfer_import_handlers.cpp).
  void transferImport(http::ResponseWriter& w, http::Request& r);
  void importFromFile(http::ResponseWriter& w, http::Request& r);
  void importFromUpload(http::ResponseWriter& w, http::Request& r);
  void startImport(http::ResponseWriter& w, http::Request& r, std::shared_ptr<Session> s,
                   std::string path, bool spooled, std::string label, transfer::Options o,
                   std::string source);

  // Backup schedules (schedule_handlers.cpp, schedule_backup.cpp).
  friend class scheduleExecutor;
  void scheduleRoutes();
  void handleSchedules(http::ResponseWriter& w, http::Request& r);
  void handleSchedule(http::ResponseWriter& w, http::Request& r);
  void handleScheduleRun(http::ResponseWriter& w, http::Request& r);
  void handleScheduleEnable(http::ResponseWriter& w, http::Request& r);
  void handleSchedulePreview(http::ResponseWriter& w, http::Request& r);
  void listSchedules(http::ResponseWriter& w, http::Request& r);
  void createSchedule(http::ResponseWriter& w, http::Request& r);
  json::Value scheduleDTO(const schedule::Backup& b) const;
  Result<std::string> backupDir(const schedule::Backup& b) const;
  Result<config::ConnectionConfig> savedConnection(const std::string& name) const;
  Time now() const { return clock_.Now(); }
  std::unique_ptr<schedule::Store> openSchedules() const;

  Options opts_;
  const vl::Clock& clock_;
  // Held across a save (a file write, or the workspace's store), so that saves follow each
  // other; readers of the configuration take only mu_.
  std::mutex save_mu_;
  mutable std::mutex mu_;  // guards config_ and guard_
  config::Config config_;
  dbclient::DBClientGuard guard_;
  std::optional<AuditRecorder> audit_;
  SessionStore sessions_;
  std::unique_ptr<transfer::JobStore> transfers_;
  std::unique_ptr<scheduleExecutor> executor_;
  std::unique_ptr<schedule::Store> schedules_;
  std::unique_ptr<schedule::Runner> runner_;
  http::ServeMux mux_;
  std::once_flag started_;
  std::once_flag backups_started_;
};

std::shared_ptr<Server> NewWithOptions(Options o);

}  // namespace vl::dbclient::webui
