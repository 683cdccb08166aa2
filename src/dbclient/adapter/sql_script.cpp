/*
 * Scans SQL text byte by byte, without parsing it, to cut scripts into statements, strip comments
 * and label DDL; it also makes result column names unique. The splitter and the comment stripper
 * copy quoted stretches whole, so a separator or comment mark inside one has no effect. Malformed
 * text is not reported: a quote or block comment left open simply runs to the end of the input.
 * The public functions do not call one another and keep no state between calls.
 */
#include "dbclient/adapter/sql_script.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

namespace {

bool IsIdentByte(char c) {
  // Bytes from 0x80 up count as letters, which keeps UTF-8 names whole; the cast is needed because
  // char may be signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Length of a dollar-quote tag ("$$" or "$name$") starting at s[i], or 0.
size_t DollarTag(std::string_view s, size_t i) {
  // A dollar sign right after a name byte belongs to that name, so a$b$ opens no quote.
  if (i > 0 && (IsIdentByte(s[i - 1]) || s[i - 1] == '$')) return 0;
  size_t j = i + 1;
  if (j < s.size() && s[j] >= '0' && s[j] <= '9') return 0;  // $1 is a parameter
  while (j < s.size() && IsIdentByte(s[j])) ++j;
  // Counts both dollar signs: for $fn$ at 0, j stops at 3 and the length is 4.
  if (j < s.size() && s[j] == '$') return j - i + 1;
  return 0;
}

}  // namespace

std::vector<std::string> SplitSQLStatements(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  // Blank pieces are dropped, so ";;" or a trailing semicolon yields no empty statement.
  auto finish = [&] {
    std::string_view t = TrimSpace(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      // A doubled quote needs no special case: 'it''s' is read as two adjacent literals, and both
      // are copied unchanged.
      size_t end = s.find(close, i + 1);
      end = end == std::string_view::npos ? n : end + 1;
      cur.append(s.substr(i, end - i));
      i = end;
    } else if (c == '$' && DollarTag(s, i) > 0) {
      size_t len = DollarTag(s, i);
      std::string_view tag = s.substr(i, len);
      // Only the identical tag closes the body, so a $$ or a semicolon inside $fn$ ... $fn$ does
      // not end it.
      size_t end = s.find(tag, i + len);
      end = end == std::string_view::npos ? n : end + len;
      cur.append(s.substr(i, end - i));
      i = end;
    } else if ((c == '-' && i + 1 < n && s[i + 1] == '-') || c == '#') {
      size_t nl = s.find('\n', i);
      if (nl == std::string_view::npos) {
        i = n;
      } else {
        // The line feed stands in for the comment, so the words on either side do not run
        // together.
        cur.push_back('\n');
        i = nl + 1;
      }
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      bool keep = i + 2 < n && (s[i + 2] == '!' || s[i + 2] == '+');
      size_t end = s.find("*/", i + 2);
      end = end == std::string_view::npos ? n : end + 2;
      if (keep) {
        cur.append(s.substr(i, end - i));
      } else {
        cur.push_back(' ');
      }
      i = end;
    } else if (c == ';') {
      finish();
      ++i;
    } else {
      cur.push_back(c);
      ++i;
    }
  }
  // The last statement needs no semicolon.
  finish();
  return out;
}

std::string stripQueryComments(std::string_view text, std::string_view line_marker,
                               bool block_comments, std::string_view quotes,
                               bool marker_needs_space) {
  if (line_marker.empty() && !block_comments) return std::string(text);
  bool has_marker = !line_marker.empty() && text.find(line_marker) != std::string_view::npos;
  bool has_block = block_comments && text.find("/*") != std::string_view::npos;
  if (!has_marker && !has_block) return std::string(text);
  if (quotes.empty()) quotes = "\"'";

  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (quotes.find(c) != std::string_view::npos) {
      // A backslash skips the byte after it, so an escaped quote does not close the string. That
      // step can pass the end of the text, hence the clamp to n below.
      size_t j = i + 1;
      while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      j = std::min(n, j + 1);
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (!line_marker.empty() && text.substr(i, line_marker.size()) == line_marker) {
      // With marker_needs_space, "a --b" loses its tail but "a--b" is kept; the start of the text
      // counts as a space.
      char prev = i == 0 ? ' ' : text[i - 1];
      bool at_boundary = prev == ' ' || prev == '\t' || prev == '\r' || prev == '\n';
      if (!marker_needs_space || at_boundary) {
        size_t nl = text.find('\n', i);
        if (nl == std::string_view::npos) break;
        i = nl;  // the line feed stays
        continue;
      }
    }
    if (block_comments && c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      // An unclosed block comment drops the rest of the text.
      if (end == std::string_view::npos) break;
      out.push_back(' ');
      i = end + 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::vector<std::string> DedupeColumns(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  // Holds every name already given out, generated ones included, so a suffix cannot collide with
  // an earlier column: a, a_2, a becomes a, a_2, a_3.
  std::set<std::string, std::less<>> used;
  std::map<std::string, int, std::less<>> last;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = names[i].empty() ? Sprintf("column_%d", i + 1) : names[i];
    if (used.contains(name)) {
      // Remembers the last suffix used for this base name, so many repeats do not each probe again
      // from 2. A new entry starts at 0, which gives 2 as the first try.
      int& k = last[name];
      int next = k < 2 ? 2 : k + 1;
      while (used.contains(Sprintf("%s_%d", name, next))) ++next;
      k = next;
      name = Sprintf("%s_%d", name, next);
    }
    used.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

namespace {

// Words that may stand between a DDL verb and its object word.
bool IsDDLModifier(std::string_view w) {
  static const std::set<std::string_view> words = {
      "OR",           "REPLACE", "UNIQUE",    "TEMP",         "TEMPORARY",  "VIRTUAL",
      "MATERIALIZED", "GLOBAL",  "LOCAL",     "UNLOGGED",     "FOREIGN",    "RECURSIVE",
      "FULLTEXT",     "SPATIAL", "CLUSTERED", "NONCLUSTERED", "CONSTRAINT", "DATA",
  };
  return words.contains(w);
}

bool IsDDLObject(std::string_view w) {
  static const std::set<std::string_view> words = {
      "TABLE",      "VIEW",      "INDEX",      "SCHEMA",    "DATABASE",    "SEQUENCE",
      "FUNCTION",   "PROCEDURE", "TRIGGER",    "TYPE",      "EXTENSION",   "USER",
      "ROLE",       "DOMAIN",    "EVENT",      "KEYSPACE",  "COLLATION",   "POLICY",
      "SYNONYM",    "PACKAGE",   "TABLESPACE", "AGGREGATE", "OPERATOR",    "RULE",
      "SERVER",     "WRAPPER",   "DICTIONARY", "LOGIN",     "PUBLICATION", "SUBSCRIPTION",
      "STATISTICS",
  };
  return words.contains(w);
}

}  // namespace

// Returns the upper-cased verb, any modifiers and the object word, or "" when the text does not
// start with a DDL verb. "create or replace view v" gives "CREATE OR REPLACE VIEW". Leading
// comments, spaces and opening parentheses are skipped first.
std::string ddlStatement(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (IsSpace(s[i]) || s[i] == '(') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      break;
    }
  }
  // Upper-cased words from i on, as far as a label can reach.
  std::vector<std::string> words;
  while (i < n && words.size() < 8) {
    size_t j = i;
    while (j < n && IsIdentByte(s[j])) ++j;
    // A quote, parenthesis or other punctuation ends the word list, so quoted names are never
    // collected.
    if (j == i) break;
    words.push_back(ToUpper(s.substr(i, j - i)));
    i = j;
    while (i < n && IsSpace(s[i])) ++i;
  }
  if (words.empty()) return "";
  const std::string& verb = words[0];
  if (verb == "COMMENT" || verb == "GRANT" || verb == "REVOKE") return verb;
  if (verb != "CREATE" && verb != "ALTER" && verb != "DROP" && verb != "TRUNCATE" &&
      verb != "RENAME") {
    return "";
  }
  std::string label = verb;
  for (size_t k = 1; k < words.size(); ++k) {
    // The object test comes first and ends the label, so the object's own name is not looked at.
    if (IsDDLObject(words[k])) return label + " " + words[k];
    if (!IsDDLModifier(words[k])) break;
    label += " " + words[k];
  }
  // Without an object word the modifiers gathered so far are discarded: "TRUNCATE t" gives just
  // "TRUNCATE".
  return verb;
}

}  // namespace vl::dbclient::adapter
