// POST /api/actions/run end to end: the gate with API tokens, the action table, the command
// builders, command execution over OpenSSH's sshd, fake docker and kubectl on the remote search
// path, the parsers, the JSON answers and the audit entries.
#include <gtest/gtest.h>

#include "actions/test_fixtures.h"
#include "api/modules/services/services_test_support.h"
#include "base/format.h"
#include "base/testing/net_fixture.h"

namespace vl::modules::services {
namespace {

using actions::testing::Fixture;
using testing::FakeTools;

// Builds the smallest body the run route takes. The services member is written even when no names
// are given, so a call without them sends an empty array, which service.remove reads as every
// service. Tests add the other members, such as lines, reveal or replicas, to the returned object
// before they send it.
json::Object Req(std::string action, std::string env, std::vector<std::string> services = {}) {
  json::Object o;
  o["action"] = std::move(action);
  o["envId"] = std::move(env);
  json::Array list;
  for (auto& s : services) list.emplace_back(s);
  o["services"] = std::move(list);
  return o;
}

// Action answers with plain text carry it in the member output, while inspections, descriptions,
// cluster readings and runtime detection answer with members of their own.
std::string Out(const json::Value& v) { return json::GetString(v, "output"); }

// Gives every test the same five environments: box and kube with a protected service each, plain
// without one, win of a type that has no native actions, and silent, whose port belongs to a
// listener that never completes a sign-in. The tests tell them apart by id, so a changed entry
// here affects several of them.
class ActionRoutes : public testing::ServicesPanel {
 protected:
  void SetUp() override {
    testing::ServicesPanel::SetUp();
    // A fatal assertion or a skip inside the base SetUp only returns from that function, so it has
    // to be asked for here; otherwise the set-up would go on with a panel or an sshd that was
    // never started.
    if (HasFatalFailure() || IsSkipped()) return;
    auto silent = vl::testing::SilentListener::Start();
    ASSERT_TRUE(silent);
    silent_ = std::move(*silent);

    json::Array envs;
    auto box = SshEnv("box", "");
    // Stored in capitals on purpose: the removal test asks for db and must still be refused, which
    // shows that protected names are matched without regard to case.
    box["protectedServices"] = json::Array{"DB"};
    envs.push_back(box);
    envs.push_back(SshEnv("plain", ""));
    auto kube = SshEnv("kube", "");
    kube["namespace"] = "shop";
    // Protection on a cluster is kept as namespace/name. With the namespace shop set on the
    // environment, a request for the bare name db has to resolve to shop/db before it can match
    // this entry.
    kube["protectedServices"] = json::Array{"shop/db"};
    envs.push_back(kube);
    json::Object win;
    win["id"] = "win";
    win["name"] = "Windows box";
    win["type"] = "windows";
    // This address comes from a block reserved for documentation. The type windows ends the
    // request with 501, so no test connects to it.
    win["host"] = "192.0.2.10";
    envs.push_back(win);
    auto silent_env = SshEnv("silent", "");
    // Replaces the port that SshEnv set with the listener's own, which is why the listener has to
    // be started before the environments are written.
    silent_env["port"] = silent_->port();
    envs.push_back(silent_env);
    WriteEnvironments(envs);
  }

  // Held by the fixture so that the port stays taken for the whole test; released earlier,
  // connections to it would be refused instead of left without an answer.
  std::unique_ptr<vl::testing::SilentListener> silent_;
};

TEST_F(ActionRoutes, TheListAnswersTheTableWhateverTheMethod) {
  for (const char* method : {"GET", "POST"}) {
    auto r = Call(method, "/api/actions/list", "", "viewer");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto& rows = r.json.at("actions").as_array();
    // The count and the row positions below are fixed here, so adding, removing or moving an
    // action in the table means changing this test as well. Row 13 is the last of the fourteen,
    // and it carries a params member.
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(json::GetString(rows[0], "name"), "service.status");
    EXPECT_EQ(json::GetString(rows[9], "name"), "service.restart");
    EXPECT_EQ(json::GetString(rows[9], "minRole"), "operator");
    EXPECT_TRUE(rows[9].at("mutating").as_bool());
    EXPECT_TRUE(rows[13].as_object().contains("params"));
  }
}

// Several requests here break more than one rule, so the message that comes back shows which check
// ran first. A change in the order of the checks shows up as a different status or text, even when
// every single check still works.
TEST_F(ActionRoutes, ChecksComeInTheirOrderWithTheirMessages) {
  auto get = Call("GET", "/api/actions/run", "", "admin");
  EXPECT_EQ(get.status, 405);

  auto bad = Call("POST", "/api/actions/run", "{\"action\": 7}", "admin");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid request body");
  EXPECT_EQ(Call("POST", "/api/actions/run", "not json", "admin").error(), "invalid request body");

  // The action is looked up before any role or environment check.
  auto unknown = Run(Req("service.reboot", "nowhere"), "viewer");
  // A viewer names an action that is not in the table on an environment that does not exist. The
  // answer is 400 for the action, not 403 or 404.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "unknown action: service.reboot");

  // The action's own role comes before the environment is loaded.
  audit_.Take();
  auto viewer = Run(Req("service.restart", "nowhere", {"web"}), "viewer");
  // The environment nowhere does not exist either, so 403 instead of 404 proves that the role was
  // compared first.
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.error(), "action service.restart requires operator role");
  auto denied = AuditOf("request.denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].User, "token:viewer");
  // The audit entry words the refusal differently from the answer: "requires role operator" here,
  // "requires operator role" in the response. Both texts are compared in full.
  EXPECT_EQ(denied[0].Detail, "action service.restart requires role operator");

  auto reveal_logs = Req("service.logs", "box", {"web"});
  reveal_logs["reveal"] = true;
  // Sent as admin, so a missing role cannot be the cause; the action itself does not take reveal.
  // The next request turns this round: service.inspect does take it, but an operator may not ask
  // for it.
  EXPECT_EQ(Run(reveal_logs, "admin").error(),
            "reveal is only meaningful for service.inspect and service.describe");
  auto reveal_inspect = Req("service.inspect", "box", {"web"});
  reveal_inspect["reveal"] = true;
  auto op_reveal = Run(reveal_inspect, "operator");
  EXPECT_EQ(op_reveal.status, 403);
  EXPECT_EQ(op_reveal.error(), "revealing secret values requires admin role");

  auto scoped = Run(Req("service.status", "kube"), "box-only");
  // The environment kube exists and service.status is open to viewers, so the token's scope alone
  // refuses this request.
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.error(), "this token is not scoped to environment kube");

  auto nowhere = Run(Req("service.status", "nowhere"), "admin");
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.error(), "unknown environment: nowhere");

  // Other kinds of environment have no native actions.
  auto win = Run(Req("service.status", "win"), "admin");
  EXPECT_EQ(win.status, 501);
  EXPECT_EQ(win.error(), "native actions currently support docker/linux/k8s environments only");

  auto odd_runtime = Req("service.status", "box");
  odd_runtime["runtime"] = "podman";
  auto odd = Run(odd_runtime, "admin");
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(odd.error(), "unknown runtime \"podman\" (expected \"docker\" or \"k8s\")");

  EXPECT_EQ(Run(Req("cluster.info", "box"), "admin").error(),
            "cluster.info reads a kubernetes environment, and box is not one");
  // No runtime is given, and on box the request is then taken as one about a container, which is
  // why the answer points to the Inspect tab.
  EXPECT_EQ(Run(Req("service.describe", "box", {"web"}), "admin").error(),
            "describe reads a Kubernetes workload; for a container, the Inspect tab has its "
            "configuration");
  // The same container request is sent twice. Without replicas the missing count is reported; with
  // replicas set to 2 the refusal is about containers. The count is therefore checked before the
  // runtime. It is optional in the request so that an absent value differs from 0, which is a
  // valid scale.
  EXPECT_EQ(Run(Req("service.scale", "box", {"web"}), "admin").error(),
            "replicas is required: how many the deployment should run");
  auto scale_container = Req("service.scale", "box", {"web"});
  scale_container["replicas"] = 2;
  auto refused = Run(scale_container, "admin");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(),
            "a container runs one copy of itself, so it has no replica count to set; scaling is "
            "for a Kubernetes deployment");
  // Service names become part of a command line run by a shell on the host, where a semicolon
  // would start a second command. The name must be refused with 400 before any command is run.
  auto bad_name = Run(Req("service.restart", "box", {"web;reboot"}), "admin");
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(bad_name.error(), "invalid service name \"web;reboot\"");

  // None of these reached a host.
  EXPECT_TRUE(fakes_->Calls("docker").empty());
  EXPECT_TRUE(fakes_->Calls("kubectl").empty());
}

TEST_F(ActionRoutes, ContainerActionsRunOnTheHostAndMutatingOnesAreAudited) {
  // The fakes answer by the command's arguments, with * standing for the rest. The second ps row
  // has no compose labels, so the status output for cron must end in empty fields.
  fakes_->Rule("docker", "ps -a --format*",
               "web@@running@@0.0.0.0:8080->80/tcp@@com.docker.compose.project=shop,"
               "com.docker.compose.project.working_dir=/srv/shop,com.docker.compose.service=web\n"
               "cron@@exited@@@@maintainer=ops\n");
  fakes_->Rule("docker", "stats --no-stream*", "web@@20MiB / 1GiB@@1.95%@@0.10%\n");
  fakes_->Rule("docker", "logs --tail 50 web api", "GET / 200\nGET /health 200\n");
  fakes_->Rule("docker", "inspect web", Fixture("docker_inspect_web.json"));
  fakes_->Rule("docker", "start web api", "web\napi\n");
  fakes_->Rule("docker", "stop web", "web\n");
  fakes_->Rule("docker", "restart web api", "web\napi\n");
  fakes_->Rule("docker", "rm -f cache", "cache\n");
  fakes_->Fail("docker", "restart ghost", "Error response from daemon: No such container: ghost\n");

  auto status = Run(Req("service.status", "box"), "viewer");
  ASSERT_EQ(status.status, 200) << status.body;
  // Each ps row has four fields and comes out with five: the labels are replaced by the compose
  // project and its working directory. For web these are shop and /srv/shop; for cron the ports,
  // project and directory are all empty, which leaves six @ signs after exited.
  EXPECT_EQ(Out(status.json),
            "web@@running@@0.0.0.0:8080->80/tcp@@shop@@/srv/shop\ncron@@exited@@@@@@\n");

  auto stats = Run(Req("service.stats", "plain"), "viewer");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(Out(stats.json), "web@@20MiB / 1GiB@@1.95%@@0.10%\n");

  auto logs_req = Req("service.logs", "box", {"web", "api"});
  // The requested 50 must arrive as --tail 50, since the fake has a rule for exactly that command.
  // Both services go into one docker call.
  logs_req["lines"] = 50;
  auto logs = Run(logs_req, "operator");
  ASSERT_EQ(logs.status, 200) << logs.body;
  EXPECT_EQ(Out(logs.json), "GET / 200\nGET /health 200\n");

  // Inspections leave the panel masked unless an admin asks.
  auto inspect = Run(Req("service.inspect", "box", {"web"}), "operator");
  ASSERT_EQ(inspect.status, 200) << inspect.body;
  EXPECT_FALSE(inspect.json.at("revealed").as_bool());
  EXPECT_TRUE(inspect.json.at("inspection").at("redacted").as_bool());
  // The whole body is searched, not just one member, so the value from the fixture may not slip
  // out through any other part of the answer. The eight bullets checked next are the mask that
  // stands in its place.
  EXPECT_EQ(inspect.body.find("s3cr3t!"), std::string::npos);
  EXPECT_NE(inspect.body.find("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"),
            std::string::npos);
  audit_.Take();
  auto reveal_req = Req("service.inspect", "box", {"web"});
  reveal_req["reveal"] = true;
  auto revealed = Run(reveal_req, "admin");
  ASSERT_EQ(revealed.status, 200) << revealed.body;
  EXPECT_TRUE(revealed.json.at("revealed").as_bool());
  // The member redacted stays true even in an answer that shows the values, so it cannot be used
  // to tell whether they are hidden. The member revealed tells that.
  EXPECT_TRUE(revealed.json.at("inspection").at("redacted").as_bool());
  EXPECT_NE(revealed.body.find("s3cr3t!"), std::string::npos);
  // A reveal is audited under its own action name, with .reveal at the end, because it is the one
  // kind of read here that leaves an entry. The detail names the service but not the value shown.
  auto reveal_audit = AuditOf("action.service.inspect.reveal");
  ASSERT_EQ(reveal_audit.size(), 1u);
  EXPECT_EQ(reveal_audit[0].Target, "box");
  EXPECT_EQ(reveal_audit[0].Detail, "service=web");
  EXPECT_EQ(reveal_audit[0].User, "token:admin");

  // Reads are not audited; every change is, with what it addressed.
  audit_.Take();
  struct Change {
    const char* action;
    std::vector<std::string> services;
    const char* output;
  };
  for (const Change& c : {Change{"service.start", {"web", "api"}, "web\napi\n"},
                          Change{"service.stop", {"web"}, "web\n"},
                          Change{"service.restart", {"web", "api"}, "web\napi\n"},
                          Change{"service.remove", {"cache"}, "cache\n"}}) {
    // Removal is sent with the deployer token and the other three changes with the operator token.
    auto r = Run(Req(c.action, "box", c.services),
                 c.action == std::string("service.remove") ? "deployer" : "operator");
    ASSERT_EQ(r.status, 200) << c.action << ": " << r.body;
    EXPECT_EQ(Out(r.json), c.output) << c.action;
    auto entries = AuditOf(std::string("action.") + c.action);
    ASSERT_EQ(entries.size(), 1u) << c.action;
    EXPECT_EQ(entries[0].Target, "box");
    // The list is formatted with %v, which puts it in square brackets: stopping web gives
    // services=[web].
    EXPECT_EQ(entries[0].Detail, Sprintf("services=%v", c.services));
    EXPECT_EQ(entries[0].Result, "ok");
    EXPECT_FALSE(entries[0].Remote.empty());
  }

  // A failed run is audited before its 500.
  auto ghost = Run(Req("service.restart", "box", {"ghost"}), "operator");
  EXPECT_EQ(ghost.status, 500);
  EXPECT_NE(ghost.error().find("No such container: ghost"), std::string::npos) << ghost.body;
  auto failed = AuditOf("action.service.restart");
  // One entry, although the loop above restarted services too: its AuditOf call for
  // service.restart had already taken that entry. The result repeats the error of the 500 answer
  // word for word, after "error: ".
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Result, "error: " + ghost.error());

  // The full docker history in order, so an extra call anywhere in this test breaks the
  // comparison. The two equal inspect lines are the masked and the revealed request: revealing
  // changes how the answer is shaped, not what docker is asked. The stats call came from plain,
  // which reaches the same fake.
  std::vector<std::string> expected = {
      "ps -a --format {{.Names}}@@{{.State}}@@{{.Ports}}@@{{.Labels}}",
      "stats --no-stream --format {{.Name}}@@{{.MemUsage}}@@{{.MemPerc}}@@{{.CPUPerc}}",
      "logs --tail 50 web api",
      "inspect web",
      "inspect web",
      "start web api",
      "stop web",
      "restart web api",
      "rm -f cache",
      "restart ghost"};
  EXPECT_EQ(fakes_->Calls("docker"), expected);
}

TEST_F(ActionRoutes, ProtectedServicesAreNotRemoved) {
  // With this rule a removal that got past the protection would succeed and be recorded, so the
  // test would fail on its statuses and on the empty call list at the end, not on a missing fake
  // answer.
  fakes_->Rule("docker", "rm -f*", "removed\n");
  audit_.Take();
  auto one = Run(Req("service.remove", "box", {"db"}), "deployer");
  EXPECT_EQ(one.status, 403);
  EXPECT_EQ(one.error(),
            "db is protected on box and cannot be removed; an admin can turn protection off from "
            "the service's menu first");
  // Refusals for protection are audited as service.remove, without the action. prefix that
  // executed changes carry. The prefixed name would not find this entry.
  auto refused = AuditOf("service.remove");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Result, "refused: protected db");
  EXPECT_EQ(refused[0].Detail, "services=[db]");

  // An empty request means every service, so it is refused too.
  auto all = Run(Req("service.remove", "box"), "deployer");
  EXPECT_EQ(all.status, 403);
  // The first 15 characters are exactly "DB is protected". The capitals show that the name now
  // comes from the environment's own list, as the request named no service; the request above got
  // its own spelling, db, back.
  EXPECT_EQ(all.error().substr(0, 15), "DB is protected");

  // Bare names resolve in the cluster's namespace.
  auto bare = Req("service.remove", "kube", {"db", "web"});
  // Only db is protected, yet web is not removed either: one protected name refuses the whole
  // request, and kubectl is never called.
  bare["runtime"] = "k8s";
  auto k = Run(bare, "deployer");
  EXPECT_EQ(k.status, 403);
  EXPECT_EQ(k.error().substr(0, 15), "db is protected");
  EXPECT_TRUE(fakes_->Calls("docker").empty());
  EXPECT_TRUE(fakes_->Calls("kubectl").empty());
}

// No fake is set up here, so the commands run with the real tools of the machine the tests run on.
// The assertions therefore look for fixed labels in the output instead of figures, which differ
// from one run to the next.
TEST_F(ActionRoutes, HostMetricsComeFromTheHostsOwnTools) {
  auto req = Req("system.metrics", "box");
  req["uptime"] = true;
  req["load"] = true;
  req["net"] = true;
  auto r = Run(req, "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string out = Out(r.json);
  EXPECT_NE(out.find("Cpu(s)"), std::string::npos) << out;
  EXPECT_NE(out.find("Mem:"), std::string::npos) << out;
  EXPECT_NE(out.find("Filesystem"), std::string::npos) << out;
  auto net1 = out.find("VL_NET1");
  auto net2 = out.find("VL_NET2");
  ASSERT_NE(net1, std::string::npos);
  ASSERT_NE(net2, std::string::npos);
  // The network part consists of two marked readings, and the first marker has to come before the
  // second for them to be told apart.
  EXPECT_LT(net1, net2);
  EXPECT_NE(out.find("lo:"), std::string::npos);
  EXPECT_TRUE(AuditOf("action.system.metrics").empty());
}

// One request probes both runtimes, whatever the type of the environment, and answers 200 with a
// state for each. The request sets no runtime, since finding out is its purpose.
TEST_F(ActionRoutes, RuntimeDetectionProbesTheHost) {
  fakes_->Rule("docker", "version --format*", "24.0.7\n");
  fakes_->Rule("kubectl", "config current-context", "lab\n");
  fakes_->Rule("kubectl", "get --raw /version --request-timeout=8s", Fixture("k8s_version.json"));
  auto r = Run(Req("runtime.detect", "box"), "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::GetString(r.json, "env"), "box");
  const auto& docker = r.json.at("runtimes").at("docker");
  EXPECT_TRUE(docker.at("installed").as_bool());
  EXPECT_TRUE(docker.at("ready").as_bool());
  EXPECT_EQ(json::GetString(docker, "version"), "24.0.7");
  const auto& k8s = r.json.at("runtimes").at("kubernetes");
  EXPECT_TRUE(k8s.at("ready").as_bool());
  EXPECT_EQ(json::GetString(k8s, "context"), "lab");
  EXPECT_FALSE(json::GetString(k8s, "version").empty());

  // An unreachable daemon is reported, not failed.
  fakes_->Clear("docker");
  // The earlier docker rule had to be cleared first, so that this failure is docker's answer to
  // the same command. The reported error must equal the message without its final line break.
  fakes_->Fail("docker", "version --format*", "Cannot connect to the Docker daemon\n");
  auto down = Run(Req("runtime.detect", "box"), "viewer");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_FALSE(down.json.at("runtimes").at("docker").at("ready").as_bool());
  EXPECT_EQ(json::GetString(down.json.at("runtimes").at("docker"), "error"),
            "Cannot connect to the Docker daemon");
}

TEST_F(ActionRoutes, KubernetesActionsRunThroughTheHostsKubectl) {
  auto k8s = [](std::string action, std::vector<std::string> services = {}) {
    auto o = Req(std::move(action), "kube", std::move(services));
    o["runtime"] = "k8s";
    return o;
  };
  // The environment's namespace shop is passed as -n. The fake returns names as shop/web and
  // shop/cart, while the output expected below has just web and cart; the namespace is given
  // separately, with a count of 2.
  fakes_->Rule("kubectl", "-n shop get deploy -o go-template=*",
               "shop/web@@2/3@@8080 \nshop/cart@@1/1@@\n");
  fakes_->Rule("kubectl", "-n shop top pod --no-headers", "web-7d4b9c-x2x 5m 120Mi\n");
  fakes_->Rule("kubectl", "version -o json", Fixture("k8s_version.json"));
  fakes_->Rule("kubectl", "config view --minify -o json", Fixture("k8s_config_minify.json"));
  fakes_->Rule("kubectl", "auth whoami -o json", Fixture("k8s_whoami.json"));
  fakes_->Rule("kubectl", "get nodes -o go-template=*", Fixture("k8s_nodes.txt"));
  fakes_->Rule("kubectl", "top node --no-headers", Fixture("k8s_top_nodes.txt"));
  fakes_->Rule("kubectl", "get namespaces -o go-template=*", "shop\nretail\nkube-system\n");
  fakes_->Rule("kubectl", "-n shop logs --tail=200 deploy/web", "started\n");
  // A service written as retail/shop is looked up in the namespace retail, overriding the
  // environment's shop. The environment's namespace applies only to bare names such as web.
  fakes_->Rule("kubectl", "-n retail get deploy/shop -o json", Fixture("k8s_deploy_shop.json"));
  fakes_->Rule("kubectl", "-n retail get pods -l * -o json", Fixture("k8s_pods_shop.json"));
  fakes_->Rule("kubectl", "-n retail describe deployment/shop",
               Fixture("describe_deploy_shop.txt"));
  fakes_->Rule("kubectl", "-n retail describe pods -l *", "Name: shop-1\n");
  fakes_->Rule("kubectl", "-n shop rollout restart deploy/web", "deployment.apps/web restarted\n");
  // Stopping a deployment means scaling it to 0, which would lose its size. The current count, 3
  // here, is therefore written to an annotation on the deployment so that a later start can bring
  // it back.
  fakes_->Rule("kubectl", "-n shop get deploy/web -o go-template={{.spec.replicas}}", "3");
  fakes_->Rule("kubectl", "-n shop annotate deploy/web velmora-previous-replicas=3 --overwrite",
               "deployment.apps/web annotated\n");
  fakes_->Rule("kubectl", "-n shop get deploy/web -o jsonpath=*", "3");
  fakes_->Rule("kubectl", "-n shop scale deploy/web --replicas=*", "deployment.apps/web scaled\n");
  fakes_->Rule("kubectl", "-n shop get hpa -o go-template=*", "web-hpa Deployment web 2 6\n");
  fakes_->Rule("kubectl", "-n shop delete deploy/web", "deployment.apps \"web\" deleted\n");
  // In kubectl set env, a name followed by a minus sign removes the variable, so unset LEGACY
  // becomes LEGACY- next to MODE=blue in the same command.
  fakes_->Rule("kubectl", "-n shop set env deploy/web MODE=blue LEGACY-",
               "deployment.apps/web env updated\n");

  auto status = Run(k8s("service.status"), "viewer");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Out(status.json), "web@@2/3@@8080 \ncart@@1/1@@\n");
  EXPECT_EQ(status.json.at("k8s").at("namespaces").at(0).at("count").as_int64(), 2);

  auto stats = Run(k8s("service.stats"), "viewer");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(Out(stats.json), "web-7d4b9c-x2x 5m 120Mi\n");

  auto cluster = Run(k8s("cluster.info"), "viewer");
  ASSERT_EQ(cluster.status, 200) << cluster.body;
  const auto& info = cluster.json.at("cluster");
  EXPECT_FALSE(json::GetString(info, "serverVersion").empty());
  EXPECT_EQ(info.at("nodes").as_array().size(), 3u);
  EXPECT_EQ(info.at("namespaces").as_array().size(), 3u);

  auto logs = Run(k8s("service.logs", {"web"}), "operator");
  ASSERT_EQ(logs.status, 200) << logs.body;
  // Req sends no lines here, and the fake only knows --tail=200, so this also fixes the default
  // used when lines is left out.
  EXPECT_EQ(Out(logs.json), "started\n");

  auto inspect = Run(k8s("service.inspect", {"retail/shop"}), "operator");
  ASSERT_EQ(inspect.status, 200) << inspect.body;
  const auto& in = inspect.json.at("inspection");
  EXPECT_EQ(json::GetString(in, "kind"), "deployment");
  EXPECT_FALSE(in.at("pods").as_array().empty()) << inspect.body;
  // The pods are read with a second kubectl call after the deployment. An inspection without
  // podsError shows that this second reading worked as well, not just the first.
  EXPECT_FALSE(in.as_object().contains("podsError")) << inspect.body;

  audit_.Take();
  auto describe = Run(k8s("service.describe", {"retail/shop"}), "operator");
  ASSERT_EQ(describe.status, 200) << describe.body;
  EXPECT_FALSE(describe.json.at("revealed").as_bool());
  EXPECT_EQ(json::GetString(describe.json.at("describe"), "pods"), "Name: shop-1\n");
  // A masked describe is an ordinary read, so even an operator's call leaves no reveal entry.
  EXPECT_TRUE(AuditOf("action.service.describe.reveal").empty());

  struct Change {
    std::string action;
    std::optional<int> replicas;
    std::string output;
    std::string detail;
  };
  for (const auto& c :
       {Change{
            "service.restart", {}, "deployment.apps/web restarted\n", "services=[web] runtime=k8s"},
        Change{"service.stop", {}, "deployment.apps/web scaled\n", "services=[web] runtime=k8s"},
        Change{"service.start", {}, "deployment.apps/web scaled\n", "services=[web] runtime=k8s"},
        Change{"service.scale", 0, "deployment.apps/web scaled\n",
               "services=[web] replicas=0 runtime=k8s"}}) {
    auto req = k8s(c.action, {"web"});
    // The optional is tested, not the number, so the scale to 0 really sends replicas with the
    // value 0. The other three changes leave the member out, and their audit detail has no
    // replicas part.
    if (c.replicas) req["replicas"] = *c.replicas;
    auto r = Run(req, "operator");
    ASSERT_EQ(r.status, 200) << c.action << ": " << r.body;
    EXPECT_EQ(Out(r.json), c.output) << c.action;
    // The autoscaler rule is in place during this loop, yet none of the four changes may mention
    // it. For the scale to 0 this fits Kubernetes itself, where an autoscaler does not act on a
    // deployment that has no replicas.
    EXPECT_FALSE(r.json.as_object().contains("autoscalers")) << c.action;
    auto entries = AuditOf("action." + c.action);
    ASSERT_EQ(entries.size(), 1u) << c.action;
    EXPECT_EQ(entries[0].Detail, c.detail);
  }

  // A scale above zero warns about the autoscaler that will move the count back.
  auto scale = k8s("service.scale", {"web"});
  // Four lies inside the autoscaler's range of 2 to 6 and is still warned about: the range does
  // not decide it, since the autoscaler may change the count at any time.
  scale["replicas"] = 4;
  auto scaled = Run(scale, "operator");
  ASSERT_EQ(scaled.status, 200) << scaled.body;
  EXPECT_EQ(scaled.json.at("replicas").as_int64(), 4);
  const auto& hpa = scaled.json.at("autoscalers").at(0);
  EXPECT_EQ(json::GetString(hpa, "deployment"), "web");
  EXPECT_EQ(json::GetString(hpa, "name"), "web-hpa");
  EXPECT_EQ(hpa.at("max").as_int64(), 6);
  EXPECT_EQ(json::GetString(scaled.json, "note"),
            "web is managed by the autoscaler web-hpa, which keeps it between 2 and 6 replicas. "
            "It will move the count back inside that range; change the autoscaler to change it "
            "for good.");

  auto set = k8s("service.setenv", {"web"});
  json::Object change;
  change["set"] = json::Object{{"MODE", "blue"}};
  change["unset"] = json::Array{"LEGACY"};
  set["env"] = change;
  auto setenv = Run(set, "deployer");
  ASSERT_EQ(setenv.status, 200) << setenv.body;
  EXPECT_EQ(Out(setenv.json), "deployment.apps/web env updated\n");
  // The scale to 0 in the loop had its entry taken there, so the single one left belongs to the
  // scale to 4.
  EXPECT_EQ(AuditOf("action.service.scale").size(), 1u);

  auto removed = Run(k8s("service.remove", {"web"}), "deployer");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Out(removed.json), "deployment.apps \"web\" deleted\n");
  auto entries = AuditOf("action.service.remove");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, "services=[web] runtime=k8s");

  auto calls = fakes_->Calls("kubectl");
  // Compares complete command lines and ignores their order, because many reads come between the
  // changes.
  auto has = [&](std::string_view call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(has("-n shop scale deploy/web --replicas=0"));
  // No request asks for 3 replicas; the bodies only carry 0 and 4. This command can therefore come
  // only from service.start, which restored the count that was remembered.
  EXPECT_TRUE(has("-n shop scale deploy/web --replicas=3"));
  EXPECT_TRUE(has("-n shop scale deploy/web --replicas=4"));
  EXPECT_TRUE(has("-n shop annotate deploy/web velmora-previous-replicas=3 --overwrite"));
  EXPECT_TRUE(fakes_->Calls("docker").empty());
}

TEST_F(ActionRoutes, AnAdminRevealsADeploymentsSecretsAndIsAudited) {
  fakes_->Rule("kubectl", "-n retail get deploy/shop -o json", Fixture("k8s_deploy_shop.json"));
  fakes_->Rule("kubectl", "-n retail describe deployment/shop",
               Fixture("describe_deploy_shop.txt"));
  fakes_->Rule("kubectl", "-n retail describe pods -l *", "Name: shop-1\n");
  // This rule must stay ahead of the general one below, which also matches secret/shop-db; the
  // plain value in the answer shows that the specific rule was used. Kubernetes hands out secret
  // data in base64, so finding it as readable text also proves that it was decoded.
  fakes_->Rule("kubectl", "-n retail get secret/shop-db -o json",
               R"({"type": "Opaque", "data": {"url": "cG9zdGdyZXM6Ly9kYg=="}})");
  fakes_->Rule("kubectl", "-n retail get secret/* -o json",
               "Error from server (NotFound): secrets not found\n", 1);
  auto req = Req("service.describe", "kube", {"retail/shop"});
  req["runtime"] = "k8s";
  req["reveal"] = true;
  audit_.Take();
  auto r = Run(req, "admin");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.at("revealed").as_bool());
  EXPECT_NE(r.body.find("postgres://db"), std::string::npos) << r.body;
  auto entries = AuditOf("action.service.describe.reveal");
  ASSERT_EQ(entries.size(), 1u);
  // The audit detail names the secrets whose values were shown, here only shop-db. For any other
  // secret kubectl answers NotFound, which neither fails the request nor adds a name to this list.
  EXPECT_EQ(entries[0].Detail, "service=retail/shop secrets=shop-db");
}

TEST_F(ActionRoutes, AHostThatDidNotAnswerRecentlyAnswers503AndTheChangeIsAudited) {
  // The first connect marks the silent address down; the request is refused at once after it.
  // The silent listener is on this machine; this dial is the test's own, with its reach.
  ssh::DialOptions here;
  here.reach = Context::SystemReach();
  (void)ssh::DefaultHostGate().Dial(silent_->addr(), std::chrono::milliseconds(300), here);
  // Entries from before this point are dropped, so the one counted below comes from the restart
  // request.
  audit_.Take();
  auto start = std::chrono::steady_clock::now();
  auto r = Run(Req("service.restart", "silent", {"web"}), "operator");
  // A generous limit for a slow machine. The request is expected to be refused from what the dial
  // above recorded, without a wait for the silent host of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_FALSE(r.error().empty());
  auto entries = AuditOf("action.service.restart");
  ASSERT_EQ(entries.size(), 1u);
  // The change never reached the host, but the attempt is still audited, with the same text the
  // caller received.
  EXPECT_EQ(entries[0].Result, "error: " + r.error());

  // Reads say the same without an audit entry.
  auto status = Run(Req("service.status", "silent"), "viewer");
  EXPECT_EQ(status.status, 503) << status.body;
  EXPECT_TRUE(AuditOf("action.service.status").empty());
}

// A docker command without a daemon is the host's state: 503 with docker's own words (the
// pages show their "Docker is not running" state from them), while other failures stay 500.
TEST_F(ActionRoutes, ADockerWithoutDaemonAnswers503) {
  fakes_->Fail("docker", "ps -a --format*",
               "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
               "daemon running?\n");
  auto status = Run(Req("service.status", "box"), "viewer");
  EXPECT_EQ(status.status, 503) << status.body;
  EXPECT_NE(status.error().find("Cannot connect to the Docker daemon"), std::string::npos)
      << status.body;

  // The first rule has to go so that the same command can fail with another message. Both failures
  // come from the same ps call, so docker's words alone decide between 503 and 500.
  fakes_->Clear("docker");
  fakes_->Fail("docker", "ps -a --format*", "permission denied while trying to connect\n");
  EXPECT_EQ(Run(Req("service.status", "box"), "viewer").status, 500);
}

TEST_F(ActionRoutes, AHostThatTakesNoConnectionsIsNotBlamedOnMissingCredentials) {
  // Nothing to sign in with: no agent, no key files, no password.
  ssh::testing::ScopedEnv no_agent("SSH_AUTH_SOCK", nullptr);
  // An empty home directory keeps key files of the person running the tests from being found, as
  // those could sign in and hide the missing credentials.
  ssh::testing::ScopedEnv empty_home("HOME", tmp_->path());
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  json::Array envs;
  // Both entries use the same host and have no user or password, so the port is their one relevant
  // difference: nothing listens on the first, and sshd answers on the second.
  for (auto [id, port] : {std::pair{"gone", *closed}, std::pair{"open", sshd_->port()}}) {
    json::Object e;
    e["id"] = id;
    e["name"] = id;
    e["type"] = "";  // of this address, only a POSIX host is reached over SSH
    e["host"] = sshd_->host();
    e["port"] = port;
    envs.push_back(e);
  }
  WriteEnvironments(envs);

  // Refused connections come first, in the words of the reachability check.
  auto gone = Run(Req("service.status", "gone"), "viewer");
  // A refused connection answers 500, unlike the silent host above with its 503. The missing
  // credentials are only added in brackets, since they are not what stopped this request.
  EXPECT_EQ(gone.status, 500) << gone.body;
  EXPECT_EQ(gone.error(), Sprintf("failed to connect to %s:%d: %s (no SSH credentials are set for "
                                  "it either)",
                                  sshd_->host(), *closed, kReachRefused))
      << gone.body;
  auto reach = Call("GET", "/api/environments/reachable?ids=gone", "", "viewer");
  ASSERT_TRUE(reach.json.is_object()) << reach.body;
  // The environment list's reachability check and the action route must use the same words for one
  // cause, so both are compared with the same constant.
  EXPECT_EQ(reach.json.at("reachable").at("gone").at("error").as_string(), kReachRefused)
      << reach.body;

  // A host that takes connections is missing only the credentials.
  auto open = Run(Req("service.status", "open"), "viewer");
  EXPECT_EQ(open.status, 500) << open.body;
  // Only the start of the message is compared, which leaves the advice after the host name free to
  // change.
  EXPECT_TRUE(open.error().starts_with("no SSH credentials for " + sshd_->host())) << open.body;
}

}  // namespace
}  // namespace vl::modules::services
