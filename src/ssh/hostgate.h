// The host gate: an SSH address whose server did not answer is not dialled again for a while.
//
// Callers get a HostDownError at once instead of waiting for another connect time-out; concurrent
// connects to one address share the first attempt, and after the recheck interval a single
// background attempt decides whether the host answers again. HostDidNotAnswer tells "the host
// did not answer" from every other failure, through any wrapping.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "ssh/netdial.h"

namespace vl::ssh {

// A refusal to dial an address that did not answer recently.
struct HostDownError {
  std::string Addr;  // host:port
  std::string Reason;
  Time Since{};
  bool Checking = false;
  Time NextAt{};

  // The message, with the times measured from `now`.
  std::string Error(Time now) const;
  // The error value callers receive; IsHostDown recognises it.
  vl::Error ToError(Time now) const;
};

// True when `err` is, or wraps, a HostDownError.
bool IsHostDown(const vl::Error& err);
// True when `err` means the SSH host did not answer: a HostDownError, or a connect that timed out
// or found no route.
bool HostDidNotAnswer(const vl::Error& err);
bool HostDidNotAnswer(const std::optional<vl::Error>& err);
// Lifts the down mark of "host:port" in the process's gate.
void HostAnswered(std::string_view addr);

class HostGate {
 public:
  using DialFn = std::function<Result<UniqueFd>(const std::string& addr, Duration timeout,
                                                DialOptions options)>;

  HostGate(const Clock& clock, DialFn dial, Duration recheck_interval = std::chrono::seconds(30));
  // Waits for background rechecks still running.
  ~HostGate();
  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;

  // Dials `addr` with `options` unless it is marked down (then the HostDownError comes back
  // without a dial). The first caller of a silent host gets the network error itself. A dial
  // refused by its options says nothing of whether the host answers.
  Result<UniqueFd> Dial(const std::string& addr, Duration timeout, DialOptions options = {});
  void Answered(const std::string& addr);
  // Blocks until no recheck is running.
  void WaitRechecks();

 private:
  struct SharedDial {
    bool done = false;
    std::optional<vl::Error> err;
  };
  struct HostState {
    bool down = false;
    std::string reason;
    Time since{};
    Time checkedAt{};
    bool checking = false;
    std::shared_ptr<SharedDial> dialing;
  };

  vl::Error DownError(const std::string& addr, const HostState& st) const;
  void MarkDown(HostState& st, Time attempt_start, const vl::Error& err);
  // Under mu_.
  void MaybeRecheck(const std::string& addr, HostState& st, Duration timeout, DialOptions options);

  const Clock& clock_;
  const DialFn dial_;
  const Duration recheck_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, HostState> hosts_;
  int rechecks_running_ = 0;
};

// The gate of the process: the system clock and DialTCP with the dial-control hook.
HostGate& DefaultHostGate();

// Whether a connect error means the host did not answer, and the reason text for it.
bool NotAnswering(const vl::Error& err);
std::string NotAnsweringText(const vl::Error& err);

}  // namespace vl::ssh
