// For tests only: the loopback Cassandra fake of tests/services/cql_fake.mjs, started with a
// fixture of keyspaces, tables and rows, and stopped (with its folder) when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"

namespace vl::dbclient::adapter::testing {

class CqlFake {
 public:
  // `fixture` is the fake's JSON fixture; the owner (this process, so that a crashed test leaves
  // no fake behind) and the request log are added to it.
  static Result<std::unique_ptr<CqlFake>> Start(std::string_view fixture) {
    auto v = json::Parse(fixture);
    if (!v || !v->is_object()) return Fail("the fixture is not a JSON object");
    std::unique_ptr<CqlFake> f(new CqlFake());
    auto dir = vl::testing::TempDir::Make("vl-cql-fixture");
    if (!dir) return Fail(dir.error());
    f->files_ = std::move(*dir);
    json::Object o = v->as_object();
    o["owner"] = static_cast<int64_t>(::getpid());
    o["log"] = f->files_->File("requests.jsonl");
    std::string path = f->files_->File("fixture.json");
    if (auto ok = WriteFile(path, json::Write(json::Value(o))); !ok) return Fail(ok.error());
    const char* src = std::getenv("VL_SOURCE_DIR");
    std::string module = std::string(src ? src : ".") + "/tests/services/cql_fake.mjs";
    auto svc =
        vl::testing::ServiceScript::Start("node_service.sh", "vl-cql", "cql fake", {module, path});
    if (!svc) return Fail(svc.error());
    f->svc_ = std::move(*svc);
    auto port = ParseNumber<int>(TrimSpace(f->svc_->output()));
    if (!port) return Fail(f->svc_->Unexpected());
    f->port_ = *port;
    return f;
  }

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // One JSON line per QUERY the fake received: query, consistency, pageSize, paged, timestamp
  // (text, or null when the client sent none) and values (the bound bytes in hexadecimal).
  std::string Log() const {
    auto text = ReadFile(files_->File("requests.jsonl"));
    return text ? *text : "";
  }
  void ClearLog() const { (void)::unlink(files_->File("requests.jsonl").c_str()); }

 private:
  CqlFake() = default;
  std::unique_ptr<vl::testing::TempDir> files_;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int port_ = 0;
};

}  // namespace vl::dbclient::adapter::testing
