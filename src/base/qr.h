// QR pictures of short texts (pairing links, second-factor set-up links).
#pragma once

#include <string>

#include "base/error.h"

namespace vl {

// "data:image/png;base64,..." of a 320 by 320 PNG of the text as a QR code (level M).
Result<std::string> QRDataURI(const std::string& text);

}  // namespace vl
