/*
 * Checks the API description both as a value and over HTTP. The plain tests call openAPISpec
 * directly, first without a mux for the full document and then with a small one for the filtering.
 * The DocsRoutes fixture starts a live server with sign-in turned on and fetches the description
 * and the page through a real client.
 */
#include "api/openapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/actions.h"
#include "api/core/gate/gate_test_support.h"
#include "api/routes.h"
#include "base/http/client.h"

namespace vl::api {
namespace {

using namespace std::chrono_literals;

// Returns the names in stored order without sorting them, which is what lets the tests check the
// order itself.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST(OpenAPI, TheWholeDocument) {
  json::Value doc = openAPISpec(nullptr);
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"components", "info", "openapi", "paths",
                                                 "security", "x-actions"}));
  EXPECT_EQ(json::GetString(doc, "openapi"), "3.0.3");
  EXPECT_EQ(
      json::Write(doc.at("info")),
      R"({"description":"JSON API for the Velmora. Authenticate with a session cookie (browser) or an )"
      R"(Authorization: Bearer roppx_)"
      "\xe2\x80\xa6"
      R"( API token (automation). Roles: viewer \u003c operator \u003c deployer \u003c admin.",)"
      R"("title":"Velmora API","version":"1.0.0"})");
  EXPECT_EQ(json::Write(doc.at("components")),
            R"({"securitySchemes":{"bearerToken":{"description":"An API token (roppx_)"
            "\xe2\x80\xa6"
            R"() created at /api/tokens.","scheme":"bearer","type":"http"},)"
            R"("sessionCookie":{"in":"cookie","name":"vl_session","type":"apiKey"}}})");
  EXPECT_EQ(json::Write(doc.at("security")), R"([{"bearerToken":[]},{"sessionCookie":[]}])");

  const auto& paths = doc.at("paths").as_object();
  // Three paths carry two methods each, so 47 paths make 50 operations. Both numbers change with
  // the operation table.
  EXPECT_EQ(paths.size(), 47u);
  size_t operations = 0;
  for (const auto& kv : paths) operations += kv.value().as_object().size();
  EXPECT_EQ(operations, 50u);
  EXPECT_EQ(Keys(paths.at("/api/heapdump/rules")), (std::vector<std::string>{"get", "post"}));
  EXPECT_EQ(Keys(paths.at("/api/tokens")), (std::vector<std::string>{"get", "post"}));
  // The table has the get row before the delete row here, so this also shows that methods are
  // sorted within a path.
  EXPECT_EQ(Keys(paths.at("/api/memwatch/events")), (std::vector<std::string>{"delete", "get"}));
  // Members are sorted at every level.
  auto keys = Keys(doc.at("paths"));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // A row without a description and without the 401 and 403 answers, compared in full to show that
  // nothing extra is written.
  EXPECT_EQ(
      json::Write(paths.at("/api/session")),
      R"({"get":{"responses":{"200":{"description":"session state"}},"summary":"Current session / auth status"}})");
  EXPECT_EQ(json::Write(paths.at("/api/deploy/record").at("post").at("responses")),
            R"({"200":{"description":"record"},"401":{"description":"authentication required"},)"
            R"("403":{"description":"insufficient role or environment scope"}})");
  EXPECT_FALSE(json::GetString(paths.at("/api/actions/run").at("post"), "description").empty());
  // The action table keeps its record order.
  EXPECT_EQ(json::Write(doc.at("x-actions")), json::Write(json::ToValue(actions::ActionTable())));
  // Stops the test here if the table is empty, since the next line reads element 0.
  ASSERT_FALSE(doc.at("x-actions").as_array().empty());
  // Sorted members would put "minRole" ahead of "name", so this fails if the rows are ever passed
  // through the sorting.
  EXPECT_EQ(Keys(doc.at("x-actions").as_array()[0]).front(), "name");
}

TEST(OpenAPI, ListsOnlyServedPaths) {
  http::ServeMux mux;
  // Does nothing, as only the registered patterns matter here and no request is sent.
  auto h = [](http::ResponseWriter&, http::Request&) {};
  mux.Handle("/api/session", h);
  mux.Handle("GET /api/tokens", h);
  mux.Handle("/api/not-described", h);
  json::Value doc = openAPISpec(&mux);
  EXPECT_EQ(Keys(doc.at("paths")), (std::vector<std::string>{"/api/session", "/api/tokens"}));
  // Only GET is registered, yet post is listed too, because rows are matched by path and not by
  // method.
  EXPECT_EQ(Keys(doc.at("paths").at("/api/tokens")), (std::vector<std::string>{"get", "post"}));
}

class DocsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDocsRoutes(mux_);
    // Added after the documentation routes, so finding it in the answer shows that the mux is read
    // at request time.
    mux_.Handle("/api/session", [](http::ResponseWriter&, http::Request&) {});
    // Sign-in is on and nobody is signed in: the documentation is still public.
    auto sec = std::make_shared<core::Security>();
    sec->Enabled = true;
    core::InitSecurity(sec);
  }
  http::ClientResponse Call(std::string method, std::string path) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_.URL(path);
    req.timeout = 10s;
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    // A failed call has already been recorded as a test failure; the default response lets the
    // test go on without reading an empty result.
    return resp ? *resp : http::ClientResponse{};
  }
  // Declaration order matters: server_ is built from mux_, so it comes after it and is destroyed
  // before it. The server exists before SetUp adds the routes.
  core::testing::GateScope gate_;
  http::ServeMux mux_;
  core::testing::LiveServer server_{mux_.AsHandler()};
};

TEST_F(DocsRoutes, DescriptionForAnyMethodWithoutSignIn) {
  auto get = Call("GET", "/api/openapi.json");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header.Get("Content-Type"), "application/json; charset=utf-8");
  auto post = Call("POST", "/api/openapi.json");
  EXPECT_EQ(post.status, 200);
  // Equal bodies show that the method is ignored and that two separate builds give identical text.
  EXPECT_EQ(post.body, get.body);
  auto doc = json::Parse(get.body).value();
  // The mux also serves the two documentation paths, but they have no rows in the operation table.
  EXPECT_EQ(Keys(doc.at("paths")), std::vector<std::string>{"/api/session"});
}

TEST_F(DocsRoutes, DocumentationPage) {
  auto page = Call("GET", "/api/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, docsPage());
  // The comparison above only proves that the page is passed on unchanged; these fragments check
  // what it says.
  for (const char* part :
       {"<title>Velmora API</title>", "href=\"/api/openapi.json\"", "Getting a token",
        R"({"name":"ci","role":"deployer","envs":["qa"],"ttlDays":90})", "Using a token",
        "/api/monitor/status",
        R"({"action":"service.restart","envId":"qa","services":["gateway"]})", "Named actions",
        "x-actions", "VL_URL", "VL_TOKEN", "vlctl"}) {
    EXPECT_THAT(page.body, ::testing::HasSubstr(part));
  }
  EXPECT_EQ(Call("DELETE", "/api/docs").status, 200);
}

}  // namespace
}  // namespace vl::api
