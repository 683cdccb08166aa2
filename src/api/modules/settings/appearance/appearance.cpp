/*
 * Accepts a logo as JSON with base64 content and a file extension, checks it, stores it and serves
 * it back. An upload passes through decodeImageUpload, then storeBrandingLogo, then the audit log,
 * and the reply carries the address to show the logo from. In workspace mode the picture is a
 * document in the request's store, read back by the GET side; on a single host it is a static file
 * and GET answers 404.
 */
#include "api/modules/settings/appearance/appearance.h"

#include <array>
#include <utility>

#include "api/core/config/cfg.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/sniff.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::modules::settings::appearance {
namespace {

constexpr std::string_view kLogoDoc = "branding-logo.json";
constexpr std::string_view kLogoDir = "web/static/img";
constexpr std::string_view kNoStoredLogo = "no stored logo";

struct uploadBody {
  std::string Content;
  std::string Ext;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("content", &uploadBody::Content), Field("ext", &uploadBody::Ext));
  }
};

// What a workspace keeps of its logo.
struct brandingLogo {
  std::string ContentType;
  std::string Data;  // standard base64
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("contentType", &brandingLogo::ContentType),
                           Field("data", &brandingLogo::Data));
  }
};

struct urlAnswer {
  std::string URL;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("url", &urlAnswer::URL));
  }
};

// The address the page shows the new logo from, or the reason it could not be stored.
Result<std::string> storeBrandingLogo(http::Request& r, const ImageUpload& img) {
  // The address is the same for every workspace; which logo it shows depends on the store that
  // belongs to the request.
  if (api::core::SaaSMode()) {
    brandingLogo doc{img.content_type, Base64Encode(img.bytes)};
    auto written = api::core::Cfg(r)->Write(r.ctx, kLogoDoc, json::Write(json::ToValue(doc)));
    if (!written) return Fail(written.error());
    return std::string("/api/branding/logo");
  }
  if (auto made = MkdirAll(std::string(kLogoDir), 0755); !made) return Fail(made.error());
  // The extension is already lower-cased and matched against imageTypes, so ".PNG" gives logo.png
  // and no path separator can get into the name.
  const std::string name = "logo" + img.ext;
  auto written = WriteFileAtomic(JoinPath(kLogoDir, name), img.bytes,
                                 AtomicWriteOptions{.mode = 0644, .force_mode = true});
  if (!written) return Fail(written.error());
  return "/static/img/" + name;
}

void uploadBrandingLogo(http::ResponseWriter& w, http::Request& r) {
  // The route itself admits viewers so that they can load the logo, which leaves the stricter
  // check for changing it to this line.
  if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "changing the logo")) return;
  auto img = decodeImageUpload(w, r,
                               {.body_limit = kLogoBodyLimit,
                                .image_limit = kLogoImageLimit,
                                .empty_message = "the image is empty"});
  // decodeImageUpload has already written the error reply, so a second one must not follow.
  if (!img) return;
  auto url = storeBrandingLogo(r, *img);
  // Recorded before the reply and for both outcomes of storing, with a detail such as ".png, 2048
  // bytes". Uploads refused while decoding do not get this far.
  api::core::AuditRequest(r, "branding.logo", "",
                          Sprintf("%s, %d bytes", img->ext, img->bytes.size()),
                          url ? "ok" : "error: " + url.error().message());
  if (!url) {
    return api::core::WriteJSONError(w, 500, "could not save the logo: " + url.error().message());
  }
  api::core::WriteJSON(w, 200, urlAnswer{*url});
}

void serveBrandingLogo(http::ResponseWriter& w, http::Request& r) {
  // A single-host logo is a static file; nothing is stored for this route to serve.
  if (!api::core::SaaSMode()) return api::core::WriteJSONError(w, 404, kNoStoredLogo);
  // A document that is absent, unreadable, not valid JSON or not valid base64 gets the same 404
  // each time, so the page can treat them all as "no logo".
  auto text = api::core::Cfg(r)->Read(r.ctx, kLogoDoc);
  if (!text) return api::core::WriteJSONError(w, 404, kNoStoredLogo);
  auto parsed = json::Parse(*text);
  brandingLogo doc;
  if (!parsed || !json::FromValue(*parsed, doc)) {
    return api::core::WriteJSONError(w, 404, kNoStoredLogo);
  }
  auto bytes = Base64Decode(doc.Data);
  if (!bytes) return api::core::WriteJSONError(w, 404, kNoStoredLogo);
  w.Header().Set("Content-Type",
                 doc.ContentType.empty() ? "application/octet-stream" : doc.ContentType);
  // The stored type was chosen from the extension, not from the bytes, so the browser is told to
  // keep to it.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The address stays the same after a new upload; the browser must therefore ask again before it
  // reuses its copy.
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(*bytes);
}

// HEAD is not treated as GET and gets the method refusal too.
void handleBrandingLogo(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return serveBrandingLogo(w, r);
  if (r.method == "POST") return uploadBrandingLogo(w, r);
  api::core::MethodNotAllowed(w, r, {"GET", "POST"});
}

}  // namespace

// Matches exactly, dot and lower case included, so callers must normalise first: "png" and ".PNG"
// both give nullopt.
std::optional<std::string_view> imageTypes(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable{{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [e, type] : kTable) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

// nullopt means that the reply has been sent and the caller should just return. The checks run
// from the extension through decoding and size to the content, and the first that fails decides
// the answer.
std::optional<ImageUpload> decodeImageUpload(http::ResponseWriter& w, http::Request& r,
                                             const ImageLimits& limits) {
  uploadBody body;
  // This limit covers the encoded body, and base64 turns 3 bytes into 4 characters: a 300 KB
  // picture needs 400 KB here plus the JSON around it.
  if (!httpx::DecodeBody(w, r, body, limits.body_limit, "invalid request")) return std::nullopt;
  ImageUpload out;
  out.ext = ToLower(TrimSpace(body.Ext));
  auto type = imageTypes(out.ext);
  if (!type) {
    api::core::WriteJSONError(w, 400, kUnknownImageType);
    return std::nullopt;
  }
  out.content_type = std::string(*type);
  auto bytes = Base64Decode(TrimSpace(body.Content));
  if (!bytes) {
    api::core::WriteJSONError(w, 400, "the image could not be decoded");
    return std::nullopt;
  }
  if (bytes->empty()) {
    api::core::WriteJSONError(w, 400, limits.empty_message);
    return std::nullopt;
  }
  // A picture of exactly the limit passes. The division turns a limit of 524288 bytes into "512
  // KB" in the message.
  if (bytes->size() > limits.image_limit) {
    api::core::WriteJSONError(
        w, 413, Sprintf("the image is larger than the %d KB limit", limits.image_limit / 1024));
    return std::nullopt;
  }
  // The sniffed type need not match the extension, but it must be a picture of some kind.
  if (!http::DetectContentType(*bytes).starts_with("image/")) {
    api::core::WriteJSONError(w, 400, "that file is not an image");
    return std::nullopt;
  }
  out.bytes = std::move(*bytes);
  return out;
}

void RegisterBrandingRoutes(http::ServeMux& mux) {
  // One registration covers all methods; handleBrandingLogo tells them apart.
  mux.Handle("/api/branding/logo", api::core::RequireRole(auth::Role::kViewer, handleBrandingLogo));
}

}  // namespace vl::modules::settings::appearance
