// The two on-disk layouts of a request collection: `.bru` text (marker "bruno.json") and
// OpenCollection YAML (marker "opencollection.yml"). A layout names its files, tells request
// files apart, reads the marker's collection settings, writes a new marker and routes the
// reading and writing of any collection file to the right format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bru/bru.h"
#include "bru/yaml_doc.h"

namespace vl::bru {

// The collection-wide settings kept in a marker.
struct CollectionConfig {
  std::string Name;
  std::vector<std::string> Ignore;
};

struct Layout {
  bool yaml = false;

  constexpr bool operator==(const Layout&) const = default;

  std::string_view ID() const { return yaml ? "yml" : "bru"; }
  std::string_view Ext() const { return yaml ? ".yml" : ".bru"; }
  std::string_view Marker() const { return yaml ? "opencollection.yml" : "bruno.json"; }
  // The collection-wide settings file at the root; in the YAML layout the marker itself.
  std::string_view RootFile() const { return yaml ? "opencollection.yml" : "collection.bru"; }
  std::string_view FolderFile() const { return yaml ? "folder.yml" : "folder.bru"; }

  // `rel` is relative to the collection root, with "/" or "\" separators.
  bool IsRequestFile(std::string_view rel) const;
  // The role is used only by the YAML layout.
  Result<File> Parse(Role role, std::string_view bytes) const;
  // Fails rather than write a YAML file that would lose part of the edit.
  Result<std::string> Format(const File& f, Role role) const;
  // Names the environment inside its file where the layout keeps names in files (YAML).
  void NameEnvironment(File& f, std::string_view name) const;
  Result<CollectionConfig> Config(std::string_view marker) const;
  // "sequential" or "sandwich".
  std::string ScriptFlow(std::string_view marker) const;
  std::string NewMarker(std::string_view name) const;
};

inline constexpr Layout LayoutBru{false};
inline constexpr Layout LayoutYAML{true};

struct MarkerFound {
  bru::Layout Layout;
  bool Found = false;
};

// The layout whose marker lies in `dir` ("opencollection.yml" first); never fails.
MarkerFound MarkerIn(const std::string& dir);
// MarkerIn's layout; `.bru` when there is no marker.
Layout DetectLayout(const std::string& dir);
// "yml" or "yaml" in any case, blanks around allowed, is YAML; anything else `.bru`.
Layout LayoutByID(std::string_view id);

}  // namespace vl::bru
