// The briefing's inner pieces, for its own files and tests: the fetch and URL helpers, the
// section runners, the selector language, the value history and the cache with its clock and
// builder injected.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/clock.h"
#include "briefing/briefing.h"

namespace vl::briefing {

// Base addresses of the outside services and of the sample watches' site; an environment
// variable replaces each (tests aim them at loopback fakes).
std::string coinGeckoBase();     // VL_BRIEFING_COINGECKO_URL
std::string sampleSiteBase();    // VL_BRIEFING_SAMPLE_SITE_URL
std::string finnhubBase();       // VL_BRIEFING_FINNHUB_URL
std::string alphaVantageBase();  // VL_BRIEFING_ALPHAVANTAGE_URL
std::string openWeatherBase();   // VL_BRIEFING_OPENWEATHER_URL (weather and geocoding)

// A query component: unreserved bytes kept, a blank as "+", every other byte %XX.
std::string formEscape(std::string_view s);
// The socket control installed with SetDialControl (empty when none is).
DialControl currentControl();

// The time limits of one fetch; tests shorten them.
struct FetchLimits {
  Duration connect = std::chrono::seconds(8);
  Duration headers = std::chrono::seconds(10);  // from the request sent to the last header
  Duration request = std::chrono::seconds(12);  // the whole transfer
};
Result<std::string> get(const Context& ctx, const std::string& url, const FetchLimits& limits = {});
Result<void> checkScheme(std::string_view url);
std::string hostOf(std::string_view url);
std::string safeHTTPURL(std::string_view url);
// The URL cut before its query (and fragment), for error texts.
std::string withoutQuery(std::string_view url);

struct Selector {
  struct Step {
    std::string tag, cls, id;
  };
  std::vector<Step> steps;
  int64_t index = 0;
};
Result<Selector> parseSelector(std::string_view text);
Result<std::string> selectText(std::string_view page, std::string_view selector);
Result<std::string> applyRegex(std::string_view text, std::string_view pattern);
std::vector<Point> extractSeries(std::string_view page, const WatchConfig& w);
std::string collapseSpace(std::string_view text);
WatchResult runWatch(const Context& ctx, const WatchConfig& w);
// More elements than this in one step's list stop the walk.
inline constexpr size_t kMaxSelected = 100000;

Result<std::string> extractJSONPath(std::string_view body, std::string_view path);
JSONWatchResult runJSONWatch(const Context& ctx, const JSONWatchConfig& w);
struct ParsedFeed {
  std::vector<FeedItem> items;
  std::string title;
};
Result<ParsedFeed> parseFeedXML(std::string_view doc, int64_t limit);
FeedResult runFeed(const Context& ctx, const FeedConfig& f);
std::vector<CryptoQuote> runCrypto(const Context& ctx, const std::vector<std::string>& coins,
                                   std::string_view currency);

// ---- Stock quotes, weather, places ----------------------------------------------------------
double parseFloat(std::string_view text);
Result<void> fillFinnhub(const Context& ctx, Quote& q, std::string_view key);
Result<void> fillAlphaVantage(const Context& ctx, Quote& q, std::string_view key);
std::vector<Quote> runStocks(const Context& ctx, std::string_view provider, std::string_view key,
                             const std::vector<std::string>& symbols);
bool isOpenWeather(std::string_view provider);
Result<void> fillOpenWeather(const Context& ctx, WeatherResult& row, std::string_view key,
                             std::string_view units, bool coords, double lat, double lon);
std::vector<WeatherResult> runWeather(const Context& ctx, std::string_view provider,
                                      std::string_view key, const std::vector<Place>& locations,
                                      std::string_view units);

// ---- Mail summary ---------------------------------------------------------------------------
namespace imap {
class Client;
}
std::vector<std::string> normaliseVIP(const std::vector<std::string>& list);
// The IMAP SINCE date ("2-Jan-2025") of now minus the hours, in the local time zone.
std::string sinceDate(Time now, int64_t lookback_hours);
// An envelope's RFC 5322 date, or the zero time when it does not read.
Time envelopeDate(std::string_view text);
Result<std::unique_ptr<imap::Client>> dialIMAP(const Context& ctx, std::string_view host);
// How long one mailbox scan may take where the caller's context allows longer; tests pass a
// shorter limit.
inline constexpr Duration kMailScanLimit = std::chrono::seconds(20);
Result<void> scanMailbox(const Context& ctx, MailResult& out, const MailConfig& cfg,
                         Duration limit = kMailScanLimit);
MailResult runMail(const Context& ctx, const MailConfig& cfg, Duration scan_limit = kMailScanLimit);

// ---- Value history ----------------------------------------------------------------------------
std::string scopeFile(std::string_view scope);
std::optional<double> ParseValue(std::string_view text);
void record(std::string_view scope, const std::vector<WatchResult>& results, Time at);
std::map<std::string, std::vector<Point>> seriesFor(std::string_view scope,
                                                    const std::vector<std::string>& names,
                                                    Time now);
void compact(std::string_view scope, Time now);

// Build with the history applied at `now`.
Snapshot buildFor(const Context& ctx, std::string_view scope, const Config& c, const Clock& clock);

// One snapshot per scope, one build at a time per scope. Builds run on threads the cache owns,
// under a context of their own.
class Cache {
 public:
  using Builder = std::function<Snapshot(const Context&, std::string_view scope, const Config&)>;
  Cache(const Clock& clock, Builder builder) : clock_(clock), builder_(std::move(builder)) {}
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  Snapshot Get(const Context& ctx, std::string_view scope, bool force, const Config& c);
  void Invalidate(std::string_view scope);
  // Builds started so far, and callers waiting for a build now (for tests).
  int Builds() const;
  int Waiting() const;

 private:
  struct Entry {
    Snapshot snap;
    Time at;
    Duration ttl;
  };
  struct Flight {
    bool done = false;
    Snapshot snap;
  };
  Snapshot staleCopy(const Entry& e) const;

  const Clock& clock_;
  Builder builder_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
  std::vector<std::pair<std::shared_ptr<Flight>, std::jthread>> threads_;
  int builds_ = 0, waiting_ = 0;
};

}  // namespace vl::briefing
