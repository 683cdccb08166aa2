/*
 * Turns a photo on a device into a small JPEG and keeps the result on disk. Thumbnail runs the
 * whole path: it looks in the cache, resolves the device, takes the device lock and then a slot,
 * copies the file to a temporary folder, shrinks it and stores the result. shrinkToJPEG reads the
 * size from the header first, so that oversized pictures are refused before decoding, and then
 * joins a decoder, the box filter and the encoder. Shared state is the remembered cache folder,
 * the map of device locks and the slot semaphore. The libjpeg code reports errors by longjmp,
 * which restricts where its local objects may be created.
 */
#include "devicesync/thumbnail.h"

#include <png.h>
#include <stdlib.h>
#include <unistd.h>

// jpeglib.h needs stdio's FILE and size_t first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "devicesync/exec.h"
#include "devicesync/paths.h"
#include "devicesync/preview.h"

namespace vl::devicesync {
namespace {

std::mutex cache_dir_mu;
std::string cache_dir;  // guarded by cache_dir_mu; "" until worked out

// Keeps ErrNoThumbnail as the cause, so callers can still test for it while the message gains the
// reason.
Error noThumb(std::string_view why) {
  return Error::WithCause(std::string(ErrNoThumbnail().message()) + ": " + std::string(why),
                          ErrNoThumbnail());
}

Error tooLarge() { return noThumb("the image is too large"); }

std::counting_semaphore<kMaxThumbSlots>& slots() {
  // A function-local static is built once, on the first call, even with several threads arriving
  // together. Later changes to the environment variable have no effect.
  static std::counting_semaphore<kMaxThumbSlots> sem(
      thumbnailSlotCount(std::getenv("THUMB_CONCURRENCY")));
  return sem;
}

// ---- JPEG ----

struct jpegError {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and jpegErrorExit
  // casts it to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return to it. The message is formatted before the jump
// because the landing code reads it from the struct. The function that called setjmp must still be
// running.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<jpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Corrupt data is a failure, not a grey picture.
void jpegEmit(j_common_ptr cinfo, int level) {
  // libjpeg reports corrupt-data warnings at level -1 and trace messages at 0 and above, so
  // warnings end the decode and traces are dropped.
  if (level < 0) jpegErrorExit(cinfo);
}

bool isJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF"; }
bool isPNG(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n"; }

// The product is taken in 64 bits, so two 31-bit sides cannot overflow it. The limit itself is
// allowed: 10000 x 5000 passes, 10000 x 5001 does not.
bool tooManyPixels(int64_t w, int64_t h) { return w * h > kMaxThumbPixels; }

// Decodes at full size, or with `cover` at the smallest of libjpeg's scales (1/2, 1/4, 1/8)
// whose picture is still at least `cover` wide and high: the DCT scaled decode skips most of the
// work for a picture that is only shrunk afterwards.
Result<Image> decodeJPEG(std::string_view bytes, std::pair<int, int> cover = {0, 0}) {
  jpeg_decompress_struct cinfo;
  jpegError jerr;
  // Zeroed so that destroying the struct after a very early error finds no memory manager to
  // release.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpegErrorExit;
  jerr.mgr.emit_message = jpegEmit;
  jerr.message[0] = 0;
  // Everything the error jump may leave behind is made before it is armed: a jump back skips
  // the destructors of whatever was constructed later.
  Image img;
  std::vector<uint8_t> row;
  int refused = 0;  // 1: too many pixels, 2: unsupported colour space
  // setjmp returns 0 when armed and 1 when jpegErrorExit jumps here, so any later libjpeg error in
  // this function ends in this branch.
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Fail(noThumb(jerr.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // The size and colour space are known once the header is read, and both are checked before
  // jpeg_start_decompress allocates its working buffers.
  if (tooManyPixels(cinfo.image_width, cinfo.image_height)) {
    refused = 1;
  } else if (cinfo.jpeg_color_space == JCS_YCbCr) {
    // Asking for YCbCr back skips libjpeg's colour conversion. It is done later on averaged
    // samples, once per output pixel.
    cinfo.out_color_space = JCS_YCbCr;
    img.format = Image::Format::kYCbCr;
  } else if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    img.format = Image::Format::kGray;
  } else if (cinfo.jpeg_color_space == JCS_RGB) {
    cinfo.out_color_space = JCS_EXT_RGBA;
    img.format = Image::Format::kRGBA;
  } else {
    refused = 2;
  }
  if (refused) {
    jpeg_destroy_decompress(&cinfo);
    if (refused == 1) return Fail(tooLarge());
    return Fail(noThumb("unsupported JPEG colour space"));
  }
  // Each pixel takes the chroma sample of its own position, without interpolation.
  cinfo.do_fancy_upsampling = FALSE;
  // The strongest reduction is tried first. For a 4000 x 3000 picture and a cover of 320 x 240,
  // 1/8 gives 500 x 375, which is large enough, so the loop stops there. When a scale is too small
  // the denominator goes back to 1, which leaves a full-size decode if none fits.
  if (cover.first > 0 && cover.second > 0) {
    for (unsigned denom : {8u, 4u, 2u}) {
      cinfo.scale_num = 1;
      cinfo.scale_denom = denom;
      jpeg_calc_output_dimensions(&cinfo);
      if (cinfo.output_width >= static_cast<JDIMENSION>(cover.first) &&
          cinfo.output_height >= static_cast<JDIMENSION>(cover.second)) {
        break;
      }
      cinfo.scale_denom = 1;
    }
  }
  jpeg_start_decompress(&cinfo);
  img.width = static_cast<int>(cinfo.output_width);
  img.height = static_cast<int>(cinfo.output_height);
  const size_t comps = static_cast<size_t>(cinfo.output_components);
  const size_t w = static_cast<size_t>(img.width), h = static_cast<size_t>(img.height);
  row.resize(w * comps);
  if (img.format == Image::Format::kYCbCr)
    img.pix.resize(w * h * 3);
  else
    img.pix.resize(w * h * comps);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    size_t y = cinfo.output_scanline;
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (img.format == Image::Format::kYCbCr) {
      // Splits the interleaved row into three planes. With w = 4 and h = 2, pixel (1, 1) goes to
      // index 5 for Y, 13 for Cb and 21 for Cr.
      for (size_t x = 0; x < w; ++x) {
        img.pix[y * w + x] = row[x * 3];
        img.pix[w * h + y * w + x] = row[x * 3 + 1];
        img.pix[2 * w * h + y * w + x] = row[x * 3 + 2];
      }
    } else {
      std::memcpy(&img.pix[y * w * comps], row.data(), w * comps);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return img;
}

// ---- PNG ----

Result<Image> decodePNG(std::string_view bytes) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size()))
    return Fail(noThumb(pi.message));
  if (tooManyPixels(pi.width, pi.height)) {
    png_image_free(&pi);
    return Fail(tooLarge());
  }
  Image img;
  // Setting pi.format tells libpng what to convert to, so palette and 16-bit files also arrive as
  // 8-bit samples. It must be set before PNG_IMAGE_SIZE, which works out the buffer size from it.
  if (pi.format & PNG_FORMAT_FLAG_ALPHA) {
    pi.format = PNG_FORMAT_RGBA;
    img.format = Image::Format::kNRGBA;
  } else if (pi.format & PNG_FORMAT_FLAG_COLOR) {
    pi.format = PNG_FORMAT_RGBA;
    img.format = Image::Format::kRGBA;
  } else {
    pi.format = PNG_FORMAT_GRAY;
    img.format = Image::Format::kGray;
  }
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.pix.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, img.pix.data(), 0, nullptr)) {
    // Copied first, so the text does not depend on the png_image after it is freed.
    std::string msg = pi.message;
    png_image_free(&pi);
    return Fail(noThumb(msg));
  }
  return img;
}

// The JFIF conversion at 16-bit precision, keeping the top 8 bits.
void ycbcrToRGB(int y, int cb, int cr, uint8_t& r, uint8_t& g, uint8_t& b) {
  // Spreads 0..255 over 24 bits, so that 255 becomes 0xFFFFFF and the top byte of the three is the
  // result.
  int32_t yy1 = y * 0x10101;
  int32_t cb1 = cb - 128;
  int32_t cr1 = cr - 128;
  auto clamp = [](int32_t v) -> uint8_t {
    // A value within 24 bits has an empty top byte. Otherwise the sign decides: a negative v
    // shifts to -1 and inverts to 0, while a positive overflow shifts to 0 and inverts to 255.
    // With y = 255 and cr = 255, red is 28446102, over 0xFFFFFF, and becomes 255.
    if ((static_cast<uint32_t>(v) & 0xff000000) == 0) return static_cast<uint8_t>(v >> 16);
    return static_cast<uint8_t>(~(v >> 31));
  };
  r = clamp(yy1 + 91881 * cr1);
  g = clamp(yy1 - 22554 * cb1 - 46802 * cr1);
  b = clamp(yy1 + 116130 * cb1);
}

// The pixel at (x, y) as 8-bit RGBA (colour only for non-premultiplied pixels).
void pixelRGBA(const Image& img, size_t x, size_t y, uint8_t out[4]) {
  size_t w = static_cast<size_t>(img.width), h = static_cast<size_t>(img.height);
  switch (img.format) {
    case Image::Format::kYCbCr:
      ycbcrToRGB(img.pix[y * w + x], img.pix[w * h + y * w + x], img.pix[2 * w * h + y * w + x],
                 out[0], out[1], out[2]);
      out[3] = 255;
      return;
    case Image::Format::kRGBA:
    case Image::Format::kNRGBA:
      std::memcpy(out, &img.pix[(y * w + x) * 4], 4);
      return;
    case Image::Format::kGray:
      out[0] = out[1] = out[2] = img.pix[y * w + x];
      out[3] = 255;
      return;
  }
}

}  // namespace

int thumbnailSlotCount(const char* value) {
  if (!value) return 2;
  // " 8 " gives 8, "100" is cut to 64, and "0", a negative number or text that does not parse
  // gives 2.
  auto n = ParseNumber<int>(TrimSpace(value));
  return n && *n > 0 ? std::min(*n, kMaxThumbSlots) : 2;
}

bool thumbnailable(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder, so "dir.jpg/file" has no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  std::string ext = ToLower(path.substr(dot));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

std::string thumbnailCacheDir() {
  std::lock_guard lock(cache_dir_mu);
  if (!cache_dir.empty()) return cache_dir;
  std::string base;
  // A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules ask. The fallbacks are
  // .cache in the home folder, then the system's temporary folder.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && IsAbs(x)) base = x;
  if (base.empty()) {
    std::string home = HomeDir();
    if (!home.empty()) base = JoinPath(home, ".cache");
  }
  if (base.empty()) base = std::filesystem::temp_directory_path().string();
  cache_dir = JoinPath(JoinPath(base, "velmora"), "thumbnails");
  (void)MkdirAll(cache_dir, 0755);
  return cache_dir;
}

void resetThumbnailCacheDirForTest() {
  std::lock_guard lock(cache_dir_mu);
  cache_dir.clear();
}

// Entries stay in the map for the life of the process, so one id keeps meaning one mutex. The
// caller must run the returned function exactly once, on the thread that took the lock, and must
// not lock the same id again before that.
std::function<void()> lockDevice(const std::string& device_id) {
  static std::mutex map_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(map_mu);
    auto& slot = locks[device_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // Locked after map_mu is released, so waiting for a busy device does not hold up callers for
  // other devices.
  m->lock();
  return [m] { m->unlock(); };
}

Result<std::string> pullForThumbnail(Provider& provider, const std::string& path, const Device& d) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-thumb-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp " + tmpl, errno));
  // Removes the folder on each return below, including after a failed or partial copy. The
  // error_code overload keeps remove_all from throwing out of the destructor on a filesystem
  // error.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  size_t slash = path.rfind('/');
  // The name comes from the device, so it is reduced to a leaf name before it is joined to a local
  // path.
  std::string local =
      JoinPath(tmpl, safeLeafName(slash == std::string::npos ? path : path.substr(slash + 1)));
  auto n = provider.Copy(d, path, local);
  if (!n) return Fail(n.error());
  // Read nothing that no photo would be: a huge file is refused before it is loaded.
  if (fileSize(local) > kMaxThumbSourceBytes) return Fail(tooLarge());
  // The read limit is one byte above the maximum, so a file of exactly the maximum length is
  // distinguishable from a longer one by the check that follows.
  auto bytes = ReadFileLimit(local, static_cast<size_t>(kMaxThumbSourceBytes) + 1);
  if (!bytes) return Fail(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > kMaxThumbSourceBytes) return Fail(tooLarge());
  return bytes;
}

Result<std::pair<int, int>> imageDimensions(std::string_view bytes) {
  if (isPNG(bytes)) {
    // The signature takes 8 bytes and the chunk length 4, so "IHDR" sits at 12, the width at 16
    // and the height at 20, which needs 24 bytes.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR")
      return Fail(noThumb("png: invalid header"));
    auto be32 = [&](size_t at) {
      // The uint8_t casts stop bytes above 0x7F from being sign-extended where char is signed.
      return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
             (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    uint32_t w = be32(16), h = be32(20);
    if (w > 0x7fffffff || h > 0x7fffffff) return Fail(noThumb("png: invalid dimensions"));
    return std::pair<int, int>(static_cast<int>(w), static_cast<int>(h));
  }
  if (isJPEG(bytes)) {
    // Walk the markers to the first start-of-frame.
    size_t i = 2;
    while (i + 4 <= bytes.size()) {
      if (uint8_t(bytes[i]) != 0xFF) return Fail(noThumb("jpeg: invalid marker"));
      uint8_t m = uint8_t(bytes[i + 1]);
      // A marker may be preceded by extra 0xFF fill bytes, so step one byte and look again.
      if (m == 0xFF) {
        ++i;
        continue;
      }
      // These markers stand alone, with no length field after them.
      if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
        i += 2;
        continue;
      }
      size_t len = (size_t(uint8_t(bytes[i + 2])) << 8) | uint8_t(bytes[i + 3]);
      // The length counts its own two bytes, so less than 2 is malformed. The smallest accepted
      // segment still moves the walk on by 4 bytes.
      if (len < 2) return Fail(noThumb("jpeg: invalid segment length"));
      // The range 0xC0 to 0xCF holds the frame headers except for C4, C8 and CC, which have other
      // uses and are skipped like ordinary segments.
      bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (sof) {
        if (i + 9 > bytes.size() || len < 7) break;
        // After the marker and length comes one byte of precision, then the height and then the
        // width, hence the offsets 5 and 7.
        int h = (uint8_t(bytes[i + 5]) << 8) | uint8_t(bytes[i + 6]);
        int w = (uint8_t(bytes[i + 7]) << 8) | uint8_t(bytes[i + 8]);
        return std::pair<int, int>(w, h);
      }
      // At the end of the image or the start of scan data without a frame header, there is nothing
      // further to find.
      if (m == 0xD9 || m == 0xDA) break;
      i += 2 + len;
    }
    return Fail(noThumb("jpeg: no frame header"));
  }
  return Fail(noThumb("image: unknown format"));
}

Result<Image> decodeImage(std::string_view bytes) {
  auto dims = imageDimensions(bytes);
  if (!dims) return Fail(dims.error());
  if (tooManyPixels(dims->first, dims->second)) return Fail(tooLarge());
  if (isPNG(bytes)) return decodePNG(bytes);
  return decodeJPEG(bytes);
}

// The longer side becomes m and the other follows in proportion, rounded down: 4000 x 3000 with m
// = 320 gives 320 x 240. A very flat picture such as 10000 x 10 would give a height of 0, so each
// side is kept at 1 or more.
std::pair<int, int> scaledSize(int w, int h, int m) {
  double nw, nh;
  if (h > w) {
    nw = static_cast<double>(w) * m / h;
    nh = m;
  } else {
    nw = m;
    nh = static_cast<double>(h) * m / w;
  }
  int iw = static_cast<int>(nw), ih = static_cast<int>(nh);
  return {std::max(iw, 1), std::max(ih, 1)};
}

Image scaleDown(const Image& img, int m) {
  const int W = img.width, H = img.height;
  if (W <= 0 || H <= 0 || (W <= m && H <= m)) return img;
  auto [NW, NH] = scaledSize(W, H, m);
  return scaleTo(img, NW, NH);
}

Image scaleTo(const Image& img, int NW, int NH) {
  const int W = img.width, H = img.height;
  if (W <= 0 || H <= 0 || (W == NW && H == NH)) return img;
  Image out;
  out.format = Image::Format::kRGBA;
  out.width = NW;
  out.height = NH;
  out.pix.resize(static_cast<size_t>(NW) * NH * 4);
  const double sx = static_cast<double>(W) / NW, sy = static_cast<double>(H) / NH;
  const size_t w = static_cast<size_t>(W), plane = w * static_cast<size_t>(H);
  // The source columns of each output column are worked out once and reused for each row.
  // Shrinking 5 columns to 2 gives a step of 2.5 and the half-open ranges 0..2 and 2..5, so
  // neighbouring boxes meet without a gap.
  std::vector<int> x0(NW), x1(NW);
  for (int x = 0; x < NW; ++x) {
    x0[x] = static_cast<int>(x * sx);
    x1[x] = static_cast<int>((x + 1) * sx);
    // Keeps at least one source column in the box, so that n below cannot be zero. The rows get
    // the same treatment.
    if (x1[x] <= x0[x]) x1[x] = x0[x] + 1;
  }
  for (int y = 0; y < NH; ++y) {
    int y0 = static_cast<int>(y * sy);
    int y1 = static_cast<int>((y + 1) * sy);
    if (y1 <= y0) y1 = y0 + 1;
    for (int x = 0; x < NW; ++x) {
      uint64_t s[4] = {0, 0, 0, 0};
      uint64_t n = 0;
      for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0[x]; xx < x1[x]; ++xx) {
          size_t at = static_cast<size_t>(yy) * w + static_cast<size_t>(xx);
          switch (img.format) {
            case Image::Format::kYCbCr:
              s[0] += img.pix[at];
              s[1] += img.pix[plane + at];
              s[2] += img.pix[2 * plane + at];
              break;
            case Image::Format::kRGBA:
            case Image::Format::kNRGBA:
              for (int c = 0; c < 4; ++c) s[c] += img.pix[at * 4 + c];
              break;
            case Image::Format::kGray: {
              // Widens 8 bits to 16, so 0x80 becomes 0x8080, and the shift by 8 after averaging
              // brings it back.
              uint64_t g16 = uint64_t{img.pix[at]} * 0x101;
              s[0] += g16;
              s[3] += 0xffff;
              break;
            }
          }
          ++n;
        }
      }
      uint8_t* px = &out.pix[(static_cast<size_t>(y) * NW + x) * 4];
      switch (img.format) {
        case Image::Format::kYCbCr:
          // The planes are averaged first and converted once, instead of converting each source
          // pixel.
          ycbcrToRGB(static_cast<int>(s[0] / n), static_cast<int>(s[1] / n),
                     static_cast<int>(s[2] / n), px[0], px[1], px[2]);
          px[3] = 255;
          break;
        case Image::Format::kRGBA:
        case Image::Format::kNRGBA:
          for (int c = 0; c < 4; ++c) px[c] = static_cast<uint8_t>(s[c] / n);
          break;
        case Image::Format::kGray:
          px[0] = px[1] = px[2] = static_cast<uint8_t>((s[0] / n) >> 8);
          px[3] = static_cast<uint8_t>((s[3] / n) >> 8);
          break;
      }
    }
  }
  return out;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  jpeg_compress_struct cinfo;
  jpegError jerr;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpegErrorExit;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Made before setjmp, so an error jump does not skip its destructor.
  std::vector<uint8_t> row(static_cast<size_t>(img.width) * 3);
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buf);
    return Fail(std::string("jpeg: ") + jerr.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first, and the quality comes after
  // because the defaults would replace it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    size_t y = cinfo.next_scanline;
    for (size_t x = 0; x < static_cast<size_t>(img.width); ++x) {
      uint8_t px[4];
      pixelRGBA(img, x, y, px);
      // JPEG has no alpha channel, so the fourth byte is left out.
      std::memcpy(&row[x * 3], px, 3);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The buffer and its size are final only after jpeg_finish_compress. The bytes are copied out
  // because libjpeg allocated the buffer with malloc, and destroying cinfo does not free it.
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  free(buf);
  return out;
}

Result<std::string> shrinkToJPEG(std::string_view bytes, int max_side) {
  auto dims = imageDimensions(bytes);
  if (!dims) return Fail(dims.error());
  auto [W, H] = *dims;
  // The scaled decode applies just to JPEGs that need shrinking. PNGs, pictures that already fit
  // and headers with a zero side go through decodeImage, and a picture that fits is still encoded
  // again.
  if (W <= 0 || H <= 0 || (W <= max_side && H <= max_side) || !isJPEG(bytes)) {
    auto img = decodeImage(bytes);
    if (!img) return Fail(img.error());
    return encodeJPEG(scaleDown(*img, max_side), kThumbQuality);
  }
  if (tooManyPixels(W, H)) return Fail(tooLarge());
  // The thumbnail's size is worked out from the picture's own size, whatever scale it was
  // decoded at.
  auto [NW, NH] = scaledSize(W, H, max_side);
  auto img = decodeJPEG(bytes, {NW, NH});
  if (!img) return Fail(img.error());
  return encodeJPEG(scaleTo(*img, NW, NH), kThumbQuality);
}

Result<std::string> Thumbnail(std::string_view device_id, std::string_view path, int64_t size,
                              int max_side) {
  if (!thumbnailable(path)) return Fail(ErrNoThumbnail());
  // Comes before the cache lookup, so while an import is active even a cached thumbnail is
  // answered with ErrImportBusy.
  if (Snapshot().Active) return Fail(ErrImportBusy());
  // The NUL separators keep neighbouring fields apart: size 12 with side 3 would otherwise read
  // the same as size 1 with side 23. The size in the key gives a file that changed length a new
  // cache entry.
  std::string key = std::string(device_id) + '\0' + std::string(path) + '\0' +
                    std::to_string(size) + '\0' + std::to_string(max_side);
  std::string dir = thumbnailCacheDir();
  std::string cache_file = JoinPath(dir, shortHash(key) + ".jpg");
  // A hit is returned before the device is resolved, so it works for a disconnected device too. An
  // empty cache file counts as a miss.
  if (auto cached = ReadFile(cache_file); cached && !cached->empty()) return cached;
  auto res = resolveDevice(device_id);
  if (!res) return Fail(res.error());
  auto clean = cleanDevicePath(path);
  if (!clean) return Fail(clean.error());
  // The device lock comes before the slot, so requests queued for one device do not use up slots
  // that other devices could take. The guards are destroyed in reverse order: slot first, then
  // device lock.
  auto unlock = lockDevice(std::string(device_id));
  struct Unlock {
    std::function<void()> fn;
    ~Unlock() { fn(); }
  } device_lock{unlock};
  slots().acquire();
  struct Release {
    ~Release() { slots().release(); }
  } slot;
  // Another request may have made this thumbnail while this one waited, so a second look avoids a
  // repeated copy.
  if (auto cached = ReadFile(cache_file); cached && !cached->empty()) return cached;
  auto bytes = pullForThumbnail(*res->provider, *clean, res->device);
  if (!bytes) return Fail(bytes.error());
  auto jpeg = shrinkToJPEG(*bytes, max_side);
  if (!jpeg) return Fail(jpeg.error());
  // Written under a temporary name and moved into place, so a reader sees all of it or nothing.
  std::string tmp = JoinPath(dir, "thumb-" + RandomHex(8) + ".tmp");
  // A failed write or rename costs just the cache entry: the temporary file is removed and the
  // caller still gets the JPEG. The temporary file lies in the cache folder itself because rename
  // cannot cross file systems.
  if (WriteFile(tmp, *jpeg, 0644)) {
    if (::rename(tmp.c_str(), cache_file.c_str()) != 0) ::unlink(tmp.c_str());
  } else {
    ::unlink(tmp.c_str());
  }
  return jpeg;
}

}  // namespace vl::devicesync
