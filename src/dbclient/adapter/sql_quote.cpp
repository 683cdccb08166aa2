/*
 * Builds the pieces of SQL text that differ by engine: quoted names, bind placeholders and
 * per-statement limits. QuoteForEngine picks a quoter as a plain function pointer, and
 * qualifyIdent and quoteList apply whichever one they are handed to a list of names. Engine
 * aliases are folded by normaliseEngine before that choice is made. The quoters do not call the
 * name checks, so a name that needs checking has to pass them first. Apart from one constant table
 * nothing is kept between calls.
 */
#include "dbclient/adapter/sql_quote.h"

#include <map>

#include "base/format.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

Result<void> checkQuotableIdent(std::string_view ident) {
  if (ident.empty()) return Fail("identifier is empty");
  // The explicit length of 3 matters: the literal starts with a NUL, so without it the set of
  // characters would be empty.
  if (ident.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Fail(Sprintf("invalid identifier %q", ident));
  }
  return Ok();
}

Result<void> checkIdentText(std::string_view ident) {
  if (ident.find('\0') != std::string_view::npos) {
    return Fail(Sprintf("invalid identifier %q", ident));
  }
  return Ok();
}

namespace {

// Only the closing mark is doubled, since only it could end the name early: with square brackets,
// a]b becomes [a]]b], while an opening bracket inside stays single.
std::string QuoteWith(std::string_view ident, char open, char close) {
  std::string out;
  out.reserve(ident.size() + 2);
  out.push_back(open);
  for (char c : ident) {
    if (c == close) out.push_back(c);
    out.push_back(c);
  }
  out.push_back(close);
  return out;
}

}  // namespace

std::string quoteIdentANSI(std::string_view ident) { return QuoteWith(ident, '"', '"'); }
std::string quoteIdentMySQL(std::string_view ident) { return QuoteWith(ident, '`', '`'); }
std::string quoteIdentMSSQL(std::string_view ident) { return QuoteWith(ident, '[', ']'); }

std::string quoteIdentClickHouse(std::string_view ident) {
  std::string out = "`";
  for (char c : ident) {
    // A backslash escapes inside back-quotes: `a\` would swallow its closing quote.
    if (c == '`' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  return out + "`";
}

// The quoter is called unchecked, so the nullptr QuoteForEngine may return must be caught before
// this.
std::string qualifyIdent(QuoteFunc quote, const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    // Tests the output, not the index, so a skipped empty schema leaves no leading dot.
    if (!out.empty()) out.push_back('.');
    out += quote(p);
  }
  return out;
}

std::string quoteList(QuoteFunc quote, const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(names[i]);
  }
  return out;
}

std::vector<std::string> splitDottedName(std::string_view name) {
  std::vector<std::string> parts = Split(name, ".");
  for (const std::string& p : parts) {
    if (TrimSpace(p).empty()) return {std::string(name)};
  }
  return parts;
}

QualifiedName splitQualifiedName(std::string_view name) {
  if (name.find_first_of("\"`[]") == std::string_view::npos) {
    size_t dot = name.find('.');
    // Both ".t" and "t." fail here and stay whole, as does "a.b.c" on its second dot.
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size() &&
        name.find('.', dot + 1) == std::string_view::npos) {
      return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
    }
  }
  return {"", std::string(name)};
}

Error noSuchObject(std::string_view name) { return Errorf("no such table or view: %q", name); }

std::string placeholderQuestion(int) { return "?"; }
std::string placeholderDollar(int pos) { return Sprintf("$%d", pos); }
std::string placeholderAtP(int pos) { return Sprintf("@p%d", pos); }

int bindParamLimit(std::string_view engine) {
  // A caller divides this by its column count: 2098 parameters at 3 columns allow 699 rows in a
  // statement.
  static const std::map<std::string, int, std::less<>> limits = {
      {"postgres", 65535},   {"mysql", 65535},  {"mariadb", 65535},
      {"clickhouse", 65535}, {"sqlite", 32766}, {"sqlserver", 2098},
  };
  auto it = limits.find(engine);
  return it == limits.end() ? 2000 : it->second;
}

std::string normaliseEngine(std::string_view engine) {
  if (engine == "mariadb") return "mysql";
  if (engine == "sqlite3") return "sqlite";
  return std::string(engine);
}

QuoteFunc QuoteForEngine(std::string_view engine) {
  std::string e = normaliseEngine(engine);
  if (e == "mysql") return quoteIdentMySQL;
  if (e == "clickhouse") return quoteIdentClickHouse;
  if (e == "postgres" || e == "oracle" || e == "sqlite") return quoteIdentANSI;
  if (e == "sqlserver") return quoteIdentMSSQL;
  return nullptr;
}

bool SupportsMultiRowInsert(std::string_view engine) { return normaliseEngine(engine) != "oracle"; }

}  // namespace vl::dbclient::adapter
