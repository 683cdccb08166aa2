#include "dbclient/adapter/rest.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/http/server.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {
namespace {

// A loopback server whose handler the test sets; it notes what the last request carried.
class RestServer {
 public:
  explicit RestServer(http::Handler h) : server_(Wrap(std::move(h))) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    serving_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~RestServer() {
    (void)server_.Shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  std::string URL(std::string_view userinfo = "") const {
    return "http://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(ln_->Port());
  }

  struct Seen {
    std::string method, target, authorization, content_type, extra, body;
  };
  Seen last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  http::Handler Wrap(http::Handler h) {
    return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      Seen s;
      s.method = r.method;
      s.target = r.target;
      s.authorization = r.header.Get("Authorization");
      s.content_type = r.header.Get("Content-Type");
      s.extra = r.header.Get("X-Extra");
      auto body = r.ReadAll(1 << 20);
      if (body) s.body = *body;
      {
        std::lock_guard lock(mu_);
        last_ = s;
      }
      h(w, r);
    };
  }

  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::thread serving_;
  std::mutex mu_;
  Seen last_;
};

void Reply(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

TEST(RestClient, CredentialsOfTheURLTravelInTheHeaderOnly) {
  RestServer srv([](http::ResponseWriter& w, http::Request&) { Reply(w, 200, "{}"); });
  auto c = RestClient::New("elasticsearch", srv.URL("elastic:s%40cret@") + "/prefix/?x=1");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->base_url(), srv.URL() + "/prefix");
  auto a = c->Call(QueryContext(Context::SystemReach()), RestRequest{.path = "/_cat/indices"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(srv.last().target, "/prefix/_cat/indices");
  EXPECT_EQ(srv.last().authorization, "Basic " + Base64Encode("elastic:s@cret"));

  // A header the engine sets replaces the URL's credentials.
  c->SetHeader("Authorization", "Token t0k");
  ASSERT_TRUE(c->Call(QueryContext(Context::SystemReach()), RestRequest{.path = "/"}));
  EXPECT_EQ(srv.last().authorization, "Token t0k");
}

TEST(RestClient, TransportErrorsQuoteTheURLWithoutItsSecret) {
  // A port that was just free: nothing listens there.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->Port();
  ln->reset();
  auto c =
      RestClient::New("influxdb", "http://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(c);
  auto a = c->Call(QueryContext(Context::SystemReach()), RestRequest{.path = "/ping"});
  ASSERT_FALSE(a);
  EXPECT_TRUE(Contains(a.error().message(), "127.0.0.1:" + std::to_string(port) + "/ping"))
      << a.error().message();
  EXPECT_FALSE(Contains(a.error().message(), "hunter2")) << a.error().message();
  EXPECT_FALSE(Contains(a.error().message(), "admin")) << a.error().message();
  EXPECT_EQ(StatusOf(a.error()), 0);
}

TEST(RestClient, RefusesURLsItCannotUse) {
  auto bad = RestClient::New("elasticsearch", "ftp://u:pw@h/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported protocol scheme \"ftp\"");
  auto junk = RestClient::New("elasticsearch", "http://u:pw@[::1/");
  ASSERT_FALSE(junk);
  EXPECT_FALSE(Contains(junk.error().message(), "pw")) << junk.error().message();
}

TEST(RestClient, SendsJSONAndFormBodiesWithTheirHeaders) {
  RestServer srv([](http::ResponseWriter& w, http::Request&) { Reply(w, 201, R"({"ok":true})"); });
  auto c = RestClient::New("couchbase", srv.URL());
  ASSERT_TRUE(c);
  auto json = JSONRequest("POST", "/query/service", R"({"statement":"SELECT 1"})");
  json.header.Set("X-Extra", "one");
  auto a = c->Call(QueryContext(Context::SystemReach()), json);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, R"({"ok":true})");
  auto seen = srv.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.extra, "one");
  EXPECT_EQ(seen.body, R"({"statement":"SELECT 1"})");

  http::Values form;
  form.Set("statement", "SELECT 'a&b'");
  ASSERT_TRUE(c->Call(QueryContext(Context::SystemReach()), FormRequest("POST", "/q", form)));
  seen = srv.last();
  EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body, "statement=SELECT+%27a%26b%27");
}

TEST(RestClient, AnswersOutside2xxAreErrorsWithStatusAndBody) {
  RestServer srv([](http::ResponseWriter& w, http::Request& r) {
    Reply(w, r.path == "/missing" ? 404 : 500, r.path == "/missing" ? "" : R"({"error":"boom"})");
  });
  auto c = RestClient::New("elasticsearch", srv.URL());
  ASSERT_TRUE(c);
  QueryContext ctx(Context::SystemReach());
  auto a = c->Call(ctx, RestRequest{.path = "/x"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), R"(elasticsearch answered HTTP 500: {"error":"boom"})");
  EXPECT_EQ(StatusOf(a.error()), 500);
  EXPECT_EQ(BodyOf(a.error()), R"({"error":"boom"})");
  auto m = c->Call(ctx, RestRequest{.path = "/missing"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "elasticsearch answered HTTP 404");
  EXPECT_EQ(StatusOf(m.error().Wrap("reading the mapping")), 404);
  EXPECT_EQ(BodyOf(m.error()), "");
  EXPECT_EQ(BodyOf(Error("plain")), "");

  // A stream does not hand an error answer to its reader.
  bool called = false;
  auto s = c->Stream(ctx, RestRequest{.path = "/x"}, [&](std::string_view) {
    called = true;
    return true;
  });
  ASSERT_FALSE(s);
  EXPECT_FALSE(called);
  EXPECT_EQ(StatusOf(s.error()), 500);
  EXPECT_TRUE(Contains(s.error().message(), "boom"));

  c->SetErrorText([](int status, std::string_view body) {
    return "engine said " + std::to_string(status) + " " + std::string(body);
  });
  auto t = c->Call(ctx, RestRequest{.path = "/x"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), R"(engine said 500 {"error":"boom"})");
  EXPECT_EQ(StatusOf(t.error()), 500);
}

TEST(RestClient, AnAnswerBeyondTheCapIsAnErrorNeverABody) {
  RestServer srv([](http::ResponseWriter& w, http::Request& r) {
    size_t n = r.path == "/exact" ? kRestMaxBody : kRestMaxBody + 1;
    std::string chunk(1 << 20, ' ');
    w.Header().Set("Content-Type", "application/json");
    size_t sent = 0;
    while (sent < n) {
      size_t k = std::min(chunk.size(), n - sent);
      if (!w.Write(std::string_view(chunk).substr(0, k))) return;
      sent += k;
    }
  });
  auto c = RestClient::New("elasticsearch", srv.URL());
  ASSERT_TRUE(c);
  c->SetTooLargeHint("; ask for fewer hits");
  QueryContext ctx(Context::SystemReach());
  auto over = c->Call(ctx, RestRequest{.path = "/over"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "the elasticsearch answer is larger than 64 MiB; ask for fewer hits");
  auto exact = c->Call(ctx, RestRequest{.path = "/exact"});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), kRestMaxBody);

  size_t streamed = 0;
  auto s = c->Stream(ctx, RestRequest{.path = "/over"}, [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "the elasticsearch answer is larger than 64 MiB; ask for fewer hits");
  EXPECT_LE(streamed, kRestMaxBody);
}

TEST(RestClient, AStreamEndsWhenItsReaderHasEnough) {
  RestServer srv([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/csv");
    for (int i = 0; i < 100000; ++i) {
      if (!w.Write("row," + std::to_string(i) + "\n") || !w.Flush()) return;
    }
  });
  auto c = RestClient::New("influxdb", srv.URL());
  ASSERT_TRUE(c);
  std::string got;
  auto s = c->Stream(QueryContext(Context::SystemReach()), RestRequest{.path = "/rows"},
                     [&](std::string_view chunk) {
                       got.append(chunk);
                       return got.size() < 64;
                     });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, 200);
  EXPECT_TRUE(got.starts_with("row,0\nrow,1\n"));
  EXPECT_LT(got.size(), 100000u);
}

TEST(RestClient, ACanceledContextStopsBeforeSending) {
  RestServer srv([](http::ResponseWriter& w, http::Request&) { Reply(w, 200, "{}"); });
  auto c = RestClient::New("couchbase", srv.URL());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = Context::WithCancel(Context::SystemReach());
  cancel();
  auto a = c->Call(QueryContext(ctx), RestRequest{.path = "/never"});
  ASSERT_FALSE(a);
  EXPECT_TRUE(srv.last().target.empty());
}

TEST(RestClient, EscapeSegmentKeepsANameInOneSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"logs-2024", "logs-2024"}, {"a/b", "a%2Fb"},       {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},         {"sp ace", "sp%20ace"}, {".", "%2E"},
      {"..", "%2E%2E"},           {".hidden", ".hidden"}, {"ü", "%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vl::dbclient::adapter
