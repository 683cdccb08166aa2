/*
 * Keeps the deploy history as a list in memory backed by an append-only file. Opening reads the
 * whole file into the list, and each addition writes its line first and joins the list only once
 * that has succeeded. Queries read the list and not the file, so lines appended by another process
 * stay unseen until the next opening. A separate lock guards the pointer to the store installed
 * for the process.
 */
#include "deploy/store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "events/hub.h"

namespace vl::deploy {
namespace {

// The longest line the history accepts; a longer one fails the opening.
constexpr size_t kMaxLine = 1 << 20;

struct Loaded {
  std::vector<Record> records;
  bool open_line = false;  // the file does not end with a line feed
};

// Lines that do not decode or have no id are skipped, so one damaged line does not cost the rest
// of the history. A read error or an overlong line fails the whole load.
Result<Loaded> load(const std::string& path) {
  Loaded out;
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().code() == std::errc::no_such_file_or_directory) return out;
    return Fail(data.error());
  }
  std::string_view rest = *data;
  // For "a\nb" this is true and b is still read as a line; for "a\n" or an empty file it is false.
  out.open_line = !rest.empty() && rest.back() != '\n';
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The line feed is not counted: 1048576 bytes pass, one more fails.
    if (line.size() > kMaxLine) {
      return Fail(Sprintf("reading %s: a line is longer than %d bytes", path, kMaxLine));
    }
    Record rec;
    if (!json::Unmarshal(line, rec) || rec.ID.empty()) continue;
    out.records.push_back(std::move(rec));
  }
  return out;
}

// A write may take only part of the data, so it goes on with the remainder, and an interrupted
// call is repeated. On failure the part already written stays in the file.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool matches(const Record& r, std::string_view tenant, std::string_view env_id) {
  return (tenant.empty() || r.Tenant == tenant) && r.EnvID == env_id;
}

bool successful(const Record& r) { return r.Result == "ok" && !r.Build.empty(); }

}  // namespace

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, const Clock& clock) {
  auto loaded = load(path);
  if (!loaded) return Fail(loaded.error());
  std::string dir = DirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  // The constructor is private, so std::make_shared could not call it. From here on the store owns
  // the descriptor and closes it when destroyed.
  std::shared_ptr<Store> store(new Store(path, clock));
  store->fd_ = fd;
  store->records_ = std::move(loaded->records);
  store->open_line_ = loaded->open_line;
  return store;
}

Store::~Store() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Record> Store::Add(Record record) {
  // Held across the write, the append to the list and the event, so all three keep the same order.
  std::lock_guard lock(mu_);
  if (IsZero(record.Time)) record.Time = clock_.Now();
  // Encoded after the time is filled in, so the file, the event and the returned record agree on
  // it.
  json::Value value = JsonEncode(record);
  std::string line = json::Write(value);
  line += '\n';
  // A line left unfinished by an earlier failure would swallow this one; end it first. The
  // fragment is then a line of its own, which loading skips.
  if (open_line_) line.insert(line.begin(), '\n');
  if (auto written = writeAll(fd_, line); !written) {
    // Set even if nothing was written; the extra line feed then makes an empty line, which loading
    // skips.
    open_line_ = true;
    return Fail(written.error().Wrap("writing " + path_));
  }
  open_line_ = false;
  records_.push_back(record);
  events::Publish("deploy", std::move(value));
  return record;
}

std::vector<Record> Store::HistoryFor(std::string_view tenant, std::string_view env_id,
                                      int limit) const {
  std::vector<Record> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (!tenant.empty() && r.Tenant != tenant) continue;
      if (!env_id.empty() && r.EnvID != env_id) continue;
      out.push_back(r);
    }
  }
  // Times are compared strictly, so the stable sort keeps equal ones in file order: times 5, 7, 7
  // come out as first 7, second 7, 5. It works on copies, after the lock is released.
  std::stable_sort(out.begin(), out.end(),
                   [](const Record& a, const Record& b) { return a.Time > b.Time; });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

// The caller must hold mu_. The walk ends when visit returns true.
template <class F>
void Store::walkSuccessful(std::string_view tenant, std::string_view env_id, F&& visit) const {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (!matches(*it, tenant, env_id) || !successful(*it)) continue;
    if (visit(*it)) return;
  }
}

std::optional<Record> Store::LastSuccessfulFor(std::string_view tenant,
                                               std::string_view env_id) const {
  std::lock_guard lock(mu_);
  std::optional<Record> found;
  walkSuccessful(tenant, env_id, [&](const Record& r) {
    found = r;
    return true;
  });
  return found;
}

std::optional<Record> Store::PreviousSuccessfulFor(std::string_view tenant,
                                                   std::string_view env_id) const {
  std::lock_guard lock(mu_);
  std::optional<std::string> current;
  std::optional<Record> found;
  // With builds A, B, B added in that order, the newest B becomes current, the older B is passed
  // over and A is found. If all successful records share one build, the result is empty.
  walkSuccessful(tenant, env_id, [&](const Record& r) {
    if (!current) {
      current = r.Build;
      return false;
    }
    if (r.Build == *current) return false;
    found = r;
    return true;
  });
  return found;
}

namespace {
std::mutex installed_mu;
// Call with installed_mu held, as it returns a reference to the shared pointer itself. The pointer
// is allocated once and not deleted, so it stays usable while other statics are destroyed at exit.
std::shared_ptr<Store>& installed() {
  static std::shared_ptr<Store>* s = new std::shared_ptr<Store>();
  return *s;
}
}  // namespace

void InitDeploy(std::shared_ptr<Store> store) {
  std::lock_guard lock(installed_mu);
  installed() = std::move(store);
}

// Returns a shared copy, so a caller's store stays alive even if another is installed meanwhile.
std::shared_ptr<Store> Installed() {
  std::lock_guard lock(installed_mu);
  return installed();
}

std::string HistoryPath() {
  const char* v = ::getenv("VL_DEPLOY_HISTORY");
  // A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("logs/deploy_history.jsonl");
}

}  // namespace vl::deploy
