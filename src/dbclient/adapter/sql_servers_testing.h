// Throwaway database servers for the adapter tests, one a test program, started by the scripts of
// tests/services/ (each prints its port and password): MariaDB and ClickHouse; PostgreSQL comes
// from pg/pg_fixture.h. Also the rows the transfer cases write.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/adapter.h"

namespace vl::dbclient::adapter::testdb {

// A server of a tests/services/ script, with the port and password it printed.
class ScriptServer {
 public:
  int port() const { return port_; }
  const std::string& password() const { return password_; }

 protected:
  Result<void> Start(const char* script, const char* prefix, const char* name) {
    auto svc =
        vl::testing::ServiceScript::Start(script, prefix, name, {std::to_string(::getpid())});
    if (!svc) return Fail(svc.error());
    svc_ = std::move(*svc);
    std::istringstream in(svc_->output());
    if (!(in >> port_ >> password_)) return Fail(svc_->Unexpected());
    return Ok();
  }

 private:
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int port_ = 0;
  std::string password_;
};

// MariaDB through tests/services/mariadb.sh.
class MariaDBServer : public ScriptServer {
 public:
  static Result<std::unique_ptr<MariaDBServer>> Start() {
    std::unique_ptr<MariaDBServer> s(new MariaDBServer());
    if (auto ok = s->ScriptServer::Start("mariadb.sh", "vl-my", "mariadb"); !ok) {
      return Fail(ok.error());
    }
    return s;
  }
  std::string URL(const std::string& scheme, const std::string& db) const {
    return Sprintf("%s://root:%s@127.0.0.1:%d/%s", scheme, password(), port(), db);
  }
  // Runs fixture statements apart from the adapter under test; gives the first column of the
  // last result's rows ("NULL" for null).
  std::vector<std::string> Exec(const std::string& db, const std::string& sql) {
    std::vector<std::string> out;
    MYSQL* m = mysql_init(nullptr);
    EXPECT_NE(mysql_real_connect(m, "127.0.0.1", "root", password().c_str(),
                                 db.empty() ? nullptr : db.c_str(), port(), nullptr,
                                 CLIENT_MULTI_STATEMENTS),
              nullptr)
        << mysql_error(m);
    EXPECT_EQ(mysql_real_query(m, sql.data(), sql.size()), 0) << mysql_error(m) << "\n" << sql;
    do {
      if (MYSQL_RES* r = mysql_store_result(m)) {
        out.clear();
        while (MYSQL_ROW row = mysql_fetch_row(r)) out.push_back(row[0] ? row[0] : "NULL");
        mysql_free_result(r);
      }
    } while (mysql_next_result(m) == 0);
    EXPECT_EQ(mysql_errno(m), 0u) << mysql_error(m);
    mysql_close(m);
    return out;
  }

 private:
  MariaDBServer() = default;
};

// ClickHouse through tests/services/clickhouse.sh.
class ClickHouseServer : public ScriptServer {
 public:
  static Result<std::unique_ptr<ClickHouseServer>> Start() {
    std::unique_ptr<ClickHouseServer> s(new ClickHouseServer());
    if (auto ok = s->ScriptServer::Start("clickhouse.sh", "vl-ch", "clickhouse"); !ok) {
      return Fail(ok.error());
    }
    return s;
  }
  std::string URL(const std::string& db) const {
    return Sprintf("clickhouse://vl:%s@127.0.0.1:%d/%s", password(), port(), db);
  }
  // One statement sent apart from the adapter under test; its TabSeparated answer.
  std::string Exec(const std::string& sql) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = Sprintf("http://127.0.0.1:%d/", port());
    req.header.Set("Authorization", "Basic " + Base64Encode("vl:" + password()));
    req.body = sql;
    auto r = http::Do(req);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << sql << "\n" << r->body;
    return r->body;
  }

 private:
  ClickHouseServer() = default;
};

// `n` rows of (id, name, qty); row `bad` (1-based, 0 for none) holds a qty of 5000, which the
// tables' check refuses.
inline std::vector<Row> TransferRows(int n, int bad) {
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back({{"id", Value(i)}, {"name", Value("n")}, {"qty", Value(i == bad ? 5000 : 1)}});
  }
  return rows;
}

}  // namespace vl::dbclient::adapter::testdb
