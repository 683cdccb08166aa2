// The web application's files: embedded in the binary, each overridable by a file of the same
// path on disk under the data directory.
#pragma once

#include <string>

#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::main {

// The handler for /static/ (the prefix already removed) and whether web/static exists on disk.
std::pair<http::Handler, bool> webStaticHandler();
// One year for files asked for with a non-empty "v", five minutes otherwise.
void setStaticCacheHeaders(http::ResponseWriter& w, const http::Request& r);
// The index page: web/index.html from disk when present, else the embedded one.
void serveIndex(http::ResponseWriter& w, http::Request& r);
// An existing file that is not a folder / an existing folder, after cleaning; errors count as no.
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);

}  // namespace vl::main
