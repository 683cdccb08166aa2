/*
 * Checks the planning, row parsing, command building and reading of Kubernetes views against a
 * fake cluster, so no kubectl is run. FakeCluster hands out a runner that records each command,
 * picks an answer by the text it contains and tracks how many calls overlap. Most reading tests
 * plan or fill in a K8sView, run a reading through that runner, then check both the result and the
 * recorded commands. The choice between one wide command and many per-namespace ones is therefore
 * tested by counting commands. Some cases sit right on the limits of 6, 200 and 5000 namespaces.
 */
#include "actions/k8s_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "actions/test_fixtures.h"
#include "base/format.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The argument is the environment's own namespace list. The tests pass it split by commas or by
// newlines, and an empty string leaves the environment unscoped. The ID "c1" turns up in the
// expected error messages.
Env K8s(std::string ns = "") {
  Env e;
  e.ID = "c1";
  e.Type = "k8s";
  e.Namespace = std::move(ns);
  return e;
}

// Keeps the order of the entries, so an ElementsAre on the result checks order as well as content.
std::vector<std::string> Names(const K8sRead& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Namespaces) out.push_back(e.Name);
  return out;
}

// The refusal for cluster-wide commands. It lacks the "exit status 1: " prefix that the
// per-namespace refusal in Answer has, so both forms get classified as "forbidden".
const Error kForbidden(
    "Error from server (Forbidden): deployments.apps is forbidden: User "
    "\"dev\" cannot list resource \"deployments\" at the cluster scope");

// A runner that answers kubectl commands of a fake cluster and records them.
struct FakeCluster {
  std::vector<std::string> namespaces;  // what the namespace listing returns
  bool list_forbidden = false;
  // Refuses commands with --all-namespaces while per-namespace ones still work, which is what
  // sends a reading to its fallback.
  bool wide_forbidden = false;
  std::set<std::string> forbidden_ns;
  // A namespace missing here gets one default Deployment row from Answer. Fill the table before
  // the reading starts, because Answer reads it from several threads without the lock.
  std::map<std::string, std::string> per_ns_output;  // namespace -> status output
  std::string wide_output;
  std::chrono::milliseconds delay{0};

  // Guards calls, which concurrent runner calls append to. The two counters below are atomic and
  // need no lock.
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

  // The returned function holds a pointer to this object, so the FakeCluster must outlive every
  // reading that uses it.
  Runner runner() {
    return [this](const std::string& cmd) -> RunResult {
      {
        // The command is recorded before it is answered, so refused commands count too. The lock
        // ends with this block; holding it during the delay would make the calls run one after
        // another and hide any overlap.
        std::lock_guard lock(mu);
        calls.push_back(cmd);
      }
      int now = ++in_flight;
      int seen = max_in_flight.load();
      // Raises the maximum without a lock. When another thread changed it first, the exchange
      // reloads seen and the loop tries again, ending once the stored value is at least now.
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
      }
      // The pause falls between the increment and the decrement of in_flight, so calls started
      // together are really counted as overlapping.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      RunResult r = Answer(cmd);
      --in_flight;
      return r;
    };
  }

  // Matches on pieces of the command text, from the listing commands to the per-namespace ones. A
  // command that fits no branch returns an error, so an unexpected command shows up as a failed
  // entry instead of passing as empty output.
  RunResult Answer(const std::string& cmd) {
    if (cmd.find(" get namespaces ") != std::string::npos) {
      if (list_forbidden) return {"", Error("namespaces is forbidden: User \"dev\" cannot list")};
      std::string out;
      for (const auto& n : namespaces) out += n + "\n";
      return {out, std::nullopt};
    }
    // The second way to list namespaces, OpenShift projects, does not exist in this cluster. With
    // list_forbidden set, a reading therefore has no source for the namespace list.
    if (cmd.find("projects.project.openshift.io") != std::string::npos) {
      return {"", Error("error: the server doesn't have a resource type \"projects\"")};
    }
    if (cmd.find("--all-namespaces") != std::string::npos) {
      if (wide_forbidden) return {"", kForbidden};
      return {wide_output, std::nullopt};
    }
    // Needs a space on both sides, as in "kubectl -n shop get deploy". Usage commands have the
    // same "-n shop" part, so they match as well.
    static const re2::RE2 ns_re(" -n ([a-z0-9-]+) ");
    std::string ns;
    if (re2::RE2::PartialMatch(cmd, ns_re, &ns)) {
      if (forbidden_ns.contains(ns)) {
        return {"", Error("exit status 1: Error from server (Forbidden): deployments.apps is "
                          "forbidden: User \"dev\" cannot list resource \"deployments\" in "
                          "the namespace \"" +
                          ns + "\"")};
      }
      if (auto it = per_ns_output.find(ns); it != per_ns_output.end())
        return {it->second, std::nullopt};
      // One Deployment with 1 of 1 replicas ready on port 80. The space after the port is part of
      // the row, since the template prints one after each port.
      return {ns + "/app@@1/1@@80 \n", std::nullopt};
    }
    return {"", Error("unexpected command " + cmd)};
  }

  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.find(needle) != std::string::npos;
    }));
  }
};

// The numbers are not padded, so ns-10 sorts before ns-2 as text. A result that was sorted by name
// would differ from this order.
std::vector<std::string> Many(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(Sprintf("ns-%d", i));
  return out;
}

// ---- Planning ---------------------------------------------------------------------------------

TEST(PlanK8sViewTest, Cases) {
  // In a scoped environment "*" means the environment's own list, so All stays false. With two
  // namespaces there is no home, and every row will carry its prefix.
  auto v = PlanK8sView({"*"}, "", K8s("a,b"));
  ASSERT_TRUE(v);
  EXPECT_THAT(v->Namespaces, ElementsAre("a", "b"));
  EXPECT_FALSE(v->All);
  EXPECT_EQ(v->Home, "");
  EXPECT_TRUE(v->Scoped);

  v = PlanK8sView({"*"}, "", K8s());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->All);
  EXPECT_THAT(v->Namespaces, IsEmpty());
  EXPECT_EQ(v->Home, "default");

  // A "*" among the names wins over the rest; even the invalid name beside it is not refused.
  v = PlanK8sView({"a", "*", "Not Valid"}, "", K8s());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->All);

  // Blank names are dropped and duplicates merged. The context namespace becomes Home without
  // being added to the namespaces to read.
  v = PlanK8sView({" ", "a", "a"}, "ctx", K8s());
  ASSERT_TRUE(v);
  EXPECT_THAT(v->Namespaces, ElementsAre("a"));
  EXPECT_EQ(v->Home, "ctx");

  // With nothing requested the view covers the home namespace, which is "default" when neither the
  // environment nor the context gives one.
  v = PlanK8sView({}, "", K8s());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Home, "default");
  EXPECT_THAT(v->Namespaces, ElementsAre("default"));

  v = PlanK8sView({}, "", K8s("shop"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Home, "shop");
  EXPECT_THAT(v->Namespaces, ElementsAre("shop"));

  // The environment's list takes precedence over the context namespace.
  v = PlanK8sView({}, "ignored", K8s("shop,billing"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Home, "");
  EXPECT_THAT(v->Namespaces, ElementsAre("shop", "billing"));
  EXPECT_EQ(v->Catalog, 0);
}

TEST(PlanK8sViewTest, Refusals) {
  Env docker = K8s();
  docker.Type = "docker";
  EXPECT_EQ(PlanK8sView({}, "", docker).error().message(),
            "environment \"c1\" is \"docker\", not a kubernetes environment");
  EXPECT_EQ(PlanK8sView({}, "Bad_NS", K8s()).error().message(),
            "the kubeconfig context selects an invalid namespace \"Bad_NS\"");
  // "-A" is kubectl's short flag for all namespaces, so a name like this must not reach the
  // command line.
  EXPECT_EQ(PlanK8sView({"-A"}, "", K8s()).error().message(), "invalid namespace \"-A\"");
  // The environment's own list is validated too, even though the requested "a" is fine.
  EXPECT_EQ(PlanK8sView({"a"}, "", K8s("a,X")).error().message(), "invalid namespace \"X\"");
  EXPECT_EQ(PlanK8sView({"a", "c"}, "", K8s("a,b")).error().message(),
            "environment \"c1\" does not watch namespace \"c\"");
  // 5000 is the last accepted size; one more is refused with the count in the message.
  EXPECT_TRUE(PlanK8sView(Many(5000), "", K8s()));
  EXPECT_EQ(PlanK8sView(Many(5001), "", K8s()).error().message(),
            "a reading covers at most 5000 namespaces (got 5001)");
}

// ---- Rows -------------------------------------------------------------------------------------

TEST(ViewRowsTest, StatusRows) {
  // With "*" the namespace comes from each output line. Rows of the home namespace lose their
  // prefix, so "shop/web" becomes "web", but the counts are still keyed by "shop".
  K8sView home;
  home.Home = "shop";
  ViewRows r = home.StatusRows(Fixture("k8s_status_all.txt"), "*", nullptr);
  EXPECT_THAT(r.rows, ElementsAre("web@@2/3@@8080 9090 ", "cart@@1/1@@", "billing/api@@0/2@@8443 ",
                                  "kube-system/coredns@@2/2@@53 53 9153 "));
  EXPECT_EQ(r.counts["shop"], 2);
  EXPECT_EQ(r.counts["billing"], 1);
  K8sView none;
  // The keep set drops the other namespaces' rows, and without a home the remaining ones keep
  // their prefix.
  const std::set<std::string> keep = {"shop"};
  r = none.StatusRows(Fixture("k8s_status_all.txt"), "*", &keep);
  EXPECT_THAT(r.rows, ElementsAre("shop/web@@2/3@@8080 9090 ", "shop/cart@@1/1@@"));
  EXPECT_EQ(none.RowID("a", "b"), "a/b");
  EXPECT_EQ(home.RowID("shop", "b"), "b");
}

TEST(ViewRowsTest, StatsRows) {
  K8sView home;
  home.Home = "shop";
  ViewRows r = home.StatsRows(Fixture("k8s_top_all.txt"), "*", nullptr);
  EXPECT_THAT(r.rows,
              ElementsAre("web-7d4b9c-x2x 5m 120Mi", "cart-5f6d-abc 1m 64Mi",
                          "billing api-6c8d-zz 12m 300Mi", "kube-system coredns-1 3m 20Mi"));
  EXPECT_EQ(r.counts["shop"], 2);
  // Per-namespace output has no namespace column, so the name comes from the argument. The line
  // without a memory value and the one with the malformed "x1" are both dropped.
  r = home.StatsRows("web-1 5m 120Mi\nweb-2 1m\nweb-3 1m x1\n", "shop", nullptr);
  EXPECT_THAT(r.rows, ElementsAre("web-1 5m 120Mi"));
  K8sView other;
  r = other.StatsRows("web-1 5m 120Mi\n", "shop", nullptr);
  EXPECT_THAT(r.rows, ElementsAre("shop web-1 5m 120Mi"));
  // Cluster-wide output needs the namespace column.
  r = other.StatsRows("web-1 5m 120Mi\n", "*", nullptr);
  EXPECT_THAT(r.rows, IsEmpty());
}

TEST(ViewCommandsTest, Lines) {
  auto cmd = K8sStatusCommand("shop", K8s());
  ASSERT_TRUE(cmd);
  // The template prints the namespace even with -n, so per-namespace and cluster-wide output parse
  // alike. Kubernetes omits readyReplicas when it is zero, hence the else branch that prints 0.
  EXPECT_EQ(*cmd,
            "kubectl -n shop get deploy -o go-template='{{range "
            ".items}}{{.metadata.namespace}}/{{.metadata.name}}@@{{if "
            ".status.readyReplicas}}{{.status.readyReplicas}}{{else}}0{{end}}/"
            "{{.spec.replicas}}@@{{range .spec.template.spec.containers}}{{range "
            ".ports}}{{.containerPort}} {{end}}{{end}}{{println}}{{end}}'");
  // "*" overrides the environment's own "shop": the command has no -n.
  cmd = K8sStatusCommand("*", K8s("shop"));
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->starts_with("kubectl get deploy --all-namespaces -o go-template='"));
  cmd = K8sStatsCommand("*", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl top pod --no-headers --all-namespaces");
  cmd = K8sStatsCommand("shop", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl -n shop top pod --no-headers");
  EXPECT_EQ(K8sStatsCommand(" ", K8s()).error().message(), "no namespace given");
  EXPECT_EQ(K8sStatsCommand("-A", K8s()).error().message(), "invalid namespace \"-A\"");
  Env docker = K8s();
  docker.Type = "docker";
  EXPECT_EQ(K8sStatusCommand("shop", docker).error().message(),
            "environment \"c1\" is \"docker\", not a kubernetes environment");
}

// The cases pin the limits. Up to 6 namespaces a wide read does not pay, and at 201 it does even
// in a huge cluster. Between them the view must cover at least half of a known catalog: 25 of 50
// pays, 25 of 51 does not. With an unknown catalog it takes 25 names.
TEST(ViewCommandsTest, WideReadPays) {
  EXPECT_FALSE(wideReadPays(6, 0));
  EXPECT_FALSE(wideReadPays(6, 6));
  EXPECT_FALSE(wideReadPays(7, 0));
  EXPECT_FALSE(wideReadPays(24, 0));
  EXPECT_TRUE(wideReadPays(25, 0));
  EXPECT_TRUE(wideReadPays(25, 50));
  EXPECT_FALSE(wideReadPays(25, 51));
  EXPECT_TRUE(wideReadPays(201, 100000));
  EXPECT_TRUE(wideReadPays(7, 14));
}

// ---- Readings ---------------------------------------------------------------------------------

TEST(ReadK8sStatusTest, FewNamespacesOneByOne) {
  // Six namespaces fit the six slots, so neither a wide read nor a listing is expected. The time
  // checks ask for 15 ms against a 20 ms delay, which leaves room for rounding.
  FakeCluster c;
  c.delay = std::chrono::milliseconds(20);
  K8sView view = *PlanK8sView({}, "", K8s("a,b,c,d,e,f"));
  auto r = ReadK8sStatus(view, c.runner(), K8s("a,b,c,d,e,f"));
  EXPECT_FALSE(r.Wide);
  EXPECT_THAT(r.Rows, ElementsAre("a/app@@1/1@@80 ", "b/app@@1/1@@80 ", "c/app@@1/1@@80 ",
                                  "d/app@@1/1@@80 ", "e/app@@1/1@@80 ", "f/app@@1/1@@80 "));
  EXPECT_EQ(c.Count("--all-namespaces"), 0);
  EXPECT_EQ(c.Count("get namespaces"), 0);
  for (const auto& e : r.Namespaces) {
    EXPECT_EQ(e.Count, 1);
    EXPECT_GE(e.TookMs, 15);
  }
  EXPECT_GE(r.TookMs, 15);
}

TEST(ReadK8sStatusTest, AtMostSixAtOnceAndPartsInFinishingOrder) {
  FakeCluster c;
  c.delay = std::chrono::milliseconds(30);
  std::vector<std::string> ns = Many(20);
  std::string list;
  // Leaves a comma at the end of the list; the empty last piece must not count, as Of is expected
  // to be 20.
  for (const auto& n : ns) list += n + ",";
  Env env = K8s(list);
  K8sView view = *PlanK8sView({}, "", env);
  view.Catalog = 1000;  // known and large: no wide read
  std::vector<int> indices;
  std::mutex mu;
  std::atomic<int> concurrent_parts{0};
  bool overlapped = false;
  auto r = ReadK8sStatusStream(view, c.runner(), env, [&](const K8sReadPart& p) {
    // Counts before taking the lock, so a second callback that is still waiting for mu would
    // already be noticed as an overlap.
    if (++concurrent_parts > 1) overlapped = true;
    std::lock_guard lock(mu);
    indices.push_back(p.Index);
    EXPECT_EQ(p.Of, 20);
    ASSERT_EQ(p.Namespaces.size(), 1u);
    ASSERT_TRUE(p.Rows.has_value());
    EXPECT_EQ(p.Rows->size(), 1u);
    --concurrent_parts;
  });
  EXPECT_FALSE(overlapped);
  EXPECT_LE(c.max_in_flight.load(), 6);
  // The lower bound shows that the commands really run in parallel; a serial reading would also
  // satisfy the limit of six.
  EXPECT_GE(c.max_in_flight.load(), 2);
  EXPECT_EQ(indices.size(), 20u);
  // Final rows follow the view's order whatever the finishing order.
  ASSERT_EQ(r.Rows.size(), 20u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(r.Rows[i], ns[i] + "/app@@1/1@@80 ");
  EXPECT_EQ(c.Count("get namespaces"), 0);
}

TEST(ReadK8sStatusTest, CatalogDecidesWideRead) {
  // 25 namespaces with an unknown catalog: the namespaces are listed first.
  std::vector<std::string> ns = Many(25);
  std::string list;
  for (const auto& n : ns) list += n + "\n";
  Env env = K8s(list);
  K8sView view = *PlanK8sView({}, "", env);

  FakeCluster small;
  small.namespaces = Many(50);
  // The wide output holds these 25 rows plus two from namespaces outside the view. Scanned counts
  // all 27, while Rows keeps 25.
  for (const auto& n : ns) small.wide_output += n + "/app@@1/1@@ \n";
  small.wide_output += "other/x@@1/1@@\nmore/y@@1/1@@\n";
  auto r = ReadK8sStatus(view, small.runner(), env);
  EXPECT_TRUE(r.Wide);
  EXPECT_EQ(r.Catalog, 50);
  EXPECT_EQ(r.Scanned, 27);
  EXPECT_EQ(r.Rows.size(), 25u);
  EXPECT_EQ(r.Namespaces.size(), 25u);
  EXPECT_EQ(r.Namespaces[0].Count, 1);
  EXPECT_EQ(small.Count("--all-namespaces"), 1);

  FakeCluster big;
  // One namespace more than twice the 25 requested tips the choice to 25 separate commands.
  big.namespaces = Many(51);
  r = ReadK8sStatus(view, big.runner(), env);
  EXPECT_FALSE(r.Wide);
  EXPECT_EQ(r.Catalog, 51);
  EXPECT_EQ(big.Count("--all-namespaces"), 0);
  EXPECT_EQ(big.Count(" -n ns-"), 25);

  // 201 namespaces: wide without listing.
  std::vector<std::string> many = Many(201);
  FakeCluster huge;
  for (const auto& n : many) huge.wide_output += n + "/app@@1/1@@\n";
  // Catalog stays 0 here, but above 200 names the choice no longer depends on it, so no listing
  // command may run.
  K8sView wide;
  wide.Namespaces = many;
  r = ReadK8sStatus(wide, huge.runner(), K8s());
  EXPECT_TRUE(r.Wide);
  EXPECT_EQ(huge.Count("get namespaces"), 0);
  EXPECT_EQ(r.Rows.size(), 201u);
}

// A refused wide read falls back to single reads up to 200 namespaces. At 201 every entry gets the
// same message, which Summary then shows once instead of 201 times.
TEST(ReadK8sStatusTest, ForbiddenWideReads) {
  K8sView v201;
  v201.Namespaces = Many(201);
  FakeCluster c;
  c.wide_forbidden = true;
  auto r = ReadK8sStatus(v201, c.runner(), K8s());
  ASSERT_EQ(r.Namespaces.size(), 201u);
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(r.Namespaces[0].Error, "forbidden");
  EXPECT_EQ(r.Namespaces[0].Message,
            "this account may not read deployments across the cluster, and 201 namespaces are "
            "too many to read one at a time (at most 200); pick fewer");
  EXPECT_EQ(r.Summary(), r.Namespaces[0].Message);

  K8sView v200;
  v200.Namespaces = Many(200);
  FakeCluster d;
  d.wide_forbidden = true;
  r = ReadK8sStatus(v200, d.runner(), K8s());
  EXPECT_FALSE(r.Wide);
  EXPECT_EQ(r.Rows.size(), 200u);
  EXPECT_EQ(d.Count(" -n ns-"), 200);
}

TEST(ReadK8sStatusTest, AllNamespaces) {
  K8sView all = *PlanK8sView({"*"}, "shop", K8s());
  FakeCluster ok;
  ok.wide_output = Fixture("k8s_status_all.txt");
  std::vector<K8sReadPart> parts;
  auto r = ReadK8sStatusStream(all, ok.runner(), K8s(),
                               [&](const K8sReadPart& p) { parts.push_back(p); });
  EXPECT_TRUE(r.All);
  EXPECT_TRUE(r.Wide);
  EXPECT_EQ(r.Scanned, 4);
  // The entries come in name order while Rows keeps the order of the output, which is why shop is
  // the last entry here but owns the first row.
  EXPECT_THAT(Names(r), ElementsAre("billing", "kube-system", "shop"));
  EXPECT_EQ(r.Namespaces[2].Count, 2);
  EXPECT_EQ(r.Rows[0], "web@@2/3@@8080 9090 ");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Index, 0);
  EXPECT_EQ(parts[0].Of, 1);
  EXPECT_EQ(parts[0].Rows->size(), 4u);

  // Forbidden with a listable cluster of 200: read one by one.
  FakeCluster each;
  each.wide_forbidden = true;
  each.namespaces = Many(200);
  r = ReadK8sStatus(all, each.runner(), K8s());
  // All describes what was asked for and stays true; Wide tells how it was read and is false after
  // the fallback.
  EXPECT_TRUE(r.All);
  EXPECT_FALSE(r.Wide);
  EXPECT_EQ(r.Catalog, 200);
  EXPECT_EQ(r.Rows.size(), 200u);

  FakeCluster too_many;
  too_many.wide_forbidden = true;
  too_many.namespaces = Many(201);
  r = ReadK8sStatus(all, too_many.runner(), K8s());
  ASSERT_EQ(r.Namespaces.size(), 1u);
  EXPECT_EQ(r.Namespaces[0].Name, "all namespaces");
  EXPECT_EQ(r.Namespaces[0].Error, "forbidden");
  EXPECT_EQ(r.Namespaces[0].Message,
            "this account may not read deployments across the cluster, and its 201 namespaces "
            "are too many to read one at a time (at most 200); pick the ones you need");

  // With both the wide read and the listing refused, the home namespace from the plan is all that
  // is left to read. The reading succeeds and Note explains the gap.
  FakeCluster unlisted;
  unlisted.wide_forbidden = true;
  unlisted.list_forbidden = true;
  r = ReadK8sStatus(all, unlisted.runner(), K8s());
  EXPECT_THAT(Names(r), ElementsAre("shop"));
  EXPECT_EQ(r.Note,
            "This account may not read deployments across the cluster or list its namespaces, so "
            "only \"shop\" was read. Type the namespaces it was given into the Namespaces filter.");
  EXPECT_TRUE(r.All);

  // Usage never falls back.
  FakeCluster stats;
  stats.wide_forbidden = true;
  // Three namespaces would be few enough to read singly, so the missing listing command shows that
  // usage readings do not try.
  stats.namespaces = Many(3);
  r = ReadK8sStats(all, stats.runner(), K8s());
  ASSERT_EQ(r.Namespaces.size(), 1u);
  EXPECT_EQ(r.Namespaces[0].Name, "all namespaces");
  EXPECT_EQ(r.Namespaces[0].Error, "forbidden");
  EXPECT_EQ(stats.Count("get namespaces"), 0);
}

TEST(ReadK8sStatusTest, PerNamespaceFailuresAndSummary) {
  FakeCluster c;
  c.forbidden_ns = {"b"};
  // A line that does not parse is skipped without an error: "c" ends with count 0 and an empty
  // Error, unlike the refused "b".
  c.per_ns_output["c"] = "garbage line\n";
  Env env = K8s("a,b,c");
  K8sView view = *PlanK8sView({}, "", env);
  auto r = ReadK8sStatus(view, c.runner(), env);
  EXPECT_THAT(Names(r), ElementsAre("a", "b", "c"));
  EXPECT_EQ(r.Namespaces[1].Error, "forbidden");
  EXPECT_EQ(r.Namespaces[1].Count, 0);
  EXPECT_THAT(r.Namespaces[1].Message, ::testing::StartsWith("Error from server (Forbidden)"));
  EXPECT_EQ(r.Namespaces[2].Error, "");
  EXPECT_EQ(r.Namespaces[2].Count, 0);
  // One good entry is enough for Failed to be false, yet Summary still returns the message of the
  // entry that failed.
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.Summary(), r.Namespaces[1].Message);
  EXPECT_THAT(r.Rows, ElementsAre("a/app@@1/1@@80 "));
  EXPECT_THAT(json::Marshal(r), HasSubstr(R"("name":"b","count":0,"error":"forbidden")"));

  K8sRead two;
  // The fields are set by position: Name, Count, Error, Message, TookMs. Differing messages are
  // joined with their names, and equal ones collapse to a single message.
  two.Namespaces = {{"a", 0, "error", "m1", 0}, {"b", 0, "error", "m2", 0}};
  EXPECT_TRUE(two.Failed());
  EXPECT_EQ(two.Summary(), "a: m1; b: m2");
  two.Namespaces[1].Message = "m1";
  EXPECT_EQ(two.Summary(), "m1");
  EXPECT_FALSE(K8sRead{}.Failed());
  EXPECT_EQ(K8sRead{}.Summary(), "");
  K8sRead long_summary;
  // The number at the end keeps the messages distinct, so they are joined rather than merged.
  // Together they come to 1528 bytes, which is cut to 600 with the ellipsis added on top.
  for (int i = 0; i < 50; i++) {
    long_summary.Namespaces.push_back(
        {Sprintf("ns-%d", i), 0, "error", std::string(20, 'm') + std::to_string(i), 0});
  }
  std::string s = long_summary.Summary();
  EXPECT_EQ(s.size(), 600u + std::string("\u2026").size());
}

TEST(ReadK8sStatusTest, BuildFailuresArePartsToo) {
  Env env = K8s();
  // The single quote makes building the command fail, so the runner is never called. The failure
  // still arrives as a part, with Rows unset, which becomes null in the JSON and not an empty
  // list.
  env.Kubeconfig = "/it's";
  K8sView view;
  view.Namespaces = {"a"};
  FakeCluster c;
  std::vector<K8sReadPart> parts;
  auto r =
      ReadK8sStatusStream(view, c.runner(), env, [&](const K8sReadPart& p) { parts.push_back(p); });
  ASSERT_EQ(r.Namespaces.size(), 1u);
  EXPECT_EQ(r.Namespaces[0].Error, "error");
  EXPECT_EQ(r.Namespaces[0].Message, "invalid kubeconfig path");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].Rows.has_value());
  EXPECT_EQ(json::Marshal(parts[0]),
            R"({"index":0,"of":1,"namespaces":[{"name":"a","count":0,"error":"error",)"
            R"("message":"invalid kubeconfig path"}],"rows":null})");
  EXPECT_TRUE(c.calls.empty());
}

TEST(ReadK8sStatsTest, UsageRows) {
  FakeCluster c;
  // The second pod has no usable memory value and is left out of both the rows and the count.
  // Since shop is the home namespace, the first row has no prefix.
  c.per_ns_output["shop"] = "web-1 5m 120Mi\nweb-2 1m <unknown>\n";
  Env env = K8s("shop");
  K8sView view = *PlanK8sView({}, "", env);
  // The fake answers usage commands through the same per-namespace table.
  auto r = ReadK8sStats(view, c.runner(), env);
  EXPECT_THAT(r.Rows, ElementsAre("web-1 5m 120Mi"));
  EXPECT_EQ(r.Namespaces[0].Count, 1);
  EXPECT_EQ(r.Home, "shop");
  EXPECT_TRUE(r.Scoped);
}

}  // namespace
}  // namespace vl::actions
