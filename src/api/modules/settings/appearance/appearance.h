// The panel's branding logo (/api/branding/logo) and the picture uploads the settings pages
// share: the image type table, and the reading of an upload body (base64 beside its extension)
// that the logo and the profile picture both go through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::settings::appearance {

// The content type of an extension of the image type table (".png", ".jpg", ".jpeg", ".gif",
// ".bmp", ".ico"), or nullopt; the extension is compared as given.
std::optional<std::string_view> imageTypes(std::string_view ext);

// "use a PNG, JPG, GIF, BMP or ICO image"
inline constexpr std::string_view kUnknownImageType = "use a PNG, JPG, GIF, BMP or ICO image";

// One decoded picture upload.
struct ImageUpload {
  std::string ext;           // trimmed and lower-cased, with its dot
  std::string content_type;  // the table's type for `ext`
  std::string bytes;
};

// How one upload route reads its body.
struct ImageLimits {
  size_t body_limit = 0;   // the JSON body, in bytes
  size_t image_limit = 0;  // the decoded image, in bytes
  // The answer to base64 that decodes to nothing.
  std::string_view empty_message = "the image could not be decoded";
};

// Reads {"content": base64, "ext": ".png"} and checks it: a body that does not read (or is over
// the body limit) 400 "invalid request"; an extension outside the table 400; bad base64 400
// "the image could not be decoded"; nothing decoded 400 with `empty_message`; more than the image
// limit 413 "the image is larger than the N KB limit"; bytes that content sniffing does not take
// for some image 400 "that file is not an image". Answers the failure itself and returns nullopt.
std::optional<ImageUpload> decodeImageUpload(http::ResponseWriter& w, http::Request& r,
                                             const ImageLimits& limits);

// The upload limits of the logo.
inline constexpr size_t kLogoBodyLimit = 4 << 20;
inline constexpr size_t kLogoImageLimit = 2 << 20;

// GET (the stored logo, workspace mode only) and POST (admin) of /api/branding/logo, viewer.
// A single-host panel writes the logo to web/static/img/logo<ext> under the working directory;
// a workspace keeps it in its "branding-logo.json".
void RegisterBrandingRoutes(http::ServeMux& mux);

}  // namespace vl::modules::settings::appearance
