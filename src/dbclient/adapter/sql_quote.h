// Identifier quoting and naming helpers shared by the SQL engines.
//
// Quoters never fail and change nothing but the closing mark, which they double: a name the
// engine listed must reach it exactly, line feeds included (they are legal inside quoted names
// and end nothing there). No engine can hold a NUL in a name, so none is ever listed; a name
// from a request is checked with checkIdentText where it comes in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl::dbclient::adapter {

using QuoteFunc = std::string (*)(std::string_view);

// "identifier is empty", or "invalid identifier %q" for one holding a NUL, carriage return or
// line feed: the names no engine's quoting can carry.
Result<void> checkQuotableIdent(std::string_view ident);
// "invalid identifier %q" for a name holding a NUL, which no SQL engine can name (and which would
// end the statement text early in the C clients); any other name passes.
Result<void> checkIdentText(std::string_view ident);

std::string quoteIdentANSI(std::string_view ident);   // "name"
std::string quoteIdentMySQL(std::string_view ident);  // `name`
std::string quoteIdentMSSQL(std::string_view ident);  // [name]
// `name`, backslashes doubled as well: ClickHouse reads a backslash inside back-quotes as an
// escape.
std::string quoteIdentClickHouse(std::string_view ident);

// Each non-empty part quoted, joined with "."; no parts give "".
std::string qualifyIdent(QuoteFunc quote, const std::vector<std::string>& parts);
// Every name quoted (empty ones too), joined with ", ".
std::string quoteList(QuoteFunc quote, const std::vector<std::string>& names);

// The parts of a dotted name ("db.schema.table"), split at every "."; a name with a blank part
// (" .hidden. ", "..x", "a..b") is no dotted name but one identifier, and comes back whole.
std::vector<std::string> splitDottedName(std::string_view name);

struct QualifiedName {
  std::string schema;  // empty for a bare name
  std::string table;
  bool operator==(const QualifiedName&) const = default;
};
// "s.t" splits when the name holds no quote or bracket and exactly one inner dot; anything else
// is a bare table.
QualifiedName splitQualifiedName(std::string_view name);

// "no such table or view: %q"
Error noSuchObject(std::string_view name);

std::string placeholderQuestion(int pos);  // ?
std::string placeholderDollar(int pos);    // $1
std::string placeholderAtP(int pos);       // @p1

// Bind parameters one statement may carry on the engine; 2000 for an engine not listed.
int bindParamLimit(std::string_view engine);

// "mariadb" is "mysql", "sqlite3" is "sqlite", any other name as it is.
std::string normaliseEngine(std::string_view engine);
// The engine's identifier quoting, or nullptr for engines without SQL identifiers.
QuoteFunc QuoteForEngine(std::string_view engine);
// True for every engine but Oracle.
bool SupportsMultiRowInsert(std::string_view engine);

}  // namespace vl::dbclient::adapter
