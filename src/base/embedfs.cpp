/*
 * Keeps embedded files in a map sorted by path and finds folders as runs of keys with a common
 * prefix. File contents are held as views and not copied, so the embedded data must outlive these
 * objects and the views that Read returns.
 */
#include "base/embedfs.h"

#include <set>

namespace vl {

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files) {
  // When a path occurs twice, emplace keeps the first entry.
  for (const auto& f : files) files_.emplace(std::string(f.path), f.data);
}

std::optional<std::string_view> EmbeddedFS::Read(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool EmbeddedFS::IsFile(std::string_view path) const { return files_.find(path) != files_.end(); }

bool EmbeddedFS::IsDir(std::string_view path) const {
  if (path.empty() || path == ".") return !files_.empty();
  std::string prefix(path);
  // The slash keeps "web" from matching a file such as "website/a.js".
  if (prefix.back() != '/') prefix.push_back('/');
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::vector<std::string> EmbeddedFS::List(std::string_view dir) const {
  std::string prefix(dir);
  if (prefix == ".") prefix.clear();
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  std::set<std::string> names;
  // Keys with the same prefix are neighbours in the sorted map, so the loop can stop at the first
  // one that differs.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    // Under "web", the file "web/static/a.js" yields "static/"; the set merges the repeats from
    // its other files.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
      names.emplace(rest);
    else
      names.emplace(std::string(rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

EmbeddedFS EmbeddedFS::Sub(std::string_view prefix) const {
  std::string p(prefix);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  EmbeddedFS out;
  for (auto it = files_.lower_bound(p); it != files_.end() && it->first.starts_with(p); ++it) {
    out.files_.emplace(it->first.substr(p.size()), it->second);
  }
  return out;
}

std::vector<std::string> EmbeddedFS::Paths() const {
  std::vector<std::string> out;
  for (const auto& kv : files_) out.push_back(kv.first);
  return out;
}

}  // namespace vl
