// The adapter interface every database engine of the client implements, the shared result and
// metadata types, and the optional abilities an adapter may offer.
//
// An adapter is one connection to one engine: made unconnected by the registry, connected once,
// then called for queries, listings, previews and grid edits. Calls on one adapter never
// overlap (the client's session serialises them); an adapter need not be thread-safe beyond
// that. Optional abilities are interfaces of their own that an adapter class also derives from;
// callers find them with dynamic_cast through the *Of functions below, which answer
// ErrNotSupported() when the adapter lacks the ability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "dbclient/adapter/row_limit.h"
#include "dbclient/adapter/row_value.h"

namespace vl::dbclient::adapter {

// "not supported by this driver": what every ability function gives when the adapter lacks the
// ability. Recognise it with Is(), also when wrapped.
const Error& ErrNotSupported();

// "not connected": an operation that needs the client was called before a successful Connect.
inline constexpr std::string_view kNotConnected = "not connected";

// The one result shape of every engine.
struct QueryResult {
  std::vector<std::string> Columns;  // display order
  std::vector<Row> Rows;
  std::string Message;     // shown beside or instead of the rows; empty when nothing to say
  bool Truncated = false;  // more rows existed than were returned
  Duration Timing{};       // elapsed time of the operation
};

struct IdentitySpec {
  bool Always = false;  // GENERATED ALWAYS rather than BY DEFAULT
  int64_t Start = 0;    // 0: not given
  int64_t Increment = 0;
  bool operator==(const IdentitySpec&) const = default;
};

struct Column {
  std::string Name;
  std::string Type;  // the engine's own type text
  bool Nullable = true;
  bool PrimaryKey = false;
  std::string Default;
  std::string Comment;
  int64_t Frequency = 0;  // sampled records holding the column (document engines)
  std::optional<IdentitySpec> Identity;
  bool operator==(const Column&) const = default;
};

// The entry that stands for an expression in Index::Columns.
inline constexpr std::string_view kExpressionColumn = "(expression)";

struct Index {
  std::string Name;
  std::vector<std::string> Columns;  // key order; kExpressionColumn for an expression
  bool Unique = false;
  bool Primary = false;
  std::string Definition;                // the source's own CREATE INDEX text
  std::vector<std::string> Expressions;  // per position: the expression text, or empty
  std::string Where;                     // predicate of a partial index
  std::vector<std::string> Include;      // covered columns
  std::string Method;                    // such as btree

  // True when position `i` is an expression: a non-blank Expressions entry there, or the
  // Columns entry is exactly "(expression)". False beyond both lists.
  bool IsExpressionPart(size_t i) const;
  bool operator==(const Index&) const = default;
};

struct ForeignKey {
  std::string Name;
  std::vector<std::string> Columns;
  std::string RefSchema;  // may be empty
  std::string RefTable;   // may itself be "schema.table"
  std::vector<std::string> RefColumns;
  std::string OnDelete;  // action text as the source reported it ("CASCADE", "NO ACTION")
  std::string OnUpdate;
  bool operator==(const ForeignKey&) const = default;
};

// The kind of a listed object or schema object.
using ObjectKind = std::string;
namespace kind {
inline constexpr std::string_view kTable = "table";
inline constexpr std::string_view kView = "view";
inline constexpr std::string_view kMaterializedView = "materialized_view";
inline constexpr std::string_view kCollection = "collection";
inline constexpr std::string_view kForeignTable = "foreign_table";
inline constexpr std::string_view kMeasurement = "measurement";
inline constexpr std::string_view kOther = "other";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kFunction = "function";
inline constexpr std::string_view kProcedure = "procedure";
inline constexpr std::string_view kTrigger = "trigger";
}  // namespace kind

struct Object {
  std::string Name;  // schema-qualified where the listing is per schema
  ObjectKind Kind;
  int64_t Rows = -1;  // -1: not counted
  std::string PartitionOf;
  bool operator==(const Object&) const = default;
};

// "insert", "update" or "delete".
using RowEditOp = std::string;

// One edit made in the result grid.
struct RowEdit {
  RowEditOp Op;
  std::string Table;  // table, collection or key name
  ValueMap Key;       // identifies the row
  ValueMap Values;    // the row to insert, or the columns to set
};

struct SchemaObject;

// The engine connection. Every method but Name and Close fails with kNotConnected before a
// successful Connect.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<void> Close() = 0;
  virtual Result<void> Connect(const QueryContext& ctx, std::string_view conn) = 0;
  virtual Result<std::vector<std::string>> Databases(const QueryContext& ctx) = 0;
  virtual Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Ping(const QueryContext& ctx) = 0;
  virtual Result<std::vector<std::string>> Tables(const QueryContext& ctx) = 0;
};

// Optional abilities. An adapter offers one by deriving from it. The transfer abilities
// (RowStreamer, BulkWriter, ObjectCreator, SpecEnricher) are declared with the transfer model in
// transfer.h, since they take its table descriptions and row batches.
class ColumnLister {
 public:
  virtual ~ColumnLister() = default;
  virtual Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view object) = 0;
};
class IndexLister {
 public:
  virtual ~IndexLister() = default;
  virtual Result<std::vector<Index>> Indexes(const QueryContext& ctx, std::string_view object) = 0;
};
class ForeignKeyLister {
 public:
  virtual ~ForeignKeyLister() = default;
  virtual Result<std::vector<ForeignKey>> ForeignKeys(const QueryContext& ctx,
                                                      std::string_view table) = 0;
};
class DDLProvider {
 public:
  virtual ~DDLProvider() = default;
  // The object's own CREATE text.
  virtual Result<std::string> DDL(const QueryContext& ctx, std::string_view object) = 0;
};
class ObjectLister {
 public:
  virtual ~ObjectLister() = default;
  virtual Result<std::vector<Object>> Objects(const QueryContext& ctx) = 0;
};
// The names of the tables among the lister's objects, in its order: Tables() of the SQL
// engines, whose catalog query of objects answers both.
Result<std::vector<std::string>> TableNames(const QueryContext& ctx, ObjectLister& lister);
class RowCounter {
 public:
  virtual ~RowCounter() = default;
  virtual Result<int64_t> RowCount(const QueryContext& ctx, std::string_view object) = 0;
};
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual Result<QueryResult> Preview(const QueryContext& ctx, std::string_view object,
                                      int limit) = 0;
};
class DatabaseSwitcher {
 public:
  virtual ~DatabaseSwitcher() = default;
  virtual std::string CurrentDatabase() const = 0;
  virtual Result<void> UseDatabase(const QueryContext& ctx, std::string_view name) = 0;
};
class CurrentSchemaProvider {
 public:
  virtual ~CurrentSchemaProvider() = default;
  virtual Result<std::string> CurrentSchema(const QueryContext& ctx) = 0;
};
class SchemaLister {
 public:
  virtual ~SchemaLister() = default;
  virtual Result<std::vector<std::string>> Schemas(const QueryContext& ctx) = 0;
};
class SchemaObjectsLister {
 public:
  virtual ~SchemaObjectsLister() = default;
  // The objects of one schema, names qualified by the schema.
  virtual Result<std::vector<Object>> ObjectsInSchema(const QueryContext& ctx,
                                                      std::string_view schema) = 0;
};
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Applies the edits; gives how many were applied. Each adapter validates its own edits.
  virtual Result<int> ApplyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits) = 0;
};
// Marker: the adapter's row edits serve the grid only; it never takes rows copied or imported
// from elsewhere.
class GridOnlyWriter {
 public:
  virtual ~GridOnlyWriter() = default;
  virtual void RowWriteIsGridOnly() const = 0;
};
class ObjectDropper {
 public:
  virtual ~ObjectDropper() = default;
  virtual Result<void> DropObject(const QueryContext& ctx, std::string_view object,
                                  bool if_exists) = 0;
};
class SchemaObjectReader {
 public:
  virtual ~SchemaObjectReader() = default;
  virtual Result<std::vector<SchemaObject>> SchemaObjects(const QueryContext& ctx,
                                                          std::string_view schema) = 0;
};
class SchemaObjectWriter {
 public:
  virtual ~SchemaObjectWriter() = default;
  virtual Result<void> CreateSchemaObject(const QueryContext& ctx, const SchemaObject& obj,
                                          std::string_view source_schema,
                                          std::string_view target_schema, bool replace) = 0;
};
class SchemaObjectDropper {
 public:
  virtual ~SchemaObjectDropper() = default;
  virtual Result<void> DropSchemaObject(const QueryContext& ctx, const SchemaObject& obj) = 0;
};
class SequenceSyncer {
 public:
  virtual ~SequenceSyncer() = default;
  virtual Result<void> SyncSequences(const QueryContext& ctx, std::string_view table) = 0;
};
class SchemaCreator {
 public:
  virtual ~SchemaCreator() = default;
  virtual Result<void> CreateSchema(const QueryContext& ctx, std::string_view name,
                                    bool if_not_exists) = 0;
};
// Runs query text that may only read, for callers without write access.
class ReadOnlyExecutor {
 public:
  virtual ~ReadOnlyExecutor() = default;
  virtual Result<QueryResult> ExecuteReadOnly(const QueryContext& ctx, std::string_view query) = 0;
};

// What one executed statement did.
struct ExecResult {
  int64_t RowsAffected = 0;
};

// A SQL connection that runs one statement with positional arguments (bound, never spliced).
class execer {
 public:
  virtual ~execer() = default;
  virtual Result<ExecResult> ExecContext(const QueryContext& ctx, std::string_view sql,
                                         const std::vector<Value>& args) = 0;
};

// The ability functions: the adapter's answer when it has the ability, else an empty answer
// and ErrNotSupported().
Result<std::vector<Column>> ColumnsOf(const QueryContext& ctx, Adapter& a, std::string_view table);
Result<std::vector<Index>> IndexesOf(const QueryContext& ctx, Adapter& a, std::string_view table);
Result<std::vector<ForeignKey>> ForeignKeysOf(const QueryContext& ctx, Adapter& a,
                                              std::string_view table);
Result<std::string> DDLOf(const QueryContext& ctx, Adapter& a, std::string_view table);
Result<std::string> CurrentSchemaOf(const QueryContext& ctx, Adapter& a);
// Never fails: empty without the ability.
std::string CurrentDatabaseOf(Adapter& a);
// Checks nothing itself: each adapter validates its edits.
Result<int> ApplyRowEditsOf(const QueryContext& ctx, Adapter& a, const std::vector<RowEdit>& edits);
// The objects of the current database; without a listing of its own, the adapter's table names
// as tables with rows -1.
Result<std::vector<Object>> ObjectsOf(const QueryContext& ctx, Adapter& a);
Result<std::vector<std::string>> SchemasOf(const QueryContext& ctx, Adapter& a);
Result<std::vector<Object>> ObjectsInSchemaOf(const QueryContext& ctx, Adapter& a,
                                              std::string_view schema);
Result<QueryResult> ExecuteReadOnlyOf(const QueryContext& ctx, Adapter& a, std::string_view query);
// Whether a failure of ExecuteReadOnlyOf is the refusal of a statement that would write (the
// adapters' own "this call may only read" checks, or the engine's read-only transaction or
// mode), as opposed to any other failure of the statement.
bool IsReadOnlyRefusal(const Error& err);

}  // namespace vl::dbclient::adapter
