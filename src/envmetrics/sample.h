// One metric sample: a number a command reported for an environment, and one line of the
// metric history (logs/env_metrics.jsonl).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::envmetrics {

using Labels = std::map<std::string, std::string, std::less<>>;

struct Sample {
  vl::Time Time{};            // when it was recorded; written in UTC
  std::string Env;            // environment id
  std::string Action;         // the custom action that printed it; may be empty
  std::string Name;           // metric name
  envmetrics::Labels Labels;  // may be empty
  double Value = 0;

  // The series key: env|name|label=value... with labels in byte order of their names. A
  // backslash, vertical bar or equals sign inside a part is escaped with a backslash, so two
  // different label sets never share a key.
  std::string Key() const;
  // vl_env_<name>{env="<env>"}=<value>, for log lines.
  std::string String() const;
};

// The gauge name of a metric on the metrics endpoint: "vl_env_" + name.
std::string PromName(std::string_view name);

// The history line of a sample (keys time, env, action, name, labels, value; the empty ones
// left out). Fails for a value that is not finite, which JSON cannot hold.
Result<std::string> EncodeLine(const Sample& s);
// The sample as a JSON object, time in UTC; callers must not pass a value that is not finite.
json::Value JsonEncode(const Sample& s);
// Reads one history line; unknown members are ignored, member names match without regard to
// case.
Result<void> JsonDecode(const json::Value& v, Sample& s);

}  // namespace vl::envmetrics
