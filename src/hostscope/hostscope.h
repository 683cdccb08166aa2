// Host scopes: the named places on the panel's machine that the disk tools work in.
//
// A request never gives an absolute path: it names a scope and a path relative to it. Resolve
// turns that into an absolute path that cannot leave the scope, ThroughLink refuses a path whose
// way down from the scope's root passes through a link, and RelOf turns absolute paths back into
// relative ones for answers. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace vl::hostscope {

struct Scope {
  std::string id;     // "panel", "home" or "volume-" + the mount point's slug
  std::string label;  // shown to the user
  std::string path;   // absolute, cleaned root
  std::string group;  // "panel", "user" or "volume"
  bool adminOnly = false;
  int64_t freeBytes = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &Scope::id), Field("label", &Scope::label),
                           Field("path", &Scope::path), Field("group", &Scope::group),
                           Field("adminOnly", &Scope::adminOnly),
                           Field("freeBytes", &Scope::freeBytes, json::kOmitEmpty));
  }
};

// A refused scope-relative path. Its text is "path " + Rel + " " + Reason.
struct PathError {
  std::string Rel;
  std::string Reason;
  std::string Text() const { return "path " + Rel + " " + Reason; }
};

// Folder names that walks of a scope pass over.
extern const std::vector<std::string> TraversalSkip;

// The current list, built afresh: the working folder, the home folder and one admin-only scope
// per mounted local file system.
std::vector<Scope> Scopes();
std::optional<Scope> Lookup(std::string_view id);
std::expected<std::string, PathError> Resolve(std::string_view rel, const Scope& scope);
std::optional<PathError> ThroughLink(std::string_view abs, const Scope& scope);
std::string RelOf(std::string_view abs, const Scope& scope);

// The building blocks, open for tests: a candidate list checked, cleaned, deduplicated and
// sorted by group; and whether a file-system type is a local, real one.
std::vector<Scope> buildScopes(std::vector<Scope> candidates);
bool localFileSystem(std::string_view fstype);
// The root-relative form of a cleaned absolute path, ".." steps included; nullopt when it
// cannot be computed.
std::optional<std::string> relPath(std::string_view root, std::string_view path);

// The Windows forms, kept as text for a Windows build: the drive roots of a zero-separated list
// (empty pieces dropped), and the scope of one fixed drive from its root ("C:\\") and volume
// label: id "volume-c", label "Drive C:" or "Drive C: (Data)".
std::vector<std::string> splitNulList(std::string_view list);
Scope windowsDriveScope(std::string_view root, std::string_view label);

}  // namespace vl::hostscope
