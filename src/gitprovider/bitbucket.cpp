/*
 * Talks to the Bitbucket Cloud REST API and turns its answers into the provider-neutral pull
 * request, commit, file and branch types. The bb structs mirror only the JSON fields that are
 * used, and small converters such as toPR and toChange map them. Public methods call init() before
 * their first request, because it picks the Authorization header from the credentials; the helpers
 * files and repoPages rely on their callers for that. A failed main request is returned as an
 * error, while some secondary requests only leave their part of the result empty or unknown.
 */
#include "gitprovider/bitbucket.h"

#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "gitrepo/local.h"

namespace vl::gitprovider {
namespace {

using json::Field;

// Becomes the client's 401 hint only when init() sees a username that is not an email; see there.
constexpr std::string_view kAppPasswordHint =
    "if this is an app password, Bitbucket Cloud stopped accepting those in 2026: use an API token "
    "instead, with your Atlassian email as the username";

struct bbUser {
  std::string DisplayName, Nickname;
  // The nickname wins and the display name is the fallback; the result is empty when both are,
  // which Whoami treats as having no identity.
  std::string name() const { return Nickname.empty() ? DisplayName : Nickname; }
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("display_name", &bbUser::DisplayName),
                           Field("nickname", &bbUser::Nickname));
  }
};
struct bbName {
  std::string Name;
  static constexpr auto JsonFields() { return std::make_tuple(Field("name", &bbName::Name)); }
};
struct bbHash {
  std::string Hash;
  static constexpr auto JsonFields() { return std::make_tuple(Field("hash", &bbHash::Hash)); }
};
struct bbBranchRef {
  bbName Branch;
  bbHash Commit;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("branch", &bbBranchRef::Branch),
                           Field("commit", &bbBranchRef::Commit));
  }
};
struct bbHref {
  std::string Href;
  static constexpr auto JsonFields() { return std::make_tuple(Field("href", &bbHref::Href)); }
};
struct bbLinks {
  bbHref HTML;
  std::vector<cloneLink> Clone;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("html", &bbLinks::HTML), Field("clone", &bbLinks::Clone));
  }
};
struct bbParticipant {
  bbUser User;
  bool Approved = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("user", &bbParticipant::User),
                           Field("approved", &bbParticipant::Approved));
  }
};
struct bbPR {
  int64_t ID = 0;
  std::string Title, Description, State;
  bool Draft = false;
  std::string CreatedOn, UpdatedOn;
  bbUser Author;
  bbBranchRef Source, Destination;
  bbLinks Links;
  std::vector<bbUser> Reviewers;
  std::vector<bbParticipant> Participants;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &bbPR::ID), Field("title", &bbPR::Title),
                           Field("description", &bbPR::Description), Field("state", &bbPR::State),
                           Field("draft", &bbPR::Draft), Field("created_on", &bbPR::CreatedOn),
                           Field("updated_on", &bbPR::UpdatedOn), Field("author", &bbPR::Author),
                           Field("source", &bbPR::Source), Field("destination", &bbPR::Destination),
                           Field("links", &bbPR::Links), Field("reviewers", &bbPR::Reviewers),
                           Field("participants", &bbPR::Participants));
  }
};
struct bbPath {
  std::string Path;
  static constexpr auto JsonFields() { return std::make_tuple(Field("path", &bbPath::Path)); }
};
struct bbDiffstat {
  std::string Status;
  int64_t LinesAdded = 0, LinesRemoved = 0;
  // Either side can be absent: toChange takes the path from New when it is there and from Old
  // otherwise, and compares the two to detect a rename.
  std::optional<bbPath> Old, New;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("status", &bbDiffstat::Status),
                           Field("lines_added", &bbDiffstat::LinesAdded),
                           Field("lines_removed", &bbDiffstat::LinesRemoved),
                           Field("old", &bbDiffstat::Old), Field("new", &bbDiffstat::New));
  }
};
struct bbCommitAuthor {
  std::string Raw;
  // When this is unset, toCommit falls back to the name part of Raw.
  std::optional<bbUser> User;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("raw", &bbCommitAuthor::Raw),
                           Field("user", &bbCommitAuthor::User));
  }
};
struct bbCommit {
  std::string Hash, Date, Message;
  bbCommitAuthor Author;
  bbLinks Links;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("hash", &bbCommit::Hash), Field("date", &bbCommit::Date),
                           Field("message", &bbCommit::Message), Field("author", &bbCommit::Author),
                           Field("links", &bbCommit::Links));
  }
};
struct bbRepo {
  std::string Slug, FullName;
  bbLinks Links;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("slug", &bbRepo::Slug), Field("full_name", &bbRepo::FullName),
                           Field("links", &bbRepo::Links));
  }
};
struct bbTarget {
  std::string Hash, Date, Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("hash", &bbTarget::Hash), Field("date", &bbTarget::Date),
                           Field("message", &bbTarget::Message));
  }
};
struct bbBranch {
  std::string Name;
  bbTarget Target;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &bbBranch::Name), Field("target", &bbBranch::Target));
  }
};
struct bbRaw {
  std::string Raw;
  static constexpr auto JsonFields() { return std::make_tuple(Field("raw", &bbRaw::Raw)); }
};
struct bbInline {
  std::string Path;
  int64_t To = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("path", &bbInline::Path), Field("to", &bbInline::To));
  }
};
struct bbComment {
  bbUser User;
  std::string CreatedOn;
  bool Deleted = false;
  bbRaw Content;
  std::optional<bbInline> Inline;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("user", &bbComment::User), Field("created_on", &bbComment::CreatedOn),
        Field("deleted", &bbComment::Deleted), Field("content", &bbComment::Content),
        Field("inline", &bbComment::Inline));
  }
};
struct bbStatus {
  std::string Name, Key, State, URL;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &bbStatus::Name), Field("key", &bbStatus::Key),
                           Field("state", &bbStatus::State), Field("url", &bbStatus::URL));
  }
};
struct bbState {
  std::string State;
  static constexpr auto JsonFields() { return std::make_tuple(Field("state", &bbState::State)); }
};
// One page of a listing. A non-empty Next means that more results exist; callers either follow it
// (repoPages), report the result as truncated (files, Compare), or return just this page.
template <class T>
struct page {
  std::vector<T> Values;
  std::string Next;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("values", &page::Values), Field("next", &page::Next));
  }
};

// Keys in alphabetical order, a repeated key once per value in the order given.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::pair<std::string, std::string>> sorted = kv;
  // The sort must be stable, since only keys are compared and the values of a repeated key have to
  // keep their order. For closed pull requests, ListPRs gets pagelen, then sort, then
  // state=DECLINED, then state=SUPERSEDED.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> parts;
  for (const auto& [k, v] : sorted)
    parts.push_back(http::QueryEscape(k) + "=" + http::QueryEscape(v));
  return Join(parts, "&");
}

// Folds Bitbucket's states into three. Declined and superseded both count as closed, and anything
// unrecognised, including an empty state, counts as open.
std::string prState(std::string_view s) {
  if (s == "MERGED") return "merged";
  if (s == "DECLINED" || s == "SUPERSEDED") return "closed";
  return "open";
}

// Fills what the list and the detail view share. Description, Approvals and Warning are left for
// the callers, which treat them differently.
PR toPR(const bbPR& p) {
  PR pr;
  pr.Number = p.ID;
  pr.Title = p.Title;
  pr.State = prState(p.State);
  pr.Draft = p.Draft;
  pr.Author = p.Author.name();
  pr.Base = p.Destination.Branch.Name;
  pr.Head = p.Source.Branch.Name;
  pr.URL = p.Links.HTML.Href;
  pr.Created = p.CreatedOn;
  pr.Updated = p.UpdatedOn;
  for (const auto& r : p.Reviewers) pr.Reviewers.push_back(r.name());
  return pr;
}

gitrepo::Commit toCommit(const bbCommit& c) {
  gitrepo::Commit out;
  out.SHA = c.Hash;
  out.Short = gitrepo::shortSHA(c.Hash);
  if (c.Author.User) {
    out.Author = c.Author.User->name();
  } else {
    // Raw has the form "Ann Lee <mail>", which gives "Ann Lee". If " <" is missing or stands at
    // the very start, the whole string is kept, so a non-empty Raw never yields an empty author.
    size_t cut = c.Author.Raw.find(" <");
    out.Author = cut != std::string::npos && cut > 0 ? c.Author.Raw.substr(0, cut) : c.Author.Raw;
  }
  out.Date = c.Date;
  // Without a newline, find returns npos and substr then takes the whole message.
  out.Subject = c.Message.substr(0, c.Message.find('\n'));
  out.URL = c.Links.HTML.Href;
  return out;
}

// Joins one diffstat entry with its patch, looked up by path in the map that splitUnifiedDiff
// built. A path missing from the map gets an empty patch rather than an error.
gitrepo::FileChange toChange(const bbDiffstat& s,
                             const std::map<std::string, std::string>& patches) {
  gitrepo::FileChange fc;
  fc.Status = s.Status == "removed" ? "deleted" : s.Status;
  if (s.New) fc.Path = s.New->Path;
  if (s.Old) {
    // No new path, as for a removed file: the old one is the file's path. If both exist and
    // differ, the file was renamed, and OldPath records where it came from. Equal paths leave
    // OldPath empty.
    if (fc.Path.empty()) {
      fc.Path = s.Old->Path;
    } else if (s.Old->Path != fc.Path) {
      fc.OldPath = s.Old->Path;
    }
  }
  auto it = patches.find(fc.Path);
  gitrepo::setPatch(fc, it == patches.end() ? std::string_view() : std::string_view(it->second));
  // Assigned after setPatch so that the diffstat's counts are the ones that stand, even when there
  // is no patch text to count from.
  fc.Additions = s.LinesAdded;
  fc.Deletions = s.LinesRemoved;
  // Changed lines without a patch mean the text was not available, so the reader is told it is
  // cut. A pure rename with 0 added and 0 removed lines is not flagged.
  if (fc.Patch.empty() && s.LinesAdded + s.LinesRemoved > 0) fc.PatchTruncated = true;
  return fc;
}

// A stopped build counts as a failure. Everything else that is not SUCCESSFUL, unknown states
// included, is shown as pending.
std::string statusState(std::string_view s) {
  if (s == "SUCCESSFUL") return "success";
  if (s == "FAILED" || s == "STOPPED") return "failure";
  return "pending";
}

// Builds the nested shape used for both ends of a new pull request: the name main becomes
// {"branch":{"name":"main"}}.
json::Value branchObject(std::string_view name) {
  json::Object b;
  b["name"] = name;
  json::Object o;
  o["branch"] = json::Value(std::move(b));
  return json::Value(std::move(o));
}

}  // namespace

void bitbucket::init() {
  // An installed header is kept, which makes repeated calls cheap; later changes to the
  // credentials do not alter it.
  if (c_.header) return;
  const Auth& a = c_.auth;
  // An email as the username selects Basic authentication with the token as the password. With any
  // other username, or none, the token is sent alone as a Bearer token. The header value is built
  // here and captured by value, so the lambda does not depend on the reference a.
  if (gitrepo::IsEmail(a.Username)) {
    c_.header = [v = gitrepo::basicAuth(a.Username, a.Token)](http::HeaderMap& h) {
      h.Set("Authorization", v);
    };
  } else {
    c_.header = [v = "Bearer " + a.Token](http::HeaderMap& h) { h.Set("Authorization", v); };
    // A username that is not an email was given but plays no part in the Bearer header, so a 401
    // gets the explanation about app passwords. With no username there is nothing to explain.
    if (!a.Username.empty()) c_.hint401 = std::string(kAppPasswordHint);
  }
}

Result<std::vector<gitrepo::Ref>> bitbucket::Branches(const Context& ctx) {
  init();
  page<bbBranch> ans;
  // One request for up to 100 branches, most recent target commit first; ans.Next is not followed.
  if (auto r =
          c_.Do(ctx, "GET", repo() + "/refs/branches?pagelen=100&sort=-target.date", nullptr, &ans);
      !r) {
    return Fail(r.error());
  }
  std::vector<gitrepo::Ref> out;
  for (const auto& b : ans.Values) {
    out.push_back(gitrepo::Ref{b.Name, "branch", gitrepo::shortSHA(b.Target.Hash), b.Target.Date,
                               b.Target.Message.substr(0, b.Target.Message.find('\n'))});
  }
  return out;
}

// Returns the changed files and whether the diffstat has further pages. The diffstat is required,
// as it defines the list. The raw diff is optional: if it fails, patches stays empty and each file
// with changed lines is marked PatchTruncated by toChange.
Result<std::pair<std::vector<gitrepo::FileChange>, bool>> bitbucket::files(
    const Context& ctx, std::string_view stat_path, std::string_view diff_path) {
  page<bbDiffstat> stat;
  if (auto r = c_.Do(ctx, "GET", stat_path, nullptr, &stat); !r) return Fail(r.error());
  std::string raw;
  std::map<std::string, std::string> patches;
  if (c_.Do(ctx, "GET", diff_path, nullptr, &raw)) patches = splitUnifiedDiff(raw);
  std::vector<gitrepo::FileChange> out;
  for (const auto& s : stat.Values) out.push_back(toChange(s, patches));
  return std::make_pair(std::move(out), !stat.Next.empty());
}

Result<gitrepo::Compare> bitbucket::Compare(const Context& ctx, std::string_view base,
                                            std::string_view head) {
  // Checked before anything is sent, because both names become part of request paths.
  if (!gitrepo::ValidRef(base) || !gitrepo::ValidRef(head)) return Fail(gitrepo::ErrBadRef());
  init();
  gitrepo::Compare out;
  out.Source = "remote";
  out.Base = std::string(base);
  out.Head = std::string(head);
  out.Mode = "three-dot";
  // -1 stands for unknown and remains unless the last request below gives a complete count.
  out.Behind = -1;
  // The head comes first here: base main and head topic give "topic..main". Swapping them would
  // reverse the direction of the comparison, turning additions into deletions.
  std::string spec = escRef(head) + ".." + escRef(base);
  auto f = files(ctx, repo() + "/diffstat/" + spec + "?pagelen=500", repo() + "/diff/" + spec);
  if (!f) return Fail(f.error());
  out.Files = std::move(f->first);
  out.Truncated = f->second;
  // The totals cover only the files listed, so they are partial when Truncated is set.
  for (const auto& fc : out.Files) {
    out.Additions += fc.Additions;
    out.Deletions += fc.Deletions;
  }
  // Commits reachable from head but not from base. Only one page of up to 100 is read, so with 130
  // such commits Ahead is 100 and Truncated is set.
  page<bbCommit> ahead;
  if (auto r = c_.Do(ctx, "GET",
                     repo() + "/commits?" +
                         encodeQuery({{"exclude", std::string(base)},
                                      {"include", std::string(head)},
                                      {"pagelen", "100"}}),
                     nullptr, &ahead);
      !r) {
    return Fail(r.error());
  }
  for (const auto& c : ahead.Values) out.Commits.push_back(toCommit(c));
  out.Ahead = static_cast<int64_t>(ahead.Values.size());
  if (!ahead.Next.empty()) out.Truncated = true;
  // The same query with the ends swapped. Only the number of entries matters, so they stay
  // undecoded JSON values. A failure, or a second page, leaves Behind at -1 instead of reporting a
  // count that is too low.
  page<json::Value> behind;
  if (c_.Do(ctx, "GET",
            repo() + "/commits?" +
                encodeQuery({{"exclude", std::string(head)},
                             {"include", std::string(base)},
                             {"pagelen", "100"}}),
            nullptr, &behind) &&
      behind.Next.empty()) {
    out.Behind = static_cast<int64_t>(behind.Values.size());
  }
  return out;
}

// Returns up to 50 pull requests, the most recently updated first. "closed" excludes merged ones,
// and a state that is not recognised, such as an empty one, lists the open ones.
Result<std::vector<PR>> bitbucket::ListPRs(const Context& ctx, std::string_view state) {
  init();
  std::vector<std::string> states;
  if (state == "all") {
    states = {"OPEN", "MERGED", "DECLINED", "SUPERSEDED"};
  } else if (state == "closed") {
    states = {"DECLINED", "SUPERSEDED"};
  } else if (state == "merged") {
    states = {"MERGED"};
  } else {
    states = {"OPEN"};
  }
  std::vector<std::pair<std::string, std::string>> q = {{"pagelen", "50"}, {"sort", "-updated_on"}};
  for (const auto& s : states) q.push_back({"state", s});
  page<bbPR> ans;
  if (auto r = c_.Do(ctx, "GET", repo() + "/pullrequests?" + encodeQuery(q), nullptr, &ans); !r) {
    return Fail(r.error());
  }
  std::vector<PR> out;
  for (const auto& p : ans.Values) {
    PR pr = toPR(p);
    // The list carries the form made by listDescription; GetPR returns the full text in Body.
    pr.Description = gitrepo::listDescription(p.Description);
    out.push_back(std::move(pr));
  }
  return out;
}

// Collects the detail view from several requests. The pull request and its diffstat must succeed;
// if the diff, the comments or the statuses fail, the rest is still returned without them.
Result<PRDetail> bitbucket::GetPR(const Context& ctx, int64_t number) {
  init();
  bbPR p;
  if (auto r = c_.Do(ctx, "GET", pr(number), nullptr, &p); !r) return Fail(r.error());
  PRDetail d;
  d.pr = toPR(p);
  d.Body = p.Description;
  d.HeadSHA = p.Source.Commit.Hash;
  d.Mergeable = "unknown";
  for (const auto& part : p.Participants) {
    if (part.Approved) d.pr.Approvals.push_back(part.User.name());
  }
  auto f = files(ctx, pr(number) + "/diffstat?pagelen=500", pr(number) + "/diff");
  if (!f) return Fail(f.error());
  d.Files = std::move(f->first);
  d.Truncated = f->second;
  for (const auto& fc : d.Files) {
    d.Additions += fc.Additions;
    d.Deletions += fc.Deletions;
    // Bitbucket gives no merge verdict; conflict markers in the diff are the one sign of it.
    if (("\n" + fc.Patch).find("\n<<<<<<< ") != std::string::npos) d.Mergeable = "conflict";
  }
  page<bbComment> comments;
  if (c_.Do(ctx, "GET", pr(number) + "/comments?pagelen=100", nullptr, &comments)) {
    for (const auto& c : comments.Values) {
      if (c.Deleted) continue;
      gitprovider::Comment out{c.User.name(), c.Content.Raw, c.CreatedOn, "comment", "", "", 0};
      if (c.Inline) {
        out.Kind = "inline";
        out.Path = c.Inline->Path;
        out.Line = c.Inline->To;
      }
      d.Comments.push_back(std::move(out));
    }
    sortComments(d.Comments);
  }
  page<bbStatus> statuses;
  if (c_.Do(ctx, "GET", pr(number) + "/statuses?pagelen=100", nullptr, &statuses)) {
    for (const auto& s : statuses.Values) {
      // The key stands in for a status that has no name.
      d.Checks.push_back(
          Check{s.Name.empty() ? s.Key : s.Name, statusState(s.State), s.URL, false});
    }
  }
  return d;
}

Result<PR> bitbucket::CreatePR(const Context& ctx, const NewPR& in) {
  init();
  json::Object body;
  body["title"] = in.Title;
  body["description"] = in.Body;
  body["draft"] = in.Draft;
  body["source"] = branchObject(in.Head);
  body["destination"] = branchObject(in.Base);
  json::Value send(std::move(body));
  bbPR created;
  if (auto r = c_.Do(ctx, "POST", repo() + "/pullrequests", &send, &created); !r) {
    return Fail(r.error());
  }
  PR out = toPR(created);
  // The reviewers are not sent. The pull request is created without them and the caller learns
  // this from Warning, not from an error.
  if (!in.Reviewers.empty()) {
    out.Warning = "Bitbucket Cloud reviewers are added by account id — add them on Bitbucket";
  }
  return out;
}

Result<void> bitbucket::Comment(const Context& ctx, int64_t number, std::string_view text) {
  init();
  json::Object raw;
  raw["raw"] = text;
  json::Object body;
  body["content"] = json::Value(std::move(raw));
  json::Value send(std::move(body));
  return c_.Do(ctx, "POST", pr(number) + "/comments", &send);
}

// The approval goes first, and the text follows as a separate comment. If that comment fails, the
// error is returned although the approval already stands, so an error here does not mean that
// nothing changed.
Result<void> bitbucket::Approve(const Context& ctx, int64_t number, std::string_view text) {
  init();
  if (auto r = c_.Do(ctx, "POST", pr(number) + "/approve"); !r) return r;
  if (text.empty()) return Ok();
  return Comment(ctx, number, text);
}

Result<void> bitbucket::Merge(const Context& ctx, int64_t number, std::string_view method,
                              std::string_view message) {
  // An unknown method is refused before any request is made.
  auto m = gitrepo::normMergeMethod(method);
  if (!m) return Fail(m.error());
  init();
  json::Object body;
  // After squash and rebase are handled, whatever normMergeMethod accepts becomes a merge commit.
  body["merge_strategy"] = *m == "squash"   ? "squash"
                           : *m == "rebase" ? "rebase_fast_forward"
                                            : "merge_commit";
  if (!message.empty()) body["message"] = message;
  json::Value send(std::move(body));
  bbState ans;
  if (auto r = c_.Do(ctx, "POST", pr(number) + "/merge", &send, &ans); !r) return r;
  // A successful HTTP answer is not enough: the returned state must be MERGED too. An answer of
  // OPEN gives an error ending in "is open", while an answer without a state is accepted as
  // success.
  if (!ans.State.empty() && ans.State != "MERGED") {
    return Fail("Bitbucket accepted the merge but the pull request is " + ToLower(ans.State));
  }
  return Ok();
}

Result<void> bitbucket::Decline(const Context& ctx, int64_t number) {
  init();
  return c_.Do(ctx, "POST", pr(number) + "/decline");
}

// Takes two requests: the first resolves from to its commit hash, the second creates the branch at
// that hash. Because the lookup goes through refs/branches, from has to name a branch.
Result<gitrepo::Ref> bitbucket::CreateBranch(const Context& ctx, std::string_view name,
                                             std::string_view from) {
  if (!gitrepo::ValidRef(name) || !gitrepo::ValidRef(from)) return Fail(gitrepo::ErrBadRef());
  init();
  bbBranch start;
  if (auto r = c_.Do(ctx, "GET", repo() + "/refs/branches/" + escRef(from), nullptr, &start); !r) {
    return Fail(r.error());
  }
  json::Object target;
  target["hash"] = start.Target.Hash;
  json::Object body;
  body["name"] = name;
  body["target"] = json::Value(std::move(target));
  json::Value send(std::move(body));
  if (auto r = c_.Do(ctx, "POST", repo() + "/refs/branches", &send); !r) return Fail(r.error());
  // Built from what is already known, so date and subject stay empty.
  return gitrepo::Ref{std::string(name), "branch", gitrepo::shortSHA(start.Target.Hash), "", ""};
}

// Walks a repository listing through collectRepos. Each call of the lambda appends one page to out
// and returns whether another is left; url, the function's own copy, remembers the position
// between calls. It must be a full URL, since it goes to DoURL.
Result<std::vector<RemoteRepo>> bitbucket::repoPages(const Context& ctx, std::string url) {
  // The trailing slash makes the prefix end at a path boundary, so a longer host or path that
  // merely begins with the same characters does not match.
  const std::string under = c_.base + "/";
  return collectRepos([&](std::vector<RemoteRepo>& out) -> Result<bool> {
    if (url.empty()) return false;
    page<bbRepo> batch;
    if (auto r = c_.DoURL(ctx, "GET", url, nullptr, &batch); !r) return Fail(r.error());
    // A failed page ends the walk with its error instead of passing for the end of the list.
    for (const auto& b : batch.Values) {
      out.push_back(RemoteRepo{b.Slug, b.FullName, pickClone(b.Links.Clone, "https"), false});
    }
    // Only pages under the API base are followed: the token goes with every request.
    url = batch.Next.starts_with(under) ? batch.Next : "";
    return !url.empty();
  });
}

Result<std::vector<RemoteRepo>> bitbucket::MyRepos(const Context& ctx) {
  init();
  return repoPages(ctx, c_.base + "/repositories?role=member&pagelen=100");
}

Result<std::vector<RemoteRepo>> bitbucket::SiblingRepos(const Context& ctx) {
  init();
  // The workspace is a single path segment, so it is escaped as one.
  return repoPages(ctx, c_.base + "/repositories/" + segEscape(workspace_) + "?pagelen=100");
}

Result<Identity> bitbucket::Whoami(const Context& ctx) {
  init();
  bbUser u;
  if (auto r = c_.Do(ctx, "GET", "/user", nullptr, &u); !r) return Fail(r.error());
  // An answer with neither nickname nor display name cannot identify anyone, so it is an error
  // even though the request succeeded.
  if (u.name().empty()) return Fail(gitrepo::ErrNoIdentity());
  return Identity{u.name(), u.DisplayName};
}

}  // namespace vl::gitprovider
