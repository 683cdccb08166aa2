/*
 * Turns a text into a data URI holding a picture of its QR code. QRDataURI has libqrencode build
 * the symbol, samples it into a square 8-bit gray buffer, has WriteGrayPNG compress that into a
 * string through the PngAppend callback, and Base64-encodes the result.
 */
#include "base/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/hash.h"

namespace vl {

namespace {
void PngAppend(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}
// The bytes already sit in a string, so there is nothing to flush.
void PngFlush(png_structp) {}
}  // namespace

namespace {
// Only plain pointers live across setjmp here, so a libpng error cannot skip a destructor.
bool WriteGrayPNG(std::string* out, const png_byte* pixels, int size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng reports errors by jumping back to this point, where both structs are freed; out may
  // then hold part of a picture, which QRDataURI discards.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, PngAppend, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, pixels + static_cast<size_t>(y) * size);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
}  // namespace

Result<std::string> QRDataURI(const std::string& text) {
  constexpr int kSize = 320;
  // Version 0 lets the library choose a symbol size that fits the text.
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!qr) return Fail(Sprintf("qrencode: %s", std::strerror(errno)));
  std::unique_ptr<QRcode, decltype(&QRcode_free)> guard(qr, QRcode_free);
  // The symbol and a four-module quiet zone, scaled to fill the picture.
  const int modules = qr->width + 8;
  std::vector<png_byte> pixels(static_cast<size_t>(kSize) * kSize);
  for (int y = 0; y < kSize; ++y) {
    // For a 21-module symbol modules is 29: rows 0 to 44 give -4 to -1 and stay white, row 45
    // gives 0, the symbol's first.
    int my = y * modules / kSize - 4;
    for (int x = 0; x < kSize; ++x) {
      int mx = x * modules / kSize - 4;
      bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width &&
                  (qr->data[my * qr->width + mx] & 1);
      pixels[static_cast<size_t>(y) * kSize + static_cast<size_t>(x)] = dark ? 0 : 255;
    }
  }
  std::string png;
  if (!WriteGrayPNG(&png, pixels.data(), kSize)) return Fail("png: encoding failed");
  return "data:image/png;base64," + Base64Encode(png);
}

}  // namespace vl
