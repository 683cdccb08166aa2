// The JMeter test plan generated from one API request: a thread group with the template's load,
// a header manager and one HTTP sampler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace vl::modules::load_tests {

struct DynamicPlan {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value (unescaped)
  int64_t threads = 10;
  int64_t rampup = 5;
  int64_t loops = 1;
};

// Reads {"api": {...}, "template": {...}}: texts where texts are expected, numbers cut toward
// zero, defaults for 0 or less.
DynamicPlan dynamicPlanFrom(const json::Value& body);

// JMeter evaluates ${__...} functions in a sampler's texts, and some of them run scripts on the
// panel's machine; plain ${name} variables are harmless.
inline constexpr std::string_view kPlanFunctionRefused =
    "the request holds ${__…}, which JMeter would run as a function on this machine";
bool planRunsFunctions(const DynamicPlan& p);

// "&" first, then "<", ">", the double quote and the apostrophe as entities.
std::string escapeXML(std::string_view s);

// The whole .jmx text.
std::string generatedPlan(const DynamicPlan& p);

}  // namespace vl::modules::load_tests
