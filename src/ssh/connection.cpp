/*
 * Runs each SSH connection on an I/O thread of its own, because a libssh session must not be used
 * by two threads at once. Callers do not call libssh themselves: they post an Op, or change a
 * channel's queues and flags under its lock, and wake the thread through an eventfd. The thread's
 * loop steps the ops, moves bytes for the channels, sends keepalives and polls. Results come back
 * through condition variables or sinks. When the loop ends, Teardown fails what is still waiting,
 * frees the session and runs the end callbacks.
 */
#include "ssh/connection.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "base/format.h"

namespace vl::ssh {

namespace {

// The most bytes moved by a single channel read or write.
constexpr size_t kChunk = 32 * 1024;
// Bytes queued for a reader (or a writer) before the I/O thread stops taking more.
constexpr size_t kQueueCap = 256 * 1024;

// Read once when a connection's loop starts, so a new value applies to connections started
// afterwards and not to those already running.
std::atomic<int64_t> g_keepalive_ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

// Where a stream's bytes go: kept for Read, handed to a function on the I/O thread, or read and
// dropped. Dropping still reads, so the remote side is not held up by output nobody wants.
enum class Mode { kQueue, kSink, kDiscard };

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// State of one channel shared between its callers and the I/O thread.
struct ChannelCore {
  // I/O thread only.
  ssh_channel ch = nullptr;
  // libssh keeps a pointer to this struct and not a copy, so it is stored with the channel's state
  // and not on the stack of NewChannelCore.
  ssh_channel_callbacks_struct callbacks{};
  bool eof_sent = false;
  bool freed = false;

  // Guards the fields below it. The library's callbacks take it as well, so it must not be held
  // during a libssh call that may process packets.
  std::mutex mu;
  std::condition_variable_any cv;
  Mode out_mode = Mode::kQueue;
  // Stderr is dropped unless a sink or MergeStderr asks for it, so a command that writes much
  // there cannot stall.
  Mode err_mode = Mode::kDiscard;
  bool merge_err = false;
  SinkFn out_sink, err_sink;
  std::string out_q;
  // Bytes that Write has accepted and libssh has not yet taken; the front goes out first.
  std::string tx;
  bool want_eof = false;
  bool want_close = false;
  bool eof = false;            // remote EOF seen and every byte before it delivered
  bool remote_closed = false;  // the remote side closed the channel
  bool finished = false;       // nothing more will happen on this channel
  std::optional<int> exit_status;
  std::string exit_signal;
  std::optional<Error> error;  // the channel or its connection failed

  // Call with `mu` held. The first call decides, and later ones just wake the waiters again. A
  // reason is dropped when an exit status or signal is already known, so that Wait reports how the
  // command ended and not how the channel did.
  void Finish(std::optional<Error> why) {
    if (!finished) {
      finished = true;
      if (why && !error && !exit_status && exit_signal.empty()) error = std::move(why);
    }
    cv.notify_all();
  }
};

// One step of work on the I/O thread: returns true when done, false to be called again after
// more I/O. `fail` runs instead when the connection ends first.
struct Op {
  // Must not block, since the connection's channels and other ops wait for the same thread. It is
  // called again from the start after each false, so progress has to be kept in what it captures.
  std::function<bool()> step;
  // Runs on the I/O thread, or on the poster's own when the connection had already ended.
  std::function<void(const Error&)> fail;
};

// Attaches the ConnectionLost cause, so callers can recognise a lost connection whatever the text
// says.
static Error LostError(std::string text) {
  return Error::WithCause(std::move(text), ConnectionLost());
}

// Held by the I/O thread as well as by the Connection and Channel objects, so it outlives
// whichever of them goes first. After Start the session and the event belong to the I/O thread.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  int wake_fd = -1;
  std::string name;
  // The count of received packets tells the loop whether anything arrived during a pass.
  ssh_counter_struct rx_counter{};
  ssh_counter_struct tx_counter{};

  // I/O thread only.
  std::vector<Op> ops;
  std::vector<std::shared_ptr<ChannelCore>> chans;

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  // Ops on their way to the I/O thread, which moves them to `ops` at the start of a pass.
  std::deque<Op> incoming;
  bool stop = false;
  bool ended = false;
  std::optional<Error> end_error;
  std::vector<std::function<void()>> on_end;

  // The eventfd is closed here and not in Teardown, because a channel may still call Wake after
  // the connection has ended.
  ~ConnectionCore() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Adds to the eventfd's counter, so several wakes before the next poll merge into one.
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Either the op is queued or its `fail` runs, here or in Teardown. The check and the push share
  // one lock with Teardown's switch to ended, so no op can slip in after the queue was emptied.
  void Post(Op op) {
    std::optional<Error> gone;
    {
      std::lock_guard lock(mu);
      if (ended) {
        gone = end_error.value_or(LostError("ssh: connection closed"));
      } else {
        incoming.push_back(std::move(op));
      }
    }
    if (gone) {
      // Outside the lock, and with `op` still intact: it is moved from only on the other branch.
      op.fail(*gone);
      return;
    }
    Wake();
  }

  std::string LibError() const { return ssh_get_error(session); }
  bool Broken() const {
    return ssh_is_connected(session) == 0 ||
           (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  void Run();
  bool ServiceChannel(ChannelCore& c);
  void Teardown();
};

namespace {

// Every running I/O thread, so that the process can end them before it exits.
struct Registry {
  // `live` holds weak references so that the registry keeps no connection alive. `running` counts
  // threads, which a weak reference cannot show.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<ConnectionCore>> live;
  int running = 0;
};

Registry& TheRegistry() {
  // Not destroyed on purpose: a detached thread may still call Unregister while the process is
  // destroying its statics.
  static auto* r = new Registry;
  return *r;
}

void CloseAllAtExit();

// Must run before the thread starts, so that an exit in between already counts it. Entries of
// connections that are gone are dropped here, which keeps the list from growing.
void Register(const std::shared_ptr<ConnectionCore>& core) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(CloseAllAtExit); });
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.live.erase(
      std::remove_if(r.live.begin(), r.live.end(), [](const auto& w) { return w.expired(); }),
      r.live.end());
  r.live.push_back(core);
  r.running++;
}

void Unregister() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.running--;
  r.cv.notify_all();
}

int DrainWake(socket_t fd, int /*revents*/, void* /*userdata*/) {
  // Reading sets the counter back to zero; otherwise the poll would report the descriptor again at
  // once. The work itself is picked up by the next pass of the loop.
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
  return 0;
}

// Runs on the I/O thread from inside a libssh call. It just records the status; waiters are woken
// later, when the channel finishes.
void OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  std::lock_guard lock(c->mu);
  c->exit_status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  std::lock_guard lock(c->mu);
  c->exit_signal = signal != nullptr ? signal : "?";
}

void OnClose(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  std::lock_guard lock(c->mu);
  // Does not finish the channel, because bytes received before the close may still wait to be
  // read. ServiceChannel finishes it once they are delivered.
  c->remote_closed = true;
}

std::shared_ptr<ChannelCore> NewChannelCore(ssh_channel ch) {
  auto c = std::make_shared<ChannelCore>();
  c->ch = ch;
  c->callbacks.userdata = c.get();
  c->callbacks.channel_exit_status_function = OnExitStatus;
  c->callbacks.channel_exit_signal_function = OnExitSignal;
  c->callbacks.channel_close_function = OnClose;
  // Fills in the struct's size, which libssh checks when the callbacks are set, so it has to come
  // first.
  ssh_callbacks_init(&c->callbacks);
  ssh_set_channel_callbacks(ch, &c->callbacks);
  return c;
}

// Frees the library's channel once; later callbacks must not reach the core.
void FreeChannel(ChannelCore& c) {
  if (c.freed || c.ch == nullptr) return;
  ssh_remove_channel_callbacks(c.ch, &c.callbacks);
  ssh_channel_close(c.ch);
  ssh_channel_free(c.ch);
  c.ch = nullptr;
  c.freed = true;
}

}  // namespace

// One pass over a channel: copy its settings, read, write, send EOF, then look for the end. The
// lock is taken in short pieces and released around the libssh calls and the sinks. Returns true
// when something moved, which makes Run go round again without waiting.
bool ConnectionCore::ServiceChannel(ChannelCore& c) {
  bool progress = false;
  Mode out_mode, err_mode;
  bool merge, want_close, want_eof;
  size_t out_room;
  std::string chunk;
  SinkFn out_sink, err_sink;
  {
    std::lock_guard lock(c.mu);
    want_close = c.want_close;
    if (c.finished && !want_close) want_close = true;  // ended by the remote side: free it
    out_mode = c.out_mode;
    err_mode = c.err_mode;
    merge = c.merge_err;
    want_eof = c.want_eof;
    // With 250000 bytes queued, 12144 of the 262144 are left. A reader may take more out
    // meanwhile, so the true room is this or larger and the cap holds.
    out_room = c.out_q.size() < kQueueCap ? kQueueCap - c.out_q.size() : 0;
    // A copy, because the write happens without the lock. Callers add to `tx` at the end only, so
    // its front still matches the copy when the written part is erased.
    chunk = c.tx.substr(0, kChunk);
    out_sink = c.out_sink;
    err_sink = c.err_sink;
  }
  if (want_close) {
    // Outside the channel's lock: closing may process packets, and so run callbacks.
    FreeChannel(c);
    std::lock_guard lock(c.mu);
    c.Finish(Error("ssh: channel closed"));
    return true;
  }

  std::optional<Error> failure;
  char buf[kChunk];
  // Reads one stream while there is room; returns false on failure.
  auto pump = [&](int is_stderr, Mode mode, const SinkFn& sink) {
    // At most 8 reads of 32 KiB, 256 KiB per stream and pass, so that one busy channel does not
    // hold up the others.
    for (int rounds = 0; rounds < 8; ++rounds) {
      size_t want = kChunk;
      if (mode == Mode::kQueue) {
        // What is not read stays in libssh, whose receive window then stops growing. A slow reader
        // thus slows the remote sender instead of filling memory.
        if (out_room == 0) return;
        want = std::min(want, out_room);
      }
      int n = ssh_channel_read_nonblocking(c.ch, buf, static_cast<uint32_t>(want), is_stderr);
      if (n == SSH_ERROR) {
        failure = Error(LibError());
        return;
      }
      if (n <= 0) return;  // nothing now, or the end (SSH_EOF)
      progress = true;
      std::string_view data(buf, static_cast<size_t>(n));
      if (mode == Mode::kQueue) {
        std::lock_guard lock(c.mu);
        c.out_q.append(data);
        // Shared by both calls of `pump`: with merged streams, stderr gets the room stdout has
        // left.
        out_room -= data.size();
        c.cv.notify_all();
      } else if (mode == Mode::kSink && sink) {
        // Called on the I/O thread without a lock. A sink that waits for an open or a request on
        // the same connection would wait forever, since this thread has to answer it.
        sink(data);
      }
    }
  };
  pump(0, out_mode, out_sink);
  if (!failure) {
    // Merged stderr takes stdout's mode and sink, and its own settings are ignored. Within a pass
    // stdout is read first, so the order of the two as written is not kept exactly.
    if (merge) {
      pump(1, out_mode, out_sink);
    } else {
      pump(1, err_mode, err_sink);
    }
  }

  if (!failure && !chunk.empty()) {
    int n = ssh_channel_write(c.ch, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (n == SSH_ERROR) {
      failure = Error(LibError());
    } else if (n > 0) {
      progress = true;
      std::lock_guard lock(c.mu);
      // libssh may take less than offered when the remote window is small: of 32768 bytes with
      // 10000 taken, 22768 stay at the front for a later pass.
      c.tx.erase(0, static_cast<size_t>(n));
      c.cv.notify_all();
    }
  }
  if (!failure && want_eof && !c.eof_sent) {
    bool drained;
    {
      std::lock_guard lock(c.mu);
      // Looked up afresh, since part of the chunk may be left and Write may have added more. An
      // EOF sent earlier would cut those bytes off.
      drained = c.tx.empty();
    }
    if (drained) {
      c.eof_sent = true;
      if (ssh_channel_send_eof(c.ch) == SSH_ERROR) failure = Error(LibError());
      progress = true;
    }
  }

  // libssh reports the end only once its own buffers for the channel are empty, so bytes still
  // held back for lack of room keep this false.
  bool at_eof = ssh_channel_is_eof(c.ch) != 0;
  std::lock_guard lock(c.mu);
  if (failure) {
    // Returning true brings on another pass at once, and that one sees `finished` and frees the
    // channel.
    c.Finish(failure);
    return true;
  }
  if (at_eof && !c.eof) {
    c.eof = true;
    progress = true;
    c.cv.notify_all();
  }
  // Needs both: the close can arrive while output is still unread, and an EOF can come before the
  // exit status.
  if (c.eof && c.remote_closed && !c.finished) {
    c.Finish(std::nullopt);
    progress = true;
  }
  return progress;
}

// The body of the I/O thread. A pass takes in new ops, steps the pending ones, serves the
// channels, checks the link, sends a keepalive when due and then polls. A stop request or a broken
// link leads out of the loop and into Teardown.
void ConnectionCore::Run() {
  // Non-blocking, so that a slow answer shows up as SSH_AGAIN in one op instead of stopping the
  // whole connection.
  ssh_set_blocking(session, 0);
  ssh_set_counters(session, &tx_counter, &rx_counter);
  const auto interval = std::chrono::nanoseconds(g_keepalive_ns.load());
  auto next_keepalive = SteadyClock::now() + interval;

  for (;;) {
    {
      std::lock_guard lock(mu);
      // Moved out under the lock but run without it, so callers can go on posting while the steps
      // work.
      while (!incoming.empty()) {
        ops.push_back(std::move(incoming.front()));
        incoming.pop_front();
      }
      if (stop) {
        end_error = LostError("ssh: connection closed");
        break;
      }
    }
    // Any libssh call below may take in packets, also ones for a channel already served in this
    // pass. A changed count therefore rules out sleeping.
    uint64_t packets_before = rx_counter.in_packets;
    bool progress = false;

    for (size_t i = 0; i < ops.size();) {
      // An op that is not done keeps its place and does not hold up the ones behind it.
      if (ops[i].step()) {
        ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
        progress = true;
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i < chans.size();) {
      progress |= ServiceChannel(*chans[i]);
      // The core leaves this list, but a Channel object may still hold it, so its exit status and
      // queued output stay readable.
      if (chans[i]->freed) {
        chans.erase(chans.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }

    if (Broken()) {
      std::string why = LibError();
      end_error = LostError(why.empty() ? "ssh: connection lost" : "ssh: connection lost: " + why);
      break;
    }

    auto now = SteadyClock::now();
    if (now >= next_keepalive) {
      // OpenSSH's keepalive request with want-reply. A request still waiting for its answer is
      // not repeated: the first call collects a finished answer, the second sends anew.
      ssh_send_keepalive(session);
      ssh_send_keepalive(session);
      next_keepalive = now + interval;
    }

    int wait_ms = 0;
    if (!progress && rx_counter.in_packets == packets_before) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - now);
      // No longer than until the next keepalive, and within 1 to 1000 ms. With 30 s left the wait
      // is 1000; with less than 1 ms left the cast gives 0, and the lower bound keeps the loop
      // from spinning.
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1000));
    }
    // A poll error alone does not end the loop; the session must be broken as well.
    if (ssh_event_dopoll(event, wait_ms) == SSH_ERROR && Broken()) {
      std::string why = LibError();
      end_error = LostError(why.empty() ? "ssh: connection lost" : "ssh: connection lost: " + why);
      break;
    }
  }
  Teardown();
}

// Ends everything that hangs on the connection, on the I/O thread. Channels finish first, then the
// queue is closed to new ops, the pending ones fail and the session is freed. `fail` functions and
// end callbacks run without the lock, since they may call back into the connection.
void ConnectionCore::Teardown() {
  Error why = end_error.value_or(LostError("ssh: connection closed"));
  for (auto& c : chans) {
    std::lock_guard lock(c->mu);
    c->ch = nullptr;  // freed with the session below
    c->freed = true;
    c->Finish(why);
  }
  chans.clear();
  std::vector<Op> pending;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu);
    // From here on Post and OnEnd act on the caller's thread. Emptying both lists under the same
    // lock makes each op and callback run in one place only.
    ended = true;
    end_error = why;
    for (auto& op : incoming) pending.push_back(std::move(op));
    incoming.clear();
    callbacks.swap(on_end);
  }
  for (auto& op : ops) pending.push_back(std::move(op));
  ops.clear();
  for (auto& op : pending) op.fail(why);

  ssh_event_remove_fd(event, wake_fd);
  // The event refers to the session, so it has to let go before the session is freed.
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  event = nullptr;
  ssh_disconnect(session);
  ssh_free(session);
  session = nullptr;

  cv.notify_all();
  for (auto& fn : callbacks) fn();
}

namespace {

// Ends every connection when the process exits, so that no I/O thread is cut off mid-call.
void CloseAllAtExit() {
  Registry& r = TheRegistry();
  // Strong references are gathered first, so that the registry's lock is not held while the
  // connections' own locks are taken.
  std::vector<std::shared_ptr<ConnectionCore>> cores;
  {
    std::lock_guard lock(r.mu);
    for (auto& w : r.live) {
      if (auto c = w.lock()) cores.push_back(std::move(c));
    }
  }
  for (auto& c : cores) {
    {
      std::lock_guard lock(c->mu);
      c->stop = true;
    }
    c->Wake();
  }
  cores.clear();
  std::unique_lock lock(r.mu);
  // The wait has a limit because a thread may be stuck, for instance in a sink; the process then
  // exits without it.
  r.cv.wait_for(lock, std::chrono::seconds(3), [&] { return r.running == 0; });
}

}  // namespace

// ---- Connection ----

const Error& ConnectionLost() {
  // One object for the whole process and not destroyed, so threads still running at exit can use
  // it.
  static const Error* e = new Error(Error::Sentinel("ssh: connection lost"));
  return *e;
}

// Apart from ConnectionLost because the connection itself goes on and other channels keep working.
const Error& SessionOpenTimedOut() {
  static const Error* e = new Error(Error::Sentinel("ssh: timed out opening a session"));
  return *e;
}

// Takes over the session, which Teardown later frees; the caller must not use it afterwards.
std::shared_ptr<Connection> Connection::Start(ssh_session session, std::string name) {
  auto core = std::make_shared<ConnectionCore>();
  core->session = session;
  core->name = std::move(name);
  core->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  core->event = ssh_event_new();
  ssh_event_add_session(core->event, session);
  ssh_event_add_fd(core->event, core->wake_fd, POLLIN, DrainWake, nullptr);
  // Before the thread is created, or a short-lived one could count itself out before it was
  // counted in.
  Register(core);
  // Detached because the connection's last user may drop it from any thread, this one
  // included; the registry counts it instead, and CloseAllAtExit stops every one and waits for
  // them (at most 3 s).
  std::thread([core]() mutable {
    core->Run();
    // Dropped before Unregister, so this thread is done with the core when the wait at exit sees
    // the count fall.
    core.reset();
    OPENSSL_thread_stop();  // this thread's crypto state goes now, not at some later exit
    Unregister();
  }).detach();
  return std::shared_ptr<Connection>(new Connection(core));
}

// Dropping the object does not end the connection: the I/O thread holds the core and runs until
// Close, a lost link or the end of the process.
Connection::~Connection() = default;

void Connection::SetKeepaliveInterval(Duration d) { g_keepalive_ns.store(d.count()); }

// Asks for the end and returns at once; Wait tells when it has come. Further calls do nothing.
void Connection::Close() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended || core_->stop) return;
    core_->stop = true;
  }
  core_->Wake();
}

bool Connection::Ended() const {
  std::lock_guard lock(core_->mu);
  return core_->ended;
}

// Not for a sink or another function on the I/O thread: that thread is the one that sets `ended`,
// so it would wait for itself.
void Connection::Wait() const {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->ended; });
}

// `fn` runs once, on the I/O thread when the connection ends, or right here when it already has.
// The caller's locks should allow for both.
void Connection::OnEnd(std::function<void()> fn) {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->ended) {
      core_->on_end.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

namespace {

// The answer of a posted open, handed from the I/O thread to the waiting caller.
struct OpenResult {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;
  std::shared_ptr<ChannelCore> chan;
  std::optional<Error> err;
};

}  // namespace

// Posts an op that opens the channel and waits for its answer, the limit or the context. Giving up
// does not withdraw the op: it is marked abandoned, and a channel that opens later is closed by
// the step. A limit of zero waits without a deadline.
static Result<std::shared_ptr<Channel>> OpenChannel(const std::shared_ptr<ConnectionCore>& core,
                                                    std::function<int(ssh_channel)> open,
                                                    Duration limit, const Context& ctx) {
  auto res = std::make_shared<OpenResult>();
  // A plain pointer, as the core itself stores the op and a shared one would form a cycle. Steps
  // run on the I/O thread, which holds the core.
  ConnectionCore* raw = core.get();
  // Kept outside the step so that repeated calls continue with the same channel.
  auto ch = std::make_shared<ssh_channel>(nullptr);
  auto finish = [res](std::shared_ptr<ChannelCore> chan, std::optional<Error> err) {
    std::lock_guard lock(res->mu);
    res->chan = std::move(chan);
    res->err = std::move(err);
    res->done = true;
    res->cv.notify_all();
  };
  Op op;
  op.step = [raw, res, ch, open, finish]() -> bool {
    // True on the first call only: after SSH_AGAIN libssh expects the same call on the same
    // channel, not a new one.
    if (*ch == nullptr) {
      *ch = ssh_channel_new(raw->session);
      if (*ch == nullptr) {
        finish(nullptr, Error(raw->LibError()));
        return true;
      }
    }
    int rc = open(*ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      std::string why = raw->LibError();
      if (why.empty()) why = "ssh: channel open failed";
      // Tells a refusal by the server, after which the connection can still be used, from a lost
      // connection.
      bool broken = raw->Broken();
      ssh_channel_free(*ch);
      *ch = nullptr;
      finish(nullptr, broken ? LostError(why) : Error(why));
      return true;
    }
    auto chan = NewChannelCore(*ch);
    *ch = nullptr;
    bool abandoned;
    {
      std::lock_guard lock(res->mu);
      abandoned = res->abandoned;
    }
    if (abandoned) {
      FreeChannel(*chan);  // the caller gave up waiting: close the late channel
      return true;
    }
    // Only channels in this list are served by the loop; without this no byte would move.
    raw->chans.push_back(chan);
    finish(chan, std::nullopt);
    return true;
  };
  op.fail = [res, finish](const Error& why) { finish(nullptr, why); };
  core->Post(std::move(op));

  std::unique_lock lock(res->mu);
  bool limited = limit > Duration::zero();
  auto deadline = SteadyClock::now() + limit;
  std::stop_token token = ctx.Token();
  while (!res->done) {
    if (ctx.Done()) {
      res->abandoned = true;
      return Fail(ctx.Err().value_or(Context::Canceled()));
    }
    if (limited) {
      if (!res->cv.wait_until(lock, token, deadline, [&] { return res->done; })) {
        // A cancelled context also ends the wait. Going back to the top reports it as a
        // cancellation, even when the deadline has passed too.
        if (ctx.Done()) continue;
        if (SteadyClock::now() >= deadline) {
          res->abandoned = true;
          return Fail(SessionOpenTimedOut());
        }
      }
    } else {
      res->cv.wait(lock, token, [&] { return res->done; });
    }
  }
  if (res->err) return Fail(*res->err);
  return std::make_shared<Channel>(core, res->chan);
}

Result<std::shared_ptr<Channel>> Connection::OpenSession(Duration limit, const Context& ctx) {
  return OpenChannel(
      core_, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, limit, ctx);
}

// Has no limit of its own and waits until the server answers or the connection ends. The last two
// arguments of the open name the originator, which the protocol asks for.
Result<std::shared_ptr<Channel>> Connection::OpenDirectTCPIP(const std::string& host, int port) {
  return OpenChannel(
      core_,
      [host, port](ssh_channel ch) {
        return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
      },
      Duration::zero(), Context::Background());
}

// ---- Channel ----

Channel::Channel(std::shared_ptr<ConnectionCore> conn, std::shared_ptr<ChannelCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

// Only marks the channel. The I/O thread frees the library's side later, and its list keeps the
// core alive until then.
Channel::~Channel() { Close(); }

// Best set before the command starts: bytes already queued stay for Read and are not passed to the
// sink. A pass under way uses the copy it took, so a replaced sink may still be called.
void Channel::SetStdoutSink(SinkFn sink) {
  std::lock_guard lock(core_->mu);
  core_->out_sink = std::move(sink);
  core_->out_mode = Mode::kSink;
}

void Channel::SetStderrSink(SinkFn sink) {
  std::lock_guard lock(core_->mu);
  core_->err_sink = std::move(sink);
  core_->err_mode = Mode::kSink;
}

void Channel::MergeStderr() {
  std::lock_guard lock(core_->mu);
  core_->merge_err = true;
}

// With MergeStderr this drops stderr too, since it follows stdout's mode.
void Channel::DiscardStdout() {
  std::lock_guard lock(core_->mu);
  core_->out_mode = Mode::kDiscard;
}

// Runs `fn` on the I/O thread, repeating it while it returns SSH_AGAIN, and waits for the outcome.
// Cancelling ends just the wait: the request stays posted, so a cancelled Exec may still start its
// command. `fn` must therefore own what it uses and not refer to the caller's stack.
Result<void> Channel::Request(std::function<int(ssh_channel)> fn, const Context& ctx) {
  struct Answer {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<Error> err;
  };
  auto answer = std::make_shared<Answer>();
  auto finish = [answer](std::optional<Error> err) {
    std::lock_guard lock(answer->mu);
    answer->err = std::move(err);
    answer->done = true;
    answer->cv.notify_all();
  };
  ConnectionCore* raw = conn_.get();
  auto core = core_;
  Op op;
  op.step = [raw, core, fn, finish]() -> bool {
    // The channel may have been freed between the post and this step.
    if (core->ch == nullptr) {
      finish(Error("ssh: channel closed"));
      return true;
    }
    int rc = fn(core->ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      std::string why = raw->LibError();
      finish(Error(why.empty() ? "ssh: channel request failed" : why));
    } else {
      finish(std::nullopt);
    }
    return true;
  };
  op.fail = [finish](const Error& why) { finish(why); };
  conn_->Post(std::move(op));
  std::unique_lock lock(answer->mu);
  answer->cv.wait(lock, ctx.Token(), [&] { return answer->done; });
  if (!answer->done) return Fail(ctx.Err().value_or(Context::Canceled()));
  if (answer->err) return Fail(*answer->err);
  return Ok();
}

Result<void> Channel::RequestPty(const std::string& term, int cols, int rows) {
  // Captured by value, because the string behind c_str() must last until the final repetition.
  return Request([term, cols, rows](ssh_channel ch) {
    return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows);
  });
}

Result<void> Channel::WindowChange(int cols, int rows) {
  return Request(
      [cols, rows](ssh_channel ch) { return ssh_channel_change_pty_size(ch, cols, rows); });
}

Result<void> Channel::Exec(const std::string& command, const Context& ctx) {
  return Request(
      [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); }, ctx);
}

Result<void> Channel::StartShell() {
  return Request([](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

Result<void> Channel::Signal(const std::string& name) {
  return Request(
      [name](ssh_channel ch) { return ssh_channel_request_send_signal(ch, name.c_str()); });
}

// Blocks until there is data, the remote EOF or the end of the channel, and returns what is there,
// up to `n`. Queued bytes are handed out before an end or an error is told, so 0 for a non-zero
// `n` means the end.
Result<size_t> Channel::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  size_t got = 0;
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->out_q.empty() || core_->eof || core_->finished; });
    if (core_->out_q.empty()) {
      // A clean end of the remote stream reads as 0; a broken channel as its error.
      if (!core_->eof && core_->error) return Fail(*core_->error);
      return size_t{0};
    }
    got = std::min(n, core_->out_q.size());
    std::memcpy(buf, core_->out_q.data(), got);
    core_->out_q.erase(0, got);
  }
  conn_->Wake();  // room again: let the I/O thread read on
  return got;
}

// Returns when the data is queued, not when it is sent. Of 600 KiB the first 256 go in at once,
// and the rest follows as the I/O thread makes room. After an error, part of the data may already
// have gone out.
Result<void> Channel::Write(std::string_view data) {
  while (!data.empty()) {
    {
      std::unique_lock lock(core_->mu);
      core_->cv.wait(lock, [&] {
        return core_->tx.size() < kQueueCap || core_->finished || core_->want_close;
      });
      if (core_->finished || core_->want_close || core_->remote_closed) {
        return Fail(core_->error.value_or(Error("ssh: channel closed")));
      }
      size_t take = std::min(data.size(), kQueueCap - core_->tx.size());
      core_->tx.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    conn_->Wake();
  }
  return Ok();
}

// Queued data still goes out first: the I/O thread sends the EOF once `tx` is empty. Reading is
// not affected.
Result<void> Channel::CloseWrite() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->finished) return Ok();
    core_->want_eof = true;
  }
  conn_->Wake();
  return Ok();
}

void Channel::Close() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->want_close) return;
    core_->want_close = true;
    // Finished here and not just by the I/O thread, so that blocked readers, writers and waiters
    // return at once.
    if (!core_->finished) core_->Finish(Error("ssh: channel closed"));
  }
  conn_->Wake();
}

// Empty until the server has sent a status, and for good when the command was ended by a signal.
std::optional<int> Channel::ExitStatus() const {
  std::lock_guard lock(core_->mu);
  return core_->exit_status;
}

// Waits for the end of the channel, which comes after all output has been taken in. Output left in
// the queue must be read meanwhile: beyond 256 KiB the rest stays in libssh and the end is not
// reached. An exit status wins over a signal, and a signal over a channel error.
Result<void> Channel::Wait(const Context& ctx) {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, ctx.Token(), [&] { return core_->finished; });
  if (!core_->finished) return Fail(ctx.Err().value_or(Context::Canceled()));
  if (core_->exit_status) {
    if (*core_->exit_status == 0) return Ok();
    return Fail(Sprintf("Process exited with status %d", *core_->exit_status));
  }
  if (!core_->exit_signal.empty()) {
    return Fail(Sprintf("Process exited with signal %s", core_->exit_signal));
  }
  if (core_->error) return Fail(*core_->error);
  return Fail("wait: remote command exited without exit status or exit signal");
}

}  // namespace vl::ssh
