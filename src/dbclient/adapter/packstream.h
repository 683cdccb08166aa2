// PackStream, the value encoding of the Bolt protocol: the generic tree a message decodes into,
// and the writers for the few shapes a client sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/row_value.h"

namespace vl::dbclient::adapter::packstream {

// One decoded value. Structures keep their tag byte and fields; maps keep their order.
struct Item {
  // A map entry; a pair of a type that is still being defined is not allowed.
  struct Entry;
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kBytes, kList, kMap, kStruct };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;           // text or bytes
  std::vector<Item> list;  // list elements or structure fields
  std::vector<Entry> map;  // map entries in order
  uint8_t tag = 0;         // structure tag

  // The entry `key` of a map, or nullptr.
  const Item* Find(std::string_view key) const;
};

struct Item::Entry {
  std::string first;
  Item second;
};

// Decodes one value from data[*pos...]; nesting deeper than 64 levels is refused.
Result<Item> Decode(std::string_view data, size_t* pos);

// Writers, appending to `out`.
void PackNull(std::string& out);
void PackBool(std::string& out, bool v);
void PackInt(std::string& out, int64_t v);
void PackFloat(std::string& out, double v);
void PackString(std::string& out, std::string_view v);
void PackListHeader(std::string& out, size_t n);
void PackMapHeader(std::string& out, size_t n);
void PackStructHeader(std::string& out, size_t fields, uint8_t tag);
// A row value (null, booleans, integers, floats, texts, bytes, lists and maps); other kinds are
// sent as their text.
void PackValue(std::string& out, const Value& v);

}  // namespace vl::dbclient::adapter::packstream
