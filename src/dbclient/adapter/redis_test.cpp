// The Redis adapter's pure parts: command lines, URLs, the reader wiring, reply conversion,
// notes, cell readers and the apply order of edits.
#include "dbclient/adapter/redis.h"

#include <gtest/gtest.h>

#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {
namespace {

using Words = std::vector<std::string>;

// The words Execute sends for a command line: comments stripped, then parsed.
Words wordsOf(std::string_view line) {
  return parseRedisCommand(stripQueryComments(line, "#", false, "", true));
}

TEST(RedisCommandLine, Words) {
  struct Case {
    std::string line;
    Words want;
  } cases[] = {
      {"SET greeting 'hello world'", {"SET", "greeting", "hello world"}},
      {"ECHO it's", {"ECHO", "its"}},
      {"SET k ''", {"SET", "k"}},
      {"SET k \"\"", {"SET", "k"}},
      {R"(SET k a\nb)", {"SET", "k", R"(a\nb)"}},
      {"GET user:1 # the first user", {"GET", "user:1"}},
      {"SET tag a#b", {"SET", "tag", "a#b"}},
      {"SET tag #1", {"SET", "tag"}},
      {"SET a 1\nGET a", {"SET", "a", "1", "GET", "a"}},
      {"SET a 1 # one\nGET a", {"SET", "a", "1", "GET", "a"}},
      {"SET k 'a#b c'", {"SET", "k", "a#b c"}},
      {"SET k a'b c'd", {"SET", "k", "ab cd"}},
      {"SET k \"it's\"", {"SET", "k", "it's"}},
      {"SET k 'say \"hi\"'", {"SET", "k", "say \"hi\""}},
      {"  SET\t\tk \u00a0 v  ", {"SET", "k", "v"}},
      {"SET k 'unclosed rest", {"SET", "k", "unclosed rest"}},
      {"SET k caf\xc3\xa9", {"SET", "k", "caf\xc3\xa9"}},
      {"SET k a\xff", {"SET", "k", "a\xEF\xBF\xBD"}},
      {"", {}},
      {"   \n\t", {}},
      {"# only a remark", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(wordsOf(c.line), c.want) << c.line;
}

TEST(RedisURL, Forms) {
  auto o = parseRedisURL("redis://ann:p%40ss@db.example:6380/3?dial_timeout=2s&pool_size=4");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->host, "db.example");
  EXPECT_EQ(o->port, 6380);
  EXPECT_EQ(o->user, "ann");
  EXPECT_EQ(o->password, "p@ss");
  EXPECT_EQ(o->db, 3);
  EXPECT_FALSE(o->tls);
  EXPECT_EQ(o->dialTimeout, std::chrono::seconds(2));
  EXPECT_EQ(o->poolSize, 4u);

  auto d = parseRedisURL("rediss://:secret@[::1]");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->tls);
  EXPECT_EQ(d->host, "::1");
  EXPECT_EQ(d->port, 6379);
  EXPECT_EQ(d->user, "");
  EXPECT_EQ(d->password, "secret");
  EXPECT_EQ(d->db, 0);

  auto bare = parseRedisURL("redis://");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "localhost");

  struct Bad {
    std::string url, want;
  } bad[] = {
      {"http://x", "redis: invalid URL scheme: \"http\""},
      {"localhost:6379", "redis: invalid URL scheme: \"\""},
      {"redis://:pw@h:port/0", "redis: invalid port \"port\""},
      {"redis://:pw@h/one", "redis: invalid database number: \"one\""},
      {"redis://:pw@h/0?colour=red", "redis: unexpected option: colour"},
  };
  for (const auto& b : bad) {
    auto r = parseRedisURL(b.url);
    ASSERT_FALSE(r) << b.url;
    EXPECT_EQ(r.error().message(), b.want);
    EXPECT_EQ(r.error().message().find("pw"), std::string::npos);
  }
}

TEST(RedisReader, DecodesRESP2AndKeepsTheLimit) {
  auto all = redisDecodeAll(
      "+OK\r\n-ERR "
      "bad\r\n:42\r\n$-1\r\n$5\r\nhello\r\n*3\r\n:1\r\n*2\r\n$1\r\na\r\n$-1\r\n$1\r\nb\r\n*-1\r\n");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 7u);
  using K = RedisReply::Kind;
  EXPECT_EQ((*all)[0].kind, K::kStatus);
  EXPECT_EQ((*all)[1].kind, K::kError);
  EXPECT_EQ((*all)[1].text, "ERR bad");
  EXPECT_EQ((*all)[2].integer, 42);
  EXPECT_TRUE((*all)[3].isNil());
  EXPECT_EQ((*all)[4].text, "hello");
  const auto& arr = (*all)[5];
  ASSERT_EQ(arr.items.size(), 3u);
  EXPECT_EQ(arr.items[1].items[0].text, "a");
  EXPECT_TRUE(arr.items[1].items[1].isNil());
  EXPECT_EQ(arr.items[2].text, "b");
  EXPECT_TRUE((*all)[6].isNil());

  // A top-level array keeps `keep` elements; the rest, nested ones included, are read past.
  auto kept = redisDecodeAll("*4\r\n:1\r\n*1\r\n:2\r\n*2\r\n:3\r\n:4\r\n$1\r\nz\r\n+after\r\n", 2);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 2u);
  ASSERT_EQ((*kept)[0].items.size(), 2u);
  EXPECT_EQ((*kept)[0].items[1].items[0].integer, 2);
  EXPECT_EQ((*kept)[0].dropped, 2u);
  EXPECT_EQ((*kept)[1].text, "after");

  // A RESP3 reply (after HELLO 3) is not RESP2: the reader refuses it.
  auto resp3 = redisDecodeAll("%1\r\n+server\r\n+redis\r\n");
  ASSERT_FALSE(resp3);
  EXPECT_NE(resp3.error().message().find("Protocol error"), std::string::npos)
      << resp3.error().message();
}

// What a header claims is never allocated up front: arrays grow as their elements arrive, and
// a reply whose elements add up past the reply bound is refused.
TEST(RedisReader, ClaimedCountsCostNothing) {
  for (std::string claim : {"*2000000000\r\n", "*1\r\n*2000000000\r\n:1\r\n",
                            "*3\r\n*1\r\n*1\r\n*1\r\n*2147483647\r\n"}) {
    auto r = redisDecodeAll(claim);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty()) << "the reply is not complete yet";
  }
  auto two = redisDecodeAll("*1\r\n*2000000000\r\n:1\r\n:2\r\n", 1);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->empty());

  // Many small elements, each a node of its own: past kRedisMaxReply the reader stops.
  size_t n = kRedisMaxReply / sizeof(RedisReply) + 16;
  std::string many = "*1\r\n*" + std::to_string(n) + "\r\n";
  for (size_t i = 0; i < n; ++i) many += ":1\r\n";
  auto big = redisDecodeAll(many);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), kRedisReplyTooLarge);
  // Below the bound the same shape reads whole.
  auto small = redisDecodeAll("*1\r\n*3\r\n:1\r\n:2\r\n:3\r\n");
  ASSERT_TRUE(small);
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ((*small)[0].items[0].items.size(), 3u);
  EXPECT_EQ((*small)[0].items[0].items[2].integer, 3);
}

TEST(RedisReader, FormatsCommands) {
  EXPECT_EQ(redisFormat({"SET", "k", "a b"}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na b\r\n");
  EXPECT_EQ(redisFormat({"SET", "k", ""}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
}

RedisReply node(RedisReply::Kind k, std::string text = "") {
  RedisReply r;
  r.kind = k;
  r.text = std::move(text);
  return r;
}

TEST(RedisReplyResult, EveryShape) {
  using K = RedisReply::Kind;
  auto nil = redisReplyResult(node(K::kNil));
  EXPECT_TRUE(nil.Columns.empty());
  EXPECT_TRUE(nil.Rows.empty());
  EXPECT_EQ(nil.Message, "(nil)");

  RedisReply i = node(K::kInt);
  i.integer = 7;
  auto ir = redisReplyResult(i);
  EXPECT_EQ(ir.Columns, Words{"value"});
  ASSERT_EQ(ir.Rows.size(), 1u);
  EXPECT_EQ(ir.Rows[0].at("value"), Value(int64_t{7}));

  EXPECT_EQ(redisReplyResult(node(K::kText, "v")).Rows[0].at("value"), Value("v"));
  EXPECT_EQ(redisReplyResult(node(K::kText, "\xff")).Rows[0].at("value"), Value(Bytes{"\xff"}));

  // The same fields as an array and as a map.
  RedisReply arr = node(K::kArray);
  for (const char* s : {"f1", "v1", "f2"}) arr.items.push_back(node(K::kText, s));
  arr.items.push_back(node(K::kNil));
  auto ar = redisReplyResult(arr);
  EXPECT_EQ(ar.Columns, (Words{"index", "value"}));
  ASSERT_EQ(ar.Rows.size(), 4u);
  EXPECT_EQ(ar.Rows[1].at("index"), Value(int64_t{1}));
  EXPECT_EQ(ar.Rows[1].at("value"), Value("v1"));
  EXPECT_TRUE(ar.Rows[3].at("value").is_null());

  RedisReply map = arr;
  map.kind = K::kMap;
  map.items[3] = node(K::kInt);
  map.items[3].integer = 5;
  auto mr = redisReplyResult(map);
  EXPECT_EQ(mr.Columns, (Words{"key", "value"}));
  ASSERT_EQ(mr.Rows.size(), 2u);
  EXPECT_EQ(mr.Rows[0].at("key"), Value("f1"));
  EXPECT_EQ(mr.Rows[1].at("value"), Value(int64_t{5}));

  RedisReply nested = node(K::kArray);
  nested.items.push_back(map);
  auto nr = redisReplyResult(nested);
  ASSERT_EQ(nr.Rows.size(), 1u);
  EXPECT_EQ(nr.Rows[0].at("value").as_map().at("f2"), Value(int64_t{5}));

  RedisReply dbl = node(K::kDouble);
  dbl.dbl = 1.5;
  RedisReply big = node(K::kDouble);
  big.dbl = 1e21;
  RedisReply yes = node(K::kBool);
  yes.boolean = true;
  struct Scalar {
    RedisReply r;
    std::string want;
  } scalars[] = {{dbl, "1.5"},
                 {big, "1e+21"},
                 {yes, "true"},
                 {node(K::kBigNumber, "12345678901234567890"), "12345678901234567890"}};
  for (const auto& s : scalars) {
    auto r = redisReplyResult(s.r);
    EXPECT_EQ(r.Columns, Words{"value"});
    ASSERT_EQ(r.Rows.size(), 1u);
    EXPECT_EQ(r.Rows[0].at("value"), Value(s.want));
  }
}

TEST(RedisNotes, TTLAndPlans) {
  struct Case {
    int64_t secs;
    std::string want;
  } cases[] = {{-2, "key does not exist"},
               {-1, "no expiry"},
               {-3, "unknown ttl"},
               {0, "ttl 0s"},
               {45, "ttl 45s"},
               {90, "ttl 1m30s"},
               {300, "ttl 5m0s"},
               {7205, "ttl 2h0m5s"},
               {93784, "ttl 26h3m4s"}};
  for (const auto& c : cases) EXPECT_EQ(redisTTLNote(c.secs), c.want) << c.secs;

  auto zset = redisPreviewPlanFor("zset");
  ASSERT_TRUE(zset);
  EXPECT_EQ(zset->name, "ZRANGE");
  EXPECT_EQ(zset->columns, (Words{"index", "member", "score"}));
  EXPECT_EQ(redisPreviewPlanFor("none").error().message(), "key does not exist");
  auto mod = redisPreviewPlanFor("ReJSON-RL");
  ASSERT_FALSE(mod);
  EXPECT_TRUE(mod.error().Is(ErrNotSupported()));
  EXPECT_EQ(mod.error().message(), "not supported by this driver: redis type \"ReJSON-RL\"");
}

TEST(RedisCells, StringsScoresAndPositions) {
  struct S {
    Value v;
    std::string want;
  } strings[] = {{Value(), ""},
                 {Value("x"), "x"},
                 {Value(int64_t{3}), "3"},
                 {Value(true), "true"},
                 {Value(2.0), "2"},
                 {Value(0.5), "0.5"},
                 {Value(1e21), "1000000000000000000000"},
                 {Value(1e-7), "0.0000001"},
                 {Value(uint64_t{18446744073709551615u}), "18446744073709551615"}};
  for (const auto& s : strings) {
    auto r = redisString(s.v);
    ASSERT_TRUE(r) << DebugString(s.v);
    EXPECT_EQ(*r, s.want);
  }
  auto obj = redisString(Value(ValueMap{{"a", Value(1)}}));
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().message(), "a redis value is text; object cannot be written as one");
  auto inKey = redisEditKey(ValueMap{{"member", Value(ValueList{})}}, "member");
  EXPECT_EQ(inKey.error().message(),
            "\"member\": a redis value is text; list cannot be written as one");
  EXPECT_EQ(redisEditKey({}, "field").error().message(),
            "this edit needs the \"field\" of the element to change");
  EXPECT_EQ(redisEditValue({}, "value").error().message(), "this edit has no \"value\" to write");

  EXPECT_EQ(*redisEditScore({{"score", Value(" 1.5 ")}}), 1.5);
  EXPECT_EQ(*redisEditScore({{"score", Value(int64_t{2})}}), 2.0);
  EXPECT_EQ(redisEditScore({}).error().message(), "a sorted set entry needs a \"score\"");
  EXPECT_EQ(redisEditScore({{"score", Value("abc")}}).error().message(), "\"abc\" is not a score");
  EXPECT_EQ(redisEditScore({{"score", Value(true)}}).error().message(), "\"true\" is not a score");

  EXPECT_EQ(*redisEditIndex({{"index", Value(" 3 ")}}), 3);
  EXPECT_EQ(*redisEditIndex({{"index", Value(2.0)}}), 2);
  EXPECT_EQ(*redisEditIndex({{"index", Value(int64_t{4})}}), 4);
  struct Bad {
    Value v;
    std::string want;
  } bad[] = {
      {Value(2.5), "2.5 is not a list position"},
      {Value("x1"), "\"x1\" is not a list position"},
      {Value(int64_t{-1}),
       "list position -1 is negative; the grid addresses elements from the start"},
      {Value("-2"), "list position -2 is negative; the grid addresses elements from the start"},
      {Value(true), "true is not a list position"},
  };
  for (const auto& b : bad) {
    auto r = redisEditIndex({{"index", b.v}});
    ASSERT_FALSE(r) << DebugString(b.v);
    EXPECT_EQ(r.error().message(), b.want);
  }
  EXPECT_EQ(redisEditIndex({}).error().message(),
            "this edit needs the list position (\"index\") of the element to change");
}

RowEdit edit(std::string op, std::string table, ValueMap key = {}, ValueMap values = {}) {
  return RowEdit{std::move(op), std::move(table), std::move(key), std::move(values)};
}

TEST(RedisEditOrder, ListOrder) {
  std::vector<RowEdit> batch = {
      edit("delete", "l", {{"index", Value(int64_t{1})}}),
      edit("insert", "l", {}, {{"value", Value("tail")}}),
      edit("update", "l", {{"index", Value(int64_t{2})}}, {{"value", Value("x")}}),
      edit("delete", "l", {{"index", Value(int64_t{3})}}),
      edit("delete", "l", {{"index", Value("bad")}}),
  };
  auto out = listApplyOrder(batch);
  std::vector<std::string> got;
  for (const auto& e : out) {
    auto it = e.Key.find("index");
    got.push_back(e.Op + (it == e.Key.end() ? "" : " " + DebugString(it->second)));
  }
  EXPECT_EQ(got, (Words{"update int 2", "insert", "delete int 3", "delete int 1",
                        "delete text \"bad\""}));
}

TEST(RedisEditOrder, GroupsByKeyWithoutAServer) {
  RedisAdapter a;
  // Without a client the groups keep their batch order.
  auto out = a.inApplyOrder(Context::Background(),
                            {edit("update", "a"), edit("delete", "b"), edit("insert", "a")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Table + out[0].Op, "aupdate");
  EXPECT_EQ(out[1].Table + out[1].Op, "ainsert");
  EXPECT_EQ(out[2].Table + out[2].Op, "bdelete");
}

TEST(RedisAdapterState, NotConnectedThenClosed) {
  auto made = Get("redis");
  ASSERT_TRUE(made) << made.error().message();
  auto& a = **made;
  EXPECT_EQ(a.Name(), "redis");
  auto ctx = Context::Background();
  auto dbs = a.Databases(ctx);
  ASSERT_TRUE(dbs);
  ASSERT_EQ(dbs->size(), 16u);
  EXPECT_EQ(dbs->front(), "0");
  EXPECT_EQ(dbs->back(), "15");
  auto* r = dynamic_cast<RedisAdapter*>(&a);
  ASSERT_NE(r, nullptr);
  auto check = [&](const std::string& want) {
    EXPECT_EQ(a.Execute(ctx, "PING").error().message(), want);
    EXPECT_EQ(a.Ping(ctx).error().message(), want);
    EXPECT_EQ(a.Tables(ctx).error().message(), want);
    EXPECT_EQ(r->Objects(ctx).error().message(), want);
    EXPECT_EQ(r->Columns(ctx, "k").error().message(), want);
    EXPECT_EQ(r->RowCount(ctx, "k").error().message(), want);
    EXPECT_EQ(r->Preview(ctx, "k", 0).error().message(), want);
    EXPECT_EQ(r->ApplyRowEdits(ctx, {edit("delete", "k", {{"index", Value(1)}})}).error().message(),
              want);
    EXPECT_EQ(r->DropObject(ctx, "k", true).error().message(), want);
  };
  check("not connected");
  auto bad = a.Connect(ctx, "http://nope");
  ASSERT_FALSE(bad);
  check("not connected");
  // Connecting opens nothing: an unreachable server shows at the first command.
  ASSERT_TRUE(a.Connect(ctx, "redis://127.0.0.1:1/0"));
  auto ping = a.Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().message().find("connecting to 127.0.0.1:1"), std::string::npos)
      << ping.error().message();
  EXPECT_TRUE(a.Close());
  check("client is closed");
  EXPECT_TRUE(a.Close());
}

TEST(RedisAdapterState, Catalog) {
  bool found = false;
  for (const auto& e : Catalog()) {
    if (e.Name != "redis") continue;
    found = true;
    EXPECT_EQ(e.Label, "Redis");
    EXPECT_EQ(e.Schemes, (Words{"redis", "rediss"}));
    EXPECT_EQ(e.Example, "redis://localhost:6379/0");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vl::dbclient::adapter
