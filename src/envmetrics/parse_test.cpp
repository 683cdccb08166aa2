/*
 * Runs tables of literal outputs through Parse and StripMarkers, and checks the text forms of
 * Sample against exact strings. The parser cases compare name, labels and value, and also that
 * time, environment and action stay empty. Further tests cover the sample count, the line length
 * limit, line ends, key escaping and a JSON round trip. The expected strings pin exact bytes, so a
 * change to number formatting, member order or escaping shows up here.
 */
#include "envmetrics/parse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vl::envmetrics {
namespace {

// One input line and the single sample expected from it. Cases that expect no sample leave out the
// trailing fields, which then keep their defaults.
struct ParseCase {
  const char* what;
  std::string output;
  // name, labels as k=v;k=v, value; empty name: no sample.
  std::string name;
  std::string labels;
  double value = 0;
};

// Joins the labels in map order, which is byte order of their names, so the expected text must be
// sorted too: m{b="2",a="1"} gives a=1;b=2.
std::string LabelText(const Labels& l) {
  std::string out;
  for (const auto& [k, v] : l) out += (out.empty() ? "" : ";") + k + "=" + v;
  return out;
}

TEST(Parse, MarkerLineForms) {
  const ParseCase cases[] = {
      {"plain", "#METRIC disk_free_gb 12.5", "disk_free_gb", "", 12.5},
      {"labels with comma and space", R"(#METRIC latency_ms{route="/api", method="GET"} 41)",
       "latency_ms", "method=GET;route=/api", 41},
      {"value field is a word", "#METRIC queue depth 7", ""},
      {"label block without name", R"(#METRIC {a="1"} 3)", ""},
      {"marker only", "#METRIC", ""},
      {"marker and spaces", "#METRIC    ", ""},
      {"#METRICS is another word", "#METRICS x 1", ""},
      {"#METRICfoo", "#METRICfoo 1", ""},
      {"lower-case marker", "#metric x 1", ""},
      {"indented with spaces", "   #METRIC up 1", "up", "", 1},
      {"indented with a tab", "\t#METRIC up 2", "up", "", 2},
      {"tab after the marker", "#METRIC\tup 3", "up", "", 3},
      // The byte after the marker is tested on its own: a no-break space in UTF-8 starts with
      // 0xC2, and a bare 0xA0 byte marks the line but stays in front of the name.
      {"UTF-8 no-break space after the marker", "#METRIC\xc2\xa0up 4", ""},
      {"bare 0xA0 after the marker", "#METRIC\xa0up 4", ""},
      {"vertical tab after the marker", "#METRIC\vup 4", "up", "", 4},
      {"no-break space between name and value",
       "#METRIC up\xc2\xa0"
       "4",
       "up", "", 4},
      {"carriage return kept off the value", "#METRIC up 5\r", "up", "", 5},
      {"text after the value", "#METRIC cpu 12 percent", "cpu", "", 12},
      {"labels separated by space", R"(#METRIC m{a="1" b="2"} 1)", "m", "a=1;b=2", 1},
      {"labels in other order", R"(#METRIC m{b="2",a="1"} 1)", "m", "a=1;b=2", 1},
      {"label given twice keeps the last", R"(#METRIC m{a="1",a="9"} 1)", "m", "a=9", 1},
      {"no pair in the braces", "#METRIC m{junk} 1", "m", "", 1},
      {"empty braces", "#METRIC m{} 1", "m", "", 1},
      {"comma and equals in a value", R"(#METRIC m{q="a=b,c"} 1)", "m", "q=a=b,c", 1},
      {"closing brace inside a value", R"(#METRIC m{q="a}b"} 1)", ""},
      {"missing closing brace", R"(#METRIC m{a="1" 1)", ""},
      {"closing brace before the opening", R"(#METRIC m} {a="1" 1)", ""},
      {"no value after the labels", R"(#METRIC m{a="1"})", ""},
      {"name with a space before the brace", R"(#METRIC m {a="1"} 2)", "m", "a=1", 2},
      {"name must be an identifier", "#METRIC 9lives 1", ""},
      {"name with a dash", "#METRIC disk-free 1", ""},
      {"exponent", "#METRIC m 1e3", "m", "", 1000},
      {"signed exponent", "#METRIC m -2.5E-2", "m", "", -0.025},
      {"leading dot", "#METRIC m .5", "m", "", 0.5},
      {"trailing dot", "#METRIC m 5.", "m", "", 5},
      {"plus sign", "#METRIC m +7", "m", "", 7},
      {"hexadecimal float", "#METRIC m 0x1.8p1", "m", "", 3},
      {"hexadecimal without exponent", "#METRIC m 0x10", ""},
      {"Inf", "#METRIC m Inf", "m", "", HUGE_VAL},
      {"-infinity", "#METRIC m -infinity", "m", "", -HUGE_VAL},
      {"+INF", "#METRIC m +INF", "m", "", HUGE_VAL},
      {"half of infinity", "#METRIC m infin", ""},
      {"out of range", "#METRIC m 1e400", ""},
      {"underflow is zero", "#METRIC m 1e-400", "m", "", 0},
      {"no digits", "#METRIC m .", ""},
      {"exponent without digits", "#METRIC m 1e", ""},
      {"comma decimal", "#METRIC m 1,5", ""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.output);
    // An empty expected name means the line must be refused as a whole, not read as a sample with
    // a zero value.
    if (c.name.empty()) {
      EXPECT_TRUE(got.empty()) << c.what << ": " << (got.empty() ? "" : got[0].Name);
      continue;
    }
    // This must be an assertion that ends the test, because the lines below index got[0].
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].Name, c.name) << c.what;
    EXPECT_EQ(LabelText(got[0].Labels), c.labels) << c.what;
    // The comparison is exact. It also holds for the infinities, since HUGE_VAL equals itself, but
    // NaN equals nothing and therefore has its own loop below.
    EXPECT_EQ(got[0].Value, c.value) << c.what;
    EXPECT_TRUE(got[0].Env.empty() && got[0].Action.empty() && IsZero(got[0].Time)) << c.what;
  }
  for (const char* nan : {"#METRIC m nan", "#METRIC m NaN", "#METRIC m NAN"}) {
    auto got = Parse(nan);
    ASSERT_EQ(got.size(), 1u) << nan;
    EXPECT_TRUE(std::isnan(got[0].Value)) << nan;
  }
  // A sign is accepted before infinity but not before NaN, so this line yields no sample.
  EXPECT_TRUE(Parse("#METRIC m -nan").empty());
}

TEST(Parse, OrderLimitsAndLongLines) {
  // The first line is ordinary text and must not use up any of the 100 places: of m0 to m149,
  // exactly m0 to m99 remain.
  std::string out = "starting\n";
  for (int i = 0; i < 150; i++)
    out += "#METRIC m" + std::to_string(i) + " " + std::to_string(i) + "\n";
  auto got = Parse(out);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front().Name, "m0");
  EXPECT_EQ(got.back().Name, "m99");

  // Reading stops at the first line over 1 MiB; one just under it is read.
  std::string under(kMaxLineBytes - 1, 'x');
  // One byte separates the two lines: 1,048,575 bytes before the line feed are still read past,
  // 1,048,576 end the reading.
  std::string over(kMaxLineBytes, 'x');
  EXPECT_EQ(Parse("#METRIC a 1\n" + under + "\n#METRIC b 2\n").size(), 2u);
  // The marker after the long line is lost as well, while the sample read before it is kept.
  auto cut = Parse("#METRIC a 1\n" + over + "\n#METRIC b 2\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Name, "a");

  // CRLF output parses alike; a repeated key is still two samples here (Add collapses them).
  auto crlf = Parse("#METRIC a 1\r\n#METRIC a 2\r\n");
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[1].Value, 2);
}

TEST(StripMarkers, KeepsLineEndsAndCounts) {
  struct Case {
    const char* what;
    std::string in, out;
    int count;
  } cases[] = {
      {"no marker anywhere", "a\r\nb\n", "a\r\nb\n", 0},
      {"marker text but no marker line", "say #METRIC here\n", "say #METRIC here\n", 0},
      {"line feeds stay line feeds", "a\n#METRIC x 1\nb\n", "a\nb\n", 1},
      {"CRLF stays CRLF", "a\r\n#METRIC x 1\r\nb\r\n", "a\r\nb\r\n", 1},
      {"mixed ends become CRLF", "a\n#METRIC x 1\r\nb", "a\r\nb", 1},
      {"refused and look-alike lines go too", "#METRICfoo\n  #METRICS y\n#METRIC\nok", "ok", 3},
      {"indented marker", "\t#METRIC x 1\nkeep", "keep", 1},
      {"only markers", "#METRIC a 1\n#METRIC b 2", "", 2},
      {"final line break survives", "#METRIC a 1\n", "", 1},
      {"empty lines kept", "\n#METRIC a 1\n\n", "\n\n", 1},
  };
  // The count covers every removed line, including those Parse refuses, such as a bare marker. A
  // removed line takes its line break with it, and one CRLF in the input is enough to give the
  // kept lines CRLF: "a", a marker ending in CRLF and "b" become "a\r\nb".
  for (const auto& c : cases) {
    auto [text, n] = StripMarkers(c.in);
    EXPECT_EQ(text, c.out) << c.what;
    EXPECT_EQ(n, c.count) << c.what;
  }
}

TEST(Sample, KeysStringAndLine) {
  // The labels are given as mount, then dev, to show that the key and the JSON list them in sorted
  // order.
  Sample s{FromUnix(1700000000, 500),
           "prod",
           "act",
           "disk_free_gb",
           {{"mount", "/data"}, {"dev", "sdb"}},
           12.5};
  EXPECT_EQ(s.Key(), "prod|disk_free_gb|dev=sdb|mount=/data");
  // Without labels the key ends after the name, with no trailing bar.
  EXPECT_EQ((Sample{{}, "prod", "", "disk_free_gb", {}, 1}).Key(), "prod|disk_free_gb");
  // The bar and equals sign inside values cannot fake another label set.
  Sample one{{}, "e", "", "m", {{"a", "1|b=2"}}, 1};
  // Unescaped, both samples would have the key e|m|a=1|b=2 and would be merged into one series.
  Sample two{{}, "e", "", "m", {{"a", "1"}, {"b", "2"}}, 1};
  EXPECT_NE(one.Key(), two.Key());
  EXPECT_EQ(one.Key(), R"(e|m|a=1\|b\=2)");
  // The backslash in the environment is doubled and the bar gets one of its own, so a\|b turns
  // into a\\\|b.
  EXPECT_EQ((Sample{{}, R"(a\|b)", "", "m", {}, 1}).Key(), R"(a\\\|b|m)");

  // The log form leaves the labels out, so samples that differ only in labels print the same name
  // part.
  EXPECT_EQ(s.String(), R"(vl_env_disk_free_gb{env="prod"}=12.5)");
  EXPECT_EQ((Sample{{}, "p", "", "m", {}, 1e6}).String(), R"(vl_env_m{env="p"}=1e+06)");
  EXPECT_EQ((Sample{{}, "p", "", "m", {}, 1.5e-5}).String(), R"(vl_env_m{env="p"}=1.5e-05)");
  EXPECT_EQ(PromName("up"), "vl_env_up");

  // The 500 nanoseconds appear as .0000005, with trailing zeros trimmed.
  EXPECT_EQ(EncodeLine(s).value(),
            R"({"time":"2023-11-14T22:13:20.0000005Z","env":"prod","action":"act",)"
            R"("name":"disk_free_gb","labels":{"dev":"sdb","mount":"/data"},"value":12.5})");
  // An empty action and an empty label set leave no member behind, and a whole second has no
  // fraction.
  EXPECT_EQ(EncodeLine(Sample{FromUnix(1700000000), "p", "", "m", {}, 2}).value(),
            R"({"time":"2023-11-14T22:13:20Z","env":"p","name":"m","value":2})");
  EXPECT_FALSE(EncodeLine(Sample{{}, "p", "", "m", {}, std::nan("")}));
  EXPECT_FALSE(EncodeLine(Sample{{}, "p", "", "m", {}, -HUGE_VAL}));

  Sample back;
  ASSERT_TRUE(JsonDecode(json::Parse(EncodeLine(s).value()).value(), back));
  // Equal keys cover environment, name and labels in one comparison; the remaining fields are
  // checked one by one.
  EXPECT_EQ(back.Key(), s.Key());
  EXPECT_EQ(back.Time, s.Time);
  EXPECT_EQ(back.Action, "act");
  EXPECT_EQ(back.Value, 12.5);
  // A member of the wrong type makes the decode fail instead of leaving a default value.
  EXPECT_FALSE(JsonDecode(json::Parse(R"({"value":"high"})").value(), back));
}

}  // namespace
}  // namespace vl::envmetrics
