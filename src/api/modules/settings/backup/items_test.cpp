#include "api/modules/settings/backup/items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vl::modules::settings::backup {
namespace {

std::vector<std::string> Keys(std::string_view name, std::string_view content) {
  std::vector<std::string> out;
  auto items = documentItems(name, content);
  EXPECT_TRUE(items) << content;
  if (!items) return out;
  for (const auto& i : *items) out.push_back(i.Key);
  return out;
}

TEST(DocumentItems, RepeatedKeysAreNumberedAndSelectTheirOwnElement) {
  constexpr std::string_view kDoc =
      R"([{"id":"a","n":1},{"id":"a","n":2},{"id":"a","n":3},{"id":"b","n":4}])";
  EXPECT_THAT(Keys("api_collections.json", kDoc), ::testing::ElementsAre("a", "a #2", "a #3", "b"));
  EXPECT_EQ(filterExportDocument("api_collections.json", kDoc, {"a #2"}),
            "[\n  {\n    \"id\": \"a\",\n    \"n\": 2\n  }\n]\n");
}

TEST(DocumentItems, KeysAndLabelsOfListElements) {
  struct Case {
    std::string element, key, label;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"x":1})", "#3", "Entry 3"},
           {R"("named")", "named", "named"},
           {R"({"id":1.50})", "1.50", "1.50"},
           {R"({"id":12345678901234567890123})", "12345678901234567890123",
            "12345678901234567890123"},
           {R"({"name":true})", "true", "true"},
           {R"({"id":"  spaced  ","title":"T"})", "spaced", "T"},
           {R"({"id":{"no":1},"path":"/p","key":"k"})", "/p", "/p"},
           {R"({"title":"only title"})", "only title", "only title"},
           {R"(null)", "#3", "Entry 3"},
           {R"("")", "#3", "Entry 3"},
       }) {
    SCOPED_TRACE(c.element);
    auto items =
        documentItems("templates.json", "[{\"id\":\"x\"},{\"id\":\"y\"}," + c.element + "]");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[2].Key, c.key);
    EXPECT_EQ((*items)[2].Label, c.label);
  }
}

TEST(DocumentItems, Details) {
  std::string long_text;
  for (int i = 0; i < 20; i++) long_text += "line " + std::to_string(i) + "\r\n";
  long_text += std::string(100, 'x');
  // 119 ASCII bytes and then a two-byte character: the cut may not split it.
  std::string accented = std::string(119, 'a') + "é and more";
  struct Case {
    std::string element, detail;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"method":"post","url":"https://api.example.com/v1"})",
            "POST https://api.example.com/v1"},
           {R"({"method":"get","url":"https://bob:hunter2@api.example.com/"})",
            "GET https://bob:****@api.example.com/"},
           {R"({"url":"postgres://app:s3cret@db:5432/x"})", "postgres://app:****@db:5432/x"},
           {R"({"dsn":"host=db user=app password=s3cret"})", "host=db user=app password=****"},
           {R"({"description":)" + json::Write(json::Value(long_text)) + "}",
            "line 0  line 1  line 2  line 3  line 4  line 5  line 6  line 7  line 8  line 9  line "
            "10  line 11  line 12  line 13  line…"},
           {R"({"description":")" + accented + R"("})", std::string(119, 'a') + "…"},
           {R"({"host":"  h1  ","type":"ssh"})", "h1"},
           {R"({"method":"get"})", "get"},
           {R"({"baseUrl":"https://b"})", "https://b"},
           {R"({"name":"n"})", ""},
       }) {
    SCOPED_TRACE(c.element);
    auto items = documentItems("api_collections.json", "[" + c.element + "]");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].Detail, c.detail);
  }
}

TEST(DocumentItems, KeyedDocumentsListSortedWithServiceCounts) {
  auto items = documentItems("services.json", R"({"b":[1],"a":[1,2],"c":"x","d":[]})");
  ASSERT_TRUE(items);
  EXPECT_THAT(*items, ::testing::ElementsAre(
                          exportItem{"a", "a", "2 services"}, exportItem{"b", "b", "1 service"},
                          exportItem{"c", "c", ""}, exportItem{"d", "d", "0 services"}));
  EXPECT_EQ(
      filterExportDocument("toolchains.json", R"({"b":[1.0],"a":{"z":1,"y":2},"c":3})", {"b", "a"}),
      "{\n  \"a\": {\n    \"z\": 1,\n    \"y\": 2\n  },\n  \"b\": [\n    1.0\n  ]\n}\n");
}

TEST(DocumentItems, ShapesThatDoNotParseGiveNoResult) {
  struct Case {
    std::string name, content;
  };
  for (const auto& c : std::vector<Case>{{"config.json", R"({"theme":"x"})"},
                                         {"environments.json", "not json"},
                                         {"services.json", "[1]"},
                                         {"dbclient.yaml", "connections: just text\n"},
                                         {"dbclient.yaml", "connections: [a, b]\n"},
                                         {"dbclient.yaml", "connections: {a: 1\n"}}) {
    SCOPED_TRACE(c.name + " " + c.content);
    EXPECT_FALSE(documentItems(c.name, c.content));
    EXPECT_FALSE(filterExportDocument(c.name, c.content, {"a"}));
  }
  // Well formed but empty: a result with no entries.
  EXPECT_THAT(documentItems("environments.json", "[]").value(), ::testing::IsEmpty());
  EXPECT_THAT(documentItems("dbclient.yaml", "defaults:\n  output: table\n").value(),
              ::testing::IsEmpty());
  EXPECT_THAT(documentItems("dbclient.yaml", "").value(), ::testing::IsEmpty());
}

TEST(DocumentItems, DatabaseConnectionsSortedAndFiltered) {
  constexpr std::string_view kYAML = R"(# connections of the team
connections:
  zeta:
    type: " postgres "
    dsn: postgres://u:p@h/db
  alpha:  # the first one
    type: sqlite
    dsn: file.db
  beta:
    dsn: x
defaults:
  timeout: 30s
  output: table
)";
  auto items = documentItems("dbclient.yaml", kYAML);
  ASSERT_TRUE(items);
  EXPECT_THAT(*items, ::testing::ElementsAre(exportItem{"alpha", "alpha", "sqlite"},
                                             exportItem{"beta", "beta", ""},
                                             exportItem{"zeta", "zeta", "postgres"}));
  auto filtered = filterExportDocument("dbclient.yaml", kYAML, {"zeta", "alpha"});
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, R"(connections:
  alpha:
    dsn: file.db
    type: sqlite
  zeta:
    dsn: postgres://u:p@h/db
    type: " postgres "
defaults:
  output: table
  timeout: 30s
)");
  EXPECT_EQ(filterExportDocument("dbclient.yaml", kYAML, {}),
            "connections: {}\ndefaults:\n  output: table\n  timeout: 30s\n");
}

TEST(EnvSelection, ExcludedAreTheUnchosenTrimmedIds) {
  EXPECT_THAT(
      newEnvSelection(R"([{"id":" a "},{"id":"b"},{"id":""},{"name":"no id"},{"id":"c"}])", {"b"}),
      ::testing::ElementsAre("a", "c"));
  for (std::string doc : {R"({"id":"a"})", R"([{"id":1}])", R"(["a"])", "oops"}) {
    SCOPED_TRACE(doc);
    EXPECT_THAT(newEnvSelection(doc, {}), ::testing::IsEmpty());
  }
}

TEST(Cascade, ReferencesToExcludedEnvironmentsGo) {
  const std::set<std::string> gone = {"old"};
  struct Case {
    std::string name, content;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"config.json",
            R"({"theme":"t","startupEnv":"old","lastEnvironment":"old","logLines":1.50,
                "dashboardHiddenEnvs":{"z":true,"old":true},
                "metricsDash":{"envOrder":["old","keep"],"b":1}})",
            R"({
  "dashboardHiddenEnvs": {
    "z": true
  },
  "lastEnvironment": "",
  "logLines": 1.50,
  "metricsDash": {
    "b": 1,
    "envOrder": [
      "keep"
    ]
  },
  "startupEnv": "__last__",
  "theme": "t"
}
)"},
           {"config.json", R"({"startupEnv":"keep","lastEnvironment":"keep"})", std::nullopt},
           {"config.json", R"({"metricsDash":{"envOrder":[1,"old"]},"dashboardHiddenEnvs":[]})",
            std::nullopt},
           {"services.json", R"({"old":[1],"keep":[2]})", "{\n  \"keep\": [\n    2\n  ]\n}\n"},
           {"toolchains.json", R"({"keep":{}})", std::nullopt},
           {"custom_actions.json",
            R"([{"z":1,"target":"old","id":"a"},{"target":"keep","y":1,"x":2},
                {"scheduleEnvs":["old","keep"],"id":"c"},"text"])",
            R"([
  {
    "id": "a",
    "target": "",
    "z": 1
  },
  {
    "target": "keep",
    "y": 1,
    "x": 2
  },
  {
    "id": "c",
    "scheduleEnvs": [
      "keep"
    ]
  },
  "text"
]
)"},
           {"custom_actions.json", R"([{"target":"keep","scheduleEnvs":"old"}])", std::nullopt},
           {"environments.json", R"([{"id":"old"}])", std::nullopt},
           {"api_envs.json", R"([{"id":"old"}])", std::nullopt},
           {"config.json", "not json", std::nullopt},
       }) {
    SCOPED_TRACE(c.name + " " + c.content);
    EXPECT_EQ(cascadeExcludedEnvs(c.name, c.content, gone), c.want);
  }
  EXPECT_EQ(cascadeExcludedEnvs("services.json", R"({"old":[]})", {}), std::nullopt);
}

TEST(Literals, NumbersKeepTheirTextAndStringsStayStrings) {
  auto v = ParseKeepingLiterals(R"({"a":1.50,"b":[1e3,-0.0],"c":"\u0001\u0002num:7","d":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Write(*v), R"({"a":1.50,"b":[1e3,-0.0],"c":"\u0001\u0002num:7","d":2})");
  EXPECT_FALSE(ParseKeepingLiterals("{bad"));
}

TEST(ItemLabels, EveryListedDocumentButTheSettingsHasOne) {
  EXPECT_EQ(ItemLabel("environments.json"), "environments");
  EXPECT_EQ(ItemLabel("api_collections.json"), "saved requests");
  EXPECT_EQ(ItemLabel("dbclient.yaml"), "connections");
  EXPECT_EQ(ItemLabel("config.json"), "");
  EXPECT_EQ(ItemLabel("credentials.json"), "");
}

}  // namespace
}  // namespace vl::modules::settings::backup
