// A registered git repository (one element of git-repos.json), its validation, and the records
// that the local git driver and the hosting providers both fill. Everything here is a plain
// value: nothing keeps state, every function is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::gitrepo {

// Public web hosts of the hosted providers.
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitLabHost = "gitlab.com";
inline constexpr std::string_view kBitbucketHost = "bitbucket.org";
inline constexpr std::string_view kBitbucketServerNeedsBase =
    "Bitbucket Server needs its address as the API base, e.g. https://bitbucket.example.com";

// A repository the panel knows: a clone on its disk, a project at a provider, or both.
struct Repo {
  std::string ID;
  std::string Name;
  bool InsecureTLS = false;
  std::string Path;
  std::string Provider;
  std::string Project;
  std::string APIBase;
  std::string TokenRef;

  bool operator==(const Repo&) const = default;

  // The server's host (port kept), lower-cased; empty without a provider.
  std::string Host() const;
  // The path is not blank.
  bool HasLocal() const;
  // Provider and project are both set.
  bool HasRemote() const;
  // The first broken rule, in a fixed order.
  Result<void> Validate() const;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("id", &Repo::ID), Field("name", &Repo::Name),
        Field("insecureTLS", &Repo::InsecureTLS, kOmitEmpty),
        Field("path", &Repo::Path, kOmitEmpty), Field("provider", &Repo::Provider, kOmitEmpty),
        Field("project", &Repo::Project, kOmitEmpty), Field("apiBase", &Repo::APIBase, kOmitEmpty),
        Field("tokenRef", &Repo::TokenRef, kOmitEmpty));
  }
};

// One branch, remote branch or tag.
struct Ref {
  std::string Name;
  std::string Kind;  // "branch", "remote" or "tag"
  std::string SHA;
  std::string Date;
  std::string Subject;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &Ref::Name), Field("kind", &Ref::Kind), Field("sha", &Ref::SHA, kOmitEmpty),
        Field("date", &Ref::Date, kOmitEmpty), Field("subject", &Ref::Subject, kOmitEmpty));
  }
};

struct Commit {
  std::string SHA;
  std::string Short;
  std::string Author;
  std::string Date;
  std::string Subject;
  std::string URL;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("sha", &Commit::SHA), Field("short", &Commit::Short),
                           Field("author", &Commit::Author), Field("date", &Commit::Date),
                           Field("subject", &Commit::Subject),
                           Field("url", &Commit::URL, json::kOmitEmpty));
  }
};

// One changed file of a comparison.
struct FileChange {
  std::string Path;
  std::string OldPath;
  std::string Status;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  bool Binary = false;
  std::string Patch;
  bool PatchTruncated = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("path", &FileChange::Path), Field("oldPath", &FileChange::OldPath, kOmitEmpty),
        Field("status", &FileChange::Status), Field("additions", &FileChange::Additions),
        Field("deletions", &FileChange::Deletions),
        Field("binary", &FileChange::Binary, kOmitEmpty),
        Field("patch", &FileChange::Patch, kOmitEmpty),
        Field("patchTruncated", &FileChange::PatchTruncated, kOmitEmpty));
  }
};

// The result of comparing two refs.
struct Compare {
  std::string Source;  // "local" or "remote"
  std::string Base;
  std::string Head;
  std::string Mode;  // "two-dot" or "three-dot"
  std::string MergeBase;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<Commit> Commits;
  std::vector<FileChange> Files;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  bool Truncated = false;
  std::string URL;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("source", &Compare::Source), Field("base", &Compare::Base),
                           Field("head", &Compare::Head), Field("mode", &Compare::Mode),
                           Field("mergeBase", &Compare::MergeBase, kOmitEmpty),
                           Field("ahead", &Compare::Ahead), Field("behind", &Compare::Behind),
                           Field("commits", &Compare::Commits), Field("files", &Compare::Files),
                           Field("additions", &Compare::Additions),
                           Field("deletions", &Compare::Deletions),
                           Field("truncated", &Compare::Truncated, kOmitEmpty),
                           Field("url", &Compare::URL, kOmitEmpty));
  }
};

// "not a valid branch, tag or commit name": returned, unwrapped, whenever a ref name is refused.
const Error& ErrBadRef();

// Limits shared by local git and the providers.
inline constexpr size_t kBodyLimit = 65536;
inline constexpr size_t kDescriptionLimit = 4096;
inline constexpr size_t kShortSHA = 7;

// Bitbucket Server change types to the status words of FileChange.
const std::map<std::string, std::string, std::less<>>& ChangeKinds();

// The project path of a provider: its segment count and segment pattern.
Result<void> validateProject(std::string_view provider, std::string_view project);
// A branch, tag or commit name git may be given: the ref pattern, no leading "-", no "..".
bool ValidRef(std::string_view name);
// Refuses a comment or description over 65,536 bytes.
Result<void> CheckBody(std::string_view text);
// Trimmed, then cut to at most 4,096 bytes on a character boundary.
std::string listDescription(std::string_view text);
// "" -> "merge"; merge, squash and rebase unchanged; anything else refused.
Result<std::string> normMergeMethod(std::string_view method);
// Credential-store keys: a repository's own token, and a git server's shared sign-in.
std::string CredKey(std::string_view id);
std::string HostCredKey(std::string_view host);
// The project without its last segment; empty when it has no "/" after its first character.
std::string Namespace(std::string_view project);
bool IsEmail(std::string_view text);
std::string shortSHA(std::string_view sha);

// Whether the whole text matches the repository id pattern.
bool ValidRepoID(std::string_view id);

}  // namespace vl::gitrepo
