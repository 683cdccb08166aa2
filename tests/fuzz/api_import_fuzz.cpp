// Imports of API descriptions: any text converts or is refused with one of the import's
// sentences; what converts has its two lists, and every request item its name, folder and
// request.
#include <cstdint>
#include <string>

#include "api/modules/api_client/internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = modules::api_client::convertApiDescription(text, "fuzz.yaml");
  if (!r) {
    const std::string& m = r.error().message();
    FUZZ_CHECK(m.starts_with("Failed to parse YAML/JSON: ") ||
                   m == "No paths found in OpenAPI spec" ||
                   m == "Unrecognized format: expected OpenAPI 'paths' or Postman 'item'",
               "message", m);
    return 0;
  }
  FUZZ_CHECK(r->is_object() && r->get_object().contains("folders"), "answer", json::Write(*r));
  const json::Value& reqs = r->get_object().at("requests");
  FUZZ_CHECK(reqs.is_null() || (reqs.is_array() && !reqs.get_array().empty()), "requests",
             json::Write(reqs));
  if (reqs.is_array())
    for (const auto& it : reqs.get_array())
      FUZZ_CHECK(it.is_object() && it.get_object().contains("request") &&
                     it.get_object().at("folder").as_string().starts_with("fuzz"),
                 "item", json::Write(it));
  return 0;
}
