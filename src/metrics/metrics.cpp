#include "metrics/metrics.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/http/request.h"

namespace vl::metrics {
namespace {

struct Metric {
  std::string type = "gauge";
  std::string help;
  // Rendered label string to value, kept sorted for rendering.
  std::map<std::string, double> samples;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Metric, std::less<>> metrics;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Registry& registry() {
  static Registry* r = new Registry();  // lives to the end of the process
  return *r;
}
// Taken at load time so that the uptime counts from the start of the process.
[[maybe_unused]] const Registry& kInitAtStart = registry();

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string LabelString(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += k;
    out += "=\"";
    out += EscapeLabelValue(v);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// The middleware's request counts: every request adds one, so they are kept apart from the
// registry's lock, one atomic per label set, and added to the registry's samples when rendered.
constexpr std::string_view kRequestsMetric = "vl_http_requests_total";

struct RequestCounts {
  std::shared_mutex mu;
  // Rendered label string to count; entries are never removed, so their atomics stay put.
  std::unordered_map<std::string, std::unique_ptr<std::atomic<uint64_t>>> by_labels;
};

RequestCounts& requestCounts() {
  static RequestCounts* c = new RequestCounts();  // lives to the end of the process
  return *c;
}

std::atomic<uint64_t>& RequestCounter(const std::string& labels) {
  // Each thread remembers the counters it found; a new label set takes the shared lock once.
  thread_local std::unordered_map<std::string, std::atomic<uint64_t>*> seen;
  if (auto it = seen.find(labels); it != seen.end()) return *it->second;
  auto& c = requestCounts();
  std::atomic<uint64_t>* counter = nullptr;
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.by_labels.find(labels); it != c.by_labels.end()) counter = it->second.get();
  }
  if (!counter) {
    std::unique_lock lock(c.mu);
    auto& slot = c.by_labels[labels];
    if (!slot) slot = std::make_unique<std::atomic<uint64_t>>(0);
    counter = slot.get();
  }
  seen.emplace(labels, counter);
  return *counter;
}

Metric& Find(Registry& r, std::string_view name) {
  auto it = r.metrics.find(name);
  if (it == r.metrics.end()) it = r.metrics.emplace(std::string(name), Metric{}).first;
  return it->second;
}

bool IsSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The route families of the API are short lower-case words; anything else would let callers
// invent label values.
bool IsRouteSegment(std::string_view s) {
  if (s.empty() || s.size() > 40 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!IsSegmentChar(c)) return false;
  }
  return true;
}

// Remembers the status a handler sent; everything else goes to the wrapped writer.
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}
  http::HeaderMap& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override {
    if (!wrote_) {
      wrote_ = true;
      status_ = code;
    }
    inner_.WriteHeader(code);
  }
  Result<size_t> Write(std::string_view data) override {
    wrote_ = true;
    return inner_.Write(data);
  }
  Result<size_t> WriteFile(const http::FileBody& body) override {
    wrote_ = true;
    return inner_.WriteFile(body);
  }
  Result<void> Flush() override { return inner_.Flush(); }
  Result<std::unique_ptr<http::NetConn>> Hijack() override {
    auto c = inner_.Hijack();
    if (!c) {
      return Fail(
          Error::WithCause("underlying ResponseWriter does not support hijacking", c.error()));
    }
    return c;
  }
  http::ResponseWriter* Unwrap() override { return &inner_; }
  int Status() const override { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
  bool wrote_ = false;
};

}  // namespace

void Describe(std::string_view name, std::string_view type, std::string_view help) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto& m = Find(r, name);
  m.type = type;
  m.help = help;
}

void Add(std::string_view name, const Labels& labels, double value) {
  std::string key = LabelString(labels);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  Find(r, name).samples[key] += value;
}

void Set(std::string_view name, const Labels& labels, double value) {
  std::string key = LabelString(labels);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  Find(r, name).samples[key] = value;
}

std::string Render() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::map<std::string, double> requests;
  {
    auto& c = requestCounts();
    std::shared_lock counts_lock(c.mu);
    for (const auto& [labels, n] : c.by_labels) {
      requests[labels] = static_cast<double>(n->load(std::memory_order_relaxed));
    }
  }
  if (!requests.empty()) {
    auto& m = Find(r, kRequestsMetric);
    for (const auto& [labels, v] : m.samples) requests[labels] += v;
  }
  std::string out;
  double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.start).count();
  out += "# HELP vl_uptime_seconds Seconds since the panel process started.\n";
  out += "# TYPE vl_uptime_seconds gauge\n";
  out += "vl_uptime_seconds " + FormatFloatShortest(up) + "\n";
  for (const auto& [name, m] : r.metrics) {
    if (!m.help.empty()) out += "# HELP " + name + " " + m.help + "\n";
    out += "# TYPE " + name + " " + m.type + "\n";
    const auto& samples = name == kRequestsMetric && !requests.empty() ? requests : m.samples;
    for (const auto& [labels, v] : samples) {
      out += name;
      out += labels;
      out.push_back(' ');
      out += FormatFloatShortest(v);
      out.push_back('\n');
    }
  }
  return out;
}

std::string PathGroup(std::string_view path, int status) {
  if (status == 404 && path.starts_with("/api/")) return "api/other";
  if (path == "/metrics") return "metrics";
  if (path.starts_with("/api/")) {
    std::string_view rest = path.substr(5);
    if (size_t slash = rest.find('/'); slash != std::string_view::npos && slash > 0) {
      rest = rest.substr(0, slash);
    }
    if (IsRouteSegment(rest)) return "api/" + std::string(rest);
    return "api/other";
  }
  if (path.starts_with("/static/")) return "static";
  return "page";
}

http::Handler Middleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Inner handlers may rewrite the path (prefix stripping): count the path as it came in. Its
    // group depends on the status only for a path under /api/ that is not found.
    const bool api = r.path.starts_with("/api/");
    std::string group = PathGroup(r.path, 0);
    StatusRecorder rec(w);
    next(rec, r);
    int status = rec.Status();
    // The label string as LabelString renders {code, path}; a path group has no character to
    // escape.
    thread_local std::string labels;
    labels.assign("{code=\"");
    labels += std::to_string(status / 100);
    labels += "xx\",path=\"";
    if (api && status == 404) group = PathGroup("/api/", 404);
    labels += group;
    labels += "\"}";
    RequestCounter(labels).fetch_add(1, std::memory_order_relaxed);
  };
}

}  // namespace vl::metrics
