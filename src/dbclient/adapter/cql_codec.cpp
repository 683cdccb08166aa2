/*
 * Turns request bodies into protocol frames and turns the bytes of a response back into headers,
 * errors, rows and typed values. A response passes through in a fixed order: ParseHeader on the
 * nine header bytes, BodyOf to step over what the header flags put in front, then ParseError or
 * ParseResult on the rest. ParseResult reads the column types but leaves the cells raw, as views
 * into a body the result shares; DecodeValue later turns one cell into a value by its column's
 * type. Parsing goes through Reader, whose position only moves forward, so fields must be read in
 * wire order even when their content is dropped. Counts sent by the server are compared with the
 * bytes left before memory is reserved for rows.
 */
#include "dbclient/adapter/cql_codec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "dbclient/adapter/mongo.h"

namespace vl::dbclient::adapter::cql {

namespace {

std::unexpected<Error> Malformed(std::string_view what) {
  return Fail("malformed frame: " + std::string(what));
}

// Callers pass at most 8 bytes; with more, the leading ones would be shifted out. The cast to
// uint8_t matters because char may be signed, and a byte such as 0xff would otherwise set all the
// higher bits of the result.
uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// Writes the low n bytes of v, highest first, so 0x0123 with n = 2 gives 01 23. The mask drops
// higher bits, which lets callers pass negative numbers once they are cast to unsigned.
void PutBigEndian(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// ---- frames ----

Result<FrameHeader> ParseHeader(std::string_view nine) {
  // The offsets below rely on exactly nine bytes: version, flags, two of stream id, opcode, four
  // of length.
  if (nine.size() != kHeaderSize) return Malformed("short header");
  FrameHeader h;
  h.version = static_cast<uint8_t>(nine[0]);
  h.flags = static_cast<uint8_t>(nine[1]);
  h.stream = static_cast<int16_t>(BigEndian(nine.substr(2, 2)));
  h.opcode = static_cast<uint8_t>(nine[4]);
  h.length = static_cast<uint32_t>(BigEndian(nine.substr(5, 4)));
  if (h.version != kResponseVersion) {
    return Fail(Sprintf("unexpected protocol version 0x%02x in a response (want 0x84)", h.version));
  }
  // The length is checked here so that a caller can size its body buffer from h.length knowing it
  // is at most kMaxBody.
  if (h.length > kMaxBody) return Malformed(Sprintf("body of %d bytes", h.length));
  return h;
}

std::string EncodeFrame(int16_t stream, uint8_t opcode, std::string_view body) {
  std::string out;
  out.reserve(kHeaderSize + body.size());
  out.push_back(static_cast<char>(kRequestVersion));
  out.push_back(0);
  PutBigEndian(out, static_cast<uint16_t>(stream), 2);
  out.push_back(static_cast<char>(opcode));
  // The length counts the body alone, without the nine header bytes.
  PutBigEndian(out, body.size(), 4);
  out.append(body);
  return out;
}

// ---- writer ----

void Writer::Short(uint16_t v) { PutBigEndian(out_, v, 2); }
void Writer::Int(int32_t v) { PutBigEndian(out_, static_cast<uint32_t>(v), 4); }
void Writer::Long(int64_t v) { PutBigEndian(out_, static_cast<uint64_t>(v), 8); }
void Writer::String(std::string_view s) {
  Short(static_cast<uint16_t>(s.size()));
  out_.append(s);
}
void Writer::LongString(std::string_view s) {
  Int(static_cast<int32_t>(s.size()));
  out_.append(s);
}
// Null and empty stay distinct on the wire: null is length -1 with nothing after it, an empty
// string is length 0.
void Writer::Bytes(const std::optional<std::string>& b) {
  if (!b) {
    Int(-1);
    return;
  }
  Int(static_cast<int32_t>(b->size()));
  out_.append(*b);
}
void Writer::StringMap(const std::vector<std::pair<std::string, std::string>>& m) {
  Short(static_cast<uint16_t>(m.size()));
  for (const auto& [k, v] : m) {
    String(k);
    String(v);
  }
}

// ---- reader ----

Result<std::string_view> Reader::Raw(size_t n) {
  // Comparing n with what is left, rather than adding it to pos_, cannot overflow however large n
  // is. On failure pos_ stays where it was. The view returned points into the caller's buffer and
  // lives only as long as that does.
  if (n > left()) return Malformed(Sprintf("%d bytes wanted, %d left", n, left()));
  std::string_view out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}
Result<uint8_t> Reader::Byte() {
  auto b = Raw(1);
  if (!b) return Fail(b.error());
  return static_cast<uint8_t>((*b)[0]);
}
Result<uint16_t> Reader::Short() {
  auto b = Raw(2);
  if (!b) return Fail(b.error());
  return static_cast<uint16_t>(BigEndian(*b));
}
Result<int32_t> Reader::Int() {
  auto b = Raw(4);
  if (!b) return Fail(b.error());
  // Going through uint32_t keeps the 32 bits as they are and then reads them as signed, so ff ff
  // ff ff becomes -1, the length that marks null.
  return static_cast<int32_t>(static_cast<uint32_t>(BigEndian(*b)));
}
Result<int64_t> Reader::Long() {
  auto b = Raw(8);
  if (!b) return Fail(b.error());
  return static_cast<int64_t>(BigEndian(*b));
}
Result<std::string_view> Reader::String() {
  auto n = Short();
  if (!n) return Fail(n.error());
  return Raw(*n);
}
Result<std::string_view> Reader::LongString() {
  auto n = Int();
  if (!n) return Fail(n.error());
  // This must come before the cast to size_t, which would turn a negative length into a huge one.
  // Bytes makes the same test but takes a negative length as null.
  if (*n < 0) return Malformed("negative string length");
  return Raw(static_cast<size_t>(*n));
}
Result<std::optional<std::string_view>> Reader::Bytes() {
  auto n = Int();
  if (!n) return Fail(n.error());
  if (*n < 0) return std::optional<std::string_view>();
  auto b = Raw(static_cast<size_t>(*n));
  if (!b) return Fail(b.error());
  return std::optional<std::string_view>(*b);
}
Result<std::string_view> Reader::ShortBytes() { return String(); }
// Copies the strings, so the list may outlive the buffer, unlike the views the other readers
// return.
Result<std::vector<std::string>> Reader::StringList() {
  auto n = Short();
  if (!n) return Fail(n.error());
  std::vector<std::string> out;
  for (int i = 0; i < *n; ++i) {
    auto s = String();
    if (!s) return Fail(s.error());
    out.emplace_back(*s);
  }
  return out;
}

// The three prefixes are read in the order the protocol lays them down, tracing id, warnings,
// custom payload; another order would misread the lengths. The result is a view into `body`, so
// the caller must keep that buffer alive.
Result<std::string_view> BodyOf(const FrameHeader& h, std::string_view body,
                                std::vector<std::string>* warnings) {
  Reader r(body);
  if (h.flags & kFlagTracing) {
    if (auto id = r.Raw(16); !id) return Fail(id.error());
  }
  if (h.flags & kFlagWarning) {
    auto w = r.StringList();
    if (!w) return Fail(w.error());
    if (warnings) *warnings = std::move(*w);
  }
  if (h.flags & kFlagCustomPayload) {
    auto n = r.Short();
    if (!n) return Fail(n.error());
    // The payload is a map of string keys to byte values. It is read only to move past it, since
    // no total length is given that could be skipped at once.
    for (int i = 0; i < *n; ++i) {
      if (auto k = r.String(); !k) return Fail(k.error());
      if (auto v = r.Bytes(); !v) return Fail(v.error());
    }
  }
  return r.rest();
}

// ---- results ----

Result<ServerError> ParseError(std::string_view body) {
  Reader r(body);
  auto code = r.Int();
  if (!code) return Fail(code.error());
  auto msg = r.String();
  if (!msg) return Fail(msg.error());
  return ServerError{*code, std::string(*msg)};
}

namespace {

// Nesting of collection and user types is bounded so that a hostile server cannot exhaust the
// stack.
constexpr int kMaxTypeDepth = 32;

// Reads one type description, calling itself for the types nested inside. The column's own type is
// at depth 0, so a list<int> column reads the list at depth 0 and its int at depth 1.
Result<Type> ReadType(Reader& r, int depth) {
  if (depth > kMaxTypeDepth) return Malformed("types nested too deeply");
  auto id = r.Short();
  if (!id) return Fail(id.error());
  Type t;
  t.id = *id;
  // Reads one nested type and appends it to t.params, so the order of calls is the order of the
  // parameters: for a map, key first and then value, as Decode expects.
  auto param = [&]() -> Result<void> {
    auto p = ReadType(r, depth + 1);
    if (!p) return Fail(p.error());
    t.params.push_back(std::move(*p));
    return Ok();
  };
  switch (t.id) {
    case Type::kCustom: {
      auto s = r.String();
      if (!s) return Fail(s.error());
      t.custom = std::string(*s);
      break;
    }
    case Type::kList:
    case Type::kSet:
      if (auto ok = param(); !ok) return Fail(ok.error());
      break;
    case Type::kMap:
      if (auto ok = param(); !ok) return Fail(ok.error());
      if (auto ok = param(); !ok) return Fail(ok.error());
      break;
    case Type::kUdt: {
      auto ks = r.String();
      if (!ks) return Fail(ks.error());
      auto name = r.String();
      if (!name) return Fail(name.error());
      t.keyspace = std::string(*ks);
      t.name = std::string(*name);
      auto n = r.Short();
      if (!n) return Fail(n.error());
      for (int i = 0; i < *n; ++i) {
        auto f = r.String();
        if (!f) return Fail(f.error());
        // The name goes in just before its type, which keeps fields[i] and params[i] describing
        // the same field.
        t.fields.emplace_back(*f);
        if (auto ok = param(); !ok) return Fail(ok.error());
      }
      break;
    }
    case Type::kTuple: {
      auto n = r.Short();
      if (!n) return Fail(n.error());
      for (int i = 0; i < *n; ++i) {
        if (auto ok = param(); !ok) return Fail(ok.error());
      }
      break;
    }
    default:
      // Simple types carry no parameters, so the id alone is enough. An unknown id has to fail:
      // whether more bytes belong to it cannot be told, and the columns after it would be misread.
      if ((t.id >= Type::kAscii && t.id <= Type::kDuration && t.id != 0x000A)) break;
      return Malformed(Sprintf("unknown type id 0x%04x", t.id));
  }
  return t;
}

}  // namespace

Result<ResultBody> ParseResult(std::string body) {
  ResultBody res;
  // The body moves to shared heap storage before any view is taken from it. The cells point there,
  // so moving or copying the result does not disturb them, even for a string short enough to be
  // held inside the string object.
  res.body = std::make_shared<const std::string>(std::move(body));
  Reader r(*res.body);
  auto kind = r.Int();
  if (!kind) return Fail(kind.error());
  res.kind = *kind;
  // Other kinds come back with only `kind` and `body` set; names, types and rows stay empty.
  if (res.kind != ResultBody::kRows) return res;
  auto flags = r.Int();
  if (!flags) return Fail(flags.error());
  auto count = r.Int();
  if (!count) return Fail(count.error());
  // A column description takes at least one byte, so a count above the bytes left cannot be true.
  // This also keeps per_row and the reserve for each row within bounds.
  if (*count < 0 || static_cast<size_t>(*count) > r.left()) return Malformed("column count");
  // With this flag the keyspace and table are sent once ahead of the columns; without it they
  // precede each column's name. Both are read and dropped.
  const bool global = *flags & 0x0001;
  if (*flags & 0x0002) {
    auto state = r.Bytes();
    if (!state) return Fail(state.error());
    // Copied into a string of its own, so it can be sent with the next request after this result
    // is gone.
    if (*state) res.paging_state = std::string(**state);
  }
  // Without column types the cells could not be decoded, so such a result is refused.
  if (*flags & 0x0004) return Malformed("rows without metadata");
  if (global) {
    if (auto ks = r.String(); !ks) return Fail(ks.error());
    if (auto tb = r.String(); !tb) return Fail(tb.error());
  }
  for (int i = 0; i < *count; ++i) {
    if (!global) {
      if (auto ks = r.String(); !ks) return Fail(ks.error());
      if (auto tb = r.String(); !tb) return Fail(tb.error());
    }
    auto name = r.String();
    if (!name) return Fail(name.error());
    auto type = ReadType(r, 0);
    if (!type) return Fail(type.error());
    res.names.emplace_back(*name);
    res.types.push_back(std::move(*type));
  }
  auto rows = r.Int();
  if (!rows) return Fail(rows.error());
  // Every cell takes at least its 4 length bytes, which bounds what a count may claim. A row of
  // no columns takes no bytes at all yet costs a vector, so it is held to the same bound as a
  // row of one: whatever the columns, the rows cannot outnumber the bytes that carry them.
  const size_t per_row = 4 * static_cast<size_t>(std::max(*count, 1));
  // With 3 columns a row takes at least 12 bytes, so 120 bytes left allow at most 10 rows. The
  // check stands before the reserve, which would otherwise allocate whatever the server claimed.
  if (*rows < 0 || static_cast<size_t>(*rows) > r.left() / per_row) {
    return Malformed("row count");
  }
  res.rows.reserve(static_cast<size_t>(*rows));
  for (int i = 0; i < *rows; ++i) {
    std::vector<std::optional<std::string_view>> row;
    row.reserve(static_cast<size_t>(*count));
    for (int c = 0; c < *count; ++c) {
      auto cell = r.Bytes();
      if (!cell) return Fail(cell.error());
      // Stores a view or null, not a copy; the cell stays raw until DecodeValue is called on it.
      row.push_back(*cell);
    }
    res.rows.push_back(std::move(row));
  }
  return res;
}

// ---- values ----

std::string VarintText(std::string_view be) {
  if (be.empty()) return "0";
  std::vector<uint8_t> mag(be.begin(), be.end());
  // The top bit of the first byte is the sign. For ff 38, inverting gives 00 c7 and adding one
  // gives 00 c8, so the magnitude is 200 and the text "-200".
  const bool negative = mag[0] & 0x80;
  if (negative) {
    // Two's complement back to the magnitude: invert, add one.
    for (auto& b : mag) b = static_cast<uint8_t>(~b);
    for (size_t i = mag.size(); i-- > 0;) {
      // The carry goes on to the next higher byte only when this one wrapped round to 0.
      if (++mag[i] != 0) break;
    }
  }
  std::string digits;
  size_t start = 0;
  // Long division by 10 over the whole number: each pass leaves the quotient in mag and yields one
  // digit, the lowest first. For 200 the passes give 0, 0, 2, which the reverse below puts in
  // order. `start` skips leading bytes that have become 0, so later passes get shorter.
  while (start < mag.size()) {
    unsigned rem = 0;
    for (size_t i = start; i < mag.size(); ++i) {
      unsigned cur = (rem << 8) | mag[i];
      mag[i] = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
    while (start < mag.size() && mag[start] == 0) ++start;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The sign is added at the end because the digits are still reversed here.
  if (negative && digits != "0") digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Does not check the length itself; Decode makes sure of 16 bytes before calling it.
std::string UUIDText(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<uint8_t>(b[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string EncodeText(std::string_view s) { return std::string(s); }

std::string EncodeInt(int32_t v) {
  std::string out;
  PutBigEndian(out, static_cast<uint32_t>(v), 4);
  return out;
}

namespace {

// A custom type of this class is decoded as a duration; other custom types are handed on as bytes.
constexpr std::string_view kDurationClass = "org.apache.cassandra.db.marshal.DurationType";

std::unexpected<Error> BadSize(std::string_view type, size_t want, size_t got) {
  return Fail(Sprintf("cannot decode %s: expected %d bytes, got %d", type, want, got));
}

// Decimal text takes time quadratic in the length, so big integers beyond any column's use
// (4096 bytes: some 9800 digits) are refused rather than converted.
constexpr size_t kMaxVarint = 4096;
std::unexpected<Error> TooLong(std::string_view type, size_t n) {
  return Fail(Sprintf("cannot decode %s: %d bytes, more than %d", type, n, kMaxVarint));
}

// As Java's BigDecimal writes it (Cassandra's own form): plain digits while the scale is not
// negative and the number is not below 1e-6, otherwise one digit, a fraction and an exponent,
// so that a hostile scale cannot make the text billions of characters long.
std::string DecimalText(int32_t scale, std::string_view unscaled) {
  std::string digits = VarintText(unscaled);
  bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  // The exponent of the first digit in scientific form. The scale is widened before it is negated,
  // because the lowest int32_t has no positive counterpart in 32 bits.
  const int64_t adjusted = -static_cast<int64_t>(scale) + static_cast<int64_t>(digits.size()) - 1;
  std::string out;
  if (scale >= 0 && adjusted >= -6) {
    auto s = static_cast<size_t>(scale);
    // Pads with zeros until one digit stands before the point: 5 with scale 3 becomes 0005 and
    // then 0.005. With 12345 and scale 2 no padding is needed and the text is 123.45.
    if (digits.size() <= s) digits.insert(0, s - digits.size() + 1, '0');
    if (s > 0) digits.insert(digits.size() - s, ".");
    out = digits;
  } else {
    // Taken for a negative scale or a very small number: 12 with scale -3 has adjusted = 4 and
    // gives 1.2E+4, and 1 with scale 10 gives 1E-10.
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += Sprintf("E%s%d", adjusted >= 0 ? "+" : "", adjusted);
  }
  return negative ? "-" + out : out;
}

// Days with 2^31 at 1970-01-01.
std::string DateText(uint32_t n) {
  // The civil calendar from a day count (H. Hinnant's algorithm) in 64 bits: CQL dates reach
  // some 5.8 million years either side, beyond what std::chrono::year holds.
  int64_t z = static_cast<int64_t>(n) - (int64_t{1} << 31) + 719468;
  // An era is 400 years, or 146097 days. Division in C++ rounds toward zero, so a negative z is
  // shifted first to round down, which keeps doe between 0 and 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March (mp 0), which puts the leap day at the end of the counted year.
  // January and February are then mp 10 and 11 and belong to the next calendar year, hence the 1
  // added below. For n = 2^31, era is 4, yoe 369, doy 306 and mp 10, giving 1970-01-01.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return Sprintf("%04d-%02d-%02d", year, month, day);
}

// Expects a time within one day, which Decode has checked. Trailing zeros of the fraction are
// dropped: 3723500000000 ns gives 01:02:03.5.
std::string TimeText(int64_t ns) {
  int64_t s = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  std::string out = Sprintf("%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  if (frac != 0) {
    std::string f = Sprintf("%09d", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// The protocol's variable-length signed integer (zig-zag, leading ones count extra bytes).
Result<int64_t> ReadVint(Reader& r) {
  auto first = r.Byte();
  if (!first) return Fail(first.error());
  int extra = 0;
  while (extra < 8 && (*first & (0x80 >> extra))) ++extra;
  // The bits after the leading ones and the 0 that ends them are the top of the value. For 81 00,
  // extra is 1, the first byte gives 1 and the next makes it 256, which unfolds to 128. A first
  // byte of ff carries no value bits and is followed by eight full bytes.
  uint64_t v = extra == 8 ? 0 : (*first & (0xff >> (extra + 1)));
  for (int i = 0; i < extra; ++i) {
    auto b = r.Byte();
    if (!b) return Fail(b.error());
    v = (v << 8) | *b;
  }
  // Undoes the zig-zag: the lowest bit is the sign, and when it is set the second operand is all
  // ones and inverts the rest. So 0, 1, 2, 3 become 0, -1, 1, -2.
  return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// As CQL writes a duration literal: 1y2mo3d4h5m6s7ms8us9ns, "-" before a negative one.
Result<std::string> DurationText(std::string_view cell) {
  Reader r(cell);
  auto months = ReadVint(r);
  if (!months) return Fail(months.error());
  auto days = ReadVint(r);
  if (!days) return Fail(days.error());
  auto nanos = ReadVint(r);
  if (!nanos) return Fail(nanos.error());
  bool negative = *months < 0 || *days < 0 || *nanos < 0;
  // Adding one before negating avoids overflow for the lowest int64_t, whose magnitude fits only
  // in the unsigned type.
  auto abs = [](int64_t v) { return v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : uint64_t(v); };
  uint64_t mo = abs(*months), d = abs(*days), ns = abs(*nanos);
  std::string out = negative ? "-" : "";
  auto part = [&](uint64_t v, std::string_view unit) {
    if (v != 0) out += std::to_string(v) + std::string(unit);
  };
  // Months, days and nanoseconds are split up separately and never carried into one another, since
  // a month has no fixed number of days nor a day of hours. 14 months give 1y2mo, while 30 hours
  // stay 30h.
  part(mo / 12, "y");
  part(mo % 12, "mo");
  part(d, "d");
  part(ns / 3'600'000'000'000, "h");
  part(ns / 60'000'000'000 % 60, "m");
  part(ns / 1'000'000'000 % 60, "s");
  part(ns / 1'000'000 % 1000, "ms");
  part(ns / 1000 % 1000, "us");
  part(ns % 1000, "ns");
  if (out.empty() || out == "-") out = "0s";
  return out;
}

// Declared ahead because Decode and DecodeElements call each other for nested collections.
Result<Value> Decode(const Type& t, std::optional<std::string_view> cell, int depth);

Result<ValueList> DecodeElements(const Type& elem, std::string_view cell, int depth) {
  Reader r(cell);
  auto n = r.Int();
  if (!n) return Fail(n.error());
  // An element takes at least its 4 length bytes, so the count cannot exceed a quarter of what is
  // left.
  if (*n < 0 || static_cast<size_t>(*n) > r.left() / 4) return Malformed("collection size");
  ValueList out;
  for (int i = 0; i < *n; ++i) {
    auto b = r.Bytes();
    if (!b) return Fail(b.error());
    auto v = Decode(elem, *b, depth + 1);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Works in two switches around the test for an empty cell. Texts, blobs and custom types other
// than durations are settled first, because for them empty is a real value; for the types in the
// second switch an empty cell becomes null. Nested values recurse along t.params, so the recursion
// goes no deeper than the type itself.
Result<Value> Decode(const Type& t, std::optional<std::string_view> cell, int depth) {
  if (!cell) return Value();
  std::string_view b = *cell;
  switch (t.id) {
    case Type::kAscii:
    case Type::kVarchar:
      return Value(std::string(b));
    case Type::kBlob:
      return Value(adapter::Bytes{std::string(b)});
    case Type::kCustom:
      if (t.custom == kDurationClass) break;
      return Value(adapter::Bytes{std::string(b)});
    default:
      break;
  }
  // An empty cell of a fixed-size type is how older clients stored "no value".
  if (b.empty()) return Value();
  switch (t.id) {
    case Type::kBigint:
    case Type::kCounter:
    case Type::kTimestamp: {
      if (b.size() != 8) return BadSize(t.id == Type::kCounter ? "counter" : "bigint", 8, b.size());
      auto v = static_cast<int64_t>(BigEndian(b));
      if (t.id != Type::kTimestamp) return Value(v);
      // A time holds nanoseconds in 64 bits (about 1677 to 2262); a stamp beyond that (a
      // far-off date stored in a table) is shown as its count of milliseconds.
      int64_t ns;
      // The stamp arrives in milliseconds and is multiplied to nanoseconds; the builtin reports
      // overflow instead of wrapping to a wrong date.
      if (__builtin_mul_overflow(v, int64_t{1'000'000}, &ns)) return Value(v);
      TimeValue tv;
      tv.at = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
      return Value(tv);
    }
    case Type::kInt:
      if (b.size() != 4) return BadSize("int", 4, b.size());
      return Value(static_cast<int32_t>(static_cast<uint32_t>(BigEndian(b))));
    case Type::kSmallint:
      if (b.size() != 2) return BadSize("smallint", 2, b.size());
      return Value(static_cast<int16_t>(static_cast<uint16_t>(BigEndian(b))));
    case Type::kTinyint:
      if (b.size() != 1) return BadSize("tinyint", 1, b.size());
      return Value(static_cast<int8_t>(b[0]));
    case Type::kBoolean:
      if (b.size() != 1) return BadSize("boolean", 1, b.size());
      return Value(b[0] != 0);
    case Type::kDouble: {
      if (b.size() != 8) return BadSize("double", 8, b.size());
      uint64_t bits = BigEndian(b);
      double d;
      // Copies the bit pattern; a cast would convert the integer's numeric value instead.
      std::memcpy(&d, &bits, 8);
      return Value(d);
    }
    case Type::kFloat: {
      if (b.size() != 4) return BadSize("float", 4, b.size());
      auto bits = static_cast<uint32_t>(BigEndian(b));
      float f;
      std::memcpy(&f, &bits, 4);
      return Value(static_cast<double>(f));
    }
    case Type::kUuid:
    case Type::kTimeuuid:
      if (b.size() != 16) return BadSize("uuid", 16, b.size());
      return Value(TypedText{"uuid", UUIDText(b)});
    case Type::kVarint:
      if (b.size() > kMaxVarint) return TooLong("varint", b.size());
      return Value(TypedText{"varint", VarintText(b)});
    case Type::kDecimal: {
      // The first 4 bytes are the scale and the rest the unscaled integer, which may be empty and
      // then counts as 0.
      if (b.size() < 4) return BadSize("decimal", 4, b.size());
      if (b.size() - 4 > kMaxVarint) return TooLong("decimal", b.size() - 4);
      auto scale = static_cast<int32_t>(static_cast<uint32_t>(BigEndian(b.substr(0, 4))));
      return Value(TypedText{"decimal", DecimalText(scale, b.substr(4))});
    }
    case Type::kInet: {
      char text[INET6_ADDRSTRLEN] = {};
      if (b.size() != 4 && b.size() != 16) return BadSize("inet", 16, b.size());
      // The length alone tells the family, 4 bytes for IPv4 and 16 for IPv6. The bytes are already
      // in the network order inet_ntop takes, and the buffer is large enough for either form.
      inet_ntop(b.size() == 4 ? AF_INET : AF_INET6, b.data(), text, sizeof text);
      return Value(TypedText{"inet", text});
    }
    case Type::kDate:
      if (b.size() != 4) return BadSize("date", 4, b.size());
      return Value(TypedText{"date", DateText(static_cast<uint32_t>(BigEndian(b)))});
    case Type::kTime: {
      if (b.size() != 8) return BadSize("time", 8, b.size());
      auto ns = static_cast<int64_t>(BigEndian(b));
      if (ns < 0 || ns >= 86'400'000'000'000) return Fail("cannot decode time: out of range");
      return Value(TypedText{"time", TimeText(ns)});
    }
    case Type::kCustom:
    case Type::kDuration: {
      auto text = DurationText(b);
      if (!text) return Fail(text.error());
      return Value(TypedText{"duration", *text});
    }
    case Type::kList:
    case Type::kSet: {
      if (t.params.size() != 1) return Malformed("collection type");
      auto l = DecodeElements(t.params[0], b, depth);
      if (!l) return Fail(l.error());
      return Value(std::move(*l));
    }
    case Type::kMap: {
      if (t.params.size() != 2) return Malformed("map type");
      Reader r(b);
      auto n = r.Int();
      if (!n) return Fail(n.error());
      // An entry has two length fields of 4 bytes each, hence at least 8 bytes.
      if (*n < 0 || static_cast<size_t>(*n) > r.left() / 8) return Malformed("map size");
      ValueMap m;
      for (int i = 0; i < *n; ++i) {
        auto kb = r.Bytes();
        if (!kb) return Fail(kb.error());
        auto vb = r.Bytes();
        if (!vb) return Fail(vb.error());
        auto k = Decode(t.params[0], *kb, depth + 1);
        if (!k) return Fail(k.error());
        auto v = Decode(t.params[1], *vb, depth + 1);
        if (!v) return Fail(v.error());
        // Keys are held as text, so if two keys have the same text the later entry replaces the
        // earlier one.
        m.insert_or_assign(safeTypeString(*k), std::move(*v));
      }
      return Value(std::move(m));
    }
    case Type::kTuple:
    case Type::kUdt: {
      Reader r(b);
      ValueList items;
      ValueMap fields;
      for (size_t i = 0; i < t.params.size(); ++i) {
        // A user type value may end before its later fields (added after it was written).
        std::optional<std::string_view> fb;
        // Once the bytes run out, fb stays empty and the remaining fields decode to null, so the
        // result still has an entry for each field of the type.
        if (r.left() > 0) {
          auto got = r.Bytes();
          if (!got) return Fail(got.error());
          fb = *got;
        }
        auto v = Decode(t.params[i], fb, depth + 1);
        if (!v) return Fail(v.error());
        if (t.id == Type::kTuple) {
          items.push_back(std::move(*v));
        } else {
          fields.insert_or_assign(i < t.fields.size() ? t.fields[i] : std::to_string(i),
                                  std::move(*v));
        }
      }
      if (t.id == Type::kTuple) return Value(std::move(items));
      return Value(std::move(fields));
    }
    default:
      return Malformed(Sprintf("unknown type id 0x%04x", t.id));
  }
}

}  // namespace

Result<Value> DecodeValue(const Type& t, std::optional<std::string_view> cell) {
  return Decode(t, cell, 0);
}

}  // namespace vl::dbclient::adapter::cql
