/*
 * Converts between PackStream bytes, the encoding of Bolt messages, and items or client values.
 * Decoding reads a marker byte, takes the kind and size from it and recurses into containers,
 * moving the caller's position along so that repeated calls read consecutive values. Short input,
 * an unknown marker or too much nesting ends in an error, with the position possibly part-way
 * through a value. The packing functions append to the caller's string and keep no state; a list,
 * map or structure header writes just the count, so the caller must append that many entries
 * itself.
 */
#include "dbclient/adapter/packstream.h"

#include <bit>
#include <cstring>

#include "base/format.h"
#include "dbclient/adapter/mongo.h"

namespace vl::dbclient::adapter::packstream {

namespace {

// Bounds the recursion in any(), so deeply nested input ends in an error instead of exhausting the
// stack. The outermost value is at depth 0.
constexpr int kMaxDepth = 64;

// Writes the low bytes of v, highest first: 300 in two bytes is 01 2C. Negative numbers arrive in
// two's complement, so dropping the upper bytes keeps their value as long as they fit the width.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// The position belongs to the caller and must not lie past the end of data, because the remaining
// size is computed by unsigned subtraction.
struct reader {
  std::string_view data;
  size_t* pos;

  Result<uint64_t> be(int bytes) {
    if (data.size() - *pos < static_cast<size_t>(bytes)) return Fail("packstream: value cut short");
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<uint8_t>(data[(*pos)++]);
    return v;
  }
  Result<std::string> take(uint64_t n) {
    // Comparing n with the bytes left, rather than adding it to the position, cannot overflow
    // however large the length is.
    if (data.size() - *pos < n) return Fail("packstream: value cut short");
    std::string s(data.substr(*pos, n));
    *pos += n;
    return s;
  }

  Result<Item> any(int depth) {
    if (depth > kMaxDepth) return Fail("packstream: values nested too deeply");
    auto m = be(1);
    if (!m) return Fail(m.error());
    const uint8_t marker = static_cast<uint8_t>(*m);
    Item it;
    auto sized = [&](int bytes) -> Result<uint64_t> { return be(bytes); };
    auto items = [&](uint64_t n, Item::Kind k) -> Result<Item> {
      it.kind = k;
      // An entry takes at least one byte, so a count above the bytes left can never be met.
      // Checking first turns away a huge count before the loop starts.
      if (n > data.size() - *pos) return Fail("packstream: value cut short");
      for (uint64_t j = 0; j < n; ++j) {
        if (k == Item::Kind::kMap) {
          auto key = any(depth + 1);
          if (!key) return Fail(key.error());
          if (key->kind != Item::Kind::kString) return Fail("packstream: map key is not text");
          auto val = any(depth + 1);
          if (!val) return Fail(val.error());
          // Entries stay in wire order and repeated keys are kept; Find then returns the first.
          it.map.push_back({std::move(key->s), std::move(*val)});
        } else {
          auto val = any(depth + 1);
          if (!val) return Fail(val.error());
          it.list.push_back(std::move(*val));
        }
      }
      return it;
    };
    auto text = [&](uint64_t n, Item::Kind k) -> Result<Item> {
      auto s = take(n);
      if (!s) return Fail(s.error());
      it.kind = k;
      it.s = std::move(*s);
      return it;
    };
    if (marker < 0x80) {
      it.kind = Item::Kind::kInt;
      it.i = marker;
      return it;
    }
    if (marker >= 0xF0) {
      it.kind = Item::Kind::kInt;
      // The markers 0xF0 to 0xFF are themselves the numbers -16 to -1.
      it.i = static_cast<int8_t>(marker);
      return it;
    }
    // For small values the high half of the marker gives the kind and the low half the size, so
    // 0x85 starts a text of five bytes.
    switch (marker & 0xF0) {
      case 0x80:
        return text(marker & 0x0F, Item::Kind::kString);
      case 0x90:
        return items(marker & 0x0F, Item::Kind::kList);
      case 0xA0:
        return items(marker & 0x0F, Item::Kind::kMap);
      case 0xB0: {
        // The tag sits between the marker and the fields, so it must be read before them.
        auto tag = be(1);
        if (!tag) return Fail(tag.error());
        it.tag = static_cast<uint8_t>(*tag);
        return items(marker & 0x0F, Item::Kind::kStruct);
      }
      default:
        break;
    }
    switch (marker) {
      case 0xC0:
        return it;
      case 0xC1: {
        auto bits = be(8);
        if (!bits) return Fail(bits.error());
        it.kind = Item::Kind::kFloat;
        it.f = std::bit_cast<double>(*bits);
        return it;
      }
      case 0xC2:
      case 0xC3:
        it.kind = Item::Kind::kBool;
        it.b = marker == 0xC3;
        return it;
      case 0xC8:
      case 0xC9:
      case 0xCA:
      case 0xCB: {
        // The four markers stand for widths of 1, 2, 4 and 8 bytes.
        const int bytes = 1 << (marker - 0xC8);
        auto v = be(bytes);
        if (!v) return Fail(v.error());
        it.kind = Item::Kind::kInt;
        // Sign-extend from the width on the wire.
        const int shift = 64 - 8 * bytes;
        // For C9 FF 38 the shift is 48: 0xFF38 moves to the top and comes back as -200. The left
        // shift is done unsigned, the right shift signed so that it copies the sign bit.
        it.i = static_cast<int64_t>(*v << shift) >> shift;
        return it;
      }
      case 0xCC:
      case 0xCD:
      case 0xCE: {
        // Lengths are 1, 2 or 4 bytes wide and unsigned, so unlike integers they are not
        // sign-extended.
        auto n = sized(1 << (marker - 0xCC));
        if (!n) return Fail(n.error());
        return text(*n, Item::Kind::kBytes);
      }
      case 0xD0:
      case 0xD1:
      case 0xD2: {
        auto n = sized(1 << (marker - 0xD0));
        if (!n) return Fail(n.error());
        return text(*n, Item::Kind::kString);
      }
      case 0xD4:
      case 0xD5:
      case 0xD6: {
        auto n = sized(1 << (marker - 0xD4));
        if (!n) return Fail(n.error());
        return items(*n, Item::Kind::kList);
      }
      case 0xD8:
      case 0xD9:
      case 0xDA: {
        auto n = sized(1 << (marker - 0xD8));
        if (!n) return Fail(n.error());
        return items(*n, Item::Kind::kMap);
      }
      default:
        return Fail(Sprintf("packstream: unknown marker 0x%02x", static_cast<int>(marker)));
    }
  }
};

}  // namespace

// Returns null when the key is absent. The pointer refers into this item and lasts only while its
// map is unchanged.
const Item* Item::Find(std::string_view key) const {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<Item> Decode(std::string_view data, size_t* pos) { return reader{data, pos}.any(0); }

void PackNull(std::string& out) { out.push_back(static_cast<char>(0xC0)); }
void PackBool(std::string& out, bool v) { out.push_back(static_cast<char>(v ? 0xC3 : 0xC2)); }

// Picks the shortest form that holds v. For example, 127 is one byte, while 128 exceeds a signed
// byte and becomes C9 00 80.
void PackInt(std::string& out, int64_t v) {
  if (v >= -16 && v < 128) {
    out.push_back(static_cast<char>(static_cast<int8_t>(v)));
  } else if (v >= INT8_MIN && v <= INT8_MAX) {
    out.push_back(static_cast<char>(0xC8));
    putBE(out, static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN && v <= INT16_MAX) {
    out.push_back(static_cast<char>(0xC9));
    putBE(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out.push_back(static_cast<char>(0xCA));
    putBE(out, static_cast<uint64_t>(v), 4);
  } else {
    out.push_back(static_cast<char>(0xCB));
    putBE(out, static_cast<uint64_t>(v), 8);
  }
}

void PackFloat(std::string& out, double v) {
  out.push_back(static_cast<char>(0xC1));
  putBE(out, std::bit_cast<uint64_t>(v), 8);
}

namespace {
// A tiny of 0 marks a kind without a short form. Otherwise sizes below 16 share the marker byte,
// and larger ones follow a marker chosen by width: a text of 300 bytes starts D1 01 2C.
void sizedHeader(std::string& out, size_t n, uint8_t tiny, uint8_t base) {
  if (n < 16 && tiny != 0) {
    out.push_back(static_cast<char>(tiny | n));
  } else if (n <= 0xFF) {
    out.push_back(static_cast<char>(base));
    putBE(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(base + 1));
    putBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(base + 2));
    putBE(out, n, 4);
  }
}
}  // namespace

void PackString(std::string& out, std::string_view v) {
  sizedHeader(out, v.size(), 0x80, 0xD0);
  out.append(v);
}
void PackListHeader(std::string& out, size_t n) { sizedHeader(out, n, 0x90, 0xD4); }
void PackMapHeader(std::string& out, size_t n) { sizedHeader(out, n, 0xA0, 0xD8); }
// The field count must be 15 or less, as it has just the low half of the marker.
void PackStructHeader(std::string& out, size_t fields, uint8_t tag) {
  out.push_back(static_cast<char>(0xB0 | (fields & 0x0F)));
  out.push_back(static_cast<char>(tag));
}

void PackValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return PackNull(out);
    case Value::Kind::kBool:
      return PackBool(out, v.as_bool());
    case Value::Kind::kInt:
      return PackInt(out, v.as_int());
    case Value::Kind::kUint:
      if (v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
        return PackInt(out, static_cast<int64_t>(v.as_uint()));
      }
      // PackStream integers are signed, so larger values go out as floats and may lose their low
      // digits.
      return PackFloat(out, static_cast<double>(v.as_uint()));
    case Value::Kind::kDouble:
      return PackFloat(out, v.as_double());
    case Value::Kind::kText:
      return PackString(out, v.as_text());
    case Value::Kind::kBytes:
      // Byte strings have no short form, so three bytes start CC 03.
      sizedHeader(out, v.as_bytes().data.size(), 0, 0xCC);
      out.append(v.as_bytes().data);
      return;
    case Value::Kind::kList:
      PackListHeader(out, v.as_list().size());
      for (const auto& e : v.as_list()) PackValue(out, e);
      return;
    case Value::Kind::kMap:
      PackMapHeader(out, v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        PackString(out, k);
        PackValue(out, e);
      }
      return;
    default:
      // Kinds without a case above are sent as text.
      return PackString(out, safeTypeString(v));
  }
}

}  // namespace vl::dbclient::adapter::packstream
