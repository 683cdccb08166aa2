// The settings document: reading over the defaults, normalising, masking and the stored form.
#include <gtest/gtest.h>

#include "briefing/briefing.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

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
  EXPECT_EQ(Parse("{}").Crypto.Currency, "usd");
  EXPECT_EQ(Parse("{}").Watches.size(), 3u);
  EXPECT_EQ(Parse(R"({"watches":[]})").Watches.size(), 0u);
  EXPECT_EQ(Parse(R"({"watches":null})").Watches.size(), 0u);
}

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
         return c.Mail.Host == "imap.test:993" && c.Mail.LookbackHours == 24;
       }},
      {R"({"crypto":{"currency":" EUR "}})",
       [](const Config& c) { return c.Crypto.Currency == "eur"; }},
      {R"({"weather":{"apiKey":" k ","units":""}})",
       [](const Config& c) { return c.Weather.APIKey == "k" && c.Weather.Units == "metric"; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.ok(Parse(c.doc))) << c.doc;
}

TEST(Config, PlacesInBothForms) {
  Config c = Parse(R"({"weather":{"locations":["Pune",
      {"name":"Pune","state":"Maharashtra","country":"in","lat":18.5,"lon":73.8},
      {"name":"X","country":"xx"},{"name":"Y","label":"Own label"}]}})");
  ASSERT_EQ(c.Weather.Locations.size(), 4u);
  EXPECT_EQ(c.Weather.Locations[0].Name, "Pune");
  EXPECT_EQ(c.Weather.Locations[0].Label, "Pune");
  EXPECT_EQ(c.Weather.Locations[0].Lat, 0);
  EXPECT_EQ(c.Weather.Locations[1].Label, "Pune, Maharashtra, India");
  EXPECT_EQ(c.Weather.Locations[2].Label, "X, XX");
  EXPECT_EQ(c.Weather.Locations[3].Label, "Own label");
  EXPECT_EQ(countryName(" gb "), "United Kingdom");
  EXPECT_EQ(placeLabel("  ", " a ", ""), "a");
}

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
  c.RefreshSeconds = 10;
  auto doc = Marshal(c);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"watches\": []"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("\"refreshSeconds\": 300"), std::string::npos);
  EXPECT_FALSE(doc->ends_with("\n"));
  EXPECT_TRUE(doc->starts_with("{\n  \"refreshSeconds\""));
  EXPECT_EQ(Parse(*doc).Watches.size(), 0u);  // deleting every watch sticks
  EXPECT_NE(doc->find("\"crypto\": {"), std::string::npos);
  EXPECT_NE(doc->find("\"mail\": {"), std::string::npos);
}

TEST(Config, MaskingAndMergingSecrets) {
  Config stored = Parse(R"({"mail":{"password":"pw"},"weather":{"apiKey":"wk"}})");
  Config shown = Redacted(stored);
  EXPECT_EQ(shown.Mail.Password, "__set__");
  EXPECT_EQ(shown.Weather.APIKey, "__set__");
  EXPECT_EQ(shown.Stocks.APIKey, "");  // empty stays empty
  EXPECT_EQ(stored.Mail.Password, "pw");

  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {{"__set__", "pw"}, {"", ""}, {"__set__ ", "__set__ "}, {"new", "new"}};
  for (const auto& c : cases) {
    Config next = stored;
    next.Mail.Password = c.sent;
    EXPECT_EQ(MergeSecrets(next, stored).Mail.Password, c.stored) << c.sent;
  }
  Config next = shown;
  EXPECT_EQ(MergeSecrets(next, stored).Weather.APIKey, "wk");
}

// A watched address keeps its password on the server: shown hidden in place, put back only
// into the same address, dropped from any other.
TEST(Config, WatchURLPasswordsStayStored) {
  Config stored = Parse(R"({"watches":[{"name":"p","url":"https://mon:S3CR3T@prices.test/p"}],
      "jsonWatches":[{"name":"j","url":"http://u:JPASS@api.test/v","path":"a"}],
      "feeds":[{"name":"f","url":"https://r:FPASS@news.test/rss"},
               {"name":"plain","url":"https://news.test/other"}]})");
  Config shown = Redacted(stored);
  EXPECT_EQ(shown.Watches[0].URL, "https://mon:[REDACTED]@prices.test/p");
  EXPECT_EQ(shown.JSONWatches[0].URL, "http://u:[REDACTED]@api.test/v");
  EXPECT_EQ(shown.Feeds[0].URL, "https://r:[REDACTED]@news.test/rss");
  EXPECT_EQ(shown.Feeds[1].URL, "https://news.test/other");

  // Sent back as shown, renamed and reordered: every password comes back.
  Config next = shown;
  next.Watches[0].Name = "renamed";
  std::swap(next.Feeds[0], next.Feeds[1]);
  Config merged = MergeSecrets(next, stored);
  EXPECT_EQ(merged.Watches[0].URL, "https://mon:S3CR3T@prices.test/p");
  EXPECT_EQ(merged.JSONWatches[0].URL, "http://u:JPASS@api.test/v");
  EXPECT_EQ(merged.Feeds[1].URL, "https://r:FPASS@news.test/rss");

  struct Case {
    const char* sent;
    const char* saved;
  } cases[] = {
      {"https://mon:[REDACTED]@other.test/p", "https://mon@other.test/p"},      // another host
      {"https://root:[REDACTED]@prices.test/p", "https://root@prices.test/p"},  // another user
      {"https://mon:[REDACTED]@prices.test/q", "https://mon@prices.test/q"},    // another page
      {"https://mon:typed@other.test/p", "https://mon:typed@other.test/p"},     // typed again
      {"https://prices.test/p", "https://prices.test/p"},                       // taken out
  };
  for (const auto& c : cases) {
    Config edited = shown;
    edited.Watches[0].URL = c.sent;
    EXPECT_EQ(MergeSecrets(edited, stored).Watches[0].URL, c.saved) << c.sent;
  }
  // A JSON watch does not take the password of a page watch at the same address.
  Config crossed = shown;
  crossed.JSONWatches[0].URL = "https://mon:[REDACTED]@prices.test/p";
  EXPECT_EQ(MergeSecrets(crossed, stored).JSONWatches[0].URL, "https://mon@prices.test/p");
}

}  // namespace
}  // namespace vl::briefing
