// The briefing of the dashboard: one document of settings (`Config`, stored as
// "briefing.json"), and one built answer (`Snapshot`) made of page, JSON and feed watches,
// crypto prices and the fixed widgets, cached per scope (a workspace id, or empty on a
// single-host panel).
//
// Everything the briefing reads from the web goes through one guarded fetch; the socket control
// installed with SetDialControl sees every resolved address of every connection attempt.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::briefing {

struct WatchConfig {
  std::string Name, URL, Selector, Regex, Suffix, SeriesRegex, SeriesDateField, SeriesValueField;
  bool Disabled = false;
  // Saved by a caller without the reach of this machine: fetched later without it, whoever looks.
  // Entries saved before the panel kept this count as saved with the reach.
  bool HeldOffThisMachine = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &WatchConfig::Name), Field("url", &WatchConfig::URL),
        Field("selector", &WatchConfig::Selector, kOmitEmpty),
        Field("regex", &WatchConfig::Regex, kOmitEmpty),
        Field("suffix", &WatchConfig::Suffix, kOmitEmpty),
        Field("seriesRegex", &WatchConfig::SeriesRegex, kOmitEmpty),
        Field("seriesDateField", &WatchConfig::SeriesDateField, kOmitEmpty),
        Field("seriesValueField", &WatchConfig::SeriesValueField, kOmitEmpty),
        Field("disabled", &WatchConfig::Disabled, kOmitEmpty),
        Field("heldOffThisMachine", &WatchConfig::HeldOffThisMachine, kOmitEmpty));
  }
};

struct JSONWatchConfig {
  std::string Name, URL, Path, Suffix;
  bool Disabled = false;
  // Saved by a caller without the reach of this machine: fetched later without it, whoever looks.
  // Entries saved before the panel kept this count as saved with the reach.
  bool HeldOffThisMachine = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &JSONWatchConfig::Name), Field("url", &JSONWatchConfig::URL),
        Field("path", &JSONWatchConfig::Path),
        Field("suffix", &JSONWatchConfig::Suffix, kOmitEmpty),
        Field("disabled", &JSONWatchConfig::Disabled, kOmitEmpty),
        Field("heldOffThisMachine", &JSONWatchConfig::HeldOffThisMachine, kOmitEmpty));
  }
};

struct FeedConfig {
  std::string Name, URL;
  int64_t MaxItems = 0;
  bool Disabled = false;
  // Saved by a caller without the reach of this machine: fetched later without it, whoever looks.
  // Entries saved before the panel kept this count as saved with the reach.
  bool HeldOffThisMachine = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &FeedConfig::Name), Field("url", &FeedConfig::URL),
        Field("maxItems", &FeedConfig::MaxItems, kOmitEmpty),
        Field("disabled", &FeedConfig::Disabled, kOmitEmpty),
        Field("heldOffThisMachine", &FeedConfig::HeldOffThisMachine, kOmitEmpty));
  }
};

struct CryptoConfig {
  std::vector<std::string> Coins;
  std::string Currency;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("coins", &CryptoConfig::Coins, kOmitEmpty),
                           Field("currency", &CryptoConfig::Currency, kOmitEmpty));
  }
};

struct StocksConfig {
  std::string Provider, APIKey;
  std::vector<std::string> Symbols;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("provider", &StocksConfig::Provider, kOmitEmpty),
                           Field("apiKey", &StocksConfig::APIKey, kOmitEmpty),
                           Field("symbols", &StocksConfig::Symbols, kOmitEmpty));
  }
};

// How a weather location is asked for: by its label at coordinates, or by its name.
struct PlaceQuery {
  std::string Text;
  bool Coords = false;
  double Lat = 0, Lon = 0;
};

// One weather location. Reads from a JSON string (the older form: name and label) or an
// object; always written as an object.
struct Place {
  std::string Name, State, Country;
  double Lat = 0, Lon = 0;
  std::string Label;
  // The label and coordinates when either coordinate is set, else the name alone.
  PlaceQuery Query() const;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &Place::Name), Field("state", &Place::State, kOmitEmpty),
                           Field("country", &Place::Country, kOmitEmpty), Field("lat", &Place::Lat),
                           Field("lon", &Place::Lon), Field("label", &Place::Label));
  }
};
Result<void> JsonDecode(const json::Value& v, Place& out);

struct WeatherConfig {
  std::string Provider, APIKey;
  std::vector<Place> Locations;
  std::string Units;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("provider", &WeatherConfig::Provider, kOmitEmpty),
                           Field("apiKey", &WeatherConfig::APIKey, kOmitEmpty),
                           Field("locations", &WeatherConfig::Locations, kOmitEmpty),
                           Field("units", &WeatherConfig::Units, kOmitEmpty));
  }
};

struct MailConfig {
  bool Enabled = false;
  std::string Host, Username, Password, Mailbox;
  std::vector<std::string> VIP;
  int64_t LookbackHours = 0, MaxMessages = 0;
  // Saved by a caller without the reach of this machine: fetched later without it, whoever looks.
  // Entries saved before the panel kept this count as saved with the reach.
  bool HeldOffThisMachine = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("enabled", &MailConfig::Enabled, kOmitEmpty),
        Field("host", &MailConfig::Host, kOmitEmpty),
        Field("username", &MailConfig::Username, kOmitEmpty),
        Field("password", &MailConfig::Password, kOmitEmpty),
        Field("mailbox", &MailConfig::Mailbox, kOmitEmpty),
        Field("vip", &MailConfig::VIP, kOmitEmpty),
        Field("lookbackHours", &MailConfig::LookbackHours, kOmitEmpty),
        Field("maxMessages", &MailConfig::MaxMessages, kOmitEmpty),
        Field("heldOffThisMachine", &MailConfig::HeldOffThisMachine, kOmitEmpty));
  }
};

struct ClockConfig {
  std::string Label, TimeZone;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("label", &ClockConfig::Label),
                           json::Field("timeZone", &ClockConfig::TimeZone));
  }
};
struct CountdownConfig {
  std::string Title, Date;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &CountdownConfig::Title),
                           json::Field("date", &CountdownConfig::Date));
  }
};
struct BookmarkConfig {
  std::string Title, URL;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &BookmarkConfig::Title),
                           json::Field("url", &BookmarkConfig::URL));
  }
};

// The whole settings document.
struct Config {
  int64_t RefreshSeconds = 0;
  std::string TimeFormat;
  std::vector<WatchConfig> Watches;
  std::vector<JSONWatchConfig> JSONWatches;
  std::vector<FeedConfig> Feeds;
  CryptoConfig Crypto;
  StocksConfig Stocks;
  WeatherConfig Weather;
  MailConfig Mail;
  std::vector<ClockConfig> Clocks;
  std::vector<CountdownConfig> Countdowns;
  std::vector<BookmarkConfig> Bookmarks;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    // `watches` is written even when empty: leaving it out would bring the sample watches
    // back on the next read.
    return std::make_tuple(
        Field("refreshSeconds", &Config::RefreshSeconds, kOmitEmpty),
        Field("timeFormat", &Config::TimeFormat, kOmitEmpty), Field("watches", &Config::Watches),
        Field("jsonWatches", &Config::JSONWatches, kOmitEmpty),
        Field("feeds", &Config::Feeds, kOmitEmpty), Field("crypto", &Config::Crypto),
        Field("stocks", &Config::Stocks), Field("weather", &Config::Weather),
        Field("mail", &Config::Mail), Field("clocks", &Config::Clocks, kOmitEmpty),
        Field("countdowns", &Config::Countdowns, kOmitEmpty),
        Field("bookmarks", &Config::Bookmarks, kOmitEmpty));
  }
};

// The default settings, with the three sample watches.
Config Defaults();
// The stored document read over the defaults and normalised; anything that does not decode
// gives the defaults. Never fails.
Config Parse(std::string_view doc);
Config normalised(Config c);
// The normalised settings as two-space indented JSON, no final line break.
Result<std::string> Marshal(const Config& c);
std::string countryName(std::string_view code);
std::string placeLabel(std::string_view name, std::string_view state, std::string_view country);

// ---- Fetching ---------------------------------------------------------------------------------

// Called with the network ("tcp4" or "tcp6"), "ip:port" and the socket of every connection
// attempt, before it connects; an error refuses the attempt.
using DialControl =
    std::function<Result<void>(std::string_view network, std::string_view address, int fd)>;
// Set once while the routes are registered, before any fetch.
void SetDialControl(DialControl control);

// Locations named like `text`, from the weather service's geocoding (at most 8, one per label);
// an empty list for blank text. Errors are sentences for the settings form.
Result<std::vector<Place>> SearchPlaces(const Context& ctx, std::string_view text,
                                        const WeatherConfig& weather);

// ---- Snapshot ---------------------------------------------------------------------------------

struct Point {
  Time T{};
  double V = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("t", &Point::T), json::Field("v", &Point::V));
  }
};

struct WatchResult {
  std::string Name, Value, Suffix, Source, Error;
  std::vector<Point> History;
  std::vector<Point> Upstream;  // the page's own series; never written
  double Change = 0, ChangePercent = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &WatchResult::Name), Field("value", &WatchResult::Value, kOmitEmpty),
        Field("suffix", &WatchResult::Suffix, kOmitEmpty),
        Field("source", &WatchResult::Source, kOmitEmpty),
        Field("error", &WatchResult::Error, kOmitEmpty),
        Field("history", &WatchResult::History, kOmitEmpty), Field("change", &WatchResult::Change),
        Field("changePercent", &WatchResult::ChangePercent));
  }
};

struct JSONWatchResult {
  std::string Name, Value, Suffix, Source, Error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &JSONWatchResult::Name),
                           Field("value", &JSONWatchResult::Value, kOmitEmpty),
                           Field("suffix", &JSONWatchResult::Suffix, kOmitEmpty),
                           Field("source", &JSONWatchResult::Source, kOmitEmpty),
                           Field("error", &JSONWatchResult::Error, kOmitEmpty));
  }
};

struct FeedItem {
  std::string Title, Link, Published;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("title", &FeedItem::Title),
                           Field("link", &FeedItem::Link, kOmitEmpty),
                           Field("published", &FeedItem::Published, kOmitEmpty));
  }
};

struct FeedResult {
  std::string Name, Source;
  std::vector<FeedItem> Items;
  std::string Error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &FeedResult::Name),
                           Field("source", &FeedResult::Source, kOmitEmpty),
                           Field("items", &FeedResult::Items, kOmitEmpty),
                           Field("error", &FeedResult::Error, kOmitEmpty));
  }
};

struct CryptoQuote {
  std::string ID, Currency;
  double Price = 0, ChangePercent = 0;
  std::string Error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("id", &CryptoQuote::ID), Field("currency", &CryptoQuote::Currency),
                           Field("price", &CryptoQuote::Price),
                           Field("changePercent", &CryptoQuote::ChangePercent),
                           Field("error", &CryptoQuote::Error, kOmitEmpty));
  }
};

struct Quote {
  std::string Symbol;
  double Price = 0, Change = 0, ChangePercent = 0;
  std::string Currency, Error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("symbol", &Quote::Symbol), Field("price", &Quote::Price, kOmitEmpty),
        Field("change", &Quote::Change, kOmitEmpty),
        Field("changePercent", &Quote::ChangePercent, kOmitEmpty),
        Field("currency", &Quote::Currency, kOmitEmpty), Field("error", &Quote::Error, kOmitEmpty));
  }
};

struct WeatherResult {
  std::string Location;
  double Temp = 0, FeelsLike = 0;
  int64_t Humidity = 0;
  std::string Description, Icon, Units, Error;
  int64_t TZOffset = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("location", &WeatherResult::Location),
                           Field("temp", &WeatherResult::Temp, kOmitEmpty),
                           Field("feelsLike", &WeatherResult::FeelsLike, kOmitEmpty),
                           Field("humidity", &WeatherResult::Humidity, kOmitEmpty),
                           Field("description", &WeatherResult::Description, kOmitEmpty),
                           Field("icon", &WeatherResult::Icon, kOmitEmpty),
                           Field("units", &WeatherResult::Units, kOmitEmpty),
                           Field("error", &WeatherResult::Error, kOmitEmpty),
                           Field("tzOffset", &WeatherResult::TZOffset));
  }
};

struct MailMessage {
  std::string From, Name, Subject;
  Time Date{};
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("from", &MailMessage::From), Field("name", &MailMessage::Name, kOmitEmpty),
        Field("subject", &MailMessage::Subject, kOmitEmpty), Field("date", &MailMessage::Date));
  }
};

struct MailResult {
  bool Configured = false;
  std::string Mailbox;
  int64_t Unread = 0, VIPCount = 0;
  std::vector<MailMessage> Messages;
  std::string Error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("configured", &MailResult::Configured),
                           Field("mailbox", &MailResult::Mailbox, kOmitEmpty),
                           Field("unread", &MailResult::Unread),
                           Field("vipCount", &MailResult::VIPCount),
                           Field("messages", &MailResult::Messages, kOmitEmpty),
                           Field("error", &MailResult::Error, kOmitEmpty));
  }
};

struct Snapshot {
  Time GeneratedAt{};
  std::vector<WatchResult> Watches;
  std::vector<JSONWatchResult> JSONWatches;
  std::vector<FeedResult> Feeds;
  std::vector<CryptoQuote> Crypto;
  std::vector<Quote> Stocks;
  std::vector<WeatherResult> Weather;
  MailResult Mail;
  std::vector<ClockConfig> Clocks;
  std::vector<CountdownConfig> Countdowns;
  std::vector<BookmarkConfig> Bookmarks;
  int64_t StaleSeconds = 0;
  std::string TimeFormat;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("generatedAt", &Snapshot::GeneratedAt),
                           Field("watches", &Snapshot::Watches, kOmitEmpty),
                           Field("jsonWatches", &Snapshot::JSONWatches, kOmitEmpty),
                           Field("feeds", &Snapshot::Feeds, kOmitEmpty),
                           Field("crypto", &Snapshot::Crypto, kOmitEmpty),
                           Field("stocks", &Snapshot::Stocks, kOmitEmpty),
                           Field("weather", &Snapshot::Weather, kOmitEmpty),
                           Field("mail", &Snapshot::Mail),
                           Field("clocks", &Snapshot::Clocks, kOmitEmpty),
                           Field("countdowns", &Snapshot::Countdowns, kOmitEmpty),
                           Field("bookmarks", &Snapshot::Bookmarks, kOmitEmpty),
                           Field("staleSeconds", &Snapshot::StaleSeconds),
                           Field("timeFormat", &Snapshot::TimeFormat, kOmitEmpty));
  }
};

// Every section fetched in parallel; failures end up in the rows. Never fails.
Snapshot Build(const Context& ctx, const Config& c);
// Build plus the scope's value history (sparklines and change).
Snapshot BuildFor(const Context& ctx, std::string_view scope, const Config& c);
// The scope's cached snapshot while fresh (and not forced), else the running build's, else a
// new build. The build runs on its own context, so a caller who leaves stops only its own wait
// (it then gets an empty snapshot) and the build is still cached for the others.
Snapshot Cached(const Context& ctx, std::string_view scope, bool force, const Config& c);
// Drops the scope's cached snapshot; a build in flight still stores its result.
void Invalidate(std::string_view scope);
// How many callers of Cached wait for a build now (tests wait on it instead of sleeping).
int CachedWaiting();

// The folder of the value histories; blank text is ignored.
void SetHistoryDir(std::string_view dir);

}  // namespace vl::briefing
