/*
 * Rewrites names and picks out parts of CREATE INDEX and CREATE TABLE statements without a full
 * SQL parser. lexSQL cuts the text into tokens that hold byte offsets, the helpers step over
 * spaces and comments by token index, and the rewriters copy the original text around the spans
 * they replace, so layout and comments there survive. Engine names choose the lexing options, so a
 * statement and its tokens must come from the same engine. Statements whose shape is not
 * recognised yield a false flag or an empty result, while RewriteSchemaQualifier hands the text
 * back unchanged.
 */
#include "dbclient/adapter/ddlrewrite.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "base/format.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

namespace {

bool IsLexSpace(unsigned char b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}
bool IsLetter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
// Bytes from 0x80 up count as letters, so a UTF-8 name stays in one word token. The parameter is
// unsigned because a plain char may be negative and would fail that comparison.
bool isIdentStart(unsigned char b) { return IsLetter(b) || b == '_' || b >= 0x80; }
bool isIdentPart(unsigned char b) {
  return isIdentStart(b) || (b >= '0' && b <= '9') || b == '$' || b == '#';
}

// From just after a string literal's opening mark to just after its closing one (or the end).
size_t scanQuoted(std::string_view text, size_t i, char mark, bool backslashEscapes) {
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    // The backslash test comes first: in 'a\'b' the escaped mark must be stepped over before the
    // closing test can see it.
    if (backslashEscapes && c == '\\' && i + 1 < n) {
      i += 2;
    } else if (c == mark && i + 1 < n && text[i + 1] == mark) {
      i += 2;
    } else if (c == mark) {
      return i + 1;
    } else {
      i++;
    }
  }
  // An unterminated literal runs to the end of the text, so the lexer still gets a valid end
  // offset.
  return n;
}

// From just after a quoted identifier's opening mark to just after its closing one (a doubled
// mark belongs to the name), or the end.
size_t scanIdent(std::string_view text, size_t i, char close) {
  const size_t n = text.size();
  while (i < n) {
    if (text[i] == close) {
      if (i + 1 < n && text[i + 1] == close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    i++;
  }
  return n;
}

bool Valid(const std::vector<sqlToken>& tokens, int i) {
  return i >= 0 && static_cast<size_t>(i) < tokens.size();
}
// Index-safe forms of the token tests: an index of -1 (nothing there) matches nothing.
bool WordAt(const std::vector<sqlToken>& tokens, int i, std::string_view keyword) {
  return Valid(tokens, i) && isWord(tokens[i], keyword);
}
bool PunctAt(std::string_view text, const std::vector<sqlToken>& tokens, int i, char b) {
  return Valid(tokens, i) && isPunct(text, tokens[i], b);
}
bool WordAmong(const std::vector<sqlToken>& tokens, int i,
               std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return WordAt(tokens, i, w); });
}
// Passes -1 on, where nextSignificant would clamp it to 0 and start again at the first token.
// Since -1 + 1 is 0 as well, a caller must check an index, as WordAt does, before adding one to
// it.
int NextSig(const std::vector<sqlToken>& tokens, int i) {
  if (i < 0) return -1;
  return nextSignificant(tokens, i);
}

// Steps over "IF NOT EXISTS" at token k when it is there; -2 when "IF" is not followed by both.
int SkipIfNotExists(const std::vector<sqlToken>& tokens, int k) {
  if (!WordAt(tokens, k, "IF")) return k;
  int n = NextSig(tokens, k + 1);
  if (!WordAt(tokens, n, "NOT")) return -2;
  int e = NextSig(tokens, n + 1);
  if (!WordAt(tokens, e, "EXISTS")) return -2;
  // May be -1 when nothing follows EXISTS. Callers test only for -2, because dottedName refuses -1
  // by itself.
  return NextSig(tokens, e + 1);
}

// Takes a half-open range; `from` must not exceed `to`, or the unsigned difference wraps and the
// slice runs to the end of the text.
std::string_view Slice(std::string_view text, size_t from, size_t to) {
  return text.substr(from, to - from);
}

// The statement's rest after a replaced name, through `tail` when it is set.
void AppendRest(std::string& out, std::string_view rest, const TailFunc& tail) {
  if (tail) {
    out.append(tail(rest));
  } else {
    out.append(rest);
  }
}

}  // namespace

// The tokens cover the text without gaps or overlap: each one starts where the last ended, and
// every branch moves at least one byte forward, which also ends the loop. The rewriters rely on
// this when they copy text between token offsets.
std::vector<sqlToken> lexSQL(std::string_view text, lexOptions opts) {
  std::vector<sqlToken> out;
  const size_t n = text.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    const unsigned char b = at(i);
    sqlToken t;
    t.start = start;
    if (IsLexSpace(b)) {
      while (i < n && IsLexSpace(at(i))) i++;
      t.kind = tokenSpace;
    } else if ((b == '-' && i + 1 < n && text[i + 1] == '-') || (b == '#' && opts.hashComments)) {
      size_t nl = text.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
      t.kind = tokenComment;
    } else if (b == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
      // Has to precede the quoted-identifier branch: a double quote opens a string only when the
      // options say so, and otherwise falls through to be read as a name.
      t.kind = tokenComment;
    } else if (b == '\'' || (b == '"' && opts.doubleQuotedStrings)) {
      i = scanQuoted(text, i + 1, static_cast<char>(b), opts.backslashEscapes);
      t.kind = tokenString;
    } else if (b == '"' || b == '`') {
      i = scanIdent(text, i + 1, static_cast<char>(b));
      t.kind = tokenWord;
      t.quoted = true;
      // ident holds the bare name, while start and end still span the quotes, so replacing the
      // token's range replaces the quotes too.
      t.ident = unquoteIdent(Slice(text, start, i), static_cast<char>(b), static_cast<char>(b));
    } else if (b == '[' && opts.bracketIdents) {
      i = scanIdent(text, i + 1, ']');
      t.kind = tokenWord;
      t.quoted = true;
      t.ident = unquoteIdent(Slice(text, start, i), '[', ']');
    } else if (isIdentStart(b)) {
      i++;
      while (i < n && isIdentPart(at(i))) i++;
      t.kind = tokenWord;
      t.ident = std::string(Slice(text, start, i));
    } else {
      // Whatever is left becomes a token of one byte, digits included: 12.5 gives four of them.
      // isPunct depends on that length of one.
      i++;
      t.kind = tokenPunct;
    }
    t.end = i;
    out.push_back(std::move(t));
  }
  return out;
}

// Removes the outer marks and folds doubled closing marks: [a]]b] becomes a]b. When the closing
// mark is absent, only the opening one is removed.
std::string unquoteIdent(std::string_view text, char open, char close) {
  std::string_view inner = text;
  if (text.size() >= 2 && text.front() == open && text.back() == close) {
    inner = text.substr(1, text.size() - 2);
  } else if (!text.empty() && text.front() == open) {
    inner = text.substr(1);
  }
  // The trailing zero is needed because the array is passed on as a C string.
  const char doubled[] = {close, close, '\0'};
  return ReplaceAll(inner, doubled, std::string_view(&close, 1));
}

// ---- Engine names
// --------------------------------------------------------------------------------

lexOptions lexOptionsFor(std::string_view engine) {
  std::string e = normaliseEngine(engine);
  lexOptions o;
  if (e == "mysql") {
    o.doubleQuotedStrings = true;
    o.backslashEscapes = true;
    o.hashComments = true;
  } else if (e == "sqlserver") {
    o.bracketIdents = true;
  }
  return o;
}

// ---- Token functions
// -----------------------------------------------------------------------------

int nextSignificant(const std::vector<sqlToken>& tokens, int i) {
  for (int k = std::max(i, 0); static_cast<size_t>(k) < tokens.size(); k++) {
    if (tokens[k].kind != tokenSpace && tokens[k].kind != tokenComment) return k;
  }
  return -1;
}

// A quoted word never counts as a keyword, so an index named "ON" is not mistaken for the ON that
// precedes the table.
bool isWord(const sqlToken& t, std::string_view keyword) {
  return t.kind == tokenWord && !t.quoted && EqualFold(t.ident, keyword);
}

// `text` must be the very text the tokens were lexed from, since the token stores only offsets and
// no character.
bool isPunct(std::string_view text, const sqlToken& t, char b) {
  return t.kind == tokenPunct && t.end == t.start + 1 && t.start < text.size() &&
         text[t.start] == b;
}

// Quoted names compare exactly and bare ones without regard to case: for the name app, both APP
// and "app" match, but "App" does not.
bool identMatches(const sqlToken& t, std::string_view name) {
  if (t.kind != tokenWord) return false;
  if (t.quoted) return t.ident == name;
  return EqualFold(t.ident, name);
}

// ---- Rewrites
// ------------------------------------------------------------------------------------

std::string RewriteSchemaQualifier(std::string_view engine, std::string_view text,
                                   std::string_view from, std::string_view to) {
  QuoteFunc quote = QuoteForEngine(engine);
  // Without a quoting function for the engine, or with nothing to change, the text goes back as it
  // came.
  if (quote == nullptr || from.empty() || to.empty() || from == to) return std::string(text);
  auto tokens = lexSQL(text, lexOptionsFor(engine));
  const std::string target = quote(to);
  std::string out;
  out.reserve(text.size() + 16);
  size_t copied = 0;
  bool replaced = false;
  // Looks for three touching tokens: the name, a dot, then a word or a star. String literals and
  // comments are single tokens of other kinds, so a qualifier spelled inside them is left alone.
  for (size_t i = 0; i + 2 < tokens.size(); i++) {
    if (!identMatches(tokens[i], from)) continue;
    if (!isPunct(text, tokens[i + 1], '.')) continue;
    if (tokens[i + 2].kind != tokenWord && !isPunct(text, tokens[i + 2], '*')) continue;
    // A name after a dot is not the leading qualifier: in app.app.t only the first app is
    // replaced, and in db.app.t none is.
    if (i > 0 && isPunct(text, tokens[i - 1], '.')) continue;
    out.append(Slice(text, copied, tokens[i].start));
    out.append(target);
    copied = tokens[i].end;
    replaced = true;
  }
  if (!replaced) return std::string(text);
  // `copied` stands just after the last replaced name, so this adds the untouched remainder.
  out.append(text.substr(copied));
  return out;
}

// Walks the header up to the table name and swaps both names, keeping the text between them. With
// j and u as new names, CREATE UNIQUE INDEX s.i ON s.t (a) becomes CREATE UNIQUE INDEX j ON u (a),
// and `tail` receives " (a)" with its leading space.
std::pair<std::string, bool> rewriteCreateIndexHeader(std::string_view engine,
                                                      std::string_view statement,
                                                      std::string_view indexText,
                                                      std::string_view tableText,
                                                      const TailFunc& tail) {
  auto tokens = lexSQL(statement, lexOptionsFor(engine));
  int k = nextSignificant(tokens, 0);
  if (!WordAt(tokens, k, "CREATE")) return {"", false};
  k = NextSig(tokens, k + 1);
  while (WordAmong(
      tokens, k,
      {"UNIQUE", "BITMAP", "FULLTEXT", "SPATIAL", "CLUSTERED", "NONCLUSTERED", "COLUMNSTORE"})) {
    k = NextSig(tokens, k + 1);
  }
  if (!WordAt(tokens, k, "INDEX")) return {"", false};
  k = NextSig(tokens, k + 1);
  if (WordAt(tokens, k, "CONCURRENTLY")) k = NextSig(tokens, k + 1);
  k = SkipIfNotExists(tokens, k);
  if (k == -2) return {"", false};
  DottedName index = dottedName(statement, tokens, k);
  // An index without a name is refused here: in CREATE INDEX ON t (a), ON is read as the name and
  // t then stands where ON is required.
  if (!index.ok || !WordAt(tokens, index.next, "ON")) return {"", false};
  k = NextSig(tokens, index.next + 1);
  if (WordAt(tokens, k, "ONLY")) k = NextSig(tokens, k + 1);
  DottedName table = dottedName(statement, tokens, k);
  if (!table.ok) return {"", false};
  std::string out;
  out.append(statement.substr(0, index.start));
  out.append(indexText);
  out.append(Slice(statement, index.end, table.start));
  out.append(tableText);
  AppendRest(out, statement.substr(table.end), tail);
  return {std::move(out), true};
}

// Reads a name such as s.t, allowing spaces and comments around the dots. start and end are byte
// offsets, but next is a token index: the first significant token after the name, or -1 at the end
// of the text. A dot with no word after it makes the whole name fail.
DottedName dottedName(std::string_view text, const std::vector<sqlToken>& tokens, int i) {
  if (!Valid(tokens, i) || tokens[i].kind != tokenWord) return {};
  DottedName d;
  d.start = tokens[i].start;
  d.end = tokens[i].end;
  int cur = i;
  while (true) {
    int k = NextSig(tokens, cur + 1);
    if (k < 0) {
      d.next = -1;
      break;
    }
    if (!isPunct(text, tokens[k], '.')) {
      d.next = k;
      break;
    }
    int w = NextSig(tokens, k + 1);
    if (!Valid(tokens, w) || tokens[w].kind != tokenWord) return {};
    d.end = tokens[w].end;
    cur = w;
  }
  d.ok = true;
  return d;
}

std::pair<std::string, bool> createIndexName(std::string_view engine, std::string_view statement) {
  // Called only to check the statement's shape; the rewritten text is thrown away.
  if (!rewriteCreateIndexHeader(engine, statement, "", "").second) return {"", false};
  auto tokens = lexSQL(statement, lexOptionsFor(engine));
  std::string candidate;
  for (size_t i = 0; i < tokens.size(); i++) {
    if (isWord(tokens[i], "ON")) break;
    // Each word overwrites the one before, so the last word ahead of ON wins: for s.i that is i,
    // without its quotes.
    if (i > 0 && tokens[i].kind == tokenWord) candidate = tokens[i].ident;
  }
  bool ok = !candidate.empty();
  return {std::move(candidate), ok};
}

// `i` should be the opening parenthesis itself, which brings the depth to 1. Parentheses within
// strings, quoted names or comments are not punctuation tokens and do not count. Gives -1 when the
// text ends first.
int matchingParen(std::string_view text, const std::vector<sqlToken>& tokens, int i) {
  if (i < 0) return -1;
  int depth = 0;
  for (size_t k = static_cast<size_t>(i); k < tokens.size(); k++) {
    if (isPunct(text, tokens[k], '(')) {
      depth++;
    } else if (isPunct(text, tokens[k], ')')) {
      if (depth == 1) return static_cast<int>(k);
      depth--;
    }
  }
  return -1;
}

// Splits at commas outside inner parentheses and returns untrimmed byte ranges: (a, numeric(10,2))
// gives "a" and " numeric(10,2)". An empty pair of parentheses still gives one empty item.
std::vector<std::pair<size_t, size_t>> topLevelItems(std::string_view text,
                                                     const std::vector<sqlToken>& tokens, int open,
                                                     int close) {
  std::vector<std::pair<size_t, size_t>> items;
  if (!Valid(tokens, open) || !Valid(tokens, close) || open >= close) return items;
  size_t start = tokens[open].end;
  int depth = 0;
  for (int k = open + 1; k < close; k++) {
    if (isPunct(text, tokens[k], '(')) {
      depth++;
    } else if (isPunct(text, tokens[k], ')')) {
      depth--;
    } else if (depth == 0 && isPunct(text, tokens[k], ',')) {
      items.emplace_back(start, tokens[k].start);
      start = tokens[k].end;
    }
  }
  items.emplace_back(start, tokens[close].start);
  return items;
}

TableSpan createTableSpan(std::string_view engine, std::string_view statement) {
  TableSpan span;
  auto tokens = lexSQL(statement, lexOptionsFor(engine));
  int k = nextSignificant(tokens, 0);
  if (!WordAt(tokens, k, "CREATE")) return span;
  k = NextSig(tokens, k + 1);
  while (WordAmong(tokens, k, {"GLOBAL", "LOCAL", "TEMPORARY", "TEMP", "UNLOGGED"})) {
    k = NextSig(tokens, k + 1);
  }
  if (!WordAt(tokens, k, "TABLE")) return span;
  k = SkipIfNotExists(tokens, NextSig(tokens, k + 1));
  if (k == -2) return span;
  DottedName name = dottedName(statement, tokens, k);
  // The column list must follow the name directly, so CREATE TABLE t AS SELECT is refused.
  if (!name.ok || !PunctAt(statement, tokens, name.next, '(')) return span;
  int close = matchingParen(statement, tokens, name.next);
  if (close < 0) return span;
  span.nameStart = name.start;
  span.nameEnd = name.end;
  span.open = name.next;
  span.close = close;
  // open and close are indexes into this vector, so the tokens travel with them; the move comes
  // after their last use here.
  span.tokens = std::move(tokens);
  span.ok = true;
  return span;
}

std::pair<std::string, bool> rewriteCreateTableHeader(std::string_view engine,
                                                      std::string_view statement,
                                                      std::string_view nameText,
                                                      const TailFunc& tail) {
  TableSpan span = createTableSpan(engine, statement);
  if (!span.ok) return {"", false};
  std::string out(statement.substr(0, span.nameStart));
  out.append(nameText);
  AppendRest(out, statement.substr(span.nameEnd), tail);
  return {std::move(out), true};
}

StrippedTable stripForeignKeyItems(std::string_view engine, std::string_view statement) {
  TableSpan span = createTableSpan(engine, statement);
  if (!span.ok) return {};
  auto items = topLevelItems(statement, span.tokens, span.open, span.close);
  std::vector<std::string> kept;
  int dropped = 0;
  for (const auto& [from, to] : items) {
    std::string_view item = Slice(statement, from, to);
    // Only whole table items are dropped. A column with its own REFERENCES clause stays, as the
    // item does not begin with a foreign key.
    if (isForeignKeyItem(engine, item)) {
      dropped++;
    } else {
      kept.emplace_back(item);
    }
  }
  if (dropped == 0) return {std::string(statement), 0, true};
  // With nothing but foreign keys in the list there would be no columns left, so this counts as
  // failure.
  if (kept.empty()) return {};
  std::string joined = Join(kept, ",");
  const size_t closeStart = span.tokens[span.close].start;
  // A closing parenthesis on its own line stays on its own line.
  if ((joined.empty() || joined.back() != '\n') && closeStart > 0 &&
      statement[closeStart - 1] == '\n') {
    // The newline before the parenthesis belongs to the last item's text and vanishes when that
    // item is dropped; this puts a single one back.
    joined = std::string(TrimRight(joined, " \t\r\n"));
    joined.push_back('\n');
  }
  std::string out(statement.substr(0, span.tokens[span.open].end));
  out.append(joined);
  out.append(statement.substr(closeStart));
  return {std::move(out), dropped, true};
}

bool isForeignKeyItem(std::string_view engine, std::string_view item) {
  auto tokens = lexSQL(item, lexOptionsFor(engine));
  int k = nextSignificant(tokens, 0);
  if (k < 0) return false;
  if (isWord(tokens[k], "CONSTRAINT")) {
    // The first step reaches the constraint's name and the second goes past it, as in CONSTRAINT
    // fk FOREIGN KEY (a).
    k = NextSig(tokens, k + 1);
    if (k < 0) return false;
    k = NextSig(tokens, k + 1);
    if (k < 0) return false;
  }
  return WordAt(tokens, k, "FOREIGN") && WordAt(tokens, NextSig(tokens, k + 1), "KEY");
}

// For CREATE INDEX i ON t USING btree (a DESC, lower(b)) WHERE c > 0; the items are "a DESC" and
// "lower(b)" and where is "c > 0". All offsets refer to the trimmed `s`, not to `statement`.
IndexParts IndexDefinitionParts(std::string_view engine, std::string_view statement) {
  std::string_view s = TrimRight(TrimSpace(statement), ";");
  if (!rewriteCreateIndexHeader(engine, s, "", "").second) return {};
  auto tokens = lexSQL(s, lexOptionsFor(engine));
  int on = -1;
  for (size_t i = 0; i < tokens.size(); i++) {
    if (isWord(tokens[i], "ON")) {
      on = static_cast<int>(i);
      break;
    }
  }
  // `on` cannot be -1 here, because the header check above succeeds only when an unquoted ON is
  // present.
  int k = NextSig(tokens, on + 1);
  if (WordAt(tokens, k, "ONLY")) k = NextSig(tokens, k + 1);
  DottedName table = dottedName(s, tokens, k);
  if (!table.ok) return {};
  k = table.next;
  if (WordAt(tokens, k, "USING")) {
    int method = NextSig(tokens, k + 1);
    if (method < 0) return {};
    k = NextSig(tokens, method + 1);
  }
  if (!PunctAt(s, tokens, k, '(')) return {};
  int close = matchingParen(s, tokens, k);
  if (close < 0) return {};
  IndexParts parts;
  for (const auto& [from, to] : topLevelItems(s, tokens, k, close)) {
    std::string_view item = TrimSpace(Slice(s, from, to));
    if (!item.empty()) parts.items.emplace_back(item);
  }
  if (parts.items.empty()) return {};
  // The search begins after the key list's closing parenthesis and passes over other clauses until
  // WHERE, whose condition is taken to the end of the statement.
  for (int i = NextSig(tokens, close + 1); i >= 0; i = NextSig(tokens, i + 1)) {
    if (isWord(tokens[i], "WHERE")) {
      parts.where = std::string(TrimSpace(s.substr(tokens[i].end)));
      break;
    }
  }
  parts.ok = true;
  return parts;
}

std::string stripSortOrder(std::string_view engine, std::string_view item) {
  auto tokens = lexSQL(item, lexOptionsFor(engine));
  int first = nextSignificant(tokens, 0);
  size_t cut = item.size();
  // Works backwards and stops at the first word that is not a sort keyword: "created DESC NULLS
  // LAST" becomes "created". The first significant token is never examined, so a column called
  // last survives in "last DESC".
  for (int k = static_cast<int>(tokens.size()) - 1; k > first; k--) {
    if (tokens[k].kind == tokenSpace || tokens[k].kind == tokenComment) continue;
    if (!WordAmong(tokens, k, {"ASC", "DESC", "NULLS", "FIRST", "LAST"})) break;
    cut = tokens[k].start;
  }
  return std::string(TrimSpace(item.substr(0, cut)));
}

namespace {

// FNV-1a, 32 bits.
uint32_t fnv32(std::string_view s) {
  uint32_t h = 2166136261u;
  // Reading the bytes as unsigned keeps those above 0x7f from being sign-extended into the hash.
  // The multiplication wraps modulo 2^32, as the algorithm expects.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string derivedObjectName(std::string_view table, std::string_view name, int attempt,
                              int limit) {
  std::string candidate = splitQualifiedName(table).table + "_" + std::string(name);
  // The first attempt uses the plain name; later ones add their number, so attempt 2 for orders
  // and idx gives orders_idx_2.
  if (attempt >= 2) candidate = Sprintf("%s_%d", candidate, attempt);
  if (limit <= 0 || candidate.size() <= static_cast<size_t>(limit)) return candidate;
  // The hash covers the full name, attempt number included, so long names that share a beginning
  // can still differ after the cut. The suffix takes 9 bytes: a limit of 30 keeps 21 and fills it
  // exactly.
  std::string suffix = Sprintf("_%08x", fnv32(candidate));
  size_t keep = static_cast<size_t>(std::max(limit - 9, 1));
  return candidate.substr(0, keep) + suffix;
}

std::string sqlStringLiteral(std::string_view engine, std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    // Zero bytes are dropped from the text, not escaped.
    if (c != '\0') s.push_back(c);
  }
  std::string e = normaliseEngine(engine);
  if (e == "mysql") {
    // Here a backslash is an escape character, in line with lexOptionsFor; undoubled, one at the
    // end of the text would swallow the closing quote.
    s = ReplaceAll(s, "\\", "\\\\");
    return "'" + ReplaceAll(s, "'", "''") + "'";
  }
  if (e == "sqlserver") return "N'" + ReplaceAll(s, "'", "''") + "'";
  return "'" + ReplaceAll(s, "'", "''") + "'";
}

}  // namespace vl::dbclient::adapter
