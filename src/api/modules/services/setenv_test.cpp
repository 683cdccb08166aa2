// Changing a container's environment through POST /api/actions/run: the plan, the guarded
// re-creation that keeps the old container until its replacement runs, and the way back when
// the replacement does not start.
#include <gtest/gtest.h>

#include "api/modules/services/services_test_support.h"

namespace vl::modules::services {
namespace {

constexpr std::string_view kInspect = R"(Warning: the daemon is slow today
[{
  "Id": "4f1c0e2b9a7d5e6f00112233445566778899aabbccddeeff0011223344556677",
  "Name": "/web",
  "Config": {"Hostname": "4f1c0e2b9a7d", "Image": "nginx:1.25",
             "Env": ["PATH=/usr/bin", "MODE=prod", "DB_PASSWORD=s3cr3t"],
             "Cmd": ["nginx", "-g", "daemon off;"], "Labels": {"tier": "web"},
             "ExposedPorts": {"80/tcp": {}}},
  "Mounts": [],
  "HostConfig": {"Binds": ["/srv/www:/usr/share/nginx/html:ro"],
                 "RestartPolicy": {"Name": "always", "MaximumRetryCount": 0},
                 "PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": "8080"}]},
                 "NetworkMode": "default"},
  "NetworkSettings": {"Networks": {"bridge": {"Aliases": null}}}
}])";

constexpr std::string_view kImage = R"([{"Config": {"Env": ["PATH=/usr/bin"],
  "Cmd": ["nginx", "-g", "daemon off;"], "ExposedPorts": {"80/tcp": {}}}}])";

constexpr std::string_view kRunArgs =
    "run -d --name web -e DB_PASSWORD=s3cr3t -e MODE=blue -e PATH=/usr/bin -l tier=web -p "
    "8080:80/tcp -v /srv/www:/usr/share/nginx/html:ro --restart always nginx:1.25";

class SetEnv : public testing::ServicesPanel {
 protected:
  void SetUp() override {
    testing::ServicesPanel::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    json::Array envs;
    envs.push_back(SshEnv("box", ""));
    auto guarded = SshEnv("guarded", "");
    guarded["protectedServices"] = json::Array{"Web"};
    envs.push_back(guarded);
    WriteEnvironments(envs);
    BaseRules();
  }

  // What reading the container, its image and its state answer.
  void BaseRules() {
    fakes_->Rule("docker", "inspect -f {{.State.Status}} web", state_);
    fakes_->Rule("docker", "inspect web", std::string(kInspect));
    fakes_->Rule("docker", "image inspect nginx:1.25", std::string(kImage));
  }

  json::Object Change(bool confirm, std::string env = "box") {
    json::Object o;
    o["action"] = "service.setenv";
    o["envId"] = std::move(env);
    o["services"] = json::Array{"web"};
    json::Object change;
    change["set"] = json::Object{{"MODE", "blue"}};
    o["env"] = change;
    if (confirm) o["confirm"] = true;
    return o;
  }

  std::vector<std::string> Steps(std::initializer_list<std::string_view> tail) {
    std::vector<std::string> out = {"inspect web", "image inspect nginx:1.25"};
    for (auto s : tail) out.emplace_back(s);
    return out;
  }

  std::string state_ = "running\n";
};

TEST_F(SetEnv, RequestsThatCannotBeCarriedOutAreRefusedBeforeAnythingRuns) {
  auto two = Change(true);
  two["services"] = json::Array{"web", "api"};
  auto r = Run(two, "deployer");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "environment changes address one service at a time");
  auto none = Change(true);
  none["services"] = json::Array{};
  EXPECT_EQ(Run(none, "deployer").error(), "environment changes address one service at a time");

  auto both = Change(true);
  both["env"] = json::Object{{"set", json::Object{{"MODE", "x"}}}, {"unset", json::Array{"MODE"}}};
  auto b = Run(both, "deployer");
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.error(), "MODE is both set and removed by this change");

  auto op = Run(Change(true), "operator");
  EXPECT_EQ(op.status, 403);
  EXPECT_EQ(op.error(), "action service.setenv requires deployer role");
  EXPECT_TRUE(fakes_->Calls("docker").empty());
}

TEST_F(SetEnv, WithoutConfirmationThePlanIsShownAndNothingChanges) {
  audit_.Take();
  auto r = Run(Change(false), "deployer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.at("planned").as_bool());
  EXPECT_EQ(json::GetString(r.json, "remove"), "docker rm -f 'web-vl-previous'");
  std::string run = json::GetString(r.json, "run");
  EXPECT_EQ(run.find("s3cr3t"), std::string::npos) << run;
  EXPECT_NE(run.find("-e 'MODE=blue'"), std::string::npos) << run;
  EXPECT_NE(run.find("-e 'DB_PASSWORD=\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022'"),
            std::string::npos)
      << run;
  EXPECT_EQ(json::GetString(r.json.at("changes").at("set"), "MODE"), "blue");
  const auto& steps = r.json.at("steps").as_array();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].as_string(), "docker stop 'web'");
  EXPECT_EQ(steps[1].as_string(), "docker rename 'web' 'web-vl-previous'");
  EXPECT_EQ(steps[3].as_string(), "docker inspect -f '{{.State.Status}}' 'web'");
  EXPECT_EQ(fakes_->Calls("docker"), Steps({}));
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(SetEnv, AProtectedContainerIsNotRecreated) {
  audit_.Take();
  auto r = Run(Change(true, "guarded"), "admin");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(),
            "web is protected on guarded, so the panel does not re-create it to change its "
            "environment; an admin can turn protection off from the service's menu first");
  auto entries = AuditOf("service.setenv");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result, "refused: protected web");
  EXPECT_EQ(entries[0].Target, "guarded");
  // Not even the plan is read.
  EXPECT_EQ(Run(Change(false, "guarded"), "admin").status, 403);
  EXPECT_TRUE(fakes_->Calls("docker").empty());
}

TEST_F(SetEnv, TheOldContainerIsRemovedOnlyOnceTheNewOneRuns) {
  fakes_->Rule("docker", "stop web", "web\n");
  fakes_->Rule("docker", "rename web web-vl-previous", "");
  fakes_->Rule("docker", "run -d --name web *", "0a1b2c3d4e5f\n");
  fakes_->Rule("docker", "rm -f web-vl-previous", "web-vl-previous\n");
  audit_.Take();
  auto r = Run(Change(true), "deployer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.at("recreated").as_bool());
  EXPECT_EQ(json::GetString(r.json, "output"), "0a1b2c3d4e5f\n");
  EXPECT_FALSE(r.json.as_object().contains("note"));
  EXPECT_EQ(fakes_->Calls("docker"),
            Steps({"stop web", "rename web web-vl-previous", kRunArgs,
                   "inspect -f {{.State.Status}} web", "rm -f web-vl-previous"}));
  auto entries = AuditOf("action.service.setenv");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, "service=web set=[MODE] unset=[]");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].Detail.find("blue"), std::string::npos);
}

TEST_F(SetEnv, ANewContainerThatDoesNotStartGivesTheOldOneBack) {
  fakes_->Rule("docker", "stop web", "web\n");
  fakes_->Rule("docker", "rename *", "");
  fakes_->Fail("docker", "run -d --name web *",
               "docker: Error response from daemon: Bind for 0.0.0.0:8080 failed: port is "
               "already allocated.\n",
               125);
  fakes_->Rule("docker", "rm -f web", "web\n");
  fakes_->Rule("docker", "start web", "web\n");
  audit_.Take();
  auto r = Run(Change(true), "deployer");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json.at("restored").as_bool());
  EXPECT_EQ(r.error().find("the new container did not start, so it was removed and the old one "
                           "was put back and started again; web runs as before: "),
            0u)
      << r.error();
  EXPECT_NE(r.error().find("port is already allocated"), std::string::npos);
  EXPECT_EQ(fakes_->Calls("docker"),
            Steps({"stop web", "rename web web-vl-previous", kRunArgs, "rm -f web",
                   "rename web-vl-previous web", "start web"}));
  auto entries = AuditOf("action.service.setenv");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail,
            "service=web set=[MODE] unset=[] (new container failed; old container restored)");
  EXPECT_EQ(entries[0].Result.find("error: "), 0u);
}

TEST_F(SetEnv, ANewContainerThatExitsAtOnceCountsAsNotStarted) {
  state_ = "exited\n";
  fakes_->Clear("docker");
  BaseRules();
  fakes_->Rule("docker", "stop web", "web\n");
  fakes_->Rule("docker", "rename *", "");
  fakes_->Rule("docker", "run -d --name web *", "0a1b2c3d4e5f\n");
  fakes_->Rule("docker", "rm -f web", "web\n");
  fakes_->Rule("docker", "start web", "web\n");
  auto r = Run(Change(true), "deployer");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json.at("restored").as_bool());
  EXPECT_NE(r.error().find("the new container is not running (state \"exited\")"),
            std::string::npos)
      << r.error();
  EXPECT_EQ(fakes_->Calls("docker"), Steps({"stop web", "rename web web-vl-previous", kRunArgs,
                                            "inspect -f {{.State.Status}} web", "rm -f web",
                                            "rename web-vl-previous web", "start web"}));
}

TEST_F(SetEnv, WhenTheWayBackFailsTheAnswerSaysTheServiceIsDown) {
  fakes_->Rule("docker", "stop web", "web\n");
  fakes_->Rule("docker", "rename web web-vl-previous", "");
  fakes_->Fail("docker", "rename web-vl-previous web",
               "Error response from daemon: Conflict. The container name \"/web\" is in use\n");
  fakes_->Fail("docker", "run -d --name web *", "docker: invalid reference format\n", 125);
  fakes_->Rule("docker", "rm -f web", "");
  audit_.Take();
  auto r = Run(Change(true), "deployer");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.json.at("restored").as_bool());
  EXPECT_EQ(r.error().find("the new container did not start, and putting the old one back "
                           "failed, so web is currently down: "),
            0u)
      << r.error();
  EXPECT_NE(r.error().find("(the old container is kept as web-vl-previous)"), std::string::npos);
  auto entries = AuditOf("action.service.setenv");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].Detail.find("kept as web-vl-previous"), std::string::npos);
}

TEST_F(SetEnv, AContainerThatCannotBeStoppedStaysAsItIs) {
  fakes_->Fail("docker", "stop web", "Error response from daemon: cannot stop container\n");
  fakes_->Rule("docker", "start web", "web\n");
  auto r = Run(Change(true), "deployer");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error().find("the container was not stopped, so nothing changed: "), 0u) << r.error();
  EXPECT_EQ(fakes_->Calls("docker"), Steps({"stop web", "start web"}));
}

TEST_F(SetEnv, AContainerThatCannotBeSetAsideIsStartedAgain) {
  fakes_->Rule("docker", "stop web", "web\n");
  fakes_->Fail("docker", "rename web web-vl-previous",
               "Error response from daemon: Conflict. The container name \"/web-vl-previous\" is "
               "already in use\n");
  fakes_->Rule("docker", "start web", "web\n");
  auto r = Run(Change(true), "deployer");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json.at("restored").as_bool());
  EXPECT_EQ(r.error().find("the container could not be renamed to web-vl-previous to make room "
                           "for its replacement, so nothing changed (it was started again): "),
            0u)
      << r.error();
  EXPECT_EQ(fakes_->Calls("docker"),
            Steps({"stop web", "rename web web-vl-previous", "start web"}));
}

TEST_F(SetEnv, ThePlanSaysWhenTheOldContainerCannotBeKept) {
  std::string self_removing = ReplaceAll(kInspect, R"("NetworkMode": "default")",
                                         R"("NetworkMode": "default", "AutoRemove": true)");
  fakes_->Clear("docker");
  fakes_->Rule("docker", "inspect web", self_removing);
  auto r = Run(Change(false), "deployer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::GetString(r.json, "warning"),
            "the container removes itself when it stops (--rm), so it cannot be put back if its "
            "replacement does not start");
  EXPECT_NE(json::GetString(r.json, "run").find(" --rm "), std::string::npos);
}

TEST_F(SetEnv, AComposeManagedContainerIsRefusedWithItsWarnings) {
  std::string composed = ReplaceAll(kInspect, R"("Labels": {"tier": "web"})",
                                    R"("Labels": {"com.docker.compose.project": "shop"})");
  fakes_->Clear("docker");
  fakes_->Rule("docker", "inspect web", composed);
  fakes_->Rule("docker", "image inspect nginx:1.25", std::string(kImage));
  for (bool confirm : {false, true}) {
    auto r = Run(Change(confirm), "deployer");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.error(), "this container cannot be recreated safely by the panel");
    const auto& unsupported = r.json.at("unsupported").as_array();
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(std::string(unsupported[0].as_string()).find("docker compose manages"), 0u);
  }
  for (const auto& call : fakes_->Calls("docker")) {
    EXPECT_TRUE(call.starts_with("inspect") || call.starts_with("image inspect")) << call;
  }
}

}  // namespace
}  // namespace vl::modules::services
