// Routes over many repositories at once (pull requests of up to 100, the status of up to 500
// clones) and the single-repository calls their views need: merge status, decline, user
// search for the reviewer picker, branch creation on the hosting service.
#include <atomic>
#include <list>
#include <thread>

#include "api/core/gate/reply.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/utilities/git/git_workspace.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "gitrepo/local.h"
#include "httpx/httpx.h"

namespace vl::modules::utilities::git {
namespace {

constexpr int64_t kIDsLimit = 32768;
constexpr int64_t kSmallLimit = 4096;
constexpr size_t kSlots = 6;
constexpr size_t kMaxPullRepos = 100;
constexpr size_t kMaxStatusRepos = 500;
constexpr size_t kUserQueryBytes = 100;
constexpr std::string_view kNoSuchRepo = "no such repository";

struct repoIDs {
  std::vector<std::string> repos;
  std::string state;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("repos", &repoIDs::repos),
                           json::Field("state", &repoIDs::state));
  }
};

bool decodeRepoIDs(http::ResponseWriter& w, http::Request& r, repoIDs& out) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return false;
  return httpx::DecodeBody(w, r, out, kIDsLimit, httpx::kInvalidJSONBody);
}

bool checkRepoCount(http::ResponseWriter& w, const std::vector<std::string>& ids) {
  if (ids.empty()) {
    api::core::WriteJSONError(w, 400, "name at least one repository");
    return false;
  }
  if (ids.size() > kMaxPullRepos) {
    api::core::WriteJSONError(w, 400, Sprintf("at most %d repositories at a time", kMaxPullRepos));
    return false;
  }
  return true;
}

json::Value resultsOf(std::map<std::string, json::Value> table) {
  json::Object results;
  for (auto& [id, entry] : table) results[id] = std::move(entry);
  json::Object out;
  out["results"] = std::move(results);
  return json::Value(std::move(out));
}

// One repository's pull requests, kept until the viewer marks are set over all of them.
struct pullList {
  std::string id;
  gitrepo::Repo repo;
  std::unique_ptr<gitprovider::Provider> provider;
  gitActor actor;
  std::vector<gitprovider::PR> prs;
};

void handleGitPullsMulti(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  repoIDs body;
  if (!decodeRepoIDs(w, r, body) || !checkRepoCount(w, body.repos)) return;
  std::mutex mu;
  std::list<pullList> collected;
  auto each = [&](const gitrepo::Repo& repo) -> json::Value {
    json::Object entry;
    entry["pulls"] = json::Array();
    auto acting = gitProviderAs(deps, r, repo);
    if (!acting) {
      entry["error"] = acting.error().message();
      return json::Value(std::move(entry));
    }
    entry["viewer"] = acting->actor.view();
    auto prs = acting->provider->ListPRs(r.ctx, body.state);
    if (!prs) {
      entry["error"] = gitActorError(acting->actor, repo, prs.error()).message();
      return json::Value(std::move(entry));
    }
    acting->actor.learn(deps, r.ctx, acting->provider.get());
    entry["viewer"] = acting->actor.view();
    entry["pulls"] = json::ToValue(*prs);
    if (!entry["pulls"].is_array()) entry["pulls"] = json::Array();
    std::lock_guard lock(mu);
    collected.push_back(
        pullList{repo.ID, repo, std::move(acting->provider), acting->actor, std::move(*prs)});
    return json::Value(std::move(entry));
  };
  auto unknown = [] {
    json::Object entry;
    entry["pulls"] = json::Array();
    entry["error"] = kNoSuchRepo;
    return json::Value(std::move(entry));
  };
  auto table = gitEach(r, body.repos, each, unknown);
  // The marks are set once over every list, so that review requests are asked per server.
  std::vector<gitPRList> lists;
  for (auto& l : collected) lists.push_back({&l.repo, l.provider.get(), l.actor, &l.prs});
  gitMarkViewer(deps, r.ctx, lists, body.state);
  for (auto& l : collected) {
    if (auto it = table.find(l.id); it != table.end() && it->second.is_object()) {
      json::Value pulls = json::ToValue(l.prs);
      it->second.as_object()["pulls"] = pulls.is_array() ? pulls : json::Value(json::Array());
    }
  }
  api::core::WriteJSON(w, 200, resultsOf(std::move(table)));
}

struct pullNumber {
  std::string repo;
  int64_t number = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("repo", &pullNumber::repo),
                           json::Field("number", &pullNumber::number));
  }
};

void handleGitPullStatus(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  pullNumber body;
  if (!httpx::DecodeBody(w, r, body, kSmallLimit, httpx::kInvalidJSONBody)) return;
  auto repo = gitRepoByID(w, r, body.repo);
  if (!repo) return;
  auto provider = gitProvider(deps, r, *repo);
  if (!provider) return WriteGitError(w, r, provider.error());
  if (auto* reader = dynamic_cast<gitprovider::StatusReader*>(provider->get())) {
    auto status = reader->Status(r.ctx, body.number);
    if (!status) return WriteGitError(w, r, status.error());
    return api::core::WriteJSON(w, 200, *status);
  }
  auto detail = (*provider)->GetPR(r.ctx, body.number);
  if (!detail) return WriteGitError(w, r, detail.error());
  gitprovider::PRStatus status{detail->Mergeable, detail->Checks, detail->pr.Approvals};
  api::core::WriteJSON(w, 200, status);
}

void handleGitPullDecline(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto g = decodeGitWrite(deps, w, r, true);
  if (!g) return;
  auto* decliner = dynamic_cast<gitprovider::Decliner*>(g->acting.provider.get());
  if (decliner == nullptr) return WriteGitError(w, r, gitrepo::ErrUnsupported());
  auto [ctx, cancel] = gitWriteCtx(r);
  auto done = decliner->Decline(ctx, g->req.number);
  cancel();
  gitAudit(r, "git.pull.decline", Sprintf("%s#%d", g->repo.ID, g->req.number),
           "declined " + g->acting.actor.note(), done ? nullptr : &done.error());
  if (!done) return WriteGitError(w, r, gitActorError(g->acting.actor, g->repo, done.error()));
  json::Object out;
  out["ok"] = true;
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void handleGitUsers(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto repo = gitRepoFromQuery(w, r);
  if (!repo) return;
  std::string q(TrimSpace(r.Query().Get("q")));
  json::Object out;
  out["users"] = json::Array();
  if (codePoints(q) < 2) return api::core::WriteJSON(w, 200, json::Value(std::move(out)));
  q = CutAtCharacter(q, kUserQueryBytes);
  auto provider = gitProvider(deps, r, *repo);
  if (!provider) return WriteGitError(w, r, provider.error());
  auto* searcher = dynamic_cast<gitprovider::UserSearcher*>(provider->get());
  if (searcher == nullptr) return WriteGitError(w, r, gitrepo::ErrUnsupported());
  auto users = searcher->SearchUsers(r.ctx, q);
  if (!users) return WriteGitError(w, r, users.error());
  json::Value list = json::ToValue(*users);
  if (list.is_array()) out["users"] = std::move(list);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

struct branchReq {
  std::string repo, name, from;
  bool confirm = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("repo", &branchReq::repo), Field("name", &branchReq::name),
                           Field("from", &branchReq::from), Field("confirm", &branchReq::confirm));
  }
};

bool validNewBranch(std::string_view name) {
  return gitrepo::ValidRef(name) && !name.ends_with("/") && !name.ends_with(".lock") &&
         !name.starts_with("refs/");
}

void handleGitBranchCreate(const GitDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  branchReq body;
  if (!httpx::DecodeBody(w, r, body, kSmallLimit, httpx::kInvalidJSONBody)) return;
  if (!body.confirm) {
    return api::core::WriteJSONError(
        w, 400, "this creates a branch on the hosting service; send confirm:true to go ahead");
  }
  std::string name(TrimSpace(body.name)), from(TrimSpace(body.from));
  if (!validNewBranch(name) || !gitrepo::ValidRef(from)) {
    return api::core::WriteJSONError(w, 400, "not a valid branch name");
  }
  auto repo = gitRepoByID(w, r, body.repo);
  if (!repo) return;
  auto provider = gitProvider(deps, r, *repo);
  if (!provider) return WriteGitError(w, r, provider.error());
  auto* creator = dynamic_cast<gitprovider::BranchCreator*>(provider->get());
  if (creator == nullptr) return WriteGitError(w, r, gitrepo::ErrUnsupported());
  auto [ctx, cancel] = gitWriteCtx(r);
  auto ref = creator->CreateBranch(ctx, name, from);
  cancel();
  gitAudit(r, "git.branch.create", repo->ID, name + " from " + from, ref ? nullptr : &ref.error());
  if (!ref) return WriteGitError(w, r, ref.error());
  api::core::WriteJSON(w, 200, *ref);
}

json::Value workRow(const http::Request& r, const gitrepo::Repo& repo) {
  json::Object entry;
  auto folder = GitLocalPath(r, repo);
  if (!folder) {
    entry["error"] = folder.error().message();
    return json::Value(std::move(entry));
  }
  if (!PathExists(*folder)) {
    entry["error"] = "the folder " + *folder + " is no longer on disk";
    entry["missing"] = true;
    return json::Value(std::move(entry));
  }
  auto status = gitrepo::LocalStatus(r.ctx, *folder);
  if (status) return json::ToValue(*status);
  const Error& err = status.error();
  if (gitrepo::IsGitError(err)) {
    // The run's own error output, as git printed it.
    std::string out = err.message();
    if (Contains(out, "not a git repository")) {
      entry["error"] = "the folder " + *folder + " is no longer a git clone (it has no .git)";
      entry["missing"] = true;
    } else {
      std::string_view text = out;
      if (auto colon = text.find(": "); text.starts_with("git ") && colon != text.npos) {
        text.remove_prefix(colon + 2);
      }
      entry["error"] = std::string(TrimSpace(text));
    }
  } else {
    entry["error"] = err.message();
  }
  return json::Value(std::move(entry));
}

void handleGitWorkspace(const GitDeps&, http::ResponseWriter& w, http::Request& r) {
  repoIDs body;
  if (!decodeRepoIDs(w, r, body)) return;
  if (!GitLocalAllowed(r)) return api::core::RefuseRequest(w, r, ErrLocalBlocked().message());
  std::vector<std::string> ids = std::move(body.repos);
  if (ids.empty()) {
    for (const auto& repo : LoadGitRepos(r)) {
      if (repo.HasLocal()) ids.push_back(repo.ID);
    }
  }
  if (ids.size() > kMaxStatusRepos) {
    return api::core::WriteJSONError(w, 400,
                                     Sprintf("at most %d repositories at a time", kMaxStatusRepos));
  }
  auto table = gitEach(
      r, ids, [&](const gitrepo::Repo& repo) { return workRow(r, repo); },
      [] {
        json::Object entry;
        entry["error"] = kNoSuchRepo;
        return json::Value(std::move(entry));
      });
  api::core::WriteJSON(w, 200, resultsOf(std::move(table)));
}

}  // namespace

std::map<std::string, json::Value> gitEach(const http::Request& r,
                                           const std::vector<std::string>& ids,
                                           const gitEachFn& each,
                                           const std::function<json::Value()>& unknown) {
  std::map<std::string, const gitrepo::Repo*> index;
  auto repos = LoadGitRepos(r);
  for (const auto& repo : repos) index.emplace(repo.ID, &repo);
  std::mutex mu;
  std::map<std::string, json::Value> table;
  std::vector<const gitrepo::Repo*> work;
  for (const auto& id : ids) {
    auto it = index.find(id);
    if (it == index.end()) {
      std::lock_guard lock(mu);
      table[id] = unknown();
    } else {
      work.push_back(it->second);
    }
  }
  // Six workers take the tasks in the order given, so no more than six run at once.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < work.size(); i = next++) {
      json::Value entry = each(*work[i]);
      std::lock_guard lock(mu);
      table[work[i]->ID] = std::move(entry);
    }
  };
  std::vector<std::thread> threads;
  for (size_t n = 0; n < std::min(kSlots, work.size()); n++) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return table;
}

void registerGitMultiRoutes(const gitRouteFn& route) {
  using enum gitPlace;
  route("/api/git/pulls/multi", handleGitPullsMulti, auth::Role::kOperator, kProvider);
  route("/api/git/pull/status", handleGitPullStatus, auth::Role::kOperator, kProvider);
  route("/api/git/pull/decline", handleGitPullDecline, auth::Role::kDeployer, kProvider);
  route("/api/git/users", handleGitUsers, auth::Role::kOperator, kProvider);
  route("/api/git/branch/create", handleGitBranchCreate, auth::Role::kOperator, kProvider);
  route("/api/git/workspace", handleGitWorkspace, auth::Role::kOperator, kThisMachine);
}

}  // namespace vl::modules::utilities::git
