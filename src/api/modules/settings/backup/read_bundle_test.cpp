#include <gtest/gtest.h>

#include <string>

#include "api/modules/settings/backup/backup.h"
#include "base/json/json.h"

namespace vl::modules::settings::backup {
namespace {

// Each name's bytes as written in the file, however many names the file holds, and of a name
// given twice the value the parser kept.
TEST(ReadBundle, ManyNamesAndARepeatedOne) {
  constexpr int kNames = 40000;
  std::string body = R"({"schemaVersion":1,"documents":{)";
  for (int i = 0; i < kNames; i++) {
    body += "\"doc-" + std::to_string(i) + ".json\":{ \"n\": " + std::to_string(i) + ".50 },";
  }
  body += R"("templates.json":[ 1 ],"config.json":{"a":1},"templates.json":[ 2.0 ]}})";
  auto parsed = ReadBundle(body);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->documents.size(), static_cast<size_t>(kNames + 2));
  for (int i : {0, 1, 9999, kNames - 1}) {
    const auto& doc = parsed->documents.at("doc-" + std::to_string(i) + ".json");
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, "{ \"n\": " + std::to_string(i) + ".50 }");
  }
  EXPECT_EQ(*parsed->documents.at("config.json"), R"({"a":1})");

  auto whole = json::Parse(body);
  ASSERT_TRUE(whole);
  const json::Value& kept = whole->at("documents").at("templates.json");
  const std::string& written = *parsed->documents.at("templates.json");
  auto again = json::Parse(written);
  ASSERT_TRUE(again) << written;
  EXPECT_EQ(*again, kept) << written;
  EXPECT_TRUE(written == "[ 1 ]" || written == "[ 2.0 ]") << written;
}

}  // namespace
}  // namespace vl::modules::settings::backup
