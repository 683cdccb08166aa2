// Import of a browser's HAR recording as a suite ready for review: the journey's requests on
// the main host, with pauses as think times, recorded Authorization values as variables,
// headers that every step sends moved up to the suite, and notes on what was left out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "loadgen/suite.h"

namespace vl::loadgen {

struct HARImport {
  Suite suite;
  std::vector<std::string> notes;
};

// The suite is neither normalised nor validated.
vl::Result<HARImport> FromHAR(std::string_view bytes, std::string_view name, bool allHosts,
                              bool keepStatic);

}  // namespace vl::loadgen
