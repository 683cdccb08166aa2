#include "base/json/filtered.h"

#include <gtest/gtest.h>

namespace vl::json {
namespace {

const std::set<std::string, std::less<>> kKeep = {"log",
                                                  "log.entries",
                                                  "log.entries.request",
                                                  "log.entries.request.url",
                                                  "log.entries.time",
                                                  "log.entries.request.headers",
                                                  "log.entries.request.headers.name",
                                                  "odd.key"};

TEST(ParseKeeping, KeepsOnlyThePathsAskedFor) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Members off the paths are dropped with everything in them, at any depth.
      {R"({"log":{"version":"1.2","entries":[
          {"request":{"url":"u1","method":"GET","headers":[{"name":"A","value":"x"}]},
           "response":{"content":{"text":"a very large body","nested":[1,[2,{"x":3}]]}},
           "time":12.5},
          {"request":{"url":"u2"},"time":7}]},
        "creator":{"name":"browser"}})",
       R"({"log":{"entries":[{"request":{"url":"u1","headers":[{"name":"A"}]},"time":1.25E1},)"
       R"({"request":{"url":"u2"},"time":7}]}})"},
      // A kept path whose value is not a container keeps it as it is; null, booleans, big numbers.
      {R"({"log":null})", R"({"log":null})"},
      {R"({"log":{"entries":[true,null,18446744073709551615,"s"]}})",
       R"({"log":{"entries":[true,null,18446744073709551615,"s"]}})"},
      // The root is always kept; a member's path is kept only below a kept parent, and a name that
      // holds a dot matches the path of the same text.
      {R"({"skip":{"a":1},"odd.key":{"deep":1},"odd":{"key":2}})", R"({"odd.key":{}})"},
      {R"([1,2])", R"([1,2])"},
      {R"( {"log":{"entries":[]}} )", R"({"log":{"entries":[]}})"},
      // The last of two equal names wins.
      {R"({"log":{"entries":[1]},"log":{"entries":[2]}})", R"({"log":{"entries":[2]}})"},
  };
  for (const auto& tc : cases) {
    auto got = ParseKeeping(tc.in, kKeep);
    ASSERT_TRUE(got) << tc.in << ": " << got.error().message();
    auto want = Parse(tc.want);
    ASSERT_TRUE(want) << tc.want;
    EXPECT_EQ(*got, *want) << tc.in << "\n" << Write(*got);
  }
}

TEST(ParseKeeping, ErrorsReadAsThoseOfParse) {
  for (std::string in : {"{", "{\"log\":[1,}", "{} x", "", "{\"log\":\"\\q\"}"}) {
    auto got = ParseKeeping(in, kKeep);
    ASSERT_FALSE(got) << in;
    auto full = Parse(in);
    ASSERT_FALSE(full) << in;
    EXPECT_EQ(got.error().message(), full.error().message()) << in;
  }
}

// A large skipped member is read in one pass and not held.
TEST(ParseKeeping, SkipsALargeBody) {
  std::string body(8 << 20, 'x');
  std::string in = R"({"log":{"entries":[{"response":{"content":{"text":")" + body +
                   R"("}},"request":{"url":"u"}}]}})";
  auto got = ParseKeeping(in, kKeep);
  ASSERT_TRUE(got);
  EXPECT_EQ(Write(*got), R"({"log":{"entries":[{"request":{"url":"u"}}]}})");
}

}  // namespace
}  // namespace vl::json
