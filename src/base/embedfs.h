// Files carried inside the binary (the web application, helper scripts, templates).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

struct EmbeddedFile {
  std::string_view path;  // "web/static/shell/app.js"
  std::string_view data;
};

// A read-only tree of embedded files keyed by slash-separated paths; folders are implied by
// the paths of their files.
class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  explicit EmbeddedFS(std::span<const EmbeddedFile> files);

  std::optional<std::string_view> Read(std::string_view path) const;
  bool IsFile(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // Names directly inside a folder ("" is the root), sorted; folders end in "/".
  std::vector<std::string> List(std::string_view dir) const;
  // The sub-tree under `prefix` (a folder), with paths relative to it.
  EmbeddedFS Sub(std::string_view prefix) const;
  // Every file path, sorted.
  std::vector<std::string> Paths() const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace vl
