/*
 * Turns the JSON description of one API request into the text of a JMeter plan. dynamicPlanFrom
 * copies the body into a DynamicPlan with raw, unescaped texts and usable load figures, and
 * generatedPlan escapes those texts and sets them into a fixed XML frame. generatedPlan does not
 * look for function calls, so a caller asks planRunsFunctions first, as handleJMeterRunDynamic
 * does. No state is kept between calls.
 */
#include "api/modules/load_tests/jmeter_plan.h"

#include <cmath>

#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::load_tests {

namespace {
// A missing member and one of another type both read as empty text, so a malformed request yields
// defaults and no error.
std::string textOf(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}
// 2.9 gives 2 and -2.9 gives -2; a text such as "10" is not a number here and gives 0, which the
// caller then replaces with its default.
int64_t wholeOf(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  double d = v->to_number<double>();
  // Casting a double outside the int64_t range is undefined behaviour, so such values, infinities
  // and NaN stop here; 9e18 lies just under the type's limit.
  if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}
}  // namespace

DynamicPlan dynamicPlanFrom(const json::Value& body) {
  DynamicPlan p;
  const json::Value* api = json::Get(body, "api");
  const json::Value* tpl = json::Get(body, "template");
  if (api != nullptr && api->is_object()) {
    p.method = textOf(json::Get(*api, "method"));
    p.url = textOf(json::Get(*api, "url"));
    p.body = textOf(json::Get(*api, "body"));
    if (const json::Value* hs = json::Get(*api, "headers"); hs != nullptr && hs->is_array()) {
      for (const json::Value& h : hs->as_array()) {
        if (!h.is_object()) continue;
        std::string name = textOf(json::Get(h, "name"));
        // An entry without a name is dropped, while one with an empty value stays. Repeated names
        // are kept in their order.
        if (name.empty()) continue;
        p.headers.emplace_back(name, textOf(json::Get(h, "value")));
      }
    }
  }
  // The assignment above overwrites the struct's own default with an empty text when the request
  // names no method, so it is restored here.
  if (p.method.empty()) p.method = "GET";
  if (tpl != nullptr && tpl->is_object()) {
    p.threads = wholeOf(json::Get(*tpl, "threads"));
    p.rampup = wholeOf(json::Get(*tpl, "rampup"));
    p.loops = wholeOf(json::Get(*tpl, "loops"));
  } else {
    p.threads = p.rampup = p.loops = 0;
  }
  // A ramp-up of 0 also counts as not given and becomes 5.
  if (p.threads <= 0) p.threads = 10;
  if (p.rampup <= 0) p.rampup = 5;
  if (p.loops <= 0) p.loops = 1;
  return p;
}

bool planRunsFunctions(const DynamicPlan& p) {
  // "${__time()}" matches, while a plain variable such as "${host}" does not.
  auto holds = [](const std::string& s) { return Contains(s, "${__"); };
  if (holds(p.url) || holds(p.body)) return true;
  for (const auto& [n, v] : p.headers) {
    if (holds(n) || holds(v)) return true;
  }
  return false;
}

std::string escapeXML(std::string_view s) {
  // Were the ampersand replaced later, the "&lt;" made from "<" would turn into "&amp;lt;".
  std::string out = ReplaceAll(s, "&", "&amp;");
  out = ReplaceAll(out, "<", "&lt;");
  out = ReplaceAll(out, ">", "&gt;");
  out = ReplaceAll(out, "\"", "&quot;");
  return ReplaceAll(out, "'", "&apos;");
}

std::string generatedPlan(const DynamicPlan& p) {
  std::string headers;
  const std::string tabs = "\n\t\t\t\t\t\t";
  for (const auto& [name, value] : p.headers) {
    headers += tabs + R"(<elementProp name="" elementType="Header">)";
    headers += tabs + R"(<stringProp name="Header.name">)" + escapeXML(name) + "</stringProp>";
    headers += tabs + R"(<stringProp name="Header.value">)" + escapeXML(value) + "</stringProp>";
    headers += tabs + "</elementProp>";
  }
  // The arguments follow the placeholders by position: threads, ramp-up, loops, headers, URL,
  // method, body. `headers` is markup whose names and values are already escaped, so escaping it
  // again would break it. The complete URL goes into the path field, where JMeter accepts an
  // absolute address.
  return Sprintf(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<jmeterTestPlan version="1.2" properties="5.0" jmeter="5.6.3">
  <hashTree>
    <TestPlan guiclass="TestPlanGui" testclass="TestPlan" testname="Dynamic API Load Test">
      <elementProp name="TestPlan.user_defined_variables" elementType="Arguments">
        <collectionProp name="Arguments.arguments"/>
      </elementProp>
    </TestPlan>
    <hashTree>
      <ThreadGroup guiclass="ThreadGroupGui" testclass="ThreadGroup" testname="Thread Group">
        <intProp name="ThreadGroup.num_threads">%d</intProp>
        <intProp name="ThreadGroup.ramp_time">%d</intProp>
        <elementProp name="ThreadGroup.main_controller" elementType="LoopController">
          <boolProp name="LoopController.continue_forever">false</boolProp>
          <intProp name="LoopController.loops">%d</intProp>
        </elementProp>
      </ThreadGroup>
      <hashTree>
        <HeaderManager guiclass="HeaderPanel" testclass="HeaderManager" testname="HTTP Header Manager">
          <collectionProp name="HeaderManager.headers">%s
          </collectionProp>
        </HeaderManager>
        <hashTree/>
        <HTTPSamplerProxy guiclass="HttpTestSampleGui" testclass="HTTPSamplerProxy" testname="API Request">
          <stringProp name="HTTPSampler.path">%s</stringProp>
          <stringProp name="HTTPSampler.method">%s</stringProp>
          <boolProp name="HTTPSampler.follow_redirects">true</boolProp>
          <boolProp name="HTTPSampler.use_keepalive">true</boolProp>
          <boolProp name="HTTPSampler.postBodyRaw">true</boolProp>
          <elementProp name="HTTPsampler.Arguments" elementType="Arguments">
            <collectionProp name="Arguments.arguments">
              <elementProp name="" elementType="HTTPArgument">
                <boolProp name="HTTPArgument.always_encode">false</boolProp>
                <stringProp name="Argument.value">%s</stringProp>
                <stringProp name="Argument.metadata">=</stringProp>
              </elementProp>
            </collectionProp>
          </elementProp>
        </HTTPSamplerProxy>
        <hashTree/>
      </hashTree>
    </hashTree>
  </hashTree>
</jmeterTestPlan>
)",
      p.threads, p.rampup, p.loops, headers, escapeXML(p.url), escapeXML(p.method),
      escapeXML(p.body));
}

}  // namespace vl::modules::load_tests
