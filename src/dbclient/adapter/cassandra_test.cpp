// The Cassandra adapter and its protocol client against the loopback CQL fake.
#include "dbclient/adapter/cassandra.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/process.h"
#include "base/testing/log_capture.h"
#include "base/testing/net_fixture.h"
#include "dbclient/adapter/cassandra_testing.h"
#include "dbclient/adapter/registry.h"

namespace vl::dbclient::adapter {
namespace {

using namespace std::chrono_literals;
using testing::CqlFake;

// Spliced into URLs as it stands, so it must keep to characters that need no percent escape.
constexpr std::string_view kPassword = "Fixture-pw-7";

// The fixture both fakes serve. The columns of orders are deliberately out of order so that
// sorting shows, and those without a kind come back as regular. With a page of 5000 rows, many
// (6000) runs past one page and exact (5000) fills it. The table slow never answers, and kinds
// holds one row with a column per type.
constexpr std::string_view kShop = R"json({
  "types": {"address": [["street", "text"], ["zip", "int"]]},
  "tables": {
    "orders": {
      "columns": [["z", "text"], ["c", "text"], ["m", "map<text, int>"],
                  ["b", "text", "clustering", 0], ["s", "int", "static"],
                  ["a", "int", "partition_key", 0]],
      "indexes": [{"name": "orders_m", "target": "keys(m)"},
                  {"name": "orders_q", "target": "\"Mixed\""},
                  {"name": "orders_none", "target": ""}],
      "rows": [{"a": 1, "b": "x", "c": "c1", "z": "z1", "m": {"k": 1}},
               {"a": 2, "b": "y", "c": "c2", "z": "z2"},
               {"a": 3, "b": "z", "c": "c3", "z": "z3"}]
    },
    "many": {"columns": [["id", "int", "partition_key", 0]], "generate": 6000},
    "exact": {"columns": [["id", "int", "partition_key", 0]], "generate": 5000},
    "empty": {"columns": [["v", "text"], ["k", "int", "partition_key", 0]]},
    "slow": {"columns": [["id", "int", "partition_key", 0]], "stall": true},
    "kinds": {
      "columns": [["id", "int", "partition_key", 0], ["big", "bigint"], ["blob_v", "blob"],
                  ["dec", "decimal"], ["dur", "duration"], ["day", "date"], ["addr", "inet"],
                  ["tags", "list<text>"], ["m", "map<int, text>"], ["s", "set<int>"],
                  ["tm", "time"], ["ts", "timestamp"], ["tup", "frozen<tuple<int, text>>"],
                  ["home", "frozen<address>"], ["u", "uuid"], ["vi", "varint"],
                  ["f", "float"], ["d", "double"], ["ok", "boolean"], ["sm", "smallint"],
                  ["ti", "tinyint"], ["nothing", "text"]],
      "rows": [{"id": 1, "big": "9007199254740993", "blob_v": "0x00ff", "dec": "-12.345",
                "dur": [14, 3, 3723000000004], "day": "2024-02-29", "addr": "10.0.0.1",
                "tags": ["a", "b"], "m": [[2, "two"]], "s": [3, 1], "tm": "13:45:07.25",
                "ts": "2024-02-29T12:00:00.5Z", "tup": [7, "seven"],
                "home": {"street": "Main", "zip": 1234},
                "u": "123e4567-e89b-12d3-a456-426614174000", "vi": "-12345678901234567890",
                "f": 0.5, "d": 2.25, "ok": true, "sm": -2, "ti": 3}]
    }
  },
  "views": {"orders_by_c": {"base": "orders", "columns": [["c", "text", "partition_key", 0]]}}
})json";

std::string Fixture(bool auth) {
  std::string ks = Sprintf(R"("keyspaces": {"shop": %s, "other": {"tables": {"t": {"columns":
                                 [["id", "int", "partition_key", 0]]}}}})",
                           kShop);
  // The open fake has the same keyspaces and lacks only the auth part. For the secured one the
  // password is written as JSON, so it arrives quoted and escaped.
  if (!auth) return "{" + ks + "}";
  return Sprintf(R"({"auth": {"user": "ann", "password": %s}, %s})",
                 json::Write(json::Value(json::String(kPassword))), ks);
}

// Two fakes for the whole program: one asking for a password, one open.
class CassandraTest : public ::testing::Test {
 protected:
  // The fakes are shared by all tests of the suite, so their request logs carry over from one test
  // to the next. A test that counts requests has to clear the log first.
  static void SetUpTestSuite() {
    auto a = CqlFake::Start(Fixture(true));
    ASSERT_TRUE(a) << a.error().message();
    secured_ = std::move(*a);
    auto b = CqlFake::Start(Fixture(false));
    ASSERT_TRUE(b) << b.error().message();
    open_ = std::move(*b);
  }
  static void TearDownTestSuite() {
    secured_.reset();
    open_.reset();
  }

  // Points at the secured fake. Tests that need the open one build their string from its address.
  static std::string URL(std::string_view path = "/shop") {
    return Sprintf("cassandra://ann:%s@%s%s", kPassword, secured_->Address(), path);
  }
  std::unique_ptr<CassandraAdapter> Connected(const std::string& conn,
                                              CassandraAdapter::Options o = {}) {
    auto a = std::make_unique<CassandraAdapter>(o);
    // EXPECT is used because ASSERT can only return from a void function. After a failed Connect
    // the adapter is still returned, and the calls made on it then fail as "not connected".
    auto ok = a->Connect(ctx_, conn);
    EXPECT_TRUE(ok) << ok.error().message();
    return a;
  }
  std::string ExecError(CassandraAdapter& a, std::string_view q) {
    auto r = a.Execute(ctx_, q);
    // The text "no error" makes a comparison fail readably when a statement succeeds that should
    // not have.
    return r ? "no error" : r.error().message();
  }

  static std::unique_ptr<CqlFake> secured_, open_;
  QueryContext ctx_ = vl::Context::Background();
};
std::unique_ptr<CqlFake> CassandraTest::secured_;
std::unique_ptr<CqlFake> CassandraTest::open_;

TEST(CassandraNames, ConnectionStringForms) {
  // Covers several rules at once: %40 decodes to '@', h1 takes the default port while h2 keeps its
  // own, and the query part is left out of the keyspace.
  auto url = parseCassandraConn("cassandra://ann:p%40ss@h1,h2:9043/shop?consistency=one");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->hosts, (std::vector<cql::HostPort>{{"h1", 9042}, {"h2", 9043}}));
  EXPECT_EQ(url->keyspace, "shop");
  EXPECT_TRUE(url->authenticate);
  EXPECT_EQ(url->user, "ann");
  EXPECT_EQ(url->password, "p@ss");

  // The third piece of the plain form is dropped, and both seeds share the default port.
  auto plain = parseCassandraConn("h1,h2/shop/ignored");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hosts, (std::vector<cql::HostPort>{{"h1", 9042}, {"h2", 9042}}));
  EXPECT_EQ(plain->keyspace, "shop");
  EXPECT_FALSE(plain->authenticate);

  auto bare = parseCassandraConn("h1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->keyspace, "");
  // The brackets keep the colons of the address apart from the one before the port.
  auto v6 = parseCassandraConn("cassandra://[::1]:9100");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hosts, (std::vector<cql::HostPort>{{"::1", 9100}}));

  // The messages of a string that cannot be read never show its password.
  struct Case {
    std::string conn, want;
  } bad[] = {
      {"cassandra://ann:Secret-1@h1/sh%zzop",
       "parse \"cassandra://ann:****@h1/sh%zzop\": invalid URL escape \"%zz\""},
      {"cassandra://ann:Secret-1@h1:99999/shop",
       "parse \"cassandra://ann:****@h1:99999/shop\": invalid port \":99999\" after host"},
      {"cassandra://ann:Secret-1@/shop", "no hosts to connect to"},
      {" , /shop", "no hosts to connect to"},
  };
  // The secret appears as **** in the messages that quote the string. The last two cases fail for
  // lack of hosts, with a message that quotes nothing.
  for (const auto& c : bad) {
    auto r = parseCassandraConn(c.conn);
    ASSERT_FALSE(r) << c.conn;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(CassandraNames, TablesAndQuoting) {
  struct Case {
    std::string ks, name, want_ks, want_table, err;
  } cases[] = {
      {"shop", "orders", "shop", "orders", ""},
      {"shop", "other.t", "other", "t", ""},
      {"", "other.t", "other", "t", ""},
      {"shop", "a.b.c", "shop", "a.b.c", ""},
      {"shop", "\"a.b\"", "shop", "\"a.b\"", ""},
      {"shop", ".t", "shop", ".t", ""},
      {"", "orders", "", "", "no keyspace selected"},
      {"shop", "", "", "", "table name is empty"},
  };
  for (const auto& c : cases) {
    auto r = cassandraSplitTable(c.ks, c.name);
    // A non-empty err marks a case that must fail. The others must give both names exactly.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->first, c.want_ks) << c.name;
    EXPECT_EQ(r->second, c.want_table) << c.name;
  }
  // The inner quote is doubled and the whole wrapped, so Or"ders becomes "Or""ders".
  EXPECT_EQ(*quoteCQLIdent("Or\"ders"), "\"Or\"\"ders\"");
  EXPECT_EQ(quoteCQLIdent("").error().message(), "identifier is empty");
  EXPECT_EQ(quoteCQLIdent("a\nb").error().message(), "invalid identifier \"a\\nb\"");
  // The length is passed explicitly, because a string built from the literal alone would stop at
  // the NUL and test only "a".
  EXPECT_EQ(checkQuotableIdent(std::string("a\0b", 3)).error().message(),
            "invalid identifier \"a\\x00b\"");
}

TEST(CassandraNames, IndexTargets) {
  struct Case {
    Value options;
    std::string want;
  } cases[] = {
      {ValueMap{{"target", Value(" keys(m) ")}}, "m"},
      {ValueMap{{"target", Value("values(x)")}}, "x"},
      {ValueMap{{"target", Value("entries(m)")}}, "m"},
      {ValueMap{{"target", Value("full(l)")}}, "l"},
      {ValueMap{{"target", Value("\"Mixed\"")}}, "Mixed"},
      {ValueMap{{"target", Value("keys(\"Odd\")")}}, "Odd"},
      {ValueMap{{"class_name", Value("x")}}, ""},
      {Value("not a map"), ""},
  };
  // Covers the four wrapping functions, surrounding spaces, quotes with and without a function, a
  // map without a target, and a value that is no map at all.
  for (const auto& c : cases) EXPECT_EQ(cassandraIndexTarget(c.options), c.want);
}

TEST_F(CassandraTest, BothConnectionFormsAndTheSeedOrder) {
  // Gives a port that refuses connections, so the first seed fails at once instead of timing out.
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  // The first seed refuses; the second serves, with the password.
  auto url = Connected(
      Sprintf("cassandra://ann:%s@127.0.0.1:%d,%s/shop", kPassword, *closed, secured_->Address()));
  auto tables = url->Tables(ctx_);
  ASSERT_TRUE(tables) << tables.error().message();
  // Compared in full and in order, since the query sorts by name. The view orders_by_c must be
  // absent: Tables reads base tables only, while Objects adds views.
  EXPECT_EQ(*tables,
            (std::vector<std::string>{"empty", "exact", "kinds", "many", "orders", "slow"}));

  auto plain = Connected(Sprintf("127.0.0.1:%d,%s/shop", *closed, open_->Address()));
  EXPECT_TRUE(plain->Tables(ctx_));

  // A server that asks for a password the plain form cannot give.
  CassandraAdapter a;
  // The plain form sets no credentials, so the client can only report what the server asked for.
  // The message begins with the address of the seed it came from.
  auto no_auth = a.Connect(ctx_, secured_->Address() + "/shop");
  ASSERT_FALSE(no_auth);
  EXPECT_EQ(no_auth.error().message(), secured_->Address() +
                                           ": authentication required (using "
                                           "\"org.apache.cassandra.auth.PasswordAuthenticator\")");
  auto wrong = a.Connect(ctx_, Sprintf("cassandra://ann:nope@%s/shop", secured_->Address()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            secured_->Address() + ": Provided username ann and/or password are incorrect");
  // Each failed Connect above cleared the session without marking the adapter closed, so this is
  // the answer rather than "client is closed".
  EXPECT_EQ(a.Tables(ctx_).error().message(), "not connected");

  // Every seed failed: each says why, in order.
  auto none = a.Connect(ctx_, Sprintf("127.0.0.1:%d,%s/nowhere", *closed, open_->Address()));
  ASSERT_FALSE(none);
  // The reasons are joined by semicolons in seed order: the refused port first, then the server
  // that answered but has no such keyspace.
  EXPECT_EQ(none.error().message(),
            Sprintf("connecting to 127.0.0.1:%d: Connection refused; %s: Keyspace 'nowhere' does "
                    "not exist",
                    *closed, open_->Address()));

  auto missing = a.Connect(ctx_, open_->Address() + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), open_->Address() + ": Keyspace 'nowhere' does not exist");
}

TEST_F(CassandraTest, NotConnectedClosedAndReconnected) {
  CassandraAdapter a;
  EXPECT_EQ(a.Name(), "cassandra");
  EXPECT_EQ(ExecError(a, "SELECT * FROM orders"), "not connected");
  EXPECT_EQ(a.Ping(ctx_).error().message(), "not connected");
  EXPECT_EQ(a.Tables(ctx_).error().message(), "not connected");
  EXPECT_EQ(a.Objects(ctx_).error().message(), "not connected");
  EXPECT_EQ(a.Databases(ctx_).error().message(), "not connected");
  // The name is qualified on purpose. Columns splits the name before it asks for the session, so a
  // bare "orders" would fail with "no keyspace selected" here. RowCount on the next line works the
  // same way.
  EXPECT_EQ(a.Columns(ctx_, "shop.orders").error().message(), "not connected");
  EXPECT_EQ(a.RowCount(ctx_, "shop.orders").error().message(), "not connected");

  ASSERT_TRUE(a.Connect(ctx_, URL()));
  EXPECT_TRUE(a.Ping(ctx_));
  // A second Connect replaces the first client: here one without a keyspace.
  ASSERT_TRUE(a.Connect(ctx_, open_->Address()));
  // Shows that the keyspace of the first connection is not carried over to the second.
  EXPECT_EQ(a.Tables(ctx_).error().message(), "no keyspace selected");
  EXPECT_TRUE(a.Close());
  // The second Close finds no session and must still succeed, leaving the adapter closed.
  EXPECT_TRUE(a.Close());
  EXPECT_EQ(ExecError(a, "SELECT * FROM shop.orders"), "client is closed");
  EXPECT_EQ(a.Ping(ctx_).error().message(), "client is closed");
  EXPECT_EQ(a.Preview(ctx_, "shop.orders", 1).error().message(), "client is closed");
}

TEST_F(CassandraTest, RequestsCarryQuorumPagesAndTimestamps) {
  auto a = Connected(URL());
  // Cleared after connecting, so that the two lines counted below belong to the two calls that
  // follow.
  secured_->ClearLog();
  ASSERT_TRUE(a->Execute(ctx_, "SELECT * FROM orders"));
  ASSERT_TRUE(a->Columns(ctx_, "orders"));
  auto lines = Split(TrimSpace(secured_->Log()), "\n");
  ASSERT_EQ(lines.size(), 2u) << secured_->Log();
  auto first = json::Parse(lines[0])->as_object();
  EXPECT_EQ(first.at("query").as_string(), "SELECT * FROM orders");
  EXPECT_EQ(first.at("consistency").as_int64(), 4);  // QUORUM
  // The page size is the adapter's row cap, which Connect puts in the session's configuration.
  EXPECT_EQ(first.at("pageSize").as_int64(), 5000);
  EXPECT_TRUE(first.at("timestamp").is_string());
  // Metadata reads bind their names instead of splicing them into the text.
  auto second = json::Parse(lines[1])->as_object();
  // The bound values are logged as hex of their bytes: 73 68 6f 70 is "shop" and 6f 72 64 65 72 73
  // is "orders", in the order of the two question marks.
  EXPECT_EQ(second.at("values"), json::Parse(R"(["73686f70", "6f7264657273"])").value());
}

TEST_F(CassandraTest, TruncatedOnlyWhenAFurtherRowExists) {
  auto a = Connected(URL());
  // The pairs sit on either side of the boundary. Reading 5000 of 6000 rows is truncated, while
  // 5000 of 5000 is complete although the page is full. A requested limit of 9000 is held to 5000,
  // and small limits behave the same way on orders.
  struct Case {
    std::string query;
    std::optional<int> limit;
    size_t rows;
    bool truncated;
  } cases[] = {
      {"SELECT * FROM many", std::nullopt, 5000, true},
      {"SELECT * FROM exact", std::nullopt, 5000, false},
      {"SELECT * FROM many", 9000, 5000, true},
      {"SELECT * FROM exact", 4999, 4999, true},
      {"SELECT * FROM orders", 3, 3, false},
      {"SELECT * FROM orders", 2, 2, true},
  };
  for (const auto& c : cases) {
    // Without a limit the context is passed unchanged, which tests the default of 5000.
    QueryContext q = c.limit ? WithRowLimit(ctx_, *c.limit) : ctx_;
    auto r = a->Execute(q, c.query);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Rows.size(), c.rows) << c.query << " " << c.limit.value_or(0);
    EXPECT_EQ(r->Truncated, c.truncated) << c.query << " " << c.limit.value_or(0);
  }
}

TEST_F(CassandraTest, PagesFollowThePagingState) {
  cql::Config cfg;
  cfg.hosts = {{"127.0.0.1", static_cast<uint16_t>(open_->port())}};
  cfg.keyspace = "shop";
  // The session is opened directly because the adapter fixes its own page size. Pages of 1000 make
  // the 6000 rows take several requests.
  cfg.page_size = 1000;
  auto s = cql::Session::Open(ctx_, cfg);
  ASSERT_TRUE(s) << s.error().message();
  open_->ClearLog();
  auto rows = cql::Rows::Run(**s, ctx_, "SELECT id FROM many", {});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->Columns(), std::vector<std::string>{"id"});
  int n = 0;
  for (;;) {
    auto row = rows->Next();
    ASSERT_TRUE(row) << row.error().message();
    if (!*row) break;
    // The generated ids count up from 0, so comparing each with n catches a page that is skipped,
    // repeated or out of order.
    EXPECT_EQ((**row).at("id"), Value(n));
    ++n;
  }
  EXPECT_EQ(n, 6000);
  EXPECT_FALSE(rows->MoreKnown());
  auto lines = Split(TrimSpace(open_->Log()), "\n");
  // Six pages of 1000 cover the table exactly, so a seventh request would mean the client asked
  // again after the last page.
  ASSERT_EQ(lines.size(), 6u);
  // The first request carries no paging state, and the last one must continue from the page before
  // it.
  EXPECT_FALSE(json::Parse(lines[0])->as_object().at("paged").as_bool());
  EXPECT_TRUE(json::Parse(lines[5])->as_object().at("paged").as_bool());
}

TEST_F(CassandraTest, SchemaChangesWaitForAgreement) {
  cql::Config cfg;
  cfg.hosts = {{"127.0.0.1", static_cast<uint16_t>(open_->port())}};
  cfg.keyspace = "shop";
  auto s = cql::Session::Open(ctx_, cfg);
  ASSERT_TRUE(s) << s.error().message();
  open_->ClearLog();
  auto made = cql::Rows::Run(**s, ctx_, "CREATE TABLE agreed (id int PRIMARY KEY)", {});
  ASSERT_TRUE(made) << made.error().message();
  // The result kind shows that the statement was seen as a schema change, which is what starts the
  // wait for agreement.
  EXPECT_EQ(made->Kind(), cql::ResultBody::kSchemaChange);
  // One look at the versions: the only node agrees with itself.
  EXPECT_EQ(Split(TrimSpace(open_->Log()), "\n").size(), 3u) << open_->Log();

  // A peer that keeps another version: the change stands, the wait ends and is logged.
  auto split = CqlFake::Start(R"({"peers": [{"peer": "127.0.0.2",
      "schema_version": "00000000-0000-0000-0000-000000000001"}], "keyspaces": {"k": {}}})");
  ASSERT_TRUE(split) << split.error().message();
  cfg.hosts = {{"127.0.0.1", static_cast<uint16_t>((*split)->port())}};
  cfg.keyspace = "k";
  // Short times keep the test quick while leaving room for several looks, one about every 50ms
  // until 300ms have passed.
  cfg.schema_agreement_timeout = 300ms;
  cfg.schema_agreement_interval = 50ms;
  auto s2 = cql::Session::Open(ctx_, cfg);
  ASSERT_TRUE(s2) << s2.error().message();
  // In place before the statement runs, because the message is logged while Run is still waiting.
  vl::testing::LogCapture logs;
  auto waited = cql::Rows::Run(**s2, ctx_, "CREATE TABLE t (id int PRIMARY KEY)", {});
  // Disagreement is not an error: the change has been made, so the statement succeeds and only the
  // log tells of the wait.
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_NE(logs.Messages().find("cassandra: schema versions still differ after 300ms: ["),
            std::string::npos)
      << logs.Messages();
  // The single look above left three lines in all, so more than five shows that the versions were
  // read repeatedly.
  EXPECT_GT(Split(TrimSpace((*split)->Log()), "\n").size(), 5u);
}

TEST_F(CassandraTest, StatementsAndErrors) {
  auto a = Connected(URL());
  auto create = a->Execute(ctx_, "CREATE TABLE made (id int PRIMARY KEY, note text)");
  ASSERT_TRUE(create) << create.error().message();
  // A statement without columns takes its message from ddlStatement's label. The INSERT below has
  // no label and gets the general text.
  EXPECT_EQ(create->Message, "CREATE TABLE completed");
  EXPECT_TRUE(create->Columns.empty());
  EXPECT_TRUE(create->Rows.empty());
  auto insert = a->Execute(ctx_, "INSERT INTO made (id, note) VALUES (1, 'hi')");
  ASSERT_TRUE(insert) << insert.error().message();
  EXPECT_EQ(insert->Message, "Query executed successfully");
  // Reads the row back to show that the INSERT reached the table, not just that it was accepted.
  auto back = a->Execute(ctx_, "SELECT note FROM made");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Rows.size(), 1u);
  EXPECT_EQ(back->Rows[0].at("note"), Value("hi"));
  auto cols = a->Columns(ctx_, "made");
  ASSERT_TRUE(cols);
  EXPECT_EQ((*cols)[0].Comment, "partition_key (position 0)");

  // The server's own words pass through unchanged.
  EXPECT_EQ(ExecError(*a, "SELECT * FROM nope"), "unconfigured table nope");
  EXPECT_EQ(ExecError(*a, "SELEKT 1"), "line 1:0 no viable alternative at input 'selekt'");
}

TEST_F(CassandraTest, ListingsColumnsAndIndexes) {
  auto a = Connected(URL());
  auto dbs = a->Databases(ctx_);
  ASSERT_TRUE(dbs) << dbs.error().message();
  // Only membership is checked, so the server may list further keyspaces, such as its own.
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "shop"), dbs->end());
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "other"), dbs->end());

  auto objs = a->Objects(ctx_);
  ASSERT_TRUE(objs) << objs.error().message();
  std::vector<std::string> names;
  for (const auto& o : *objs) {
    names.push_back(o.Name);
    EXPECT_EQ(o.Rows, -1);
    EXPECT_EQ(o.Kind, o.Name == "orders_by_c" ? "materialized_view" : "table") << o.Name;
  }
  // The view comes from a second query, so a sorted list shows that the two results were merged
  // and not just joined end to end.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "orders_by_c"), names.end());

  auto cols = a->Columns(ctx_, "orders");
  ASSERT_TRUE(cols) << cols.error().message();
  // The expected order follows the rules one by one: partition key a, clustering b, static s, then
  // the regular columns by name. The fixture lists them as z, c, m, b, s, a.
  struct Want {
    std::string name, type, comment;
    bool key;
  } want[] = {
      {"a", "int", "partition_key (position 0)", true},
      {"b", "text", "clustering (position 0)", true},
      {"s", "int", "static", false},
      {"c", "text", "regular", false},
      {"m", "map<text, int>", "regular", false},
      {"z", "text", "regular", false},
  };
  // Asserted, not just expected, because the loop below indexes both lists by the same number.
  ASSERT_EQ(cols->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Column& c = (*cols)[i];
    EXPECT_EQ(c.Name, want[i].name);
    EXPECT_EQ(c.Type, want[i].type) << c.Name;
    EXPECT_EQ(c.Comment, want[i].comment) << c.Name;
    EXPECT_EQ(c.PrimaryKey, want[i].key) << c.Name;
    EXPECT_EQ(c.Nullable, !want[i].key) << c.Name;
  }

  auto idx = a->Indexes(ctx_, "shop.orders");
  ASSERT_TRUE(idx) << idx.error().message();
  // The three indexes of the fixture plus the primary key, which is built from the columns and
  // comes first.
  ASSERT_EQ(idx->size(), 4u);
  EXPECT_EQ((*idx)[0].Name, "orders_primary_key");
  EXPECT_EQ((*idx)[0].Columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*idx)[0].Unique && (*idx)[0].Primary);
  EXPECT_EQ((*idx)[1].Name, "orders_m");
  EXPECT_EQ((*idx)[1].Columns, std::vector<std::string>{"m"});
  EXPECT_FALSE((*idx)[1].Unique || (*idx)[1].Primary);
  EXPECT_EQ((*idx)[2].Columns, std::vector<std::string>{"Mixed"});
  // The index with an empty target stays in the list and simply names no column.
  EXPECT_TRUE((*idx)[3].Columns.empty());

  EXPECT_EQ(a->Columns(ctx_, "nope").error().message(), "no such table: \"nope\"");
  // Indexes gives the same message as Columns because it loads the columns first.
  EXPECT_EQ(a->Indexes(ctx_, "nope").error().message(), "no such table: \"nope\"");
  // A name with two dots is not split, so it is looked for as one table in shop and quoted whole
  // in the message.
  EXPECT_EQ(a->Columns(ctx_, "a.b.c").error().message(), "no such table: \"a.b.c\"");
}

TEST_F(CassandraTest, WithoutAKeyspace) {
  // No path follows the address, so the connection succeeds but selects nothing.
  auto a = Connected(Sprintf("cassandra://ann:%s@%s", kPassword, secured_->Address()));
  EXPECT_EQ(a->Tables(ctx_).error().message(), "no keyspace selected");
  EXPECT_EQ(a->Objects(ctx_).error().message(), "no keyspace selected");
  EXPECT_EQ(a->Preview(ctx_, "orders", 10).error().message(), "no keyspace selected");
  // A qualified name brings its own keyspace, so columns and counts still work on this connection.
  auto cols = a->Columns(ctx_, "shop.orders");
  ASSERT_TRUE(cols) << cols.error().message();
  EXPECT_EQ(cols->size(), 6u);
  auto n = a->RowCount(ctx_, "shop.many");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 6000);
}

TEST_F(CassandraTest, PreviewsAndCounts) {
  auto a = Connected(URL());
  secured_->ClearLog();
  // A limit of 0 falls back to 100, which the message reports.
  auto p = a->Preview(WithRowLimit(ctx_, 100), "orders", 0);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Message, "3 rows (limit 100)");
  // Byte order of the names, taken from the first row. Columns would have put s before c. The rows
  // set no value for s, yet it is present because every selected column has a key in the row.
  EXPECT_EQ(p->Columns, (std::vector<std::string>{"a", "b", "c", "m", "s", "z"}));
  EXPECT_EQ(p->Rows.size(), 3u);
  EXPECT_FALSE(p->Truncated);

  auto big = a->Preview(ctx_, "many", 5000);
  ASSERT_TRUE(big) << big.error().message();
  // The requested 5000 is cut to the preview maximum of 1000 before it is sent, so the server does
  // the limiting.
  EXPECT_EQ(big->Message, "1000 rows (limit 1000)");
  EXPECT_EQ(big->Rows.size(), 1000u);
  auto lines = Split(TrimSpace(secured_->Log()), "\n");
  // One request for each preview: with rows in hand, no column lookup follows.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::Parse(lines[0])->as_object().at("query").as_string(),
            "SELECT * FROM \"shop\".\"orders\" LIMIT ?");
  // The limit is bound as a four-byte integer: hex 64 is 100, and 3e8 in the second request is
  // 1000.
  EXPECT_EQ(json::Parse(lines[0])->as_object().at("values"),
            json::Parse(R"(["00000064"])").value());
  EXPECT_EQ(json::Parse(lines[1])->as_object().at("values"),
            json::Parse(R"(["000003e8"])").value());

  // An empty table still shows its columns, in column order.
  auto empty = a->Preview(ctx_, "empty", 10);
  ASSERT_TRUE(empty) << empty.error().message();
  // The fixture lists v before k. The key comes first here because an empty result takes its
  // columns from the sorted metadata.
  EXPECT_EQ(empty->Columns, (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(empty->Message, "0 rows (limit 10)");

  EXPECT_EQ(*a->RowCount(ctx_, "orders"), 3);
  EXPECT_EQ(a->RowCount(ctx_, "").error().message(), "table name is empty");
  // The SELECT runs before any column lookup, so the server's own message appears instead of "no
  // such table".
  EXPECT_EQ(a->Preview(ctx_, "nope", 1).error().message(), "unconfigured table nope");
}

TEST_F(CassandraTest, EveryTypeDecodes) {
  auto a = Connected(URL());
  auto r = a->Execute(ctx_, "SELECT * FROM kinds");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 1u);
  const Row& row = r->Rows[0];
  // The less obvious cases: big is 2^53 + 1, which a double cannot hold. The duration has 14
  // months (1y2mo), 3 days and 3723000000004 ns, which is 1h2m3s and 4ns. Integer map keys become
  // text, and the set keeps the order the server sent. The column nothing has no value in the
  // fixture and must decode to null.
  struct Case {
    std::string col;
    Value want;
  } cases[] = {
      {"big", Value(int64_t{9007199254740993})},
      {"blob_v", Value(Bytes{std::string("\x00\xff", 2)})},
      {"dec", Value(TypedText{"decimal", "-12.345"})},
      {"dur", Value(TypedText{"duration", "1y2mo3d1h2m3s4ns"})},
      {"day", Value(TypedText{"date", "2024-02-29"})},
      {"addr", Value(TypedText{"inet", "10.0.0.1"})},
      {"tags", Value(ValueList{Value("a"), Value("b")})},
      {"m", Value(ValueMap{{"2", Value("two")}})},
      {"s", Value(ValueList{Value(3), Value(1)})},
      {"tm", Value(TypedText{"time", "13:45:07.25"})},
      {"tup", Value(ValueList{Value(7), Value("seven")})},
      {"home", Value(ValueMap{{"street", Value("Main")}, {"zip", Value(1234)}})},
      {"u", Value(TypedText{"uuid", "123e4567-e89b-12d3-a456-426614174000"})},
      {"vi", Value(TypedText{"varint", "-12345678901234567890"})},
      {"f", Value(0.5)},
      {"d", Value(2.25)},
      {"ok", Value(true)},
      {"sm", Value(-2)},
      {"ti", Value(3)},
      {"nothing", Value()},
  };
  for (const auto& c : cases) {
    // A null column must still have its key in the row, so presence is checked before the value,
    // and at() is not reached for a missing one.
    ASSERT_TRUE(row.contains(c.col)) << c.col;
    EXPECT_EQ(row.at(c.col), c.want) << c.col << " gave " << DebugString(row.at(c.col));
  }
  // Compared as text, which also checks that the half second survives.
  EXPECT_EQ(FormatTimeValue(row.at("ts").as_time()), "2024-02-29T12:00:00.5Z");
}

TEST_F(CassandraTest, TimeOutsEndARequestAndTheNextOneReconnects) {
  // The first option is the connect time-out and the second the request time-out, so here only
  // requests are cut short.
  auto a = Connected(URL(), CassandraAdapter::Options{11s, 300ms});
  EXPECT_EQ(ExecError(*a, "SELECT * FROM slow"),
            "no response from " + secured_->Address() + " within 300ms");
  // Uses the same adapter without a new Connect, so the session has to recover by itself after the
  // abandoned request.
  auto r = a->Execute(ctx_, "SELECT * FROM orders");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 3u);

  // A seed that accepts but never answers is given up after the connect time-out.
  auto mute = vl::testing::MuteListener::Start();
  ASSERT_TRUE(mute);
  CassandraAdapter b(CassandraAdapter::Options{300ms, 11s});
  // The silent seed comes first, so success shows that its time-out moved the client on to the
  // next one.
  auto ok = b.Connect(ctx_, Sprintf("127.0.0.1:%d,%s/shop", (*mute)->port(), open_->Address()));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(b.Tables(ctx_));
}

TEST_F(CassandraTest, TheRegistryMakesIt) {
  // Nothing here registers the adapter: it is found because static initialization in cassandra.cpp
  // has already done so.
  auto a = Get("cassandra");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Name(), "cassandra");
  bool found = false;
  for (const auto& e : Catalog()) {
    if (e.Name != "cassandra") continue;
    found = true;
    EXPECT_EQ(e.Schemes, std::vector<std::string>{"cassandra"});
    EXPECT_EQ(e.Hint, "Comma-separate hosts to seed multiple nodes. Also works for ScyllaDB.");
  }
  // The loop skips other entries, so without this check a missing catalog entry would pass
  // unnoticed.
  EXPECT_TRUE(found);
}

// The fake itself, checked once against a real client: the npm cassandra-driver.
TEST(CqlFake, SpeaksTheProtocolAsTheNpmDriverReadsIt) {
  // Falls back to the current directory when the variable is unset, so the test then has to run
  // from the source root. It also needs node on the path.
  const char* src = std::getenv("VL_SOURCE_DIR");
  ProcessSpec spec;
  spec.argv = {"node", std::string(src ? src : ".") + "/tests/services/cql_fake.mjs", "--check"};
  spec.timeout = 60s;
  // Both streams end up in one output, so the failure message below shows what the script printed
  // wherever it wrote it.
  spec.merge_stderr = true;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message();
  // The result above only says that the process could be run. Whether the check passed is told by
  // its exit status.
  EXPECT_TRUE(r->Success()) << r->StatusText() << "\n" << r->out;
}

}  // namespace
}  // namespace vl::dbclient::adapter
