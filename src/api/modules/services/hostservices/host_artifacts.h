// The jars of host services on their way into services/<id>/: gathered from the build folders
// or an S3 bucket (/api/artifacts/collect), downloaded from the CI server by build number
// (/api/jenkins/download), then laid out by set-up (/api/services/setup). The parts the tests
// call directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/json/json.h"

namespace vl::modules::services {

// The "hostServices" object of the panel's own config.json; nothing is built in.
struct HostServicesSettings {
  std::string S3Bucket;
  std::string CIURL;
  std::string CIJob;
  std::string CIView;
  bool CIAllowPlainHTTP = false;
};
HostServicesSettings loadHostServicesSettings();

// The folder a request's rootPath names (trimmed, "." when empty), when it lies inside the data
// directory or the deployment root of the environment `local`; otherwise the 400 message.
Result<std::string> checkArtifactRoot(const http::Request& r, std::string_view root_path);

// Copies a file through a temporary name beside the target and a rename.
Result<void> copyFileAtomic(const std::string& from, const std::string& to);

// ---- Collection -----------------------------------------------------------------------------

inline constexpr Duration kAwsTimeLimit = std::chrono::minutes(15);

struct ArtifactsCollectResponse {
  std::string Action;
  std::string Service;
  std::optional<std::vector<std::string>> Copied;
  std::string Output;
  bool Success = true;
  static constexpr auto JsonFields() {
    using R = ArtifactsCollectResponse;
    return std::make_tuple(json::Field("action", &R::Action),
                           json::Field("service", &R::Service, json::kOmitEmpty),
                           json::Field("copied", &R::Copied), json::Field("output", &R::Output),
                           json::Field("success", &R::Success));
  }
};

// The build-folder jar of a service: the first "*exec.jar" by name, else the first runnable jar.
std::optional<std::string> findBuildJar(const std::string& dir);

// Runs the action on `root`; the bucket is needed by Upload and DownloadZip only.
Result<void> executeArtifactsAction(std::string_view action, std::string_view service,
                                    const std::string& root, std::string_view bucket,
                                    ArtifactsCollectResponse& out);

// ---- CI download ----------------------------------------------------------------------------

struct jenkinsArtifact {
  std::string FileName;
  std::string RelativePath;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("fileName", &jenkinsArtifact::FileName),
                           json::Field("relativePath", &jenkinsArtifact::RelativePath));
  }
};

struct JenkinsDownloadResponse {
  std::string BuildNumber;
  std::optional<std::vector<std::string>> Downloaded;
  std::optional<std::vector<std::string>> Failed;
  std::string Output;
  bool Success = true;
  static constexpr auto JsonFields() {
    using R = JenkinsDownloadResponse;
    return std::make_tuple(json::Field("buildNumber", &R::BuildNumber),
                           json::Field("downloaded", &R::Downloaded),
                           json::Field("failed", &R::Failed), json::Field("output", &R::Output),
                           json::Field("success", &R::Success));
  }
};

// A name ending in ".jar" but not in "-sources.jar", "-javadoc.jar" or "-plain.jar".
bool runnableJar(std::string_view name);
// The exec jar, else the first runnable jar naming the service, else the first runnable jar.
std::optional<jenkinsArtifact> selectJarArtifact(const std::vector<jenkinsArtifact>& artifacts,
                                                 std::string_view id);

// Downstream builds named in an orchestrating build's console text, by the last segment of
// their job path; a later line wins. Matched line by line.
std::vector<std::pair<std::string, std::string>> mapDownstreamBuilds(std::string_view console);

// The CI server to talk to and how.
struct JenkinsTarget {
  std::string base;  // no trailing "/"
  std::string job;
  std::string view;  // empty: no second try
  bool allow_plain_http = false;
  Duration timeout = std::chrono::seconds(120);
  // The request's: the CI server is reached as far as its caller reaches.
  Context ctx = Context::Background();
};

Result<void> downloadJenkinsArtifacts(const JenkinsTarget& target, std::string_view build,
                                      const std::string& root, JenkinsDownloadResponse& out);

// ---- Set-up ---------------------------------------------------------------------------------

struct ServicesSetupResponse {
  std::string Source;
  std::string SourceDir;
  std::optional<std::vector<std::string>> Configured;
  std::string Output;
  bool Success = true;
  static constexpr auto JsonFields() {
    using R = ServicesSetupResponse;
    return std::make_tuple(json::Field("source", &R::Source),
                           json::Field("sourceDir", &R::SourceDir, json::kOmitEmpty),
                           json::Field("configured", &R::Configured),
                           json::Field("output", &R::Output), json::Field("success", &R::Success));
  }
};

// The newest artifacts folder under `root` for the source, and its label.
std::optional<std::pair<std::string, std::string>> findArtifactSourceDir(std::string_view source,
                                                                         const std::string& root);
// Depth-first, names in lexical order: the first "<id>.jar" or "<id>-*.jar".
std::optional<std::string> findJarInDir(const std::string& dir, std::string_view id);
std::string defaultPropertiesTemplate(std::string_view id, int port);
int defaultServicePort(std::string_view id);

Result<void> executeServicesSetup(std::string_view source, const std::string& root,
                                  ServicesSetupResponse& out);

}  // namespace vl::modules::services
