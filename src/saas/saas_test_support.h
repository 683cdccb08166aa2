// Stand-ins for the tests of this folder: an in-memory workspace store, and a database client
// factory that records what it is asked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "cfgstore/store.h"
#include "saas/dbclient_factory.h"

namespace vl::saas::testing {

// Serves both store interfaces from one object: a map of documents and the scope it was given. The
// map, the read counter and the failure switch are public, so a test can seed, inspect or break
// the store directly; Read and Write take `mu_` around them.
class MemStore : public cfgstore::Store, public cfgstore::Scoped {
 public:
  explicit MemStore(std::string scope) : scope_(std::move(scope)) {}
  std::string Scope() const override { return scope_; }
  // The tag is the same empty text for every document, so a change can't be noticed through it.
  std::string ETag(const Context&, std::string_view) override { return ""; }
  Result<std::string> Read(const Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    // Counted before the failure switch and the lookup, so refused reads and reads of a missing
    // document count as well.
    ++reads;
    if (fail_reads) return Fail("database is down");
    auto it = docs.find(std::string(name));
    // A missing document gives ErrNotFound, which callers can tell from the plain failure that
    // `fail_reads` causes.
    if (it == docs.end()) return Fail(cfgstore::ErrNotFound());
    return it->second;
  }
  Result<void> Write(const Context&, std::string_view name, std::string_view data) override {
    std::lock_guard lock(mu_);
    docs[std::string(name)] = std::string(data);
    return {};
  }
  std::mutex mu_;
  std::map<std::string, std::string> docs;
  int reads = 0;
  bool fail_reads = false;

 private:
  std::string scope_;
};

// dbclient.yaml of the stand-in: one connection per line, "name type dsn [via]"; a line that
// starts with "!" does not parse.
inline Result<DBClientConfig> parseLines(std::string_view text) {
  DBClientConfig c;
  for (auto line : Split(std::string(text), "\n")) {
    // Blank lines go first, so `line[0]` below has a character to look at.
    if (TrimSpace(line).empty()) continue;
    if (line[0] == '!') return Fail("failed to parse config file: bad line");
    auto f = Fields(line);
    if (f.size() < 3) return Fail("failed to parse config file: short line");
    // "main postgres dsn1 jump" is stored under "main" as postgres, dsn1, jump; without the fourth
    // field the last part is empty. A repeated name replaces the earlier line.
    c.Connections[f[0]] = {f[1], f[2], f.size() > 3 ? f[3] : ""};
  }
  return c;
}

class FakeServer : public DBClientServer {
 public:
  explicit FakeServer(DBClientOptions o) : options(std::move(o)) {}
  void SetGuard(DBClientGuard g) override { guard = std::move(g); }
  http::Handler Handler() override {
    // The handler holds a bare `this`, so the server must outlive it. It reads the options anew on
    // each request: backup directory "/b" and one connection "main" give "/b|main,".
    return [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      std::string names;
      for (const auto& [n, _] : options.Config.Connections) names += n + ",";
      w.Write(options.BackupDir + "|" + names);
    };
  }
  void Reload(const DBClientConfig& c) override {
    std::lock_guard lock(mu);
    // Only the connections are replaced; the other options stay as built, and a handler already
    // given out shows the new set on its next request.
    options.Config = c;
  }
  std::mutex mu;
  DBClientOptions options;
  DBClientGuard guard;
};

// Writes its calls into the log of the factory that made it and borrows that factory's ping error,
// so the factory must outlive it.
class FakeAdapter : public DBAdapter {
 public:
  explicit FakeAdapter(std::vector<std::string>* log, Error* ping_error)
      : log_(log), ping_error_(ping_error) {}
  Result<void> Connect(const Context&, const std::string& dsn) override {
    log_->push_back("connect " + dsn);
    // A DSN with "refuse" anywhere in it fails, after the attempt is logged.
    if (dsn.find("refuse") != std::string::npos) return Fail("connection refused");
    return {};
  }
  Result<void> Ping(const Context&) override {
    log_->push_back("ping");
    // Read at the time of the call, so a test can set or clear the error after the adapter was
    // made. An empty message means the ping succeeds.
    if (!ping_error_->message().empty()) return Fail(*ping_error_);
    return {};
  }
  Result<void> Close() override {
    log_->push_back("close");
    return {};
  }

 private:
  std::vector<std::string>* log_;
  Error* ping_error_;
};

class FakeFactory : public DBClientFactory {
 public:
  Result<DBClientConfig> Parse(std::string_view yaml) override { return parseLines(yaml); }
  Result<std::string> Marshal(const DBClientConfig& c) override {
    std::string out;
    for (const auto& [n, cc] : c.Connections) out += n + " " + cc.Type + " " + cc.DSN + "\n";
    return out;
  }
  std::shared_ptr<DBClientServer> NewWithOptions(DBClientOptions o) override {
    std::lock_guard lock(mu);
    auto s = std::make_shared<FakeServer>(std::move(o));
    // Shared ownership keeps each server open to inspection after its user has dropped it.
    built.push_back(s);
    return s;
  }
  Result<std::unique_ptr<DBAdapter>> Adapter(const std::string& engine, DialControl dial) override {
    // Logged before the engine is checked, so a refused engine leaves an entry too: "mysql"
    // without a dialer logs "adapter mysql dial=false".
    log.push_back(Sprintf("adapter %s dial=%t", engine, static_cast<bool>(dial)));
    if (engine != "postgres")
      return Fail(Sprintf("unknown adapter: %q (available: [postgres])", engine));
    return std::unique_ptr<DBAdapter>(new FakeAdapter(&log, &ping_error));
  }
  Result<DBTunnel> Apply(const Context&, const DBTunnelOpener&, const std::string& via,
                         const std::string&, const std::string& dsn) override {
    // Without `via` the DSN passes through unlogged. With via "jump" and DSN "d" the log gets
    // "tunnel jump", the DSN becomes "tunnelled:d", and closing logs "untunnel".
    if (via.empty()) return DBTunnel{dsn, [] {}};
    log.push_back("tunnel " + via);
    return DBTunnel{"tunnelled:" + dsn, [this] { log.push_back("untunnel"); }};
  }
  std::mutex mu;
  std::vector<std::shared_ptr<FakeServer>> built;
  std::vector<std::string> log;
  Error ping_error;
};

}  // namespace vl::saas::testing
