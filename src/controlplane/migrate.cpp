/*
 * Brings the database schema up to date and reports what is still to be applied. Both entry points
 * list the .sql files, cut each name down to its version and leave out those found in
 * schema_migrations. Migrate then runs the rest one by one. Its lock belongs to the database
 * session, so it keeps one connection from lock to unlock.
 */
#include "controlplane/migrate.h"

#include <algorithm>
#include <set>

#include "base/format.h"

namespace vl::embedded {
const EmbeddedFS& controlplane();
}

namespace vl::controlplane {
namespace {

// Panels exclude each other only while they use the same number, so it must not change between
// versions that may run against one database.
constexpr int64_t kMigrationLock = 8675309001;

Result<std::set<std::string>> appliedVersions(const Context& ctx, pg::Conn& conn) {
  auto rows = conn.Query(ctx, "SELECT version FROM schema_migrations");
  if (!rows) return Fail(Errorf("reading schema_migrations: %w", rows.error()));
  std::set<std::string> out;
  for (const auto& r : rows->rows) out.insert(r.Text(0));
  return out;
}

// Cuts the four characters of ".sql", so "0001_init.sql" gives "0001_init". The name must have
// that ending, as those from migrationNames do.
std::string VersionOf(const std::string& name) { return name.substr(0, name.size() - 4); }

// Runs the file and records its version in one transaction on the locked connection.
Result<void> applyOne(const Context& ctx, pg::Conn& conn, const std::string& version,
                      std::string_view sql) {
  return conn.Transaction(ctx, [&](pg::Conn& tx) -> Result<void> {
    if (auto r = tx.ExecScript(ctx, sql); !r) return r;
    auto ins = tx.Query(ctx, "INSERT INTO schema_migrations (version) VALUES ($1)", {version});
    if (!ins) return Fail(ins.error());
    return {};
  });
}

}  // namespace

const EmbeddedFS& MigrationFiles() { return embedded::controlplane(); }

std::vector<std::string> migrationNames(const EmbeddedFS& files) {
  std::vector<std::string> out;
  for (const auto& n : files.List("migrations")) {
    if (n.ends_with("/") || !n.ends_with(".sql")) continue;
    out.push_back(n);
  }
  // Byte order decides which runs first: "10_b.sql" sorts before "2_a.sql", so numbers in names
  // need the same width.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> Migrate(const Context& ctx, pg::Pool& pool,
                                         const EmbeddedFS* files) {
  const EmbeddedFS& fs = files ? *files : MigrationFiles();
  auto conn = pool.Acquire(ctx);
  if (!conn) return Fail(Errorf("acquiring migration connection: %w", conn.error()));
  if (auto r = (*conn)->Query(ctx, "SELECT pg_advisory_lock($1)", {kMigrationLock}); !r) {
    return Fail(Errorf("taking migration lock: %w", r.error()));
  }
  // Declared after conn, so it is destroyed first and unlocks while the connection is still
  // borrowed, on each return path below.
  struct Unlock {
    pg::Conn& c;
    ~Unlock() {
      // Also when the caller's context has ended: the lock must not outlive the run.
      (void)c.Query(Context::Background(), "SELECT pg_advisory_unlock($1)", {kMigrationLock});
    }
  } unlock{**conn};
  if (auto r = (*conn)->Query(ctx,
                              "CREATE TABLE IF NOT EXISTS schema_migrations ("
                              "version text PRIMARY KEY, "
                              "applied_at timestamptz NOT NULL DEFAULT now())");
      !r) {
    return Fail(Errorf("creating schema_migrations: %w", r.error()));
  }
  // Read after the lock is held, so a panel that waited sees the versions the one before it
  // recorded.
  auto applied = appliedVersions(ctx, **conn);
  if (!applied) return Fail(applied.error());
  std::vector<std::string> done;
  for (const auto& name : migrationNames(fs)) {
    std::string version = VersionOf(name);
    if (applied->contains(version)) continue;
    auto sql = fs.Read("migrations/" + name);
    if (!sql) return Fail(Sprintf("migration %s: file not readable", name));
    // The first failure ends the run. Files before it stay committed and recorded, so the next run
    // starts again at this one.
    if (auto r = applyOne(ctx, **conn, version, *sql); !r) {
      return Fail(Errorf("migration %s: %w", name, r.error()));
    }
    done.push_back(version);
  }
  return done;
}

Result<std::vector<std::string>> PendingMigrations(const Context& ctx, pg::Pool& pool,
                                                   const EmbeddedFS* files) {
  const EmbeddedFS& fs = files ? *files : MigrationFiles();
  auto names = migrationNames(fs);
  auto conn = pool.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // to_regclass gives null for a missing table where a plain select would fail, so on a new
  // database all files count as pending.
  auto exists = (*conn)->Query(ctx, "SELECT to_regclass('schema_migrations') IS NOT NULL");
  if (!exists) return Fail(exists.error());
  std::set<std::string> applied;
  if ((*exists)[0].Bool(0)) {
    auto a = appliedVersions(ctx, **conn);
    if (!a) return Fail(a.error());
    applied = std::move(*a);
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!applied.contains(VersionOf(n))) out.push_back(VersionOf(n));
  }
  return out;
}

}  // namespace vl::controlplane
