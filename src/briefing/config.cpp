/*
 * Turns the stored JSON settings into a Config and back. Parse decodes a document over the values
 * from Defaults and then cleans the result with normalised; Marshal runs the same clean-up before
 * writing, so reading and storing follow one set of rules. The sample watches in Defaults are
 * built on the address that sampleSiteBase reads from the environment at that moment. A place gets
 * its display label while it is decoded, from the country table and placeLabel.
 */
#include <cstdlib>
#include <map>

#include "base/strings.h"
#include "briefing/briefing.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

// Keys are upper case and the lookup is exact, so callers must upper-case a code first, as
// countryName does.
const std::map<std::string, std::string, std::less<>>& countries() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"IN", "India"},        {"US", "United States"}, {"GB", "United Kingdom"},
      {"AE", "UAE"},          {"DE", "Germany"},       {"FR", "France"},
      {"ES", "Spain"},        {"IT", "Italy"},         {"NL", "Netherlands"},
      {"IE", "Ireland"},      {"CH", "Switzerland"},   {"SE", "Sweden"},
      {"NO", "Norway"},       {"DK", "Denmark"},       {"PL", "Poland"},
      {"PT", "Portugal"},     {"AT", "Austria"},       {"BE", "Belgium"},
      {"CZ", "Czechia"},      {"CA", "Canada"},        {"AU", "Australia"},
      {"NZ", "New Zealand"},  {"SG", "Singapore"},     {"JP", "Japan"},
      {"CN", "China"},        {"HK", "Hong Kong"},     {"KR", "South Korea"},
      {"MY", "Malaysia"},     {"TH", "Thailand"},      {"ID", "Indonesia"},
      {"PH", "Philippines"},  {"VN", "Vietnam"},       {"LK", "Sri Lanka"},
      {"BD", "Bangladesh"},   {"PK", "Pakistan"},      {"NP", "Nepal"},
      {"SA", "Saudi Arabia"}, {"QA", "Qatar"},         {"KW", "Kuwait"},
      {"OM", "Oman"},         {"BH", "Bahrain"},       {"ZA", "South Africa"},
      {"NG", "Nigeria"},      {"KE", "Kenya"},         {"EG", "Egypt"},
      {"BR", "Brazil"},       {"MX", "Mexico"},        {"AR", "Argentina"},
      {"CL", "Chile"},        {"TR", "Turkey"},        {"IL", "Israel"},
      {"RU", "Russia"},       {"UA", "Ukraine"},
  };
  return table;
}

// The lazy skip tries the nearest "price" object after "india", and [^}]* keeps the search for the
// grade inside that object. For TWENTY_TWO, the text "TWENTY_TWO": 6845 captures 6845; a fraction
// would be cut at the point. The grade goes into the pattern unescaped.
std::string goldPattern(std::string_view grade) {
  return R"("india":.*?"price":\{[^}]*")" + std::string(grade) + R"(":\s*([0-9]+))";
}

std::string removeSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!IsSpace(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

// A variable that is set but empty counts as unset. Paths such as /gold-rates are appended
// directly, so an override should not end in a slash.
std::string sampleSiteBase() {
  const char* v = std::getenv("VL_BRIEFING_SAMPLE_SITE_URL");
  return v && *v ? v : "https://www.goodreturns.in";
}

std::string coinGeckoBase() {
  const char* v = std::getenv("VL_BRIEFING_COINGECKO_URL");
  return v && *v ? v : "https://api.coingecko.com";
}

std::string finnhubBase() {
  const char* v = std::getenv("VL_BRIEFING_FINNHUB_URL");
  return v && *v ? v : "https://finnhub.io";
}

std::string alphaVantageBase() {
  const char* v = std::getenv("VL_BRIEFING_ALPHAVANTAGE_URL");
  return v && *v ? v : "https://www.alphavantage.co";
}

std::string openWeatherBase() {
  const char* v = std::getenv("VL_BRIEFING_OPENWEATHER_URL");
  return v && *v ? v : "https://api.openweathermap.org";
}

// An unknown code comes back trimmed and upper-cased: " gb " gives United Kingdom, "xx" gives XX.
std::string countryName(std::string_view code) {
  std::string c = ToUpper(TrimSpace(code));
  auto it = countries().find(c);
  return it == countries().end() ? c : it->second;
}

std::string placeLabel(std::string_view name, std::string_view state, std::string_view country) {
  std::vector<std::string> parts;
  for (auto p : {name, state, country}) {
    auto t = TrimSpace(p);
    if (!t.empty()) parts.emplace_back(t);
  }
  return Join(parts, ", ");
}

Result<void> JsonDecode(const json::Value& v, Place& out) {
  if (v.is_string()) {
    // The reset drops whatever the target held, so a bare name carries no old state, country or
    // coordinates.
    out = Place{};
    out.Name = out.Label = std::string(v.get_string());
    return Ok();
  }
  if (!v.is_object())
    return Fail("json: cannot unmarshal " + std::string(json::detail::KindName(v)) +
                " into Go value of type briefing.Place");
  auto r = json::detail::DecodeFields(v.get_object(), out, {});
  if (!r) return r;
  // A stored label wins. Otherwise Pune, Maharashtra and "in" become "Pune, Maharashtra, India".
  if (out.Label.empty()) out.Label = placeLabel(out.Name, out.State, countryName(out.Country));
  return Ok();
}

Config Defaults() {
  Config c;
  c.RefreshSeconds = 300;
  c.TimeFormat = "24h";
  c.Stocks.Provider = "finnhub";
  c.Weather.Provider = "openweathermap";
  c.Weather.Units = "metric";
  c.Mail.Mailbox = "INBOX";
  c.Mail.LookbackHours = 24;
  c.Mail.MaxMessages = 25;
  std::string site = sampleSiteBase();
  WatchConfig g22;
  g22.Name = "Gold 22K (India)";
  g22.URL = site + "/gold-rates";
  g22.Regex = goldPattern("TWENTY_TWO");
  g22.Suffix = "INR/g";
  // The copy keeps the address and suffix of the 22K watch; only name and pattern differ.
  WatchConfig g24 = g22;
  g24.Name = "Gold 24K (India)";
  g24.Regex = goldPattern("TWENTY_FOUR");
  // These initialisers are positional, so they depend on the order of the fields in WatchConfig.
  WatchConfig silver{"Silver (India)",
                     site + "/silver-rates",
                     "",
                     R"("silverHistoricalRates":\[\{"date":"[^"]*","pricePerGram":\s*([0-9.]+))",
                     "INR/g",
                     R"("silverHistoricalRates":(\[[^\]]*\]))",
                     "date",
                     "pricePerGram"};
  c.Watches = {g22, g24, silver};
  return c;
}

Config normalised(Config c) {
  c.Stocks.APIKey = std::string(TrimSpace(c.Stocks.APIKey));
  c.Weather.APIKey = std::string(TrimSpace(c.Weather.APIKey));
  c.Mail.Host = std::string(TrimSpace(c.Mail.Host));
  c.Mail.Username = std::string(TrimSpace(c.Mail.Username));
  // Inner white space goes too, not only the ends: " abcd efgh" becomes "abcdefgh".
  c.Mail.Password = removeSpace(c.Mail.Password);
  // Too small a value returns to the default, not to the minimum: 59 becomes 300, while 60 stays.
  if (c.RefreshSeconds < 60) c.RefreshSeconds = 300;
  if (c.TimeFormat != "12h") c.TimeFormat = "24h";
  if (c.Mail.Mailbox.empty()) c.Mail.Mailbox = "INBOX";
  if (c.Mail.LookbackHours <= 0) c.Mail.LookbackHours = 24;
  if (c.Mail.MaxMessages <= 0) c.Mail.MaxMessages = 25;
  if (c.Weather.Units.empty()) c.Weather.Units = "metric";
  c.Crypto.Currency = ToLower(TrimSpace(c.Crypto.Currency));
  if (c.Crypto.Currency.empty()) c.Crypto.Currency = "usd";
  return c;
}

Config Parse(std::string_view doc) {
  if (TrimSpace(doc).empty()) return Defaults();
  auto v = json::Parse(doc);
  if (!v) return Defaults();
  Config c = Defaults();
  // A failed decode may have filled part of c, so a fresh set of defaults is returned instead.
  // This path skips normalised, which leaves the crypto currency empty.
  if (!json::FromValue(*v, c)) return Defaults();
  // A null list leaves no list (the decoder keeps what was there).
  if (v->is_object()) {
    // An absent key keeps the three samples; only an explicit null clears them here.
    const json::Value* w = json::detail::FindMember(v->get_object(), "watches");
    if (w && w->is_null()) c.Watches.clear();
  }
  return normalised(std::move(c));
}

Result<std::string> Marshal(const Config& c) { return json::MarshalIndent(normalised(c)); }

}  // namespace vl::briefing
