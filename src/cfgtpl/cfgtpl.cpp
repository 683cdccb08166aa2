/*
 * Fills {{name}} placeholders in a text and checks whether a text parses as JSON or YAML. Render
 * and Validate are independent: rendering does not validate, so a caller wanting both passes the
 * rendered content on itself. No state is shared except the placeholder pattern, compiled once.
 */
#include "cfgtpl/cfgtpl.h"

#include <libfyaml.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "base/format.h"

namespace vl::cfgtpl {
namespace {

// Allocated once and never freed, so it stays usable during process exit. Spaces inside the braces
// are dropped: "{{ db.host }}" captures "db.host".
const re2::RE2& placeholderPattern() {
  static const re2::RE2* p = new re2::RE2(R"(\{\{\s*([A-Za-z0-9_.-]+)\s*\}\})");
  return *p;
}

// The first error the parser reported, as "line:column: message".
std::string firstError(fy_diag* diag) {
  // The parser counts lines and columns from 0, so an error at 0,4 is shown as "1:5".
  void* iter = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    return Sprintf("%d:%d: %s", e->line + 1, e->column + 1, e->msg != nullptr ? e->msg : "");
  }
  return "parse error";
}

Result<void> validateYAML(std::string_view text) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  // No output stream: errors are collected below for firstError instead of being printed.
  dcfg.fp = nullptr;
  dcfg.colorize = false;
  // Declared before the parser, which uses it, and therefore destroyed after it.
  std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)> diag(fy_diag_create(&dcfg), fy_diag_destroy);
  if (!diag) return Fail("invalid YAML: cannot create the parser");
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)> parser(fy_parser_create(&cfg),
                                                                  fy_parser_destroy);
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return Fail("invalid YAML: cannot create the parser");
  }
  // Only the first document counts, as a decoder of one value reads it.
  while (fy_event* ev = fy_parser_parse(parser.get())) {
    // The type is read first because the event is invalid once freed.
    bool end = ev->type == FYET_DOCUMENT_END;
    fy_parser_event_free(parser.get(), ev);
    if (end) break;
  }
  // The loop also stops on a null event, which means either end of input or an error; this tells
  // them apart.
  if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get())) {
    return Fail("invalid YAML: " + firstError(diag.get()));
  }
  return Ok();
}

}  // namespace

// One pass from left to right. Inserted values are not scanned again: with x = "{{y}}", the body
// "{{x}}" renders as "{{y}}" and y is not reported missing.
Rendered Render(std::string_view body, const std::map<std::string, std::string>& vars) {
  Rendered out;
  re2::StringPiece in(body.data(), body.size());
  re2::StringPiece groups[2];
  const char* done = body.data();
  // Placeholder by placeholder, the text between them copied unchanged.
  while (placeholderPattern().Match(in, 0, in.size(), re2::RE2::UNANCHORED, groups, 2)) {
    re2::StringPiece whole = groups[0];
    std::string name(groups[1].data(), groups[1].size());
    // The groups point into body itself, so the text since the last placeholder is simply the
    // range from done to whole.
    out.content.append(done, whole.data());
    if (auto it = vars.find(name); it != vars.end()) {
      out.content += it->second;
    } else {
      // An unknown placeholder stays exactly as written, and its name is listed once, in order of
      // first appearance.
      out.content.append(whole.data(), whole.size());
      if (std::find(out.missing.begin(), out.missing.end(), name) == out.missing.end()) {
        out.missing.push_back(name);
      }
    }
    done = whole.data() + whole.size();
    in = re2::StringPiece(done, body.data() + body.size() - done);
  }
  out.content.append(done, body.data() + body.size());
  return out;
}

// Formats are matched exactly; any other value, "JSON" included, is accepted without a check.
Result<void> Validate(std::string_view format, std::string_view text) {
  if (format == "json") {
    if (auto v = json::Parse(text); !v) return Fail("invalid JSON: " + v.error().message());
    return Ok();
  }
  if (format == "yaml") return validateYAML(text);
  return Ok();
}

}  // namespace vl::cfgtpl
