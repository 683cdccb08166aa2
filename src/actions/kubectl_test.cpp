/*
 * Checks the kubectl builders in two ways. Most tests compare the returned command or error text
 * word for word, with small helpers that fill in an environment and options. The KubectlShellTest
 * cases run the command through FakeShell and compare the arguments that kubectl received, which
 * shows that quoting and branching hold in a shell. The tests share no state: each makes its own
 * environment, options and shell.
 */
#include "actions/kubectl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/test_shell.h"
#include "base/format.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using testing::FakeShell;
using ::testing::HasSubstr;

// Only the three parts that shape the prefix are parameters, in the order namespace, kubeconfig,
// context. Shell stays at its default, for which the builders write the POSIX forms; the
// PowerShell checks set it on a copy.
Env K8s(std::string ns = "", std::string kubeconfig = "", std::string context = "") {
  Env e;
  e.ID = "cluster";
  e.Type = "k8s";
  e.Namespace = std::move(ns);
  e.Kubeconfig = std::move(kubeconfig);
  e.Context = std::move(context);
  return e;
}

// Everything but the services keeps its default, so a test sets only the option it is about.
CommandOptions Names(std::vector<std::string> names) {
  CommandOptions o;
  o.Services = std::move(names);
  return o;
}

// Folds a failure into the text behind "ERROR: ", so one EXPECT_EQ covers both outcomes and a
// wrong outcome shows its message.
std::string Build(std::string_view action, const Env& env, const CommandOptions& opts) {
  auto r = BuildKubectlCommand(action, env, opts);
  if (!r) return "ERROR: " + r.error().message();
  return *r;
}

TEST(NamespacesTest, ListText) {
  // The text is cut into seven pieces: shop twice, billing, three empty ones and one of two
  // spaces. Only the first shop and billing are left.
  auto ns = k8sNamespaces("shop, shop\nbilling\r\n,,  ");
  ASSERT_TRUE(ns);
  EXPECT_THAT(*ns, ElementsAre("shop", "billing"));
  EXPECT_TRUE(k8sNamespaces("")->empty());
  // Two entries are bad, but the message names only the first, because the call ends there.
  auto bad = k8sNamespaces("shop,Bad_ns,-x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid namespace \"Bad_ns\"");
  // Both sides of the length limit: 254 characters are refused, 253 pass.
  EXPECT_FALSE(k8sNamespaces(std::string(254, 'a')));
  EXPECT_TRUE(k8sNamespaces(std::string(253, 'a')));
  // Covers a hyphen at either end, an option in place of a name, a dot, a space and a capital
  // letter.
  for (const char* bad_ns : {"-x", "x-", "--all-namespaces", "a.b", "a b", "A"}) {
    EXPECT_FALSE(validateNamespace(bad_ns)) << bad_ns;
  }
  // Empty or blank means "no namespace" and is accepted, which the prefix relies on.
  EXPECT_TRUE(validateNamespace(""));
  EXPECT_TRUE(validateNamespace("  "));
}

TEST(PrefixTest, Parts) {
  // The backslashes are doubled only in the C++ literal; the path goes between the quotes
  // unchanged.
  auto p = kubectlPrefixForNamespace("shop", K8s("", "C:\\k\\prod.yaml", "prod"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "kubectl --kubeconfig='C:\\k\\prod.yaml' --context=prod -n shop");
  // Parts that are blank after trimming write no option at all, not an empty one.
  p = kubectlPrefixForNamespace(" ", K8s("", "  ", "  "));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "kubectl");
  // Colons, slashes, '@', '_' and dots are allowed in a context and appear without quotes.
  p = kubectlPrefixForNamespace("", K8s("", "", "arn:aws:eks:eu-west-1:1:cluster/prod@x_y.z"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "kubectl --context=arn:aws:eks:eu-west-1:1:cluster/prod@x_y.z");

  // The typographic quotes are here because PowerShell reads them as single quotes too, so they
  // would end the quoted path just like the plain one.
  for (const char* path : {"a'b", "a\u2019b", "a\u2018b", "a\u201Ab", "a\u201Bb", "a\nb", "a\rb"}) {
    auto r = kubectlPrefixForNamespace("", K8s("", path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "invalid kubeconfig path");
  }
  // "_x" fails although an underscore inside the context passed above: the first character has a
  // stricter rule.
  for (const char* ctx : {"-x", "--server=https://evil", "a b", "a;b", "_x"}) {
    auto r = kubectlPrefixForNamespace("", K8s("", "", ctx));
    ASSERT_FALSE(r) << ctx;
    EXPECT_EQ(r.error().message(), Sprintf("invalid kubeconfig context %q", ctx));
  }
  EXPECT_FALSE(kubectlPrefixForNamespace("", K8s("", "", std::string(254, 'c'))));
  auto bad_ns = kubectlPrefixForNamespace("-n", K8s());
  ASSERT_FALSE(bad_ns);
  EXPECT_EQ(bad_ns.error().message(), "invalid namespace \"-n\"");

  // The first entry of the list is the default namespace, but a bad later entry still fails the
  // call.
  p = kubectlPrefix(K8s("billing,shop"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "kubectl -n billing");
  EXPECT_FALSE(kubectlPrefix(K8s("billing,SHOP")));
}

TEST(WorkloadRefsTest, Rules) {
  // The spaces around shop/cart are trimmed, the bare names get the default namespace, and the
  // input order is kept.
  auto refs = validateWorkloadRefs({"web", " shop/cart ", "api"}, "billing");
  ASSERT_TRUE(refs);
  EXPECT_THAT(*refs, ElementsAre(workloadRef{"billing", "web"}, workloadRef{"shop", "cart"},
                                 workloadRef{"billing", "api"}));
  // The two wordings come from two checks, so matching the exact text also pins which check
  // refused the name.
  const std::string generic = "invalid kubernetes workload name %q";
  const std::string named =
      "invalid kubernetes workload name %q (lowercase letters, digits and '-' only)";
  struct Bad {
    std::string name;
    std::string format;
    std::string shown = "";  // the part the message names, when not the whole name
  };
  // "shop/-web" passes the check of the whole reference and fails on the part after the slash, so
  // its message quotes just "-web". The lengths 254 and 506 fit a reference but not a name; 507 is
  // already too long for a reference.
  const std::vector<Bad> bad = {
      {"Web", generic},
      {"we_b", generic},
      {"a/b/c", generic},
      {"/web", generic},
      {"web/", generic},
      {"-web", generic},
      {"--server=x", generic},
      {"shop/-web", named, "-web"},
      {"shop//web", generic},
      {std::string(254, 'a'), named},
      {std::string(506, 'a'), named},
      {std::string(507, 'a'), generic},
  };
  for (const auto& b : bad) {
    auto r = validateWorkloadRefs({b.name}, "");
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message(), Sprintf(b.format, b.shown.empty() ? b.name : b.shown)) << b.name;
  }
  // A bad part before the slash is reported as a namespace, not as a workload.
  auto ns = validateWorkloadRefs({"a-/web"}, "");
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().message(), "invalid namespace \"a-\"");
  // An empty list and a list of nothing but blanks are told apart by their messages.
  EXPECT_EQ(validateWorkloadRefs({}, "").error().message(), "no services specified");
  EXPECT_EQ(validateWorkloadRefs({"", " "}, "").error().message(), "no valid services specified");
  EXPECT_TRUE(validateWorkloadRefs({std::string(253, 'a')}, ""));
}

TEST(BuildKubectlCommandTest, Stats) {
  // The options are empty: stats must not ask for services.
  EXPECT_EQ(Build("service.stats", K8s(), {}), "kubectl top pod --no-headers");
  EXPECT_EQ(Build("service.stats", K8s("shop"), {}), "kubectl -n shop top pod --no-headers");
  // The repeated shop is dropped and two namespaces remain, which is what switches to
  // --all-namespaces and removes -n.
  EXPECT_EQ(Build("service.stats", K8s("shop,shop\nbilling"), {}),
            "kubectl top pod --no-headers --all-namespaces");
  EXPECT_EQ(Build("service.stats", K8s("a,b", "/k/c", "ctx"), {}),
            "kubectl --kubeconfig='/k/c' --context=ctx top pod --no-headers --all-namespaces");
}

TEST(BuildKubectlCommandTest, GroupedActions) {
  Env env = K8s("billing");
  // web and api share one command although shop/cart stands between them in the request.
  EXPECT_EQ(Build("service.restart", env, Names({"web", "shop/cart", "api"})),
            "kubectl -n billing rollout restart deploy/web deploy/api ; kubectl -n shop rollout "
            "restart deploy/cart");
  // Here the shop group comes first: the order follows the request, and the environment's default
  // namespace has no precedence.
  EXPECT_EQ(Build("service.remove", env, Names({"shop/cart", "web"})),
            "kubectl -n shop delete deploy/cart ; kubectl -n billing delete deploy/web");
  CommandOptions scale = Names({"web", "shop/cart", "api"});
  scale.Replicas = 3;
  EXPECT_EQ(Build("service.scale", env, scale),
            "kubectl -n billing scale deploy/web deploy/api --replicas=3 ; kubectl -n shop scale "
            "deploy/cart --replicas=3");
  // Without a namespace the commands carry no -n.
  EXPECT_EQ(Build("service.restart", K8s(), Names({"web", "shop/cart"})),
            "kubectl rollout restart deploy/web ; kubectl -n shop rollout restart deploy/cart");
}

TEST(BuildKubectlCommandTest, LogsAndInspect) {
  Env env = K8s("shop");
  // With Lines left at its default the command asks for 200 lines.
  EXPECT_EQ(Build("service.logs", env, Names({"web"})),
            "kubectl -n shop logs --tail=200 deploy/web");
  CommandOptions o = Names({"tools/api"});
  o.Lines = 50;
  o.Follow = true;
  EXPECT_EQ(Build("service.logs", env, o), "kubectl -n tools logs --follow --tail=50 deploy/api");
  // Lines is still 50, but WholeLog wins and no --tail is written; --follow is independent of
  // both.
  o.WholeLog = true;
  EXPECT_EQ(Build("service.logs", env, o), "kubectl -n tools logs --follow deploy/api");
  o.Follow = false;
  EXPECT_EQ(Build("service.logs", env, o), "kubectl -n tools logs deploy/api");
  EXPECT_EQ(Build("service.logs", env, Names({"a", "b"})),
            "ERROR: kubernetes logs address one workload at a time (got 2)");
  EXPECT_EQ(Build("service.inspect", env, Names({"web"})),
            "kubectl -n shop get deploy/web -o json");
  // The same name twice still counts as two workloads, since duplicates are not folded.
  EXPECT_EQ(Build("service.inspect", env, Names({"a", "a"})),
            "ERROR: inspect reads one workload at a time (got 2)");
}

TEST(BuildKubectlCommandTest, StopStartAndScaleToZero) {
  Env env = K8s("shop");
  // Written out in full so that a change of a single quote or separator shows up. The shell tests
  // below check what the same text does when it runs.
  const std::string stop_web =
      "n=$(kubectl -n shop get deploy/web -o go-template='{{.spec.replicas}}') && case \"$n\" in "
      "''|*[!0-9]*) echo \"cannot read the replica count of deploy/web, so it was not stopped\" "
      ">&2 ; false ;; 0) kubectl -n shop scale deploy/web --replicas=0 ;; *) kubectl -n shop "
      "annotate deploy/web velmora-previous-replicas=\"$n\" --overwrite >/dev/null && kubectl -n "
      "shop scale deploy/web --replicas=0 ;; esac";
  const std::string stop_cart =
      "n=$(kubectl -n tools get deploy/cart -o go-template='{{.spec.replicas}}') && case \"$n\" "
      "in ''|*[!0-9]*) echo \"cannot read the replica count of deploy/cart, so it was not "
      "stopped\" >&2 ; false ;; 0) kubectl -n tools scale deploy/cart --replicas=0 ;; *) kubectl "
      "-n tools annotate deploy/cart velmora-previous-replicas=\"$n\" --overwrite >/dev/null && "
      "kubectl -n tools scale deploy/cart --replicas=0 ;; esac";
  EXPECT_EQ(Build("service.stop", env, Names({"web"})), stop_web);
  EXPECT_EQ(Build("service.stop", env, Names({"web", "tools/cart"})), stop_web + " ; " + stop_cart);
  // Replicas 0 must give exactly the text of a stop; otherwise the old count would be lost on the
  // way to zero.
  CommandOptions zero = Names({"web", "tools/cart"});
  zero.Replicas = 0;
  EXPECT_EQ(Build("service.scale", env, zero), stop_web + " ; " + stop_cart);

  // The read ends in ';' and not '&&', so the scale runs even when no count was remembered.
  EXPECT_EQ(Build("service.start", env, Names({"web"})),
            "n=$(kubectl -n shop get deploy/web -o "
            "\"jsonpath={.metadata.annotations['velmora-previous-replicas']}\" 2>/dev/null) ; case "
            "\"$n\" in ''|*[!0-9]*|0) n=1 ;; esac ; kubectl -n shop scale deploy/web "
            "--replicas=\"$n\"");

  // Changing the shell alone has to switch the syntax; the kubectl calls keep the same names and
  // namespace.
  Env ps = env;
  ps.Shell = "powershell";
  EXPECT_EQ(Build("service.stop", ps, Names({"web"})),
            "$n=(kubectl -n shop get deploy/web -o go-template='{{.spec.replicas}}'); if "
            "($LASTEXITCODE -eq 0) { if (\"$n\" -notmatch '^[0-9]+$') { Write-Error 'cannot read "
            "the replica count of deploy/web, so it was not stopped' } elseif (\"$n\" -match "
            "'^0+$') { kubectl -n shop scale deploy/web --replicas=0 } else { kubectl -n shop "
            "annotate deploy/web velmora-previous-replicas=$n --overwrite | Out-Null; if "
            "($LASTEXITCODE -eq 0) { kubectl -n shop scale deploy/web --replicas=0 } } }");
  // One regular expression does the work of the POSIX case: it accepts a number without a leading
  // zero, and everything else becomes 1.
  EXPECT_EQ(Build("service.start", ps, Names({"web"})),
            "$n=(kubectl -n shop get deploy/web -o "
            "\"jsonpath={.metadata.annotations['velmora-previous-replicas']}\"); if ($n -notmatch "
            "'^[1-9][0-9]*$') { $n=1 }; kubectl -n shop scale deploy/web --replicas=$n");
}

TEST(BuildKubectlCommandTest, ScaleRange) {
  Env env = K8s();
  // The nearest values outside the range; 0 and 100 themselves are accepted.
  for (int bad : {101, -1}) {
    CommandOptions o = Names({"web"});
    o.Replicas = bad;
    EXPECT_EQ(Build("service.scale", env, o),
              Sprintf("ERROR: replicas must be between 0 and 100 (got %d)", bad));
  }
  CommandOptions o = Names({"web"});
  o.Replicas = 100;
  EXPECT_EQ(Build("service.scale", env, o), "kubectl scale deploy/web --replicas=100");
}

TEST(BuildKubectlCommandTest, SetEnv) {
  Env env = K8s("shop");
  CommandOptions o = Names({"web"});
  // B is set before A, yet the command lists A first, followed by the removal. The quote in "it's"
  // closes the word, adds an escaped quote and opens it again.
  o.Env.Set = {{"B", "2"}, {"A", "it's"}};
  o.Env.Unset = {"C"};
  EXPECT_EQ(Build("service.setenv", env, o),
            "kubectl -n shop set env deploy/web 'A=it'\\''s' 'B=2' 'C-'");
  o.Container = "app";
  EXPECT_EQ(Build("service.setenv", env, o),
            "kubectl -n shop set env deploy/web --containers=app 'A=it'\\''s' 'B=2' 'C-'");
  Env ps = env;
  // PowerShell doubles the quote inside the word instead of escaping it.
  ps.Shell = "powershell";
  EXPECT_EQ(Build("service.setenv", ps, o),
            "kubectl -n shop set env deploy/web --containers=app 'A=it''s' 'B=2' 'C-'");
  // Removals are sorted by name as well, whatever order they were given in.
  CommandOptions unset_sorted = Names({"web"});
  unset_sorted.Env.Unset = {"Z", "A"};
  EXPECT_EQ(Build("service.setenv", env, unset_sorted),
            "kubectl -n shop set env deploy/web 'A-' 'Z-'");

  o.Container = "App";
  EXPECT_EQ(Build("service.setenv", env, o), "ERROR: invalid container name \"App\"");
  // Workload names are trimmed, but a container name is not, so the space is an error.
  o.Container = " app";
  EXPECT_EQ(Build("service.setenv", env, o), "ERROR: invalid container name \" app\"");
  o.Container = "-app";
  EXPECT_EQ(Build("service.setenv", env, o), "ERROR: invalid container name \"-app\"");
  o.Container = std::string(64, 'a');
  EXPECT_THAT(Build("service.setenv", env, o), HasSubstr("invalid container name"));
  o.Container = "";
  // The variables in this copy are still valid; the number of workloads is what gets it refused.
  CommandOptions two = o;
  two.Services = {"a", "b"};
  EXPECT_EQ(Build("service.setenv", env, two),
            "ERROR: environment changes address one workload at a time (got 2)");
  CommandOptions empty = Names({"web"});
  EXPECT_EQ(Build("service.setenv", env, empty), "ERROR: no environment changes were requested");
  // Quoting cannot help with this name: once the shell has removed the quotes, kubectl would still
  // read the word as an option. The name itself has to be refused.
  CommandOptions dash = Names({"web"});
  dash.Env.Set = {{"--server", "https://evil"}};
  EXPECT_EQ(Build("service.setenv", env, dash),
            "ERROR: invalid environment variable name \"--server\"");
}

TEST(BuildKubectlCommandTest, Refusals) {
  EXPECT_EQ(Build("system.metrics", K8s(), {}),
            "ERROR: host metrics are not available for kubernetes environment \"cluster\"");
  // No services are given either, so this also fixes the order: the action is judged before the
  // workload list.
  EXPECT_EQ(Build("service.status", K8s(), {}), "ERROR: unknown action \"service.status\"");
  EXPECT_EQ(Build("nope", K8s(), {}), "ERROR: unknown action \"nope\"");
  // The kubeconfig path fails every action before the action is looked at.
  Env bad = K8s("", "/k/it's");
  for (const char* a : {"service.stats", "system.metrics", "nope", "service.restart"}) {
    EXPECT_EQ(Build(a, bad, Names({"web"})), "ERROR: invalid kubeconfig path") << a;
  }
  // A bad entry that is not the default namespace still stops the action.
  EXPECT_EQ(Build("service.stats", K8s("ok,Bad"), {}), "ERROR: invalid namespace \"Bad\"");
  // One bad name refuses the whole request; no command is built for web alone.
  EXPECT_EQ(Build("service.restart", K8s(), Names({"web", "Bad"})),
            "ERROR: invalid kubernetes workload name \"Bad\"");
  EXPECT_EQ(Build("service.restart", K8s(), {}), "ERROR: no services specified");
}

TEST(K8sCommandsTest, ExecTestNamespaces) {
  auto exec = K8sExecCommand("web", K8s("shop"));
  ASSERT_TRUE(exec);
  EXPECT_EQ(*exec, "kubectl -n shop exec -it deploy/web -- /bin/sh");
  // A namespace in the reference wins over the one of the environment.
  exec = K8sExecCommand("tools/api", K8s("shop"));
  ASSERT_TRUE(exec);
  EXPECT_EQ(*exec, "kubectl -n tools exec -it deploy/api -- /bin/sh");
  // Text that looks like an option is refused as a workload name.
  EXPECT_FALSE(K8sExecCommand("-it", K8s()));

  // Both halves carry the full prefix, so the version and the deployments come from the same
  // context.
  auto test = K8sTestCommand(K8s("shop", "", "prod"));
  ASSERT_TRUE(test);
  EXPECT_EQ(*test,
            "kubectl --context=prod -n shop version -o yaml && kubectl --context=prod -n shop get "
            "deploy -o name");

  // The environment has a namespace, but the expected command has no -n.
  auto ns = K8sNamespacesCommand(K8s("shop"));
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns,
            "kubectl get namespaces -o "
            "go-template='{{range .items}}{{.metadata.name}}{{println}}{{end}}'");
  Env docker;
  docker.ID = "d";
  docker.Type = "docker";
  auto refused = K8sNamespacesCommand(docker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "environment \"d\" is \"docker\", not a kubernetes environment");
}

// ---- Through a real shell ---------------------------------------------------------------------

std::vector<std::vector<std::string>> KubectlCalls(const testing::ShellRun& run) {
  // Leaves out the calls to other programs. The arguments start after the program name, so with a
  // "-n shop" prefix index 2 is the kubectl verb and index 3 the deployment.
  std::vector<std::vector<std::string>> out;
  for (const auto& c : run.calls) {
    if (c.program == "kubectl") out.push_back(c.args);
  }
  return out;
}

TEST(KubectlShellTest, PrefixAndSetEnvWords) {
  FakeShell sh;
  // The path has a space and a '$': both must reach kubectl as they are, as part of one argument.
  Env env = K8s("shop", "/home/u/my configs/$prod.yaml", "arn:aws:eks:x:1:cluster/p");
  CommandOptions o = Names({"web"});
  // Each value holds characters the shell would act on if the quoting failed: quotes, a variable,
  // a command substitution and a backslash. The empty value must still give ".dot=", with the
  // equals sign.
  o.Env.Set = {{"A", "it's a \"test\" $HOME `id`"}, {"B", "x\\y"}, {".dot", ""}};
  o.Env.Unset = {"C_-"};
  auto cmd = BuildKubectlCommand("service.setenv", env, o);
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto run = sh.Run(*cmd);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto calls = KubectlCalls(run);
  ASSERT_EQ(calls.size(), 1u);
  // The words arrive without their outer quotes. ".dot" comes first because '.' sorts before the
  // letters, and the removal of "C_-" ends in two hyphens, one from the name and one from the
  // removal syntax.
  EXPECT_THAT(calls[0],
              ElementsAre("--kubeconfig=/home/u/my configs/$prod.yaml",
                          "--context=arn:aws:eks:x:1:cluster/p", "-n", "shop", "set", "env",
                          "deploy/web", ".dot=", "A=it's a \"test\" $HOME `id`", "B=x\\y", "C_--"));
}

TEST(KubectlShellTest, StopRemembersTheCount) {
  FakeShell sh;
  auto cmd = BuildKubectlCommand("service.stop", K8s("shop"), Names({"web"}));
  ASSERT_TRUE(cmd);
  auto run = sh.Run(*cmd, {{"FAKE_REPLICAS", "3"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto calls = KubectlCalls(run);
  // The order matters as much as the number: read, remember, then scale. A scale before the
  // annotate could lose the count if the annotate failed.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0], ElementsAre("-n", "shop", "get", "deploy/web", "-o",
                                    "go-template={{.spec.replicas}}"));
  EXPECT_THAT(calls[1], ElementsAre("-n", "shop", "annotate", "deploy/web",
                                    "velmora-previous-replicas=3", "--overwrite"));
  EXPECT_THAT(calls[2], ElementsAre("-n", "shop", "scale", "deploy/web", "--replicas=0"));
}

TEST(KubectlShellTest, StoppingAStoppedDeploymentKeepsTheRememberedCount) {
  FakeShell sh;
  auto cmd = BuildKubectlCommand("service.stop", K8s("shop"), Names({"web"}));
  ASSERT_TRUE(cmd);
  // A count of 0 takes the branch that scales without annotating, and it still counts as success.
  auto run = sh.Run(*cmd, {{"FAKE_REPLICAS", "0"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto calls = KubectlCalls(run);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][2], "get");
  // No annotate: the count remembered at the first stop stays.
  EXPECT_THAT(calls[1], ElementsAre("-n", "shop", "scale", "deploy/web", "--replicas=0"));
}

TEST(KubectlShellTest, UnreadableCountStopsNothing) {
  FakeShell sh;
  // Two workloads show that a failure with the first does not keep the second from being tried.
  auto cmd = BuildKubectlCommand("service.stop", K8s("shop"), Names({"web", "api"}));
  ASSERT_TRUE(cmd);
  // The read fails: nothing is annotated or scaled, for either workload.
  auto run = sh.Run(*cmd, {{"FAKE_REPLICAS", ""}, {"FAKE_GET_RC", "1"}});
  EXPECT_NE(run.exit_code, 0);
  auto calls = KubectlCalls(run);
  // Each workload gets its read and nothing after it.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][2], "get");
  EXPECT_EQ(calls[1][2], "get");
  // The read answers with something that is not a count.
  for (const char* odd : {"", "<no value>", "3x"}) {
    // The read itself succeeds now, so the refusal comes from the digit check. "<no value>" is
    // what a Go template prints for a missing field, and "3x" shows that a leading digit is not
    // enough.
    run = sh.Run(*cmd, {{"FAKE_REPLICAS", odd}});
    EXPECT_NE(run.exit_code, 0) << odd;
    calls = KubectlCalls(run);
    ASSERT_EQ(calls.size(), 2u) << odd;
    // The second call is already the read for api, so nothing was changed for web in between.
    EXPECT_EQ(calls[1][3], "deploy/api");
    EXPECT_THAT(run.err, HasSubstr("cannot read the replica count of deploy/web")) << odd;
  }
}

TEST(KubectlShellTest, StartPutsBackTheCount) {
  FakeShell sh;
  auto cmd = BuildKubectlCommand("service.start", K8s("shop"), Names({"web"}));
  ASSERT_TRUE(cmd);
  struct Case {
    std::string annotation;
    std::string rc;
    std::string want;
  };
  // An empty, zero or non-numeric annotation falls back to 1. The pair "7" with status 1 still
  // gives 7, because the command looks at the printed text and not at the status of the read.
  for (const Case& c : std::vector<Case>{{"4", "0", "--replicas=4"},
                                         {"", "0", "--replicas=1"},
                                         {"0", "0", "--replicas=1"},
                                         {"x1", "0", "--replicas=1"},
                                         {"7", "1", "--replicas=7"},
                                         {"", "1", "--replicas=1"}}) {
    auto run = sh.Run(*cmd, {{"FAKE_ANNOTATION", c.annotation}, {"FAKE_ANN_RC", c.rc}});
    auto calls = KubectlCalls(run);
    ASSERT_EQ(calls.size(), 2u);
    // The double quotes around the jsonpath are gone, while the single quotes inside it have to
    // reach kubectl.
    EXPECT_THAT(calls[0],
                ElementsAre("-n", "shop", "get", "deploy/web", "-o",
                            "jsonpath={.metadata.annotations['velmora-previous-replicas']}"));
    EXPECT_THAT(calls[1], ElementsAre("-n", "shop", "scale", "deploy/web", c.want)) << c.annotation;
  }
}

TEST(KubectlShellTest, GroupedAndStatsWords) {
  FakeShell sh;
  // One command line with two namespaces has to reach kubectl as two separate calls, each with its
  // own -n.
  auto cmd = BuildKubectlCommand("service.remove", K8s("billing"), Names({"web", "shop/cart"}));
  ASSERT_TRUE(cmd);
  auto calls = KubectlCalls(sh.Run(*cmd));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], ElementsAre("-n", "billing", "delete", "deploy/web"));
  EXPECT_THAT(calls[1], ElementsAre("-n", "shop", "delete", "deploy/cart"));
}

}  // namespace
}  // namespace vl::actions
