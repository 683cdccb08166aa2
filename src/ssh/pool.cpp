#include "ssh/pool.h"

#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/net.h"
#include "ssh/connect.h"
#include "ssh/connection.h"
#include "ssh/output_buffer.h"

namespace vl::ssh {

namespace {

constexpr size_t kStdoutLimit = 8 * 1024 * 1024;
constexpr size_t kStderrLimit = 64 * 1024;

Error RemoteFailed(const Error& run, const OutputBuffer& err) {
  return Errorf("remote command failed: %v (%s)", run, err.String());
}

}  // namespace

// A pool's table of connections; its lock is never held while opening anything. The watchers of
// the connections hold it weakly: a connection may end after its pool is gone.
struct Pool::Table : std::enable_shared_from_this<Pool::Table> {
  struct PooledConn {
    std::shared_ptr<Connection> conn;
    Time lastUsed{};
  };

  std::vector<std::shared_ptr<PooledConn>> Snapshot(const std::string& sig) {
    std::lock_guard lock(mu_);
    auto it = table_.find(sig);
    if (it == table_.end()) return {};
    return it->second;
  }

  std::shared_ptr<PooledConn> Add(const std::string& sig, std::shared_ptr<Connection> conn) {
    auto pc = std::make_shared<PooledConn>();
    pc->conn = conn;
    {
      std::lock_guard lock(mu_);
      pc->lastUsed = SystemClock().Now();
      table_[sig].push_back(pc);
    }
    // The watcher: a connection that ends (closed, broken, keepalive failed) leaves the pool.
    std::weak_ptr<Table> table = weak_from_this();
    std::weak_ptr<PooledConn> weak = pc;
    conn->OnEnd([table, sig, weak] {
      auto t = table.lock();
      if (auto p = weak.lock(); t && p) t->Remove(sig, p);
    });
    return pc;
  }

  void Remove(const std::string& sig, const std::shared_ptr<PooledConn>& pc) {
    std::lock_guard lock(mu_);
    auto it = table_.find(sig);
    if (it == table_.end()) return;
    auto& list = it->second;
    for (auto i = list.begin(); i != list.end(); ++i) {
      if (*i == pc) {
        list.erase(i);
        pc->conn->Close();
        return;
      }
    }
  }

  void Touch(const std::shared_ptr<PooledConn>& pc) {
    std::lock_guard lock(mu_);
    pc->lastUsed = SystemClock().Now();
  }

  size_t Count(const std::string& sig) {
    std::lock_guard lock(mu_);
    auto it = table_.find(sig);
    return it == table_.end() ? 0 : it->second.size();
  }

  void CloseAll() {
    std::map<std::string, std::vector<std::shared_ptr<PooledConn>>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(table_);
    }
    for (auto& [sig, list] : all) {
      for (auto& pc : list) pc->conn->Close();
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<PooledConn>>> table_;
};

Pool::Pool(PoolOptions options) : options_(options), table_(std::make_shared<Table>()) {}

Pool::~Pool() { table_->CloseAll(); }

Pool& SharedPool() {
  static Pool* pool = new Pool;  // lives for the process, like its connections' threads
  return *pool;
}

size_t Pool::Count(const Client& c) { return table_->Count(c.Signature()); }

size_t PooledConnectionCount(const Client& c) { return SharedPool().Count(c); }

Result<std::shared_ptr<Channel>> Pool::Session(const Client& c, const Context& ctx) {
  const std::string sig = c.Signature();
  Table& pool = *table_;
  for (const auto& pc : pool.Snapshot(sig)) {
    auto s = pc->conn->OpenSession(options_.session_open_limit, ctx);
    if (s) {
      pool.Touch(pc);
      return s;
    }
    if (ctx.Done()) return Fail(ctx.Err().value_or(Context::Canceled()));
    // A connection that hangs is dropped; one that refused for another reason stays.
    if (s.error().Is(SessionOpenTimedOut())) pool.Remove(sig, pc);
  }
  auto conn = connect(c);
  if (!conn) return Fail(conn.error());
  auto pc = pool.Add(sig, *conn);
  auto s = (*conn)->OpenSession(Duration::zero(), ctx);
  if (!s) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(Context::Canceled()));  // the connection is fine
    pool.Remove(sig, pc);
    return Fail(Errorf("failed to open session on new connection: %w", s.error()));
  }
  return s;
}

Result<std::shared_ptr<Channel>> getSession(const Client& c, const Context& ctx) {
  return SharedPool().Session(c, ctx);
}

RunParts RunPooledParts(const Context& ctx, const Client& c, std::string_view command,
                        std::string_view input) {
  return SharedPool().Run(ctx, c, command, input);
}

RunParts Pool::Run(const Context& ctx, const Client& c, std::string_view command,
                   std::string_view input) {
  RunParts parts;
  auto s = Session(c, ctx);
  if (!s) {
    parts.error = s.error();
    return parts;
  }
  parts.opened = true;
  std::shared_ptr<Channel> ch = *s;
  // The sinks run on the connection's thread and own what they write into.
  auto out = std::make_shared<OutputBuffer>(kStdoutLimit);
  auto err = std::make_shared<OutputBuffer>(kStderrLimit);
  ch->SetStdoutSink([out](std::string_view d) { out->Write(d); });
  ch->SetStderrSink([err](std::string_view d) { err->Write(d); });
  auto run = ch->Exec(std::string(command), ctx);
  if (run && !input.empty()) {
    // Output is taken by the sinks meanwhile, so a command that answers while it reads never
    // blocks the write. A command that ends early makes the write fail; Wait says how it ended.
    std::stop_callback on_done(ctx.Token(), [ch] { ch->Close(); });
    if (ch->Write(input)) (void)ch->CloseWrite();
  }
  if (run) run = ch->Wait(ctx);
  if (!run && ctx.Done()) {
    // Do not leave the command running behind a closed session.
    (void)ch->Signal("KILL");
    parts.stopped = true;
    run = Fail(ctx.Err().value_or(Context::Canceled()));
  }
  ch->Close();
  parts.output = out->String();
  parts.errors = err->String();
  parts.exit_status = ch->ExitStatus();
  if (!run) parts.error = run.error();
  return parts;
}

RunResult RunPooledInput(const Context& ctx, const Client& c, std::string_view command,
                         std::string_view input) {
  RunParts run = RunPooledParts(ctx, c, command, input);
  if (!run.error || !run.opened || run.stopped) return {std::move(run.output), run.error};
  return {std::move(run.output),
          Errorf("remote command failed: %v (%s)", *run.error, std::move(run.errors))};
}

RunResult RunPooledContext(const Context& ctx, const Client& c, std::string_view command) {
  return RunPooledInput(ctx, c, command, {});
}

RunResult RunPooled(const Client& c, std::string_view command) {
  return RunPooledContext(Context::Background(), c, command);
}

RunResult RunPooledTimeout(const Client& c, std::string_view command, Duration limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  RunResult r = RunPooledContext(ctx, c, command);
  cancel();
  if (r.error && r.error->Is(Context::DeadlineExceeded())) {
    r.error = Errorf("timed out after %s", limit);
  }
  return r;
}

Result<void> StreamPooled(const Client& c, std::string_view command, Writer& out) {
  auto s = getSession(c);
  if (!s) return Fail(s.error());
  std::shared_ptr<Channel> ch = *s;
  auto err = std::make_shared<OutputBuffer>(kStderrLimit);
  ch->SetStderrSink([err](std::string_view d) { err->Write(d); });
  auto run = ch->Exec(std::string(command));
  if (!run) {
    ch->Close();
    return Fail(RemoteFailed(run.error(), *err));
  }
  char buf[32 * 1024];
  for (;;) {
    auto n = ch->Read(buf, sizeof buf);
    if (!n) break;  // the wait below reports why
    if (*n == 0) break;
    if (auto w = out.Write(std::string_view(buf, *n)); !w) {
      ch->Close();
      return Fail(w.error());
    }
  }
  run = ch->Wait();
  ch->Close();
  if (!run) return Fail(RemoteFailed(run.error(), *err));
  return Ok();
}

Result<void> StreamInPooledContext(const Context& ctx, const Client& c, std::string_view command,
                                   Reader& in) {
  auto s = getSession(c);
  if (!s) return Fail(s.error());
  std::shared_ptr<Channel> ch = *s;
  std::stop_callback on_done(ctx.Token(), [ch] { ch->Close(); });
  auto err = std::make_shared<OutputBuffer>(kStderrLimit);
  ch->DiscardStdout();
  ch->SetStderrSink([err](std::string_view d) { err->Write(d); });
  auto run = ch->Exec(std::string(command));
  std::optional<Error> read_error;
  if (run) {
    char buf[32 * 1024];
    for (;;) {
      auto n = in.Read(buf, sizeof buf);
      if (!n) {
        read_error = n.error();
        break;
      }
      if (*n == 0) break;
      if (!ch->Write(std::string_view(buf, *n))) break;  // the command ended; Wait says how
    }
    if (!read_error) {
      (void)ch->CloseWrite();
      run = ch->Wait();
    }
  }
  ch->Close();
  if (ctx.Done()) return Fail(ctx.Err().value_or(Context::Canceled()));
  if (read_error) return Fail(*read_error);
  if (!run) return Fail(RemoteFailed(run.error(), *err));
  return Ok();
}

Result<void> StreamInPooled(const Client& c, std::string_view command, Reader& in) {
  return StreamInPooledContext(Context::Background(), c, command, in);
}

Result<std::shared_ptr<Stream>> DialPooled(const Client& c, const std::string& address) {
  return SharedPool().Dial(c, address);
}

Result<std::shared_ptr<Stream>> Pool::Dial(const Client& c, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  int port = 0;
  for (char ch : hp->second) {
    if (ch < '0' || ch > '9' || port > 65535) return Fail(Sprintf("invalid port %q", hp->second));
    port = port * 10 + (ch - '0');
  }
  const std::string sig = c.Signature();
  Table& pool = *table_;
  for (const auto& pc : pool.Snapshot(sig)) {
    auto ch = pc->conn->OpenDirectTCPIP(hp->first, port);
    if (ch) {
      pool.Touch(pc);
      return std::shared_ptr<Stream>(*ch);
    }
    if (pc->conn->Ended() || ch.error().Is(ConnectionLost())) {
      pool.Remove(sig, pc);  // a dead connection; try the next
      continue;
    }
    return Fail(ch.error());  // the server's own refusal
  }
  auto conn = connect(c);
  if (!conn) return Fail(conn.error());
  pool.Add(sig, *conn);
  auto ch = (*conn)->OpenDirectTCPIP(hp->first, port);
  if (!ch) return Fail(ch.error());
  return std::shared_ptr<Stream>(*ch);
}

}  // namespace vl::ssh
