// The settings document: reading over the defaults, normalising, masking and the stored form.
#include <gtest/gtest.h>

#include "briefing/briefing.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

// The documents reach Defaults by different routes: two are blank, one is broken JSON, and two are
// valid JSON that does not fit a Config.
TEST(Config, DocumentsThatReadAsDefaults) {
  for (const char* doc : {"", "  \n\t", "{", "[1]", R"({"refreshSeconds":"ten"})"}) {
    Config c = Parse(doc);
    ASSERT_EQ(c.Watches.size(), 3u) << doc;
    EXPECT_EQ(c.Watches[0].Name, "Gold 22K (India)");
    EXPECT_EQ(c.Watches[2].SeriesValueField, "pricePerGram");
    EXPECT_EQ(c.RefreshSeconds, 300);
    EXPECT_EQ(c.TimeFormat, "24h");
    EXPECT_EQ(c.Stocks.Provider, "finnhub");
    EXPECT_EQ(c.Weather.Units, "metric");
    EXPECT_EQ(c.Mail.Mailbox, "INBOX");
    EXPECT_EQ(c.Mail.MaxMessages, 25);
    EXPECT_EQ(c.Crypto.Currency, "");  // the defaults as they are; the crypto task asks in usd
  }
  // An empty object does decode, so it passes through normalised and gains "usd". That is the
  // visible difference from the fallback above.
  EXPECT_EQ(Parse("{}").Crypto.Currency, "usd");
  EXPECT_EQ(Parse("{}").Watches.size(), 3u);
  // Without a watches key the samples stay; an empty list and null both remove them.
  EXPECT_EQ(Parse(R"({"watches":[]})").Watches.size(), 0u);
  EXPECT_EQ(Parse(R"({"watches":null})").Watches.size(), 0u);
}

// Each row pairs a small document with a check on the field it touches, including both sides of
// the 60-second limit.
TEST(Config, Normalising) {
  struct Case {
    const char* doc;
    std::function<bool(const Config&)> ok;
  } cases[] = {
      {R"({"refreshSeconds":59})", [](const Config& c) { return c.RefreshSeconds == 300; }},
      {R"({"refreshSeconds":60})", [](const Config& c) { return c.RefreshSeconds == 60; }},
      {R"({"timeFormat":"12H"})", [](const Config& c) { return c.TimeFormat == "24h"; }},
      {R"({"timeFormat":"12h"})", [](const Config& c) { return c.TimeFormat == "12h"; }},
      {R"({"mail":{"password":" abcd efgh\tijkl "}})",
       [](const Config& c) { return c.Mail.Password == "abcdefghijkl"; }},
      {R"({"mail":{"host":" imap.test:993 ","lookbackHours":-1}})",
       [](const Config& c) {
         // The port stays part of the host, and the negative look-back returns to 24.
         return c.Mail.Host == "imap.test:993" && c.Mail.LookbackHours == 24;
       }},
      {R"({"crypto":{"currency":" EUR "}})",
       [](const Config& c) { return c.Crypto.Currency == "eur"; }},
      {R"({"weather":{"apiKey":" k ","units":""}})",
       [](const Config& c) { return c.Weather.APIKey == "k" && c.Weather.Units == "metric"; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.ok(Parse(c.doc))) << c.doc;
}

// One list mixes a bare name with objects, so both branches of JsonDecode run.
TEST(Config, PlacesInBothForms) {
  Config c = Parse(R"({"weather":{"locations":["Pune",
      {"name":"Pune","state":"Maharashtra","country":"in","lat":18.5,"lon":73.8},
      {"name":"X","country":"xx"},{"name":"Y","label":"Own label"}]}})");
  ASSERT_EQ(c.Weather.Locations.size(), 4u);
  EXPECT_EQ(c.Weather.Locations[0].Name, "Pune");
  EXPECT_EQ(c.Weather.Locations[0].Label, "Pune");
  EXPECT_EQ(c.Weather.Locations[0].Lat, 0);
  EXPECT_EQ(c.Weather.Locations[1].Label, "Pune, Maharashtra, India");
  // The code xx is not in the table, so its upper-case form stands in for a country name.
  EXPECT_EQ(c.Weather.Locations[2].Label, "X, XX");
  EXPECT_EQ(c.Weather.Locations[3].Label, "Own label");
  EXPECT_EQ(countryName(" gb "), "United Kingdom");
  EXPECT_EQ(placeLabel("  ", " a ", ""), "a");
}

// Decoding starts from a Config that already holds the samples. If list elements were reused,
// index 0 would keep the suffix "INR/g" and the gold pattern.
TEST(Config, StoredElementsDoNotTakeSampleMembers) {
  // A stored watch in a sample's position keeps no pattern or suffix of that sample.
  Config c = Parse(R"({"watches":[{"name":"Mine","url":"https://x.test/"}]})");
  ASSERT_EQ(c.Watches.size(), 1u);
  EXPECT_EQ(c.Watches[0].Regex, "");
  EXPECT_EQ(c.Watches[0].Suffix, "");
}

TEST(Config, MarshalKeepsAnEmptyWatchList) {
  Config c = Parse("");
  c.Watches.clear();
  // Ten is under the minimum, so finding 300 in the output shows that Marshal normalises as well.
  c.RefreshSeconds = 10;
  auto doc = Marshal(c);
  ASSERT_TRUE(doc);
  // The empty list has to be written out: if the key were left out, the next Parse would bring
  // back the three samples.
  EXPECT_NE(doc->find("\"watches\": []"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("\"refreshSeconds\": 300"), std::string::npos);
  EXPECT_FALSE(doc->ends_with("\n"));
  EXPECT_TRUE(doc->starts_with("{\n  \"refreshSeconds\""));
  EXPECT_EQ(Parse(*doc).Watches.size(), 0u);  // deleting every watch sticks
  EXPECT_NE(doc->find("\"crypto\": {"), std::string::npos);
  EXPECT_NE(doc->find("\"mail\": {"), std::string::npos);
}

}  // namespace
}  // namespace vl::briefing
