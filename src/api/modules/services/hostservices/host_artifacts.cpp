// POST /api/artifacts/collect: the services' jars copied out of their build folders into
// copy-jars, uploaded to the S3 bucket, or downloaded from it into a dated folder. S3 is reached
// only through the `aws` command-line tool and its "default" profile.
#include "api/modules/services/hostservices/host_artifacts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/hostservices/host_services.h"
#include "api/modules/services/hostservices/host_services_internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::services {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBodyLimit = 1 << 20;
constexpr std::string_view kCollectDir = "copy-jars";

constexpr std::string_view kFailed = "artifacts action failed: ";
constexpr std::string_view kNeedService = "service parameter is required for Collect action";
constexpr std::string_view kNoBucket = "no S3 bucket is configured (hostServices.s3Bucket)";
constexpr std::string_view kUnsupported = "unsupported action: %s";
constexpr std::string_view kRootOutside =
    "rootPath %q lies outside the data directory and the root folder of environment local";

std::string stringMember(const json::Object& o, std::string_view key) {
  const json::Value* v = json::detail::FindMember(o, key);
  return v != nullptr && v->is_string() ? std::string(TrimSpace(v->as_string())) : "";
}

std::string currentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// The folder with symbolic links resolved as far as it exists.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path(AbsPath(path)) : p;
}

bool inside(const fs::path& p, const fs::path& base) {
  auto rel = p.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

// Build output of a service: <parent of root>/<id>/target, where "." is its own parent.
std::string buildDir(const std::string& root, std::string_view id) {
  return JoinPath(JoinPath(DirName(root), id), "target");
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Runs aws with the arguments; the error (start failure, exit status, time limit) and the
// combined output.
std::pair<std::optional<Error>, std::string> runAws(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {"aws"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.merge_stderr = true;
  spec.timeout = kAwsTimeLimit;
  auto run = RunProcess(spec);
  if (!run) return {run.error(), ""};
  if (run->timed_out) return {Error("timed out after " + FormatDuration(kAwsTimeLimit)), run->out};
  if (!run->Success()) return {Error(run->StatusText()), run->out};
  return {std::nullopt, run->out};
}

std::string withLineBreak(std::string text) {
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  return text;
}

// One service's jar into the collection folder; false when it was not collected.
bool collectOne(const std::string& root, const std::string& id, ArtifactsCollectResponse& out) {
  auto jar = findBuildJar(buildDir(root, id));
  if (!jar) {
    out.Output += Sprintf("No jar found for service: %s\n", id);
    return false;
  }
  auto copied = copyFileAtomic(*jar, JoinPath(JoinPath(root, kCollectDir), id + ".jar"));
  if (!copied) {
    out.Output +=
        Sprintf("Failed to copy %s for service %s: %v\n", BaseName(*jar), id, copied.error());
    return false;
  }
  out.Output += Sprintf("Copied: %s -> %s.jar\n", BaseName(*jar), id);
  if (!out.Copied) out.Copied.emplace();
  out.Copied->push_back(id);
  return true;
}

void handleArtifactsCollect(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  struct Request {
    std::string Action, Service, RootPath;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("action", &Request::Action),
                             json::Field("service", &Request::Service),
                             json::Field("rootPath", &Request::RootPath));
    }
  } req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, api::core::kInvalidBodyReason)) return;
  if (std::string reason = kLocalServicesGate.Unavailable(r); !reason.empty()) {
    return api::core::WriteJSONError(w, 403, reason);
  }
  // The service becomes a folder and a file name.
  if (!req.Service.empty() && !isServiceName(req.Service)) {
    return api::core::WriteJSONError(w, 400, Sprintf("invalid service name %q", req.Service));
  }
  auto root = checkArtifactRoot(r, req.RootPath);
  if (!root) return api::core::WriteJSONError(w, 400, root.error().message());
  std::string action(TrimSpace(req.Action));
  if (action.empty()) action = "CollectAll";
  ArtifactsCollectResponse out;
  out.Action = action;
  out.Service = req.Service;
  auto done =
      executeArtifactsAction(action, req.Service, *root, loadHostServicesSettings().S3Bucket, out);
  if (!done) {
    return api::core::WriteJSONError(w, 500, std::string(kFailed) + done.error().message());
  }
  writeHostAnswer(w, json::ToValue(out));
}

}  // namespace

HostServicesSettings loadHostServicesSettings() {
  HostServicesSettings s;
  auto text = api::core::ReadConfigFile("config.json");
  if (!text) return s;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return s;
  const json::Value* hs = json::detail::FindMember(doc->as_object(), "hostServices");
  if (hs == nullptr || !hs->is_object()) return s;
  const auto& o = hs->as_object();
  s.S3Bucket = stringMember(o, "s3Bucket");
  s.CIURL = stringMember(o, "ciUrl");
  s.CIJob = stringMember(o, "ciJob");
  s.CIView = stringMember(o, "ciView");
  if (const json::Value* v = json::detail::FindMember(o, "ciAllowPlainHttp"); v && v->is_bool()) {
    s.CIAllowPlainHTTP = v->as_bool();
  }
  return s;
}

Result<std::string> checkArtifactRoot(const http::Request& r, std::string_view root_path) {
  std::string root(TrimSpace(root_path));
  if (root.empty()) return std::string(".");
  fs::path want = resolved(root);
  std::vector<fs::path> allowed = {resolved(currentDir())};
  auto store = api::core::Cfg(r);
  auto [env, found] = api::core::LoadEnvByID(r.ctx, *store, "local");
  if (found && !TrimSpace(env.RootPath).empty()) {
    allowed.push_back(resolved(std::string(TrimSpace(env.RootPath))));
  }
  for (const auto& base : allowed) {
    if (inside(want, base)) return root;
  }
  return Fail(Sprintf(kRootOutside, root));
}

Result<void> copyFileAtomic(const std::string& from, const std::string& to) {
  std::string tmp = to + ".tmp-" + RandomHex(6);
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Fail(Error::FromCode("copy " + from, ec));
  }
  if (std::rename(tmp.c_str(), to.c_str()) != 0) {
    Error err = Error::FromErrno("rename " + to, errno);
    fs::remove(tmp, ec);
    return Fail(err);
  }
  return Ok();
}

std::optional<std::string> findBuildJar(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n.ends_with("exec.jar")) return JoinPath(dir, n);
  }
  for (const auto& n : names) {
    if (runnableJar(n)) return JoinPath(dir, n);
  }
  return std::nullopt;
}

Result<void> executeArtifactsAction(std::string_view action, std::string_view service,
                                    const std::string& root, std::string_view bucket,
                                    ArtifactsCollectResponse& out) {
  std::string collect_dir = JoinPath(root, kCollectDir);
  (void)MkdirAll(collect_dir);
  auto ids = resolveServiceIDs("local", "", root).ids;
  out.Success = true;
  std::string bucket_url = "s3://" + std::string(bucket) + "/";

  if (EqualFoldASCII(action, "Collect")) {
    if (service.empty()) return Fail(std::string(kNeedService));
    std::string id(service);
    if (collectOne(root, id, out)) {
      out.Output += Sprintf("Done collecting %s!\n", id);
    } else {
      out.Success = false;
    }
    return Ok();
  }
  if (EqualFoldASCII(action, "CollectAll")) {
    if (ids.empty()) return Fail(std::string(kNoServicesDefined));
    for (const auto& id : ids) {
      if (!collectOne(root, id, out)) out.Success = false;
    }
    out.Output += "Done collecting all artifacts!\n";
    return Ok();
  }
  if (EqualFoldASCII(action, "Upload")) {
    if (bucket.empty()) return Fail(std::string(kNoBucket));
    out.Output += "Uploading jars to S3...\n";
    auto [err, text] = runAws({"s3", "sync", collect_dir, bucket_url, "--profile", "default",
                               "--exclude", "*", "--include", "*.jar"});
    if (err) {
      out.Output += Sprintf("Error uploading to S3: %v\n", *err) + withLineBreak(text);
      out.Success = false;
    } else {
      out.Output += withLineBreak(text) + "Upload to S3 completed successfully!\n";
    }
    return Ok();
  }
  if (EqualFoldASCII(action, "DownloadZip")) {
    if (bucket.empty()) return Fail(std::string(kNoBucket));
    std::string dir = JoinPath(root, "s3_downloaded_artifacts_" + stamp());
    (void)MkdirAll(dir);
    out.Output += Sprintf("Downloading jars from S3 to %s...\n", dir);
    std::vector<std::string> args = {"s3",        "sync",    bucket_url,  dir,
                                     "--profile", "default", "--exclude", "*"};
    for (const auto& id : ids) {
      args.push_back("--include");
      args.push_back(id + ".jar");
    }
    auto [err, text] = runAws(args);
    if (err) {
      out.Output += Sprintf("Error downloading from S3: %v\n", *err) + withLineBreak(text);
      out.Success = false;
    } else {
      out.Output +=
          withLineBreak(text) + Sprintf("Download completed successfully! Saved in %s\n", dir);
    }
    return Ok();
  }
  return Fail(Sprintf(kUnsupported, action));
}

void RegisterArtifactRoutes(http::ServeMux& mux) {
  mux.Handle(
      "/api/artifacts/collect",
      api::core::RequireRole(auth::Role::kAdmin, api::core::OnThisMachine(api::core::kPanelHostOnly,
                                                                          handleArtifactsCollect)));
}

}  // namespace vl::modules::services
