// Stock quotes, weather and the location search against loopback fakes of the services, reached
// through the address overrides.
#include <gtest/gtest.h>

#include "base/testing/scoped_env.h"
#include "briefing/fixture_testing.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

using testing::Site;
using vl::testing::ScopedEnv;

constexpr const char* kKey = "k-Se cret&9";  // a blank and an ampersand, to show the escaping

class Services : public ::testing::Test {
 protected:
  Site site_;
  ScopedEnv finnhub_{"VL_BRIEFING_FINNHUB_URL", site_.URL("")};
  ScopedEnv alpha_{"VL_BRIEFING_ALPHAVANTAGE_URL", site_.URL("")};
  ScopedEnv owm_{"VL_BRIEFING_OPENWEATHER_URL", site_.URL("")};
  Context ctx_ = Context::SystemReach();
};

TEST(ParseFloat, Texts) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {" 150.2500 ", 150.25}, {"-1.1", -1.1}, {"1e3", 1000}, {"", 0}, {"abc", 0}, {"12x", 0},
      {"+2.5", 2.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseFloat(c.in), c.want) << c.in;
}

TEST_F(Services, StockRows) {
  struct Case {
    std::string name, provider, key;
    std::vector<std::string> symbols;
    std::vector<std::pair<std::string, std::string>> rows;  // symbol, error ("" for a quote)
  } cases[] = {
      {"symbols trimmed, upper-cased, blanks skipped",
       "finnhub",
       kKey,
       {" aapl ", "", "  ", "MSFT"},
       {{"AAPL", ""}, {"MSFT", ""}}},
      {"provider in mixed case with a blank", "FinnHub ", kKey, {"aapl"}, {{"AAPL", ""}}},
      {"empty provider is finnhub", "", kKey, {"aapl"}, {{"AAPL", ""}}},
      {"unknown provider",
       "yahoo",
       kKey,
       {"aapl", "x"},
       {{"AAPL", R"(unknown stock provider "yahoo")"}, {"X", R"(unknown stock provider "yahoo")"}}},
      {"blank key", "finnhub", "  ", {"aapl"}, {{"AAPL", "no API key configured"}}},
      {"finnhub unknown symbol", "finnhub", kKey, {"nope"}, {{"NOPE", "no quote for NOPE"}}},
      {"finnhub answer of another shape",
       "finnhub",
       kKey,
       {"garbled"},
       {{"GARBLED", "unreadable response from finnhub: "}}},
      {"finnhub refuses the key",
       "finnhub",
       "bad",
       {"aapl"},
       {{"AAPL", site_.Host() + " returned HTTP 401"}}},
      {"alphavantage quote", "alphavantage", kKey, {"ibm"}, {{"IBM", ""}}},
      {"alphavantage note",
       "AlphaVantage",
       kKey,
       {"note"},
       {{"NOTE",
         "alphavantage: Thank you for using Alpha Vantage! Our standard API call frequency is 5 "
         "calls per minute."}}},
      {"alphavantage information",
       "alphavantage",
       kKey,
       {"info"},
       {{"INFO", "alphavantage: The demo API key is for demo purposes."}}},
      {"alphavantage empty quote", "alphavantage", kKey, {"none"}, {{"NONE", "no quote for NONE"}}},
      {"alphavantage zero price", "alphavantage", kKey, {"zero"}, {{"ZERO", "no quote for ZERO"}}},
      {"alphavantage not JSON",
       "alphavantage",
       kKey,
       {"garbled"},
       {{"GARBLED", "unreadable response from alphavantage: "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = runStocks(ctx_, c.provider, c.key, c.symbols);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(rows[i].Symbol, c.rows[i].first);
      EXPECT_TRUE(rows[i].Error.starts_with(c.rows[i].second)) << rows[i].Error;
      if (c.rows[i].second.empty()) {
        EXPECT_EQ(rows[i].Error, "");
      }
      EXPECT_EQ(rows[i].Error.find("Se cret"), std::string::npos);
      EXPECT_EQ(rows[i].Currency, "");
    }
  }
  EXPECT_TRUE(runStocks(ctx_, "finnhub", kKey, {}).empty());
}

TEST_F(Services, QuoteFiguresAndQueries) {
  auto rows = runStocks(ctx_, "finnhub", kKey, {"aapl"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].Price, 190.5);
  EXPECT_DOUBLE_EQ(rows[0].Change, -1.25);
  EXPECT_DOUBLE_EQ(rows[0].ChangePercent, -0.65);
  auto av = runStocks(ctx_, "alphavantage", kKey, {"ibm"});
  ASSERT_EQ(av.size(), 1u);
  EXPECT_DOUBLE_EQ(av[0].Price, 150.25);
  EXPECT_DOUBLE_EQ(av[0].Change, -1.1);
  EXPECT_DOUBLE_EQ(av[0].ChangePercent, 1.2345);
  std::vector<std::string> want = {
      "/api/v1/quote?symbol=AAPL&token=k-Se+cret%269",
      "/query?function=GLOBAL_QUOTE&symbol=IBM&apikey=k-Se+cret%269",
  };
  EXPECT_EQ(site_.ServiceQueries(), want);
  // No symbols, or no key: no request at all.
  (void)runStocks(ctx_, "finnhub", "", {"aapl"});
  (void)runStocks(ctx_, "yahoo", kKey, {"aapl"});
  EXPECT_EQ(site_.ServiceQueries().size(), 2u);
}

TEST_F(Services, WeatherRows) {
  Place pune{"Pune", "", "", 0, 0, "Pune"};
  Place lower{"pune", "", "", 0, 0, "pune"};
  Place coords{"Shivajinagar", "Maharashtra", "IN",
               18.5308,        73.8475,       "Shivajinagar, Maharashtra, India"};
  Place blank{"  ", "", "", 0, 0, ""};
  struct Case {
    std::string name, provider, key;
    std::vector<Place> places;
    std::string units;
    std::vector<std::pair<std::string, std::string>> rows;  // location, error
  } cases[] = {
      {"by name: the service's name is shown", "", kKey, {lower}, "", {{"Pune", ""}}},
      {"by coordinates: the stored label stays",
       "owm",
       kKey,
       {coords},
       "imperial",
       {{"Shivajinagar, Maharashtra, India", ""}}},
      {"blank locations skipped", "openweathermap", kKey, {blank, pune}, "", {{"Pune", ""}}},
      {"404",
       "OpenWeatherMap ",
       kKey,
       {Place{"Nowhere", "", "", 0, 0, "Nowhere"}},
       "",
       {{"Nowhere", R"(no such location "Nowhere")"}}},
      {"401", "", "bad", {pune}, "", {{"Pune", "the weather API key was rejected"}}},
      {"other failure returned unchanged",
       "",
       kKey,
       {Place{"Broken", "", "", 0, 0, "Broken"}},
       "",
       {{"Broken", site_.Host() + " returned HTTP 500"}}},
      {"not JSON",
       "",
       kKey,
       {Place{"Garbled", "", "", 0, 0, "Garbled"}},
       "",
       {{"Garbled", "unreadable response from openweathermap: "}}},
      {"blank key", "", " ", {pune}, "", {{"Pune", "no API key configured"}}},
      {"unknown provider",
       "accuweather",
       kKey,
       {pune},
       "",
       {{"Pune", R"(unknown weather provider "accuweather")"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = runWeather(ctx_, c.provider, c.key, c.places, c.units);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(rows[i].Location, c.rows[i].first);
      EXPECT_TRUE(rows[i].Error.starts_with(c.rows[i].second)) << rows[i].Error;
      if (c.rows[i].second.empty()) {
        EXPECT_EQ(rows[i].Error, "");
      }
      EXPECT_EQ(rows[i].Units, c.units.empty() ? "metric" : c.units);
      EXPECT_EQ(rows[i].Error.find("Se cret"), std::string::npos);
    }
  }
  EXPECT_TRUE(runWeather(ctx_, "", kKey, {}, "").empty());
}

TEST_F(Services, WeatherFiguresAndQueries) {
  Place coords{"Shivajinagar", "", "IN", 18.5308, 73.8475, "Shivajinagar, India"};
  Place named{"New Delhi", "", "", 0, 0, "New Delhi"};
  auto rows = runWeather(ctx_, "", kKey, {named, coords}, "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[0].Temp, 28.5);
  EXPECT_DOUBLE_EQ(rows[0].FeelsLike, 30.25);
  EXPECT_EQ(rows[0].Humidity, 61);
  EXPECT_EQ(rows[0].Description, "broken clouds");
  EXPECT_EQ(rows[0].Icon, "04d");
  EXPECT_EQ(rows[0].TZOffset, 19800);
  std::vector<std::string> want = {
      "/data/2.5/weather?q=New+Delhi&units=metric&appid=k-Se+cret%269",
      "/data/2.5/weather?lat=18.530800&lon=73.847500&units=metric&appid=k-Se+cret%269",
  };
  EXPECT_EQ(site_.ServiceQueries(), want);
}

TEST(PlaceQuery, LabelWithCoordinatesOrName) {
  EXPECT_EQ(Place({"Pune", "", "", 0, 0, "Pune, India"}).Query().Text, "Pune");
  EXPECT_FALSE(Place({"Pune", "", "", 0, 0, "Pune, India"}).Query().Coords);
  auto q = Place({"Quito", "", "EC", 0, -78.5, "Quito, Ecuador"}).Query();
  EXPECT_EQ(q.Text, "Quito, Ecuador");
  EXPECT_TRUE(q.Coords);
  EXPECT_DOUBLE_EQ(q.Lon, -78.5);
}

TEST_F(Services, PlaceSearch) {
  WeatherConfig cfg;
  cfg.APIKey = kKey;
  struct Case {
    std::string name, text, provider, key, error;
    std::vector<std::string> labels;
  } cases[] = {
      {"duplicates dropped, labels with country names",
       " Springfield ",
       "",
       kKey,
       "",
       {"Springfield, Illinois, United States", "Springfield, Missouri, United States",
        "Springfield, Australia"}},
      {"no match", "Atlantis", "owm", kKey, "", {}},
      {"blank text", "   ", "", kKey, "", {}},
      {"blank key",
       "Springfield",
       "",
       " ",
       "save your OpenWeatherMap API key first, then search",
       {}},
      {"other provider",
       "Springfield",
       "accuweather",
       kKey,
       R"(location search is not available for provider "accuweather")",
       {}},
      {"401", "Springfield", "", "bad", "the weather API key was rejected", {}},
      {"not a list", "Garbled", "", kKey, "unreadable response from the location search: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Provider = c.provider;
    cfg.APIKey = c.key;
    auto got = SearchPlaces(Context::SystemReach(), c.text, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> labels;
    for (const auto& p : *got) labels.push_back(p.Label);
    EXPECT_EQ(labels, c.labels);
  }
  auto queries = site_.ServiceQueries();
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.front(), "/geo/1.0/direct?limit=8&q=Springfield&appid=k-Se+cret%269");
  // The blank text, the blank key and the other provider asked nothing.
  EXPECT_EQ(queries.size(), 4u);
  cfg.Provider = "";
  cfg.APIKey = kKey;
  auto springfield = SearchPlaces(Context::SystemReach(), "Springfield", cfg);
  ASSERT_TRUE(springfield);
  EXPECT_EQ((*springfield)[0].Country, "US");
  EXPECT_DOUBLE_EQ((*springfield)[0].Lat, 39.8);
}

TEST_F(Services, BuildFillsTheSections) {
  Config c;
  c.Watches = {};
  c.Stocks.Provider = "finnhub";
  c.Stocks.APIKey = kKey;
  c.Stocks.Symbols = {"aapl", "nope"};
  c.Weather.APIKey = kKey;
  c.Weather.Locations = {Place{"pune", "", "", 0, 0, "pune"}};
  c.Mail.Mailbox = "INBOX";
  auto s = Build(ctx_, c);
  ASSERT_EQ(s.Stocks.size(), 2u);
  EXPECT_EQ(s.Stocks[1].Error, "no quote for NOPE");
  ASSERT_EQ(s.Weather.size(), 1u);
  EXPECT_EQ(s.Weather[0].Location, "Pune");
  EXPECT_FALSE(s.Mail.Configured);
  EXPECT_EQ(s.Mail.Mailbox, "INBOX");
  auto text = json::Marshal(s);
  EXPECT_EQ(text.find("Se cret"), std::string::npos);
  EXPECT_EQ(text.find("k-Se"), std::string::npos);
}

TEST_F(Services, KeysStayOutOfFailureTexts) {
  // A service that is not listening: the fetch failure names the address without its query.
  auto closed = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string dead = "http://127.0.0.1:" + std::to_string((*closed)->Port());
  closed->reset();
  ScopedEnv f("VL_BRIEFING_FINNHUB_URL", dead);
  ScopedEnv a("VL_BRIEFING_ALPHAVANTAGE_URL", dead);
  ScopedEnv o("VL_BRIEFING_OPENWEATHER_URL", dead);
  std::vector<std::string> errors;
  for (const auto& q : runStocks(ctx_, "finnhub", "topsecret-1", {"aapl"}))
    errors.push_back(q.Error);
  for (const auto& q : runStocks(ctx_, "alphavantage", "topsecret-1", {"ibm"})) {
    errors.push_back(q.Error);
  }
  WeatherConfig cfg;
  cfg.APIKey = "topsecret-1";
  for (const auto& w :
       runWeather(ctx_, "", cfg.APIKey, {Place{"Pune", "", "", 0, 0, "Pune"}}, "")) {
    errors.push_back(w.Error);
  }
  auto places = SearchPlaces(ctx_, "Pune", cfg);
  ASSERT_FALSE(places);
  errors.push_back(places.error().message());
  for (const auto& e : errors) {
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(e.find("topsecret"), std::string::npos) << e;
    EXPECT_EQ(e.find('?'), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace vl::briefing
