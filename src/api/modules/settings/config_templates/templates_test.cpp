// The template routes through a real loopback server with an API token per role.
#include <gtest/gtest.h>

#include <map>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/settings/config_templates/config_templates.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/testing/work_dir.h"

namespace vl::modules::settings::config_templates {
namespace {

using namespace std::chrono_literals;

class TemplateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    tokens_ = api::core::testing::MakeRoleTokens(*sec->Tokens);
    RegisterTemplateRoutes(mux_);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }

  using Reply = api::core::testing::JSONReply;
  Reply Call(std::string_view method, std::string_view path, std::string body,
             std::string_view as) {
    return api::core::testing::CallJSON(api::core::testing::BearerRequest(
        method, server_->URL(path), std::move(body), tokens_[std::string(as)], 30s));
  }
  Reply Save(std::string list, std::string_view as = "admin") {
    return Call("POST", "/api/templates", R"({"templates": )" + list + "}", as);
  }
  Reply Render(std::string_view body, std::string_view format, std::string vars = "{}",
               std::string_view as = "operator") {
    json::Object o;
    o["body"] = std::string(body);
    o["format"] = std::string(format);
    std::string text = json::Write(o);
    text.pop_back();
    return Call("POST", "/api/templates/render", text + R"(,"vars":)" + vars + "}", as);
  }

  api::core::testing::GateScope gate_;
  vl::testing::WorkDir wd_;
  api::core::testing::AuditCapture audit_;
  std::map<std::string, std::string> tokens_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

TEST_F(TemplateRoutes, SaveChecksEveryTemplateInOrder) {
  struct Case {
    const char* name;
    std::string list;
    std::string error;
  };
  const Case cases[] = {
      {"no name", R"([{"name":"a","path":"/a"},{"name":"  ","path":"/b"}])",
       "template 2: name is required"},
      {"no path", R"([{"name":"Web","path":" "}])",
       R"(template "Web": destination path is required)"},
      {"bad id", R"([{"id":"-x","name":"Web","path":"/p"}])",
       R"(template "Web": invalid id "-x" (use letters, digits, - and _))"},
      {"name without letters", R"([{"name":"!!!","path":"/p"}])",
       R"(template "!!!": invalid id "" (use letters, digits, - and _))"},
      {"duplicate after slugifying",
       R"j([{"name":"Web Config (prod)","path":"/a"},{"name":"web config prod","path":"/b"}])j",
       R"(duplicate template id "web-config-prod")"},
      {"duplicate given id",
       R"([{"id":"a","name":"A","path":"/a"},{"id":" a ","name":"B","path":"/b"}])",
       R"(duplicate template id "a")"},
      {"format in capitals", R"([{"name":"A","path":"/a","format":"JSON"}])",
       R"(template "A": unknown format "JSON" (use json, yaml, or text))"},
      {"format with blanks", R"([{"name":"A","path":"/a","format":" json"}])",
       R"(template "A": unknown format " json" (use json, yaml, or text))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Save(c.list);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.str("error"), c.error);
  }
  EXPECT_FALSE(FileExists("config/templates.json"));
  EXPECT_TRUE(audit_.Take().empty());
  auto bad = Call("POST", "/api/templates", "{", "admin");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.str("error"), "invalid request body");
}

TEST_F(TemplateRoutes, SavedListIsStoredIndentedAndReadBack) {
  auto before = Call("GET", "/api/templates", "", "viewer");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "{\"templates\":null}\n");

  auto r = Save(
      R"([{"name":" Web Config (prod) ","path":" /etc/app.yaml ","format":"yaml","body":"port: {{ PORT }}\n"},
          {"id":"db_1","name":"DB","path":"/etc/db.json","format":"","body":"  {}  "}])");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string stored =
      "[\n"
      "  {\n"
      "    \"id\": \"web-config-prod\",\n"
      "    \"name\": \"Web Config (prod)\",\n"
      "    \"path\": \"/etc/app.yaml\",\n"
      "    \"format\": \"yaml\",\n"
      "    \"body\": \"port: {{ PORT }}\\n\"\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"db_1\",\n"
      "    \"name\": \"DB\",\n"
      "    \"path\": \"/etc/db.json\",\n"
      "    \"format\": \"\",\n"
      "    \"body\": \"  {}  \"\n"
      "  }\n"
      "]\n";
  EXPECT_EQ(*ReadFile("config/templates.json"), stored);
  auto list = Call("GET", "/api/templates", "", "viewer");
  EXPECT_EQ(json::Write(*json::Get(list.json, "templates")),
            json::Write(*json::Get(r.json, "templates")));
  EXPECT_EQ(json::GetString(json::Get(list.json, "templates")->as_array()[0], "id"),
            "web-config-prod");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "templates.update");
  EXPECT_EQ(entries[0].Target, "templates.json");
  EXPECT_EQ(entries[0].Detail, "2 template(s)");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].User, "token:admin");

  // A body without the list, or a null one, replaces nothing.
  const std::string saved = *ReadFile("config/templates.json");
  for (const char* body : {"null", "{}", R"({"templates":null})"}) {
    auto r = Call("POST", "/api/templates", body, "admin");
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n") << body;
    EXPECT_EQ(*ReadFile("config/templates.json"), saved) << body;
  }
  ASSERT_EQ(Save("[]").status, 200);
  EXPECT_EQ(*ReadFile("config/templates.json"), "[]\n");
  EXPECT_EQ(Call("GET", "/api/templates", "", "viewer").body, "{\"templates\":[]}\n");
  // An unreadable document reads as no templates.
  ASSERT_TRUE(WriteFile("config/templates.json", "{broken"));
  EXPECT_EQ(Call("GET", "/api/templates", "", "viewer").body, "{\"templates\":null}\n");
}

TEST_F(TemplateRoutes, RolesAndMethods) {
  EXPECT_EQ(Save("[]", "operator").status, 403);
  EXPECT_EQ(Save("[]", "viewer").status, 403);
  EXPECT_EQ(Render("x", "text", "{}", "viewer").status, 403);
  auto put = Call("PUT", "/api/templates", "{}", "admin");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, POST");
  auto get = Call("GET", "/api/templates/render", "", "operator");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
}

TEST_F(TemplateRoutes, RenderReportsMissingNamesAndTheFormatCheck) {
  struct Case {
    const char* name;
    std::string body, format, vars;
    std::string want;  // the whole answer
  };
  const Case cases[] = {
      {"filled yaml", "port: {{ PORT }}", "yaml", R"({"PORT":"8080"})",
       R"({"content":"port: 8080","missing":null,"valid":true})"},
      {"missing", "port: {{ PORT }} {{ HOST }} {{PORT}}", "yaml", "{}",
       R"({"content":"port: {{ PORT }} {{ HOST }} {{PORT}}","missing":["PORT","HOST"],"valid":false,"error":"missing variable(s): PORT, HOST"})"},
      {"missing skips the check", "{{ A }} not json", "json", "{}",
       R"({"content":"{{ A }} not json","missing":["A"],"valid":false,"error":"missing variable(s): A"})"},
      {"capital format is not checked", "{ nope", "JSON", "{}",
       R"({"content":"{ nope","missing":null,"valid":true})"},
      {"empty json", "{{ X }}", "json", R"({"X":""})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.body, c.format, c.vars);
    ASSERT_EQ(r.status, 200) << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want + "\n");
    }
  }
  auto empty = Render("{{ X }}", "json", R"({"X":""})");
  EXPECT_FALSE(json::Get(empty.json, "valid")->as_bool());
  EXPECT_TRUE(empty.str("error").starts_with("invalid JSON: ")) << empty.body;
  auto yaml = Render("a: [1, {{ B }}", "yaml", R"({"B":"2"})");
  EXPECT_FALSE(json::Get(yaml.json, "valid")->as_bool());
  EXPECT_TRUE(yaml.str("error").starts_with("invalid YAML: ")) << yaml.body;
  EXPECT_EQ(yaml.str("content"), "a: [1, 2");
  auto bad = Call("POST", "/api/templates/render", R"({"vars": {"A": 1}})", "operator");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.str("error"), "invalid request body");
}

}  // namespace
}  // namespace vl::modules::settings::config_templates
