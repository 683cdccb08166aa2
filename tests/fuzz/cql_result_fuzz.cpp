// A Cassandra server's RESULT body: any bytes parse or fail cleanly; a rows result never holds
// more rows than its bytes can carry (each row takes at least four bytes, whatever its columns)
// and every row has one cell per column; every cell decodes or fails without a fault.
#include <cstdint>
#include <string>

#include "dbclient/adapter/cql_codec.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::dbclient::adapter::cql;
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)ParseError(body);
  auto res = ParseResult(body);
  if (!res) return 0;
  FUZZ_CHECK(res->rows.size() <= size / 4, "body", body);
  FUZZ_CHECK(res->names.size() == res->types.size(), "body", body);
  for (const auto& row : res->rows) {
    FUZZ_CHECK(row.size() == res->types.size(), "body", body);
    for (size_t c = 0; c < row.size(); ++c) (void)DecodeValue(res->types[c], row[c]);
  }
  return 0;
}
