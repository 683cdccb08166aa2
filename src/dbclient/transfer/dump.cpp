/*
 * Writes selected tables and schema objects to a byte stream, as a SQL script or as JSON Lines.
 * Export picks the objects, builds a dumpWriter for the format and drives it in a fixed order:
 * header, types and sequences, each table with its rows, foreign keys, then views, routines and
 * triggers, and a closing record. Output passes through a buffer and then a byte counter before it
 * reaches the destination, so byte totals are complete only after a flush. Table rows stream in
 * batches and are not gathered in memory. The running result and progress tracker are shared by
 * the helpers through exportState.
 */
#include "dbclient/transfer/dump.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "dbclient/adapter/adapter_json.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/sql_script.h"
#include "dbclient/adapter/transfer_ddl.h"
#include "dbclient/adapter/transfer_sql.h"

namespace vl::dbclient::transfer {

using adapter::Value;

// ---- Byte streams -----------------------------------------------------------------------------

Result<size_t> FdWriter::Write(std::string_view data) {
  // write() may accept only part of the data or be interrupted by a signal, so this loops until
  // everything is out. On success the return value equals data.size().
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Zero means the end of input. A read may return fewer bytes than asked for, so callers must not
// take a short read for the end.
Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Error::FromErrno("read", errno));
  }
}

// The view shrinks from the front with each read, and once it is empty the result is 0, the same
// end mark as FdReader gives.
Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size());
  std::copy_n(s_.data(), k, buf);
  s_.remove_prefix(k);
  return k;
}

Result<size_t> countingWriter::Write(std::string_view data) {
  auto r = w_.Write(data);
  // Sitting below the buffer, this counts what the destination accepted, not what is still waiting
  // in memory.
  if (r) n += static_cast<int64_t>(*r);
  return r;
}

Result<size_t> bufferedWriter::Write(std::string_view data) {
  if (buf_.size() + data.size() > kDumpBuffer) {
    // Buffered bytes must leave before the new ones, or a large piece written directly would
    // overtake them. Pieces of kDumpBuffer or more skip the buffer and save a copy.
    if (auto f = Flush(); !f) return Fail(f.error());
    if (data.size() >= kDumpBuffer) return w_.Write(data);
  }
  buf_.append(data);
  return data.size();
}

Result<void> bufferedWriter::Flush() {
  if (buf_.empty()) return Ok();
  auto r = w_.Write(buf_);
  // Cleared even when the write failed, so a later Flush does not send the same block twice.
  buf_.clear();
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {

Result<void> put(ByteWriter& w, std::string_view s) {
  auto r = w.Write(s);
  if (!r) return Fail(r.error());
  return Ok();
}

// Both formats put these words in their header, so a change here shows in SQL and JSONL dumps
// alike.
std::string contentsWords(const Options& o) {
  if (o.Structure && o.Data) return "structure and data";
  if (o.Structure) return "structure only";
  return "data only";
}

}  // namespace

// ---- SQL literals -----------------------------------------------------------------------------

sqlDialect dialectFor(std::string_view engine) {
  sqlDialect d;
  // Spellings are normalised first, so the comparisons below need one name per engine. An engine
  // without a branch keeps the defaults, and an empty blobPrefix makes appendLiteral write bytes
  // as a string literal.
  d.engine = adapter::normaliseEngine(engine);
  if (d.engine == "postgres") {
    d.trueLiteral = "TRUE";
    d.falseLiteral = "FALSE";
    // The bytes 01 ff come out as '\x01ff'::bytea.
    d.blobPrefix = "'\\x";
    d.blobSuffix = "'::bytea";
  } else if (d.engine == "mysql") {
    // MySQL reads a backslash in a string as an escape by default, so a literal one has to be
    // doubled.
    d.backslashEscapes = true;
    d.blobPrefix = "X'";
    d.blobSuffix = "'";
  } else if (d.engine == "sqlite") {
    d.blobPrefix = "X'";
    d.blobSuffix = "'";
  } else if (d.engine == "sqlserver") {
    d.blobPrefix = "0x";
    // The N prefix marks Unicode text; without it SQL Server converts the literal to the
    // database's code page and can lose characters.
    d.nationalText = true;
  } else if (d.engine == "oracle") {
    d.blobPrefix = "HEXTORAW('";
    d.blobSuffix = "')";
  } else if (d.engine == "clickhouse") {
    d.backslashEscapes = true;
    d.blobPrefix = "unhex('";
    d.blobSuffix = "')";
  }
  return d;
}

// Gives the shortest text that reads back as the same double, in plain notation for exponents -4
// to 5 and in scientific notation outside that range. NaN and infinity become NULL, with a warning
// when the caller passed a place for one.
std::string floatLiteral(double d, std::string* warning) {
  if (std::isnan(d)) {
    if (warning) *warning = "a NaN value was written as NULL: no SQL numeric literal represents it";
    return "NULL";
  }
  if (std::isinf(d)) {
    if (warning) {
      *warning = Sprintf("a %sInf value was written as NULL: no SQL numeric literal represents it",
                         d < 0 ? "-" : "+");
    }
    return "NULL";
  }
  char buf[64];
  // Without a precision, to_chars picks the fewest digits that round-trip, so 0.1 stays 0.1 and
  // does not grow a tail.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // 1000000 is written as 1e+06, while 100000 has exponent 5 and goes on to the plain form.
  if (exp < -4 || exp > 5) return sci;
  std::string mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exp >= 0) {
    // For 1234.5 the digits are 12345 and the exponent 3, so four digits go before the point. For
    // 100000 the single digit 1 is padded with five zeros and no point is written.
    size_t ip = static_cast<size_t>(exp) + 1;
    if (digits.size() < ip) digits.append(ip - digits.size(), '0');
    out = digits.substr(0, ip);
    if (digits.size() > ip) out += "." + digits.substr(ip);
  } else {
    // 0.00025 has exponent -4 and digits 25, so three zeros follow the point before them.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return neg ? "-" + out : out;
}

std::string sqlDialect::stringLiteral(std::string_view s, std::string* warning) const {
  std::string out;
  appendStringLiteral(out, s, warning);
  return out;
}

// Appends s as a quoted literal: quotes are doubled, backslashes too where the dialect needs it,
// and NUL bytes are left out. So it's becomes 'it''s'. A warning replaces the caller's string and
// is not added to it.
void sqlDialect::appendStringLiteral(std::string& out, std::string_view s,
                                     std::string* warning) const {
  out.reserve(out.size() + s.size() + 3);
  if (nationalText) out += 'N';
  out += '\'';
  bool nul = false;
  // The next place of each character to escape, found with memchr and looked for again only
  // once passed, so that a text without any goes in whole after one scan a character.
  auto next = [&](char c, size_t from) -> size_t {
    if (from >= s.size()) return std::string_view::npos;
    const void* p = std::memchr(s.data() + from, c, s.size() - from);
    return p == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(p) - s.data());
  };
  size_t quote = next('\'', 0), zero = next('\0', 0);
  size_t slash = backslashEscapes ? next('\\', 0) : std::string_view::npos;
  size_t run = 0;
  for (;;) {
    // npos is the largest size_t, so a character that does not occur again never wins the minimum.
    // When all three are npos, the rest is copied in one piece.
    const size_t at = std::min({quote, zero, slash});
    if (at == std::string_view::npos) break;
    out.append(s.data() + run, at - run);
    // The special character itself is not part of the copied run. The code below adds it twice, or
    // not at all for NUL.
    run = at + 1;
    const char c = s[at];
    if (c == '\0') {
      nul = true;
      zero = next('\0', run);
      continue;
    }
    out += c;
    out += c;
    if (c == '\'') {
      quote = next('\'', run);
    } else {
      slash = next('\\', run);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '\'';
  if (nul && warning) *warning = "NUL bytes were removed";
}

namespace {

// 2024-01-02 03:04:05.5+01:00 in the value's own zone.
std::string sqlTime(const adapter::TimeValue& t) {
  using namespace std::chrono;
  // The offset is added before the split into date and time, so the printed clock is local and the
  // offset at the end tells how to get back to UTC.
  auto local = t.at + seconds(t.offset_seconds);
  // floor, unlike a plain cast, rounds towards the past, so the time of day stays positive for
  // moments before 1970.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto us = duration_cast<microseconds>(tod - h - m - s).count();
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), h.count(), m.count(), s.count());
  // Whole seconds get no fraction. Otherwise trailing zeros go, so 500000 microseconds print as
  // .5; anything finer than a microsecond is cut.
  if (us != 0) {
    std::string frac = fmt::format("{:06d}", us);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes divide cleanly: -19800 seconds gives
  // -05:30.
  off = std::abs(off);
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

}  // namespace

std::string sqlDialect::literal(const Value& v, std::string* warning) const {
  std::string out;
  appendLiteral(out, v, warning);
  return out;
}

// Chooses the literal by the kind of the stored value, not by the column's type. It appends to
// out, so a batch can be built in one buffer without a temporary string for each cell.
void sqlDialect::appendLiteral(std::string& out, const Value& v, std::string* warning) const {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "NULL";
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? trueLiteral : falseLiteral;
      return;
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      // The longest 64-bit integer takes 20 characters with its sign, so 24 are enough.
      char buf[24];
      auto res = v.kind() == Value::Kind::kInt ? std::to_chars(buf, buf + sizeof buf, v.as_int())
                                               : std::to_chars(buf, buf + sizeof buf, v.as_uint());
      out.append(buf, res.ptr);
      return;
    }
    case Value::Kind::kDouble:
      out += floatLiteral(v.as_double(), warning);
      return;
    case Value::Kind::kText:
      return appendStringLiteral(out, v.as_text(), warning);
    case Value::Kind::kTime:
      return appendStringLiteral(out, sqlTime(v.as_time()), warning);
    case Value::Kind::kJSONNumber:
      // The number's own text is used, so digits that a double could not hold are kept.
      out += v.as_json_number().text;
      return;
    case Value::Kind::kBytes: {
      const std::string& b = v.as_bytes().data;
      if (blobPrefix.empty()) return appendStringLiteral(out, b, warning);
      static constexpr char digits[] = "0123456789abcdef";
      out.reserve(out.size() + blobPrefix.size() + b.size() * 2 + blobSuffix.size());
      out += blobPrefix;
      // The bytes are read as unsigned because a negative char would shift to a negative index
      // into digits.
      for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      out += blobSuffix;
      return;
    }
    case Value::Kind::kRawJSON:
      return appendStringLiteral(out, v.as_raw_json().text, warning);
    case Value::Kind::kTyped:
      // Decimals, UUIDs and addresses have a text form every engine reads back.
      return appendStringLiteral(out, v.as_typed().text, warning);
    default:
      break;
  }
  // Kinds without a case of their own are written as JSON text inside a string literal.
  std::string text = json::Write(adapter::JsonEncodeValue(v));
  appendStringLiteral(out, text, warning);
}

// A line break would end a -- comment and leave the rest of the text to run as SQL, so CR and LF
// are written as visible \r and \n.
std::string commentText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- JSON values ------------------------------------------------------------------------------

namespace {

void appendJSONString(std::string& out, std::string_view s) {
  out += json::Write(json::Value(json::String(s)), json::WriteOptions{"", false});
}

}  // namespace

// WriteValueJSON calls back for leaf values, and this decides their form. On an error out may
// already hold part of the value, so the caller must discard it.
Result<void> appendJSONValue(std::string& out, const Value& v) {
  return adapter::WriteValueJSON(out, v, [](std::string& o, const Value& leaf) -> Result<void> {
    switch (leaf.kind()) {
      case Value::Kind::kDouble: {
        double d = leaf.as_double();
        // JSON has no NaN or infinity, so a double that reaches this callback fails the write,
        // where the SQL writer puts NULL and warns.
        return Fail(Sprintf("json: unsupported value: %s", std::isnan(d) ? "NaN"
                                                           : d < 0       ? "-Inf"
                                                                         : "+Inf"));
      }
      case Value::Kind::kText:
        appendJSONString(o, leaf.as_text());
        return Ok();
      case Value::Kind::kBytes:
        // JSON strings hold text and not arbitrary bytes, hence Base64.
        appendJSONString(o, Base64Encode(leaf.as_bytes().data));
        return Ok();
      case Value::Kind::kTime:
        appendJSONString(o, adapter::FormatTimeValue(leaf.as_time()));
        return Ok();
      case Value::Kind::kRawJSON: {
        std::string_view t = TrimSpace(leaf.as_raw_json().text);
        // The text is copied in as it stands, so it must parse first: a broken fragment would make
        // the whole output line unreadable. Empty or invalid text becomes null.
        if (t.empty() || !json::Parse(t)) {
          o += "null";
        } else {
          o += t;
        }
        return Ok();
      }
      case Value::Kind::kTyped:
        appendJSONString(o, leaf.as_typed().text);
        return Ok();
      default:
        o += json::Write(adapter::JsonEncodeValue(leaf), json::WriteOptions{"", false});
        return Ok();
    }
  });
}

// ---- The SQL script writer --------------------------------------------------------------------

namespace {

// Removes any run of semicolons and newlines at the end, so the caller can add exactly one ";\n"
// whether or not the renderer ended the statement itself.
std::string cutTerminators(std::string_view s) {
  while (!s.empty() && (s.back() == ';' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Writes a script of plain statements with headings in comments. Names and warnings placed in
// those comments go through commentText. It holds a reference to its ByteWriter, which must
// outlive it.
class sqlWriter : public dumpWriter {
 public:
  sqlWriter(ByteWriter& w, std::string engine)
      : w_(w),
        engine_(std::move(engine)),
        dialect_(dialectFor(engine_)),
        multiRow_(adapter::normaliseEngine(engine_) != "oracle") {}

  Result<void> begin(Source& src, const std::vector<std::string>& names, size_t schemaObjects,
                     const Options& o) override {
    std::string h = "-- Tessarine dump\n";
    h += "-- engine:   " + commentText(src.Engine()) + "\n";
    std::string db = src.Database();
    if (!db.empty()) h += "-- database: " + commentText(db) + "\n";
    h += "-- objects:  " + std::to_string(names.size()) + "\n";
    if (schemaObjects > 0) {
      h += "-- schema objects: " + std::to_string(schemaObjects) +
           " (views, sequences, types, routines, triggers)\n";
    }
    h += "-- contents: " + contentsWords(o) + "\n";
    h += "--\n";
    h += "-- Replay against the same engine. Values are inlined as literals,\n";
    h += "-- so binary columns are only as faithful as their text rendering;\n";
    h += "-- use the JSONL format for an exact round trip.\n\n";
    return put(w_, h);
  }

  Result<void> beginSchemaObjects(std::string_view label) override {
    return put(w_, "--\n-- " + commentText(label) + "\n--\n");
  }

  // An empty string means the object can be replayed from the script. A reason means it cannot,
  // and exportSchemaObjects then marks it skipped and warns.
  Result<std::string> schemaObject(const schemaObjectJob& job) override {
    std::string label = commentText(kindLabel(job.Object.Kind) + " " + job.name());
    std::string_view ddl = TrimSpace(job.Object.DDL);
    if (ddl.empty()) {
      if (auto r = put(w_, "-- " + label + ": no definition could be read\n\n"); !r) {
        return Fail(r.error());
      }
      return std::string("no definition could be read, so it is not in the dump");
    }
    auto parts = adapter::SplitSQLStatements(ddl);
    bool oracle = adapter::normaliseEngine(engine_) == "oracle";
    std::optional<std::string> single;
    // One part equal to the whole definition proves that the importer's splitter will hand the
    // text back unchanged. A dropped comment or an inner semicolon makes them differ, and the
    // definition is then written as a comment.
    if (parts.size() == 1) {
      if (parts[0] == ddl) {
        // A cut final semicolon is accepted because it is added again below. Oracle is excluded,
        // since in PL/SQL the semicolon after END belongs to the definition.
        single = parts[0];
      } else if (!oracle && parts[0] + ";" == ddl) {
        single = parts[0];
      }
    }
    if (single) {
      if (auto r = put(w_, "-- " + label + "\n" + *single + ";\n\n"); !r) return Fail(r.error());
      return std::string();
    }
    std::string out = "-- " + label + "\n";
    out +=
        "-- NOT REPLAYED BY IMPORT: this definition contains semicolons or comments that the\n"
        "-- importer would split it on. Run it by hand in the engine's own client:\n";
    // A lone CR would end the comment line for the importer: it starts a line of its own.
    std::string text = ReplaceAll(ReplaceAll(ddl, "\r\n", "\n"), "\r", "\n");
    // Each line needs its own comment mark, or the importer would run the lines after the first.
    for (const auto& line : Split(text, "\n")) out += "--   " + line + "\n";
    out += "\n";
    if (auto r = put(w_, out); !r) return Fail(r.error());
    return std::string(
        "written to the dump as a comment only: its body has semicolons or comments this "
        "client's importer would split it on, so it must be run by hand; the JSONL format "
        "replays it");
  }

  Result<std::vector<std::string>> structure(const ObjectSpec& spec) override {
    auto script = adapter::RenderCreate(engine_, false, spec);
    if (!script) return Fail(script.error());
    std::string out = "--\n-- " + commentText(spec.Name) + "\n--\n";
    for (const auto& sql : script->SQL()) out += cutTerminators(sql) + ";\n";
    out += "\n";
    if (auto r = put(w_, out); !r) return Fail(r.error());
    // The renderer's notes go back to exportObject, which turns them into warnings under the
    // table's name.
    return script->Notes;
  }

  Result<void> beginData(std::string_view name, const ObjectSpec*) override {
    return put(w_, "--\n-- data for " + commentText(name) + "\n--\n");
  }

  // Map rows are first laid out by position, so both entry points share the code in cells().
  // laidOut_ is a member so that it can be reused from batch to batch.
  Result<std::vector<std::string>> rows(std::string_view name, const RowBatch& b) override {
    adapter::LayOutCells(b, laidOut_);
    return cells(name, laidOut_);
  }

  // Makes exportObject ask the source for cells by position, which spares building a map for each
  // row.
  bool byPosition() const override { return true; }

  // Each literal goes straight from its cell into the batch's buffer.
  Result<std::vector<std::string>> cells(std::string_view name,
                                         const adapter::CellBatch& b) override {
    auto qualified = adapter::QualifyName(engine_, name);
    if (!qualified) return Fail(qualified.error());
    auto quote = adapter::QuoteForEngine(engine_);
    if (quote == nullptr) return Fail(Sprintf("%s has no SQL identifier syntax", engine_));
    // The head is the same for every statement of the batch, so names are quoted once and not per
    // row.
    std::string head = "INSERT INTO " + *qualified + " (";
    for (size_t i = 0; i < b.Columns.size(); ++i) {
      if (i > 0) head += ", ";
      head += quote(b.Columns[i]);
    }
    head += ") VALUES ";
    std::vector<std::string> warnings;
    size_t step = multiRow_ ? kRowsPerStatement : 1;
    const size_t ncols = b.Columns.size();
    out_.clear();
    std::string warning;
    // With several rows to a statement, 250 rows give statements of 100, 100 and 50. For Oracle
    // the step is 1, so each row has its own INSERT.
    for (size_t start = 0; start < b.Rows; start += step) {
      out_ += head;
      size_t stop = std::min(b.Rows, start + step);
      for (size_t i = start; i < stop; ++i) {
        if (i > start) out_ += ", ";
        out_ += '(';
        // Cells lie row after row: with 3 columns, row 2 starts at index 6.
        const Value* row = b.Cells.data() + i * ncols;
        for (size_t c = 0; c < ncols; ++c) {
          if (c > 0) out_ += ", ";
          dialect_.appendLiteral(out_, row[c], &warning);
          if (!warning.empty()) {
            // At most 20 warnings are kept for a batch, so a column full of NaN does not flood the
            // result.
            if (warnings.size() < 20) {
              warnings.push_back(Sprintf("column %q: %s", b.Columns[c], warning));
            }
            // Without this the next cell would report the same warning again, because a literal
            // sets it but does not empty it.
            warning.clear();
          }
        }
        out_ += ')';
      }
      out_ += ";\n";
      // Checked between statements, so the buffer can pass the limit by one statement but none is
      // split here.
      if (out_.size() >= kDumpBuffer) {
        if (auto r = put(w_, out_); !r) return Fail(r.error());
        out_.clear();
      }
    }
    if (auto r = put(w_, out_); !r) return Fail(r.error());
    return warnings;
  }

  Result<void> endData(std::string_view, int64_t count) override {
    return put(w_, "-- " + std::to_string(count) + " row(s)\n\n");
  }

  Result<void> foreignKeys(const std::vector<ObjectSpec>& specs) override {
    std::vector<std::string> stmts;
    for (const auto& s : specs) {
      for (auto& st : adapter::RenderForeignKeys(engine_, s)) stmts.push_back(std::move(st));
    }
    // Without foreign keys not even the heading is written.
    if (stmts.empty()) return Ok();
    std::string out = "--\n-- foreign keys, added last so the data loads first\n--\n";
    for (const auto& st : stmts) out += cutTerminators(st) + ";\n";
    out += "\n";
    return put(w_, out);
  }

  Result<void> end(const TransferResult& r) override {
    std::string out = "-- end of dump: " + std::to_string(r.Objects.size()) + " object(s), " +
                      std::to_string(r.Rows) + " row(s)\n";
    // Export calls this after the other sections, so warnings raised while they were written are
    // included.
    for (const auto& w : r.Warnings) out += "-- warning: " + commentText(w) + "\n";
    return put(w_, out);
  }

 private:
  static constexpr size_t kRowsPerStatement = 100;
  ByteWriter& w_;
  // Must stay declared before dialect_ and multiRow_: members are initialised in this order, and
  // both are worked out from engine_.
  std::string engine_;
  sqlDialect dialect_;
  bool multiRow_;
  std::string out_;             // one batch's statements, kept for the next batch's
  adapter::CellBatch laidOut_;  // rows given as maps, laid out by position
};

// ---- The JSON Lines writer --------------------------------------------------------------------

class jsonlWriter : public dumpWriter {
 public:
  // Keeps a reference, so the stream must outlive the writer. One JSON object goes on each line,
  // and its "kind" tells a reader how to take it.
  explicit jsonlWriter(ByteWriter& w) : w_(w) {}

  Result<void> begin(Source& src, const std::vector<std::string>& names, size_t schemaObjects,
                     const Options& o) override {
    json::Object r;
    r["kind"] = "manifest";
    r["version"] = 2;
    if (auto e = src.Engine(); !e.empty()) r["engine"] = e;
    if (auto d = src.Database(); !d.empty()) r["database"] = d;
    // Cut to whole seconds, so the timestamp carries no fraction.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    r["created"] = FormatRFC3339NanoUTC(Time(now));
    if (!names.empty()) {
      json::Array a;
      for (const auto& n : names) a.push_back(json::String(n));
      r["objects"] = std::move(a);
    }
    r["contents"] = contentsWords(o);
    if (schemaObjects > 0) r["schemaObjectCount"] = schemaObjects;
    return record(r);
  }
  Result<void> beginSchemaObjects(std::string_view) override { return Ok(); }
  // The definition travels as a JSON value and is not split into statements, so there is no reason
  // to skip it and the returned string is empty.
  Result<std::string> schemaObject(const schemaObjectJob& job) override {
    json::Object r;
    r["kind"] = "schemaObject";
    r["schemaObject"] = adapter::JsonEncode(job.Object);
    if (!job.ListingSchema.empty()) r["schema"] = job.ListingSchema;
    if (auto w = record(r); !w) return Fail(w.error());
    return std::string();
  }
  Result<std::vector<std::string>> structure(const ObjectSpec& spec) override {
    // Remembered so that beginData does not write the same object record a second time.
    described_.insert(spec.Name);
    if (auto w = objectRecord(spec); !w) return Fail(w.error());
    return std::vector<std::string>{};
  }
  Result<void> beginData(std::string_view name, const ObjectSpec* spec) override {
    // A data-only export has no structure call, so the object record is written here, ahead of the
    // rows. Without a spec the rows follow with nothing to describe them.
    if (spec == nullptr || described_.contains(std::string(name))) return Ok();
    described_.insert(spec->Name);
    return objectRecord(*spec);
  }
  // Builds the line by hand, straight from the batch, as in
  // {"kind":"rows","name":"t","columns":["id"],"rows":[{"id":1}]}. It is written only when
  // complete, so a value that fails leaves no half line in the dump.
  Result<std::vector<std::string>> rows(std::string_view name, const RowBatch& b) override {
    std::string out = R"({"kind":"rows","name":)";
    appendJSONString(out, name);
    if (!b.Columns.empty()) {
      out += R"(,"columns":[)";
      for (size_t i = 0; i < b.Columns.size(); ++i) {
        if (i > 0) out += ',';
        appendJSONString(out, b.Columns[i]);
      }
      out += ']';
    }
    out += R"(,"rows":[)";
    for (size_t i = 0; i < b.Rows.size(); ++i) {
      if (i > 0) out += ',';
      out += '{';
      bool first = true;
      for (const auto& [k, v] : b.Rows[i]) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, k);
        out += ':';
        if (auto r = appendJSONValue(out, v); !r) return Fail(r.error());
      }
      out += '}';
    }
    out += "]}\n";
    if (auto r = put(w_, out); !r) return Fail(r.error());
    return std::vector<std::string>{};
  }
  Result<void> endData(std::string_view name, int64_t count) override {
    json::Object r;
    r["kind"] = "objectEnd";
    r["name"] = name;
    // A zero total is left out, so a reader must take a missing "total" as 0.
    if (count != 0) r["total"] = count;
    return record(r);
  }
  Result<void> foreignKeys(const std::vector<ObjectSpec>& specs) override {
    json::Object r;
    r["kind"] = "foreignKeys";
    // Counts the table specs handed over, not the foreign keys in them.
    if (!specs.empty()) r["total"] = specs.size();
    return record(r);
  }
  Result<void> end(const TransferResult& res) override {
    json::Object r;
    r["kind"] = "end";
    if (res.Rows != 0) r["total"] = res.Rows;
    if (!res.Warnings.empty()) {
      json::Array a;
      for (const auto& w : res.Warnings) a.push_back(json::String(w));
      r["warnings"] = std::move(a);
    }
    return record(r);
  }

 private:
  Result<void> objectRecord(const ObjectSpec& spec) {
    json::Object r;
    r["kind"] = "object";
    r["spec"] = json::ToValue(spec);
    r["name"] = spec.Name;
    return record(r);
  }
  Result<void> record(const json::Object& r) {
    // The newline ends the record, so the JSON before it has to stay on one line, with no indent.
    return put(w_, json::Write(json::Value(r), json::WriteOptions{"", false}) + "\n");
  }
  ByteWriter& w_;
  std::set<std::string> described_;
};

}  // namespace

// Fallback for writers that work with maps: each cell is filed under its column name and the batch
// goes to rows(). A writer whose rows() calls cells(), as the SQL one does, must override this, or
// the two would call each other without end.
Result<std::vector<std::string>> dumpWriter::cells(std::string_view name,
                                                   const adapter::CellBatch& b) {
  RowBatch rows{b.Columns, {}};
  rows.Rows.resize(b.Rows);
  for (size_t r = 0; r < b.Rows; ++r) {
    for (size_t c = 0; c < b.Columns.size(); ++c) rows.Rows[r][b.Columns[c]] = b.At(r, c);
  }
  return this->rows(name, rows);
}

std::unique_ptr<dumpWriter> newSQLWriter(ByteWriter& w, std::string engine) {
  return std::make_unique<sqlWriter>(w, std::move(engine));
}
std::unique_ptr<dumpWriter> newJSONLWriter(ByteWriter& w) {
  return std::make_unique<jsonlWriter>(w);
}

// ---- Export -----------------------------------------------------------------------------------

namespace {

// References to objects on Export's stack, valid for the length of that call.
struct exportState {
  TransferResult& result;
  progressTracker& tracker;
  const Options& o;
};

// Used twice by Export, for the objects that go before the tables and for those after them. A
// write error ends the export even under ContinueOnError, while an object the format cannot replay
// is recorded as skipped and the loop goes on.
Result<void> exportSchemaObjects(dumpWriter& fw, const std::vector<schemaObjectJob>& jobs,
                                 std::string_view label, exportState& st) {
  if (jobs.empty()) return Ok();
  st.tracker.setPhase(std::string(label), "");
  if (auto r = fw.beginSchemaObjects(label); !r) return r;
  for (const auto& job : jobs) {
    st.tracker.setPhase(std::string(label), job.name());
    ObjectResult res = job.result();
    auto reason = fw.schemaObject(job);
    std::string word = kindLabel(job.Object.Kind);
    if (!reason) {
      res.Error = reason.error().message();
      // Recorded before returning, so the result names the object that failed.
      st.result.Objects.push_back(std::move(res));
      return Fail(Errorf("%s %s: %w", word, job.name(), reason.error()));
    }
    if (!reason->empty()) {
      res.Skipped = true;
      res.Reason = *reason;
      st.result.warn(Sprintf("%s %s: %s", word, job.name(), *reason));
    }
    st.result.Objects.push_back(std::move(res));
    st.tracker.finishObject();
  }
  return Ok();
}

// A set error means the table failed, but result is still filled in and may count rows already
// handed to the writer.
struct objectOutcome {
  std::optional<ObjectSpec> spec;
  ObjectResult result;
  std::optional<Error> error;
};

objectOutcome exportObject(const Context& ctx, Source& src, dumpWriter& fw, const std::string& name,
                           exportState& st) {
  objectOutcome out;
  out.result.Name = name;
  auto spec = src.Spec(ctx, name);
  if (!spec) {
    // The definition is essential when structure is wanted. For rows alone it is a help, so its
    // absence is just a warning.
    if (st.o.Structure) {
      out.result.Error = Sprintf("cannot read its definition: %v", spec.error());
      out.error = Errorf("cannot read the definition of %s: %w", name, spec.error());
      return out;
    }
    st.result.warn(
        Sprintf("%s: no definition available, exporting rows only: %v", name, spec.error()));
  } else {
    out.spec = std::move(*spec);
  }
  if (st.o.Structure && out.spec) {
    for (const auto& w : out.spec->Warnings) st.result.warn(Sprintf("%s: %s", name, w));
    auto ws = fw.structure(*out.spec);
    if (!ws) {
      out.result.Error = ws.error().message();
      out.error = ws.error();
      // A table whose CREATE was not written must not hand back a spec for the foreign keys.
      out.spec.reset();
      return out;
    }
    for (const auto& w : *ws) st.result.warn(Sprintf("%s: %s", name, w));
  }
  if (st.o.Data) {
    if (auto b = fw.beginData(name, out.spec ? &*out.spec : nullptr); !b) {
      out.result.Error = b.error().message();
      out.error = b.error();
      return out;
    }
    // Rows are counted after the writer has accepted the batch, so a batch that failed is not in
    // the total.
    auto written = [&](Result<std::vector<std::string>> ws, size_t rows) -> Result<void> {
      if (!ws) return Fail(ws.error());
      for (const auto& w : *ws) st.result.warn(Sprintf("%s: %s", name, w));
      out.result.Rows += static_cast<int64_t>(rows);
      st.tracker.addRows(static_cast<int64_t>(rows));
      return Ok();
    };
    auto streamed =
        fw.byPosition()
            ? src.StreamCells(ctx, name, st.o.BatchSize,
                              [&](const adapter::CellBatch& batch) -> Result<void> {
                                if (auto e = ctx.Err()) return Fail(*e);
                                // An empty batch is passed over, which spares the writer an empty
                                // block.
                                if (batch.Rows == 0) return Ok();
                                return written(fw.cells(name, batch), batch.Rows);
                              })
            : src.StreamRows(ctx, name, st.o.BatchSize, [&](const RowBatch& batch) -> Result<void> {
                if (auto e = ctx.Err()) return Fail(*e);
                if (batch.Rows.empty()) return Ok();
                return written(fw.rows(name, batch), batch.Rows.size());
              });
    if (!streamed) {
      out.result.Error = streamed.error().message();
      out.error = streamed.error();
      return out;
    }
    // Reached only when all batches went through, so a table that broke off has no closing count
    // in the dump.
    if (auto e = fw.endData(name, out.result.Rows); !e) {
      out.result.Error = e.error().message();
      out.error = e.error();
      return out;
    }
  } else {
    out.result.Skipped = true;
    out.result.Reason = "structure only";
  }
  return out;
}

}  // namespace

// Runs the whole export and returns what was done, also on failure. Options are normalised first,
// and everything after uses that copy.
ExportOutcome Export(const Context& ctx, Source& src, ByteWriter& dest, Reporter* reporter,
                     const Options& options) {
  ExportOutcome out;
  auto norm = options.Normalise();
  if (!norm) {
    out.error = norm.error();
    return out;
  }
  const Options o = *norm;
  if (o.Format == "csv") {
    out.error = Error("CSV is an import format only; export as SQL or JSONL");
    return out;
  }
  auto start = std::chrono::steady_clock::now();
  TransferResult& result = out.result;
  auto sel = selectObjects(ctx, src, o.Objects, o.SourceSchemas);
  if (!sel) {
    out.error = sel.error();
    return out;
  }
  // Foreign tables are left out of the dump, and the warning tells the user which.
  if (!sel->Foreign.empty()) result.warn(Sprintf("%s", foreignTablesLeftOut(sel->Foreign)));
  auto schema = selectSchemaObjects(ctx, src, "", sel->Tables, o);
  for (const auto& w : schema.warnings) result.warn(Sprintf("%s", w));
  const std::vector<std::string>& names = schema.tables;
  // Split by what depends on what: types and sequences are needed by tables, while views, routines
  // and triggers may refer to them.
  const std::vector<schemaObjectJob> before = schema.before(), after = schema.after();

  countingWriter counter(dest);
  // The writer fills buf, buf feeds counter and counter feeds dest. Each keeps a reference to the
  // next, so this order of declaration matters.
  bufferedWriter buf(counter);
  progressTracker tracker(reporter, static_cast<int>(names.size() + schema.jobs.size()));
  std::unique_ptr<dumpWriter> fw =
      o.Format == "jsonl" ? newJSONLWriter(buf) : newSQLWriter(buf, src.Engine());
  exportState st{result, tracker, o};
  auto finishTotals = [&] {
    // Bytes still in the buffer are not in counter.n, so the failure paths that keep partial
    // output flush before calling this.
    result.Bytes = counter.n;
    result.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  };

  tracker.setPhase("starting", "");
  if (auto b = fw->begin(src, names, schema.jobs.size(), o); !b) {
    out.error = b.error();
    return out;
  }
  if (auto r = exportSchemaObjects(*fw, before, "types and sequences", st); !r) {
    (void)buf.Flush();
    finishTotals();
    out.error = r.error();
    return out;
  }
  std::vector<ObjectSpec> specs;
  for (const auto& name : names) {
    // Checked before each table as well as in each batch, so cancelling works between tables too.
    if (auto e = ctx.Err()) {
      buf.Drop();
      finishTotals();
      out.error = *e;
      return out;
    }
    tracker.setPhase("exporting", name);
    auto obj = exportObject(ctx, src, *fw, name, st);
    // Rows of a failed table count as well, since they may already be in the dump.
    result.Rows += obj.result.Rows;
    result.Objects.push_back(obj.result);
    tracker.finishObject();
    tracker.setBytes(counter.n);
    if (obj.error) {
      if (!o.ContinueOnError) {
        (void)buf.Flush();
        // Lists the objects that will not be reached, so the result accounts for them too.
        recordUnrun(after, "not written: the export stopped before it got this far", result);
        finishTotals();
        out.error = Errorf("%s: %w", name, *obj.error);
        return out;
      }
      // The failure stays in the table's ObjectResult and out.error is left empty. Its spec is not
      // kept, so no foreign keys are written for it.
      continue;
    }
    if (obj.spec) specs.push_back(std::move(*obj.spec));
  }
  // Left until all tables are written, because a key may point to a table that comes later in the
  // list. A failure here is a warning and does not end the export.
  if (o.Structure && o.ForeignKeys) {
    tracker.setPhase("constraints", "");
    if (auto f = fw->foreignKeys(specs); !f) {
      result.warn(Sprintf("could not write foreign key statements: %v", f.error()));
    }
  }
  if (auto r = exportSchemaObjects(*fw, after, "views, routines and triggers", st); !r) {
    (void)buf.Flush();
    finishTotals();
    out.error = r.error();
    return out;
  }
  if (auto e = fw->end(result); !e) {
    out.error = e.error();
    return out;
  }
  // The end of the dump may still be in the buffer, so an export has not succeeded until this
  // write has.
  if (auto f = buf.Flush(); !f) {
    out.error = f.error();
    return out;
  }
  // After the flush, so that Bytes covers the complete dump.
  finishTotals();
  tracker.setBytes(counter.n);
  tracker.setPhase("done", "");
  return out;
}

}  // namespace vl::dbclient::transfer
