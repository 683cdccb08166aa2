/*
 * Translates the neutral provider calls into GitLab REST requests and turns the JSON answers back
 * into neutral records. The gl* structs describe just the JSON fields that are read, and small
 * converters such as toPR, toCommit and toChange map them to the shared types. A public method
 * checks refs or the merge method where it takes them, runs init() so that the token header is in
 * place, sends through the shared client c_ and converts the answer. A failed main request is
 * handed on with Fail, while some secondary requests may fail and merely leave their part of the
 * result at its default.
 */
#include "gitprovider/gitlab.h"

#include <algorithm>

#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "gitrepo/local.h"

namespace vl::gitprovider {
namespace {

using json::Field;

// Upper bound on the pages Branches() reads. At 100 branches a page the list ends at 1000 entries,
// however many the project has.
constexpr int kBranchPages = 10;
// Limits the commits copied into a Compare result, not the count in Ahead, which is taken from the
// whole answer.
constexpr size_t kCompareCommits = 250;

// Like the other gl* structs, this one pairs JSON keys with members in JsonFields(). A new member
// needs an entry there as well, or it keeps its default value.
struct glUser {
  std::string Username;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("username", &glUser::Username));
  }
};
struct glPipeline {
  std::string Status, WebURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("status", &glPipeline::Status),
                           Field("web_url", &glPipeline::WebURL));
  }
};
// The same record is read from the list, the single merge request and the answer to a create.
// Fields that an answer leaves out keep the defaults given here, so the converters must cope with
// empty strings and false flags.
struct glMR {
  int64_t IID = 0;
  std::string Title, Description, State;
  bool Draft = false, WorkInProgress = false;
  std::string WebURL, CreatedAt, UpdatedAt;
  glUser Author;
  std::string SourceBranch, TargetBranch;
  std::vector<glUser> Reviewers;
  std::string SHA, MergeStatus, DetailedMergeStatus;
  bool HasConflicts = false;
  // Optional because a merge request may have no pipeline; GetPR adds a check only when one is
  // present.
  std::optional<glPipeline> HeadPipeline;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("iid", &glMR::IID), Field("title", &glMR::Title),
        Field("description", &glMR::Description), Field("state", &glMR::State),
        Field("draft", &glMR::Draft), Field("work_in_progress", &glMR::WorkInProgress),
        Field("web_url", &glMR::WebURL), Field("created_at", &glMR::CreatedAt),
        Field("updated_at", &glMR::UpdatedAt), Field("author", &glMR::Author),
        Field("source_branch", &glMR::SourceBranch), Field("target_branch", &glMR::TargetBranch),
        Field("reviewers", &glMR::Reviewers), Field("sha", &glMR::SHA),
        Field("merge_status", &glMR::MergeStatus),
        Field("detailed_merge_status", &glMR::DetailedMergeStatus),
        Field("has_conflicts", &glMR::HasConflicts), Field("head_pipeline", &glMR::HeadPipeline));
  }
};
// The kind of change is spread over three flags, and a file with none of them set counts as
// modified. TooLarge and Collapsed tell that the text in Diff may have been held back.
struct glDiff {
  std::string OldPath, NewPath, Diff;
  bool NewFile = false, DeletedFile = false, RenamedFile = false, TooLarge = false,
       Collapsed = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("old_path", &glDiff::OldPath), Field("new_path", &glDiff::NewPath),
        Field("diff", &glDiff::Diff), Field("new_file", &glDiff::NewFile),
        Field("deleted_file", &glDiff::DeletedFile), Field("renamed_file", &glDiff::RenamedFile),
        Field("too_large", &glDiff::TooLarge), Field("collapsed", &glDiff::Collapsed));
  }
};
struct glCommit {
  std::string ID, ShortID, Title, AuthorName, AuthoredAt, WebURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("id", &glCommit::ID), Field("short_id", &glCommit::ShortID),
        Field("title", &glCommit::Title), Field("author_name", &glCommit::AuthorName),
        Field("authored_date", &glCommit::AuthoredAt), Field("web_url", &glCommit::WebURL));
  }
};
struct glProject {
  std::string Path, PathNS, HTTPURL;
  bool Archived = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("path", &glProject::Path), Field("path_with_namespace", &glProject::PathNS),
        Field("http_url_to_repo", &glProject::HTTPURL), Field("archived", &glProject::Archived));
  }
};
struct glBranchCommit {
  std::string ShortID, Date, Title;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("short_id", &glBranchCommit::ShortID),
                           Field("committed_date", &glBranchCommit::Date),
                           Field("title", &glBranchCommit::Title));
  }
};
struct glBranch {
  std::string Name;
  glBranchCommit Commit;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &glBranch::Name), Field("commit", &glBranch::Commit));
  }
};
// Read twice by Compare(): once in full, and once for the swapped refs, where just the number of
// commits is used.
struct glCompare {
  std::vector<glCommit> Commits;
  std::vector<glDiff> Diffs;
  std::string WebURL;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("commits", &glCompare::Commits), Field("diffs", &glCompare::Diffs),
                           Field("web_url", &glCompare::WebURL));
  }
};
// Wrapper for the /changes answer, which holds its files under a key, whereas /diffs answers with
// a bare array of the same records.
struct glChanges {
  std::vector<glDiff> Changes;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("changes", &glChanges::Changes));
  }
};
struct glPosition {
  std::string NewPath;
  int64_t NewLine = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("new_path", &glPosition::NewPath),
                           Field("new_line", &glPosition::NewLine));
  }
};
struct glNote {
  glUser Author;
  std::string Body, CreatedAt;
  bool System = false;
  // Present when the note is attached to a line of the diff. Its presence alone decides between an
  // "inline" and a plain "comment" entry in GetPR.
  std::optional<glPosition> Position;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("author", &glNote::Author), Field("body", &glNote::Body),
                           Field("created_at", &glNote::CreatedAt),
                           Field("system", &glNote::System), Field("position", &glNote::Position));
  }
};
struct glApprover {
  glUser User;
  static constexpr auto JsonFields() { return std::make_tuple(Field("user", &glApprover::User)); }
};
struct glApprovals {
  std::vector<glApprover> ApprovedBy;
  // Optional so that a missing key stays distinct from an explicit false. GetPR copies it
  // unchanged into CanApprove.
  std::optional<bool> UserCanApprove;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("approved_by", &glApprovals::ApprovedBy),
                           Field("user_can_approve", &glApprovals::UserCanApprove));
  }
};
struct glUserHit {
  std::string Username, Name, Email;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("username", &glUserHit::Username), Field("name", &glUserHit::Name),
                           Field("public_email", &glUserHit::Email));
  }
};
// The reviewer lookup needs nothing but the number, because a merge request is created with
// reviewer ids and not with user names.
struct glUserID {
  int64_t ID = 0;
  static constexpr auto JsonFields() { return std::make_tuple(Field("id", &glUserID::ID)); }
};
struct glAccount {
  std::string Username, Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("username", &glAccount::Username),
                           Field("name", &glAccount::Name));
  }
};

// Folds "opened" and "locked" into the neutral "open". Other states, such as "merged" and
// "closed", pass through unchanged, so a state unknown here reaches the caller as GitLab spelled
// it.
std::string prState(std::string_view s) {
  if (s == "opened" || s == "locked") return "open";
  return std::string(s);
}

// Fills the part of a PR that a merge request record can supply by itself. Description and
// Approvals are left alone: ListPRs adds a description made for lists, and GetPR puts the full
// text in Body and gets the approvals from a request of their own.
PR toPR(const glMR& m) {
  PR pr;
  pr.Number = m.IID;
  pr.Title = m.Title;
  pr.State = prState(m.State);
  // Either flag is enough, so a server that sends only work_in_progress still yields a draft.
  pr.Draft = m.Draft || m.WorkInProgress;
  pr.Author = m.Author.Username;
  pr.Base = m.TargetBranch;
  pr.Head = m.SourceBranch;
  pr.URL = m.WebURL;
  pr.Created = m.CreatedAt;
  pr.Updated = m.UpdatedAt;
  for (const auto& r : m.Reviewers) pr.Reviewers.push_back(r.Username);
  return pr;
}

gitrepo::Commit toCommit(const glCommit& c) {
  return gitrepo::Commit{c.ID, c.ShortID, c.AuthorName, c.AuthoredAt, c.Title, c.WebURL};
}

// Checks the flags in a fixed order, new before deleted before renamed, so a record with several
// flags set gets the first match. OldPath is filled for renames only, even though GitLab may send
// old_path for other changes too.
gitrepo::FileChange toChange(const glDiff& d) {
  gitrepo::FileChange fc;
  fc.Path = d.NewPath;
  if (d.NewFile) {
    fc.Status = "added";
  } else if (d.DeletedFile) {
    fc.Status = "deleted";
  } else if (d.RenamedFile) {
    fc.Status = "renamed";
    fc.OldPath = d.OldPath;
  } else {
    fc.Status = "modified";
  }
  // Fills the patch and the line counts that GetPR and Compare add up afterwards, so it has to run
  // before the totals are taken.
  gitrepo::setPatch(fc, d.Diff);
  // A collapsed file counts as cut off only if its text is missing; collapsed with a diff is
  // complete enough to show. The flag is only ever raised here, never cleared, so a value set by
  // setPatch stays.
  if (d.TooLarge || (d.Collapsed && d.Diff.empty())) fc.PatchTruncated = true;
  return fc;
}

// The first matching row decides: conflicts before readiness before "still checking".
std::string mergeableOf(const glMR& m) {
  // Both the detailed and the plain status are looked at, as a server may send just one of them.
  // With "mergeable" and "cannot_be_merged" together the result is "conflict", because this test
  // comes first.
  if (m.HasConflicts || m.DetailedMergeStatus == "broken_status" ||
      m.MergeStatus == "cannot_be_merged") {
    return "conflict";
  }
  if (m.DetailedMergeStatus == "mergeable" || m.MergeStatus == "can_be_merged") return "yes";
  // Reached only when neither field has said yes. "mergeable" with a plain "checking" has
  // therefore already returned "yes", while "checking" alone gives "unknown".
  if (m.DetailedMergeStatus == "checking" || m.DetailedMergeStatus == "unchecked" ||
      m.MergeStatus == "checking" || m.MergeStatus == "unchecked") {
    return "unknown";
  }
  return "no";
}

// Reduces GitLab's pipeline states to the neutral check states. A state not named here, such as
// "running" or "created", falls through to "pending", and so does an empty one.
std::string pipelineState(std::string_view s) {
  if (s == "success") return "success";
  if (s == "failed" || s == "canceled") return "failure";
  if (s == "skipped") return "skipped";
  if (s == "manual") return "neutral";
  return "pending";
}

RemoteRepo toRemote(const glProject& p) {
  return RemoteRepo{p.Path, p.PathNS, p.HTTPURL, p.Archived};
}

// Body for POST requests whose parameters are all in the path or query: it sends {} where a null
// body pointer would send none.
json::Value emptyObject() { return json::Value(json::Object{}); }

}  // namespace

// Installs the header hook once, on the first call that needs it, and leaves a hook that is
// already set untouched. The public methods call it before their first c_.Do, and a new one must
// do the same or its request goes out without the token.
void gitlab::init() {
  if (c_.header) return;
  // The hook holds its own copy of the credentials, so it does not depend on this object's
  // address. A later change to c_.auth would not reach it.
  c_.header = [auth = c_.auth](http::HeaderMap& h) {
    // GitLab takes OAuth tokens as a bearer Authorization header and personal access tokens in
    // PRIVATE-TOKEN, so exactly one of the two is set.
    if (auth.OAuth) {
      h.Set("Authorization", "Bearer " + auth.Token);
    } else {
      h.Set("PRIVATE-TOKEN", auth.Token);
    }
  };
}

// Reads pages until one is short, one fails or kBranchPages is reached, then sorts the whole list
// by date. Reaching the page limit is not reported to the caller.
Result<std::vector<gitrepo::Ref>> gitlab::Branches(const Context& ctx) {
  init();
  std::vector<gitrepo::Ref> out;
  for (int page = 1; page <= kBranchPages; page++) {
    std::vector<glBranch> batch;
    auto r =
        c_.Do(ctx, "GET", proj() + "/repository/branches?per_page=100&page=" + std::to_string(page),
              nullptr, &batch);
    if (!r) {
      // A failure on the first page leaves nothing to show and fails the call. On a later page the
      // branches gathered so far are returned instead.
      if (page == 1) return Fail(r.error());
      break;
    }
    for (const auto& b : batch) {
      out.push_back(
          gitrepo::Ref{b.Name, "branch", b.Commit.ShortID, b.Commit.Date, b.Commit.Title});
    }
    // A page with fewer than 100 entries must be the last. With 199 branches this stops after two
    // requests; with exactly 200 a third, empty page is needed to find the end.
    if (batch.size() < 100) break;
  }
  // Newest first, comparing the dates as text. The stable sort keeps GitLab's order among branches
  // with equal dates.
  std::stable_sort(out.begin(), out.end(),
                   [](const gitrepo::Ref& a, const gitrepo::Ref& b) { return a.Date > b.Date; });
  return out;
}

// Takes commits and files from base to head, then asks again with the refs swapped just to count
// the commits head lacks. The first request must succeed; the second is optional.
Result<gitrepo::Compare> gitlab::Compare(const Context& ctx, std::string_view base,
                                         std::string_view head) {
  // Refs are checked before anything is sent, so a malformed one costs no request.
  if (!gitrepo::ValidRef(base) || !gitrepo::ValidRef(head)) return Fail(gitrepo::ErrBadRef());
  init();
  // straight=false makes GitLab compare from the merge base, which is what "three-dot" in Mode
  // stands for. Both refs are escaped since branch names often contain a slash: feature/a travels
  // as feature%2Fa.
  auto query = [](std::string_view from, std::string_view to) {
    return "from=" + http::QueryEscape(from) + "&straight=false&to=" + http::QueryEscape(to);
  };
  glCompare ans;
  if (auto r =
          c_.Do(ctx, "GET", proj() + "/repository/compare?" + query(base, head), nullptr, &ans);
      !r) {
    return Fail(r.error());
  }
  gitrepo::Compare out;
  out.Source = "remote";
  out.Base = std::string(base);
  out.Head = std::string(head);
  out.Mode = "three-dot";
  // Counted before the cut below. For 300 commits Ahead is 300, while Commits holds the newest 250
  // and Truncated is set.
  out.Ahead = static_cast<int64_t>(ans.Commits.size());
  // Means "not known" and stays in place if the reverse request fails, so that a failure can't be
  // mistaken for zero commits behind.
  out.Behind = -1;
  out.URL = ans.WebURL;
  // GitLab lists oldest first; the result lists newest first.
  for (auto it = ans.Commits.rbegin(); it != ans.Commits.rend(); ++it) {
    if (out.Commits.size() >= kCompareCommits) {
      out.Truncated = true;
      break;
    }
    out.Commits.push_back(toCommit(*it));
  }
  for (const auto& d : ans.Diffs) {
    // toChange has counted the lines of this file by now, so the totals can be summed from the
    // entry just added.
    out.Files.push_back(toChange(d));
    out.Additions += out.Files.back().Additions;
    out.Deletions += out.Files.back().Deletions;
  }
  glCompare reverse;
  if (c_.Do(ctx, "GET", proj() + "/repository/compare?" + query(head, base), nullptr, &reverse)) {
    out.Behind = static_cast<int64_t>(reverse.Commits.size());
  }
  return out;
}

// Returns at most the 50 most recently updated merge requests, as a single page is read.
Result<std::vector<PR>> gitlab::ListPRs(const Context& ctx, std::string_view state) {
  init();
  // Only these three exact lower-case words are sent as they are. Anything else, including "open",
  // an empty string or "Merged", asks for "opened".
  std::string sent =
      state == "all" || state == "closed" || state == "merged" ? std::string(state) : "opened";
  std::vector<glMR> mrs;
  if (auto r = c_.Do(
          ctx, "GET",
          proj() + "/merge_requests?state=" + sent + "&order_by=updated_at&sort=desc&per_page=50",
          nullptr, &mrs);
      !r) {
    return Fail(r.error());
  }
  std::vector<PR> out;
  for (const auto& m : mrs) {
    PR pr = toPR(m);
    pr.Description = gitrepo::listDescription(m.Description);
    out.push_back(std::move(pr));
  }
  return out;
}

// Builds the detail from several requests. The merge request and its files are required and their
// errors end the call, while notes and approvals are extras whose failure leaves Comments,
// Approvals and CanApprove at their defaults.
Result<PRDetail> gitlab::GetPR(const Context& ctx, int64_t number) {
  init();
  glMR m;
  if (auto r = c_.Do(ctx, "GET", mr(number), nullptr, &m); !r) return Fail(r.error());
  PRDetail d;
  d.pr = toPR(m);
  d.Body = m.Description;
  d.HeadSHA = m.SHA;
  d.Mergeable = mergeableOf(m);

  std::vector<glDiff> diffs;
  if (auto r = c_.Do(ctx, "GET", mr(number) + "/diffs?per_page=100", nullptr, &diffs); !r) {
    // Servers before the diffs endpoint answer 404 there and list the files under /changes.
    if (!IsNotFound(r.error())) return Fail(r.error());
    glChanges changes;
    if (auto c = c_.Do(ctx, "GET", mr(number) + "/changes", nullptr, &changes); !c) {
      return Fail(c.error());
    }
    diffs = std::move(changes.Changes);
  }
  for (const auto& df : diffs) {
    d.Files.push_back(toChange(df));
    d.Additions += d.Files.back().Additions;
    d.Deletions += d.Files.back().Deletions;
  }
  // One page of 100 is requested, so a full page may have more behind it. The flag is thus also
  // set for a merge request with exactly 100 files.
  if (diffs.size() >= 100) d.Truncated = true;

  std::vector<glNote> notes;
  if (c_.Do(ctx, "GET", mr(number) + "/notes?sort=asc&per_page=100", nullptr, &notes)) {
    for (const auto& n : notes) {
      // System notes record events such as added commits, not something a person wrote.
      if (n.System) continue;
      gitprovider::Comment c{n.Author.Username, n.Body, n.CreatedAt, "comment", "", "", 0};
      if (n.Position) {
        c.Kind = "inline";
        c.Path = n.Position->NewPath;
        c.Line = n.Position->NewLine;
      }
      d.Comments.push_back(std::move(c));
    }
  }
  glApprovals approvals;
  if (c_.Do(ctx, "GET", mr(number) + "/approvals", nullptr, &approvals)) {
    for (const auto& a : approvals.ApprovedBy) d.pr.Approvals.push_back(a.User.Username);
    d.CanApprove = approvals.UserCanApprove;
  }
  // GitLab's head pipeline becomes one check with the fixed name "pipeline"; without a pipeline
  // Checks stays empty.
  if (m.HeadPipeline) {
    d.Checks.push_back(
        Check{"pipeline", pipelineState(m.HeadPipeline->Status), m.HeadPipeline->WebURL, false});
  }
  return d;
}

// Resolves the reviewer names to ids first, then creates the merge request. Names that can't be
// resolved don't stop it: they end up in Warning on the returned PR.
Result<PR> gitlab::CreatePR(const Context& ctx, const NewPR& in) {
  // Before the reviewer lookups too: a server that hides its user list from anonymous callers
  // would otherwise report every reviewer as unknown.
  init();
  std::string title = in.Title;
  // Compares the first six characters without regard to case, so "DRAFT:Fix" is kept and
  // "Drafting" becomes "Draft: Drafting". A title shorter than six characters is fine, as substr
  // stops at its end.
  if (in.Draft && !ToLower(std::string_view(title).substr(0, 6)).starts_with("draft:")) {
    title = "Draft: " + title;
  }
  json::Object body;
  body["source_branch"] = in.Head;
  body["target_branch"] = in.Base;
  body["title"] = title;
  body["description"] = in.Body;
  std::vector<std::string> missing;
  if (!in.Reviewers.empty()) {
    std::vector<int64_t> ids;
    for (const auto& name : in.Reviewers) {
      std::vector<glUserID> hits;
      auto r = c_.Do(ctx, "GET", "/users?username=" + http::QueryEscape(name), nullptr, &hits);
      // A failed lookup and an empty answer are treated alike, so one refused request costs a
      // reviewer and not the whole merge request.
      if (!r || hits.empty()) {
        missing.push_back(name);
      } else {
        // Takes the first hit if there are several.
        ids.push_back(hits.front().ID);
      }
    }
    // The key is left out when no name was resolved, rather than sent as an empty list.
    if (!ids.empty()) body["reviewer_ids"] = json::ToValue(ids);
  }
  json::Value send(std::move(body));
  glMR created;
  if (auto r = c_.Do(ctx, "POST", proj() + "/merge_requests", &send, &created); !r) {
    return Fail(r.error());
  }
  PR pr = toPR(created);
  if (!missing.empty()) {
    pr.Warning = "no GitLab user named " + Join(missing, ", ") + ", so not added as reviewer";
  }
  return pr;
}

Result<void> gitlab::Comment(const Context& ctx, int64_t number, std::string_view text) {
  init();
  json::Object body;
  body["body"] = text;
  json::Value send(std::move(body));
  return c_.Do(ctx, "POST", mr(number) + "/notes", &send);
}

// Approval and comment are two requests in that order, and the second is sent only for a non-empty
// text. An error may thus come from the comment after the approval has already been accepted.
Result<void> gitlab::Approve(const Context& ctx, int64_t number, std::string_view text) {
  init();
  json::Value send = emptyObject();
  if (auto r = c_.Do(ctx, "POST", mr(number) + "/approve", &send); !r) return r;
  if (text.empty()) return Ok();
  return Comment(ctx, number, text);
}

// The method is settled before anything is sent: an unknown name fails in normMergeMethod,
// "rebase" is refused here, and an empty one ends up as a plain merge.
Result<void> gitlab::Merge(const Context& ctx, int64_t number, std::string_view method,
                           std::string_view message) {
  auto m = gitrepo::normMergeMethod(method);
  if (!m) return Fail(m.error());
  if (*m == "rebase") {
    return Fail(
        "GitLab sets the rebase/fast-forward behaviour per project, not per merge — choose merge "
        "or squash");
  }
  init();
  json::Object body;
  bool squash = *m == "squash";
  body["squash"] = squash;
  // GitLab reads the text from a different key for each method. An empty message is left out, so
  // the server uses its own default.
  if (!message.empty()) body[squash ? "squash_commit_message" : "merge_commit_message"] = message;
  json::Value send(std::move(body));
  return c_.Do(ctx, "PUT", mr(number) + "/merge", &send);
}

// Closes the merge request through an ordinary update, as state_event is how GitLab's API changes
// the state.
Result<void> gitlab::Decline(const Context& ctx, int64_t number) {
  init();
  json::Object body;
  body["state_event"] = "close";
  json::Value send(std::move(body));
  return c_.Do(ctx, "PUT", mr(number), &send);
}

// Both refs travel in the query, which is why the body is an empty object. The returned Ref
// carries the name and short commit id from the answer, but date and subject stay empty.
Result<gitrepo::Ref> gitlab::CreateBranch(const Context& ctx, std::string_view name,
                                          std::string_view from) {
  if (!gitrepo::ValidRef(name) || !gitrepo::ValidRef(from)) return Fail(gitrepo::ErrBadRef());
  init();
  json::Value send = emptyObject();
  glBranch b;
  if (auto r = c_.Do(ctx, "POST",
                     proj() + "/repository/branches?branch=" + http::QueryEscape(name) +
                         "&ref=" + http::QueryEscape(from),
                     &send, &b);
      !r) {
    return Fail(r.error());
  }
  return gitrepo::Ref{b.Name, "branch", b.Commit.ShortID, "", ""};
}

// Looks for active accounts only and returns at most ten, so a wide query needs narrowing by the
// caller.
Result<std::vector<User>> gitlab::SearchUsers(const Context& ctx, std::string_view query) {
  init();
  std::vector<glUserHit> hits;
  if (auto r =
          c_.Do(ctx, "GET", "/users?active=true&per_page=10&search=" + http::QueryEscape(query),
                nullptr, &hits);
      !r) {
    return Fail(r.error());
  }
  std::vector<User> out;
  for (const auto& h : hits) out.push_back(User{h.Username, h.Name, h.Email});
  return out;
}

// Shared by both repository lists. The path must end in "page=" because the page number is
// appended to it; the fallback takes over when the first path answers 404, and an empty one means
// there is none.
Result<std::vector<RemoteRepo>> gitlab::projectPages(const Context& ctx, std::string path,
                                                     std::string fallback) {
  return numberedRepoPages<glProject>(ctx, c_, std::move(path), std::move(fallback),
                                      [](const glProject& p) { return toRemote(p); });
}

Result<std::vector<RemoteRepo>> gitlab::MyRepos(const Context& ctx) {
  init();
  return projectPages(
      ctx,
      "/projects?membership=true&simple=true&order_by=last_activity_at&per_page=100&page=", "");
}

// Lists the projects next to this one. The path alone doesn't tell whether the namespace is a
// group or a user, so the group is tried first and the user's projects serve as the fallback.
Result<std::vector<RemoteRepo>> gitlab::SiblingRepos(const Context& ctx) {
  init();
  std::string ns;
  // project_ is stored escaped, so it has to be decoded before the last part can be split off.
  // "group%2Fsub%2Fapp" becomes "group/sub/app", the namespace is "group/sub", and segEscape turns
  // that into the single segment "group%2Fsub".
  if (auto plain = http::Unescape(project_, false)) ns = gitrepo::Namespace(*plain);
  std::string tail = "/projects?simple=true&per_page=100&page=";
  return projectPages(ctx, "/groups/" + segEscape(ns) + tail, "/users/" + segEscape(ns) + tail);
}

Result<Identity> gitlab::Whoami(const Context& ctx) {
  init();
  glAccount ans;
  if (auto r = c_.Do(ctx, "GET", "/user", nullptr, &ans); !r) return Fail(r.error());
  // A successful answer without a user name identifies nobody and is reported as an error; a
  // missing display name is accepted.
  if (ans.Username.empty()) return Fail(gitrepo::ErrNoIdentity());
  return Identity{ans.Username, ans.Name};
}

}  // namespace vl::gitprovider
