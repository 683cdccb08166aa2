// Response compression: gzip for compressible answers of 1 KiB or more, decided on the first
// kilobyte without copying more of it.
#pragma once

#include <string_view>

#include "base/http/response.h"

namespace vl::main {

// Whether an Accept-Encoding value accepts gzip (a "gzip" element without "q=0").
bool acceptsGzip(std::string_view header);
// Whether a Content-Type value is worth compressing.
bool compressibleType(std::string_view content_type);
// Wraps a handler with the compression decision.
http::Handler gzipMiddleware(http::Handler next);

}  // namespace vl::main
