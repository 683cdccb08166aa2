// Request collections kept as files in the registered git clones: the API client page links a
// folder of a clone, reads it as a tree and edits its requests, folders and environments in
// place under /api/apiclient/files.
#pragma once

#include "base/http/mux.h"

namespace vl::modules::api_client::files {

// Registers the four routes, each behind its minimum role and the feature "apiclient". Call
// once, before serving.
void registerApiFileRoutes(http::ServeMux& mux);

}  // namespace vl::modules::api_client::files
