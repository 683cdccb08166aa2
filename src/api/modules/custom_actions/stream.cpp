#include "api/modules/custom_actions/stream.h"

#include <chrono>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/security.h"
#include "api/modules/custom_actions/run_internal.h"
#include "base/strings.h"
#include "platform/host_commands.h"

namespace vl::modules::custom_actions {
namespace {

constexpr std::string_view kMetricMarker = "#METRIC";
constexpr size_t kDetailLimit = 500;

// The length of an incomplete multi-byte character at the end of `s` (0 when none).
size_t incompleteTail(std::string_view s) {
  size_t i = s.size();
  size_t looked = 0;
  while (i > 0 && looked < 4) {
    unsigned char c = static_cast<unsigned char>(s[i - 1]);
    looked++;
    if ((c & 0xC0) == 0x80) {
      i--;
      continue;
    }
    size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
    }
    size_t have = s.size() - (i - 1);
    if (need > have) return have;
    return 0;
  }
  return 0;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// An unfinished line that may still turn out to be a metric line.
bool mayBeMetric(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && blank(rest[i])) i++;
  std::string_view t = rest.substr(i);
  if (t.empty()) return true;
  if (t.size() < kMetricMarker.size()) return kMetricMarker.starts_with(t);
  return t.starts_with(kMetricMarker);
}

}  // namespace

bool isMetricLine(std::string_view line) { return TrimSpace(line).starts_with(kMetricMarker); }

void ndjsonStream::begin() {
  w_.Header().Set("Content-Type", "application/x-ndjson; charset=utf-8");
  w_.Header().Set("Cache-Control", "no-store");
  w_.Header().Set("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
  (void)w_.Flush();
}

void ndjsonStream::sendLocked(const json::Object& fields) {
  std::string line = json::Write(fields);
  line += '\n';
  // A client that went away makes writes fail; the run goes on to its end regardless.
  (void)w_.Write(line);
  (void)w_.Flush();
}

void ndjsonStream::event(const json::Object& fields) {
  std::lock_guard lock(mu_);
  sendLocked(fields);
}

void ndjsonStream::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (cut_) return;
  carry_.append(data);
  size_t held = incompleteTail(carry_);
  std::string chunk = carry_.substr(0, carry_.size() - held);
  carry_.erase(0, carry_.size() - held);
  if (static_cast<size_t>(sent_) + chunk.size() > limit_) {
    chunk.resize(limit_ - static_cast<size_t>(sent_));
    cut_ = true;
    carry_.clear();
  }
  if (chunk.empty()) return;
  sent_ += static_cast<int64_t>(chunk.size());
  json::Object o;
  o["t"] = "out";
  o["d"] = chunk;
  sendLocked(o);
}

void ndjsonStream::flush() {
  std::lock_guard lock(mu_);
  if (!carry_.empty() && !cut_) {
    json::Object o;
    o["t"] = "out";
    o["d"] = carry_;
    sent_ += static_cast<int64_t>(carry_.size());
    sendLocked(o);
  }
  carry_.clear();
}

bool ndjsonStream::cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

int64_t ndjsonStream::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void metricLineFilter::line(std::string_view l) {
  if (isMetricLine(l)) {
    dropped_++;
  } else {
    next_(l);
  }
}

void metricLineFilter::Write(std::string_view data) {
  while (!data.empty()) {
    if (mid_line_) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        next_(data);
        return;
      }
      next_(data.substr(0, nl + 1));
      data.remove_prefix(nl + 1);
      mid_line_ = false;
      continue;
    }
    pending_.append(data);
    data = {};
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(pending_).substr(start, nl + 1 - start));
    }
    pending_.erase(0, start);
    if (!pending_.empty() && !mayBeMetric(pending_)) {
      next_(pending_);
      pending_.clear();
      mid_line_ = true;
    }
  }
}

void metricLineFilter::Close() {
  if (!pending_.empty()) line(pending_);
  pending_.clear();
}

void streamActionRun(http::ResponseWriter& w, http::Request& r, std::string_view target,
                     std::string_view audit_action, bool snapshot,
                     const std::function<AlertHook()>* alert_hook, const CustomAction& action,
                     bool refuse_this_machine) {
  ndjsonStream out(w, kRunOutputLimit);
  out.begin();
  json::Object start;
  start["t"] = "start";
  start["target"] = target;
  start["kind"] = action.IsCode() ? "code" : "command";
  if (action.IsCode()) start["language"] = action.Language;
  out.event(start);

  const auto began = std::chrono::steady_clock::now();
  platform::OutputBuffer kept(platform::kCommandOutputLimit);
  metricLineFilter visible([&](std::string_view d) { out.Write(d); });
  ExecInfo info;
  RunOutcome run = execAction(
      api::core::Cfg(r), target,
      [&](std::string_view d) {
        kept.Write(d);
        visible.Write(d);
      },
      action, info, false, refuse_this_machine);
  visible.Close();
  out.flush();

  auto [user, role] = api::core::RequestUser(r);
  const std::string result = resultText(run.error);
  std::string detail = actionAuditDetail(info.exe, action, info.line);
  const bool trial = audit_action == "custom_action.try";
  if (trial) {
    detail = "draft " + std::string(TrimSpace(action.Name)) + " (" +
             (action.IsCode() ? "code" : "command") + "): " + detail;
  }
  api::core::AuditLog(r, {.User = user,
                          .Role = role,
                          .Action = std::string(audit_action),
                          .Target = trial ? std::string(target) : action.ID,
                          .Detail = api::core::truncateDetail(detail, kDetailLimit),
                          .Result = result});
  const std::string output = kept.String();
  if (alert_hook != nullptr && *alert_hook) {
    notifyActionOutcome((*alert_hook)(), user, result, output, run.error, action);
  }
  std::optional<std::string> snapshot_url;
  if (snapshot && !action.Background) {
    if (auto url = SaveActionSnapshot(target, output, run.error, action)) snapshot_url = *url;
  }

  json::Object end;
  end["t"] = "end";
  end["exitCode"] = run.exit_code;
  end["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
  if (!info.exe.empty()) end["exe"] = info.exe;
  if (run.error) end["error"] = run.error->message();
  if (visible.dropped() > 0) end["metrics"] = visible.dropped();
  if (kept.Truncated() || out.cut()) end["truncated"] = true;
  if (snapshot_url) end["snapshot"] = *snapshot_url;
  out.event(end);
}

}  // namespace vl::modules::custom_actions
