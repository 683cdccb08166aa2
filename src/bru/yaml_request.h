// OpenCollection YAML request files read into the blocks of the `.bru` model, so that the
// request reader works on both layouts alike. Also the auth, list and script readers that the
// folder and collection reader shares.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bru/bru.h"
#include "bru/yaml_doc.h"

namespace vl::bru {

// A document that names no item type and has neither an "http" nor a "graphql" key; the
// collection tree skips such files without a word.
const Error& ErrNotRequest();

// Fills the blocks of `f` (which has none) from a request document; refuses other items.
Result<void> readYAMLRequest(File& f, const yaml::Node& top);
// The auth mode and the auth block of that mode, when it has one.
std::pair<std::string, BlockPtr> readYAMLAuth(const yaml::Node* n);
// The body mode and its blocks.
std::pair<std::string, std::vector<BlockPtr>> readYAMLBody(const yaml::Node* n, bool graphql);
std::vector<Pair> pairsOf(const yaml::Node* list);
std::vector<Pair> variablesOf(const yaml::Node* list);
std::vector<Pair> actionsOf(const yaml::Node* list);
std::vector<Pair> assertionsOf(const yaml::Node* list);
// Appends the script text blocks of a scripts list.
void addScripts(File& f, const yaml::Node* list);

}  // namespace vl::bru

namespace vl::bru {

// Writes the auth mode and its fields (from the file's "auth:<mode>" block) under `auth` of `m`;
// `folder` is on for folder and collection defaults.
void writeYAMLAuth(yaml::Node& m, const KeyOrder& order, std::string_view mode, const File& f,
                   bool folder);
// Writes the request held in the file's blocks into the root of a request document.
void applyYAMLRequest(yaml::Node& root, const File& f);
void writeYAMLBody(yaml::Node& section, const File& f, std::string_view mode, bool graphql);

}  // namespace vl::bru

namespace vl::bru {

// The request defaults of a folder.yml (`folder` on) or of opencollection.yml read into blocks.
void readYAMLDefaults(File& f, const yaml::Node& top, bool folder);
// The defaults held in the file's blocks written onto the document's top level.
void applyYAMLDefaults(yaml::Node& top, const File& f, bool folder);

}  // namespace vl::bru
