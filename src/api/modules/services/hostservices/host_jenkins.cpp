// POST /api/jenkins/download: for every host service, the jar of the downstream build that an
// orchestrating CI build started, saved into Jenkins_<build> under the root folder. The console
// text of the orchestrating build maps services to their builds; a service it does not name
// falls back to its job's last successful build.
#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/hostservices/host_artifacts.h"
#include "api/modules/services/hostservices/host_services.h"
#include "api/modules/services/hostservices/host_services_internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/header.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "httpx/httpx.h"

namespace vl::modules::services {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBodyLimit = 1 << 20;
// Jars are streamed to disk; the console text and build information are read whole.
constexpr size_t kDocumentLimit = 64 << 20;
constexpr size_t kJarLimit = size_t{4} << 30;

constexpr std::string_view kFailed = "jenkins download failed: ";
constexpr std::string_view kNeedBuild = "buildNumber is required";
constexpr std::string_view kBadBuild =
    "buildNumber must be a build number or a name such as lastSuccessfulBuild";
constexpr std::string_view kAdminOnly = "only an admin may choose another CI server or job";
constexpr std::string_view kNoServer = "no CI server is configured (hostServices.ciUrl)";
constexpr std::string_view kNoJob = "no CI job is configured (hostServices.ciJob)";
constexpr std::string_view kBadURL = "CI server address %q is not an http or https address";
constexpr std::string_view kPlainHTTP =
    "plain http reaches a CI server only on this machine: use https, or set "
    "hostServices.ciAllowPlainHttp";
constexpr std::string_view kBadSegment = "invalid CI %s name %q";
constexpr std::string_view kBuildInfoUnavailable = "build info unavailable";

const re2::RE2& downstreamPattern() {
  static const re2::RE2* p = new re2::RE2(R"(Starting building:\s+(\S+)\s+#(\d+))");
  return *p;
}

const re2::RE2& buildNumberPattern() {
  static const re2::RE2* p = new re2::RE2("^[A-Za-z0-9_-]+$");
  return *p;
}

std::string trimSlashes(std::string_view url) {
  std::string_view s = TrimSpace(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool dotSegment(std::string_view s) { return s.empty() || s == "." || s == ".."; }

struct URLParts {
  std::string scheme, host;
};
// The scheme and host of an http(s) address without user information.
std::optional<URLParts> splitURL(std::string_view url) {
  URLParts p;
  std::string_view rest;
  if (url.starts_with("http://")) {
    p.scheme = "http";
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    p.scheme = "https";
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string host(authority);
  if (auto hp = SplitHostPort(authority)) host = hp->first;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  p.host = host;
  return p;
}

bool loopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  auto ip = IP::Parse(host);
  return ip && ip->Unmap().IsLoopback();
}

// One GET on the CI server: no credentials, the exchange's time-out, and for plain http only
// connections to this machine unless allowed.
Result<http::ClientResponse> ciGet(const JenkinsTarget& t, const std::string& url,
                                   std::function<bool(std::string_view)> on_body = nullptr) {
  http::ClientRequest req;
  req.url = url;
  req.timeout = t.timeout;
  req.max_body = on_body ? kJarLimit : kDocumentLimit;
  req.on_body = std::move(on_body);
  req.ctx = t.ctx;
  if (!t.allow_plain_http) {
    req.address_rule = [url](const std::string& address) -> Result<void> {
      if (!url.starts_with("http://")) return Ok();
      auto hp = SplitHostPort(address);
      if (hp && loopbackHost(hp->first)) return Ok();
      return Fail(std::string(kPlainHTTP));
    };
  }
  return http::Do(req);
}

std::string jobPath(std::string_view job, std::string_view build) {
  return "/job/" + http::PathEscape(job) + "/" + std::string(build);
}

struct BuildInfo {
  std::vector<jenkinsArtifact> artifacts;
  std::string artifact_base;
};

Result<BuildInfo> getJenkinsBuildInfo(const JenkinsTarget& t, std::string_view job,
                                      std::string_view build) {
  std::vector<std::string> prefixes = {t.base + jobPath(job, build)};
  if (!t.view.empty()) {
    prefixes.push_back(t.base + "/view/" + http::PathEscape(t.view) + jobPath(job, build));
  }
  for (const auto& prefix : prefixes) {
    auto res = ciGet(t, prefix + "/api/json");
    if (!res || res->status != 200) continue;
    struct Doc {
      std::vector<jenkinsArtifact> Artifacts;
      static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("artifacts", &Doc::Artifacts));
      }
    } doc;
    if (!json::Unmarshal(res->body, doc)) continue;
    return BuildInfo{std::move(doc.Artifacts), prefix + "/artifact"};
  }
  return Fail(std::string(kBuildInfoUnavailable));
}

// The artifact's address below the base, each path segment escaped; dot segments refused.
Result<std::string> artifactURL(const std::string& base, std::string_view relative) {
  std::string url = base;
  for (const auto& seg : Split(relative, "/")) {
    if (dotSegment(seg)) return Fail(Sprintf("invalid artifact path %q", relative));
    url += "/" + http::PathEscape(seg);
  }
  return url;
}

// The body of a 200 answer into `path`: written as path.part and renamed once complete, so a
// failed download leaves no file under the service's name.
Result<void> downloadFile(const JenkinsTarget& t, const std::string& url, const std::string& path) {
  std::string part = path + ".part";
  std::ofstream file(part, std::ios::binary | std::ios::trunc);
  if (!file) return Fail(Error::FromErrno("create " + part, errno));
  bool write_failed = false;
  auto res = ciGet(t, url, [&](std::string_view chunk) {
    file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    write_failed = !file;
    return !write_failed;
  });
  file.close();
  std::error_code ec;
  if (!res) {
    fs::remove(part, ec);
    return Fail(res.error());
  }
  if (res->status != 200) {
    fs::remove(part, ec);
    return Fail(Sprintf("HTTP %d", res->status));
  }
  if (write_failed || file.fail() || res->truncated) {
    fs::remove(part, ec);
    return Fail("writing " + part + " failed");
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    Error err = Error::FromErrno("rename " + part, errno);
    fs::remove(part, ec);
    return Fail(err);
  }
  return Ok();
}

void addTo(std::optional<std::vector<std::string>>& list, const std::string& id) {
  if (!list) list.emplace();
  list->push_back(id);
}

bool callerIsAdmin(const http::Request& r) {
  auto role = auth::ParseRole(api::core::RequestUser(r).second);
  return role && *role >= auth::Role::kAdmin;
}

void handleJenkinsDownload(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  struct Request {
    std::string BuildNumber, JobName, JenkinsURL, RootPath;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("buildNumber", &Request::BuildNumber),
                             json::Field("jobName", &Request::JobName),
                             json::Field("jenkinsUrl", &Request::JenkinsURL),
                             json::Field("rootPath", &Request::RootPath));
    }
  } req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, api::core::kInvalidBodyReason)) return;
  std::string build(TrimSpace(req.BuildNumber));
  if (build.empty()) return api::core::WriteJSONError(w, 400, kNeedBuild);
  if (!re2::RE2::FullMatch(build, buildNumberPattern())) {
    return api::core::WriteJSONError(w, 400, kBadBuild);
  }

  // The configured server and job are the operators'; pointing the panel elsewhere is an
  // admin's choice.
  HostServicesSettings settings = loadHostServicesSettings();
  JenkinsTarget t;
  std::string asked_url = trimSlashes(req.JenkinsURL);
  std::string asked_job(TrimSpace(req.JobName));
  std::string configured_url = trimSlashes(settings.CIURL);
  if (((!asked_url.empty() && asked_url != configured_url) ||
       (!asked_job.empty() && asked_job != settings.CIJob)) &&
      !callerIsAdmin(r)) {
    return api::core::WriteJSONError(w, 403, kAdminOnly);
  }
  t.base = asked_url.empty() ? configured_url : asked_url;
  t.job = asked_job.empty() ? settings.CIJob : asked_job;
  t.view = settings.CIView;
  t.allow_plain_http = settings.CIAllowPlainHTTP;
  t.ctx = r.ctx;
  if (t.base.empty()) return api::core::WriteJSONError(w, 400, kNoServer);
  if (t.job.empty()) return api::core::WriteJSONError(w, 400, kNoJob);
  auto parts = splitURL(t.base);
  if (!parts) return api::core::WriteJSONError(w, 400, Sprintf(kBadURL, HideURLPassword(t.base)));
  if (parts->scheme == "http" && !t.allow_plain_http && !loopbackHost(parts->host)) {
    return api::core::WriteJSONError(w, 400, kPlainHTTP);
  }
  if (t.job == "." || t.job == "..") {
    return api::core::WriteJSONError(w, 400, Sprintf(kBadSegment, "job", t.job));
  }
  if (t.view == "." || t.view == "..") {
    return api::core::WriteJSONError(w, 400, Sprintf(kBadSegment, "view", t.view));
  }
  auto root = checkArtifactRoot(r, req.RootPath);
  if (!root) return api::core::WriteJSONError(w, 400, root.error().message());

  JenkinsDownloadResponse out;
  out.BuildNumber = build;
  if (auto done = downloadJenkinsArtifacts(t, build, *root, out); !done) {
    return api::core::WriteJSONError(w, 500, std::string(kFailed) + done.error().message());
  }
  writeHostAnswer(w, json::ToValue(out));
}

}  // namespace

bool runnableJar(std::string_view name) {
  return name.ends_with(".jar") && !name.ends_with("-sources.jar") &&
         !name.ends_with("-javadoc.jar") && !name.ends_with("-plain.jar");
}

std::optional<jenkinsArtifact> selectJarArtifact(const std::vector<jenkinsArtifact>& artifacts,
                                                 std::string_view id) {
  for (const auto& a : artifacts) {
    if (a.FileName.ends_with("exec.jar")) return a;
  }
  for (const auto& a : artifacts) {
    if (runnableJar(a.FileName) && Contains(a.FileName, id)) return a;
  }
  for (const auto& a : artifacts) {
    if (runnableJar(a.FileName)) return a;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> mapDownstreamBuilds(std::string_view console) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : Split(console, "\n")) {
    re2::StringPiece in(line);
    std::string path, number;
    while (re2::RE2::FindAndConsume(&in, downstreamPattern(), &path, &number)) {
      std::string name = path.substr(path.rfind('/') + 1);
      auto it = std::find_if(out.begin(), out.end(), [&](auto& e) { return e.first == name; });
      if (it != out.end()) {
        it->second = number;
      } else {
        out.emplace_back(name, number);
      }
    }
  }
  return out;
}

Result<void> downloadJenkinsArtifacts(const JenkinsTarget& t, std::string_view build,
                                      const std::string& root, JenkinsDownloadResponse& out) {
  auto ids = resolveServiceIDs("local", "", root).ids;
  if (ids.empty()) return Fail(std::string(kNoServicesDefined));

  std::string console_url = t.base + jobPath(t.job, build) + "/consoleText";
  out.Output += Sprintf("Reading orchestrator log: %s\n", HideURLPassword(console_url));
  std::vector<std::pair<std::string, std::string>> mapped;
  auto console = ciGet(t, console_url);
  if (!console || console->status != 200) {
    out.Output +=
        Sprintf("Could not read console log for '%s' #%s (will fallback to lastSuccessfulBuild)\n",
                t.job, build);
  } else {
    mapped = mapDownstreamBuilds(console->body);
    out.Output += Sprintf("Mapped %d downstream build(s) from #%s.\n", mapped.size(), build);
  }

  // Links inside an earlier download are removed, never followed.
  std::string dir = JoinPath(root, "Jenkins_" + std::string(build));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (auto made = MkdirAll(dir); !made) {
    return Fail(
        Error::WithCause(Sprintf("failed to create download directory %s", dir), made.error()));
  }

  for (const auto& id : ids) {
    std::string number = "lastSuccessfulBuild";
    std::string label = Sprintf("lastSuccessfulBuild (not in #%s log)", build);
    auto m = std::find_if(mapped.begin(), mapped.end(), [&](auto& e) { return e.first == id; });
    if (m != mapped.end()) {
      number = m->second;
      label = Sprintf("#%s (from %s #%s)", number, t.job, build);
    } else {
      out.Output +=
          Sprintf("  [WARN] %s not found in orchestrator log; using lastSuccessfulBuild\n", id);
    }
    auto info = getJenkinsBuildInfo(t, id, number);
    if (!info) {
      out.Output += Sprintf("  [MISS] %s : could not reach build %s\n", id, number);
      addTo(out.Failed, id);
      continue;
    }
    auto jar = selectJarArtifact(info->artifacts, id);
    if (!jar) {
      out.Output += Sprintf("  [MISS] %s : no suitable jar in build %s\n", id, number);
      addTo(out.Failed, id);
      continue;
    }
    auto url = artifactURL(info->artifact_base, jar->RelativePath);
    Result<void> saved =
        url ? downloadFile(t, *url, JoinPath(dir, id + ".jar")) : Result<void>(Fail(url.error()));
    if (!saved) {
      out.Output += Sprintf("  [FAIL] %s : %v\n", id, saved.error());
      addTo(out.Failed, id);
      continue;
    }
    out.Output += Sprintf("  [OK]   %s <- %s  [%s]\n", id, jar->FileName, label);
    addTo(out.Downloaded, id);
  }

  size_t downloaded = out.Downloaded ? out.Downloaded->size() : 0;
  size_t failed = out.Failed ? out.Failed->size() : 0;
  out.Output += Sprintf("\nDone. Downloaded %d jar(s) to Jenkins_%s", downloaded, build);
  if (failed > 0) out.Output += Sprintf(" (%d missing/failed)", failed);
  out.Output += "\nSetup will now organize these into the services/ folders.\n";
  out.Success = failed == 0;
  return Ok();
}

void RegisterJenkinsRoutes(http::ServeMux& mux) {
  if (api::core::SaaSMode()) return;
  mux.Handle("/api/jenkins/download",
             api::core::RequireRole(
                 auth::Role::kOperator,
                 api::core::OnThisMachine(api::core::kPanelHostOnly, handleJenkinsDownload)));
}

}  // namespace vl::modules::services
