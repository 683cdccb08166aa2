// Content carried inside the binary.
#pragma once

#include "base/embedfs.h"

namespace vl::embedded {

// The web application: "web/index.html" and the tree "web/static/...".
const EmbeddedFS& web();
// The helper scripts: "scripts/<name>", extracted into scripts/ of the data directory.
const EmbeddedFS& scripts();

}  // namespace vl::embedded
