// One repository's pull requests through its provider: list, one in full, create, comment,
// approve and merge, each acting as the caller's own account or the shared sign-in.
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reply.h"
#include "api/modules/utilities/git/git_internal.h"
#include "base/format.h"
#include "base/strings.h"
#include "gitprovider/viewer.h"
#include "httpx/httpx.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;

// Twice the 65536 bytes allowed for the text, so a text slightly too long is still decoded and
// gets CheckBody's exact message instead of a general body error.
constexpr int64_t kWriteLimit = 131072;
// The refusal text in handleGitPullCreate spells out 50 as well, so change both together.
constexpr size_t kMaxReviewers = 50;
constexpr std::string_view kConfirmWrite =
    "this changes the pull request on the hosting service; send confirm:true to go ahead";
constexpr std::string_view kNameNumber = "name the pull request by number";
constexpr std::string_view kApproveNeedsDeployer =
    "approving through the shared sign-in needs the Deployer role; connect your own account (Git "
    "→ Repositories → Your accounts) to approve as yourself";

// Gives the audit target in the form repo#number, such as w#4.
std::string numbered(const gitWrite& g) { return Sprintf("%s#%d", g.repo.ID, g.req.number); }

void answerOK(http::ResponseWriter& w) {
  json::Object o;
  o["ok"] = true;
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

// Passes the provider's error through gitActorError first, so the answer can be worded for the
// account that acted.
void failWrite(http::ResponseWriter& w, const http::Request& r, const gitWrite& g,
               const Error& err) {
  WriteGitError(w, r, gitActorError(g.acting.actor, g.repo, err));
}

}  // namespace

// The writes' common front, in its order; answers and gives nothing on the first failure.
std::optional<gitWrite> decodeGitWrite(const GitDeps& deps, http::ResponseWriter& w,
                                       http::Request& r, bool need_number) {
  // Cheap checks on the request come first, then the repository, then the account. A request with
  // several faults is answered for the earliest one, and none of the checks on the text costs a
  // lookup.
  if (!api::core::AllowMethods(w, r, {"POST"})) return std::nullopt;
  gitWriteReq req;
  if (!httpx::DecodeBody(w, r, req, kWriteLimit, httpx::kInvalidJSONBody)) return std::nullopt;
  if (!req.confirm) {
    api::core::WriteJSONError(w, 400, kConfirmWrite);
    return std::nullopt;
  }
  // Creating a pull request has no number yet, so handleGitPullCreate passes false and skips this
  // check.
  if (need_number && req.number < 1) {
    api::core::WriteJSONError(w, 400, kNameNumber);
    return std::nullopt;
  }
  if (auto c = gitrepo::CheckBody(req.body); !c) {
    api::core::WriteJSONError(w, 400, c.error().message());
    return std::nullopt;
  }
  // gitRepoByID is handed the writer and answers a failure itself, so nothing more is written
  // here. gitProviderAs below returns its error, and that one is answered here.
  auto repo = gitRepoByID(w, r, req.repo);
  if (!repo) return std::nullopt;
  auto acting = gitProviderAs(deps, r, *repo);
  if (!acting) {
    WriteGitError(w, r, acting.error());
    return std::nullopt;
  }
  return gitWrite{std::move(req), std::move(*repo), std::move(*acting)};
}

// Writes run to their end when the browser goes away, and never longer than a minute.
std::pair<Context, Context::CancelFunc> gitWriteCtx(const http::Request& r) {
  // The new context does not descend from r.ctx, so the caller's right to reach this machine is
  // carried over by hand.
  const bool here = api::core::CallerReach(r).ReachesThisMachine();
  return Context::WithTimeout(Context::WithReach(Context::Background(), here), kGitWriteTime);
}

void handleGitPulls(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto repo = gitRepoFromQuery(w, r);
  if (!repo) return;
  auto acting = gitProviderAs(deps, r, *repo);
  if (!acting) return WriteGitError(w, r, acting.error());
  std::string state = r.Query().Get("state");
  auto prs = acting->provider->ListPRs(r.ctx, state);
  if (!prs) return WriteGitError(w, r, gitActorError(acting->actor, *repo, prs.error()));
  // Done after the list has succeeded and before the pulls are marked, because the marks depend on
  // knowing the actor's login.
  acting->actor.learn(deps, r.ctx, acting->provider.get());
  // The list holds pointers to repo, the provider and prs, so those must outlive the marking,
  // which then changes the pulls in place.
  std::vector<gitPRList> lists{{&*repo, acting->provider.get(), acting->actor, &*prs}};
  gitMarkViewer(deps, r.ctx, lists, state);
  json::Object out;
  out["pulls"] = json::ToValue(*prs);
  // Keeps "pulls" an array for the client even when an empty result was encoded as something else.
  if (!out["pulls"].is_array()) out["pulls"] = json::Array();
  out["viewer"] = acting->actor.view();
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleGitPull(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto repo = gitRepoFromQuery(w, r);
  if (!repo) return;
  // A missing, non-numeric, zero or negative number gets the same answer, before any account is
  // chosen or the provider is asked.
  auto number = ParseNumber<int64_t>(r.Query().Get("number"));
  if (!number || *number < 1) return api::core::WriteJSONError(w, 400, kNameNumber);
  auto acting = gitProviderAs(deps, r, *repo);
  if (!acting) return WriteGitError(w, r, acting.error());
  auto detail = acting->provider->GetPR(r.ctx, *number);
  if (!detail) return WriteGitError(w, r, gitActorError(acting->actor, *repo, detail.error()));
  acting->actor.learn(deps, r.ctx, acting->provider.get());
  // Uses the login learned just above, so learn has to run first. Self is not among the arguments
  // and is filled in afterwards.
  auto viewer = gitprovider::ViewerOf(*detail, acting->actor.Login, acting->actor.Personal);
  viewer.Self = acting->actor.Self;
  detail->Viewer = viewer;
  api::core::WriteJSON(w, 200, gitprovider::JsonEncode(*detail));
}

void handleGitPullCreate(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto g = decodeGitWrite(deps, w, r, false);
  if (!g) return;
  auto& q = g->req;
  // Trimmed before the checks, so " main " and "main" count as the same branch and a title of
  // blanks counts as empty.
  std::string base(TrimSpace(q.base)), head(TrimSpace(q.head)), title(TrimSpace(q.title));
  if (!gitrepo::ValidRef(base) || !gitrepo::ValidRef(head)) {
    return api::core::WriteJSONError(w, 400, "pick a valid base and head branch");
  }
  if (base == head)
    return api::core::WriteJSONError(w, 400, "the base and head are the same branch");
  if (title.empty()) return api::core::WriteJSONError(w, 400, "give the pull request a title");
  if (q.reviewers.size() > kMaxReviewers) {
    return api::core::WriteJSONError(w, 400, "at most 50 reviewers");
  }
  auto [ctx, cancel] = gitWriteCtx(r);
  auto pr = g->acting.provider->CreatePR(
      ctx, gitprovider::NewPR{base, head, title, q.body, q.draft, q.reviewers});
  // The provider call is finished, so the timer is released here, ahead of every return below.
  cancel();
  // On success the target names the new pull request, such as w#3. On failure there is no number,
  // and the repository's id stands alone.
  std::string target = pr ? Sprintf("%s#%d", g->repo.ID, pr->Number) : g->repo.ID;
  std::string detail = Sprintf("%s ← %s: %q %s", base, head, title, g->acting.actor.note());
  if (!q.reviewers.empty()) detail += "; reviewers " + Join(q.reviewers, ", ");
  if (pr && pr->Existing) detail += "; already open, nothing created";
  // Written before the answer and for both outcomes, so an attempt that reached the provider is
  // recorded even when it failed.
  gitAudit(r, "git.pull.create", target, detail, pr ? nullptr : &pr.error());
  if (!pr) return failWrite(w, r, *g, pr.error());
  api::core::WriteJSON(w, 200, *pr);
}

void handleGitPullComment(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto g = decodeGitWrite(deps, w, r, true);
  if (!g) return;
  // Only the check trims. The comment is sent to the provider as it was typed.
  if (TrimSpace(g->req.body).empty())
    return api::core::WriteJSONError(w, 400, "the comment is empty");
  auto [ctx, cancel] = gitWriteCtx(r);
  auto done = g->acting.provider->Comment(ctx, g->req.number, g->req.body);
  cancel();
  // size() counts bytes, so "é!" in UTF-8 is recorded as 3. The text itself is kept out of the
  // audit.
  gitAudit(r, "git.pull.comment", numbered(*g),
           Sprintf("%d character(s) %s", g->req.body.size(), g->acting.actor.note()),
           done ? nullptr : &done.error());
  if (!done) return failWrite(w, r, *g, done.error());
  answerOK(w);
}

void handleGitPullApprove(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto g = decodeGitWrite(deps, w, r, true);
  if (!g) return;
  // The role matters only when the shared sign-in would approve. With an account of their own, an
  // operator approves under their own name. The refusal is audited although the provider was never
  // called.
  if (!g->acting.actor.Personal && !callerAtLeast(r, auth::Role::kDeployer)) {
    Error refusal{std::string(kApproveNeedsDeployer)};
    gitAudit(r, "git.pull.approve", numbered(*g), "refused", &refusal);
    return api::core::WriteJSONError(w, 403, kApproveNeedsDeployer);
  }
  auto [ctx, cancel] = gitWriteCtx(r);
  auto done = g->acting.provider->Approve(ctx, g->req.number, g->req.body);
  cancel();
  gitAudit(r, "git.pull.approve", numbered(*g), "approved " + g->acting.actor.note(),
           done ? nullptr : &done.error());
  if (!done) return failWrite(w, r, *g, done.error());
  answerOK(w);
}

void handleGitPullMerge(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto g = decodeGitWrite(deps, w, r, true);
  if (!g) return;
  std::string message(TrimSpace(g->req.message));
  auto [ctx, cancel] = gitWriteCtx(r);
  // An empty method is passed on as it is. The word "merge" filled in below is for the audit
  // entry.
  auto done = g->acting.provider->Merge(ctx, g->req.number, g->req.method, message);
  cancel();
  std::string method = g->req.method.empty() ? "merge" : g->req.method;
  gitAudit(r, "git.pull.merge", numbered(*g), "method " + method + " " + g->acting.actor.note(),
           done ? nullptr : &done.error());
  if (!done) return failWrite(w, r, *g, done.error());
  answerOK(w);
}

}  // namespace vl::modules::utilities::git
