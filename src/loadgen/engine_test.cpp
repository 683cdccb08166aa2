/*
 * Exercises the load engine from single steps up to whole runs. Step tests build a suite with
 * suiteOf, drive doStep to its end through runCo, and read the returned Sample together with the
 * variables and cookie jar the step changed. Whole-run tests call Start, then Wait, and compare
 * Result with what the run left on disk: console.log, result.jtl and the report. Driver tests do
 * the same on a FakeTime clock, so offsets can be compared to the millisecond; their predicates
 * say when all users have settled at the current instant. Most peers are a local nginx or a
 * TestServer answering by path through script.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <future>
#include <sstream>

#include "base/files.h"
#include "base/http/async/h2_nginx.h"
#include "base/http/async/test_server.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "loadgen/engine_internal.h"
#include "loadgen/runs_test.h"
#include "monitor/nginx_fixture.h"

namespace vl::loadgen {
namespace {

using namespace testrun;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using async::testing::TestServer;

// One context shared by all runCo calls. As a function-local static it is built on first use and
// outlives the clients and servers that the tests create on their stacks.
asio::io_context& loop() {
  static asio::io_context ioc;
  return ioc;
}

// Runs one coroutine to its end on the calling thread and returns its value. run() comes back once
// the context has no work left, so the future is ready when get() is called; an exception thrown
// inside the coroutine comes out of get().
template <class T>
T runCo(asio::awaitable<T> aw) {
  auto& ioc = loop();
  // run() leaves the context stopped when it runs out of work. Without the restart, the second
  // runCo of the process would return from run() at once and then block for good in get().
  ioc.restart();
  auto f = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return f.get();
}

// Wraps steps in the smallest load: one user, one loop, a 2 s time-out. Normalize goes before
// Validate, so the checks see the normalised suite. An invalid suite is reported by EXPECT, which
// doesn't abort, so the caller still gets it back and goes on.
Suite suiteOf(std::vector<Step> steps, std::string base = "") {
  Suite s;
  s.Name = "t";
  s.BaseUrl = std::move(base);
  s.Load.Users = 1;
  s.Load.Loops = 1;
  s.Load.TimeoutSec = 2;
  s.Steps = std::move(steps);
  Normalize(s);
  auto v = Validate(s);
  EXPECT_TRUE(v) << v.error().message();
  return s;
}

// The name is fixed to "s", which is the label the step tests expect in the sample. Tests that
// tell steps apart by label overwrite it.
Step step(std::string url, std::string method = "GET") {
  Step st;
  st.Name = "s";
  st.Method = std::move(method);
  st.Url = std::move(url);
  return st;
}

// What the test's own server does, by path.
bool script(const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket& sock) {
  std::string t(req.target());
  if (t == "/json") {
    res.set(bhttp::field::content_type, "application/json");
    res.body() =
        R"({"data":{"items":[{"id":7,"n":2.5,"ok":true,"none":null,"t":"a<b"}],"big":1e21},"z":1,"a":[1,2]})";
  } else if (t == "/cookie") {
    // insert, not set: set would replace the first Set-Cookie field, and the tests need both in
    // one response to show that the later value, "two", wins.
    res.insert(bhttp::field::set_cookie, "sid=one; Path=/");
    res.insert(bhttp::field::set_cookie, "sid=two; Path=/");
    res.set("X-Token", "tok-9");
    res.body() = "id=42;";
  } else if (t == "/echo") {
    res.body() = "cookie=" + std::string(req[bhttp::field::cookie]) +
                 " ct=" + std::string(req[bhttp::field::content_type]);
  } else if (t == "/2m") {
    // The needle starts at offset 1048576, the first byte after 1 MiB, and the tail is 6 bytes
    // short to make room for it, so the body is exactly 2 MiB.
    res.body() = std::string(1 << 20, 'a') + "NEEDLE" + std::string((1 << 20) - 6, 'b');
  } else if (t == "/slowhead") {
    // Longer than the 1 s time-out of the table test and the 1 s duration of the run without
    // samples, but shorter than the 2 s that suiteOf sets.
    std::this_thread::sleep_for(1500ms);
    res.body() = "late";
  } else if (t == "/slowbody") {
    // Written straight to the socket: a complete head that promises 100 bytes, then only 10 of
    // them. The client gets a status at once and then waits for a body that stays short.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(head), ec);
    std::this_thread::sleep_for(1500ms);
    // This branch has sent its own bytes and left res unfilled, so it alone returns false; the
    // branches that fill res return true.
    return false;
  } else if (t == "/created") {
    res.result(201);
  } else if (t == "/to-created") {
    // The target is relative, so the client has to resolve it against the URL it asked for. The
    // chain ends in a 201.
    res.result(302);
    res.set(bhttp::field::location, "/created");
  } else {
    res.body() = "ok";
  }
  return true;
}

// One row of the table: the step to send, the exact Code the sample must carry and the text its
// Failure must contain.
struct StepCase {
  std::string name;
  Step st;
  std::string code;
  std::string failure;  // a part of it; empty: the sample passed
};

TEST(StepExecution, AgainstRealPeers) {
  auto nginx = monitor::testing::Nginx::Start();
  ASSERT_TRUE(nginx) << nginx.error().message();
  TestServer srv(script);
  async::Client client({});

  // Takes the step by value, so f changes a copy and the result can sit directly in the table.
  auto withAssert = [](Step st, auto f) {
    f(st.Assert);
    return st;
  };
  // Two kinds of code appear here. Once a status line has arrived, Code stays the HTTP status even
  // when the sample fails, as for the body time-out with "200". When no usable response came, Code
  // is a word naming the stage that failed, such as DNS_ERROR or CONNECT_ERROR.
  std::vector<StepCase> cases = {
      {"plain 200", step((*nginx)->URL("/200")), "200", ""},
      {"404 without a list", step((*nginx)->URL("/404")), "404", "status 404 Not Found"},
      {"followed redirect passes [200 201]",
       withAssert(step(srv.URL("/to-created")),
                  [](Assert& a) {
                    // The list is compared with the last response of the chain: 201 passes,
                    // although the 302 before it isn't listed.
                    a.Status = {200, 201};
                  }),
       "201", ""},
      {"status not listed",
       withAssert(step((*nginx)->URL("/204")), [](Assert& a) { a.Status = {200}; }), "204",
       "status 204, expected one of [200]"},
      {"body seen up to 1 MiB",
       withAssert(step(srv.URL("/2m")), [](Assert& a) { a.BodyContains = "NEEDLE"; }), "200",
       "body does not contain \"NEEDLE\""},
      {"time-out", step(srv.URL("/slowhead")), "TIMEOUT", "context deadline exceeded"},
      {"body read time-out", step(srv.URL("/slowbody")), "200",
       "could not read the response body: "},
      {"refused", step("http://127.0.0.1:1/"), "CONNECT_ERROR", "connection refused"},
      {"no such host", step("http://nothing.invalid/"), "DNS_ERROR", "no such host"},
      {"untrusted certificate", step((*nginx)->UntrustedURL("/200")), "TLS_ERROR", "certificate"},
      {"ten redirects", step((*nginx)->URL("/loop")), "TRANSPORT_ERROR",
       "stopped after 10 redirects"},
      {"bad method", step((*nginx)->URL("/200"), "GE T"), "BAD_REQUEST",
       "could not build the request: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = suiteOf({c.st});
    // Lowered after suiteOf has set 2 s, so that the 1.5 s sleeps of the server run into it.
    s.Load.TimeoutSec = 1;
    Vars vars;
    // The members are filled by position: client, stopper, jar and clock come first. A null
    // stopper means nothing cancels the step, and a null jar means no cookies are kept between
    // steps.
    StepEnv env{&client, nullptr, nullptr, &SystemClock(), nullptr, true};
    Sample sm = runCo(doStep(s, env, s.Steps[0], vars, "t 1-1", 3));
    EXPECT_EQ(sm.Code, c.code) << sm.Failure;
    EXPECT_EQ(sm.Success, c.failure.empty()) << sm.Failure;
    // find of an empty string gives 0, so this holds for every passing row. For those rows the
    // check on Success above is the one that counts.
    EXPECT_NE(sm.Failure.find(c.failure), std::string::npos) << sm.Failure;
    EXPECT_EQ(sm.AllThread, 3);
    EXPECT_EQ(sm.Label, "s");
    // All 2097152 bytes are counted, though the text search stopped at the first MiB and missed
    // the needle.
    if (c.name == "body seen up to 1 MiB") {
      EXPECT_EQ(sm.Bytes, 2 << 20);
    }
    // The 10 bytes that arrived before the time-out are counted, not the 100 that were announced.
    if (c.name == "body read time-out") {
      EXPECT_EQ(sm.Bytes, 10);
    }
    if (c.name == "plain 200") {
      EXPECT_EQ(sm.Message, "OK");
      EXPECT_GT(sm.SentBytes, 22);
      EXPECT_GT(sm.Latency.count(), 0);
    }
  }
}

TEST(StepExecution, TrustedTLS) {
  auto nginx = monitor::testing::Nginx::Start();
  ASSERT_TRUE(nginx) << nginx.error().message();
  // Set before the client is built and kept until the test ends, so the fixture's own authority is
  // in place for both requests.
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", (*nginx)->CAFile());
  async::Client client({});
  // Two spellings of the same server, the fixture's own TLS URL and the name localhost; the
  // certificate has to be accepted for both.
  auto s = suiteOf({step((*nginx)->TLSURL("/200")),
                    step("https://localhost:" + std::to_string((*nginx)->tls_port()) + "/200")});
  for (const auto& st : s.Steps) {
    Vars vars;
    StepEnv env{&client, nullptr, nullptr, &SystemClock(), nullptr, true};
    Sample sm = runCo(doStep(s, env, st, vars, "t", 1));
    EXPECT_TRUE(sm.Success) << sm.Failure;
    EXPECT_EQ(sm.Code, "200");
  }
}

// A TLS target that offers HTTP/2 is spoken to in it: headers, redirects, asserts and
// extracts work as over HTTP/1.1.
TEST(StepExecution, OverHTTP2) {
  async::testing::H2Nginx nginx;
  // Port 0 is how the fixture reports that the server didn't come up; going on would only produce
  // confusing connection errors.
  ASSERT_NE(nginx.port(), 0) << "nginx with http2 did not start";
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", nginx.cert());
  async::Client client({});
  auto st = step(nginx.URL("/to-proto"));
  // The placeholder is filled from the variables when the step runs: ${who} becomes "ann", and the
  // server's answer repeats it in the body checked below.
  st.Headers = {{"X-Step", "${who}"}};
  st.Assert.BodyContains = "HTTP/2.0 GET ann";
  // Captures up to the first space, so "HTTP/2.0 GET ann" leaves "HTTP/2.0" in proto.
  st.Extract.push_back({.Var = "proto", .Regex = "^(\\S+) "});
  auto s = suiteOf({st});
  Vars vars{{"who", "ann"}};
  StepEnv env{&client, nullptr, nullptr, &SystemClock(), nullptr, true};
  Sample sm = runCo(doStep(s, env, s.Steps[0], vars, "t 1-1", 1));
  EXPECT_TRUE(sm.Success) << sm.Failure;
  EXPECT_EQ(sm.Code, "200");
  // HTTP/2 sends no reason phrase, so this text has to be derived from the code 200.
  EXPECT_EQ(sm.Message, "OK");
  // The whole body is "HTTP/2.0 GET ann": 8 + 1 + 3 + 1 + 3 = 16 bytes.
  EXPECT_EQ(sm.Bytes, 16);
  EXPECT_EQ(vars["proto"], "HTTP/2.0");
}

TEST(StepExecution, CancelledByTheRunsStop) {
  TestServer srv(script);
  async::Client client({});
  auto s = suiteOf({step(srv.URL("/slowhead"))});
  async::Stopper stop;
  // The stop has to come from another thread because runCo keeps this one inside the context. At
  // 100 ms the server is still asleep, and the 2 s time-out is far off, so the stop is the only
  // thing that can end the request this early.
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    stop.Stop();
  });
  Vars vars;
  StepEnv env{&client, &stop, nullptr, &SystemClock(), nullptr, true};
  Sample sm = runCo(doStep(s, env, s.Steps[0], vars, "t 1-1", 1));
  // Joined before the checks and before stop goes out of scope, since the thread holds a reference
  // to it.
  t.join();
  EXPECT_EQ(sm.Code, "CANCELLED");
}

TEST(StepExecution, URLsAndContentTypes) {
  TestServer srv(script);
  struct C {
    std::string base, url, want;
  } urls[] = {
      {"http://h/api/", "/x", "http://h/api/x"},
      {"http://h/api//", "x", "http://h/api/x"},
      {"http://${host}/", "//x", "http://b/x"},
      {"http://h", "HTTP://other/x", "http://h/HTTP://other/x"},
      {"http://h", "https://other/x", "https://other/x"},
      {"", "/x", "/x"},
  };
  for (const auto& c : urls) {
    Suite s;
    s.BaseUrl = c.base;
    EXPECT_EQ(resolveURL(s, c.url, {{"host", "b"}}), c.want);
  }
  // Leading blanks are skipped before the first character is judged, so an indented array still
  // counts as JSON. A body that looks like form data gets plain text, not a form type.
  EXPECT_EQ(guessContentType("  [1]"), "application/json");
  EXPECT_EQ(guessContentType("a=1&b=2"), "text/plain; charset=utf-8");

  async::Client client({});
  // Posts a body and returns the server's whole one-line answer, which names the cookie and
  // content type it received. The pattern (.*) captures that line into a variable, since the
  // sample itself isn't examined here.
  auto echo = [&](std::string body) {
    auto st = step(srv.URL("/echo"), "POST");
    st.Body = std::move(body);
    st.Assert.BodyContains = "ct=";
    st.Extract.push_back({.Var = "all", .Regex = "(.*)"});
    auto s = suiteOf({st});
    Vars vars;
    StepEnv env{&client, nullptr, nullptr, &SystemClock(), nullptr, true};
    Sample sm = runCo(doStep(s, env, s.Steps[0], vars, "t", 1));
    return vars["all"];
  };
  EXPECT_EQ(echo(" {\"a\":1}"), "cookie= ct=application/json");
  EXPECT_EQ(echo("a=1"), "cookie= ct=text/plain; charset=utf-8");
  // With no body there is nothing to guess from, so no content type is sent at all.
  EXPECT_EQ(echo(""), "cookie= ct=");
}

// A user's jar keeps the browser's rules on the engine's URLs: paths, parent domains, another
// domain refused, Max-Age=0 and a deletion, and expiry on the run's clock.
TEST(UserJar, PathsExpiryAndDomains) {
  // Time moves only through Advance, so the 60 s lifetime below can run out without waiting.
  FakeClock clock(*ParseRFC3339("2026-01-01T00:00:00Z"));
  UserJar jar(&clock);
  auto url = [](const char* text) { return *async::ParseURL(text); };
  // Without a Path attribute, a gets the directory of the request, /shop. Without a Domain
  // attribute, a, b and f belong to app.example.test alone, while c is open to the other hosts
  // under example.test. d names a domain that the host isn't part of, and e has expired on
  // arrival, so neither is kept.
  jar.Store(url("http://app.example.test/shop/cart"),
            {"a=1", "b=2; Path=/", "c=3; Domain=example.test; Path=/", "d=4; Domain=other.test",
             "e=5; Max-Age=0", "f=6; Path=/; Max-Age=60"});
  EXPECT_EQ(jar.Header(url("http://app.example.test/shop/x")), "a=1; b=2; c=3; f=6");
  EXPECT_EQ(jar.Header(url("http://api.example.test/")), "c=3");
  EXPECT_EQ(jar.Value(url("http://api.example.test/"), "c"), "3");
  EXPECT_EQ(jar.Value(url("http://api.example.test/"), "a"), std::nullopt);
  // A cookie is replaced only by one with the same name, domain and path, so Path=/ is needed here
  // to hit b. The negative age then removes it.
  jar.Store(url("http://app.example.test/"), {"b=; Path=/; Max-Age=-1"});
  // a is still in the jar but stays out of this header, because its path /shop doesn't cover "/".
  EXPECT_EQ(jar.Header(url("http://app.example.test/")), "c=3; f=6");
  // One second past the 60 that f was given; c has no lifetime and stays.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(jar.Header(url("http://app.example.test/")), "c=3");
  jar.Clear();
  EXPECT_EQ(jar.Header(url("http://app.example.test/shop/x")), "");
}

TEST(StepExecution, Extracts) {
  TestServer srv(script);
  async::Client client({});
  // Builds one extract: the variable to fill, with f choosing the source.
  auto ex = [](std::string var, auto f) {
    Extract e;
    e.Var = std::move(var);
    f(e);
    return e;
  };
  auto jsonStep = step(srv.URL("/json"));
  // Covers a number, a fraction, a boolean, a null, an index past the end, a large number, an
  // object and an array, all from the fixed body of /json.
  jsonStep.Extract = {
      ex("id", [](Extract& e) { e.JsonPath = "data.items.0.id"; }),
      ex("n", [](Extract& e) { e.JsonPath = "data.items.0.n"; }),
      ex("ok", [](Extract& e) { e.JsonPath = "data.items.0.ok"; }),
      ex("none",
         [](Extract& e) {
           // A null counts as not found, which is why the default is used and not the text "null".
           e.JsonPath = "data.items.0.none";
           e.Default = "dflt";
         }),
      ex("past", [](Extract& e) { e.JsonPath = "data.items.5.id"; }),
      ex("big", [](Extract& e) { e.JsonPath = "data.big"; }),
      ex("obj", [](Extract& e) { e.JsonPath = "data.items.0"; }),
      ex("top", [](Extract& e) { e.JsonPath = "a"; }),
  };
  // One response read in three ways: by cookie name, by header and by body. The header is asked
  // for as "x-token" though the server sends "X-Token", so the lookup must ignore case.
  auto cookieStep = step(srv.URL("/cookie"));
  cookieStep.Extract = {
      ex("sid", [](Extract& e) { e.Cookie = "sid"; }),
      ex("tok", [](Extract& e) { e.Header = "x-token"; }),
      ex("num", [](Extract& e) { e.Regex = "id=(\\d+)"; }),
  };
  // /echo sets no cookie, so this value can come only from the jar, filled by the step before it.
  auto jarStep = step(srv.URL("/echo"));
  jarStep.Extract = {ex("fromJar", [](Extract& e) { e.Cookie = "sid"; })};
  // The response is a 200 that does carry X-Token, but the status check fails, and a failed step
  // must leave its variables untouched.
  auto failing = step(srv.URL("/cookie"));
  failing.Assert.Status = {500};
  failing.Extract = {ex("kept", [](Extract& e) { e.Header = "X-Token"; })};
  auto s = suiteOf({jsonStep, cookieStep, jarStep, failing});

  // Both start with a value, to show that an extract without a match or default, and one on a
  // failed step, leave the old value in place.
  Vars vars{{"past", "before"}, {"kept", "old"}};
  UserJar jar(&SystemClock());
  StepEnv env{&client, nullptr, &jar, &SystemClock(), nullptr, true};
  // Order matters: all steps share vars and the jar, and jarStep reads what cookieStep stored.
  for (const auto& st : s.Steps) runCo(doStep(s, env, st, vars, "t", 1));
  EXPECT_EQ(vars["id"], "7");
  EXPECT_EQ(vars["n"], "2.5");
  EXPECT_EQ(vars["ok"], "true");
  EXPECT_EQ(vars["none"], "dflt");
  EXPECT_EQ(vars["past"], "before");
  // 1e21 is written out in full, 1 followed by 21 zeros, so the value can go into a later request
  // as a plain integer.
  EXPECT_EQ(vars["big"], "1000000000000000000000");
  EXPECT_EQ(vars["obj"], R"({"id":7,"n":2.5,"none":null,"ok":true,"t":"a\u003cb"})");
  EXPECT_EQ(vars["top"], "[1,2]");
  EXPECT_EQ(vars["sid"], "two");
  EXPECT_EQ(vars["tok"], "tok-9");
  EXPECT_EQ(vars["num"], "42");
  // Validation refuses such an expression; apply alone still finds nothing without a group.
  Extract nogroup{.Var = "nogroup", .Regex = "id=\\d+"};
  // This extract doesn't pass through suiteOf, so its compiled expression is set by hand before
  // apply uses it.
  nogroup.re = std::make_shared<const RE2>(nogroup.Regex);
  apply(nogroup, async::Response{}, "id=42;", vars, nullptr);
  // count, because reading vars["nogroup"] would itself create an empty entry and hide whether
  // apply had written one.
  EXPECT_EQ(vars.count("nogroup"), 0u);
  EXPECT_EQ(vars["fromJar"], "two");
  EXPECT_EQ(vars["kept"], "old");
  EXPECT_EQ(jsonPath("0.0000001", ""), std::nullopt);
}

TEST(StepExecution, ChecksAndCodes) {
  async::Response r;
  r.status = 200;
  Assert a;
  a.MaxMs = 500;
  // The limit is inclusive: exactly 500 ms passes, and 501 ms is the first value to fail.
  EXPECT_EQ(check(a, r, "", 500ms), "");
  EXPECT_EQ(check(a, r, "", 501ms), "slower than the 500ms limit");
  // Zero switches the time limit off, leaving only the body check in play.
  a.MaxMs = 0;
  a.BodyContains = "a\"b";
  EXPECT_EQ(check(a, r, "x", 1ms), "body does not contain \"a\\\"b\"");
  // The flag wins over the text: with true the code is TIMEOUT whatever the error says. With false
  // the message decides, so the wording of transport errors is part of the contract.
  EXPECT_EQ(transportCode(true, Error("x")), "TIMEOUT");
  EXPECT_EQ(transportCode(false, Error("stopped after 10 redirects")), "TRANSPORT_ERROR");
  EXPECT_EQ(transportCode(false, Error("x509: certificate signed by unknown authority")),
            "TLS_ERROR");
}

TEST(RateLimiter, TicksAndTheOneKeptTick) {
  auto t0 = std::chrono::steady_clock::now();
  rateLimiter half(0.5, t0);
  // The period is the inverse of the rate: 1 / 0.5 = 2 s.
  EXPECT_EQ(half.period(), 2s);
  // The first tick falls one period after the start, not at it. Each call takes one tick, so a
  // second call at the same instant is sent on to 4 s.
  EXPECT_EQ(half.reserve(t0), t0 + 2s);
  EXPECT_EQ(half.reserve(t0), t0 + 4s);
  // Ten seconds idle: only one passed tick is kept.
  EXPECT_EQ(half.reserve(t0 + 14s), t0 + 14s);
  // At 14 s the ticks of 6, 8, 10, 12 and 14 s have passed. The call before got one of them at
  // once; this one must wait for 16 s, so an idle stretch can't turn into a burst.
  EXPECT_EQ(half.reserve(t0 + 14s), t0 + 16s);
  // Five million a second would be a tick every 200 ns; the period is held at a floor of 1
  // microsecond.
  rateLimiter fast(5e6, t0);
  EXPECT_EQ(fast.period(), 1us);
  // A rate of zero means no ceiling, not a ceiling of zero requests.
  EXPECT_FALSE(rateLimiter(0, t0).limited());
}

// appendJtlRecord writes a record straight into a buffer. The slower path, jtlRow followed by
// csvRecord, serves as the reference, and both must agree byte for byte.
TEST(SampleLog, RecordMatchesTheFieldByFieldForm) {
  Sample ok;
  ok.Start = Time(std::chrono::milliseconds(1767225600123));
  // 1500 and 999 microseconds aren't whole milliseconds, so both writers have to cut or round them
  // alike.
  ok.Elapsed = 1500us;
  ok.Latency = 999us;
  ok.Connect = 12ms;
  ok.Label = "get";
  ok.Code = "200";
  ok.Message = "OK";
  ok.Success = true;
  ok.Bytes = 612;
  ok.SentBytes = 96;
  ok.Thread = "suite 1-7";
  ok.AllThread = 64;
  // Gathers what makes CSV output delicate: commas, quotes, line breaks, a leading blank, a field
  // of just a backslash and a dot, and negative numbers.
  Sample bad = ok;
  bad.Success = false;
  bad.Label = "a, \"quoted\" step";
  bad.Code = "TIMEOUT";
  bad.Message = " leading space";
  bad.Failure = "line one\nline two\r";
  bad.Thread = "\\.";
  bad.Bytes = -1;
  bad.Elapsed = -3ms;
  Sample empty;
  for (const Sample* s : {&ok, &bad, &empty}) {
    // Starts with a byte already in the buffer, to prove that the record is appended and nothing
    // is overwritten.
    std::string line = "x";
    appendJtlRecord(line, *s);
    EXPECT_EQ(line, "x" + csvRecord(jtlRow(*s)));
  }
}

// ---- Whole runs -----------------------------------------------------------------------------

TEST(Run, FolderConsoleJtlAndVerdict) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  Suite s;
  s.Name = "Shop";
  s.Description = "the shop";
  s.BaseUrl = srv.URL("/");
  auto a = step("/ok");
  // The comma, leading blank and line break force quoting in result.jtl, checked further down.
  a.Name = ", odd\nlabel";
  auto b = step("/404x");
  b.Name = "missing";
  b.Url = "/cookie";
  // /cookie answers 200, so this step fails every time. Two users with three loops of two steps
  // give 12 samples, 6 of them errors.
  b.Assert.Status = {404};
  s.Steps = {a, b};
  s.Load.Users = 2;
  s.Load.Loops = 3;
  // At most 1% errors are allowed and 50% are measured, so the verdict is "failed" while Complete
  // stays true: the run itself went to its end.
  s.Criteria.push_back({.Metric = "errorPct", .Max = 1.0});
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("run1");
  o.SummaryEvery = 50ms;
  auto r = Start(s, o);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)->Wait());
  EXPECT_TRUE((*r)->Result.Complete);
  EXPECT_EQ((*r)->Result.Samples, 12);
  EXPECT_EQ((*r)->Result.Errors, 6);
  EXPECT_EQ((*r)->Verdict(), "failed");
  EXPECT_TRUE((*r)->Stop());  // after the end: nothing happens

  std::string con = readAll(dir.File("run1/console.log"));
  // The suite sets neither a time-out nor a cookie mode, so "30s timeout" and "Cookies: user" also
  // pin the defaults. The header must be the very start of the log.
  EXPECT_TRUE(con.starts_with(
      "Starting native load test (velmora loadgen)\nSuite: Shop\n       the shop\nBase:  " +
      srv.URL("/") +
      "\n"
      "Load:  2 user(s), 0s ramp-up, 3 loop(s), unthrottled, 30s timeout\n"
      "Step 1: GET /ok\nStep 2: GET /cookie\nCookies: user\n"))
      << con;
  EXPECT_NE(con.find("Expecting 12 samples\n\n"), std::string::npos);
  EXPECT_TRUE(RE2::PartialMatch(
      con,
      R"(summary = +12 in 00:00:\d\d = +[\d.]+/s Avg: +\d+ Min: +\d+ Max: +\d+ Err: +6 \(50\.00%\)\n)"))
      << con;
  EXPECT_NE(con.find("Tidying up ...    @ "), std::string::npos);
  EXPECT_NE(con.find("Report written to " + dir.File("run1/report/index.html") + "\n"),
            std::string::npos);
  EXPECT_NE(con.find("CRITERION FAIL "), std::string::npos) << con;
  EXPECT_NE(con.find("(measured 50%)"), std::string::npos) << con;
  // The verdict and the closing line must be the last output, in this order, after the report and
  // criterion lines.
  EXPECT_TRUE(con.ends_with("VERDICT FAILED\n... end of run\n")) << con;

  std::string jtl = readAll(dir.File("run1/result.jtl"));
  EXPECT_TRUE(jtl.starts_with(
      "timeStamp,elapsed,label,responseCode,responseMessage,threadName,dataType,success,"
      "failureMessage,bytes,sentBytes,grpThreads,allThreads,Latency,IdleTime,Connect\n"));
  EXPECT_NE(jtl.find(",\", odd\nlabel\",200,OK,Shop 1-"), std::string::npos) << jtl;
  EXPECT_NE(jtl.find(",missing,200,OK,Shop 1-"), std::string::npos);
  // This message contains a comma, so the whole field has to be quoted.
  EXPECT_NE(jtl.find("false,\"status 200, expected one of [404]\","), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.File("run1/report/statistics.json")));
  // The file must carry the ordinary mode, 0666 less the process's umask, so that other users can
  // read it as they could any newly made file.
  struct stat sb {};
  ASSERT_EQ(::stat(dir.File("run1/result.jtl").c_str(), &sb), 0);
  EXPECT_EQ(
      sb.st_mode & 0777, 0666 & ~[] {
        // umask can be read only by setting it, so the old value is put straight back.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  auto live = (*r)->Live(0);
  EXPECT_EQ(live.Samples, 12);
  // The live view gives the elapsed time to one decimal. A run of 1.234 s is scaled to 12.34,
  // rounded to 12 and shown as 1.2.
  EXPECT_EQ(
      live.ElapsedSec,
      std::round(std::chrono::duration<double>((*r)->Result.Ended - (*r)->Result.Started).count() *
                 10) /
          10);
  EXPECT_EQ(live.Steps.size(), 2u);
  EXPECT_EQ(live.Steps[1].Label, "missing");
  EXPECT_EQ(live.Steps[1].ErrorPct, 100);
  // The argument is the point to start from; a start beyond the last point gives an empty list,
  // not an error.
  EXPECT_TRUE((*r)->Live(1000).Points.empty());
  // A load without stages has no planned level, so the key is left out of the JSON, while points
  // must be written as an array.
  auto js = json::Marshal(live);
  EXPECT_EQ(js.find("planned"), std::string::npos);
  EXPECT_NE(js.find("\"points\":["), std::string::npos);
}

TEST(Run, WithoutSamplesAndStopped) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  Suite s;
  s.Name = "Slow";
  s.Steps = {step(srv.URL("/slowhead"))};
  // The answer needs 1.5 s but the run ends after 1 s. The request still under way is dropped from
  // the figures, not counted as an error, and the 5 s time-out plays no part.
  s.Load.Users = 1;
  s.Load.DurationSec = 1;
  s.Load.TimeoutSec = 5;
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("empty");
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Wait());
  EXPECT_TRUE((*r)->Result.Complete);
  EXPECT_EQ((*r)->Result.Samples, 0);
  std::string con = readAll(dir.File("empty/console.log"));
  // The final summary is printed even with nothing to report, and its averages must come out as 0.
  // The interval lines with "+" are left out altogether.
  EXPECT_NE(con.find("summary =      0 in 00:00:01 =    0.0/s Avg:     0 Min:     0 Max:     0 "
                     "Err:     0 (0.00%)\n"),
            std::string::npos)
      << con;
  EXPECT_EQ(con.find("summary +"), std::string::npos);
  std::string jtl = readAll(dir.File("empty/result.jtl"));
  // One line break means that the log holds its header and no records.
  EXPECT_EQ(std::count(jtl.begin(), jtl.end(), '\n'), 1);

  // With 60 s to go, only the Stop below can end the second run within the 3 s allowed.
  s.Load.DurationSec = 60;
  o.Dir = dir.File("stopped");
  auto r2 = Start(s, o);
  ASSERT_TRUE(r2);
  std::this_thread::sleep_for(200ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE((*r2)->Stop());
  // A second Stop on a run that is already stopping must succeed as well.
  EXPECT_TRUE((*r2)->Stop());
  ASSERT_TRUE((*r2)->Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  // A stopped run isn't complete, yet its console log still gets the closing line.
  EXPECT_FALSE((*r2)->Result.Complete);
  EXPECT_TRUE(readAll(dir.File("stopped/console.log")).ends_with("... end of run\n"));
}

TEST(Run, StartFailures) {
  Suite s = suiteOf({step("http://127.0.0.1:1/")});
  // Options without a directory are refused by Start itself, so no run comes into being.
  auto noDir = Start(s, {});
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message(), "loadgen: no output directory");

  vl::testing::TempDir dir("vl-run");
  // A plain file stands where the output folder should be made, which Start notices at once.
  ASSERT_TRUE(WriteFile(dir.File("file"), "x"));
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("file");
  auto notDir = Start(s, o);
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().message().starts_with("loadgen: creating " + dir.File("file") + ": "));

  // A folder where console.log cannot be made.
  ASSERT_TRUE(::mkdir(dir.File("ro").c_str(), 0755) == 0);
  // A directory of that name can't be opened for writing by any user, root included, which file
  // permissions alone wouldn't guarantee.
  ASSERT_TRUE(::mkdir(dir.File("ro/console.log").c_str(), 0755) == 0);
  o.Dir = dir.File("ro");
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  // The log is opened after Start has returned, so this failure reaches the caller through Wait.
  auto w = (*r)->Wait();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("creating console log: ")) << w.error().message();
}

TEST(Run, DialControlRefusesLoopback) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  Suite s;
  s.Name = "Guarded";
  s.Steps = {step(srv.URL("/"))};
  s.Load.Users = 1;
  s.Load.Loops = 2;
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("g");
  o.DialControl = [](const std::string&, const std::string& addr) -> vl::Result<void> {
    return Fail("refusing " + addr);
  };
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Wait());
  EXPECT_EQ((*r)->Result.Errors, 2);
  // Refusal must come before the connection: the server hasn't accepted anything, though both
  // requests were recorded as errors.
  EXPECT_EQ(srv.accepted(), 0);
  std::string jtl = readAll(dir.File("g/result.jtl"));
  EXPECT_NE(jtl.find(",CONNECT_ERROR,"), std::string::npos) << jtl;
  EXPECT_NE(jtl.find("refusing 127.0.0.1:" + std::to_string(srv.port())), std::string::npos);
}

// A caller's transport: hosts that do not resolve answer through it, eleven redirects are
// followed (the engine's own limit of ten does not apply), and the dial control is not asked.
class FakeShop final : public async::RoundTripper {
 public:
  asio::awaitable<vl::Result<async::Response>> RoundTrip(const async::Request& req,
                                                         const async::Call&) override {
    async::Response r;
    int n = 0;
    {
      // Held only while the shared counters change; n is a copy, so the answer is built without
      // the lock.
      std::lock_guard lock(mu);
      n = ++calls;
      seen.push_back(req.method + " " + req.url);
    }
    // Every twelfth call ends a chain. Call 1 is /start, calls 2 to 11 are redirected to /next
    // again, and call 12 gets the 200: eleven redirects in one iteration. The second iteration
    // repeats this with calls 13 to 24.
    if (req.url.ends_with("/start") || n % 12 != 0) {
      r.status = 302;
      r.headers = {{"Location", "/next"}};
    } else {
      r.status = 200;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = R"({"id":"x-1"})";
      r.bytes = static_cast<int64_t>(r.body.size());
    }
    co_return r;
  }
  // Guards calls and seen, which the engine's calls change and the test reads.
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> seen;
};

TEST(Run, CallersTransportCarriesEveryRequest) {
  vl::testing::TempDir dir("vl-run");
  auto shop = std::make_shared<FakeShop>();
  Suite s;
  s.Name = "Via";
  // Names under .invalid are reserved and don't resolve, so a passing sample can only have come
  // through the caller's transport.
  auto st = step("http://shop.invalid/start");
  st.Assert.Status = {200};
  st.Extract.push_back({.Var = "id", .JsonPath = "id"});
  s.Steps = {st};
  s.Load.Users = 1;
  s.Load.Loops = 2;
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("v");
  o.Transport = shop;
  bool dialled = false;
  // Notes that it was asked and then refuses, so a dial would show twice: in the flag and as an
  // error.
  o.DialControl = [&dialled](const std::string&, const std::string&) -> vl::Result<void> {
    dialled = true;
    return Fail("refused");
  };
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Wait());
  EXPECT_EQ((*r)->Result.Samples, 2);
  EXPECT_EQ((*r)->Result.Errors, 0) << readAll(dir.File("v/result.jtl"));
  EXPECT_FALSE(dialled);
  std::lock_guard lock(shop->mu);
  // Two iterations of 12 requests. Index 11 is the last request of the first iteration, the one
  // answered with 200.
  ASSERT_EQ(shop->seen.size(), 24u);
  EXPECT_EQ(shop->seen[0], "GET http://shop.invalid/start");
  EXPECT_EQ(shop->seen[11], "GET http://shop.invalid/next");
}

// Cookies a server set in iteration 1 and what it received in iteration 2, per mode.
TEST(Run, CookieModes) {
  // seen is written by the server's handler and read by the test, so both take this lock.
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv([&](const TestServer::Req& req, TestServer::Res& res, asio::ip::tcp::socket&) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(req[bhttp::field::cookie]));
    // Each response sets the number of requests so far: the first sets c=1, the second c=2. A
    // received value therefore tells which response it came from.
    res.set(bhttp::field::set_cookie, "c=" + std::to_string(seen.size()) + "; Path=/");
    return true;
  });
  for (std::string mode : {"user", "loop", "off"}) {
    SCOPED_TRACE(mode);
    // Also restarts the numbering at 1, so the values expected below are the same for every mode.
    seen.clear();
    vl::testing::TempDir dir("vl-run");
    Suite s;
    s.Name = "C";
    s.Cookies = mode;
    s.Steps = {step(srv.URL("/a")), step(srv.URL("/b"))};
    s.Load.Users = 1;
    s.Load.Loops = 2;
    Options o;
    o.ReachesThisMachine = true;  // the targets listen on this machine
    o.Dir = dir.File("c");
    auto r = Start(s, o);
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Wait());
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "");
    // seen[2] is the first request of the second loop. With one jar per user it carries c=2, set
    // by the last response of the first loop; with a jar per loop it carries nothing.
    if (mode == "user") {
      EXPECT_EQ(seen[2], "c=2");
    }
    if (mode == "loop") {
      EXPECT_EQ(seen[2], "");
    }
    if (mode == "off") {
      EXPECT_EQ(seen[1] + seen[2] + seen[3], "");
    }
    if (mode != "off") {
      EXPECT_EQ(seen[1], "c=1");
      // A jar emptied for the new loop takes and sends cookies again.
      EXPECT_EQ(seen[3], "c=3");
    }
  }
}

// ---- Drivers on virtual time ----------------------------------------------------------------

TEST(Drivers, RampUpStartsUserNAfterNMinusOneSeconds) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  FakeTime ft;
  Suite s;
  s.Name = "Ramp";
  s.Steps = {step(srv.URL("/"))};
  s.Load.Users = 4;
  // Four users over 4 s start one second apart, at 0, 1, 2 and 3 s.
  s.Load.RampUpSec = 4;
  s.Load.Loops = 1;
  auto r = Start(s, fakeOptions(ft, dir.File("r")));
  ASSERT_TRUE(r);
  // Settled: the users that started are done, the others wait for their turn.
  runToEnd(**r, ft, [](const Settle& st) {
    return st.progress.users == 0 && st.progress.samples + int64_t(st.sleepers) == 4;
  });
  auto rows = jtlRows(**r, dir.File("r/result.jtl"));
  ASSERT_EQ(rows.size(), 4u);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(rows[n - 1].thread, fmt::format("Ramp 1-{}", n));
    EXPECT_EQ(rows[n - 1].offsetMs, (n - 1) * 1000);
  }
  // The run ends with the last user's request at 3 s; it doesn't wait for the ramp-up's full 4 s.
  EXPECT_EQ((*r)->Result.Ended - (*r)->Result.Started, 3s);
}

// With a duration, users iterate until it ends whatever `loops` says, and a user whose turn
// comes after the end never starts.
TEST(Drivers, DurationOverLoops) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  FakeTime ft;
  Suite s;
  s.Name = "D";
  s.Steps = {step(srv.URL("/"))};
  s.Steps[0].ThinkTimeMs = 500;
  s.Load.Users = 2;
  s.Load.RampUpSec = 6;  // user 2 would start at 3 s
  s.Load.Loops = 1;
  s.Load.DurationSec = 2;
  auto r = Start(s, fakeOptions(ft, dir.File("d")));
  ASSERT_TRUE(r);
  // The two sleepers are user 1 in its think time and user 2 waiting for its turn. The first
  // request needs no clock step, so there is one sample more than advances.
  runToEnd(**r, ft, [](const Settle& st) {
    return st.sleepers == 2 && st.progress.samples == st.advances + 1;
  });
  auto rows = jtlRows(**r, dir.File("d/result.jtl"));
  // Requests go out at 0, 500, 1000 and 1500 ms. At 2000 ms the duration is over, so no fifth one
  // starts.
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].thread, "D 1-1");
    EXPECT_EQ(rows[i].offsetMs, int64_t(i) * 500);
  }
  EXPECT_EQ((*r)->Result.Iterations, 4);
  EXPECT_TRUE((*r)->Result.Complete);
  EXPECT_EQ((*r)->Result.Ended - (*r)->Result.Started, 2s);
}

// 200 ms after every step, the last one of the iteration included: two loops of two steps
// end at 800 ms.
TEST(Drivers, ThinkTimeAfterEveryStepIncludingTheLast) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  FakeTime ft;
  Suite s;
  s.Name = "T";
  auto a = step(srv.URL("/a"));
  a.Name = "a";
  auto b = step(srv.URL("/b"));
  b.Name = "b";
  a.ThinkTimeMs = b.ThinkTimeMs = 200;
  s.Steps = {a, b};
  s.Load.Users = 1;
  s.Load.Loops = 2;
  auto r = Start(s, fakeOptions(ft, dir.File("t")));
  ASSERT_TRUE(r);
  runToEnd(**r, ft, [](const Settle& st) {
    return st.sleepers == 1 && st.progress.samples == st.advances + 1;
  });
  auto rows = jtlRows(**r, dir.File("t/result.jtl"));
  ASSERT_EQ(rows.size(), 4u);
  const char* labels[] = {"a", "b", "a", "b"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].label, labels[i]);
    // Requests at 0, 200, 400 and 600 ms; the pause after the last one brings the end to 800 ms.
    EXPECT_EQ(rows[i].offsetMs, int64_t(i) * 200);
  }
  EXPECT_EQ((*r)->Result.Ended - (*r)->Result.Started, 800ms);
}

// A ceiling of 0.5 requests per second lets one request of the whole run through every 2 s.
TEST(Drivers, RateCeilingOfHalfARequestPerSecond) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  FakeTime ft;
  Suite s;
  s.Name = "Rps";
  s.Steps = {step(srv.URL("/"))};
  s.Load.Users = 2;
  s.Load.Loops = 2;
  s.Load.RpsLimit = 0.5;
  auto r = Start(s, fakeOptions(ft, dir.File("p")));
  ASSERT_TRUE(r);
  // Settled: every user that has requests left waits for its tick.
  runToEnd(**r, ft, [](const Settle& st) {
    return int64_t(st.sleepers) == std::min<int64_t>(2, 4 - st.progress.samples);
  });
  auto rows = jtlRows(**r, dir.File("p/result.jtl"));
  ASSERT_EQ(rows.size(), 4u);
  // The limiter's first tick comes after a full period, so the offsets are 2000, 4000, 6000 and
  // 8000 ms, shared between the two users.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].offsetMs, int64_t(i + 1) * 2000);
  EXPECT_EQ((*r)->Result.Ended - (*r)->Result.Started, 8s);
}

// A planned level of 2.9999999995 users counts as 3: user 3 becomes active, user 4 does not.
TEST(Drivers, StagedLevelWithinAnAllowanceOfAWholeUser) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  FakeTime ft;
  Suite s;
  s.Name = "S";
  s.Steps = {step(srv.URL("/"))};
  s.Steps[0].ThinkTimeMs = 60000;  // one request each, then asleep to the end
  // The first stage climbs from 0 to 3 and the second from 3 to 4, so the fourth user is reached
  // only at 12 s, the end of the run.
  s.Load.Stages = {{.DurationSec = 6, .Users = 3}, {.DurationSec = 6, .Users = 4}};
  auto r = Start(s, fakeOptions(ft, dir.File("s")));
  ASSERT_TRUE(r);
  // Polls in real time until the given number of samples is in and all four users sleep, giving up
  // after 60 s. An ASSERT inside a lambda leaves only the lambda, so the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE to end the test too.
  auto waitFor = [&](int64_t samples) {
    auto giveUp = std::chrono::steady_clock::now() + 60s;
    while ((*r)->Progress().samples != samples || ft.steady.sleepers() != 4) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
      std::this_thread::sleep_for(1ms);
    }
  };
  ASSERT_NO_FATAL_FAILURE(waitFor(0));  // all four poll the level
  // The first stage climbs 0.5 users a second: 2.9999999995 at 5.999999999 s.
  ft.steady.advanceTo(ft.start() + 5999999999ns);
  ASSERT_NO_FATAL_FAILURE(waitFor(3));
  EXPECT_EQ((*r)->Progress().users, 3);
  EXPECT_EQ((*r)->Live(0).Active, 3);
  // Jumps over the second stage in one step, straight to the end, so user 4 has no moment at which
  // it could start.
  ft.steady.advanceTo(ft.start() + 12s);
  ASSERT_TRUE((*r)->Wait());
  auto rows = jtlRows(**r, dir.File("s/result.jtl"));
  ASSERT_EQ(rows.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(rows[n - 1].thread, fmt::format("S 1-{}", n));
    // All three were let in by the same clock step, at 5999.999999 ms, which the log cuts to whole
    // milliseconds.
    EXPECT_EQ(rows[n - 1].offsetMs, 5999);
  }
  EXPECT_TRUE((*r)->Result.Complete);
}

// Ten arrivals a second for 1 s with two users that stay busy: two are taken, the seven
// others due are dropped, with one warning line.
TEST(Drivers, OpenModelDropsWithOneWarning) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  FakeTime ft;
  Suite s;
  s.Name = "Open";
  s.Steps = {step(srv.URL("/"))};
  s.Steps[0].ThinkTimeMs = 10000;
  s.Load.Users = 2;
  // Arrivals fall due at 100, 200 and so on up to 900 ms: nine before the end at 1 s.
  s.Load.ArrivalRate = 10;
  s.Load.DurationSec = 1;
  auto r = Start(s, fakeOptions(ft, dir.File("o")));
  ASSERT_TRUE(r);
  loadgen::Run& run = **r;
  // Settled: the arrival loop sleeps, busy users think, the others wait for an arrival.
  runToEnd(run, ft, [&run](const Settle& st) {
    std::lock_guard lock(run.st->colMu);
    if (!run.st->sh) return false;
    handOver* ho = run.st->sh->arrivals;
    if (!ho) return false;
    int64_t iterations = run.st->sum(&ioCounts::iterations);
    int64_t busy = std::min<int64_t>(iterations, 2);
    return int64_t(st.sleepers) == 1 + busy && int64_t(ho->waiting()) == 2 - busy &&
           st.progress.samples == iterations;
  });
  EXPECT_EQ(run.Result.Iterations, 2);
  EXPECT_EQ(run.Result.Dropped, 7);
  auto rows = jtlRows(run, dir.File("o/result.jtl"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].offsetMs, 100);
  EXPECT_EQ(rows[1].offsetMs, 200);
  std::string con = readAll(dir.File("o/console.log"));
  EXPECT_NE(con.find("Load profile: 10 iterations/s for 1s, up to 2 users at once\n"),
            std::string::npos)
      << con;
  // The first drop is the arrival of 300 ms, hence the time 00:00:00.
  size_t first = con.find(
      "WARN iterations are being dropped at 00:00:00: all 2 users are busy. Raise users, or the "
      "target cannot keep up with this rate.\n");
  EXPECT_NE(first, std::string::npos) << con;
  // Searches on from just after the first hit; the six later drops must not repeat the warning.
  // The total is given once at the end.
  EXPECT_EQ(con.find("WARN iterations are being dropped", first + 1), std::string::npos);
  EXPECT_NE(con.find("WARN 7 iteration(s) dropped: they were due, but all 2 users were busy\n"),
            std::string::npos)
      << con;
  EXPECT_EQ(run.Live(0).Dropped, 7);
}

TEST(Live, StagedPlannedLevel) {
  Load l;
  l.Stages = {{.DurationSec = 20, .Users = 10}};
  // The level climbs from 0 to 10 in 20 s: 12.34 × 10 / 20 = 6.17, which rounds to 6.2.
  EXPECT_NEAR(std::round(levelAt(l, 12.34) * 10) / 10, 6.2, 1e-9);
}

}  // namespace
}  // namespace vl::loadgen

namespace vl::loadgen {
namespace {

using testrun::readAll;

// Reads one number from the kernel's status page of this process, or -1 when the key is absent.
// stoll skips the blanks before the number and stops at a unit such as "kB" after it.
int64_t statusField(const std::string& key) {
  std::string s = readAll("/proc/self/status");
  auto p = s.find(key + ":");
  if (p == std::string::npos) return -1;
  return std::stoll(s.substr(p + key.size() + 1));
}

// Thousands of users ride on a few io threads, never a thread each.
TEST(Run, TwoThousandUsersOnAFewThreads) {
  auto nginx = monitor::testing::Nginx::Start();
  ASSERT_TRUE(nginx) << nginx.error().message();
  // Both ways of feeding users are tried: 2000 users with one loop each, and 2000 arrivals a
  // second for 2 s shared among as many users.
  for (std::string model : {"classic", "open"}) {
    SCOPED_TRACE(model);
    vl::testing::TempDir dir("vl-run");
    Suite s;
    s.Name = "Many";
    s.Steps = {step((*nginx)->URL("/200"))};
    s.Load.Users = 2000;
    if (model == "classic") {
      s.Load.Loops = 1;
    } else {
      s.Load.ArrivalRate = 2000;
      s.Load.DurationSec = 2;
    }
    Options o;
    o.ReachesThisMachine = true;  // the targets listen on this machine
    o.Dir = dir.File("m");
    o.IoThreads = 4;
    auto r = Start(s, o);
    ASSERT_TRUE(r);
    // Sampled every 20 ms until the run is done. The count covers the whole process, the test's
    // own threads included, which is why the limit of 40 lies well above the 4 io threads.
    int64_t peakThreads = 0;
    while (!(*r)->Done().WaitFor(20ms)) peakThreads = std::max(peakThreads, statusField("Threads"));
    ASSERT_TRUE((*r)->Wait());
    // VmHWM is the peak memory of the process so far, so the figure printed for the second model
    // includes the first.
    std::printf("%s: %lld samples, %lld errors, peak threads %lld, VmHWM %lld kB\n", model.c_str(),
                static_cast<long long>((*r)->Result.Samples),
                static_cast<long long>((*r)->Result.Errors), static_cast<long long>(peakThreads),
                static_cast<long long>(statusField("VmHWM")));
    EXPECT_EQ((*r)->Result.Errors, 0);
    // The live figures, written by users on four threads at once, agree with the result.
    EXPECT_EQ((*r)->Progress().samples, (*r)->Result.Samples);
    EXPECT_EQ((*r)->Progress().users, 0);
    if (model == "classic") {
      EXPECT_EQ((*r)->Result.Samples, 2000);
    } else {
      // Due arrivals are taken or dropped, however fast this build is and however busy the
      // machine: at least half of the 4,000 due, with some answered.
      EXPECT_GT((*r)->Result.Samples, 0);
      EXPECT_GE((*r)->Result.Iterations + (*r)->Result.Dropped, 2000);
    }
    EXPECT_LT(peakThreads, 40);
  }
}

TEST(Live, DuringAStagedRun) {
  vl::testing::TempDir dir("vl-run");
  TestServer srv(script);
  Suite s;
  s.Name = "Staged";
  s.Steps = {step(srv.URL("/"))};
  s.Steps[0].ThinkTimeMs = 50;
  // From 0 to 4 users in 2 s, two more each second.
  s.Load.Stages = {{.DurationSec = 2, .Users = 4}};
  s.Monitor = Monitor{.Environment = "staging", .IntervalSec = 2};
  Options o;
  o.ReachesThisMachine = true;  // the targets listen on this machine
  o.Dir = dir.File("s");
  o.SummaryEvery = 500ms;
  auto r = Start(s, o);
  ASSERT_TRUE(r);
  // The planned level is 2.4 at this point. The bounds of 1.5 and 3.5 match 0.75 s and 1.75 s,
  // which leaves room for a slow machine.
  std::this_thread::sleep_for(1200ms);
  auto mid = (*r)->Live(0);
  EXPECT_EQ(mid.Model, "stages");
  EXPECT_GT(mid.Planned, 1.5);
  EXPECT_LT(mid.Planned, 3.5);
  EXPECT_GE(mid.Active, 1);
  EXPECT_LE(mid.Active, 3);
  ASSERT_TRUE((*r)->Wait());
  std::string con = readAll(dir.File("s/console.log"));
  EXPECT_NE(con.find("Load:  stages model, users 0\u21924 over 2s, unthrottled, 30s timeout\n"),
            std::string::npos)
      << con;
  EXPECT_NE(con.find("Load profile: users 0\u21924 over 2s\n"), std::string::npos);
  EXPECT_NE(con.find("Watching staging every 2s\n"), std::string::npos);
  // The two raw strings join into one expression, and their \n is read by RE2. It demands that an
  // interval line be followed directly by the running total; half a second is printed as 00:00:00.
  EXPECT_TRUE(RE2::PartialMatch(
      con,
      R"(\nsummary \+ +\d+ in 00:00:00 = +[\d.]+/s Avg: +\d+ Min: +\d+ Max: +\d+ Err: +0 \(0\.00%\) )"
      R"(Active: \d Started: \d Finished: \d\nsummary = +\d+ in 00:00:0\d = )"))
      << con;
  EXPECT_TRUE((*r)->Result.Complete);
  std::string page = readAll(dir.File("s/report/index.html"));
  // The suite names an environment to watch, but the options give no means of reading its host.
  // The run still completes, and the report says so in HTML, with the apostrophe escaped.
  EXPECT_NE(page.find("this panel cannot read that environment&#39;s host"), std::string::npos);
}

}  // namespace
}  // namespace vl::loadgen
