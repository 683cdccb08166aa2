#include "actions/recreate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/test_fixtures.h"
#include "actions/test_shell.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
const std::string kAnon = "0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c";

// One inspect document around the given members of Config, HostConfig and the rest.
std::string Doc(std::string config, std::string host = "", std::string rest = "") {
  std::string out = R"([{"Id":"abcdef1234567890","Name":"/app","Config":{"Image":"app:1")";
  if (!config.empty()) out += "," + config;
  out += R"(},"HostConfig":{)" + host + "}";
  if (!rest.empty()) out += "," + rest;
  return out + "}]";
}

RunSpec Spec(std::string_view inspect, std::string_view image = "") {
  auto r = ParseRunSpec(inspect, image);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->Spec : RunSpec{};
}

TEST(ParseRunSpecTest, Fixture) {
  auto r = ParseRunSpec("WARNING: No swap limit support\n" + Fixture("docker_inspect_web.json"),
                        Fixture("docker_image_inspect_nginx.json"));
  ASSERT_TRUE(r) << r.error().message();
  const RunSpec& s = r->Spec;
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.Image, "nginx:1.25");
  EXPECT_EQ(s.Env.size(), 9u);
  EXPECT_EQ(s.Env[2], "MODE=prod");
  // Same as the image's: not carried.
  EXPECT_THAT(s.Entrypoint, IsEmpty());
  EXPECT_THAT(s.Cmd, IsEmpty());
  EXPECT_EQ(s.StopSignal, "");
  EXPECT_EQ(s.User, "");
  EXPECT_EQ(s.WorkingDir, "/usr/share/nginx");
  EXPECT_EQ(s.Hostname, "");  // the first characters of the container's id
  EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"app", "$HOME"},
                                                          {"com.example.tier", "frontend"}}));
  EXPECT_THAT(s.PortBindings, ElementsAre("127.0.0.1:8443:443/tcp", "8080:80/tcp"));
  EXPECT_THAT(s.ExposedPorts, ElementsAre("9000/tcp"));
  EXPECT_THAT(s.Binds, ElementsAre("/srv/web/conf:/etc/nginx/conf.d:ro", kAnon + ":/cache",
                                   "webdata:/var/www"));
  EXPECT_EQ(s.RestartPolicy, "on-failure:3");
  EXPECT_EQ(s.NetworkMode, "shopnet");
  EXPECT_THAT(s.NetworkAlias, ElementsAre("web", "frontend"));
  EXPECT_EQ(s.Memory, 536870912);
  EXPECT_EQ(s.NanoCPUs, 1500000000);
  EXPECT_THAT(s.CapAdd, ElementsAre("NET_ADMIN"));
  EXPECT_THAT(s.ExtraHosts, ElementsAre("db.local:10.0.0.5"));
  EXPECT_THAT(s.Ulimits, ElementsAre("nofile=1024:2048"));
  EXPECT_THAT(s.Sysctls, ElementsAre("net.core.somaxconn=1024"));
  EXPECT_THAT(s.Tmpfs, ElementsAre("/run:rw,size=64m"));
  EXPECT_EQ(s.LogDriver, "");
  EXPECT_THAT(s.LogOpts, IsEmpty());
  EXPECT_EQ(s.IpcMode, "");
  EXPECT_EQ(s.Runtime, "");
  EXPECT_EQ(s.ShmSize, 67108864);
  EXPECT_FALSE(s.Init);
  EXPECT_THAT(r->Warnings, ElementsAre("CPU shares or pinning (--cpu-shares, --cpuset-cpus)"));
}

TEST(ParseRunSpecTest, WithoutTheImageEverythingIsCarried) {
  for (const std::string image : {"", "garbage", "[]", "[{\"Config\":{\"Cmd\":5}}]"}) {
    RunSpec s = Spec(Fixture("docker_inspect_web.json"), image);
    EXPECT_THAT(s.Entrypoint, ElementsAre("/docker-entrypoint.sh")) << image;
    EXPECT_THAT(s.Cmd, ElementsAre("nginx", "-g", "daemon off;"));
    EXPECT_EQ(s.StopSignal, "SIGQUIT");
    EXPECT_EQ(s.Labels.size(), 3u);
  }
}

TEST(ParseRunSpecTest, Failures) {
  auto r = ParseRunSpec("Error: No such container: web", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no inspect output \u2014 the container may not exist on this host");
  r = ParseRunSpec("[]", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such container on this host");
  r = ParseRunSpec(Fixture("docker_inspect_web.json").substr(0, 2000), "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("could not read docker inspect output: "));
  r = ParseRunSpec(R"([{"Name":"/x","HostConfig":{"Memory":"lots"},"Config":{"Image":"a"}}])", "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("could not read docker inspect output: "));
  r = ParseRunSpec(R"([{"Name":"/x","Config":{"Image":""}}])", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the container does not say which image it came from");
}

TEST(ParseRunSpecTest, Settings) {
  EXPECT_EQ(Spec(Doc(R"("Hostname":"abcdef123456")")).Hostname, "");
  EXPECT_EQ(Spec(Doc(R"("Hostname":"db-1")")).Hostname, "db-1");
  RunSpec anon =
      Spec(Doc("", R"("Binds":["pgdata:/var/lib/pg"])",
               R"("Mounts":[{"Type":"volume","Name":")" + kAnon +
                   R"(","Destination":"/data","RW":false},)"
                   R"({"Type":"volume","Name":"pgdata","Destination":"/var/lib/pg","RW":true},)"
                   R"({"Type":"bind","Name":"","Destination":"/b","RW":true}])"));
  EXPECT_THAT(anon.Binds, ElementsAre(kAnon + ":/data:ro", "pgdata:/var/lib/pg"));
  EXPECT_EQ(
      Spec(Doc("", R"("RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3})")).RestartPolicy,
      "on-failure:3");
  EXPECT_EQ(Spec(Doc("", R"("RestartPolicy":{"Name":"no"})")).RestartPolicy, "");
  EXPECT_EQ(Spec(Doc("", R"("NetworkMode":"default")")).NetworkMode, "");
  RunSpec devs = Spec(Doc(
      "",
      R"("Devices":[{"PathOnHost":"/dev/sda","PathInContainer":"/dev/sda","CgroupPermissions":"r"},)"
      R"({"PathOnHost":"/dev/fuse","PathInContainer":"/dev/fuse","CgroupPermissions":"rwm"},)"
      R"({"PathOnHost":"/dev/a","PathInContainer":"/dev/b","CgroupPermissions":"rw"}])"));
  EXPECT_THAT(devs.Devices, ElementsAre("/dev/sda:/dev/sda:r", "/dev/fuse", "/dev/a:/dev/b:rw"));
  RunSpec ul = Spec(Doc(
      "", R"("Ulimits":[{"Name":"nproc","Soft":512,"Hard":512},{"Name":"core","Soft":0,"Hard":0},)"
          R"({"Name":"nofile","Soft":1024,"Hard":0}])"));
  EXPECT_THAT(ul.Ulimits, ElementsAre("nproc=512", "core=0", "nofile=1024"));
  RunSpec logs = Spec(Doc("", R"("LogConfig":{"Type":"json-file","Config":{"max-size":"10m"}})"));
  EXPECT_EQ(logs.LogDriver, "");
  EXPECT_THAT(logs.LogOpts, IsEmpty());
  logs = Spec(
      Doc("", R"("LogConfig":{"Type":"gelf","Config":{"tag":"x","gelf-address":"udp://h:1"}})"));
  EXPECT_EQ(logs.LogDriver, "gelf");
  EXPECT_THAT(logs.LogOpts, ElementsAre("gelf-address=udp://h:1", "tag=x"));
  RunSpec modes = Spec(Doc(
      "",
      R"("IpcMode":"host","PidMode":"host","UsernsMode":"host","Runtime":"nvidia","Init":true)"));
  EXPECT_EQ(modes.IpcMode, "host");
  EXPECT_EQ(modes.PidMode, "host");
  EXPECT_EQ(modes.UsernsMode, "host");
  EXPECT_EQ(modes.Runtime, "nvidia");
  EXPECT_TRUE(modes.Init);
  RunSpec tmpfs = Spec(Doc("", R"("Tmpfs":{"/tmp":"","/run":"size=1m"})"));
  EXPECT_THAT(tmpfs.Tmpfs, ElementsAre("/run:size=1m", "/tmp"));
  RunSpec ports = Spec(Doc(
      R"("ExposedPorts":{"53/udp":{},"80/tcp":{}})",
      R"("PortBindings":{"80/tcp":[{"HostIp":"::","HostPort":"8080"},{"HostIp":"","HostPort":""}]})"));
  EXPECT_THAT(ports.PortBindings, ElementsAre("8080:80/tcp", ":80/tcp"));
  EXPECT_THAT(ports.ExposedPorts, ElementsAre("53/udp"));
  // The alias list of the network the container runs on.
  RunSpec net =
      Spec(Doc("", R"("NetworkMode":"backend")",
               R"("NetworkSettings":{"Networks":{"backend":{"Aliases":["api","rest"]}}})"));
  EXPECT_THAT(net.NetworkAlias, ElementsAre("api", "rest"));
  // Labels the image has with the same value are dropped; another value is kept.
  RunSpec lab =
      Spec(Doc(R"("Labels":{"a":"1","b":"2"})"), R"([{"Config":{"Labels":{"a":"1","b":"3"}}}])");
  EXPECT_EQ(lab.Labels, (std::map<std::string, std::string>{{"b", "2"}}));
}

TEST(ParseRunSpecTest, Warnings) {
  auto r = ParseRunSpec(
      Doc(R"("Tty":true,"StopTimeout":10,"Labels":{"com.docker.compose.project":"p","com.docker.compose.service":"s","com.docker.swarm.task":"t"})",
          R"("VolumesFrom":["other"],"Links":["/db:/app/db"],"Mounts":[{"Type":"bind"}],"PublishAllPorts":true,)"
          R"("CpusetCpus":"0-1","PidsLimit":100,"MemoryReservation":1024)",
          R"("NetworkSettings":{"Networks":{"b":{"IPAMConfig":{"IPv4Address":"10.0.0.9"}},"a":{"IPAMConfig":{"IPv6Address":"fd00::9"}},"c":{"IPAMConfig":{}}}})"),
      "");
  ASSERT_TRUE(r);
  EXPECT_THAT(
      r->Warnings,
      ElementsAre("docker compose manages this container (change it in the compose file, "
                  "then `compose up -d`)",
                  "docker swarm manages this container",
                  "volumes borrowed from another container (--volumes-from)",
                  "legacy container links", "membership of more than one network (a, b, c)",
                  "--mount style mounts, which carry options -v cannot express",
                  "all exposed ports published (-P)", "a fixed IP address on network a (--ip)",
                  "a fixed IP address on network b (--ip)", "a terminal or open stdin (-t / -i)",
                  "a stop timeout (--stop-timeout)",
                  "CPU shares or pinning (--cpu-shares, --cpuset-cpus)",
                  "a process limit (--pids-limit)", "a memory reservation (--memory-reservation)"));
  auto quiet = ParseRunSpec(Doc(R"("OpenStdin":true)", R"("PidsLimit":0)"), "");
  ASSERT_TRUE(quiet);
  EXPECT_THAT(quiet->Warnings, ElementsAre("a terminal or open stdin (-t / -i)"));
}

TEST(BuildDockerImageInspectTest, Lines) {
  Env posix;
  auto cmd = BuildDockerImageInspect(Fixture("docker_inspect_web.json"), posix);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "docker image inspect 'nginx:1.25'");
  posix.Sudo = true;
  posix.Shell = "powershell";
  cmd = BuildDockerImageInspect(R"([{"Config":{"Image":"it's/odd"}}])", posix);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "sudo docker image inspect 'it''s/odd'");
  EXPECT_EQ(BuildDockerImageInspect("nothing", {}).error().message(),
            "no inspect output to read the image from");
  EXPECT_EQ(BuildDockerImageInspect("[]", {}).error().message(),
            "could not read the container's image name");
  EXPECT_EQ(BuildDockerImageInspect("[{\"Config\":", {}).error().message(),
            "could not read the container's image name");
  EXPECT_EQ(BuildDockerImageInspect(R"([{"Config":{"Image":"  "}}])", {}).error().message(),
            "the container does not say which image it came from");
  EXPECT_EQ(BuildDockerImageInspect(R"([{"Config":{"Image":"--help"}}])", {}).error().message(),
            "invalid image reference \"--help\"");
}

TEST(DockerRecreateTest, SpecExample) {
  RunSpec s;
  s.Name = "web";
  s.Image = "nginx:1.25";
  s.Env = {"MODE=prod"};
  s.PortBindings = {"8080:80/tcp"};
  s.RestartPolicy = "always";
  auto r = DockerRecreate({}, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Remove, "docker rm -f 'web'");
  EXPECT_EQ(r->Run,
            "docker run -d --name 'web' -e 'MODE=prod' -p '8080:80/tcp' --restart 'always' "
            "'nginx:1.25'");
  Env sudo;
  sudo.Sudo = true;
  r = DockerRecreate(sudo, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Remove, "sudo docker rm -f 'web'");
  EXPECT_TRUE(r->Run.starts_with("sudo docker run -d --name 'web' "));
}

TEST(DockerRecreateTest, Flags) {
  RunSpec s;
  s.Name = "app";
  s.Image = "app:1";
  s.Entrypoint = {"/bin/sh", "-c"};
  s.Cmd = {"exec app"};
  s.ShmSize = 67108864;
  s.NanoCPUs = 1500000000;
  s.Memory = 536870912;
  s.Hostname = "db-1";
  s.NetworkAlias = {"ignored-without-network"};
  s.LogOpts = {"ignored=without-driver"};
  auto r = DockerRecreate({}, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Run,
            "docker run -d --name 'app' --hostname 'db-1' -m '536870912' --cpus '1.5' "
            "--entrypoint '/bin/sh' 'app:1' '-c' 'exec app'");
  s.ShmSize = 134217728;
  s.Init = s.Privileged = s.ReadOnlyRoot = s.AutoRemove = true;
  s.NanoCPUs = 2000000000;
  s.Entrypoint.clear();
  s.Cmd.clear();
  s.Hostname.clear();
  s.Memory = 0;
  s.NetworkAlias.clear();
  s.LogOpts.clear();
  r = DockerRecreate({}, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Run,
            "docker run -d --name 'app' --cpus '2' --shm-size '134217728' --init --privileged "
            "--read-only --rm 'app:1'");

  EXPECT_EQ(DockerRecreate({}, RunSpec{}).error().message(),
            "nothing to recreate: the container has no name or image");
  RunSpec bad = s;
  bad.Name = "-x";
  EXPECT_EQ(DockerRecreate({}, bad).error().message(), "invalid container name \"-x\"");
  bad.Name = "a b";
  EXPECT_EQ(DockerRecreate({}, bad).error().message(), "invalid container name \"a b\"");
  bad.Name = "ok";
  bad.Image = "--privileged";
  EXPECT_EQ(DockerRecreate({}, bad).error().message(), "invalid image reference \"--privileged\"");
}

TEST(DockerRecreateTest, FixtureThroughRealShell) {
  auto parsed =
      ParseRunSpec(Fixture("docker_inspect_web.json"), Fixture("docker_image_inspect_nginx.json"));
  ASSERT_TRUE(parsed);
  RunSpec spec = parsed->Spec;
  spec.Env.push_back("QUOTE=it's \"fine\" $(id) `x` \\ ;|&");
  spec.Cmd = {"--flag", "a b", ""};
  auto r = DockerRecreate({}, spec);
  ASSERT_TRUE(r);
  const std::vector<std::string> want = {
      "run",
      "-d",
      "--name",
      "web",
      "-e",
      "DATABASE_URL=postgres://app:hunter2@db.local:5432/shop?sslmode=disable",
      "-e",
      "DB_PASSWORD=s3cr3t!",
      "-e",
      "EMPTY_TOKEN=",
      "-e",
      "FLAG",
      "-e",
      "MODE=prod",
      "-e",
      "NGINX_VERSION=1.25.3",
      "-e",
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "-e",
      "QUOTE=it's \"fine\" $(id) `x` \\ ;|&",
      "-e",
      "TLS_KEY_FILE=/etc/tls/key.pem",
      "-e",
      "apiKey=abc123",
      "-l",
      "app=$HOME",
      "-l",
      "com.example.tier=frontend",
      "-p",
      "127.0.0.1:8443:443/tcp",
      "-p",
      "8080:80/tcp",
      "--expose",
      "9000/tcp",
      "-v",
      "/srv/web/conf:/etc/nginx/conf.d:ro",
      "-v",
      kAnon + ":/cache",
      "-v",
      "webdata:/var/www",
      "--restart",
      "on-failure:3",
      "--network",
      "shopnet",
      "--network-alias",
      "web",
      "--network-alias",
      "frontend",
      "-w",
      "/usr/share/nginx",
      "-m",
      "536870912",
      "--cpus",
      "1.5",
      "--cap-add",
      "NET_ADMIN",
      "--ulimit",
      "nofile=1024:2048",
      "--sysctl",
      "net.core.somaxconn=1024",
      "--tmpfs",
      "/run:rw,size=64m",
      "--add-host",
      "db.local:10.0.0.5",
      "nginx:1.25",
      "--flag",
      "a b",
      ""};
  testing::FakeShell sh;
  auto run = sh.Run(r->Remove + " ; " + r->Run);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_THAT(run.calls[0].args, ElementsAre("rm", "-f", "web"));
  EXPECT_EQ(run.calls[1].args, want);
}

TEST(RedactEnvArgsTest, MasksSecretValuesOnly) {
  auto parsed = ParseRunSpec(Fixture("docker_inspect_web.json"), "");
  ASSERT_TRUE(parsed);
  auto r = DockerRecreate({}, parsed->Spec);
  ASSERT_TRUE(r);
  std::string shown = RedactEnvArgs(r->Run);
  EXPECT_THAT(shown, HasSubstr("-e 'DB_PASSWORD=" + kBullets + "'"));
  EXPECT_THAT(shown, HasSubstr("-e 'apiKey=" + kBullets + "'"));
  EXPECT_THAT(shown, HasSubstr("-e 'DATABASE_URL=postgres://app:" + kBullets + "@db.local"));
  EXPECT_THAT(shown, HasSubstr("-e 'MODE=prod'"));
  EXPECT_THAT(shown, HasSubstr("-e 'TLS_KEY_FILE=/etc/tls/key.pem'"));
  EXPECT_THAT(shown, HasSubstr("-e 'EMPTY_TOKEN='"));
  EXPECT_EQ(shown.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  EXPECT_EQ(shown.find("abc123"), std::string::npos);

  // A value holding the POSIX quote escape, or a doubled PowerShell quote, is matched to its end.
  EXPECT_EQ(RedactEnvArgs("docker run -e 'PASSWORD=it'\\''s -e x' -e 'MODE=a' 'img'"),
            "docker run -e 'PASSWORD=" + kBullets + "' -e 'MODE=a' 'img'");
  EXPECT_EQ(RedactEnvArgs("docker run -e 'TOKEN=a''b' 'img'"),
            "docker run -e 'TOKEN=" + kBullets + "' 'img'");
  EXPECT_EQ(RedactEnvArgs("docker run -l 'PASSWORD=x' -e 'MODE=prod'"),
            "docker run -l 'PASSWORD=x' -e 'MODE=prod'");
  EXPECT_EQ(RedactEnvArgs(""), "");
}

}  // namespace
}  // namespace vl::actions
