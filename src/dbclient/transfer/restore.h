// Loading a file back into one open connection: a JSON Lines dump (tables created or prepared
// under the existing-object policy, rows in batches, foreign keys and schema objects last), a
// plain SQL script (statement by statement), or a CSV file into one existing table.
//
// The input is read as a stream; only one line, record or batch is held at a time (an SQL script
// is read whole, up to 256 MiB).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "dbclient/transfer/dump.h"
#include "dbclient/transfer/transfer.h"

namespace vl::dbclient::transfer {

inline constexpr size_t kMaxScript = size_t{256} << 20;
inline constexpr size_t kMaxCSVRecord = size_t{16} << 20;

// "this dump was written by a newer version of the client"
const Error& ErrNewerDump();

struct ImportOutcome {
  TransferResult result;
  std::optional<Error> error;
};
ImportOutcome Import(const Context& ctx, Target& t, ByteReader& in, Reporter* reporter,
                     const Options& options);
ImportOutcome importJSONL(const Context& ctx, Target& t, ByteReader& in, Reporter* reporter,
                          const Options& o);
ImportOutcome importSQL(const Context& ctx, Target& t, ByteReader& in, Reporter* reporter,
                        const Options& o);
ImportOutcome importCSV(const Context& ctx, Target& t, ByteReader& in, Reporter* reporter,
                        const Options& o);

// Moves the table's key counters past the rows just loaded; a failure is a warning.
void syncSequencesOf(const Context& ctx, Target& t, std::string_view table, TransferResult& result);

ObjectResult sqlScriptResult(int ok, int total);
std::string truncateForMessage(std::string_view statement);

// The rows of one JSON Lines "rows" record: numbers keep their text (so integers past 2^53 and
// decimals arrive as written), objects and arrays stay raw JSON text. Nullopt when the line has
// no "rows" member.
Result<std::optional<std::vector<adapter::Row>>> rowsOfRecord(std::string_view line);

// CSV typing of one field: NULL, integer, double, boolean or the text itself.
adapter::Value csvValue(std::string_view field);
char sniffCSVDelimiter(std::string_view sample);

// An RFC 4180 reader over a stream: fields by delimiter, quoted fields with doubled quotes and
// line breaks, empty lines passed over. The record limit is counted while reading, so an open
// quote in a huge file stops as soon as the record passes it.
class csvReader {
 public:
  csvReader(ByteReader& in, size_t limit) : in_(in), limit_(limit) {}
  // Drops a UTF-8 byte-order mark and looks at up to 64 KiB without consuming it.
  Result<std::string_view> peek();
  void setDelimiter(char d) { delim_ = d; }
  // False at the end of input. Errors carry the line they were found on (faultLine).
  Result<bool> next(std::vector<std::string>& fields);
  // The line on which the last record read begins.
  int64_t recordLine() const { return recordLine_; }
  // The line of the last fault; whether it was the record limit.
  int64_t faultLine() const { return faultLine_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  Result<bool> fill();
  ByteReader& in_;
  size_t limit_;
  char delim_ = ',';
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  int64_t line_ = 1;
  int64_t recordLine_ = 0;
  int64_t faultLine_ = 0;
  bool tooLarge_ = false;
};

}  // namespace vl::dbclient::transfer
