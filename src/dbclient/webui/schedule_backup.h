// Scheduled backups of saved connections: what the backup runner calls to dump one schedule's
// connection into its folder inside the transfer folder, and to audit every finished run.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"
#include "dbclient/schedule/schedule.h"

namespace vl::dbclient::webui {

class Server;

// The executor and observer of the server's backup runner. It holds only the server, which
// must outlive it. Safe from any thread: runs of different schedules may overlap, each with a
// session of its own.
class scheduleExecutor : public schedule::Executor, public schedule::Observer {
 public:
  explicit scheduleExecutor(Server& s) : s_(s) {}
  // Opens its own session on the saved connection, writes a new 0600 dump in the schedule's
  // folder and applies the retention limit. A failed export leaves no file; an export with
  // failed objects keeps its file and fails with "<file> is incomplete: ...".
  schedule::RunOutcome RunBackup(const Context& ctx, const schedule::Backup& b) override;
  // The "schedule_run" audit entry; a missed run is audited as "refused".
  void ScheduleRan(const schedule::Backup& b, const std::string& outcome,
                   const schedule::RunResult& r, const std::string& error) override;

 private:
  Server& s_;
};

// "<clean name>-<id>-<yyyymmdd-hhmmss>.sql" (".jsonl" for that format), `t` in local time.
std::string backupFilename(Time t, const schedule::Backup& b);
// Removes the oldest dumps of this schedule in `folder` beyond the newest `keep`; other files
// are never touched. Gives the count removed and the first failure.
std::pair<int, std::optional<Error>> pruneBackups(const std::string& folder, int keep,
                                                  const schedule::Backup& b);
// 404 for an unknown schedule, 501 without a transfer folder, 403 outside it, else 400.
int statusForScheduleError(const Error& err);
// "structure and data", "structure only" or "data only".
std::string contentsWord(const schedule::Backup& b);

}  // namespace vl::dbclient::webui
