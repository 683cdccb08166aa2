/*
 * Runs DetectAudioVideoType over a sample of each table row, of MP4, WebM and MPEG frames, and
 * over input that must give "". Samples with NUL bytes are built with an explicit length, which
 * would otherwise end at the first NUL.
 */
#include "base/http/audio_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace vl::http {
namespace {

// MPEG-1 layer III, 128 kbit/s at 44.1 kHz: 417-byte frames.
std::string mp3Frames(int n) {
  // 0x90 picks rate index 9 (128000) and sample index 0 (44100) without padding, so 4 header bytes
  // and 413 others fill one frame.
  std::string frame = std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
  std::string out;
  for (int i = 0; i < n; i++) out += frame;
  return out;
}

TEST(AudioSniff, Table) {
  // The WebM sample puts another 0x42 element first, so the scan must go on to offset 9.
  struct {
    std::string data;
    std::string_view want;
  } cases[] = {
      {std::string("ID3\x04\x00", 5) + std::string(20, '\0'), "audio/mpeg"},
      {std::string("RIFF\x24\x08\x00\x00WAVEfmt ", 16), "audio/wave"},
      {std::string("FORM\x00\x00\x10\x00"
                   "AIFF",
                   12),
       "audio/aiff"},
      {std::string("OggS\x00\x02", 6), "application/ogg"},
      {std::string("MThd\x00\x00\x00\x06\x00\x01", 10), "audio/midi"},
      {std::string("RIFF\x00\x00\x00\x00"
                   "AVI LIST",
                   16),
       "video/avi"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00isommp42",
                   24),
       "video/mp4"},
      {std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", 16), "video/webm"},
      {mp3Frames(2), "audio/mpeg"},
      // A lone frame header, or a second one in the wrong place, is not enough.
      {mp3Frames(1), ""},
      {mp3Frames(2).substr(1), ""},
      {R"({"error":"no"})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectAudioVideoType(c.data), c.want) << c.data.size();
  }
}

}  // namespace
}  // namespace vl::http
