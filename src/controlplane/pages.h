// The account pages of workspace mode, built once at start from the embedded templates (one
// layout around each page) and rendered with fixed security headers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/response.h"
#include "controlplane/htmltemplate.h"

namespace vl::controlplane {

class Pages {
 public:
  // Parses the page sets in the order signup, login, twofactor, setup, verified, invite;
  // the first failure gives "parsing <page>: <cause>".
  static Result<std::shared_ptr<Pages>> New();
  // Answers the page, or 500 "unknown page" / "template error" in plain text (nothing of the
  // page is sent then).
  void Render(http::ResponseWriter& w, int status, const std::string& page,
              const TemplateValues& values) const;

 private:
  std::map<std::string, Template> sets_;
};

inline constexpr const char* kPageCSP =
    "default-src 'none'; connect-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

}  // namespace vl::controlplane
