// Content types: detection from the first bytes (the WHATWG sniffing rules, as the usual HTTP
// servers apply them) and the table of file extensions.
#pragma once

#include <string>
#include <string_view>

namespace vl::http {

// Looks at up to the first 512 bytes; "application/octet-stream" when nothing fits.
std::string_view DetectContentType(std::string_view data);

// The content type of a file extension (".css" -> "text/css; charset=utf-8"); "" when unknown.
std::string TypeByExtension(std::string_view ext);
// The same as a view, valid for the life of the process.
std::string_view TypeByExtensionView(std::string_view ext);
// Adds or replaces an extension's type process-wide; call during start-up only.
void AddExtensionType(std::string_view ext, std::string_view type);

}  // namespace vl::http
