#include "api/modules/custom_actions/definitions.h"

#include <gtest/gtest.h>

#include "api/modules/custom_actions/actions_test_support.h"

namespace vl::modules::custom_actions {
namespace {

using testing::Action;
using testing::ActionsPanel;

class DefinitionsTest : public ActionsPanel {
 protected:
  testing::Reply Save(const json::Array& actions, std::string_view as = "admin") {
    json::Object body;
    body["actions"] = actions;
    return Call("POST", "/api/custom-actions/save", json::Write(body), as);
  }
};

TEST_F(DefinitionsTest, SaveRefusesWhatBreaksARule) {
  const std::string big(65537, 'x');
  struct Case {
    std::string what;
    json::Array actions;
    std::string error;
  };
  const Case cases[] = {
      {"blank second name",
       {Action("a", "true"), Action("b", "true", {{"name", "  "}})},
       "action 2: name is required"},
      {"unknown kind",
       {Action("a", "true", {{"kind", "script"}})},
       "action \"a\": unknown kind \"script\" (use \"command\" or \"code\")"},
      {"code without language",
       {Action("a", "", {{"kind", "code"}, {"code", "x"}})},
       "action \"a\": choose the program's language (go, java, node, python, rust)"},
      {"empty program",
       {Action("a", "", {{"kind", "code"}, {"language", "python"}, {"code", " \n"}})},
       "action \"a\": the program is empty"},
      {"program too long",
       {Action("a", "", {{"kind", "code"}, {"language", "python"}, {"code", json::Value(big)}})},
       "action \"a\": the program is 65 KB; a code action holds at most 64 KB"},
      {"background code",
       {Action("a", "",
               {{"kind", "code"}, {"language", "go"}, {"code", "x"}, {"background", true}})},
       "action \"a\": a code action runs to completion so its temporary folder can be removed; "
       "it cannot run in the background"},
      {"linux line alone",
       {Action("a", "", {{"commandLinux", "uptime"}})},
       "action \"a\": command is required"},
      {"timeout too long",
       {Action("a", "true", {{"timeoutSec", 3601}})},
       "action \"a\": timeout must be between 1 and 3600 seconds"},
      {"punctuation name",
       {Action("", "true", {{"name", "!!!"}})},
       "action \"!!!\": invalid id \"\" (use letters, digits, - and _)"},
      {"duplicate after trim",
       {Action("a", "true"), Action("a ", "true", {{"name", "b"}})},
       "duplicate action id \"a\""},
      {"bad role",
       {Action("a", "true", {{"minRole", "root"}})},
       "action \"a\": unknown role \"root\" (valid: viewer, operator, deployer, admin)"},
      {"snapshot and background",
       {Action("a", "true", {{"snapshot", true}, {"background", true}})},
       "action \"a\": snapshot capture needs the command to run to completion; it cannot be "
       "combined with background"},
      {"bad shell",
       {Action("a", "true", {{"shell", "bash"}})},
       "action \"a\": unknown shell \"bash\" (use \"powershell\", or leave it empty for the "
       "default shell)"},
      {"schedule env with blank",
       {Action("a", "true", {{"scheduleEnvs", json::Array{"a b"}}})},
       "action \"a\": invalid schedule environment \"a b\""},
      {"bad cron",
       {Action("a", "true", {{"cron", "* * *"}})},
       "action \"a\": \"* * *\" is not a valid schedule (use 5 cron fields like \"*/15 * * * "
       "*\", or @hourly): expected exactly 5 fields, found 3: * * *"},
      {"scheduled background",
       {Action("a", "true", {{"cron", "@hourly"}, {"background", true}})},
       "action \"a\": a background action returns before it produces anything, so scheduling "
       "it captures nothing"},
      {"scheduled selected env",
       {Action("a", "true", {{"cron", "@hourly"}, {"target", "env"}})},
       "action \"a\" runs on the selected environment, which a schedule cannot resolve; pick the "
       "environments it should be captured from"},
  };
  WriteActions({Action("kept", "true")});
  const std::string before = ReadActions();
  for (const auto& c : cases) {
    auto r = Save(c.actions);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(ReadActions(), before) << "a refused list changes nothing";
  EXPECT_TRUE(AuditOf("custom_action.save").empty());
}

TEST_F(DefinitionsTest, SaveNormalisesAndStores) {
  auto r = Save({
      Action("", "df -h", {{"name", " Disk Usage! "}, {"timeoutSec", 0}, {"kind", "Command"}}),
      Action("prog", "ignored",
             {{"kind", "Code"},
              {"language", " Python "},
              {"code", "print(1)"},
              {"commandLinux", "x"},
              {"shell", "powershell"},
              {"timeoutSec", 3600}}),
      Action("sched", "uptime",
             {{"target", "env"},
              {"cron", " @hourly "},
              {"scheduleEnvs", json::Array{" a ", "", "a", "b"}},
              {"language", "go"}}),
  });
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string want =
      "[\n"
      "  {\n    \"id\": \"disk-usage\",\n    \"name\": \"Disk Usage!\",\n    \"command\": \"df "
      "-h\",\n    \"timeoutSec\": 60\n  },\n"
      "  {\n    \"id\": \"prog\",\n    \"name\": \"prog\",\n    \"command\": \"\",\n    "
      "\"timeoutSec\": 3600,\n    \"kind\": \"code\",\n    \"language\": \"python\",\n    "
      "\"code\": \"print(1)\"\n  },\n"
      "  {\n    \"id\": \"sched\",\n    \"name\": \"sched\",\n    \"command\": \"uptime\",\n    "
      "\"timeoutSec\": 60,\n    \"target\": \"env\",\n    \"cron\": \"@hourly\",\n    "
      "\"scheduleEnvs\": [\n      \"a\",\n      \"b\"\n    ]\n  }\n"
      "]\n";
  EXPECT_EQ(ReadActions(), want);
  auto audit = AuditOf("custom_action.save");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Detail, "3 action(s)");
  EXPECT_EQ(audit[0].Target, "custom_actions.json");
  EXPECT_EQ(audit[0].Result, "ok");

  // A program of exactly 64 KiB is still accepted.
  EXPECT_EQ(Save({Action("p", "",
                         {{"kind", "code"},
                          {"language", "go"},
                          {"code", json::Value(std::string(65536, 'x'))}})})
                .status,
            200);

  EXPECT_EQ(Save({}).body, "{\"actions\":[]}\n");
  EXPECT_EQ(ReadActions(), "[]\n");
}

// A body without the list (or a null one) replaces nothing; only an explicit empty list clears.
TEST_F(DefinitionsTest, ABodyWithoutTheListKeepsTheSavedActions) {
  ASSERT_EQ(Save({Action("a", "true")}).status, 200);
  const std::string saved = ReadActions();
  for (const char* body : {"null", "{}", "{\"actions\":null}", " null "}) {
    auto r = Call("POST", "/api/custom-actions/save", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n") << body;
    EXPECT_EQ(ReadActions(), saved) << body;
  }
  EXPECT_EQ(AuditOf("custom_action.save").size(), 1u);
}

TEST_F(DefinitionsTest, RolesAndMethods) {
  EXPECT_EQ(Save({Action("a", "true")}, "deployer").status, 403);
  EXPECT_EQ(Call("GET", "/api/custom-actions/save", "").status, 405);
  EXPECT_EQ(Call("GET", "/api/custom-actions/list", "", "").status, 401);
  // The list answers null while the document is missing.
  EXPECT_EQ(Call("GET", "/api/custom-actions/list", "", "viewer").body, "{\"actions\":null}\n");
}

TEST_F(DefinitionsTest, AViewerSeesNoCommandTexts) {
  WriteActions({Action("a", "secret-cmd",
                       {{"commandWindows", "w"},
                        {"commandLinux", "l"},
                        {"commandMac", "m"},
                        {"target", "box"},
                        {"cron", "@daily"},
                        {"scheduleEnvs", json::Array{"box"}}}),
                Action("p", "", {{"kind", "code"}, {"language", "python"}, {"code", "print(2)"}})});
  for (std::string as : {"viewer", "operator", "deployer"}) {
    auto r = Call("POST", "/api/custom-actions/list", "", as);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"actions\":[{\"id\":\"a\",\"name\":\"a\",\"command\":\"\",\"target\":\"box\","
              "\"cron\":\"@daily\",\"scheduleEnvs\":[\"box\"]},{\"id\":\"p\",\"name\":\"p\","
              "\"command\":\"\",\"kind\":\"code\",\"language\":\"python\"}]}\n")
        << as;
  }
  auto admin = Call("GET", "/api/custom-actions/list", "", "admin");
  EXPECT_NE(admin.body.find("secret-cmd"), std::string::npos);
  EXPECT_NE(admin.body.find("print(2)"), std::string::npos);
}

TEST(CustomActionTest, TimeoutAndScheduledEnvironments) {
  CustomAction a;
  EXPECT_EQ(a.timeout(), std::chrono::seconds(120));
  a.TimeoutSec = 7200;
  EXPECT_EQ(a.timeout(), std::chrono::seconds(3600));
  EXPECT_EQ(a.ScheduledEnvIDs(), std::vector<std::string>{"panel"});
  a.Target = "env";
  EXPECT_TRUE(a.ScheduledEnvIDs().empty());
  a.ScheduleEnvs = {"x", "y"};
  EXPECT_EQ(a.ScheduledEnvIDs(), (std::vector<std::string>{"x", "y"}));
  a.ScheduleEnvs.clear();
  a.Target = "box";
  EXPECT_EQ(a.ScheduledEnvIDs(), std::vector<std::string>{"box"});
}

}  // namespace
}  // namespace vl::modules::custom_actions
