// The program's version, fixed at build time.
#pragma once

#include <string>

namespace vl {

// "0.1.0" and the like; reported by /api/ping, the start-up line and the user agent.
const std::string& Version();
// The product user agent for calls to outside services: "Velmora/<version>".
const std::string& UserAgent();

}  // namespace vl
