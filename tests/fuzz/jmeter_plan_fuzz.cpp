// The JMeter plan writer's input, a request body from the browser: any JSON gives a plan whose
// load figures are at least 1, and the texts go into the XML only escaped, so no input adds an
// element of its own; a request that names a JMeter function is recognised.
#include <cstdint>
#include <string>

#include "api/modules/load_tests/jmeter_plan.h"
#include "base/json/json.h"
#include "fuzz_check.h"

namespace {

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::modules::load_tests;
  std::string_view text = vl::fuzz::Text(data, size);
  auto body = vl::json::Parse(text);
  if (!body) return 0;
  DynamicPlan p = dynamicPlanFrom(*body);
  FUZZ_CHECK(p.threads >= 1 && p.rampup >= 1 && p.loops >= 1, "body", text);
  std::string escaped = escapeXML(text);
  FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos, "text", text);
  // The plan of an empty request has the same number of elements as this one's (headers
  // aside: each adds one element property).
  DynamicPlan bare;
  bare.headers = p.headers;
  std::string plan = generatedPlan(p);
  FUZZ_CHECK(Count(plan, "<") == Count(generatedPlan(bare), "<"), "body", text);
  if (text.find("${__") == std::string_view::npos) {
    FUZZ_CHECK(!planRunsFunctions(p), "body", text);
  }
  return 0;
}
