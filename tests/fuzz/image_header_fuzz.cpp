// Picture files copied off a phone for thumbnails: the header check and the decoder take any
// bytes, and a decoded image is within the pixel limit with exactly the pixels it announces.
#include <cstdint>

#include "devicesync/thumbnail.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::devicesync;
  std::string_view bytes = fuzz::Text(data, size);
  auto dims = imageDimensions(bytes);
  auto img = decodeImage(bytes);
  if (!img) return 0;
  FUZZ_CHECK(dims.has_value(), "input", bytes);
  int64_t pixels = int64_t{img->width} * img->height;
  FUZZ_CHECK(pixels <= kMaxThumbPixels, "input", bytes);
  size_t per = img->format == Image::Format::kGray    ? 1
               : img->format == Image::Format::kYCbCr ? 3
                                                      : 4;
  FUZZ_CHECK(img->pix.size() == static_cast<size_t>(pixels) * per, "input", bytes);
  Image small = scaleDown(*img, 16);
  FUZZ_CHECK(small.width <= std::max(16, img->width) && small.height <= std::max(16, img->height),
             "input", bytes);
  return 0;
}
