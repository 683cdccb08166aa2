// Stock quotes (Finnhub or Alpha Vantage), current weather and the location search
// (OpenWeatherMap). The API keys travel only in the request's query: the fetch leaves the query
// out of every error text, and no text made here carries a key.
#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

struct FinnhubAnswer {
  double C = 0, D = 0, DP = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("c", &FinnhubAnswer::C), Field("d", &FinnhubAnswer::D),
                           Field("dp", &FinnhubAnswer::DP));
  }
};

struct AlphaVantageAnswer {
  std::map<std::string, std::string> Quote;
  std::string Note, Information;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("Global Quote", &AlphaVantageAnswer::Quote),
                           Field("Note", &AlphaVantageAnswer::Note),
                           Field("Information", &AlphaVantageAnswer::Information));
  }
};

struct OWMCondition {
  std::string Description, Icon;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("description", &OWMCondition::Description),
                           Field("icon", &OWMCondition::Icon));
  }
};
struct OWMMain {
  double Temp = 0, FeelsLike = 0;
  int64_t Humidity = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("temp", &OWMMain::Temp), Field("feels_like", &OWMMain::FeelsLike),
                           Field("humidity", &OWMMain::Humidity));
  }
};
struct OWMAnswer {
  std::vector<OWMCondition> Weather;
  OWMMain Main;
  std::string Name;
  int64_t Timezone = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("weather", &OWMAnswer::Weather), Field("main", &OWMAnswer::Main),
                           Field("name", &OWMAnswer::Name),
                           Field("timezone", &OWMAnswer::Timezone));
  }
};

struct GeoRow {
  std::string Name, State, Country;
  double Lat = 0, Lon = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &GeoRow::Name), Field("state", &GeoRow::State),
                           Field("country", &GeoRow::Country), Field("lat", &GeoRow::Lat),
                           Field("lon", &GeoRow::Lon));
  }
};

std::string sixDecimals(double v) { return Sprintf("%.6f", v); }

bool contains(const Error& e, std::string_view what) {
  return e.message().find(what) != std::string::npos;
}

}  // namespace

double parseFloat(std::string_view text) {
  auto t = TrimSpace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return 0;
  return v;
}

Result<void> fillFinnhub(const Context& ctx, Quote& q, std::string_view key) {
  std::string url =
      finnhubBase() + "/api/v1/quote?symbol=" + formEscape(q.Symbol) + "&token=" + formEscape(key);
  auto body = get(ctx, url);
  if (!body) return Fail(body.error());
  FinnhubAnswer a;
  if (auto ok = json::Unmarshal(*body, a); !ok) {
    return Fail(Sprintf("unreadable response from finnhub: %v", ok.error()));
  }
  if (a.C == 0) return Fail(Sprintf("no quote for %s", q.Symbol));
  q.Price = a.C;
  q.Change = a.D;
  q.ChangePercent = a.DP;
  return Ok();
}

Result<void> fillAlphaVantage(const Context& ctx, Quote& q, std::string_view key) {
  std::string url = alphaVantageBase() +
                    "/query?function=GLOBAL_QUOTE&symbol=" + formEscape(q.Symbol) +
                    "&apikey=" + formEscape(key);
  auto body = get(ctx, url);
  if (!body) return Fail(body.error());
  AlphaVantageAnswer a;
  if (auto ok = json::Unmarshal(*body, a); !ok) {
    return Fail(Sprintf("unreadable response from alphavantage: %v", ok.error()));
  }
  if (!a.Note.empty() || !a.Information.empty()) {
    return Fail(Sprintf("alphavantage: %s", collapseSpace(a.Note + a.Information)));
  }
  if (a.Quote.empty()) return Fail(Sprintf("no quote for %s", q.Symbol));
  auto field = [&](const char* name) {
    auto it = a.Quote.find(name);
    return it == a.Quote.end() ? std::string() : it->second;
  };
  std::string percent = field("10. change percent");
  if (percent.ends_with('%')) percent.pop_back();
  q.Price = parseFloat(field("05. price"));
  q.Change = parseFloat(field("09. change"));
  q.ChangePercent = parseFloat(percent);
  if (q.Price == 0) return Fail(Sprintf("no quote for %s", q.Symbol));
  return Ok();
}

std::vector<Quote> runStocks(const Context& ctx, std::string_view provider, std::string_view key,
                             const std::vector<std::string>& symbols) {
  std::vector<Quote> out;
  std::string which = ToLower(TrimSpace(provider));
  bool blank_key = TrimSpace(key).empty();
  for (const auto& s : symbols) {
    Quote q;
    q.Symbol = ToUpper(TrimSpace(s));
    if (q.Symbol.empty()) continue;
    Result<void> filled = Ok();
    if (blank_key) {
      filled = Fail("no API key configured");
    } else if (which.empty() || which == "finnhub") {
      filled = fillFinnhub(ctx, q, key);
    } else if (which == "alphavantage") {
      filled = fillAlphaVantage(ctx, q, key);
    } else {
      filled = Fail(Sprintf("unknown stock provider %q", provider));
    }
    if (!filled) q.Error = filled.error().message();
    out.push_back(std::move(q));
  }
  return out;
}

bool isOpenWeather(std::string_view provider) {
  std::string p = ToLower(TrimSpace(provider));
  return p.empty() || p == "owm" || p == "openweathermap";
}

PlaceQuery Place::Query() const {
  if (Lat != 0 || Lon != 0) return {Label, true, Lat, Lon};
  return {Name, false, 0, 0};
}

Result<void> fillOpenWeather(const Context& ctx, WeatherResult& row, std::string_view key,
                             std::string_view units, bool coords, double lat, double lon) {
  std::string url = openWeatherBase() + "/data/2.5/weather?";
  if (coords) {
    url += "lat=" + sixDecimals(lat) + "&lon=" + sixDecimals(lon);
  } else {
    url += "q=" + formEscape(row.Location);
  }
  url += "&units=" + formEscape(units) + "&appid=" + formEscape(key);
  auto body = get(ctx, url);
  if (!body) {
    if (contains(body.error(), "HTTP 404")) {
      return Fail(Sprintf("no such location %q", row.Location));
    }
    if (contains(body.error(), "HTTP 401")) return Fail("the weather API key was rejected");
    return Fail(body.error());
  }
  OWMAnswer a;
  if (auto ok = json::Unmarshal(*body, a); !ok) {
    return Fail(Sprintf("unreadable response from openweathermap: %v", ok.error()));
  }
  row.Temp = a.Main.Temp;
  row.FeelsLike = a.Main.FeelsLike;
  row.Humidity = a.Main.Humidity;
  row.TZOffset = a.Timezone;
  if (!a.Weather.empty()) {
    row.Description = a.Weather.front().Description;
    row.Icon = a.Weather.front().Icon;
  }
  if (!coords && !a.Name.empty()) row.Location = a.Name;
  return Ok();
}

std::vector<WeatherResult> runWeather(const Context& ctx, std::string_view provider,
                                      std::string_view key, const std::vector<Place>& locations,
                                      std::string_view units) {
  std::vector<WeatherResult> out;
  std::string shown_units = units.empty() ? "metric" : std::string(units);
  for (const auto& place : locations) {
    PlaceQuery q = place.Query();
    if (TrimSpace(q.Text).empty()) continue;
    WeatherResult row;
    row.Location = q.Text;
    row.Units = shown_units;
    Result<void> filled = Ok();
    if (TrimSpace(key).empty()) {
      filled = Fail("no API key configured");
    } else if (!isOpenWeather(provider)) {
      filled = Fail(Sprintf("unknown weather provider %q", provider));
    } else {
      filled = fillOpenWeather(ctx, row, key, shown_units, q.Coords, q.Lat, q.Lon);
    }
    if (!filled) row.Error = filled.error().message();
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<Place>> SearchPlaces(const Context& ctx, std::string_view text,
                                        const WeatherConfig& weather) {
  auto q = TrimSpace(text);
  if (q.empty()) return std::vector<Place>{};
  if (TrimSpace(weather.APIKey).empty()) {
    return Fail("save your OpenWeatherMap API key first, then search");
  }
  if (!isOpenWeather(weather.Provider)) {
    return Fail(Sprintf("location search is not available for provider %q", weather.Provider));
  }
  std::string url = openWeatherBase() + "/geo/1.0/direct?limit=8&q=" + formEscape(q) +
                    "&appid=" + formEscape(weather.APIKey);
  // The geocoding service is the panel's own address, whoever searches.
  auto body = get(Context::WithReach(ctx, true), url);
  if (!body) {
    if (contains(body.error(), "HTTP 401")) return Fail("the weather API key was rejected");
    return Fail(body.error());
  }
  std::vector<GeoRow> rows;
  if (auto ok = json::Unmarshal(*body, rows); !ok) {
    return Fail(Sprintf("unreadable response from the location search: %v", ok.error()));
  }
  std::vector<Place> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    Place p;
    p.Name = r.Name;
    p.State = r.State;
    p.Country = r.Country;
    p.Lat = r.Lat;
    p.Lon = r.Lon;
    p.Label = placeLabel(r.Name, r.State, countryName(r.Country));
    if (!seen.insert(p.Label).second) continue;
    out.push_back(std::move(p));
    if (out.size() == 8) break;
  }
  return out;
}

}  // namespace vl::briefing
