// Callers held to some environments, with the panel as a process: an admin token scoped to prod
// and an admin account whose role is lowered on local and staging change only what is theirs
// (environment list, vault, service lists, connection tests), and reach this machine through an
// environment that points at it only as far as they reach environment local.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "audit_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"
#include "panel_process.h"
#include "scope_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using Reply = vl::testing::PanelReply;

constexpr std::string_view kLocal = R"({"host": "localhost", "id": "local", "type": "linux"})";
constexpr std::string_view kStaging =
    R"({"host": "staging.invalid", "id": "staging", "type": "linux"})";
constexpr std::string_view kServices =
    R"({"default": ["web"], "prod": ["api"], "staging": ["db"]})";

std::string ProdAt(std::string_view host, std::string_view type = "linux") {
  return Sprintf(R"({"host": %q, "id": "prod", "type": %q})", host, type);
}
std::string List(const std::vector<std::string>& entries) { return "[" + Join(entries, ",") + "]"; }
const std::string kEnvironments =
    List({std::string(kLocal), ProdAt("prod.invalid"), std::string(kStaging)});

// One panel for the file: ada (admin), pete (admin, viewer on local and staging), and the
// tokens ada makes.
class EnvScope : public vl::testing::ScopePanelTest {
 protected:
  static void SetUpTestSuite() {
    StartPanel("vl-env-scope",
               {{"ada", "admin", ""}, {"pete", "admin", "local=viewer,staging=viewer"}});
  }
  static void TearDownTestSuite() { StopPanel(); }

  void SetUp() override {
    ASSERT_TRUE(WriteFile(Config("environments.json"), kEnvironments));
    ASSERT_TRUE(WriteFile(Config("services.json"), kServices));
    ASSERT_TRUE(WriteFile(Config("custom_actions.json"),
                          Sprintf(R"([{"id": "whoami", "name": "whoami", "command": %q,
                                       "target": "env"}])",
                                  "id > " + Ran())));
    (void)RemoveFile(Ran());
  }

  static bool VaultHas(const std::string& id) {
    auto v = json::Parse(Call("GET", "/api/environments/credential", "ada").body);
    if (!v) return false;
    const json::Value* users = v->as_object().if_contains("usernames");
    return users != nullptr && users->is_object() && users->as_object().contains(id);
  }

  struct Change {
    std::string name, path, body, error;
  };
  // Each change is refused with its sentence and audited for `user`; nothing is written.
  void ExpectRefused(const std::vector<Change>& changes, const std::string& who,
                     const std::string& user) {
    size_t before = Denied(user).size();
    for (const auto& c : changes) {
      auto r = Call("POST", c.path, who, c.body);
      EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(Doc("environments.json"), kEnvironments);
    EXPECT_EQ(Doc("services.json"), kServices);
    EXPECT_FALSE(VaultHas("staging"));
    ASSERT_TRUE(
        vl::testing::WaitFor([&] { return Denied(user).size() >= before + changes.size(); }, 5s));
    EXPECT_EQ(Denied(user).size(), before + changes.size());
  }

  // A custom action tried and one run on prod, which must not run when refused.
  std::vector<Change> RunsOnProd(const std::string& try_error, const std::string& run_error) {
    const std::string try_body = json::Write(json::Object{
        {"action",
         json::Object{{"name", "whoami"}, {"command", "id > " + Ran()}, {"target", "env"}}},
        {"envId", "prod"}});
    return {{"try on prod", "/api/custom-actions/try", try_body, try_error},
            {"run on prod", "/api/custom-actions/run", R"({"id": "whoami", "envId": "prod"})",
             run_error}};
  }

  // An admin points prod at this machine, as the settings page saves it, typing the password
  // again (an earlier test may have left one for prod in the vault, which a move asks for).
  void AdaPointsProdHere() {
    auto r = Call("POST", "/api/environments", "ada",
                  List({std::string(kLocal),
                        R"({"host": "localhost", "id": "prod", "type": "linux", "password": "pw"})",
                        std::string(kStaging)}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(EnvScope, ATokenScopedToProdChangesProdAndNothingElse) {
  const std::string prod = Token("ci", {"prod"});
  ASSERT_FALSE(prod.empty());
  const std::string not_scoped = "this token is not scoped to environment ";
  const std::string here = not_scoped + "local (environment prod points at this machine)";
  ExpectRefused(
      {
          {"staging's host", "/api/environments",
           List({std::string(kLocal), ProdAt("prod.invalid"),
                 R"({"host": "10.9.9.9", "id": "staging", "type": "linux"})"}),
           not_scoped + "staging"},
          {"local left out", "/api/environments",
           List({ProdAt("prod.invalid"), std::string(kStaging)}), not_scoped + "local"},
          {"a new environment", "/api/environments",
           List({std::string(kLocal), ProdAt("prod.invalid"), std::string(kStaging),
                 R"({"host": "qa.invalid", "id": "qa", "type": "linux"})"}),
           not_scoped + "qa"},
          {"prod at localhost", "/api/environments",
           List({std::string(kLocal), ProdAt("localhost"), std::string(kStaging)}), here},
          {"prod at a loopback address", "/api/environments",
           List({std::string(kLocal), ProdAt("127.0.0.2", "docker"), std::string(kStaging)}), here},
          {"staging's vault password", "/api/environments/credential",
           R"({"envId": "staging", "username": "root", "password": "pw"})", not_scoped + "staging"},
          {"staging's service list", "/api/services",
           R"({"default": ["web"], "prod": ["api"], "staging": []})", not_scoped + "staging"},
          {"the default service list", "/api/services",
           R"({"default": [], "prod": ["api"], "staging": ["db"]})", not_scoped + "default"},
          {"staging's connection test", "/api/environments/test", R"({"envId": "staging"})",
           not_scoped + "staging"},
          {"prod tested at this machine", "/api/environments/test",
           R"({"envId": "prod", "id": "prod", "host": "127.0.0.1", "type": "k8s"})", here},
      },
      prod, "token:ci");

  // Prod's own changes are saved.
  auto moved = Call("POST", "/api/environments", prod,
                    List({std::string(kLocal), ProdAt("10.0.0.7"), std::string(kStaging)}));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_NE(Doc("environments.json").find("10.0.0.7"), std::string::npos);
  EXPECT_NE(Doc("environments.json").find("staging.invalid"), std::string::npos);
  EXPECT_EQ(Call("POST", "/api/environments/credential", prod,
                 R"({"envId": "prod", "username": "deploy", "password": "pw"})")
                .status,
            200);
  EXPECT_TRUE(VaultHas("prod"));
  EXPECT_EQ(Call("POST", "/api/services", prod,
                 R"({"default": ["web"], "prod": ["api", "worker"], "staging": ["db"]})")
                .status,
            200);
  EXPECT_NE(Doc("services.json").find("worker"), std::string::npos);
}

TEST_F(EnvScope, ATokenRunsNothingOnAnEnvironmentThatIsThisMachine) {
  const std::string prod = Token("runner", {"prod"});
  const std::string with_local = Token("ops", {"prod", "local"});
  AdaPointsProdHere();
  const std::string here =
      "this token is not scoped to environment local (environment prod points at this machine)";
  size_t before = Denied("token:runner").size();
  auto runs = RunsOnProd(here, here);
  runs.push_back({"a file of this machine through prod",
                  "/api/files/download?env=prod&path=" + http::QueryEscape(Config("users.json")),
                  "", here});
  runs.push_back(
      {"service status through prod", "/api/services/status?target=web&envId=prod", "", here});
  for (const auto& c : runs) {
    auto r = Call(c.body.empty() ? "GET" : "POST", c.path, prod, c.body);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_FALSE(FileExists(Ran()));
  ASSERT_TRUE(vl::testing::WaitFor(
      [&] { return Denied("token:runner").size() >= before + runs.size(); }, 5s));
  auto denied = Denied("token:runner");
  ASSERT_EQ(denied.size(), before + runs.size());
  EXPECT_EQ(json::GetString(denied.back(), "detail"),
            "this token not scoped to environment local (environment prod points at this "
            "machine)");
  // The same as "local" itself.
  auto local = Call("POST", "/api/custom-actions/try", prod,
                    json::Write(json::Object{{"action", json::Object{{"name", "whoami"},
                                                                     {"command", "id > " + Ran()},
                                                                     {"target", "local"}}}}));
  EXPECT_EQ(local.status, 403);
  EXPECT_EQ(local.error(), "this token is not scoped to environment local");

  // A token that reaches local runs there: prod is this machine.
  auto ran = Call("POST", "/api/custom-actions/try", with_local, RunsOnProd("", "")[0].body);
  EXPECT_EQ(ran.status, 200) << ran.body;
  EXPECT_TRUE(vl::testing::WaitFor([&] { return FileExists(Ran()); }, 5s));
  EXPECT_NE(ReadFile(Ran()).value_or("").find("uid="), std::string::npos);
}

TEST_F(EnvScope, AnAccountWithLoweredRolesIsHeldTheSameWay) {
  ExpectRefused(
      {
          {"staging's host", "/api/environments",
           List({std::string(kLocal), ProdAt("prod.invalid"),
                 R"({"host": "10.9.9.9", "id": "staging", "type": "linux"})"}),
           "changing environment staging requires admin role"},
          {"local left out", "/api/environments",
           List({ProdAt("prod.invalid"), std::string(kStaging)}),
           "changing environment local requires admin role"},
          {"prod at localhost", "/api/environments",
           List({std::string(kLocal), ProdAt("localhost"), std::string(kStaging)}),
           "changing environment prod requires admin role"},
          {"staging's vault password", "/api/environments/credential",
           R"({"envId": "staging", "username": "root", "password": "pw"})", "requires admin role"},
          {"staging's service list", "/api/services",
           R"({"default": ["web"], "prod": ["api"], "staging": []})",
           "changing the service list of staging requires admin role"},
          {"staging's connection test", "/api/environments/test", R"({"envId": "staging"})",
           "requires operator role"},
      },
      "pete", "pete");
  auto why = Denied("pete");
  ASSERT_FALSE(why.empty());
  bool pointed = false;
  for (const auto& e : why) {
    pointed |= json::GetString(e, "detail") ==
               "changing environment prod requires role admin (restricted to viewer on "
               "environment local: environment prod points at this machine)";
  }
  EXPECT_TRUE(pointed);

  AdaPointsProdHere();
  size_t before = Denied("pete").size();
  for (const auto& c : RunsOnProd("trying custom action whoami requires admin role",
                                  "custom action whoami requires operator role")) {
    auto r = Call("POST", c.path, "pete", c.body);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_FALSE(FileExists(Ran()));
  ASSERT_TRUE(vl::testing::WaitFor([&] { return Denied("pete").size() >= before + 2; }, 5s));
  EXPECT_EQ(Denied("pete").size(), before + 2);

  // Prod's own changes, away from this machine, are saved (the password typed again, as a move
  // asks for).
  auto moved =
      Call("POST", "/api/environments", "pete",
           List({std::string(kLocal),
                 R"({"host": "10.0.0.8", "id": "prod", "type": "linux", "password": "pw"})",
                 std::string(kStaging)}));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_NE(Doc("environments.json").find("10.0.0.8"), std::string::npos);
}

}  // namespace
}  // namespace vl
