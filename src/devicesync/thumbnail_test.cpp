/*
 * Tests image scaling, decoding limits and the cached thumbnails made from device files. The first
 * tests build pictures in memory with pngOf, solid and gradient, then pass them straight to the
 * scaling and codec functions. Those on ThumbTest go through Thumbnail instead, with a fake phone
 * registered as provider and with the cache and temporary directories redirected through
 * environment variables. Thumbnail's cache, the provider registry and the run tracker outlive a
 * single call, so the fixture resets the cache directory around each test, and a test that begins
 * a run has to end it.
 */
#include "devicesync/thumbnail.h"

#include <gtest/gtest.h>
#include <png.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "devicesync/preview.h"
#include "devicesync/test_fakes.h"

namespace vl::devicesync {
namespace {

namespace fs = std::filesystem;

// Encodes raw 8-bit samples as a PNG. pix must hold w * h * channels bytes without row padding,
// because a row stride of 0 makes libpng work the stride out from the width and format. A channel
// count other than 3 or 4 is written as gray.
std::string pngOf(int w, int h, int channels, const std::vector<uint8_t>& pix) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(w);
  pi.height = static_cast<png_uint_32>(h);
  pi.format = channels == 4 ? PNG_FORMAT_RGBA : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the space needed in size; the second call writes into a
  // buffer of that length and sets size to the bytes used, to which the string is then cut.
  EXPECT_TRUE(png_image_write_to_memory(&pi, nullptr, &size, 0, pix.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0, pix.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// An opaque picture of one colour, four bytes per pixel in row order.
Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image img;
  img.format = Image::Format::kRGBA;
  img.width = w;
  img.height = h;
  for (int i = 0; i < w * h; ++i) img.pix.insert(img.pix.end(), {r, g, b, 255});
  return img;
}

TEST(ScaleDown, Sizes) {
  struct Case {
    int w, h, nw, nh;
  };
  // The longer side becomes 320 and the other follows in proportion. For 1000x3 that would be 3 *
  // 320 / 1000 = 0.96, and the expected 1 keeps a very thin picture from losing a whole dimension.
  const Case cases[] = {
      {4000, 3000, 320, 240}, {3000, 4000, 240, 320}, {1000, 3, 320, 1}, {3, 1000, 1, 320}};
  for (const auto& c : cases)
    EXPECT_EQ(scaledSize(c.w, c.h, 320), (std::pair<int, int>{c.nw, c.nh})) << c.w << "x" << c.h;
  // A picture that already fits keeps its size: 100x50 is not enlarged to 320.
  Image small = solid(100, 50, 1, 2, 3);
  Image same = scaleDown(small, 320);
  EXPECT_EQ(same.width, 100);
  EXPECT_EQ(same.height, 50);
  Image wide = scaleDown(solid(1000, 3, 9, 9, 9), 320);
  EXPECT_EQ(wide.width, 320);
  EXPECT_EQ(wide.height, 1);
}

TEST(ScaleDown, AveragesPerPixelFormat) {
  // 2x2 to 1x1: the average of the four pixels, integer division, per format.
  Image rgba;
  rgba.format = Image::Format::kRGBA;
  rgba.width = rgba.height = 2;
  // The red samples 10, 11, 12 and 13 add up to 46, and 46 / 4 is 11 in integer division; green
  // and blue give 21 and 31 in the same way.
  rgba.pix = {10, 20, 30, 255, 11, 21, 31, 255, 12, 22, 32, 255, 13, 23, 33, 255};
  Image out = scaleDown(rgba, 1);
  EXPECT_EQ(out.pix, (std::vector<uint8_t>{11, 21, 31, 255}));

  Image nrgba = rgba;
  nrgba.format = Image::Format::kNRGBA;
  // Bytes 3 and 7 are the alphas of the first two pixels, so alpha averages to 510 / 4 = 127. The
  // colours must still come out as 11, 21, 31, although two of the pixels are now fully
  // transparent.
  nrgba.pix[3] = 0;
  nrgba.pix[7] = 0;  // alpha averages without premultiplying the colours
  EXPECT_EQ(scaleDown(nrgba, 1).pix, (std::vector<uint8_t>{11, 21, 31, 127}));

  Image gray;
  gray.format = Image::Format::kGray;
  gray.width = gray.height = 2;
  // 7 / 4 gives 1, and the single gray value is spread over three colour channels with an opaque
  // alpha.
  gray.pix = {0, 1, 2, 4};
  EXPECT_EQ(scaleDown(gray, 1).pix, (std::vector<uint8_t>{1, 1, 1, 255}));

  Image ycc;
  ycc.format = Image::Format::kYCbCr;
  ycc.width = ycc.height = 2;
  // The planes follow one another, four samples each. Cr adds up to 801, which averages to 200, so
  // red is 103 + 1.402 * 72, about 204, while blue stays at the luma value because Cb is neutral
  // at 128.
  ycc.pix = {100, 102, 104, 106, /*Cb*/ 128, 128, 128, 128, /*Cr*/ 200, 200, 200, 201};
  // Averages Y 103, Cb 128, Cr 200, then the JFIF conversion.
  EXPECT_EQ(scaleDown(ycc, 1).pix, (std::vector<uint8_t>{204, 51, 103, 255}));
}

TEST(ThumbnailSlotCount, Table) {
  // A missing, zero, negative or non-numeric setting falls back to 2; surrounding spaces are
  // accepted, and large numbers are capped.
  EXPECT_EQ(thumbnailSlotCount(nullptr), 2);
  EXPECT_EQ(thumbnailSlotCount("0"), 2);
  EXPECT_EQ(thumbnailSlotCount("-3"), 2);
  EXPECT_EQ(thumbnailSlotCount("four"), 2);
  EXPECT_EQ(thumbnailSlotCount(" 5 "), 5);
  EXPECT_EQ(thumbnailSlotCount("1000"), kMaxThumbSlots);
}

TEST(Thumbnailable, Table) {
  EXPECT_TRUE(thumbnailable("DCIM/IMG.JPG"));
  EXPECT_TRUE(thumbnailable("a.Jpeg"));
  EXPECT_TRUE(thumbnailable("x.png"));
  EXPECT_FALSE(thumbnailable("x.HEIC"));
  // Only an extension on the last path component counts, with both slash and backslash as
  // separators, so a folder called pics.jpg does not qualify the file in it.
  EXPECT_FALSE(thumbnailable("pics.jpg/file"));
  EXPECT_FALSE(thumbnailable("pics.jpg\\file"));
  EXPECT_FALSE(thumbnailable("noext"));
}

TEST(Decode, ByContentAndHeaderLimits) {
  auto jpeg = encodeJPEG(solid(64, 48, 200, 10, 10), 90);
  ASSERT_TRUE(jpeg);
  auto img = decodeImage(*jpeg);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->format, Image::Format::kYCbCr);
  EXPECT_EQ(img->width, 64);
  // 3 x 2 pixels of 4 channels need 24 bytes. A PNG with alpha is expected as kNRGBA, whose
  // colours are not premultiplied, and one without alpha as kRGBA.
  std::string png = pngOf(3, 2, 4, std::vector<uint8_t>(24, 7));
  auto p = decodeImage(png);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->format, Image::Format::kNRGBA);
  EXPECT_EQ(decodeImage(pngOf(3, 2, 3, std::vector<uint8_t>(18, 7)))->format, Image::Format::kRGBA);

  // Half a JPEG still begins like one, so this reaches a failure inside the decoder, whereas the
  // junk text further down has no image header at all. Both must end in the same error kind.
  std::string corrupt = jpeg->substr(0, jpeg->size() / 2);
  auto bad = shrinkToJPEG(corrupt, 320);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrNoThumbnail()));
  EXPECT_TRUE(bad.error().message().starts_with("no thumbnail for this file: "))
      << bad.error().message();
  auto junk = shrinkToJPEG("not an image", 320);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Is(ErrNoThumbnail()));

  // 10000 x 6000 announced in the header: refused before any pixel is decoded.
  std::string bomb = pngOf(1, 1, 3, {1, 2, 3});
  // In a PNG the width starts at byte 16, after the 8-byte signature and the length and type of
  // the IHDR chunk, and the height at byte 20, both big-endian: 0x2710 is 10000 and 0x1770 is
  // 6000. The chunk's CRC is left as it was, so imageDimensions has to answer without checking it.
  bomb[16] = 0, bomb[17] = 0, bomb[18] = 0x27, bomb[19] = 0x10;
  bomb[20] = 0, bomb[21] = 0, bomb[22] = 0x17, bomb[23] = 0x70;
  auto dims = imageDimensions(bomb);
  ASSERT_TRUE(dims);
  EXPECT_EQ(*dims, (std::pair<int, int>{10000, 6000}));
  auto refused = shrinkToJPEG(bomb, 320);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no thumbnail for this file: the image is too large");
  EXPECT_TRUE(refused.error().Is(ErrNoThumbnail()));
  std::string big_jpeg = *jpeg;
  // FF C0 marks the baseline frame header. Two length bytes and one precision byte follow, then
  // the height at offset 5 and the width at offset 7. The height comes first, so here the picture
  // is 6000 wide and 10000 high.
  size_t sof = big_jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  big_jpeg[sof + 5] = 0x27, big_jpeg[sof + 6] = 0x10, big_jpeg[sof + 7] = 0x17,
                 big_jpeg[sof + 8] = 0x70;
  EXPECT_EQ(imageDimensions(big_jpeg)->first, 6000);
  EXPECT_FALSE(decodeImage(big_jpeg));
}

// A smooth picture, so that a decode at a reduced scale and the full one agree closely.
Image gradient(int w, int h) {
  Image img;
  img.format = Image::Format::kRGBA;
  img.width = w;
  img.height = h;
  img.pix.reserve(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // x stays below w, so x * 255 / w stays below 255 and fits a byte.
      img.pix.insert(img.pix.end(), {static_cast<uint8_t>(x * 255 / w),
                                     static_cast<uint8_t>(y * 255 / h), 90, 255});
    }
  }
  return img;
}

TEST(ShrinkToJPEG, ScaledDecodeKeepsTheThumbnailSize) {
  // Sizes where the 1/8, 1/4 and 1/2 scales, and none of them, still cover the thumbnail; odd
  // sizes whose scaled decode rounds up; a picture that already fits.
  struct Case {
    int w, h, side;
  };
  // At 1/8, 2000x1500 decodes to 250x188, which still covers 160, and 1001 rounds up to 126. Half
  // of 700 is 350 and covers 320, but half of 500 is 250 and does not, so that picture needs its
  // full size.
  const Case cases[] = {{2000, 1500, 160}, {1001, 333, 100}, {1200, 900, 320}, {700, 500, 320},
                        {500, 401, 320},   {3999, 17, 320},  {17, 2001, 64},   {300, 200, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.side));
    auto src = encodeJPEG(gradient(c.w, c.h), 92);
    ASSERT_TRUE(src);
    auto thumb = shrinkToJPEG(*src, c.side);
    ASSERT_TRUE(thumb) << thumb.error().message();
    auto dims = imageDimensions(*thumb);
    ASSERT_TRUE(dims);
    std::pair<int, int> want = c.w <= c.side && c.h <= c.side ? std::pair<int, int>{c.w, c.h}
                                                              : scaledSize(c.w, c.h, c.side);
    EXPECT_EQ(*dims, want);
    // The picture is the one a full decode shrinks to, give or take rounding. A side of a few
    // blocks is left out: there the last, partly filled block weighs as much as a whole one.
    if (std::min(c.w, c.h) < 64) continue;
    auto full = decodeImage(*src);
    ASSERT_TRUE(full);
    // The reference passes through the same JPEG quality as the thumbnail, so compression loss
    // affects both sides and the remaining difference comes from the scaled decode.
    auto expected = decodeImage(*encodeJPEG(scaleDown(*full, c.side), kThumbQuality));
    auto got = decodeImage(*thumb);
    ASSERT_TRUE(expected && got);
    Image a = scaleTo(*expected, want.first, want.second);
    Image b = scaleTo(*got, want.first, want.second);
    ASSERT_EQ(a.pix.size(), b.pix.size());
    double diff = 0;
    for (size_t i = 0; i < a.pix.size(); ++i) diff += std::abs(int{a.pix[i]} - int{b.pix[i]});
    // The limit is a mean difference of 4 steps out of 255 per byte, not a bound on a single
    // pixel.
    EXPECT_LT(diff / static_cast<double>(a.pix.size()), 4.0);
  }
}

class ThumbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members are built before SetUp runs, so XDG_CACHE_HOME already points at this test's
    // directory when the cache directory is reset.
    resetThumbnailCacheDirForTest();
    phone_ = std::make_shared<fakes::FakeProvider>("adb");
    phone_->addDevice("S", "Pixel");
    phone_->addFile("DCIM/a.jpg", 0);
    phone_->contents["DCIM/a.jpg"] = *encodeJPEG(solid(640, 480, 0, 128, 255), 90);
    phone_->addFile("DCIM/p.png", 0);
    phone_->contents["DCIM/p.png"] = pngOf(2, 2, 4, std::vector<uint8_t>(16, 200));
    guard_ = std::make_unique<fakes::RegistryGuard>(std::vector<ProviderPtr>{phone_});
  }
  void TearDown() override { resetThumbnailCacheDirForTest(); }
  // Counts the temporary copies still in TMPDIR; a Thumbnail call should leave none behind,
  // whether it succeeds or fails.
  int tempLeftovers() {
    int n = 0;
    for (auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("vl-thumb-")) ++n;
    return n;
  }
  // The declaration order matters: the environment variables take their values from the two
  // directories above them, and as members are destroyed in reverse, they go before the
  // directories do.
  vl::testing::TempDir cache_{"vl-cache"};
  vl::testing::TempDir tmp_{"vl-tmp"};
  vl::testing::ScopedEnv xdg_{"XDG_CACHE_HOME", cache_.path()};
  vl::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  std::shared_ptr<fakes::FakeProvider> phone_;
  std::unique_ptr<fakes::RegistryGuard> guard_;
};

TEST_F(ThumbTest, MakesCachesAndServesAfterUnplug) {
  auto t = Thumbnail("adb:S", "DCIM/a.jpg", 123, 320);
  ASSERT_TRUE(t) << t.error().message();
  auto img = decodeImage(*t);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 320);
  EXPECT_EQ(img->height, 240);
  EXPECT_EQ(thumbnailCacheDir(), cache_.path() + "/velmora/thumbnails");
  EXPECT_EQ(tempLeftovers(), 0);
  // Exactly one entry, ending in .jpg, also shows that no half-written file stays beside the
  // thumbnail.
  int files = 0;
  for (auto& e : fs::directory_iterator(thumbnailCacheDir())) {
    EXPECT_TRUE(e.path().filename().string().ends_with(".jpg"));
    ++files;
  }
  EXPECT_EQ(files, 1);

  phone_->devices.clear();  // unplugged
  auto cached = Thumbnail("adb:S", "DCIM/a.jpg", 123, 320);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *t);
  // The side is part of what identifies a cached thumbnail. A request for 100 cannot use the
  // stored 320 one, needs the phone again and so reports that it is gone.
  auto other_side = Thumbnail("adb:S", "DCIM/a.jpg", 123, 100);
  ASSERT_FALSE(other_side);
  EXPECT_TRUE(other_side.error().Is(ErrDeviceGone()));
}

TEST_F(ThumbTest, RefusalsAndFailures) {
  phone_->devices.clear();
  auto heic = Thumbnail("bogus", "DCIM/x.HEIC", 0, 320);
  ASSERT_FALSE(heic);
  EXPECT_EQ(heic.error().message(), "no thumbnail for this file");  // no device look-up first
  phone_->addDevice("S", "Pixel");
  auto small = Thumbnail("adb:S", "DCIM/p.png", 1, 320);
  ASSERT_TRUE(small);
  EXPECT_EQ(decodeImage(*small)->width, 2);

  // The provider's own message must come through unchanged, and the partial copy must be removed.
  phone_->fail_copy["DCIM/a.jpg"] = "cable pulled";
  auto failed = Thumbnail("adb:S", "DCIM/a.jpg", 9, 320);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cable pulled");
  EXPECT_EQ(tempLeftovers(), 0);

  auto bad_path = Thumbnail("adb:S", "../a.jpg", 9, 320);
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(Contains(bad_path.error().message(), "escapes the device root"));
}

TEST_F(ThumbTest, RefusedWhileARunIsActive) {
  // Stores the thumbnail first, so the refusal below shows that an active run is checked even when
  // the answer is already cached.
  ASSERT_TRUE(Thumbnail("adb:S", "DCIM/a.jpg", 5, 320));
  auto run = tracker::begin(Context::Background(), "Pixel");
  ASSERT_TRUE(run);
  auto busy = Thumbnail("adb:S", "DCIM/a.jpg", 5, 320);
  // Called before the assertions, because a failing ASSERT returns from the test and would leave
  // the run active for later ones.
  run->second();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrImportBusy()));
}

TEST_F(ThumbTest, TwoRequestsForOneThumbnailCopyOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool copying = false, release = false;
  // Holds the first request inside its copy until release is set. The wait gives up mu while it
  // sleeps, so the test thread can take it to read copying and set release.
  phone_->on_copy = [&](const std::string&) {
    std::unique_lock lock(mu);
    copying = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Result<std::string> first = Fail("not run"), second = Fail("not run");
  std::thread a([&] { first = Thumbnail("adb:S", "DCIM/a.jpg", 1, 64); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return copying; });
  }
  // The second waits on the device's lock, then finds what the first stored.
  std::thread b([&] { second = Thumbnail("adb:S", "DCIM/a.jpg", 1, 64); });
  // Gives the second thread time to reach the lock. If it starts later still, it finds the stored
  // thumbnail, and the expected single copy holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Both threads are joined before any assertion: the results are then complete, and an early
  // return cannot destroy a thread that is still joinable, which would terminate the program.
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(phone_->copies.size(), 1u);
}

TEST_F(ThumbTest, TooLargeFileIsNotRead) {
  // One byte over the limit. The content is no image either, so an error about size shows that the
  // length was tested before a decoder saw the data.
  phone_->contents["DCIM/a.jpg"] = std::string(kMaxThumbSourceBytes + 1, '\xFF');
  auto t = Thumbnail("adb:S", "DCIM/a.jpg", 1, 320);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "no thumbnail for this file: the image is too large");
  EXPECT_EQ(tempLeftovers(), 0);
}

}  // namespace
}  // namespace vl::devicesync
