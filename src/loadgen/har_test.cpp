/*
 * Checks FromHAR from the outside: each test hands it a recording as text and looks at the suite,
 * the notes or the error message that comes back. A recording is either a list of E values that
 * har turns into HAR JSON, or text written by hand where the exact spelling of a number matters.
 * The tests share no state and use fixed dates, so results do not depend on the clock. Several
 * checks compare note texts and positions exactly, so a changed wording or order in the importer
 * shows up here.
 */
#include "loadgen/har.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace vl::loadgen {
namespace {

// One recorded request with its response. The defaults describe a successful HTML page load, so a
// test names just what differs. Designated initializers must follow declaration order, so moving a
// field here breaks tests that name several of them.
struct E {
  std::string method = "GET";
  std::string url;
  std::string type = "document";  // "" leaves _resourceType out
  // Entries that keep this start and the zero time below begin together, which leaves no pause
  // between them.
  std::string started = "2026-01-01T00:00:00.000Z";
  double time = 0;
  int status = 200;
  std::string redirect;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string mime = "text/html";
  std::string text;
  std::vector<std::pair<std::string, std::string>> params;
  // Without this flag har writes no postData, whatever text and params hold.
  bool post = false;
};

// Writes the entries in list order under log.entries. Going through json::Write keeps quotes and
// other special characters in a field from breaking the text.
std::string har(const std::vector<E>& es) {
  json::Array entries;
  for (const auto& e : es) {
    json::Object o;
    o["startedDateTime"] = e.started;
    o["time"] = e.time;
    if (!e.type.empty()) o["_resourceType"] = e.type;
    json::Object req;
    req["method"] = e.method;
    req["url"] = e.url;
    json::Array hs;
    for (const auto& [n, v] : e.headers) hs.push_back(json::Object{{"name", n}, {"value", v}});
    req["headers"] = hs;
    if (e.post) {
      json::Array ps;
      for (const auto& [n, v] : e.params) ps.push_back(json::Object{{"name", n}, {"value", v}});
      // Text and params are both written even when empty, so a form entry can have its fields in
      // params beside an empty text.
      req["postData"] = json::Object{{"mimeType", "x"}, {"text", e.text}, {"params", ps}};
    }
    o["request"] = req;
    o["response"] = json::Object{{"status", e.status},
                                 {"redirectURL", e.redirect},
                                 {"content", json::Object{{"mimeType", e.mime}}}};
    entries.push_back(o);
  }
  return json::Write(json::Object{{"log", json::Object{{"entries", entries}}}});
}

// The whole seconds go into the seconds field without a carry into minutes, so ms must lie in 0 to
// 59999: 45100 gives 00:00:45.100.
std::string at(int ms) {
  return fmt::format("2026-01-01T00:00:{:02}.{:03}Z", ms / 1000, ms % 1000);
}

// For broken JSON just the prefix is compared, so the detail after it may change freely. The other
// messages are compared whole, including the list of what was left out.
TEST(HAR, Errors) {
  EXPECT_TRUE(FromHAR("{", "", false, false).error().message().starts_with("not a HAR file: "));
  EXPECT_EQ(FromHAR("{\"log\":null}", "", false, false).error().message(),
            "not a HAR file: no \"log\" in it");
  EXPECT_EQ(FromHAR(har({}), "", false, false).error().message(),
            "the recording has no requests to import (nothing was left out)");
  // The lower-case method still counts as a CORS preflight, so the importer must not depend on the
  // case of the recorded method.
  E pre{.method = "options", .url = "https://a.test/x"};
  EXPECT_EQ(FromHAR(har({pre, {.url = "ftp://a.test/"}}), "", false, false).error().message(),
            "the recording has no requests to import (1 CORS preflight, 1 not http(s))");
}

// The recording holds 42 requests: one page, 40 images and one API call. Two steps remain by
// default and all 42 with keepStatic.
TEST(HAR, StaticAssetsAndNotes) {
  std::vector<E> es{{.url = "https://shop.test/"}};
  for (int i = 0; i < 40; ++i)
    es.push_back({.url = fmt::format("https://shop.test/i{}.png", i), .type = "image"});
  // The path ends like a script, but the recorded type is xhr, so the request stays. Its 404 is
  // what produces the note about error responses.
  es.push_back({.url = "https://shop.test/api/x.js", .type = "xhr", .status = 404});
  auto r = FromHAR(har(es), "  Shop  ", false, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->suite.Name, "Shop");
  EXPECT_EQ(r->suite.Steps.size(), 2u);
  EXPECT_EQ(r->suite.BaseUrl, "https://shop.test");
  EXPECT_EQ(r->suite.Steps[0].Url, "/");
  EXPECT_EQ(r->suite.Steps[0].Name, "GET /");
  // An assertion that stops the test, because the lines below index into the notes.
  ASSERT_EQ(r->notes.size(), 5u);
  EXPECT_EQ(r->notes[0], "Imported 2 request(s) from https://shop.test.");
  EXPECT_EQ(r->notes[1], "Left out: 40 static asset.");
  EXPECT_TRUE(r->notes[2].starts_with("1 request(s) in the recording got an error response"));
  EXPECT_EQ(FromHAR(har(es), "", false, true)->suite.Steps.size(), 42u);
  EXPECT_EQ(FromHAR(har(es), "", false, true)->suite.Name, "Imported from a recording");
}

// Both hosts have three requests, and b.test comes first in the recording, yet a.test becomes the
// main host. A tie is thus not settled by recording order.
TEST(HAR, MainHostAndOtherHosts) {
  std::vector<E> es;
  for (int i = 0; i < 3; ++i) {
    es.push_back({.url = fmt::format("http://b.test:8080/x{}", i), .type = "xhr"});
    es.push_back({.url = fmt::format("http://a.test:8080/y{}", i), .type = "xhr"});
  }
  auto r = FromHAR(har(es), "", false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->suite.BaseUrl, "http://a.test:8080");
  EXPECT_EQ(r->suite.Steps.size(), 3u);
  EXPECT_EQ(r->notes[1], "Left out: 3 another host.");
  // With allHosts the recorded order is kept across hosts. Steps on the main host get a path
  // relative to BaseUrl, the others keep their full address.
  auto all = FromHAR(har(es), "", true, false);
  ASSERT_EQ(all->suite.Steps.size(), 6u);
  EXPECT_EQ(all->suite.Steps[0].Url, "http://b.test:8080/x0");
  EXPECT_EQ(all->suite.Steps[1].Url, "/y0");
}

// The login redirects to /home, so the first /home request is dropped as its consequence, while
// the second is a visit of its own and stays.
TEST(HAR, RedirectsStepLimitAndThinkTimes) {
  std::vector<E> es{
      {.method = "POST", .url = "https://a.test/login", .status = 302, .redirect = "/home"},
      {.url = "https://a.test/home"},
      {.url = "https://a.test/home"},
  };
  auto r = FromHAR(har(es), "", false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->suite.Steps.size(), 2u);
  EXPECT_EQ(r->notes[1], "Left out: 1 followed a redirect.");

  // 600 requests against a limit of 500 steps leave 100 to be counted in the note.
  std::vector<E> many;
  for (int i = 0; i < 600; ++i)
    many.push_back({.url = fmt::format("https://a.test/{}", i), .type = "xhr"});
  auto m = FromHAR(har(many), "", false, false);
  EXPECT_EQ(m->suite.Steps.size(), 500u);
  EXPECT_EQ(m->notes[1], "Left out: 100 past the step limit.");

  // Pauses are rounded to the nearest 100 ms with halves going up, so 1249 gives 1200 and 1250
  // gives 1300. A pause under 100 ms becomes 0 rather than rounding up, and 30000 is the ceiling.
  struct {
    int gap;
    int64_t want;
  } gaps[] = {{1249, 1200}, {1250, 1300}, {99, 0}, {45000, 30000}};
  for (const auto& g : gaps) {
    // The first request ends 100 ms after its start, and the second starts at 100 + gap, so the
    // pause between them is exactly the gap.
    std::vector<E> two{{.url = "https://a.test/1", .started = at(0), .time = 100},
                       {.url = "https://a.test/2", .started = at(100 + g.gap)}};
    auto t = FromHAR(har(two), "", false, false);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->suite.Steps[0].ThinkTimeMs, g.want) << g.gap;
  }
}

// A recording of two requests to one host: the first started at `first` and took `time` (the
// number's text as written), the second started at `second`; `status` is the first's response
// status.
std::string twoRequests(std::string_view first, std::string_view time, std::string_view second,
                        std::string_view status = "200") {
  // The numbers are pasted in as text, since going through a double or an integer first would lose
  // spellings such as 1e99 or 4.5e2. Doubled braces are literal braces to fmt.
  return fmt::format(
      R"({{"log":{{"entries":[)"
      R"({{"startedDateTime":"{}","time":{},"request":{{"url":"https://a.test/1"}},)"
      R"("response":{{"status":{}}}}},)"
      R"({{"startedDateTime":"{}","time":0,"request":{{"url":"https://a.test/2"}}}}]}}}})",
      first, time, status, second);
}

// Numbers of a recording beyond what their use can hold: a time that puts the end of its entry
// past any time point counts as absent (the entry ends where it started), and a response status
// outside 100 to 999 as no status. Centuries between two entries make the longest think time.
TEST(HAR, NumbersOutOfRangeCountAsAbsent) {
  struct Found {
    std::string text, error;  // no error: the import has one step
  };
  // The first two entries have a URL with a single slash and still make a step. The third has no
  // request at all and is counted as not http(s), whatever its status.
  const std::vector<Found> found = {
      {R"({"log":{"entries":[{"startedDateTime":"2026-01-12T09:14:01+01:00","time":1e99,)"
       R"("request":{"url":"http:/2"}}]}})",
       ""},
      {R"({"log":{"entries":[{"startedDateTime":"2026-01-12T09:14:01+01:00",)"
       R"("time":8888888888888,"request":{"url":"http:/2"}}]}})",
       ""},
      {R"({"log":{"entries":[{"response":{"status":20000000000}}]}})",
       "the recording has no requests to import (1 not http(s))"},
  };
  for (const auto& f : found) {
    // Bit 0 is allHosts and bit 1 keepStatic, so the four rounds cover both switches in each
    // combination.
    for (int flags = 0; flags < 4; ++flags) {
      auto r = FromHAR(f.text, "", flags & 1, flags & 2);
      if (f.error.empty()) {
        ASSERT_TRUE(r) << f.text << ": " << r.error().message();
        EXPECT_EQ(r->suite.Steps.size(), 1u) << f.text;
      } else {
        ASSERT_FALSE(r) << f.text;
        EXPECT_EQ(r.error().message(), f.error) << f.text;
      }
    }
  }

  const std::string start = "2026-01-01T00:00:00Z", later = "2026-01-01T00:00:02Z";
  struct Time {
    std::string first, time, second;
    int64_t think;
  };
  // The requests start two seconds apart, so 500 leaves 1500, and 1950 leaves 50, which becomes 0.
  // In nanoseconds 8888888888888 ms still fits 64 bits but overflows once added to a 2026 start,
  // while 9300000000000 ms does not fit by itself. The 1e10 rows, about 116 days, cross the upper
  // and lower ends of the time range.
  const std::vector<Time> times = {
      {start, "0", later, 2000},
      {start, "500", later, 1500},
      {start, "1950", later, 0},
      {start, "1e99", later, 2000},
      {start, "-1e99", later, 2000},
      {start, "8888888888888", later, 2000},
      {start, "9300000000000", later, 2000},
      {"2262-01-01T00:00:00Z", "1e10", "2262-01-01T00:00:02Z", 2000},
      {"1678-01-01T00:00:00Z", "-1e10", "1678-01-01T00:00:02Z", 2000},
      {"1678-01-01T00:00:00Z", "0", "2262-01-01T00:00:00Z", 30000},
  };
  for (const auto& t : times) {
    auto r = FromHAR(twoRequests(t.first, t.time, t.second), "", false, false);
    ASSERT_TRUE(r) << t.time << ": " << r.error().message();
    ASSERT_EQ(r->suite.Steps.size(), 2u) << t.time;
    EXPECT_EQ(r->suite.Steps[0].ThinkTimeMs, t.think) << t.first << " + " << t.time;
  }

  struct Status {
    std::string status;
    bool error;  // counted as an error response
  };
  // Both edges of the accepted range are probed: 999 counts as an error, 1000 and 99 do not. 4.5e2
  // is a valid way to write 450.
  const std::vector<Status> statuses = {
      {"200", false},  {"400", true},          {"999", true},   {"1000", false},  {"99", false},
      {"-400", false}, {"20000000000", false}, {"1e99", false}, {"-1e99", false}, {"4.5e2", true},
  };
  for (const auto& st : statuses) {
    auto r = FromHAR(twoRequests(start, "0", later, st.status), "", false, false);
    ASSERT_TRUE(r) << st.status << ": " << r.error().message();
    bool noted = false;
    // The whole list is searched, so the check does not rest on the note's position.
    for (const auto& n : r->notes) noted |= n.find("got an error response") != std::string::npos;
    EXPECT_EQ(noted, st.error) << st.status;
  }
}

// The entries also carry a cookie, a pseudo-header and a Sec-Fetch header, none of which may reach
// the suite.
TEST(HAR, AuthorizationHeadersNamesAndForms) {
  auto with = [](std::string auth, std::string accept) {
    E e{.url = "https://a.test/p", .type = "xhr"};
    e.headers = {{"Authorization", auth},
                 {"Accept", accept},
                 {"Cookie", "x=1"},
                 {":path", "/p"},
                 {"Sec-Fetch-Mode", "cors"}};
    return e;
  };
  // Equal values share one variable, and the second distinct value gets the suffix _2.
  // Authorization differs between steps and stays on them, while the common Accept moves up to the
  // suite.
  auto r =
      FromHAR(har({with("A", "json"), with("A", "json"), with("B", "json")}), "", false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->suite.Variables.at("authorization"), "A");
  EXPECT_EQ(r->suite.Variables.at("authorization_2"), "B");
  EXPECT_EQ(r->suite.Headers, (std::vector<Header>{{"Accept", "json"}}));
  EXPECT_EQ(r->suite.Steps[2].Headers,
            (std::vector<Header>{{"Authorization", "${authorization_2}"}}));
  EXPECT_NE(
      r->notes[1].find(
          "sends 2 different Authorization values, now ${authorization} to ${authorization_2}."),
      std::string::npos);
  // The reverse case: the shared Authorization moves up and the differing Accept stays on its
  // step.
  auto same = FromHAR(har({with("A", "json"), with("A", "xml")}), "", false, false);
  EXPECT_EQ(same->suite.Headers, (std::vector<Header>{{"Authorization", "${authorization}"}}));
  EXPECT_EQ(same->suite.Steps[1].Headers, (std::vector<Header>{{"Accept", "xml"}}));

  // Method, space and path make 100 characters. The name is cut to 79 plus the ellipsis, 80 in
  // all.
  E long_{.url = "https://a.test/" + std::string(95, 'p')};
  // The body is built from params sorted by name, with the two b values kept in recorded order. A
  // space becomes + and an ampersand %26.
  E form{.method = "post", .url = "https://a.test/f", .post = true};
  form.params = {{"b", "2 3"}, {"a", "x&y"}, {"b", "1"}};
  auto f = FromHAR(har({long_, form}), "", false, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->suite.Steps[0].Name, "GET /" + std::string(74, 'p') + "\u2026");
  EXPECT_EQ(f->suite.Steps[1].Method, "POST");
  EXPECT_EQ(f->suite.Steps[1].Body, "a=x%26y&b=2+3&b=1");
}

}  // namespace
}  // namespace vl::loadgen
