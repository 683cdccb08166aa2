// The media type of audio and video bytes by their first bytes, as the WHATWG sniffing rules
// match audio and video type patterns (their table, MP4, WebM, and MPEG audio frames without an
// ID3 tag). For answers of speech services that state no usable type.
#pragma once

#include <string_view>

namespace vl::http {

// The matched type ("audio/mpeg", "audio/wave", "video/mp4", ...) or "" when none fits.
std::string_view DetectAudioVideoType(std::string_view data);

}  // namespace vl::http
