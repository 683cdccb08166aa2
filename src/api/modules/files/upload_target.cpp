/*
 * Turns an environment id and a path into a destination plus a temporary name in the same folder,
 * on this machine or on a host reached over SSH. resolveUploadTarget settles where the upload
 * goes, and guardUploadTarget then checks the resolved target against roles, reach and, on this
 * machine, the path itself. Once the caller has written the temporary file, finalize moves it over
 * the destination, or discard removes it. The local flag set while resolving decides whether those
 * two use system calls or pooled SSH commands.
 */
#include "api/modules/files/upload_target.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/fsguard.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/files/remote_cmd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "ssh/pool.h"

namespace vl::modules::files {

bool IsLocalID(std::string_view id) { return id.empty() || ToLower(id) == "local"; }

api::core::Env LocalEnv() {
  api::core::Env e;
  e.ID = "local";
  e.Host = "localhost";
  e.Type = "linux";
  return e;
}

std::string randomUploadID() { return RandomHex(16); }

// For "/srv/a.tar" and an id starting "0123456789abcdef" this gives
// ".a.tar.vl-upload-0123456789ab". A destination without a slash is used whole.
std::string TempName(std::string_view dest, std::string_view id) {
  size_t i = dest.find_last_of('/');
  std::string_view last = i == std::string_view::npos ? dest : dest.substr(i + 1);
  return "." + std::string(last) + ".vl-upload-" + std::string(id.substr(0, 12));
}

std::expected<uploadTarget, TargetError> resolveUploadTarget(http::Request& r,
                                                             std::string_view env_id,
                                                             std::string_view path) {
  if (path.empty()) return std::unexpected(TargetError{400, "destination path is required"});
  uploadTarget t;
  t.envID = std::string(TrimSpace(env_id));
  auto store = api::core::Cfg(r);
  bool local = IsLocalID(t.envID);
  if (local) {
    t.env = LocalEnv();
  } else {
    auto [env, ok] = api::core::LoadEnvByID(r.ctx, *store, t.envID);
    if (!ok) return std::unexpected(TargetError{400, api::core::UnknownEnvironment(t.envID)});
    t.env = std::move(env);
    // A stored environment can also stand for this machine, so the flag is worked out again after
    // loading; such a target takes the local branch below and gets no SSH spec.
    local = api::core::IsLocalEnv(t.env);
  }
  api::core::MarkEnvReach(r, t.env, auth::Role::kDeployer);
  std::string id = randomUploadID();
  t.Sudo = t.env.Sudo;
  if (local) {
    t.local = true;
    t.dest = AbsPath(CleanPath(path));
    // The temporary file shares the destination's folder because rename cannot cross file systems
    // and, within one, replaces the old file in a single step.
    t.tmp = JoinPath(DirName(t.dest), TempName(t.dest, id));
    t.note = std::make_shared<PendingOutput>(t.tmp);
    return t;
  }
  const std::string& type = t.env.Type;
  // An empty type is accepted along with the three named ones; the rest get 501 before an SSH spec
  // is built.
  if (!(type.empty() || type == "linux" || type == "docker" || type == "k8s"))
    return std::unexpected(TargetError{
        501,
        "native streaming upload is not supported for this environment type; use legacy upload"});
  t.spec = api::core::EnvSSHSpec(store, t.env);
  t.dest = RemoteDest(path);
  t.tmp = RemoteTmp(t.dest, TempName(t.dest, id));
  return t;
}

bool guardUploadTarget(http::ResponseWriter& w, http::Request& r, uploadTarget& t) {
  if (!api::core::GuardHostTarget(w, r, t.env)) return false;
  if (!api::core::EnsureEnvRole(w, r, t.env.ID, auth::Role::kDeployer, "uploading")) return false;
  if (!api::core::EnsureEnvReach(w, r, t.env,
                                 {.role = auth::Role::kDeployer, .words = "uploading"}))
    return false;
  // The path checks below apply to this machine's own files, so a remote target is decided by the
  // environment checks above.
  if (!t.local) return true;
  if (!api::core::FsGuardCheck(w, r, t.dest)) return false;
  return api::core::EnsureRole(w, r, api::core::FsWriteRole(t.dest), "writing to " + t.dir());
}

std::string uploadTarget::dir() const { return local ? DirName(dest) : RemoteDir(dest); }

Result<void> uploadTarget::finalize() const {
  if (local) {
    if (::rename(tmp.c_str(), dest.c_str()) != 0)
      return Fail(Error::FromErrno("rename " + tmp + " " + dest, errno));
    return Ok();
  }
  // The "--" ends the options, so a path starting with a dash is still taken as a file name.
  auto run = ssh::RunPooled(
      spec, (Sudo ? "sudo " : "") + std::string("mv -f -- ") + q(tmp) + " " + q(dest));
  if (run.error) return Fail(*run.error);
  return Ok();
}

void uploadTarget::discard() const {
  if (!local) {
    (void)ssh::RunPooled(spec, (Sudo ? "sudo " : "") + std::string("rm -f -- ") + q(tmp));
    return;
  }
  for (int attempt = 1;; ++attempt) {
    // A file that is already gone counts as removed, so discarding after a successful finalize, or
    // before anything was written, does no harm.
    if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) return;
    // errno is kept before the sleep, which may overwrite it. The waits grow by 200 ms: 200, 400,
    // 600, 800 and 1000.
    int err = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    if (attempt == 5) {
      log::Printf("WARNING: upload temp file not removed: %s: %v", tmp,
                  Error::FromErrno("remove " + tmp, err));
      return;
    }
  }
}

}  // namespace vl::modules::files
