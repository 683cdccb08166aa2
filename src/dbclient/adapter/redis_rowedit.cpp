// Grid edits of Redis keys: each edit becomes the commands of its key's type, paired commands go
// in one MULTI/EXEC block, and a batch is put in an order in which every list position still
// names the element the grid showed.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/redis.h"
#include "dbclient/adapter/row_edit.h"

namespace vl::dbclient::adapter {

namespace {

// Written over a list element so that LREM can take exactly that one out.
constexpr std::string_view kListDeleteMarker = "__velmora_deleted_element__b7f1c2e4__";

// Names the kind of a value for error texts, as in "object cannot be written as one". A typed
// value gives its own type name, and a kind with no case of its own reads "value".
std::string typeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "object";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kDuration:
      return "duration";
    case Value::Kind::kRawJSON:
      return "JSON";
    case Value::Kind::kJSONNumber:
      return "number";
    case Value::Kind::kTyped:
      return v.as_typed().type;
    default:
      return "value";
  }
}

std::string plainDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return FormatFloatShortest(d);
  return std::string(buf, p);
}

// The default text form of a cell value, for messages.
std::string valueText(const Value& v) {
  // A list or map has no redis text, so the message names its type instead. This cannot loop,
  // because redisString builds its own error from typeName and never from here.
  auto s = redisString(v);
  if (s) return *s;
  return typeName(v);
}

// Reads the count a command such as HDEL, SADD or UNLINK answers with. A reply of another kind
// counts as 0.
int64_t countOf(const RedisReply& r) { return r.kind == RedisReply::Kind::kInt ? r.integer : 0; }

// Sends MULTI, the commands and EXEC in one exchange. A refused command's error, the first
// error inside the block, or an EXEC cut short by a WATCH (the key changed) fails it.
Result<std::vector<RedisReply>> multiExec(const Context& ctx, RedisConn& conn,
                                          const std::vector<RedisArgs>& cmds,
                                          std::string_view key) {
  // MULTI goes first and EXEC last, so the reply list is MULTI's OK, one reply for each queued
  // command, then EXEC's reply. The two checks below rely on these positions.
  std::vector<RedisArgs> all;
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  // Set before the send, so that an exchange that fails halfway leaves the flag up and the
  // connection, perhaps still inside the block, is not pooled.
  conn.dirty = true;
  auto r = conn.Exchange(ctx, all);
  if (!r) return Fail(r.error());
  // EXEC ends the block and every WATCH, whatever it answered.
  conn.dirty = false;
  // Covers every reply but EXEC's. When the server refuses a command while queueing it, EXEC then
  // answers only with a general abort error, so these are checked first to report the real cause.
  for (size_t i = 0; i + 1 < r->size(); ++i)
    if ((*r)[i].isError()) return Fail(redisReplyError((*r)[i]));
  const RedisReply& exec = r->back();
  // EXEC answers nil when a key under WATCH changed before it ran. None of the block's commands
  // were run then, and the caller gets the "row no longer matches" error with the key in front.
  if (exec.isNil()) return Fail(Errorf("%s: %w", key, errRowNoLongerMatches()));
  if (exec.isError()) return Fail(redisReplyError(exec));
  // Redis runs the rest of a block even when one of its commands fails, and undoes nothing. EXEC
  // itself then looks like a success and the failure shows only among its items, as with an LSET
  // past the end of a list.
  for (const auto& item : exec.items)
    if (item.isError()) return Fail(redisReplyError(item));
  return exec.items;
}

// Ends a WATCH that will not be followed by EXEC. The flag is cleared only once the server has
// confirmed it, so after a failure here the connection is closed and not pooled.
Result<void> unwatch(const Context& ctx, RedisConn& conn) {
  auto r = conn.Call(ctx, {"UNWATCH"});
  if (!r) return Fail(r.error());
  conn.dirty = false;
  return Ok();
}

// Must come before the reads that the later block depends on: a change to the key is only noticed
// from this point on. The flag goes up before the command is sent, since after a failed call it is
// unknown whether the server took it.
Result<void> watch(const Context& ctx, RedisConn& conn, const std::string& key) {
  conn.dirty = true;
  auto r = conn.Call(ctx, {"WATCH", key});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// ---- cell readers ----

Result<std::string> redisString(const Value& v) {
  // Null becomes an empty string, so writing a null cell stores "" and does not remove anything.
  // Bytes pass through as they are, and booleans become "true" or "false". Lists, maps, times and
  // the other kinds without a case are refused, not turned into some made-up text.
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string();
    case Value::Kind::kText:
      return v.as_text();
    case Value::Kind::kBytes:
      return v.as_bytes().data;
    case Value::Kind::kBool:
      return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    case Value::Kind::kDouble: {
      double d = v.as_double();
      // A whole number is written with no decimals, so 3.0 becomes "3". The 1e300 limit keeps the
      // digits well inside the buffer; a larger one goes to plainDouble.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e300) {
        char buf[400];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
        if (ec == std::errc()) return std::string(buf, p);
      }
      return plainDouble(d);
    }
    default:
      return Fail(Errorf("a redis value is text; %s cannot be written as one", typeName(v)));
  }
}

// Reads a column that finds the element, from the edit's key part. A missing column is an error
// here, since without it the command would have no target; redisEditValue is its counterpart for
// what gets written.
Result<std::string> redisEditKey(const ValueMap& m, std::string_view column) {
  auto it = m.find(column);
  if (it == m.end()) return Fail(Errorf("this edit needs the %q of the element to change", column));
  auto s = redisString(it->second);
  if (!s) return Fail(Errorf("%q: %v", column, s.error()));
  return s;
}

// Reads a column to be written. A column that is present but null is not missing: it gives the
// empty string. Conversion errors are prefixed with the column's name.
Result<std::string> redisEditValue(const ValueMap& m, std::string_view column) {
  auto it = m.find(column);
  if (it == m.end()) return Fail(Errorf("this edit has no %q to write", column));
  auto s = redisString(it->second);
  if (!s) return Fail(Errorf("%q: %v", column, s.error()));
  return s;
}

// Gives nothing both when the column is absent and when its value has no text form, so callers
// cannot tell the two apart. Use redisEditValue where a bad value has to be reported.
std::optional<std::string> redisOptionalString(const ValueMap& m, std::string_view column) {
  auto it = m.find(column);
  if (it == m.end()) return std::nullopt;
  auto s = redisString(it->second);
  if (!s) return std::nullopt;
  return *s;
}

// Numbers are taken as they are and converted to double, the type redis keeps scores in. Text is
// parsed, since a grid cell may arrive as typed.
Result<double> redisEditScore(const ValueMap& values) {
  auto it = values.find("score");
  if (it == values.end()) return Fail(Errorf("a sorted set entry needs a %q", "score"));
  const Value& v = it->second;
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.as_int());
    case Value::Kind::kUint:
      return static_cast<double>(v.as_uint());
    case Value::Kind::kDouble:
      return v.as_double();
    case Value::Kind::kText: {
      std::string_view t = TrimSpace(v.as_text());
      // from_chars accepts no leading plus sign, so it is taken off first: " +1.5 " is trimmed,
      // becomes "1.5" and parses.
      if (t.starts_with("+")) t.remove_prefix(1);
      double d = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      // The parse must use up all of the text. "1.5x" stops at the x and is refused, although its
      // start is a number.
      if (t.empty() || ec != std::errc() || p != t.data() + t.size())
        return Fail(Errorf("%q is not a score", v.as_text()));
      return d;
    }
    default:
      return Fail(Errorf("%q is not a score", valueText(v)));
  }
}

// Turns the key's "index" into a position counted from 0. Each numeric kind is checked for fit
// before the cast to int64_t, because an out-of-range cast would give some other position and the
// edit would hit the wrong element.
Result<int64_t> redisEditIndex(const ValueMap& key) {
  auto it = key.find("index");
  if (it == key.end())
    return Fail(Errorf("this edit needs the list position (%q) of the element to change", "index"));
  const Value& v = it->second;
  int64_t n = 0;
  switch (v.kind()) {
    case Value::Kind::kInt:
      n = v.as_int();
      break;
    case Value::Kind::kUint:
      if (v.as_uint() > static_cast<uint64_t>(INT64_MAX))
        return Fail(Errorf("%v is not a list position", v.as_uint()));
      n = static_cast<int64_t>(v.as_uint());
      break;
    case Value::Kind::kDouble: {
      double d = v.as_double();
      // Accepts 2.0 as position 2 and refuses 2.5. The bound 9.2e18 lies just under the int64_t
      // maximum of about 9.22e18, so the cast below cannot overflow.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.2e18)
        return Fail(Errorf("%v is not a list position", d));
      n = static_cast<int64_t>(d);
      break;
    }
    case Value::Kind::kText: {
      std::string_view t = TrimSpace(v.as_text());
      if (t.starts_with("+")) t.remove_prefix(1);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size())
        return Fail(Errorf("%q is not a list position", v.as_text()));
      break;
    }
    default:
      return Fail(Errorf("%v is not a list position", valueText(v)));
  }
  // Redis itself takes negative positions and counts them from the end, so -1 would silently
  // change the last element. They are refused for that reason.
  if (n < 0)
    return Fail(
        Errorf("list position %d is negative; the grid addresses elements from the start", n));
  return n;
}

// Tells a server that lacks a command from one that failed to run it. The text is lowercased
// first, so the match does not depend on the server's capitals.
bool redisUnknownCommand(const Error& e) {
  return ToLower(e.message()).find("unknown command") != std::string::npos;
}

// ---- order ----

std::vector<RowEdit> listApplyOrder(const std::vector<RowEdit>& edits) {
  // Updates go first, while every position is still the one the grid showed. Inserts follow and
  // only append, so they move nothing.
  std::vector<RowEdit> out;
  for (const auto& e : edits)
    if (e.Op != "insert" && e.Op != "delete") out.push_back(e);
  for (const auto& e : edits)
    if (e.Op == "insert") out.push_back(e);
  // Holds pointers into the caller's edits, which stay untouched until the function returns.
  std::vector<std::pair<int64_t, const RowEdit*>> dels;
  for (const auto& e : edits) {
    if (e.Op != "delete") continue;
    auto pos = redisEditIndex(e.Key);
    // An edit with a bad index is kept and sorted as position 0, so it stays in the batch and its
    // error comes up when it is applied.
    dels.emplace_back(pos ? *pos : 0, &e);
  }
  // Deletes run from the highest position down, because taking out an element shifts only those
  // after it. With e0 to e4 and deletes at 1 and 3, removing 3 first leaves e1 at 1; the other way
  // round, position 3 would by then hold e4.
  std::stable_sort(dels.begin(), dels.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [pos, e] : dels) out.push_back(*e);
  return out;
}

std::vector<RowEdit> RedisAdapter::inApplyOrder(const QueryContext& ctx,
                                                const std::vector<RowEdit>& edits) {
  // Groups the edits by key, with the keys in order of first appearance. Edits of one key keep
  // their relative order unless the key is a list, while edits of different keys may change
  // places, which is harmless as they touch separate data.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<RowEdit>, std::less<>> groups;
  for (const auto& e : edits) {
    auto [it, fresh] = groups.try_emplace(e.Table);
    if (fresh) keys.push_back(e.Table);
    it->second.push_back(e);
  }
  std::vector<RowEdit> out;
  for (const auto& k : keys) {
    auto& g = groups[k];
    bool hasDelete =
        std::any_of(g.begin(), g.end(), [](const RowEdit& e) { return e.Op == "delete"; });
    // Only a delete shifts positions, and a lone edit has nothing to be ordered against, so other
    // groups are spared the extra TYPE call. If TYPE fails, the given order stands and the failure
    // is left to show when the edits are applied.
    if (g.size() >= 2 && hasDelete && client_ && !closed_) {
      auto t = client_->Call(ctx, {"TYPE", k});
      if (t && t->text == "list") g = listApplyOrder(g);
    }
    out.insert(out.end(), g.begin(), g.end());
  }
  return out;
}

// ---- applying ----

Result<int> RedisAdapter::ApplyRowEdits(const QueryContext& ctx,
                                        const std::vector<RowEdit>& edits) {
  // On failure the caller gets only the error, not how many edits went through before it.
  // applyRowEdits gives both.
  std::optional<Error> failure;
  int n = applyRowEdits(ctx, edits, &failure);
  if (failure) return Fail(*failure);
  return n;
}

int RedisAdapter::applyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits,
                                std::optional<Error>* failure) {
  // The count returned is what was applied before any failure, and those edits stay applied: the
  // batch as a whole is not a transaction. The failure pointer must not be null, and it is written
  // only when something fails.
  auto c = requireClient();
  if (!c) {
    *failure = c.error();
    return 0;
  }
  // Every edit is validated before the first command is sent, so a malformed edit late in the
  // batch cannot leave the earlier ones applied.
  for (const auto& e : edits) {
    if (auto ok = validateRowEdit(e.Op, e.Table, e.Key, e.Values); !ok) {
      *failure = ok.error();
      return 0;
    }
  }
  int sum = 0;
  for (const auto& e : inApplyOrder(ctx, edits)) {
    auto n = applyRedisEdit(ctx, **c, e);
    if (!n) {
      *failure = n.error();
      return sum;
    }
    sum += *n;
  }
  return sum;
}

Result<int> RedisAdapter::applyRedisEdit(const QueryContext& ctx, RedisClient& c,
                                         const RowEdit& e) {
  // The type is asked anew for each edit, because an earlier one may have removed the key: redis
  // deletes a list, hash or set when its last element goes. Even an insert then fails with "no
  // longer exists" and does not create the key again.
  auto t = c.Call(ctx, {"TYPE", e.Table});
  if (!t) return Fail(t.error());
  const std::string& type = t->text;
  if (type == "none") return Fail(Errorf("key %q no longer exists", e.Table));
  if (e.Op != "insert" && e.Op != "update" && e.Op != "delete")
    return Fail(Errorf("unknown edit operation %q", e.Op));
  if (type == "string") return editRedisString(ctx, c, e);
  if (type == "hash") return editRedisHash(ctx, c, e);
  if (type == "list") return editRedisList(ctx, c, e);
  if (type == "set") return editRedisSet(ctx, c, e);
  if (type == "zset") return editRedisZSet(ctx, c, e);
  if (type == "stream") return editRedisStream(ctx, c, e);
  return Fail(Errorf("%w: a redis %s cannot be edited from the grid", ErrNotSupported(), type));
}

Result<int> RedisAdapter::editRedisString(const QueryContext& ctx, RedisClient& c,
                                          const RowEdit& e) {
  if (e.Op == "insert")
    return Fail(Errorf("%w: a redis string has a single value; insert is not meaningful",
                       ErrNotSupported()));
  // A string key is a single row, so deleting the row deletes the key. The result is 0 if the key
  // vanished after the TYPE call.
  if (e.Op == "delete") {
    auto n = redisDel(ctx, c, e.Table);
    if (!n) return Fail(n.error());
    return static_cast<int>(*n);
  }
  auto value = redisEditValue(e.Values, "value");
  if (!value) return Fail(value.error());
  // A plain SET would clear the key's expiry; KEEPTTL leaves it running.
  auto r = c.Call(ctx, {"SET", e.Table, *value, "KEEPTTL"});
  if (!r) return Fail(r.error());
  return 1;
}

Result<int> RedisAdapter::editRedisHash(const QueryContext& ctx, RedisClient& c, const RowEdit& e) {
  const std::string& key = e.Table;
  if (e.Op == "insert") {
    auto field = redisEditValue(e.Values, "field");
    if (!field) return Fail(field.error());
    auto value = redisEditValue(e.Values, "value");
    if (!value) return Fail(value.error());
    // HSET answers with the number of new fields, which is 0 when it overwrites one, so the edit
    // reports 1 by itself and does not use the reply.
    auto r = c.Call(ctx, {"HSET", key, *field, *value});
    if (!r) return Fail(r.error());
    return 1;
  }
  auto field = redisEditKey(e.Key, "field");
  if (!field) return Fail(field.error());
  if (e.Op == "delete") {
    auto r = c.Call(ctx, {"HDEL", key, *field});
    if (!r) return Fail(r.error());
    return static_cast<int>(countOf(*r));
  }
  // Left empty when the edit does not touch the value. The current value is then read from the
  // server, so that a change of the field's name alone carries the value along.
  std::optional<std::string> value;
  if (e.Values.contains("value")) {
    auto v = redisEditValue(e.Values, "value");
    if (!v) return Fail(v.error());
    value = *v;
  }
  auto newField = redisOptionalString(e.Values, "field");
  // Generic over its argument so that it can read through the pooled client or through one held
  // connection. The rename path needs the latter, since WATCH belongs to a connection.
  auto current = [&](auto& conn) -> Result<std::string> {
    auto r = conn.Call(ctx, {"HGET", key, *field});
    if (!r) return Fail(r.error());
    if (r->isNil()) return Fail(Errorf("field %q is no longer in %s", *field, key));
    return r->text;
  };
  // Not a rename: a single HSET is enough. If no value was given either, the current one is
  // written back, which also reports a field that has vanished.
  if (!newField || *newField == *field) {
    if (!value) {
      auto v = current(c);
      if (!v) return Fail(v.error());
      value = *v;
    }
    auto r = c.Call(ctx, {"HSET", key, *field, *value});
    if (!r) return Fail(r.error());
    return 1;
  }
  // A rename onto a field that exists would overwrite it: the new name is checked under WATCH,
  // so a field that appears between the check and the block makes the block fail instead.
  auto done = c.WithConn(ctx, [&](RedisConn& conn) -> Result<void> {
    if (auto w = watch(ctx, conn, key); !w) return w;
    // Read after WATCH, so a value changed by another client before EXEC makes the block fail
    // instead of being replaced by the old copy.
    if (!value) {
      auto v = current(conn);
      if (!v) return Fail(v.error());
      value = *v;
    }
    auto exists = conn.Call(ctx, {"HEXISTS", key, *newField});
    if (!exists) return Fail(exists.error());
    // Nothing has been queued yet, so dropping the WATCH is all the clean-up needed and the
    // connection can return to the pool.
    if (countOf(*exists) == 1) {
      if (auto u = unwatch(ctx, conn); !u) return u;
      return Fail(Errorf("field %q already exists in %s", *newField, key));
    }
    // Both commands sit in one block, so no other client sees the hash with both names or with
    // neither.
    auto r = multiExec(ctx, conn, {{"HSET", key, *newField, *value}, {"HDEL", key, *field}}, key);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return 1;
}

Result<int> RedisAdapter::editRedisList(const QueryContext& ctx, RedisClient& c, const RowEdit& e) {
  const std::string& key = e.Table;
  if (e.Op == "insert") {
    // New elements go to the end of the list; a position given with the insert is not used.
    auto value = redisEditValue(e.Values, "value");
    if (!value) return Fail(value.error());
    auto r = c.Call(ctx, {"RPUSH", key, *value});
    if (!r) return Fail(r.error());
    return 1;
  }
  auto pos = redisEditIndex(e.Key);
  if (!pos) return Fail(pos.error());
  const std::string at = std::to_string(*pos);
  std::string value;
  if (e.Op == "update") {
    auto v = redisEditValue(e.Values, "value");
    if (!v) return Fail(v.error());
    value = *v;
  }
  // Redis has no command to delete by position. For a, b, a with a delete at 2, LSET turns the
  // list into a, b, marker and LREM takes out the marker; an LREM of "a" counted from the head
  // would have removed position 0.
  std::vector<RedisArgs> cmds;
  if (e.Op == "update")
    cmds = {{"LSET", key, at, value}};
  else
    cmds = {{"LSET", key, at, std::string(kListDeleteMarker)},
            {"LREM", key, "1", std::string(kListDeleteMarker)}};
  // Without the element's value the position alone addresses it, as the grid read it.
  if (!e.Key.contains("value")) {
    // One command means an update, and a lone LSET is atomic without a block. A delete has two,
    // and other clients must not see the marker between them.
    if (cmds.size() == 1) {
      auto r = c.Call(ctx, cmds.front());
      if (!r) return Fail(r.error());
      return 1;
    }
    auto done = c.WithConn(ctx, [&](RedisConn& conn) -> Result<void> {
      auto r = multiExec(ctx, conn, cmds, key);
      if (!r) return Fail(r.error());
      return Ok();
    });
    if (!done) return Fail(done.error());
    return 1;
  }
  // With it, the element must still be there: another client may have moved the list.
  auto expected = redisEditKey(e.Key, "value");
  if (!expected) return Fail(expected.error());
  auto done = c.WithConn(ctx, [&](RedisConn& conn) -> Result<void> {
    // WATCH comes before LINDEX, so a change after the check makes EXEC answer nil. In the other
    // order, a change between the two would go unnoticed.
    if (auto w = watch(ctx, conn, key); !w) return w;
    auto got = conn.Call(ctx, {"LINDEX", key, at});
    if (!got) return Fail(got.error());
    // LINDEX answers nil for a position past the end, so a list that has become shorter is
    // reported in the same way as an element that differs.
    if (got->isNil() || got->text != *expected) {
      if (auto u = unwatch(ctx, conn); !u) return u;
      return Fail(Errorf("element %d of %s: %w", *pos, key, errRowNoLongerMatches()));
    }
    auto r = multiExec(ctx, conn, cmds, key);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return 1;
}

Result<int> RedisAdapter::editRedisSet(const QueryContext& ctx, RedisClient& c, const RowEdit& e) {
  const std::string& key = e.Table;
  if (e.Op == "insert") {
    auto m = redisEditValue(e.Values, "member");
    if (!m) return Fail(m.error());
    auto r = c.Call(ctx, {"SADD", key, *m});
    if (!r) return Fail(r.error());
    // SADD's own count is used: it is 0 when the member was already in the set, as nothing
    // changed.
    return static_cast<int>(countOf(*r));
  }
  auto old = redisEditKey(e.Key, "member");
  if (!old) return Fail(old.error());
  if (e.Op == "delete") {
    auto r = c.Call(ctx, {"SREM", key, *old});
    if (!r) return Fail(r.error());
    return static_cast<int>(countOf(*r));
  }
  auto m = redisEditValue(e.Values, "member");
  if (!m) return Fail(m.error());
  // Writing a member over itself changes nothing, so 0 is reported and no command is sent.
  if (*m == *old) return 0;
  auto done = c.WithConn(ctx, [&](RedisConn& conn) -> Result<void> {
    auto r = multiExec(ctx, conn, {{"SREM", key, *old}, {"SADD", key, *m}}, key);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return 1;
}

Result<int> RedisAdapter::editRedisZSet(const QueryContext& ctx, RedisClient& c, const RowEdit& e) {
  const std::string& key = e.Table;
  if (e.Op == "delete") {
    auto m = redisEditKey(e.Key, "member");
    if (!m) return Fail(m.error());
    auto r = c.Call(ctx, {"ZREM", key, *m});
    if (!r) return Fail(r.error());
    return static_cast<int>(countOf(*r));
  }
  std::string member;
  // An update of the score alone carries no new member, so the name then comes from the edit's
  // key.
  if (auto v = redisOptionalString(e.Values, "member")) {
    member = *v;
  } else {
    auto k = redisEditKey(e.Key, "member");
    if (!k) return Fail(k.error());
    member = *k;
  }
  auto old = redisOptionalString(e.Key, "member");
  std::string score;
  // An insert must bring a score. An update may leave it out, and then the score now on the server
  // is kept.
  if (e.Values.contains("score") || e.Op == "insert") {
    auto s = redisEditScore(e.Values);
    if (!s) return Fail(s.error());
    score = plainDouble(*s);
  } else {
    // The score is looked up under the old name, because a member being renamed is not yet known
    // under the new one. The server's text is passed on as it came, with no trip through a double.
    const std::string& was = old ? *old : member;
    auto r = c.Call(ctx, {"ZSCORE", key, was});
    if (!r) return Fail(r.error());
    if (r->isNil()) return Fail(Errorf("member %q is no longer in %s", was, key));
    score = r->text;
  }
  // A member's name cannot be changed in place, so a rename adds the new name and removes the old
  // one in a single block.
  if (e.Op == "update" && old && *old != member) {
    auto done = c.WithConn(ctx, [&](RedisConn& conn) -> Result<void> {
      auto r = multiExec(ctx, conn, {{"ZADD", key, score, member}, {"ZREM", key, *old}}, key);
      if (!r) return Fail(r.error());
      return Ok();
    });
    if (!done) return Fail(done.error());
    return 1;
  }
  // Serves inserts and updates that keep the name: ZADD on an existing member replaces its score.
  // Its reply counts only added members and would be 0 for an update, so 1 is reported instead.
  auto r = c.Call(ctx, {"ZADD", key, score, member});
  if (!r) return Fail(r.error());
  return 1;
}

Result<int> RedisAdapter::editRedisStream(const QueryContext& ctx, RedisClient& c,
                                          const RowEdit& e) {
  if (e.Op != "delete")
    return Fail(
        Errorf("%w: redis stream entries are immutable; they can be deleted but not changed",
               ErrNotSupported()));
  auto id = redisEditKey(e.Key, "id");
  if (!id) return Fail(id.error());
  // XDEL answers with the number of entries it removed, so an entry already gone gives 0 and no
  // error.
  auto r = c.Call(ctx, {"XDEL", e.Table, *id});
  if (!r) return Fail(r.error());
  return static_cast<int>(countOf(*r));
}

Result<int64_t> RedisAdapter::redisDel(const QueryContext& ctx, RedisClient& c,
                                       std::string_view key) {
  std::string k(key);
  // UNLINK frees the value's memory in the background, which keeps the server responsive when the
  // key is large. Servers that do not know it get DEL. No other failure is retried, and as an
  // unknown command has done nothing, the key cannot be deleted twice.
  auto r = c.Call(ctx, {"UNLINK", k});
  if (!r && redisUnknownCommand(r.error())) r = c.Call(ctx, {"DEL", k});
  if (!r) return Fail(r.error());
  return countOf(*r);
}

Result<void> RedisAdapter::DropObject(const QueryContext& ctx, std::string_view key,
                                      bool ifExists) {
  auto c = requireClient();
  if (!c) return Fail(c.error());
  auto n = redisDel(ctx, **c, key);
  if (!n) return Fail(n.error());
  // UNLINK and DEL answer 0 for a missing key. That zero is the existence check, so no separate
  // EXISTS is needed, with its gap between check and delete.
  if (*n == 0 && !ifExists) return Fail(Errorf("key %q does not exist", key));
  return Ok();
}

}  // namespace vl::dbclient::adapter
