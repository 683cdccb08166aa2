// Configuration templates: a named file body with {{ NAME }} placeholders and the path it is
// meant for on an environment. Rendering fills the placeholders from a table of values; the
// check tells whether the result parses as its format. No state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::cfgtpl {

// One element of templates.json.
struct Template {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Format;  // "", "json", "yaml" or "text"
  std::string Body;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Template::ID), json::Field("name", &Template::Name),
                           json::Field("path", &Template::Path),
                           json::Field("format", &Template::Format),
                           json::Field("body", &Template::Body));
  }
};

struct Rendered {
  std::string content;
  // Names without a value, once each, in the order of their first use.
  std::vector<std::string> missing;
};

// Replaces every placeholder "{{ name }}" whose name has a value (an empty one included);
// others stay as written. Values are inserted as they are, never expanded again.
Rendered Render(std::string_view body, const std::map<std::string, std::string>& vars);

// Nothing for a text that parses as the format ("json": one complete value; "yaml": its first
// document); "invalid JSON: ..." or "invalid YAML: ..." otherwise. Other formats always pass.
Result<void> Validate(std::string_view format, std::string_view text);

}  // namespace vl::cfgtpl
