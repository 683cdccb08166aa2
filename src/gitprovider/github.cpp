/*
 * Carries out the provider operations against the GitHub REST API: branches, comparisons, pull
 * requests, checks, users and repository listings. The gh structs mirror the JSON answers, and
 * small converters turn them into the types shared by all providers, so GitHub's own words for
 * states stop there. A public operation first calls init, which installs the token and API headers
 * on the shared client, then sends its requests through c_; the private helpers rely on that
 * having happened. Main requests pass their errors on, while additions such as reviews, comments
 * and checks are left out when their request fails.
 */
#include "gitprovider/github.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "gitrepo/local.h"

namespace vl::gitprovider {
namespace {

using json::Field;

// Bounds a branch listing to 10 pages of 100, that is 1000 branches.
constexpr int kBranchPages = 10;
// The longest search text, counted before URL escaping, that ReviewRequested builds from more than
// one project.
constexpr size_t kReviewSearchLimit = 256;
// Must equal the length of kReviewSearch: 5 + 1 + 7 + 1 + 20 = 34. Change both together, or the
// batches are measured wrongly.
constexpr size_t kReviewSearchFixed = 34;
constexpr std::string_view kReviewSearch = "is:pr is:open review-requested:@me";

// As in the structs below, JsonFields pairs each JSON key with its member, so a new member is
// filled only once it is listed there too.
struct ghUser {
  std::string Login;
  static constexpr auto JsonFields() { return std::make_tuple(Field("login", &ghUser::Login)); }
};
struct ghRef {
  std::string Ref, SHA;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("ref", &ghRef::Ref), Field("sha", &ghRef::SHA));
  }
};
// Serves both the pull request list and the single pull request. GitHub sends the mergeability and
// the line and file counts only with the single one, so code working from a list must not rely on
// them.
struct ghPull {
  int64_t Number = 0;
  std::string Title, State;
  bool Draft = false;
  std::string Body, HTMLURL, CreatedAt, UpdatedAt;
  std::optional<std::string> MergedAt;
  ghUser User;
  ghRef Base, Head;
  std::vector<ghUser> RequestedReviewers;
  // Three-valued: GitHub answers null while it is still working out whether the branches merge.
  std::optional<bool> Mergeable;
  std::string MergeableState;
  int64_t Additions = 0, Deletions = 0, ChangedFiles = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("number", &ghPull::Number), Field("title", &ghPull::Title),
        Field("state", &ghPull::State), Field("draft", &ghPull::Draft),
        Field("body", &ghPull::Body), Field("html_url", &ghPull::HTMLURL),
        Field("created_at", &ghPull::CreatedAt), Field("updated_at", &ghPull::UpdatedAt),
        Field("merged_at", &ghPull::MergedAt), Field("user", &ghPull::User),
        Field("base", &ghPull::Base), Field("head", &ghPull::Head),
        Field("requested_reviewers", &ghPull::RequestedReviewers),
        Field("mergeable", &ghPull::Mergeable), Field("mergeable_state", &ghPull::MergeableState),
        Field("additions", &ghPull::Additions), Field("deletions", &ghPull::Deletions),
        Field("changed_files", &ghPull::ChangedFiles));
  }
};
// GitHub leaves out the patch for binary files and for diffs it finds too large; toChange tells
// the two apart by the counts.
struct ghFile {
  std::string Filename, PreviousFilename, Status;
  int64_t Additions = 0, Deletions = 0;
  std::string Patch;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("filename", &ghFile::Filename),
                           Field("previous_filename", &ghFile::PreviousFilename),
                           Field("status", &ghFile::Status), Field("additions", &ghFile::Additions),
                           Field("deletions", &ghFile::Deletions), Field("patch", &ghFile::Patch));
  }
};
struct ghAuthor {
  std::string Name, Date;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &ghAuthor::Name), Field("date", &ghAuthor::Date));
  }
};
struct ghCommitInner {
  std::string Message;
  ghAuthor Author;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("message", &ghCommitInner::Message),
                           Field("author", &ghCommitInner::Author));
  }
};
struct ghCommit {
  std::string SHA, HTMLURL;
  ghCommitInner Commit;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("sha", &ghCommit::SHA), Field("html_url", &ghCommit::HTMLURL),
                           Field("commit", &ghCommit::Commit));
  }
};
struct ghRepo {
  std::string Name, FullName, CloneURL;
  bool Archived = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &ghRepo::Name), Field("full_name", &ghRepo::FullName),
                           Field("clone_url", &ghRepo::CloneURL),
                           Field("archived", &ghRepo::Archived));
  }
};
// The bare {"sha": ...} object, which GitHub nests under "commit" in a branch and under "object"
// in a git ref.
struct ghSHA {
  std::string SHA;
  static constexpr auto JsonFields() { return std::make_tuple(Field("sha", &ghSHA::SHA)); }
};
struct ghBranch {
  std::string Name;
  ghSHA Commit;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &ghBranch::Name), Field("commit", &ghBranch::Commit));
  }
};
// total_commits counts the whole range, while the commits array may hold fewer; Compare uses the
// difference to detect a cut list.
struct ghCompare {
  std::string HTMLURL;
  int64_t AheadBy = 0, BehindBy = 0, TotalCommits = 0;
  ghCommit MergeBase;
  std::vector<ghCommit> Commits;
  std::vector<ghFile> Files;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("html_url", &ghCompare::HTMLURL), Field("ahead_by", &ghCompare::AheadBy),
        Field("behind_by", &ghCompare::BehindBy), Field("total_commits", &ghCompare::TotalCommits),
        Field("merge_base_commit", &ghCompare::MergeBase), Field("commits", &ghCompare::Commits),
        Field("files", &ghCompare::Files));
  }
};
struct ghReview {
  ghUser User;
  std::string Body, State, SubmittedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("user", &ghReview::User), Field("body", &ghReview::Body),
                           Field("state", &ghReview::State),
                           Field("submitted_at", &ghReview::SubmittedAt));
  }
};
struct ghIssueComment {
  ghUser User;
  std::string Body, CreatedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("user", &ghIssueComment::User),
                           Field("body", &ghIssueComment::Body),
                           Field("created_at", &ghIssueComment::CreatedAt));
  }
};
struct ghReviewComment {
  ghUser User;
  std::string Body, CreatedAt, Path;
  // GitHub sends null when the comment no longer points at a line of the current diff; GetPR turns
  // that into 0.
  std::optional<int64_t> Line;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("user", &ghReviewComment::User), Field("body", &ghReviewComment::Body),
        Field("created_at", &ghReviewComment::CreatedAt), Field("path", &ghReviewComment::Path),
        Field("line", &ghReviewComment::Line));
  }
};
struct ghStatusEntry {
  std::string Context, State, TargetURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("context", &ghStatusEntry::Context),
                           Field("state", &ghStatusEntry::State),
                           Field("target_url", &ghStatusEntry::TargetURL));
  }
};
struct ghCombined {
  std::vector<ghStatusEntry> Statuses;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("statuses", &ghCombined::Statuses));
  }
};
// The conclusion has a meaning only once the status is "completed", so checkRunState reads the
// status first.
struct ghCheckRun {
  std::string Name, Status, Conclusion, HTMLURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &ghCheckRun::Name), Field("status", &ghCheckRun::Status),
                           Field("conclusion", &ghCheckRun::Conclusion),
                           Field("html_url", &ghCheckRun::HTMLURL));
  }
};
struct ghCheckRuns {
  std::vector<ghCheckRun> CheckRuns;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("check_runs", &ghCheckRuns::CheckRuns));
  }
};
struct ghGitRef {
  ghSHA Object;
  static constexpr auto JsonFields() { return std::make_tuple(Field("object", &ghGitRef::Object)); }
};
struct ghMerge {
  bool Merged = false;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("merged", &ghMerge::Merged), Field("message", &ghMerge::Message));
  }
};
struct ghUserSearch {
  std::vector<ghUser> Items;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("items", &ghUserSearch::Items));
  }
};
// A search hit names its repository only through an API URL ending in "/repos/owner/name", from
// which ReviewRequested takes the project.
struct ghIssueHit {
  int64_t Number = 0;
  std::string RepositoryURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("number", &ghIssueHit::Number),
                           Field("repository_url", &ghIssueHit::RepositoryURL));
  }
};
struct ghIssueSearch {
  std::vector<ghIssueHit> Items;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("items", &ghIssueSearch::Items));
  }
};
struct ghAccount {
  std::string Login, Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("login", &ghAccount::Login), Field("name", &ghAccount::Name));
  }
};

// Fills what a list and a single pull request have in common. Approvals need the separate reviews
// request, so callers that want them set them afterwards.
PR toPR(const ghPull& p) {
  PR pr;
  pr.Number = p.Number;
  pr.Title = p.Title;
  // GitHub reports a merged pull request as "closed"; only merged_at tells it from one that was
  // declined.
  pr.State = p.MergedAt && !p.MergedAt->empty() ? "merged" : p.State;
  pr.Draft = p.Draft;
  pr.Author = p.User.Login;
  pr.Base = p.Base.Ref;
  pr.Head = p.Head.Ref;
  pr.URL = p.HTMLURL;
  pr.Created = p.CreatedAt;
  pr.Updated = p.UpdatedAt;
  for (const auto& r : p.RequestedReviewers) pr.Reviewers.push_back(r.Login);
  return pr;
}

gitrepo::Commit toCommit(const ghCommit& c) {
  gitrepo::Commit out;
  out.SHA = c.SHA;
  out.Short = gitrepo::shortSHA(c.SHA);
  out.Author = c.Commit.Author.Name;
  out.Date = c.Commit.Author.Date;
  std::string_view msg = c.Commit.Message;
  // Keeps the first line: "Fix login\n\nDetails" gives "Fix login". Without a line break find
  // returns npos and substr keeps the whole message.
  out.Subject = std::string(msg.substr(0, msg.find('\n')));
  out.URL = c.HTMLURL;
  return out;
}

// Converts one changed file for both Compare and GetPR, and works out from the missing patch why
// there is no text to show.
gitrepo::FileChange toChange(const ghFile& f) {
  gitrepo::FileChange fc;
  fc.Path = f.Filename;
  fc.OldPath = f.PreviousFilename;
  fc.Status = f.Status == "removed" ? "deleted" : f.Status;
  gitrepo::setPatch(fc, f.Patch);
  // Assigned after setPatch so that GitHub's own counts stand, even when there is no patch to
  // count from.
  fc.Additions = f.Additions;
  fc.Deletions = f.Deletions;
  // Lines changed but no patch, say 9000 additions, means GitHub held the diff back for its size.
  if (f.Patch.empty() && f.Additions + f.Deletions > 0) fc.PatchTruncated = true;
  // No patch and no counted lines on a "modified" file is taken as binary. The status test
  // matters: a pure rename or an added empty file has the same zeros without being binary.
  if (f.Patch.empty() && f.Additions == 0 && f.Deletions == 0 && f.Status == "modified") {
    fc.Binary = true;
  }
  return fc;
}

std::string boolPtrState(const std::optional<bool>& b) {
  if (!b) return "unknown";
  return *b ? "yes" : "no";
}

std::string mergeableOf(const ghPull& p) {
  // "dirty" is GitHub's word for a merge conflict and wins over the flag; otherwise the flag gives
  // "yes", "no" or, while null, "unknown".
  return p.MergeableState == "dirty" ? "conflict" : boolPtrState(p.Mergeable);
}

// Each reviewer's last verdict other than "COMMENTED" decides; the approvers, sorted.
std::vector<std::string> approvalsOf(const std::vector<ghReview>& reviews) {
  // Later entries overwrite earlier ones, which relies on GitHub listing reviews oldest first.
  // APPROVED, then CHANGES_REQUESTED, then COMMENTED leaves CHANGES_REQUESTED, so that reviewer is
  // not an approver.
  std::map<std::string, std::string> standing;
  for (const auto& r : reviews) {
    if (r.State != "COMMENTED") standing[r.User.Login] = r.State;
  }
  std::vector<std::string> out;
  for (const auto& [login, state] : standing) {
    if (state == "APPROVED") out.push_back(login);
  }
  return out;  // std::map keeps byte order
}

RemoteRepo toRemote(const ghRepo& r) {
  return RemoteRepo{r.Name, r.FullName, r.CloneURL, r.Archived};
}

// A run that is queued or in progress is "pending". Of the finished ones, success, neutral and
// skipped keep their names; other conclusions, such as "cancelled" or "timed_out", count as
// "failure".
std::string checkRunState(const ghCheckRun& r) {
  if (r.Status != "completed") return "pending";
  if (r.Conclusion == "success" || r.Conclusion == "neutral" || r.Conclusion == "skipped") {
    return r.Conclusion;
  }
  return "failure";
}

}  // namespace

// Needs to run before the first request, or it goes out without the token. Later calls return at
// once, since the hook is already set. The lambda holds its own copy of the token, so changing
// c_.auth afterwards has no effect on it.
void github::init() {
  if (c_.header) return;
  c_.header = [token = c_.auth.Token](http::HeaderMap& h) {
    h.Set("Authorization", "Bearer " + token);
    // Replaces the plain "application/json" that the client sets before it calls this hook.
    h.Set("Accept", "application/vnd.github+json");
    h.Set("X-GitHub-Api-Version", "2022-11-28");
  };
}

std::string github::repo() const { return "/repos/" + owner_ + "/" + name_; }
std::string github::pull(int64_t number) const {
  return repo() + "/pulls/" + std::to_string(number);
}

Result<std::vector<gitrepo::Ref>> github::Branches(const Context& ctx) {
  init();
  std::vector<gitrepo::Ref> out;
  for (int page = 1; page <= kBranchPages; page++) {
    std::vector<ghBranch> batch;
    auto r = c_.Do(ctx, "GET", repo() + "/branches?per_page=100&page=" + std::to_string(page),
                   nullptr, &batch);
    if (!r) {
      // An error on the first page fails the call. On a later page the branches read so far are
      // returned instead, so a result can be incomplete without saying so.
      if (page == 1) return Fail(r.error());
      break;
    }
    for (const auto& b : batch) {
      out.push_back(gitrepo::Ref{b.Name, "branch", gitrepo::shortSHA(b.Commit.SHA), "", ""});
    }
    // A short page is the last one. With exactly 200 branches a third request is made, which comes
    // back empty.
    if (batch.size() < 100) break;
  }
  return out;
}

Result<gitrepo::Compare> github::Compare(const Context& ctx, std::string_view base,
                                         std::string_view head) {
  // Checked before anything is sent, since both names become part of the request path.
  if (!gitrepo::ValidRef(base) || !gitrepo::ValidRef(head)) return Fail(gitrepo::ErrBadRef());
  init();
  ghCompare ans;
  if (auto r = c_.Do(ctx, "GET",
                     repo() + "/compare/" + escRef(base) + "..." + escRef(head) + "?per_page=250",
                     nullptr, &ans);
      !r) {
    return Fail(r.error());
  }
  gitrepo::Compare out;
  out.Source = "remote";
  out.Base = std::string(base);
  out.Head = std::string(head);
  // GitHub compares the head with the merge base, not with the tip of the base branch, which is
  // what three dots mean in git.
  out.Mode = "three-dot";
  out.MergeBase = ans.MergeBase.SHA;
  out.Ahead = ans.AheadBy;
  out.Behind = ans.BehindBy;
  out.URL = ans.HTMLURL;
  for (const auto& c : ans.Commits) out.Commits.push_back(toCommit(c));
  // With 400 commits in the range and 250 in the answer, the list is marked as cut.
  if (static_cast<int64_t>(ans.Commits.size()) < ans.TotalCommits) out.Truncated = true;
  for (const auto& f : ans.Files) {
    out.Files.push_back(toChange(f));
    // The totals are summed over the files returned, so they cover only those when the list is
    // cut.
    out.Additions += out.Files.back().Additions;
    out.Deletions += out.Files.back().Deletions;
  }
  // GitHub lists at most 300 files in a comparison. The answer doesn't say whether more exist, so
  // exactly 300 is marked as cut as well.
  if (ans.Files.size() >= 300) out.Truncated = true;
  return out;
}

Result<std::vector<PR>> github::ListPRs(const Context& ctx, std::string_view state) {
  init();
  // GitHub has no "merged" filter, so "merged" asks for the closed ones and the loop below drops
  // those that were not merged. An unknown state is treated as "open".
  std::string sent = state == "all" || state == "open" || state == "closed" ? std::string(state)
                     : state == "merged"                                    ? "closed"
                                                                            : "open";
  std::vector<ghPull> pulls;
  if (auto r = c_.Do(ctx, "GET",
                     repo() + "/pulls?state=" + sent + "&sort=updated&direction=desc&per_page=50",
                     nullptr, &pulls);
      !r) {
    return Fail(r.error());
  }
  std::vector<PR> out;
  for (const auto& p : pulls) {
    PR pr = toPR(p);
    pr.Description = gitrepo::listDescription(p.Body);
    // Filtering happens after the page of 50 is fetched: if 30 of 50 closed pull requests were
    // merged, 30 are returned, though older merged ones may exist.
    if (state == "merged" && pr.State != "merged") continue;
    out.push_back(std::move(pr));
  }
  return out;
}

// Joins the two systems in which GitHub keeps results for a commit: the older commit statuses and
// the newer check runs. Each request may fail on its own and then adds nothing, so an empty list
// does not prove that the commit has no checks. Callers must have run init and must pass a
// non-empty SHA.
std::vector<Check> github::checks(const Context& ctx, std::string_view sha) {
  std::vector<Check> out;
  std::string base = repo() + "/commits/" + std::string(sha);
  ghCombined combined;
  if (c_.Do(ctx, "GET", base + "/status", nullptr, &combined)) {
    for (const auto& s : combined.Statuses) {
      // Statuses know both "error" and "failure"; folding them gives the same failure word that
      // checkRunState uses.
      out.push_back(Check{s.Context, s.State == "error" ? "failure" : s.State, s.TargetURL, false});
    }
  }
  ghCheckRuns runs;
  if (c_.Do(ctx, "GET", base + "/check-runs?per_page=100", nullptr, &runs)) {
    for (const auto& r : runs.CheckRuns) {
      out.push_back(Check{r.Name, checkRunState(r), r.HTMLURL, false});
    }
  }
  return out;
}

// Makes up to seven requests. The pull request and its files are required; reviews, both kinds of
// comments and checks are added if they can be read.
Result<PRDetail> github::GetPR(const Context& ctx, int64_t number) {
  init();
  ghPull p;
  if (auto r = c_.Do(ctx, "GET", pull(number), nullptr, &p); !r) return Fail(r.error());
  PRDetail d;
  d.pr = toPR(p);
  d.Body = p.Body;
  d.HeadSHA = p.Head.SHA;
  d.Additions = p.Additions;
  d.Deletions = p.Deletions;
  d.Mergeable = mergeableOf(p);
  std::vector<ghFile> files;
  if (auto r = c_.Do(ctx, "GET", pull(number) + "/files?per_page=100", nullptr, &files); !r) {
    return Fail(r.error());
  }
  for (const auto& f : files) d.Files.push_back(toChange(f));
  // Only the first 100 files are requested. A pull request with 140 changed files gives 100 here
  // and is marked as cut.
  if (static_cast<int64_t>(files.size()) < p.ChangedFiles) d.Truncated = true;

  std::vector<ghReview> reviews;
  if (c_.Do(ctx, "GET", pull(number) + "/reviews?per_page=100", nullptr, &reviews)) {
    for (const auto& rv : reviews) {
      // A verdict is shown even without text, since the verdict is the news. A COMMENTED review
      // without text would only add an empty entry; its line comments arrive through the inline
      // request below.
      if (rv.State != "COMMENTED" || !rv.Body.empty()) {
        d.Comments.push_back(gitprovider::Comment{rv.User.Login, rv.Body, rv.SubmittedAt, "review",
                                                  ToLower(rv.State), "", 0});
      }
    }
    // Worked out from all the reviews fetched, not only from those shown as comments.
    d.pr.Approvals = approvalsOf(reviews);
  }
  std::vector<ghIssueComment> issue_comments;
  // GitHub treats a pull request as an issue for its general conversation, so these comments are
  // under /issues with the same number.
  if (c_.Do(ctx, "GET", repo() + "/issues/" + std::to_string(number) + "/comments?per_page=100",
            nullptr, &issue_comments)) {
    for (const auto& c : issue_comments) {
      d.Comments.push_back(
          gitprovider::Comment{c.User.Login, c.Body, c.CreatedAt, "comment", "", "", 0});
    }
  }
  std::vector<ghReviewComment> inline_comments;
  if (c_.Do(ctx, "GET", pull(number) + "/comments?per_page=100", nullptr, &inline_comments)) {
    for (const auto& c : inline_comments) {
      d.Comments.push_back(gitprovider::Comment{c.User.Login, c.Body, c.CreatedAt, "inline", "",
                                                c.Path, c.Line.value_or(0)});
    }
  }
  // The three sources were appended one after another, so the order is only settled here.
  sortComments(d.Comments);
  // Without a head SHA the request path would name no commit.
  if (!d.HeadSHA.empty()) d.Checks = checks(ctx, d.HeadSHA);
  return d;
}

// The light form of GetPR, with at most four requests: it leaves out files and comments but works
// out mergeability, approvals and checks by the same helpers.
Result<PRStatus> github::Status(const Context& ctx, int64_t number) {
  init();
  ghPull p;
  if (auto r = c_.Do(ctx, "GET", pull(number), nullptr, &p); !r) return Fail(r.error());
  PRStatus s;
  s.Mergeable = mergeableOf(p);
  std::vector<ghReview> reviews;
  if (c_.Do(ctx, "GET", pull(number) + "/reviews?per_page=100", nullptr, &reviews)) {
    s.Approvals = approvalsOf(reviews);
  }
  if (!p.Head.SHA.empty()) s.Checks = checks(ctx, p.Head.SHA);
  return s;
}

// Works in two steps, because GitHub takes reviewers only for a pull request that already exists.
Result<PR> github::CreatePR(const Context& ctx, const NewPR& in) {
  init();
  json::Object body;
  body["title"] = in.Title;
  body["head"] = in.Head;
  body["base"] = in.Base;
  body["body"] = in.Body;
  body["draft"] = in.Draft;
  json::Value send(std::move(body));
  ghPull created;
  if (auto r = c_.Do(ctx, "POST", repo() + "/pulls", &send, &created); !r) return Fail(r.error());
  PR pr = toPR(created);
  if (!in.Reviewers.empty()) {
    json::Object rv;
    rv["reviewers"] = json::ToValue(in.Reviewers);
    json::Value rsend(std::move(rv));
    if (auto r = c_.Do(ctx, "POST", pull(pr.Number) + "/requested_reviewers", &rsend); !r) {
      // The pull request has been created by now, so a refusal here becomes a warning. Returning
      // an error would suggest that nothing happened and invite a second attempt.
      pr.Warning = "reviewers were not added: " + r.error().message();
    }
  }
  return pr;
}

Result<void> github::Comment(const Context& ctx, int64_t number, std::string_view text) {
  init();
  json::Object body;
  body["body"] = text;
  json::Value send(std::move(body));
  return c_.Do(ctx, "POST", repo() + "/issues/" + std::to_string(number) + "/comments", &send);
}

Result<void> github::Approve(const Context& ctx, int64_t number, std::string_view text) {
  init();
  json::Object body;
  body["event"] = "APPROVE";
  // The text is optional for an approval, so the key is left out rather than sent empty.
  if (!text.empty()) body["body"] = text;
  json::Value send(std::move(body));
  return c_.Do(ctx, "POST", pull(number) + "/reviews", &send);
}

Result<void> github::Merge(const Context& ctx, int64_t number, std::string_view method,
                           std::string_view message) {
  // Turns down an unknown method before any request is sent.
  auto m = gitrepo::normMergeMethod(method);
  if (!m) return Fail(m.error());
  init();
  json::Object body;
  body["merge_method"] = *m;
  // The message becomes the title of the merge commit; when it is empty the key is left out and
  // GitHub writes its own title.
  if (!message.empty()) body["commit_title"] = message;
  json::Value send(std::move(body));
  ghMerge ans;
  if (auto r = c_.Do(ctx, "PUT", pull(number) + "/merge", &send, &ans); !r) return Fail(r.error());
  // A successful status alone is not taken as proof; the answer must also say "merged", otherwise
  // its message becomes the error.
  if (!ans.Merged) return Fail(Sprintf("GitHub did not merge it: %s", ans.Message));
  return Ok();
}

// Closes the pull request without merging it. It has no merged_at then, so toPR reports it as
// "closed".
Result<void> github::Decline(const Context& ctx, int64_t number) {
  init();
  json::Object body;
  body["state"] = "closed";
  json::Value send(std::move(body));
  return c_.Do(ctx, "PATCH", pull(number), &send);
}

// GitHub creates a ref from a commit SHA, not from a branch name, so the start branch is looked up
// first. `from` must be a branch: the lookup goes to heads/, so a tag or a SHA is not found.
Result<gitrepo::Ref> github::CreateBranch(const Context& ctx, std::string_view name,
                                          std::string_view from) {
  if (!gitrepo::ValidRef(name) || !gitrepo::ValidRef(from)) return Fail(gitrepo::ErrBadRef());
  init();
  ghGitRef ref;
  if (auto r = c_.Do(ctx, "GET", repo() + "/git/ref/heads/" + escRef(from), nullptr, &ref); !r) {
    return Fail(r.error());
  }
  json::Object body;
  // The create request needs the full name, "refs/heads/topic" for "topic", whereas the lookup
  // above uses "heads/topic" without "refs/".
  body["ref"] = "refs/heads/" + std::string(name);
  body["sha"] = ref.Object.SHA;
  json::Value send(std::move(body));
  if (auto r = c_.Do(ctx, "POST", repo() + "/git/refs", &send); !r) return Fail(r.error());
  return gitrepo::Ref{std::string(name), "branch", gitrepo::shortSHA(ref.Object.SHA), "", ""};
}

Result<std::vector<User>> github::SearchUsers(const Context& ctx, std::string_view query) {
  init();
  ghUserSearch ans;
  if (auto r = c_.Do(
          ctx, "GET",
          "/search/users?per_page=10&q=" + http::QueryEscape(std::string(query) + " in:login"),
          nullptr, &ans);
      !r) {
    return Fail(r.error());
  }
  std::vector<User> out;
  for (const auto& u : ans.Items) out.push_back(User{u.Login, "", ""});
  return out;
}

// `prefix` must end in "page=", because the page number is appended to it. The fallback stays
// empty unless asked for, and then a 404 on the first page is an error.
Result<std::vector<RemoteRepo>> github::repoPages(const Context& ctx, std::string_view prefix,
                                                  bool fallback_to_user) {
  std::string fallback;
  if (fallback_to_user)
    fallback = "/users/" + segEscape(owner_) + "/repos?type=all&per_page=100&page=";
  return numberedRepoPages<ghRepo>(ctx, c_, std::string(prefix), std::move(fallback),
                                   [](const ghRepo& g) { return toRemote(g); });
}

Result<std::vector<RemoteRepo>> github::MyRepos(const Context& ctx) {
  init();
  return repoPages(
      ctx,
      "/user/"
      "repos?affiliation=owner,collaborator,organization_member&sort=updated&per_page=100&page=",
      false);
}

Result<std::vector<RemoteRepo>> github::SiblingRepos(const Context& ctx) {
  init();
  // The owner may be an organisation or a user, which the name does not show. /orgs is tried
  // first, and its 404 switches the listing to /users.
  return repoPages(ctx, "/orgs/" + segEscape(owner_) + "/repos?type=all&per_page=100&page=", true);
}

Result<Identity> github::Whoami(const Context& ctx) {
  init();
  ghAccount ans;
  if (auto r = c_.Do(ctx, "GET", "/user", nullptr, &ans); !r) return Fail(r.error());
  // An answer without a login can't identify anyone, so it counts as an error and not as an empty
  // identity.
  if (ans.Login.empty()) return Fail(gitrepo::ErrNoIdentity());
  return Identity{ans.Login, ans.Name};
}

// Finds the open pull requests that wait for a review by the token's user, with one search for as
// many projects as fit the length limit. On an error the search stops, and the numbers found so
// far are returned beside it. Projects without a hit have no entry in the map.
std::pair<ReviewMap, std::optional<Error>> github::ReviewRequested(
    const Context& ctx, const std::vector<std::string>& projects) {
  init();
  ReviewMap found;
  std::vector<std::string> batch;
  size_t length = kReviewSearchFixed;
  // Searches for the projects in `batch` and adds the hits to `found`. It leaves the batch as it
  // is; the caller empties it and resets the length.
  auto run = [&]() -> std::optional<Error> {
    std::string q(kReviewSearch);
    for (const auto& p : batch) q += " repo:" + p;
    ghIssueSearch ans;
    if (auto r = c_.Do(ctx, "GET", "/search/issues?per_page=100&q=" + http::QueryEscape(q), nullptr,
                       &ans);
        !r) {
      return r.error();
    }
    for (const auto& hit : ans.Items) {
      size_t at = hit.RepositoryURL.find("/repos/");
      if (at == std::string::npos) continue;
      // Skips the 7 characters of "/repos/", which leaves "owner/name".
      std::string_view tail = std::string_view(hit.RepositoryURL).substr(at + 7);
      for (const auto& p : batch) {
        // Compared without regard to case, since GitHub may spell the name differently from the
        // caller. The caller's spelling is used as the key, so lookups with the original project
        // string work.
        if (EqualFold(tail, p)) {
          found[p].push_back(hit.Number);
          break;
        }
      }
    }
    return std::nullopt;
  };
  for (const auto& p : projects) {
    // The 6 is the length of " repo:". With 20-character projects each costs 26, so eight fit (34
    // + 208 = 242) and a ninth would make 268, which starts a new batch. The empty test lets a
    // single overlong project through in a search of its own, and avoids a search without any
    // project.
    if (!batch.empty() && length + p.size() + 6 > kReviewSearchLimit) {
      if (auto e = run()) return {std::move(found), std::move(e)};
      batch.clear();
      length = kReviewSearchFixed;
    }
    batch.push_back(p);
    length += p.size() + 6;
  }
  // The loop searches only when a batch overflows, so the last one is still waiting here. With no
  // projects nothing is sent.
  if (!batch.empty()) {
    if (auto e = run()) return {std::move(found), std::move(e)};
  }
  return {std::move(found), std::nullopt};
}

}  // namespace vl::gitprovider
