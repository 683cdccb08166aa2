// Route registration and the workbench documents.
#include "api/core/config/cfg.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/api_client/internal.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vl::modules::api_client {
namespace {

using api::core::Role;

// 16 * 1024 * 1024 bytes, the cap given to ReadAll for a saved document. When that read fails, the
// client gets a 400 and nothing is written.
constexpr size_t kDocLimit = 16'777'216;
// Must stay valid JSON: it is served as a document and parsed again when a conflict reply is
// built.
constexpr std::string_view kDefaultDoc = "[]";

void plainText(http::ResponseWriter& w, int status, std::string_view message) {
  // Headers go in before WriteHeader, which sends them along with the status.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(message) + "\n");
}

std::string readDoc(const http::Request& r, std::string_view doc) {
  // A document that cannot be read counts as the default, like a missing one.
  auto bytes = api::core::ReadDoc(r, doc, kDefaultDoc);
  return bytes ? *bytes : std::string(kDefaultDoc);
}

// Checks syntax only. The parsed value is dropped, and the caller stores the bytes as they came.
bool wellFormed(std::string_view bytes) { return json::Parse(bytes).has_value(); }

}  // namespace

// The other members are built from the member deps, not from the moved-out d, so deps has to be
// declared before them in the class.
moduleState::moduleState(Deps d)
    : deps(std::move(d)), bodies(deps.body_dir, deps.now), jars(deps.now), oauth(deps.now) {}

std::pair<std::string, std::string> callerKey(const http::Request& r) {
  auto [workspace, found] = api::core::TenantOf(r);
  return {found ? workspace : "", api::core::RequestUser(r).first};
}

// Without the separator, "ab" + "c" and "a" + "bc" would give the same key.
std::string ownerKey(const std::string& workspace, const std::string& user) {
  // A control character cannot occur in a workspace id, so the pair reads back unambiguously.
  return workspace + '\x1f' + user;
}

// The first 8 digest bytes become 16 hex digits. The quotes belong to the tag, so an If-Match
// value without them does not match.
std::string docETag(std::string_view bytes) {
  return "\"" + HexEncode(Sha256(bytes).substr(0, 8)) + "\"";
}

void serveEditableDoc(moduleState& st, http::ResponseWriter& w, http::Request& r,
                      std::string_view doc, std::string_view label) {
  if (r.method == "GET") {
    std::lock_guard lock(st.docMu);
    std::string bytes = readDoc(r, doc);
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("ETag", docETag(bytes));
    (void)w.Write(bytes);
    return;
  }
  if (r.method != "POST") {
    std::lock_guard lock(st.docMu);
    api::core::MethodNotAllowed(w, r, {"GET", "POST"});
    return;
  }
  // The body is read before the lock: a slow sender never holds up the other documents.
  auto body = r.ReadAll(kDocLimit);
  // Held until return, which makes compare and write one step. If two pages both hold tag A, the
  // first save moves the document to tag B and the second gets a 409 instead of overwriting it.
  std::lock_guard lock(st.docMu);
  if (!body) return plainText(w, 400, "Failed to read body");
  if (!wellFormed(*body)) return plainText(w, 400, "Invalid JSON");
  std::string ifMatch(TrimSpace(r.header.Get("If-Match")));
  // A save without If-Match, or with "*", skips the comparison and overwrites.
  if (!ifMatch.empty() && ifMatch != "*") {
    std::string current = readDoc(r, doc);
    std::string tag = docETag(current);
    if (ifMatch != tag) {
      // Stored bytes that do not parse cannot be embedded as "current", so the save then goes on
      // and replaces them.
      if (auto parsed = json::Parse(current)) {
        w.Header().Set("ETag", tag);
        json::Object out;
        out["error"] = "the " + std::string(label) + " changed since this page read them";
        out["conflict"] = true;
        out["etag"] = tag;
        out["current"] = *parsed;
        api::core::WriteJSON(w, 409, json::Value(std::move(out)));
        return;
      }
    }
  }
  auto store = api::core::Cfg(r);
  if (auto ok = store->Write(r.ctx, doc, *body); !ok)
    return plainText(w, 500, "Failed to save " + std::string(label));
  // The tag comes from the document as read back, because GET tags what ReadDoc returns. The
  // posted bytes stand in if that read fails.
  auto back = api::core::ReadDoc(r, doc, *body);
  std::string tag = docETag(back ? *back : *body);
  w.Header().Set("ETag", tag);
  json::Object out;
  out["etag"] = tag;
  out["status"] = "ok";
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

void RegisterApiClientRoutes(http::ServeMux& mux, Deps deps) {
  // A caller can pass an empty function, and calling one throws. Both defaults must be filled in
  // before deps is moved into the state.
  if (!deps.now) deps.now = [] { return vl::Now(); };
  if (!deps.dial_control)
    deps.dial_control = [](std::string_view network, std::string_view address) {
      return api::core::SaasDialControl(network, address, -1);
    };
  auto st = std::make_shared<moduleState>(std::move(deps));
  auto gated = [](Role min, http::Handler h) {
    return api::core::RequireRole(min, api::core::RequireFeature("apiclient", std::move(h)));
  };
  struct DocRoute {
    const char* path;
    const char* doc;
    // Completes the error texts, so it has to read as a plural: "the folder settings changed since
    // this page read them".
    const char* label;
  };
  for (const DocRoute& d :
       {DocRoute{"/api/apiclient/collections", "api_collections.json", "collections"},
        DocRoute{"/api/apiclient/environments", "api_envs.json", "environments"},
        DocRoute{"/api/apiclient/globals", "api_globals.json", "globals"},
        DocRoute{"/api/apiclient/bodies", "api_bodies.json", "bodies"},
        DocRoute{"/api/apiclient/folders", "api_folders.json", "folder settings"}}) {
    // d is captured by copy because the loop's list is gone when requests arrive; its pointers
    // refer to string literals, which last.
    mux.Handle(d.path, gated(Role::kViewer, [st, d](http::ResponseWriter& w, http::Request& r) {
                 serveEditableDoc(*st, w, r, d.doc, d.label);
               }));
  }
  mux.Handle("/api/apiclient/import", gated(Role::kOperator, handleApiImport));
  mux.Handle("/api/http/request",
             gated(Role::kOperator, [st](http::ResponseWriter& w, http::Request& r) {
               handleHTTPRequest(*st, w, r);
             }));
  mux.Handle("/api/http/cookies",
             gated(Role::kOperator, [st](http::ResponseWriter& w, http::Request& r) {
               handleHTTPCookies(*st, w, r);
             }));
  mux.Handle("/api/http/oauth2",
             gated(Role::kOperator, [st](http::ResponseWriter& w, http::Request& r) {
               handleHTTPOAuth(*st, w, r);
             }));
  mux.Handle("/api/http/response-body",
             gated(Role::kOperator, [st](http::ResponseWriter& w, http::Request& r) {
               handleHTTPResponseBody(*st, w, r);
             }));
}

}  // namespace vl::modules::api_client
