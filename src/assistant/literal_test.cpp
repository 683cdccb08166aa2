// Numbers of tool arguments kept as written.
#include "assistant/literal.h"

#include <gtest/gtest.h>

#include "assistant/catalog.h"
#include "assistant/loop.h"

namespace vl::assistant {
namespace {

// A double could not give back 1.50 or the 30 digits as written. Digits inside a text, such as
// "12", must stay text and keep their quotes.
TEST(Literal, RoundTripsNumbersAsWritten) {
  for (std::string text : {R"({"a":1.50,"b":[1e3,-0,123456789012345678901234567890],"c":"x\"1 2"})",
                           R"([0.10,{"k":-2.5E-3}])", "7", R"("12")", "{}", "null"}) {
    auto v = ParseLiteral(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(WriteLiteral(*v), text);
  }
  auto spaced = ParseLiteral(" { \"n\" : 100.0 , \"s\" : \"a b\" } ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(WriteLiteral(*spaced), R"({"n":100.0,"s":"a b"})");
  // Read as an ordinary number, 100.0 loses its spelling and is written as 100.
  EXPECT_EQ(json::Write(PlainNumbers(*spaced)), R"({"n":100,"s":"a b"})");
  EXPECT_FALSE(ParseLiteral("{1}"));
  EXPECT_FALSE(ParseLiteral(R"({"a":1.2.3})"));
  EXPECT_FALSE(NumberLiteral(json::Value("12")));
}

TEST(Literal, ArgumentReadersUnderstandKeptNumbers) {
  auto args = ParseLiteral(
      R"({"envId":"prod","lines":100.0,"hours":12.9,"threshold":0.50,"services":["web",7],"days":"9","env":5})");
  ASSERT_TRUE(args);
  // The summary has its own fixed order and shows 100.0 as 100; the other arguments do not appear.
  EXPECT_EQ(SummarizeArgs(*args), "envId=prod services=[web 7] lines=100");
  const auto& o = args->get_object();
  // The fraction of 12.9 is cut off, not rounded, and the text "9" below is read as a number too.
  EXPECT_EQ(intArg(o.if_contains("hours")), 12);
  EXPECT_EQ(intArg(o.if_contains("days")), 9);
  EXPECT_EQ(threshold(o.if_contains("threshold")), "0.5");
  // The 7 is a marked string inside the value, yet it must not pass for a service name.
  EXPECT_EQ(assistantStrings(o.if_contains("services")), (std::vector<std::string>{"web"}));
  auto metric = assistantToolRequest("metric_history", *args);
  ASSERT_FALSE(metric);  // env given as a number is not text
  auto logs = assistantToolRequest("service.logs", *args);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(
      logs->Body,
      R"({"action":"service.logs","envId":"prod","services":["web"],"namespaces":[],"lines":100})");
}

}  // namespace
}  // namespace vl::assistant
