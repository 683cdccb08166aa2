#include <re2/re2.h>

#include <optional>
#include <set>

#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/settings/config_templates/config_templates.h"
#include "base/format.h"
#include "base/strings.h"
#include "cfgtpl/cfgtpl.h"
#include "httpx/httpx.h"

namespace vl::modules::settings::config_templates {
namespace {

using cfgtpl::Template;

constexpr std::string_view kDoc = "templates.json";
// Template bodies are whole configuration files.
constexpr size_t kBodyLimit = 4 << 20;

const re2::RE2& idPattern() {
  static const re2::RE2* p = new re2::RE2("^[A-Za-z0-9][A-Za-z0-9_-]*$");
  return *p;
}

struct TemplateList {
  std::optional<std::vector<Template>> Templates;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("templates", &TemplateList::Templates));
  }
};

// The stored list; a missing or undecodable document is no list, one that cannot be read is an
// error.
Result<std::optional<std::vector<Template>>> readTemplates(const http::Request& r) {
  using List = std::optional<std::vector<Template>>;
  auto text = cfgstore::ReadExisting(r.ctx, *api::core::Cfg(r), kDoc);
  if (!text) return Fail(Sprintf("reading %s: %v", std::string(kDoc), text.error()));
  if (!*text) return List();
  auto list = json::Unmarshal<std::vector<Template>>(**text);
  if (!list) return List();
  return List(std::move(*list));
}

Result<std::vector<Template>> validateTemplates(std::vector<Template> list) {
  std::set<std::string> ids;
  for (size_t i = 0; i < list.size(); ++i) {
    Template& t = list[i];
    t.ID = std::string(TrimSpace(t.ID));
    t.Name = std::string(TrimSpace(t.Name));
    t.Path = std::string(TrimSpace(t.Path));
    if (t.Name.empty()) return Fail(Sprintf("template %d: name is required", i + 1));
    if (t.Path.empty()) return Fail(Sprintf("template %q: destination path is required", t.Name));
    if (t.ID.empty()) t.ID = api::core::Slugify(t.Name);
    if (!re2::RE2::FullMatch(t.ID, idPattern())) {
      return Fail(
          Sprintf("template %q: invalid id %q (use letters, digits, - and _)", t.Name, t.ID));
    }
    if (!ids.insert(t.ID).second) return Fail(Sprintf("duplicate template id %q", t.ID));
    if (t.Format != "" && t.Format != "json" && t.Format != "yaml" && t.Format != "text") {
      return Fail(
          Sprintf("template %q: unknown format %q (use json, yaml, or text)", t.Name, t.Format));
    }
  }
  return list;
}

void saveTemplates(http::ResponseWriter& w, http::Request& r) {
  TemplateList in;
  if (!httpx::DecodeBody(w, r, in, kBodyLimit)) return;
  // The list replaces the saved one: a body without it (or a null body) clears nothing.
  if (!in.Templates) {
    return api::core::WriteJSONError(w, 400, std::string(httpx::kInvalidRequestBody.text));
  }
  auto checked = validateTemplates(*in.Templates);
  if (!checked) return api::core::WriteJSONError(w, 400, checked.error().message());
  json::Array arr;
  for (const auto& t : *checked) arr.push_back(json::ToValue(t));
  auto written = api::core::Cfg(r)->Write(r.ctx, kDoc, json::WriteIndent(arr) + "\n");
  api::core::AuditRequest(r, "templates.update", std::string(kDoc),
                          Sprintf("%d template(s)", checked->size()),
                          written ? "ok" : "error: " + written.error().message());
  if (!written) return api::core::WriteJSONError(w, 500, written.error().message());
  api::core::WriteJSON(w, 200, TemplateList{*checked});
}

void HandleTemplates(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    if (!api::core::EnsureRole(w, r, auth::Role::kViewer, "viewing config templates")) return;
    auto list = readTemplates(r);
    if (!list) return api::core::WriteJSONError(w, 500, list.error().message());
    return api::core::WriteJSON(w, 200, TemplateList{std::move(*list)});
  }
  if (r.method == "POST") {
    if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "changing config templates")) return;
    return saveTemplates(w, r);
  }
  api::core::MethodNotAllowed(w, r, {"GET", "POST"});
}

struct templateRenderRequest {
  std::string Body;
  std::string Format;
  std::map<std::string, std::string> Vars;
  static constexpr auto JsonFields() {
    using R = templateRenderRequest;
    return std::make_tuple(json::Field("body", &R::Body), json::Field("format", &R::Format),
                           json::Field("vars", &R::Vars));
  }
};

struct templateRenderResponse {
  std::string Content;
  std::optional<std::vector<std::string>> Missing;
  bool Valid = false;
  std::string Error;
  static constexpr auto JsonFields() {
    using R = templateRenderResponse;
    return std::make_tuple(json::Field("content", &R::Content), json::Field("missing", &R::Missing),
                           json::Field("valid", &R::Valid),
                           json::Field("error", &R::Error, json::kOmitEmpty));
  }
};

void handleTemplateRender(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  templateRenderRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  cfgtpl::Rendered rendered = cfgtpl::Render(req.Body, req.Vars);
  templateRenderResponse out;
  out.Content = std::move(rendered.content);
  if (!rendered.missing.empty()) {
    out.Error = "missing variable(s): " + Join(rendered.missing, ", ");
    out.Missing = std::move(rendered.missing);
    return api::core::WriteJSON(w, 200, out);
  }
  if (auto ok = cfgtpl::Validate(req.Format, out.Content); !ok) {
    out.Error = ok.error().message();
  } else {
    out.Valid = true;
  }
  api::core::WriteJSON(w, 200, out);
}

}  // namespace

void RegisterTemplateRoutes(http::ServeMux& mux) {
  mux.Handle("/api/templates", api::core::RequireRole(auth::Role::kViewer, HandleTemplates));
  mux.Handle("/api/templates/render",
             api::core::RequireRole(auth::Role::kOperator, handleTemplateRender));
}

}  // namespace vl::modules::settings::config_templates
