#include "dbclient/adapter/cql_client.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dbclient/adapter/wire_stream.h"

namespace vl::dbclient::adapter::cql {

namespace {

constexpr std::string_view kCQLVersion = "3.0.0";
constexpr std::string_view kClientClosed = "client is closed";

constexpr size_t kReadChunk = 1 << 20;

constexpr uint8_t kQueryValues = 0x01;
constexpr uint8_t kQueryPageSize = 0x04;
constexpr uint8_t kQueryPagingState = 0x08;
constexpr uint8_t kQueryTimestamp = 0x20;

// The caller's context bounded further by `limit`; `mine` tells whether an expiry came from
// that bound rather than from the caller.
struct Bounded {
  Context ctx;
  Context::CancelFunc cancel;
  Context parent;
  Duration limit;
  // The error of a failed call: our own time-out named as such, anything else unchanged.
  Error Explain(const Error& err, std::string_view peer) const {
    // The stream may report the deadline a hair before the Context itself notices it.
    bool expired = ctx.Done() || err.Is(Context::DeadlineExceeded());
    auto parentAt = parent.Deadline();
    bool parentFirst = parentAt && ctx.Deadline() && *parentAt <= *ctx.Deadline();
    if (expired && !parent.Done() && !parentFirst) {
      return Error(Sprintf("no response from %s within %v", peer, limit));
    }
    return err;
  }
};
Bounded BoundBy(const Context& parent, Duration limit) {
  auto [ctx, cancel] = Context::WithTimeout(parent, limit);
  return Bounded{ctx, cancel, parent, limit};
}

}  // namespace

// One connection: frames out, the answer to each read back by its stream id.
class Session::Conn {
 public:
  explicit Conn(std::unique_ptr<WireStream> s) : s_(std::move(s)) {}
  ~Conn() { s_->Close(); }

  bool Healthy() const { return s_->Healthy(); }
  const std::string& Peer() const { return s_->Peer(); }

  // Sends one request and gives the answer's opcode and body (flag prefixes removed). An
  // ERROR answer becomes the server's message.
  Result<std::pair<uint8_t, std::string>> Request(const Context& ctx, uint8_t opcode,
                                                  std::string_view body) {
    int16_t stream = next_;
    next_ = static_cast<int16_t>(next_ == 32767 ? 0 : next_ + 1);
    if (auto ok = s_->Write(ctx, EncodeFrame(stream, opcode, body)); !ok) return Fail(ok.error());
    for (;;) {
      char head[kHeaderSize];
      if (auto ok = s_->ReadExact(ctx, head, sizeof head); !ok) return Fail(ok.error());
      auto h = ParseHeader(std::string_view(head, sizeof head));
      if (!h) {
        s_->Close();
        return Fail(h.error());
      }
      // The body grows as it arrives, so a length the server only claims costs nothing.
      std::string payload;
      while (payload.size() < h->length) {
        size_t n = std::min<size_t>(h->length - payload.size(), kReadChunk);
        size_t at = payload.size();
        payload.resize(at + n);
        if (auto ok = s_->ReadExact(ctx, payload.data() + at, n); !ok) return Fail(ok.error());
      }
      // Event frames (stream -1) and late answers to abandoned requests are not ours.
      if (h->stream != stream) continue;
      auto inner = BodyOf(*h, payload);
      if (!inner) {
        s_->Close();
        return Fail(inner.error());
      }
      std::string rest(*inner);
      if (h->opcode == kError) {
        auto e = ParseError(rest);
        if (!e) return Fail(e.error());
        return Fail(e->message);
      }
      return std::pair{h->opcode, std::move(rest)};
    }
  }

  // STARTUP, authentication when the server asks for it, and USE of the keyspace.
  Result<void> Handshake(const Context& ctx, const Config& cfg) {
    Writer w;
    w.StringMap({{"CQL_VERSION", std::string(kCQLVersion)}});
    auto r = Request(ctx, kStartup, w.str());
    if (!r) return Fail(r.error());
    if (r->first == kAuthenticate) {
      Reader rd(r->second);
      auto authenticator = rd.String();
      if (!authenticator) return Fail(authenticator.error());
      if (!cfg.authenticate) {
        return Fail(Sprintf("authentication required (using %q)", *authenticator));
      }
      std::string token;
      token.push_back('\0');
      token += cfg.user;
      token.push_back('\0');
      token += cfg.password;
      Writer a;
      a.Bytes(token);
      auto ar = Request(ctx, kAuthResponse, a.str());
      if (!ar) return Fail(ar.error());
      if (ar->first == kAuthChallenge) return Fail("unexpected authentication challenge");
      if (ar->first != kAuthSuccess) {
        return Fail(Sprintf("unexpected answer 0x%02x to authentication", ar->first));
      }
    } else if (r->first != kReady) {
      return Fail(Sprintf("unexpected answer 0x%02x to STARTUP", r->first));
    }
    if (!cfg.keyspace.empty()) {
      Writer q;
      q.LongString("USE \"" + ReplaceAll(cfg.keyspace, "\"", "\"\"") + "\"");
      q.Short(kQuorum);
      q.Byte(0);
      auto u = Request(ctx, kQuery, q.str());
      if (!u) return Fail(u.error());
    }
    return Ok();
  }

 private:
  std::unique_ptr<WireStream> s_;
  int16_t next_ = 0;
};

Session::Session(Config cfg) : cfg_(std::move(cfg)) {}
Session::~Session() = default;

Result<std::unique_ptr<Session::Conn>> Session::dialAny(const Context& ctx) {
  if (cfg_.hosts.empty()) return Fail("no hosts to connect to");
  std::vector<std::string> errors;
  for (const HostPort& h : cfg_.hosts) {
    Bounded b = BoundBy(ctx, cfg_.connect_timeout);
    std::string peer = (h.host.find(':') != std::string::npos ? "[" + h.host + "]" : h.host) + ":" +
                       std::to_string(h.port);
    WireStreamOptions opt;
    opt.connect_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.connect_timeout);
    // Each seed's failure names the seed, once.
    auto named = [&](const Error& err) {
      std::string msg = b.Explain(err, peer).message();
      return msg.find(peer) == std::string::npos ? peer + ": " + msg : msg;
    };
    auto s = WireStream::Dial(b.ctx, h.host, h.port, opt);
    if (!s) {
      errors.push_back(named(s.error()));
      if (ctx.Done()) break;
      continue;
    }
    auto c = std::make_unique<Conn>(std::move(*s));
    if (auto ok = c->Handshake(b.ctx, cfg_); !ok) {
      errors.push_back(named(ok.error()));
      if (ctx.Done()) break;
      continue;
    }
    return c;
  }
  return Fail(Join(errors, "; "));
}

Result<std::unique_ptr<Session>> Session::Open(const Context& ctx, Config cfg) {
  std::unique_ptr<Session> s(new Session(std::move(cfg)));
  auto c = s->dialAny(ctx);
  if (!c) return Fail(c.error());
  s->conn_ = std::move(*c);
  return s;
}

int64_t Session::nextTimestamp() {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Two writes of one session keep their order even within one microsecond.
  lastTimestamp_ = std::max<int64_t>(now, lastTimestamp_ + 1);
  return lastTimestamp_;
}

Result<ResultBody> Session::Query(const Context& ctx, std::string_view cql,
                                  const std::vector<Bound>& values,
                                  const std::optional<std::string>& paging_state) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(std::string(kClientClosed));
  Bounded b = BoundBy(ctx, cfg_.request_timeout);
  if (!conn_ || !conn_->Healthy()) {
    conn_.reset();
    auto c = dialAny(b.ctx);
    if (!c) return Fail(c.error());
    conn_ = std::move(*c);
  }
  Writer w;
  w.LongString(cql);
  w.Short(kQuorum);
  uint8_t flags = kQueryPageSize | kQueryTimestamp;
  if (!values.empty()) flags |= kQueryValues;
  if (paging_state) flags |= kQueryPagingState;
  w.Byte(flags);
  if (!values.empty()) {
    w.Short(static_cast<uint16_t>(values.size()));
    for (const Bound& v : values) w.Bytes(v);
  }
  w.Int(cfg_.page_size);
  if (paging_state) w.Bytes(*paging_state);
  w.Long(nextTimestamp());
  auto r = conn_->Request(b.ctx, kQuery, w.str());
  if (!r) return Fail(b.Explain(r.error(), conn_->Peer()));
  if (r->first != kResult) return Fail(Sprintf("unexpected answer 0x%02x to QUERY", r->first));
  return ParseResult(std::move(r->second));
}

Result<void> Session::AwaitSchemaAgreement(const Context& ctx) {
  auto until = std::chrono::steady_clock::now() + cfg_.schema_agreement_timeout;
  std::vector<std::string> versions;
  for (;;) {
    versions.clear();
    for (std::string_view q : {"SELECT schema_version FROM system.local WHERE key='local'",
                               "SELECT schema_version FROM system.peers"}) {
      auto page = Query(ctx, q, {});
      if (!page) return Fail(page.error());
      for (const auto& row : page->rows) {
        if (row.empty() || page->types.empty()) continue;
        auto v = DecodeValue(page->types[0], row[0]);
        if (!v || v->is_null()) continue;
        std::string text = v->kind() == Value::Kind::kTyped ? v->as_typed().text : DebugString(*v);
        if (std::find(versions.begin(), versions.end(), text) == versions.end()) {
          versions.push_back(text);
        }
      }
    }
    if (versions.size() <= 1) return Ok();
    if (std::chrono::steady_clock::now() + cfg_.schema_agreement_interval > until) break;
    if (ctx.WaitFor(cfg_.schema_agreement_interval)) return Fail(*ctx.Err());
  }
  return Fail(
      Errorf("schema versions still differ after %v: %v", cfg_.schema_agreement_timeout, versions));
}

void Session::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  conn_.reset();
}

Result<Rows> Rows::Run(Session& s, const Context& ctx, std::string cql, std::vector<Bound> values) {
  Rows rows(s, ctx, std::move(cql), std::move(values));
  auto page = s.Query(ctx, rows.cql_, rows.values_);
  if (!page) return Fail(page.error());
  rows.page_ = std::move(*page);
  if (rows.page_.kind == ResultBody::kSchemaChange) {
    if (auto ok = s.AwaitSchemaAgreement(ctx); !ok) {
      log::Printf("cassandra: %v", ok.error());
    }
  }
  return rows;
}

Result<std::optional<Row>> Rows::Next() {
  while (next_ >= page_.rows.size()) {
    if (!page_.paging_state) return std::optional<Row>();
    auto page = s_->Query(ctx_, cql_, values_, page_.paging_state);
    if (!page) return Fail(page.error());
    if (page->kind != ResultBody::kRows) return std::optional<Row>();
    // Later pages repeat the metadata; keep the first page's column names.
    page_.rows = std::move(page->rows);
    page_.types = std::move(page->types);
    page_.paging_state = std::move(page->paging_state);
    page_.body = std::move(page->body);
    next_ = 0;
  }
  const auto& cells = page_.rows[next_++];
  Row row;
  for (size_t i = 0; i < cells.size() && i < page_.names.size(); ++i) {
    auto v = DecodeValue(page_.types[i], cells[i]);
    if (!v) return Fail(Errorf("column %q: %w", page_.names[i], v.error()));
    row.insert_or_assign(page_.names[i], std::move(*v));
  }
  return std::optional<Row>(std::move(row));
}

}  // namespace vl::dbclient::adapter::cql
