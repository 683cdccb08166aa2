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

// How a read ends: the handler goes on with `dest`, or an answer in JSON or plain text.
enum Form { kGoesOn, kJSON, kText };

// Reads `body` through DecodeBody and checks the outcome: what `dest` holds when the handler
// goes on, otherwise the answer's status, type and text (the error member, or the plain text
// without its line break).
void ExpectRead(const char* name, const std::string& body, size_t limit, BodyError invalid,
                BodyRead read, Form form, int status, const std::string& answer, const Sent& want) {
  auto r = http::NewRequest("POST", "/x", body);
  http::Recorder w;
  Sent got;
  bool ok = DecodeBody(w, *r, got, limit, invalid, read);
  if (form == kGoesOn) {
    EXPECT_TRUE(ok) << name << ": " << w.body;
    EXPECT_FALSE(w.wrote_header) << name;
    EXPECT_EQ(got.Name, want.Name) << name;
    EXPECT_EQ(got.Count, want.Count) << name;
    return;
  }
  EXPECT_FALSE(ok) << name;
  EXPECT_EQ(w.code, status) << name;
  if (form == kText) {
    EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8") << name;
    EXPECT_EQ(w.body, answer + "\n") << name;
    return;
  }
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json; charset=utf-8") << name;
  auto v = json::Parse(w.body);
  ASSERT_TRUE(v.has_value()) << name << ": " << w.body;
  EXPECT_EQ(json::GetString(*v, "error"), answer) << name;
}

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
    ExpectRead(c.name, c.body, c.limit, c.invalid, BodyRead::kWhole,
               c.error.empty() ? kGoesOn : kJSON, 400, c.error, c.want);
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

constexpr BodyError kPlain = BodyError("Invalid request").AsText();
constexpr BodyError kPlainReasonAlone = BodyError("", true).AsText();
constexpr BodyError kEmptyIsRequest =
    BodyError("could not read", true).Tolerating(Tolerate::kEmptyBody);
constexpr BodyError kOnlyTooLarge =
    BodyError("request body too large").AsText().WithStatus(413).Tolerating(Tolerate::kBadJSON);
constexpr BodyError kNeverAnswered = BodyError("").Tolerating(Tolerate::kAnything);

// The forms routes answer in, the faults each one takes as an empty body, and the first-value
// reading: the answer's status, type and text, or what `dest` holds when the handler goes on.
TEST(DecodeBody, OptionsAnswerOrTolerateEachFault) {
  struct Case {
    const char* name;
    std::string body;
    size_t limit;
    BodyError invalid;
    BodyRead read;
    Form form;
    int status;          // of an answer
    std::string answer;  // the error member, or the plain text without its line break
    Sent want;           // when the handler goes on
  } cases[] = {
      // Plain text answers.
      {"plain, bad JSON", "{nope}", 64, kPlain, BodyRead::kWhole, kText, 400, "Invalid request"},
      {"plain, too large", R"({"count":123})", 12, kPlain, BodyRead::kWhole, kText, 400,
       "Invalid request"},
      {"plain, wrong member type", R"({"count":"x"})", 64, kPlain, BodyRead::kWhole, kText, 400,
       "Invalid request"},
      {"plain, the reason alone", "", 64, kPlainReasonAlone, BodyRead::kWhole, kText, 400, "EOF"},
      {"plain, the reason alone, too large", R"({"count":123})", 12, kPlainReasonAlone,
       BodyRead::kWhole, kText, 400, "http: request body too large"},
      {"plain, trailing text still reads",
       R"({"count":4} and more)",
       64,
       kPlain,
       BodyRead::kWhole,
       kGoesOn,
       0,
       "",
       {"kept", 4}},

      // An empty body is an empty request; every other fault is answered.
      {"empty body as a request", "", 64, kEmptyIsRequest, BodyRead::kWhole, kGoesOn, 0, "", {}},
      {"white space as a request",
       " \r\n\t",
       64,
       kEmptyIsRequest,
       BodyRead::kWhole,
       kGoesOn,
       0,
       "",
       {}},
      {"empty tolerated, cut-off JSON answered", R"({"count":)", 64, kEmptyIsRequest,
       BodyRead::kWhole, kJSON, 400, "could not read: unexpected EOF"},
      {"empty tolerated, too large answered", R"({"count":123})", 12, kEmptyIsRequest,
       BodyRead::kWhole, kJSON, 400, "could not read: http: request body too large"},
      {"empty tolerated, blank but too large answered", std::string(20, ' '), 12, kEmptyIsRequest,
       BodyRead::kWhole, kJSON, 400, "could not read: http: request body too large"},

      // Only a body over the limit is answered.
      {"bad JSON goes on empty", "{nope}", 64, kOnlyTooLarge, BodyRead::kWhole, kGoesOn, 0, "", {}},
      {"wrong member type leaves dest as it was",
       R"({"name":"sent","count":"x"})",
       64,
       kOnlyTooLarge,
       BodyRead::kWhole,
       kGoesOn,
       0,
       "",
       {}},
      {"too large answered 413 as text", R"({"count":123})", 12, kOnlyTooLarge, BodyRead::kWhole,
       kText, 413, "request body too large"},
      {"a good body still reads",
       R"({"name":"n"})",
       64,
       kOnlyTooLarge,
       BodyRead::kWhole,
       kGoesOn,
       0,
       "",
       {"n", 7}},

      // Nothing is answered.
      {"too large goes on empty",
       R"({"count":123})",
       12,
       kNeverAnswered,
       BodyRead::kWhole,
       kGoesOn,
       0,
       "",
       {}},
      {"wrong type goes on empty",
       R"({"name":"sent","count":[]})",
       64,
       kNeverAnswered,
       BodyRead::kWhole,
       kGoesOn,
       0,
       "",
       {}},
      {"wrong type, what decoded kept",
       R"({"name":"sent","count":[]})",
       64,
       kNeverAnswered.KeepingWhatDecoded(),
       BodyRead::kWhole,
       kGoesOn,
       0,
       "",
       {"sent", 7}},
      {"too large, nothing decoded to keep",
       R"({"name":"sent"})",
       8,
       kNeverAnswered.KeepingWhatDecoded(),
       BodyRead::kWhole,
       kGoesOn,
       0,
       "",
       {}},

      // The body holds one value and nothing else.
      {"only value, trailing text refused", R"({"count":4} and more)", 64, kInvalidJSONBody,
       BodyRead::kOnlyValue, kJSON, 400,
       "invalid JSON body: invalid character 'a' after top-level value"},
      {"only value, trailing white space read",
       "{\"count\":4}\r\n ",
       64,
       kInvalidRequestBody,
       BodyRead::kOnlyValue,
       kGoesOn,
       0,
       "",
       {"kept", 4}},
      {"only value, too large", R"({"count":123})", 12, kInvalidJSONBody, BodyRead::kOnlyValue,
       kJSON, 400, "invalid JSON body: http: request body too large"},
      {"only value, empty tolerated",
       "",
       12,
       kEmptyIsRequest,
       BodyRead::kOnlyValue,
       kGoesOn,
       0,
       "",
       {}},
      {"only value, trailing text tolerated as empty",
       R"({"name":"x"} y)",
       64,
       kNeverAnswered,
       BodyRead::kOnlyValue,
       kGoesOn,
       0,
       "",
       {}},

      // The first value within the limit.
      {"first value, the rest past the limit",
       R"({"count":5})" + std::string(100, 'x'),
       12,
       kInvalidRequestBody,
       BodyRead::kFirstValue,
       kGoesOn,
       0,
       "",
       {"kept", 5}},
      {"first value cut off by the limit", R"({"count":12345})", 12, kInvalidJSONBody,
       BodyRead::kFirstValue, kJSON, 400, "invalid JSON body: unexpected EOF"},
      {"first value, empty body", "", 12, kInvalidJSONBody, BodyRead::kFirstValue, kJSON, 400,
       "invalid JSON body: EOF"},
      {"first value, empty body tolerated",
       "  ",
       12,
       kEmptyIsRequest,
       BodyRead::kFirstValue,
       kGoesOn,
       0,
       "",
       {}},
      {"first value, null keeps dest",
       "null",
       12,
       kInvalidRequestBody,
       BodyRead::kFirstValue,
       kGoesOn,
       0,
       "",
       {}},
      {"first value, wrong member type", R"({"count":"5"})", 64, kInvalidRequestBody,
       BodyRead::kFirstValue, kJSON, 400, "invalid request body"},
      {"first object, null refused", "null", 12, kInvalidRequestBody, BodyRead::kFirstObject, kJSON,
       400, "invalid request body"},
      {"first object, an array refused", "[1]", 12, kInvalidRequestBody, BodyRead::kFirstObject,
       kJSON, 400, "invalid request body"},
      {"first object, an object read",
       R"({"name":"o"} [)",
       64,
       kInvalidRequestBody,
       BodyRead::kFirstObject,
       kGoesOn,
       0,
       "",
       {"o", 7}},
  };
  for (const auto& c : cases) {
    ExpectRead(c.name, c.body, c.limit, c.invalid, c.read, c.form, c.status, c.answer, c.want);
  }
}

// Reading the first value never takes a byte past the limit: what lies beyond stays in the
// body, and a long body is no fault of its own.
TEST(DecodeBody, TheFirstValueReadsNothingPastTheLimit) {
  auto r = http::NewRequest("POST", "/x", R"({"count":9})" + std::string(30, 'x'));
  http::Recorder w;
  Sent got;
  ASSERT_TRUE(DecodeBody(w, *r, got, 16, kInvalidRequestBody, BodyRead::kFirstValue));
  EXPECT_EQ(got.Count, 9);
  EXPECT_EQ(r->ReadAll(64).value(), std::string(41 - 16, 'x'));
  EXPECT_FALSE(r->close_after);

  auto cut = http::NewRequest("POST", "/x", R"(["abcdefghijkl"])");
  http::Recorder w2;
  EXPECT_FALSE(DecodeBodyValue(w2, *cut, 8, kInvalidRequestBody, BodyRead::kFirstValue));
  EXPECT_EQ(cut->ReadAll(64).value(), R"(ghijkl"])");
}

}  // namespace
}  // namespace vl::httpx
