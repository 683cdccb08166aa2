// Where audit entries go: one process-wide writer, set during start-up (the audit log) or by a
// test that captures entries. Without one, entries go nowhere.
#pragma once

#include <functional>

#include "audit/entry.h"

namespace vl::audit {

using Writer = std::function<void(const Entry&)>;

// Installs the writer (an empty function removes it) and gives the one it replaced.
Writer SetWriter(Writer w);
// Hands the entry to the writer.
void Write(const Entry& e);

}  // namespace vl::audit
