// A SurrealDB answer as the adapter reads it: any text parses as JSON or fails cleanly; every
// value converts to the client's model and gets a type name; the field and index definitions
// the schema pages read give a type taken from the text, and columns, without a fault.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "dbclient/adapter/surreal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::dbclient::adapter;
  std::string_view text = vl::fuzz::Text(data, size);
  auto info = surrealFieldType(text);
  // The type is the definition's own text after " TYPE ", or "any" when it names none.
  FUZZ_CHECK(info.type == "any" || text.find(info.type) != std::string_view::npos, "definition",
             text, "type", info.type);
  for (const auto& c : surrealIndexColumns(text)) {
    FUZZ_CHECK(c.size() <= text.size(), "definition", text, "column", c);
  }
  (void)quoteSurrealIdent(text);
  auto v = vl::json::Parse(text);
  if (!v) return 0;
  Value val = surrealValue(*v);
  FUZZ_CHECK(!surrealValueType(val).empty(), "answer", text);
  if (v->is_array()) {
    for (const auto& stmt : v->as_array()) (void)surrealValueType(surrealValue(stmt));
  }
  return 0;
}
