// Sessions of the database client: one open adapter connection per browser tab, owned by the
// user who opened it, and the store that keeps at most 32 of them and closes those idle for 30
// minutes.
//
// A session holds one lock for the whole of each adapter call (a result read included), so calls
// on one adapter never overlap; a call that arrives while another runs waits for it. Closing
// takes the same lock, so it waits for a call in progress.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/host_credentials.h"
#include "dbclient/factory/tunnels.h"

namespace vl::dbclient::webui {

// The store's and the session's own errors; the routes answer them with their statuses.
inline constexpr std::string_view kUnknownSession = "unknown or expired session";
inline constexpr std::string_view kSessionClosed = "session is closed";
inline constexpr std::string_view kTooManySessions = "too many open sessions; disconnect one first";
inline constexpr std::string_view kShuttingDown = "server is shutting down";
inline constexpr std::string_view kReadOnlySession =
    "this connection is read-only; enable writes to apply changes";

inline constexpr Duration kSessionIdle = std::chrono::minutes(30);
inline constexpr size_t kMaxSessions = 32;

class Session {
 public:
  // `release` closes what the connection went through (a tunnel); it runs once, after the
  // adapter is closed. `clock` must outlive the session.
  Session(std::string id, std::string driver, std::string label, std::string redacted_dsn,
          std::string owner, std::string via, std::unique_ptr<adapter::Adapter> a,
          std::function<void()> release, const Clock& clock);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;
  const std::string Driver;
  const std::string Label;
  const std::string DSN;  // redacted
  const std::string Owner;
  const std::string Via;  // the environment the connection goes through; empty: direct

  bool ReadOnly() const { return read_only_.load(); }
  void SetReadOnly(bool on) { read_only_.store(on); }
  std::string CurrentDatabase() const;
  Time LastUse() const;

  // The guarded pattern: under the session lock, "session is closed" when closed, "not
  // connected" without a connected adapter, else fn(adapter); the last use is refreshed on
  // every way out.
  template <class T>
  Result<T> Call(const std::function<Result<T>(adapter::Adapter&)>& fn) {
    std::lock_guard lock(mu_);
    Touch touch(*this);
    if (closed_) return Fail(std::string(kSessionClosed));
    if (!adapter_) return Fail(std::string(adapter::kNotConnected));
    return fn(*adapter_);
  }

  // Runs query text: the adapter's Execute, or its read-only executor when the caller may not
  // write (an engine without one then refuses the text). The read-only switch is not consulted.
  Result<adapter::QueryResult> Execute(const adapter::QueryContext& ctx, std::string_view query,
                                       bool may_write);
  // Switches the adapter's database and remembers the one it reports.
  Result<void> UseDatabase(const adapter::QueryContext& ctx, std::string_view name);

  // Marks the session closed and closes its connection, after a call in progress; a second
  // close does nothing.
  void Close();

  // Stores now as the last use; no lock.
  void touch();

  // Held by a copy for the whole of one table on both of its sessions (taken in id order), so
  // that copies in opposite directions between two sessions never wait on each other.
  std::mutex& transferLock() { return transfer_mu_; }

 private:
  struct Touch {
    Session& s;
    ~Touch() { s.touch(); }
  };

  const Clock& clock_;
  std::mutex mu_;  // held for the whole of each adapter call
  std::mutex transfer_mu_;
  bool closed_ = false;
  std::unique_ptr<adapter::Adapter> adapter_;
  std::function<void()> release_;
  std::atomic<int64_t> last_use_{0};  // nanoseconds since the Unix epoch
  std::atomic<bool> read_only_{false};
  mutable std::mutex db_mu_;
  std::string database_;
};

// What a session is opened from.
struct OpenSpec {
  std::string Engine, DSN, Via, Label, Owner;
  // The caller who opens it may not reach the panel's own machine: the tunnel of `via` refuses
  // an address of it. A scheduled backup sets it from the reach of whoever saved it.
  bool RefuseThisMachine = false;
};

// How the store reaches a database.
struct Connector {
  // Opens tunnels for connections with a `via`; empty: such connections are refused.
  dbclient::DBTunnelOpener Tunnels;
  // Which files file-based engines may open (empty: none).
  adapter::FilePolicy Files;
  // Whether connections may draw on this host's own cloud credentials (AWS, Google).
  bool HostCloudCredentials = true;
  // For connections without `via`: the connection string to use instead (a vetted address), or
  // the refusal; DirectRoute under the opening context when unset.
  std::function<Result<dbclient::DBTunnel>(const Context&, const std::string& engine,
                                           const std::string& dsn)>
      Direct;
};

// Thread-safe. The reaper thread, once started, runs until Shutdown or destruction.
class SessionStore {
 public:
  // `clock` must outlive the store.
  explicit SessionStore(const Clock& clock, Duration idle = kSessionIdle,
                        size_t max = kMaxSessions);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Trims engine, string and via; "driver is required", "dsn is required"; reserves a place
  // (kShuttingDown, kTooManySessions when the store is full or the owner holds its fair share);
  // connects, through the tunnel of `via` when given (held to
  // the spec's RefuseThisMachine), and pings ("connection opened but ping failed: <cause>").
  Result<std::shared_ptr<Session>> CreateSpec(const Context& ctx, const OpenSpec& spec,
                                              const Connector& connector);
  // The session of the trimmed id, its last use refreshed; kUnknownSession for an empty,
  // unknown or idled-out id.
  Result<std::shared_ptr<Session>> Get(std::string_view id);
  // Takes the session out and closes it; kUnknownSession when absent.
  Result<void> Remove(std::string_view id);
  std::vector<std::shared_ptr<Session>> List() const;
  // How many sessions one owner may hold at once: half the store's places (at least one).
  size_t FairShare() const { return std::max<size_t>(1, max_ / 2); }
  // Closes and drops the sessions idle longer than the limit; gives how many.
  size_t ReapIdle();
  // Checks for idle sessions once a minute on a thread of its own.
  void StartReaper();
  // Refuses new sessions and closes every open one.
  void Shutdown();

 private:
  const Clock& clock_;
  const Duration idle_;
  const size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  size_t pending_ = 0;  // places reserved by connects under way
  std::map<std::string, size_t, std::less<>> pending_by_owner_;
  bool closing_ = false;
  std::condition_variable_any wake_;
  std::jthread reaper_;
};

// The connection string routed through environment `via`: unchanged, with a release that does
// nothing, when `via` is empty; otherwise the opener is asked for a local address for the
// string's host and port (passing `refuse_this_machine` on), and the string is rewritten to it.
Result<dbclient::DBTunnel> ApplyTunnel(const Context& ctx, const dbclient::DBTunnelOpener& open,
                                       const std::string& via, const std::string& engine,
                                       const std::string& dsn, bool refuse_this_machine = false);

// The connection string with its host and port (the engine's default port when it names none)
// replaced by the address `route` gives for them; URL, "host=... port=..." and "@tcp(...)" forms.
// The tunnel's Close is the route's.
Result<dbclient::DBTunnel> RewriteEndpoint(
    const std::string& engine, const std::string& dsn,
    const std::function<Result<dbclient::DBTunnel>(const std::string& target)>& route);

// The connection string of a direct connection (no `via`) under `ctx`, pointed at an address
// checked once, so that a name resolved again by the driver cannot move it: the host resolved
// with ResolveForDial (a name that leads to this machine is refused for a context without its
// reach) and each address offered to `dial` (when set) until one passes. PostgreSQL keeps its
// host name for TLS and dials the address as hostaddr; engines spoken to over HTTP keep their URL
// (their client checks each dial under the same context); the others get the address in place of
// the host. A SQLite file, a socket, or a string that names no host (the driver's socket of this
// machine) needs the reach of this machine. Refusals answer IsReachRefusal.
Result<dbclient::DBTunnel> DirectRoute(
    const Context& ctx, const std::string& engine, const std::string& dsn,
    const std::function<Result<void>(std::string_view network, std::string_view address, int fd)>&
        dial);

// True for a refusal of DirectRoute (or of a dial check under it): the connection would land on
// this machine, and nothing was dialled or opened.
bool IsReachRefusal(const Error& err);

// `host:port` resolved, each address offered to `dial` (given no socket: -1) until one passes;
// that address as `ip:port`, or the last refusal.
Result<std::string> ResolveChecked(
    const std::string& target,
    const std::function<Result<void>(std::string_view network, std::string_view address, int fd)>&
        dial);

}  // namespace vl::dbclient::webui
