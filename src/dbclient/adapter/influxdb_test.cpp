/*
 * Checks the Flux string quoting, the column helpers, the annotated CSV reader and the adapter's
 * error answers. The text, column and CSV tests are pure: they pass literals in and compare the
 * result, with the CSV reader handing its records to a lambda. The adapter tests use one adapter
 * that never connects and one that talks to a small HTTP server run on a thread of the test
 * itself, so no InfluxDB is needed.
 */
#include "dbclient/adapter/influxdb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/http/server.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {
namespace {

// Besides the usual backslash escapes, "${" must be escaped because Flux would interpolate it,
// while a lone "$" stays: "$${x}" gets one backslash, before the second "$". Control characters
// with no short escape are dropped, and a byte that is not valid UTF-8 becomes U+FFFD.
TEST(InfluxDB, QuoteFluxString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"cpu", "cpu"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"${x}", "\\${x}"},
      {"$${x}", "$\\${x}"},
      {"\\${", "\\\\\\${"},
      {"a\x01\x1f\x7f"
       "b",
       "ab"},
      {"\x01\x02", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteFluxString(c.in), c.want) << c.in;
}

TEST(InfluxDB, ColumnLists) {
  std::vector<std::string> got;
  for (const auto& c : influxTagColumns(
           {"region", "_start", "host", "_stop", "_field", "_measurement", "_time", "_value"})) {
    EXPECT_FALSE(c.Nullable);
    got.push_back(c.Name + ":" + c.Type + ":" + c.Comment);
  }
  EXPECT_EQ(Join(got, " "), "host:tag:indexed tag key region:tag:indexed tag key");
  got.clear();
  // Unlike the tag list, the field list keeps a key such as "_value", and it sorts first because
  // "_" comes before the lower-case letters.
  for (const auto& c : influxFieldColumns({"user", "_value", "idle"})) {
    EXPECT_TRUE(c.Nullable);
    got.push_back(c.Name + ":" + c.Type + ":" + c.Comment);
  }
  EXPECT_EQ(Join(got, " "), "_value:field:field key idle:field:field key user:field:field key");

  // Neither row has all the keys, so the expected list proves that keys are gathered over all
  // rows. "_measurement" occurs in none and is left out, and "_start" gets no special place: it is
  // sorted among the rest.
  std::vector<Row> rows{{{"host", "a"}, {"_value", 1.0}, {"_start", "s"}},
                        {{"_time", "t"}, {"table", 0}, {"_field", "f"}}};
  EXPECT_EQ(Join(influxPreviewColumns(rows), " "), "_time _field _value _start host table");
}

// Two tables with different columns and different line endings arrive in one answer, so types,
// defaults and names must all be replaced when the second #datatype block begins.
TEST(InfluxDB, AnnotatedCSVIsTypedByItsDatatypeRows) {
  const std::string csv =
      "#datatype,string,long,dateTime:RFC3339,double,long,unsignedLong,boolean,string,duration,"
      "base64Binary\r\n"
      "#group,false,false,false,false,false,false,false,true,false,false\r\n"
      "#default,_result,,,,7,,,,,\r\n"
      ",result,table,_time,_value,n,u,ok,tag,d,b\r\n"
      ",,0,2026-12-26T10:00:00.5Z,1.5,,18446744073709551615,true,\"a,\"\"b\"\"\nc\",1h2m,aGk=\r\n"
      ",,0,2026-12-26T10:00:01Z,NaN,-9007199254740993,0,false,,,\r\n"
      "\r\n"
      "#datatype,string,long,string\n"
      "#group,false,false,true\n"
      "#default,_result,,\n"
      ",result,table,other\n"
      ",,1,x\n"
      ",,1,last";  // no final line break
  std::vector<Row> rows;
  std::vector<std::vector<std::string>> names;
  fluxCSVReader reader([&](Row r, const std::vector<std::string>& n) {
    rows.push_back(std::move(r));
    names.push_back(n);
    return true;
  });
  // One byte at a time: records never depend on where the chunks end.
  for (char c : csv) ASSERT_TRUE(reader.Feed(std::string_view(&c, 1))) << reader.error();
  // The final record ",,1,last" has no line break, so it counts as complete only once Finish says
  // that nothing more will come.
  ASSERT_TRUE(reader.Finish()) << reader.error();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(Join(names[0], " "), "result table _time _value n u ok tag d b");
  const Row& r = rows[0];
  EXPECT_EQ(r.at("result"), Value("_result"));
  EXPECT_EQ(r.at("table"), Value(int64_t{0}));
  EXPECT_EQ(FormatTimeValue(r.at("_time").as_time()), "2026-12-26T10:00:00.5Z");
  EXPECT_EQ(r.at("_value"), Value(1.5));
  EXPECT_EQ(r.at("n"), Value(int64_t{7}));  // the column's default
  // This is the largest 64-bit unsigned number; reading it as signed or through a double would
  // lose it.
  EXPECT_EQ(r.at("u"), Value(uint64_t{18446744073709551615u}));
  EXPECT_EQ(r.at("ok"), Value(true));
  EXPECT_EQ(r.at("tag"), Value("a,\"b\"\nc"));
  EXPECT_EQ(r.at("d"), Value(Duration(std::chrono::minutes(62))));
  EXPECT_EQ(r.at("b"), Value(Bytes{"hi"}));
  EXPECT_TRUE(std::isnan(rows[1].at("_value").as_double()));
  // The magnitude is 2^53 + 1, which a double cannot hold, so equality shows that the digits are
  // parsed as an integer.
  EXPECT_EQ(rows[1].at("n"), Value(int64_t{-9007199254740993}));
  // An empty cell whose column has an empty default becomes null, not an empty text.
  EXPECT_TRUE(rows[1].at("tag").is_null());
  EXPECT_EQ(Join(names[2], " "), "result table other");
  EXPECT_EQ(rows[3].at("other"), Value("last"));

  fluxCSVReader failing([](Row, const std::vector<std::string>&) { return true; });
  // The message cell is quoted and contains a comma, so the error text must come from the parsed
  // cell and not from a split of the raw line.
  EXPECT_FALSE(
      failing.Feed("#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n,"
                   "\"bad, thing\",\n"));
  EXPECT_EQ(failing.error(), "bad, thing");

  fluxCSVReader typed([](Row, const std::vector<std::string>&) { return true; });
  EXPECT_FALSE(typed.Feed("#datatype,string,long\n#default,,\n,result,n\n,,x1\n"));
  EXPECT_EQ(typed.error(), R"(column "n": cannot read "x1" as long)");

  int seen = 0;
  fluxCSVReader stop([&](Row, const std::vector<std::string>&) { return ++seen < 2; });
  // All three records come in a single chunk, yet the callback refuses the second, so the third
  // must not be delivered. The missing #default row is accepted too.
  EXPECT_FALSE(stop.Feed("#datatype,string,long\n,result,n\n,,1\n,,2\n,,3\n"));
  EXPECT_EQ(seen, 2);
}

TEST(InfluxDB, BeforeConnectAndBadConnectionStrings) {
  InfluxDBAdapter a;
  QueryContext ctx(Context::Background());
  EXPECT_EQ(a.Execute(ctx, "buckets()").error().message(), "not connected");
  EXPECT_EQ(a.Ping(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Databases(ctx).error().message(), "not connected");
  EXPECT_EQ(a.Columns(ctx, "cpu").error().message(), "not connected");
  EXPECT_EQ(a.Preview(ctx, "cpu", 1).error().message(), "not connected");
  // Tables and Objects look for the bucket before the connection, so an adapter that never
  // connected reports the bucket here.
  EXPECT_EQ(a.Tables(ctx).error().message(), "bucket not specified in connection string");
  EXPECT_EQ(a.Objects(ctx).error().message(), "bucket not specified in connection string");
  // The unclosed "[" of the IPv6 host makes the URL unreadable; the error may say so but must not
  // repeat the token.
  auto bad = a.Connect(ctx, "http://[::1?token=Tok-5");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid influxdb dsn: ")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("Tok-5"), std::string::npos);
}

// Connect succeeds against a server that still reports "starting"; it is Ping that turns this
// status into an error.
TEST(InfluxDB, AServerThatIsNotReady) {
  http::Server server([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"status":"starting"})");
  });
  // Port 0 lets the system choose a free port, which is read back from the listener for the URL.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread serving([&] { (void)server.Serve(**ln); });
  InfluxDBAdapter a;
  QueryContext ctx(Context::SystemReach());
  ASSERT_TRUE(a.Connect(ctx, "http://127.0.0.1:" + std::to_string((*ln)->Port()) + "?org=o"));
  auto p = a.Ping(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "influxdb not ready");
  (void)server.Shutdown(std::chrono::seconds(5));
  // Shutdown has to come first, since it is what makes Serve return and lets the join finish.
  serving.join();
}

}  // namespace
}  // namespace vl::dbclient::adapter
