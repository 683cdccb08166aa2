// Connection strings as the panel shows and stores them: secrets masked for every message and
// view, and the stored secrets kept where a form sends the mask back.
#pragma once

#include <string>
#include <string_view>

namespace vl::dbclient::adapter {

// What stands in a shown connection string where a secret was.
inline constexpr std::string_view kMask = "****";

// The string trimmed, with a URL's password and the values of secret-looking key=value
// parameters replaced by "****"; empty stays empty.
std::string RedactDSN(std::string_view dsn);

// `text` with `secret` replaced by `mask` where it stands as a whole value: a URL's user-info
// password (":secret@"), the value of key=value (connection-string fields such as
// "Password=secret;" included), a quoted value (JSON strings), a header's value (after "name:"
// to the end of the line). A secret of 4 characters or more is also replaced wherever else it
// occurs; a shorter one is never replaced inside other text, which it would garble and, from
// what is left, give away.
std::string MaskSecret(std::string_view text, std::string_view secret, std::string_view mask);

// `incoming` with the secrets of `stored` put back: where `incoming` carries "****" in place of
// a secret that `stored` holds at the same place (a form that showed the redacted string), the
// stored secret. It looks at the secrets only: whether the string still leads where the stored
// one did is for the caller to judge (config::KeepStoredSecretsFor does).
std::string KeepStoredSecrets(std::string_view incoming, std::string_view stored);

}  // namespace vl::dbclient::adapter
