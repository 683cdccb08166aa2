// The hosting-provider interface of a registered repository: the records a provider answers
// with, the eight operations every provider has, the optional capabilities (each a small
// interface a caller finds with dynamic_cast), and the factory that builds the client of one
// repository. A provider value serves one request and one caller at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "gitrepo/gitrepo.h"
#include "gitrepo/provider.h"

namespace vl::gitprovider {

using gitrepo::Auth;

// One pull request as listed or as created.
struct PR {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  bool Draft = false;
  std::string Author;
  std::string Base;
  std::string Head;
  std::string URL;
  std::string Created;
  std::string Updated;
  std::vector<std::string> Reviewers;
  std::string Description;
  std::vector<std::string> Approvals;
  std::string Warning;
  bool Existing = false;
  bool Mine = false;
  bool ReviewRequested = false;
  bool ApprovedByMe = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("number", &PR::Number), Field("title", &PR::Title), Field("state", &PR::State),
        Field("draft", &PR::Draft, kOmitEmpty), Field("author", &PR::Author),
        Field("base", &PR::Base), Field("head", &PR::Head), Field("url", &PR::URL),
        Field("created", &PR::Created), Field("updated", &PR::Updated),
        Field("reviewers", &PR::Reviewers, kOmitEmpty),
        Field("description", &PR::Description, kOmitEmpty),
        Field("approvals", &PR::Approvals, kOmitEmpty), Field("warning", &PR::Warning, kOmitEmpty),
        Field("existing", &PR::Existing, kOmitEmpty), Field("mine", &PR::Mine, kOmitEmpty),
        Field("reviewRequested", &PR::ReviewRequested, kOmitEmpty),
        Field("approvedByMe", &PR::ApprovedByMe, kOmitEmpty));
  }
};

struct Check {
  std::string Name;
  std::string State;
  std::string URL;
  bool Veto = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &Check::Name), Field("state", &Check::State),
                           Field("url", &Check::URL, kOmitEmpty),
                           Field("veto", &Check::Veto, kOmitEmpty));
  }
};

struct Comment {
  std::string Author;
  std::string Body;
  std::string Created;
  std::string Kind;  // "comment", "inline" or "review"
  std::string State;
  std::string Path;
  int64_t Line = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("author", &Comment::Author), Field("body", &Comment::Body),
        Field("created", &Comment::Created), Field("kind", &Comment::Kind, kOmitEmpty),
        Field("state", &Comment::State, kOmitEmpty), Field("path", &Comment::Path, kOmitEmpty),
        Field("line", &Comment::Line, kOmitEmpty));
  }
};

// The viewer's standing on one pull request (see ViewerOf).
struct PRViewer {
  std::string Login;
  bool Personal = false;
  bool Self = false;
  bool CanApprove = true;
  bool Approved = false;
  std::string Reason;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("login", &PRViewer::Login, kOmitEmpty), Field("personal", &PRViewer::Personal),
        Field("self", &PRViewer::Self, kOmitEmpty), Field("canApprove", &PRViewer::CanApprove),
        Field("approved", &PRViewer::Approved, kOmitEmpty),
        Field("reason", &PRViewer::Reason, kOmitEmpty));
  }
};

// One pull request in full; written as one JSON object with the PR's keys first.
struct PRDetail {
  PR pr;
  std::string Body;
  std::string HeadSHA;
  std::string Mergeable;
  std::vector<Check> Checks;
  std::vector<gitrepo::FileChange> Files;
  std::vector<Comment> Comments;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  bool Truncated = false;
  std::optional<PRViewer> Viewer;
  // Whether the server lets the token's account approve; absent when the provider does not say.
  // Never written.
  std::optional<bool> CanApprove;
};
json::Value JsonEncode(const PRDetail& d);

struct PRStatus {
  std::string Mergeable;
  std::vector<Check> Checks;
  std::vector<std::string> Approvals;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("mergeable", &PRStatus::Mergeable),
                           Field("checks", &PRStatus::Checks, kOmitEmpty),
                           Field("approvals", &PRStatus::Approvals, kOmitEmpty));
  }
};

struct NewPR {
  std::string Base;
  std::string Head;
  std::string Title;
  std::string Body;
  bool Draft = false;
  std::vector<std::string> Reviewers;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("base", &NewPR::Base), Field("head", &NewPR::Head),
                           Field("title", &NewPR::Title), Field("body", &NewPR::Body),
                           Field("draft", &NewPR::Draft),
                           Field("reviewers", &NewPR::Reviewers, json::kOmitEmpty));
  }
};

struct User {
  std::string Name;
  std::string Display;
  std::string Email;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &User::Name), Field("display", &User::Display, kOmitEmpty),
                           Field("email", &User::Email, kOmitEmpty));
  }
};

struct Identity {
  std::string Login;
  std::string Name;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("login", &Identity::Login),
                           Field("name", &Identity::Name, json::kOmitEmpty));
  }
};

struct RemoteRepo {
  std::string Name;
  std::string Project;
  std::string CloneURL;
  bool Archived = false;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &RemoteRepo::Name), Field("project", &RemoteRepo::Project),
                           Field("cloneUrl", &RemoteRepo::CloneURL),
                           Field("archived", &RemoteRepo::Archived, json::kOmitEmpty));
  }
};

// One clone address of a repository as some providers list them.
struct cloneLink {
  std::string Name;
  std::string Href;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &cloneLink::Name), Field("href", &cloneLink::Href));
  }
};

// The eight operations of every provider. Branches and Compare come from gitrepo::Provider.
// Every operation carries the caller's context into each of its requests.
class Provider : public gitrepo::Provider {
 public:
  virtual Result<void> Approve(const Context& ctx, int64_t number, std::string_view text) = 0;
  virtual Result<void> Comment(const Context& ctx, int64_t number, std::string_view text) = 0;
  virtual Result<PR> CreatePR(const Context& ctx, const NewPR& pr) = 0;
  virtual Result<PRDetail> GetPR(const Context& ctx, int64_t number) = 0;
  virtual Result<std::vector<PR>> ListPRs(const Context& ctx, std::string_view state) = 0;
  virtual Result<void> Merge(const Context& ctx, int64_t number, std::string_view method,
                             std::string_view message) = 0;
};

// Optional capabilities; a provider without one does not support the feature.
class BranchCreator {
 public:
  virtual ~BranchCreator() = default;
  virtual Result<gitrepo::Ref> CreateBranch(const Context& ctx, std::string_view name,
                                            std::string_view from) = 0;
};
class Decliner {
 public:
  virtual ~Decliner() = default;
  virtual Result<void> Decline(const Context& ctx, int64_t number) = 0;
};
class LoginKnower {
 public:
  virtual ~LoginKnower() = default;
  virtual std::string KnownLogin() = 0;
};
class MyRepoLister {
 public:
  virtual ~MyRepoLister() = default;
  virtual Result<std::vector<RemoteRepo>> MyRepos(const Context& ctx) = 0;
};
class RepoLister {
 public:
  virtual ~RepoLister() = default;
  virtual Result<std::vector<RemoteRepo>> SiblingRepos(const Context& ctx) = 0;
};
// Project -> numbers of open pull requests asking the token's account for review.
using ReviewMap = std::map<std::string, std::vector<int64_t>>;
class ReviewSearcher {
 public:
  virtual ~ReviewSearcher() = default;
  // Gives what was gathered before a failing search together with its error.
  virtual std::pair<ReviewMap, std::optional<Error>> ReviewRequested(
      const Context& ctx, const std::vector<std::string>& projects) = 0;
};
class StatusReader {
 public:
  virtual ~StatusReader() = default;
  virtual Result<PRStatus> Status(const Context& ctx, int64_t number) = 0;
};
class UserSearcher {
 public:
  virtual ~UserSearcher() = default;
  virtual Result<std::vector<User>> SearchUsers(const Context& ctx, std::string_view query) = 0;
};
class Whoamier {
 public:
  virtual ~Whoamier() = default;
  virtual Result<Identity> Whoami(const Context& ctx) = 0;
};

// Builds the client of the repository's provider. Refuses a repository without provider or
// project (ErrNoProvider), then empty credentials (ErrNotSignedIn), before anything else; then
// a Bitbucket Server without API base and a provider name it does not know. The client takes
// the dial hook set at this moment (gitrepo::SetDialControl).
Result<std::unique_ptr<Provider>> NewProvider(const Auth& auth, const gitrepo::Repo& repo);
// The same with the client's dial hook given, for callers that carry their own (the git routes
// take theirs from their dependencies).
Result<std::unique_ptr<Provider>> NewProvider(const Auth& auth, const gitrepo::Repo& repo,
                                              gitrepo::DialControl dial);

// Public API addresses used when a repository names no API base.
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kGitLabAPI = "https://gitlab.com/api/v4";
inline constexpr std::string_view kBitbucketAPI = "https://api.bitbucket.org/2.0";

// A provider's error answer: the text by its status (the 401, 403 and 404 sentences, else "the
// provider answered %d: %s"), with `message` or the status's reason phrase. The status is read
// back with gitrepo::APIErrorStatus.
Error APIError(int status, std::string_view message);
// The error is, or wraps, a provider answer of 404.
bool IsNotFound(const Error& e);

// The provider's own message in an error answer's body, or "".
std::string apiMessage(std::string_view body);
// Each "/"-separated piece escaped as one URL path segment.
std::string escRef(std::string_view name);
// URL path-segment escaping of one value.
std::string segEscape(std::string_view s);
// A whole unified diff split by file: path -> that file's diff from its first hunk on.
std::map<std::string, std::string> splitUnifiedDiff(std::string_view diff);
// Stable, by Created as bytes, ascending.
void sortComments(std::vector<Comment>& comments);
// By Name in Unicode lower case, ascending.
void sortRemote(std::vector<RemoteRepo>& repos);
// The URL without user name and password; a text that is no URL comes back unchanged.
std::string stripUserinfo(std::string_view url);
// The first link named exactly `name`, without user information; "" when none is.
std::string pickClone(const std::vector<cloneLink>& links, std::string_view name);

}  // namespace vl::gitprovider
