// Preparing free text for an audit entry: secrets hidden, long details cut.
#pragma once

#include <string>
#include <string_view>

namespace vl::audit {

// Hides secret values, ignoring letter case:
//  - after a command-line flag ("-", "--", "/" or "//" and password, passwd, pwd, secret,
//    token, apikey or api-key, then "=", ":" or white space) the value becomes "[REDACTED]";
//    a value that begins with a quote runs as one shell word, quotes included
//    (--password='a b' -> --password=[REDACTED]), any other to the next blank;
//  - the string value of a JSON member named password, passwd, pwd, secret, token, apikey or
//    passwordHash becomes "[REDACTED]", its quotes kept.
// "-p abc" is left alone.
std::string Redact(std::string_view text);

// The text unchanged when it is at most n bytes long, otherwise its first n bytes (cut at a
// byte) followed by "…[truncated]".
std::string Truncate(std::string_view text, size_t n);

}  // namespace vl::audit
