// The database client service on a loopback HTTP server (service_testing.h), and one Node.js
// fake of an engine's REST API started beside it (tests/services/<module>.mjs with a fixture file),
// for the tests that reach an engine through the service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui::testing {

class NodeFakeSession : public ServiceFixture {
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

  // A test control of the fake (GET), as JSON.
  json::Value FakeGet(const std::string& port, const std::string& path) {
    auto r = http::Get(vl::Context::SystemReach(), "http://127.0.0.1:" + port + path);
    EXPECT_TRUE(r);
    auto v = json::Parse(r ? r->body : "null");
    return v ? *v : json::Value();
  }

  std::unique_ptr<vl::testing::ServiceScript> fake_;
  std::string fake_output_;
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
