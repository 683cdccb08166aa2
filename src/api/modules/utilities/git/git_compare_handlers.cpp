// Refs, branches, comparisons, fetch and update of a registered repository.
#include <condition_variable>
#include <set>
#include <thread>

#include "api/core/gate/reply.h"
#include "api/modules/utilities/git/git_internal.h"
#include "base/format.h"
#include "base/strings.h"
#include "gitrepo/local.h"
#include "gitrepo/worktree.h"
#include "httpx/httpx.h"

namespace vl::modules::utilities::git {
namespace {

using namespace std::chrono_literals;

// These limits are handed to httpx::DecodeBody, one per kind of request body. The small one serves
// fetch and update, whose bodies hold just a repository ID and a flag.
constexpr int64_t kCompareLimit = 16384;
constexpr int64_t kBranchesLimit = 16384;
constexpr int64_t kSmallLimit = 4096;
constexpr size_t kMaxBranchRepos = 100;
// How many branch lookups run at once within one request. A request for 100 known repositories
// starts 100 threads, but 94 of them wait on the condition variable until a slot frees up.
constexpr size_t kBranchWorkers = 6;
constexpr Duration kUpdateLimit = 180s;
constexpr std::string_view kBadRefs = "pick a valid base and head (branch, tag or commit)";
constexpr std::string_view kConfirmUpdate =
    "this updates the clone's working tree; send confirm:true to go ahead";

// One body serves both compare handlers. handleGitCompare reads source, handleGitCompareFile reads
// path and oldPath, and mode reaches just the comparisons made in a local clone.
struct gitCompareReq {
  std::string repo, source, base, head, mode, path, oldPath;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("repo", &gitCompareReq::repo),
                           Field("source", &gitCompareReq::source),
                           Field("base", &gitCompareReq::base), Field("head", &gitCompareReq::head),
                           Field("mode", &gitCompareReq::mode), Field("path", &gitCompareReq::path),
                           Field("oldPath", &gitCompareReq::oldPath));
  }
};

struct reposBody {
  std::vector<std::string> repos;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("repos", &reposBody::repos));
  }
};

struct repoBody {
  std::string repo;
  // Read by handleGitUpdate alone; fetch shares the body but ignores the flag.
  bool confirm = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("repo", &repoBody::repo),
                           json::Field("confirm", &repoBody::confirm));
  }
};

// One repository's row in the answer of handleGitBranches. gitBranchesOf fills either source or
// error, and the empty one is left out of the JSON, so the page can tell success from failure by
// which key is present.
struct gitBranchSet {
  std::vector<std::string> branches;
  std::string source;
  std::string error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("branches", &gitBranchSet::branches),
                           Field("source", &gitBranchSet::source, kOmitEmpty),
                           Field("error", &gitBranchSet::error, kOmitEmpty));
  }
};

struct decodedCompare {
  gitCompareReq req;
  gitrepo::Repo repo;
};

// Shared front half of both compare handlers. An empty result means the reply has already been
// written, so the caller must return without writing anything more.
std::optional<decodedCompare> decodeGitCompare(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return std::nullopt;
  gitCompareReq req;
  if (!httpx::DecodeBody(w, r, req, kCompareLimit, httpx::kInvalidJSONBody)) return std::nullopt;
  auto repo = gitRepoByID(w, r, req.repo);
  if (!repo) return std::nullopt;
  req.base = TrimSpace(req.base);
  req.head = TrimSpace(req.head);
  // Both refs are checked after trimming and before either handler passes them on to git or to a
  // provider; the later calls rely on this check having been made here.
  if (!gitrepo::ValidRef(req.base) || !gitrepo::ValidRef(req.head)) {
    api::core::WriteJSONError(w, 400, kBadRefs);
    return std::nullopt;
  }
  return decodedCompare{std::move(req), std::move(*repo)};
}

// Tries the hosting provider first and falls back to the refs of the local clone. It reports
// failure inside the returned set instead of writing a reply, because it runs on worker threads
// where one bad repository must not spoil the answers for the others.
gitBranchSet gitBranchesOf(const GitDeps& deps, const http::Request& r, const gitrepo::Repo& repo) {
  gitBranchSet set;
  std::string remembered;
  if (auto provider = gitProvider(deps, r, repo)) {
    auto refs = (*provider)->Branches(r.ctx);
    if (refs) {
      set.source = "remote";
      for (const auto& ref : *refs) set.branches.push_back(ref.Name);
      return set;
    }
    // The provider's error is kept because it explains more than a later complaint about the local
    // path would. It is dropped if the clone's refs can be read.
    remembered = refs.error().message();
    if (!repo.HasLocal()) {
      set.error = remembered;
      return set;
    }
  }
  auto dir = GitLocalPath(r, repo);
  if (!dir) {
    // Without a provider error to show, for example when no provider could be set up at all, the
    // reason the local path was refused is given instead.
    set.error = remembered.empty() ? dir.error().message() : remembered;
    return set;
  }
  auto refs = gitrepo::LocalRefs(r.ctx, *dir);
  if (!refs) {
    set.error = refs.error().message();
    return set;
  }
  set.source = "local";
  // Names already listed. A local branch main and a remote one origin/main both come out as main,
  // which must appear once.
  std::set<std::string, std::less<>> given;
  for (const auto& ref : refs->Refs) {
    std::string name;
    if (ref.Kind == "branch") {
      name = ref.Name;
    } else if (ref.Kind == "remote") {
      auto slash = ref.Name.find('/');
      if (slash == std::string::npos) continue;
      // Cuts at the first slash, which ends the remote's name, so origin/feature/x becomes
      // feature/x and keeps its own slash.
      name = ref.Name.substr(slash + 1);
    } else {
      continue;
    }
    // The set takes a copy of the name, so moving the string into the list afterwards is fine. The
    // order of LocalRefs is kept.
    if (given.insert(name).second) set.branches.push_back(std::move(name));
  }
  return set;
}

}  // namespace

// Unlike gitBranchesOf, this does not fall back from one source to the other: GitSource picks one,
// and a failure there is the answer. The current branch is reported for a local clone alone.
void handleGitRefs(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto repo = gitRepoFromQuery(w, r);
  if (!repo) return;
  json::Object out;
  if (GitSource(r, r.Query().Get("source"), *repo) == "local") {
    auto dir = GitLocalPath(r, *repo);
    if (!dir) return WriteGitError(w, r, dir.error());
    auto refs = gitrepo::LocalRefs(r.ctx, *dir);
    if (!refs) return WriteGitError(w, r, refs.error());
    out["source"] = "local";
    out["refs"] = json::ToValue(refs->Refs);
    out["current"] = refs->Current;
  } else {
    auto provider = gitProvider(deps, r, *repo);
    if (!provider) return WriteGitError(w, r, provider.error());
    auto refs = (*provider)->Branches(r.ctx);
    if (!refs) return WriteGitError(w, r, refs.error());
    out["source"] = "remote";
    out["refs"] = json::ToValue(*refs);
  }
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void handleGitBranches(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  reposBody body;
  if (!httpx::DecodeBody(w, r, body, kBranchesLimit, httpx::kInvalidJSONBody)) return;
  if (body.repos.empty()) return api::core::WriteJSONError(w, 400, "name at least one repository");
  if (body.repos.size() > kMaxBranchRepos) {
    return api::core::WriteJSONError(w, 400,
                                     Sprintf("at most %d repositories at a time", kMaxBranchRepos));
  }
  std::map<std::string, gitrepo::Repo> byID;
  // The registry is read once for the whole request and looked up by ID. If two entries share an
  // ID, emplace keeps the first.
  for (auto& repo : LoadGitRepos(r)) byID.emplace(repo.ID, std::move(repo));

  std::mutex mu;
  std::condition_variable slots_free;
  size_t busy = 0;
  std::map<std::string, gitBranchSet> results;
  // Declared after the mutex, the condition variable and the results, so it is destroyed before
  // them. An early exit then still joins the threads while the things they refer to exist.
  std::vector<std::jthread> tasks;
  for (const auto& id : body.repos) {
    auto it = byID.find(id);
    if (it == byID.end()) {
      // Threads started for earlier IDs may already be writing to the map, so even this row needs
      // the lock.
      std::lock_guard lock(mu);
      results[id] = gitBranchSet{{}, "", "no such repository"};
      continue;
    }
    // The repository is copied into the task, while deps, r and the shared state are captured by
    // reference. That holds because the handler joins every task before it returns.
    tasks.emplace_back([&, repo = it->second] {
      {
        std::unique_lock lock(mu);
        slots_free.wait(lock, [&] { return busy < kBranchWorkers; });
        busy++;
      }
      // Runs without the lock, since it may wait on the network or on git. The lock is taken again
      // just to store the row and give the slot back.
      gitBranchSet set = gitBranchesOf(deps, r, repo);
      std::lock_guard lock(mu);
      results[repo.ID] = std::move(set);
      busy--;
      slots_free.notify_one();
    });
  }
  tasks.clear();  // joins every task
  json::Object table;
  for (auto& [id, set] : results) table[id] = json::ToValue(set);
  json::Object out;
  out["results"] = std::move(table);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

// Works on whichever side GitSource picks. The provider's Compare takes no mode, so that field has
// no effect on a remote comparison.
void handleGitCompare(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto d = decodeGitCompare(w, r);
  if (!d) return;
  if (GitSource(r, d->req.source, d->repo) == "local") {
    auto dir = GitLocalPath(r, d->repo);
    if (!dir) return WriteGitError(w, r, dir.error());
    auto c = gitrepo::LocalCompare(r.ctx, *dir, d->req.base, d->req.head, d->req.mode);
    if (!c) return WriteGitError(w, r, c.error());
    return api::core::WriteJSON(w, 200, *c);
  }
  auto provider = gitProvider(deps, r, d->repo);
  if (!provider) return WriteGitError(w, r, provider.error());
  auto c = (*provider)->Compare(r.ctx, d->req.base, d->req.head);
  if (!c) return WriteGitError(w, r, c.error());
  api::core::WriteJSON(w, 200, *c);
}

// A file's diff is read from the clone whatever source the body names, so a repository without a
// usable clone gets the error of GitLocalPath.
void handleGitCompareFile(const GitDeps&, http::ResponseWriter& w, http::Request& r) {
  auto d = decodeGitCompare(w, r);
  if (!d) return;
  auto dir = GitLocalPath(r, d->repo);
  if (!dir) return WriteGitError(w, r, dir.error());
  auto fc = gitrepo::LocalFileDiff(r.ctx, *dir, d->req.base, d->req.head, d->req.mode, d->req.path,
                                   d->req.oldPath);
  if (!fc) return WriteGitError(w, r, fc.error());
  api::core::WriteJSON(w, 200, *fc);
}

void handleGitFetch(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  repoBody body;
  if (!httpx::DecodeBody(w, r, body, kSmallLimit, httpx::kInvalidJSONBody)) return;
  auto repo = gitRepoByID(w, r, body.repo);
  if (!repo) return;
  auto dir = GitLocalPath(r, *repo);
  if (!dir) return WriteGitError(w, r, dir.error());
  auto out = gitrepo::Fetch(r.ctx, *dir, gitFetchHeader(deps, r, *repo));
  // Recorded before the reply is chosen, so a failed fetch leaves an audit entry too.
  gitAudit(r, "git.fetch", repo->ID, "", out ? nullptr : &out.error());
  if (!out) return WriteGitError(w, r, out.error());
  json::Object res;
  res["output"] = std::string(TrimSpace(*out));
  api::core::WriteJSON(w, 200, json::Value(std::move(res)));
}

void handleGitUpdate(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  repoBody body;
  if (!httpx::DecodeBody(w, r, body, kSmallLimit, httpx::kInvalidJSONBody)) return;
  // Checked before the repository is looked up, so an unconfirmed request touches neither the
  // registry nor the clone.
  if (!body.confirm) return api::core::WriteJSONError(w, 400, kConfirmUpdate);
  auto repo = gitRepoByID(w, r, body.repo);
  if (!repo) return;
  auto dir = GitLocalPath(r, *repo);
  if (!dir) return WriteGitError(w, r, dir.error());
  // An update that has begun finishes even when the browser goes away.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kUpdateLimit);
  // Runs under the detached context made above, not r.ctx, so it is the 180 second limit that ends
  // a pull that hangs.
  auto res = gitrepo::Pull(ctx, *dir, gitFetchHeader(deps, r, *repo));
  cancel();
  gitAudit(r, "git.update", repo->ID, res ? updateDetail(*res) : "", res ? nullptr : &res.error());
  if (!res) {
    // Failures of git itself go through the usual mapping. Other errors from Pull are answered as
    // a conflict, with their message shown to the person as it stands.
    if (gitrepo::IsGitError(res.error())) return WriteGitError(w, r, res.error());
    return api::core::WriteJSONError(w, 409, res.error().message());
  }
  api::core::WriteJSON(w, 200, *res);
}

}  // namespace vl::modules::utilities::git
