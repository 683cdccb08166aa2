// The spoken text of answers, from the Markdown-in, speech-out table the page's own script is
// checked against too.
#include "assistant/speech_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::assistant {
namespace {

struct Case {
  std::string Name, In, Out;
  int64_t Limit = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &Case::Name), Field("in", &Case::In),
                           Field("out", &Case::Out), Field("limit", &Case::Limit));
  }
};

TEST(SpeechText, SharedTable) {
  const char* src = std::getenv("VL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto doc = ReadFile(std::string(src) + "/tests/fixtures/speech_text.json");
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<Case> cases;
  ASSERT_TRUE(json::Unmarshal(*doc, cases));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(SpeechText(c.In, static_cast<int>(c.Limit)), c.Out) << c.Name;
  }
}

TEST(SpeechText, InvalidUTF8ReadsAsReplacement) {
  std::string out = SpeechText("bad \xff byte\n```\n", 1200);
  EXPECT_TRUE(ValidUTF8(out));
  EXPECT_EQ(out, "bad \xEF\xBF\xBD byte. The details are on screen.");
}

TEST(SpeechText, CutCountsCodePoints) {
  // Ten two-byte letters per word: a byte count would cut far earlier.
  std::string word;
  for (int i = 0; i < 10; i++) word += "é";
  std::string text;
  for (int i = 0; i < 20; i++) text += word + " ";
  std::string out = SpeechText(text, 50);
  EXPECT_EQ(out, word + " " + word + " " + word + " " + word + "… The details are on screen.");
}

TEST(SpeechJSON, DepthIgnoresBracketsInStrings) {
  EXPECT_EQ(speechJSONDepth(R"({"a": "[{\"}", "b": [)"), 2);
  EXPECT_EQ(speechJSONDepth("]},"), -2);
  EXPECT_TRUE(speechStartsJSON("[ -1, 2]"));
  EXPECT_FALSE(speechStartsJSON("[see below]"));
  EXPECT_FALSE(speechStartsJSON("{x}"));
  EXPECT_TRUE(speechTableRow("|a|"));
  EXPECT_FALSE(speechTableRow("|a"));
}

}  // namespace
}  // namespace vl::assistant
