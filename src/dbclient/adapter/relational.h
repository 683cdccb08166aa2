// Helpers the adapters of client-server SQL engines share: telling a reading statement from any
// other, and keeping a connection string's password out of the errors they give.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::dbclient::adapter {

// The first word of a statement, upper-cased, after white space, "--" and "#" line comments,
// "/* */" blocks and opening parentheses. "" when there is none.
std::string firstSQLWord(std::string_view sql);

// Whether the statement begins with a word that only reads (SELECT, WITH, VALUES, TABLE, SHOW,
// EXPLAIN, DESCRIBE, DESC). The engine must still hold the statement to reading: the word alone
// proves nothing about the rest of it.
bool beginsWithReadingWord(std::string_view sql);

// "this call may only read, and the statement does not begin with a reading word"
Error errNotReadingStatement();

// `err` with `password` in its text replaced by "xxxxx" where MaskSecret (dsn.h) replaces it
// (the cause chain flattened into one text); `err` itself when nothing was replaced.
Error maskPassword(const Error& err, std::string_view password);

// The password a URL-style connection string carries between "user:" and "@", decoded; "" when
// there is none.
std::string urlPassword(std::string_view conn);

}  // namespace vl::dbclient::adapter
