#include "api/core/config/redact.h"

#include <gtest/gtest.h>

namespace vl::api::core {
namespace {

json::Object Obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v ? v->get_object() : json::Object();
}

const char* kStored = R"({
  "appTitle": "Velmora",
  "monitoring": {
    "alerts": {"channels": [
      {"type": "email", "password": "smtp-pw", "url": ""},
      "not an object",
      {"type": "slack", "url": "https://hooks.slack/x"},
      {"type": "pagerduty", "routingKey": "pd-key", "password": 7}
    ]},
    "targets": [
      {"name": "db", "connection": "postgres://u:p@db/x"},
      {"name": "db", "connection": "postgres://u:later@db/x"},
      {"name": "", "connection": "nameless"},
      {"name": "api", "url": "https://api"}
    ]
  },
  "reports": {"digest": {"password": "digest-pw", "to": "ops@x"}},
  "oidc": {"clientSecret": "oidc-secret", "clientId": "panel"},
  "auditForward": {"hecToken": "hec", "url": "https://splunk", "headers": {"X-Key": "k1", "X-Empty": ""}},
  "social": {"google": {"clientSecret": "g"}, "apple": {"privateKey": "-----BEGIN"},
             "github": {"clientSecret": "not a social provider"}},
  "gitAccounts": {"gitlab": {"clientSecret": "gl"}, "bitbucket": "not an object"}
})";

TEST(Redact, HidesSecretsAndFlagsThem) {
  json::Object o = Obj(kStored);
  RedactConfigSecrets(o);
  auto channels = ConfigChannels(o);
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(json::Write(json::Value(*channels[0])),
            R"({"type":"email","password":"[REDACTED]","url":"","passwordSet":true})");
  EXPECT_EQ(json::Write(json::Value(*channels[1])),
            R"({"type":"slack","url":"[REDACTED]","urlSet":true})");
  // A secret field that is not a string is left alone.
  EXPECT_EQ(json::Write(json::Value(*channels[2])),
            R"({"type":"pagerduty","routingKey":"[REDACTED]","password":7,"routingKeySet":true})");
  auto targets = ConfigTargets(o);
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(json::GetString(json::Value(*targets[0]), "connection"), "[REDACTED]");
  EXPECT_EQ(json::Write(o.at("reports")),
            R"({"digest":{"password":"[REDACTED]","to":"ops@x","passwordSet":true}})");
  EXPECT_EQ(json::Write(o.at("oidc")),
            R"({"clientSecret":"[REDACTED]","clientId":"panel","clientSecretSet":true})");
  EXPECT_EQ(json::Write(o.at("auditForward")),
            R"({"hecToken":"[REDACTED]","url":"[REDACTED]","headers":{"X-Key":"[REDACTED]",)"
            R"("X-Empty":""},"hecTokenSet":true,"urlSet":true})");
  EXPECT_EQ(json::Write(o.at("social")),
            R"({"google":{"clientSecret":"[REDACTED]","clientSecretSet":true},)"
            R"("apple":{"privateKey":"[REDACTED]","privateKeySet":true},)"
            R"("github":{"clientSecret":"not a social provider"}})");
  EXPECT_EQ(json::Write(o.at("gitAccounts")),
            R"({"gitlab":{"clientSecret":"[REDACTED]","clientSecretSet":true},)"
            R"("bitbucket":"not an object"})");
  EXPECT_EQ(json::Write(json::Value(o)).find("smtp-pw"), std::string::npos);
}

TEST(Redact, UnchangedRoundTripRestoresEverySecret) {
  const json::Object stored = Obj(kStored);
  json::Object page = stored;
  RedactConfigSecrets(page);
  RestoreConfigSecrets(page, stored);
  // Targets sharing a name and a nameless one keep their own secrets too.
  EXPECT_EQ(json::Write(json::Value(page)), json::Write(json::Value(stored)));
  EXPECT_EQ(json::Write(json::Value(page)).find("Set\""), std::string::npos);
  EXPECT_EQ(json::Write(json::Value(page)).find("[REDACTED]"), std::string::npos);
}

TEST(Redact, ChangesFromThePage) {
  const json::Object stored = Obj(kStored);
  json::Object page = Obj(R"({
    "monitoring": {
      "alerts": {"channels": [
        {"type": "email", "password": "", "passwordSet": true},
        {"type": "webhook", "url": "[REDACTED]"},
        {"type": "pagerduty", "routingKey": "new-key"},
        {"type": "email", "password": "[REDACTED]"}
      ]},
      "targets": [
        {"name": "renamed", "connection": "[REDACTED]"},
        {"name": "db"}
      ]
    },
    "oidc": {"clientId": "panel", "clientSecretSet": true},
    "auditForward": {"hecToken": "[REDACTED]",
                     "headers": {"X-Key": "[REDACTED]", "X-Renamed": "[REDACTED]", "X-New": "v"}},
    "social": {"facebook": {"clientSecret": "[REDACTED]"}}
  })");
  RestoreConfigSecrets(page, stored);
  auto channels = ConfigChannels(page);
  // An empty string clears the stored secret; the flag goes; the left-out url comes back.
  EXPECT_EQ(json::Write(json::Value(*channels[0])), R"({"type":"email","password":"","url":""})");
  // Position 1 is slack in the stored list: another type, so no counterpart.
  EXPECT_EQ(json::Write(json::Value(*channels[1])), R"({"type":"webhook"})");
  // A new value stays; the missing url has no stored value to come back from.
  EXPECT_EQ(json::Write(json::Value(*channels[2])),
            R"({"type":"pagerduty","routingKey":"new-key","password":7})");
  // Added at the end: no counterpart.
  EXPECT_EQ(json::Write(json::Value(*channels[3])), R"({"type":"email"})");
  auto targets = ConfigTargets(page);
  EXPECT_EQ(json::Write(json::Value(*targets[0])), R"({"name":"renamed"})");
  // Of two stored targets of that name, the one that is otherwise the same.
  EXPECT_EQ(json::Write(json::Value(*targets[1])),
            R"({"name":"db","connection":"postgres://u:p@db/x"})");
  // A field left out is restored from the stored document.
  EXPECT_EQ(json::Write(page.at("oidc")), R"({"clientId":"panel","clientSecret":"oidc-secret"})");
  EXPECT_EQ(json::Write(page.at("auditForward")),
            R"({"hecToken":"hec","headers":{"X-Key":"k1","X-New":"v"},"url":"https://splunk"})");
  // A provider not stored before: its placeholder is dropped.
  EXPECT_EQ(json::Write(page.at("social")), R"({"facebook":{}})");
}

TEST(Redact, TargetsWithoutADistinctNameKeepTheirOwnConnections) {
  const json::Object stored = Obj(R"({"monitoring": {"targets": [
    {"type": "db", "connection": "first"},
    {"name": "twin", "type": "db", "host": "a", "connection": "twin-a"},
    {"name": "twin", "type": "db", "host": "b", "connection": "twin-b"},
    {"type": "db", "connection": "second"},
    {"name": "solo", "type": "db", "connection": "solo-secret"}
  ]}})");
  struct Case {
    const char* name;
    const char* page;  // the targets the browser sends back
    const char* want;  // the connections saved, in order ("-" for none)
  } cases[] = {
      {"unchanged", R"([{"type":"db","connection":"[REDACTED]"},
        {"name":"twin","type":"db","host":"a","connection":"[REDACTED]"},
        {"name":"twin","type":"db","host":"b","connection":"[REDACTED]"},
        {"type":"db","connection":"[REDACTED]"},
        {"name":"solo","type":"db","connection":"[REDACTED]"}])",
       "first twin-a twin-b second solo-secret"},
      // The twins swapped and one nameless target edited: each keeps its own.
      {"reordered", R"([{"name":"twin","type":"db","host":"b","connection":"[REDACTED]"},
        {"name":"twin","type":"db","host":"a","connection":"[REDACTED]"},
        {"type":"db","note":"x","connection":"[REDACTED]"},
        {"type":"db","connection":"[REDACTED]"}])",
       "twin-b twin-a first second"},
      // The first twin deleted: the second does not take the first one's secret.
      {"one twin left", R"([{"name":"twin","type":"db","host":"b","connection":"[REDACTED]"}])",
       "twin-b"},
      // A nameless target of another kind has no counterpart.
      {"other kind", R"([{"type":"http","connection":"[REDACTED]"}])", "-"},
      // A name given once on each side pairs whatever else changed.
      {"solo edited", R"([{"name":"solo","type":"tcp","connection":"[REDACTED]"}])", "solo-secret"},
  };
  for (const auto& c : cases) {
    json::Object page = Obj(std::string(R"({"monitoring": {"targets": )") + c.page + "}}");
    RestoreConfigSecrets(page, stored);
    std::string got;
    for (auto* t : ConfigTargets(page)) {
      if (!got.empty()) got += " ";
      auto* v = t->if_contains("connection");
      got += v != nullptr && v->is_string() ? std::string(v->get_string()) : "-";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Redact, WrongShapesAreSkipped) {
  json::Object odd = Obj(R"({"monitoring": [1], "oidc": "text", "reports": {"digest": []},
                            "auditForward": {"headers": "none"}, "social": []})");
  const std::string before = json::Write(json::Value(odd));
  RedactConfigSecrets(odd);
  EXPECT_EQ(json::Write(json::Value(odd)), before);
  RestoreConfigSecrets(odd, json::Object());
  EXPECT_EQ(json::Write(json::Value(odd)), before);
  EXPECT_TRUE(ConfigChannels(odd).empty());
}

}  // namespace
}  // namespace vl::api::core
