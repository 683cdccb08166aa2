// The engine-neutral description of a table and the entry points through which transfers reach
// an adapter: read a table's description, stream its rows, write rows, and say which of these an
// adapter can do.
//
// The JSON forms of ObjectSpec, ColumnSpec, CheckSpec, UniqueSpec, RowBatch and
// TransferCapabilities are carried by dumps: their keys, order and omissions are a file format.
// Nothing here holds state; every call runs on the caller's task under the caller's context.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/adapter_json.h"

namespace vl::dbclient::adapter {

// One of the 13 canonical column types ("bool", "int", "bigint", "float", "decimal", "text",
// "varchar", "blob", "date", "time", "timestamp", "uuid", "json"), or empty for a native type
// without an equivalent.
using CanonicalType = std::string;

struct ColumnSpec {
  std::string Name;
  CanonicalType Type;
  std::string NativeType;    // exactly as the source reported it, arguments included
  std::string SourceEngine;  // with NativeType, lets a same-engine target recreate the column
  bool Nullable = false;
  bool PrimaryKey = false;
  std::string Default;
  int64_t Size = 0;  // length of a text type or precision of a decimal; 0 means none
  int64_t Scale = 0;
  std::optional<IdentitySpec> Identity;
  std::string Comment;
  bool operator==(const ColumnSpec&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &ColumnSpec::Name), Field("type", &ColumnSpec::Type),
                           Field("nativeType", &ColumnSpec::NativeType, kOmitEmpty),
                           Field("sourceEngine", &ColumnSpec::SourceEngine, kOmitEmpty),
                           Field("nullable", &ColumnSpec::Nullable),
                           Field("primaryKey", &ColumnSpec::PrimaryKey),
                           Field("default", &ColumnSpec::Default, kOmitEmpty),
                           Field("size", &ColumnSpec::Size, kOmitEmpty),
                           Field("scale", &ColumnSpec::Scale, kOmitEmpty),
                           Field("identity", &ColumnSpec::Identity, kOmitEmpty),
                           Field("comment", &ColumnSpec::Comment, kOmitEmpty));
  }
};

struct CheckSpec {
  std::string Name;  // empty for an unnamed constraint
  std::string Expr;
  bool operator==(const CheckSpec&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &CheckSpec::Name, json::kOmitEmpty),
                           json::Field("expr", &CheckSpec::Expr));
  }
};

// A UNIQUE constraint that is not represented as an index.
struct UniqueSpec {
  std::string Name;
  std::vector<std::string> Columns;
  bool operator==(const UniqueSpec&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &UniqueSpec::Name, json::kOmitEmpty),
                           json::Field("columns", &UniqueSpec::Columns));
  }
};

struct ObjectSpec {
  std::string Name;  // as the caller asked for it, possibly "schema.table"
  ObjectKind Kind;
  std::vector<ColumnSpec> Columns;
  std::vector<Index> Indexes;
  std::vector<ForeignKey> ForeignKeys;
  std::vector<CheckSpec> Checks;
  std::vector<UniqueSpec> Uniques;
  std::string Comment;
  std::string NativeDDL;  // the source's own CREATE statement
  std::string SourceEngine;
  std::string SourceName;
  std::string SourceSchema;
  // What could not be read and so is not carried over, one sentence each; never written out.
  std::vector<std::string> Warnings;

  std::vector<std::string> ColumnNames() const;
  // The first primary index with columns, else the flagged columns in column order.
  std::vector<std::string> PrimaryKey() const;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &ObjectSpec::Name), Field("kind", &ObjectSpec::Kind),
                           Field("columns", &ObjectSpec::Columns),
                           Field("indexes", &ObjectSpec::Indexes, kOmitEmpty),
                           Field("foreignKeys", &ObjectSpec::ForeignKeys, kOmitEmpty),
                           Field("checks", &ObjectSpec::Checks, kOmitEmpty),
                           Field("uniques", &ObjectSpec::Uniques, kOmitEmpty),
                           Field("comment", &ObjectSpec::Comment, kOmitEmpty),
                           Field("nativeDDL", &ObjectSpec::NativeDDL, kOmitEmpty),
                           Field("sourceEngine", &ObjectSpec::SourceEngine, kOmitEmpty),
                           Field("sourceName", &ObjectSpec::SourceName, kOmitEmpty),
                           Field("sourceSchema", &ObjectSpec::SourceSchema, kOmitEmpty));
  }
};

struct RowBatch {
  std::vector<std::string> Columns;
  std::vector<Row> Rows;  // a row may lack a key
  size_t Len() const { return Rows.size(); }
};
// The same rows by column position, as a result gives them: row r's value of column c is
// Cells[r * Columns.size() + c]. A stream reuses one batch's storage for the next, so a callback
// keeps nothing of it.
struct CellBatch {
  std::vector<std::string> Columns;
  std::vector<Value> Cells;
  size_t Rows = 0;
  size_t Len() const { return Rows; }
  const Value& At(size_t row, size_t column) const { return Cells[row * Columns.size() + column]; }
};
// Lays the rows of `b` out by position into `out`, replacing what it held (a row lacking a
// column gives a null there).
void LayOutCells(const RowBatch& b, CellBatch& out);
// {"columns": [...], "rows": [{...}, ...]}; row values as JsonEncodeValue writes them.
json::Value JsonEncode(const RowBatch& b);
Result<void> JsonDecode(const json::Value& v, RowBatch& b);

struct TransferCapabilities {
  bool Stream = false;
  bool BulkWrite = false;
  bool Create = false;
  bool Spec = false;
  bool SchemaObjects = false;
  bool CreateSchemaObjects = false;
  bool operator==(const TransferCapabilities&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("stream", &TransferCapabilities::Stream),
        Field("bulkWrite", &TransferCapabilities::BulkWrite),
        Field("create", &TransferCapabilities::Create), Field("spec", &TransferCapabilities::Spec),
        Field("schemaObjects", &TransferCapabilities::SchemaObjects),
        Field("createSchemaObjects", &TransferCapabilities::CreateSchemaObjects));
  }
};

// ---- Transfer abilities ----------------------------------------------------------------------
//
// Optional abilities of an adapter like those of adapter.h, found with dynamic_cast. The schema
// object abilities (SchemaObjectReader, SchemaObjectWriter) are declared there with the others.

using BatchFunc = std::function<Result<void>(const RowBatch&)>;

class RowStreamer {
 public:
  virtual ~RowStreamer() = default;
  // Calls `fn` with consecutive batches of at most `batchSize` rows; a table without rows still
  // gives one (empty) batch.
  virtual Result<void> StreamRows(const QueryContext& ctx, std::string_view table, int batchSize,
                                  const BatchFunc& fn) = 0;
};
using CellBatchFunc = std::function<Result<void>(const CellBatch&)>;
// The same stream as RowStreamer's, by column position, without a map per row.
class CellStreamer {
 public:
  virtual ~CellStreamer() = default;
  virtual Result<void> StreamCells(const QueryContext& ctx, std::string_view table, int batchSize,
                                   const CellBatchFunc& fn) = 0;
};
class BulkWriter {
 public:
  virtual ~BulkWriter() = default;
  virtual Result<int64_t> InsertRows(const QueryContext& ctx, std::string_view table,
                                     const RowBatch& batch) = 0;
};
// The same write as BulkWriter's from a batch by column position (a null where a row has no
// value), with the same answer and errors, for an adapter that writes cells without a map per
// row.
class CellWriter {
 public:
  virtual ~CellWriter() = default;
  virtual Result<int64_t> InsertCells(const QueryContext& ctx, std::string_view table,
                                      const CellBatch& batch) = 0;
};
class ObjectCreator {
 public:
  virtual ~ObjectCreator() = default;
  virtual Result<void> CreateObject(const QueryContext& ctx, const ObjectSpec& spec,
                                    bool ifNotExists) = 0;
  // The same call as ObjectDropper's: an adapter with both abilities answers both with one.
  virtual Result<void> DropObject(const QueryContext& ctx, std::string_view table,
                                  bool ifExists) = 0;
  virtual Result<void> TruncateObject(const QueryContext& ctx, std::string_view table) = 0;
};
// Adds what the column, index and foreign key listings do not give (checks, uniques, identity
// details) to a description being built; what it changed before failing stays.
class SpecEnricher {
 public:
  virtual ~SpecEnricher() = default;
  virtual Result<void> EnrichSpec(const QueryContext& ctx, std::string_view table,
                                  ObjectSpec& spec) = 0;
};

// ---- Entry points ------------------------------------------------------------------------------

// The table's description. Only reading the columns can fail it (an empty column list reads as
// "no such table or view"); indexes, foreign keys, the CREATE text and the enrichment are best
// effort, their failures kept in Warnings.
Result<ObjectSpec> SpecOf(const QueryContext& ctx, Adapter& a, std::string_view table);
// Streams the table in batches of `batchSize` rows (500 when 0 or less, at most 10000). The
// adapter's and the callback's errors come back as they are.
Result<void> StreamRowsOf(const QueryContext& ctx, Adapter& a, std::string_view table,
                          int batchSize, const BatchFunc& fn);
// The same stream by column position: through a cell streamer where the adapter has one, else
// StreamRowsOf's batches laid out by position (a row lacking a column gives a null there).
Result<void> StreamCellsOf(const QueryContext& ctx, Adapter& a, std::string_view table,
                           int batchSize, const CellBatchFunc& fn);
// Writes rows into an existing table through a bulk writer, or as insert edits through a row
// writer that is not for the grid only; the count is the adapter's.
Result<int64_t> InsertRowsOf(const QueryContext& ctx, Adapter& a, std::string_view table,
                             const std::vector<std::string>& columns, const std::vector<Row>& rows);
// Which abilities the adapter has; never touches the engine.
TransferCapabilities TransferCapabilitiesOf(Adapter& a);

}  // namespace vl::dbclient::adapter
