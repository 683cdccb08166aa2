// CSV files into one existing table: a sniffed delimiter, the header as column names, values
// typed from their text unless the target column is itself text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/transfer/restore.h"

namespace vl::dbclient::transfer {

using adapter::Value;

namespace {

// Tests the ASCII range directly, so the result does not depend on the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^-?(0|[1-9][0-9]{0,17})$
bool isCSVInteger(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  // Eighteen digits fit an int64_t, whose largest value has nineteen. A nineteen-digit number
  // fails here and ends up as text with every digit intact.
  if (s.empty() || s.size() > 18) return false;
  // A leading zero is accepted only for zero itself, so "007" stays text and keeps its zeros,
  // while "-0" passes and becomes 0.
  if (s[0] == '0') return s.size() == 1;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// ^-?(0|[1-9][0-9]*)\.[0-9]+$
bool isCSVDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return false;
  // The split is at the first dot, so in "1.2.3" the fraction is "2.3" and its second dot fails
  // the digit check.
  std::string_view ip = s.substr(0, dot), fp = s.substr(dot + 1);
  if (ip[0] == '0' && ip.size() > 1) return false;
  for (char c : ip) {
    if (!isDigit(c)) return false;
  }
  for (char c : fp) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

// Tries integer, decimal and boolean in turn and falls back to the text itself; an empty field is
// null. "42" becomes an integer, "1.50" the double 1.5, "True" a boolean, while "1e5" and "yes"
// stay text. The view is copied to a string because strtoll and strtod need a terminating NUL.
Value csvValue(std::string_view f) {
  if (f.empty()) return Value();
  if (isCSVInteger(f))
    return Value(static_cast<int64_t>(std::strtoll(std::string(f).c_str(), nullptr, 10)));
  if (isCSVDecimal(f)) {
    double d = std::strtod(std::string(f).c_str(), nullptr);
    // Several hundred digits before the dot overflow to infinity; such a value keeps its text.
    if (std::isfinite(d)) return Value(d);
    return Value(std::string(f));
  }
  if (f == "true" || f == "TRUE" || f == "True") return Value(true);
  if (f == "false" || f == "FALSE" || f == "False") return Value(false);
  return Value(std::string(f));
}

char sniffCSVDelimiter(std::string_view sample) {
  char best = ',';
  size_t bestN = 0;
  for (char c : {',', ';', '\t'}) {
    size_t n = static_cast<size_t>(std::count(sample.begin(), sample.end(), c));
    // The strict comparison keeps the earlier candidate on a tie, and the comma when none occurs.
    // "a;b;c,d" has two semicolons against one comma, so ';' wins.
    if (n > bestN) {
      best = c;
      bestN = n;
    }
  }
  return best;
}

// ---- The reader -------------------------------------------------------------------------------

Result<bool> csvReader::fill() {
  if (eof_) return false;
  // Consumed bytes are dropped once they make up half the buffer, which keeps it from growing with
  // the file. This moves pos_ and invalidates views into buf_, so callers must index from pos_
  // again after a fill.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kDumpBuffer);
  auto n = in_.Read(buf_.data() + old, kDumpBuffer);
  if (!n) {
    // The resize above padded the buffer with zero bytes; cutting them off keeps them from being
    // parsed as data.
    buf_.resize(old);
    return Fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

// Looks ahead without consuming anything but a leading byte order mark. The view points into buf_,
// so it must be used before next() fills the buffer again.
Result<std::string_view> csvReader::peek() {
  while (!eof_ && buf_.size() - pos_ < kDumpBuffer) {
    auto f = fill();
    if (!f) return Fail(f.error());
  }
  if (!started_) {
    started_ = true;
    // Left in place, the UTF-8 byte order mark would become part of the first column's name.
    if (buf_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
  }
  std::string_view v(buf_);
  v.remove_prefix(pos_);
  return v.substr(0, kDumpBuffer);
}

// True means a record is in fields, false that the input ended before one began. Quoted fields may
// span lines, and the last record needs no line end.
Result<bool> csvReader::next(std::vector<std::string>& fields) {
  if (!started_) {
    if (auto p = peek(); !p) return Fail(p.error());
  }
  fields.clear();
  tooLarge_ = false;
  // Passes over empty lines.
  for (;;) {
    if (pos_ >= buf_.size()) {
      auto f = fill();
      if (!f) return Fail(f.error());
      if (!*f) return false;
      continue;
    }
    char c = buf_[pos_];
    if (c == '\n') {
      ++pos_;
      ++line_;
      continue;
    }
    if (c == '\r') {
      // The byte after a CR decides its meaning and may not have been read yet. A lone CR is not
      // an empty line, so it falls through and starts a record.
      if (pos_ + 1 >= buf_.size()) {
        auto f = fill();
        if (!f) return Fail(f.error());
      }
      if (pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '\n') {
        pos_ += 2;
        ++line_;
        continue;
      }
    }
    break;
  }
  // line_ moves on inside quoted fields, so the record's first line is kept apart for messages.
  recordLine_ = line_;
  size_t total = 0;
  std::string field;
  bool quoted = false;      // inside quotes
  bool wasQuoted = false;   // this field began with a quote
  bool afterQuote = false;  // a quote closed the field
  auto over = [&]() -> Result<bool> {
    faultLine_ = recordLine_;
    tooLarge_ = true;
    return Fail(Sprintf("record larger than %d bytes", limit_));
  };
  auto bad = [&](std::string_view why) -> Result<bool> {
    faultLine_ = line_;
    return Fail(std::string(why));
  };
  for (;;) {
    if (pos_ >= buf_.size()) {
      auto f = fill();
      if (!f) return Fail(f.error());
      if (!*f) {
        if (quoted) {
          faultLine_ = recordLine_;
          return Fail("extraneous or missing \" in quoted-field");
        }
        fields.push_back(std::move(field));
        return true;
      }
      continue;
    }
    char c = buf_[pos_];
    if (quoted) {
      if (c == '"') {
        if (pos_ + 1 >= buf_.size()) {
          auto f = fill();
          if (!f) return Fail(f.error());
        }
        // A doubled quote stands for one quote, so the input "a""b" gives a"b. Followed by
        // anything else, or by the end of input, a quote closes the field.
        if (pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '"') {
          field += '"';
          pos_ += 2;
        } else {
          quoted = false;
          afterQuote = true;
          ++pos_;
          continue;
        }
      } else {
        if (c == '\n') ++line_;
        field += c;
        ++pos_;
      }
      // The limit covers the kept bytes of the whole record, not of one field, so a quote that is
      // never closed cannot pull the entire file into memory.
      if (++total > limit_) return over();
      continue;
    }
    if (c == delim_) {
      fields.push_back(std::move(field));
      field.clear();
      wasQuoted = afterQuote = false;
      ++pos_;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (c == '\r') {
        if (pos_ + 1 >= buf_.size()) {
          auto f = fill();
          if (!f) return Fail(f.error());
        }
        if (pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '\n') {
          pos_ += 2;
          ++line_;
          fields.push_back(std::move(field));
          return true;
        }
        // Only a delimiter or a line end may follow a closing quote. Elsewhere a lone CR is
        // ordinary data.
        if (afterQuote) return bad("extraneous or missing \" in quoted-field");
        field += c;
        ++pos_;
        if (++total > limit_) return over();
        continue;
      }
      ++pos_;
      ++line_;
      fields.push_back(std::move(field));
      return true;
    }
    if (afterQuote) return bad("extraneous or missing \" in quoted-field");
    if (c == '"') {
      if (field.empty() && !wasQuoted) {
        quoted = wasQuoted = true;
        ++pos_;
        continue;
      }
      return bad("bare \" in non-quoted-field");
    }
    field += c;
    ++pos_;
    if (++total > limit_) return over();
  }
}

// ---- The import -------------------------------------------------------------------------------

ImportOutcome importCSV(const Context& ctx, Target& t, ByteReader& in, Reporter* reporter,
                        const Options& o) {
  ImportOutcome out;
  TransferResult& result = out.result;
  auto start = std::chrono::steady_clock::now();
  // This moves out away, and result refers into it, so each use must return at once.
  auto fail = [&](Error e) {
    result.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    out.error = std::move(e);
    return std::move(out);
  };
  if (o.Objects.size() != 1 || TrimSpace(o.Objects[0]).empty()) {
    return fail(Error("a CSV import needs exactly one target table or collection"));
  }
  std::string name(TrimSpace(o.Objects[0]));
  if (o.OnExisting != "append" && o.OnExisting != "truncate") {
    return fail(Error(Sprintf("a CSV import appends to or empties the target; %q is not available",
                              o.OnExisting)));
  }
  csvReader reader(in, kMaxCSVRecord);
  auto sample = reader.peek();
  if (!sample) return fail(Errorf("cannot read the CSV header: %w", sample.error()));
  std::string_view s = *sample;
  // Just the header line decides the delimiter, so punctuation in the data rows has no say.
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  reader.setDelimiter(sniffCSVDelimiter(s));

  std::vector<std::string> fields;
  auto first = reader.next(fields);
  if (!first) {
    if (reader.tooLarge()) {
      return fail(
          Error(Sprintf("line %d is larger than the %d MB record limit", reader.faultLine(), 16)));
    }
    return fail(Errorf("cannot read the CSV header: %w", first.error()));
  }
  // A file of nothing but empty lines ends here too, since the reader passes over them.
  if (!*first) return fail(Error("the CSV file is empty"));
  std::vector<std::string> header;
  std::set<std::string> seen;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string h(TrimSpace(fields[i]));
    if (h.empty()) return fail(Error(Sprintf("column %d of the CSV header has no name", i + 1)));
    // Rows are keyed by column name, so a repeated name would let one value overwrite another.
    if (!seen.insert(h).second) {
      return fail(Error(Sprintf("the CSV header names column %q twice", h)));
    }
    header.push_back(std::move(h));
  }

  progressTracker tracker(reporter, 1);
  tracker.setPhase("importing", name);
  auto existing = newExistingSet(ctx, t);
  if (!existing) return fail(existing.error());
  ObjectSpec bare;
  bare.Name = name;
  bare.Kind = "table";
  Options po = o;
  po.Structure = false;
  po.Data = true;
  auto p = prepareTarget(ctx, t, *existing, result, bare, po);
  if (!p) return fail(p.error());

  // Text columns of the target take the field as written ("1.50" and "True" stay text).
  std::set<std::string> textColumns;
  // If the definition cannot be read the set stays empty, and each value is typed from its text.
  if (auto spec = t.Spec(ctx, name)) {
    for (const auto& c : spec->Columns) {
      if (c.Type == "text" || c.Type == "varchar") textColumns.insert(c.Name);
    }
  }

  RowBatch batch;
  batch.Columns = header;
  int64_t written = 0;
  int64_t lineNo = 1;
  size_t batchSize = static_cast<size_t>(o.BatchSize > 0 ? o.BatchSize : 500);
  // Under ContinueOnError a failed batch becomes a warning, its rows are left out of the count and
  // the import goes on. The rows are then cleared, so they are not sent again.
  auto writeBatch = [&](int64_t at) -> Result<void> {
    if (batch.Rows.empty()) return Ok();
    auto n = t.InsertRows(ctx, name, batch);
    if (n) {
      written += *n;
      tracker.addRows(*n);
    } else if (!o.ContinueOnError) {
      return Fail(Errorf("%s (rows ending at line %d): %w", name, at, n.error()));
    } else {
      result.warn(Sprintf("%s: a batch of %d row(s) ending at line %d failed: %v", name,
                          batch.Rows.size(), at, n.error()));
    }
    batch.Rows.clear();
    return Ok();
  };
  for (;;) {
    if (auto e = ctx.Err()) {
      // Batches written earlier are not undone here, so each way out of the loop reports their
      // count.
      result.Rows = written;
      return fail(*e);
    }
    auto more = reader.next(fields);
    if (!more) {
      result.Rows = written;
      if (reader.tooLarge()) {
        return fail(Error(
            Sprintf("line %d is larger than the %d MB record limit", reader.faultLine(), 16)));
      }
      // A failed read may leave no fault line; the message then names the last record read.
      if (reader.faultLine() > 0) lineNo = reader.faultLine();
      return fail(Errorf("line %d: %w", lineNo, more.error()));
    }
    if (!*more) {
      // The last batch is usually not full, so it is written here before leaving the loop.
      if (auto w = writeBatch(lineNo); !w) {
        result.Rows = written;
        return fail(w.error());
      }
      break;
    }
    lineNo = reader.recordLine();
    if (fields.size() == 1 && fields[0].empty()) continue;
    // A wrong field count stops the import even under ContinueOnError, and rows still waiting in
    // the batch are not inserted.
    if (fields.size() != header.size()) {
      result.Rows = written;
      return fail(Error(Sprintf("line %d has %d field(s); the header has %d", lineNo, fields.size(),
                                header.size())));
    }
    adapter::Row row;
    for (size_t i = 0; i < header.size(); ++i) {
      // An empty field goes through csvValue even for a text column, so it arrives as null and not
      // as an empty string.
      if (textColumns.contains(header[i]) && !fields[i].empty()) {
        row[header[i]] = Value(std::move(fields[i]));
      } else {
        row[header[i]] = csvValue(fields[i]);
      }
    }
    batch.Rows.push_back(std::move(row));
    if (batch.Rows.size() >= batchSize) {
      if (auto w = writeBatch(lineNo); !w) {
        result.Rows = written;
        return fail(w.error());
      }
    }
  }
  if (written > 0) syncSequencesOf(ctx, t, name, result);
  tracker.finishObject();
  ObjectResult r;
  r.Name = name;
  r.Rows = written;
  result.Objects = {r};
  result.Rows = written;
  result.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  tracker.setPhase("done", "");
  return out;
}

}  // namespace vl::dbclient::transfer
