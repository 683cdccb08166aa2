// The workspace database schema: the embedded "migrations/*.sql" files applied in name order,
// each in its own transaction with the record of its version in schema_migrations, under a
// session-level advisory lock so that panels sharing the database migrate one at a time.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/embedfs.h"
#include "base/error.h"
#include "pg/pg.h"

namespace vl::controlplane {

// The embedded migration files ("migrations/<name>.sql").
const EmbeddedFS& MigrationFiles();

// Applies the pending files of `files` (default: the embedded ones) and returns their versions
// in order. The lock and every file's transaction use one borrowed connection, so a pool of
// one connection is enough.
Result<std::vector<std::string>> Migrate(const Context& ctx, pg::Pool& pool,
                                         const EmbeddedFS* files = nullptr);
// The versions not applied yet, in order; takes no lock and creates nothing.
Result<std::vector<std::string>> PendingMigrations(const Context& ctx, pg::Pool& pool,
                                                   const EmbeddedFS* files = nullptr);

// The ".sql" file names directly under "migrations/", sorted by bytes.
std::vector<std::string> migrationNames(const EmbeddedFS& files);

}  // namespace vl::controlplane
