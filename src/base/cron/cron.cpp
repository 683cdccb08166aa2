/*
 * Turns cron specs into bit masks, finds the next matching minute, and starts jobs when it comes.
 * Parsing fills one 64-bit mask per field, and Next steps a calendar reading forward until every
 * mask accepts it. A Scheduler's timing thread holds the mutex while it scans the entries and
 * hands due jobs to a TaskGroup, then sleeps until the earliest activation or a wake.
 * SharedScheduler replaces whole schedulers but keeps one TaskGroup, so a run can outlast the
 * scheduler that started it.
 */
#include "base/cron/cron.h"

#include <chrono>
#include <ctime>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::cron {
namespace {

// Bit 63 lies above the largest field value, 59, so the mark never collides with one. It is needed
// because "*" and "0-6" set the same value bits, yet Next combines the two day fields differently
// for them.
constexpr uint64_t kStar = uint64_t{1} << 63;

struct Bounds {
  unsigned min, max;
  const char* const* names;  // lower-case names of min, min+1, ...; nullptr for none
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                       "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDow{0, 6, kDayNames};

// A zero step would loop forever, so ParseRange refuses it first. Bits(10, 59, 20) sets bits 10,
// 30 and 50.
uint64_t Bits(unsigned min, unsigned max, unsigned step) {
  uint64_t b = 0;
  for (unsigned i = min; i <= max; i += step) b |= uint64_t{1} << i;
  return b;
}
uint64_t All(const Bounds& r) { return Bits(r.min, r.max, 1) | kStar; }

// Nine digits at most keep the value within 32 bits, and also keep i + step in Bits from wrapping.
Result<unsigned> ParseNumber(std::string_view s, std::string_view expr) {
  if (s.empty() || !IsDigits(s) || s.size() > 9) {
    return Fail(Sprintf("failed to parse int from %s: %s", s, expr));
  }
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Names match in any letter case and count from the field's minimum: "Mar" is index 2 in the month
// names, so 1 + 2 = 3. Whatever is not a name must be a number.
Result<unsigned> ParseValue(std::string_view s, const Bounds& r, std::string_view expr) {
  if (r.names != nullptr) {
    std::string lower = ToLower(s);
    for (unsigned i = 0; r.names[i] != nullptr; i++) {
      if (lower == r.names[i]) return r.min + i;
    }
  }
  return ParseNumber(s, expr);
}

// One comma-separated part: "*", "?", "n", "a-b", each optionally followed by "/step".
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& r) {
  std::vector<std::string> range_step = Split(expr, "/");
  if (range_step.size() > 2) return Fail(Sprintf("too many slashes: %s", expr));
  std::vector<std::string> low_high = Split(range_step[0], "-");
  if (low_high.size() > 2) return Fail(Sprintf("too many hyphens: %s", expr));
  unsigned start = 0, end = 0, step = 1;
  uint64_t extra = 0;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high.size() > 1) return Fail(Sprintf("too many hyphens: %s", expr));
    start = r.min;
    end = r.max;
    extra = kStar;
  } else {
    auto s = ParseValue(low_high[0], r, expr);
    if (!s) return Fail(s.error());
    start = end = *s;
    if (low_high.size() == 2) {
      auto e = ParseValue(low_high[1], r, expr);
      if (!e) return Fail(e.error());
      end = *e;
    }
  }
  if (range_step.size() == 2) {
    auto st = ParseNumber(range_step[1], expr);
    if (!st) return Fail(st.error());
    step = *st;
    // "n/step" runs from n to the end of the field.
    if (low_high.size() == 1) end = r.max;
    if (step > 1) extra = 0;
  }
  if (start < r.min) {
    return Fail(Sprintf("beginning of range (%d) below minimum (%d): %s", start, r.min, expr));
  }
  // For the day of the week this refuses 7; Sunday is 0 or "sun".
  if (end > r.max)
    return Fail(Sprintf("end of range (%d) above maximum (%d): %s", end, r.max, expr));
  // Ranges do not wrap around: "fri-sun" is 5 to 0 and fails here.
  if (start > end) {
    return Fail(Sprintf("beginning of range (%d) beyond end of range (%d): %s", start, end, expr));
  }
  if (step == 0) return Fail(Sprintf("step of range should be a positive number: %s", expr));
  return Bits(start, end, step) | extra;
}

// The parts are joined by OR, star mark included, so "*,5" still counts as a star. One bad part
// fails the whole field.
Result<uint64_t> ParseField(std::string_view field, const Bounds& r) {
  uint64_t bits = 0;
  for (const auto& part : Split(field, ",")) {
    auto b = ParseRange(part, r);
    if (!b) return Fail(b.error());
    bits |= *b;
  }
  return bits;
}

// A wall-clock reading in the schedule's zone, to the minute.
struct Civil {
  int y, mo, d, h, mi;
};

Civil ToCivil(Time t, Zone zone) {
  std::time_t s = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  if (zone == Zone::kUTC) {
    gmtime_r(&s, &tm);
  } else {
    localtime_r(&s, &tm);
  }
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

Time FromCivil(const Civil& c, Zone zone) {
  std::tm tm{};
  tm.tm_year = c.y - 1900;
  tm.tm_mon = c.mo - 1;
  tm.tm_mday = c.d;
  tm.tm_hour = c.h;
  tm.tm_min = c.mi;
  // Lets mktime work out whether daylight saving time applies to this reading.
  tm.tm_isdst = -1;
  std::time_t s = zone == Zone::kUTC ? timegm(&tm) : std::mktime(&tm);
  return FromUnix(static_cast<int64_t>(s));
}

int DaysIn(int y, int mo) {
  using namespace std::chrono;
  return static_cast<int>(unsigned(
      year_month_day_last(year(y), month_day_last(month(static_cast<unsigned>(mo)))).day()));
}

// Sunday is 0, the same numbering as kDow's bits. The date must exist, which Normalize sees to
// after each step.
int Weekday(const Civil& c) {
  using namespace std::chrono;
  return static_cast<int>(weekday(sys_days(year(c.y) / month(static_cast<unsigned>(c.mo)) /
                                           day(static_cast<unsigned>(c.d))))
                              .c_encoding());
}

// Carries overflow upwards: December 31 at 23:60 becomes 24:00, then day 32, then day 1 of month
// 13, then January 1 of the next year. The month is wrapped before DaysIn is asked, since that
// needs a month from 1 to 12.
void Normalize(Civil& c) {
  while (c.mi >= 60) {
    c.mi -= 60;
    c.h++;
  }
  while (c.h >= 24) {
    c.h -= 24;
    c.d++;
  }
  while (true) {
    if (c.mo > 12) {
      c.mo = 1;
      c.y++;
    }
    int n = DaysIn(c.y, c.mo);
    if (c.d <= n) break;
    c.d -= n;
    c.mo++;
  }
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view spec) {
  std::string_view s = TrimSpace(spec);
  Schedule out;
  if (s.starts_with("@")) {
    if (s.starts_with("@every ")) {
      auto d = ParseDuration(TrimSpace(s.substr(7)));
      if (!d) return Fail(Sprintf("failed to parse duration %s: %v", s, d.error()));
      // Whole seconds, at least one.
      Duration every = std::chrono::duration_cast<std::chrono::seconds>(*d);
      if (every < std::chrono::seconds(1)) every = std::chrono::seconds(1);
      // A positive every_ is what makes Next take the delay path; the field masks stay zero and
      // unread.
      out.every_ = every;
      return out;
    }
    // Every descriptor starts as midnight on each day, and the branches below change only what
    // differs; @daily therefore changes nothing.
    out.minute_ = uint64_t{1} << 0;
    out.hour_ = uint64_t{1} << 0;
    out.dom_ = All(kDom);
    out.month_ = All(kMonths);
    out.dow_ = All(kDow);
    if (s == "@yearly" || s == "@annually") {
      out.dom_ = uint64_t{1} << 1;
      out.month_ = uint64_t{1} << 1;
    } else if (s == "@monthly") {
      out.dom_ = uint64_t{1} << 1;
    } else if (s == "@weekly") {
      out.dow_ = uint64_t{1} << 0;
    } else if (s == "@daily" || s == "@midnight") {
    } else if (s == "@hourly") {
      out.hour_ = All(kHours);
    } else {
      return Fail(Sprintf("unrecognized descriptor: %s", s));
    }
    return out;
  }
  auto fields = Fields(s);
  if (fields.size() != 5)
    return Fail(Sprintf("expected exactly 5 fields, found %d: %s", fields.size(), s));
  // Both arrays follow the order in which the fields are written, so they must be changed
  // together.
  const Bounds* bounds[] = {&kMinutes, &kHours, &kDom, &kMonths, &kDow};
  uint64_t* dest[] = {&out.minute_, &out.hour_, &out.dom_, &out.month_, &out.dow_};
  for (size_t i = 0; i < 5; i++) {
    auto b = ParseField(fields[i], *bounds[i]);
    if (!b) return Fail(b.error());
    *dest[i] = *b;
  }
  return out;
}

Time Schedule::Next(Time t, Zone zone) const {
  if (every_.count() > 0) {
    auto frac =
        t.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
    // A delay past the end of what a Time holds would wrap into the past and run at once, every
    // turn: such a schedule has no next activation.
    if (t.time_since_epoch() > Time::max().time_since_epoch() - (every_ - frac)) return Time{};
    // Dropping the fraction puts activations on whole seconds: 12:00:03.4 with a delay of 10s
    // gives 12:00:13.
    return t + every_ - frac;
  }
  // The first whole minute after t.
  Civil c = ToCivil(t, zone);
  c.mi++;
  Normalize(c);
  // Bounds the search for dates that never come, such as February 30.
  int limit = c.y + 5;
  while (c.y <= limit) {
    // Fields are tested from coarse to fine. A mismatch advances that field, resets the finer ones
    // to their lowest value and starts over, because the carry may have changed a field already
    // accepted. For "30 4 * * *" from 10:07, the hours run on to midnight, then to 4:00 the next
    // day, and the minutes to 4:30.
    if (!((month_ >> c.mo) & 1)) {
      c.mo++;
      c.d = 1;
      c.h = 0;
      c.mi = 0;
      Normalize(c);
      continue;
    }
    bool dom_match = (dom_ >> c.d) & 1;
    bool dow_match = (dow_ >> Weekday(c)) & 1;
    // "0 0 13 * 5" matches each 13th and each Friday. In "0 0 13 * *" the starred field accepts
    // every day, so requiring both leaves just the 13th.
    bool day_match =
        ((dom_ & kStar) || (dow_ & kStar)) ? dom_match && dow_match : dom_match || dow_match;
    if (!day_match) {
      c.d++;
      c.h = 0;
      c.mi = 0;
      Normalize(c);
      continue;
    }
    if (!((hour_ >> c.h) & 1)) {
      c.h++;
      c.mi = 0;
      Normalize(c);
      continue;
    }
    if (!((minute_ >> c.mi) & 1)) {
      c.mi++;
      Normalize(c);
      continue;
    }
    Time at = FromCivil(c, zone);
    // A reading that the zone skips (a clock change) may map back before t: go on past it.
    if (at <= t) {
      c.mi++;
      Normalize(c);
      continue;
    }
    return at;
  }
  return Time{};
}

Scheduler::Scheduler(Options opts) : opts_(opts) {
  if (opts_.runs == nullptr) {
    own_runs_ = std::make_unique<TaskGroup>(kMaxRuns);
    opts_.runs = own_runs_.get();
  }
}

Scheduler::~Scheduler() {
  Stop();
  // own_runs_ goes last and waits for the runs under way.
}

Result<int> Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  auto s = Schedule::Parse(spec);
  if (!s) return Fail(s.error());
  std::lock_guard lock(mu_);
  Entry e{next_id_++, *s, std::make_shared<const std::function<void()>>(std::move(job)), Time{}};
  // Before Start, next stays zero; Start then computes it for all entries from one clock reading.
  if (running_) e.next = e.schedule.Next(opts_.clock->Now(), opts_.zone);
  entries_.push_back(std::move(e));
  // The new entry may be due before the time the thread is sleeping towards. The flag keeps the
  // wake from being lost if the thread is not waiting yet.
  woken_ = true;
  cv_.notify_all();
  return entries_.back().id;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_ || stopped_) return;
  running_ = true;
  Time now = opts_.clock->Now();
  for (auto& e : entries_) e.next = e.schedule.Next(now, opts_.zone);
  // The new thread blocks on mu_ in Loop until Start returns.
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // The join happens with mu_ released, because Loop must take the mutex again to leave its wait.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Scheduler::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

size_t Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Time Scheduler::Checked() const {
  std::lock_guard lock(mu_);
  return checked_;
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !stopped_) {
    Time now = opts_.clock->Now();
    for (auto& e : entries_) {
      // A zero next means the schedule has no further activation, so the entry stays but never
      // runs.
      if (IsZero(e.next) || e.next > now) continue;
      // The run holds only the job, so that it may outlive the scheduler.
      if (auto r = opts_.runs->Go([job = e.job](std::stop_token) { (*job)(); }); !r) {
        log::Printf("cron: a scheduled run was skipped: %v", r.error());
      }
      // Counting from now rather than from the old activation folds missed ones into a single run:
      // an every-minute job due at 10:01 and seen at 10:05 runs once, then at 10:06. A skipped run
      // is not retried either.
      e.next = e.schedule.Next(now, opts_.zone);
    }
    checked_ = now;
    Time earliest{};
    for (const auto& e : entries_) {
      if (!IsZero(e.next) && (IsZero(earliest) || e.next < earliest)) earliest = e.next;
    }
    // At most a day, so a far activation never overflows the wait's own deadline.
    Duration wait = std::chrono::hours(24);
    if (!IsZero(earliest) && earliest - now < wait) wait = earliest - now;
    cv_.wait_for(lock, stop, wait, [&] { return woken_ || stopped_; });
    woken_ = false;
  }
}

SharedScheduler::SharedScheduler(Options opts)
    : opts_(opts), runs_(std::make_unique<TaskGroup>(kMaxRuns)) {
  // Replaces any executor passed in the options, so a rebuilt scheduler never owns one and its
  // destructor does not wait for runs.
  opts_.runs = runs_.get();
}

void SharedScheduler::AddSource(Source source) {
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(source));
}

// The old scheduler stops before the new one starts, so the two never fire side by side. Sources
// are called with mu_ held and must not call back into this object; they add jobs through the
// scheduler they receive.
void SharedScheduler::Rebuild() {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  if (current_) current_->Stop();
  auto next = std::make_unique<Scheduler>(opts_);
  for (const auto& source : sources_) (void)source(*next);
  next->Start();
  current_ = std::move(next);
}

// Unlike Shutdown, this leaves the way open for a later Rebuild.
void SharedScheduler::Stop() {
  std::lock_guard lock(mu_);
  if (current_) current_->Stop();
  current_.reset();
}

bool SharedScheduler::Shutdown(Duration limit) {
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    if (current_) current_->Stop();
    current_.reset();
  }
  // Waiting without mu_ lets a run under way that calls Rebuild or Entries get through instead of
  // blocking until the limit.
  runs_->Stop();
  return runs_->Wait(limit);
}

// Needs no lock, as runs_ is set in the constructor and never replaced.
size_t SharedScheduler::Running() const { return runs_->Running(); }

size_t SharedScheduler::Entries() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->Entries() : 0;
}

SharedScheduler& Shared() {
  static SharedScheduler* shared = new SharedScheduler();  // lives to the end of the process
  return *shared;
}

}  // namespace vl::cron
