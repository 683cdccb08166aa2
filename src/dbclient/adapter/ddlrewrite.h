// The SQL lexer and the rewriting of native DDL text on its tokens.
//
// A same-engine copy replays the source's own CREATE text, which first needs its schema
// qualifier, table and index names changed, foreign keys taken out of a table body, or an index
// taken apart. All of it works on tokens, so that names, keywords and parentheses inside string
// literals, quoted identifiers and comments are never taken for structure.
//
// Everything here is a pure function of its arguments and raises no error: a statement of the
// wrong shape gives a false flag, -1 or its text unchanged, and the caller falls back.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbclient/adapter/sql_quote.h"

namespace vl::dbclient::adapter {

enum tokenKind {
  tokenSpace = 0,    // a run of white space
  tokenComment = 1,  // a line comment (with its line feed) or a block comment
  tokenString = 2,   // a string literal with its quotes
  tokenWord = 3,     // an unquoted word or a quoted identifier
  tokenPunct = 4,    // exactly one byte of anything else
};

// One token: the byte span [start, end) of the text it was lexed from.
struct sqlToken {
  size_t start = 0;
  size_t end = 0;
  tokenKind kind = tokenPunct;
  // A word as written, or the name inside a quoted identifier's marks; empty otherwise.
  std::string ident;
  bool quoted = false;
  bool operator==(const sqlToken&) const = default;
};

struct lexOptions {
  bool doubleQuotedStrings = false;  // a double quote opens a string, not an identifier
  bool backslashEscapes = false;     // in strings a backslash takes the next byte with it
  bool hashComments = false;         // "#" starts a line comment
  bool bracketIdents = false;        // "[" opens an identifier
  bool operator==(const lexOptions&) const = default;
};

// Lexes the text as bytes. The tokens cover it exactly, in order and none empty, whatever the
// input: unterminated literals, identifiers and comments run to the end.
std::vector<sqlToken> lexSQL(std::string_view text, lexOptions opts);
// The name inside a quoted identifier's marks, with doubled closing marks made single.
std::string unquoteIdent(std::string_view text, char open, char close);

// ---- Engine names
// --------------------------------------------------------------------------------

// The lexer switches of the engine's SQL (names folded by normaliseEngine first); the engine's
// quoting is QuoteForEngine's.
lexOptions lexOptionsFor(std::string_view engine);

// ---- Token functions
// -----------------------------------------------------------------------------

// The first token at or after i that is neither space nor comment, or -1.
int nextSignificant(const std::vector<sqlToken>& tokens, int i);
// An unquoted word equal to the keyword without regard to case.
bool isWord(const sqlToken& t, std::string_view keyword);
// A one-byte punctuation token of exactly that byte.
bool isPunct(std::string_view text, const sqlToken& t, char b);
// An unquoted word equal to the name without regard to case, or a quoted one equal exactly.
bool identMatches(const sqlToken& t, std::string_view name);

// ---- Rewrites
// ------------------------------------------------------------------------------------

using TailFunc = std::function<std::string(std::string_view)>;

// Replaces every qualifier `from` (a name directly followed by "." and a name or "*", and not
// itself the second part of a dotted name) with `to`, quoted for the engine.
std::string RewriteSchemaQualifier(std::string_view engine, std::string_view text,
                                   std::string_view from, std::string_view to);

// The statement with its index and table names replaced (the texts are put in as given, so pass
// them quoted); the rest after the table name goes through `tail` when it is set.
std::pair<std::string, bool> rewriteCreateIndexHeader(std::string_view engine,
                                                      std::string_view statement,
                                                      std::string_view indexText,
                                                      std::string_view tableText,
                                                      const TailFunc& tail = {});

struct DottedName {
  size_t start = 0;
  size_t end = 0;
  int next = -1;  // the next significant token after the name, or -1
  bool ok = false;
};
// The dotted name that starts at token i; white space and comments around its dots are inside.
DottedName dottedName(std::string_view text, const std::vector<sqlToken>& tokens, int i);

// The unqualified, unquoted name of a CREATE INDEX statement's index.
std::pair<std::string, bool> createIndexName(std::string_view engine, std::string_view statement);

// The index of the ")" that closes the "(" at token i, or -1.
int matchingParen(std::string_view text, const std::vector<sqlToken>& tokens, int i);

// The comma-separated items between two matching parentheses as untrimmed byte spans; empty
// parentheses give one empty item. Invalid indexes give no items.
std::vector<std::pair<size_t, size_t>> topLevelItems(std::string_view text,
                                                     const std::vector<sqlToken>& tokens, int open,
                                                     int close);

struct TableSpan {
  std::vector<sqlToken> tokens;
  size_t nameStart = 0;
  size_t nameEnd = 0;
  int open = -1;   // the body's "("
  int close = -1;  // and its ")"
  bool ok = false;
};
// The table name and column list of a CREATE TABLE statement (not CREATE TABLE ... AS).
TableSpan createTableSpan(std::string_view engine, std::string_view statement);

std::pair<std::string, bool> rewriteCreateTableHeader(std::string_view engine,
                                                      std::string_view statement,
                                                      std::string_view nameText,
                                                      const TailFunc& tail = {});

struct StrippedTable {
  std::string text;
  int removed = 0;
  bool ok = false;
};
// The CREATE TABLE statement without its FOREIGN KEY items. A body of foreign keys only is not
// recognised, since what would remain is no table.
StrippedTable stripForeignKeyItems(std::string_view engine, std::string_view statement);
bool isForeignKeyItem(std::string_view engine, std::string_view item);

struct IndexParts {
  std::vector<std::string> items;
  std::string where;
  bool ok = false;
};
// The key items (trimmed) and the WHERE text of a CREATE INDEX statement.
IndexParts IndexDefinitionParts(std::string_view engine, std::string_view statement);
// The item without its trailing ASC, DESC, NULLS, FIRST and LAST words.
std::string stripSortOrder(std::string_view engine, std::string_view item);

// "<table>_<name>" (and "_<attempt>" from attempt 2), cut to `limit` bytes with a hash suffix
// when it is longer.
std::string derivedObjectName(std::string_view table, std::string_view name, int attempt,
                              int limit);
// The text as a string literal of the engine.
std::string sqlStringLiteral(std::string_view engine, std::string_view text);

}  // namespace vl::dbclient::adapter
