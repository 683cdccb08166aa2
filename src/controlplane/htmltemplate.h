// HTML templates that escape each value for the place it stands in: element text, a quoted
// attribute value, an address attribute (href, src, action: only http, https, mailto, relative
// and PNG/JPEG/GIF data addresses pass, others become "#ZgotmplZ"), an event attribute or a
// script body (a JavaScript string literal with "<", ">", "&" and line separators escaped). A
// value in a place the parser cannot name (inside a tag name, between attributes) is a parse
// error.
//
// The language: {{define "name"}}...{{end}}, {{template "name" .}}, {{.Name}},
// {{if .Name}}...{{else}}...{{end}}. A value is true when it is non-empty and not "false".
// A Template is read-only once parsed; Execute may run on many threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::controlplane {

using TemplateValues = std::map<std::string, std::string>;

class Template {
 public:
  Template();
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  // Adds the definitions of one file; text outside {{define}} is ignored.
  Result<void> Parse(std::string_view file_name, std::string_view text);
  // Runs the named definition.
  Result<std::string> Execute(std::string_view name, const TemplateValues& values) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::controlplane
