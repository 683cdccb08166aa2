// Test helpers for the database client service: the service on a loopback HTTP server for the
// tests that reach an engine through it (one request helper per route they use, one answer
// type), and the pieces the tests that call its handler in-process share (the handler's reply,
// SQLite set-up, a MariaDB server on loopback).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"
#include "dbclient/webui/server.h"
#include "pg/pg_fixture.h"

namespace vl::dbclient::webui::testing {

// One answer of the service: its status, its body and the body parsed (as an object in obj when
// it is one).
struct Answer {
  int code = 0;
  std::string body;
  json::Value v;
  json::Object obj;

  std::string error() const { return json::GetString(v, "error"); }
  std::string message() const { return json::GetString(v, "message"); }
  // The answer's rows; none when it has no "rows" list (an error's answer).
  const json::Array& rows() const {
    static const json::Array none;
    const json::Value* r = json::Get(v, "rows");
    return r && r->is_array() ? r->as_array() : none;
  }
  const json::Array& array(std::string_view key) const { return obj.at(key).as_array(); }
  // The strings of the list at `key`.
  std::vector<std::string> strings(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& c : array(key)) out.emplace_back(c.as_string());
    return out;
  }
  std::vector<std::string> columns() const { return strings("columns"); }
};

// The service with a test's owner header, every request allowed by its gate, the audit log in a
// temporary folder. A test changes the options through Configure; one that starts a peer first
// does so in its own SetUp before calling this one's.
class ServiceFixture : public ::testing::Test {
 protected:
  // `engine` is the session type Open and OpenRaw use when they are given none.
  explicit ServiceFixture(std::string engine = "") : engine_(std::move(engine)) {}

  virtual void Configure(Options&) {}

  void SetUp() override { Serve(); }
  // Serves a new service from the fixture's options, which `change` edits last when given (a test
  // that needs another server calls it again; the one before stops).
  void Serve(const std::function<void(Options&)>& change = nullptr) {
    Stop();
    Options o;
    o.Base.Version = "1.2.3";
    o.Base.Persist = [](const config::Config&) -> Result<void> { return Ok(); };
    o.AuditPath = dir_.File("audit.log");
    o.Owner = [](const http::Request& r) { return r.header.Get("X-Test-User"); };
    o.SameOrigin = [](const http::Request&) { return true; };
    Configure(o);
    if (change) change(o);
    service_ = NewWithOptions(std::move(o));
    service_->SetGuard([](const http::Request&) { return std::pair{true, true}; });
    http_ = std::make_unique<http::Server>(service_->Handler());
    auto ln = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    base_ = "http://127.0.0.1:" + std::to_string(ln_->Port());
    serving_ = std::thread([this] { (void)http_->Serve(*ln_); });
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
    http_.reset();
  }

  Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    req.header.Set("X-Test-User", "alice");
    req.header.Set("Content-Type", "application/json");
    req.no_proxy = true;
    Answer a;
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return a;
    a.code = resp->status;
    a.body = resp->body;
    auto v = json::Parse(TrimSpace(resp->body));
    if (v) a.v = *v;
    if (a.v.is_object()) a.obj = a.v.as_object();
    return a;
  }
  Answer OpenRaw(const std::string& engine, const std::string& dsn) {
    return Do("POST", "/api/dbclient/sessions",
              json::Write(json::Object{{"type", engine}, {"dsn", dsn}}));
  }
  Answer OpenRaw(const std::string& dsn) { return OpenRaw(engine_, dsn); }
  // The new session's id ("" and a failure when it does not open).
  std::string Open(const std::string& engine, const std::string& dsn) {
    auto r = OpenRaw(engine, dsn);
    EXPECT_EQ(r.code, 200) << r.body;
    return r.code == 200 ? json::GetString(r.v, "id") : "";
  }
  std::string Open(const std::string& dsn) { return Open(engine_, dsn); }
  Answer Query(const std::string& id, const std::string& q, int limit = 0) {
    json::Object b{{"query", q}};
    if (limit != 0) b["limit"] = limit;
    return Do("POST", "/api/dbclient/sessions/" + id + "/query", json::Write(b));
  }
  // A metadata route (databases, objects, columns, ...) of a session, for `object` when given;
  // `extra` is more of the query string ("&limit=5").
  Answer Meta(const std::string& id, const std::string& what, const std::string& object = "",
              const std::string& extra = "") {
    return Do("GET", "/api/dbclient/sessions/" + id + "/" + what +
                         (object.empty() ? "" : "?object=" + http::QueryEscape(object)) + extra);
  }
  Answer Preview(const std::string& id, const std::string& object, int limit) {
    return Meta(id, "preview", object, "&limit=" + std::to_string(limit));
  }

  std::string engine_;
  vl::testing::TempDir dir_{"vl-engine-service"};
  std::shared_ptr<Server> service_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<http::Listener> ln_;
  std::thread serving_;
  std::string base_;
};

// One answer of the service's handler called in-process.
struct Reply {
  int code = 0;
  std::string raw;
  json::Value body;
  http::HeaderMap header;
  bool aborted = false;
  std::string error() const {
    if (!body.is_object() || !body.as_object().contains("error")) return "";
    return std::string(body.as_object().at("error").as_string());
  }
  const json::Value& at(std::string_view k) const { return body.as_object().at(k); }
  std::string str(std::string_view k) const {
    auto* m = body.is_object() ? body.as_object().if_contains(k) : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
  }
};

// Runs `r` through the service's handler.
inline Reply Serve(Server& server, http::Request& r) {
  http::Recorder w;
  server.Handler()(w, r);
  Reply out;
  out.code = w.code;
  out.raw = w.body;
  out.header = w.sent_header;
  out.aborted = w.aborted;
  if (auto v = json::Parse(TrimSpace(w.body))) out.body = *v;
  return out;
}

// The string member `k` of an object ("" when it has none).
inline std::string Str(const json::Value& v, std::string_view k) {
  auto* m = v.as_object().if_contains(k);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
}

// Runs SQL on a SQLite file, creating it when missing.
inline void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The names in a folder, sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a shell script with `args` as $1...; an empty result when it cannot start.
inline ProcessResult Shell(const std::string& script, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.argv = {script, "sh"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.shell = true;
  spec.timeout = std::chrono::seconds(240);
  auto r = RunProcess(spec);
  if (!r) return ProcessResult{};
  return *r;
}

// A MariaDB server on loopback (tests/services/mariadb.sh), stopped with this object.
class MariaDB {
 public:
  static std::unique_ptr<MariaDB> Start() {
    auto svc = vl::testing::ServiceScript::Start("mariadb.sh", "vl-my", "mariadb",
                                                 {std::to_string(::getpid())});
    if (!svc) {
      ADD_FAILURE() << svc.error().message();
      return nullptr;
    }
    auto m = std::make_unique<MariaDB>();
    m->svc = std::move(*svc);
    std::istringstream in(m->svc->output());
    in >> m->port >> m->password;
    return m;
  }
  std::string URL(const std::string& user, const std::string& pw, const std::string& db) const {
    return Sprintf("mariadb://%s:%s@127.0.0.1:%d/%s", user, pw, port, db);
  }
  // As root.
  std::string URL(const std::string& db) const { return URL("root", password, db); }

  std::unique_ptr<vl::testing::ServiceScript> svc;
  int port = 0;
  std::string password;
};

// A PostgreSQL cluster and a MariaDB server on loopback for a whole suite, on top of the suite's
// own fixture.
template <class Fixture>
class WithServers : public Fixture {
 protected:
  static void SetUpTestSuite() {
    auto c = pg::testing::Cluster::Start();
    if (c) pg_ = std::move(*c).release();
    if (!c) ADD_FAILURE() << c.error().message();
    my_ = MariaDB::Start().release();
  }
  static void TearDownTestSuite() {
    delete pg_;
    delete my_;
    pg_ = nullptr;
    my_ = nullptr;
  }
  static inline pg::testing::Cluster* pg_ = nullptr;
  static inline MariaDB* my_ = nullptr;
};

}  // namespace vl::dbclient::webui::testing
