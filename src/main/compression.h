// Response compression: gzip for compressible answers of 1 KiB or more, decided on the first
// kilobyte without copying more of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/response.h"

namespace vl::main {

// Whether an Accept-Encoding value accepts gzip (a "gzip" element without "q=0").
bool acceptsGzip(std::string_view header);
// Whether a Content-Type value is worth compressing.
bool compressibleType(std::string_view content_type);
// The gzip form of a file of that name, as the compressors write it, for a file they would
// compress (a compressible type by its extension, 1 KiB or more); nullopt otherwise.
std::optional<std::string> gzipForm(std::string_view name, std::string_view data);
// Wraps a handler with the compression decision.
http::Handler gzipMiddleware(http::Handler next);

}  // namespace vl::main
