/*
 * Talks to the REST API of a Bitbucket server and turns its JSON answers into the program's
 * provider types. The bbs structs mirror the JSON, the free functions convert them, and the class
 * methods send the requests through c_. The constructor settles the base URLs, the repository and
 * the login header that the later requests share. Every response may also fill whoami_, the login
 * name that Approve and Whoami rely on. A failed main request fails the call, while extras such as
 * patches, builds or the behind count are simply left out. Merge and Decline first read the pull
 * request, because they must send its current version.
 */
#include "gitprovider/bitbucketserver.h"

#include <ctime>

#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "gitprovider/viewer.h"
#include "gitrepo/local.h"

namespace vl::gitprovider {
namespace {

using json::Field;

// A configured base may already end in either of these. The constructor keeps the one it finds and
// adds the 1.0 path when there is neither.
constexpr std::string_view kAPI10 = "/rest/api/1.0";
constexpr std::string_view kAPILatest = "/rest/api/latest";

struct bbsUser {
  std::string Name, Slug, DisplayName;
  // The login name is preferred, and the display name is used only if there is none. Approvals are
  // compared by this value, so reviewers and participants must both go through it.
  std::string who() const { return Name.empty() ? DisplayName : Name; }
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &bbsUser::Name), Field("slug", &bbsUser::Slug),
                           Field("displayName", &bbsUser::DisplayName));
  }
};
struct bbsParticipant {
  bbsUser User;
  bool Approved = false;
  std::string Status;
  // Either sign of approval is enough, so an answer that carries just the flag or just the status
  // is understood.
  bool approved() const { return Approved || Status == "APPROVED"; }
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("user", &bbsParticipant::User),
                           Field("approved", &bbsParticipant::Approved),
                           Field("status", &bbsParticipant::Status));
  }
};
// Serves for a listed branch, for both sides of a pull request and for the answer to a new branch.
// Fields missing from an answer stay empty.
struct bbsRef {
  std::string ID, DisplayID, LatestCommit;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &bbsRef::ID), Field("displayId", &bbsRef::DisplayID),
                           Field("latestCommit", &bbsRef::LatestCommit));
  }
};
struct bbsAuthor {
  bbsUser User;
  static constexpr auto JsonFields() { return std::make_tuple(Field("user", &bbsAuthor::User)); }
};
struct bbsHref {
  std::string Href;
  static constexpr auto JsonFields() { return std::make_tuple(Field("href", &bbsHref::Href)); }
};
struct bbsLinks {
  std::vector<bbsHref> Self;
  std::vector<cloneLink> Clone;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("self", &bbsLinks::Self), Field("clone", &bbsLinks::Clone));
  }
};
struct bbsPR {
  // Version is sent back by Merge and Decline, so that they act on the state of the pull request
  // they have just read.
  int64_t ID = 0, Version = 0;
  std::string Title, Description, State;
  bool Draft = false;
  // Milliseconds since 1970, which msTime converts. Zero stands for a missing date.
  int64_t CreatedDate = 0, UpdatedDate = 0;
  bbsRef FromRef, ToRef;
  bbsAuthor Author;
  std::vector<bbsParticipant> Reviewers, Participants;
  bbsLinks Links;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("id", &bbsPR::ID), Field("version", &bbsPR::Version), Field("title", &bbsPR::Title),
        Field("description", &bbsPR::Description), Field("state", &bbsPR::State),
        Field("draft", &bbsPR::Draft), Field("createdDate", &bbsPR::CreatedDate),
        Field("updatedDate", &bbsPR::UpdatedDate), Field("fromRef", &bbsPR::FromRef),
        Field("toRef", &bbsPR::ToRef), Field("author", &bbsPR::Author),
        Field("reviewers", &bbsPR::Reviewers), Field("participants", &bbsPR::Participants),
        Field("links", &bbsPR::Links));
  }
};
struct bbsCommit {
  std::string ID, DisplayID, Message;
  int64_t AuthorTimestamp = 0;
  bbsUser Author;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &bbsCommit::ID), Field("displayId", &bbsCommit::DisplayID),
                           Field("message", &bbsCommit::Message),
                           Field("authorTimestamp", &bbsCommit::AuthorTimestamp),
                           Field("author", &bbsCommit::Author));
  }
};
struct bbsPath {
  std::string ToString;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("toString", &bbsPath::ToString));
  }
};
struct bbsChange {
  std::string Type;
  bbsPath Path;
  // Set when the server names an earlier path, as for a rename. files copies it only if it differs
  // from the new path.
  std::optional<bbsPath> SrcPath;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("type", &bbsChange::Type), Field("path", &bbsChange::Path),
                           Field("srcPath", &bbsChange::SrcPath));
  }
};
struct bbsLine {
  // The bare text of the line. The diff sign is not part of it and comes from the type of the
  // segment around it.
  std::string Line;
  static constexpr auto JsonFields() { return std::make_tuple(Field("line", &bbsLine::Line)); }
};
struct bbsSegment {
  std::string Type;
  std::vector<bbsLine> Lines;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("type", &bbsSegment::Type), Field("lines", &bbsSegment::Lines));
  }
};
struct bbsHunk {
  // The four numbers of a hunk header, the old start and length followed by the new ones.
  int64_t SourceLine = 0, SourceSpan = 0, DestinationLine = 0, DestinationSpan = 0;
  std::vector<bbsSegment> Segments;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("sourceLine", &bbsHunk::SourceLine), Field("sourceSpan", &bbsHunk::SourceSpan),
        Field("destinationLine", &bbsHunk::DestinationLine),
        Field("destinationSpan", &bbsHunk::DestinationSpan), Field("segments", &bbsHunk::Segments));
  }
};
struct bbsFileDiff {
  // Either side may be absent: a deleted file has no destination and a new file has no source.
  std::optional<bbsPath> Source, Destination;
  bool Binary = false, Truncated = false;
  std::vector<bbsHunk> Hunks;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("source", &bbsFileDiff::Source), Field("destination", &bbsFileDiff::Destination),
        Field("binary", &bbsFileDiff::Binary), Field("truncated", &bbsFileDiff::Truncated),
        Field("hunks", &bbsFileDiff::Hunks));
  }
};
struct bbsDiffsAnswer {
  std::vector<bbsFileDiff> Diffs;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("diffs", &bbsDiffsAnswer::Diffs));
  }
};
// One page of a list, for the calls that read a single page and do not go on to the next.
template <class T>
struct bbsPage {
  std::vector<T> Values;
  // Starts as false, so an answer without this field counts as incomplete. Callers then report
  // truncation or an unknown count instead of a total that may be too low.
  bool IsLastPage = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("values", &bbsPage::Values),
                           Field("isLastPage", &bbsPage::IsLastPage));
  }
};
struct bbsProjectKey {
  std::string Key;
  static constexpr auto JsonFields() { return std::make_tuple(Field("key", &bbsProjectKey::Key)); }
};
struct bbsRepo {
  std::string Slug, Name;
  bbsProjectKey Project;
  bool Archived = false;
  bbsLinks Links;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("slug", &bbsRepo::Slug), Field("name", &bbsRepo::Name),
                           Field("project", &bbsRepo::Project),
                           Field("archived", &bbsRepo::Archived), Field("links", &bbsRepo::Links));
  }
};
struct bbsRepoPage {
  std::vector<bbsRepo> Values;
  bool IsLastPage = false;
  // Where the next page begins. If the server leaves it out it stays 0, which is never past the
  // current start, and repoPages stops.
  int64_t NextPageStart = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("values", &bbsRepoPage::Values),
                           Field("isLastPage", &bbsRepoPage::IsLastPage),
                           Field("nextPageStart", &bbsRepoPage::NextPageStart));
  }
};
struct bbsActComment {
  std::string Text;
  bbsUser Author;
  int64_t CreatedDate = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("text", &bbsActComment::Text),
                           Field("author", &bbsActComment::Author),
                           Field("createdDate", &bbsActComment::CreatedDate));
  }
};
struct bbsAnchor {
  std::string Path;
  int64_t Line = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("path", &bbsAnchor::Path), Field("line", &bbsAnchor::Line));
  }
};
// One entry of a pull request's history. The comment and its anchor are optional, since an
// approval, for example, has neither.
struct bbsActivity {
  std::string Action;
  int64_t CreatedDate = 0;
  bbsUser User;
  std::optional<bbsActComment> Comment;
  std::optional<bbsAnchor> CommentAnchor;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("action", &bbsActivity::Action), Field("createdDate", &bbsActivity::CreatedDate),
        Field("user", &bbsActivity::User), Field("comment", &bbsActivity::Comment),
        Field("commentAnchor", &bbsActivity::CommentAnchor));
  }
};
struct bbsUserMatch {
  std::string Name, DisplayName, EmailAddress;
  // Optional so that a missing field can be told from false. SearchUsers treats a user without it
  // as active.
  std::optional<bool> Active;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("name", &bbsUserMatch::Name), Field("displayName", &bbsUserMatch::DisplayName),
        Field("emailAddress", &bbsUserMatch::EmailAddress), Field("active", &bbsUserMatch::Active));
  }
};
struct bbsBuild {
  std::string State, Key, Name, URL;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("state", &bbsBuild::State), Field("key", &bbsBuild::Key),
                           Field("name", &bbsBuild::Name), Field("url", &bbsBuild::URL));
  }
};
struct bbsVeto {
  std::string SummaryMessage;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("summaryMessage", &bbsVeto::SummaryMessage));
  }
};
struct bbsMergeReady {
  bool CanMerge = false, Conflicted = false;
  std::vector<bbsVeto> Vetoes;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("canMerge", &bbsMergeReady::CanMerge),
                           Field("conflicted", &bbsMergeReady::Conflicted),
                           Field("vetoes", &bbsMergeReady::Vetoes));
  }
};
// One error of a refused creation. When the cause is a duplicate, it carries the pull request that
// already exists.
struct bbsConflictEntry {
  std::string ExceptionName;
  std::optional<bbsPR> ExistingPullRequest;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("exceptionName", &bbsConflictEntry::ExceptionName),
                           Field("existingPullRequest", &bbsConflictEntry::ExistingPullRequest));
  }
};
struct bbsConflict {
  std::vector<bbsConflictEntry> Errors;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("errors", &bbsConflict::Errors));
  }
};

// A state not listed here is passed on in lower case, so it stays visible and is not mistaken for
// open.
std::string prState(std::string_view s) {
  if (s == "OPEN") return "open";
  if (s == "MERGED") return "merged";
  if (s == "DECLINED") return "closed";
  return ToLower(s);
}

// Shared by the list, the detail, the status and the creation. It leaves Description unset,
// because ListPRs fills in a list form of it and GetPR puts the whole text into the body.
PR toPR(const bbsPR& p) {
  PR pr;
  pr.Number = p.ID;
  pr.Title = p.Title;
  pr.State = prState(p.State);
  pr.Draft = p.Draft;
  pr.Author = p.Author.User.who();
  pr.Base = p.ToRef.DisplayID;
  pr.Head = p.FromRef.DisplayID;
  if (!p.Links.Self.empty()) pr.URL = p.Links.Self.front().Href;
  pr.Created = msTime(p.CreatedDate);
  pr.Updated = msTime(p.UpdatedDate);
  for (const auto& r : p.Reviewers) {
    pr.Reviewers.push_back(r.User.who());
    if (r.approved()) pr.Approvals.push_back(r.User.who());
  }
  // Someone who is not a reviewer can approve as well. The check by login keeps a person who
  // appears in both lists from being counted twice.
  for (const auto& part : p.Participants) {
    if (part.approved() && !hasLogin(pr.Approvals, part.User.who())) {
      pr.Approvals.push_back(part.User.who());
    }
  }
  return pr;
}

gitrepo::Commit toCommit(const bbsCommit& c) {
  return gitrepo::Commit{c.ID,
                         c.DisplayID,
                         c.Author.who(),
                         msTime(c.AuthorTimestamp),
                         c.Message.substr(0, c.Message.find('\n')),
                         ""};
}

// Turns the server's structured diff back into unified patch text, keyed by file path. The binary
// and truncated flags are kept beside it, because the text cannot express them.
unifiedDiff unified(const bbsDiffsAnswer& d) {
  unifiedDiff out;
  for (const auto& f : d.Diffs) {
    // The new path is preferred, which matches the path that files looks up. A deleted file has
    // just the old one, and an entry with neither is skipped.
    std::string path = f.Destination ? f.Destination->ToString : f.Source ? f.Source->ToString : "";
    if (path.empty()) continue;
    out.binary[path] = f.Binary;
    out.truncated[path] = f.Truncated;
    std::string text;
    for (const auto& h : f.Hunks) {
      // The lengths are always written out, so a hunk of one line reads "@@ -1,1 +1,1 @@".
      text += Sprintf("@@ -%d,%d +%d,%d @@\n", h.SourceLine, h.SourceSpan, h.DestinationLine,
                      h.DestinationSpan);
      for (const auto& s : h.Segments) {
        // Any type other than ADDED and REMOVED is treated as context. An added line "x" becomes
        // "+x" and a context line " x".
        const char* prefix = s.Type == "ADDED" ? "+" : s.Type == "REMOVED" ? "-" : " ";
        for (const auto& l : s.Lines) text += prefix + l.Line + "\n";
      }
    }
    // A file without hunks still gets an entry, with empty text. files then decides whether that
    // means a missing patch.
    out.patch[path] = std::move(text);
  }
  return out;
}

// An unknown or empty state becomes pending, so it is never shown as a finished build.
std::string buildState(std::string_view s) {
  if (s == "SUCCESSFUL") return "success";
  if (s == "FAILED") return "failure";
  return "pending";
}

// Builds one side of a new pull request. CreatePR passes the same slug and key for both sides, so
// head and base are branches of one repository. For branch "f" the id is "refs/heads/f".
json::Value refFor(std::string_view branch, const std::string& slug, const std::string& key) {
  json::Object project;
  project["key"] = key;
  json::Object repository;
  repository["slug"] = slug;
  repository["project"] = json::Value(std::move(project));
  json::Object ref;
  ref["id"] = "refs/heads/" + std::string(branch);
  ref["repository"] = json::Value(std::move(repository));
  return json::Value(std::move(ref));
}

}  // namespace

std::string msTime(int64_t ms) {
  // A missing date decodes as 0 and must come out empty, not as a day in 1970.
  if (ms <= 0) return "";
  // The division drops the fraction of a second, so 1500 ms gives "1970-01-01T00:00:01Z".
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r writes into the local tm, so calls from several threads do not share a buffer. It
  // gives UTC, as the Z in the format says.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

unifiedDiff unifiedFromJSON(std::string_view body) {
  bbsDiffsAnswer d;
  // Text that does not parse gives an empty result, which looks the same as a diff without files.
  if (!json::Unmarshal(body, d)) return {};
  return unified(d);
}

// Derives everything the requests share: the API base, the server root for APIs outside that base,
// the repository's key and slug, and the login header.
bitbucketServer::bitbucketServer(client c, std::string_view project) : c_(std::move(c)) {
  // The trailing slash goes first, as the suffix tests below would miss a base ending in
  // "/rest/api/1.0/". A base ending in "/ctx/" becomes "/ctx/rest/api/1.0".
  std::string base(TrimRight(c_.base, "/"));
  if (!base.ends_with(kAPI10) && !base.ends_with(kAPILatest)) base += kAPI10;
  c_.base = base;
  // A view into the local base string, so it is copied into root_ before the constructor ends.
  std::string_view root = base;
  if (root.ends_with(kAPI10)) root.remove_suffix(kAPI10.size());
  if (root.ends_with(kAPILatest)) root.remove_suffix(kAPILatest.size());
  root_ = std::string(root);
  // Build results live outside the normal API base, so buildChecks uses this address with DoURL.
  buildBase_ = root_ + "/rest/build-status/1.0";
  std::string_view k = project, s;
  std::string_view a, b;
  // "proj/app" is cut into the key "proj" and the slug "app". Without a slash the whole text is
  // the key and the slug stays empty.
  if (Cut(project, "/", &a, &b)) k = a, s = b;
  // Project keys are put in upper case, so "proj" becomes "PROJ". A key starting with "~" names a
  // user's personal project and keeps its spelling.
  key_ = k.starts_with('~') ? std::string(k) : ToUpper(k);
  slug_ = std::string(s);
  // A token without a user name goes out as Bearer. With a user name, the two are sent together as
  // Basic.
  std::string authorization = c_.auth.Username.empty()
                                  ? "Bearer " + c_.auth.Token
                                  : gitrepo::basicAuth(c_.auth.Username, c_.auth.Token);
  // The header text is captured by value, because the callback runs long after this local variable
  // is gone.
  c_.header = [authorization](http::HeaderMap& h) { h.Set("Authorization", authorization); };
  // The callback keeps a pointer to this object, so the object must stay at the same address while
  // its client is in use. An empty header leaves a name learned earlier in place.
  c_.onResponse = [this](const http::HeaderMap& h) {
    if (std::string v = h.Get("X-AUSERNAME"); !v.empty()) whoami_ = v;
  };
}

std::string bitbucketServer::repo() const {
  // Key and slug are escaped one by one, so a slash or space within either cannot change the shape
  // of the path.
  return "/projects/" + segEscape(key_) + "/repos/" + segEscape(slug_);
}

// Reads a single page of up to 500 branches, ordered by modification. The last two fields of each
// ref stay empty, since bbsRef holds nothing to fill them with.
Result<std::vector<gitrepo::Ref>> bitbucketServer::Branches(const Context& ctx) {
  bbsPage<bbsRef> ans;
  if (auto r =
          c_.Do(ctx, "GET", repo() + "/branches?limit=500&orderBy=MODIFICATION", nullptr, &ans);
      !r) {
    return Fail(r.error());
  }
  std::vector<gitrepo::Ref> out;
  for (const auto& b : ans.Values) {
    out.push_back(gitrepo::Ref{b.DisplayID, "branch", gitrepo::shortSHA(b.LatestCommit), "", ""});
  }
  return out;
}

// The list of changes is required and decides which files appear. The flag in the result is true
// when the server has more changes than this page.
Result<std::pair<std::vector<gitrepo::FileChange>, bool>> bitbucketServer::files(
    const Context& ctx, std::string_view changes_path, std::string_view diff_path) {
  bbsPage<bbsChange> changes;
  if (auto r = c_.Do(ctx, "GET", changes_path, nullptr, &changes); !r) return Fail(r.error());
  unifiedDiff u;
  bbsDiffsAnswer diffs;
  // A failed diff is not an error. The map stays empty, and the files are then listed without
  // patches and marked as truncated.
  if (c_.Do(ctx, "GET", diff_path, nullptr, &diffs)) u = unified(diffs);
  const auto& kinds = gitrepo::ChangeKinds();
  std::vector<gitrepo::FileChange> out;
  for (const auto& c : changes.Values) {
    gitrepo::FileChange fc;
    fc.Path = c.Path.ToString;
    auto kind = kinds.find(c.Type);
    // A change type missing from the table is shown as a plain modification, so the file is not
    // lost from the list.
    fc.Status = kind == kinds.end() ? "modified" : kind->second;
    if (c.SrcPath && c.SrcPath->ToString != fc.Path) fc.OldPath = c.SrcPath->ToString;
    auto p = u.patch.find(fc.Path);
    gitrepo::setPatch(fc, p == u.patch.end() ? std::string_view() : std::string_view(p->second));
    // The contains test comes first because operator[] would insert an entry for a path that is
    // not there.
    fc.Binary = u.binary.contains(fc.Path) && u.binary[fc.Path];
    if (u.truncated.contains(fc.Path) && u.truncated[fc.Path]) fc.PatchTruncated = true;
    // No patch for a text file means that something is missing, so it is marked. A pure rename or
    // copy has no changed lines, and its empty patch is complete.
    if (fc.Patch.empty() && !fc.Binary && fc.Status != "renamed" && fc.Status != "copied") {
      fc.PatchTruncated = true;
    }
    out.push_back(std::move(fc));
  }
  return std::make_pair(std::move(out), !changes.IsLastPage);
}

// Lists what head has beyond base, then counts the reverse direction, then reads the files. Both
// refs are checked before the first request.
Result<gitrepo::Compare> bitbucketServer::Compare(const Context& ctx, std::string_view base,
                                                  std::string_view head) {
  if (!gitrepo::ValidRef(base) || !gitrepo::ValidRef(head)) return Fail(gitrepo::ErrBadRef());
  gitrepo::Compare out;
  out.Source = "remote";
  out.Base = std::string(base);
  out.Head = std::string(head);
  out.Mode = "three-dot";
  // Unknown until the second commit list has been read to its end.
  out.Behind = -1;
  // The server lists the commits of "from" that "to" lacks. Head to base therefore gives the
  // commits ahead, and the swapped pair in b gives those behind.
  std::string a = "from=" + http::QueryEscape(head) + "&to=" + http::QueryEscape(base);
  std::string b = "from=" + http::QueryEscape(base) + "&to=" + http::QueryEscape(head);
  bbsPage<bbsCommit> ahead;
  if (auto r = c_.Do(ctx, "GET", repo() + "/compare/commits?" + a + "&limit=250", nullptr, &ahead);
      !r) {
    return Fail(r.error());
  }
  for (const auto& c : ahead.Values) out.Commits.push_back(toCommit(c));
  // Counts the commits of this one page. With more than 250 commits the value is a lower bound,
  // and Truncated says so.
  out.Ahead = static_cast<int64_t>(ahead.Values.size());
  out.Truncated = !ahead.IsLastPage;
  // The commits behind are just counted, so their content is left undecoded as plain JSON values.
  bbsPage<json::Value> behind;
  // A failed or incomplete list keeps the -1, so a partial count is not passed off as the real
  // one. No error is raised for it.
  if (c_.Do(ctx, "GET", repo() + "/compare/commits?" + b + "&limit=1000", nullptr, &behind) &&
      behind.IsLastPage) {
    out.Behind = static_cast<int64_t>(behind.Values.size());
  }
  auto f = files(ctx, repo() + "/compare/changes?" + a + "&limit=1000",
                 repo() + "/compare/diff?" + a + "&contextLines=3");
  if (!f) return Fail(f.error());
  out.Files = std::move(f->first);
  // Either a cut commit list or a cut file list makes the whole comparison truncated.
  out.Truncated = out.Truncated || f->second;
  for (const auto& fc : out.Files) {
    out.Additions += fc.Additions;
    out.Deletions += fc.Deletions;
  }
  return out;
}

Result<std::vector<PR>> bitbucketServer::ListPRs(const Context& ctx, std::string_view state) {
  // Empty and unknown words ask for open pull requests. The result is a single page of up to 50.
  std::string sent = state == "merged"   ? "MERGED"
                     : state == "closed" ? "DECLINED"
                     : state == "all"    ? "ALL"
                                         : "OPEN";
  bbsPage<bbsPR> ans;
  if (auto r = c_.Do(ctx, "GET", repo() + "/pull-requests?state=" + sent + "&order=NEWEST&limit=50",
                     nullptr, &ans);
      !r) {
    return Fail(r.error());
  }
  std::vector<PR> out;
  for (const auto& p : ans.Values) {
    PR pr = toPR(p);
    pr.Description = gitrepo::listDescription(p.Description);
    out.push_back(std::move(pr));
  }
  return out;
}

std::pair<std::string, std::vector<Check>> bitbucketServer::mergeState(const Context& ctx,
                                                                       int64_t number) {
  bbsMergeReady m;
  // The merge check is an extra for GetPR and Status, so its failure becomes "unknown" and does
  // not fail them.
  if (!c_.Do(ctx, "GET", pr(number) + "/merge", nullptr, &m)) return {"unknown", {}};
  std::vector<Check> vetoes;
  // The reasons that block a merge are turned into failed checks, so they appear in the same list
  // as the builds.
  for (const auto& v : m.Vetoes) vetoes.push_back(Check{v.SummaryMessage, "failure", "", true});
  // A conflict is tested first, because it says more than a plain "no".
  return {m.Conflicted ? "conflict" : m.CanMerge ? "yes" : "no", std::move(vetoes)};
}

std::vector<Check> bitbucketServer::buildChecks(const Context& ctx, std::string_view sha) {
  // Without a commit there is nothing to ask for. Like a failed request, this gives an empty list.
  if (sha.empty()) return {};
  bbsPage<bbsBuild> ans;
  if (!c_.DoURL(ctx, "GET", buildBase_ + "/commits/" + segEscape(sha), nullptr, &ans)) return {};
  std::vector<Check> out;
  for (const auto& b : ans.Values) {
    out.push_back(Check{b.Name.empty() ? b.Key : b.Name, buildState(b.State), b.URL, false});
  }
  return out;
}

// Needs the pull request and its files, and fails without them. Merge state, history and builds
// are added as far as the server gives them.
Result<PRDetail> bitbucketServer::GetPR(const Context& ctx, int64_t number) {
  bbsPR p;
  if (auto r = c_.Do(ctx, "GET", pr(number), nullptr, &p); !r) return Fail(r.error());
  PRDetail d;
  d.pr = toPR(p);
  d.Body = p.Description;
  d.HeadSHA = p.FromRef.LatestCommit;
  d.Mergeable = "unknown";
  // Merging matters only while the pull request is open. The assignment replaces d.Checks, so it
  // has to run before the builds are appended at the end.
  if (p.State == "OPEN") std::tie(d.Mergeable, d.Checks) = mergeState(ctx, number);
  auto f = files(ctx, pr(number) + "/changes?limit=1000", pr(number) + "/diff?contextLines=3");
  if (!f) return Fail(f.error());
  d.Files = std::move(f->first);
  d.Truncated = f->second;
  for (const auto& fc : d.Files) {
    d.Additions += fc.Additions;
    d.Deletions += fc.Deletions;
  }
  bbsPage<bbsActivity> acts;
  // If the history cannot be read, the detail is returned without comments.
  if (c_.Do(ctx, "GET", pr(number) + "/activities?limit=200", nullptr, &acts)) {
    for (const auto& a : acts.Values) {
      if (a.Action == "COMMENTED" && a.Comment) {
        // The type is qualified because the method named Comment hides it inside this class.
        gitprovider::Comment c{a.Comment->Author.who(),
                               a.Comment->Text,
                               msTime(a.Comment->CreatedDate),
                               "comment",
                               "",
                               "",
                               0};
        // An anchor with a path ties the comment to a file. Without one it stays a general
        // comment.
        if (a.CommentAnchor && !a.CommentAnchor->Path.empty()) {
          c.Kind = "inline";
          c.Path = a.CommentAnchor->Path;
          c.Line = a.CommentAnchor->Line;
        }
        d.Comments.push_back(std::move(c));
      } else if (a.Action == "APPROVED" || a.Action == "REVIEWED" || a.Action == "UNAPPROVED") {
        // REVIEWED is the server's word for a reviewer who asks for more work. These entries have
        // no text of their own, so the body stays empty.
        std::string state = a.Action == "APPROVED"   ? "approved"
                            : a.Action == "REVIEWED" ? "changes_requested"
                                                     : "unapproved";
        d.Comments.push_back(
            gitprovider::Comment{a.User.who(), "", msTime(a.CreatedDate), "review", state, "", 0});
      }
    }
    sortComments(d.Comments);
  }
  auto builds = buildChecks(ctx, d.HeadSHA);
  d.Checks.insert(d.Checks.end(), builds.begin(), builds.end());
  return d;
}

// A lighter GetPR for repeated checks: it skips files and comments and sends at most three
// requests, for the pull request, its merge state and the builds.
Result<PRStatus> bitbucketServer::Status(const Context& ctx, int64_t number) {
  bbsPR p;
  if (auto r = c_.Do(ctx, "GET", pr(number), nullptr, &p); !r) return Fail(r.error());
  PRStatus s;
  s.Approvals = toPR(p).Approvals;
  s.Mergeable = "unknown";
  if (p.State == "OPEN") std::tie(s.Mergeable, s.Checks) = mergeState(ctx, number);
  auto builds = buildChecks(ctx, p.FromRef.LatestCommit);
  s.Checks.insert(s.Checks.end(), builds.begin(), builds.end());
  return s;
}

Result<PR> bitbucketServer::CreatePR(const Context& ctx, const NewPR& in) {
  json::Object body;
  body["title"] = in.Title;
  body["description"] = in.Body;
  body["fromRef"] = refFor(in.Head, slug_, key_);
  body["toRef"] = refFor(in.Base, slug_, key_);
  // The field is sent only for a draft, so an ordinary request does not mention it.
  if (in.Draft) body["draft"] = true;
  if (!in.Reviewers.empty()) {
    json::Array reviewers;
    // Reviewers are given by login name, each wrapped in a "user" object.
    for (const auto& name : in.Reviewers) {
      json::Object user;
      user["name"] = name;
      json::Object entry;
      entry["user"] = json::Value(std::move(user));
      reviewers.push_back(json::Value(std::move(entry)));
    }
    body["reviewers"] = json::Value(std::move(reviewers));
  }
  json::Value send(std::move(body));
  bbsPR created;
  auto r = c_.Do(ctx, "POST", repo() + "/pull-requests", &send, &created);
  if (r) return toPR(created);
  // The server refuses a duplicate with 409 and names the pull request that is already open.
  if (gitrepo::APIErrorStatus(r.error()) == 409) {
    bbsConflict conflict;
    // The error body belongs to the client, so it is read here before another request goes through
    // it.
    if (json::Unmarshal(c_.errorBody, conflict)) {
      for (const auto& e : conflict.Errors) {
        // The id test skips an entry whose pull request was decoded without a number, where ID
        // keeps its default of 0.
        if (e.ExistingPullRequest && e.ExistingPullRequest->ID > 0) {
          PR existing = toPR(*e.ExistingPullRequest);
          // Returned as a success, with this mark to tell the caller that nothing new was created.
          existing.Existing = true;
          return existing;
        }
      }
    }
  }
  return Fail(r.error());
}

Result<void> bitbucketServer::Comment(const Context& ctx, int64_t number, std::string_view text) {
  json::Object body;
  body["text"] = text;
  json::Value send(std::move(body));
  return c_.Do(ctx, "POST", pr(number) + "/comments", &send);
}

Result<void> bitbucketServer::Approve(const Context& ctx, int64_t number, std::string_view text) {
  // The participant update needs the login; any answer may carry it.
  if (whoami_.empty()) (void)c_.Do(ctx, "GET", pr(number));
  Result<void> last = Ok();
  // Without a login name the participant path cannot be built, so the older approve call is used
  // directly.
  bool fallback = whoami_.empty();
  if (!fallback) {
    json::Object body;
    body["status"] = "APPROVED";
    json::Value send(std::move(body));
    last = c_.Do(ctx, "PUT", pr(number) + "/participants/" + segEscape(whoami_), &send);
    // Only "not found" leads to the other endpoint. Another failure, such as missing permission,
    // is reported as it is.
    fallback = !last && IsNotFound(last.error());
  }
  if (fallback) last = c_.Do(ctx, "POST", pr(number) + "/approve");
  if (!last) return last;
  if (text.empty()) return Ok();
  // The approval already stands at this point. If the comment fails, its error is returned and the
  // approval is not taken back.
  return Comment(ctx, number, text);
}

Result<void> bitbucketServer::Merge(const Context& ctx, int64_t number, std::string_view method,
                                    std::string_view message) {
  // The method is checked before any request, so an unknown one changes nothing on the server.
  auto m = gitrepo::normMergeMethod(method);
  if (!m) return Fail(m.error());
  // Read afresh for its version. If the pull request changes between this read and the merge, the
  // server can see that the version is old.
  bbsPR current;
  if (auto r = c_.Do(ctx, "GET", pr(number), nullptr, &current); !r) return Fail(r.error());
  json::Object body;
  // A squash keeps its name, a rebase becomes "rebase-ff-only", and the remaining method makes a
  // merge commit with "no-ff".
  body["strategyId"] = *m == "squash" ? "squash" : *m == "rebase" ? "rebase-ff-only" : "no-ff";
  if (!message.empty()) body["message"] = message;
  json::Value send(std::move(body));
  bbsPR ans;
  if (auto r = c_.Do(ctx, "POST", pr(number) + "/merge?version=" + std::to_string(current.Version),
                     &send, &ans);
      !r) {
    return r;
  }
  // A successful request can still leave the pull request unmerged, for example with state OPEN.
  // An answer without a state counts as merged.
  if (!ans.State.empty() && ans.State != "MERGED") {
    return Fail("Bitbucket accepted the merge but the pull request is " + ToLower(ans.State));
  }
  return Ok();
}

Result<void> bitbucketServer::Decline(const Context& ctx, int64_t number) {
  // Declining needs the current version for the same reason as merging.
  bbsPR current;
  if (auto r = c_.Do(ctx, "GET", pr(number), nullptr, &current); !r) return Fail(r.error());
  json::Value send(json::Object{});
  return c_.Do(ctx, "POST", pr(number) + "/decline?version=" + std::to_string(current.Version),
               &send);
}

Result<std::vector<User>> bitbucketServer::SearchUsers(const Context& ctx, std::string_view query) {
  bbsPage<bbsUserMatch> ans;
  if (auto r =
          c_.Do(ctx, "GET", "/users?limit=10&filter=" + http::QueryEscape(query), nullptr, &ans);
      !r) {
    return Fail(r.error());
  }
  std::vector<User> out;
  for (const auto& u : ans.Values) {
    // Inactive users are dropped after the server has applied its limit, so the result can be
    // shorter than 10 although more users match.
    if (u.Active.value_or(true)) out.push_back(User{u.Name, u.DisplayName, u.EmailAddress});
  }
  return out;
}

Result<gitrepo::Ref> bitbucketServer::CreateBranch(const Context& ctx, std::string_view name,
                                                   std::string_view from) {
  if (!gitrepo::ValidRef(name) || !gitrepo::ValidRef(from)) return Fail(gitrepo::ErrBadRef());
  json::Object body;
  body["name"] = name;
  // The start is always taken as a branch, so "v1.0" means "refs/heads/v1.0" and a tag of that
  // name is not used.
  body["startPoint"] = "refs/heads/" + std::string(from);
  json::Value send(std::move(body));
  bbsRef ref;
  // This API lies outside the normal base, so the full address is built from root_ and sent with
  // DoURL.
  if (auto r = c_.DoURL(ctx, "POST",
                        root_ + "/rest/branch-utils/1.0/projects/" + segEscape(key_) + "/repos/" +
                            segEscape(slug_) + "/branches",
                        &send, &ref);
      !r) {
    return Fail(r.error());
  }
  return gitrepo::Ref{ref.DisplayID, "branch", gitrepo::shortSHA(ref.LatestCommit), "", ""};
}

// The prefix must end in "start=", because the page position is appended to it. A failure on any
// page fails the whole list.
Result<std::vector<RemoteRepo>> bitbucketServer::repoPages(const Context& ctx,
                                                           std::string_view prefix,
                                                           std::string_view fallback_key) {
  // Lives outside the callback and is captured by reference, so it carries the position from one
  // page to the next. The callback returns true to ask for another page.
  int64_t start = 0;
  return collectRepos([&](std::vector<RemoteRepo>& out) -> Result<bool> {
    bbsRepoPage page;
    if (auto r = c_.Do(ctx, "GET", std::string(prefix) + std::to_string(start), nullptr, &page);
        !r) {
      return Fail(r.error());
    }
    for (const auto& v : page.Values) {
      // The caller's key fills in when the server names no project, so that the path "KEY/slug" is
      // still complete.
      std::string key = v.Project.Key.empty() ? std::string(fallback_key) : v.Project.Key;
      out.push_back(
          RemoteRepo{v.Slug, key + "/" + v.Slug, pickClone(v.Links.Clone, "http"), v.Archived});
    }
    // A server that does not move its page start on would be asked for the same page forever.
    if (page.IsLastPage || page.Values.empty() || page.NextPageStart <= start) return false;
    start = page.NextPageStart;
    return true;
  });
}

Result<std::vector<RemoteRepo>> bitbucketServer::MyRepos(const Context& ctx) {
  // The repositories come from many projects, so there is no single key to fall back on.
  return repoPages(ctx, "/repos?permission=REPO_READ&limit=100&start=", "");
}

Result<std::vector<RemoteRepo>> bitbucketServer::SiblingRepos(const Context& ctx) {
  // A personal project is listed under its user: "~ada" gives "/users/ada" and "PROJ" gives
  // "/projects/PROJ". The fallback key keeps its "~".
  std::string owner = key_.starts_with('~') ? "/users/" + segEscape(key_.substr(1))
                                            : "/projects/" + segEscape(key_);
  return repoPages(ctx, owner + "/repos?limit=100&start=", key_);
}

Result<Identity> bitbucketServer::Whoami(const Context& ctx) {
  // The answer's body is not used. The request is made for its response header, from which the
  // constructor's callback fills whoami_. The key "-" stands for no particular repository, so a
  // general list is asked for instead.
  if (auto r = c_.Do(ctx, "GET", key_ == "-" ? std::string("/repos?limit=1") : repo()); !r) {
    return Fail(r.error());
  }
  // The request worked, but no response so far has named a user, as can happen with anonymous
  // access.
  if (whoami_.empty()) return Fail(gitrepo::ErrNoIdentity());
  bbsUser u;
  // The display name is optional, so if this lookup fails the login is returned alone.
  if (!c_.Do(ctx, "GET", "/users/" + segEscape(whoami_), nullptr, &u)) return Identity{whoami_, ""};
  return Identity{whoami_, u.DisplayName};
}

}  // namespace vl::gitprovider
