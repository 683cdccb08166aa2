// Requests and folders of a linked collection: saved against ETags, created, renamed and
// deleted in place, with the page state following its file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "api/core/gate/reply.h"
#include "api/modules/api_client/files/internal.h"
#include "base/format.h"
#include "base/strings.h"
#include "bru/yaml_doc.h"

namespace vl::modules::api_client::files {
namespace {

using api::core::WriteJSONError;

// A request path that has passed the checks of apiFileRequestPath, cleaned and relative to the
// collection folder.
struct RequestPath {
  std::string rel;
};

// A user path that names a request file of the layout inside the collection.
Result<RequestPath> apiFileRequestPath(const ItemCtx& x, std::string_view user_path) {
  auto rel = apiFileRel(user_path);
  if (!rel) return Fail(rel.error());
  if (!x.layout.IsRequestFile(*rel)) return Fail("that is not a request file");
  // The joined path is thrown away; the call is made for its check for links on the way. Later
  // file operations use the relative path.
  if (auto abs = apiFileJoin(x.root.abs, *rel); !abs) return Fail(abs.error());
  return RequestPath{*rel};
}

// Gives callers an Error they can take the address of for the audit, whether or not the step
// failed; error() is read only after a failure.
Error errOf(const Result<void>& r) { return r ? Error() : r.error(); }

// The `.bru` text cannot carry some values so that they read back the same; those saves are
// refused before anything is written.
template <class T>
bool checkWritable(ItemCtx& x, const T& value) {
  // The YAML layout skips the check. When the result is false the 400 has already been sent, so
  // callers just return.
  if (x.layout.yaml) return true;
  if (auto ok = bru::CheckWritable(value); !ok) {
    WriteJSONError(x.w, 400, ok.error().message());
    return false;
  }
  return true;
}

// The formatted bytes, or a 400 reply when the layout cannot write the edit whole.
std::optional<std::string> format(ItemCtx& x, const bru::File& f, bru::Role role) {
  // An empty result means the reply has been sent, and the caller must write neither a file nor a
  // second reply.
  auto bytes = x.layout.Format(f, role);
  if (!bytes) {
    WriteJSONError(x.w, 400, bytes.error().message());
    return std::nullopt;
  }
  return *bytes;
}

// Answers with the request as parsed back from the saved bytes, not as the page sent it, so the
// page shows what a later read would give. If the bytes do not read back as a request, the reply
// holds just the path and the ETag.
void writeApiFileSaved(ItemCtx& x, std::string_view rel, std::string_view bytes) {
  json::Object out;
  out["path"] = rel;
  out["etag"] = apiFileETag(bytes);
  if (auto f = x.layout.Parse(bru::RoleRequest, bytes)) {
    auto rf = bru::ReadRequest(*f);
    if (!rf.error) {
      out["name"] = rf.name;
      out["seq"] = rf.seq;
      out["request"] = json::ToValue(rf.request);
      auto notes = rf.notes;
      for (auto& n : clearCredentialNotes(rf.request)) notes.push_back(std::move(n));
      if (!notes.empty()) out["notes"] = json::ToValue(notes);
    }
  }
  api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
}

void replyOK(http::ResponseWriter& w) {
  json::Object out;
  out["status"] = "ok";
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// True (after answering 409) when the file changed since the page read it.
bool conflicts(ItemCtx& x, std::string_view label, std::string_view current, std::string_view etag,
               bool force) {
  // An ETag is 16 hex digits, so an empty one from the page never matches and counts as a conflict
  // unless the save is forced.
  std::string now = apiFileETag(current);
  if (now == etag || force) return false;
  apiFileConflict(x.w, label, now);
  return true;
}

// The place of a new request in its folder: one more than the highest "seq" found there, so files
// with 1, 2 and 7 give 8. Files that cannot be read or parsed are passed over, and a folder that
// cannot be listed gives 1, so a create does not fail over its ordering.
int64_t nextApiFileSeq(ItemCtx& x, std::string_view dir_rel) {
  int64_t top = 0;
  auto dir = openApiDir(x.root, dir_rel);
  if (!dir) return 1;
  // fdopendir takes over the descriptor it is given and closedir closes it. A second one is opened
  // for the listing because `dir` is still needed to read the files below.
  int dup = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return 1;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return 1;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    if (!x.layout.IsRequestFile(name)) continue;
    auto bytes = readApiFileAt(dir->get(), name);
    if (!bytes) continue;
    auto f = x.layout.Parse(bru::RoleRequest, *bytes);
    if (!f) continue;
    auto seq = bru::Get(f->Block("meta"), "seq");
    if (!seq) continue;
    std::string_view text = TrimSpace(*seq);
    int64_t n = 0;
    // The whole text must be a number: "3a" stops before its end and is ignored, as is a value too
    // large for 64 bits. Since `top` starts at 0, negative numbers never count.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > top) top = n;
  }
  return top + 1;
}

// Saves the page state alone when no request is sent, and otherwise the file and then the state.
// The file is read, compared with the ETag, parsed and formatted before anything is written, so
// each refusal leaves it untouched.
void saveApiFileRequest(ItemCtx& x, const apiFileItem& item) {
  auto p = apiFileRequestPath(x, item.Path);
  if (!p) return WriteJSONError(x.w, 400, p.error().message());
  // A save of state alone does not look at the file, so it needs no ETag and makes no audit entry.
  if (!item.Request) {
    // Empty text means that no state was sent. A state of null arrives as "null" and is stored.
    if (item.State.text.empty()) return WriteJSONError(x.w, 400, "nothing to save");
    if (auto ok = setApiFileState(x.r, x.c.ID, p->rel, item.State.raw()); !ok)
      return WriteJSONError(x.w, 500, ok.error().message());
    json::Object out;
    out["path"] = p->rel;
    return api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
  }
  auto current = readApiFile(x.root, p->rel);
  if (!current) {
    // A missing file gets a 404 with "gone" set, which lets the page tell it from other failures.
    if (isNotExist(current.error())) {
      json::Object out;
      out["error"] = p->rel + " is no longer there -- it was moved or deleted outside the panel";
      out["gone"] = true;
      return api::core::WriteJSON(x.w, 404, json::Value(std::move(out)));
    }
    return WriteJSONError(x.w, 500, current.error().message());
  }
  if (conflicts(x, p->rel, *current, item.ETag, item.Force)) return;
  auto f = x.layout.Parse(bru::RoleRequest, *current);
  if (!f)
    return WriteJSONError(
        x.w, 422, p->rel + " could not be read, so it is not overwritten: " + f.error().message());
  auto rf = bru::ReadRequest(*f);
  // A request without a name of its own takes its file's name without the extension.
  std::string name = rf.name.empty() ? apiFileBase(baseOf(p->rel), x.layout) : rf.name;
  if (!checkWritable(x, *item.Request)) return;
  // The name and the position come from the file, and the parsed file is the base of the new one.
  // A save therefore changes neither of them; renaming has its own route.
  auto next = bru::WriteRequest(&*f, name, rf.seq, *item.Request);
  auto bytes = format(x, next, bru::RoleRequest);
  if (!bytes) return;
  // An edit that formats to the same bytes leaves the file alone and out of the audit log, but the
  // state is still stored and the reply is the same.
  if (*bytes != *current) {
    auto wrote = writeApiFile(x.root, p->rel, *bytes);
    Error e = errOf(wrote);
    apiFileAudit(x.r, "apiclient.files.save", p->rel, "saved request", wrote ? nullptr : &e, x.c);
    if (!wrote) return WriteJSONError(x.w, 500, "could not save " + p->rel + ": " + e.message());
  }
  (void)setApiFileState(x.r, x.c.ID, p->rel, item.State.raw());
  writeApiFileSaved(x, p->rel, *bytes);
}

// Creates a request in an existing folder. The name is kept as typed inside the file, while the
// file name is a cleaned form of it that must be free.
void createApiFileRequest(ItemCtx& x, const apiFileItem& item) {
  if (!item.Request) return WriteJSONError(x.w, 400, "no request to save");
  std::string name(TrimSpace(item.Name));
  if (name.empty()) return WriteJSONError(x.w, 400, "give the request a name");
  if (auto abs = apiFileJoin(x.root.abs, item.Dir); !abs)
    return WriteJSONError(x.w, 400, abs.error().message());
  // Dereferenced without a check: this relies on apiFileJoin above having refused any path that
  // apiFileRel refuses.
  std::string dir = *apiFileRel(item.Dir);
  auto st = statApiFile(x.root, dir);
  if (!st || !S_ISDIR(st->st_mode))
    return WriteJSONError(x.w, 404, "the folder " + item.Dir + " is no longer there");
  // Only the folder at the top of the collection is reserved; "api/environments" is an ordinary
  // folder here.
  if (dir == "environments")
    return WriteJSONError(x.w, 400,
                          "environments holds the collection's environments, not requests");
  if (!checkWritable(x, *item.Request)) return;
  // With "Login" taken, the file becomes "Login 2" plus the extension, while the request inside is
  // still called "Login".
  auto rel = apiFileFree(x.root, dir, apiFileName(name), x.layout.Ext());
  if (!rel) return WriteJSONError(x.w, 500, rel.error().message());
  int64_t seq = nextApiFileSeq(x, dir);
  auto f = bru::WriteRequest(nullptr, name, seq, *item.Request);
  auto bytes = format(x, f, bru::RoleRequest);
  if (!bytes) return;
  auto wrote = writeApiFile(x.root, *rel, *bytes);
  Error e = errOf(wrote);
  apiFileAudit(x.r, "apiclient.files.create", *rel, "new request", wrote ? nullptr : &e, x.c);
  if (!wrote) return WriteJSONError(x.w, 500, "could not write " + *rel + ": " + e.message());
  (void)setApiFileState(x.r, x.c.ID, *rel, item.State.raw());
  writeApiFileSaved(x, *rel, *bytes);
}

void deleteApiFileRequest(ItemCtx& x, const apiFileItem& item) {
  auto p = apiFileRequestPath(x, item.Path);
  if (!p) return WriteJSONError(x.w, 400, p.error().message());
  auto removed = removeApiFile(x.root, p->rel);
  // A file that is already gone is not a failure, so its page state is still cleared and the reply
  // is ok.
  bool failed = !removed && !isNotExist(removed.error());
  Error e = errOf(removed);
  apiFileAudit(x.r, "apiclient.files.delete", p->rel, "deleted request", failed ? &e : nullptr,
               x.c);
  if (failed) return WriteJSONError(x.w, 500, "could not delete " + p->rel + ": " + e.message());
  (void)moveApiFileState(x.r, x.c.ID, p->rel, false, "");
  replyOK(x.w);
}

// Where a folder's settings are kept, and how that file is to be parsed and formatted.
struct FolderFile {
  std::string rel;    // the settings file, relative to the collection folder
  std::string label;  // as shown in messages
  bru::Role role = bru::RoleFolder;
  std::string folderName;
};

// Finds the settings file of a folder that must exist; the file itself may be missing. For
// "api/users" that is the layout's folder file inside it, with "users" as the folder name.
Result<FolderFile> apiFileFolderFile(ItemCtx& x, std::string_view user_dir) {
  if (auto abs = apiFileJoin(x.root.abs, user_dir); !abs) return Fail(abs.error());
  std::string dir = *apiFileRel(user_dir);
  auto st = statApiFile(x.root, dir);
  if (!st || !S_ISDIR(st->st_mode))
    return Fail(Sprintf("the folder %s is no longer there", std::string(user_dir)));
  // The collection folder keeps its settings in the layout's root file, which has a different role
  // and gets no folder name.
  if (dir.empty())
    return FolderFile{std::string(x.layout.RootFile()), std::string(x.layout.RootFile()),
                      bru::RoleCollection, ""};
  std::string rel = joinRel(dir, x.layout.FolderFile());
  return FolderFile{rel, rel, bru::RoleFolder, baseOf(dir)};
}

// Saves a folder's auth into its settings file and creates that file if needed. An empty ETag says
// that the folder had no such file when the page opened it.
void saveApiFileFolder(ItemCtx& x, const apiFileItem& item) {
  if (!item.Auth) return WriteJSONError(x.w, 400, "no auth to save");
  auto ff = apiFileFolderFile(x, item.Dir);
  if (!ff) return WriteJSONError(x.w, 400, ff.error().message());
  auto current = readApiFile(x.root, ff->rel);
  std::optional<bru::File> file;
  if (!current) {
    if (!isNotExist(current.error())) return WriteJSONError(x.w, 500, current.error().message());
    // The page saw a file that no longer exists, which is a conflict. The empty ETag in the reply
    // matches the present state, so sending it back makes the next save create the file.
    if (!item.ETag.empty() && !item.Force) {
      json::Object out;
      out["error"] = ff->label + " was deleted since the folder was opened";
      out["conflict"] = true;
      out["etag"] = "";
      return api::core::WriteJSON(x.w, 409, json::Value(std::move(out)));
    }
  } else {
    // This also catches a settings file that appeared after the page opened the folder without
    // one, since an empty ETag matches no file.
    if (conflicts(x, ff->label, *current, item.ETag, item.Force)) return;
    auto f = x.layout.Parse(ff->role, *current);
    if (!f)
      return WriteJSONError(
          x.w, 422,
          ff->label + " could not be read, so it is not overwritten: " + f.error().message());
    file = std::move(*f);
  }
  // Only a new folder file is given the folder's name; an existing file is passed on as the base,
  // and the root file has none.
  std::string name = !file && ff->role == bru::RoleFolder ? ff->folderName : "";
  if (!checkWritable(x, *item.Auth)) return;
  auto next = bru::WriteFolderAuth(file ? &*file : nullptr, name, *item.Auth);
  auto bytes = format(x, next, ff->role);
  if (!bytes) return;
  if (!current || *bytes != *current) {
    auto wrote = writeApiFile(x.root, ff->rel, *bytes);
    Error e = errOf(wrote);
    apiFileAudit(x.r, "apiclient.files.save", ff->label, "saved folder auth", wrote ? nullptr : &e,
                 x.c);
    if (!wrote) return WriteJSONError(x.w, 500, "could not save " + ff->label + ": " + e.message());
  }
  json::Object out;
  out["path"] = ff->label;
  out["etag"] = apiFileETag(*bytes);
  api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
}

// Makes one folder below an existing one. Git does not track empty folders, so the new one shows
// up there once it holds a file.
void createApiFileFolder(ItemCtx& x, const apiFileItem& item) {
  if (auto abs = apiFileJoin(x.root.abs, item.Dir); !abs)
    return WriteJSONError(x.w, 400, abs.error().message());
  std::string parent = *apiFileRel(item.Dir);
  if (TrimSpace(item.Name).empty()) return WriteJSONError(x.w, 400, "give the folder a name");
  std::string name = apiFileName(item.Name);
  // Refused at the top level only, where saveApiFileEnv keeps its files.
  if (parent.empty() && name == "environments")
    return WriteJSONError(x.w, 400, "environments is where the collection keeps its environments");
  std::string rel = joinRel(parent, name);
  // The lookup does not follow links, so a link or a plain file of that name also counts as taken.
  if (auto st = statApiFile(x.root, rel); st)
    return WriteJSONError(x.w, 409, "there is already a " + name + " in that folder");
  // Missing parents are not made: if the parent was removed in the meantime, this fails instead of
  // bringing it back.
  auto made = mkdirApiFile(x.root, rel, false);
  Error e = errOf(made);
  apiFileAudit(x.r, "apiclient.files.create", rel, "new folder", made ? nullptr : &e, x.c);
  if (!made) return WriteJSONError(x.w, 500, "could not make " + rel + ": " + e.message());
  json::Object out;
  out["dir"] = rel;
  out["name"] = name;
  api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
}

// Deletes the request files below a folder and counts everything it leaves. `folders` lists each
// folder before those inside it; deleteApiFileFolder goes through the list backwards to remove the
// emptied ones.
struct DeleteWalk {
  ItemCtx& x;
  int64_t removed = 0;
  int64_t kept = 0;
  std::vector<std::string> folders;

  Result<void> walk(int dirfd, const std::string& rel) {
    folders.push_back(rel);
    // The listing gets a descriptor of its own because closedir closes it, while `dirfd` is still
    // needed for the entries below.
    int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return Fail(Error::FromErrno(rel, errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(dup);
      return Fail(Error::FromErrno(rel, err));
    }
    // All names are read before anything is deleted, since removing entries while readdir is
    // running may or may not change what it returns.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    // Sorting makes the order of deletion the same on every file system, which also settles what
    // is left after a failure part way.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string sub = joinRel(rel, name);
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(Error::FromErrno(sub, errno));
      // A link is counted as kept and not followed, so nothing it points to is deleted.
      if (S_ISLNK(st.st_mode)) {
        kept++;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // The entry could be replaced by a link after the fstatat above; with O_NOFOLLOW the open
        // then fails and does not leave the collection.
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Fail(Error::FromErrno(sub, errno));
        Fd child(fd);
        // The first failure ends the whole walk, and the counts so far stay in the struct for the
        // audit entry.
        if (auto ok = walk(child.get(), sub); !ok) return ok;
        continue;
      }
      bool request = endsWithFold(name, x.layout.Ext());
      // Other tools use YAML files too, so the extension is not enough there and the content
      // decides. A file that cannot be read is kept.
      if (request && x.layout.yaml) {
        auto bytes = readApiFileAt(dirfd, name);
        request = bytes && bru::IsCollectionYAML(*bytes);
      }
      if (!request) {
        kept++;
        continue;
      }
      if (::unlinkat(dirfd, name.c_str(), 0) != 0)
        return Fail(Error::FromErrno("remove " + sub, errno));
      removed++;
    }
    return Ok();
  }
};

void deleteApiFileFolder(ItemCtx& x, const apiFileItem& item) {
  auto rel = apiFileRel(item.Dir);
  // An empty path is the collection folder itself, which must not be deleted this way.
  if (!rel || rel->empty()) return WriteJSONError(x.w, 400, "name a folder inside the collection");
  if (auto abs = apiFileJoin(x.root.abs, *rel); !abs)
    return WriteJSONError(x.w, 400, abs.error().message());
  DeleteWalk dw{x};
  Result<void> walked = Ok();
  if (auto dir = openApiDir(x.root, *rel)) {
    walked = dw.walk(dir->get(), *rel);
  } else {
    walked = Fail(dir.error());
  }
  // Children come before their parents: for a, a/b and a/c the order is a/c, a/b, a. AT_REMOVEDIR
  // removes only empty folders, so one that still holds kept files stays, and that failure is
  // ignored on purpose. This runs after a failed walk too.
  for (auto it = dw.folders.rbegin(); it != dw.folders.rend(); ++it) {
    if (auto at = openApiParent(x.root, *it))
      ::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);
  }
  Error e = errOf(walked);
  // Logged before the failure reply, so a deletion that stopped part way still records how many
  // files went.
  apiFileAudit(
      x.r, "apiclient.files.delete", *rel,
      Sprintf("deleted folder: %d request files removed, %d other files kept", dw.removed, dw.kept),
      walked ? nullptr : &e, x.c);
  if (!walked) return WriteJSONError(x.w, 500, "stopped part way: " + e.message());
  (void)moveApiFileState(x.r, x.c.ID, *rel, true, "");
  json::Object out;
  out["removed"] = dw.removed;
  out["kept"] = dw.kept;
  api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
}

// Changes the name inside the request and then moves the file to match. The two can differ:
// characters that a file name cannot hold are cleaned from the file name only.
void renameApiFileRequest(ItemCtx& x, const apiFileRenameRequest& req) {
  std::string name(TrimSpace(req.Name));
  if (name.empty()) return WriteJSONError(x.w, 400, "give the request a name");
  auto p = apiFileRequestPath(x, req.Path);
  if (!p) return WriteJSONError(x.w, 400, p.error().message());
  auto current = readApiFile(x.root, p->rel);
  if (!current) return WriteJSONError(x.w, 404, p->rel + " is no longer there");
  // The ETag is optional here: without one, the rename applies to whatever the file holds now.
  if (!req.ETag.empty() && conflicts(x, p->rel, *current, req.ETag, false)) return;
  auto f = x.layout.Parse(bru::RoleRequest, *current);
  if (!f) return WriteJSONError(x.w, 422, f.error().message());
  auto rf = bru::ReadRequest(*f);
  // The new file is written from the parsed request, so one that did not read properly is refused.
  if (rf.error) return WriteJSONError(x.w, 422, rf.error->message());
  auto next = bru::WriteRequest(&*f, name, rf.seq, rf.request);
  auto bytes = format(x, next, bru::RoleRequest);
  if (!bytes) return;
  std::string file = apiFileName(name) + std::string(x.layout.Ext());
  std::string dir = dirOf(p->rel), target = p->rel;
  Result<void> done = Ok();
  if (file != baseOf(p->rel)) {
    // With only the letter case changed, apiFileFree could find the request's own file on a file
    // system that ignores case and choose "name 2", so it is not asked.
    if (equalFold(file, baseOf(p->rel))) {
      target = joinRel(dir, file);
    } else if (auto free = apiFileFree(x.root, dir, apiFileName(name), x.layout.Ext())) {
      target = *free;
    } else {
      done = Fail(free.error());
    }
  }
  // The new content goes to the old path first and the move follows, so a failed write leaves the
  // file where it was. If only the move fails, the old path already holds the new name inside.
  if (done) done = writeApiFile(x.root, p->rel, *bytes);
  if (done && target != p->rel) done = renameApiFile(x.root, p->rel, target);
  Error e = errOf(done);
  apiFileAudit(x.r, "apiclient.files.rename", p->rel, "renamed to " + target, done ? nullptr : &e,
               x.c);
  if (!done) return WriteJSONError(x.w, 500, "could not rename " + p->rel + ": " + e.message());
  // State is stored under the file's path, so it moves only when the path changes.
  if (target != p->rel) (void)moveApiFileState(x.r, x.c.ID, p->rel, false, target);
  writeApiFileSaved(x, target, *bytes);
}

void renameApiFileFolder(ItemCtx& x, const apiFileRenameRequest& req) {
  std::string name(TrimSpace(req.Name));
  auto rel = apiFileRel(req.Dir);
  if (!rel || rel->empty() || name.empty())
    return WriteJSONError(x.w, 400, "name a folder inside the collection, and its new name");
  if (auto abs = apiFileJoin(x.root.abs, *rel); !abs)
    return WriteJSONError(x.w, 400, abs.error().message());
  std::string newName = apiFileName(name);
  std::string target = joinRel(dirOf(*rel), newName);
  // Compares the full path, so a nested folder may still be called environments.
  if (target == "environments")
    return WriteJSONError(x.w, 400, "environments is where the collection keeps its environments");
  // When the cleaned name gives the same path there is nothing to move, but the name in the
  // settings file is still brought into line below.
  if (target != *rel) {
    // A target that differs only in letter case may be this same folder, so finding it is not
    // treated as a clash.
    if (auto st = statApiFile(x.root, target); st && !equalFold(target, *rel))
      return WriteJSONError(x.w, 409, "there is already a " + newName + " beside it");
    if (auto moved = renameApiFile(x.root, *rel, target); !moved) {
      apiFileAudit(x.r, "apiclient.files.rename", *rel, "rename folder", &moved.error(), x.c);
      return WriteJSONError(x.w, 500, "could not rename " + *rel + ": " + moved.error().message());
    }
  }
  // The folder's own name lives in its settings file too; keeping it in step is best effort.
  std::string ff = joinRel(target, x.layout.FolderFile());
  // Read from the new place, as the folder has moved by now. A folder without a settings file does
  // not get one.
  if (auto bytes = readApiFile(x.root, ff)) {
    if (auto f = x.layout.Parse(bru::RoleFolder, *bytes)) {
      if (const bru::Block* meta = f->Block("meta")) {
        // A copy, because `meta` points into the parsed file whose block is replaced below.
        auto pairs = meta->Pairs;
        bool set = false;
        for (auto& pr : pairs) {
          if (pr.Key == "name") {
            pr.Value = newName;
            set = true;
            break;
          }
        }
        // A block without a name gets one as its first entry.
        if (!set) pairs.insert(pairs.begin(), bru::Pair{"name", newName, false});
        f->Set(bru::NewDict("meta", std::move(pairs)));
        if (auto out = x.layout.Format(*f, bru::RoleFolder); out && *out != *bytes)
          (void)writeApiFile(x.root, ff, *out);
      }
    }
  }
  // Records success even if the settings file was not updated; a failed move was logged and
  // answered above.
  apiFileAudit(x.r, "apiclient.files.rename", *rel, "renamed folder to " + target, nullptr, x.c);
  (void)moveApiFileState(x.r, x.c.ID, *rel, true, target);
  json::Object out;
  out["dir"] = target;
  out["name"] = newName;
  api::core::WriteJSON(x.w, 200, json::Value(std::move(out)));
}

}  // namespace

// "conflict" and the current ETag let the page offer a choice: reload the file, or save again
// against the version now on disk.
void apiFileConflict(http::ResponseWriter& w, std::string_view label, std::string_view etag) {
  json::Object out;
  out["error"] = std::string(label) +
                 " changed on disk since it was opened -- by a git pull, an editor, or someone "
                 "else on the panel";
  out["conflict"] = true;
  out["etag"] = etag;
  api::core::WriteJSON(w, 409, json::Value(std::move(out)));
}

std::vector<std::string> clearCredentialNotes(const bru::Request& req) {
  const auto& a = req.Auth;
  // Pointers into `req`, used only within this call. A type not listed below leaves this empty and
  // gives no notes.
  std::vector<std::pair<std::string_view, const std::string*>> fields;
  if (a.Type == "basic") fields = {{"password", &a.Password}};
  if (a.Type == "bearer") fields = {{"token", &a.Token}};
  if (a.Type == "apikey") fields = {{"API key value", &a.Value}};
  if (a.Type == "oauth2")
    fields = {
        {"client secret", &a.ClientSecret}, {"password", &a.OAuthPassword}, {"token", &a.Token}};
  std::vector<std::string> notes;
  for (auto [label, value] : fields) {
    std::string_view v = TrimSpace(*value);
    if (v.empty()) continue;
    // The value must be one variable and nothing else. "{{token}}" passes, as its inner part
    // "token" has no "}}". "{{a}}{{b}}" fails because its inner part is "a}}{{b", and "{{}}" fails
    // because it is only 4 characters long. Values that fail get a note.
    bool variable = v.starts_with("{{") && v.ends_with("}}") && v.size() > 4 &&
                    v.substr(2, v.size() - 4).find("}}") == std::string_view::npos;
    if (variable) continue;
    notes.push_back("This request's " + std::string(label) +
                    " is stored in the file in clear; a secret environment variable ({{name}}) "
                    "keeps it out of git.");
  }
  return notes;
}

// Serves PUT as save, POST as create and DELETE as delete for all three kinds. Each path sends one
// reply and ends there.
void handleApiFilesItem(std::mutex& apiFileMu, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "PUT" && r.method != "POST" && r.method != "DELETE")
    return api::core::MethodNotAllowed(w, r, {"PUT", "POST", "DELETE"});
  auto q = apiFileCollectionFromQuery(w, r);
  if (!q.ok) return;
  apiFileItem item;
  // A delete takes its fields from the query. ETag and Force keep their defaults, so deletes are
  // not checked against an ETag.
  if (r.method == "DELETE") {
    const auto& query = r.Query();
    item.Kind = query.Get("kind");
    item.Path = query.Get("path");
    item.Dir = query.Get("dir");
    item.Name = query.Get("name");
  } else if (!httpx::DecodeBody(w, r, item, kItemBodyLimit)) {
    return;
  }
  // Taken after the body is read, so a slow upload does not hold up other changes. It then covers
  // the whole operation: without it, two saves could both pass the ETag check and the second would
  // overwrite the first. A git pull outside the panel does not take this lock.
  std::lock_guard lock(apiFileMu);
  // The context holds references to `q`, which must outlive it. The layout is detected anew for
  // each request, so a changed collection folder is noticed.
  ItemCtx x{w, r, q.collection, q.root, bru::DetectLayout(q.root.abs)};
  bool put = r.method == "PUT", post = r.method == "POST";
  if (item.Kind == "request") {
    if (put) return saveApiFileRequest(x, item);
    if (post) return createApiFileRequest(x, item);
    return deleteApiFileRequest(x, item);
  }
  if (item.Kind == "folder") {
    if (put) return saveApiFileFolder(x, item);
    if (post) return createApiFileFolder(x, item);
    return deleteApiFileFolder(x, item);
  }
  if (item.Kind == "environment") {
    // The last argument tells a create from an update, as environments share one function for
    // both.
    if (put || post) return saveApiFileEnv(x, item, post);
    return deleteApiFileEnv(x, item);
  }
  WriteJSONError(w, 400, "kind must be request, folder or environment");
}

void handleApiFilesRename(std::mutex& apiFileMu, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto q = apiFileCollectionFromQuery(w, r);
  if (!q.ok) return;
  apiFileRenameRequest req;
  // The smaller limit of 65,536 bytes is enough, since a rename carries names and paths but no
  // request content.
  if (!httpx::DecodeBody(w, r, req, kLinkBodyLimit)) return;
  // Held through the lookup of a free name, the move and the state update, so no other change
  // through the panel can take the chosen name in between.
  std::lock_guard lock(apiFileMu);
  ItemCtx x{w, r, q.collection, q.root, bru::DetectLayout(q.root.abs)};
  if (req.Kind == "request") return renameApiFileRequest(x, req);
  if (req.Kind == "folder") return renameApiFileFolder(x, req);
  if (req.Kind == "environment") return renameApiFileEnv(x, req);
  WriteJSONError(w, 400, "kind must be request, folder or environment");
}

}  // namespace vl::modules::api_client::files
