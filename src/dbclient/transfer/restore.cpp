/*
 * Loads a dump or script into a target database: it checks the options and the target, then hands
 * the stream to the importer for its format. An SQL script is read whole, split and run statement
 * by statement. A JSON Lines dump is read line by line: definitions are remembered, a table is
 * prepared when its first rows arrive, and batches are inserted as they come. What depends on
 * loaded tables waits for the end of the stream, in the order key counters, foreign keys, then
 * views and routines. Nothing here undoes earlier work, so an import that stops leaves behind what
 * had already been applied.
 */
#include "dbclient/transfer/restore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "dbclient/adapter/adapter_json.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::transfer {

using adapter::Row;
using adapter::Value;

// A dump this client wrote ends with its end line (SQL) or end record (JSON Lines); one that
// lacks it was cut off, by a kill or a full disk, and loads only in part.
constexpr std::string_view kNoEndLine = "this dump has no end line: it may be incomplete";

namespace {

// Whether an SQL script carries this client's dump header but not its end line. A script
// written by hand has no header and is taken as it is.
bool tornSQLDump(std::string_view script) {
  if (!script.starts_with("-- Tessarine dump\n")) return false;
  // The newline in the search ties the marker to the start of a line, so the same words in the
  // middle of a statement do not count as the end line.
  return !script.starts_with("-- end of dump: ") &&
         script.find("\n-- end of dump: ") == std::string_view::npos;
}

}  // namespace

// Wrapped into the error for a dump with a version above 2, so a caller can recognise the case
// with Is whatever the message says.
const Error& ErrNewerDump() {
  static const Error e = Error::Sentinel("this dump was written by a newer version of the client");
  return e;
}

namespace {

// Measured on the steady clock, so a change of the system time during a long import cannot distort
// the elapsed time.
Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// Moves a table's key counters past rows that were loaded with explicit keys, so that later
// inserts do not collide with them. Support is optional: a target without the interface, or one
// that answers "not supported", is passed over silently. Another failure is only a warning,
// because the rows are already in.
void syncSequencesOf(const Context& ctx, Target& t, std::string_view table,
                     TransferResult& result) {
  auto* s = dynamic_cast<SequenceSyncTarget*>(&t);
  if (s == nullptr) return;
  if (auto r = s->SyncSequences(ctx, table); !r && !r.error().Is(adapter::ErrNotSupported())) {
    result.warn(
        Sprintf("%s: could not move its key counters past the loaded rows: %v", table, r.error()));
  }
}

// Both checks come before the first read, so bad options or a read-only target fail with nothing
// consumed or changed. The importers get the normalised options, not the caller's, and a format
// other than csv or sql is read as JSON Lines.
ImportOutcome Import(const Context& ctx, Target& t, ByteReader& in, Reporter* reporter,
                     const Options& options) {
  ImportOutcome out;
  auto norm = options.Normalise();
  if (!norm) {
    out.error = norm.error();
    return out;
  }
  if (auto w = checkWritable(t); !w) {
    out.error = w.error();
    return out;
  }
  if (norm->Format == "csv") return importCSV(ctx, t, in, reporter, *norm);
  if (norm->Format == "sql") return importSQL(ctx, t, in, reporter, *norm);
  return importJSONL(ctx, t, in, reporter, *norm);
}

// ---- SQL scripts ------------------------------------------------------------------------------

ObjectResult sqlScriptResult(int ok, int total) {
  ObjectResult r;
  r.Name = Sprintf("(SQL script: %d of %d statement(s))", ok, total);
  // Also covers a script stopped at its very first statement: the entry then reads as skipped,
  // while the outcome's error says why.
  if (ok == 0) {
    r.Skipped = true;
    r.Reason = "no statement succeeded";
  }
  return r;
}

// Puts a statement on one line for a message and cuts it at 120 bytes, so a 5,000-byte insert is
// shown as 123 bytes, the dots included.
std::string truncateForMessage(std::string_view statement) {
  std::string s(TrimSpace(ReplaceAll(statement, "\n", " ")));
  if (s.size() > 120) s = s.substr(0, 120) + "...";
  return s;
}

// Runs a script in the order written. The first failing statement ends the import unless
// ContinueOnError is set, in which case each failure becomes a warning and a final warning gives
// their number. Either way the single result entry tells how many statements succeeded.
ImportOutcome importSQL(const Context& ctx, Target& t, ByteReader& in, Reporter* reporter,
                        const Options& o) {
  ImportOutcome out;
  auto start = std::chrono::steady_clock::now();
  std::string script;
  char buf[65536];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) {
      out.result.Elapsed = since(start);
      out.error = Errorf("cannot read the script: %w", n.error());
      return out;
    }
    if (*n == 0) break;
    script.append(buf, *n);
    // Checked after each read, so an endless stream is stopped at most one 64 KiB buffer past the
    // limit.
    if (script.size() > kMaxScript) {
      out.result.Elapsed = since(start);
      out.error = Error(Sprintf("the script is larger than the %d MB import limit", 256));
      return out;
    }
  }
  // Has to be judged before the text is released below; the split statements are not used to tell
  // whether the end line was there.
  bool torn = tornSQLDump(script);
  auto statements = adapter::SplitSQLStatements(script);
  // Clearing alone would keep the capacity; a script may be hundreds of megabytes, and the
  // statements now hold what is needed.
  script.clear();
  script.shrink_to_fit();
  if (statements.empty()) {
    out.result.Elapsed = since(start);
    out.error = Error("the script contains no statements");
    return out;
  }
  if (torn) out.result.warn(std::string(kNoEndLine));
  int total = static_cast<int>(statements.size());
  progressTracker tracker(reporter, total);
  tracker.setPhase("running", "");
  int ok = 0, failed = 0;
  for (int i = 0; i < total; ++i) {
    // Cancellation is noticed between statements. Those already run stay in effect, so the count
    // so far is reported along with the error.
    if (auto e = ctx.Err()) {
      out.result.Objects = {sqlScriptResult(ok, total)};
      out.result.Elapsed = since(start);
      out.error = *e;
      return out;
    }
    const std::string& st = statements[static_cast<size_t>(i)];
    auto r = t.ExecuteStatement(ctx, st);
    if (r) {
      ++ok;
      tracker.finishObject();
      continue;
    }
    if (!o.ContinueOnError) {
      out.result.Objects = {sqlScriptResult(ok, total)};
      out.result.Elapsed = since(start);
      // Statements are numbered from 1 for the reader: index 2 of 10 is reported as "statement 3
      // of 10".
      out.error = Errorf("statement %d of %d failed: %w\n  %s", i + 1, total, r.error(),
                         truncateForMessage(st));
      return out;
    }
    ++failed;
    out.result.warn(
        Sprintf("statement %d failed: %v (%s)", i + 1, r.error(), truncateForMessage(st)));
  }
  out.result.Objects = {sqlScriptResult(ok, total)};
  out.result.Elapsed = since(start);
  tracker.setPhase("done", "");
  if (failed > 0) out.result.warn(Sprintf("%d of %d statement(s) failed", failed, total));
  return out;
}

// ---- Rows of a JSON Lines record ----------------------------------------------------------------

namespace {

// A small reader over one line's JSON text, enough to take the rows out with every number's
// text kept; the line as a whole has already been checked by the JSON parser.
class rowScanner {
 public:
  // Holds a view, as do the slices that skip returns, so the line must outlive both.
  explicit rowScanner(std::string_view s) : s_(s) {}

  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n'))
      ++p_;
  }
  // Consumes the character only when it comes next, and leaves it for another attempt otherwise;
  // white space before it is consumed either way.
  bool eat(char c) {
    ws();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Gives a zero character at the end of the text, which matches none of the characters the
  // callers test for.
  char peek() {
    ws();
    return p_ < s_.size() ? s_[p_] : '\0';
  }
  Result<std::string> str() {
    ws();
    if (p_ >= s_.size() || s_[p_] != '"') return Fail("json: expected a string");
    size_t start = p_;
    ++p_;
    while (p_ < s_.size() && s_[p_] != '"') {
      // Steps over the escaped character as well, so the quote in \" does not end the string. A
      // backslash at the very end moves the position past the text, which the check below reports
      // as an unexpected end.
      if (s_[p_] == '\\') ++p_;
      ++p_;
    }
    if (p_ >= s_.size()) return Fail("unexpected EOF");
    ++p_;
    // The slice still has its quotes, which makes it a complete JSON value; the parser then
    // resolves the escapes.
    auto v = json::Parse(s_.substr(start, p_ - start));
    if (!v || !v->is_string()) return Fail("json: malformed string");
    return std::string(v->as_string());
  }
  // Skips one value and gives its text.
  Result<std::string_view> skip() {
    ws();
    size_t start = p_;
    char c = peek();
    if (c == '"') {
      if (auto s = str(); !s) return Fail(s.error());
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (p_ < s_.size()) {
        char d = s_[p_];
        // Strings are passed over whole, so brackets inside them do not count: in {"a":"}"} the
        // depth returns to 0 at the last brace, not at the one in quotes.
        if (d == '"') {
          if (auto s = str(); !s) return Fail(s.error());
          continue;
        }
        ++p_;
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return Fail("unexpected EOF");
    } else {
      while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != '}' && s_[p_] != ']' && s_[p_] != ' ')
        ++p_;
    }
    return s_.substr(start, p_ - start);
  }
  Result<Value> value() {
    // Looked at before skip moves on, since the first character decides the type; peek also passes
    // the white space.
    char c = peek();
    auto text = skip();
    if (!text) return Fail(text.error());
    // A nested object or array is kept as its source text, so numbers inside it keep their digits
    // too.
    if (c == '{' || c == '[') return Value(adapter::RawJSON{std::string(*text)});
    if (c == '"') {
      // Not checked, because skip has just parsed the same text successfully through str.
      auto v = json::Parse(*text);
      return Value(std::string(v->as_string()));
    }
    if (*text == "null") return Value();
    if (*text == "true") return Value(true);
    if (*text == "false") return Value(false);
    // strtod needs a terminated string, and the view is a slice from the middle of the line.
    std::string num(*text);
    char* end = nullptr;
    // The double serves only to check the number; the text is what is kept. So 0.10 keeps its
    // final zero and 12345678901234567890 all its digits, while 1e400 overflows to infinity and is
    // refused.
    double d = std::strtod(num.c_str(), &end);
    if (end != num.c_str() + num.size()) return Fail(Sprintf("invalid number %s", num));
    if (std::isinf(d)) return Fail(Sprintf("json: number %s is out of range", num));
    return Value(adapter::JSONNumber{num});
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

// Takes the rows out of one record. No value means that the record has no "rows" array, which
// includes "rows": null; an empty vector means that the array is there but empty. The scan returns
// as soon as the array closes, so what follows it in the record is not looked at.
Result<std::optional<std::vector<Row>>> rowsOfRecord(std::string_view line) {
  rowScanner sc(line);
  if (!sc.eat('{')) return Fail("json: expected an object");
  if (sc.eat('}')) return std::optional<std::vector<Row>>();
  for (;;) {
    auto key = sc.str();
    if (!key) return Fail(key.error());
    if (!sc.eat(':')) return Fail("json: expected a colon");
    if (*key == "rows" && sc.peek() == '[') {
      std::vector<Row> rows;
      sc.eat('[');
      if (!sc.eat(']')) {
        // Counts from 1 for the error text, such as: row 3, field "price". importJSONL looks for
        // messages that begin with "row ", so this wording is relied on.
        for (int n = 1;; ++n) {
          Row row;
          // A null in place of a row becomes a row without fields, so the rows after it keep their
          // numbers.
          if (sc.peek() == 'n') {
            (void)sc.skip();
          } else {
            if (!sc.eat('{')) return Fail("json: a row is not an object");
            if (!sc.eat('}')) {
              for (;;) {
                auto k = sc.str();
                if (!k) return Fail(k.error());
                if (!sc.eat(':')) return Fail("json: expected a colon");
                auto v = sc.value();
                if (!v) return Fail(Errorf("row %d, field %q: %w", n, *k, v.error()));
                // With a field name repeated in one row, the last value wins.
                row[*k] = std::move(*v);
                if (sc.eat(',')) continue;
                if (!sc.eat('}')) return Fail("json: expected the end of a row");
                break;
              }
            }
          }
          rows.push_back(std::move(row));
          if (sc.eat(',')) continue;
          if (!sc.eat(']')) return Fail("json: expected the end of the rows");
          break;
        }
      }
      return std::optional<std::vector<Row>>(std::move(rows));
    }
    if (auto s = sc.skip(); !s) return Fail(s.error());
    if (sc.eat(',')) continue;
    break;
  }
  return std::optional<std::vector<Row>>();
}

// ---- JSON Lines dumps -------------------------------------------------------------------------

namespace {

constexpr size_t kMaxLine = size_t{64} << 20;

// Lines of a stream, each up to 64 MiB.
class lineReader {
 public:
  explicit lineReader(ByteReader& in) : in_(in) {}
  // False at the end.
  Result<bool> next(std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      // Reached only when the buffer holds no line end, so it bounds how much an unfinished line
      // can make the reader hold.
      if (buf_.size() - pos_ > kMaxLine) return Fail("a line is longer than 64 MiB");
      if (eof_) {
        // Text after the last newline is still a line. It is given once, and the next call reports
        // the end.
        if (pos_ >= buf_.size()) return false;
        line.assign(buf_, pos_);
        pos_ = buf_.size();
        return true;
      }
      // Lines already handed out are dropped here, just before a read, not one by one, which would
      // move the rest of the buffer for each line.
      buf_.erase(0, pos_);
      pos_ = 0;
      size_t old = buf_.size();
      buf_.resize(old + 65536);
      auto n = in_.Read(buf_.data() + old, 65536);
      if (!n) {
        buf_.resize(old);
        return Fail(n.error());
      }
      // Cuts the buffer back to what was really read; the unread part would otherwise be taken for
      // zero bytes of the dump.
      buf_.resize(old + *n);
      if (*n == 0) eof_ = true;
    }
  }

 private:
  ByteReader& in_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// A field that is absent and one of another type both read as empty, so callers treat them alike.
std::string jsonStr(const json::Object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}
int64_t jsonInt(const json::Object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

// Lenient on purpose about fields: one of the wrong type becomes empty, and a dependency that is
// not a string is dropped. Only a value that is no object at all is an error.
Result<adapter::SchemaObject> schemaObjectFrom(const json::Value& v) {
  if (!v.is_object()) return Fail("a schema object is not a JSON object");
  const auto& o = v.as_object();
  adapter::SchemaObject s;
  s.Kind = jsonStr(o, "kind");
  s.Schema = jsonStr(o, "schema");
  s.Name = jsonStr(o, "name");
  s.Table = jsonStr(o, "table");
  s.DDL = jsonStr(o, "ddl");
  s.Engine = jsonStr(o, "engine");
  if (auto* d = o.if_contains("dependsOn"); d != nullptr && d->is_array()) {
    for (const auto& e : d->as_array()) {
      if (e.is_string()) s.DependsOn.emplace_back(e.as_string());
    }
  }
  return s;
}

// Turns base64 text back into bytes in the columns the dump's definition calls "blob". Nulls and
// other kinds are left alone, and so is text that does not decode.
void blobColumnsFromFile(RowBatch& b, const ObjectSpec& spec) {
  std::set<std::string> blobs;
  for (const auto& c : spec.Columns) {
    if (c.Type == "blob") blobs.insert(c.Name);
  }
  if (blobs.empty()) return;
  for (auto& row : b.Rows) {
    for (auto& [k, v] : row) {
      if (!blobs.contains(k) || v.kind() != Value::Kind::kText) continue;
      if (auto bytes = Base64Decode(v.as_text())) v = Value(adapter::Bytes{std::move(*bytes)});
    }
  }
}

// Gives the reason to leave a schema object out, or an empty string to restore it. The first check
// that applies names the reason. The caller recognises the engine case by the start of its text,
// so the two must change together.
std::string importSchemaObjectSkip(std::string_view dumpEngine, std::string_view targetEngine,
                                   const schemaObjectJob& job, const Options& o) {
  if (!o.Structure) return "structure was not selected for this import";
  if (!o.SchemaObjects) {
    return "views, sequences, types, procedures, functions and triggers were not selected for "
           "this import";
  }
  // The object's own engine goes before the manifest's. When neither is given there is nothing to
  // compare, and the definition is tried.
  std::string engine = job.Object.Engine.empty() ? std::string(dumpEngine) : job.Object.Engine;
  if (!engine.empty() && normaliseEngine(engine) != normaliseEngine(targetEngine)) {
    return Sprintf("this dump came from %s, and its definition cannot run on %s", engine,
                   targetEngine);
  }
  if (!o.Objects.empty()) {
    bool wanted = false;
    for (const auto& n : o.Objects) {
      if (n == job.Object.Name || n == job.Object.QualifiedName()) wanted = true;
    }
    if (!wanted) return "not in the selected objects";
  }
  return "";
}

// Replays one schema object's definition; a failure is the object's, never the import's.
void createSchemaObject(const Context& ctx, Target& t, const schemaObjectJob& job,
                        TransferResult& sor, progressTracker& tracker) {
  tracker.setPhase(adapter::CreatedBeforeTables(job.Object.Kind) ? "types and sequences"
                                                                 : "views, routines and triggers",
                   job.name());
  ObjectResult r = job.result();
  auto done = t.ExecuteStatement(ctx, TrimSpace(job.Object.DDL));
  if (!done) {
    // An object that is already there counts as skipped and raises no warning, so running the same
    // import again does not report it as a failure.
    if (adapter::IsAlreadyExists(done.error())) {
      r.Skipped = true;
      r.Reason = "already exists on the target";
    } else {
      r.Error = done.error().message();
      // Kept in the separate result for schema objects, which importJSONL merges after the tables.
      sor.warn(Sprintf("%s %s: %v", kindLabel(job.Object.Kind), job.name(), done.error()));
    }
  }
  sor.Objects.push_back(std::move(r));
  tracker.finishObject();
}

}  // namespace

// Loads a dump in one pass, with just the current line and the definitions held in memory, not the
// rows. Under ContinueOnError a failed table or batch is recorded and reading goes on; broken
// JSON, a failed read and cancellation end the import regardless.
ImportOutcome importJSONL(const Context& ctx, Target& t, ByteReader& in, Reporter* reporter,
                          const Options& o) {
  ImportOutcome out;
  TransferResult& result = out.result;
  auto start = std::chrono::steady_clock::now();
  // Moves the outcome away, so its result must be returned at once. Rows and warnings gathered so
  // far go with it; the list of objects is filled only at the end of a full run.
  auto fail = [&](Error e) {
    result.Elapsed = since(start);
    out.error = std::move(e);
    return std::move(out);
  };
  progressTracker tracker(reporter, 0);
  tracker.setPhase("reading", "");
  auto existing = newExistingSet(ctx, t);
  if (!existing) return fail(existing.error());

  std::set<std::string> chosen(o.Objects.begin(), o.Objects.end());
  // An empty selection means that all objects are wanted.
  auto isChosen = [&](const std::string& n) { return chosen.empty() || chosen.contains(n); };
  std::map<std::string, ObjectSpec> definitions;
  // A name enters this set once its target is ready, and then its later batches skip the
  // preparation.
  std::set<std::string> prepared;
  // Rows of a name set aside are dropped. A table that could not be prepared is in both maps; one
  // with a failed batch is in failures alone, so its other batches still load.
  std::map<std::string, std::string> setAside, failures;
  std::map<std::string, int64_t> loaded;
  std::vector<std::string> order;
  // Holds just the tables this run created; one that was there before keeps the constraints it
  // has.
  std::vector<ObjectSpec> fkSpecs;
  std::vector<schemaObjectJob> deferred;
  bool schemaRun = false;
  bool warnedEngine = false;
  // Schema objects gather here while tables load, so that their entries and warnings follow those
  // of the tables.
  TransferResult sor;
  int64_t version = 0;
  std::string dumpEngine;
  int64_t lineNo = 0;
  bool sawManifest = false;
  bool sawEnd = false;

  lineReader lines(in);
  std::string line;
  for (;;) {
    if (auto e = ctx.Err()) return fail(*e);
    auto more = lines.next(line);
    if (!more) return fail(Errorf("cannot read the dump: %w", more.error()));
    if (!*more) break;
    // Blank lines are counted too, so the number in a message matches what an editor shows.
    ++lineNo;
    std::string_view text = TrimSpace(line);
    if (text.empty()) continue;
    auto parsed = json::Parse(text);
    if (!parsed || !parsed->is_object()) {
      Error why = parsed ? Error("the line is not a JSON object") : parsed.error();
      // A value the parser refuses inside the rows is named by its row and field.
      if (auto rows = rowsOfRecord(text); !rows && rows.error().message().starts_with("row ")) {
        why = rows.error();
      }
      return fail(Errorf("line %d is not valid JSON: %w", lineNo, why));
    }
    const json::Object& rec = parsed->as_object();
    std::string kind = jsonStr(rec, "kind");
    // The first line with text must be the manifest: the version and engine it gives decide how
    // the later records are read.
    if (!sawManifest) {
      if (kind != "manifest") {
        return fail(Error("this does not look like a JSONL dump: no manifest on the first line"));
      }
      sawManifest = true;
    }
    if (kind == "manifest") {
      version = jsonInt(rec, "version");
      // Refused here, before any table is touched. A manifest without a version reads as 0 and is
      // accepted.
      if (version > 2) {
        return fail(
            Errorf("%w (file version %d, this build understands %d)", ErrNewerDump(), version, 2));
      }
      dumpEngine = jsonStr(rec, "engine");
      if (!dumpEngine.empty() && normaliseEngine(dumpEngine) != normaliseEngine(t.Engine())) {
        result.warn(Sprintf(
            "this dump came from %s and is being restored into %s; column types are being mapped",
            dumpEngine, t.Engine()));
      }
      // Progress counts tables and schema objects together: 12 objects and 3 schema objects give a
      // total of 15.
      int64_t total = jsonInt(rec, "schemaObjectCount");
      if (auto* objs = rec.if_contains("objects"); objs != nullptr && objs->is_array()) {
        total += static_cast<int64_t>(objs->as_array().size());
      }
      tracker.setTotal(static_cast<int>(total));
    } else if (kind == "object") {
      auto* sv = rec.if_contains("spec");
      if (sv == nullptr || !sv->is_object()) continue;
      ObjectSpec spec;
      if (auto d = json::FromValue(*sv, spec); !d) {
        return fail(Errorf("line %d is not valid JSON: %w", lineNo, d.error()));
      }
      if (!isChosen(spec.Name)) continue;
      std::string name = spec.Name;
      definitions[name] = std::move(spec);
    } else if (kind == "rows") {
      std::string name = jsonStr(rec, "name");
      if (!isChosen(name) || setAside.contains(name)) continue;
      // The target is prepared at the first rows record of a name, by which time its definition
      // must have been read; a definition that comes later does not apply to it.
      if (!prepared.contains(name)) {
        if (!loaded.contains(name)) {
          order.push_back(name);
          loaded[name] = 0;
        }
        tracker.setPhase("importing", name);
        auto def = definitions.find(name);
        ObjectSpec bare;
        Options po = o;
        const ObjectSpec* spec = nullptr;
        if (def != definitions.end()) {
          spec = &def->second;
        } else {
          // Without a definition there is nothing to create a table from, so structure is turned
          // off for this one name, in a copy of the options.
          bare.Name = name;
          bare.Kind = "table";
          po.Structure = false;
          spec = &bare;
        }
        auto p = prepareTarget(ctx, t, *existing, result, specForCreate(*spec, po), po);
        if (!p) {
          if (!o.ContinueOnError) return fail(p.error());
          setAside[name] = p.error().message();
          failures[name] = p.error().message();
          continue;
        }
        if (p->skip) {
          // Remembered so that the next batches are dropped without asking the target again.
          setAside[name] = p->reason;
          continue;
        }
        prepared.insert(name);
        if (def != definitions.end() && o.ForeignKeys && p->created) fkSpecs.push_back(def->second);
      }
      // Scanned from the text a second time rather than taken from the parsed record, so that
      // numbers keep their exact digits.
      auto rows = rowsOfRecord(text);
      if (!rows) return fail(Errorf("line %d is not valid JSON: %w", lineNo, rows.error()));
      if (!*rows || (*rows)->empty()) continue;
      RowBatch batch;
      batch.Rows = std::move(**rows);
      if (auto* cols = rec.if_contains("columns"); cols != nullptr && cols->is_array()) {
        for (const auto& c : cols->as_array()) {
          if (c.is_string()) batch.Columns.emplace_back(c.as_string());
        }
      }
      // Without a column list the first row's fields stand in for it, so a field that appears only
      // in later rows is not among the columns.
      if (batch.Columns.empty()) {
        for (const auto& [k, v] : batch.Rows.front()) batch.Columns.push_back(k);
      }
      // Text in the blob columns of a version 1 file is left as it is, because it might happen to
      // decode as base64.
      if (version >= 2) {
        if (auto def = definitions.find(name); def != definitions.end()) {
          blobColumnsFromFile(batch, def->second);
        }
      }
      auto n = t.InsertRows(ctx, name, batch);
      if (n) {
        loaded[name] += *n;
        result.Rows += *n;
        tracker.addRows(*n);
      } else if (!o.ContinueOnError) {
        return fail(Errorf("%s (line %d): %w", name, lineNo, n.error()));
      } else {
        result.warn(
            Sprintf("%s: a batch of %d row(s) failed: %v", name, batch.Rows.size(), n.error()));
        // The first failure is the one kept for the table. If the second of three batches of 100
        // fails, the table reports 200 rows and that error, and the warnings name each failed
        // batch.
        if (!failures.contains(name)) {
          failures[name] = Sprintf("a batch of %d row(s) failed: %v", batch.Rows.size(), n.error());
        }
      }
    } else if (kind == "objectEnd") {
      if (isChosen(jsonStr(rec, "name"))) tracker.finishObject();
    } else if (kind == "foreignKeys" || kind == "end") {
      if (kind == "end") sawEnd = true;
      // Foreign keys come from the definitions; reading goes on past the end record.
    } else if (kind == "schemaObject") {
      auto* sv = rec.if_contains("schemaObject");
      if (sv == nullptr || sv->is_null()) continue;
      auto obj = schemaObjectFrom(*sv);
      if (!obj) return fail(Errorf("line %d is not valid JSON: %w", lineNo, obj.error()));
      schemaObjectJob job;
      job.Object = std::move(*obj);
      job.ListingSchema = job.TargetSchema = jsonStr(rec, "schema");
      std::string reason = importSchemaObjectSkip(dumpEngine, t.Engine(), job, o);
      if (!reason.empty()) {
        // One warning speaks for the whole group; each object still gets its own skipped entry
        // with the reason.
        if (reason.starts_with("this dump came from") && !warnedEngine) {
          warnedEngine = true;
          result.warn(Sprintf("%s are not restored: %s",
                              "views, sequences, types, procedures, functions and triggers",
                              reason));
        }
        ObjectResult r = job.result();
        r.Skipped = true;
        r.Reason = reason;
        sor.Objects.push_back(std::move(r));
        tracker.finishObject();
        continue;
      }
      schemaRun = true;
      // Types and sequences are created as they are read, since tables that follow may use them.
      // The rest may refer to tables and waits until those are loaded.
      if (adapter::CreatedBeforeTables(job.Object.Kind)) {
        createSchemaObject(ctx, t, job, sor, tracker);
      } else {
        deferred.push_back(std::move(job));
      }
    } else {
      result.warn(Sprintf("line %d: ignoring an unrecognised record kind %q", lineNo, kind));
    }
  }
  // Reached without a manifest only when the stream had no line with text.
  if (!sawManifest) {
    return fail(Error("this does not look like a JSONL dump: no manifest on the first line"));
  }
  // First among the warnings, so that no limit on their number can drop it.
  if (!sawEnd) result.Warnings.insert(result.Warnings.begin(), std::string(kNoEndLine));
  // Tables with a definition and no rows.
  if (o.Structure) {
    for (const auto& [name, spec] : definitions) {
      // What remains had no rows record. A name set aside or failed above is not tried a second
      // time.
      if (prepared.contains(name) || setAside.contains(name) || loaded.contains(name)) continue;
      order.push_back(name);
      tracker.setPhase("importing", name);
      Options po = o;
      // There are no rows to load, so just the structure is prepared.
      po.Data = false;
      auto p = prepareTarget(ctx, t, *existing, result, specForCreate(spec, po), po);
      if (!p) {
        if (!o.ContinueOnError) return fail(p.error());
        setAside[name] = p.error().message();
        failures[name] = p.error().message();
        continue;
      }
      loaded[name] = 0;
      if (o.ForeignKeys && p->created) fkSpecs.push_back(spec);
    }
  }
  for (const auto& name : order) {
    // Runs once per table after its last batch, when the highest key is known. A table that
    // received no rows has no counter to move.
    if (prepared.contains(name) && loaded[name] > 0) syncSequencesOf(ctx, t, name, result);
  }
  // Added after all rows are in, so neither the order of the tables nor a cycle between them can
  // make an insert fail.
  if (o.ForeignKeys && !fkSpecs.empty()) {
    tracker.setPhase("constraints", "");
    addForeignKeys(ctx, t, fkSpecs, result);
  }
  if (schemaRun) {
    // Created in the order of the dump, after tables and constraints.
    for (const auto& job : deferred) {
      if (auto e = ctx.Err()) return fail(*e);
      createSchemaObject(ctx, t, job, sor, tracker);
    }
  }
  for (const auto& w : sor.Warnings) result.warn(Sprintf("%s", w));
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    // Keeps the result to one entry per table, as a name set aside is in the order list as well.
    if (!seen.insert(name).second) return;
    ObjectResult r;
    r.Name = name;
    r.Rows = loaded.contains(name) ? loaded[name] : 0;
    // Looked up before setAside, because a table that failed to prepare is in both and must show
    // as an error, not as skipped.
    if (auto f = failures.find(name); f != failures.end()) {
      r.Error = f->second;
    } else if (auto s = setAside.find(name); s != setAside.end()) {
      r.Skipped = true;
      r.Reason = s->second;
    }
    result.Objects.push_back(std::move(r));
  };
  for (const auto& n : order) add(n);
  for (const auto& [n, _] : setAside) add(n);
  for (auto& r : sor.Objects) result.Objects.push_back(std::move(r));
  result.Elapsed = since(start);
  tracker.setPhase("done", "");
  return out;
}

}  // namespace vl::dbclient::transfer
