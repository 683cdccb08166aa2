#include "httpx/httpx.h"

#include <gtest/gtest.h>

namespace vl::httpx {
namespace {

struct Sent {
  std::string Name = "kept";
  int Count = 7;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Sent::Name), json::Field("count", &Sent::Count));
  }
};

constexpr BodyError kRouteText{"invalid request body"};
constexpr BodyError kRouteTextWithReason{"invalid request body", true};

// Every route reads its body through DecodeBody: what it accepts, and the 400 each wording gives.
TEST(DecodeBody, AcceptsOrAnswersAsTheRouteWordsIt) {
  struct Case {
    const char* name;
    std::string body;
    size_t limit;
    BodyError invalid;
    std::string error;  // empty: decoded
    Sent want;
  } cases[] = {
      {"members decoded, unknown ones dropped",
       R"({"name":"a","count":2,"other":1})",
       64,
       kInvalidJSONBody,
       "",
       {"a", 2}},
      {"absent members keep their values", R"({"count":3})", 64, kInvalidJSONBody, "", {"kept", 3}},
      {"null body keeps every value", "null", 64, kRouteText, "", {}},
      {"text after the first value is not looked at",
       R"({"count":1} trailing)",
       64,
       kInvalidJSONBody,
       "",
       {"kept", 1}},
      {"a body of exactly the limit", R"({"count":12})", 12, kInvalidJSONBody, "", {"kept", 12}},
      {"one byte over the limit",
       R"({"count":123})",
       12,
       kInvalidJSONBody,
       "invalid JSON body: http: request body too large",
       {}},
      {"too large, route text alone",
       R"({"count":123})",
       12,
       kRouteText,
       "invalid request body",
       {}},
      {"too large, route text with the reason",
       R"({"count":123})",
       12,
       kRouteTextWithReason,
       "invalid request body: http: request body too large",
       {}},
      {"empty body", "", 64, kInvalidJSONBody, "invalid JSON body: EOF", {}},
      {"cut-off JSON",
       R"({"count":)",
       64,
       kRouteTextWithReason,
       "invalid request body: unexpected EOF",
       {}},
      {"bad JSON, route text alone", "{nope}", 64, kRouteText, "invalid request body", {}},
      {"wrong member type, route text alone",
       R"({"count":"x"})",
       64,
       kRouteText,
       "invalid request body",
       {}},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("POST", "/x", c.body);
    http::Recorder w;
    Sent got;
    bool ok = DecodeBody(w, *r, got, c.limit, c.invalid);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << w.body;
      EXPECT_FALSE(w.wrote_header) << c.name;
      EXPECT_EQ(got.Name, c.want.Name) << c.name;
      EXPECT_EQ(got.Count, c.want.Count) << c.name;
      continue;
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(w.code, 400) << c.name;
    EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(json::GetString(json::Parse(w.body).value(), "error"), c.error) << c.name;
  }
}

// The reasons the decoder gives are part of the answer where the route shows them: a member of
// the wrong type and malformed text each name what was wrong.
TEST(DecodeBody, ReasonsNameTheFault) {
  for (std::string body : {R"({"count":"x"})", "{nope}"}) {
    auto r = http::NewRequest("POST", "/x", body);
    http::Recorder w;
    Sent got;
    ASSERT_FALSE(DecodeBody(w, *r, got, 64, kInvalidJSONBody)) << body;
    std::string error = json::GetString(json::Parse(w.body).value(), "error");
    EXPECT_TRUE(error.starts_with("invalid JSON body: ")) << error;
    EXPECT_GT(error.size(), std::string_view("invalid JSON body: ").size()) << error;
    EXPECT_EQ(got.Count, 7) << body;
  }
  // The member's name is in the reason, so a client can tell which one to mend.
  auto r = http::NewRequest("POST", "/x", R"({"count":"x"})");
  http::Recorder w;
  Sent got;
  ASSERT_FALSE(DecodeBody(w, *r, got, 64, kInvalidJSONBody));
  EXPECT_NE(w.body.find("count"), std::string::npos) << w.body;
}

TEST(DecodeBody, AZeroLimitRefusesAnyBodyAndTheValueReaderAnswersAlike) {
  auto r = http::NewRequest("POST", "/x", "{}");
  http::Recorder w;
  Sent got;
  EXPECT_FALSE(DecodeBody(w, *r, got, 0, kInvalidJSONBody));
  EXPECT_EQ(json::GetString(json::Parse(w.body).value(), "error"),
            "invalid JSON body: http: request body too large");
  EXPECT_TRUE(r->close_after);

  auto r2 = http::NewRequest("POST", "/x", "[1,2]");
  http::Recorder w2;
  auto v = DecodeBodyValue(w2, *r2, 64, kInvalidJSONBody);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_array());
  EXPECT_FALSE(w2.wrote_header);

  auto r3 = http::NewRequest("POST", "/x", "[1,");
  http::Recorder w3;
  EXPECT_FALSE(DecodeBodyValue(w3, *r3, 64, kRouteText).has_value());
  EXPECT_EQ(w3.code, 400);
  EXPECT_EQ(json::GetString(json::Parse(w3.body).value(), "error"), "invalid request body");
}

}  // namespace
}  // namespace vl::httpx
