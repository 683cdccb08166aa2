// Text helpers for query scripts: splitting a script into statements, removing comments,
// naming result columns uniquely and telling DDL from other statements.
//
// All are pure functions and never fail; they work on bytes, so UTF-8 passes through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vl::dbclient::adapter {

// The statements of a script in order, each trimmed and without its ";". A ";" ends a statement
// only outside '...', "...", `...`, [...] and dollar-quoted blocks ($$...$$, $tag$...$tag$).
// "--" and "#" line comments and "/*...*/" blocks are dropped (a dropped line comment leaves its
// line feed and a dropped block one space, so the words around them stay apart); blocks that
// begin "/*!" or "/*+" (MySQL conditional code, optimizer hints) stay. Empty statements are left
// out; text after the last ";" is a statement of its own.
std::vector<std::string> SplitSQLStatements(std::string_view script);

// The text without its comments, quoted runs left alone (a backslash in one makes the next
// character plain). `line_marker` starts a line comment (none when empty); it is removed up to
// its line feed, which stays. With `block_comments`, "/*...*/" becomes one space. An unended
// comment drops the rest of the text. `quotes` lists the quote characters ("" means ' and ").
// With `marker_needs_space` the marker counts only at the start or after a space, tab, CR or LF.
std::string stripQueryComments(std::string_view text, std::string_view line_marker,
                               bool block_comments, std::string_view quotes,
                               bool marker_needs_space);

// Result column names made unique: "" becomes "column_N" (1-based position), a repeat becomes
// "name_N" with the first free N from 2 on, counting on from the last N given to that name.
std::vector<std::string> DedupeColumns(const std::vector<std::string>& names);

// The DDL label of a statement ("CREATE TABLE", "DROP INDEX", "GRANT"), or "" when it is not DDL.
// Leading white space, comments and opening parentheses are skipped.
std::string ddlStatement(std::string_view statement);

}  // namespace vl::dbclient::adapter
