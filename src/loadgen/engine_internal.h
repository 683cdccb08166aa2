// The engine's inner parts, shared by its translation units and tests: the run's state, the
// record the virtual users share, the samples queue, the rate limiter, step execution and the
// drivers. Includes Asio; only the engine's own files include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/http/async/client.h"
#include "base/http/async/io_threads.h"
#include "base/http/async/stopper.h"
#include "base/http/async/timeline.h"
#include "loadgen/cookies.h"
#include "loadgen/engine.h"

namespace vl::loadgen {

namespace async = vl::http::async;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr size_t kKeptBody = 1 << 20;
// Room for several of the writer's naps at the rates of a thousand users on loopback: a full
// queue stalls the users.
inline constexpr size_t kQueueSize = 32768;
// popAll wakes for this many waiting samples, or after kQueueNap with fewer: each wake of the
// writer takes a core from a user's thread for a while, and fewer, longer turns cost those
// threads less than many short ones.
inline constexpr size_t kQueueWake = 1024;
inline constexpr std::chrono::milliseconds kQueueNap{10};

// The sample's result.jtl line, as csvRecord(jtlRow(s)) writes it, appended to out.
void appendJtlRecord(std::string& out, const Sample& s);

// Samples on their way to the writer, each with its result.jtl line already written out: the
// users' threads share that work, which the one writer would otherwise do alone while they
// wait for cores.
struct samplePack {
  std::vector<Sample> list;
  std::string jtl;  // the lines of `list`, in its order
  void add(Sample&& s) {
    appendJtlRecord(jtl, s);
    list.push_back(std::move(s));
  }
  size_t size() const { return list.size(); }
  bool empty() const { return list.empty(); }
  void clear() {
    list.clear();
    jtl.clear();
  }
};

// A bounded queue of samples from many users to the one writer.
class SampleQueue {
 public:
  explicit SampleQueue(size_t cap) : cap_(cap), wake_(std::min(kQueueWake, cap)) {}
  // Takes all of `batch` (left empty) under one lock; false, with `batch` untouched, when the
  // queue is full or closed. `force` takes it however full the queue is.
  bool tryPushAll(samplePack& batch, bool force = false);
  // Blocks for samples and takes all that wait, in order; false once closed and empty. It
  // returns once kQueueWake samples wait, at the latest kQueueNap after the first one came.
  // The queue and `out` trade their storage, so a steady run allocates none.
  bool popAll(samplePack& out);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  samplePack q_;
  size_t cap_;
  size_t wake_;
  bool closed_ = false;
  bool sleeping_ = false;  // popAll waits on an empty queue (until any sample)
};

// The users of one io thread hand their samples over together: a lock and a wake of the writer
// per sample cost them more than the request. A batch goes once it holds kBatch samples, or
// kBatchWait after its first sample came.
inline constexpr size_t kBatch = 64;
inline constexpr std::chrono::milliseconds kBatchWait{2};

// One io thread's batch; used on that thread only, until finish.
class sampleBatch {
 public:
  sampleBatch(SampleQueue& q, boost::asio::any_io_executor ex);
  void add(Sample&& s);
  // The batch is big enough to go (a user then waits until push takes it).
  bool full() const { return samples_.size() >= kBatch; }
  // Hands the batch to the queue; false when the queue is full.
  bool push() { return q_.tryPushAll(samples_); }
  // On its thread, after the users: hands over what is left whatever the queue holds, and
  // stops the timer for good.
  void finish();

 private:
  void arm();
  SampleQueue& q_;
  samplePack samples_;
  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  bool finished_ = false;
};

// The batches of all io threads; it must outlive the io threads (a timer's last call may come
// after finish).
class sampleBatches {
 public:
  sampleBatches(SampleQueue& q, async::IoThreads& io);
  sampleBatch& at(size_t k) { return *b_[k % b_.size()]; }
  // Once every user has ended: finishes each batch on its own thread.
  void finish();

 private:
  async::IoThreads& io_;
  std::vector<std::unique_ptr<sampleBatch>> b_;
};

// The run's request-rate ceiling: a tick every 1/rps seconds shared by all users; a tick that
// passes while nobody waits is kept for one later request only.
class rateLimiter {
 public:
  rateLimiter(double rps, SteadyTime start);
  bool limited() const { return period_.count() > 0; }
  Duration period() const { return period_; }
  // Reserves the next tick: the moment the caller may send.
  SteadyTime reserve(SteadyTime now);
  // Waits for a tick; false when the load ended first.
  boost::asio::awaitable<bool> wait(async::Stopper* stop);

 private:
  Duration period_{0};
  SteadyTime start_;
  std::mutex mu_;
  int64_t last_ = 0;  // index of the last tick taken (ticks at start + k × period, k ≥ 1)
};

// Where arrivals of the open model meet free pool users; it holds nothing, so an arrival that
// finds nobody waiting is dropped.
class handOver {
 public:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(ex, SteadyTime::max()) {}
    boost::asio::steady_timer timer;
    bool got = false;  // set under the hand-over's lock
  };
  // Waits for one arrival; false when the load ended.
  boost::asio::awaitable<bool> take(async::Stopper* stop);
  // Gives one arrival to a waiting user; false when none waits.
  bool offer();
  // Users waiting now.
  size_t waiting();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiting_;
};

// A step's request when nothing in it (nor the base URL) names a variable or a function: built
// once per run instead of per request.
struct fixedStep {
  async::Request req;
  int64_t overhead = 0;  // approxRequestOverhead's part from the method and the URL
};

struct shared {
  async::Client* client = nullptr;
  rateLimiter* limiter = nullptr;
  sampleBatches* out = nullptr;
  SampleQueue* queue = nullptr;    // where the batches go
  async::Stopper* stop = nullptr;  // the load context
  async::IoThreads* io = nullptr;
  handOver* arrivals = nullptr;  // the open model's while its driver runs (set under colMu)
  std::atomic<int64_t> active{0}, dropped{0};
  std::unique_ptr<std::atomic<int64_t>[]> scenarios;
  size_t scenarioCount = 0;
  // By steps list (the suite's, then each scenario's) and step: the fixed requests.
  std::vector<std::vector<std::optional<fixedStep>>> fixed;
};

// Figures every user adds to per request, one cache line per io thread: each thread adds to
// its own and a reader sums them, so the threads never fight over a line.
struct alignas(64) ioCounts {
  std::atomic<int64_t> done{0}, failed{0}, iterations{0};
};

// What a run keeps besides its public fields.
struct RunState {
  Options opts;
  const Clock* clock = &SystemClock();
  std::vector<std::string> notes;
  Context ctx = Context::Background();  // the run's context
  Context::CancelFunc cancel;
  Context doneCtx = Context::Background();
  Context::CancelFunc closeDone;
  std::optional<Error> err;
  std::atomic<bool> stopped{false};

  std::mutex mu;
  // Progress figures, stored by the users without a lock: samples counted (done), failed
  // and iterations per io thread, and the active users.
  size_t ioThreads = 1;
  std::unique_ptr<ioCounts[]> counts = std::make_unique<ioCounts[]>(1);
  std::atomic<int64_t> liveUsrs{0};
  int64_t sum(std::atomic<int64_t> ioCounts::*figure) const;

  std::mutex colMu;
  std::unique_ptr<Collector> col;
  shared* sh = nullptr;
  Time started{};
  bool finished = false;  // Result is final (under colMu)

  std::mutex consoleMu;
  int consoleFd = -1;
  std::jthread task;

  void line(const std::string& text);  // one console line, one write
};

// One virtual user; used by its own coroutine only.
struct vuser {
  Run* r = nullptr;
  shared* sh = nullptr;
  int64_t num = 0;
  std::string thread;
  Vars vars;
  std::unique_ptr<UserJar> jar;  // none with cookies "off"
  int64_t loop = 0;
  size_t slot = 0;                 // its io thread
  std::string* loopVar = nullptr;  // vars["__loop"], once set

  async::Lane lane;  // its connection, kept from request to request
};

// `slot` is the io thread the user runs on.
std::unique_ptr<vuser> newUser(Run& r, shared& sh, int64_t number, size_t slot);
// Runs the user's iterations until its loop count reaches untilLoop; false when the load
// ended first.
boost::asio::awaitable<bool> iterate(vuser& u, int64_t untilLoop);
void setActive(Run& r, shared& sh, int64_t change);
int64_t thinkTime(const Step& st);

// The drivers run in the run task and return when all their users have finished; `start` and
// every wait are on the load stopper's timeline.
void driveClassic(Run& r, shared& sh, SteadyTime start);
void driveStages(Run& r, shared& sh, SteadyTime start);
void driveOpen(Run& r, shared& sh, SteadyTime start);
// The classic model on raw sockets when every request of the run is fixed plain HTTP/1.1 with
// nothing to wait for between them and nothing read from its body; false, with nothing done,
// when the run is not such a run.
bool driveDirect(Run& r, shared& sh, SteadyTime start);
// Runs that went the direct way so far in this process (for tests).
int64_t directRuns();
// Bytes the direct path's users hold in read buffers now, in all runs (for tests).
int64_t directReadBufferBytes();

// ---- Steps ----------------------------------------------------------------------------------

struct StepEnv {
  async::Client* client = nullptr;
  async::Stopper* load = nullptr;
  UserJar* jar = nullptr;
  const Clock* clock = &SystemClock();
  async::Lane* lane = nullptr;
  bool reachesThisMachine = false;  // the run's Options::ReachesThisMachine
};

boost::asio::awaitable<Sample> doStep(const Suite& s, const StepEnv& env, const Step& st,
                                      Vars& vars, const std::string& thread, int64_t active);
// doStep in two halves around the client's call, for a caller that keeps the call in its own
// coroutine frame instead of starting one per step.
struct stepCall {
  Sample sm;
  async::Call call;
  async::Trace trace;
  async::Request req;
  int64_t overhead = 0;  // of the method and the URL
  Duration timeout{0};
  // The moment the request goes, from which its time-out counts.
  SteadyTime sent() {
    auto t0 = std::chrono::steady_clock::now();
    call.deadline = t0 + timeout;
    return t0;
  }
};
// Builds the step's request (a copy of `fixed` when given); false when it cannot be sent (the
// sample is then final).
bool prepareStep(const Suite& s, const StepEnv& env, const Step& st, Vars& vars,
                 const std::string& thread, int64_t active, stepCall& c,
                 const fixedStep* fixed = nullptr);
// The step's request built once, when no part of it can change from one request to another.
std::optional<fixedStep> fixStep(const Suite& s, const Step& st);
// The sample's parts known before its request is built.
void beginSample(const Step& st, const std::string& thread, int64_t active, Sample& sm);
// Each request's time-out.
Duration stepTimeout(const Suite& s);
// The sample of an answer that came (its times and bytes already in sm): its code and text,
// the bytes of the head sent, and the step's asserts; false when the sample failed.
bool settleAnswer(const Step& st, const async::Response& resp, int64_t sentHead, Sample& sm);
// The sample of a request that got no answer: err (a transport error) came at t1, and the
// request's deadline was `deadline`.
void failSample(const Error& err, async::Stopper* load, SteadyTime t1, SteadyTime deadline,
                Sample& sm);
// The step's asserts or extracts read the body.
bool needsBody(const Step& st);
// The sample of the answer that came between t0 and t1: timings, status, asserts, extracts.
void finishStep(const Step& st, const StepEnv& env, Vars& vars, stepCall& c,
                vl::Result<async::Response>& res, SteadyTime t0, SteadyTime t1);
std::string resolveURL(const Suite& s, const std::string& url, const Vars& vars);
std::string guessContentType(std::string_view body);
int64_t approxRequestOverhead(const std::string& method, const async::URL& u,
                              const async::HeaderList& sent);
int64_t headerOverhead(const async::HeaderList& sent);
// deadlineEnded: the request's context ended by its deadline (its own or the run's).
std::string transportCode(bool deadlineEnded, const Error& err);
std::string check(const Assert& a, const async::Response& resp, std::string_view body,
                  Duration elapsed);
void apply(const Extract& e, const async::Response& resp, std::string_view body, Vars& vars,
           UserJar* jar);
std::optional<std::string> jsonPath(std::string_view body, std::string_view path);
std::string canonicalHeader(std::string_view name);
// The standard reason phrase of a status code; empty for one without.
std::string statusText(int code);

}  // namespace vl::loadgen
