// POST /api/services/setup: the host services of the panel's own machine laid out from the
// newest (or the chosen) folder of collected or downloaded jars: services/<id>/<id>.jar, and a
// default application.properties where there is none yet.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/services/hostservices/host_artifacts.h"
#include "api/modules/services/hostservices/host_services.h"
#include "api/modules/services/hostservices/host_services_internal.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::services {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBodyLimit = 1 << 20;
constexpr std::string_view kSetupFailed = "service setup failed: ";

// Ports of the default application.properties by service id; any other id gets 8080. The ids
// are a typical deployment's; a service's own properties file always wins.
const std::map<std::string, int, std::less<>>& defaultServicePorts() {
  static const auto* ports = new std::map<std::string, int, std::less<>>{
      {"gateway", 8181},          {"auth-service", 8282},         {"user-service", 8383},
      {"order-service", 8484},    {"payment-service", 8585},      {"inventory-service", 8686},
      {"catalog-service", 8787},  {"notification-service", 8989}, {"report-service", 9090},
      {"search-service", 9191},   {"scheduler-service", 9292},    {"config-server", 8091},
      {"discovery-server", 8092},
  };
  return *ports;
}

const re2::RE2& ciFolderPattern() {
  static const re2::RE2* p = new re2::RE2(R"(^Jenkins_\d+$)");
  return *p;
}

struct dirCandidate {
  std::string path;
  int64_t modTime = 0;
  std::string kind;
};

void handleServicesSetup(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  struct Request {
    std::string Source, RootPath;  // rootPath is accepted and not used
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("source", &Request::Source),
                             json::Field("rootPath", &Request::RootPath));
    }
  } req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit, api::core::kInvalidBodyReason)) return;
  auto env =
      serviceEnv(w, r, "local", auth::Role::kOperator, "setting up services", kLocalServicesGate);
  if (!env) return;
  ServicesSetupResponse out;
  if (auto done = executeServicesSetup(req.Source, deploymentRoot(*env), out); !done) {
    return api::core::WriteJSONError(w, 500, std::string(kSetupFailed) + done.error().message());
  }
  writeHostAnswer(w, json::ToValue(out));
}

}  // namespace

int defaultServicePort(std::string_view id) {
  auto it = defaultServicePorts().find(id);
  return it == defaultServicePorts().end() ? 8080 : it->second;
}

std::string defaultPropertiesTemplate(std::string_view id, int port) {
  const std::string rule = "# " + std::string(67, '=') + "\n";
  std::string out = rule + "# Configuration for " + std::string(id) + "\n" + rule;
  out += Sprintf("server.port=%d\n", port);
  out +=
      "\n# Database Settings\n"
      "spring.datasource.url=jdbc:sqlserver://localhost:1433;databaseName=velmora;"
      "trustServerCertificate=true\n"
      "# fill in: the database account of this service\n"
      "spring.datasource.username=\n"
      "spring.datasource.password=\n"
      "\n# MongoDB Settings\n"
      "spring.data.mongodb.uri=mongodb://localhost:27017/velmora\n"
      "\n# Keycloak Settings (OAuth2)\n"
      "keycloak.auth-server-url=http://localhost:8080/auth\n"
      "keycloak.realm=velmora\n"
      "keycloak.resource=velmora-services\n"
      "# fill in: the client secret of keycloak.resource\n"
      "keycloak.credentials.secret=\n";
  return out;
}

std::optional<std::pair<std::string, std::string>> findArtifactSourceDir(std::string_view source,
                                                                         const std::string& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  std::vector<dirCandidate> found;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    std::string kind;
    if (re2::RE2::FullMatch(name, ciFolderPattern())) {
      kind = "Jenkins";
    } else if (name.starts_with("s3_downloaded_artifacts_")) {
      kind = "S3";
    } else if (name == "copy-jars") {
      kind = "Local";
    } else {
      continue;
    }
    std::string path = JoinPath(root, name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    found.push_back({path, static_cast<int64_t>(st.st_mtime), kind});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.modTime > b.modTime; });
  std::string want = ToLower(source);
  auto newest = [&](std::string_view kind) -> std::optional<std::pair<std::string, std::string>> {
    for (const auto& c : found) {
      if (kind.empty() || c.kind == kind) return std::pair{c.path, c.kind};
    }
    return std::nullopt;
  };
  if (want == "local") {
    std::string dir = JoinPath(root, "copy-jars");
    if (DirExists(dir)) return std::pair{dir, std::string("local build (copy-jars)")};
    return std::nullopt;
  }
  if (want == "jenkins") return newest("Jenkins");
  if (want == "s3") return newest("S3");
  return newest("");
}

std::optional<std::string> findJarInDir(const std::string& dir, std::string_view id) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (const auto& e : it) entries.push_back(e);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  const std::string exact = std::string(id) + ".jar";
  const std::string prefix = std::string(id) + "-";
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    // Links are not followed into other folders.
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      if (auto found = findJarInDir(e.path().string(), id)) return found;
      continue;
    }
    if (!e.is_regular_file(ec)) continue;
    if (name.ends_with(".jar") && (name == exact || name.starts_with(prefix))) {
      return e.path().string();
    }
  }
  return std::nullopt;
}

Result<void> executeServicesSetup(std::string_view source_in, const std::string& root,
                                  ServicesSetupResponse& out) {
  std::string source(TrimSpace(source_in));
  if (source.empty()) source = "Auto";
  out.Source = source;
  out.Output = "\nOrganizing services into folder structure...\n";
  out.Success = true;
  auto dir = findArtifactSourceDir(source, root);
  if (!dir) {
    out.Output += Sprintf("No artifacts found for source '%s' in %s.\n", source, root);
    out.Output += "Download from Jenkins/S3, or 'Collect built' locally, first.\n";
    out.Success = false;
    return Ok();
  }
  out.SourceDir = BaseName(dir->first);
  out.Output += Sprintf("Found artifacts directory: %s [%s]\n", out.SourceDir, dir->second);
  (void)MkdirAll(JoinPath(root, "services"));
  auto ids = resolveServiceIDs("local", "all", root).ids;
  if (ids.empty()) return Fail(std::string(kNoServicesDefined));

  int configured = 0;
  for (const auto& id : ids) {
    auto jar = findJarInDir(dir->first, id);
    if (!jar) continue;
    std::string folder = JoinPath(root, "services/" + id);
    (void)MkdirAll(folder);
    if (auto copied = copyFileAtomic(*jar, JoinPath(folder, id + ".jar")); !copied) {
      out.Output += Sprintf("  [-] Failed to copy %s: %v\n", id + ".jar", copied.error());
      continue;
    }
    std::string props = JoinPath(folder, "application.properties");
    std::string props_line;
    struct stat st;
    if (::lstat(props.c_str(), &st) != 0 && errno == ENOENT) {
      AtomicWriteOptions opts;
      opts.mode = 0644;
      opts.force_mode = true;
      if (auto wrote =
              WriteFileAtomic(props, defaultPropertiesTemplate(id, defaultServicePort(id)), opts);
          wrote) {
        props_line = "      - Created default application.properties";
      } else {
        props_line =
            Sprintf("      - Could not write default application.properties: %v", wrote.error());
      }
    } else {
      props_line = "      - Preserved existing application.properties (not overwritten)";
    }
    out.Output += Sprintf("  [+] Configured folder: %s\n", folder);
    out.Output += Sprintf("      - Copied %s\n", id + ".jar");
    out.Output += props_line + "\n";
    if (!out.Configured) out.Configured.emplace();
    out.Configured->push_back(id);
    ++configured;
  }
  out.Output += Sprintf("\nDone! Configured %d service(s).\n", configured);
  return Ok();
}

void RegisterServicesSetupRoutes(http::ServeMux& mux) {
  mux.Handle("/api/services/setup",
             api::core::RequireRole(
                 auth::Role::kOperator,
                 api::core::OnThisMachine(api::core::kPanelHostOnly, handleServicesSetup)));
}

}  // namespace vl::modules::services
