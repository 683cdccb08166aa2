/*
 * Checks the formatting and duration helpers against exact strings and nanosecond counts. Tables
 * pair an input or a finished result with the expected one and a loop compares them, so a new case
 * is usually one more row. The duration tests cover both directions, text to value and back,
 * including the ends of the int64_t range.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/duration.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// Besides well-formed calls, the rows pin the markers for a wrong kind, a missing argument and an
// extra one, so a change to that text fails here.
TEST(Sprintf, VerbsAsMessagesShowThem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("Failed to load %s: %v", "config/users.json", Error("boom")),
       "Failed to load config/users.json: boom"},
      {Sprintf("unknown runtime %q (expected %q or %q)", "podman", "docker", "k8s"),
       "unknown runtime \"podman\" (expected \"docker\" or \"k8s\")"},
      {Sprintf("%q", "a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {Sprintf("%q", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {Sprintf("%q", "\xff"), "\"\\xff\""},
      {Sprintf("%d item(s)", 3), "3 item(s)"},
      {Sprintf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("took %v", 90s), "took 1m30s"},
      {Sprintf("%v %v", true, 1.5), "true 1.5"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%.1f%%", 12.345), "12.3%"},
      {Sprintf("%5d|%-5s|%05d", 42, "ab", -7), "   42|ab   |-0007"},
      {Sprintf("%x %X", 255, "hi"), "ff 6869"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("done", 1), "done%!(EXTRA int=1)"},
      {Sprintf("100%%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Is() goes by identity, not text: a separate Error with the same message is no match, while the
// sentinel is still found through %w and a further Wrap.
TEST(Errorf, WrapKeepsIdentity) {
  Error sentinel = Error::Sentinel("cfgstore: document not found");
  Error e = Errorf("reading %s: %w", "x.json", sentinel);
  EXPECT_EQ(e.message(), "reading x.json: cfgstore: document not found");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_FALSE(Error("cfgstore: document not found").Is(sentinel));
  EXPECT_TRUE(e.Wrap("outer").Is(sentinel));
}

// Zero units below the largest are kept, as in "1h0m0s", while lengths under a second switch to a
// smaller unit.
TEST(Duration, FormatsLargestUnitFirst) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {45s, "45s"},
      {1500ns, "1.5\xc2\xb5s"},
      {-90s, "-1m30s"},
      {Duration(7), "7ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// A bare "0" needs no unit, but "90" is refused.
TEST(Duration, Parses) {
  EXPECT_EQ(*ParseDuration("45m"), 45min);
  EXPECT_EQ(*ParseDuration("1.5m"), 90s);
  EXPECT_EQ(*ParseDuration("2.5h"), 2h + 30min);
  EXPECT_EQ(*ParseDuration("1h30m10s"), 1h + 30min + 10s);
  EXPECT_EQ(*ParseDuration("0"), 0s);
  EXPECT_EQ(*ParseDuration("-2s"), -2s);
  for (const char* bad : {"", "90", "1x", " 45m", "45m ", "m", "."}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
}

// INT64_MAX has more digits than a double can hold, so parsing through floating point would fail
// these rows. 1.000000001h is one hour plus 3600 ns, and digits finer than a nanosecond are
// dropped.
TEST(Duration, ReadsBackWhatItWritesToTheNanosecond) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"1.127287369s", 1127287369},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"0.000000001s", 1},
      {"1.000000001h", 3600000003600},  // a fraction of a larger unit
      {"0.1234567891234567891234567s", 123456789},
      {"1.5\xc2\xb5s", 1500},
      {"9.999999999ms", 9999999},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // ASSERT ends the test on failure, which is needed because the next check dereferences d.
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  for (int64_t ns : {int64_t{1127287369}, int64_t{86399999999999}, INT64_MAX, INT64_MIN + 1,
                     int64_t{-1}, int64_t{999999}, int64_t{1001}}) {
    auto back = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns) << FormatDuration(Duration(ns));
  }
  // The first text is one nanosecond past INT64_MAX; the same magnitude with a minus sign is
  // accepted above as INT64_MIN.
  for (const char* over : {"2562047h47m16.854775808s", "9223372036854775808ns",
                           "99999999999999999999ns", "2562048h"}) {
    EXPECT_FALSE(ParseDuration(over).has_value()) << over;
  }
}

// 1204.499 ms goes down to 1204, and the exact half 850.5 ms goes up to 851.
TEST(Duration, Rounds) {
  EXPECT_EQ(RoundDuration(std::chrono::microseconds(1204499), 1ms), 1204ms);
  EXPECT_EQ(RoundDuration(std::chrono::microseconds(850500), 1ms), 851ms);
}

}  // namespace
}  // namespace vl
