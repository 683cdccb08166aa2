// PackStream values as a Neo4j server sends them: any bytes decode or fail cleanly, a decoded
// value ends within the input, and every value converts to the client's model (nodes,
// relationships, temporal values) on both protocol majors without a fault.
#include <cstdint>
#include <string>

#include "dbclient/adapter/bolt.h"
#include "dbclient/adapter/packstream.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::dbclient::adapter;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t before = pos;
    auto item = packstream::Decode(bytes, &pos);
    if (!item) break;
    FUZZ_CHECK(pos > before && pos <= bytes.size(), "bytes", bytes);
    for (int major : {4, 5}) {
      (void)BoltValue(*item, major);
      (void)BoltAsNode(*item, major);
      (void)BoltAsRelationship(*item, major);
    }
  }
  return 0;
}
