// The panel's own updates: the release feed checker and the installer of a newer executable.
//
// One Checker per process (start-up makes it). It checks the release feed in the background
// (90 s after Start, then every interval with a tenth of spread either way), keeps the
// administrator's preferences and the installer's bookkeeping in config/updates.json, and
// installs a newer release on request: the release's executable is downloaded into
// config/updates, its size, SHA-256 and release signature are checked, it replaces the running
// executable and the process starts again into it.
//
// Thread safety: every method may be called from any thread; one lock guards the state, and
// network work runs outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::updates {

// The platform this build installs for, as the feed names it.
inline constexpr std::string_view kOS = "linux";
std::string_view BuildArch();  // "amd64", "arm64", ...
std::string PlatformName();    // "linux/<arch>"

// The outgoing HTTP seam: the feed and the downloads go through it.
using HttpClient = std::function<Result<http::ClientResponse>(const http::ClientRequest&)>;
// libcurl with the proxy of platform::SystemProxy, 15 s for the connection and its TLS
// handshake, 30 s for the response headers; each call sets its own overall limit.
HttpClient DefaultClient();

// One downloadable artifact of a release.
struct Artifact {
  std::string os;
  std::string arch;
  std::string kind;
  std::string url;
  int64_t size = 0;
  std::string sha256;
  // Standard base64 of the release key's signature over signedStatement.
  std::string signature;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("os", &Artifact::os), json::Field("arch", &Artifact::arch),
                           json::Field("kind", &Artifact::kind), json::Field("url", &Artifact::url),
                           json::Field("size", &Artifact::size, json::kOmitEmpty),
                           json::Field("sha256", &Artifact::sha256),
                           json::Field("signature", &Artifact::signature, json::kOmitEmpty));
  }
};

// The artifact for operating system `os` and processor `arch`: the first exact match, else the
// last "universal", "all" or empty arch, else (windows/arm64 only) the last amd64 one.
std::optional<Artifact> forPlatform(const std::vector<Artifact>& artifacts, std::string_view os,
                                    std::string_view arch);

// One release of the feed.
struct Manifest {
  std::string product;
  std::string channel;
  std::string version;
  Time releasedAt{};
  std::string notes;
  std::string notesUrl;
  bool mandatory = false;
  std::vector<Artifact> artifacts;
  // The artifact for this build's platform.
  std::optional<Artifact> ForThisPlatform() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("product", &Manifest::product), json::Field("channel", &Manifest::channel),
        json::Field("version", &Manifest::version),
        json::Field("releasedAt", &Manifest::releasedAt, json::kOmitZero),
        json::Field("notes", &Manifest::notes), json::Field("notesUrl", &Manifest::notesUrl),
        json::Field("mandatory", &Manifest::mandatory),
        json::Field("artifacts", &Manifest::artifacts));
  }
};

// Progress of an installation. Phase: "idle", "downloading", "ready", "installing", "failed".
struct Progress {
  std::string phase = "idle";
  std::string version;
  int64_t bytes = 0;
  int64_t total = 0;
  std::string error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("phase", &Progress::phase),
                           json::Field("version", &Progress::version, json::kOmitEmpty),
                           json::Field("bytes", &Progress::bytes),
                           json::Field("total", &Progress::total),
                           json::Field("error", &Progress::error, json::kOmitEmpty));
  }
};

// The status answer.
struct Status {
  bool enabled = false;
  std::string reason;
  std::string current;
  std::string channel;
  bool autoCheck = false;
  bool checking = false;
  std::string lastChecked;
  std::string error;
  std::string latest;
  bool available = false;
  bool mandatory = false;
  std::string releasedAt;
  std::string notes;
  std::string notesUrl;
  std::string skipped;
  bool canInstall = false;
  std::string installWhy;
  std::string kind;
  std::string downloadUrl;
  int64_t downloadSize = 0;
  Progress progress;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(json::Field("enabled", &Status::enabled),
                           json::Field("reason", &Status::reason, kOmitEmpty),
                           json::Field("current", &Status::current),
                           json::Field("channel", &Status::channel, kOmitEmpty),
                           json::Field("autoCheck", &Status::autoCheck),
                           json::Field("checking", &Status::checking),
                           json::Field("lastChecked", &Status::lastChecked, kOmitEmpty),
                           json::Field("error", &Status::error, kOmitEmpty),
                           json::Field("latest", &Status::latest, kOmitEmpty),
                           json::Field("available", &Status::available),
                           json::Field("mandatory", &Status::mandatory, kOmitEmpty),
                           json::Field("releasedAt", &Status::releasedAt, kOmitEmpty),
                           json::Field("notes", &Status::notes, kOmitEmpty),
                           json::Field("notesUrl", &Status::notesUrl, kOmitEmpty),
                           json::Field("skipped", &Status::skipped, kOmitEmpty),
                           json::Field("canInstall", &Status::canInstall),
                           json::Field("installWhy", &Status::installWhy, kOmitEmpty),
                           json::Field("kind", &Status::kind, kOmitEmpty),
                           json::Field("downloadUrl", &Status::downloadUrl, kOmitEmpty),
                           json::Field("downloadSize", &Status::downloadSize, kOmitEmpty),
                           json::Field("progress", &Status::progress));
  }
};

// The body of the settings route; an absent (or null) member leaves that preference alone.
struct Preferences {
  std::optional<bool> autoCheck;
  std::optional<std::string> channel;
  std::optional<std::string> skipVersion;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("autoCheck", &Preferences::autoCheck),
                           json::Field("channel", &Preferences::channel),
                           json::Field("skipVersion", &Preferences::skipVersion));
  }
};

// Version texts.
bool Comparable(std::string_view version);
bool Newer(std::string_view current, std::string_view candidate);
// Only ASCII letters, digits, "-", "." and "_" kept, then leading dots removed.
std::string sanitiseName(std::string_view text);

// The seams of a checker that tests replace; the defaults are the real clock, the secure
// random source, real waiting and the process's own executable.
struct Options {
  const Clock* clock = &SystemClock();
  // A uniformly random number in [0, bound).
  std::function<uint64_t(uint64_t bound)> random;
  // Waits `d`; false when `ctx` ended first.
  std::function<bool(Duration d, const Context& ctx)> wait;
  // The limit of one download.
  Duration download_limit = std::chrono::minutes(30);
  // The pause between the last log line and the restart.
  Duration restart_pause = std::chrono::seconds(2);
  // The executable an installation replaces; empty means the running one.
  std::string executable;
  // Starts the process again into `executable`; by default replaces this process (execv of
  // the same arguments and environment, from the directory it was started in), and on failure
  // logs and exits with status 1. Never returns in the default form.
  std::function<void(const std::string& executable)> restart;
};

class Checker : public std::enable_shared_from_this<Checker> {
 public:
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // True when checking is on.
  bool Enabled() const;
  void SetQuit(std::function<void()> quit);
  // Starts the background loop; nothing when checking is off. Call at most once.
  void Start(const Context& ctx);
  // Ends the loop; later calls do nothing.
  void Stop();
  // One check now; a second call while one is under way returns at once.
  Result<void> Check(const Context& ctx);
  vl::updates::Status Status() const;
  Result<void> SetPreferences(std::optional<bool> autoCheck, std::optional<std::string> channel,
                              std::optional<std::string> skipVersion);
  // Starts downloading and installing the known release in the background, or refuses.
  Result<void> Install(const Context& ctx);

  // The effective channel.
  std::string channel() const;
  // For tests and the routes: the feed address in use.
  std::string endpoint() const;
  Duration interval() const { return interval_; }

 private:
  friend std::shared_ptr<Checker> New(std::string_view, std::string_view, std::string_view,
                                      HttpClient, std::function<void()>, Options);
  Checker() = default;
  struct State;
  struct Impl;
  void loop(Context ctx);
  std::string channelLocked() const;
  void resolveEndpointLocked() const;
  std::string statePath() const;
  std::string downloadDir() const;
  void writeState();
  Result<void> saveState();
  void noteFailedUpgrade();
  std::string installBlocker() const;
  void run(std::string version, Artifact artifact);
  void pump(std::shared_ptr<std::atomic<int64_t>> counter, Context end);
  std::string reuseDownload(const std::string& version, const Artifact& a);
  void fail(const Error& err);
  Result<void> verifySignature(const std::string& version, const Artifact& a) const;
  Result<void> swapExecutable(const std::string& staged, const std::string& version,
                              const Artifact& a);

  std::string version_;
  // The manifest's address is built at its first use: building it parses a URL through
  // libcurl, which start-up would otherwise load with its dependencies for this alone.
  mutable bool endpointPending_ = false;
  std::string pendingBase_;
  mutable std::string endpoint_;
  mutable std::string offReason_;
  std::string dataDir_;
  Duration interval_ = std::chrono::hours(12);
  HttpClient client_;
  Options opts_;
  std::shared_ptr<void> key_;  // the release key (EVP_PKEY), none when not configured
  std::string keyError_;       // why the key VL_UPDATE_KEY names could not be used
  std::string executable_;

  mutable std::mutex mu_;
  std::function<void()> quit_;
  std::unique_ptr<State> st_;
  std::optional<Manifest> manifest_;
  std::optional<Error> lastErr_;
  bool checking_ = false;
  bool busy_ = false;
  Progress prog_;
  std::shared_ptr<std::atomic<int64_t>> seen_;
  bool stopped_ = false;
  std::vector<Context::CancelFunc> stop_;
  std::vector<std::jthread> loops_;
};

// The answers for a process without a checker.
inline constexpr std::string_view kNotConfigured = "updates are not configured in this build";
inline constexpr std::string_view kNoInstall = "this build does not install updates";
// The status of an absent checker: only `reason` is set.
vl::updates::Status AbsentStatus();

// Makes the process's checker. `base` empty chooses the built-in feed; `data_dir` empty means
// the working directory; `client` empty chooses DefaultClient. Reads VL_UPDATES, VL_UPDATE_URL,
// VL_UPDATE_INTERVAL, VL_UPDATE_CHANNEL and the release key named by VL_UPDATE_KEY.
std::shared_ptr<Checker> New(std::string_view version, std::string_view base,
                             std::string_view data_dir, HttpClient client,
                             std::function<void()> quit, Options opts = {});

}  // namespace vl::updates
