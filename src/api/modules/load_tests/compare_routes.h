// The baseline, compare, trend and export routes, and their printing and archiving helpers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/modules/load_tests/load_tests.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/mux.h"

namespace vl::modules::load_tests {

// Registers /api/loadtest/baseline, compare, trend and export (viewer, feature "jmeter").
void registerLoadCompareRoutes(http::ServeMux& mux, std::shared_ptr<const Deps> d);

// Prints the HTML file to PDF with the headless browser; `status` gets 501 (no browser), 429
// (both slots taken) or 500 for a failure.
Result<std::string> printToPDF(const Deps& d, const Context& ctx, const std::string& html_path,
                               int* status);
// Streams a zip of the regular files under `dir` (links and the like left out), each named
// `prefix`/ and its relative path, Deflate-compressed.
Result<void> zipDir(http::ResponseWriter& w, const std::string& dir, const std::string& prefix);
// file:///... of an absolute path, escaped as URL paths are.
std::string fileURL(std::string_view path);
// The last line of the text, at most 300 bytes, trimmed.
std::string lastLine(std::string_view text);

}  // namespace vl::modules::load_tests
