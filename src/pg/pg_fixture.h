// For tests: a throwaway PostgreSQL cluster on 127.0.0.1 through tests/services/postgres.sh, one
// per test program, stopped when the fixture goes away. NewDatabase gives each test a database
// of its own, owned by a role that is not a superuser.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/testing/service_script.h"
#include "pg/pg.h"

namespace vl::pg::testing {

class Cluster {
 public:
  static vl::Result<std::unique_ptr<Cluster>> Start() {
    // The script stops the cluster by itself should this process die without the destructor.
    auto svc = vl::testing::ServiceScript::Start("postgres.sh", "vl-pg", "postgres",
                                                 {std::to_string(::getpid())});
    if (!svc) return std::unexpected(svc.error());
    std::unique_ptr<Cluster> c(new Cluster());
    c->svc_ = std::move(*svc);
    std::istringstream in(c->svc_->output());
    if (!(in >> c->port_ >> c->password_)) return std::unexpected(c->svc_->Unexpected());
    return c;
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  int port() const { return port_; }
  std::string SuperDSN(const std::string& db = "postgres") const {
    return vl::Sprintf("host=127.0.0.1 port=%d user=postgres password=%s dbname=%s", port_,
                       password_, db);
  }

  // A new empty database owned by a new login role; its connection string in key=value form.
  vl::Result<std::string> NewDatabase() {
    int n = ++count_;
    std::string role = vl::Sprintf("vlt_role_%d", n);
    std::string db = vl::Sprintf("vlt_db_%d", n);
    std::string pw = vl::Sprintf("pw%d%s", n, password_.substr(0, 8));
    auto conn = vl::pg::Conn::Connect(vl::Context::Background(), SuperDSN());
    if (!conn) return std::unexpected(conn.error());
    auto ctx = vl::Context::Background();
    for (const std::string& sql :
         {vl::Sprintf("CREATE ROLE %s LOGIN NOSUPERUSER NOCREATEDB PASSWORD '%s'", role, pw),
          vl::Sprintf("CREATE DATABASE %s OWNER %s", db, role)}) {
      if (auto r = (*conn)->Query(ctx, sql); !r) return std::unexpected(r.error());
    }
    return vl::Sprintf("host=127.0.0.1 port=%d user=%s password=%s dbname=%s", port_, role, pw, db);
  }

 private:
  Cluster() = default;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int port_ = 0;
  std::string password_;
  std::atomic<int> count_{0};
};

}  // namespace vl::pg::testing
