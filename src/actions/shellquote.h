// Quoting of free text for the shell that runs an environment's commands. Names that reach a
// remote command are checked against strict patterns and written unquoted; everything else goes
// through quoteFor.
#pragma once

#include <string>
#include <string_view>

#include "actions/actions.h"

namespace vl::actions {

// The value as one single-quoted POSIX shell word: each "'" becomes "'\''".
std::string PosixQuote(std::string_view value);
// The value as one PowerShell single-quoted string: the apostrophe and the typographic single
// quotes U+2018, U+2019, U+201A and U+201B, which PowerShell also closes a string with, doubled.
std::string PowerShellQuote(std::string_view value);
// The value quoted for the environment's shell, chosen by its Shell alone.
std::string quoteFor(std::string_view value, const Env& env);

// True when the text holds a character that closes a single-quoted string in either shell
// (the apostrophe or one of the typographic single quotes).
bool HasSingleQuote(std::string_view text);

}  // namespace vl::actions
