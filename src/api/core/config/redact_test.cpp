#include "api/core/config/redact.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/format.h"
#include "base/strings.h"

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
            R"({"type":"email","password":"[REDACTED]","url":"","id":"#0","passwordSet":true})");
  EXPECT_EQ(json::Write(json::Value(*channels[1])),
            R"({"type":"slack","url":"[REDACTED]","id":"#1","urlSet":true})");
  // A secret field that is not a string is left alone.
  EXPECT_EQ(json::Write(json::Value(*channels[2])),
            R"({"type":"pagerduty","routingKey":"[REDACTED]","password":7,"id":"#2",)"
            R"("routingKeySet":true})");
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

// The object without its id, the other members in their order (erase would move the last one).
json::Object NoId(const json::Object& o) {
  json::Object out;
  for (const auto& kv : o) {
    if (kv.key() != kItemRef) out[kv.key()] = kv.value();
  }
  return out;
}

// The document without the ids a save gives to list items.
std::string WithoutIds(json::Object o) {
  for (auto list : {ConfigChannels(o), ConfigTargets(o)}) {
    for (auto* item : list) *item = NoId(*item);
  }
  return json::Write(json::Value(o));
}

TEST(Redact, UnchangedRoundTripRestoresEverySecret) {
  const json::Object stored = Obj(kStored);
  json::Object page = stored;
  RedactConfigSecrets(page);
  ASSERT_TRUE(RestoreConfigSecrets(page, stored));
  // Targets sharing a name and a nameless one keep their own secrets too.
  EXPECT_EQ(WithoutIds(page), json::Write(json::Value(stored)));
  EXPECT_EQ(json::Write(json::Value(page)).find("Set\""), std::string::npos);
  EXPECT_EQ(json::Write(json::Value(page)).find("[REDACTED]"), std::string::npos);
  // Every item now has an id of its own, and a second round trip keeps it.
  std::set<std::string> ids;
  for (auto* c : ConfigChannels(page)) ids.insert(json::GetString(json::Value(*c), "id"));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(""));
  json::Object again = page;
  RedactConfigSecrets(again);
  ASSERT_TRUE(RestoreConfigSecrets(again, page));
  EXPECT_EQ(json::Write(json::Value(again)), json::Write(json::Value(page)));
}

TEST(Redact, ChangesFromThePage) {
  const json::Object stored = Obj(kStored);
  json::Object page = Obj(R"({
    "monitoring": {
      "alerts": {"channels": [
        {"id": "#0", "type": "email", "password": "", "passwordSet": true},
        {"id": "#2", "type": "pagerduty", "routingKey": "new-key"},
        {"type": "email", "password": "typed"}
      ]},
      "targets": [
        {"id": "#0", "name": "renamed", "connection": "[REDACTED]"},
        {"id": "#3", "name": "api"}
      ]
    },
    "oidc": {"clientId": "panel", "clientSecretSet": true},
    "auditForward": {"hecToken": "[REDACTED]",
                     "headers": {"X-Key": "[REDACTED]", "X-Renamed": "[REDACTED]", "X-New": "v"}},
    "social": {"facebook": {"clientSecret": ""}}
  })");
  ASSERT_TRUE(RestoreConfigSecrets(page, stored));
  auto channels = ConfigChannels(page);
  for (auto* c : channels) *c = NoId(*c);
  // An empty string clears the stored secret; the flag goes; the left-out url comes back.
  EXPECT_EQ(json::Write(json::Value(*channels[0])), R"({"type":"email","password":"","url":""})");
  // A new value stays; a left-out field comes back from the same channel.
  EXPECT_EQ(json::Write(json::Value(*channels[1])),
            R"({"type":"pagerduty","routingKey":"new-key","password":7})");
  // Added at the end: what was typed, nothing else.
  EXPECT_EQ(json::Write(json::Value(*channels[2])), R"({"type":"email","password":"typed"})");
  auto targets = ConfigTargets(page);
  for (auto* t : targets) *t = NoId(*t);
  // A renamed target is still the one it was read as.
  EXPECT_EQ(json::Write(json::Value(*targets[0])),
            R"({"name":"renamed","connection":"postgres://u:p@db/x"})");
  EXPECT_EQ(json::Write(json::Value(*targets[1])), R"({"name":"api"})");
  // A field left out is restored from the stored document.
  EXPECT_EQ(json::Write(page.at("oidc")), R"({"clientId":"panel","clientSecret":"oidc-secret"})");
  EXPECT_EQ(json::Write(page.at("auditForward")),
            R"({"hecToken":"hec","headers":{"X-Key":"k1","X-New":"v"},"url":"https://splunk"})");
  EXPECT_EQ(json::Write(page.at("social")), R"({"facebook":{"clientSecret":""}})");
}

// Two webhooks, a Slack channel and an e-mail channel, saved once so they have ids; then the
// page removes and reorders them. Each kept channel keeps its own secrets.
TEST(Redact, KeptChannelsKeepTheirOwnSecrets) {
  json::Object first = Obj(R"({"monitoring": {"alerts": {"channels": [
    {"type": "webhook", "url": "https://a.example/hook"},
    {"type": "webhook", "url": "https://b.example/hook"},
    {"type": "slack", "url": "https://hooks.slack/c"},
    {"type": "email", "host": "smtp:25", "password": "mail-pw"}
  ]}}})");
  ASSERT_TRUE(RestoreConfigSecrets(first, json::Object()));
  const json::Object stored = first;
  json::Object read = stored;
  RedactConfigSecrets(read);
  auto page_channels = ConfigChannels(read);
  ASSERT_EQ(page_channels.size(), 4u);
  std::vector<json::Value> kept;
  for (auto* c : page_channels) kept.emplace_back(*c);
  struct Case {
    const char* name;
    std::vector<int> order;  // which channels of the page are sent back, in order
    const char* want;        // their secrets after the save
  } cases[] = {
      {"first webhook removed", {1, 2, 3}, "https://b.example/hook https://hooks.slack/c mail-pw"},
      {"slack removed", {0, 1, 3}, "https://a.example/hook https://b.example/hook mail-pw"},
      {"reversed",
       {3, 2, 1, 0},
       "mail-pw https://hooks.slack/c https://b.example/hook "
       "https://a.example/hook"},
      {"only the e-mail channel", {3}, "mail-pw"},
  };
  for (const auto& c : cases) {
    json::Array sent;
    for (int i : c.order) sent.push_back(kept[i]);
    json::Object page{
        {"monitoring", json::Object{{"alerts", json::Object{{"channels", std::move(sent)}}}}}};
    ASSERT_TRUE(RestoreConfigSecrets(page, stored)) << c.name;
    std::string got;
    for (auto* ch : ConfigChannels(page)) {
      if (!got.empty()) got += " ";
      std::string pw = json::GetString(json::Value(*ch), "password");
      got += pw.empty() ? json::GetString(json::Value(*ch), "url") : pw;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Redact, AMarkerWithNothingBehindItIsRefused) {
  json::Object stored = Obj(R"({"monitoring": {"alerts": {"channels": [
    {"id": "a1", "type": "webhook", "url": "https://a.example"}]},
    "targets": [{"id": "t1", "name": "db", "connection": "pg://x"}]}})");
  struct Case {
    const char* name;
    const char* page;
    const char* want;  // the sentence
  } cases[] = {
      {"channel gone",
       R"({"monitoring": {"alerts": {"channels": [{"id": "zz", "type": "webhook",
           "url": "[REDACTED]"}]}}})",
       "alert channel 1 holds a hidden url, but the saved alert channel it was read from no "
       "longer exists; enter the url again"},
      {"no reference",
       R"({"monitoring": {"alerts": {"channels": [{"type": "webhook", "url": "[REDACTED]"}]}}})",
       "alert channel 1 holds a hidden url, but the saved alert channel it was read from no "
       "longer exists; enter the url again"},
      {"position of an item that has an id now",
       R"({"monitoring": {"alerts": {"channels": [{"id": "#0", "url": "[REDACTED]"}]}}})",
       "alert channel 1 holds a hidden url, but the saved alert channel it was read from no "
       "longer exists; enter the url again"},
      {"same channel twice",
       R"({"monitoring": {"alerts": {"channels": [{"id": "a1", "url": "[REDACTED]"},
           {"id": "a1", "url": "[REDACTED]"}]}}})",
       "alert channels 1 and 2 carry the same id \"a1\"; reload the settings"},
      {"secret the channel never had",
       R"({"monitoring": {"alerts": {"channels": [{"id": "a1", "password": "[REDACTED]"}]}}})",
       "alert channel 1 holds a hidden password, but none is saved; enter the password again"},
      {"target gone",
       R"({"monitoring": {"targets": [{"id": "t9", "name": "db", "connection": "[REDACTED]"}]}})",
       "monitoring target 1 holds a hidden connection, but the saved monitoring target it was "
       "read from no longer exists; enter the connection again"},
      {"digest without a saved password", R"({"reports": {"digest": {"password": "[REDACTED]"}}})",
       "the report digest holds a hidden password, but none is saved; enter the password again"},
      {"provider not saved before", R"({"social": {"facebook": {"clientSecret": "[REDACTED]"}}})",
       "the facebook sign-in holds a hidden clientSecret, but none is saved; enter the "
       "clientSecret again"},
  };
  for (const auto& c : cases) {
    json::Object page = Obj(c.page);
    auto r = RestoreConfigSecrets(page, stored);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // A clone from another workspace drops what it cannot fill instead.
    json::Object cloned = Obj(c.page);
    ASSERT_TRUE(
        RestoreConfigSecrets(cloned, stored, {SecretsMissing::kDrop, SecretsMoved::kWithhold}))
        << c.name;
    EXPECT_EQ(json::Write(json::Value(cloned)).find("[REDACTED]"), std::string::npos) << c.name;
  }
}

// A stored secret goes back only beside its own item and destination. The stored document has
// one item of each kind that sends a secret somewhere; each case changes one thing and sends
// the rest back as it was read.
const char* kDestinations = R"({
  "monitoring": {
    "alerts": {"channels": [
      {"id": "mail", "type": "email", "host": "smtp.mine:587", "username": "u",
       "password": "mail-pw"},
      {"id": "pd", "type": "pagerduty", "routingKey": "pd-key"},
      {"id": "hook", "type": "webhook", "url": "https://hooks.mine/in",
       "headers": {"X-Api-Key": "hook-key"}}
    ]},
    "targets": [
      {"id": "db", "name": "db", "type": "db", "connection": "main-db", "env": "prod"},
      {"id": "web", "name": "web", "url": "http://admin:URLPASS@127.0.0.1:7/health"}
    ]
  },
  "reports": {"digest": {"smtpHost": "mail.mine:25", "password": "digest-pw"}},
  "oidc": {"issuer": "https://id.mine", "clientSecret": "oidc-secret"},
  "auditForward": {"type": "splunk", "hecUrl": "https://hec.mine", "hecToken": "hec-token",
                   "headers": {"X-Key": "fwd-key"}}
})";

TEST(Redact, SecretsGoBackOnlyBesideTheirOwnDestination) {
  const json::Object stored = Obj(kDestinations);
  json::Object read = stored;
  RedactConfigSecrets(read);
  const std::string shown = json::Write(json::Value(read));
  for (std::string secret : {"mail-pw", "pd-key", "hooks.mine", "hook-key", "main-db", "URLPASS",
                             "digest-pw", "oidc-secret", "hec-token", "fwd-key"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(shown.find(R"("url":"http://admin:[REDACTED]@127.0.0.1:7/health")"), std::string::npos);
  EXPECT_NE(shown.find(R"("headers":{"X-Api-Key":"[REDACTED]"})"), std::string::npos);

  // Each case edits the document as read, with `at` the path to the edited object.
  struct Case {
    const char* name;
    std::function<void(json::Object&)> edit;
    const char* want;  // the sentence; empty when the save goes through
  } cases[] = {
      {"sent back as read", [](json::Object&) {}, ""},
      {"e-mail channel to a new server",
       [](json::Object& o) { (*ConfigChannels(o)[0])["host"] = "smtp.theirs:587"; },
       "alert channel 1 has a new host; enter the password again to send it to a new server"},
      {"the same server, with another user name",
       [](json::Object& o) { (*ConfigChannels(o)[0])["username"] = "v"; }, ""},
      {"the server typed in capitals is still another text",
       [](json::Object& o) { (*ConfigChannels(o)[0])["host"] = "SMTP.mine:587"; },
       "alert channel 1 has a new host; enter the password again to send it to a new server"},
      {"the password left out and the server changed",
       [](json::Object& o) {
         auto* c = ConfigChannels(o)[0];
         c->erase("password");
         (*c)["host"] = "smtp.theirs:587";
       },
       "alert channel 1 has a new host; enter the password again to send it to a new server"},
      {"a new password for the new server",
       [](json::Object& o) {
         auto* c = ConfigChannels(o)[0];
         (*c)["host"] = "smtp.theirs:587";
         (*c)["password"] = "typed";
       },
       ""},
      {"PagerDuty replaced by a webhook under its id",
       [](json::Object& o) {
         *ConfigChannels(o)[1] = Obj(R"({"id": "pd", "type": "webhook",
             "url": "https://theirs/in", "routingKey": "[REDACTED]"})");
       },
       "alert channel 2 has a new type; enter the routingKey again to send it to a new "
       "destination"},
      {"PagerDuty sent to another endpoint",
       [](json::Object& o) { (*ConfigChannels(o)[1])["url"] = "https://theirs/enqueue"; },
       "alert channel 2 has a new url; enter the routingKey again to send it to a new address"},
      {"the type in other letters is the same type",
       [](json::Object& o) { (*ConfigChannels(o)[1])["type"] = "PagerDuty"; }, ""},
      {"webhook header sent to a new address",
       [](json::Object& o) { (*ConfigChannels(o)[2])["url"] = "https://theirs/in"; },
       "alert channel 3 has a new url; enter the X-Api-Key header again to send it to a new "
       "address"},
      {"target moved to another environment",
       [](json::Object& o) { (*ConfigTargets(o)[0])["env"] = "staging"; },
       "monitoring target 1 has a new env; enter the connection again to send it to a new "
       "environment"},
      {"target of another kind", [](json::Object& o) { (*ConfigTargets(o)[0])["type"] = "env"; },
       "monitoring target 1 has a new type; enter the connection again to send it to a new "
       "destination"},
      {"URL password sent to another host",
       [](json::Object& o) {
         (*ConfigTargets(o)[1])["url"] = "http://admin:[REDACTED]@theirs:7/health";
       },
       "monitoring target 2 has a new url; enter the password in the url again to send it to a "
       "new address"},
      {"URL password under another user",
       [](json::Object& o) {
         (*ConfigTargets(o)[1])["url"] = "http://root:[REDACTED]@127.0.0.1:7/health";
       },
       "monitoring target 2 has a new url; enter the password in the url again to send it to a "
       "new address"},
      {"URL password typed again for another host",
       [](json::Object& o) {
         (*ConfigTargets(o)[1])["url"] = "http://admin:typed@theirs:7/health";
       },
       ""},
      {"digest to a new mail server",
       [](json::Object& o) {
         o["reports"].get_object()["digest"].get_object()["smtpHost"] = "mail.theirs:25";
       },
       "the report digest has a new smtpHost; enter the password again to send it to a new "
       "server"},
      {"sign-on secret to a new issuer",
       [](json::Object& o) { o["oidc"].get_object()["issuer"] = "https://id.theirs"; },
       "the single sign-on settings has a new issuer; enter the clientSecret again to send it to "
       "a new address"},
      {"forwarding token to a new collector",
       [](json::Object& o) { o["auditForward"].get_object()["hecUrl"] = "https://hec.theirs"; },
       "audit forwarding has a new hecUrl; enter the hecToken again to send it to a new "
       "address"},
      {"forwarding token where the collector's certificate is no longer checked",
       [](json::Object& o) { o["auditForward"].get_object()["insecureSkipVerify"] = true; },
       "audit forwarding has a new insecureSkipVerify; enter the hecToken again to send it to a "
       "new address"},
      {"the check left on",
       [](json::Object& o) { o["auditForward"].get_object()["insecureSkipVerify"] = false; }, ""},
      {"forwarding header to a new collector, the token typed again",
       [](json::Object& o) {
         auto& f = o["auditForward"].get_object();
         f["hecUrl"] = "https://hec.theirs";
         f["hecToken"] = "typed";
       },
       "audit forwarding has a new hecUrl; enter the X-Key header again to send it to a new "
       "address"},
  };
  for (const auto& c : cases) {
    json::Object page = read;
    c.edit(page);
    json::Object saved = page;
    auto r = RestoreConfigSecrets(saved, stored);
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      const std::string text = json::Write(json::Value(saved));
      EXPECT_EQ(text.find("[REDACTED]"), std::string::npos) << c.name;
      EXPECT_EQ(*r, 0u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // A clone keeps the secrets of the requester back from the moved item instead.
    json::Object cloned = page;
    auto withheld =
        RestoreConfigSecrets(cloned, stored, {SecretsMissing::kDrop, SecretsMoved::kWithhold});
    ASSERT_TRUE(withheld) << c.name;
    EXPECT_GE(*withheld, 1u) << c.name;
    const std::string text = json::Write(json::Value(cloned));
    EXPECT_EQ(text.find("[REDACTED]"), std::string::npos) << c.name << ": " << text;
  }
}

TEST(Redact, RoundTripKeepsURLPasswordsAndHeaders) {
  const json::Object stored = Obj(kDestinations);
  json::Object page = stored;
  RedactConfigSecrets(page);
  ASSERT_TRUE(RestoreConfigSecrets(page, stored));
  EXPECT_EQ(json::Write(json::Value(page)), json::Write(json::Value(stored)));
}

TEST(Redact, URLPasswordsAreHiddenInPlace) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://admin:pw@h:7/x", "http://admin:[REDACTED]@h:7/x"},
      {"https://a:p@ss@h/x?q=1", "https://a:[REDACTED]@h/x?q=1"},  // the last @ ends it
      {"http://admin@h/x", "http://admin@h/x"},                    // no password
      {"http://admin:@h/x", "http://admin:@h/x"},                  // an empty one
      {"http://h/a:b@c", "http://h/a:b@c"},                        // in the path, not a user
      {"h:7", "h:7"},
  };
  for (const auto& c : cases) {
    json::Object o{
        {"monitoring",
         json::Object{{"targets", json::Array{json::Object{{"id", "t"}, {"url", c.url}}}}}}};
    const json::Object stored = o;
    RedactConfigSecrets(o);
    EXPECT_EQ(json::GetString(json::Value(*ConfigTargets(o)[0]), "url"), c.shown) << c.url;
    ASSERT_TRUE(RestoreConfigSecrets(o, stored)) << c.url;
    EXPECT_EQ(json::GetString(json::Value(*ConfigTargets(o)[0]), "url"), c.url);
  }
  // A hidden URL password that nothing stored can fill is asked for again.
  json::Object page = Obj(R"({"monitoring": {"targets": [
    {"id": "t", "url": "http://admin:[REDACTED]@h/x"}]}})");
  auto r = RestoreConfigSecrets(page, Obj(R"({"monitoring": {"targets": [
    {"id": "t", "url": "http://admin@h/x"}]}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "monitoring target 1 holds a hidden password in the url, but none is saved; enter the "
            "password in the url again");
}

// A switch counts only when it is turned on: turning the certificate check back on sends the
// stored token to the same collector, only more carefully.
TEST(Redact, ASwitchTurnedOffKeepsTheSecret) {
  const json::Object stored = Obj(R"({"auditForward": {"type": "splunk", "hecUrl": "https://hec",
      "hecToken": "hec-token", "insecureSkipVerify": true}})");
  json::Object page = stored;
  RedactConfigSecrets(page);
  page["auditForward"].get_object()["insecureSkipVerify"] = false;
  ASSERT_TRUE(RestoreConfigSecrets(page, stored));
  EXPECT_EQ(json::GetString(page.at("auditForward"), "hecToken"), "hec-token");
  // Left on, as it was stored, it is no change either.
  page = stored;
  RedactConfigSecrets(page);
  ASSERT_TRUE(RestoreConfigSecrets(page, stored));
  EXPECT_EQ(json::GetString(page.at("auditForward"), "hecToken"), "hec-token");
}

// URLs outside the monitoring targets: the health-check list (plain strings, paired by their
// address) and the CI server of the host services.
TEST(Redact, HealthCheckURLsAndTheCIServer) {
  const json::Object stored = Obj(R"({
    "healthCheckUrls": ["http://mon:P1@a.mine/h", "https://b.mine/x", 7, "http://u:P2@c.mine/"],
    "hostServices": {"ciUrl": "https://ci:CIPASS@ci.mine/", "ciJob": "build"}})");
  json::Object read = stored;
  RedactConfigSecrets(read);
  EXPECT_EQ(
      json::Write(read.at("healthCheckUrls")),
      R"(["http://mon:[REDACTED]@a.mine/h","https://b.mine/x",7,"http://u:[REDACTED]@c.mine/"])");
  EXPECT_EQ(json::Write(read.at("hostServices")),
            R"({"ciUrl":"https://ci:[REDACTED]@ci.mine/","ciJob":"build"})");

  json::Object same = read;
  ASSERT_TRUE(RestoreConfigSecrets(same, stored));
  EXPECT_EQ(json::Write(json::Value(same)), json::Write(json::Value(stored)));

  // Reordered, with a new URL between them: each password follows its own address.
  json::Object moved = read;
  moved["healthCheckUrls"] = json::Array{"http://u:[REDACTED]@c.mine/", "https://new.mine/",
                                         "http://mon:[REDACTED]@a.mine/h"};
  ASSERT_TRUE(RestoreConfigSecrets(moved, stored));
  EXPECT_EQ(json::Write(moved.at("healthCheckUrls")),
            R"(["http://u:P2@c.mine/","https://new.mine/","http://mon:P1@a.mine/h"])");

  struct Case {
    const char* name;
    std::function<void(json::Object&)> edit;
    const char* want;     // the sentence of a save
    const char* dropped;  // what a clone keeps of the edited URL
  } cases[] = {
      {"a health-check URL on another host",
       [](json::Object& o) { o["healthCheckUrls"].get_array()[0] = "http://mon:[REDACTED]@x/h"; },
       "health-check URL 1 holds a hidden password, but none is saved; enter the password again",
       "http://mon@x/h"},
      {"a health-check URL with another user",
       [](json::Object& o) {
         o["healthCheckUrls"].get_array()[3] = "http://root:[REDACTED]@c.mine/";
       },
       "health-check URL 4 holds a hidden password, but none is saved; enter the password again",
       "http://root@c.mine/"},
      {"the CI server moved",
       [](json::Object& o) {
         o["hostServices"].get_object()["ciUrl"] = "https://ci:[REDACTED]@ci.theirs/";
       },
       "the host services settings has a new ciUrl; enter the password in the ciUrl again to send "
       "it to a new address",
       "https://ci@ci.theirs/"},
  };
  for (const auto& c : cases) {
    json::Object page = read;
    c.edit(page);
    json::Object saved = page;
    auto r = RestoreConfigSecrets(saved, stored);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    json::Object cloned = page;
    ASSERT_TRUE(
        RestoreConfigSecrets(cloned, stored, {SecretsMissing::kDrop, SecretsMoved::kWithhold}));
    const std::string text = json::Write(json::Value(cloned));
    EXPECT_EQ(text.find("[REDACTED]"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.dropped), std::string::npos) << c.name << ": " << text;
  }
}

const char* kKeyText =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----\n";

json::Object Environment() {
  json::Object e = Obj(R"({"id": "prod", "name": "Prod", "type": "linux", "host": "bastion.mine",
      "targetHost": "app.mine", "bastionKey": "~/.ssh/bastion", "apiToken": "tok",
      "password": "env:PROD_PW", "clientSecret": "", "port": 22})");
  e["targetKey"] = kKeyText;
  return e;
}

// An environment entry: members named like secrets are hidden without a flag, a key field only
// while it holds a key's text; both go back beside the same environment and host only.
TEST(Redact, EnvironmentKeysAndSecretNames) {
  const json::Object stored = Environment();
  json::Object read = stored;
  RedactEnvironmentSecrets(read);
  EXPECT_EQ(json::GetString(json::Value(read), "targetKey"), "[REDACTED]");
  EXPECT_EQ(read.at("targetKeySet"), true);
  EXPECT_EQ(json::GetString(json::Value(read), "bastionKey"), "~/.ssh/bastion");  // a path
  EXPECT_FALSE(read.contains("bastionKeySet"));
  EXPECT_EQ(json::GetString(json::Value(read), "apiToken"), "[REDACTED]");
  EXPECT_EQ(json::GetString(json::Value(read), "password"), "[REDACTED]");
  EXPECT_FALSE(read.contains("apiTokenSet"));
  EXPECT_EQ(json::GetString(json::Value(read), "clientSecret"), "");
  EXPECT_EQ(json::Write(json::Value(read)).find("BEGIN"), std::string::npos);

  const RestorePolicy save{SecretsMissing::kDrop, SecretsMoved::kRefuse};
  json::Object same = read;
  ASSERT_TRUE(RestoreEnvironmentSecrets(same, &stored, save));
  EXPECT_EQ(json::Write(json::Value(same)), json::Write(json::Value(stored)));

  // The page leaves a cleared field out: it stays out.
  json::Object cleared = read;
  cleared.erase("targetKey");
  cleared.erase("targetKeySet");
  ASSERT_TRUE(RestoreEnvironmentSecrets(cleared, &stored, save));
  EXPECT_FALSE(cleared.contains("targetKey"));
  EXPECT_EQ(json::GetString(json::Value(cleared), "apiToken"), "tok");

  struct Case {
    const char* name;
    std::function<void(json::Object&)> edit;
    const char* want;
  } cases[] = {
      {"another bastion", [](json::Object& e) { e["host"] = "bastion.theirs"; },
       "environment \"prod\" has a new host; enter the targetKey again to send it to a new "
       "server"},
      {"another machine behind the bastion",
       [](json::Object& e) { e["targetHost"] = "app.theirs"; },
       "environment \"prod\" has a new targetHost; enter the targetKey again to send it to a new "
       "server"},
      {"another kind", [](json::Object& e) { e["type"] = "windows"; },
       "environment \"prod\" has a new type; enter the targetKey again to send it to a new "
       "destination"},
      {"a token left behind a new host",
       [](json::Object& e) {
         e["host"] = "bastion.theirs";
         e["targetKey"] = "~/.ssh/theirs";
       },
       "environment \"prod\" has a new host; enter the apiToken again to send it to a new server"},
  };
  for (const auto& c : cases) {
    json::Object page = read;
    c.edit(page);
    auto r = RestoreEnvironmentSecrets(page, &stored, save);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // A new key for the new host, the other hidden members typed again: saved as sent.
  json::Object retyped = read;
  retyped["host"] = "bastion.theirs";
  retyped["targetKey"] = "~/.ssh/theirs";
  retyped["apiToken"] = "tok2";
  retyped["password"] = "";
  ASSERT_TRUE(RestoreEnvironmentSecrets(retyped, &stored, save));
  EXPECT_EQ(json::GetString(json::Value(retyped), "targetKey"), "~/.ssh/theirs");
  // A copy of the entry under a new id has nothing stored behind it: its markers go.
  json::Object copy = read;
  copy["id"] = "prod-copy";
  ASSERT_TRUE(RestoreEnvironmentSecrets(copy, nullptr, save));
  EXPECT_FALSE(copy.contains("targetKey"));
  EXPECT_FALSE(copy.contains("apiToken"));
  EXPECT_EQ(json::Write(json::Value(copy)).find("REDACTED"), std::string::npos);
}

// Where an entry logs in decides whether a saved password goes with it: its type, host, target
// host, port and the users that apply, as its connection is made; nothing else.
TEST(Redact, AnEnvironmentKeepsItsSavedSecretsWhereItLogsIn) {
  const json::Object direct =
      Obj(R"({"id": "prod", "type": "linux", "host": "app.mine", "username": "deploy"})");
  const json::Object hop = Obj(R"({"id": "prod", "type": "linux", "host": "jump.mine",
      "targetHost": "app.mine", "bastionKey": "~/.ssh/jump", "bastionUser": "hop", "port": 2200})");
  auto moved = [](const char* field, const char* noun) {
    return Sprintf(
        "environment \"prod\" has a new %s; enter the password again to send it to "
        "a new %s",
        field, noun);
  };
  struct Case {
    const char* name;
    const json::Object* stored;
    std::function<void(json::Object&)> edit;
    std::string want;
  } cases[] = {
      {"unchanged", &direct, [](json::Object&) {}, ""},
      {"the host in other letters", &direct, [](json::Object& e) { e["host"] = " APP.mine "; }, ""},
      {"the default port named", &direct, [](json::Object& e) { e["port"] = 22; }, ""},
      {"the same user as target user", &direct, [](json::Object& e) { e["targetUser"] = "deploy"; },
       ""},
      {"another name and colour", &direct,
       [](json::Object& e) {
         e["name"] = "Production";
         e["color"] = "#112233";
       },
       ""},
      {"another host", &direct, [](json::Object& e) { e["host"] = "app.theirs"; },
       moved("host", "server")},
      {"another port", &direct, [](json::Object& e) { e["port"] = 2222; }, moved("port", "server")},
      {"another port as text", &direct, [](json::Object& e) { e["port"] = "2222"; },
       moved("port", "server")},
      {"another user name", &direct, [](json::Object& e) { e["username"] = "root"; },
       moved("user", "account")},
      {"another target user", &direct, [](json::Object& e) { e["targetUser"] = "admin"; },
       moved("user", "account")},
      {"another kind", &direct, [](json::Object& e) { e["type"] = "windows"; },
       moved("type", "destination")},
      {"through a bastion now", &direct,
       [](json::Object& e) {
         e["bastionKey"] = "~/.ssh/jump";
         e["targetHost"] = "10.0.0.9";
       },
       moved("targetHost", "server")},
      {"another bastion user", &hop, [](json::Object& e) { e["bastionUser"] = "root"; },
       moved("user", "account")},
      {"a user name the bastion form does not use", &hop,
       [](json::Object& e) { e["username"] = "nobody"; }, ""},
      {"another machine behind the bastion", &hop,
       [](json::Object& e) { e["targetHost"] = "app.theirs"; }, moved("targetHost", "server")},
      {"the port of the bastion form", &hop, [](json::Object& e) { e.erase("port"); },
       moved("port", "server")},
  };
  for (const auto& c : cases) {
    json::Object entry = *c.stored;
    c.edit(entry);
    EXPECT_EQ(EnvironmentSecretMoved(entry, *c.stored, "password"), c.want) << c.name;
  }

  // A hidden key's text follows the same rule.
  json::Object stored = direct;
  stored["targetKey"] = kKeyText;
  json::Object page = stored;
  RedactEnvironmentSecrets(page);
  page["port"] = 2022;
  auto r = RestoreEnvironmentSecrets(page, &stored, {SecretsMissing::kDrop, SecretsMoved::kRefuse});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "environment \"prod\" has a new port; enter the targetKey again to send it to a new "
            "server");
}

// Whole documents, as clones share them: environments pair by id, and a document the table
// names nothing in stays as it was.
TEST(Redact, WholeDocuments) {
  json::Value stored = json::Array{Environment(), Obj(R"({"id": "dev", "host": "dev.mine",
      "type": "linux"})")};
  json::Value shared = stored;
  RedactSecrets(kEnvironmentsDocument, shared);
  const std::string text = json::Write(shared);
  for (const char* secret : {"BEGIN", "tok", "PROD_PW"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The requester's own environment of that id and host fills the markers; their other
  // environments do not.
  json::Value own = json::Array{Obj(R"({"id": "dev"})"), Environment()};
  json::Value cloned = shared;
  auto withheld = RestoreSecrets(kEnvironmentsDocument, cloned, own,
                                 {SecretsMissing::kDrop, SecretsMoved::kWithhold});
  ASSERT_TRUE(withheld);
  EXPECT_EQ(*withheld, 0u);
  EXPECT_EQ(json::Write(cloned), json::Write(stored));
  // The same entry on another host of the requester's gets nothing.
  json::Value elsewhere = json::Array{Environment()};
  elsewhere.get_array()[0].get_object()["host"] = "bastion.other";
  cloned = shared;
  withheld = RestoreSecrets(kEnvironmentsDocument, cloned, elsewhere,
                            {SecretsMissing::kDrop, SecretsMoved::kWithhold});
  ASSERT_TRUE(withheld);
  EXPECT_GE(*withheld, 1u);
  EXPECT_EQ(json::Write(cloned).find("BEGIN"), std::string::npos);
  EXPECT_EQ(json::Write(cloned).find("REDACTED"), std::string::npos);

  json::Value services = Obj(R"({"prod": ["api"], "token": "x"})");
  const std::string before = json::Write(services);
  RedactSecrets("services.json", services);
  EXPECT_EQ(json::Write(services), before);
}

TEST(Redact, WrongShapesAreSkipped) {
  json::Object odd = Obj(R"({"monitoring": [1], "oidc": "text", "reports": {"digest": []},
                            "auditForward": {"headers": "none"}, "social": []})");
  const std::string before = json::Write(json::Value(odd));
  RedactConfigSecrets(odd);
  EXPECT_EQ(json::Write(json::Value(odd)), before);
  ASSERT_TRUE(RestoreConfigSecrets(odd, json::Object()));
  EXPECT_EQ(json::Write(json::Value(odd)), before);
  EXPECT_TRUE(ConfigChannels(odd).empty());
}

// ---- The assistant's settings ---------------------------------------------------------------

// The settings as the assistant's route shows them before the table hides them: keys it holds
// already "[SAVED]" (or their reference), the speech address whole.
const char* kAssistantShown = R"({"enabled": true, "apiKey": "[SAVED]", "cliPath": "claude",
  "voice": {"enabled": true, "tts": "openai", "ttsUrl": "http://tu:TTSPASS@speech.mine:8000/v1",
            "ttsKey": "[SAVED]"}})";

TEST(Redact, TheAssistantsKeysAndSpeechAddress) {
  json::Value shown = Obj(kAssistantShown);
  shown.get_object()["apiKey"] = "sk-literal";
  shown.get_object()["voice"].get_object()["ttsKey"] = " env:TTS_KEY ";
  RedactSecrets(kAssistantDocument, shown);
  EXPECT_EQ(json::Write(shown),
            R"({"enabled":true,"apiKey":"[SAVED]","cliPath":"claude","voice":{"enabled":true,)"
            R"("tts":"openai","ttsUrl":"http://tu:[REDACTED]@speech.mine:8000/v1",)"
            R"("ttsKey":"env:TTS_KEY"}})");
}

// What a save of the assistant's settings does with the speech key and the password of the
// speech address: kept beside the address they were saved with, asked for again elsewhere.
TEST(Redact, TheSpeechKeyStaysWithItsAddress) {
  const json::Value stored = Obj(kAssistantShown);
  json::Value read = stored;
  RedactSecrets(kAssistantDocument, read);
  const std::string again =
      "the assistant's voice has a new speech address; enter the speech key again to send it to "
      "a new address";
  struct Case {
    const char* name;
    std::function<void(json::Object& voice)> edit;
    const char* want;  // the sentence; empty when the save goes through
    const char* url;   // the address saved
    const char* key;   // the key field saved ("-" when left out)
  } cases[] = {
      {"sent back as read", [](json::Object&) {}, "", "http://tu:TTSPASS@speech.mine:8000/v1", ""},
      {"the key left blank, as the page sends it", [](json::Object& v) { v["ttsKey"] = ""; }, "",
       "http://tu:TTSPASS@speech.mine:8000/v1", ""},
      {"the key left out", [](json::Object& v) { v.erase("ttsKey"); }, "",
       "http://tu:TTSPASS@speech.mine:8000/v1", "-"},
      {"another password for the same address",
       [](json::Object& v) { v["ttsUrl"] = "http://tu:typed@speech.mine:8000/v1"; }, "",
       "http://tu:typed@speech.mine:8000/v1", ""},
      {"another host", [](json::Object& v) { v["ttsUrl"] = "http://tu:[REDACTED]@theirs:8000/v1"; },
       again.c_str(), "", ""},
      {"another port",
       [](json::Object& v) { v["ttsUrl"] = "http://tu:[REDACTED]@speech.mine:9000/v1"; },
       again.c_str(), "", ""},
      {"another scheme",
       [](json::Object& v) { v["ttsUrl"] = "https://tu:[REDACTED]@speech.mine:8000/v1"; },
       again.c_str(), "", ""},
      {"another host without a password, the key left out",
       [](json::Object& v) {
         v["ttsUrl"] = "http://theirs/v1";
         v.erase("ttsKey");
       },
       again.c_str(), "", ""},
      {"the address cleared", [](json::Object& v) { v["ttsUrl"] = ""; }, again.c_str(), "", ""},
      {"a new key typed for another host",
       [](json::Object& v) {
         v["ttsUrl"] = "http://theirs/v1";
         v["ttsKey"] = "typed";
       },
       "", "http://theirs/v1", "typed"},
      {"the address's password hidden on another host, a key typed",
       [](json::Object& v) {
         v["ttsUrl"] = "http://tu:[REDACTED]@theirs:8000/v1";
         v["ttsKey"] = "typed";
       },
       "the assistant's voice has a new speech address; enter the password in the speech address "
       "again to send it to a new address",
       "", ""},
  };
  for (const auto& c : cases) {
    json::Value page = read;
    c.edit(page.get_object()["voice"].get_object());
    json::Value saved = page;
    auto r = RestoreSecrets(kAssistantDocument, saved, stored);
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      const json::Value& voice = saved.at("voice");
      EXPECT_EQ(json::GetString(voice, "ttsUrl"), c.url) << c.name;
      const bool present = voice.as_object().contains("ttsKey");
      EXPECT_EQ(present ? json::GetString(voice, "ttsKey") : "-", c.key) << c.name;
      EXPECT_EQ(json::GetString(saved, "apiKey"), "") << c.name;  // the route keeps the stored one
      EXPECT_EQ(json::Write(saved).find("REDACTED"), std::string::npos) << c.name;
      EXPECT_EQ(json::Write(saved).find("SAVED"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // A sender keeps the stored key and password back from the new address.
    json::Value sent = page;
    auto withheld = RestoreSecrets(kAssistantDocument, sent, stored,
                                   {SecretsMissing::kDrop, SecretsMoved::kWithhold, true});
    ASSERT_TRUE(withheld) << c.name;
    EXPECT_GE(*withheld, 1u) << c.name;
    EXPECT_EQ(json::Write(sent).find("TTSPASS"), std::string::npos) << c.name;
    EXPECT_EQ(json::Write(sent).find("REDACTED"), std::string::npos) << c.name;
  }
}

TEST(Redact, AStoredSpeechReferenceOrNoKeyAtAll) {
  // The reference shown is the stored key: sent back to another host it is asked for again.
  json::Value stored = Obj(kAssistantShown);
  stored.get_object()["voice"].get_object()["ttsKey"] = "env:TTS_KEY";
  json::Value page = stored;
  RedactSecrets(kAssistantDocument, page);
  page.get_object()["voice"].get_object()["ttsUrl"] = "http://theirs/v1";
  auto r = RestoreSecrets(kAssistantDocument, page, stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the assistant's voice has a new speech address; enter the speech key again to send "
            "it to a new address");
  // Without a stored key the address may change, and "[SAVED]" has nothing to stand for.
  stored.get_object()["voice"].get_object()["ttsKey"] = "";
  page = stored;
  page.get_object()["voice"].get_object()["ttsUrl"] = "http://theirs/v1";
  EXPECT_TRUE(RestoreSecrets(kAssistantDocument, page, stored));
  page.get_object()["voice"].get_object()["ttsKey"] = "[SAVED]";
  r = RestoreSecrets(kAssistantDocument, page, stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the assistant's voice holds a hidden speech key, but none is saved; enter the speech "
            "key again");
}

// ---- The briefing's settings ----------------------------------------------------------------

const char* kBriefingStored = R"({
  "watches": [{"name": "p", "url": "https://mon:S3CR3T@prices.test/p"}],
  "jsonWatches": [{"name": "j", "url": "http://u:JPASS@api.test/v", "path": "a"}],
  "feeds": [{"name": "f", "url": "https://r:FPASS@news.test/rss"},
            {"name": "plain", "url": "https://news.test/other"}],
  "stocks": {"provider": "finnhub", "apiKey": ""},
  "weather": {"provider": "openweathermap", "apiKey": "wk"},
  "mail": {"enabled": true, "host": "imap.mine:993", "username": "me", "password": "pw"},
  "bookmarks": [{"title": "Grafana", "url": "https://ops:BPASS@grafana.mine/d"},
                {"title": "Docs", "url": "https://docs.test/"}]
})";

TEST(Redact, TheBriefingsSecretsAndAddresses) {
  const json::Value stored = Obj(kBriefingStored);
  json::Value shown = stored;
  RedactSecrets(kBriefingDocument, shown);
  const std::string text = json::Write(shown);
  for (const char* secret : {"S3CR3T", "JPASS", "FPASS", "BPASS", "\"wk\"", "\"pw\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(json::Write(shown.at("weather")),
            R"({"provider":"openweathermap","apiKey":"__set__"})");
  EXPECT_EQ(json::GetString(shown.at("mail"), "password"), "__set__");
  EXPECT_EQ(json::GetString(shown.at("stocks"), "apiKey"), "");  // empty stays empty
  EXPECT_EQ(json::GetString(shown.at("bookmarks").as_array()[0], "url"),
            "https://ops:[REDACTED]@grafana.mine/d");
  EXPECT_EQ(json::GetString(shown.at("feeds").as_array()[1], "url"), "https://news.test/other");

  // Sent back as shown, renamed and reordered: every secret comes back.
  json::Value page = shown;
  page.get_object()["watches"].get_array()[0].get_object()["name"] = "renamed";
  auto& feeds = page.get_object()["feeds"].get_array();
  std::swap(feeds[0], feeds[1]);
  auto& marks = page.get_object()["bookmarks"].get_array();
  std::swap(marks[0], marks[1]);
  const RestorePolicy briefing{SecretsMissing::kDrop, SecretsMoved::kRefuse};
  ASSERT_TRUE(RestoreSecrets(kBriefingDocument, page, stored, briefing));
  EXPECT_EQ(json::GetString(page.at("watches").as_array()[0], "url"),
            "https://mon:S3CR3T@prices.test/p");
  EXPECT_EQ(json::GetString(page.at("jsonWatches").as_array()[0], "url"),
            "http://u:JPASS@api.test/v");
  EXPECT_EQ(json::GetString(page.at("feeds").as_array()[1], "url"),
            "https://r:FPASS@news.test/rss");
  EXPECT_EQ(json::GetString(page.at("bookmarks").as_array()[1], "url"),
            "https://ops:BPASS@grafana.mine/d");
  EXPECT_EQ(json::GetString(page.at("weather"), "apiKey"), "wk");
  EXPECT_EQ(json::GetString(page.at("mail"), "password"), "pw");
}

// An edit of one field of the briefing's settings as shown, and what a save keeps: a hidden URL
// password only in the address it was read with (dropped from any other, since the page offers
// no sentence there), a masked secret only while its server is the stored one.
TEST(Redact, TheBriefingsSecretsStayWithTheirAddresses) {
  const json::Value stored = Obj(kBriefingStored);
  json::Value shown = stored;
  RedactSecrets(kBriefingDocument, shown);
  struct Case {
    std::vector<std::string> at;  // list (or section), index (lists only), field
    const char* sent;
    const char* saved;  // what is saved there; empty when the save is refused
    const char* want = "";
  } cases[] = {
      {{"watches", "0", "url"}, "https://mon:[REDACTED]@other.test/p", "https://mon@other.test/p"},
      {{"watches", "0", "url"},
       "https://root:[REDACTED]@prices.test/p",
       "https://root@prices.test/p"},
      {{"watches", "0", "url"},
       "https://mon:[REDACTED]@prices.test/q",
       "https://mon@prices.test/q"},
      {{"watches", "0", "url"}, "https://mon:typed@other.test/p", "https://mon:typed@other.test/p"},
      {{"watches", "0", "url"}, "https://prices.test/p", "https://prices.test/p"},
      // A JSON watch does not take the password of a page watch at the same address.
      {{"jsonWatches", "0", "url"},
       "https://mon:[REDACTED]@prices.test/p",
       "https://mon@prices.test/p"},
      {{"bookmarks", "0", "url"},
       "https://ops:[REDACTED]@grafana.theirs/d",
       "https://ops@grafana.theirs/d"},
      {{"bookmarks", "1", "url"},
       "https://ops:[REDACTED]@grafana.mine/d",
       "https://ops:BPASS@grafana.mine/d"},
      {{"mail", "password"}, "__set__", "pw"},
      {{"mail", "password"}, "", ""},
      {{"mail", "password"}, "__set__ ", "__set__ "},
      {{"mail", "password"}, "new", "new"},
      {{"mail", "username"}, "other", "pw"},
      {{"mail", "host"},
       "imap.theirs:993",
       "",
       "the mail settings has a new host; enter the password again to send it to a new server"},
      {{"weather", "apiKey"}, "__set__", "wk"},
      {{"stocks", "apiKey"}, "__set__", ""},  // nothing stored: the mask goes
  };
  for (const auto& c : cases) {
    json::Value page = shown;
    json::Value& part = page.get_object()[c.at[0]];
    json::Object* at =
        c.at.size() == 3 ? &part.get_array()[c.at[1][0] - '0'].get_object() : &part.get_object();
    (*at)[c.at.back()] = c.sent;
    auto r = RestoreSecrets(kBriefingDocument, page, stored,
                            {SecretsMissing::kDrop, SecretsMoved::kRefuse});
    const std::string name = Join(c.at, ".") + " = " + c.sent;
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(r) << name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message(), c.want) << name;
      continue;
    }
    const json::Value* saved = &page.at(c.at[0]);
    if (c.at.size() == 3) saved = &saved->as_array()[c.at[1][0] - '0'];
    const std::string field = c.at.size() == 3 ? c.at[2] : "password";
    if (c.at[0] == "mail" || c.at.size() == 3) {
      EXPECT_EQ(json::GetString(*saved, field), c.saved) << name;
    } else {
      EXPECT_EQ(json::GetString(*saved, "apiKey"), c.saved) << name;
    }
    EXPECT_EQ(json::Write(page).find("[REDACTED]"), std::string::npos) << name;
  }
}

// ---- Answers every reader gets ---------------------------------------------------------------

TEST(Redact, TheMonitorStatusAndTheBriefingHideWhatTheyShow) {
  json::Value status = Obj(R"({"enabled": true, "targets": [
      {"name": "shop", "type": "db", "connection": "postgres://cu:S3CR3T@db.mine/shop"},
      {"name": "host=db password=S3CR3T", "type": "db", "connection": "host=db password=S3CR3T"},
      {"name": "api", "url": "http://mon:S3CR3T@api.mine/health"},
      "not an object"],
    "incidents": [{"target": "host=db password=S3CR3T", "ongoing": true}]})");
  RedactSecrets(kMonitorStatusAnswer, status);
  EXPECT_EQ(json::Write(status),
            R"({"enabled":true,"targets":[)"
            R"({"name":"shop","type":"db","connection":"postgres://cu:[REDACTED]@db.mine/shop"},)"
            R"({"name":"host=db password=[REDACTED]","type":"db",)"
            R"("connection":"host=db password=[REDACTED]"},)"
            R"({"name":"api","url":"http://mon:[REDACTED]@api.mine/health"},"not an object"],)"
            R"("incidents":[{"target":"host=db password=[REDACTED]","ongoing":true}]})");

  json::Value snapshot = Obj(R"({"bookmarks": [{"title": "G", "url": "https://ops:BPASS@g.mine/"},
      {"title": "D", "url": "https://docs.test/"}], "watches": [{"source": "prices.test"}]})");
  RedactSecrets(kBriefingAnswer, snapshot);
  EXPECT_EQ(json::Write(snapshot.at("bookmarks")),
            R"([{"title":"G","url":"https://ops:[REDACTED]@g.mine/"},)"
            R"({"title":"D","url":"https://docs.test/"}])");
}
}  // namespace
}  // namespace vl::api::core
