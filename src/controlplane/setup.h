// Choosing between single-host mode and workspace mode at start-up.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vl::controlplane {

// The workspace-mode service; absent in single-host mode.
class Service;

// Resolves the mode from VL_MODE (trimmed, any case): "offline", "selfhosted" and
// "self-hosted" give single-host mode (nullptr, no error); empty, "saas" and "workspace" give
// workspace mode; anything else, and "managed", stop start-up with an error.
Result<std::shared_ptr<Service>> Setup(const Context& ctx, const std::string& panel_url,
                                       bool secure);

}  // namespace vl::controlplane
