// The settings routes of configuration templates: the list (templates.json of the request's
// own configuration store) and the render-and-check route the page previews with.
#pragma once

#include "base/http/mux.h"

namespace vl::modules::settings::config_templates {

// GET /api/templates (viewer), POST /api/templates (admin) and POST /api/templates/render
// (operator), each behind the gate with its role.
void RegisterTemplateRoutes(http::ServeMux& mux);

}  // namespace vl::modules::settings::config_templates
