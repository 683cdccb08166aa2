#include "dbclient/adapter/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/format.h"

namespace vl::dbclient::adapter {

// Adapter files register from static initialisers; naming their flags here makes the linker
// keep those files wherever the registry itself is used.
extern const bool kSQLiteRegistered;
extern const bool kPostgresRegistered;
extern const bool kMySQLRegistered;
extern const bool kClickHouseRegistered;
extern const bool kSQLServerRegistered;
extern const bool kMongoRegistered;
extern const bool kCassandraRegistered;
extern const bool kCouchbaseRegistered;
extern const bool kDynamoDBRegistered;
extern const bool kElasticsearchRegistered;
extern const bool kFirestoreRegistered;
extern const bool kInfluxDBRegistered;
extern const bool kNeo4jRegistered;
extern const bool kRedisRegistered;
extern const bool kSurrealRegistered;
[[maybe_unused, gnu::used]] static const bool* const kLinkedAdapters[] = {
    &kSQLiteRegistered,    &kPostgresRegistered,      &kMySQLRegistered,     &kClickHouseRegistered,
    &kSQLServerRegistered, &kMongoRegistered,         &kCassandraRegistered, &kCouchbaseRegistered,
    &kDynamoDBRegistered,  &kElasticsearchRegistered, &kFirestoreRegistered, &kInfluxDBRegistered,
    &kNeo4jRegistered,     &kRedisRegistered,         &kSurrealRegistered};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Factory, std::less<>> factories;
  std::map<std::string, CatalogEntry, std::less<>> catalog;
};

// Built on first use, so registrations from any file's static initialisers find it ready.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

[[noreturn]] void DuplicateRegistration(std::string_view name) {
  std::string msg = Sprintf("adapter: duplicate registration for %q", name);
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

bool Register(std::string_view name, Factory factory) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (r.factories.contains(name)) DuplicateRegistration(name);
  r.factories.emplace(std::string(name), std::move(factory));
  return true;
}

Result<std::unique_ptr<Adapter>> Get(std::string_view name) {
  Registry& r = TheRegistry();
  Factory f;
  {
    std::lock_guard lock(r.mu);
    auto it = r.factories.find(name);
    if (it != r.factories.end()) f = it->second;
  }
  if (!f) return Fail(Errorf("unknown adapter: %q (available: %v)", name, RegisteredNames()));
  return f();
}

std::vector<std::string> RegisteredNames() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [n, f] : r.factories) names.push_back(n);
  return names;
}

bool RegisterCatalog(CatalogEntry entry) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (r.catalog.contains(entry.Name)) DuplicateRegistration(entry.Name);
  std::string name = entry.Name;
  r.catalog.emplace(std::move(name), std::move(entry));
  return true;
}

std::vector<CatalogEntry> Catalog() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<CatalogEntry> out;
  for (const auto& [n, e] : r.catalog) out.push_back(e);
  return out;
}

}  // namespace vl::dbclient::adapter
