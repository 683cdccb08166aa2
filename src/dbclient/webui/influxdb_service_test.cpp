// InfluxDB through the client service on a real HTTP server, against the loopback fake of its
// v2 HTTP API (no InfluxDB 2 runs here).
#include <gtest/gtest.h>

#include "node_fake_session.h"

namespace vl::dbclient::webui {
namespace {

using testing::Answer;
using testing::Names;

// Must equal the token in the fixture below. The tests also search request targets and the session
// list for this text.
constexpr std::string_view kToken = "Influx-tok-42";

// The data holds awkward cases on purpose of the checks: a blank in the organisation, a field
// called "_value" like Flux's own column, one whole number among fractions, and a measurement name
// with characters that Flux strings must escape. The raw string leaves those escapes to the JSON
// parser.
constexpr std::string_view kFixture = R"({
  "token": "Influx-tok-42", "org": "acme corp",
  "buckets": {
    "telegraf": {
      "cpu": [
        {"time": "2026-12-26T10:00:00Z", "tags": {"host": "a", "region": "eu"},
         "fields": {"idle": 97.5, "user": 2.5}},
        {"time": "2026-12-26T11:00:00Z", "tags": {"host": "b", "region": "us"},
         "fields": {"idle": 90.25, "user": 9.75, "procs": 312, "_value": 1.5}}
      ],
      "mem": [{"time": "2026-12-26T10:00:00Z", "tags": {"host": "a"}, "fields": {"free": 1.5}}],
      "we\"ird\\m\t${x}": [{"time": "2026-12-26T10:00:00Z", "tags": {"t": "1"},
                            "fields": {"f": 1.5}}]
    },
    "empty": {}
  }
})";

class InfluxServiceTest : public testing::NodeFakeSession {
 protected:
  void SetUp() override {
    StartFake("influx_fake", kFixture);
    // A fatal failure inside StartFake returns from that call only, so it has to be looked for
    // here before the output is used as a port.
    if (HasFatalFailure()) return;
    port_ = fake_output_;
    NodeFakeSession::SetUp();
  }
  std::string DSN(std::string_view bucket = "telegraf", std::string_view token = kToken) {
    // The DSN carries a path and a second org. The query target checked further down is
    // "/api/v2/query?org=acme+corp", so the path is dropped and the first org wins.
    return "http://127.0.0.1:" + port_ +
           "/behind/a/proxy?org=acme%20corp&bucket=" + std::string(bucket) +
           "&token=" + std::string(token) + "&org=other";
  }
  std::string Open(std::string_view bucket = "telegraf") {
    return NodeFakeSession::Open("influxdb", DSN(bucket));
  }
  // The Flux texts the fake received, in order.
  std::vector<std::string> FluxSent() {
    std::vector<std::string> out;
    json::Value reqs = FakeGet(port_, "/test/requests");
    for (const auto& r : reqs.as_array()) {
      auto body = json::Parse(json::GetString(r, "body"));
      // Requests whose body is not a JSON object are left out, so back() is the last Flux text and
      // not just the last request.
      if (body && body->is_object()) out.push_back(json::GetString(*body, "query"));
    }
    return out;
  }
  std::string port_;
};

TEST_F(InfluxServiceTest, FluxQueriesStopOneRecordPastTheLimit) {
  std::string id = Open();
  ASSERT_FALSE(id.empty());
  // One record past the limit is what separates a full answer from a cut one: 10 records at a
  // limit of 10 are complete, 11 give 10 rows and the flag.
  struct Case {
    int count;
    size_t rows;
    bool truncated;
  } cases[] = {{10, 10, false}, {11, 10, true}};
  for (const auto& c : cases) {
    auto r = Query(id,
                   "import \"generate\"\ngenerate.from(count: " + std::to_string(c.count) +
                       ", fn: (n) => n, start: 2021-01-01T00:00:00Z, stop: 2021-01-02T00:00:00Z)",
                   10);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.rows().size(), c.rows) << c.count;
    EXPECT_EQ(r.v.at("truncated").as_bool(), c.truncated) << c.count;
    EXPECT_EQ(json::Write(r.v.at("columns")), R"(["result","table","_time","_value"])");
    // Row 1 is the second record, n = 1, one second after the start. The keys of a row are sorted,
    // while the columns keep the order of the answer.
    EXPECT_EQ(json::Write(r.rows()[1]),
              R"({"_time":"2021-01-01T00:00:01Z","_value":1,"result":"_result","table":0})");
  }
  auto big = Query(id, "generate.from(count: 2000000, fn: (n) => n)", 10);
  ASSERT_EQ(big.code, 200) << big.body;
  EXPECT_EQ(big.rows().size(), 10u);
  EXPECT_TRUE(big.v.at("truncated").as_bool());
  // The row count alone would not show whether the client read everything and threw it away. The
  // fake's own figures do: it neither finished nor wrote all 2000000 records.
  json::Value stats = FakeGet(port_, "/test/stats");
  EXPECT_FALSE(stats.at("completed").as_bool());
  EXPECT_LT(stats.at("rowsWritten").to_number<int64_t>(), 2000000);

  // An error after the first records: the error, no rows.
  auto died =
      Query(id, "generate.from(count: 5, fn: (n) => n) |> map(fn: (r) => die(msg: \"boom\"))");
  EXPECT_NE(died.code, 200);
  EXPECT_EQ(died.error(), "runtime error @1:50-1:70: boom");
  EXPECT_TRUE(died.rows().empty());

  auto bad = Query(id, "bad");
  EXPECT_NE(bad.code, 200);
  EXPECT_EQ(bad.error(), "invalid: compilation failed: error @1:1-1:4: undefined identifier bad");
}

TEST_F(InfluxServiceTest, BucketsMeasurementsColumnsAndPreview) {
  std::string id = Open();
  ASSERT_FALSE(id.empty());
  auto dbs = Meta(id, "databases");
  ASSERT_EQ(dbs.code, 200) << dbs.body;
  // Buckets keep the fixture's order; sorting would put "empty" first.
  EXPECT_EQ(json::Write(dbs.v.at("databases")), R"(["telegraf","empty"])");

  auto objects = Meta(id, "objects");
  ASSERT_EQ(objects.code, 200) << objects.body;
  EXPECT_EQ(Names(objects.v.at("objects")), "cpu mem we\"ird\\m\t${x}");
  EXPECT_EQ(Names(objects.v.at("objects"), "kind"), "measurement measurement measurement");

  auto cols = Meta(id, "columns", "cpu");
  ASSERT_EQ(cols.code, 200) << cols.body;
  // Tags come before fields, each group sorted by name, so the field "_value" leads its group.
  EXPECT_EQ(Names(cols.v.at("columns")), "host region _value idle procs user");
  EXPECT_EQ(Names(cols.v.at("columns"), "type"), "tag tag field field field field");
  EXPECT_EQ(Names(cols.v.at("columns"), "comment"),
            "indexed tag key indexed tag key field key field key field key field key");

  // A name with quotes, backslashes, tabs and ${ reaches the server escaped.
  auto weird = Meta(id, "columns", "we\"ird\\m\t${x}");
  ASSERT_EQ(weird.code, 200) << weird.body;
  EXPECT_EQ(Names(weird.v.at("columns")), "t f");
  // In a Flux string "${" opens an interpolation, so the dollar sign needs a backslash like the
  // quote and the backslash do. Unescaped, the name would be evaluated instead of matched.
  EXPECT_EQ(
      FluxSent().back(),
      R"(import "influxdata/influxdb/schema" schema.measurementFieldKeys(bucket: "telegraf", )"
      R"(measurement: "we\"ird\\m\t\${x}"))");
  // A name made up of control characters alone is refused as empty.
  EXPECT_EQ(Meta(id, "columns", "\x01\x02").error(), "measurement name is empty");

  auto preview = Preview(id, "cpu", 0);
  ASSERT_EQ(preview.code, 200) << preview.body;
  EXPECT_EQ(json::Write(preview.v.at("columns")),
            R"(["_time","_measurement","_field","_value","_start","_stop","host","region",)"
            R"("result","table"])");
  // A point here is one field value at one time: 2 from the first cpu entry and 4 from the second
  // make 6. The limit 0 becomes 100.
  EXPECT_EQ(json::GetString(preview.v, "message"), "6 points from -30d (limit 100)");
  // Newest first, in one table per run of a value type.
  EXPECT_EQ(json::GetString(preview.rows()[0], "_time"), "2026-12-26T11:00:00Z");
  // The three fractions and the whole number of 11:00 cannot share a typed column, so the stream
  // changes tables at row 2 and again at row 3; the rows must still come out as one list.
  EXPECT_EQ(json::Write(preview.rows()[0].at("_value")), "90.25");
  EXPECT_EQ(json::Write(preview.rows()[2].at("_value")), "312");
  EXPECT_EQ(json::Write(preview.rows()[3].at("_value")), "1.5");
  // The group() without columns merges the series into one table. Without it, sort and limit would
  // work on each series separately and could return more than 100 points.
  EXPECT_EQ(FluxSent().back(),
            "from(bucket: \"telegraf\")\n  |> range(start: -30d)\n"
            "  |> filter(fn: (r) => r._measurement == \"cpu\")\n  |> group()\n"
            "  |> sort(columns: [\"_time\"], desc: true)\n  |> limit(n: 100)");
  ASSERT_EQ(Preview(id, "cpu", 5000).code, 200);
  EXPECT_TRUE(FluxSent().back().ends_with("limit(n: 1000)"));

  // The token only ever travels in its header; the organisation in the query string.
  json::Value reqs = FakeGet(port_, "/test/requests");
  for (const auto& r : reqs.as_array()) {
    std::string target = json::GetString(r, "target");
    EXPECT_EQ(target.find(kToken), std::string::npos) << target;
    if (target.starts_with("/api/v2/query")) {
      EXPECT_EQ(target, "/api/v2/query?org=acme+corp");
      EXPECT_EQ(json::GetString(r, "authorization"), "Token " + std::string(kToken));
    }
  }
}

TEST_F(InfluxServiceTest, MissingBucketWrongTokenAndMessages) {
  // An empty bucket does not stop the session from opening. Just the requests that need one fail,
  // and listing the buckets still works, so a user can find out which to name.
  std::string id = NodeFakeSession::Open("influxdb", DSN(""));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Meta(id, "objects").error(), "bucket not specified in connection string");
  EXPECT_EQ(Meta(id, "columns", "cpu").error(), "bucket not specified in connection string");
  EXPECT_EQ(Preview(id, "cpu", 1).error(), "bucket not specified in connection string");
  auto dbs = Meta(id, "databases");
  EXPECT_EQ(dbs.code, 200) << dbs.body;

  // Opening succeeds with a wrong token, which comes to light with the first query. The error must
  // then not repeat the token.
  std::string wrong = NodeFakeSession::Open("influxdb", DSN("telegraf", "Wrong-tok-9"));
  ASSERT_FALSE(wrong.empty());
  auto r = Query(wrong, "buckets()");
  EXPECT_EQ(r.error(), "unauthorized: unauthorized access");
  EXPECT_FALSE(Contains(r.body, "Wrong-tok-9"));

  // Nothing is expected to listen on port 1. The error names the address that was tried, without
  // the query part that holds the token.
  auto down = OpenRaw("influxdb", "http://127.0.0.1:1?org=a&bucket=b&token=Gone-tok-3");
  EXPECT_NE(down.code, 200);
  EXPECT_TRUE(Contains(down.error(), "http://127.0.0.1:1/ready")) << down.body;
  EXPECT_FALSE(Contains(down.body, "Gone-tok-3")) << down.body;
  auto list = Do("GET", "/api/dbclient/sessions");
  EXPECT_FALSE(Contains(list.body, std::string(kToken))) << list.body;
}

}  // namespace
}  // namespace vl::dbclient::webui
