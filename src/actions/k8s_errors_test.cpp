/*
 * Checks the failure kinds, the one-line messages, the exact command strings and the namespace
 * catalog without running kubectl. Error texts go straight into the classifier and the message
 * picker, and literal output goes into the parsers. The catalog tests use a fake runner that
 * answers by a word in the command and records each call, so they can assert both the result and
 * how many commands were run.
 */
#include "actions/k8s_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace vl::actions {
namespace {

using ::testing::ElementsAre;

// Sets no kubeconfig, context or namespace, so built commands start with a bare "kubectl". Tests
// overwrite Type to provoke the refusal of other environments.
Env K8s() {
  Env e;
  e.ID = "c1";
  e.Type = "k8s";
  return e;
}

TEST(K8sErrorKindTest, Table) {
  struct Case {
    std::string text, kind;
  };
  // The expected kinds are spelled out instead of using the constants, so changing a constant's
  // value fails here.
  const std::vector<Case> cases = {
      {"Error from server (Forbidden): pods is forbidden: User \"x\" cannot list", "forbidden"},
      {"deployments.apps is forbidden: User x", "forbidden"},
      {"error: You must be logged in to the server (Unauthorized)", "unauthorized"},
      {"kubectl stopped at an interactive Azure sign-in", "unauthorized"},
      {"Error from server (NotFound): deployments.apps \"x\" not found", "not-found"},
      {"error: Metrics API not available", "no-metrics"},
      {"the server could not find the requested resource (get pods.metrics.k8s.io)", "no-metrics"},
      {"error: the server doesn't have a resource type \"projects\"", "unsupported"},
      {"Unable to connect to the server: dial tcp 10.0.0.1:6443: i/o timeout", "unreachable"},
      {"dial tcp: connect: connection refused", "unreachable"},
      {"dial tcp: lookup x: no such host", "unreachable"},
      {"net/http: TLS handshake timeout", "unreachable"},
      {"timed out after 2m0s", "unreachable"},
      {"something else went wrong", "error"},
      // Case-sensitive: a lower-case "(forbidden)" is no match.
      {"(forbidden)", "error"},
      // The first matching row wins.
      {"(Forbidden) (Unauthorized)", "forbidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(K8sErrorKind(Error(c.text)), c.kind) << c.text;
  }
  EXPECT_EQ(K8sErrorKind(std::nullopt), "");
  EXPECT_EQ(K8sErrorMessage(std::nullopt), "");
  EXPECT_TRUE(IsK8sForbidden(Error("x is forbidden: y")));
  EXPECT_FALSE(IsK8sForbidden(std::nullopt));
}

TEST(K8sErrorMessageTest, Forms) {
  // This text holds " (" twice, before "Error from server" and before "Forbidden". The message
  // must start after the first and lose only the last parenthesis.
  Error ssh(
      "remote command failed: Process exited with status 1 (Error from server (Forbidden): "
      "deployments.apps is forbidden: User \"dev\" cannot list resource \"deployments\")");
  EXPECT_EQ(K8sErrorKind(ssh), "forbidden");
  EXPECT_EQ(K8sErrorMessage(ssh),
            "Error from server (Forbidden): deployments.apps is forbidden: User \"dev\" cannot "
            "list resource \"deployments\"");
  Error local("exit status 1: error: You must be logged in to the server (Unauthorized)");
  EXPECT_EQ(K8sErrorKind(local), "unauthorized");
  EXPECT_EQ(K8sErrorMessage(local), "error: You must be logged in to the server (Unauthorized)");
  // The third line wins over the two log lines before it because it starts with a known error
  // prefix; first-line fallback would have returned the warning.
  Error multi(
      "exit status 1:\nW0501 12:00:00 warning: something\nE0501 memcache.go:265] couldn't get\n"
      "Unable to connect to the server: dial tcp 10.1.1.1:443: i/o timeout\n");
  EXPECT_EQ(K8sErrorMessage(multi),
            "Unable to connect to the server: dial tcp 10.1.1.1:443: i/o timeout");
  // No line has a known prefix here, so the first non-blank one is returned, trimmed.
  EXPECT_EQ(K8sErrorMessage(Error("  \n first line \nsecond")), "first line");
  // Nothing is left once the prefix is gone, and the result is empty rather than the bare exit
  // status.
  EXPECT_EQ(K8sErrorMessage(Error("exit status 12:   ")), "");
  std::string line(301, 'x');
  // "error: " takes 7 of the 300 bytes, which leaves 293 of the 301 x characters before the
  // ellipsis.
  EXPECT_EQ(K8sErrorMessage(Error("error: " + line)), "error: " + std::string(293, 'x') + "\u2026");
  EXPECT_EQ(K8sErrorMessage(Error(std::string(300, 'y'))), std::string(300, 'y'));
  EXPECT_EQ(K8sErrorMessage(Error(std::string(301, 'y'))), std::string(300, 'y') + "\u2026");
}

TEST(ContextNamespaceTest, CommandAndParse) {
  Env e = K8s();
  e.Kubeconfig = "/k/c";
  e.Context = "prod";
  e.Namespace = "ignored";
  // Namespace is set to "ignored" above and must not show up in the command, while kubeconfig and
  // context must.
  auto cmd = K8sContextNamespaceCommand(e);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd,
            "kubectl --kubeconfig='/k/c' --context=prod config view --minify -o "
            "jsonpath='{.contexts[0].context.namespace}'");
  Env docker = K8s();
  docker.Type = "linux";
  EXPECT_EQ(K8sContextNamespaceCommand(docker).error().message(),
            "environment \"c1\" is \"linux\", not a kubernetes environment");
  EXPECT_EQ(ParseK8sContextNamespace("shop\n"), "shop");
  EXPECT_EQ(ParseK8sContextNamespace("warning: x\n  shop  \n\n"), "shop");
  // Only the last line counts: the valid "shop" above it is not used as a substitute.
  EXPECT_EQ(ParseK8sContextNamespace("shop\nNot A Namespace"), "");
  EXPECT_EQ(ParseK8sContextNamespace(""), "");
}

TEST(CatalogTest, ProjectsCommandAndNameList) {
  auto cmd = K8sProjectsCommand(K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd,
            "kubectl get projects.project.openshift.io -o "
            "go-template='{{range .items}}{{.metadata.name}}{{println}}{{end}}'");
  // The second "default" is a duplicate, "Upper" has a capital, "-x" and "x-" have a hyphen at an
  // edge, and "shop" is kept once its blanks and carriage return are trimmed.
  EXPECT_THAT(ParseK8sNameList("default\nkube-system\n\ndefault\nUpper\n -x\nx-\n  shop \r\n"),
              ElementsAre("default", "kube-system", "shop"));
}

// The callable from runner() captures this object by pointer, so the FakeRunner must outlive it.
// Answers are tried in the map's sorted key order and the first word found in the command wins.
struct FakeRunner {
  std::map<std::string, RunResult> answers;  // by a word the command contains
  std::vector<std::string> calls;
  std::mutex mu;
  Runner runner() {
    return [this](const std::string& cmd) {
      std::lock_guard lock(mu);
      calls.push_back(cmd);
      for (const auto& [word, r] : answers) {
        if (cmd.find(word) != std::string::npos) return r;
      }
      // An unplanned command fails with a text that classifies as "error", so it can't set off the
      // project fallback by accident.
      return RunResult{"", Error("no answer for " + cmd)};
    };
  }
};

TEST(CatalogTest, ReadsNamespacesThenProjects) {
  FakeRunner ok;
  ok.answers["get namespaces"] = {"default\nshop\n", std::nullopt};
  auto cat = ReadK8sNamespaceCatalog(ok.runner(), K8s());
  ASSERT_TRUE(cat);
  EXPECT_THAT(cat->Names, ElementsAre("default", "shop"));
  EXPECT_EQ(cat->Source, "namespaces");
  // A single call shows that the project listing is not tried after a success.
  EXPECT_EQ(ok.calls.size(), 1u);

  FakeRunner projects;
  projects.answers["get namespaces"] = {"", Error("Error from server (Forbidden): namespaces is "
                                                  "forbidden: User \"dev\" cannot list")};
  projects.answers["get projects"] = {"team-a\nteam-b\n", std::nullopt};
  cat = ReadK8sNamespaceCatalog(projects.runner(), K8s());
  ASSERT_TRUE(cat);
  EXPECT_THAT(cat->Names, ElementsAre("team-a", "team-b"));
  EXPECT_EQ(cat->Source, "projects");

  FakeRunner both;
  // Lacks "(Forbidden)", so the fallback here depends on the " is forbidden: " needle alone.
  both.answers["get namespaces"] = {"", Error("namespaces is forbidden: no")};
  both.answers["get projects"] = {"", Error("projects is forbidden: no either")};
  auto failed = ReadK8sNamespaceCatalog(both.runner(), K8s());
  ASSERT_FALSE(failed);
  // Both runs fail with different texts, which proves that the first error is the one returned.
  EXPECT_EQ(failed.error().message(), "namespaces is forbidden: no");
  EXPECT_EQ(K8sErrorKind(failed.error()), "forbidden");

  FakeRunner down;
  down.answers["get namespaces"] = {"", Error("Unable to connect to the server")};
  failed = ReadK8sNamespaceCatalog(down.runner(), K8s());
  ASSERT_FALSE(failed);
  EXPECT_EQ(down.calls.size(), 1u);  // no fallback for anything but forbidden

  Env docker = K8s();
  docker.Type = "docker";
  FakeRunner none;
  EXPECT_EQ(ReadK8sNamespaceCatalog(none.runner(), docker).error().message(),
            "environment \"c1\" is \"docker\", not a kubernetes environment");
  // The environment type is refused while the command is being built, before the runner is
  // touched.
  EXPECT_TRUE(none.calls.empty());
}

}  // namespace
}  // namespace vl::actions
