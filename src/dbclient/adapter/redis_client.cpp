#include "dbclient/adapter/redis_client.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/wire_stream.h"

namespace vl::dbclient::adapter {

namespace {

constexpr std::string_view kClientClosed = "client is closed";

// ---- the reader's object functions ----
//
// Replies are built straight into our own nodes. The root is allocated; every other node lives
// inside its parent's items. An array grows as its elements arrive, never from the count its
// header claims (ten bytes can claim two billion). Growing is safe for the pointers the reader
// holds: it keeps only the arrays still open, each the last element of its parent, and a
// parent's items grow only once the element before is complete. Elements of the top-level array
// past the keep limit get the shared "dropped" node, which is never written, so a huge reply
// costs no memory beyond the limit; and what one reply keeps is bounded by kRedisMaxReply, so
// deep replies of many small elements are refused too.

struct ReaderState {
  std::optional<size_t> keep;
  size_t kept = 0;    // bytes the reply being read holds in our nodes
  bool over = false;  // the reply passed kRedisMaxReply: the reader stops with an error
};

RedisReply& droppedNode() {
  static RedisReply* d = new RedisReply();
  return *d;
}

// Where a new node goes: a fresh root, a new element of its parent, or the dropped node.
// nullptr stops the reader (a reply larger than the bound).
RedisReply* slotFor(const redisReadTask* task, size_t text_size = 0) {
  auto* st = static_cast<ReaderState*>(task->privdata);
  auto charge = [&]() {
    if (st == nullptr) return true;
    st->kept += sizeof(RedisReply) + text_size;
    if (st->kept <= kRedisMaxReply) return true;
    st->over = true;
    return false;
  };
  if (task->parent == nullptr) {
    if (st != nullptr) st->kept = 0;
    if (!charge()) return nullptr;
    return new RedisReply();
  }
  auto* parent = static_cast<RedisReply*>(task->parent->obj);
  if (parent == &droppedNode()) return parent;
  size_t idx = static_cast<size_t>(task->idx);
  bool top = task->parent->parent == nullptr;
  if (top && st != nullptr && st->keep && idx >= *st->keep) {
    ++parent->dropped;
    return &droppedNode();
  }
  if (idx < parent->items.size()) return &parent->items[idx];
  if (!charge()) return nullptr;
  parent->items.resize(idx + 1);
  return &parent->items[idx];
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  RedisReply* r = slotFor(task, len);
  if (r == nullptr || r == &droppedNode()) return r;
  switch (task->type) {
    case REDIS_REPLY_STATUS:
      r->kind = RedisReply::Kind::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      r->kind = RedisReply::Kind::kError;
      break;
    default:
      r->kind = RedisReply::Kind::kText;
  }
  r->text.assign(str, len);
  return r;
}

void* createArray(const redisReadTask* task, int elements) {
  RedisReply* r = slotFor(task);
  if (r == nullptr || r == &droppedNode()) return r;
  r->kind = RedisReply::Kind::kArray;
  // A little room ahead, never more than the claim; the rest comes as elements arrive.
  r->items.reserve(std::min<size_t>(elements < 0 ? 0 : static_cast<size_t>(elements), 16));
  return r;
}

void* createInteger(const redisReadTask* task, long long value) {
  RedisReply* r = slotFor(task);
  if (r == nullptr || r == &droppedNode()) return r;
  r->kind = RedisReply::Kind::kInt;
  r->integer = value;
  return r;
}

void* createNil(const redisReadTask* task) {
  RedisReply* r = slotFor(task);
  if (r == nullptr || r == &droppedNode()) return r;
  r->kind = RedisReply::Kind::kNil;
  return r;
}

// The reader frees only roots.
void freeObject(void* obj) {
  auto* r = static_cast<RedisReply*>(obj);
  if (r != &droppedNode()) delete r;
}

redisReplyObjectFunctions kFunctions = {createString, createArray, createInteger, createNil,
                                        freeObject};

// A reader with our object functions; its keep limit is set before each reply.
class Reader {
 public:
  Reader() : r_(redisReaderCreateWithFunctions(&kFunctions)) { r_->privdata = &state_; }
  ~Reader() { redisReaderFree(r_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void setKeep(std::optional<size_t> keep) { state_.keep = keep; }
  Result<void> feed(std::string_view bytes) {
    if (redisReaderFeed(r_, bytes.data(), bytes.size()) != REDIS_OK) return Fail(error());
    fed_ += bytes.size();
    return Ok();
  }
  // A whole reply when one is there, nullptr when more bytes are needed.
  Result<std::unique_ptr<RedisReply>> next() {
    void* out = nullptr;
    if (redisReaderGetReply(r_, &out) != REDIS_OK) {
      if (state_.over) return Fail(std::string(kRedisReplyTooLarge));
      return Fail(error());
    }
    if (out == nullptr) return std::unique_ptr<RedisReply>();
    // What is left in the buffer belongs to the replies that follow.
    fed_ = r_->len - r_->pos;
    return std::unique_ptr<RedisReply>(static_cast<RedisReply*>(out));
  }
  // Bytes taken in for the reply being read (an upper bound).
  size_t pending() const { return fed_; }

 private:
  Error error() const {
    std::string text = r_->errstr;
    if (text.empty()) text = "unreadable reply";
    return Error("redis: " + text);
  }
  redisReader* r_;
  ReaderState state_;
  size_t fed_ = 0;
};

}  // namespace

// ---- URL ----

Result<RedisOptions> parseRedisURL(std::string_view url) {
  RedisOptions o;
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    rest = url.substr(9);
    o.tls = true;
  } else {
    size_t colon = url.find("://");
    std::string scheme(colon == std::string_view::npos ? "" : url.substr(0, colon));
    return Fail(Errorf("redis: invalid URL scheme: %q", scheme));
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    o.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) o.password = PercentDecode(info.substr(colon + 1));
  }
  std::string_view host = rest, port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("redis: invalid host: missing ']'");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (after.starts_with(":")) port = after.substr(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      return Fail(Errorf("redis: invalid port %q", port));
    o.port = static_cast<uint16_t>(v);
  }
  while (path.ends_with("/")) path.remove_suffix(1);
  if (!path.empty()) {
    int db = -1;
    auto [p, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
    if (ec != std::errc() || p != path.data() + path.size() || db < 0)
      return Fail(Errorf("redis: invalid database number: %q", path));
    o.db = db;
  }
  for (std::string_view item : Split(query, "&")) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(item.substr(eq + 1));
    if (key == "dial_timeout") {
      auto d = ParseDuration(value);
      if (!d || d->count() <= 0)
        return Fail(Errorf("redis: invalid dial_timeout number: %q", value));
      o.dialTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (key == "pool_size") {
      int n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n < 1)
        return Fail(Errorf("redis: invalid pool_size number: %q", value));
      o.poolSize = static_cast<size_t>(n);
    } else {
      return Fail(Errorf("redis: unexpected option: %s", key));
    }
  }
  return o;
}

// ---- formatting and decoding ----

std::string redisFormat(const RedisArgs& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  std::string out;
  if (n > 0 && cmd != nullptr) out.assign(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

Result<std::vector<RedisReply>> redisDecodeAll(std::string_view bytes, std::optional<size_t> keep) {
  Reader r;
  r.setKeep(keep);
  if (auto ok = r.feed(bytes); !ok) return Fail(ok.error());
  std::vector<RedisReply> out;
  for (;;) {
    auto rep = r.next();
    if (!rep) return Fail(rep.error());
    if (!*rep) break;
    out.push_back(std::move(**rep));
  }
  return out;
}

Error redisReplyError(const RedisReply& r) { return Error(r.text); }

// ---- connections ----

// One reader per connection, kept with it: hiredis's reader holds the bytes of later replies.
struct RedisConnState {
  Reader reader;
};

RedisConn::RedisConn(std::unique_ptr<WireStream> s) : stream_(std::move(s)) {}
RedisConn::~RedisConn() { drop(); }

// Asked before a pooled connection is used again: one the server closed while it lay idle (a
// timeout, CLIENT KILL) is dropped and another dialled, before anything is sent on it.
bool RedisConn::Healthy() const { return stream_ && stream_->Alive(); }

void RedisConn::drop() {
  if (stream_) stream_->Close();
}

Result<std::vector<RedisReply>> RedisConn::Exchange(const Context& ctx,
                                                    const std::vector<RedisArgs>& cmds,
                                                    std::optional<size_t> keep) {
  if (!Healthy()) return Fail("connection is closed");
  std::string out;
  for (const auto& c : cmds) out += redisFormat(c);
  if (auto w = stream_->Write(ctx, out); !w) return Fail(w.error());
  std::vector<RedisReply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto r = readReply(ctx, keep);
    if (!r) return Fail(r.error());
    replies.push_back(std::move(*r));
  }
  return replies;
}

Result<RedisReply> RedisConn::Call(const Context& ctx, const RedisArgs& args) {
  auto r = Exchange(ctx, {args});
  if (!r) return Fail(r.error());
  if (r->front().isError()) return Fail(redisReplyError(r->front()));
  return std::move(r->front());
}

Result<RedisReply> RedisConn::readReply(const Context& ctx, std::optional<size_t> keep) {
  if (!reader_) reader_ = std::make_unique<RedisConnState>();
  Reader& rd = reader_->reader;
  rd.setKeep(keep);
  char buf[16384];
  for (;;) {
    auto rep = rd.next();
    if (!rep) {
      drop();
      return Fail(rep.error());
    }
    if (*rep) return std::move(**rep);
    auto n = stream_->ReadSome(ctx, buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (auto ok = rd.feed(std::string_view(buf, *n)); !ok) {
      drop();
      return Fail(ok.error());
    }
    if (rd.pending() > kRedisMaxReply) {
      drop();
      return Fail(std::string(kRedisReplyTooLarge));
    }
  }
}

// ---- the client ----

RedisClient::RedisClient(RedisOptions opt) : opt_(std::move(opt)) {}
RedisClient::~RedisClient() { Close(); }

void RedisClient::Close() {
  std::vector<std::unique_ptr<RedisConn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

Result<std::unique_ptr<RedisConn>> RedisClient::take(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(std::string(kClientClosed));
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->Healthy()) return c;
    }
  }
  WireStreamOptions so;
  so.tls = opt_.tls;
  so.connect_timeout = opt_.dialTimeout;
  auto s = WireStream::Dial(ctx, opt_.host, opt_.port, so);
  if (!s) return Fail(s.error());
  auto c = std::make_unique<RedisConn>(std::move(*s));
  std::vector<RedisArgs> hello;
  if (!opt_.password.empty() || !opt_.user.empty()) {
    if (opt_.user.empty())
      hello.push_back({"AUTH", opt_.password});
    else
      hello.push_back({"AUTH", opt_.user, opt_.password});
  }
  if (opt_.db != 0) hello.push_back({"SELECT", std::to_string(opt_.db)});
  if (!hello.empty()) {
    auto r = c->Exchange(ctx, hello);
    if (!r) return Fail(r.error());
    for (const auto& rep : *r)
      if (rep.isError()) return Fail(redisReplyError(rep));
  }
  return c;
}

void RedisClient::give(std::unique_ptr<RedisConn> c) {
  if (!c->Healthy() || c->dirty) return;
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= opt_.poolSize) return;
  idle_.push_back(std::move(c));
}

Result<RedisReply> RedisClient::Do(const Context& ctx, const RedisArgs& args,
                                   std::optional<size_t> keep, bool discard) {
  auto c = take(ctx);
  if (!c) return Fail(c.error());
  auto r = (*c)->Exchange(ctx, {args}, keep);
  if (!discard) give(std::move(*c));
  if (!r) return Fail(r.error());
  return std::move(r->front());
}

Result<RedisReply> RedisClient::Call(const Context& ctx, const RedisArgs& args) {
  auto r = Do(ctx, args);
  if (!r) return Fail(r.error());
  if (r->isError()) return Fail(redisReplyError(*r));
  return r;
}

Result<std::vector<RedisReply>> RedisClient::Pipeline(const Context& ctx,
                                                      const std::vector<RedisArgs>& cmds) {
  if (cmds.empty()) return std::vector<RedisReply>{};
  auto c = take(ctx);
  if (!c) return Fail(c.error());
  auto r = (*c)->Exchange(ctx, cmds);
  give(std::move(*c));
  return r;
}

Result<void> RedisClient::WithConn(const Context& ctx,
                                   const std::function<Result<void>(RedisConn&)>& fn) {
  auto c = take(ctx);
  if (!c) return Fail(c.error());
  auto r = fn(**c);
  give(std::move(*c));
  return r;
}

}  // namespace vl::dbclient::adapter
