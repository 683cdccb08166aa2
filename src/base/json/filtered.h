// Reading a large JSON document for a few of its members: the SAX parser builds only the values
// at the paths asked for, so what is skipped (a recording's response bodies, say) is never
// copied or held.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::json {

// Parses text keeping the root and the members whose path is in `keep`. A path is the member
// names from the root joined by "."; arrays add nothing to it, so "log.entries.request" is the
// request of every element of the array at "log.entries". A kept member's value is kept only as
// far as the paths below it are kept too. Errors read as those of Parse.
Result<Value> ParseKeeping(std::string_view text, const std::set<std::string, std::less<>>& keep);

}  // namespace vl::json
