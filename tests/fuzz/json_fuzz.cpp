// The JSON layer: parsing any bytes, and writing what was read reads back to the same value.
#include <cmath>
#include <cstdint>

#include "base/json/json.h"
#include "fuzz_check.h"

namespace {

// Equal values, doubles allowed to differ in their last bit or so: the JSON layer reads floats
// again from their literals because Boost.JSON 1.81 does not round every decimal correctly, but
// it keeps Boost's reading in a document whose duplicate members hide some literals.
bool Same(const vl::json::Value& a, const vl::json::Value& b) {
  // A number too large for a double is read as infinity (Boost.JSON 1.81 reads "0e999" as not
  // a number), and the writer gives null for both.
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (b.is_double() && !std::isfinite(b.get_double())) return a.is_null();
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 4e-16 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.is_number() && b.is_number() && (a.is_double() || b.is_double())) {
    // A whole double may be written without a fraction ("-0", "100") and read as an integer.
    return a.to_number<double>() == b.to_number<double>();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& p = a.get_array();
    const auto& q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); i++) {
      if (!Same(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& p = a.get_object();
    const auto& q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& kv : p) {
      auto* other = q.if_contains(kv.key());
      if (other == nullptr || !Same(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  (void)json::ParseFirst(text);
  auto v = json::Parse(text);
  if (!v) return 0;
  const std::string once = json::Write(*v);
  auto again = json::Parse(once);
  FUZZ_CHECK(again.has_value() && Same(*again, *v), "input", text, "written", once);
  const std::string indented = json::WriteIndent(*v);
  auto back = json::Parse(indented);
  FUZZ_CHECK(back.has_value() && Same(*back, *v), "indented", indented);
  return 0;
}
