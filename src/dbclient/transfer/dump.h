// Dumps of chosen objects of one connection as a single byte stream: a plain SQL script meant to
// be replayed on the same engine, or the exact, engine-neutral JSON Lines form. Export drives a
// format writer in a fixed order (header, types and sequences, each object's structure and rows,
// foreign keys, the other schema objects, the end record) through a 64 KiB buffer and a counting
// writer into the caller's destination.
//
// Rows are never held beyond one batch. Export runs on the caller's task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dbclient/adapter/row_value.h"
#include "dbclient/adapter/schema_object.h"
#include "dbclient/transfer/schemaobjects.h"
#include "dbclient/transfer/transfer.h"

namespace vl::dbclient::transfer {

inline constexpr size_t kDumpBuffer = 65536;

// ---- Byte streams -----------------------------------------------------------------------------

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` or fails; gives the count written.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A file descriptor the caller owns.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

// Passes every write on and counts what the destination took, also when it fails.
class countingWriter : public ByteWriter {
 public:
  explicit countingWriter(ByteWriter& w) : w_(w) {}
  Result<size_t> Write(std::string_view data) override;
  int64_t n = 0;

 private:
  ByteWriter& w_;
};

// Collects writes up to kDumpBuffer bytes; only Flush (or a full buffer) passes them on.
class bufferedWriter : public ByteWriter {
 public:
  explicit bufferedWriter(ByteWriter& w) : w_(w) { buf_.reserve(kDumpBuffer); }
  Result<size_t> Write(std::string_view data) override;
  Result<void> Flush();
  // Forgets what has not been flushed (a cancelled export drops it).
  void Drop() { buf_.clear(); }

 private:
  ByteWriter& w_;
  std::string buf_;
};

// ---- Format writers ---------------------------------------------------------------------------

class dumpWriter {
 public:
  virtual ~dumpWriter() = default;
  virtual Result<void> begin(Source& src, const std::vector<std::string>& names,
                             size_t schemaObjects, const Options& o) = 0;
  virtual Result<void> beginData(std::string_view name, const ObjectSpec* spec) = 0;
  virtual Result<void> beginSchemaObjects(std::string_view label) = 0;
  virtual Result<void> end(const TransferResult& r) = 0;
  virtual Result<void> endData(std::string_view name, int64_t count) = 0;
  virtual Result<void> foreignKeys(const std::vector<ObjectSpec>& specs) = 0;
  virtual Result<std::vector<std::string>> rows(std::string_view name, const RowBatch& b) = 0;
  // A writer that takes its rows by column position says so, and is given them that way; the
  // default lays the cells out as rows.
  virtual bool byPosition() const { return false; }
  virtual Result<std::vector<std::string>> cells(std::string_view name,
                                                 const adapter::CellBatch& b);
  // The skip reason: empty when the object was written.
  virtual Result<std::string> schemaObject(const schemaObjectJob& job) = 0;
  virtual Result<std::vector<std::string>> structure(const ObjectSpec& spec) = 0;
};

std::unique_ptr<dumpWriter> newSQLWriter(ByteWriter& w, std::string engine);
std::unique_ptr<dumpWriter> newJSONLWriter(ByteWriter& w);

// The literal rules of one engine.
struct sqlDialect {
  std::string engine;
  bool backslashEscapes = false;
  std::string trueLiteral = "1";
  std::string falseLiteral = "0";
  std::string blobPrefix;
  std::string blobSuffix;
  // SQL Server keeps non-ASCII text only in N'...' literals.
  bool nationalText = false;

  // The value as an SQL literal; `warning` gets a text when the value changed on the way.
  std::string literal(const adapter::Value& v, std::string* warning) const;
  std::string stringLiteral(std::string_view s, std::string* warning) const;
  // The same appended to `out`, which a dump grows a batch at a time.
  void appendLiteral(std::string& out, const adapter::Value& v, std::string* warning) const;
  void appendStringLiteral(std::string& out, std::string_view s, std::string* warning) const;
};
sqlDialect dialectFor(std::string_view engine);
// Shortest decimal that reads back as the same double; exponent outside 1e-4..1e6.
std::string floatLiteral(double d, std::string* warning);
// A text for one "-- " comment line: CR and LF written as \r and \n, so the comment cannot end
// early and run what follows it.
std::string commentText(std::string_view s);

// One row value as JSON Lines writes it; fails on NaN and the infinities.
Result<void> appendJSONValue(std::string& out, const adapter::Value& v);

// ---- Export -----------------------------------------------------------------------------------

struct ExportOutcome {
  TransferResult result;
  std::optional<Error> error;
};
ExportOutcome Export(const Context& ctx, Source& src, ByteWriter& dest, Reporter* reporter,
                     const Options& options);

}  // namespace vl::dbclient::transfer
