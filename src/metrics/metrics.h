// The process-wide registry of counters and gauges, rendered in the Prometheus text format
// (version 0.0.4), and the outermost request wrapper that counts every answered request.
//
// Every call may come from any thread; one lock guards the whole registry, so a rendering is a
// consistent snapshot. Samples are never removed while the process runs.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/http/response.h"

namespace vl::metrics {

// Label name to label value.
using Labels = std::map<std::string, std::string, std::less<>>;

// Creates the metric if needed and sets its type ("counter" or "gauge") and help text; a later
// call replaces both and keeps the samples.
void Describe(std::string_view name, std::string_view type, std::string_view help);
// Adds `value` to the sample of that label set (a new sample starts at 0). A metric touched
// before it was described is a gauge without help.
void Add(std::string_view name, const Labels& labels, double value);
inline void Inc(std::string_view name, const Labels& labels) { Add(name, labels, 1); }
// Replaces the sample of that label set.
void Set(std::string_view name, const Labels& labels, double value);

// The text exposition of the whole registry, the uptime gauge first.
std::string Render();

// A handler that serves through `next` and then counts one vl_http_requests_total with the
// request's path group and status class. Streaming and hijacked answers pass through.
http::Handler Middleware(http::Handler next);

// The `path` label of a request: "api/<first segment>", "api/other", "metrics", "static" or
// "page".
std::string PathGroup(std::string_view path, int status);

}  // namespace vl::metrics
