// The database client service on a loopback HTTP server, and one Node.js fake of an engine's
// REST API started beside it (tests/services/<module>.mjs with a fixture file), for the tests
// that reach an engine through the service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"
#include "dbclient/webui/server.h"

namespace vl::dbclient::webui::testing {

struct Answer {
  int code = 0;
  std::string body;
  json::Value v;
  std::string error() const { return json::GetString(v, "error"); }
  const json::Array& rows() const {
    static const json::Array none;
    const json::Value* r = json::Get(v, "rows");
    return r && r->is_array() ? r->as_array() : none;
  }
};

class NodeFakeSession : public ::testing::Test {
 protected:
  // Starts the fake with `fixture` as its file; its first output line is kept in fake_output_.
  void StartFake(std::string_view module, std::string_view fixture) {
    ASSERT_TRUE(WriteFile(dir_.File("fixture.json"), fixture));
    const char* src = std::getenv("VL_SOURCE_DIR");
    auto svc = vl::testing::ServiceScript::Start(
        "node_service.sh", "vl-node-fake", std::string(module),
        {std::string(src ? src : ".") + "/tests/services/" + std::string(module) + ".mjs",
         dir_.File("fixture.json")});
    ASSERT_TRUE(svc) << svc.error().message();
    fake_ = std::move(*svc);
    fake_output_ = std::string(TrimSpace(fake_->output()));
  }

  void SetUp() override {
    Options o;
    o.Base.Version = "1.2.3";
    o.Base.Persist = [](const config::Config&) -> Result<void> { return Ok(); };
    o.AuditPath = dir_.File("audit.log");
    o.Owner = [](const http::Request& r) { return r.header.Get("X-Test-User"); };
    o.SameOrigin = [](const http::Request&) { return true; };
    service_ = NewWithOptions(std::move(o));
    service_->SetGuard([](const http::Request&) { return std::pair{true, true}; });
    http_ = std::make_unique<http::Server>(service_->Handler());
    auto ln = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    base_ = "http://127.0.0.1:" + std::to_string(ln_->Port());
    serving_ = std::thread([this] { (void)http_->Serve(*ln_); });
  }
  void TearDown() override {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
  }

  Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    req.header.Set("X-Test-User", "alice");
    req.header.Set("Content-Type", "application/json");
    Answer a;
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return a;
    a.code = resp->status;
    a.body = resp->body;
    auto v = json::Parse(TrimSpace(resp->body));
    if (v) a.v = *v;
    return a;
  }
  Answer OpenRaw(const std::string& engine, const std::string& dsn) {
    return Do("POST", "/api/dbclient/sessions",
              json::Write(json::Object{{"type", engine}, {"dsn", dsn}}));
  }
  std::string Open(const std::string& engine, const std::string& dsn) {
    auto r = OpenRaw(engine, dsn);
    EXPECT_EQ(r.code, 200) << r.body;
    return r.code == 200 ? json::GetString(r.v, "id") : "";
  }
  Answer Query(const std::string& id, const std::string& q, int limit = 0) {
    json::Object b{{"query", q}};
    if (limit != 0) b["limit"] = limit;
    return Do("POST", "/api/dbclient/sessions/" + id + "/query", json::Write(b));
  }
  Answer Meta(const std::string& id, const std::string& what, const std::string& object = "") {
    return Do("GET", "/api/dbclient/sessions/" + id + "/" + what +
                         (object.empty() ? "" : "?object=" + http::QueryEscape(object)));
  }
  Answer Preview(const std::string& id, const std::string& object, int limit) {
    return Do("GET", "/api/dbclient/sessions/" + id + "/preview?object=" +
                         http::QueryEscape(object) + "&limit=" + std::to_string(limit));
  }
  // A test control of the fake (GET), as JSON.
  json::Value FakeGet(const std::string& port, const std::string& path) {
    auto r = http::Get("http://127.0.0.1:" + port + path);
    EXPECT_TRUE(r);
    auto v = json::Parse(r ? r->body : "null");
    return v ? *v : json::Value();
  }

  vl::testing::TempDir dir_{"vl-engine-service"};
  std::unique_ptr<vl::testing::ServiceScript> fake_;
  std::string fake_output_;
  std::shared_ptr<Server> service_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<http::Listener> ln_;
  std::thread serving_;
  std::string base_;
};

// The names of a listing's members, space-separated.
inline std::string Names(const json::Value& list, std::string_view member = "name") {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& e : list.as_array()) out.push_back(json::GetString(e, member));
  }
  return Join(out, " ");
}

}  // namespace vl::dbclient::webui::testing
