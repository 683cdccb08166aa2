// The pieces of the checker and installer that the package's tests reach directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/updates.h"

namespace vl::updates {

inline constexpr std::string_view kProduct = "velmora";
inline constexpr std::string_view kNoRelease = "no release published for this product";
inline constexpr int64_t kMaxUnstatedSize = int64_t{1} << 30;
inline constexpr size_t kMaxFeedBody = 1 << 20;
// A zero time as the state file writes it.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A parsed version text; nullopt when the text is not a released version.
struct Version {
  std::vector<uint64_t> numbers;
  std::string suffix;
};
std::optional<Version> parseVersion(std::string_view text);
// -1, 0 or 1.
int compare(const Version& a, const Version& b);

// The feed's address for a base address and a channel.
Result<std::string> manifestURL(std::string_view base, std::string_view channel);
// The address up to the first "/updates.json", or the whole address.
std::string endpointBase(std::string_view endpoint);
// One release from the feed's body.
Result<Manifest> parseManifest(std::string_view body, std::string_view channel);
Result<void> validArtifact(const Artifact& a);
Result<Manifest> fetchManifest(const HttpClient& client, const Context& ctx, std::string_view url,
                               std::string_view version, std::string_view channel);

// The interval plus a random offset in [-interval/10, +interval/10).
Duration jitter(Duration interval, const std::function<uint64_t(uint64_t)>& random);

// The installer's file name in the download folder.
std::string artifactFilename(std::string_view version, const Artifact& a);
// Streams the artifact into `dir` and returns the verified file's path.
Result<std::string> download(const Context& ctx, const HttpClient& client, std::string_view version,
                             const std::string& dir, std::atomic<int64_t>* seen, const Artifact& a);
bool verifyFile(const std::string& path, std::string_view sha256);
void pruneOldDownloads(const std::string& dir, const std::string& keep);
// Removes the ".download-*" files of downloads that never ended (a kill); links are removed,
// never followed.
void removeDownloadLeftovers(const std::string& dir);

// What a release signature covers: the product, the release, its platform and its digest.
std::string signedStatement(std::string_view version, const Artifact& a);
// The release key in a PEM file: Ed25519 or ECDSA P-256.
Result<std::shared_ptr<void>> loadReleaseKey(const std::string& path);
// Whether `signature_b64` is the key's signature over `statement`.
bool verifyStatement(const std::shared_ptr<void>& key, std::string_view statement,
                     std::string_view signature_b64);
// The file is an ELF executable for this build's processor.
Result<void> checkExecutable(const std::string& path);

// Copies the verified `staged` file beside `exe` as "<exe>.new" (0755, synced), hashes that copy
// again against `sha256`, keeps the old executable as "<exe>.previous" and renames the copy over
// `exe`. Nothing is replaced on any failure.
Result<void> installExecutable(const std::string& staged, const std::string& exe,
                               std::string_view sha256);

// A Windows build starts only .msi packages: "the downloaded installer is not an .msi: <name>".
Result<void> checkMsiName(std::string_view path);
// The Windows upgrade script's text for a build that installs .msi packages.
std::string upgradeScriptText(std::string_view installer, std::string_view executable);

// The content of config/updates.json.
struct Checker::State {
  std::optional<bool> autoCheck;
  std::string channel;
  std::string skipVersion;
  Time lastCheck{};
  std::string downloadedVersion;
  std::string downloadedPath;
  std::string downloadedSha256;
  std::string installStartedFor;

  bool autoCheckOn() const { return autoCheck.value_or(true); }

  inline std::string Encode() const {
    json::Object o;
    if (autoCheck) o["autoCheck"] = *autoCheck;
    if (!channel.empty()) o["channel"] = channel;
    if (!skipVersion.empty()) o["skipVersion"] = skipVersion;
    o["lastCheck"] = IsZero(lastCheck) ? std::string(kZeroTime) : FormatRFC3339Nano(lastCheck);
    if (!downloadedVersion.empty()) o["downloadedVersion"] = downloadedVersion;
    if (!downloadedPath.empty()) o["downloadedPath"] = downloadedPath;
    if (!downloadedSha256.empty()) o["downloadedSha256"] = downloadedSha256;
    if (!installStartedFor.empty()) o["installStartedFor"] = installStartedFor;
    return json::WriteIndent(json::Value(std::move(o)));
  }

  static inline Result<State> Decode(std::string_view text) {
    struct raw {
      std::optional<bool> autoCheck;
      std::string channel, skipVersion, lastCheck, downloadedVersion, downloadedPath,
          downloadedSha256, installStartedFor;
      static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("autoCheck", &raw::autoCheck),
                               json::Field("channel", &raw::channel),
                               json::Field("skipVersion", &raw::skipVersion),
                               json::Field("lastCheck", &raw::lastCheck),
                               json::Field("downloadedVersion", &raw::downloadedVersion),
                               json::Field("downloadedPath", &raw::downloadedPath),
                               json::Field("downloadedSha256", &raw::downloadedSha256),
                               json::Field("installStartedFor", &raw::installStartedFor));
      }
    };
    auto r = json::Unmarshal<raw>(text);
    if (!r) return Fail(r.error());
    State s;
    s.autoCheck = r->autoCheck;
    s.channel = r->channel;
    s.skipVersion = r->skipVersion;
    if (!r->lastCheck.empty() && !r->lastCheck.starts_with("0001-")) {
      auto t = ParseRFC3339(r->lastCheck);
      if (!t) return Fail(t.error());
      s.lastCheck = *t;
    }
    s.downloadedVersion = r->downloadedVersion;
    s.downloadedPath = r->downloadedPath;
    s.downloadedSha256 = r->downloadedSha256;
    s.installStartedFor = r->installStartedFor;
    return s;
  }
};

}  // namespace vl::updates
