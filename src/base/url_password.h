// The password a URL can carry in its user information ("scheme://user:password@host/..."):
// one reading of a URL's authority, and the ways of hiding, taking off and putting back that
// password. Every answer, message and log line that names a configured address goes through
// these, so a URL is never shown with its password.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Where a connection string keeps a secret: the value's bytes [begin, end) without its quotes,
// and what names it (the key in lower case, or "@password" for user information).
struct ConnectionSecret {
  std::string key;
  size_t begin = 0, end = 0;
};
inline constexpr std::string_view kUserInfoPassword = "@password";
// The one reading of every form a database driver accepts, in order and never overlapping: a
// URL's user information (up to the last "@" before its query), the driver form
// "user:password@tcp(host)/db" (the last "@" before the last "/" ends the user information),
// key=value pairs named like a password with or without spaces around "=" and quoted values
// ("password = 'a b'", "Password={x;y}", "Pwd=a b;" when ";" separates the pairs), and the
// members of a JSON object named so ({"password": "x"}). Empty values are not secrets.
std::vector<ConnectionSecret> ConnectionSecrets(std::string_view connection);
// A connection string with every secret ConnectionSecrets finds replaced by `mask` in place
// ("postgres://app:[REDACTED]@db/shop", "host=db password = [REDACTED]").
std::string HideConnectionPassword(std::string_view connection,
                                   std::string_view mask = kHiddenSecret);
// `text` (an error, a driver's message) with every secret that `connection` holds replaced by
// "[REDACTED]" where it stands: a secret of 4 bytes or more everywhere, a shorter one only
// where no letter or digit touches it.
std::string HideConnectionSecretsIn(std::string_view text, std::string_view connection);
// "scheme://host[:port]" without user information, path or query, for messages about an
// address whose path may itself be a secret (webhook tokens); "[REDACTED]" without "://".
std::string URLOrigin(std::string_view url);

}  // namespace vl
