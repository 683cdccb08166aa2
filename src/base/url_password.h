// The password a URL can carry in its user information ("scheme://user:password@host/..."):
// one reading of a URL's authority, and the ways of hiding, taking off and putting back that
// password. Every answer, message and log line that names a configured address goes through
// these, so a URL is never shown with its password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl {

// The text that stands for a hidden secret.
inline constexpr std::string_view kHiddenSecret = "[REDACTED]";

// The parts of "scheme://[userinfo@]host[:port][/path][?query][#fragment]", as views into the
// URL. The authority ends at the first "/", "?" or "#" after "://"; its last "@" ends the user
// information, as the HTTP client reads it.
struct URLAuthority {
  std::string_view scheme;    // as written, before "://"
  std::string_view userinfo;  // without its "@"; empty when there is none
  bool has_userinfo = false;
  std::string_view host;  // host[:port], brackets kept
  std::string_view rest;  // from the first "/", "?" or "#" on; may be empty
  // Where a non-empty password lies in the URL (after "user:"); size 0 when there is none.
  size_t password_at = 0, password_size = 0;
};

// The parts of `url`; nothing when it has no "://".
std::optional<URLAuthority> SplitURLAuthority(std::string_view url);

// The URL with a non-empty password replaced by "[REDACTED]" ("http://mon:[REDACTED]@h/x").
std::string HideURLPassword(std::string_view url);
// `text` with the password of every URL in it hidden, for messages that quote addresses (a
// URL there ends at white space, a quote or an angle bracket as well).
std::string HideURLPasswords(std::string_view text);
// The URL without its password and the colon before it: what says where it goes.
std::string URLWithoutPassword(std::string_view url);
// Whether the URL's password is exactly "[REDACTED]".
bool HasHiddenURLPassword(std::string_view url);
// The URL's non-empty password, if any.
std::optional<std::string_view> URLPassword(std::string_view url);
// The URL with its non-empty password replaced by `password`; unchanged when it has none.
std::string WithURLPassword(std::string_view url, std::string_view password);
// A connection string with its password hidden in place: a URL's user information
// ("postgres://app:[REDACTED]@db/shop"), the driver form "app:[REDACTED]@tcp(db)/shop", and the
// value of every key=value pair named like a password ("host=db password=[REDACTED]").
std::string HideConnectionPassword(std::string_view connection);
// "scheme://host[:port]" without user information, path or query, for messages about an
// address whose path may itself be a secret (webhook tokens); "[REDACTED]" without "://".
std::string URLOrigin(std::string_view url);

}  // namespace vl
