// The database client's settings: saved connections and defaults, read from and written to
// dbclient.yaml through the tree's YAML layer, and the redacted form of connection strings that
// answers, logs and audit lines carry. The workspace adapters use the same types.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "dbclient/adapter/dsn.h"

namespace vl::dbclient::config {

// A saved connection: engine name, connection string and the environment to tunnel through
// (empty: direct).
struct ConnectionConfig {
  std::string Type, DSN, Via;
  // Whether whoever saved it reached this machine: work run later with no caller (a backup)
  // dials with that reach. Kept as "saved_reaches_local: false" only when not; entries saved
  // before it was kept count as saved with the reach.
  bool SavedReachesLocal = true;
};
struct DefaultSettings {
  std::string Output = "table";
  Duration QueryTimeout = std::chrono::seconds(30);
  int MaxRows = 1000;
  // The one folder dumps and imported files of the server may live in; empty: none.
  std::string TransferDir;
};
// dbclient.yaml as parsed; the defaults of empty input: no connections.
struct Config {
  std::map<std::string, ConnectionConfig> Connections;
  DefaultSettings Defaults;
};

// What stands in for a secret in a redacted connection string.
using adapter::kMask;

// The settings file: TSRN_CONFIG trimmed when set, else config/dbclient.yaml of the working
// folder.
std::string DefaultConfigPath();

// Empty input gives the defaults; missing values of a document get them too. Errors read
// "failed to parse config file: line L, column C: <reason>".
Result<Config> Parse(std::string_view yaml);
// "failed to marshal config: <cause>" when the emitter refuses.
Result<std::string> Marshal(const Config& config);

// The settings of DefaultConfigPath().
Result<Config> Load();
// A missing file gives the defaults; another read error is "failed to read config file: <cause>".
Result<Config> LoadFile(const std::string& path);
// Writes the file through a temporary file and a rename, so a crash mid-write leaves the old
// settings whole; an existing file keeps its mode, a new one is 0600.
Result<void> SaveFile(const std::string& path, const Config& config);

using adapter::KeepStoredSecrets;
using adapter::RedactDSN;

// The document read with Parse (so with its defaults), every connection string redacted and
// written again with Marshal: what may leave a workspace. nullopt when it does not parse.
std::optional<std::string> RedactedDocument(std::string_view yaml);

}  // namespace vl::dbclient::config
