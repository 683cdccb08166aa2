// Temporary files that the panel's own atomic writers leave in the configuration folder when the
// process dies between writing a temporary file and renaming it over the document.
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace vl::main {

// Whether `name` is a temporary file of one of the panel's writers of the configuration
// folder: the document store, the credential vault (document and key file) and the account
// files. Other files, however similar, are never matched.
bool isWriteLeftover(std::string_view name);

// Removes from `dir` the regular files that isWriteLeftover matches and that were last changed
// before `before` (the start of this process): a newer one may belong to a write under way in
// another process. Gives the number removed; a folder that cannot be read gives 0.
int removeWriteLeftovers(const std::string& dir, Time before);

}  // namespace vl::main
