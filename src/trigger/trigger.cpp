/*
 * Picks the text that stands for a rule wherever one is shown.
 */
#include "trigger/trigger.h"

#include "base/strings.h"

namespace vl::trigger {

std::string Config::Label() const { return TrimSpace(Name).empty() ? ID : Name; }

}  // namespace vl::trigger
