// Compose file export: a compose file (YAML) that recreates a set of running containers as the
// services of one compose project, from their run specifications. Services keep the containers'
// names, reuse the existing volumes and networks as external ones, and leave credential-like
// environment values out as ${NAME} references unless the caller asks for the values. A comment
// block at the top says what to do with the file and lists what could not be carried over.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "actions/recreate.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::actions {

struct ComposeExport {
  std::string YAML;                   // comment block, one empty line, the YAML document
  std::string Project;                // the project name written into the file
  std::vector<std::string> Warnings;  // what was not carried over, ascending
  std::vector<std::string> Secrets;   // the ${NAME} references the file uses, ascending
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("yaml", &ComposeExport::YAML),
                           Field("project", &ComposeExport::Project),
                           Field("warnings", &ComposeExport::Warnings, kOmitEmpty),
                           Field("secrets", &ComposeExport::Secrets, kOmitEmpty));
  }
};

// Writes the compose file of the specifications, in their order. `source` names where the
// containers run (written into the header); `warnings` are the caller's own notes; a zero `now`
// means the current time.
Result<ComposeExport> ComposeFromSpecs(const std::vector<RunSpec>& specs, std::string_view project,
                                       std::string_view source, bool keep_secrets,
                                       const std::vector<std::string>& warnings, Time now = {});

// Lower case; runs of characters other than a-z, 0-9, "_" and "-" become one "-"; "-" and "_"
// trimmed from the ends; "stack" when nothing is left.
std::string ComposeProjectName(std::string_view text);
// The service key of a container (its compose service label, else its name), made unique with
// -2, -3, ...; recorded in `used`.
std::string composeServiceKey(std::set<std::string>& used, const RunSpec& spec);
// Every "$" doubled, so that compose does not read the text as a variable reference.
std::vector<std::string> composeEscapeAll(const std::vector<std::string>& values);
// A volume name rather than a host path.
bool isNamedVolume(std::string_view text);
// The environment entries as written: values escaped, or credential-like ones as ${NAME}
// references (prefixed with `prefix` when the name clashes); references are added to `refs`.
std::vector<std::string> composeEnv(const std::vector<std::string>& entries, bool keep_secrets,
                                    std::string_view prefix, const std::set<std::string>& clashes,
                                    std::set<std::string>& refs);
// The credential-like variable names that have different values in different containers.
std::set<std::string> secretClashes(const std::vector<RunSpec>& specs);
// The service key as an environment prefix: "-" to "_", upper case (web-app gives WEB_APP).
std::string envPrefix(std::string_view service_key);

}  // namespace vl::actions
