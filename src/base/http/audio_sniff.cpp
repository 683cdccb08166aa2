/*
 * Names a media type from the leading bytes alone. The masked patterns of the table are tried
 * first and in order, then the structural checks for MP4, WebM and bare MPEG audio frames; the
 * first hit decides. The checks test the length of the data before they read it, so short or empty
 * input just fails to match. Nothing is kept between calls, and the returned views point at string
 * literals, so they outlive the input.
 */
#include "base/http/audio_sniff.h"

#include <array>
#include <cstdint>

namespace vl::http {
namespace {

using namespace std::string_view_literals;

// `mask` and `bytes` must be equally long, as matches() indexes both by the length of `bytes`. The
// literals with NUL bytes need the sv suffix: a plain conversion would end at the first NUL.
struct Pattern {
  std::string_view mask, bytes, type;
};

// The audio or video type pattern table, in its order.
constexpr std::array<Pattern, 6> kTable{{
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
}};

// Where char is signed, bytes from 0x80 up would turn negative and spoil the shifts and
// comparisons. There is no bounds check here; callers do that first.
uint8_t at(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }

bool matches(std::string_view d, const Pattern& p) {
  if (d.size() < p.bytes.size()) return false;
  for (size_t i = 0; i < p.bytes.size(); i++) {
    // Only the input is masked, so a position with mask 0 must hold 0 in `bytes`. The four size
    // bytes after "RIFF" become 0 this way and match whatever they were.
    if ((at(d, i) & static_cast<uint8_t>(p.mask[i])) != static_cast<uint8_t>(p.bytes[i])) {
      return false;
    }
  }
  return true;
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  // Big-endian box size: 00 00 00 18 gives 24.
  uint32_t box = uint32_t{at(d, 0)} << 24 | uint32_t{at(d, 1)} << 16 | uint32_t{at(d, 2)} << 8 |
                 uint32_t{at(d, 3)};
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 are the minor version, not a brand, so the compatible brands start at 16. A box
  // of 24 bytes has them at 16 and 20.
  for (size_t st = 16; st + 3 <= box; st += 4) {
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// A variable-length integer of EBML: its size in bytes (0 when it cannot be one).
size_t vintSize(std::string_view d, size_t i) {
  if (i >= d.size()) return 0;
  uint8_t b = at(d, i);
  for (size_t n = 1; n <= 8; n++) {
    // The first set bit gives the length: 0x84 is one byte long, 0x42 two. A number running past
    // the end of the data counts as none.
    if (b & (0x80 >> (n - 1))) return i + n <= d.size() ? n : 0;
  }
  return 0;
}

bool webm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // The DocType element (0x4282) within the header, naming "webm".
  for (size_t i = 4; i + 2 < d.size() && i < 38; i++) {
    if (at(d, i) == 0x42 && at(d, i + 1) == 0x82) {
      size_t n = vintSize(d, i + 2);
      if (n == 0) return false;
      size_t start = i + 2 + n;
      return d.size() >= start + 4 && d.substr(start, 4) == "webm";
    }
  }
  return false;
}

// The header of an MPEG audio layer III frame at `s`.
struct mp3Frame {
  int version = 0;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  uint32_t bitrate = 0, freq = 0;
  bool pad = false;
};

bool mp3Header(std::string_view d, size_t s, mp3Frame& f) {
  if (s + 4 > d.size()) return false;
  if (at(d, s) != 0xFF || (at(d, s + 1) & 0xE0) != 0xE0) return false;
  int version = (at(d, s + 1) & 0x18) >> 3;
  int layer = (at(d, s + 1) & 0x06) >> 1;
  int rate = (at(d, s + 2) & 0xF0) >> 4;
  int sample = (at(d, s + 2) & 0x0C) >> 2;
  // Rejects the reserved version and the other layers. Refusing rate 15 and sample 3 also keeps
  // the table lookups below in range.
  if (version == 1 || layer != 1 || rate == 15 || sample == 3) return false;
  static constexpr uint32_t kMPEG1[] = {0,      32000,  40000,  48000,  56000,
                                        64000,  80000,  96000,  112000, 128000,
                                        160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMPEG2[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                        64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kFreq[] = {44100, 48000, 32000};
  f.version = version;
  f.bitrate = version == 3 ? kMPEG1[rate] : kMPEG2[rate];
  // 44100 becomes 22050 for MPEG-2 and 11025 for MPEG-2.5.
  f.freq = kFreq[sample] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  f.pad = (at(d, s + 2) & 0x02) != 0;
  return true;
}

// Two frame headers in a row, the second where the first frame's size says.
bool mp3WithoutID3(std::string_view d) {
  mp3Frame f;
  if (!mp3Header(d, 0, f)) return false;
  // 144 * 128000 / 44100 gives 417 bytes, or 418 with padding.
  size_t size = (f.version == 3 ? 144 : 72) * size_t{f.bitrate} / f.freq + (f.pad ? 1 : 0);
  // A bitrate of 0 gives a size of 0 or 1. Without the lower bound, size 0 would check the first
  // header twice and pass.
  if (size < 4 || size > d.size()) return false;
  return mp3Header(d, size, f);
}

}  // namespace

std::string_view DetectAudioVideoType(std::string_view data) {
  for (const auto& p : kTable) {
    if (matches(data, p)) return p.type;
  }
  if (mp4(data)) return "video/mp4";
  if (webm(data)) return "video/webm";
  if (mp3WithoutID3(data)) return "audio/mpeg";
  return "";
}

}  // namespace vl::http
