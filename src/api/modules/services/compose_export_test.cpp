// POST /api/services/compose-export over sshd and a fake docker.
#include <gtest/gtest.h>

#include "api/modules/services/services_test_support.h"
#include "base/format.h"

namespace vl::modules::services {
namespace {

// Carries a password variable, so the tests can look for its value in the file and for its name
// elsewhere in the reply.
constexpr std::string_view kWeb = R"([{
  "Id": "aa11", "Name": "/web",
  "Config": {"Image": "nginx:1.25", "Env": ["MODE=prod", "DB_PASSWORD=s3cr3t"], "Labels": {}},
  "HostConfig": {"PortBindings": {"80/tcp": [{"HostPort": "8080"}]},
                 "RestartPolicy": {"Name": "always"}},
  "NetworkSettings": {"Networks": {"bridge": {}}}
}])";

// Has a compose project label and two networks: the label must add no warning, the networks must
// add one.
constexpr std::string_view kDb = R"([{
  "Id": "bb22", "Name": "/db",
  "Config": {"Image": "postgres:16", "Env": ["POSTGRES_PASSWORD=pw"],
             "Labels": {"com.docker.compose.project": "shop"}},
  "HostConfig": {"Binds": ["pgdata:/var/lib/postgresql/data"]},
  "NetworkSettings": {"Networks": {"front": {}, "back": {}}}
}])";

// Builds the request body; the project is "Shop" with a capital so that a test can see it come
// back as "shop".
json::Object Export(std::vector<std::string> services, std::string env = "box") {
  json::Object o;
  o["envId"] = std::move(env);
  json::Array list;
  for (auto& s : services) list.emplace_back(s);
  o["services"] = std::move(list);
  o["project"] = "Shop";
  return o;
}

class ComposeExportRoute : public testing::ServicesPanel {
 protected:
  void SetUp() override {
    testing::ServicesPanel::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked before the fixture is used.
    if (HasFatalFailure() || IsSkipped()) return;
    json::Array envs;
    envs.push_back(SshEnv("box", ""));
    WriteEnvironments(envs);
    fakes_->Rule("docker", "inspect web", std::string(kWeb));
    fakes_->Rule("docker", "inspect db", std::string(kDb));
    // Other names are unknown to the fake docker, and so is every image, so the exports below
    // succeed without image data.
    fakes_->Fail("docker", "inspect *", "Error: No such object\n");
    fakes_->Fail("docker", "image inspect *", "Error: No such image\n");
  }

  Reply Post(const json::Object& body, std::string_view as = "admin") {
    return Call("POST", "/api/services/compose-export", json::Write(body), as);
  }
};

TEST(CleanComposeServices, TrimsDropsPrefixesAndRepeats) {
  // " Web " and "  docker:web " both reduce to a repeat of "web"; the blanks and the bare
  // "docker:" reduce to nothing.
  EXPECT_EQ(cleanComposeServices({"web", " Web ", "  docker:web ", "", "  ", "api", "docker:"}),
            (std::vector<std::string>{"web", "api"}));
  // The prefix needs its colon, and the first spelling "Api" is kept over the later "api".
  EXPECT_EQ(cleanComposeServices({"docker", " docker:Api", "api"}),
            (std::vector<std::string>{"docker", "Api"}));
}

TEST(CheckServiceTarget, NamesAllAndLists) {
  EXPECT_TRUE(checkServiceTarget(""));
  EXPECT_TRUE(checkServiceTarget("all"));
  EXPECT_TRUE(checkServiceTarget("web, api"));
  // The message names just the failing part, not the whole list.
  auto bad = checkServiceTarget("web,$(x)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid service name \"$(x)\"");
}

TEST_F(ComposeExportRoute, TheRequestIsCheckedBeforeAnythingRuns) {
  EXPECT_EQ(Call("GET", "/api/services/compose-export", "").status, 405);
  EXPECT_EQ(Call("POST", "/api/services/compose-export", "[1]").error(), "invalid request body");
  EXPECT_EQ(Post(Export({" ", ""})).error(), "name at least one container");
  std::vector<std::string> many;
  // One more than the limit of 50, all distinct, so cleaning removes none.
  for (int i = 0; i < 51; ++i) many.push_back("c" + std::to_string(i));
  EXPECT_EQ(Post(Export(many)).error(), "at most 50 containers per file");
  EXPECT_EQ(Post(Export({"all"})).error(), "name each container: all");
  EXPECT_EQ(Post(Export({"web,db"})).error(), "name each container: web,db");
  EXPECT_EQ(Post(Export({"web$"})).error(), "invalid service name \"web$\"");
  auto unknown = Post(Export({"web"}, "nowhere"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "unknown environment: nowhere");
  // "k8s" is a known runtime, so it passes the mapping and is refused by the docker check; "lxc"
  // already fails in the mapping.
  auto k8s = Export({"web"});
  k8s["runtime"] = "k8s";
  EXPECT_EQ(Post(k8s).error(), "a compose file is written for docker containers only");
  auto odd = Export({"web"});
  odd["runtime"] = "lxc";
  EXPECT_EQ(Post(odd).error(), "unknown runtime \"lxc\" (expected \"docker\" or \"k8s\")");
  auto op = Post(Export({"web"}), "operator");
  EXPECT_EQ(op.status, 403);
  EXPECT_EQ(op.error(), "requires admin role");
  // Covers all requests above: none of them reached docker.
  EXPECT_TRUE(fakes_->Calls("docker").empty());
}

TEST_F(ComposeExportRoute, RunningContainersBecomeOneComposeFile) {
  audit_.Take();
  // " docker:db " becomes "db" and "WEB" repeats "web", so two containers are exported.
  auto r = Post(Export({"web", " docker:db ", "WEB"}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string yaml = json::GetString(r.json, "yaml");
  EXPECT_NE(yaml.find("image: nginx:1.25"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("image: postgres:16"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("s3cr3t"), std::string::npos) << yaml;
  EXPECT_EQ(json::GetString(r.json, "project"), "shop");
  const auto& warnings = r.json.at("warnings").as_array();
  ASSERT_EQ(warnings.size(), 1u) << r.body;
  EXPECT_EQ(warnings[0].as_string(), "db: membership of more than one network (back, front)");
  EXPECT_NE(r.body.find("DB_PASSWORD"), std::string::npos);
  auto entries = AuditOf("service.compose-export");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, "project=shop services=web,db");
  EXPECT_EQ(entries[0].Target, "box");
  // Pins the order: each container's inspect is followed by its image inspect, and the failed
  // image inspects do not stop the export.
  EXPECT_EQ(fakes_->Calls("docker"),
            (std::vector<std::string>{"inspect web", "image inspect nginx:1.25", "inspect db",
                                      "image inspect postgres:16"}));

  auto secrets = Export({"web"});
  secrets["keepSecrets"] = true;
  auto kept = Post(secrets);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_NE(json::GetString(kept.json, "yaml").find("s3cr3t"), std::string::npos);
  auto again = AuditOf("service.compose-export");
  // One entry after two exports: the earlier AuditOf call has already taken the first.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Detail, "project=shop services=web secrets=included");
}

TEST_F(ComposeExportRoute, AMissingContainerEndsTheExport) {
  audit_.Take();
  auto r = Post(Export({"ghost", "web"}));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error().find("ghost: "), 0u) << r.error();
  EXPECT_NE(r.error().find("No such object"), std::string::npos) << r.error();
  // "ghost" comes first, so "web" is not inspected once it fails.
  EXPECT_EQ(fakes_->Calls("docker"), std::vector<std::string>{"inspect ghost"});
  // A failed export returns before the audit call.
  EXPECT_TRUE(AuditOf("service.compose-export").empty());
}

}  // namespace
}  // namespace vl::modules::services
