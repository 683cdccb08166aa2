// Folder and collection settings files, and environment files.
#include "bru/request.h"

namespace vl::bru {
namespace {

// A folder save with an unchanged "none" keeps a scheme the panel cannot send, as a request
// save does; only an explicit choice (inherit included) replaces it.
constexpr std::string_view kFolderKeep = "none";

}  // namespace

std::pair<Auth, std::string> ReadFolderAuth(const File* f) {
  std::string mode = f == nullptr ? "" : Value(f->Block("auth"), "mode");
  if (mode.empty()) {
    Auth a;
    a.Type = "inherit";
    return {a, ""};
  }
  return readAuth(*f, mode);
}

FolderRowLists FolderRows(const File* f) {
  if (f == nullptr) return {};
  return {rows(f->Block("headers")), rows(f->Block("vars:pre-request")),
          rows(f->Block("vars:post-response"))};
}

FolderScriptTexts FolderScripts(const File* f) {
  if (f == nullptr) return {};
  return {textOf(f->Block("script:pre-request")), textOf(f->Block("script:post-response")),
          textOf(f->Block("tests"))};
}

File WriteFolderAuth(const File* given, std::string_view name, const Auth& auth) {
  File f = cloneFile(given);
  if (!name.empty()) f.Set(withPairs(f.Block("meta"), "meta", {{"name", std::string(name)}}));
  const Block* authBlock = f.Block("auth");
  std::string word = writeAuth(f, Value(authBlock, "mode"), kFolderKeep, auth);
  f.Set(withPairs(authBlock, "auth", {{"mode", word}}));
  return f;
}

std::vector<Variable> ReadEnvironment(const File& f) {
  std::vector<Variable> out;
  for (const Pair& p : pairs(f.Block("vars"))) {
    out.push_back({p.Key, p.Value, !p.Disabled, false});
  }
  for (const Pair& p : pairs(f.Block("vars:secret"))) {
    out.push_back({p.Key, "", !p.Disabled, true});
  }
  return out;
}

File WriteEnvironment(const File* given, const std::vector<Variable>& vars) {
  File f = cloneFile(given);
  std::vector<Pair> plain;
  std::vector<Pair> secret;
  for (const Variable& v : vars) {
    std::string key(trim(v.Key));
    if (key.empty()) continue;
    if (v.Secret) {
      secret.push_back({std::move(key), "", !v.Enabled});  // the value stays out of the file
    } else {
      plain.push_back({std::move(key), v.Value, !v.Enabled});
    }
  }
  if (!plain.empty() || secret.empty()) {
    f.Set(NewDict("vars", std::move(plain)));
  } else {
    f.Remove("vars");
  }
  if (secret.empty()) {
    f.Remove("vars:secret");
    return f;
  }
  auto list = std::make_shared<Block>(*NewList("vars:secret", std::move(secret)));
  // A new secret list goes directly under the variables, without a blank line.
  if (f.Block("vars:secret") == nullptr) list->gap.emplace();
  f.Set(std::move(list));
  return f;
}

}  // namespace vl::bru
