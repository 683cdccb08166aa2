/*
 * Loads the HTML pages once and renders them by name. New parses the layout together with one page
 * into a Template per page, and fails as a whole if a file is missing or doesn't parse. Render
 * then looks up the page's Template and runs its "layout" definition with the given values.
 */
#include "controlplane/pages.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/embedfs.h"
#include "base/format.h"
#include "base/hash.h"

namespace vl::embedded {
const EmbeddedFS& controlplane();
}

namespace vl::controlplane {

Result<std::shared_ptr<Pages>> Pages::New() {
  static constexpr std::array<const char*, 6> kNames = {"signup", "login",    "twofactor",
                                                        "setup",  "verified", "invite"};
  const EmbeddedFS& fs = embedded::controlplane();
  auto pages = std::make_shared<Pages>();
  for (const char* name : kNames) {
    Template t;
    for (std::string file :
         {std::string("templates/layout.html"), Sprintf("templates/%s.html", name)}) {
      auto text = fs.Read(file);
      if (!text) return Fail(Sprintf("parsing %s: %s: file not found", name, file));
      if (auto r = t.Parse(file, *text); !r) return Fail(Errorf("parsing %s: %w", name, r.error()));
    }
    pages->sets_.emplace(name, std::move(t));
  }
  return pages;
}

void Pages::Render(http::ResponseWriter& w, int status, const std::string& page,
                   const TemplateValues& values) const {
  // Answers with a 500 in plain text; it sets headers, so it must run before the status is
  // written.
  auto plain = [&](const char* text) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(500);
    (void)w.Write(std::string(text) + "\n");
  };
  auto it = sets_.find(page);
  if (it == sets_.end()) return plain("unknown page");
  // The page is built in full before the status goes out, so a template error can still become a
  // 500 instead of half a page.
  auto body = it->second.Execute("layout", values);
  if (!body) return plain("template error");
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Security-Policy", kPageCSP);
  w.WriteHeader(status);
  (void)w.Write(*body);
}

}  // namespace vl::controlplane
