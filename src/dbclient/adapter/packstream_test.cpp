#include "dbclient/adapter/packstream.h"

#include <gtest/gtest.h>

#include <limits>

namespace vl::dbclient::adapter::packstream {
namespace {

Item roundTrip(const Value& v) {
  std::string wire;
  PackValue(wire, v);
  size_t pos = 0;
  auto got = Decode(wire, &pos);
  EXPECT_TRUE(got) << got.error().message();
  EXPECT_EQ(pos, wire.size());
  return got ? *got : Item{};
}

TEST(PackStream, IntegersUseTheSmallestWidthAndComeBackSigned) {
  struct Case {
    int64_t v;
    size_t bytes;
  } cases[] = {{0, 1},
               {127, 1},
               {-16, 1},
               {-17, 2},
               {-128, 2},
               {128, 3},
               {-32768, 3},
               {32768, 5},
               {std::numeric_limits<int32_t>::min(), 5},
               {int64_t{1} << 31, 9},
               {std::numeric_limits<int64_t>::min(), 9},
               {std::numeric_limits<int64_t>::max(), 9}};
  for (const auto& c : cases) {
    std::string wire;
    PackInt(wire, c.v);
    EXPECT_EQ(wire.size(), c.bytes) << c.v;
    size_t pos = 0;
    auto got = Decode(wire, &pos);
    ASSERT_TRUE(got) << c.v;
    EXPECT_EQ(got->kind, Item::Kind::kInt);
    EXPECT_EQ(got->i, c.v);
  }
}

TEST(PackStream, ValuesRoundTrip) {
  std::string longText(70000, 'x');
  Item text = roundTrip(Value(longText));
  EXPECT_EQ(text.s, longText);
  Item f = roundTrip(Value(-2.5));
  EXPECT_EQ(f.kind, Item::Kind::kFloat);
  EXPECT_EQ(f.f, -2.5);
  ValueList many;
  for (int i = 0; i < 300; ++i) many.push_back(Value(int64_t{i}));
  Item list = roundTrip(Value(ValueMap{{"l", Value(many)}, {"b", Value(Bytes{"\x01\x02"})}}));
  ASSERT_EQ(list.kind, Item::Kind::kMap);
  ASSERT_NE(list.Find("l"), nullptr);
  EXPECT_EQ(list.Find("l")->list.size(), 300u);
  EXPECT_EQ(list.Find("l")->list[299].i, 299);
  EXPECT_EQ(list.Find("b")->kind, Item::Kind::kBytes);
  EXPECT_EQ(list.Find("b")->s, "\x01\x02");
}

TEST(PackStream, RefusesBrokenInput) {
  struct Case {
    std::string wire, want;
  } cases[] = {
      {"\xD0", "packstream: value cut short"},
      {"\x85"
       "ab",
       "packstream: value cut short"},
      {"\xCB\x01", "packstream: value cut short"},
      {"\xD6\xFF\xFF\xFF\xFF", "packstream: value cut short"},
      {"\xA1\x01\x01", "packstream: map key is not text"},
      {"\xC7", "packstream: unknown marker 0xc7"},
      {std::string(70, '\x91') + "\x01", "packstream: values nested too deeply"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto got = Decode(c.wire, &pos);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vl::dbclient::adapter::packstream
