/*
 * Opens, keeps and closes database sessions, and decides which address each connection string may
 * really lead to. CreateSpec reserves a place, picks a route (ApplyTunnel, the connector's own, or
 * DirectRoute), connects and pings, then hands the adapter and the route's release to a Session.
 * The string work meets in RewriteEndpoint, which finds the host and port, asks a callback for a
 * replacement and puts it back. Locks follow one order of thought: the store's lock covers the map
 * and the counts, a session's lock covers its adapter, and sessions already in the map are closed
 * only after the store's lock is let go.
 */
#include "dbclient/webui/session.h"

#include <netdb.h>
#include <sys/socket.h>

#include "base/format.h"
#include "base/net.h"
#include "base/random.h"
#include "base/strings.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/config/config.h"

namespace vl::dbclient::webui {
namespace {

int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// An empty result means the engine has no port known here; RewriteEndpoint then tries the URL's
// scheme before it gives up.
std::string defaultPort(std::string_view engine) {
  std::string e = ToLower(engine);
  if (e == "postgres" || e == "postgresql") return "5432";
  if (e == "mysql" || e == "mariadb") return "3306";
  if (e == "sqlserver" || e == "mssql") return "1433";
  if (e == "clickhouse") return "8123";
  if (e == "cassandra") return "9042";
  if (e == "mongo") return "27017";
  if (e == "redis") return "6379";
  if (e == "neo4j") return "7687";
  return "";
}

// [begin, end) of a libpq-style parameter's value, or npos.
std::pair<size_t, size_t> kvValue(const std::string& s, std::string_view key) {
  // A hit counts only as a whole parameter name: at the start or after a blank, and followed
  // directly by '='. Looking for "host" in "hostaddr=x host=db" skips the first hit, because 'a'
  // follows it, and returns the span of "db".
  for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + 1)) {
    if (p > 0 && s[p - 1] != ' ' && s[p - 1] != '\t') continue;
    size_t eq = p + key.size();
    if (eq >= s.size() || s[eq] != '=') continue;
    size_t b = eq + 1, e = b;
    while (e < s.size() && s[e] != ' ' && s[e] != '\t') e++;
    return {b, e};
  }
  return {std::string::npos, std::string::npos};
}

// When the host comes from "host=... port=..." parameters, begin stays npos; RewriteEndpoint takes
// that as the sign to replace the two values separately instead of one span.
struct HostSpan {
  size_t begin = std::string::npos, end = 0;  // host[:port] in the string
  std::string host, port;
};

// Brackets are taken off an IPv6 host: "[::1]:5432" has its ']' at 4, so the host is the 3
// characters from 1 and the port starts at 6. Without brackets the last colon separates the port,
// and a string with no colon is all host, leaving the port empty.
void splitHostPort(std::string_view hp, HostSpan& out) {
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    out.host = std::string(hp.substr(1, close == std::string_view::npos ? hp.npos : close - 1));
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':') {
      out.port = std::string(hp.substr(close + 2));
    }
    return;
  }
  size_t colon = hp.rfind(':');
  out.host = std::string(hp.substr(0, colon));
  if (colon != std::string_view::npos) out.port = std::string(hp.substr(colon + 1));
}

// Puts back the brackets splitHostPort took off, since the colons of an IPv6 host could otherwise
// not be told from the one before the port.
std::string targetOf(const HostSpan& span) {
  return span.host.find(':') != std::string::npos ? "[" + span.host + "]:" + span.port
                                                  : span.host + ":" + span.port;
}

// A Cassandra string names its seeds as "h1,h2:9043" (with or without the cassandra:// scheme
// and user info): every seed gets a route of its own, since the driver may dial any of them.
Result<dbclient::DBTunnel> rewriteSeeds(
    const std::string& engine, const std::string& dsn,
    const std::function<Result<dbclient::DBTunnel>(const std::string&)>& route) {
  size_t b = 0;
  if (size_t scheme = dsn.find("://"); scheme != std::string::npos) b = scheme + 3;
  size_t e = std::min(dsn.find_first_of("/?#", b), dsn.size());
  if (size_t at = dsn.substr(0, e).rfind('@'); at != std::string::npos && at >= b) b = at + 1;
  std::vector<std::function<void()>> closers;
  // Undoes a half-finished list: when one seed fails, the routes opened for the seeds before it
  // have no owner yet and must be closed here. The pointer lets it see closers added after this
  // line.
  auto closeAll = [closers_ptr = &closers] {
    for (auto& c : *closers_ptr) {
      if (c) c();
    }
  };
  std::vector<std::string> local;
  for (const std::string& piece : Split(dsn.substr(b, e - b), ",")) {
    std::string_view seed = TrimSpace(piece);
    // Empty pieces, as in "h1,,h2" or after a trailing comma, are passed over rather than refused.
    if (seed.empty()) continue;
    HostSpan span;
    splitHostPort(seed, span);
    if (span.host.empty()) {
      closeAll();
      return Fail("cannot find the host of this connection string");
    }
    if (span.port.empty()) span.port = defaultPort(engine);
    auto tunnel = route(targetOf(span));
    if (!tunnel) {
      closeAll();
      return Fail(tunnel.error());
    }
    closers.push_back(tunnel->Close);
    local.push_back(tunnel->Address);
  }
  // Reached with nothing but blanks and commas in the list; no route was opened, so there is
  // nothing to close.
  if (local.empty()) return Fail("cannot find the host of this connection string");
  std::string s = dsn;
  // The offsets were taken from dsn, so they hold for this untouched copy as long as the whole
  // list is replaced in one step.
  s.replace(b, e - b, Join(local, ","));
  // The single release owns the closers of all seeds and runs them in the order the routes were
  // opened.
  return dbclient::DBTunnel{s, [closers = std::move(closers)] {
                              for (const auto& c : closers) {
                                if (c) c();
                              }
                            }};
}

}  // namespace

Session::Session(std::string id, std::string driver, std::string label, std::string redacted_dsn,
                 std::string owner, std::string via, std::unique_ptr<adapter::Adapter> a,
                 std::function<void()> release, const Clock& clock)
    : ID(std::move(id)),
      Driver(std::move(driver)),
      Label(std::move(label)),
      DSN(std::move(redacted_dsn)),
      Owner(std::move(owner)),
      Via(std::move(via)),
      clock_(clock),
      adapter_(std::move(a)),
      release_(std::move(release)) {
  // Read without a lock, as no other thread can know of the session yet.
  if (adapter_) database_ = adapter::CurrentDatabaseOf(*adapter_);
  // Without this the last use would stay at the epoch, and the store would take the new session
  // for one long idle.
  touch();
}

Session::~Session() { Close(); }

void Session::touch() { last_use_.store(nanos(clock_.Now())); }

Time Session::LastUse() const {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(last_use_)));
}

// The name has a mutex of its own, so reading it does not wait for a query that holds the session
// lock.
std::string Session::CurrentDatabase() const {
  std::lock_guard lock(db_mu_);
  return database_;
}

Result<adapter::QueryResult> Session::Execute(const adapter::QueryContext& ctx,
                                              std::string_view query, bool may_write) {
  std::lock_guard lock(mu_);
  // Declared after the lock, so it is destroyed first: the last use is stored when the call ends,
  // still under the lock, and idle time counts from the end of a long query rather than its start.
  Touch touch(*this);
  if (closed_) return Fail(std::string(kSessionClosed));
  if (!adapter_) return Fail(std::string(adapter::kNotConnected));
  if (may_write) return adapter_->Execute(ctx, query);
  return adapter::ExecuteReadOnlyOf(ctx, *adapter_, query);
}

// The switch runs under the session lock through Call, and the name is stored once Call has
// returned, so the two mutexes are never held together. On failure the remembered name stays as it
// was.
Result<void> Session::UseDatabase(const adapter::QueryContext& ctx, std::string_view name) {
  auto r = Call<std::string>([&](adapter::Adapter& a) -> Result<std::string> {
    auto* sw = dynamic_cast<adapter::DatabaseSwitcher*>(&a);
    if (sw == nullptr) return Fail(adapter::ErrNotSupported());
    if (auto ok = sw->UseDatabase(ctx, name); !ok) return Fail(ok.error());
    // Remembers what the adapter reports after the switch, which need not be spelled like the name
    // asked for.
    return sw->CurrentDatabase();
  });
  if (!r) return Fail(r.error());
  std::lock_guard lock(db_mu_);
  database_ = *r;
  return Ok();
}

void Session::Close() {
  // Moved out under the lock and run after it, so that closing a tunnel does not hold up callers
  // who only need to learn that the session is closed.
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The adapter goes before the release, because its connection may run through the tunnel the
    // release takes down. An error from closing is dropped; the session counts as closed either
    // way.
    if (adapter_) (void)adapter_->Close();
    adapter_.reset();
    release = std::move(release_);
  }
  if (release) release();
}

SessionStore::SessionStore(const Clock& clock, Duration idle, size_t max)
    : clock_(clock), idle_(idle), max_(max) {}

SessionStore::~SessionStore() { Shutdown(); }

Result<std::shared_ptr<Session>> SessionStore::CreateSpec(const Context& ctx, const OpenSpec& spec,
                                                          const Connector& connector) {
  std::string engine(TrimSpace(spec.Engine));
  std::string dsn(TrimSpace(spec.DSN));
  std::string via(TrimSpace(spec.Via));
  if (engine.empty()) return Fail("driver is required");
  if (dsn.empty()) return Fail("dsn is required");
  {
    std::lock_guard lock(mu_);
    if (closing_) return Fail(std::string(kShuttingDown));
    // Connects under way count as well, since the lock is not held while connecting: with a limit
    // of 32, 30 open sessions and 2 pending ones leave no place.
    if (sessions_.size() + pending_ >= max_) return Fail(std::string(kTooManySessions));
    // One caller's sessions stop at a fair share, so that the others still find a place.
    size_t own = pending_by_owner_[spec.Owner];
    for (const auto& [id, s] : sessions_) own += s->Owner == spec.Owner;
    // Open and pending sessions of the owner add up: with 32 places the share is 16, so 10 open
    // and 6 pending refuse the next.
    if (own >= FairShare()) return Fail(std::string(kTooManySessions));
    pending_++;
    pending_by_owner_[spec.Owner]++;
  }
  // Gives the reservation back on every return below, success included. On success the final lock
  // is declared later and so released first, which lets this destructor take the mutex again; for
  // that moment the session is counted twice, never zero times, so the limit cannot be overrun.
  struct Unreserve {
    SessionStore& s;
    const std::string& owner;
    ~Unreserve() {
      std::lock_guard lock(s.mu_);
      s.pending_--;
      if (auto it = s.pending_by_owner_.find(owner); it != s.pending_by_owner_.end()) {
        if (--it->second == 0) s.pending_by_owner_.erase(it);
      }
    }
  } unreserve{*this, spec.Owner};

  auto a = adapter::Get(engine);
  if (!a) return Fail(a.error());
  // Both settings are given before Connect so that they are in place when the connection is made;
  // adapters that do not implement the interface are left alone.
  if (auto* files = dynamic_cast<adapter::FilePolicyTaker*>(a->get())) {
    files->SetFilePolicy(connector.Files);
  }
  if (auto* creds = dynamic_cast<adapter::HostCredentialsTaker*>(a->get())) {
    creds->SetHostCloudCredentials(connector.HostCloudCredentials);
  }
  // An environment in `via` takes precedence over the connector's Direct, which in turn replaces
  // DirectRoute.
  auto route = !via.empty()
                   ? ApplyTunnel(ctx, connector.Tunnels, via, engine, dsn, spec.RefuseThisMachine)
               : connector.Direct ? connector.Direct(ctx, engine, dsn)
                                  : DirectRoute(ctx, engine, dsn, nullptr);
  if (!route) return Fail(route.error());
  auto release = route->Close;
  // Until a Session owns the release, each failure must run it by hand or the tunnel stays open.
  // After a failed ping the adapter is closed first, in the same order as Session::Close.
  if (auto ok = (*a)->Connect(ctx, route->Address); !ok) {
    release();
    return Fail(ok.error());
  }
  if (auto ok = (*a)->Ping(ctx); !ok) {
    (void)(*a)->Close();
    release();
    return Fail(
        Error::WithCause("connection opened but ping failed: " + ok.error().message(), ok.error()));
  }
  std::string label(TrimSpace(spec.Label));
  if (label.empty()) label = engine;
  // The session keeps only the redacted form of the caller's string; the routed address went to
  // the adapter alone.
  auto s = std::make_shared<Session>(RandomHex(16), engine, label, config::RedactDSN(dsn),
                                     spec.Owner, via, std::move(*a), release, clock_);
  std::lock_guard lock(mu_);
  // Shutdown may have emptied the map while this connect was under way, and would not see a
  // session added now. Closing under the store's lock does not wait on a call here, as nobody else
  // holds this session.
  if (closing_) {
    s->Close();
    return Fail(std::string(kShuttingDown));
  }
  sessions_[s->ID] = s;
  return s;
}

Result<std::shared_ptr<Session>> SessionStore::Get(std::string_view id) {
  std::string key(TrimSpace(id));
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (key.empty() || it == sessions_.end()) return Fail(std::string(kUnknownSession));
    s = it->second;
    // The check and the refresh share the store's lock, so ReapIdle cannot take the session out
    // between them. Exactly the limit still counts as live, which matches the strict comparison in
    // ReapIdle.
    if (clock_.Now() - s->LastUse() <= idle_) {
      s->touch();
      return s;
    }
    // Idle past the limit and not yet reaped: as good as gone.
    sessions_.erase(it);
  }
  s->Close();
  return Fail(std::string(kUnknownSession));
}

Result<void> SessionStore::Remove(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(TrimSpace(id));
    if (it == sessions_.end()) return Fail(std::string(kUnknownSession));
    s = it->second;
    sessions_.erase(it);
  }
  // Callers that still hold the pointer keep a valid object, but their next call gets
  // kSessionClosed.
  s->Close();
  return Ok();
}

// A snapshot: the pointers keep the sessions alive, though some may be closed by the time the
// caller looks at them.
std::vector<std::shared_ptr<Session>> SessionStore::List() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

size_t SessionStore::ReapIdle() {
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard lock(mu_);
    Time now = clock_.Now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->LastUse() > idle_) {
        idle.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed outside the store's lock: a close waits for the session's call in progress.
  for (auto& s : idle) s->Close();
  return idle.size();
}

void SessionStore::StartReaper() {
  std::lock_guard lock(mu_);
  // A second start is a no-op, and none happens after Shutdown has begun, so Shutdown never misses
  // a thread to join.
  if (reaper_.joinable() || closing_) return;
  reaper_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        // The predicate is constantly false, so only the minute running out or a stop request ends
        // the wait; spurious wakeups do not. The lock's scope must end before ReapIdle, which
        // takes the same mutex.
        wake_.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
      }
      if (stop.stop_requested()) return;
      ReapIdle();
    }
  });
}

void SessionStore::Shutdown() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> open;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    open.swap(sessions_);
  }
  // Joined without the lock, because the reaper needs it to leave its wait and to finish a round
  // of ReapIdle. A second Shutdown, such as the destructor's, finds no thread and an empty map.
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
  for (auto& [id, s] : open) s->Close();
}

Result<dbclient::DBTunnel> ApplyTunnel(const Context& ctx, const dbclient::DBTunnelOpener& open,
                                       const std::string& via, const std::string& engine,
                                       const std::string& dsn, bool refuse_this_machine) {
  if (via.empty()) return dbclient::DBTunnel{dsn, [] {}};
  if (!open) return Fail(Errorf("no environment %q to reach this database through", via));
  return RewriteEndpoint(engine, dsn, [&](const std::string& target) {
    return open(ctx, via, target, refuse_this_machine);
  });
}

Result<dbclient::DBTunnel> RewriteEndpoint(
    const std::string& engine, const std::string& dsn,
    const std::function<Result<dbclient::DBTunnel>(const std::string&)>& route) {
  std::string s = dsn;
  HostSpan span;
  std::pair<size_t, size_t> kv_host{std::string::npos, 0}, kv_port{std::string::npos, 0};
  if (size_t scheme = s.find("://"); scheme != std::string::npos) {
    size_t a = scheme + 3;
    size_t q = std::min(s.find('?', a), s.size());
    size_t at_sign = s.substr(0, q).rfind('@');
    size_t b = (at_sign != std::string::npos && at_sign >= a) ? at_sign + 1 : a;
    size_t e = std::min(s.find_first_of("/?#", b), s.size());
    span.begin = b;
    span.end = e;
    splitHostPort(std::string_view(s).substr(b, e - b), span);
  } else if (size_t tcp = s.find("@tcp("); tcp != std::string::npos) {
    // In "u:p@tcp(db:3306)/app" the marker is at 3, so the span is [8, 15), the text between the
    // parentheses.
    size_t b = tcp + 5, e = s.find(')', b);
    if (e == std::string::npos) return Fail("cannot find the host of this connection string");
    span.begin = b;
    span.end = e;
    splitHostPort(std::string_view(s).substr(b, e - b), span);
  } else {
    kv_host = kvValue(s, "host");
    kv_port = kvValue(s, "port");
    if (kv_host.first != std::string::npos) {
      span.host = s.substr(kv_host.first, kv_host.second - kv_host.first);
      if (kv_port.first != std::string::npos) {
        span.port = s.substr(kv_port.first, kv_port.second - kv_port.first);
      }
    }
  }
  // Both name their seeds as a list, and the driver may dial any of them.
  if (ToLower(engine) == "cassandra" || ToLower(engine) == "mongo") {
    return rewriteSeeds(engine, dsn, route);
  }
  if (span.host.empty()) return Fail("cannot find the host of this connection string");
  // A port in the string wins, then the engine's default, then the scheme's: a clickhouse URL
  // without a port gets 8123, even over http.
  if (span.port.empty()) span.port = defaultPort(engine);
  // The engines spoken to over HTTP take their URL's port.
  if (span.port.empty() && ToLower(s).starts_with("http://")) span.port = "80";
  if (span.port.empty() && ToLower(s).starts_with("https://")) span.port = "443";
  if (span.port.empty()) return Fail(Errorf("cannot tell the port of this %s connection", engine));
  auto tunnel = route(targetOf(span));
  if (!tunnel) return Fail(tunnel.error());
  std::string local = tunnel->Address;
  if (span.begin != std::string::npos) {
    s.replace(span.begin, span.end - span.begin, local);
  } else {
    // The keyword form needs the address in two parts. In "host=db port=5433" the values sit at
    // [5, 7) and [13, 17), so a host longer by 7 characters, written first, would move the port to
    // 20.
    size_t colon = local.rfind(':');
    std::string lhost = local.substr(0, colon), lport = local.substr(colon + 1);
    // Replace the later span first so that the earlier one's offsets stay valid.
    if (kv_port.first != std::string::npos && kv_port.first > kv_host.first) {
      s.replace(kv_port.first, kv_port.second - kv_port.first, lport);
      s.replace(kv_host.first, kv_host.second - kv_host.first, lhost);
    } else if (kv_port.first != std::string::npos) {
      s.replace(kv_host.first, kv_host.second - kv_host.first, lhost);
      s.replace(kv_port.first, kv_port.second - kv_port.first, lport);
    } else {
      s.replace(kv_host.first, kv_host.second - kv_host.first, lhost);
      // The driver would otherwise pair the new host with its own default port instead of the one
      // the route gave.
      s += " port=" + lport;
    }
  }
  return dbclient::DBTunnel{s, tunnel->Close};
}

namespace {

// Refusals of a connection that would land on this machine without the reach of it, told apart
// from a failed connection: nothing was dialled or opened.
const Error& onThisMachine() {
  // Allocated once and never freed, so the sentinel that Is compares against remains valid even
  // during static destruction at exit.
  static const Error* e = new Error(Error::Sentinel("on this machine"));
  return *e;
}
Error thisMachineRefusal(std::string why) {
  return Error::WithCause(std::move(why), onThisMachine());
}

// How long the name of a direct connection may take to resolve.
constexpr Duration kLookupLimit = std::chrono::seconds(5);

bool fileEngine(std::string_view e) { return e == "sqlite" || e == "sqlite3"; }
// Engines spoken to over HTTP: the project's HTTP client dials them under the caller's context,
// and their names stay in the URL for TLS.
bool httpEngine(std::string_view e) {
  return e == "clickhouse" || e == "couchbase" || e == "dynamodb" || e == "elasticsearch" ||
         e == "firestore" || e == "influxdb";
}

// A host that names a socket file ("/var/run/postgresql", "%2Ftmp") rather than an address.
bool socketHost(std::string_view host) {
  return host.starts_with("/") || host.starts_with("@") || ToLower(host).starts_with("%2f");
}

// libpq keeps the name for TLS and dials hostaddr; a later parameter wins over an earlier one.
std::string withHostaddr(const std::string& dsn, const std::string& ip) {
  // In a URL the parameter joins the query with '?' or '&' as needed. A fragment is cut off first,
  // since anything appended after '#' would belong to the fragment and not to the query.
  if (dsn.find("://") == std::string::npos) return dsn + " hostaddr=" + ip;
  size_t frag = std::min(dsn.find('#'), dsn.size());
  std::string head = dsn.substr(0, frag);
  head += head.find('?') == std::string::npos ? "?hostaddr=" : "&hostaddr=";
  return head + ip;
}

}  // namespace

// Two sources are recognised: the sentinel of DirectRoute's own refusals, and the errors that
// IsThisMachineRefusal knows, which DirectRoute keeps as the cause when a lookup is refused.
bool IsReachRefusal(const Error& err) {
  return err.Is(onThisMachine()) || IsThisMachineRefusal(err);
}

Result<dbclient::DBTunnel> DirectRoute(
    const Context& ctx, const std::string& engine, const std::string& dsn,
    const std::function<Result<void>(std::string_view, std::string_view, int)>& dial) {
  const std::string e = ToLower(engine);
  // Ends the cases where no address can be checked: the string passes unchanged for a context that
  // reaches this machine, and is refused with the given reason for others.
  auto here = [&](std::string why) -> Result<dbclient::DBTunnel> {
    if (!ctx.ReachesThisMachine()) return Fail(thisMachineRefusal(std::move(why)));
    return dbclient::DBTunnel{dsn, [] {}};
  };
  if (fileEngine(e)) return here("a SQLite file is a file of this machine");
  // A caller who reaches this machine may reach any address, so its driver dials the string as
  // written: host names stay for TLS name checks, and multi-host lists and seeds stay whole.
  if (ctx.ReachesThisMachine() && !dial) return dbclient::DBTunnel{dsn, [] {}};
  if (e == "mongo" && ToLower(dsn).starts_with("mongodb+srv://")) {
    // The driver finds its hosts through DNS records of its own, which cannot be checked here.
    return here("the hosts of a mongodb+srv address cannot be checked before they are dialled");
  }
  Duration limit = kLookupLimit;
  // The lookup gets the shorter of the two times: with 2 seconds left to the caller it is 2, with
  // a minute left it is 5.
  if (auto left = ctx.Remaining(); left && *left < limit) limit = *left;
  // Set inside or after the callback, because RewriteEndpoint hands back only an error and the
  // cases below must be told apart.
  bool no_host = false, socket = false;
  std::string checked_ip;
  auto routed =
      RewriteEndpoint(e, dsn, [&](const std::string& target) -> Result<dbclient::DBTunnel> {
        auto hp = SplitHostPort(target);
        if (!hp) return Fail(hp.error());
        if (socketHost(hp->first)) {
          socket = true;
          return Fail(Error("socket"));
        }
        auto ips = ResolveForDial(ctx, hp->first, limit);
        if (!ips) {
          // Ordinary lookup failures pass through as they are, so that only true refusals answer
          // IsReachRefusal. The wording test below depends on the message text of ResolveForDial.
          if (!IsThisMachineRefusal(ips.error())) return Fail(ips.error());
          // Refused without an address when the lookup gave no answer in time.
          const bool unanswered =
              ips.error().message().find("did not resolve in time") != std::string::npos;
          return Fail(Error::WithCause(
              unanswered ? Sprintf("the database host %s did not resolve in time and may be this "
                                   "machine",
                                   hp->first)
                         : Sprintf("the database at %s is on this machine", target),
              ips.error()));
        }
        Error last("no address for " + hp->first);
        for (const IP& ip : *ips) {
          std::string addr = JoinHostPort(ip.String(), hp->second);
          if (dial) {
            // A refused address does not end the search; the next one is tried, and the last
            // refusal is reported if none passes.
            if (auto ok = dial("tcp", addr, -1); !ok) {
              last = ok.error();
              continue;
            }
          }
          checked_ip = ip.String();
          return dbclient::DBTunnel{addr, [] {}};
        }
        return Fail(last);
      });
  if (!routed) {
    // These texts are the ones RewriteEndpoint returns, so a change of wording there must be made
    // here too, or a string without a host would no longer be treated as a socket.
    const std::string& msg = routed.error().message();
    no_host = msg == "cannot find the host of this connection string" ||
              msg.starts_with("cannot tell the port of this");
    if (socket || (no_host && !httpEngine(e))) {
      // libpq, the MySQL client and the others then talk to a socket of this machine.
      return here("a connection string without a host address goes to a socket of this machine");
    }
    // An HTTP engine with no host of its own talks to its cloud's endpoint, through the HTTP
    // client that checks every address it dials; a workspace's dial control wants an address.
    if (no_host && !dial) return dbclient::DBTunnel{dsn, [] {}};
    return Fail(routed.error());
  }
  // Workspace servers hand every engine the vetted address, as their dial control asks.
  if (dial) return routed;
  // From here on there is no dial check and the context lacks the reach of this machine. The
  // string goes back unchanged, but its host has already been resolved and a refusal would have
  // returned above.
  if (httpEngine(e)) return dbclient::DBTunnel{dsn, [] {}};
  if (e == "postgres" && !checked_ip.empty()) {
    return dbclient::DBTunnel{withHostaddr(dsn, checked_ip), [] {}};
  }
  return routed;
}

// Calls `dial` without testing it, so it must be set, unlike the one DirectRoute takes.
Result<std::string> ResolveChecked(
    const std::string& target,
    const std::function<Result<void>(std::string_view, std::string_view, int)>& dial) {
  auto hp = SplitHostPort(target);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  // Asking for stream sockets alone keeps an address from being listed again for each other socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &found); rc != 0) {
    return Fail(Errorf("lookup %s: %s", hp->first, ::gai_strerror(rc)));
  }
  // Frees the whole list on every return; the loop only walks it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  Error last("no address for " + hp->first);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST];
    // Numeric form only, so no reverse lookup takes place and `dial` judges the address itself. An
    // entry that cannot be written out is skipped.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    std::string addr = JoinHostPort(host, hp->second);
    auto ok = dial("tcp", addr, -1);
    if (ok) return addr;
    last = ok.error();
  }
  return Fail(last);
}

}  // namespace vl::dbclient::webui
