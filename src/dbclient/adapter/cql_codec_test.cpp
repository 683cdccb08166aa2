// The native protocol's byte forms: what a server sends, decoded, and what it must not be
// trusted with.
#include "dbclient/adapter/cql_codec.h"

#include <gtest/gtest.h>

namespace vl::dbclient::adapter::cql {
namespace {

std::string Hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Type Simple(uint16_t id) {
  Type t;
  t.id = id;
  return t;
}
Type Of(uint16_t id, std::vector<Type> params) {
  Type t;
  t.id = id;
  t.params = std::move(params);
  return t;
}

TEST(CqlValues, ScalarsDecodeToTheirRowForms) {
  struct Case {
    uint16_t type;
    std::string hex;
    Value want;
  } cases[] = {
      {Type::kInt, "ffffffff", Value(-1)},
      {Type::kBigint, "0020000000000001", Value(int64_t{9007199254740993})},
      {Type::kSmallint, "8000", Value(-32768)},
      {Type::kTinyint, "7f", Value(127)},
      {Type::kBoolean, "01", Value(true)},
      {Type::kDouble, "3ff8000000000000", Value(1.5)},
      {Type::kFloat, "3fc00000", Value(1.5)},
      {Type::kVarchar, "c3a9", Value("é")},
      {Type::kBlob, "00ff", Value(Bytes{std::string("\x00\xff", 2)})},
      {Type::kUuid, "123e4567e89b12d3a456426614174000",
       Value(TypedText{"uuid", "123e4567-e89b-12d3-a456-426614174000"})},
      {Type::kVarint, "ff", Value(TypedText{"varint", "-1"})},
      {Type::kVarint, "0100", Value(TypedText{"varint", "256"})},
      {Type::kVarint, "80000000000000000000000000000000",
       Value(TypedText{"varint", "-170141183460469231731687303715884105728"})},
      {Type::kDecimal, "00000003cfc7", Value(TypedText{"decimal", "-12.345"})},
      {Type::kDecimal, "0000000405", Value(TypedText{"decimal", "0.0005"})},
      {Type::kDecimal, "fffffffe07", Value(TypedText{"decimal", "7E+2"})},
      {Type::kDecimal, "000000093039", Value(TypedText{"decimal", "0.000012345"})},
      {Type::kDecimal, "0000000a3039", Value(TypedText{"decimal", "0.0000012345"})},
      {Type::kDecimal, "0000000b3039", Value(TypedText{"decimal", "1.2345E-7"})},
      {Type::kDecimal, "800000003039", Value(TypedText{"decimal", "1.2345E+2147483652"})},
      {Type::kInet, "7f000001", Value(TypedText{"inet", "127.0.0.1"})},
      {Type::kInet, "00000000000000000000000000000001", Value(TypedText{"inet", "::1"})},
      {Type::kDate, "80004c66", Value(TypedText{"date", "2023-07-20"})},
      {Type::kDate, "7fffffff", Value(TypedText{"date", "1969-12-31"})},
      {Type::kDate, "00000000", Value(TypedText{"date", "-5877641-06-23"})},
      {Type::kDate, "ffffffff", Value(TypedText{"date", "5881580-07-11"})},
      {Type::kTime, "00002d06ce0cd080", Value(TypedText{"time", "13:45:07.25"})},
      {Type::kDuration,
       "1c06"
       "fc06c5a82f5c08",
       Value(TypedText{"duration", "1y2mo3d1h2m3s4ns"})},
      {Type::kDuration, "010000", Value(TypedText{"duration", "-1mo"})},
  };
  for (const auto& c : cases) {
    auto v = DecodeValue(Simple(c.type), Hex(c.hex));
    ASSERT_TRUE(v) << c.hex << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.hex << " gave " << DebugString(*v);
  }
}

TEST(CqlValues, TimestampsNullsAndEmptyCells) {
  auto ts = DecodeValue(Simple(Type::kTimestamp), Hex("0000018df4bc57f4"));
  ASSERT_TRUE(ts);
  EXPECT_EQ(FormatTimeValue(ts->as_time()), "2024-02-29T12:00:00.5Z");
  // Stamps past what a time holds come back as their milliseconds, not as a wrapped time.
  for (int64_t ms :
       {INT64_MAX, INT64_MIN, int64_t{9'300'000'000'000'000}, -9'300'000'000'000'000}) {
    Writer w;
    w.Long(ms);
    auto far = DecodeValue(Simple(Type::kTimestamp), w.str());
    ASSERT_TRUE(far) << ms;
    EXPECT_EQ(*far, Value(ms)) << ms;
  }
  auto last = DecodeValue(Simple(Type::kTimestamp), Hex("000008637bd05af6"));
  ASSERT_TRUE(last);
  EXPECT_EQ(FormatTimeValue(last->as_time()), "2262-04-11T23:47:16.854Z");
  EXPECT_TRUE(DecodeValue(Simple(Type::kInt), std::nullopt)->is_null());
  // An empty cell of a fixed-size type is "no value"; an empty text is a text.
  EXPECT_TRUE(DecodeValue(Simple(Type::kInt), "")->is_null());
  EXPECT_EQ(*DecodeValue(Simple(Type::kVarchar), ""), Value(""));
  auto huge = DecodeValue(Simple(Type::kVarint), std::string(5000, '\x7f'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "cannot decode varint: 5000 bytes, more than 4096");
  auto bad = DecodeValue(Simple(Type::kInt), Hex("0102"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot decode int: expected 4 bytes, got 2");
}

std::string Cell(const std::optional<std::string>& b) {
  Writer w;
  w.Bytes(b);
  return w.str();
}

TEST(CqlValues, CollectionsTuplesAndUserTypes) {
  Writer list;
  list.Int(2);
  list.Bytes(std::string("a"));
  list.Bytes(std::nullopt);
  auto l = DecodeValue(Of(Type::kList, {Simple(Type::kVarchar)}), list.str());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(*l, Value(ValueList{Value("a"), Value()}));

  // Map keys of other types are written as text.
  Writer map;
  map.Int(1);
  map.Bytes(EncodeInt(7));
  map.Bytes(std::string("seven"));
  auto m = DecodeValue(Of(Type::kMap, {Simple(Type::kInt), Simple(Type::kVarchar)}), map.str());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Value(ValueMap{{"7", Value("seven")}}));

  Writer tup;
  tup.Bytes(EncodeInt(1));
  tup.Bytes(std::string("x"));
  auto t = DecodeValue(Of(Type::kTuple, {Simple(Type::kInt), Simple(Type::kVarchar)}), tup.str());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Value(ValueList{Value(1), Value("x")}));

  // A user type value written before its last field was added ends early: that field is null.
  Type udt = Of(Type::kUdt, {Simple(Type::kVarchar), Simple(Type::kInt)});
  udt.fields = {"street", "zip"};
  auto u = DecodeValue(udt, Cell(std::string("Main")));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(*u, Value(ValueMap{{"street", Value("Main")}, {"zip", Value()}}));

  // A collection that claims more elements than its bytes can hold is refused, not allocated.
  Writer huge;
  huge.Int(0x7fffffff);
  auto h = DecodeValue(Of(Type::kList, {Simple(Type::kInt)}), huge.str());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "malformed frame: collection size");
}

TEST(CqlFrames, HeadersAndBodies) {
  std::string f = EncodeFrame(3, kQuery, "abc");
  EXPECT_EQ(f, std::string("\x04\x00\x00\x03\x07\x00\x00\x00\x03"
                           "abc",
                           12));

  auto h = ParseHeader(std::string("\x84\x08\xff\xff\x08\x00\x00\x00\x05", 9));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->stream, -1);
  EXPECT_EQ(h->opcode, kResult);
  EXPECT_EQ(h->length, 5u);

  // A server speaking another version, or announcing a body past the protocol's bound.
  auto v3 = ParseHeader(std::string("\x83\x00\x00\x00\x08\x00\x00\x00\x00", 9));
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().message(), "unexpected protocol version 0x83 in a response (want 0x84)");
  EXPECT_FALSE(ParseHeader(std::string("\x84\x00\x00\x00\x08\x7f\xff\xff\xff", 9)));

  // Warnings come before the body and are passed on.
  Writer w;
  w.Short(1);
  w.String("Aggregation query used without partition key");
  w.Int(1);
  std::vector<std::string> warnings;
  auto body = BodyOf(FrameHeader{0x84, kFlagWarning, 0, kResult, 0}, w.str(), &warnings);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string("\x00\x00\x00\x01", 4));
  EXPECT_EQ(warnings, std::vector<std::string>{"Aggregation query used without partition key"});
}

TEST(CqlFrames, RowsResults) {
  Writer w;
  w.Int(ResultBody::kRows);
  w.Int(0x0003);  // global table spec, paging state
  w.Int(2);
  w.Bytes(std::string("\x01\x02", 2));
  w.String("ks");
  w.String("t");
  w.String("id");
  w.Short(Type::kInt);
  w.String("m");
  w.Short(Type::kMap);
  w.Short(Type::kVarchar);
  w.Short(Type::kInt);
  w.Int(1);
  w.Bytes(EncodeInt(5));
  w.Bytes(std::nullopt);
  auto r = ParseResult(w.take());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->names, (std::vector<std::string>{"id", "m"}));
  EXPECT_EQ(r->types[1].params.size(), 2u);
  EXPECT_EQ(r->paging_state, std::string("\x01\x02", 2));
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(*DecodeValue(r->types[0], r->rows[0][0]), Value(5));
  EXPECT_FALSE(r->rows[0][1].has_value());

  // Cut anywhere, the same body is refused with a message, never read past its end.
  std::string whole = *r->body;
  for (size_t n = 0; n < whole.size(); ++n) {
    auto cut = ParseResult(whole.substr(0, n));
    EXPECT_FALSE(cut) << "cut at " << n;
  }
  // A row count beyond what the bytes can hold.
  Writer lie;
  lie.Int(ResultBody::kRows);
  lie.Int(0x0001);
  lie.Int(1);
  lie.String("ks");
  lie.String("t");
  lie.String("id");
  lie.Short(Type::kInt);
  lie.Int(1'000'000'000);
  auto l = ParseResult(lie.take());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "malformed frame: row count");

  // Rows of no columns take no bytes, yet each costs a vector: the same bound holds for them.
  for (int32_t rows : {1 << 24, 1, 2}) {
    Writer none;
    none.Int(ResultBody::kRows);
    none.Int(0x0001);
    none.Int(0);
    none.String("ks");
    none.String("t");
    none.Int(rows);
    none.Int(0);  // four bytes: room for one row of one cell, which is all the bound allows
    auto n = ParseResult(none.take());
    EXPECT_EQ(n.has_value(), rows == 1) << rows;
    if (n) {
      EXPECT_EQ(n->rows.size(), 1u);
    } else {
      EXPECT_EQ(n.error().message(), "malformed frame: row count");
    }
  }
}

// Bytes flipped anywhere in a rows result with nested types: parsing and decoding either
// succeed or fail with a message, never read outside the buffer (the sanitizers watch) and
// never build texts out of proportion to the input (a decimal's scale, say).
TEST(CqlFrames, DamagedResultsFailCleanly) {
  Writer w;
  w.Int(ResultBody::kRows);
  w.Int(0x0001);
  w.Int(2);
  w.String("ks");
  w.String("t");
  w.String("m");
  w.Short(Type::kMap);
  w.Short(Type::kVarchar);
  w.Short(Type::kList);
  w.Short(Type::kTuple);
  w.Short(2);
  w.Short(Type::kDecimal);
  w.Short(Type::kDuration);
  w.String("u");
  w.Short(Type::kUdt);
  w.String("ks");
  w.String("addr");
  w.Short(1);
  w.String("zip");
  w.Short(Type::kVarint);
  w.Int(1);
  Writer tuple;
  tuple.Bytes(
      Hex("00000002"
          "0101"));
  tuple.Bytes(Hex("020406"));
  Writer list;
  list.Int(1);
  list.Bytes(tuple.str());
  Writer map;
  map.Int(1);
  map.Bytes(std::string("k"));
  map.Bytes(list.str());
  w.Bytes(map.str());
  Writer udt;
  udt.Bytes(Hex("ff00"));
  w.Bytes(udt.str());
  const std::string good = w.take();
  {
    auto r = ParseResult(good);
    ASSERT_TRUE(r) << r.error().message();
    auto m = DecodeValue(r->types[0], r->rows[0][0]);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(
        DebugString(*m),
        DebugString(Value(ValueMap{
            {"k", Value(ValueList{Value(ValueList{Value(TypedText{"decimal", "2.57"}),
                                                  Value(TypedText{"duration", "1mo2d3ns"})})})}})));
  }
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    for (int k = 0, n = 1 + static_cast<int>(next() % 3); k < n; ++k) {
      bad[next() % bad.size()] = static_cast<char>(next());
    }
    auto r = ParseResult(bad);
    if (!r) continue;
    for (const auto& row : r->rows) {
      for (size_t c = 0; c < row.size() && c < r->types.size(); ++c) {
        (void)DecodeValue(r->types[c], row[c]);
      }
    }
  }
}

TEST(CqlFrames, ServerErrors) {
  Writer w;
  w.Int(0x2200);
  w.String("unconfigured table nope");
  auto e = ParseError(w.str());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 0x2200);
  EXPECT_EQ(e->message, "unconfigured table nope");
}

}  // namespace
}  // namespace vl::dbclient::adapter::cql
