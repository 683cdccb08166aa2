// What a workspace account may store as its avatar: a PNG, JPEG, GIF or WebP picture of at most
// 1 MiB, recognised by its first bytes. The declared type is not trusted: a page served from the
// panel's origin must never be able to run script, as an HTML or SVG "picture" could.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::saas {

inline constexpr size_t kMaxAvatarBytes = 1 << 20;

// The picture's content type as its signature says, or the error "an avatar must be a PNG,
// JPEG, GIF or WebP picture of at most 1 MiB". Empty bytes (removing the picture) pass with an
// empty type.
Result<std::string> CheckAvatar(std::string_view bytes);

}  // namespace vl::saas
