#include "dbclient/adapter/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dbclient/adapter/sqlite.h"

namespace vl::dbclient::adapter {
namespace {

TEST(Registry, GetUnknownNamesTheAvailableEngines) {
  auto a = Get("nope");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "unknown adapter: \"nope\" (available: [cassandra clickhouse couchbase dynamodb "
            "elasticsearch firestore influxdb mariadb mongo mysql neo4j postgres redis sqlite "
            "sqlite3 sqlserver surrealdb])");
}

TEST(Registry, SQLiteUnderBothNamesGivesFreshUnconnectedAdapters) {
  for (const char* name : {"sqlite", "sqlite3"}) {
    auto a = Get(name);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)->Name(), "sqlite");
    EXPECT_NE(dynamic_cast<SQLiteAdapter*>(a->get()), nullptr);
    auto r = (*a)->Execute(vl::Context::Background(), "select 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not connected");
  }
  auto a = Get("sqlite");
  auto b = Get("sqlite");
  EXPECT_NE(a->get(), b->get());
}

TEST(Registry, CatalogHasOneRowPerEngine) {
  auto rows = Catalog();
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].Name, rows[i].Name);
  auto it =
      std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.Name == "sqlite"; });
  ASSERT_NE(it, rows.end());
  const CatalogEntry& e = *it;
  EXPECT_EQ(e.Name, "sqlite");
  EXPECT_EQ(e.Label, "SQLite");
  EXPECT_EQ(e.Schemes, (std::vector<std::string>{"sqlite", "file"}));
  ASSERT_EQ(e.Fields.size(), 1u);
  EXPECT_EQ(e.Fields[0].Name, "path");
  // The example is a connection string the adapter reads.
  auto path = ParseSQLiteConnString(e.Example);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "/srv/app/data.db");
}

TEST(RegistryDeathTest, DuplicateRegistrationEndsTheProgram) {
  EXPECT_DEATH(Register("sqlite", [] { return std::make_unique<SQLiteAdapter>(); }),
               "adapter: duplicate registration for \"sqlite\"");
}

}  // namespace
}  // namespace vl::dbclient::adapter
