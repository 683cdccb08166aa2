// Thumbnails of device photos: the file is copied off the device once, shrunk with a box filter,
// encoded as JPEG and kept in an on-disk cache keyed by device, path, size and largest side.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devicesync/registry.h"

namespace vl::devicesync {

// Files and images past these are refused before any decoding.
inline constexpr int64_t kMaxThumbSourceBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxThumbPixels = 50'000'000;
inline constexpr int kThumbQuality = 78;
// More thumbnails at once than any browser asks for.
inline constexpr int kMaxThumbSlots = 64;

// The number of thumbnails made at once for a THUMB_CONCURRENCY value (null when unset): a whole
// number above zero (at most kMaxThumbSlots), else 2. Read once, at the first thumbnail.
int thumbnailSlotCount(const char* value);
// The JPEG bytes of a preview of `path` on the device; ErrNoThumbnail (possibly wrapped) when
// the file cannot have one.
Result<std::string> Thumbnail(std::string_view device_id, std::string_view path, int64_t size,
                              int max_side);
bool thumbnailable(std::string_view path);
std::string thumbnailCacheDir();
// Forgets the cache folder worked out so far (tests change XDG_CACHE_HOME between cases).
void resetThumbnailCacheDirForTest();
// Locks the device's thumbnail lock; the returned function unlocks it.
std::function<void()> lockDevice(const std::string& device_id);
Result<std::string> pullForThumbnail(Provider& provider, const std::string& path, const Device& d);

// A decoded image in the pixel format its decoder gave.
struct Image {
  enum class Format { kYCbCr, kRGBA, kNRGBA, kGray };
  Format format = Format::kRGBA;
  int width = 0;
  int height = 0;
  // kYCbCr: three full-size planes (chroma replicated from its subsampled position), Y then Cb
  // then Cr; kRGBA and kNRGBA: 4 bytes a pixel; kGray: 1 byte a pixel.
  std::vector<uint8_t> pix;
};

// The width and height an image header announces, read without decoding; an error for bytes
// that are neither JPEG nor PNG.
Result<std::pair<int, int>> imageDimensions(std::string_view bytes);
// Decodes JPEG or PNG by content; images over the pixel limit are refused from their header.
Result<Image> decodeImage(std::string_view bytes);
// The image shrunk to fit `max_side` (8-bit RGBA), or unchanged when it already fits.
Image scaleDown(const Image& img, int max_side);
// The image box-filtered down to exactly `w` by `h` (8-bit RGBA), or unchanged when it has that
// size; `w` and `h` are at most its own.
Image scaleTo(const Image& img, int w, int h);
// The new size scaleDown picks.
std::pair<int, int> scaledSize(int w, int h, int max_side);
Result<std::string> encodeJPEG(const Image& img, int quality);
Result<std::string> shrinkToJPEG(std::string_view bytes, int max_side);

}  // namespace vl::devicesync
