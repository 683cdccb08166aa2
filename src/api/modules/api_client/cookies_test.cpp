// The jar registry and /api/http/cookies.
#include "api/modules/api_client/test_support.h"

namespace vl::modules::api_client {
namespace {

using namespace testing;

// Posts the body as given, so a test can also send text that is not JSON.
JSONReply post(Panel& p, const std::string& body) {
  return CallJSON(BearerRequest("POST", p.URL("/api/http/cookies"), body, ""));
}

// The steps share one panel, so their order matters: the listing starts empty, the refused edits
// add nothing, two jars are filled, and the deletes then take them away.
TEST(CookiesRoute, EditsListsAndRefusals) {
  GateScope gate;
  vl::testing::WorkDir work;
  Panel panel;
  auto empty = CallJSON(BearerRequest("GET", panel.URL("/api/http/cookies"), "", ""));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"jars\":[]}\n");

  // A wrong letter case, an ssh target without its environment, and no target at all. The change
  // list is empty, so the refusal can only come from the target.
  for (const char* target : {"Panel", "ssh", ""}) {
    auto r = post(panel, std::string("{\"target\":\"") + target + "\",\"changes\":[]}");
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.error(), "say which jar: panel, or ssh: and an environment");
  }
  json::Array many;
  // 201 changes are one past the limit of 200.
  for (int i = 0; i < 201; i++) many.push_back(json::Object{{"op", "clear"}});
  auto tooMany = post(panel, json::Write(json::Object{{"target", "panel"}, {"changes", many}}));
  EXPECT_EQ(tooMany.error(), "at most 200 cookie changes at once");
  EXPECT_EQ(post(panel, "{nope").error(), "invalid request");

  // The second change has a URL without a host. The reply is still 200 and the jar ends with one
  // cookie, so a bad change is skipped and does not fail the batch.
  auto set = post(panel, R"({"target":"ssh:box","changes":[
      {"op":"set","url":"http://h.test/a/b","name":"a","value":"1","maxAge":60},
      {"op":"set","url":"/no/host","name":"b","value":"2"}]})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto set2 = post(panel, R"({"target":"panel","changes":[
      {"op":"set","url":"https://h.test/","name":"p","value":"1","secure":true,"httpOnly":true,
       "expires":"2030-01-01T02:00:00+02:00"}]})");
  const auto& jars = set2.json.at("jars").as_array();
  ASSERT_EQ(jars.size(), 2u);
  // The panel's jar is listed first although ssh:box was filled before it.
  EXPECT_EQ(json::GetString(jars[0], "target"), "panel");
  EXPECT_EQ(json::GetString(jars[1], "target"), "ssh:box");
  const auto& p = jars[0].at("cookies").at(0);
  // 02:00 at offset +02:00 is midnight in UTC.
  EXPECT_EQ(json::GetString(p, "expires"), "2030-01-01T00:00:00Z");
  EXPECT_TRUE(p.at("secure").as_bool());
  EXPECT_TRUE(p.at("hostOnly").as_bool());
  // No path was sent, so it comes from the URL: /a/b without its last segment is /a.
  EXPECT_EQ(json::GetString(jars[1].at("cookies").at(0), "path"), "/a");
  EXPECT_EQ(jars[1].at("cookies").as_array().size(), 1u);

  // This removes the jar's one cookie, and the emptied jar leaves the listing with it.
  auto del = CallJSON(BearerRequest(
      "DELETE", panel.URL("/api/http/cookies?target=ssh:box&name=a&domain=h.test&path=/a"), "",
      ""));
  EXPECT_EQ(del.json.at("jars").as_array().size(), 1u);
  auto all = CallJSON(BearerRequest("DELETE", panel.URL("/api/http/cookies"), "", ""));
  EXPECT_EQ(all.body, "{\"jars\":[]}\n");
}

TEST(JarRegistry, TheLeastRecentlyUsedJarGoesPastTheLimit) {
  Time t = FromUnix(1'800'000'000);
  // The clock captures t by reference, so moving t moves the registry's time.
  httpJars jars([&] { return t; });
  jars.maxJars = 3;
  // Holding this jar keeps its address taken, so the pointer comparison at the end cannot match by
  // chance.
  auto first = jars.jar("", "a", "panel");
  t += std::chrono::seconds(1);
  jars.jar("", "b", "panel");
  t += std::chrono::seconds(1);
  jars.jar("", "c", "panel");
  t += std::chrono::seconds(1);
  jars.jar("", "b", "panel");  // used again
  t += std::chrono::seconds(1);
  // By now "a" was last used at second 0, "c" at 2 and "b" at 3, so the fourth jar pushes out "a".
  jars.jar("", "d", "panel");
  EXPECT_EQ(jars.size(), 3u);
  // "a" was evicted: asking again makes a new, empty jar; its old one stays usable meanwhile.
  EXPECT_NE(jars.jar("", "a", "panel").get(), first.get());
  first->Clear();
}

}  // namespace
}  // namespace vl::modules::api_client
