/*
 * Talks the Bolt protocol to a Neo4j server and turns what comes back into row values. The driver
 * keeps at most one idle connection: a query takes it, or dials and signs in anew, and the
 * connection then belongs to the cursor until its records are used up. The cursor asks for records
 * page by page and hands the connection back through the driver, so the driver must outlive its
 * cursors. Each request is written as length-prefixed chunks and answered by zero or more records
 * and one summary, which must be read before the next request goes out.
 */
#include "dbclient/adapter/bolt.h"

#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "base/version.h"

namespace vl::dbclient::adapter {

using packstream::Item;

namespace {

constexpr std::string_view kClientClosed = "client is closed";
// The limit on one reassembled message, 256 MiB; recv closes the connection on a longer one.
constexpr size_t kMaxMessage = size_t{256} << 20;
// The upper bound on one PULL, and so on how many records a cursor asks for and buffers at a time.
constexpr int64_t kPageSize = 1000;

// Message tags: those up to kLogon are sent by the client, those from kSuccess on are answers from
// the server.
enum : uint8_t {
  kHello = 0x01,
  kGoodbye = 0x02,
  kReset = 0x0F,
  kRun = 0x10,
  kDiscard = 0x2F,
  kPull = 0x3F,
  kLogon = 0x6A,
  kSuccess = 0x70,
  kRecord = 0x71,
  kIgnored = 0x7E,
  kFailure = 0x7F,
};

std::string twoDigits(int64_t v) { return Sprintf("%02d", static_cast<int>(v)); }

// "HH:MM:SS" with the nanoseconds as a fraction without trailing zeros.
std::string clockText(int64_t secondsOfDay, int64_t nanos) {
  // 3725 seconds give "01:02:05": 3725 / 3600 is 1, 3725 / 60 % 60 is 2 and 3725 % 60 is 5.
  std::string out = twoDigits(secondsOfDay / 3600) + ":" + twoDigits(secondsOfDay / 60 % 60) + ":" +
                    twoDigits(secondsOfDay % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros that carry the scale: 5000 ns becomes
    // "000005000" and then ".000005".
    std::string frac = Sprintf("%09d", static_cast<int>(nanos));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

// Days count from 1970-01-01, and negative counts go back from there: -1 gives "1969-12-31".
std::string dateText(int64_t days) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()),
                 static_cast<int>(static_cast<unsigned>(ymd.month())),
                 static_cast<int>(static_cast<unsigned>(ymd.day())));
}

// Offset in seconds as "+HH:MM": 19800 gives "+05:30" and -3600 gives "-01:00". Seconds below a
// whole minute are dropped.
std::string offsetText(int64_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // The magnitude as unsigned: std::abs of INT64_MIN (a server's number) would overflow.
  uint64_t m = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
  // Hours stay 64-bit and are padded by hand, because twoDigits narrows to int and an offset from
  // the server may be far larger.
  uint64_t hours = m / 3600;
  return std::string(1, sign) + (hours < 10 ? "0" : "") + std::to_string(hours) + ":" +
         twoDigits(static_cast<int64_t>(m / 60 % 60));
}

// Division rounding down rather than toward zero, for a non-zero b. -1 / 86400 is 0 with remainder
// -1, and the differing signs take one off, giving -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Rounding down keeps the second of the day within 0 to 86399 before 1970 too: -1 is day -1 and
// second 86399, so "1969-12-31T23:59:59".
std::string localDateTimeText(int64_t seconds, int64_t nanos) {
  int64_t days = floorDiv(seconds, 86400);
  return dateText(days) + "T" + clockText(seconds - days * 86400, nanos);
}

// Coordinates may arrive as integers or floats; anything that is not a float is read from the
// integer member.
std::string numberText(const Item& v) {
  if (v.kind == Item::Kind::kFloat) return FormatFloatShortest(v.f);
  return std::to_string(v.i);
}

// A missing field or one of another kind reads as 0, so the decoders check only the number of
// fields, not the kind of each. textField does the same with an empty string.
int64_t intField(const Item& s, size_t i) {
  return i < s.list.size() && s.list[i].kind == Item::Kind::kInt ? s.list[i].i : 0;
}
std::string textField(const Item& s, size_t i) {
  return i < s.list.size() && s.list[i].kind == Item::Kind::kString ? s.list[i].s : "";
}

// Converts a map's entries through BoltValue, which calls back here for nested maps. When a key
// repeats, the later entry wins.
ValueMap propsOf(const Item& v, int major) {
  ValueMap out;
  for (const auto& [k, e] : v.map) out.insert_or_assign(k, BoltValue(e, major));
  return out;
}

// Both code keys are tried in turn, so "neo4j_code" wins if the server sends the two. A missing or
// non-text entry leaves its place in the text empty.
std::string failureText(const Item& meta) {
  std::string code, message;
  for (std::string_view key : {"code", "neo4j_code"}) {
    if (const Item* c = meta.Find(key); c && c->kind == Item::Kind::kString) code = c->s;
  }
  if (const Item* m = meta.Find("message"); m && m->kind == Item::Kind::kString) message = m->s;
  return Sprintf("Neo4jError: %s (%s)", code, message);
}

}  // namespace

// Joins the chunks of one message. The bytes 00 02 'a' 'b' 00 01 'c' 00 00 give "abc": two chunks
// and the zero length that ends them.
Result<std::string> BoltReadChunks(const std::function<Result<void>(char*, size_t)>& read_exact,
                                   size_t max) {
  std::string body;
  for (;;) {
    char hdr[2];
    if (auto ok = read_exact(hdr, 2); !ok) return Fail(ok.error());
    // The length is big-endian. Going through uint8_t stops a signed char from spreading its sign
    // bit: FF FF must read as 65535.
    size_t n =
        (static_cast<size_t>(static_cast<uint8_t>(hdr[0])) << 8) | static_cast<uint8_t>(hdr[1]);
    if (n == 0) {
      // A zero length before any data is a keep-alive and is skipped; after data it ends the
      // message. An empty message is therefore never returned.
      if (body.empty()) continue;
      return body;
    }
    // Checked before the buffer grows, so the limit also bounds memory. The chunk's bytes stay
    // unread, which leaves the stream in mid-message and unusable for further reads.
    if (body.size() + n > max) return Fail(std::string(kBoltMessageTooLarge));
    size_t at = body.size();
    body.resize(at + n);
    if (auto ok = read_exact(body.data() + at, n); !ok) return Fail(ok.error());
  }
}

// Fields are id, labels, properties and, from Bolt 5, the element id. Without the fourth field the
// decimal id takes its place, so elementId is filled for 4.4 servers too.
std::optional<BoltNode> BoltAsNode(const Item& v, int major) {
  if (v.kind != Item::Kind::kStruct || v.tag != 'N' || v.list.size() < 3) return std::nullopt;
  BoltNode n;
  n.id = intField(v, 0);
  for (const auto& l : v.list[1].list) {
    if (l.kind == Item::Kind::kString) n.labels.push_back(l.s);
  }
  n.props = propsOf(v.list[2], major);
  n.elementId = v.list.size() > 3 ? textField(v, 3) : std::to_string(n.id);
  return n;
}

// Fields are id, start id, end id, type and properties; Bolt 5 adds the element ids of the
// relationship, its start and its end. With fewer than eight fields the numeric ids stand in as
// text.
std::optional<BoltRelationship> BoltAsRelationship(const Item& v, int major) {
  if (v.kind != Item::Kind::kStruct || v.tag != 'R' || v.list.size() < 5) return std::nullopt;
  BoltRelationship r;
  r.id = intField(v, 0);
  r.type = textField(v, 3);
  r.props = propsOf(v.list[4], major);
  if (v.list.size() >= 8) {
    r.elementId = textField(v, 5);
    r.startElementId = textField(v, 6);
    r.endElementId = textField(v, 7);
  } else {
    r.elementId = std::to_string(r.id);
    r.startElementId = std::to_string(intField(v, 1));
    r.endElementId = std::to_string(intField(v, 2));
  }
  return r;
}

// Lists, maps and graph structures are converted recursively. A structure with an unknown tag or
// too few fields leaves the switch by break and ends as the "Structure" text on the last line, so
// decoding does not fail.
Value BoltValue(const Item& v, int major) {
  switch (v.kind) {
    case Item::Kind::kNull:
      return Value();
    case Item::Kind::kBool:
      return Value(v.b);
    case Item::Kind::kInt:
      return Value(v.i);
    case Item::Kind::kFloat:
      return Value(v.f);
    case Item::Kind::kString:
      return Value(v.s);
    case Item::Kind::kBytes:
      return Value(Bytes{v.s});
    case Item::Kind::kList: {
      ValueList out;
      for (const auto& e : v.list) out.push_back(BoltValue(e, major));
      return Value(std::move(out));
    }
    case Item::Kind::kMap:
      return Value(propsOf(v, major));
    case Item::Kind::kStruct:
      break;
  }
  const auto& f = v.list;
  auto typed = [](std::string type, std::string text) { return Value(TypedText{type, text}); };
  switch (v.tag) {
    case 'N': {
      auto n = BoltAsNode(v, major);
      if (!n) break;
      ValueList labels(n->labels.begin(), n->labels.end());
      return Value(ValueMap{{"Id", n->id},
                            {"ElementId", n->elementId},
                            {"Labels", std::move(labels)},
                            {"Props", n->props}});
    }
    case 'R': {
      auto r = BoltAsRelationship(v, major);
      if (!r) break;
      // The numeric start and end ids are read from the item again, since BoltRelationship carries
      // only their element id forms.
      return Value(ValueMap{{"Id", r->id},
                            {"ElementId", r->elementId},
                            {"StartId", intField(v, 1)},
                            {"StartElementId", r->startElementId},
                            {"EndId", intField(v, 2)},
                            {"EndElementId", r->endElementId},
                            {"Type", r->type},
                            {"Props", r->props}});
    }
    // A relationship without its end points, as found inside a path: id, type, properties and, in
    // Bolt 5, the element id.
    case 'r':
      if (f.size() < 3) break;
      return Value(
          ValueMap{{"Id", intField(v, 0)},
                   {"ElementId", f.size() > 3 ? textField(v, 3) : std::to_string(intField(v, 0))},
                   {"Type", textField(v, 1)},
                   {"Props", propsOf(f[2], major)}});
    // A path lists its distinct nodes and relationships once; the indices tell in which order, and
    // in which direction, they are walked.
    case 'P':
      if (f.size() < 3) break;
      return Value(ValueMap{{"Nodes", BoltValue(f[0], major)},
                            {"Relationships", BoltValue(f[1], major)},
                            {"Indices", BoltValue(f[2], major)}});
    case 'D':
      if (f.size() < 1) break;
      return typed("Date", dateText(intField(v, 0)));
    // Nanoseconds since midnight, then the zone offset in seconds: 3723000000000 and 3600 give
    // "01:02:03+01:00".
    case 'T':
      if (f.size() < 2) break;
      return typed("Time", clockText(intField(v, 0) / 1000000000, intField(v, 0) % 1000000000) +
                               offsetText(intField(v, 1)));
    case 't':
      if (f.size() < 1) break;
      return typed("LocalTime",
                   clockText(intField(v, 0) / 1000000000, intField(v, 0) % 1000000000));
    case 'I':  // seconds since the epoch in UTC, nanoseconds, zone offset
    case 'F':  // 4.4: the same seconds counted in local time
      if (f.size() < 3) break;
      {
        // A time in nanoseconds holds 1677 to 2262; Neo4j's dates reach far beyond, and the
        // numbers come from the server. A date outside (or a field no server sends) stays a
        // typed text of its local time rather than overflowing.
        const int64_t seconds = intField(v, 0), nanos = intField(v, 1), offset = intField(v, 2);
        // The limit is 9223372035 seconds, one below the last whole second that fits, which leaves
        // room for adding up to 999999999 ns.
        constexpr int64_t kDay = 86400, kMaxSeconds = INT64_MAX / 1000000000 - 1;
        int64_t utc = seconds, local = seconds;
        bool ok = nanos >= 0 && nanos < 1000000000 && offset > -kDay && offset < kDay;
        // Each tag gives one of the two clocks and the offset gives the other. With offset 3600,
        // 'F' and 7200 local seconds give utc 3600; 'I' and 3600 UTC seconds give local 7200. An
        // overflow clears ok.
        if (ok && v.tag == 'F') ok = !__builtin_sub_overflow(seconds, offset, &utc);
        if (ok && v.tag == 'I') ok = !__builtin_add_overflow(seconds, offset, &local);
        if (ok && utc > -kMaxSeconds && utc < kMaxSeconds) {
          TimeValue t;
          t.at = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(utc) +
                                                                 std::chrono::nanoseconds(nanos));
          t.offset_seconds = static_cast<int>(offset);
          return Value(t);
        }
        // With a field out of range or an overflowed sum there is no reliable local time to
        // format, so the raw numbers are shown.
        if (!ok) {
          return typed("DateTime", std::to_string(seconds) + "s " + std::to_string(nanos) + "ns " +
                                       offsetText(offset));
        }
        // The fields are valid but the date does not fit in nanoseconds, for example one in the
        // year 3000.
        return typed("DateTime", localDateTimeText(local, nanos) + offsetText(offset));
      }
    case 'i':  // UTC seconds with a named zone
    case 'f':  // 4.4: local seconds with a named zone
      if (f.size() < 3) break;
      // Only the 'i' form is in UTC, so only it gets the "Z" before the zone name: 0 seconds give
      // "1970-01-01T00:00:00Z[Europe/Paris]", while 'f' gives the same without "Z".
      return typed("DateTime", localDateTimeText(intField(v, 0), intField(v, 1)) +
                                   (v.tag == 'i' ? "Z" : "") + "[" + textField(v, 2) + "]");
    case 'd':
      if (f.size() < 2) break;
      return typed("LocalDateTime", localDateTimeText(intField(v, 0), intField(v, 1)));
    // Months, days, seconds and nanoseconds stay apart, since a month has no fixed length: 14, 3,
    // 5 and 0 give "P14M3DT5.000000000S".
    case 'E':
      if (f.size() < 4) break;
      return typed("Duration", Sprintf("P%dM%dDT%d.%09dS", intField(v, 0), intField(v, 1),
                                       intField(v, 2), intField(v, 3)));
    case 'X':
      if (f.size() < 3) break;
      return typed("Point2D", Sprintf("point({srid: %d, x: %s, y: %s})", intField(v, 0),
                                      numberText(f[1]), numberText(f[2])));
    case 'Y':
      if (f.size() < 4) break;
      return typed("Point3D", Sprintf("point({srid: %d, x: %s, y: %s, z: %s})", intField(v, 0),
                                      numberText(f[1]), numberText(f[2]), numberText(f[3])));
    default:
      break;
  }
  return typed("Structure", Sprintf("structure 0x%02x", static_cast<int>(v.tag)));
}

// One Bolt connection after its handshake and sign-in.
class BoltConn {
 public:
  std::unique_ptr<WireStream> s;
  // The version agreed in the handshake; take chooses the form of the sign-in by it.
  int major = 0, minor = 0;

  // Each field must already be packed, since the bytes are appended as they are after the
  // structure header.
  Result<void> send(const Context& ctx, uint8_t tag, const std::vector<std::string>& fields) {
    std::string body;
    packstream::PackStructHeader(body, fields.size(), tag);
    for (const auto& f : fields) body += f;
    std::string wire;
    // A chunk's length has 16 bits, so longer bodies are split: 70000 bytes go out as chunks of
    // 65535 and 4465.
    for (size_t at = 0; at < body.size(); at += 0xFFFF) {
      size_t n = std::min<size_t>(0xFFFF, body.size() - at);
      wire.push_back(static_cast<char>(n >> 8));
      wire.push_back(static_cast<char>(n & 0xFF));
      wire.append(body, at, n);
    }
    // The zero length that ends the message; without it the server would keep waiting for more
    // chunks.
    wire.append(2, '\0');
    return s->Write(ctx, wire);
  }

  // The next message (a structure), skipping the empty chunks servers send to keep idle
  // connections alive.
  Result<Item> recv(const Context& ctx) {
    auto body = BoltReadChunks(
        [&](char* p, size_t n) -> Result<void> { return s->ReadExact(ctx, p, n); }, kMaxMessage);
    if (!body) {
      // The rest of the oversized message is still in the stream and would be read as the next
      // chunk header, so the connection cannot go on.
      if (body.error().message() == kBoltMessageTooLarge) s->Close();
      return Fail(body.error());
    }
    size_t pos = 0;
    auto msg = packstream::Decode(*body, &pos);
    if (!msg || msg->kind != Item::Kind::kStruct) {
      s->Close();
      return Fail("neo4j: the server sent a message that is not a structure");
    }
    return msg;
  }

  // Reads up to the summary of one request: SUCCESS's metadata, or FAILURE as the error (and
  // the connection reset so it can serve again). Records go to `onRecord`.
  template <class OnRecord>
  Result<Item> summary(const Context& ctx, OnRecord&& onRecord) {
    for (;;) {
      auto m = recv(ctx);
      if (!m) return Fail(m.error());
      // The first field is the metadata map of a summary, or the list of values of a record. A
      // message without fields gives a default item.
      Item meta = m->list.empty() ? Item{} : m->list[0];
      switch (m->tag) {
        case kRecord:
          onRecord(std::move(meta.list));
          continue;
        case kSuccess:
          return meta;
        // The connection is left open here; only a FAILURE leads to a reset.
        case kIgnored:
          return Fail("neo4j: the request was ignored by the server");
        case kFailure: {
          Error err(failureText(meta));
          // After a failure the server ignores requests until it is reset. The error text is taken
          // first, and a failed reset closes the stream so that giveBack will not keep it.
          if (auto ok = reset(ctx); !ok) s->Close();
          return Fail(err);
        }
        default:
          s->Close();
          return Fail(Sprintf("neo4j: unexpected message 0x%02x", static_cast<int>(m->tag)));
      }
    }
  }
  Result<Item> summary(const Context& ctx) {
    return summary(ctx, [this](std::vector<Item>&&) {});
  }

  // Clears the server's failed or unfinished state. Answers still on their way are read and
  // dropped until the reset's own SUCCESS, so the next request does not meet stale ones.
  Result<void> reset(const Context& ctx) {
    if (auto ok = send(ctx, kReset, {}); !ok) return ok;
    for (;;) {
      auto m = recv(ctx);
      if (!m) return Fail(m.error());
      if (m->tag == kSuccess) return Ok();
      if (m->tag == kFailure) return Fail(failureText(m->list.empty() ? Item{} : m->list[0]));
      // Records and IGNORED answers of the aborted work come first.
    }
  }
};

namespace {

// Keys are packed here, but values must come packed already, from packText, packInt or packMap
// itself.
std::string packMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  packstream::PackMapHeader(out, entries.size());
  for (const auto& [k, v] : entries) {
    packstream::PackString(out, k);
    out += v;
  }
  return out;
}
std::string packText(std::string_view s) {
  std::string out;
  packstream::PackString(out, s);
  return out;
}
std::string packInt(int64_t v) {
  std::string out;
  packstream::PackInt(out, v);
  return out;
}

}  // namespace

// Only parses and stores the settings; the first connection is dialled by take.
Result<std::unique_ptr<BoltDriver>> BoltDriver::New(std::string_view address, std::string user,
                                                    std::string password) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos) return Fail(Sprintf("invalid neo4j address %q", address));
  std::string scheme = ToLower(address.substr(0, sep));
  std::string_view hostport = address.substr(sep + 3);
  auto d = std::unique_ptr<BoltDriver>(new BoltDriver());
  // The neo4j schemes are handled like the bolt ones: the given host is dialled directly, with no
  // routing table.
  if (scheme == "bolt" || scheme == "neo4j") {
    d->opt_.tls = false;
  } else if (scheme == "bolt+s" || scheme == "neo4j+s") {
    d->opt_.tls = true;
  } else if (scheme == "bolt+ssc" || scheme == "neo4j+ssc") {
    // The "+ssc" suffix stands for self-signed certificates: the link is encrypted but the peer's
    // certificate is not verified.
    d->opt_.tls = true;
    d->opt_.verify_peer = false;
  } else {
    return Fail(
        Sprintf("unsupported neo4j URL scheme %q: use bolt, bolt+s, bolt+ssc, neo4j, "
                "neo4j+s or neo4j+ssc",
                scheme));
  }
  std::string_view host = hostport, port;
  // An IPv6 host contains colons itself, so it stands in brackets: "[::1]:7688" gives host "::1"
  // and port "7688".
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(Sprintf("invalid neo4j address %q", address));
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':')
      port = hostport.substr(close + 2);
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return Fail(Sprintf("invalid neo4j address %q: no host", address));
  d->port_ = 7687;
  // No port, or nothing after the colon, keeps the default 7687. Port 0 and values above 65535 are
  // refused before the narrowing cast.
  if (!port.empty()) {
    auto p = ParseNumber<int>(port);
    if (!p || *p < 1 || *p > 65535) return Fail(Sprintf("invalid neo4j port %q", port));
    d->port_ = static_cast<uint16_t>(*p);
  }
  d->host_ = std::string(host);
  d->user_ = std::move(user);
  d->password_ = std::move(password);
  return d;
}

BoltDriver::~BoltDriver() { Close(); }

void BoltDriver::Close() {
  // Set before anything else, so that a connection still held by a cursor is dropped by giveBack
  // instead of becoming idle again. A second Close finds no idle connection and returns.
  closed_ = true;
  if (!idle_) return;
  // GOODBYE has no answer; the server closes its end.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  (void)idle_->send(ctx, kGoodbye, {});
  idle_->s->Close();
  idle_.reset();
}

// Hands over the idle connection or a new, signed-in one. The caller owns it and must pass it to
// giveBack for it to be reused; otherwise it is destroyed with its pointer.
Result<std::unique_ptr<BoltConn>> BoltDriver::take(const Context& ctx) {
  if (closed_) return Fail(std::string(kClientClosed));
  // A connection the server closed while idle is dialled again before anything is sent on it.
  if (idle_ && idle_->s->Alive()) return std::move(idle_);
  idle_.reset();
  auto s = WireStream::Dial(ctx, host_, port_, opt_);
  if (!s) return Fail(s.error());
  auto c = std::make_unique<BoltConn>();
  c->s = std::move(*s);
  // Magic, then four versions, most wanted first: 5.4 down to 5.0, then 4.4.
  static constexpr char kHandshake[] = {'\x60', '\x60', '\xB0', '\x17', 0, 4, 4, 5, 0, 0,
                                        4,      4,      0,      0,      0, 0, 0, 0, 0, 0};
  if (auto ok = c->s->Write(ctx, std::string_view(kHandshake, sizeof kHandshake)); !ok) {
    return Fail(ok.error());
  }
  char ver[4];
  if (auto ok = c->s->ReadExact(ctx, ver, 4); !ok) return Fail(ok.error());
  // A web port answers the handshake with an HTTP status line, whose first four bytes are these;
  // the error then points to the likely wrong port.
  if (std::string_view(ver, 4) == "HTTP") {
    return Fail(Sprintf("neo4j: %s answers HTTP, not Bolt (use the Bolt port, usually 7687)",
                        c->s->Peer()));
  }
  // The answer is four bytes with minor and major last: 00 00 04 05 is version 5.4. All zeros mean
  // no common version, and the check below refuses them.
  c->major = static_cast<uint8_t>(ver[3]);
  c->minor = static_cast<uint8_t>(ver[2]);
  if (!((c->major == 5 && c->minor <= 4) || (c->major == 4 && c->minor == 4))) {
    return Fail(
        Sprintf("neo4j: the server at %s offers none of the Bolt versions 5.0 to 5.4 and "
                "4.4",
                c->s->Peer()));
  }
  std::string agent = "velmora/" + Version();
  std::vector<std::pair<std::string, std::string>> hello{{"user_agent", packText(agent)}};
  std::vector<std::pair<std::string, std::string>> auth{{"scheme", packText("basic")},
                                                        {"principal", packText(user_)},
                                                        {"credentials", packText(password_)}};
  // From Bolt 5.1 the credentials go in a LOGON of their own after HELLO; 5.0 and 4.4 expect them
  // inside HELLO. The bolt_agent entry exists from 5.3.
  const bool logon = c->major == 5 && c->minor >= 1;
  if (c->major == 5 && c->minor >= 3) {
    hello.emplace_back("bolt_agent", packMap({{"product", packText(agent)}}));
  }
  if (!logon) hello.insert(hello.end(), auth.begin(), auth.end());
  if (auto ok = c->send(ctx, kHello, {packMap(hello)}); !ok) return Fail(ok.error());
  if (auto ok = c->summary(ctx); !ok) {
    c->s->Close();
    return Fail(ok.error());
  }
  if (logon) {
    if (auto ok = c->send(ctx, kLogon, {packMap(auth)}); !ok) return Fail(ok.error());
    if (auto ok = c->summary(ctx); !ok) {
      c->s->Close();
      return Fail(ok.error());
    }
  }
  return c;
}

// Closed drivers and unhealthy streams drop the connection here. Otherwise it becomes the one idle
// connection, replacing any that was there.
void BoltDriver::giveBack(std::unique_ptr<BoltConn> c) {
  if (closed_ || !c || !c->s->Healthy()) return;
  idle_ = std::move(c);
}

// RUN only starts the query and brings the column names; records follow when the cursor pulls. The
// parameters and the empty extra map are sent even when there is nothing in them.
Result<std::unique_ptr<BoltCursor>> BoltDriver::Run(const Context& ctx, std::string_view query,
                                                    const ValueMap& params) {
  auto c = take(ctx);
  if (!c) return Fail(c.error());
  std::string p;
  packstream::PackValue(p, Value(params));
  std::string extra;
  packstream::PackMapHeader(extra, 0);
  if (auto ok = (*c)->send(ctx, kRun, {packText(query), p, extra}); !ok) return Fail(ok.error());
  auto meta = (*c)->summary(ctx);
  if (!meta) {
    // A refused query has already been reset by summary, so the connection can serve the next one;
    // if that reset failed, giveBack drops it.
    giveBack(std::move(*c));
    return Fail(meta.error());
  }
  auto cur = std::unique_ptr<BoltCursor>(new BoltCursor());
  cur->driver_ = this;
  cur->major_ = (*c)->major;
  if (const Item* fields = meta->Find("fields")) {
    for (const auto& f : fields->list) cur->keys_.push_back(f.s);
  }
  cur->conn_ = std::move(*c);
  return cur;
}

// A RESET makes a full round trip without running a query, so it also tests a reused idle
// connection, not just a fresh dial.
Result<void> BoltDriver::VerifyConnectivity(const Context& ctx) {
  auto c = take(ctx);
  if (!c) return Fail(c.error());
  if (auto ok = (*c)->reset(ctx); !ok) return Fail(ok.error());
  giveBack(std::move(*c));
  return Ok();
}

// Asks for a page only when the buffer is empty, and loops because a page may hold no records yet
// announce more. A want of 0 asks for 1 record and 5000 for 1000. False means the end or an error.
bool BoltCursor::Next(const Context& ctx, int64_t want) {
  while (buffered_.empty() && hasMore_ && !err_ && conn_) {
    int64_t n = std::clamp<int64_t>(want, 1, kPageSize);
    // A failed send leaves hasMore_ set, so finish closes the connection instead of giving it
    // back.
    if (auto ok = conn_->send(ctx, kPull, {packMap({{"n", packInt(n)}})}); !ok) {
      err_ = ok.error();
      break;
    }
    auto meta = conn_->summary(
        ctx, [this](std::vector<Item>&& rec) { buffered_.push_back(std::move(rec)); });
    if (!meta) {
      err_ = meta.error();
      // The request has had its answer, so nothing is pending; giveBack then decides by the
      // stream's health whether to keep the connection.
      hasMore_ = false;
      break;
    }
    const Item* more = meta->Find("has_more");
    // A summary without has_more marks the last page.
    hasMore_ = more && more->kind == Item::Kind::kBool && more->b;
  }
  if (buffered_.empty()) {
    finish();
    return false;
  }
  current_ = std::move(buffered_.front());
  buffered_.pop_front();
  // The connection is released with the last record, not on the call after it, so the caller can
  // start another query while still reading this one.
  if (buffered_.empty() && !hasMore_) finish();
  return true;
}

// Drops the remaining records without transferring them: DISCARD with n = -1 covers all that are
// left. Clearing hasMore_ afterwards lets finish give the connection back rather than close it.
void BoltCursor::Consume(const Context& ctx) {
  buffered_.clear();
  if (hasMore_ && conn_ && !err_) {
    if (auto ok = conn_->send(ctx, kDiscard, {packMap({{"n", packInt(-1)}})}); !ok) {
      err_ = ok.error();
    } else if (auto meta = conn_->summary(ctx); !meta) {
      err_ = meta.error();
    }
  }
  hasMore_ = false;
  finish();
}

// Runs at most once per connection, since conn_ is empty afterwards; Next, Consume and the
// destructor can each call it.
void BoltCursor::finish() {
  if (!conn_) return;
  if (hasMore_) {
    conn_->s->Close();  // records still pending: the connection is not reusable as it is
    conn_.reset();
    return;
  }
  driver_->giveBack(std::move(conn_));
}

BoltCursor::~BoltCursor() { finish(); }

}  // namespace vl::dbclient::adapter
