// Memory timeline input from outside: cursors sent back by readers and marker labels. A read
// never fails (a cursor it cannot use turns into a reset), and a cleaned label holds no control
// character and at most 120 code points.
#include <cstdint>

#include "fuzz_check.h"
#include "memwatch/memwatch.h"

namespace {

class quietSampler : public vl::memwatch::Sampler {
 public:
  vl::memwatch::Sample<vl::memwatch::HeapReading> SampleHeap(const vl::Context&) override {
    return {};
  }
  vl::memwatch::Sample<vl::memwatch::MemReading> SampleMem(const vl::Context&) override {
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  static auto session = memwatch::Session::New(
      "mw1", std::make_shared<quietSampler>(), [] { return FromUnix(1709287200); }, {},
      memwatch::Runtime{.spawn_loop = [](std::function<void()>) {}});
  std::string_view text = fuzz::Text(data, size);
  memwatch::Batch b = session->Since(text, static_cast<int>(size % 7));
  FUZZ_CHECK(!b.cursor.empty(), "cursor", text);
  FUZZ_CHECK(b.reset || text == b.cursor || text.starts_with("mw1."), "cursor", text);

  std::string label = memwatch::CleanLabel(text);
  size_t runes = 0;
  for (unsigned char c : label) {
    FUZZ_CHECK(c >= 0x20 && c != 0x7f, "label", text);
    runes += (c & 0xc0) != 0x80;
  }
  FUZZ_CHECK(runes <= 120, "label", text);
  return 0;
}
