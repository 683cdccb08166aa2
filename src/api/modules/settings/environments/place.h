// Where an entry of environments.json sends the panel's work, read as the machine rule judges
// it: every route that saves entries into the list (the environment save, a settings import or
// reset) asks the same question of the same fields.
#pragma once

#include "actions/actions.h"
#include "base/json/json.h"

namespace vl::modules::settings::environments {

// The entry's trimmed id, type, host, targetHost and bastionKey (string members, else empty):
// what decides whether it points at the panel's own machine (api::core::IsThisMachine).
actions::Env PlaceOf(const json::Object& entry);

}  // namespace vl::modules::settings::environments
