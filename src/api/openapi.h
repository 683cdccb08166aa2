// The machine-readable API description (OpenAPI 3.0.3, built in code) and the small page that
// explains how to call the API.
#pragma once

#include <string_view>

#include "base/http/mux.h"
#include "base/json/json.h"

namespace vl::api {

// The description of the operations whose paths `served` serves (all of them when it is
// nullptr), with the action table as it stands now. Built afresh on every call; objects have
// their members in sorted order.
json::Value openAPISpec(const http::ServeMux* served);

// The documentation page (HTML).
std::string_view docsPage();

}  // namespace vl::api
