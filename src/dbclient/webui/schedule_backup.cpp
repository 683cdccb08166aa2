/*
 * Runs a scheduled database dump into the transfer folder, thins out older dumps of the same
 * schedule and writes audit entries. RunBackup gets the folder and the saved connection from
 * Server, opens a session for this run, exports into a staged file and publishes it only after
 * export and close have succeeded. Pruning comes last and only after a complete dump, so failing
 * runs do not use up older good ones. backupFilename and pruneBackups share dumpPrefix, so a
 * change in naming also changes which files may be deleted.
 */
#include "dbclient/webui/schedule_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/session_transfer.h"
#include "dbclient/webui/transfer_dto.h"
#include "dbclient/webui/transfer_paths.h"

namespace vl::dbclient::webui {
namespace {

constexpr size_t kListedFailures = 5;

// The result part stays empty, so ScheduleRan has no file name to add to its target.
schedule::RunOutcome failed(Error e) { return {{}, std::move(e)}; }

// The fixed part of every dump name of one schedule.
std::string dumpPrefix(const schedule::Backup& b) {
  // The ID keeps schedules of the same name apart, and the closing dash keeps ID 1 from matching
  // the dumps of ID 12.
  return safeDumpFilename(b.Name, "") + "-" + b.ID + "-";
}

// "<object>: <error>; ..." of the first five failed objects, and the count left out.
std::pair<std::string, size_t> failedObjects(const transfer::TransferResult& r) {
  // With seven failed objects, five are listed and the second value is 2. An empty list means that
  // no object failed, which RunBackup takes as a complete dump.
  std::vector<std::string> listed;
  size_t more = 0;
  for (const auto& o : r.Objects) {
    if (o.Error.empty()) continue;
    if (listed.size() < kListedFailures) {
      listed.push_back(o.Name + ": " + o.Error);
    } else {
      more++;
    }
  }
  return {Join(listed, "; "), more};
}

}  // namespace

std::string contentsWord(const schedule::Backup& b) {
  if (b.Structure && b.Data) return "structure and data";
  if (b.Structure) return "structure only";
  return "data only";
}

// The stamp is local time with zero-padded fields, largest unit first. pruneBackups sorts by name
// and relies on that layout.
std::string backupFilename(Time t, const schedule::Backup& b) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return dumpPrefix(b) + stamp + (b.Format == "jsonl" ? ".jsonl" : ".sql");
}

// Returns how many files were removed and the first error, if any. A keep of zero or less means no
// limit, and nothing is touched.
std::pair<int, std::optional<Error>> pruneBackups(const std::string& folder, int keep,
                                                  const schedule::Backup& b) {
  if (keep <= 0) return {0, std::nullopt};
  // Listed and removed through one descriptor of the folder, so a link swapped in for it
  // after the check cannot send the removals elsewhere.
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return {0, Error::FromErrno("open " + folder, errno)};
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // dirfd open for the fstatat and unlinkat calls.
  int listfd = ::dup(dirfd);
  DIR* d = listfd < 0 ? nullptr : ::fdopendir(listfd);
  if (d == nullptr) {
    // Saved first, because the close calls may overwrite errno.
    int err = errno;
    if (listfd >= 0) ::close(listfd);
    ::close(dirfd);
    return {0, Error::FromErrno("read " + folder, err)};
  }
  const std::string prefix = dumpPrefix(b);
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    // Links are examined themselves, not their targets, so a matching link counts as a dump and
    // only the link would be removed. Directories are passed over, since unlinkat without flags
    // does not remove them.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    candidates.push_back(std::move(name));
  }
  ::closedir(d);
  int removed = 0;
  std::optional<Error> first;
  // The comparison also protects the unsigned subtraction below: 3 files with a keep of 7 would
  // wrap to a huge count. With 9 files and a keep of 7, the two lowest names go.
  if (candidates.size() > static_cast<size_t>(keep)) {
    // The stamp follows the fixed prefix, so name order is age order.
    std::sort(candidates.begin(), candidates.end());
    size_t drop = candidates.size() - static_cast<size_t>(keep);
    for (size_t i = 0; i < drop; i++) {
      if (::unlinkat(dirfd, candidates[i].c_str(), 0) == 0) {
        removed++;
      } else if (!first) {
        // Only the first error is kept, and the loop goes on so that one stubborn file does not
        // block the rest.
        first = Error::FromErrno("remove " + JoinPath(folder, candidates[i]), errno);
      }
    }
  }
  ::close(dirfd);
  return {removed, first};
}

// Errors not singled out here count as a bad request.
int statusForScheduleError(const Error& err) {
  if (err.Is(schedule::ErrNoSuchSchedule())) return 404;
  if (err.Is(ErrNoTransferDir())) return 501;
  if (err.Is(ErrOutsideTransferDir())) return 403;
  return 400;
}

std::unique_ptr<schedule::Store> Server::openSchedules() const {
  // This store remains in use when neither branch below applies, for instance on an isolated
  // server without both hooks. The hooks take precedence over the path, and one hook alone is not
  // enough.
  Result<std::unique_ptr<schedule::Store>> store = schedule::Store::Open("");
  if (opts_.Base.ReadSchedules && opts_.Base.WriteSchedules) {
    store = schedule::Store::Open(
        schedule::Persistence{opts_.Base.ReadSchedules, opts_.Base.WriteSchedules});
  } else if (!opts_.Base.Isolated && !opts_.SchedulesPath.empty()) {
    store = schedule::Store::Open(opts_.SchedulesPath);
  }
  if (store) return std::move(*store);
  // Nothing is saved over a schedules file that could not be read; the list shows why.
  log::Printf("dbclient: %v; backup schedules are not saved", store.error());
  return schedule::Store::Unsaved(store.error().message());
}

// Returns the folder for the dumps, creating the schedule's subfolder if needed. Without a
// transfer folder in effect, it fails before touching the disk.
Result<std::string> Server::backupDir(const schedule::Backup& b) const {
  auto [dir, inEffect] = effectiveTransferDir(config().Defaults.TransferDir, opts_.Base.BackupDir);
  if (!inEffect || dir.empty()) return Fail(ErrNoTransferDir());
  std::string sub(TrimSpace(b.Directory));
  if (sub.empty()) return resolveDir(dir);
  auto path = resolveTransferPath(dir, sub, false);
  if (!path) return Fail(path.error());
  if (auto made = MkdirAll(*path, 0700); !made) {
    return Fail(Errorf("cannot create the backup directory: %w", made.error()));
  }
  auto resolved = resolveDir(*path);
  if (!resolved) return Fail(resolved.error());
  auto root = resolveDir(dir);
  // Checked again on the resolved path once the folder exists, since resolving may lead somewhere
  // other than the path first accepted. If the root itself cannot be resolved, the configured path
  // is compared instead.
  if (!within(root ? *root : dir, *resolved)) return Fail(ErrOutsideTransferDir());
  return *resolved;
}

Result<config::ConnectionConfig> Server::savedConnection(const std::string& name) const {
  config::ConnectionConfig c;
  {
    std::lock_guard lock(mu_);
    auto it = config_.Connections.find(name);
    if (it == config_.Connections.end()) {
      return Fail(Errorf("the schedule names a saved connection %q that no longer exists", name));
    }
    // Copied under the lock, so the caller can go on using it while the configuration changes.
    c = it->second;
  }
  if (TrimSpace(c.DSN).empty()) {
    return Fail(Errorf("the saved connection %q has no connection string", name));
  }
  return c;
}

schedule::RunOutcome scheduleExecutor::RunBackup(const Context& ctx, const schedule::Backup& b) {
  // Whatever happens, the memory a dump used goes back to the system.
  struct Reclaim {
    Server& s;
    // Declared first and so destroyed last, after the session has been removed and the export's
    // locals are gone.
    ~Reclaim() { s.transfers().ReclaimMemory(); }
  } reclaim{s_};

  auto dir = s_.backupDir(b);
  if (!dir) return failed(dir.error());
  auto conn = s_.savedConnection(b.Connection);
  if (!conn) return failed(conn.error());

  // The run dials with the reach its savers had (the schedule's and the connection's), and no
  // more than the caller's when one runs it now.
  const bool reach = !s_.opts_.Base.Isolated && b.SavedReachesLocal && conn->SavedReachesLocal &&
                     (!ctx.HasReach() || ctx.ReachesThisMachine());
  const Context dial_ctx = Context::WithReach(ctx, reach);
  OpenSpec spec{conn->Type, conn->DSN, conn->Via, "", ""};
  spec.RefuseThisMachine = !reach;
  auto opened = s_.sessions().CreateSpec(dial_ctx, spec, s_.connector());
  if (!opened) return failed(Errorf("cannot connect for the backup: %w", opened.error()));
  std::shared_ptr<Session> session = *opened;
  struct Remove {
    SessionStore& store;
    std::string id;
    // Runs on every return below, so a failed run leaves no session behind in the store.
    ~Remove() { (void)store.Remove(id); }
  } remove{s_.sessions(), session->ID};

  if (!b.Database.empty()) {
    if (auto used = session->UseDatabase(adapter::QueryContext(dial_ctx), b.Database); !used) {
      return failed(Errorf("cannot switch to database %q: %w", b.Database, used.error()));
    }
  }

  transfer::Options o;
  o.Objects = b.Objects;
  o.Structure = b.Structure;
  o.Data = b.Data;
  o.Format = b.Format;
  // One failing object does not end the dump. Its error is kept in the result, where failedObjects
  // finds it.
  o.ContinueOnError = true;
  // Checked before the staged file is created, so bad options leave nothing on disk.
  auto options = o.Normalise();
  if (!options) return failed(options.error());

  const std::string file = backupFilename(s_.now(), b);
  const std::string path = JoinPath(*dir, file);
  auto staged = stagedTransferFile::create(*dir, path);
  if (!staged) return failed(Errorf("cannot create %s: %w", file, staged.error()));
  transfer::FdWriter out(staged->fd());
  SessionEnd source(session);
  // The conditional yields a temporary, and binding it to a const reference keeps it alive until
  // the function returns.
  const ExportFunc& exporter = s_.opts_.Export ? s_.opts_.Export : ExportFunc(transfer::Export);
  auto ex = exporter(dial_ctx, source, out, nullptr, *options);
  // Closed before either error is looked at, so discard and publish both act on a closed file. An
  // export error is reported ahead of a close error.
  auto closed = staged->close();
  if (ex.error) {
    staged->discard();
    return failed(*ex.error);
  }
  if (!closed) {
    staged->discard();
    return failed(Errorf("the dump could not be flushed to disk: %w", closed.error()));
  }
  if (auto placed = staged->publish(); !placed) {
    return failed(Errorf("cannot create %s: %w", file, placed.error()));
  }

  schedule::RunResult result{path, ex.result.Rows, ex.result.Bytes};
  if (auto [list, more] = failedObjects(ex.result); !list.empty()) {
    std::string suffix = more > 0 ? Sprintf(" (and %d more)", more) : "";
    // The dump stays, but it is not a whole one: old dumps are kept as well.
    return {result, Errorf("%s is incomplete: %s%s", file, list, suffix)};
  }

  // The new dump is already published and counts towards Keep: a value of 7 leaves this one and up
  // to six older ones.
  if (b.Keep > 0) {
    auto [removed, err] = pruneBackups(*dir, b.Keep, b);
    AuditEntry e;
    e.Action = "schedule_run";
    e.ScheduleID = b.ID;
    e.Target = *dir;
    // Trouble with pruning is only audited; the run still succeeds, because the new dump is
    // complete. When nothing was removed and nothing failed, no entry is written.
    if (err) {
      e.Outcome = "failed";
      e.Detail = "could not apply the retention limit";
      e.Error = err->message();
      s_.record(nullptr, std::move(e));
    } else if (removed > 0) {
      e.Detail = Sprintf("retention: removed %d old dump(s), keeping %d", removed, b.Keep);
      s_.record(nullptr, std::move(e));
    }
  }
  return {result, std::nullopt};
}

void scheduleExecutor::ScheduleRan(const schedule::Backup& b, const std::string& outcome,
                                   const schedule::RunResult& r, const std::string& error) {
  AuditEntry e;
  e.Action = "schedule_run";
  // A missed run is recorded as "refused", and anything other than "ok" or "missed" as "failed".
  e.Outcome = outcome == "ok" ? "ok" : outcome == "missed" ? "refused" : "failed";
  e.ScheduleID = b.ID;
  e.Target = b.Name;
  // Only the file's base name is added, and only if the run produced a file.
  if (!r.File.empty()) e.Target += " -> " + baseName(r.File);
  e.Detail = Sprintf("%s, connection %q, %s", b.Cron, b.Connection, contentsWord(b));
  e.Error = error;
  e.Rows = r.Rows;
  s_.record(nullptr, std::move(e));
}

}  // namespace vl::dbclient::webui
