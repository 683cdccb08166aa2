// The tree of one linked collection: folders, requests in their order, environments, read
// problems and git's change marks. Only reads; takes no lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/api_client/files/internal.h"
#include "api/modules/utilities/git/git.h"
#include "auth/role.h"
#include "base/strings.h"
#include "bru/yaml_request.h"
#include "gitrepo/local.h"

namespace vl::modules::api_client::files {

namespace gitmod = vl::modules::utilities::git;

namespace {

// The number is spelled out in the text, while Walk::file tests kMaxTreeRequests; change the two
// together.
constexpr std::string_view kTooMany =
    "more than 5000 request files; the collection is read up to there";

// Serves both the subfolders and the collection's root, whose `Dir` stays empty. The etag is sent
// even when empty, which means no settings file could be read.
struct apiFileFolderView {
  std::string Dir;
  std::string Name;
  // A folder whose settings file is absent or doesn't parse keeps this default.
  bru::Auth Auth{.Type = "inherit"};
  std::vector<std::string> Notes;
  std::string ETag;
  std::vector<bru::Row> Headers, PreVars, PostVars;
  std::string PreScript, PostScript, Tests;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using V = apiFileFolderView;
    return std::make_tuple(
        Field("dir", &V::Dir), Field("name", &V::Name), Field("auth", &V::Auth),
        Field("notes", &V::Notes, kOmitEmpty), Field("etag", &V::ETag),
        Field("headers", &V::Headers, kOmitEmpty), Field("preVars", &V::PreVars, kOmitEmpty),
        Field("postVars", &V::PostVars, kOmitEmpty), Field("preScript", &V::PreScript, kOmitEmpty),
        Field("postScript", &V::PostScript, kOmitEmpty), Field("tests", &V::Tests, kOmitEmpty));
  }
};

struct apiFileRequestView {
  std::string Path;
  std::string Dir;
  std::string Name;
  int64_t Seq = 0;
  bru::Request Request;
  std::vector<std::string> Notes;
  std::string ETag;
  // Saved state from the state document, passed on as raw JSON; left out of the reply when there
  // is none.
  json::Raw State;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using V = apiFileRequestView;
    return std::make_tuple(Field("path", &V::Path), Field("dir", &V::Dir), Field("name", &V::Name),
                           Field("seq", &V::Seq), Field("request", &V::Request),
                           Field("notes", &V::Notes, kOmitEmpty), Field("etag", &V::ETag),
                           Field("state", &V::State, kOmitEmpty));
  }
};

struct apiFileEnvView {
  std::string Name;
  std::vector<bru::Variable> Variables;
  std::string ETag;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &apiFileEnvView::Name),
                           Field("variables", &apiFileEnvView::Variables),
                           Field("etag", &apiFileEnvView::ETag));
  }
};

struct apiFileError {
  std::string Path;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &apiFileError::Path),
                           json::Field("error", &apiFileError::Error));
  }
};

// The entries of an open folder in byte order of their names, "." and ".." left out.
Result<std::vector<std::string>> listDir(int dirfd) {
  // Opening "." gives a separate descriptor with its own read position. fdopendir takes over the
  // one it gets and closedir closes it, so passing `dirfd` itself would close the caller's folder,
  // which is still needed for the files in it.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Fail(Error::FromErrno("open", errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    // close may overwrite errno, so it is saved first. After a failed fdopendir the descriptor
    // still belongs to this function.
    int err = errno;
    ::close(dup);
    return Fail(Error::FromErrno("open", err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero beforehand.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno("read folder", err));
  // readdir gives no fixed order. Sorting makes the reply repeatable, and also which files are
  // read before the limit is reached.
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the parsed settings into the view, for subfolders and root alike. `ETag`, `Dir` and
// `Name` are left to the caller.
void fillFolder(apiFileFolderView& v, const bru::File* f) {
  auto [auth, note] = bru::ReadFolderAuth(f);
  v.Auth = auth;
  if (!note.empty()) v.Notes = {note};
  auto rows = bru::FolderRows(f);
  v.Headers = rows.headers;
  v.PreVars = rows.preVars;
  v.PostVars = rows.postVars;
  auto scripts = bru::FolderScripts(f);
  v.PreScript = scripts.preScript;
  v.PostScript = scripts.postScript;
  v.Tests = scripts.tests;
}

// Needs the operator role or higher; a role name that doesn't parse counts as no permission.
bool mayReadSecrets(const http::Request& r) {
  auto role = auth::ParseRole(api::core::RequestUser(r).second);
  return role && *role >= auth::Role::kOperator;
}

// State of one pass over a collection. The handler fills `ignored`, `state` and `secrets` before
// calling folder(), which recurses and adds to the result lists. Problems go to `errors` and the
// walk carries on, so one bad file doesn't cost the rest of the tree. The first three members are
// set by position, so their order matters, and `r` and `c` are references that must outlive the
// walk.
struct Walk {
  const http::Request& r;
  const apiFileCollection& c;
  bru::Layout layout;
  std::set<std::string> ignored;
  std::map<std::string, json::Raw> state;
  bool secrets = false;
  int counted = 0;
  // Set once the limit is passed; the folder() loops at every level check it and unwind.
  bool stopped = false;
  apiFileFolderView root;
  std::vector<apiFileFolderView> folders;
  std::vector<apiFileRequestView> requests;
  std::vector<apiFileEnvView> envs;
  std::vector<apiFileError> errors;

  void readEnvs(int dirfd, const std::string& folder_name) {
    // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since folder()
    // examined it.
    auto fd = ::openat(dirfd, folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      errors.push_back({"environments", Error::FromErrno("open environments", errno).message()});
      return;
    }
    Fd dir(fd);
    auto names = listDir(dir.get());
    if (!names) {
      errors.push_back({"environments", names.error().message()});
      return;
    }
    for (const auto& name : *names) {
      if (!std::string_view(name).ends_with(layout.Ext())) continue;
      struct stat st {};
      // Links, folders and other non-regular entries are passed over without an error.
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      std::string label = "environments/" + name;
      auto bytes = readApiFileAt(dir.get(), name);
      if (!bytes) {
        errors.push_back({label, bytes.error().message()});
        continue;
      }
      auto file = layout.Parse(bru::RoleEnvironment, *bytes);
      if (!file) {
        errors.push_back({label, file.error().message()});
        continue;
      }
      apiFileEnvView v;
      // The file name without its extension is the environment's name: with ".bru", "prod.bru"
      // gives "prod". It is also part of the vault id below, so renaming the file changes which
      // secrets are found.
      v.Name = name.substr(0, name.size() - layout.Ext().size());
      v.Variables = bru::ReadEnvironment(*file);
      for (auto& var : v.Variables) {
        // Ordinary variables keep the value from the file. For a secret one that value is replaced
        // in either case, by the vault's or by an empty string.
        if (!var.Secret) continue;
        // Values kept out of git are the caller's to send and save: viewers see the keys only.
        var.Value = secrets ? apiFileSecret(r, apiFileSecretKey(c.ID, v.Name, var.Key)) : "";
      }
      v.ETag = apiFileETag(*bytes);
      envs.push_back(std::move(v));
    }
  }

  void folderSettings(int dirfd, apiFileFolderView& v) {
    auto bytes = readApiFileAt(dirfd, layout.FolderFile());
    // A folder needs no settings file, so a failed read isn't reported.
    if (!bytes) return;
    // Set before parsing, so a file with a syntax error still has its etag in the reply.
    v.ETag = apiFileETag(*bytes);
    auto f = layout.Parse(bru::RoleFolder, *bytes);
    if (!f) {
      errors.push_back({joinRel(v.Dir, layout.FolderFile()), f.error().message()});
      return;
    }
    fillFolder(v, &*f);
  }

  // Reads one file into `requests`, or into `root` if it is the collection's root file. `top` is
  // true only directly in the collection's folder; a file of the same name deeper down is parsed
  // as a request.
  void file(int dirfd, const std::string& rel, const std::string& name, bool top) {
    // Counts before reading, so unreadable files, the root file and files that turn out not to be
    // requests use up the limit too. With a limit of 5000, the 5001st file sets `stopped` and
    // isn't read.
    if (++counted > kMaxTreeRequests) {
      stopped = true;
      return;
    }
    auto bytes = readApiFileAt(dirfd, name);
    if (!bytes) {
      errors.push_back({rel, bytes.error().message()});
      return;
    }
    bool isRoot = top && equalFold(name, layout.RootFile());
    auto f = layout.Parse(isRoot ? bru::RoleCollection : bru::RoleRequest, *bytes);
    if (!f) {
      // Some files with the right extension aren't requests; they are left out without an error.
      if (f.error().Is(bru::ErrNotRequest())) return;
      errors.push_back({rel, f.error().message()});
      return;
    }
    if (isRoot) {
      root.ETag = apiFileETag(*bytes);
      fillFolder(root, &*f);
      return;
    }
    auto rf = bru::ReadRequest(*f);
    if (rf.error) {
      errors.push_back({rel, rf.error->message()});
      return;
    }
    apiFileRequestView v;
    v.Path = rel;
    v.Dir = dirOf(rel);
    v.Name = rf.name.empty() ? apiFileBase(name, layout) : rf.name;
    v.Seq = rf.seq;
    v.Request = std::move(rf.request);
    v.Notes = std::move(rf.notes);
    v.ETag = apiFileETag(*bytes);
    // The key is the path relative to the collection, the same form moveApiFileState rewrites on a
    // rename.
    if (auto it = state.find(rel); it != state.end()) v.State = it->second;
    requests.push_back(std::move(v));
  }

  // Walks one open folder. Entries are reached through `dirfd` and not by full path, so renaming a
  // parent folder during the walk can't redirect it. `dir_rel` is empty for the collection's own
  // folder.
  void folder(int dirfd, const std::string& dir_rel) {
    auto names = listDir(dirfd);
    if (!names) {
      errors.push_back({dir_rel, names.error().message()});
      return;
    }
    for (const auto& name : *names) {
      if (stopped) return;
      std::string rel = joinRel(dir_rel, name);
      struct stat st {};
      // Looks at the entry itself and not at a link's target, so that links reach the branch
      // below.
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errors.push_back({rel, Error::FromErrno(rel, errno).message()});
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // Follows the link just to learn its kind. A link to a folder, or one named like a request
        // file, is reported because the user would otherwise miss it in the tree; other links are
        // skipped silently.
        bool toDir = ::fstatat(dirfd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
        if (endsWithFold(name, layout.Ext()) || toDir)
          errors.push_back({rel, "a symbolic link, which the panel does not follow"});
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // An ignore entry is compared with the whole relative path and with the bare name.
        // "docs/old" therefore skips that one folder, while "node_modules" skips folders of that
        // name at any depth. Folders starting with a dot are skipped as well. This comes before
        // the environments test, so that folder can be ignored too.
        if (ignored.contains(rel) || ignored.contains(name) || name.starts_with('.')) continue;
        // Special only at the top; deeper down, a folder of this name is an ordinary one.
        if (dir_rel.empty() && equalFold(name, "environments")) {
          readEnvs(dirfd, name);
          continue;
        }
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          errors.push_back({rel, Error::FromErrno(rel, errno).message()});
          continue;
        }
        Fd sub(fd);
        apiFileFolderView v;
        v.Dir = rel;
        v.Name = name;
        folderSettings(sub.get(), v);
        // Added before descending, so a parent always precedes its subfolders in the reply.
        folders.push_back(std::move(v));
        folder(sub.get(), rel);
        continue;
      }
      // The folder file is kept out here because folderSettings reads it for subfolders; it isn't
      // a request.
      if (endsWithFold(name, layout.Ext()) && !equalFold(name, layout.FolderFile()))
        file(dirfd, rel, name, dir_rel.empty());
    }
  }
};

template <class T>
json::Array arrayOf(const std::vector<T>& items) {
  json::Array out;
  for (const auto& x : items) out.push_back(json::ToValue(x));
  return out;
}

// Adds git information to a finished reply. An unregistered repository adds nothing and a failed
// status adds only "gitError", so the tree is still sent in both cases.
void addApiFileChanges(const http::Request& r, const apiFileCollection& c, json::Object& out) {
  auto [repo, found] = gitmod::FindGitRepo(r, c.Repo);
  if (!found) return;
  // Only the collection's folder is asked for: the clone's listing is capped, and changes
  // elsewhere must not crowd out the collection's own.
  auto st = gitrepo::LocalStatus(r.ctx, repo.Path, c.Dir);
  if (!st) {
    out["gitError"] = st.error().message();
    return;
  }
  // Empty for a collection at the clone's root, which then matches every path. Otherwise the slash
  // keeps "api" from matching "api2/x".
  std::string prefix = c.Dir.empty() ? "" : c.Dir + "/";
  json::Object changes;
  for (const auto& f : st->Files) {
    std::string path = f.Path;
    for (char& ch : path)
      if (ch == '\\') ch = '/';
    if (std::string_view(path).starts_with(prefix)) {
      // The tests run in order of precedence: with both letters, as in "AD", the deletion wins;
      // "AM" gives "A"; whatever is left, such as a rename, counts as "M".
      std::string mark = "M";
      if (f.XY == "??")
        mark = "?";
      else if (f.XY.find('D') != std::string::npos)
        mark = "D";
      else if (f.XY.find('A') != std::string::npos)
        mark = "A";
      // Keys are relative to the collection, like the request paths: with the folder "api",
      // "api/users/a" is stored under "users/a".
      changes[path.substr(prefix.size())] = mark;
    } else if (path.ends_with('/') && std::string_view(prefix).starts_with(path)) {
      // Git can report a wholly untracked folder as one entry ending in a slash. If "work/" is
      // reported and the collection is in "work/api", everything in it is untracked; the empty key
      // stands for the collection as a whole.
      changes[""] = "?";
    }
  }
  out["changes"] = std::move(changes);
  out["branch"] = st->Branch;
  out["repoName"] = repo.Name;
}

}  // namespace

// Once the collection is resolved the reply is 200, even if its folder can't be opened; such
// problems are listed under "errors", with an empty path when they concern the whole collection.
void handleApiFilesTree(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto q = apiFileCollectionFromQuery(w, r);
  if (!q.ok) return;
  Walk walk{r, q.collection, bru::DetectLayout(q.root.abs)};
  walk.secrets = mayReadSecrets(r);
  walk.ignored = {"node_modules", ".git"};
  // The marker file supplies the ignore list and, further down, the script flow. Without it the
  // two built-in ignores and "sandwich" apply.
  auto marker = readApiFile(q.root, walk.layout.Marker());
  if (marker) {
    if (auto cfg = walk.layout.Config(*marker)) {
      for (auto entry : cfg->Ignore) {
        // Brings an entry into the form folder() compares with: "/dist/" becomes "dist", and a
        // backslash becomes a slash. An entry made only of slashes ends up empty and is dropped.
        for (char& ch : entry)
          if (ch == '\\') ch = '/';
        std::string_view e = entry;
        while (e.starts_with('/')) e.remove_prefix(1);
        while (e.ends_with('/')) e.remove_suffix(1);
        if (!e.empty()) walk.ignored.insert(std::string(e));
      }
    }
  }
  // The state document covers all collections, so entries of the others are filtered out; paths
  // are unique only within one collection.
  for (auto& e : loadApiFileState(r))
    if (e.Collection == q.collection.ID) walk.state[e.Path] = e.State;

  if (auto dir = openApiDir(q.root, "")) {
    walk.folder(dir->get(), "");
  } else {
    walk.errors.push_back({"", dir.error().message()});
  }
  if (walk.stopped) walk.errors.push_back({"", std::string(kTooMany)});
  // Orders by folder, then sequence number, then name: in one folder, sequence 1 named "b" comes
  // before sequence 2 named "a". A full tie keeps the walk's order, which follows the sorted file
  // names.
  std::stable_sort(walk.requests.begin(), walk.requests.end(),
                   [](const apiFileRequestView& a, const apiFileRequestView& b) {
                     if (a.Dir != b.Dir) return a.Dir < b.Dir;
                     if (a.Seq != b.Seq) return a.Seq < b.Seq;
                     return a.Name < b.Name;
                   });

  json::Object out;
  out["collection"] = json::ToValue(q.collection);
  out["root"] = json::ToValue(walk.root);
  out["folders"] = arrayOf(walk.folders);
  out["requests"] = arrayOf(walk.requests);
  out["environments"] = arrayOf(walk.envs);
  out["errors"] = arrayOf(walk.errors);
  json::Object layout;
  layout["format"] = walk.layout.ID();
  layout["ext"] = walk.layout.Ext();
  layout["marker"] = walk.layout.Marker();
  layout["rootFile"] = walk.layout.RootFile();
  layout["folderFile"] = walk.layout.FolderFile();
  out["layout"] = std::move(layout);
  out["scriptFlow"] = marker ? walk.layout.ScriptFlow(*marker) : "sandwich";
  addApiFileChanges(r, q.collection, out);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace vl::modules::api_client::files
