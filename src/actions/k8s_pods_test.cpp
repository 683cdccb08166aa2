/*
 * These tests cover the way from the pod listing command to the filled Inspection. Commands are
 * compared as text and once as the arguments a shell passes on; parsing runs on a JSON fixture
 * with pods in different states. The failure cases check that unreadable output gives an error,
 * while a valid empty list gives an empty result.
 */
#include "actions/k8s_pods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/test_fixtures.h"
#include "actions/test_shell.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// No namespace is set here, so the "-n shop" in the expected commands comes from the argument
// alone.
Env K8s() {
  Env e;
  e.ID = "c1";
  e.Type = "k8s";
  return e;
}

TEST(K8sPodsCommandTest, Lines) {
  auto cmd = K8sPodsCommand("shop", "app=shop,tier=web", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl -n shop get pods -l 'app=shop,tier=web' -o json");
  cmd = K8sPodsCommand("shop", "", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl -n shop get pods -o json");
  Env docker = K8s();
  docker.Type = "docker";
  // The namespace is empty too, but the environment type is reported because it is checked first.
  EXPECT_EQ(K8sPodsCommand("", "x", docker).error().message(),
            "environment \"c1\" is \"docker\", not a kubernetes environment");
  EXPECT_EQ(K8sPodsCommand(" ", "x", K8s()).error().message(), "no namespace given");
  // Set-based selectors are refused for their blanks and parentheses.
  EXPECT_EQ(K8sPodsCommand("shop", "app in (a,b)", K8s()).error().message(),
            "invalid label selector \"app in (a,b)\"");
  // A quote in the selector would end the quoted part of the shell command early.
  EXPECT_EQ(K8sPodsCommand("shop", "a='x'", K8s()).error().message(),
            "invalid label selector \"a='x'\"");
  EXPECT_EQ(K8sPodsCommand("Shop", "a=b", K8s()).error().message(), "invalid namespace \"Shop\"");
  // Every character here is allowed, so it is the leading "-" that gets it refused.
  EXPECT_EQ(K8sPodsCommand("shop", "--all-namespaces", K8s()).error().message(),
            "invalid label selector \"--all-namespaces\"");

  // Running the line through the shell shows that the quotes are gone and the selector arrives as
  // one argument.
  testing::FakeShell sh;
  cmd = K8sPodsCommand("shop", "app.kubernetes.io/name=shop,tier=web", K8s());
  ASSERT_TRUE(cmd);
  auto run = sh.Run(*cmd);
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_THAT(run.calls[0].args, ElementsAre("-n", "shop", "get", "pods", "-l",
                                             "app.kubernetes.io/name=shop,tier=web", "-o", "json"));
}

TEST(OwnedByDeploymentTest, Names) {
  EXPECT_TRUE(ownedByDeployment("web-7d4b9c", "web"));
  // The ReplicaSet of "web-api" shares the prefix "web-" but must not count as one of "web".
  EXPECT_FALSE(ownedByDeployment("web-api-5d9f7", "web"));
  EXPECT_TRUE(ownedByDeployment("web-api-5d9f7", "web-api"));
  // An empty hash after the dash is not enough for a match.
  EXPECT_FALSE(ownedByDeployment("web-", "web"));
  EXPECT_FALSE(ownedByDeployment("web", "web"));
  EXPECT_FALSE(ownedByDeployment("webx-1", "web"));
}

TEST(ParseK8sPodsTest, Fixture) {
  // The warning line in front checks that the parser finds the JSON behind other output.
  auto pods =
      ParseK8sPods("Warning: short name\n" + testing::Fixture("k8s_pods_shop.json"), "shop");
  ASSERT_TRUE(pods) << pods.error().message();
  // The rows come in name order and show the status rules: the pod's reason for "Evicted", the
  // phase for "Pending", a container's reason for "CrashLoopBackOff", and "Terminating" even
  // though its one container is ready.
  EXPECT_THAT(pods->Pods, ElementsAre(PodInfo{"shop-6c5d4e-ev", "Evicted", "0/0", 0,
                                              "2024-04-29T00:00:00Z", "node-3", ""},
                                      PodInfo{"shop-6c5d4e-pend", "Pending", "0/0", 0, "", "", ""},
                                      PodInfo{"shop-7d4b9c-a1", "Running", "2/2", 0,
                                              "2024-05-02T08:00:12Z", "node-1", "10.244.1.4"},
                                      PodInfo{"shop-7d4b9c-b2", "CrashLoopBackOff", "1/2", 5,
                                              "2024-05-01T10:00:05Z", "node-2", "10.244.2.7"},
                                      PodInfo{"shop-7d4b9c-c3", "Terminating", "1/1", 0,
                                              "2024-04-30T00:00:01Z", "node-1", ""}));
  // All five restarts come from the crashing pod, and the latest start is that of shop-7d4b9c-a1.
  EXPECT_EQ(pods->Restarts, 5);
  EXPECT_EQ(pods->Started, "2024-05-02T08:00:12Z");

  Inspection in;
  // This placeholder must be replaced, as the pods do have a start; the next test covers the case
  // in which the old value stays.
  in.Started = "keep";
  ApplyK8sPods(in, *pods);
  EXPECT_EQ(in.Pods.size(), 5u);
  EXPECT_EQ(in.Started, "2024-05-02T08:00:12Z");
  EXPECT_EQ(in.RestartCount, 5);
}

TEST(ParseK8sPodsTest, NoneAndFailures) {
  auto none = ParseK8sPods(R"({"items":[]})", "shop");
  ASSERT_TRUE(none);
  Inspection in;
  in.Started = "2024-01-01T00:00:00Z";
  ApplyK8sPods(in, *none);
  EXPECT_TRUE(in.Pods.empty());
  EXPECT_EQ(in.Started, "2024-01-01T00:00:00Z");
  // The count must be present with value 0, not left out, and the JSON check below makes sure that
  // it is written as well.
  ASSERT_TRUE(in.RestartCount.has_value());
  EXPECT_EQ(*in.RestartCount, 0);
  EXPECT_NE(json::Marshal(in).find(R"("restartCount":0)"), std::string::npos);

  auto nojson = ParseK8sPods("error: the server doesn't have a resource type", "shop");
  ASSERT_FALSE(nojson);
  EXPECT_EQ(nojson.error().message(), "could not read the pod list: no JSON in the output");
  // The first 700 characters leave the JSON unfinished. Only the start of the message is compared,
  // because the decoder's own detail follows it.
  auto cut = ParseK8sPods(testing::Fixture("k8s_pods_shop.json").substr(0, 700), "shop");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), StartsWith("could not read the pod list: "));
  // Valid JSON with a number where the name should be text is an error too, not an empty name.
  auto wrong = ParseK8sPods(R"({"items":[{"metadata":{"name":7}}]})", "shop");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("could not read the pod list: "));
}

}  // namespace
}  // namespace vl::actions
