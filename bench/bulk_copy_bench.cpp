// One table copied from a SQLite file into PostgreSQL or MariaDB the way a transfer does it:
// rows streamed out in batches and each batch written through InsertRowsOf (multi-row INSERTs
// with bound values in one transaction a batch). Prints the rows and the seconds it took.
//   bulk_copy_bench SQLITE_FILE TABLE ENGINE CONN [BATCH]
// The target table must exist and be empty; bench/bulk_copy_bench.sh prepares both sides.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/mysql.h"
#include "dbclient/adapter/postgres.h"
#include "dbclient/adapter/sqlite.h"
#include "dbclient/adapter/transfer.h"

using namespace vl;
using namespace vl::dbclient::adapter;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SQLITE_FILE TABLE ENGINE CONN [BATCH]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1], table = argv[2], engine = argv[3], conn = argv[4];
  const int batch = argc > 5 ? std::atoi(argv[5]) : 0;
  const QueryContext ctx = Context::Background();
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    return 1;
  };
  // The adapters by their classes: a registry entry alone would not link them in.
  auto src = std::make_unique<SQLiteAdapter>();
  // The file named on the command line is the one to read.
  src->SetFilePolicy([](std::string_view) { return Result<void>(); });
  if (auto ok = src->Connect(ctx, file); !ok) return fail("sqlite", ok.error());
  std::unique_ptr<Adapter> dst;
  if (engine == "postgres") {
    dst = std::make_unique<PostgresAdapter>();
  } else {
    dst = std::make_unique<MySQLAdapter>(engine);
  }
  if (auto ok = dst->Connect(ctx, conn); !ok) return fail(engine.c_str(), ok.error());
  int64_t rows = 0;
  auto start = std::chrono::steady_clock::now();
  auto ok = StreamRowsOf(ctx, *src, table, batch, [&](const RowBatch& b) -> Result<void> {
    auto n = InsertRowsOf(ctx, *dst, table, b.Columns, b.Rows);
    if (!n) return Fail(n.error());
    rows += *n;
    return Ok();
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) return fail("copy", ok.error());
  std::printf("%lld %.6f\n", static_cast<long long>(rows), secs);
  return 0;
}
