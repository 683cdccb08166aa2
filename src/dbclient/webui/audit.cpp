#include "dbclient/webui/audit.h"

#include "base/files.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "dbclient/config/config.h"

namespace vl::dbclient::webui {
namespace {

// At most `limit` bytes, cut on a UTF-8 boundary, with the mark after a cut.
std::string cut(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n) + std::string(kTruncatedMark);
}

}  // namespace

void AuditRecorder::Record(AuditEntry e) {
  if (path_.empty()) return;
  if (e.At == Time{}) e.At = clock_.Now();
  if (e.Outcome.empty()) e.Outcome = "ok";
  json::Object o;
  o["at"] = FormatRFC3339Nano(e.At);
  o["action"] = e.Action;
  o["outcome"] = e.Outcome;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  opt("session", e.Session);
  opt("driver", e.Driver);
  opt("database", config::RedactDSN(e.Database));
  opt("dsn", config::RedactDSN(e.DSN));
  opt("target", cut(e.Target, kMaxDetail));
  opt("detail", cut(e.Detail, kMaxDetail));
  if (e.Rows != 0) o["rows"] = e.Rows;
  o["durationMs"] = e.DurationMs;
  opt("jobId", e.JobID);
  opt("scheduleId", e.ScheduleID);
  opt("error", cut(e.Error, kMaxError));
  std::string line = json::Write(o) + "\n";
  std::lock_guard lock(mu_);
  if (auto r = AppendFile(path_, line, 0600); !r) {
    log::Printf("dbclient: writing the query audit log: %v", r.error());
  }
}

}  // namespace vl::dbclient::webui
