// The catalogue, the choice of tools per caller, their schemas and the requests calls become.
#include "assistant/catalog.h"

#include <gtest/gtest.h>

namespace vl::assistant {
namespace {

using auth::Role;

// The feature predicate ignores the name it is asked about and gives one answer for all of them.
// Cases built here can therefore show that a tool depends on a feature, but not which feature it
// asks for.
Access access(Role role, bool features, bool file = false, bool shell = false) {
  Access a;
  a.Role = role;
  a.HasFeature = [features](std::string_view) { return features; };
  a.FileTools = file;
  a.ShellTools = shell;
  return a;
}

// Kept in sorted order because the first test compares it element by element with what ForAccess
// returns. It is also the starting point for the operator and deployer lists, so a tool added for
// viewers has to be added here once.
const std::vector<std::string> kViewerBare = {
    "cluster.info",      "delivery_report", "environments_reachable", "host_metrics",
    "list_environments", "list_metrics",    "metric_history",         "metric_insight",
    "monitor_status",    "panel_memory",    "runtime.detect",         "service.stats",
    "service.status",    "system.metrics",  "update_status"};

TEST(ForAccess, ViewerWithoutFeatures) {
  auto tools = ForAccess(access(Role::kViewer, false));
  EXPECT_EQ(Names(tools), kViewerBare);
  EXPECT_FALSE(CanMutate(tools));
}

TEST(ForAccess, OperatorAndDeployerGainTheirTools) {
  auto op = Names(ForAccess(access(Role::kOperator, false)));
  // The expected list grows by role: 15 viewer names plus 8 make 23 for the operator, and the same
  // vector then gains 2 more for the deployer, 25 in all. Reusing it also checks that a deployer
  // loses nothing an operator has. Each append needs a new sort, since the comparison depends on
  // order.
  std::vector<std::string> want = kViewerBare;
  for (auto n : {"host_processes", "recent_activity", "service.describe", "service.inspect",
                 "service.logs", "service.restart", "service.start", "service.stop"}) {
    want.push_back(n);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(op, want);
  auto dep = Names(ForAccess(access(Role::kDeployer, false)));
  want.push_back("service.remove");
  want.push_back("service.setenv");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dep, want);
  EXPECT_EQ(std::count(dep.begin(), dep.end(), "service.scale"), 0);
}

TEST(ForAccess, AdminWithBothSwitchesGets37) {
  auto all = ForAccess(access(Role::kAdmin, true, true, true));
  EXPECT_EQ(all.size(), 37u);
  // The catalogue holds 24 route tools and 14 action tools, 38 together. Even an admin with every
  // feature and both switches gets 37, and the loop below shows that service.scale is the one held
  // back.
  EXPECT_EQ(Catalog().size(), 38u);
  for (const auto& t : all) {
    EXPECT_NE(t.Name, "service.scale");
    // A mutating tool's description has to end with this sentence, so text added to such a
    // description belongs before it.
    if (t.Mutating) {
      EXPECT_TRUE(t.Description.ends_with("asked for this change.")) << t.Name;
    }
  }
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const Tool& a, const Tool& b) { return a.Name < b.Name; }));
  // No feature test at all offers every featured tool.
  Access nofn;
  // HasFeature stays empty here, which counts as every feature being present. The 23 tools are the
  // 15 of kViewerBare plus 8 that need a feature; read_file is not among them because FileTools is
  // still false.
  nofn.Role = Role::kViewer;
  EXPECT_EQ(ForAccess(nofn).size(), 23u);
}

TEST(ForAccess, SwitchGatedTools) {
  auto names = [](const Access& a) { return Names(ForAccess(a)); };
  auto has = [](const std::vector<std::string>& v, std::string_view n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  // read_file needs its switch and a feature together: either one alone leaves it out. For
  // run_shell the switch is not enough for a viewer, while an operator gets it. A caller with no
  // role gets an empty list whatever else is set.
  EXPECT_FALSE(has(names(access(Role::kViewer, true)), "read_file"));
  EXPECT_TRUE(has(names(access(Role::kViewer, true, true)), "read_file"));
  EXPECT_FALSE(has(names(access(Role::kViewer, false, true)), "read_file"));
  EXPECT_FALSE(has(names(access(Role::kViewer, true, false, true)), "run_shell"));
  EXPECT_TRUE(has(names(access(Role::kOperator, true, false, true)), "run_shell"));
  EXPECT_TRUE(ForAccess(access(Role::kNone, true, true, true)).empty());
}

// Returns a copy, since the catalogue searched is a temporary that is gone once the function
// returns. ADD_FAILURE is used because the fatal assertions of GoogleTest cannot stand in a
// function that returns a value; the test goes on with an empty object.
json::Object schemaOf(std::string_view name) {
  for (const auto& t : Catalog()) {
    if (t.Name == name) return t.Schema;
  }
  ADD_FAILURE() << name;
  return {};
}

TEST(Catalog, Schemas) {
  struct Case {
    std::string tool, properties, required;
  } cases[] = {
      {"service.setenv", "changes envId runtime services", R"(["envId","changes","services"])"},
      {"service.scale", "envId replicas runtime services", R"(["envId","replicas","services"])"},
      {"service.start", "envId runtime services", R"(["envId","services"])"},
      {"service.inspect", "envId runtime services", R"(["envId"])"},
      {"metric_history", "env hours metric", R"(["env","metric"])"},
      {"list_environments", "", ""},
  };
  for (const auto& c : cases) {
    auto s = schemaOf(c.tool);
    EXPECT_EQ(s.at("type").as_string(), "object");
    std::vector<std::string> keys;
    for (const auto& kv : s.at("properties").as_object()) keys.emplace_back(kv.key());
    // Property names are sorted and joined, so the order in which a schema declares them does not
    // matter here. The required list is compared as written JSON, so its order does matter.
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : " ") + k;
    EXPECT_EQ(joined, c.properties) << c.tool;
    // A tool without required arguments must leave the key out altogether; an empty array would
    // fail.
    if (c.required.empty()) {
      EXPECT_FALSE(s.contains("required")) << c.tool;
    } else {
      EXPECT_EQ(json::Write(s.at("required")), c.required) << c.tool;
    }
  }
  // The set member accepts free key names, but each value must be a text.
  auto changes = schemaOf("service.setenv").at("properties").as_object().at("changes");
  EXPECT_EQ(json::Write(changes.at("properties").at("set").at("additionalProperties")),
            R"({"type":"string"})");
  // The schema must not advertise reveal. The service.inspect row in BuildersTable shows the
  // matching rule for requests: a reveal that is sent anyway does not reach the body.
  EXPECT_FALSE(schemaOf("service.describe").at("properties").as_object().contains("reveal"));
}

TEST(ToolRequest, BuildersTable) {
  // A row with an error expects a failure with exactly that message, and its method, path and body
  // are ignored. Unusable optional values are dropped rather than refused: a blank envId gives
  // "/api/deploy/history" with no query, and days given as true leaves the report path bare.
  // Missing required values are refused, often with the name of the tool to call first.
  struct Case {
    std::string tool, args, method, path, body, error;
  } cases[] = {
      {"metric_history", R"({"env":"prod","metric":"cpu"})", "GET",
       "/api/env-metrics/series?env=prod&name=cpu", "", ""},
      {"metric_history", R"({"env":"prod","metric":"cpu","hours":" 48 "})", "GET",
       "/api/env-metrics/series?env=prod&hours=48&name=cpu", "", ""},
      {"metric_history", R"({"env":"prod","metric":"cpu","hours":12.9})", "GET",
       "/api/env-metrics/series?env=prod&hours=12&name=cpu", "", ""},
      {"metric_history", R"({"env":"prod"})", "", "", "",
       "env and metric are both required -- call list_metrics first to see which exist"},
      {"metric_insight", R"({"env":" prod ","metric":"cpu","threshold":"85"})", "GET",
       "/api/env-metrics/insight?env=prod&name=cpu&threshold=85", "", ""},
      {"metric_insight", R"({"env":"prod","metric":"cpu","threshold":0.5})", "GET",
       "/api/env-metrics/insight?env=prod&name=cpu&threshold=0.5", "", ""},
      {"metric_insight", R"({"env":"prod","metric":"cpu","threshold":"x"})", "GET",
       "/api/env-metrics/insight?env=prod&name=cpu", "", ""},
      {"deploy_history", R"({"envId":"  "})", "GET", "/api/deploy/history", "", ""},
      {"deploy_history", R"({"envId":"prod"})", "GET", "/api/deploy/history?env=prod", "", ""},
      {"delivery_report", R"({"days":"7"})", "GET", "/api/report/summary?days=7", "", ""},
      {"delivery_report", R"({"days":true})", "GET", "/api/report/summary", "", ""},
      {"list_heapdumps", "{}", "", "", "", "envId is required -- call list_environments first"},
      {"list_processes", R"({"envId":"a b"})", "GET", "/api/processes?envId=a+b", "", ""},
      {"list_environments", R"({"junk":1})", "GET", "/api/environments", "", ""},
      {"loadtest_compare", R"({"baseRun":" r1 ","run":"r2"})", "GET",
       "/api/loadtest/compare?a=r1&b=r2", "", ""},
      {"loadtest_trend", "{}", "", "", "",
       "suite is required -- call list_loadtest_runs first to see which suites have runs"},
      {"read_file", R"({"path":"/etc/hosts"})", "POST", "/api/fs/read", R"({"path":"/etc/hosts"})",
       ""},
      {"read_file", R"({"path":7})", "", "", "", "path is required"},
      {"run_shell", R"({"command":"ls"})", "", "", "",
       "run_shell changes state and cannot be run from the assistant"},
      {"service.restart", R"({"envId":"prod"})", "", "", "",
       "service.restart changes state and cannot be run from the assistant"},
      {"service.status", R"({"envId":"prod","services":"web"})", "POST", "/api/actions/run",
       R"({"action":"service.status","envId":"prod","services":["web"],"namespaces":[]})", ""},
      {"service.status", R"({"envId":"prod","services":[1," ","api"],"runtime":"k8s"})", "POST",
       "/api/actions/run",
       R"({"action":"service.status","envId":"prod","services":["api"],"namespaces":[],"runtime":"k8s"})",
       ""},
      {"service.inspect",
       R"({"envId":"prod","reveal":true,"lines":"20","net":true,"detail":"yes"})", "POST",
       "/api/actions/run",
       R"({"action":"service.inspect","envId":"prod","services":[],"namespaces":[],"lines":20,"net":true})",
       ""},
      {"service.logs", R"({"services":["web"]})", "", "", "",
       "envId is required -- call list_environments first"},
      {"no_such", "{}", "", "", "", "no such tool: no_such"},
  };
  for (const auto& c : cases) {
    auto args = json::Parse(c.args);
    // Stops the test on a row whose arguments are not valid JSON, before they are dereferenced.
    ASSERT_TRUE(args) << c.args;
    auto r = assistantToolRequest(c.tool, *args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.tool << " " << c.args;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.tool << ": " << r.error().message();
    EXPECT_EQ(r->Method, c.method) << c.tool;
    EXPECT_EQ(r->Path, c.path) << c.tool << " " << c.args;
    // Bodies are compared as text, so key order counts. Services and namespaces are written even
    // when empty, while runtime, lines and net appear only when given a usable value.
    EXPECT_EQ(r->Body, c.body) << c.tool << " " << c.args;
  }
}

TEST(ToolArgs, Readers) {
  // Dereferences the parse result unchecked, so it may be given valid JSON only.
  auto v = [](std::string_view t) { return *json::Parse(t); };
  struct IntCase {
    std::string in;
    std::optional<int64_t> want;
  } ints[] = {{"12.9", 12},
              {"-3.5", -3},
              {"\" 48 \"", 48},
              {"\"4x\"", std::nullopt},
              {"true", std::nullopt},
              {"null", std::nullopt},
              {"1e300", std::nullopt},
              {"\"\"", std::nullopt}};
  // Fractions are cut towards zero, so -3.5 gives -3 and not -4. A text must be a whole number
  // throughout, so "4x" gives none rather than 4, and 1e300 gives none because no int64 can hold
  // it.
  for (const auto& c : ints) {
    auto x = v(c.in);
    EXPECT_EQ(intArg(&x), c.want) << c.in;
  }
  EXPECT_EQ(intArg(nullptr), std::nullopt);
  auto list = v(R"(["a"," ",2,"b "])");
  // Trimming only decides whether an entry is blank; kept entries are returned as they came, so "b
  // " keeps its space while " " and the number 2 are dropped.
  EXPECT_EQ(assistantStrings(&list), (std::vector<std::string>{"a", "b "}));
  auto one = v(R"("web")");
  EXPECT_EQ(assistantStrings(&one), (std::vector<std::string>{"web"}));
  auto num = v("5");
  EXPECT_TRUE(assistantStrings(&num).empty());
  struct ThCase {
    std::string in;
    std::optional<std::string> want;
  } ths[] = {{"85", "85"},          {"0.5", "0.5"},        {"1e21", "1000000000000000000000"},
             {"\" 2.50 \"", "2.5"}, {"1e-7", "0.0000001"}, {"\"abc\"", std::nullopt},
             {"[1]", std::nullopt}};
  // The result is rewritten from the number, not copied from the input: " 2.50 " becomes 2.5, and
  // 1e21 and 1e-7 are spelled out without an exponent.
  for (const auto& c : ths) {
    auto x = v(c.in);
    EXPECT_EQ(threshold(&x), c.want) << c.in;
  }
  EXPECT_EQ(withQuery("/p", {}), "/p");
  // The "&" inside a value becomes %26, so it cannot start another parameter.
  EXPECT_EQ(withQuery("/p", {{"b", "x&y"}, {"a", "1"}}), "/p?a=1&b=x%26y");
}

TEST(Catalog, ProposableSet) {
  int n = 0;
  // Each true adds one, so the sum is the number of proposable tools in the whole catalogue.
  for (const auto& t : Catalog()) n += Proposable(t.Name);
  EXPECT_EQ(n, 6);
  EXPECT_FALSE(Proposable("service.scale"));
  EXPECT_TRUE(EndpointByName("read_file"));
  // An action tool is not found here, although assistantToolRequest does build a request for
  // service.status.
  EXPECT_FALSE(EndpointByName("service.status"));
}

}  // namespace
}  // namespace vl::assistant
