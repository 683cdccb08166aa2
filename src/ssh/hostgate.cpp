#include "ssh/hostgate.h"

#include <thread>

#include "base/format.h"
#include "base/strings.h"

namespace vl::ssh {

namespace {

const vl::Error& HostDownSentinel() {
  static const vl::Error* e = new vl::Error(vl::Error::Sentinel("host did not answer"));
  return *e;
}

// "under a second", else whole seconds in the compact form (45s, 2m5s, 1h0m0s).
std::string RoundAgo(Duration d) {
  if (d < std::chrono::seconds(1)) return "under a second";
  return FormatDuration(RoundDuration(d, std::chrono::seconds(1)));
}

bool TextSaysUnreachable(const std::string& text) {
  std::string lower = ToLower(text);
  return Contains(lower, "no route to host") || Contains(lower, "unreachable");
}

}  // namespace

std::string HostDownError::Error(Time now) const {
  std::string outlook;
  if (Checking) {
    outlook = "the panel is checking it again now";
  } else if (NextAt - now > std::chrono::seconds(1)) {
    outlook = Sprintf("the panel checks it again in %s",
                      FormatDuration(RoundDuration(NextAt - now, std::chrono::seconds(1))));
  } else {
    outlook = "the panel checks it again on the next request";
  }
  return Sprintf("%s did not answer %s ago (%s), so it was not dialled again now; %s", Addr,
                 RoundAgo(now - Since), Reason, outlook);
}

vl::Error HostDownError::ToError(Time now) const {
  return vl::Error::WithCause(Error(now), HostDownSentinel());
}

bool IsHostDown(const vl::Error& err) { return err.Is(HostDownSentinel()); }

bool NotAnswering(const vl::Error& err) {
  return IsDialTimeout(err) || TextSaysUnreachable(err.message());
}

std::string NotAnsweringText(const vl::Error& err) {
  return IsDialTimeout(err) ? "no route or no response before timeout" : "no route to host";
}

bool HostDidNotAnswer(const vl::Error& err) {
  if (IsHostDown(err)) return true;
  if (!IsDialError(err)) return false;
  // Judge the connect error itself, not the words wrapped around it.
  return IsDialTimeout(err) || TextSaysUnreachable(DialErrorText(err));
}

bool HostDidNotAnswer(const std::optional<vl::Error>& err) {
  return err.has_value() && HostDidNotAnswer(*err);
}

HostGate::HostGate(const Clock& clock, DialFn dial, Duration recheck_interval)
    : clock_(clock), dial_(std::move(dial)), recheck_(recheck_interval) {}

HostGate::~HostGate() { WaitRechecks(); }

void HostGate::WaitRechecks() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return rechecks_running_ == 0; });
}

vl::Error HostGate::DownError(const std::string& addr, const HostState& st) const {
  HostDownError e{addr, st.reason, st.since, st.checking, st.checkedAt + recheck_};
  return e.ToError(clock_.Now());
}

void HostGate::MarkDown(HostState& st, Time attempt_start, const vl::Error& err) {
  st.down = true;
  st.reason = NotAnsweringText(err);
  st.since = clock_.Now();
  st.checkedAt = attempt_start;
}

void HostGate::MaybeRecheck(const std::string& addr, HostState& st, Duration timeout,
                            DialOptions options) {
  if (st.checking || clock_.Now() - st.checkedAt < recheck_) return;
  st.checking = true;
  Time start = clock_.Now();
  st.checkedAt = start;
  ++rechecks_running_;
  // Detached because the caller must not wait for a dial; the gate still owns it: the count
  // above is what its destructor (WaitRechecks) waits on.
  // The recheck is made for the caller that found the host down, with that caller's limits.
  std::thread([this, addr, timeout, start, options] {
    auto fd = dial_(addr, timeout, options);  // closed at once when it opened
    std::lock_guard lock(mu_);
    HostState& s = hosts_[addr];
    s.checking = false;
    if (!fd && NotAnswering(fd.error())) {
      MarkDown(s, start, fd.error());
    } else if (fd || !IsThisMachineRefusal(fd.error())) {
      s.down = false;
    }
    --rechecks_running_;
    cv_.notify_all();
  }).detach();
}

Result<UniqueFd> HostGate::Dial(const std::string& addr, Duration timeout, DialOptions options) {
  std::shared_ptr<SharedDial> shared;
  Time start;
  {
    std::unique_lock lock(mu_);
    HostState& st = hosts_[addr];
    if (st.down) {
      MaybeRecheck(addr, st, timeout, options);
      return Fail(DownError(addr, st));
    }
    if (st.dialing) {
      auto waiting = st.dialing;
      cv_.wait(lock, [&] { return waiting->done; });
      if (waiting->err) return Fail(*waiting->err);
      lock.unlock();
      return dial_(addr, timeout, options);  // our own attempt; it changes no record
    }
    shared = std::make_shared<SharedDial>();
    st.dialing = shared;
    start = clock_.Now();
  }

  auto result = dial_(addr, timeout, options);

  {
    std::lock_guard lock(mu_);
    HostState& st = hosts_[addr];
    st.dialing.reset();
    if (!result && NotAnswering(result.error())) {
      MarkDown(st, start, result.error());
      shared->err = DownError(addr, st);
    } else if (result) {
      st.down = false;
    }
    shared->done = true;
    cv_.notify_all();
  }
  return result;
}

void HostGate::Answered(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(addr);
  if (it != hosts_.end()) it->second.down = false;
}

HostGate& DefaultHostGate() {
  static HostGate* gate =
      new HostGate(SystemClock(), [](const std::string& addr, Duration t, DialOptions options) {
        return DialTCP(addr, t, options);
      });
  return *gate;
}

void HostAnswered(std::string_view addr) { DefaultHostGate().Answered(std::string(addr)); }

}  // namespace vl::ssh
