/*
 * Checks the JSON layer from both ends: structs to text and back through Marshal and Unmarshal,
 * and the text layer beneath them through Write, Parse, ParseFirst and ParseStream. A described
 * struct with another nested inside it carries most of the mapping checks, while several number
 * and string checks write a value, parse the text and compare again. The last test covers number
 * literals that pass through a value without being rounded. Tests build their own data and share
 * no state, so their order does not matter. Expected texts are exact strings, so a change of
 * member order, escaping or number format fails here.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/json/raw_number.h"

namespace vl::json {
namespace {

struct Inner {
  std::string Name;
  static constexpr auto JsonFields() { return std::make_tuple(Field("name", &Inner::Name)); }
};

// Covers many of the member kinds that ToValue and Decode branch on, with Extra making both
// recurse into a second field list. Keep has a non-empty default and no omit flag, so it appears
// in the encoded text and shows whether decoding left a default alone.
struct Doc {
  std::string ID;
  std::string RootPath;
  int Port = 0;
  bool Enabled = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int> Roles;
  std::optional<Inner> Extra;
  Time When{};
  std::string Keep = "default";
  static constexpr auto JsonFields() {
    // The tuple order is the output order that the tests spell out. The time needs kOmitZero,
    // because IsEmpty never reports a Time as empty under kOmitEmpty alone and a zero time would
    // then be written.
    return std::make_tuple(
        Field("id", &Doc::ID), Field("rootPath", &Doc::RootPath),
        Field("port", &Doc::Port, kOmitEmpty), Field("enabled", &Doc::Enabled, kOmitEmpty),
        Field("ratio", &Doc::Ratio, kOmitEmpty), Field("tags", &Doc::Tags, kOmitEmpty),
        Field("roles", &Doc::Roles, kOmitEmpty), Field("extra", &Doc::Extra, kOmitEmpty),
        Field("when", &Doc::When, kOmitZero), Field("keep", &Doc::Keep));
  }
};

TEST(Json, EncodesInFieldOrderAndOmitsEmpty) {
  Doc d;
  d.ID = "a<b>&c";
  d.RootPath = "/srv";
  EXPECT_EQ(Marshal(d), R"({"id":"a\u003cb\u003e\u0026c","rootPath":"/srv","keep":"default"})");
  d.Port = 22;
  d.Tags = {"x"};
  // Given as b before a, yet expected as a before b: std::map sorts its keys and ToValue copies
  // them in that order.
  d.Roles = {{"b", 2}, {"a", 1}};
  d.Extra = Inner{"n"};
  EXPECT_EQ(Marshal(d), R"({"id":"a\u003cb\u003e\u0026c","rootPath":"/srv","port":22,"tags":["x"],)"
                        R"("roles":{"a":1,"b":2},"extra":{"name":"n"},"keep":"default"})");
}

// Uses kNullEmpty without an omit flag. EncodeFields tests the omit flags first, so adding
// kOmitEmpty would drop the empty members instead of writing null.
struct NullableLists {
  std::vector<int> Points;
  std::map<std::string, int> Codes;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("points", &NullableLists::Points, kNullEmpty),
                           Field("codes", &NullableLists::Codes, kNullEmpty));
  }
};

TEST(Json, NullEmptyWritesAnUnsetListAsNullAndReadsItBack) {
  NullableLists n;
  EXPECT_EQ(Marshal(n), R"({"points":null,"codes":null})");
  n.Points = {1};
  n.Codes = {{"a", 1}};
  EXPECT_EQ(Marshal(n), R"({"points":[1],"codes":{"a":1}})");
  // The two texts take different paths to the same result: null reaches Decode, which leaves the
  // vector as it was, while for the absent member DecodeFields returns before decoding.
  for (const char* text : {R"({"points":null})", "{}"}) {
    auto back = Unmarshal<NullableLists>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(back->Points.empty()) << text;
  }
}

TEST(Json, FloatsReadBackToTheDoubleTheyWereWrittenFrom) {
  // Boost.JSON's own conversion reads these a unit in the last place off.
  for (double d : {985.2025640854699, 1.6666666666666665, 0.9230769230769231, 0.1, 1e-7, 123.456}) {
    std::string text = Write(Value(d));
    auto back = Parse("[" + text + ", {\"a\": " + text + "}]");
    ASSERT_TRUE(back) << text;
    // Compared exactly rather than within a tolerance, since an error of one unit in the last
    // place is what this has to catch. The number is read once as an array element and once as an
    // object member.
    EXPECT_EQ(back->as_array()[0].as_double(), d) << text;
    EXPECT_EQ(back->as_array()[1].as_object().at("a").as_double(), d) << text;
  }
}

TEST(Json, DuplicateMembersKeepEveryNumberItsOwnValue) {
  // The later "a" replaces the first in place, so the tree's numbers and the text's literals
  // stand in different orders.
  for (const char* text : {R"({"a":"s","b":0.50,"a":0})", R"({"a":[],"b":2.5,"c":7,"a":1.25})",
                           R"({"x":{"a":"s","b":1e-7,"a":3}})"}) {
    auto first = Parse(text);
    ASSERT_TRUE(first) << text;
    auto again = Parse(Write(*first));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(Write(*first), Write(*again)) << text;
  }
  // The loop only compares one written text with another, so the values are pinned here too: 0.50
  // must stay with b, and a must hold the integer 0 from its second occurrence.
  auto v = Parse(R"({"a":"s","b":0.50,"a":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("b").as_double(), 0.5);
  EXPECT_EQ(v->as_object().at("a").as_int64(), 0);
}

TEST(Json, IndentedOutput) {
  Value v = Parse(R"({"a":[1,2],"b":{},"c":[]})").value();
  EXPECT_EQ(WriteIndent(v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(Json, NumbersAsTheUsualEncoderWritesThem) {
  // The pairs fix where the notation changes: 1e20 is written out in full but 1e21 gets an
  // exponent, and 0.000001 stays decimal while 1e-7 does not. A whole double such as 1.0 loses its
  // fraction, so its text reads back as an integer.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.0, "1"},
               {1.5, "1.5"},
               {0.1, "0.1"},
               {1e21, "1e+21"},
               {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},
               {0.000001, "0.000001"},
               {-2.25, "-2.25"},
               {123456789.0, "123456789"}};
  for (const auto& c : cases) EXPECT_EQ(Write(Value(c.v)), c.want);
  EXPECT_EQ(Write(Value(int64_t{-5})), "-5");
  // The largest 64-bit unsigned value, which would not survive a detour through int64_t or double.
  EXPECT_EQ(Write(Value(uint64_t{18446744073709551615ULL})), "18446744073709551615");
}

TEST(Json, StringEscapes) {
  EXPECT_EQ(Write(Value("\"\\\n\t\x01\xe2\x80\xa8")), R"("\"\\\n\t\u0001\u2028")");
  EXPECT_EQ(Write(Value("bad\xff")), R"("bad\ufffd")");
  EXPECT_EQ(Write(Value("<a>"), WriteOptions{"", false}), R"("<a>")");
}

// An invalid byte and U+FFFD read back from its escape are written alike, so writing what was
// read from a written text gives that text again.
TEST(Json, ReplacementCharacterIsWrittenTheSameWayEveryTime) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xff", R"("\ufffd")"},
      {"\xef\xbf\xbd", R"("\ufffd")"},
      {"a\xc3\xef\xbf\xbd\xed\xa0\x80"
       "b",
       R"("a\ufffd\ufffd\ufffd\ufffd\ufffdb")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string once = Write(Value(c.in));
    EXPECT_EQ(once, c.want) << c.in;
    auto back = Parse(once);
    ASSERT_TRUE(back.has_value()) << once;
    EXPECT_EQ(Write(*back), once);
  }
  // Member names get the same replacement as string values, and turning off escape_html does not
  // turn it off.
  std::string once = Write(Object{{"\xfe", "\xff"}}, {"", false});
  EXPECT_EQ(once, R"({"\ufffd":"\ufffd"})");
  EXPECT_EQ(Write(*Parse(once), {"", false}), once);
}

TEST(Json, DecodesWithoutRegardToCaseAndKeepsDefaults) {
  Doc d;
  auto r = Unmarshal(R"({"ID":"x","ROOTPATH":"/r","port":2200,"unknown":1,"tags":["a"],)"
                     R"("extra":{"Name":"n"},"when":"2025-01-02T03:04:05Z"})",
                     d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(d.ID, "x");
  EXPECT_EQ(d.RootPath, "/r");
  EXPECT_EQ(d.Port, 2200);
  EXPECT_EQ(d.Keep, "default");
  ASSERT_TRUE(d.Extra);
  EXPECT_EQ(d.Extra->Name, "n");
  EXPECT_EQ(FormatRFC3339NanoUTC(d.When), "2025-01-02T03:04:05Z");
}

TEST(Json, NullIsAbsent) {
  Doc d;
  // Set to something other than the initial 0, so that a null decoded as zero would be noticed.
  d.Port = 7;
  ASSERT_TRUE(Unmarshal(R"({"port":null,"keep":null})", d));
  EXPECT_EQ(d.Port, 7);
  EXPECT_EQ(d.Keep, "default");
}

TEST(Json, TypeErrorsAndStrictMode) {
  Doc d;
  auto r = Unmarshal(R"({"port":"x","id":"still"})", d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into field port of type int");
  EXPECT_EQ(d.ID, "still");
  // Port is an int, so a fraction is refused, and so is 99999999999, which is beyond the int
  // limits that Decode passes to ToInt.
  EXPECT_FALSE(Unmarshal(R"({"port":1.5})", d));
  EXPECT_FALSE(Unmarshal(R"({"port":99999999999})", d));
  // Strict mode looks for unknown names only after the known fields have been decoded, so d.ID is
  // already "a" when this error is returned.
  auto strict = Unmarshal(R"({"id":"a","bogus":1})", d, DecodeOptions{true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "json: unknown field \"bogus\"");
}

TEST(Json, ParseErrors) {
  EXPECT_EQ(ParseFirst("").error().message(), "EOF");
  EXPECT_EQ(ParseFirst("  ").error().message(), "EOF");
  EXPECT_EQ(ParseFirst("{\"a\":").error().message(), "unexpected EOF");
  EXPECT_TRUE(ParseFirst("x").error().message().starts_with("invalid character 'x'"));
  std::string_view text = R"({"a":1} trailing garbage)";
  auto first = ParseFirst(text);
  ASSERT_TRUE(first);
  // The count includes white space after the value: the object takes 7 bytes, but consumed is 8,
  // so the rest begins at "trailing" and not at the space.
  EXPECT_TRUE(text.substr(first->consumed).starts_with("trailing"));
  EXPECT_FALSE(Parse(R"({"a":1} x)"));
}

// A number no double can hold would come back as infinity and be written as null: the document
// is refused instead, wherever it is read from.
TEST(Json, NumbersOutOfRangeAreRefused) {
  struct Case {
    std::string_view text, error;
  };
  // In the second case the quoted "1e999999" is a string and must be passed over, so the error
  // names -1e400. The messages repeat the literal as it was spelled, including the capital E.
  const Case cases[] = {
      {R"({"port": 1e999999})", "json: number 1e999999 is out of range"},
      {R"([1, "1e999999", -1e400])", "json: number -1e400 is out of range"},
      {R"({"a": {"b": [1.5e309]}})", "json: number 1.5e309 is out of range"},
      {"1E999", "json: number 1E999 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto first = ParseFirst(c.text);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), c.error);
    size_t pos = 0;
    // Hands out at most 3 bytes per call and returns 0 once pos reaches the end, which is how a
    // reader signals the end of input. That matters for the bare 1E999, where no closing bracket
    // marks the end of the number.
    auto streamed = ParseStream([&](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min<size_t>({n, 3, c.text.size() - pos});  // the literal spans reads
      std::memcpy(buf, c.text.data() + pos, k);
      pos += k;
      return k;
    });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), c.error);
  }
  // What a double can hold stays as it was: the largest double, tiny values (which round to
  // zero), and integers beyond 64 bits.
  auto fine = Parse(R"([1.7976931348623157e308, 1e-999999, 123456789012345678901234567890])");
  ASSERT_TRUE(fine) << fine.error().message();
  // The thirty-digit integer is accepted but becomes a double, so only its leading digits survive.
  // RawNumber is the way to keep such a literal whole.
  EXPECT_EQ(Write(*fine), "[1.7976931348623157e+308,0,1.2345678901234568e+29]");
  // Text after the first value is not looked at.
  EXPECT_TRUE(ParseFirst("1 1e999999"));
}

TEST(Json, RawPassesThrough) {
  struct WithRaw {
    Raw Payload;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("payload", &WithRaw::Payload, kOmitEmpty));
    }
  };
  WithRaw w;
  ASSERT_TRUE(Unmarshal(R"({"payload":{"b":[1,2]}})", w));
  // Decode fills Raw by writing the parsed value again, so the text matches the input here because
  // the input was already compact.
  EXPECT_EQ(w.Payload.text, R"({"b":[1,2]})");
  EXPECT_EQ(Marshal(w), R"({"payload":{"b":[1,2]}})");
  EXPECT_EQ(Marshal(WithRaw{}), "{}");
}

TEST(RawNumber, WrittenAsTheLiteralAndOnlyForOne) {
  struct Case {
    std::string text;
    bool literal;
  } cases[] = {
      {"123456789012345678901234567890", true},
      {"-0.000000000000000000000000001", true},
      {"1E+400", true},
      {"0", true},
      {"01", false},
      {"+1", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"NaN", false},
      {"1 2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsNumberLiteral(c.text), c.literal);
    auto raw = RawNumber(c.text);
    ASSERT_EQ(raw.has_value(), c.literal);
    if (!raw) continue;
    EXPECT_EQ(RawNumberText(*raw), c.text);
    // The literal must come out unquoted and digit for digit, even 1E+400, which Parse would
    // refuse as out of range.
    EXPECT_EQ(Write(Object{{"n", *raw}}), "{\"n\":" + c.text + "}");
  }
  // Text is never taken for a number, whatever it holds.
  EXPECT_EQ(Write(Value("12345678901234567890123")), "\"12345678901234567890123\"");
  EXPECT_FALSE(RawNumberText(Value("\xff#1x")));
}

}  // namespace
}  // namespace vl::json
