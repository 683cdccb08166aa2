// First-run seeding of the configuration documents, and the documents of a new workspace.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vl::api::core {

// Creates config/ and logs/ and writes the default config.json, services.json,
// environments.json and custom_actions.json of the DesktopStore, each only where it is missing.
// Reports only through log lines; never stops start-up.
void EnsureConfigFiles();

// The four documents of a new workspace, encoded (two-space indentation, final newline).
std::map<std::string, std::string> WorkspaceDefaults();

// The environment of the panel's own machine, as the first start writes it (type kLocalType).
json::Object DefaultLocalEnv();
// The default settings document.
json::Object DefaultConfig();

// Writes `value` (two-space indentation, final newline) under `name` when the DesktopStore has
// no such document; an existing document is never touched, even when it cannot be read.
void seed(std::string_view name, const json::Value& value);
// Copies the example document byte for byte when the document is missing and the example is
// valid JSON; else seeds `def`.
void seedFromExample(std::string_view name, std::string_view example, const json::Value& def);

}  // namespace vl::api::core
