// MongoDB documents to the client's values: any bytes that libbson accepts as a document convert
// value by value (every BSON type, nested documents and arrays) without a fault, and a document
// that fails validation is never walked.
#include <bson/bson.h>

#include <cstdint>

#include "dbclient/adapter/mongo.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::dbclient::adapter;
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  size_t offset = 0;
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) return 0;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return 0;
  size_t n = 0;
  while (bson_iter_next(&it)) {
    (void)mongoValue(&it);
    ++n;
  }
  FUZZ_CHECK(n <= size, "size", "bounded");
  return 0;
}
