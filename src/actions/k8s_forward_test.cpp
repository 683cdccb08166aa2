/*
 * These tests fix the exact kubectl text and error messages of the workload, autoscaler and
 * port-forward helpers, using a small Kubernetes environment from K8s(). Command builders are
 * checked as whole strings, and one forward command also goes through FakeShell to see how a shell
 * splits it into arguments. The parsers are fed short kubectl-like output with broken lines mixed
 * in, so the tests show which lines are dropped and which values are kept.
 */
#include "actions/k8s_forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/test_shell.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;

// An empty ns stands for an environment that names no namespace, which is why several expected
// commands below have no "-n".
Env K8s(std::string ns = "") {
  Env e;
  e.ID = "c1";
  e.Type = "k8s";
  e.Namespace = std::move(ns);
  return e;
}

TEST(K8sWorkloadRefTest, Resolves) {
  auto r = K8sWorkloadRef("web", K8s("shop,tools"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::make_pair(std::string("shop"), std::string("web")));
  // A "namespace/name" reference carries its own namespace, while a bare name takes the first one
  // in the environment's list: "web" with "shop,tools" gives shop.
  r = K8sWorkloadRef("tools/api", K8s("shop,tools"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::make_pair(std::string("tools"), std::string("api")));
  // Blanks around the name are trimmed, and without a configured namespace the first half of the
  // pair stays empty.
  r = K8sWorkloadRef(" web ", K8s());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::make_pair(std::string(""), std::string("web")));
  // The type is not looked at here; the names are.
  Env docker = K8s();
  docker.Type = "docker";
  EXPECT_TRUE(K8sWorkloadRef("web", docker));
  EXPECT_EQ(K8sWorkloadRef("Web", K8s()).error().message(),
            "invalid kubernetes workload name \"Web\"");
  EXPECT_EQ(K8sWorkloadRef("", K8s()).error().message(), "no valid services specified");
  EXPECT_EQ(K8sWorkloadRef("web", K8s("Bad")).error().message(), "invalid namespace \"Bad\"");
}

TEST(AutoscalersTest, CommandAndParse) {
  auto cmd = K8sAutoscalersCommand("shop", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd,
            "kubectl -n shop get hpa -o go-template='{{range .items}}{{.metadata.name}} "
            "{{.spec.scaleTargetRef.kind}} {{.spec.scaleTargetRef.name}} {{if "
            ".spec.minReplicas}}{{.spec.minReplicas}}{{else}}1{{end}} "
            "{{.spec.maxReplicas}}{{println}}{{end}}'");
  cmd = K8sAutoscalersCommand("", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->starts_with("kubectl get hpa -o go-template='"));
  Env docker = K8s();
  docker.Type = "docker";
  EXPECT_EQ(K8sAutoscalersCommand("shop", docker).error().message(),
            "environment \"c1\" is \"docker\", not a kubernetes environment");
  // "-A" is kubectl's short option for all namespaces, so accepting it as a name would change the
  // scope of the command.
  EXPECT_EQ(K8sAutoscalersCommand("-A", K8s()).error().message(), "invalid namespace \"-A\"");

  // The second line lacks a maximum and the third has "x" for a minimum, so both are dropped.
  // Uneven blanks, "\r", a leading "+" and a negative maximum are accepted: "+1" and "-3" become 1
  // and -3.
  auto list = ParseK8sAutoscalers(
      "web-hpa Deployment web 2 10\n"
      "web-hpa Deployment web 2\n"
      "web-hpa Deployment web x 10\n"
      "  api-hpa  deployment  api  +1  -3  \r\n"
      "\n"
      "rs-hpa ReplicaSet web 1 4\n");
  EXPECT_THAT(list, ElementsAre(K8sAutoscaler{"web-hpa", "Deployment", "web", 2, 10},
                                K8sAutoscaler{"api-hpa", "deployment", "api", 1, -3},
                                K8sAutoscaler{"rs-hpa", "ReplicaSet", "web", 1, 4}));
  EXPECT_TRUE(ParseK8sAutoscalers("").empty());
  auto hit = AutoscalerFor(list, "api");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Name, "api-hpa");
  // Two entries target "web"; the ReplicaSet one is passed over and the Deployment one is
  // returned.
  EXPECT_EQ(AutoscalerFor(list, "web")->Name, "web-hpa");
  // The target name is matched with its case, although the "api" hit above shows that the kind
  // "deployment" is accepted in lower case.
  EXPECT_FALSE(AutoscalerFor({{"h", "Deployment", "Web", 1, 2}}, "web"));
  EXPECT_FALSE(AutoscalerFor({{"h", "ReplicaSet", "web", 1, 2}}, "web"));
  EXPECT_EQ(json::Marshal(list[0]),
            R"({"name":"web-hpa","kind":"Deployment","target":"web","min":2,"max":10})");
}

TEST(PortForwardTest, Command) {
  // Local port 0 is written as nothing before the colon, which leaves the choice of a free port to
  // kubectl.
  auto cmd = K8sPortForwardCommand("web", 0, 8080, K8s("shop"));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl -n shop port-forward deploy/web --address 127.0.0.1 :8080");
  cmd = K8sPortForwardCommand("tools/api", 15000, 8080, K8s("shop"));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl -n tools port-forward deploy/api --address 127.0.0.1 15000:8080");
  // 1 and 65535 are the outer limits of the accepted ports; 65536 is refused on either side below.
  cmd = K8sPortForwardCommand("web", 1, 65535, K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl port-forward deploy/web --address 127.0.0.1 1:65535");

  // Both ports are out of range here, and the message shows that the pod's port is checked before
  // the local one.
  EXPECT_EQ(K8sPortForwardCommand("web", 70000, 0, K8s()).error().message(),
            "0 is not a port in the pod");
  EXPECT_EQ(K8sPortForwardCommand("web", 0, 65536, K8s()).error().message(),
            "65536 is not a port in the pod");
  EXPECT_EQ(K8sPortForwardCommand("web", 65536, 80, K8s()).error().message(),
            "65536 is not a local port");
  EXPECT_EQ(K8sPortForwardCommand("web", -1, 80, K8s()).error().message(),
            "-1 is not a local port");
  Env docker = K8s();
  docker.Type = "docker";
  // The environment type is checked before either port, so the two bad ports go unmentioned.
  EXPECT_EQ(K8sPortForwardCommand("web", -1, 0, docker).error().message(),
            "environment \"c1\" is \"docker\", not a kubernetes environment");
  // A name that looks like an option is refused, since kubectl could otherwise read it as a second
  // bind address.
  EXPECT_EQ(K8sPortForwardCommand("--address=0.0.0.0", 0, 80, K8s()).error().message(),
            "invalid kubernetes workload name \"--address=0.0.0.0\"");

  testing::FakeShell sh;
  cmd = K8sPortForwardCommand("tools/api", 0, 8080, K8s());
  ASSERT_TRUE(cmd);
  auto run = sh.Run(*cmd);
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_THAT(run.calls[0].args, ElementsAre("-n", "tools", "port-forward", "deploy/api",
                                             "--address", "127.0.0.1", ":8080"));
}

TEST(PortForwardTest, ChosenPort) {
  EXPECT_EQ(ParseForwardingPort("Forwarding from 127.0.0.1:41237 -> 8080"), 41237);
  EXPECT_EQ(ParseForwardingPort("Forwarding from [::1]:41237 -> 8080\nForwarding from "
                                "127.0.0.1:5000 -> 8080\n"),
            5000);
  EXPECT_FALSE(ParseForwardingPort("Forwarding from [::1]:41237 -> 8080"));
  EXPECT_FALSE(ParseForwardingPort("Forwarding from 127.0.0.1:0 -> 8080"));
  EXPECT_FALSE(ParseForwardingPort("Forwarding from 127.0.0.1:65536 -> 8080"));
  // A number too large for an integer gives no port instead of a wrapped one.
  EXPECT_FALSE(ParseForwardingPort("Forwarding from 127.0.0.1:99999999999999999999 -> 8080"));
  EXPECT_FALSE(ParseForwardingPort(""));
}

}  // namespace
}  // namespace vl::actions
