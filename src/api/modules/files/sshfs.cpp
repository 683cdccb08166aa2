// /api/ssh/fs: one remote file action on a configured environment's host, run over its pooled
// SSH connection with the environment's own connection settings and sudo setting.
#include <boost/algorithm/string/predicate.hpp>

#include "api/core/config/cfg.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/files/remote_cmd.h"
#include "api/modules/files/routes_internal.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "httpx/httpx.h"
#include "ssh/pool.h"

namespace vl::modules::files {
namespace {

struct FsBody {
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("action", &FsBody::action), Field("path", &FsBody::path),
                           Field("newPath", &FsBody::newPath), Field("content", &FsBody::content),
                           Field("mode", &FsBody::mode), Field("host", &FsBody::host),
                           Field("user", &FsBody::user), Field("key", &FsBody::key),
                           Field("sudo", &FsBody::sudo), Field("envId", &FsBody::envId));
  }
  std::string action, path, newPath, content, mode, host, user, key, envId;
  bool sudo = false;
  SSHFsRequest Take() {
    return {std::move(action),  std::move(path), std::move(newPath),
            std::move(content), std::move(mode), std::move(host),
            std::move(user),    std::move(key),  sudo,
            std::move(envId)};
  }
};

// Bodies above this go through the upload routes instead.
constexpr size_t kFsBodyLimit = 16 << 20;

std::optional<api::core::Env> envByHost(const http::Request& r, cfgstore::Store& store,
                                        std::string_view host) {
  std::string want(TrimSpace(host));
  if (want.empty()) return std::nullopt;
  auto all = api::core::LoadAllEnvs(r.ctx, store);
  if (!all) return std::nullopt;
  for (const auto& e : *all)
    if (boost::iequals(TrimSpace(e.Host), want)) return e;
  return std::nullopt;
}

std::optional<api::core::Env> sshFsTarget(const http::Request& r, cfgstore::Store& store,
                                          const SSHFsRequest& req) {
  if (!req.envId.empty()) {
    auto [env, ok] = api::core::LoadEnvByID(r.ctx, store, req.envId);
    if (ok && !env.Host.empty()) return env;
  }
  return envByHost(r, store, req.host);
}

void audit(const http::Request& r, std::string action, const SSHFsRequest& req, std::string detail,
           std::string result) {
  api::core::AuditRequest(r, std::move(action), req.user + "@" + req.host + ":" + req.path,
                          std::move(detail), std::move(result));
}

// Feeds a text to a remote command's standard input.
class TextReader : public ssh::Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, text_.size());
    std::copy_n(text_.data(), n, buf);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

}  // namespace

void handleSSHFs(http::ResponseWriter& w, http::Request& r) {
  FsBody body;
  // A body that does not read is answered with the reason alone, as plain text.
  if (!httpx::DecodeBody(w, r, body, kFsBodyLimit, httpx::BodyError("", true).AsText())) return;
  SSHFsRequest req = body.Take();
  const bool changing = IsChangingAction(req.action);
  const std::string words = "remote " + req.action;
  if (changing && !api::core::EnsureRole(w, r, auth::Role::kDeployer, words)) return;

  auto store = api::core::Cfg(r);
  auto env = sshFsTarget(r, *store, req);
  if (!env) {
    audit(r, "sshfs.denied", req, "host is not a configured environment", "denied");
    api::core::WriteJSONError(w, 403, "this host is not one of your configured environments");
    return;
  }
  const auth::Role need = changing ? auth::Role::kDeployer : auth::Role::kViewer;
  if (!api::core::EnsureEnvRole(w, r, env->ID, need, words)) return;
  if (!api::core::EnsureEnvReach(w, r, *env, {.role = need, .words = words})) return;
  if (!api::core::GuardHostTarget(w, r, *env)) return;
  req.sudo = env->Sudo;

  ssh::Client client = api::core::EnvSSHSpec(store, *env);
  std::optional<Error> failure;
  std::string output;
  if (req.action == "write") {
    if (req.path.empty()) {
      http::PlainError(w, "path is required", 400);
      return;
    }
    if (req.path.front() != '/') {
      http::PlainError(w, Sprintf("path must be absolute: %q", req.path), 400);
      return;
    }
    TextReader in(req.content);
    // Bound to the request: a client that leaves ends the remote write.
    if (auto s = ssh::StreamInPooledContext(r.ctx, client, WriteCommand(req.path, req.sudo), in);
        !s)
      failure = s.error();
  } else {
    auto cmd = buildRemoteFsCmd(req);
    if (!cmd) {
      http::PlainError(w, cmd.error().message(), 400);
      return;
    }
    auto run = ssh::RunPooled(client, *cmd);
    output = std::move(run.output);
    failure = std::move(run.error);
  }
  if (changing)
    audit(r, "sshfs." + req.action, req, "", failure ? "error: " + failure->message() : "ok");
  if (failure) {
    http::PlainError(w, failure->message(), 500);
    return;
  }
  json::Object o;
  o["output"] = output;
  api::core::WriteJSON(w, 200, o);
}

}  // namespace vl::modules::files
