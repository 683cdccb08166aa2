// A loopback web site for briefing tests: nested pages, an embedded series, JSON, RSS 2.0,
// RSS 1.0 and Atom feeds, a 5 MiB page, failures, redirect chains, an answer whose headers come
// after 11 s, and fakes of CoinGecko's simple-price service, Finnhub's quote, Alpha Vantage's
// GLOBAL_QUOTE and OpenWeatherMap's current weather and geocoding, which record every query. Serves
// on 127.0.0.1 at a port it picks; everything stops with the object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/strings.h"

namespace vl::briefing::testing {

// Holds cases a selector can get wrong: ids that differ only in case, a price inside a script, and
// a table and a div nested in their own kind. The series is out of date order, and its latest
// entry, 2025-01-03, has its price as the string "6".
inline const char* kPricePage = R"(<!doctype html><html><head><title>Rates</title>
<style>.price { color: red }</style><script>var price = "999";</script></head><body>
<div id="total">Total 10</div><div id="Total">Other</div>
<p class="rate">Rate: <b>6,845</b><br>
INR</p>
<span class="price big">1</span><span class="price">2</span><span class="price">3</span>
<table><tr><td>a</td><td>b<table><tr><td>inner</td></tr></table></td></tr><tr><td>c</td></tr></table>
<div class="x"><div class="x"><span class="leaf">deep</span></div></div>
<script id="data">{"silverHistoricalRates":[{"date":"2025-01-02","pricePerGram":5},{"date":"2025-01-01","pricePerGram":4},{"date":"2025-01-03","pricePerGram":"6"}]}</script>
</body></html>)";

// Mixes value kinds for text conversion: a fraction, a large whole number, an exponent, a null, an
// object whose keys are not sorted, and text with outer spaces.
inline const char* kDoc = R"({"data":{"items":[{"price":12.5}],"big":100000000,"huge":1e21,
"half":0.5,"obj":{"b":1,"a":"<tag>"},"flag":true,"none":null,"text":"  spaced  "}})";

// Seven items, of which only the first has a date. The second has a javascript link, which
// safeHTTPURL turns into an empty string.
inline const char* kRSS2 = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title> Example News </title>
<item><title> First </title><link>https://example.test/1</link><pubDate>Mon, 06 Jan 2025 10:00:00 GMT</pubDate></item>
<item><title>Second</title><link>javascript:alert(1)</link></item>
<item><title>Third</title><link>http://example.test/3</link></item>
<item><title>4</title></item><item><title>5</title></item><item><title>6</title></item>
<item><title>7</title></item></channel></rss>)";

// In this format the item stands beside the channel, not inside it, so a reader that looks only
// within the channel finds nothing.
inline const char* kRSS1 = R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/">
<channel rdf:about="http://example.test/"><title>RDF Channel</title></channel>
<item rdf:about="http://example.test/a"><title>Beside</title><link>http://example.test/a</link></item>
</rdf:RDF>)";

// The first entry lists its "self" link before the "alternate" one, so taking the first link gives
// the wrong page. The second has an ftp link and two different dates.
inline const char* kAtom = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom"><title>Atom Title</title>
<entry><title> Entry one </title><link rel="self" href="https://example.test/self"/>
<link rel="alternate" href="https://example.test/alt"/><updated>2025-01-05T00:00:00Z</updated></entry>
<entry><title>Entry two</title><link href="ftp://example.test/x"/><published>2025-01-04T00:00:00Z</published>
<updated>2025-01-06T00:00:00Z</updated></entry></feed>)";

// Requests are handled away from the test's thread, so the counters, records and flags they share
// are accessed under mu_. Handlers refer back to this object, which therefore has to outlive the
// server's work.
class Site {
 public:
  Site() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    // Port 0 lets the system choose a free port. If listening fails, no thread starts and port_
    // stays 0.
    auto ln = http::Listener::Listen("127.0.0.1:0");
    if (ln) {
      ln_ = std::move(*ln);
      port_ = ln_->Port();
      thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
    }
  }
  ~Site() {
    {
      // The flag changes under the lock so that a handler cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Waiting handlers are woken before the shutdown, which would otherwise spend its two seconds
    // on a held /slow-build or /headers-late answer.
    cv_.notify_all();
    (void)server_.Shutdown(std::chrono::seconds(2));
    server_.Close();
    // The thread uses server_ and ln_, so it has to end before those members are destroyed.
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path that was never requested gives 0, because the map creates the missing entry.
    return hits_[path];
  }
  std::string LastQuery() {
    std::lock_guard lock(mu_);
    return last_query_;
  }
  // Every query the service fakes were asked, as "path?raw query", in order.
  std::vector<std::string> ServiceQueries() {
    std::lock_guard lock(mu_);
    return service_queries_;
  }
  std::string LastHeaders() {
    std::lock_guard lock(mu_);
    return last_headers_;
  }
  // Changes what /price.html serves from now on.
  void SetPrice(std::string page) {
    std::lock_guard lock(mu_);
    // An empty page brings back kPricePage, since Serve treats an empty price_ as not set.
    price_ = std::move(page);
  }
  // Holds /slow-build answers until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Notifying after the lock is released lets the woken handlers take it at once.
    cv_.notify_all();
  }

 private:
  // Records the request first and then picks the answer by path. The record's lock is released
  // before that, because several branches lock mu_ again and a std::mutex cannot be locked twice
  // by one thread.
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::string path = r.path;
    {
      std::lock_guard lock(mu_);
      hits_[path]++;
      if (path.starts_with("/api/v3/") || path.starts_with("/bad/")) last_query_ = r.raw_query;
      std::string hs;
      // Only header names are kept, each followed by a semicolon; the values are left out.
      for (const auto& [k, vs] : r.header.entries()) hs += k + ";";
      last_headers_ = hs;
    }
    // The type is set before WriteHeader, since headers have to be complete when the status goes
    // out. An empty type sets no Content-Type.
    auto send = [&](int code, std::string_view type, std::string_view body) {
      if (!type.empty()) w.Header().Set("Content-Type", std::string(type));
      w.WriteHeader(code);
      (void)w.Write(body);
    };
    if (path == "/price.html") {
      std::string page;
      {
        // The page is copied under the lock and sent after it, so a slow reader does not block the
        // other requests.
        std::lock_guard lock(mu_);
        page = price_.empty() ? kPricePage : price_;
      }
      return send(200, "text/html", page);
    }
    if (path == "/slow-build") {
      std::unique_lock lock(mu_);
      // Without Hold the condition is already true and the answer goes out at once. Shutting down
      // also ends the wait.
      cv_.wait(lock, [&] { return !held_ || stopping_; });
      lock.unlock();
      return send(200, "text/html", "<p>built 42</p>");
    }
    if (path == "/doc.json") return send(200, "application/json", kDoc);
    if (path == "/notjson") return send(200, "application/json", "{oops");
    if (path == "/rss2.xml") return send(200, "application/rss+xml", kRSS2);
    if (path == "/rss1.xml") return send(200, "application/rdf+xml", kRSS1);
    if (path == "/atom.xml") return send(200, "application/atom+xml", kAtom);
    if (path == "/latin1.xml") {
      return send(200, "text/xml",
                  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>L</title>"
                  "</channel></rss>");
    }
    if (path == "/empty.html") return send(200, "text/html", "<html><body> </body></html>");
    // 5 << 20 is 5,242,880 bytes, above the fetch limit of 4,194,304, so a reader gets only the
    // first part.
    if (path == "/big.html") return send(200, "text/html", std::string(5 << 20, 'a'));
    if (path == "/missing") return send(404, "text/plain", "no");
    if (path == "/broken") return send(500, "text/plain", "boom");
    if (path.starts_with("/redirect/")) {
      // "/redirect/" is ten characters long, so the rest is the number of hops still to go and
      // must be numeric. /redirect/2 leads to 1 and then to 0, which arrives after two redirects;
      // 4 is the most that get follows.
      int n = std::stoi(path.substr(10));
      if (n == 0) return send(200, "text/html", "<p>arrived</p>");
      w.Header().Set("Location", "/redirect/" + std::to_string(n - 1) + "?key=secret");
      return send(302, "", "");
    }
    if (path == "/headers-late") {
      std::unique_lock lock(mu_);
      // Runs past its 11 seconds only if nobody stops the site; the condition lets the destructor
      // cut the wait short.
      cv_.wait_for(lock, std::chrono::seconds(11), [&] { return stopping_; });
      lock.unlock();
      return send(200, "text/html", "late");
    }
    if (path == "/api/v3/simple/price") {
      // The answer is the same for every query. Ethereum has a null change, and dogecoin has a
      // price only in usd, so a request in eur finds none for it.
      std::string body = R"({"bitcoin":{"eur":42000.5,"eur_24h_change":-1.25},)"
                         R"("ethereum":{"eur":2500,"eur_24h_change":null},)"
                         R"("dogecoin":{"usd":0.1,"usd_24h_change":3}})";
      return send(200, "application/json", body);
    }
    // Valid JSON of the wrong shape: a list where an object is expected.
    if (path == "/bad/api/v3/simple/price") return send(200, "application/json", "[1,2]");
    if (path == "/api/v1/quote" || path == "/query" || path == "/data/2.5/weather" ||
        path == "/geo/1.0/direct") {
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is chosen, so queries that end in an error are listed too.
        service_queries_.push_back(path + "?" + r.raw_query);
      }
      return ServeService(path, r.Query(), send);
    }
    send(404, "text/plain", "not found");
  }

  template <class Send>
  static void ServeService(const std::string& path, const http::Values& q, Send& send) {
    const std::string json = "application/json";
    if (path == "/api/v1/quote") {
      // The key "bad" stands for a rejected one in this fake; any other token is accepted, even an
      // empty one.
      if (q.Get("token") == "bad") return send(401, json, R"({"error":"Invalid API key."})");
      std::string sym = q.Get("symbol");
      if (sym == "AAPL") return send(200, json, R"({"c":190.5,"d":-1.25,"dp":-0.65,"h":1})");
      if (sym == "MSFT") return send(200, json, R"({"c":410,"d":2,"dp":0.49})");
      if (sym == "GARBLED") return send(200, json, R"({"c":"high"})");
      // An unknown symbol still answers 200, with a zero price and null changes, so the status
      // alone does not show that it was not found.
      return send(200, json, R"({"c":0,"d":null,"dp":null,"h":0})");
    }
    if (path == "/query") {
      std::string sym = q.Get("symbol");
      if (sym == "IBM") {
        // Prices arrive as strings here, and the percentage ends in a percent sign, so a reader
        // has to convert both.
        return send(200, json,
                    R"({"Global Quote":{"01. symbol":"IBM","05. price":"150.2500",)"
                    R"("09. change":"-1.1000","10. change percent":"1.2345%"}})");
      }
      if (sym == "NOTE") {
        // The raw string keeps \n as a JSON escape, so the decoded note holds a real line break as
        // well as a run of spaces.
        return send(200, json,
                    R"({"Note":"Thank you for using Alpha Vantage!   Our standard API call\n)"
                    R"( frequency is 5 calls per minute."})");
      }
      if (sym == "INFO") {
        return send(200, json, R"({"Information":"The demo API key is for demo purposes."})");
      }
      if (sym == "ZERO") return send(200, json, R"({"Global Quote":{"05. price":"0.0000"}})");
      // HTML sent under a JSON content type, so the failure shows only when the body is parsed.
      if (sym == "GARBLED") return send(200, json, "<html>busy</html>");
      // An unknown symbol gets an empty quote object, again with status 200.
      return send(200, json, R"({"Global Quote":{}})");
    }
    if (path == "/data/2.5/weather") {
      if (q.Get("appid") == "bad") return send(401, json, R"({"cod":401,"message":"Invalid"})");
      std::string name = q.Get("q");
      // The code is a string in this answer but a number in the 401 above, so a reader has to cope
      // with both.
      if (name == "Nowhere") return send(404, json, R"({"cod":"404","message":"city not found"})");
      if (name == "Garbled") return send(200, json, "{");
      if (name == "Broken") return send(500, "text/plain", "down");
      // A query without a name, such as one by coordinates, is answered as Shivajinagar. The name
      // "pune" comes back as "Pune", which shows whether the caller uses the service's spelling or
      // its own.
      std::string shown = name.empty() ? "Shivajinagar" : name == "pune" ? "Pune" : name;
      // Two conditions are listed, and the second has only a description, so reading the wrong one
      // is noticeable.
      return send(200, json,
                  R"({"weather":[{"main":"Clouds","description":"broken clouds","icon":"04d"},)"
                  R"({"description":"second"}],"main":{"temp":28.5,"feels_like":30.25,)"
                  R"("humidity":61},"name":")" +
                      shown + R"(","timezone":19800})");
    }
    // geocoding
    if (q.Get("appid") == "bad") return send(401, json, R"({"cod":401,"message":"Invalid"})");
    std::string name = q.Get("q");
    if (name == "Springfield") {
      // The first two results differ only in their coordinates and so give the same label,
      // "Springfield, Illinois, United States". The last has no state, which tests a label with a
      // part left out.
      return send(
          200, json,
          R"([{"name":"Springfield","state":"Illinois","country":"US","lat":39.8,"lon":-89.6},)"
          R"({"name":"Springfield","state":"Illinois","country":"US","lat":39.9,"lon":-89.7},)"
          R"({"name":"Springfield","state":"Missouri","country":"US","lat":37.2,"lon":-93.3},)"
          R"({"name":"Springfield","country":"AU","lat":-27.6,"lon":152.9}])");
    }
    if (name == "Garbled") return send(200, json, R"({"not":"a list"})");
    // Any other name finds nothing, which is an empty list and not an error.
    return send(200, json, "[]");
  }

  std::vector<std::string> service_queries_;
  // Guards the two flags, the hit counts, the recorded queries and headers, and the replaced page.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false, held_ = false;
  std::map<std::string, int> hits_;
  std::string last_query_, last_headers_, price_;
  // Members are destroyed in reverse order, so the thread, listener and server go before the mutex
  // and condition variable that the handlers use. Keep these below them.
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vl::briefing::testing
