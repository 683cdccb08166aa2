// The checker: construction, the saved state, the background loop, checks, preferences and the
// status answer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "updates/internal.h"

namespace vl::updates {

namespace {

constexpr std::string_view kStateName = "config/updates.json";
constexpr std::string_view kDownloadName = "config/updates";
// Has no full stop because it serves as an error text in Check; Status adds one when it shows it
// as a sentence.
constexpr std::string_view kNoCheck = "this build does not check for updates";
constexpr auto kFirstCheck = std::chrono::seconds(90);
constexpr auto kCheckLimit = std::chrono::seconds(30);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An unset variable arrives here as an empty text, which is not in the list, so checking stays on
// unless it is refused by name.
bool switchedOff(std::string_view v) {
  std::string s = ToLower(TrimSpace(v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

std::string utcSeconds(Time t) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

// The order of the steps matters: the saved state and the version must be in place before
// noteFailedUpgrade compares them at the end. A bad state file, interval or key is logged and
// never stops construction. With VL_UPDATES off the function returns early, so an install mark in
// the saved state stays there until a start with checking on.
std::shared_ptr<Checker> New(std::string_view version, std::string_view base,
                             std::string_view data_dir, HttpClient client,
                             std::function<void()> quit, Options opts) {
  std::shared_ptr<Checker> c(new Checker());
  c->version_ = std::string(TrimSpace(version));
  c->dataDir_ = std::string(data_dir);
  c->client_ = client ? std::move(client) : DefaultClient();
  c->quit_ = std::move(quit);
  if (!opts.clock) opts.clock = &SystemClock();
  if (!opts.random) opts.random = [](uint64_t bound) { return RandomUint(bound); };
  // The loop takes another turn as long as this returns true; false ends it. A replacement passed
  // in the options must keep that meaning.
  if (!opts.wait) opts.wait = [](Duration d, const Context& ctx) { return !ctx.WaitFor(d); };
  c->opts_ = std::move(opts);
  c->st_ = std::make_unique<Checker::State>();
  // The saved state: a missing file starts fresh without a word.
  if (auto text = ReadFile(c->statePath())) {
    if (auto st = Checker::State::Decode(*text)) {
      *c->st_ = std::move(*st);
    } else {
      log::Printf("updates: could not read %s, starting fresh: %v", kStateName, st.error());
    }
  }
  if (std::string v = env("VL_UPDATE_INTERVAL"); !v.empty()) {
    auto d = ParseDuration(v);
    // A value of 30 seconds is refused and interval_ keeps its default.
    if (d && *d >= std::chrono::minutes(1)) {
      c->interval_ = *d;
    } else {
      log::Printf("updates: ignoring %s=%q -- want a duration of a minute or more",
                  "VL_UPDATE_INTERVAL", v);
    }
  }
  // The release key; no key is built in, so without one nothing is ever installed.
  if (std::string path(TrimSpace(env("VL_UPDATE_KEY"))); !path.empty()) {
    // A key that cannot be loaded does not stop the checks. Its error text is kept so that
    // installBlocker can tell the user why installing is barred.
    if (auto key = loadReleaseKey(path)) {
      c->key_ = *key;
    } else {
      c->keyError_ = key.error().message();
      log::Printf("updates: VL_UPDATE_KEY: %v", key.error());
    }
  }
  // A download a kill cut short never reached its final name; nothing else uses it.
  removeDownloadLeftovers(c->downloadDir());
  c->executable_ = c->opts_.executable;
  if (c->executable_.empty()) {
    char buf[4096];
    // readlink writes no terminating zero, so the text is built from the returned length. On
    // failure the path stays empty, which installBlocker treats as not replaceable.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) c->executable_.assign(buf, static_cast<size_t>(n));
  }
  if (switchedOff(env("VL_UPDATES"))) {
    c->offReason_ = "update checking is switched off on this install by VL_UPDATES.";
    return c;
  }
  // An address given here is used as it stands and skips the version test, so even a build without
  // a released version checks with it.
  if (std::string url(TrimSpace(env("VL_UPDATE_URL"))); !url.empty()) {
    c->endpoint_ = url;
  } else if (Comparable(c->version_)) {
    // Only the base is noted now; resolveEndpointLocked builds the full address, channel included,
    // when something first needs it.
    c->pendingBase_ = std::string(base);
    c->endpointPending_ = true;
  } else {
    c->offReason_ = Sprintf(
        "this build reports its version as %q, which is not a released version, so it never "
        "checks. Installed copies are stamped from VERSION when they are packaged.",
        c->version_);
  }
  std::lock_guard lock(c->mu_);
  c->noteFailedUpgrade();
  return c;
}

// A running loop holds a shared reference of its own, so dropping the owner's reference does not
// end it: that takes Stop or the end of the context given to Start.
Checker::~Checker() { Stop(); }

bool Checker::Enabled() const { return !endpoint().empty(); }

std::string Checker::endpoint() const {
  std::lock_guard lock(mu_);
  resolveEndpointLocked();
  return endpoint_;
}

// Needs mu_ held. It is const because Enabled and Status call it, though it fills in the address
// on first use. The flag is cleared before the build, so a bad base is reported once and not tried
// again; its error becomes the reason Status gives.
void Checker::resolveEndpointLocked() const {
  if (!endpointPending_) return;
  endpointPending_ = false;
  auto built = manifestURL(pendingBase_, channelLocked());
  if (built) {
    endpoint_ = *built;
  } else {
    log::Printf("updates: %v", built.error());
    offReason_ = built.error().message();
  }
}

std::string Checker::statePath() const { return JoinPath(dataDir_, kStateName); }
std::string Checker::downloadDir() const { return JoinPath(dataDir_, kDownloadName); }

// Needs mu_ held. A channel saved through SetPreferences wins over the environment. An empty
// result means no choice was made, which parseManifest reads as "stable".
std::string Checker::channelLocked() const {
  if (!st_->channel.empty()) return st_->channel;
  return std::string(TrimSpace(env("VL_UPDATE_CHANNEL")));
}

std::string Checker::channel() const {
  std::lock_guard lock(mu_);
  return channelLocked();
}

void Checker::SetQuit(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  quit_ = std::move(quit);
}

// Writes a side file and renames it over the real one, so a kill midway leaves the previous state
// whole. Call with mu_ held: the text comes from st_, and two writers at once would share the one
// .tmp name.
Result<void> Checker::saveState() {
  std::string path = statePath();
  if (auto r = MkdirAll(DirName(path), 0755); !r)
    return Fail(Errorf("create the config directory: %w", r.error()));
  std::string tmp = path + ".tmp";
  if (auto r = WriteFile(tmp, st_->Encode(), 0600); !r) return Fail(r.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Made before the unlink, which could overwrite errno.
    Error err = Error::FromErrno("rename " + tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return Ok();
}

// For callers whose work should not fail over a lost save: the state in memory stays in force and
// the next save writes it again.
void Checker::writeState() {
  if (auto r = saveState(); !r)
    log::Printf("updates: could not save %s: %v", kStateName, r.error());
}

// Settles an install begun by an earlier run. With a mark of 1.5.0 and 1.4.0 running, the install
// did not take, so the download is kept and the log says where it is. With 1.5.0 running, the
// downloads and their record are cleared. The mark goes first in both cases, so each attempt is
// reported once.
void Checker::noteFailedUpgrade() {
  if (st_->installStartedFor.empty()) return;
  std::string release = st_->installStartedFor;
  st_->installStartedFor.clear();
  if (Newer(version_, release)) {
    log::Printf(
        "updates: %s was installed from this panel but it is still running %s -- the installer "
        "in %s did not complete",
        release, version_, downloadDir());
  } else {
    log::Printf("updates: now running %s", version_);
    pruneOldDownloads(downloadDir(), "");
    st_->downloadedVersion.clear();
    st_->downloadedPath.clear();
    st_->downloadedSha256.clear();
  }
  writeState();
}

// After Stop this does nothing, since stopped_ is never reset here; a stopped checker stays
// stopped.
void Checker::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // A pending address is built by the loop at its first turn, which ends there if there is none.
  if ((endpoint_.empty() && !endpointPending_) || stopped_) return;
  auto [child, cancel] = Context::WithCancel(ctx);
  stop_.push_back(cancel);
  // The thread keeps the checker alive through self, so the loop can use its members even after
  // the owner has let go.
  loops_.emplace_back([self = shared_from_this(), child = child] { self->loop(child); });
}

// The lists are moved out under the lock, then cancelled and joined without it: the loop takes mu_
// on its turns, so joining while holding it could deadlock. A second call returns at once, even if
// the first is still waiting.
void Checker::Stop() {
  std::vector<Context::CancelFunc> cancels;
  std::vector<std::jthread> loops;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    cancels.swap(stop_);
    loops.swap(loops_);
  }
  for (auto& c : cancels) c();
  // The loop is waited for, unless it is the caller (its last reference going).
  for (auto& t : loops) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and the jthread destructor would try to unless it is
      // detached.
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// The first check comes 90 seconds after the start, later ones after the interval with some
// spread, so that panels started together drift apart.
void Checker::loop(Context ctx) {
  Duration next = kFirstCheck;
  while (opts_.wait(next, ctx)) {
    bool on;
    {
      // The lock ends with this block because Check takes mu_ itself. With automatic checks off
      // the turn passes idle but the loop lives on, so switching them back on works without a
      // restart.
      std::lock_guard lock(mu_);
      resolveEndpointLocked();
      if (endpoint_.empty()) return;
      on = st_->autoCheckOn();
    }
    if (on) {
      if (auto r = Check(ctx); !r && r.error().message() != kNoRelease)
        log::Printf("updates: check failed (will retry): %v", r.error());
    }
    next = jitter(interval_, opts_.random);
  }
}

// Copies what it needs under the lock and fetches without it, so Status can answer during a slow
// request. When a check is already under way it returns success at once, without waiting for that
// result.
Result<void> Checker::Check(const Context& ctx) {
  std::string url, version, chan;
  {
    std::lock_guard lock(mu_);
    resolveEndpointLocked();
    if (endpoint_.empty()) return Fail(std::string(kNoCheck));
    if (checking_) return Ok();
    checking_ = true;
    url = endpoint_;
    version = version_;
    chan = channelLocked();
  }
  // The feed is the panel's own setting, whoever asks for the check: the system's reach.
  auto [limited, cancel] = Context::WithTimeout(Context::WithReach(ctx, true), kCheckLimit);
  auto m = fetchManifest(client_, limited, url, version, chan);
  cancel();
  std::lock_guard lock(mu_);
  checking_ = false;
  // Set after failures too: it is the time of the last attempt. A failed attempt leaves the
  // earlier manifest_ alone, so Status can show the error beside the last known release.
  st_->lastCheck = opts_.clock->Now();
  if (!m) {
    lastErr_ = m.error();
  } else {
    lastErr_.reset();
    manifest_ = std::move(*m);
  }
  writeState();
  if (!m) return Fail(m.error());
  return Ok();
}

// An argument left out keeps its setting, while an empty text is a value: an empty skipVersion
// clears the skipped release. The changes hold in memory even when saving fails and the error is
// returned.
Result<void> Checker::SetPreferences(std::optional<bool> autoCheck,
                                     std::optional<std::string> channel,
                                     std::optional<std::string> skipVersion) {
  std::lock_guard lock(mu_);
  resolveEndpointLocked();
  if (autoCheck) st_->autoCheck = *autoCheck;
  if (channel) {
    std::string clean = sanitiseName(TrimSpace(*channel));
    if (clean != st_->channel) {
      st_->channel = clean;
      // What was found so far belongs to the old channel, so it is dropped until the next check.
      manifest_.reset();
      lastErr_.reset();
      // An address set by VL_UPDATE_URL is left untouched. A built one is made again from its own
      // base, the part before "/updates.json".
      if (TrimSpace(env("VL_UPDATE_URL")).empty() && !endpoint_.empty()) {
        if (auto built = manifestURL(endpointBase(endpoint_), st_->channel)) endpoint_ = *built;
      }
    }
  }
  if (skipVersion) st_->skipVersion = std::string(TrimSpace(*skipVersion));
  return saveState();
}

// Returns an empty text when nothing bars an install, else the sentence to show. Reads only fields
// that New sets up.
std::string Checker::installBlocker() const {
  if (!key_ && !keyError_.empty())
    return Sprintf(
        "the update signing key VL_UPDATE_KEY names cannot be used: %s; set VL_UPDATE_KEY to the "
        "release public key (Ed25519 or ECDSA P-256) to install updates",
        keyError_);
  if (!key_)
    return "this install has no update signing key; set VL_UPDATE_KEY to the release public key "
           "to install updates";
  std::string dir = executable_.empty() ? std::string() : DirName(executable_);
  // The directory is tested, not the file, because putting a new file in place of the old one
  // needs write access to the directory. AT_EACCESS asks for the effective user, the one the work
  // would run as.
  if (dir.empty() || ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0)
    return Sprintf(
        "the panel's executable %s cannot be replaced by the account that runs it; install the "
        "update with the system's package tools",
        executable_);
  return "";
}

// Uses the Locked helpers because channel() and endpoint() would take mu_ a second time. With
// checking off it stops after the reason, so nothing about a release is filled in.
vl::updates::Status Checker::Status() const {
  vl::updates::Status s;
  std::lock_guard lock(mu_);
  resolveEndpointLocked();
  s.kind = "executable";
  s.enabled = !endpoint_.empty();
  s.current = version_;
  s.channel = channelLocked();
  s.autoCheck = st_->autoCheckOn();
  s.checking = checking_;
  if (!IsZero(st_->lastCheck)) s.lastChecked = utcSeconds(st_->lastCheck);
  s.skipped = st_->skipVersion;
  s.progress = prog_;
  if (!s.enabled) {
    s.reason = offReason_.empty() ? std::string(kNoCheck) + "." : offReason_;
    return s;
  }
  // A feed with nothing published is an ordinary answer and is not shown as an error.
  if (lastErr_ && lastErr_->message() != kNoRelease) s.error = lastErr_->message();
  if (manifest_) {
    s.latest = manifest_->version;
    if (!IsZero(manifest_->releasedAt)) s.releasedAt = utcSeconds(manifest_->releasedAt);
    s.notes = manifest_->notes;
    s.notesUrl = manifest_->notesUrl;
    s.mandatory = manifest_->mandatory;
    // A skipped release still counts as available; the skipped version is reported beside it and
    // the reader of the status decides.
    s.available = Newer(version_, manifest_->version);
    auto a = manifest_->ForThisPlatform();
    if (a) {
      s.downloadUrl = a->url;
      s.downloadSize = a->size;
    }
    // For a newer release exactly one of two things is set: canInstall, or installWhy with the
    // first obstacle found.
    if (s.available) {
      if (!a) {
        s.installWhy = Sprintf("no installer was published for %s in this release", PlatformName());
      } else if (std::string why = installBlocker(); !why.empty()) {
        s.installWhy = why;
      } else {
        s.canInstall = true;
      }
    }
  }
  return s;
}

// Only the reason is filled in; the rest keeps the defaults of a fresh Status.
vl::updates::Status AbsentStatus() {
  vl::updates::Status s;
  s.reason = std::string(kNotConfigured);
  return s;
}

}  // namespace vl::updates
