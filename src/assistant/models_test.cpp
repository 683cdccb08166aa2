// Reading model and voice lists: the answer shapes, the entry limits and the size limit.
#include "assistant/models.h"

#include <gtest/gtest.h>

#include "assistant/fake_model.h"

namespace vl::assistant {
namespace {

// Flattens a list to "id=name,id" so that ids, names and order are compared in one string; the
// name part is absent when the name is empty.
std::string ids(const std::vector<Model>& list) {
  std::string out;
  for (const auto& m : list) {
    if (!out.empty()) out += ",";
    out += m.ID;
    if (!m.Name.empty()) out += "=" + m.Name;
  }
  return out;
}

TEST(ParseNameList, Shapes) {
  struct {
    std::string answer;
    bool voices;
    bool ok;
    std::string want;
  } cases[] = {
      {R"({"data":[{"id":"a","display_name":"A one"},{"name":"x"}]})", false, true, "a=A one,x"},
      {R"({"data":[{"voice_id":"v1","name":"Voice One"},{"key":"k","name":""}]})", true, true,
       "v1=Voice One,k"},
      {R"(["s1", 3, null, {"id":"  "}, "s2"])", false, true, "s1,s2"},
      {R"({"voices":{"en_GB-alan-medium":{},"de":{}}})", true, true, "en_GB-alan-medium,de"},
      {R"({"de":{},"en":{}})", true, true, "de,en"},
      // The first of data, voices, models is read; the others are not looked at.
      {R"({"models":["m"],"data":["d"]})", false, true, "d"},
      {R"({"data":null,"models":["m"]})", false, false, ""},
      {R"({"de":{}})", false, false, ""},
      {R"({"data":{"a":1}})", false, false, ""},
      {R"("text")", true, false, ""},
      {"not json", true, false, ""},
      {"[]", false, true, ""},
  };
  for (const auto& c : cases) {
    auto [list, ok] = parseNameList(c.answer, c.voices);
    // The flag is checked apart from the entries because "[]" and a rejected answer both give an
    // empty string.
    EXPECT_EQ(ok, c.ok) << c.answer;
    EXPECT_EQ(ids(list), c.want) << c.answer;
  }
}

// The calls build on one list, so their order matters: the duplicate needs the first entry, and
// the filling loop starts from the four that survive.
TEST(AddModel, Limits) {
  std::vector<Model> list;
  addModel(list, " a ", "a");                 // name equal to the id is dropped
  addModel(list, "a", "again");               // duplicate
  addModel(list, "b", "Line\n  two");         // one line
  addModel(list, "bad\x01id", "");            // not printable
  addModel(list, "c", "bell\x07");            // name dropped, entry kept
  addModel(list, std::string(201, 'x'), "");  // too long
  addModel(list, std::string(200, 'y'), std::string(300, 'n'));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(ids({list[0], list[1], list[2]}), "a,b=Line two,c");
  // The cut name is 199 letters plus the ellipsis, which makes 200 characters although the string
  // is 202 bytes long.
  EXPECT_EQ(list[3].Name, std::string(199, 'n') + "…");
  // Four entries are present, so this adds m0 to m495 to reach the cap.
  for (int i = 0; list.size() < 500; i++) addModel(list, "m" + std::to_string(i), "");
  addModel(list, "one-too-many", "");
  EXPECT_EQ(list.size(), 500u);
  EXPECT_NE(list.back().ID, "one-too-many");
}

TEST(SortModels, ByteOrderAndStable) {
  // In byte order "B" (0x42) precedes "a" (0x61). The two "b" entries carry different names to
  // show that equal ids keep their input order.
  std::vector<Model> list{{"b", "2"}, {"B", ""}, {"a", ""}, {"b", "1"}};
  sortModels(list);
  EXPECT_EQ(ids(list), "B,a,b=2,b=1");
}

TEST(SpeechService, Same) {
  // An empty address takes the provider's default, and the comparison then ignores the host's
  // letter case and the trailing slash.
  EXPECT_TRUE((SpeechService{" OpenAI ", ""}.Same({"openai", "https://API.openai.com/v1/"})));
  EXPECT_TRUE((SpeechService{"piper", ""}.Same({"piper", "http://127.0.0.1:5000"})));
  EXPECT_FALSE((SpeechService{"kokoro", "http://a:1/v1"}.Same({"kokoro", "http://b:1/v1"})));
  EXPECT_FALSE((SpeechService{"kokoro", ""}.Same({"openai", ""})));
  // An unknown provider and an empty one both normalise to "browser", whose address is blanked, so
  // "x" and "y" play no part.
  EXPECT_TRUE((SpeechService{"festival", "x"}.Same({"", "y"})));
}

TEST(ListSpeechModels, AnswerSizeLimit) {
  testing::FakeModel fake;
  // The opening [ and the quoted v take four bytes and the closing bracket one, hence the 5;
  // spaces between them keep the JSON valid.
  std::string exact = "[\"v\"" + std::string(kMaxListAnswer - 5, ' ') + "]";
  ASSERT_EQ(exact.size(), kMaxListAnswer);
  fake.PushJSON(exact);
  // One trailing space is still valid JSON, so only the size can cause the refusal.
  fake.PushJSON(exact + " ");
  auto ok = ListSpeechModels(Context::SystemReach(), "piper", fake.Base(), "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ids(ok->Voices), "v");
  auto big = ListSpeechModels(Context::SystemReach(), "piper", fake.Base(), "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Piper voices: the answer was larger than 4 MB");
}

TEST(ListSpeechModels, BrowserListsNothing) {
  // The address must go unused: the browser case returns its note without sending a request.
  auto r = ListSpeechModels(Context::Background(), "browser", "http://127.0.0.1:1", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Note, "The browser's own voices are listed by the browser, under Voice.");
  // Empty lists must appear as [] rather than be left out; only an empty note is omitted.
  EXPECT_EQ(json::Write(json::ToValue(*r)),
            R"({"modelsListed":false,"models":[],"voicesListed":false,"voices":[],)"
            R"("note":"The browser's own voices are listed by the browser, under Voice."})");
}

}  // namespace
}  // namespace vl::assistant
