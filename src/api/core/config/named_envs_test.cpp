/*
 * Tests the reader that lists the environments a settings document names for later work. The
 * tables run from document text to expected output, mostly as lines made by Shown, so that
 * environment, role and wording are checked together. The first tests cover reading one document,
 * including a custom action whose environment comes from a rule in another document. The later
 * ones compare a stored and an incoming document: the Newly variant reports additions and changes,
 * and the Changed variant also reports what the stored side loses. Order matters throughout,
 * because the results are compared as sequences.
 */
#include "api/core/config/named_envs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vl::api::core {
namespace {

using auth::Role;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "env min: what" of each named environment.
std::vector<std::string> Shown(const std::vector<NamedEnv>& named) {
  // Flattens each entry to one string, so a failed comparison prints readable text. For example
  // env "qa", role admin and what "x" become "qa admin: x".
  std::vector<std::string> out;
  for (const auto& n : named) out.push_back(n.env + " " + auth::String(n.min) + ": " + n.what);
  return out;
}

// Runs without a StoredDocuments callback, so custom actions are listed here for their schedules
// alone, not for self-healing rules.
TEST(NamedEnvironments, EachDocumentAsItsBackgroundReaderReadsIt) {
  struct Case {
    std::string name, document, data;
    std::vector<std::string> want;
  };
  // In the first case "plain" has no env type, "blank" trims to nothing, and "typed" is left out
  // because the value "ENV" does not count as "env", although member names ignore case. Rule n2
  // names an environment but no action, so it adds nothing. The empty and "panel" rules both
  // become local and stay two entries, since items are not merged by environment.
  const Case cases[] = {
      {"env targets, rules and notification actions",
       "config.json",
       R"({"monitoring":{"targets":[
            {"name":"web","type":"env","env":" staging ","url":"http://w/"},
            {"name":"plain","url":"http://p/"},
            {"name":"blank","type":"env","env":"  ","url":"http://b/"},
            {"name":"typed","type":"ENV","env":"prod","url":"http://t/"}],
          "alerts":{"selfHealing":[
            {"endpointName":"web","actionId":"restart","environmentId":"prod"},
            {"endpointName":"web","actionId":"restart","environmentId":""},
            {"endpointName":"web","actionId":"restart","environmentId":"panel"}],
           "notificationTriggers":[
            {"id":"n1","kind":"k","runActionId":"fix","runEnvId":"qa"},
            {"id":"n2","kind":"k","runEnvId":"qa"}]}}})",
       {"staging admin: the monitoring target \"web\" checks environment staging",
        "prod admin: the self-healing rule for \"web\" runs action \"restart\" on environment prod",
        "local admin: the self-healing rule for \"web\" runs action \"restart\" on environment "
        "local",
        "local admin: the self-healing rule for \"web\" runs action \"restart\" on environment "
        "local",
        "qa admin: the notification rule \"n1\" runs action \"fix\" on environment qa"}},
      // Member names match without regard to case, as the monitor's decoder matches them.
      {"members in other cases",
       "config.json",
       R"({"Monitoring":{"Targets":[{"Name":"x","Type":"env","ENV":"staging","url":"http://x/"}],
           "ALERTS":{"SelfHealing":[{"EndpointName":"x","ActionId":"a","EnvironmentID":"qa"}]}}})",
       {"staging admin: the monitoring target \"x\" checks environment staging",
        "qa admin: the self-healing rule for \"x\" runs action \"a\" on environment qa"}},
      {"settings that run nothing elsewhere",
       "config.json",
       R"({"startupEnv":"staging","oidc":{"issuer":"https://id"},"healthCheckUrls":["http://h/"]})",
       {}},
      {"not JSON", "config.json", "{", {}},
      {"connections through environments",
       "dbclient.yaml",
       "connections:\n  shop:\n    type: postgres\n    dsn: postgres://app@db/shop\n    via: "
       "staging\n"
       "  direct:\n    type: sqlite\n    dsn: main.db\n",
       {"staging operator: the database connection \"shop\" tunnels through environment staging"}},
      {"scheduled custom actions",
       "custom_actions.json",
       R"([{"id":"a","cron":"@hourly","target":"staging"},
           {"id":"b","cron":"@hourly","target":"env","scheduleEnvs":[" prod","prod","qa",""]},
           {"id":"c","snapshot":true},
           {"id":"d","target":"staging"},
           {"id":"e","cron":"@daily","target":"env"}])",
       {"staging admin: the custom action \"a\" runs on schedule on environment staging",
        "prod admin: the custom action \"b\" runs on schedule on environment prod",
        "qa admin: the custom action \"b\" runs on schedule on environment qa",
        "local admin: the custom action \"c\" runs on schedule on environment local"}},
      {"watched by a load test",
       "loadtest-suites.json",
       R"([{"name":"s","monitor":{"environment":" staging "}},{"name":"t"}])",
       {"staging operator: the load-test suite \"s\" watches environment staging"}},
      {"a document that names no environment",
       "templates.json",
       R"([{"id":"t","env":"staging"}])",
       {}},
  };
  // For the scheduled actions, b lists " prod", "prod", "qa" and "": trimming makes the first two
  // equal and the last is dropped, leaving prod and qa. Action c has no target, so its snapshot
  // runs on local. Action d has neither cron text nor snapshot, and e has target "env" without a
  // list, so neither gives an entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(NamedEnvironments(c.document, c.data)), c.want);
  }
}

// A custom action runs wherever a stored self-healing rule names it.
TEST(NamedEnvironments, ActionsRunWhereTheStoredRulesNameThem) {
  // Stands in for the stored settings. It answers for config.json alone, the one document the
  // custom action reader asks for.
  const StoredDocuments stored = [](std::string_view name) -> std::optional<std::string> {
    if (name != "config.json") return std::nullopt;
    return R"({"monitoring":{"alerts":{"selfHealing":[
        {"endpointName":"web","actionId":"restart","environmentId":"staging"}]}}})";
  };
  // Neither action has a schedule, so the rule is the sole source: "restart" matches its actionId
  // and yields staging, while "other" matches no rule and yields nothing.
  EXPECT_THAT(
      Shown(NamedEnvironments("custom_actions.json",
                              R"([{"id":"restart","command":"id"},{"id":"other"}])", stored)),
      ElementsAre("staging admin: the custom action \"restart\" runs on environment staging when "
                  "\"web\" is down"));
}

TEST(NewlyNamedEnvironments, OnlyNewAndChangedItemsName) {
  // Holds three items that name environments: web on staging, api on prod, and one rule on
  // staging. The theme is not an item, so changing it never shows up in a result.
  const std::string stored =
      R"({"theme":"a","monitoring":{"targets":[
           {"name":"web","type":"env","env":"staging","url":"http://w/"},
           {"name":"api","type":"env","env":"prod","url":"http://a/"}],
         "alerts":{"selfHealing":[
           {"endpointName":"web","actionId":"restart","environmentId":"staging"}]}}})";
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::string incoming;
    std::vector<std::string> want;
  };
  // Items match by environment and by equal JSON value, not by position or member order, so the
  // reordered document names nothing new. In the third case web moves to local, api keeps prod but
  // has another url, and the rule for api is new, which gives local, prod, staging. The unchanged
  // rule for web stays out. With nothing stored, or a stored text that yields no items, each
  // incoming item counts as new.
  const Case cases[] = {
      {"the same items, reordered, other settings changed",
       stored,
       R"({"theme":"b","monitoring":{"targets":[
            {"url":"http://a/","env":"prod","type":"env","name":"api"},
            {"name":"web","type":"env","env":"staging","url":"http://w/"}],
          "alerts":{"selfHealing":[
            {"endpointName":"web","actionId":"restart","environmentId":"staging"}]}}})",
       {}},
      {"items removed", stored, R"({"monitoring":{"targets":[]}})", {}},
      {"a target moved to another environment, one changed within it, a new rule",
       stored,
       R"({"monitoring":{"targets":[
            {"name":"web","type":"env","env":"local","url":"http://w/"},
            {"name":"api","type":"env","env":"prod","url":"http://other/"}],
          "alerts":{"selfHealing":[
            {"endpointName":"web","actionId":"restart","environmentId":"staging"},
            {"endpointName":"api","actionId":"restart","environmentId":"staging"}]}}})",
       {"local", "prod", "staging"}},
      {"nothing stored",
       std::nullopt,
       R"({"monitoring":{"targets":[{"name":"web","type":"env","env":"staging","url":"http://w/"}]}})",
       {"staging"}},
      {"a stored document that does not parse",
       std::string("{"),
       R"({"monitoring":{"targets":[{"name":"web","type":"env","env":"staging","url":"http://w/"}]}})",
       {"staging"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> envs;
    for (const auto& n : NewlyNamedEnvironments("config.json", c.stored, c.incoming)) {
      envs.push_back(n.env);
    }
    // Targets are read before self-healing rules, so the order of the expected list follows the
    // reader, not the alphabet.
    EXPECT_EQ(envs, c.want);
  }

  // A connection whose string changes sends the tunnel elsewhere through the same environment.
  const std::string yaml =
      "connections:\n  shop:\n    type: postgres\n    dsn: postgres://app@db/shop\n    via: "
      "staging\n";
  // Identical text is the baseline: the one connection finds its equal on the stored side.
  EXPECT_THAT(NewlyNamedEnvironments("dbclient.yaml", yaml, yaml), IsEmpty());
  // The dsn is part of the compared value, so a new host makes the item differ even though via is
  // still staging. Comparing environments alone would let this change pass without a check.
  EXPECT_THAT(
      Shown(NewlyNamedEnvironments(
          "dbclient.yaml", yaml,
          "connections:\n  shop:\n    type: postgres\n    dsn: postgres://app@203.0.113.9/shop\n"
          "    via: staging\n")),
      ElementsAre("staging operator: the database connection \"shop\" tunnels through "
                  "environment staging"));
}

TEST(ChangedNamedEnvironments, DroppedAndChangedItemsNameAsStored) {
  // Two connections, but one item: "direct" has no via, so it names no environment whether it is
  // kept, changed or dropped.
  const std::string yaml =
      "connections:\n"
      "  stg:\n    type: postgres\n    dsn: postgres://app@db/shop\n    via: staging\n"
      "  direct:\n    type: postgres\n    dsn: postgres://app@db/shop\n";
  struct Case {
    std::string name, incoming;
    std::vector<std::string> want;
  };
  // The result is built in two passes: incoming items missing from the stored side, then stored
  // items missing from the incoming side. Moving stg from staging to prod therefore gives two
  // entries, prod first and staging second, each worded from its own document. A connection that
  // is just dropped appears in the second pass alone.
  const Case cases[] = {
      {"the same document", yaml, {}},
      {"a clean state drops the connection through staging",
       "connections: {}\n",
       {"staging operator: the database connection \"stg\" tunnels through environment staging"}},
      {"an import with another list",
       "connections:\n  other:\n    type: sqlite\n    dsn: /tmp/x.db\n",
       {"staging operator: the database connection \"stg\" tunnels through environment staging"}},
      {"the tunnel moved to prod: prod is new, staging is left",
       "connections:\n  stg:\n    type: postgres\n    dsn: postgres://app@db/shop\n    via: prod\n",
       {"prod operator: the database connection \"stg\" tunnels through environment prod",
        "staging operator: the database connection \"stg\" tunnels through environment staging"}},
      {"a direct connection dropped names nothing",
       "connections:\n  stg:\n    type: postgres\n    dsn: postgres://app@db/shop\n    via: "
       "staging\n",
       {}},
  };
  // The stored text is the same for each case, so a difference in the result comes from the
  // incoming document.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(ChangedNamedEnvironments("dbclient.yaml", yaml, c.incoming)), c.want);
  }
  // A stored document that does not parse names nothing that could be dropped.
  EXPECT_THAT(
      ChangedNamedEnvironments("dbclient.yaml", std::string(":\n  - ["), "connections: {}\n"),
      IsEmpty());
  // A self-healing rule on this machine that a reset of config.json removes.
  EXPECT_THAT(
      Shown(ChangedNamedEnvironments("config.json",
                                     std::string(R"({"monitoring":{"alerts":{"selfHealing":[
              {"endpointName":"web","actionId":"restart","environmentId":"panel"}]}}})"),
                                     "{}")),
      ElementsAre("local admin: the self-healing rule for \"web\" runs action \"restart\" on "
                  "environment local"));
}

}  // namespace
}  // namespace vl::api::core
