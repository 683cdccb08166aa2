/*
 * Tells a picture's content type from its leading bytes; input that is too large gets the same
 * error as an unknown format.
 */
#include "saas/avatar.h"

namespace vl::saas {

Result<std::string> CheckAvatar(std::string_view b) {
  if (b.empty()) return std::string();
  auto starts = [&](std::string_view sig, size_t at = 0) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  if (b.size() <= kMaxAvatarBytes) {
    if (starts("\x89PNG\r\n\x1a\n")) return std::string("image/png");
    if (starts("\xff\xd8\xff")) return std::string("image/jpeg");
    if (starts("GIF87a") || starts("GIF89a")) return std::string("image/gif");
    // RIFF is a general container: four size bytes follow the tag, so the format name starts at
    // offset 8.
    if (starts("RIFF") && starts("WEBP", 8)) return std::string("image/webp");
  }
  return Fail("an avatar must be a PNG, JPEG, GIF or WebP picture of at most 1 MiB");
}

}  // namespace vl::saas
