/*
 * Turns the database client's calls into Redis commands and shapes the replies into grids, names
 * and counts. Connect parses the URL and builds the pooled client; the methods that talk to the
 * server fetch that client through requireClient, so Connect has to come first. Execute splits a
 * typed line into words, sends them as one command and converts whatever comes back. Columns,
 * RowCount and Preview ask for the key's TYPE first and pick the follow-up command from the
 * answer. The adapter's own state is just the client pointer and the closed flag, and the engine
 * registers itself during static initialization.
 */
#include "dbclient/adapter/redis.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

// The same text the pooled client gives once closed, so a caller sees one message whichever of the
// two refuses the call.
constexpr std::string_view kClientClosed = "client is closed";
// Bounds on the SCAN and HSCAN walks below. A page can overshoot them, so the loops cut or stop
// filling at the cap as well as ending there.
constexpr size_t kTablesCap = 100;
constexpr size_t kObjectsCap = 500;
constexpr size_t kColumnsCap = 200;
constexpr int kPreviewDefault = 100;
constexpr int kPreviewMax = 1000;

// Measured on the steady clock, so a change of the system time cannot bend a duration.
Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

// A text as a row value: bytes that are not UTF-8 stay bytes, so nothing is lost on the way
// to JSON.
Value textValue(const std::string& s) {
  if (ValidUTF8(s)) return Value(s);
  return Value(Bytes{s});
}

// A reply's text form as "%v" prints it.
std::string replyText(const RedisReply& r) {
  using K = RedisReply::Kind;
  switch (r.kind) {
    case K::kInt:
      return std::to_string(r.integer);
    case K::kDouble:
      return FormatFloatShortest(r.dbl);
    case K::kBool:
      return r.boolean ? "true" : "false";
    case K::kNil:
      return "<nil>";
    case K::kArray:
    // A map's items lie flat, key then value, so an odd position follows a colon: the items a, 1,
    // b, 2 print as "map[a:1 b:2]".
    case K::kMap: {
      std::string out = r.kind == K::kMap ? "map[" : "[";
      for (size_t i = 0; i < r.items.size(); ++i) {
        if (i > 0) out += r.kind == K::kMap && i % 2 == 1 ? ":" : " ";
        out += replyText(r.items[i]);
      }
      return out + "]";
    }
    default:
      return r.text;
  }
}

// Takes an integer reply as it is, or a text that is a number from end to end. "12" gives 12,
// while "12x" fails because parsing stops before the end, and an empty text fails because there is
// nothing to parse.
Result<int64_t> replyInt(const RedisReply& r) {
  if (r.kind == RedisReply::Kind::kInt) return r.integer;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(r.text.data(), r.text.data() + r.text.size(), v);
  if (r.kind == RedisReply::Kind::kText && ec == std::errc() && p == r.text.data() + r.text.size())
    return v;
  return Fail(Sprintf("redis: unexpected reply %q where a number was due", replyText(r)));
}

// One SCAN-style page: the next cursor and the page's elements.
struct ScanPage {
  // Kept as text because it goes back to the server unchanged in the next call; "0" means the walk
  // is complete.
  std::string cursor;
  std::vector<RedisReply> items;
};

// Checks the shape, exactly two elements with an array second, before indexing, so callers can
// walk the items without testing the reply again.
Result<ScanPage> scanPage(const RedisReply& r) {
  if (r.kind != RedisReply::Kind::kArray || r.items.size() != 2 ||
      r.items[1].kind != RedisReply::Kind::kArray)
    return Fail("redis: unexpected scan reply");
  ScanPage p;
  p.cursor = r.items[0].text;
  p.items = r.items[1].items;
  return p;
}

// TYPE answers with a status reply, whose word sits in the text: "hash", "list", or "none" for a
// missing key.
std::string keyTypeOf(const RedisReply& r) { return r.text; }

// Commands after which a connection no longer holds the database, protocol and login the pool
// gave it, stays in a mode (a transaction, a subscription) other calls cannot use, or is ended.
bool changesConnection(const std::string& name) {
  static const char* const kNames[] = {
      "SELECT", "MULTI", "WATCH",  "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR",  "HELLO",
      "AUTH",   "RESET", "CLIENT", "SYNC",      "PSYNC",      "REPLCONF",   "READONLY", "QUIT"};
  // Redis command names ignore case, so "select" must match just as "SELECT" does.
  for (const char* n : kNames)
    if (EqualFoldASCII(name, n)) return true;
  return false;
}

}  // namespace

// ---- command lines ----

std::vector<std::string> parseRedisCommand(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  // Zero while outside quotes, otherwise the mark that opened the quote; a different mark inside
  // it falls through as a plain character. A quote that is not closed runs to the end of the line.
  char32_t quote = 0;
  // Quotes do not end a word, white space outside them does: a"b c"d is the single word "ab cd".
  // The clear is needed because a moved-from string has no guaranteed content.
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  while (!text.empty()) {
    auto [r, n] = DecodeRune(text);
    std::string_view bytes = text.substr(0, n);
    text.remove_prefix(n);
    if (quote != 0) {
      if (r == quote) {
        quote = 0;
        continue;
      }
    } else if (r == '"' || r == '\'') {
      quote = r;
      continue;
    } else if (IsSpaceRune(r)) {
      flush();
      continue;
    }
    // A replacement rune of length 1 marks a byte that did not decode, since a real U+FFFD takes
    // three bytes. The bad byte is swapped for U+FFFD in UTF-8, which keeps the word valid text.
    if (r == 0xFFFD && n == 1)
      cur += "\xEF\xBF\xBD";
    else
      cur += bytes;
  }
  flush();
  return words;
}

// ---- reply conversion ----

Value redisReplyValue(const RedisReply& r) {
  using K = RedisReply::Kind;
  switch (r.kind) {
    case K::kNil:
      return Value();
    case K::kInt:
      return Value(r.integer);
    case K::kText:
    case K::kStatus:
    case K::kError:
      return textValue(r.text);
    case K::kDouble:
      return Value(r.dbl);
    case K::kBool:
      return Value(r.boolean);
    case K::kBigNumber:
      // Stays as tagged text, since a big number need not fit in 64 bits or survive a double.
      return Value(TypedText{"bignumber", r.text});
    case K::kArray: {
      ValueList list;
      list.reserve(r.items.size());
      for (const auto& e : r.items) list.push_back(redisReplyValue(e));
      return Value(std::move(list));
    }
    case K::kMap: {
      ValueMap m;
      // Pairs are read two at a time and a last key without a value is skipped. Keys become text
      // through replyText, so two keys that print alike share one entry and the later value
      // stands.
      for (size_t i = 0; i + 1 < r.items.size(); i += 2)
        m[replyText(r.items[i])] = redisReplyValue(r.items[i + 1]);
      return Value(std::move(m));
    }
  }
  return Value();
}

QueryResult redisReplyResult(const RedisReply& r) {
  using K = RedisReply::Kind;
  QueryResult res;
  switch (r.kind) {
    case K::kNil:
      // Nil gives a message and no columns, which sets it apart from an empty array: that one gets
      // its columns and no rows.
      res.Message = "(nil)";
      break;
    case K::kInt:
      res.Columns = {"value"};
      res.Rows.push_back(Row{{"value", Value(r.integer)}});
      break;
    case K::kText:
    case K::kStatus:
    case K::kError:
      res.Columns = {"value"};
      res.Rows.push_back(Row{{"value", textValue(r.text)}});
      break;
    case K::kArray:
      res.Columns = {"index", "value"};
      res.Rows.reserve(r.items.size());
      // Rows are numbered from 0, as Redis numbers list positions. Nested replies stay whole
      // inside the value cell.
      for (size_t i = 0; i < r.items.size(); ++i)
        res.Rows.push_back(
            Row{{"index", Value(static_cast<int64_t>(i))}, {"value", redisReplyValue(r.items[i])}});
      break;
    case K::kMap:
      res.Columns = {"key", "value"};
      for (size_t i = 0; i + 1 < r.items.size(); i += 2)
        res.Rows.push_back(
            Row{{"key", Value(replyText(r.items[i]))}, {"value", redisReplyValue(r.items[i + 1])}});
      break;
    case K::kDouble:
    case K::kBool:
    case K::kBigNumber:
      res.Columns = {"value"};
      // At the top level these kinds are shown as text; inside an array or map redisReplyValue
      // keeps a double or bool typed.
      res.Rows.push_back(Row{{"value", Value(replyText(r))}});
      break;
  }
  return res;
}

// ---- plans and notes ----

Result<RedisPreviewPlan> redisPreviewPlanFor(std::string_view keyType) {
  // The plan's name is what Preview branches on, so a type added here needs a branch there too,
  // filling rows under the same column names.
  if (keyType == "string") return RedisPreviewPlan{"GET", {"value"}};
  if (keyType == "hash") return RedisPreviewPlan{"HSCAN", {"field", "value"}};
  if (keyType == "list") return RedisPreviewPlan{"LRANGE", {"index", "value"}};
  if (keyType == "set") return RedisPreviewPlan{"SSCAN", {"member"}};
  if (keyType == "zset") return RedisPreviewPlan{"ZRANGE", {"index", "member", "score"}};
  if (keyType == "stream") return RedisPreviewPlan{"XRANGE", {"id", "values"}};
  if (keyType == "none") return Fail("key does not exist");
  return Fail(Errorf("%w: redis type %q", ErrNotSupported(), keyType));
}

std::string redisTTLNote(int64_t seconds) {
  if (seconds == -2) return "key does not exist";
  if (seconds == -1) return "no expiry";
  if (seconds < 0) return "unknown ttl";
  // Splits the seconds so that 3725 gives "ttl 1h2m5s". Once a larger unit is present the smaller
  // ones are written even when zero: 3600 gives "ttl 1h0m0s".
  int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return Sprintf("ttl %dh%dm%ds", h, m, s);
  if (m > 0) return Sprintf("ttl %dm%ds", m, s);
  return Sprintf("ttl %ds", s);
}

// ---- the adapter ----

RedisAdapter::~RedisAdapter() {
  if (client_) client_->Close();
}

// Hands out a shared pointer, so a running call keeps its client object alive even if the adapter
// lets go of it. The closed flag is tested first because Close leaves the pointer set; that is how
// "closed" differs from "not connected yet".
Result<std::shared_ptr<RedisClient>> RedisAdapter::requireClient() const {
  if (closed_) return Fail(std::string(kClientClosed));
  if (!client_) return Fail(std::string(kNotConnected));
  return client_;
}

Result<void> RedisAdapter::Connect(const QueryContext&, std::string_view conn) {
  // The URL is parsed before the old client is touched, so a bad one leaves the present connection
  // working. Nothing is dialled here: the client connects when a command first needs a connection,
  // so an unreachable server shows up in Ping or a later call.
  auto opt = parseRedisURL(TrimSpace(conn));
  if (!opt) return Fail(opt.error());
  // A second Connect must not leave the first client's connections open.
  if (client_) client_->Close();
  client_ = std::make_shared<RedisClient>(std::move(*opt));
  closed_ = false;
  return Ok();
}

Result<void> RedisAdapter::Close() {
  // A repeated Close does nothing, and Close before the first Connect leaves the flag unset, so
  // calls still report that there is no connection.
  if (client_ && !closed_) client_->Close();
  if (client_) closed_ = true;
  return Ok();
}

Result<void> RedisAdapter::Ping(const QueryContext& ctx) {
  auto c = requireClient();
  if (!c) return Fail(c.error());
  auto r = (*c)->Call(ctx, {"PING"});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<std::string>> RedisAdapter::Databases(const QueryContext&) {
  std::vector<std::string> out;
  // A fixed list, "0" to "15", matching the default database count of a Redis server; the server
  // is not asked, so this works without a connection.
  for (int i = 0; i < 16; ++i) out.push_back(std::to_string(i));
  return out;
}

Result<QueryResult> RedisAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  auto start = std::chrono::steady_clock::now();
  auto c = requireClient();
  if (!c) return Fail(c.error());
  // Comments go first because parseRedisCommand knows none and would send their words as
  // arguments.
  std::string text = stripQueryComments(query, "#", false, "", true);
  auto args = parseRedisCommand(text);
  if (args.empty()) return Fail("empty command");
  // One row past the limit tells the client service that there were more.
  size_t keep = static_cast<size_t>(RowLimit(ctx)) + 1;
  // Do is used instead of Call because it takes the keep limit and the discard flag, which leaves
  // the error reply to be checked here. After "SELECT 3" the connection is thrown away, so later
  // calls still run on the database named in the URL.
  auto r = (*c)->Do(ctx, args, keep, changesConnection(args.front()));
  if (!r) return Fail(r.error());
  if (r->isError()) return Fail(redisReplyError(*r));
  // Taken before the conversion, so the time shown covers the exchange and not the building of the
  // grid.
  auto timing = since(start);
  QueryResult res = redisReplyResult(*r);
  if (res.Rows.size() > keep) res.Rows.resize(keep);
  res.Timing = timing;
  return res;
}

Result<std::vector<std::string>> RedisAdapter::Tables(const QueryContext& ctx) {
  auto c = requireClient();
  if (!c) return Fail(c.error());
  std::vector<std::string> names;
  std::string cursor = "0";
  // SCAN starts and ends with cursor "0". A page may be empty while the cursor is not, so the
  // cursor decides when to stop, not the page size.
  do {
    // Checked between pages, so a cancelled call stops during a long walk over the keyspace.
    if (auto e = ctx.Err()) return Fail(*e);
    auto r = (*c)->Call(ctx, {"SCAN", cursor, "MATCH", "*", "COUNT", "100"});
    if (!r) return Fail(r.error());
    auto page = scanPage(*r);
    if (!page) return Fail(page.error());
    for (const auto& k : page->items) names.push_back(k.text);
    cursor = page->cursor;
  } while (cursor != "0" && names.size() < kTablesCap);
  // COUNT is a hint and a page is appended whole: 95 names plus a page of 100 make 195, cut back
  // to 100 here.
  if (names.size() > kTablesCap) names.resize(kTablesCap);
  return names;
}

// The walk of Tables with a larger page and cap; it takes the client from Objects so that both
// steps use the same one.
Result<std::vector<std::string>> RedisAdapter::scanKeys(const QueryContext& ctx, RedisClient& c) {
  std::vector<std::string> names;
  std::string cursor = "0";
  do {
    if (auto e = ctx.Err()) return Fail(*e);
    auto r = c.Call(ctx, {"SCAN", cursor, "MATCH", "*", "COUNT", "200"});
    if (!r) return Fail(r.error());
    auto page = scanPage(*r);
    if (!page) return Fail(page.error());
    for (const auto& k : page->items) names.push_back(k.text);
    cursor = page->cursor;
  } while (cursor != "0" && names.size() < kObjectsCap);
  if (names.size() > kObjectsCap) names.resize(kObjectsCap);
  return names;
}

Result<std::vector<Object>> RedisAdapter::Objects(const QueryContext& ctx) {
  auto c = requireClient();
  if (!c) return Fail(c.error());
  auto names = scanKeys(ctx, **c);
  if (!names) return Fail(names.error());
  std::vector<RedisArgs> cmds;
  cmds.reserve(names->size());
  for (const auto& n : *names) cmds.push_back({"TYPE", n});
  // The TYPE commands go out in one write instead of a round trip per key. Replies come back in
  // command order, one per command, which is what lets types[i] be matched with names[i] below.
  // With no names, nothing is sent.
  auto types = (*c)->Pipeline(ctx, cmds);
  if (!types) return Fail(types.error());
  std::vector<Object> out;
  out.reserve(names->size());
  for (size_t i = 0; i < names->size(); ++i) {
    Object o;
    o.Name = (*names)[i];
    const auto& t = (*types)[i];
    // Pipeline passes error replies through as elements, so they are tested here. An error, or
    // "none" for a key that vanished since the scan, is listed as the general kind instead of
    // failing the whole list.
    o.Kind = !t.isError() && t.text == "stream" ? "stream" : std::string(kind::kOther);
    // No length is fetched here, as it would cost another command per key; RowCount does that for
    // a single key.
    o.Rows = -1;
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<Column>> RedisAdapter::Columns(const QueryContext& ctx, std::string_view key) {
  auto c = requireClient();
  if (!c) return Fail(c.error());
  std::string k(key);
  auto t = (*c)->Call(ctx, {"TYPE", k});
  if (!t) return Fail(t.error());
  if (keyTypeOf(*t) != "hash")
    return Fail(Errorf("%w: a redis %s has no fields", ErrNotSupported(), keyTypeOf(*t)));
  std::string note;
  // The expiry is an extra: if TTL fails, the note stays empty and the fields are still listed. It
  // belongs to the key as a whole, so the columns all carry the same note.
  if (auto ttl = (*c)->Call(ctx, {"TTL", k}); ttl) {
    if (auto secs = replyInt(*ttl)) note = redisTTLNote(*secs);
  }
  std::vector<Column> cols;
  std::string cursor = "0";
  do {
    if (auto e = ctx.Err()) return Fail(*e);
    auto r = (*c)->Call(ctx, {"HSCAN", k, cursor, "COUNT", "200"});
    if (!r) return Fail(r.error());
    auto page = scanPage(*r);
    if (!page) return Fail(page.error());
    // The page alternates field and value, and a step of 2 picks out the fields. The cap is tested
    // here too, because Redis may return a small hash in one page whatever COUNT says.
    for (size_t i = 0; i < page->items.size() && cols.size() < kColumnsCap; i += 2) {
      Column col;
      col.Name = page->items[i].text;
      col.Type = "string";
      col.Nullable = false;
      col.Comment = note;
      cols.push_back(std::move(col));
    }
    cursor = page->cursor;
  } while (cursor != "0" && cols.size() < kColumnsCap);
  return cols;
}

Result<int64_t> RedisAdapter::RowCount(const QueryContext& ctx, std::string_view key) {
  auto c = requireClient();
  if (!c) return Fail(c.error());
  std::string k(key);
  auto t = (*c)->Call(ctx, {"TYPE", k});
  if (!t) return Fail(t.error());
  std::string type = keyTypeOf(*t);
  std::string cmd;
  // A string counts as one row and needs no second command.
  if (type == "string") return int64_t{1};
  if (type == "hash") cmd = "HLEN";
  if (type == "list") cmd = "LLEN";
  if (type == "set") cmd = "SCARD";
  if (type == "zset") cmd = "ZCARD";
  if (type == "stream") cmd = "XLEN";
  // Must come before the empty-command test, since "none" sets no command either and would be
  // reported as an unsupported type.
  if (type == "none") return Fail(Errorf("key %q does not exist", key));
  if (cmd.empty()) return Fail(Errorf("%w: redis type %q has no length", ErrNotSupported(), type));
  // If the key disappears after TYPE, these length commands answer 0, so the result is a count of
  // 0 and not an error.
  auto n = (*c)->Call(ctx, {cmd, k});
  if (!n) return Fail(n.error());
  return replyInt(*n);
}

Result<QueryResult> RedisAdapter::Preview(const QueryContext& ctx, std::string_view key,
                                          int limit) {
  auto c = requireClient();
  if (!c) return Fail(c.error());
  // Leaves the limit between 1 and 1000, or lower when a positive kRowCap is smaller: 0 becomes
  // 100 and 5000 becomes 1000. The lower bound matters below, where a limit of 0 would give a
  // range end of -1, which Redis reads as the last element.
  if (limit < 1) limit = kPreviewDefault;
  if (limit > kPreviewMax) limit = kPreviewMax;
  if (kRowCap > 0 && kRowCap < limit) limit = kRowCap;
  auto start = std::chrono::steady_clock::now();
  std::string k(key);
  auto t = (*c)->Call(ctx, {"TYPE", k});
  if (!t) return Fail(t.error());
  std::string type = keyTypeOf(*t);
  auto plan = redisPreviewPlanFor(type);
  if (!plan) return Fail(plan.error());
  const std::string lim = std::to_string(limit);
  // LRANGE and ZRANGE include their end position, so a limit of 100 asks for 0 to 99.
  const std::string last = std::to_string(limit - 1);
  std::vector<Row> rows;
  // Walks a hash or a set and appends to rows. With pairs set, two neighbouring items make one
  // row; otherwise an item is a row by itself.
  auto scanRows = [&](const char* cmd, bool pairs) -> Result<void> {
    std::string cursor = "0";
    do {
      if (auto e = ctx.Err()) return Fail(*e);
      auto r = (*c)->Call(ctx, {cmd, k, cursor, "COUNT", "200"});
      if (!r) return Fail(r.error());
      auto page = scanPage(*r);
      if (!page) return Fail(page.error());
      size_t step = pairs ? 2 : 1;
      // Stops in mid-page once the limit is reached, and i + step keeps a pair without its second
      // half from being read past the end.
      for (size_t i = 0; i + step <= page->items.size() && static_cast<int>(rows.size()) < limit;
           i += step) {
        if (pairs)
          rows.push_back(Row{{"field", Value(page->items[i].text)},
                             {"value", redisReplyValue(page->items[i + 1])}});
        else
          rows.push_back(Row{{"member", redisReplyValue(page->items[i])}});
      }
      cursor = page->cursor;
    } while (cursor != "0" && static_cast<int>(rows.size()) < limit);
    return Ok();
  };
  const std::string& p = plan->name;
  if (p == "GET") {
    auto r = (*c)->Do(ctx, {"GET", k});
    if (!r) return Fail(r.error());
    if (r->isError()) return Fail(redisReplyError(*r));
    // Nil means the key went away between TYPE and GET; the preview is then empty, not an error.
    if (!r->isNil()) rows.push_back(Row{{"value", redisReplyValue(*r)}});
  } else if (p == "HSCAN" || p == "SSCAN") {
    if (auto ok = scanRows(p.c_str(), p == "HSCAN"); !ok) return Fail(ok.error());
  } else if (p == "LRANGE") {
    auto r = (*c)->Call(ctx, {"LRANGE", k, "0", last});
    if (!r) return Fail(r.error());
    for (size_t i = 0; i < r->items.size(); ++i)
      rows.push_back(
          Row{{"index", Value(static_cast<int64_t>(i))}, {"value", redisReplyValue(r->items[i])}});
  } else if (p == "ZRANGE") {
    auto r = (*c)->Call(ctx, {"ZRANGE", k, "0", last, "WITHSCORES"});
    if (!r) return Fail(r.error());
    // WITHSCORES gives member and score in turn, so i / 2 is the position: a, 1, b, 2.5 become
    // rows 0 and 1.
    for (size_t i = 0; i + 1 < r->items.size(); i += 2) {
      double score = 0;
      const std::string& s = r->items[i + 1].text;
      // Infinite scores are matched by name, as from_chars accepts no leading plus sign. A text it
      // cannot read leaves the score at 0.
      if (s == "inf" || s == "+inf")
        score = HUGE_VAL;
      else if (s == "-inf")
        score = -HUGE_VAL;
      else
        std::from_chars(s.data(), s.data() + s.size(), score);
      rows.push_back(Row{{"index", Value(static_cast<int64_t>(i / 2))},
                         {"member", redisReplyValue(r->items[i])},
                         {"score", Value(score)}});
    }
  } else if (p == "XRANGE") {
    // "-" and "+" are the lowest and highest possible ids, so the oldest entries come first, up to
    // the limit.
    auto r = (*c)->Call(ctx, {"XRANGE", k, "-", "+", "COUNT", lim});
    if (!r) return Fail(r.error());
    for (const auto& entry : r->items) {
      // An entry is its id followed by a flat list of fields and values; one of another shape is
      // skipped. A field repeated within an entry keeps its last value.
      if (entry.items.size() != 2) continue;
      ValueMap fields;
      const auto& fv = entry.items[1].items;
      for (size_t i = 0; i + 1 < fv.size(); i += 2) fields[fv[i].text] = redisReplyValue(fv[i + 1]);
      rows.push_back(Row{{"id", Value(entry.items[0].text)}, {"values", Value(std::move(fields))}});
    }
  }
  QueryResult res;
  // Built before rows is moved into the result, because it needs their count.
  res.Message = Sprintf("%s: %d entries via %s (limit %d)", type, rows.size(), p, limit);
  // As in Columns, a failed TTL just leaves the note out.
  if (auto ttl = (*c)->Call(ctx, {"TTL", k}); ttl) {
    if (auto secs = replyInt(*ttl)) res.Message += ", " + redisTTLNote(*secs);
  }
  res.Columns = DedupeColumns(plan->columns);
  res.Rows = std::move(rows);
  res.Timing = since(start);
  return res;
}

namespace {

CatalogEntry RedisCatalogEntry() {
  CatalogEntry e;
  e.Name = "redis";
  e.Label = "Redis";
  // The two schemes parseRedisURL accepts; "rediss" turns TLS on.
  e.Schemes = {"redis", "rediss"};
  e.Example = "redis://localhost:6379/0";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "6379", false},
              {"user", "User", "text", "", false},
              {"password", "Password", "password", "", false},
              {"database", "Database", "text", "Numeric, e.g. 0.", false}};
  return e;
}

}  // namespace

// A const at namespace scope is private to its source file by default; this declaration gives it
// external linkage, so other files can refer to it.
extern const bool kRedisRegistered;
// The initializer does the registering, with a factory that makes a new adapter per call. The
// catalog entry is added only if Register returns true.
const bool kRedisRegistered = Register("redis", [] { return std::make_unique<RedisAdapter>(); }) &&
                              RegisterCatalog(RedisCatalogEntry());

}  // namespace vl::dbclient::adapter
