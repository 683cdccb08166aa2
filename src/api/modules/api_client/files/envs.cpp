// Environments of a linked collection: one file per environment under "environments", whose
// secret values live in the credential vault and never in the file.
#include <sys/stat.h>

#include <set>

#include "api/core/gate/reply.h"
#include "api/modules/api_client/files/internal.h"
#include "base/strings.h"

namespace vl::modules::api_client::files {
namespace {

using api::core::WriteJSONError;

constexpr std::string_view kBadEnvName =
    "an environment name cannot hold any of < > : \" / \\ | ? * or end in a dot";

// An environment's trimmed name and its file's path relative to the collection folder.
struct EnvPath {
  std::string name;
  std::string rel;  // also the label
};

// A name is accepted when apiFileName would leave it unchanged. A name that needs cleaning is
// refused, not altered, so the name in a request, the file name and the vault keys stay the same
// text.
Result<EnvPath> apiFileEnvPath(const ItemCtx& x, std::string_view user_name) {
  std::string name(TrimSpace(user_name));
  if (name.empty() || apiFileName(name) != name) return Fail(std::string(kBadEnvName));
  // A missing folder passes this check, because the first environment is saved before the folder
  // exists.
  if (auto st = statApiFile(x.root, "environments"); st && S_ISLNK(st->st_mode))
    return Fail("environments is a symbolic link, which the panel does not follow");
  return EnvPath{name, "environments/" + name + std::string(x.layout.Ext())};
}

// The closing slash matters: "apifile:c1/dev/" matches the keys of "dev" but not
// "apifile:c1/dev2/token".
std::string envPrefix(const ItemCtx& x, std::string_view env) {
  return "apifile:" + x.c.ID + "/" + std::string(env) + "/";
}

// The ETag is taken from the bytes the file now holds, so the page can send it back with its next
// save.
void replyPath(ItemCtx& x, std::string_view label, std::string_view bytes) {
  json::Object out;
  out["path"] = label;
  out["etag"] = apiFileETag(bytes);
  api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
}

}  // namespace

// Creates or updates an environment. Both ways share the vault and write steps; they differ in
// what the first read must find: no file for a create, and an unchanged, readable one for an
// update.
void saveApiFileEnv(ItemCtx& x, const apiFileItem& item, bool create) {
  auto p = apiFileEnvPath(x, item.Name);
  if (!p) return WriteJSONError(x.w, 400, p.error().message());
  auto current = readApiFile(x.root, p->rel);
  std::optional<bru::File> file;
  if (create) {
    // Only a missing file lets a create go on. Anything else under that name, such as a folder or
    // an oversized file, counts as taken.
    if (current || !isNotExist(current.error()))
      return WriteJSONError(x.w, 409, "there is already an environment called " + p->name);
    if (auto made = mkdirApiFile(x.root, "environments", true); !made)
      return WriteJSONError(x.w, 500, made.error().message());
  } else {
    if (!current) {
      if (isNotExist(current.error())) {
        json::Object out;
        out["error"] = p->rel + " is no longer there";
        out["gone"] = true;
        return api::core::WriteJSON(x.w, 404, json::Value(std::move(out)));
      }
      return WriteJSONError(x.w, 500, current.error().message());
    }
    // A save based on older bytes gets a 409 unless it is forced.
    if (apiFileETag(*current) != item.ETag && !item.Force)
      return apiFileConflict(x.w, p->rel, apiFileETag(*current));
    // The old file is parsed because the new one is built on top of it. One that cannot be parsed
    // is left as it is, even for a forced save.
    auto f = x.layout.Parse(bru::RoleEnvironment, *current);
    if (!f)
      return WriteJSONError(
          x.w, 422,
          p->rel + " could not be read, so it is not overwritten: " + f.error().message());
    file = std::move(*f);
  }
  // This check comes before the vault steps, so a value refused here changes no stored secret.
  if (!x.layout.yaml) {
    if (auto ok = bru::CheckWritable(item.Variables); !ok)
      return WriteJSONError(x.w, 400, ok.error().message());
  }
  // The values go to the vault before the file is written: a file that names a secret whose
  // value was lost would be worse than a value kept for a save that did not finish.
  std::set<std::string> noted;
  // A secret sent with an empty value loses its stored value, so the page has to send each value
  // it wants kept with every save. Variables that are not secret or have a blank key are passed
  // over.
  for (const auto& v : item.Variables) {
    std::string key(TrimSpace(v.Key));
    if (!v.Secret || key.empty()) continue;
    std::string id = apiFileSecretKey(x.c.ID, p->name, key);
    noted.insert(id);
    if (!v.Value.empty()) {
      if (auto ok = setApiFileSecret(x.r, id, v.Value); !ok)
        return WriteJSONError(x.w, 500,
                              "could not keep the value of " + key + ": " + ok.error().message());
    } else {
      (void)deleteApiFileSecret(x.r, id);
    }
  }
  // Drops values whose variable was removed, renamed or is no longer secret. After "token" becomes
  // "key", the old ".../token" entry is not in `noted` and goes. For a new environment this also
  // clears what an earlier one of the same name left behind.
  for (const auto& id : apiFileSecretKeys(x.r, envPrefix(x, p->name)))
    if (!noted.contains(id)) (void)deleteApiFileSecret(x.r, id);
  auto next = bru::WriteEnvironment(file ? &*file : nullptr, item.Variables);
  if (!file) x.layout.NameEnvironment(next, p->name);
  auto bytes = x.layout.Format(next, bru::RoleEnvironment);
  if (!bytes) return WriteJSONError(x.w, 400, bytes.error().message());
  // Equal bytes mean no write and no audit entry, though the vault may have changed above. A
  // create has no current bytes, so that case is tested first.
  if (!current || *bytes != *current) {
    auto wrote = writeApiFile(x.root, p->rel, *bytes);
    Error e = wrote ? Error() : wrote.error();
    apiFileAudit(x.r, "apiclient.files.save", p->rel, "saved environment", wrote ? nullptr : &e,
                 x.c);
    if (!wrote) return WriteJSONError(x.w, 500, "could not save " + p->rel + ": " + e.message());
  }
  replyPath(x, p->rel, *bytes);
}

void deleteApiFileEnv(ItemCtx& x, const apiFileItem& item) {
  auto p = apiFileEnvPath(x, item.Name);
  if (!p) return WriteJSONError(x.w, 400, p.error().message());
  auto removed = removeApiFile(x.root, p->rel);
  // A file that is already gone counts as deleted, so a repeated delete still clears the vault and
  // answers ok.
  bool failed = !removed && !isNotExist(removed.error());
  Error e = removed ? Error() : removed.error();
  apiFileAudit(x.r, "apiclient.files.delete", p->rel, "deleted environment", failed ? &e : nullptr,
               x.c);
  // Returning here keeps the stored values, since the file that names them is still there.
  if (failed) return WriteJSONError(x.w, 500, "could not delete " + p->rel + ": " + e.message());
  for (const auto& id : apiFileSecretKeys(x.r, envPrefix(x, p->name)))
    (void)deleteApiFileSecret(x.r, id);
  json::Object out;
  out["status"] = "ok";
  api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
}

void renameApiFileEnv(ItemCtx& x, const apiFileRenameRequest& req) {
  auto from = apiFileEnvPath(x, req.Name);
  if (!from) return WriteJSONError(x.w, 400, from.error().message());
  auto to = apiFileEnvPath(x, req.To);
  if (!to) return WriteJSONError(x.w, 400, to.error().message());
  // A change of letter case alone is let through: on a file system that ignores case, the lookup
  // of the new name finds the old file itself.
  if (statApiFile(x.root, to->rel) && !equalFold(from->rel, to->rel))
    return WriteJSONError(x.w, 409, "there is already an environment called " + to->name);
  auto moved = renameApiFile(x.root, from->rel, to->rel);
  Error e = moved ? Error() : moved.error();
  apiFileAudit(x.r, "apiclient.files.rename", from->rel, "renamed environment to " + to->rel,
               moved ? nullptr : &e, x.c);
  if (!moved) return WriteJSONError(x.w, 500, "could not rename " + from->rel + ": " + e.message());
  // A YAML file also gets the new name written inside it. The rename has already happened, so a
  // failure here does not change the reply.
  if (x.layout.yaml) {
    if (auto bytes = readApiFile(x.root, to->rel)) {
      if (auto f = x.layout.Parse(bru::RoleEnvironment, *bytes)) {
        x.layout.NameEnvironment(*f, to->name);
        if (auto out = x.layout.Format(*f, bru::RoleEnvironment); out && *out != *bytes)
          (void)writeApiFile(x.root, to->rel, *out);
      }
    }
  }
  // Vault keys contain the environment's name and have to follow it: "apifile:c1/dev/token"
  // becomes "apifile:c1/prod/token". The test for equal names is needed because the loop deletes
  // each old key after setting the new one, and with one name both would be the same key.
  if (from->name != to->name) {
    std::string oldPrefix = envPrefix(x, from->name), newPrefix = envPrefix(x, to->name);
    for (const auto& id : apiFileSecretKeys(x.r, oldPrefix)) {
      std::string value = apiFileSecret(x.r, id);
      if (!value.empty())
        (void)setApiFileSecret(x.r, newPrefix + id.substr(oldPrefix.size()), value);
      (void)deleteApiFileSecret(x.r, id);
    }
  }
  json::Object out;
  out["name"] = to->name;
  out["path"] = to->rel;
  api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
}

}  // namespace vl::modules::api_client::files
