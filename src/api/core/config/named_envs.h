// The environments a settings document names for work the panel does later, there or through
// them, with no caller at hand: the monitor's checks inside an environment, self-healing and
// scheduled custom actions, the database client's tunnels, the environment a scheduled load test
// watches. Every route that writes such a document (its save, an import, a reset, a clone) asks
// this one reader which environments the caller must reach, so no route keeps a copy of where
// a document names them.
//
// Documents are read as the background readers read them (member names without regard to
// case, the same defaults and trimming), so that what is checked is what later runs. Nothing
// here looks at the caller or at environments.json; the functions hold no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/role.h"

namespace vl::api::core {

// One environment named by one item of a document.
struct NamedEnv {
  // The environment id as the runner looks it up; "local" for this machine, also where the
  // document says "panel" or leaves the environment empty.
  std::string env;
  // What names it, as a refusal tells it: `the monitoring target "web" checks environment
  // staging`.
  std::string what;
  // The role that the routes which run such work there need, or the role the document's own
  // save needs where that is higher.
  auth::Role min = auth::Role::kAdmin;
  bool operator==(const NamedEnv&) const = default;
};

// Another stored document by name (nullopt: not stored or unreadable), for the documents whose
// items run elsewhere by reference: a custom action runs wherever a self-healing rule of
// config.json names it.
using StoredDocuments = std::function<std::optional<std::string>(std::string_view name)>;

// The settings documents whose items this reader reads for environments; every other document
// names none for later work.
const std::vector<std::string_view>& DocumentsNamingEnvironments();

// Every environment that document `name` (its bytes `data`) names, item by item in document
// order. Nothing for a document that names none or does not parse.
std::vector<NamedEnv> NamedEnvironments(std::string_view name, std::string_view data,
                                        const StoredDocuments& stored_documents = {});

// The environments that `incoming` names in items `stored` (nullopt: no stored document) does
// not hold as they are: new items and items changed in any member. An item left as stored names
// nothing new, and a removed one runs nothing.
std::vector<NamedEnv> NewlyNamedEnvironments(std::string_view name,
                                             const std::optional<std::string>& stored,
                                             std::string_view incoming,
                                             const StoredDocuments& stored_documents = {});

// Every environment that writing `incoming` over `stored` touches: those NewlyNamedEnvironments
// gives, then those named by stored items that `incoming` drops or changes (a removed
// connection, a target moved elsewhere), whose work a caller stops or moves as much as one it
// adds. The refusal of a dropped item says what names it as stored.
std::vector<NamedEnv> ChangedNamedEnvironments(std::string_view name,
                                               const std::optional<std::string>& stored,
                                               std::string_view incoming,
                                               const StoredDocuments& stored_documents = {});

}  // namespace vl::api::core
