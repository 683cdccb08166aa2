// The engine-neutral rendering of a create script, and the default dialect answers.
#include <memory>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/coltypes.h"
#include "dbclient/adapter/ddlrewrite.h"
#include "dbclient/adapter/sql_script.h"
#include "dbclient/adapter/transfer_ddl.h"

namespace vl::dbclient::adapter {

namespace {

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Upper-case spellings; the lookup folds the token's word first, so "not valid" is found as well.
const std::set<std::string, std::less<>>& constraintAttributeWords() {
  static const std::set<std::string, std::less<>> words = {
      "NOT",    "VALID",      "NO",        "INHERIT",    "ENFORCED",
      "ENABLE", "DISABLE",    "VALIDATE",  "NOVALIDATE", "RELY",
      "NORELY", "DEFERRABLE", "INITIALLY", "DEFERRED",   "IMMEDIATE"};
  return words;
}

// Ends in a space so that it can be put straight in front of UNIQUE, CHECK or FOREIGN KEY. A blank
// name gives "", which leaves the naming of the constraint to the database.
std::string constraintPrefix(QuoteFunc quote, std::string_view name) {
  if (isBlank(name)) return "";
  return "CONSTRAINT " + quote(name) + " ";
}

std::string quotedList(QuoteFunc quote, const std::vector<std::string>& names) {
  return quoteList(quote, names);
}

using SpecPtr = std::shared_ptr<const ObjectSpec>;

// A statement kept from a replayed native script: a named CREATE INDEX can be renamed.
DDLStatement nativeSecondary(const ddlDialect& d, const std::string& text, const ddlContext& c) {
  auto [name, named] = createIndexName(c.engine, text);
  // Without a readable index name there is nothing to rename, so a clash in such a statement is
  // reported instead of retried.
  if (!named) return DDLStatement{"statement", "", text, nullptr};
  DDLStatement st{"index", name, text, nullptr};
  // Holds its own copies of the text and the context, but the dialect only by reference, so the
  // dialect has to outlive the statement.
  st.Rename = [&d, text, c](std::string_view replacement) -> std::string {
    std::string ref = d.indexNameRef(replacement, c);
    auto [out, ok] = rewriteCreateIndexHeader(c.engine, text, ref, c.table);
    return ok ? out : std::string();
  };
  return st;
}

// Gives the quoted table a foreign key points to. With source schema sales and target schema crm,
// a reference to sales.customers becomes crm.customers, while audit.log keeps its schema. A
// reference without a schema also takes the target's.
std::string refTableFor(const ForeignKey& fk, const ddlContext& c) {
  std::string schema = fk.RefSchema;
  std::string table = fk.RefTable;
  // The schema may be part of the table name; it is split off only when RefSchema does not already
  // give one.
  if (schema.empty()) {
    QualifiedName qn = splitQualifiedName(table);
    if (!qn.schema.empty()) {
      schema = qn.schema;
      table = qn.table;
    }
  }
  // A reference into the schema the object came from follows the object to its new schema.
  if (schema.empty() || (!c.sourceSchema.empty() && EqualFoldASCII(schema, c.sourceSchema))) {
    schema = c.schema;
  }
  return qualifyIdent(c.quote, {schema, table});
}

std::string foreignKeyClauseNamed(const ddlDialect& d, std::string_view name, const ForeignKey& fk,
                                  const ddlContext& c) {
  // A key that lacks its columns, the referenced columns or the table cannot be written, and
  // callers take "" as a sign to skip it.
  if (fk.Columns.empty() || fk.RefColumns.empty() || fk.RefTable.empty()) return "";
  std::string out = constraintPrefix(c.quote, name) + "FOREIGN KEY (" +
                    quotedList(c.quote, fk.Columns) + ") REFERENCES " + refTableFor(fk, c) + " (" +
                    quotedList(c.quote, fk.RefColumns) + ")";
  // The dialect has the last word on the action; an empty answer leaves the clause out, and the
  // database's default action then applies.
  std::string del = d.referentialAction("DELETE", TrimSpace(fk.OnDelete), c);
  if (!del.empty()) out += " ON DELETE " + del;
  std::string upd = d.referentialAction("UPDATE", TrimSpace(fk.OnUpdate), c);
  if (!upd.empty()) out += " ON UPDATE " + upd;
  return out;
}

std::vector<DDLStatement> renderUniqueStatements(const ObjectSpec& spec, const ddlContext& c) {
  std::vector<DDLStatement> out;
  for (const UniqueSpec& u : spec.Uniques) {
    if (u.Columns.empty()) continue;
    // Copies the context and the columns, because the function is kept as Rename and may be called
    // after the spec is gone.
    auto text = [c, cols = u.Columns](std::string_view name) {
      return "ALTER TABLE " + c.table + " ADD " + constraintPrefix(c.quote, name) + "UNIQUE (" +
             quoteList(c.quote, cols) + ")";
    };
    DDLStatement st{"unique constraint", u.Name, text(u.Name), nullptr};
    // An unnamed constraint has no name of its own to clash over, so it gets no Rename.
    if (!u.Name.empty()) st.Rename = text;
    out.push_back(std::move(st));
  }
  return out;
}

std::vector<DDLStatement> renderCheckStatements(const ObjectSpec& spec, const ddlContext& c) {
  std::vector<DDLStatement> out;
  for (const CheckSpec& ck : spec.Checks) {
    std::string cond = checkCondition(c.engine, ck.Expr);
    if (cond.empty()) continue;
    // The condition is pointed at the target schema once, before it is captured, so a renamed
    // statement carries the same text as the first.
    cond = c.rewrite(cond);
    auto text = [c, cond](std::string_view name) {
      return "ALTER TABLE " + c.table + " ADD " + constraintPrefix(c.quote, name) + "CHECK " + cond;
    };
    DDLStatement st{"check constraint", ck.Name, text(ck.Name), nullptr};
    if (!ck.Name.empty()) st.Rename = text;
    out.push_back(std::move(st));
  }
  return out;
}

// Gives the statement and a note for one index under any name. Both the first rendering and every
// later Rename come through here, so the two differ in nothing but the name.
std::pair<std::string, std::string> renderOneIndex(const ddlDialect& d, std::string_view name,
                                                   const ObjectSpec& spec, const Index& ix,
                                                   const ddlContext& c) {
  if (c.sameEngine && !isBlank(ix.Definition)) {
    // A stored definition may end in a semicolon; it is cut off so that the result is one bare
    // statement.
    std::string def(TrimRight(TrimSpace(ix.Definition), ";"));
    auto [out, ok] =
        rewriteCreateIndexHeader(c.engine, def, d.indexNameRef(name, c), c.table,
                                 [&c](std::string_view rest) { return c.rewrite(rest); });
    // A definition whose header cannot be rewritten is no failure: the index is built from its
    // parts instead, which may leave a note.
    if (ok) return {out, ""};
  }
  return d.indexStatement(spec, ix, name, c);
}

void renderIndexStatements(const ddlDialect& d, const SpecPtr& spec,
                           const std::vector<Index>& indexes, const ddlContext& c,
                           std::vector<DDLStatement>& statements, std::vector<std::string>& notes) {
  // A unique constraint creates an index of its own, often listed under the same name. Rendering
  // that index too would clash with the constraint, so such names are skipped, compared without
  // case.
  std::set<std::string> uniqueNames;
  for (const UniqueSpec& u : spec->Uniques) {
    if (!u.Name.empty()) uniqueNames.insert(ToLower(u.Name));
  }
  for (const Index& ix : indexes) {
    if (ix.Primary || isBlank(ix.Name) || uniqueNames.contains(ToLower(ix.Name))) continue;
    if (ix.Columns.empty() && isBlank(ix.Definition)) continue;
    auto [text, note] = renderOneIndex(d, ix.Name, *spec, ix, c);
    // The note is kept even when no statement came back, since an index that was left out is just
    // what the note reports.
    if (!note.empty()) notes.push_back(note);
    if (text.empty()) continue;
    DDLStatement st{"index", ix.Name, text, nullptr};
    // Shares ownership of the spec, so the statement can be renamed after buildCreateScript has
    // returned.
    st.Rename = [&d, spec, ix, c](std::string_view name) {
      // The note is dropped here because the first rendering has already recorded it.
      return renderOneIndex(d, name, *spec, ix, c).first;
    };
    statements.push_back(std::move(st));
  }
}

std::vector<DDLStatement> renderForeignKeyStatements(const ddlDialect& d, const ObjectSpec& spec,
                                                     const ddlContext& c) {
  std::vector<DDLStatement> out;
  // Engines of this kind get their foreign keys inside CREATE TABLE from renderCreateTableWith, so
  // returning statements as well would add each key twice.
  if (d.foreignKeysInline()) return out;
  for (const ForeignKey& fk : spec.ForeignKeys) {
    std::string clause = foreignKeyClauseNamed(d, fk.Name, fk, c);
    if (clause.empty()) continue;
    DDLStatement st{"foreign key", fk.Name, "ALTER TABLE " + c.table + " ADD " + clause, nullptr};
    if (!fk.Name.empty()) {
      st.Rename = [&d, fk, c](std::string_view name) {
        std::string cl = foreignKeyClauseNamed(d, name, fk, c);
        return cl.empty() ? std::string() : "ALTER TABLE " + c.table + " ADD " + cl;
      };
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Builds CREATE TABLE from the column list: one line for each column, then the table-level key,
// then whatever constraints the dialect wants inline. The lines are gathered in items and joined
// at the end, so no line has to know whether a comma follows.
Result<std::string> renderCreateTableWith(const ddlDialect& d, const ObjectSpec& spec,
                                          const ddlContext& c) {
  if (spec.Columns.empty())
    return Fail(Sprintf("cannot create %q: spec has no columns", spec.Name));
  std::string out = "CREATE TABLE ";
  if (c.ifNotExists && supportsCreateIfNotExists(c.engine)) out += "IF NOT EXISTS ";
  out += c.table + " (\n";
  // The inline form of the key is the engine's own, so it is asked for only when the source is the
  // same engine; otherwise the key goes on a line of its own.
  auto [pkColumn, pkClause] =
      c.sameEngine ? d.inlinePrimaryKey(spec, c) : std::pair<std::string, std::string>{};
  std::vector<std::string> items;
  for (const ColumnSpec& col : spec.Columns) {
    auto type = RenderColumnType(c.engine, col);
    if (!type) return Fail(type.error());
    // A type read from the same engine may name the schema it lives in, which is pointed at the
    // target schema. A type translated from another engine is written as it comes.
    std::string item = "    " + c.quote(col.Name) + " " + (c.sameEngine ? c.rewrite(*type) : *type);
    std::string clause;
    // At most one of key clause, identity clause and default is written, in that order of
    // precedence. An identity column whose dialect returns "" falls through to its default.
    if (!pkColumn.empty() && col.Name == pkColumn) {
      clause = pkClause;
    } else if (c.sameEngine && col.Identity) {
      clause = d.identityClause(col, c);
    }
    if (!clause.empty()) {
      item += " " + clause;
    } else if (c.sameEngine && !col.Default.empty()) {
      item += " DEFAULT " + d.columnDefault(col, c);
    }
    if (!col.Nullable) item += " NOT NULL";
    if (std::string comment = d.columnComment(col, c); !comment.empty()) item += " " + comment;
    items.push_back(std::move(item));
  }
  std::vector<std::string> pk = spec.PrimaryKey();
  // Skipped when a column line already holds the key, as a table may declare its primary key only
  // once.
  if (!pk.empty() && pkColumn.empty()) {
    items.push_back("    PRIMARY KEY (" + quoteList(c.quote, pk) + ")");
  }
  if (d.constraintsInline()) {
    for (const UniqueSpec& u : spec.Uniques) {
      if (u.Columns.empty()) continue;
      items.push_back("    " + constraintPrefix(c.quote, u.Name) + "UNIQUE (" +
                      quoteList(c.quote, u.Columns) + ")");
    }
    // Check conditions are expressions in the source's SQL and are written only where the same
    // engine reads them.
    if (c.sameEngine) {
      for (const CheckSpec& ck : spec.Checks) {
        std::string cond = checkCondition(c.engine, ck.Expr);
        if (cond.empty()) continue;
        items.push_back("    " + constraintPrefix(c.quote, ck.Name) + "CHECK " + c.rewrite(cond));
      }
    }
  }
  if (d.foreignKeysInline()) {
    // Inline references name the referenced table alone.
    ddlContext local = c;
    // Without this, refTableFor would put the target schema in front of a reference that has none.
    local.schema.clear();
    // Taken by value because the schema is removed from the copy; the spec stays as it was.
    for (ForeignKey fk : spec.ForeignKeys) {
      fk.RefSchema.clear();
      fk.RefTable = splitQualifiedName(fk.RefTable).table;
      std::string clause = foreignKeyClauseNamed(d, fk.Name, fk, local);
      if (!clause.empty()) items.push_back("    " + clause);
    }
  }
  out += Join(items, ",\n") + "\n)";
  // A MergeTree table must have an ORDER BY. Key columns id and day give ORDER BY with both in
  // parentheses, and tuple() stands for a table without sorting.
  if (c.engine == "clickhouse") {
    out += " ENGINE = MergeTree ORDER BY ";
    out += pk.empty() ? "tuple()" : "(" + quoteList(c.quote, pk) + ")";
  }
  return out;
}

}  // namespace

// ---- baseDDL -----------------------------------------------------------------------------------

std::string baseDDL::columnComment(const ColumnSpec&, const ddlContext&) const { return ""; }

// Only the schema qualifiers change; everything else in the default stays as the source wrote it.
std::string baseDDL::columnDefault(const ColumnSpec& col, const ddlContext& c) const {
  return c.rewrite(col.Default);
}

std::vector<DDLStatement> baseDDL::commentStatements(const ObjectSpec&, const ddlContext&) const {
  return {};
}

std::string baseDDL::identityClause(const ColumnSpec&, const ddlContext&) const { return ""; }

std::string baseDDL::indexNameRef(std::string_view name, const ddlContext& c) const {
  return c.quote(name);
}

// With the default switches there is no USING, INCLUDE or WHERE, so an index that has INCLUDE
// columns or a predicate comes back changed or left out, with a note.
std::pair<std::string, std::string> baseDDL::indexStatement(const ObjectSpec&, const Index& ix,
                                                            std::string_view name,
                                                            const ddlContext& c) const {
  return renderIndexParts(c.quote(name), indexSwitches{}, ix, c);
}

// An empty column name tells renderCreateTableWith to write the key as a separate line.
std::pair<std::string, std::string> baseDDL::inlinePrimaryKey(const ObjectSpec&,
                                                              const ddlContext&) const {
  return {};
}

std::pair<nativeScript, bool> baseDDL::nativeCreate(const ObjectSpec& spec,
                                                    const ddlContext& c) const {
  return defaultNativeCreate(spec, c);
}

// The action passes through as written, so an empty one stays empty and its clause is left out.
std::string baseDDL::referentialAction(std::string_view, std::string_view action,
                                       const ddlContext&) const {
  return std::string(action);
}

// ---- Shared pieces -----------------------------------------------------------------------------

std::pair<nativeScript, bool> defaultNativeCreate(const ObjectSpec& spec, const ddlContext& c) {
  // The native text names the table and schema it was read from, so a relocated table cannot use
  // it, and a truncated text would run as a broken or partial statement.
  if (c.relocated || Contains(spec.NativeDDL, "-- truncated at")) return {nativeScript{}, false};
  std::vector<std::string> statements = SplitSQLStatements(spec.NativeDDL);
  if (statements.empty()) return {nativeScript{}, false};
  nativeScript s;
  s.statements = std::move(statements);
  // A replayed script is taken to hold all of the table's parts. Marking them covered keeps
  // buildCreateScript from rendering indexes, constraints and comments a second time.
  s.covers = fullNativeCoverage;
  return {std::move(s), true};
}

// Cuts trailing attributes only when the text is one parenthesised condition followed by nothing
// but known attribute words. "(a > 0) NOT VALID" becomes "(a > 0)", while "(a) IS NOT NULL" stays
// whole because IS is not such a word.
std::string stripConstraintAttributes(std::string_view engine, std::string_view expr) {
  auto tokens = lexSQL(expr, lexOptionsFor(engine));
  int open = nextSignificant(tokens, 0);
  if (open < 0 || !isPunct(expr, tokens[open], '(')) return std::string(expr);
  int close = matchingParen(expr, tokens, open);
  if (close < 0) return std::string(expr);
  int i = nextSignificant(tokens, close + 1);
  if (i < 0) return std::string(expr);
  for (; i >= 0; i = nextSignificant(tokens, i + 1)) {
    const sqlToken& t = tokens[i];
    // A single token that is no attribute means the text goes on as an expression, so it is
    // returned uncut. A quoted word is an identifier even when it is spelled like an attribute.
    if (t.kind != tokenWord || t.quoted || !constraintAttributeWords().contains(ToUpper(t.ident))) {
      return std::string(expr);
    }
  }
  return std::string(TrimSpace(expr.substr(0, tokens[close].end)));
}

// Turns a stored check into one condition in parentheses: "CHECK (qty > 0) NOT VALID" gives "(qty
// > 0)", and a bare "qty > 0" gives the same.
std::string checkCondition(std::string_view engine, std::string_view expr) {
  std::string_view e = TrimSpace(expr);
  // The character after the word has to be a blank or a parenthesis, so a condition on a column
  // such as checked does not lose its first five letters. The length test comes first because e[5]
  // is read.
  if (e.size() > 5 && EqualFoldASCII(e.substr(0, 5), "CHECK") &&
      (e[5] == '(' || e[5] == ' ' || e[5] == '\t' || e[5] == '\n')) {
    e = TrimSpace(e.substr(5));
  }
  std::string s = stripConstraintAttributes(engine, e);
  if (isBlank(s)) return "";
  auto tokens = lexSQL(s, lexOptionsFor(engine));
  int open = nextSignificant(tokens, 0);
  if (open >= 0 && isPunct(s, tokens[open], '(')) {
    int close = matchingParen(s, tokens, open);
    // The opening parenthesis must close at the very end. In "(a > 0) OR (b > 0)" it closes early,
    // so the whole text gets another pair around it.
    if (close >= 0 && nextSignificant(tokens, close + 1) < 0) return s;
  }
  return "(" + s + ")";
}

std::pair<std::string, std::string> renderIndexParts(std::string_view name, indexSwitches sw,
                                                     const Index& ix, const ddlContext& c) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < ix.Columns.size(); ++i) {
    // Expression parts are read from Expressions at the same position as in Columns, so the two
    // lists have to stay aligned.
    if (!ix.IsExpressionPart(i)) {
      parts.push_back(c.quote(ix.Columns[i]));
      continue;
    }
    std::string expr =
        i < ix.Expressions.size() ? std::string(TrimSpace(ix.Expressions[i])) : std::string();
    // One part that cannot be written drops the whole index, since leaving out just that part
    // would create a different index under the same name. The bounds test above turns a missing
    // entry into an empty expression, which ends here too.
    if (expr.empty() || !c.sameEngine || !sw.withExpressions) {
      return {"", Sprintf("index %s was not recreated: it indexes an expression that this target "
                          "cannot be given as written",
                          ix.Name)};
    }
    expr = c.rewrite(expr);
    parts.push_back(sw.parenExpressions ? "(" + expr + ")" : expr);
  }
  if (parts.empty()) return {"", ""};
  std::string text = "CREATE ";
  if (ix.Unique) text += "UNIQUE ";
  text += "INDEX " + std::string(name) + " ON " + c.table;
  std::string method(TrimSpace(ix.Method));
  // An access method is named in the source engine's terms, so it is carried only between equal
  // engines. The switches decide whether USING stands before or after the column list.
  bool withMethod = !method.empty() && c.sameEngine;
  if (withMethod && sw.usingBefore) text += " USING " + method;
  text += " (" + Join(parts, ", ") + ")";
  if (withMethod && sw.usingAfter) text += " USING " + method;
  std::string note;
  // Included columns do not affect which rows a unique index accepts, so leaving them out changes
  // the index but not the rules for the data.
  if (!ix.Include.empty()) {
    if (sw.withInclude) {
      text += " INCLUDE (" + quoteList(c.quote, ix.Include) + ")";
    } else {
      note = Sprintf(
          "index %s is recreated without its INCLUDE columns, which this target does not support",
          ix.Name);
    }
  }
  std::string where(TrimSpace(ix.Where));
  if (where.empty()) return {text, note};
  if (sw.withWhere && c.sameEngine) {
    text += " WHERE " + c.rewrite(where);
    return {text, note};
  }
  // Take a unique index on email WHERE deleted = 0: the source may hold one address in both a
  // deleted and a live row. Over every row the index would refuse the second, so it is left out.
  if (ix.Unique) {
    return {"", Sprintf("unique index %s was not recreated: it is partial (WHERE %s), and without "
                        "its predicate it would reject rows the source accepts",
                        ix.Name, where)};
  }
  // A plain index over more rows rejects nothing, so it is created without its predicate and the
  // note tells of the difference.
  return {text,
          Sprintf("index %s is recreated over every row: this target cannot express its WHERE %s",
                  ix.Name, where)};
}

// ---- Entries -----------------------------------------------------------------------------------

Result<CreateScript> buildCreateScript(std::string_view engine, bool ifNotExists, QuoteFunc quote,
                                       const ObjectSpec& spec) {
  // The script is built in two stages. The table text comes from the native statement or from the
  // columns, and covers records which parts that text already creates; the blocks below then
  // append only what is not covered. Foreign keys are not appended here, because the tables they
  // refer to may not exist yet.
  const std::string target = normaliseEngine(engine);
  const ddlDialect& d = ddlDialectFor(target);
  const ddlContext c = newDDLContext(target, ifNotExists, quote, spec);
  // One shared copy of the spec serves the Rename functions of all indexes, which may be called
  // long after the caller's spec is gone.
  auto shared = std::make_shared<const ObjectSpec>(spec);
  CreateScript script;
  script.NameLimit = d.maxNameLength();

  std::string tableSQL;
  nativeCoverage covers;
  std::vector<DDLStatement> nativeRest;
  std::vector<Index> indexes = spec.Indexes;
  // Replay needs equal engines and a text the source really stored; one put together from its
  // catalog is passed over.
  if (c.sameEngine && !isBlank(spec.NativeDDL) && !isReconstructedDDL(spec.NativeDDL)) {
    auto [native, yes] = d.nativeCreate(spec, c);
    for (std::string& n : native.notes) script.Notes.push_back(std::move(n));
    if (yes && !native.statements.empty()) {
      tableSQL = native.statements.front();
      covers = native.covers;
      for (size_t i = 1; i < native.statements.size(); ++i) {
        nativeRest.push_back(nativeSecondary(d, native.statements[i], c));
      }
      // A dialect may hand back its own index list, which then replaces the described one; an
      // empty list keeps the indexes of the spec.
      if (!native.indexes.empty()) indexes = native.indexes;
    } else if (!yes && c.relocated) {
      script.Notes.push_back(Sprintf(
          "%s is being created from its column list rather than from the source's own CREATE "
          "statement, which names the table and schema it was read from; storage options and "
          "anything else the column list cannot express are not carried",
          spec.Name));
    }
  }
  // Reached without a native text as well as after a refused one, so there is a single fallback
  // path.
  if (tableSQL.empty()) {
    covers = nativeCoverage{};
    auto text = renderCreateTableWith(d, spec, c);
    if (!text) return Fail(text.error());
    tableSQL = std::move(*text);
    // These constraints were handled inside CREATE TABLE, so the ALTER TABLE forms below must not
    // repeat them.
    if (d.constraintsInline()) covers.uniques = covers.checks = true;
  }
  // Has to stay first: createSQLObject runs the front statement on its own and lets it decide
  // whether the creation failed. It carries no Rename, as a table is not moved to another name on
  // a clash.
  script.Statements.push_back(DDLStatement{"table", spec.Name, tableSQL, nullptr});
  // The other native statements follow in their own order, ahead of anything rendered here, since
  // a later one may build on an earlier one.
  for (DDLStatement& st : nativeRest) script.Statements.push_back(std::move(st));
  if (!covers.uniques) {
    for (DDLStatement& st : renderUniqueStatements(spec, c)) {
      script.Statements.push_back(std::move(st));
    }
  }
  // The engine test matters for dialects that add checks by ALTER TABLE: a condition in another
  // engine's SQL is not sent to the target.
  if (!covers.checks && c.sameEngine) {
    for (DDLStatement& st : renderCheckStatements(spec, c)) {
      script.Statements.push_back(std::move(st));
    }
  }
  if (!covers.indexes)
    renderIndexStatements(d, shared, indexes, c, script.Statements, script.Notes);
  if (!covers.comments) {
    // Comments go last, when the table they describe has been created.
    for (DDLStatement& st : d.commentStatements(spec, c)) {
      script.Statements.push_back(std::move(st));
    }
  }
  return script;
}

std::vector<DDLStatement> RenderForeignKeyStatements(std::string_view engine,
                                                     const ObjectSpec& spec) {
  const std::string target = normaliseEngine(engine);
  QuoteFunc quote = QuoteForEngine(target);
  if (quote == nullptr) return {};
  const ddlDialect& d = ddlDialectFor(target);
  // The false is the if-not-exists flag, which renderForeignKeyStatements does not read.
  return renderForeignKeyStatements(d, spec, newDDLContext(target, false, quote, spec));
}

std::vector<std::string> RenderForeignKeys(std::string_view engine, const ObjectSpec& spec) {
  std::vector<std::string> out;
  // Only the text is kept; a caller that wants to retry under another name needs
  // RenderForeignKeyStatements for its Rename.
  for (const DDLStatement& st : RenderForeignKeyStatements(engine, spec)) out.push_back(st.SQL);
  return out;
}

}  // namespace vl::dbclient::adapter
