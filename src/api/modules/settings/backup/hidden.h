// The secrets an export hid ("[REDACTED]" in environments.json) put back when such a file comes
// in again: each from the stored entry of the same id, and only while that entry still has the
// same type, host and targetHost. Otherwise the field is left out (the caller types it again)
// and the entry is named with why, so the marker itself is never saved. Works on document bytes
// alone; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/modules/settings/backup/reach.h"

namespace vl::modules::settings::backup {

struct Restored {
  // nullopt: nothing to put back or take out (or not a list of environments); write as given.
  std::optional<std::string> bytes;
  // One record per entry whose hidden secrets were left out, naming the fields and why.
  std::vector<KeptRecord> left_out;
};

// `incoming` (environments.json from a file or a clone) with its hidden secrets restored from
// `stored` (nullopt: nothing stored, or a document that cannot be read as a list).
Restored RestoreHiddenSecrets(std::string_view incoming, const std::optional<std::string>& stored);

}  // namespace vl::modules::settings::backup
