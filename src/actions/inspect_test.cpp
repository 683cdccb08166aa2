#include "actions/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/test_fixtures.h"
#include "base/json/json.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

TEST(JsonBodyTest, SkipsTextBefore) {
  EXPECT_EQ(jsonBody("sudo: unable to resolve host x\n  [1, 2]  \n"), "[1, 2]");
  // The first bracket wins, whatever it belongs to.
  EXPECT_EQ(jsonBody("[sudo] note\n[1]"), "[sudo] note\n[1]");
  EXPECT_EQ(jsonBody("warning: x\n{\"a\":1} trailing"), "{\"a\":1} trailing");
  EXPECT_EQ(jsonBody("no json here"), "");
  EXPECT_EQ(jsonBody(""), "");
}

TEST(DecodeFirstJSONTest, FirstValueOnly) {
  struct Doc {
    std::string Name;
    static constexpr auto JsonFields() { return std::make_tuple(json::Field("name", &Doc::Name)); }
  } doc;
  ASSERT_TRUE(decodeFirstJSON("W0101 warning\n{\"NAME\":\"x\",\"other\":1}\nWarning: after", doc));
  EXPECT_EQ(doc.Name, "x");
  auto none = decodeFirstJSON("nothing", doc);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no JSON in the output");
  EXPECT_FALSE(decodeFirstJSON("{\"name\": ", doc));
  EXPECT_FALSE(decodeFirstJSON("{\"name\": 5}", doc));
}

TEST(ParseDockerInspectTest, Fixture) {
  auto in = ParseDockerInspect("WARNING: Error loading config file\n" +
                               Fixture("docker_inspect_web.json"));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Name, "web");
  EXPECT_EQ(in->Kind, "container");
  EXPECT_EQ(in->State, "running");
  EXPECT_EQ(in->Health, "healthy");
  EXPECT_EQ(in->Created, "2024-05-02T09:14:33.123456789Z");
  EXPECT_EQ(in->Started, "2024-05-02T09:14:34.5Z");
  EXPECT_EQ(in->RestartCount, 2);
  EXPECT_EQ(in->RestartPolicy, "on-failure (max 3)");
  EXPECT_THAT(in->Networks, ElementsAre("shopnet"));
  EXPECT_THAT(in->Labels,
              ElementsAre(KV{"app", "$HOME"}, KV{"com.example.tier", "frontend"},
                          KV{"maintainer", "NGINX Docker Maintainers <docker-maint@nginx.com>"}));
  ASSERT_EQ(in->Containers.size(), 1u);
  const Container& c = in->Containers[0];
  EXPECT_EQ(c.Name, "web");
  EXPECT_EQ(c.Image, "nginx:1.25");
  EXPECT_EQ(c.ImageID, "sha256:9f3c1a2b7e4d");
  EXPECT_THAT(c.Entrypoint, ElementsAre("/docker-entrypoint.sh"));
  EXPECT_THAT(c.Cmd, ElementsAre("nginx", "-g", "daemon off;"));
  EXPECT_EQ(c.WorkingDir, "/usr/share/nginx");
  EXPECT_EQ(c.IP, "172.20.0.5");  // from the network: the top-level address is empty
  // Sorted by name; the parser masks nothing.
  ASSERT_EQ(c.Env.size(), 9u);
  EXPECT_EQ(c.Env[0],
            (EnvVar{"DATABASE_URL", "postgres://app:hunter2@db.local:5432/shop?sslmode=disable",
                    false, ""}));
  EXPECT_EQ(c.Env[1], (EnvVar{"DB_PASSWORD", "s3cr3t!", false, ""}));
  EXPECT_EQ(c.Env[3].Name, "FLAG");
  EXPECT_EQ(c.Env[3].Value, "");
  EXPECT_EQ(c.Env[8].Name, "apiKey");
  EXPECT_THAT(c.Ports,
              ElementsAre(Port{"80/tcp", "8080", ""}, Port{"443/tcp", "127.0.0.1:8443", ""},
                          Port{"9000/tcp", "", ""}));
  EXPECT_THAT(c.Mounts,
              ElementsAre(Mount{"volume",
                                "0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c",
                                "/cache", "rw"},
                          Mount{"bind", "/srv/web/conf", "/etc/nginx/conf.d", "ro"},
                          Mount{"volume", "webdata", "/var/www", "rw"}));
  EXPECT_THAT(c.Resources,
              ElementsAre(KV{"memory", "512 MiB"}, KV{"cpus", "1.5"}, KV{"cpu shares", "512"}));
  EXPECT_FALSE(in->Redacted);
}

TEST(ParseDockerInspectTest, Json) {
  auto in = ParseDockerInspect(
      R"([{"Name":"/a","RestartCount":0,"Config":{"Image":"busybox"},"State":{"Status":"exited"}}])");
  ASSERT_TRUE(in);
  EXPECT_EQ(json::Marshal(*in),
            R"({"name":"a","kind":"container","state":"exited","restartCount":0,)"
            R"("containers":[{"name":"a","image":"busybox"}],"redacted":false})");
}

TEST(ParseDockerInspectTest, PortsAndPolicies) {
  auto in = ParseDockerInspect(R"([{"Name":"/p","NetworkSettings":{"Ports":{
      "8080/tcp":[{"HostIp":"","HostPort":"18080"}],
      "443/tcp":[{"HostIp":"0.0.0.0","HostPort":"443"}],
      "80/tcp":[{"HostIp":"10.0.0.2","HostPort":"81"},{"HostIp":"10.0.0.1","HostPort":"80"}],
      "80/udp":null},"IPAddress":"172.17.0.2","Networks":{"bridge":{"IPAddress":"172.17.0.9"}}},
      "HostConfig":{"RestartPolicy":{"Name":"no","MaximumRetryCount":0},"MemorySwap":1073741824}}])");
  ASSERT_TRUE(in);
  const auto& ports = in->Containers[0].Ports;
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[0].Container.substr(0, 2), "80");
  EXPECT_EQ(ports[3], (Port{"443/tcp", "443", ""}));
  EXPECT_EQ(ports[4], (Port{"8080/tcp", "18080", ""}));
  std::vector<Port> tcp80;
  for (const auto& p : ports) {
    if (p.Container == "80/tcp") tcp80.push_back(p);
  }
  EXPECT_THAT(tcp80,
              ElementsAre(Port{"80/tcp", "10.0.0.1:80", ""}, Port{"80/tcp", "10.0.0.2:81", ""}));
  EXPECT_EQ(in->Containers[0].IP, "172.17.0.2");
  EXPECT_EQ(in->RestartPolicy, "");
  EXPECT_THAT(in->Containers[0].Resources, ElementsAre(KV{"memory+swap", "1 GiB"}));

  auto up = ParseDockerInspect(
      R"([{"Name":"x","HostConfig":{"RestartPolicy":{"Name":"unless-stopped"}}}])");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->RestartPolicy, "unless-stopped");
  EXPECT_EQ(up->Name, "x");
}

TEST(ParseDockerInspectTest, Failures) {
  auto empty = ParseDockerInspect("Error: No such object: web\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "no inspect output \u2014 the container may not exist on this host");
  auto none = ParseDockerInspect("[]\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such container on this host");
  auto truncated = ParseDockerInspect(Fixture("docker_inspect_web.json").substr(0, 900));
  ASSERT_FALSE(truncated);
  EXPECT_THAT(truncated.error().message(), StartsWith("could not read docker inspect output: "));
  auto wrong = ParseDockerInspect(R"([{"Name":"/a","RestartCount":"two"}])");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("could not read docker inspect output: "));
  auto object = ParseDockerInspect(R"({"Name":"/a"})");
  ASSERT_FALSE(object);
  EXPECT_THAT(object.error().message(), StartsWith("could not read docker inspect output: "));
  EXPECT_FALSE(ParseDockerInspect("[{\"Name\":\"/a\"}] trailing"));
}

TEST(ParseK8sInspectTest, Fixture) {
  auto in = ParseInspection(Fixture("k8s_deploy_shop.json"), true);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Kind, "deployment");
  EXPECT_EQ(in->Name, "shop");
  EXPECT_EQ(in->Namespace, "retail");
  EXPECT_EQ(in->Created, "2024-04-01T08:00:00Z");
  EXPECT_EQ(in->Replicas, "2/3");
  EXPECT_EQ(in->State, "not fully ready");
  EXPECT_EQ(in->Selector, "app=shop,tier=web");
  EXPECT_FALSE(in->RestartCount.has_value());
  EXPECT_THAT(in->Labels, ElementsAre(KV{"app", "shop"}, KV{"tier", "web"}));
  ASSERT_EQ(in->Containers.size(), 2u);
  const Container& c = in->Containers[0];
  EXPECT_EQ(c.Name, "app");
  EXPECT_EQ(c.Image, "registry.example.com/shop:2.1");
  EXPECT_THAT(c.Entrypoint, ElementsAre("/app/server"));
  EXPECT_THAT(c.Cmd, ElementsAre("--port", "8080"));
  EXPECT_EQ(c.WorkingDir, "/app");
  EXPECT_THAT(c.Env, ElementsAre(EnvVar{"(all keys)", "", false, "configMap shop-env"},
                                 EnvVar{"(all keys)", "", true, "secret shop-secrets"},
                                 EnvVar{"API_TOKEN", "tok-123", false, ""},
                                 EnvVar{"DB_PASSWORD", "", true, "secret shop-db/password"},
                                 EnvVar{"FEATURES", "", false, "configMap shop-cfg/features"},
                                 EnvVar{"MEM_LIMIT", "", false, "resource limits.memory"},
                                 EnvVar{"MODE", "prod", false, ""},
                                 EnvVar{"POD_IP", "", false, "field status.podIP"},
                                 EnvVar{"_HIDDEN", "x", false, ""}));
  EXPECT_THAT(c.Ports, ElementsAre(Port{"8080/tcp", "", "http"}, Port{"9090/tcp", "19090", ""},
                                   Port{"53/udp", "", "dns"}));
  EXPECT_THAT(c.Mounts, ElementsAre(Mount{"emptyDir", "cache", "/cache", "rw"},
                                    Mount{"secret", "shop-tls", "/etc/certs", "ro"},
                                    Mount{"configMap", "shop-cfg", "/etc/shop", "ro"},
                                    Mount{"volume", "ghost", "/ghost", "rw"},
                                    Mount{"pvc", "shop-data [shop]", "/var/data", "rw"}));
  EXPECT_THAT(c.Resources, ElementsAre(KV{"limit cpu", "500m"}, KV{"limit memory", "512Mi"},
                                       KV{"request cpu", "250m"}, KV{"request memory", "256Mi"}));
  EXPECT_THAT(in->Containers[1].Mounts,
              ElementsAre(Mount{"projected", "tokens", "/var/run/tokens", "rw"}));
}

TEST(ParseK8sInspectTest, States) {
  struct Case {
    std::string spec;
    std::string state, replicas;
  };
  for (const auto& c : std::vector<Case>{
           {R"("spec":{"replicas":3},"status":{"readyReplicas":3})", "running", "3/3"},
           {R"("spec":{"replicas":3},"status":{"readyReplicas":2})", "not fully ready", "2/3"},
           {R"("spec":{"replicas":0},"status":{})", "scaled to zero", "0/0"},
           {R"("spec":{},"status":{})", "scaled to zero", "0/0"}}) {
    auto in = ParseK8sInspect(R"({"metadata":{"name":"d"},)" + c.spec + "}");
    ASSERT_TRUE(in) << c.spec;
    EXPECT_EQ(in->State, c.state);
    EXPECT_EQ(in->Replicas, c.replicas);
    EXPECT_TRUE(in->Containers.empty());
    EXPECT_THAT(json::Marshal(*in), HasSubstr(R"("containers":[])"));
  }
}

TEST(ParseK8sInspectTest, Failures) {
  auto empty = ParseK8sInspect("Error from server (NotFound): deployments.apps \"x\" not found");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "no inspect output \u2014 the workload may not exist in this namespace");
  auto nameless = ParseK8sInspect(R"({"kind":"Deployment","metadata":{}})");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "no such deployment in this namespace");
  auto truncated = ParseK8sInspect(Fixture("k8s_deploy_shop.json").substr(0, 1200));
  ASSERT_FALSE(truncated);
  EXPECT_THAT(truncated.error().message(), StartsWith("could not read kubectl output: "));
  auto wrong = ParseK8sInspect(R"({"metadata":{"name":"d"},"spec":{"replicas":"3"}})");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("could not read kubectl output: "));
}

TEST(ParseK8sInspectTest, SelectorThatIsNotPlain) {
  auto in = ParseK8sInspect(
      R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"app":"a b"}}}})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Selector, "");
}

TEST(RedactTest, InspectionIsCopied) {
  auto in = ParseDockerInspect(Fixture("docker_inspect_web.json"));
  ASSERT_TRUE(in);
  Inspection masked = in->Redact();
  EXPECT_TRUE(masked.Redacted);
  EXPECT_FALSE(in->Redacted);
  std::map<std::string, EnvVar> by_name;
  for (const auto& e : masked.Containers[0].Env) by_name[e.Name] = e;
  EXPECT_EQ(by_name["DB_PASSWORD"].Value, kBullets);
  EXPECT_TRUE(by_name["DB_PASSWORD"].Secret);
  EXPECT_EQ(by_name["DATABASE_URL"].Value,
            "postgres://app:" + kBullets + "@db.local:5432/shop?sslmode=disable");
  EXPECT_TRUE(by_name["DATABASE_URL"].Secret);
  EXPECT_EQ(by_name["TLS_KEY_FILE"].Value, "/etc/tls/key.pem");
  EXPECT_FALSE(by_name["TLS_KEY_FILE"].Secret);
  EXPECT_EQ(by_name["apiKey"].Value, kBullets);
  EXPECT_EQ(by_name["EMPTY_TOKEN"].Value, "");
  EXPECT_FALSE(by_name["EMPTY_TOKEN"].Secret);
  EXPECT_EQ(by_name["MODE"].Value, "prod");
  // The original keeps its clear values; labels are never masked.
  EXPECT_EQ(in->Containers[0].Env[1].Value, "s3cr3t!");
  EXPECT_EQ(masked.Labels, in->Labels);
  // The masked text never holds the secret.
  std::string text = json::Marshal(masked);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("abc123"), std::string::npos);
}

TEST(RedactTest, NothingSecret) {
  Inspection in;
  in.Containers.push_back({});
  in.Containers[0].Env = {{"HOME", "/root", false, ""}, {"PASSWORD", "", false, ""}};
  Inspection out = in.Redact();
  EXPECT_FALSE(out.Redacted);
  EXPECT_EQ(out.Containers[0].Env, in.Containers[0].Env);
  // Redacted is never cleared.
  in.Redacted = true;
  EXPECT_TRUE(in.Redact().Redacted);
}

TEST(RedactValueTest, Rules) {
  struct Case {
    std::string name, value, want;
    bool masked;
  };
  const std::vector<Case> cases = {
      {"API_TOKEN", "x", kBullets, true},
      {"TOKEN_FILE", "/run/secrets/token", "/run/secrets/token", false},
      {"TOKEN_FILE", "plainword", kBullets, true},
      {"TOKEN_FILE", "/with space", kBullets, true},
      {"KEY_PATH", "C:\\keys\\my key.pem", "C:\\keys\\my key.pem", false},
      {"KEY_DIR", "./keys", "./keys", false},
      {"KEY_DIR", "..\\keys", "..\\keys", false},
      {"PASSWORD", "", "", false},
      {"HOME", "/root", "/root", false},
      {"dbPassword", "x", kBullets, true},
      {"APIKey", "x", kBullets, true},
      {"apiKey", "x", kBullets, true},
      {"MONKEY", "banana", "banana", false},
      {"KEYBOARD", "us", "us", false},
      {"SSL_KEY_FILE", "/etc/k", "/etc/k", false},
      {"PASSWORD_FILE_BACKUP", "/etc/p", kBullets, true},
      {"DATABASE_URL", "postgres://app:pw@db/x", "postgres://app:" + kBullets + "@db/x", true},
      {"LINKS", "a https://u:p1@h/ b ftp://v:p2@k",
       "a https://u:" + kBullets + "@h/ b ftp://v:" + kBullets + "@k", true},
      {"DATABASE_URL", "postgres://:pw@db/x", "postgres://:pw@db/x", false},
      {"DATABASE_URL", "postgres://db/x", "postgres://db/x", false},
  };
  for (const auto& c : cases) {
    auto [v, masked] = redactValue(c.name, c.value);
    EXPECT_EQ(v, c.want) << c.name << "=" << c.value;
    EXPECT_EQ(masked, c.masked) << c.name << "=" << c.value;
  }
}

TEST(EnvTokensTest, Words) {
  EXPECT_THAT(envTokens("dbPassword"), ElementsAre("db", "password"));
  EXPECT_THAT(envTokens("DB_PASSWORD"), ElementsAre("db", "password"));
  EXPECT_THAT(envTokens("APIKey"), ElementsAre("apikey"));
  EXPECT_THAT(envTokens("apiKey"), ElementsAre("api", "key"));
  EXPECT_THAT(envTokens("SSL_KEY_FILE"), ElementsAre("ssl", "key", "file"));
  EXPECT_THAT(envTokens("__a--b9C"), ElementsAre("a", "b9", "c"));
  EXPECT_TRUE(envTokens("").empty());
}

TEST(HelpersTest, SplitSortPortNum) {
  EXPECT_EQ(splitEnv("A=b=c"), std::make_pair(std::string("A"), std::string("b=c")));
  EXPECT_EQ(splitEnv("FLAG"), std::make_pair(std::string("FLAG"), std::string("")));
  EXPECT_EQ(splitEnv("=x"), std::make_pair(std::string(""), std::string("x")));
  EXPECT_THAT(sortedKV({{"b", "2"}, {"B", "1"}, {"a", "3"}}),
              ElementsAre(KV{"B", "1"}, KV{"a", "3"}, KV{"b", "2"}));
  EXPECT_TRUE(sortedKV({}).empty());
  std::vector<EnvVar> env = {{"b", "1", false, ""}, {"(all keys)", "x", false, ""},
                             {"a", "", false, ""},  {"(all keys)", "y", false, ""},
                             {"_u", "", false, ""}, {"9", "", false, ""}};
  sortEnv(env);
  std::vector<std::string> order;
  for (const auto& e : env) order.push_back(e.Name + ":" + e.Value);
  EXPECT_THAT(order, ElementsAre("(all keys):x", "(all keys):y", "9:", "_u:", "a:", "b:1"));
  EXPECT_EQ(portNum("8080/tcp"), 8080);
  EXPECT_EQ(portNum("53"), 53);
  EXPECT_EQ(portNum("x/tcp"), 0);
  EXPECT_EQ(portNum(""), 0);
}

TEST(HelpersTest, HumanBytes) {
  EXPECT_EQ(humanBytes(512), "512 B");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1024), "1 KiB");
  EXPECT_EQ(humanBytes(1536), "1.5 KiB");
  EXPECT_EQ(humanBytes(268435456), "256 MiB");
  EXPECT_EQ(humanBytes(1000000000), "953.7 MiB");
  EXPECT_EQ(humanBytes(1048575), "1024 KiB");
  EXPECT_EQ(humanBytes(int64_t(16310956) * 1024), "15.56 GiB");
  EXPECT_EQ(humanBytes(int64_t(1) << 62), "4 EiB");
  EXPECT_EQ(decimalShortest(1.5), "1.5");
  EXPECT_EQ(decimalShortest(2), "2");
  EXPECT_EQ(decimalShortest(0.25), "0.25");
  EXPECT_EQ(decimalShortest(1e-9), "0.000000001");
}

TEST(ReadVolumeTest, Kinds) {
  auto v = [](std::string_view text) { return readVolume(*json::Parse(text)); };
  EXPECT_EQ(v(R"({"name":"a","configMap":{"name":"cm"}})"), (VolumeInfo{"a", "configMap", "cm"}));
  EXPECT_EQ(v(R"({"name":"a","secret":{"secretName":"s"}})"), (VolumeInfo{"a", "secret", "s"}));
  EXPECT_EQ(v(R"({"name":"a","persistentVolumeClaim":{"claimName":"c"}})"),
            (VolumeInfo{"a", "pvc", "c"}));
  EXPECT_EQ(v(R"({"name":"a","hostPath":{"path":"/h"}})"), (VolumeInfo{"a", "hostPath", "/h"}));
  EXPECT_EQ(v(R"({"name":"a","emptyDir":{}})"), (VolumeInfo{"a", "emptyDir", ""}));
  EXPECT_EQ(v(R"({"name":"a","projected":{"sources":[]}})"), (VolumeInfo{"a", "projected", ""}));
  EXPECT_EQ(v(R"({"name":"a","downwardAPI":{}})"), (VolumeInfo{"a", "downwardAPI", ""}));
  EXPECT_EQ(v(R"({"name":"a","nfs":{"server":"nas","path":"/x"}})"),
            (VolumeInfo{"a", "nfs", "nas"}));
  EXPECT_EQ(v(R"({"name":"a","csi":{"driver":"x"}})"), (VolumeInfo{"a", "volume", ""}));
  // The first member of the table's order decides.
  EXPECT_EQ(v(R"({"emptyDir":{},"configMap":{"name":"cm"},"name":"a"})"),
            (VolumeInfo{"a", "configMap", "cm"}));
  EXPECT_EQ(v(R"({"name":5,"secret":"odd"})"), (VolumeInfo{"", "secret", ""}));
  EXPECT_EQ(v(R"({"name":"a","secret":{"secretName":7}})"), (VolumeInfo{"a", "secret", ""}));
  EXPECT_EQ(v(R"(["not","an","object"])"), (VolumeInfo{}));
}

TEST(LabelSelectorTest, Rules) {
  EXPECT_TRUE(validLabelKey("app.kubernetes.io/name"));
  EXPECT_TRUE(validLabelKey("app"));
  EXPECT_FALSE(validLabelKey("/name"));
  EXPECT_FALSE(validLabelKey("app/"));
  EXPECT_FALSE(validLabelKey(std::string(64, 'a')));
  EXPECT_TRUE(validLabelKey(std::string(63, 'a')));
  EXPECT_FALSE(validLabelKey("Example.com/name"));
  EXPECT_FALSE(validLabelKey(std::string(254, 'a') + "/n"));
  EXPECT_FALSE(validLabelKey("a/b/c"));
  EXPECT_EQ(k8sLabelSelector({{"tier", "web"}, {"app", "shop"}}),
            std::make_pair(std::string("app=shop,tier=web"), true));
  EXPECT_EQ(k8sLabelSelector({}), std::make_pair(std::string(""), true));
  EXPECT_EQ(k8sLabelSelector({{"app", ""}}), std::make_pair(std::string("app="), true));
  EXPECT_EQ(k8sLabelSelector({{"app", std::string(64, 'v')}}),
            std::make_pair(std::string(""), false));
  EXPECT_EQ(k8sLabelSelector({{"app", "-x"}}), std::make_pair(std::string(""), false));
  EXPECT_EQ(k8sLabelSelector({{"bad key", "x"}}), std::make_pair(std::string(""), false));
}

}  // namespace
}  // namespace vl::actions
