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
#include "base/json/json.h"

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

// config.json from a file whose secrets an export hid (HidePanelSecrets): each "[REDACTED]" put
// back from `stored` beside its own item and destination, else left out, and the stored
// administrator's password hash kept where the file says only that one was set. nullopt when the
// file hid nothing; write it as given.
std::optional<std::string> RestoreHiddenConfig(std::string_view incoming,
                                               const std::optional<std::string>& stored);

// dbclient.yaml from such a file: each connection string's "****" filled from the stored
// connection of the same name while it still leads where the stored one does. nullopt when
// nothing was filled; write it as given.
std::optional<std::string> RestoreHiddenDBClient(std::string_view incoming,
                                                 const std::optional<std::string>& stored);

// Every variable marked secret ("secret": true) of the API client's environments or globals
// (`doc`, any shape) with its value taken out. Whether one had a value.
bool HideSecretVariables(json::Value& doc);

// Panel-wide document `name` as a caller without the reach of this machine may carry it out:
// config.json with its secrets hidden as a viewer reads them and the administrator's password
// hash replaced by whether there is one ("adminPasswordSet"), dbclient.yaml with its connection
// strings redacted, the API client's secret variables without their values. nullopt when nothing
// was hidden (or the document is not of its shape, and so holds nothing these readers use);
// `places` gets each hidden place, as "oidc.clientSecret", "monitoring.alerts.channels[0].url" or
// "connections.stg.dsn".
std::optional<std::string> HidePanelSecrets(std::string_view name, std::string_view data,
                                            std::vector<std::string>& places);

}  // namespace vl::modules::settings::backup
