/*
 * Turns a sample into its series key, its log text and its JSON history line, and reads the JSON
 * form back. EncodeLine refuses non-finite values before it writes what JsonEncode builds.
 * JsonDecode takes an already parsed JSON value, so splitting and parsing lines is left to the
 * caller.
 */
#include "envmetrics/sample.h"

#include <cmath>

#include "base/format.h"

namespace vl::envmetrics {
namespace {

void AppendEscaped(std::string& out, std::string_view part) {
  for (char c : part) {
    if (c == '\\' || c == '|' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::string Sample::Key() const {
  std::string k;
  AppendEscaped(k, Env);
  k.push_back('|');
  AppendEscaped(k, Name);
  // The separators are pushed raw and the parts escaped, so a bare bar or equals sign is always a
  // separator: label a with value 1|b=2 becomes a=1\|b\=2.
  for (const auto& [name, value] : Labels) {
    k.push_back('|');
    AppendEscaped(k, name);
    k.push_back('=');
    AppendEscaped(k, value);
  }
  return k;
}

std::string Sample::String() const {
  return PromName(Name) + "{env=" + Quote(Env) + "}=" + FormatFloatShortest(Value);
}

std::string PromName(std::string_view name) { return "vl_env_" + std::string(name); }

json::Value JsonEncode(const Sample& s) {
  json::Object o;
  o["time"] = FormatRFC3339NanoUTC(s.Time);
  o["env"] = s.Env;
  if (!s.Action.empty()) o["action"] = s.Action;
  o["name"] = s.Name;
  if (!s.Labels.empty()) o["labels"] = json::ToValue(s.Labels);
  o["value"] = s.Value;
  return o;
}

Result<std::string> EncodeLine(const Sample& s) {
  if (!std::isfinite(s.Value)) {
    return Fail("json: unsupported value: " + FormatFloatShortest(s.Value));
  }
  return json::Write(JsonEncode(s));
}

Result<void> JsonDecode(const json::Value& v, Sample& s) {
  // Decoding works on a local copy that starts from s and is moved back only on success, so a
  // failed decode leaves s unchanged.
  struct Line {
    vl::Time Time{};
    std::string Env, Action, Name;
    envmetrics::Labels Labels;
    double Value = 0;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("time", &Line::Time), json::Field("env", &Line::Env),
                             json::Field("action", &Line::Action), json::Field("name", &Line::Name),
                             json::Field("labels", &Line::Labels),
                             json::Field("value", &Line::Value));
    }
  };
  Line l{s.Time, s.Env, s.Action, s.Name, s.Labels, s.Value};
  if (auto r = json::FromValue(v, l); !r) return r;
  s = Sample{l.Time, std::move(l.Env), std::move(l.Action), std::move(l.Name), std::move(l.Labels),
             l.Value};
  return Ok();
}

}  // namespace vl::envmetrics
