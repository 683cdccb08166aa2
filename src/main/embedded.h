// Content carried inside the binary.
#pragma once

#include "base/embedfs.h"

namespace vl::embedded {

// The web application: "web/index.html" and the tree "web/static/...".
const EmbeddedFS& web();

}  // namespace vl::embedded
