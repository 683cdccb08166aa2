// What the transfer model needs of the adapter layer: the connection interface, the records its
// listings give (columns, indexes, foreign keys), row values and grid edits, the optional
// abilities the callers look for at run time, and the look-ups that give ErrNotSupported when an
// adapter lacks one.
//
// An ability is an interface of its own that an adapter class also derives from; callers find it
// with dynamic_cast, so an adapter offers exactly what it implements.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::dbclient::adapter {

// "not supported by this driver": what every ability look-up gives for an adapter without the
// ability. Callers recognise it with Is(), also when wrapped.
const Error& ErrNotSupported();

// ---- Row values ---------------------------------------------------------------------------------

// A byte string (binary column data).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
// JSON text (an object or an array) carried unparsed.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};
// A number's literal JSON text, kept so that no digit is lost.
struct JSONNumber {
  std::string text;
  bool operator==(const JSONNumber&) const = default;
};

// One value of a row: null, a boolean, an exact signed or unsigned 64-bit integer, a double,
// text, bytes, raw JSON or JSON number text.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes,
                           RawJSON, JSONNumber>;
using Row = std::map<std::string, Value>;

// The JSON form of a value: raw JSON and number texts as the JSON they hold (raw JSON that does
// not parse is null, number text that does not parse stays text), bytes as text when they are
// UTF-8 and as "\x" and hexadecimal digits otherwise, NaN and the infinities as "NaN", "+Inf"
// and "-Inf".
json::Value JsonEncodeValue(const Value& v);
// A JSON value as a row value: objects and arrays stay JSON text, integers stay exact.
Value JsonDecodeValue(const json::Value& v);

// ---- Listing records ----------------------------------------------------------------------------

struct IdentitySpec {
  bool Always = false;  // GENERATED ALWAYS rather than BY DEFAULT
  int64_t Start = 0;    // 0: not given
  int64_t Increment = 0;
  bool operator==(const IdentitySpec&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("always", &IdentitySpec::Always, json::kOmitEmpty),
                           json::Field("start", &IdentitySpec::Start, json::kOmitEmpty),
                           json::Field("increment", &IdentitySpec::Increment, json::kOmitEmpty));
  }
};

struct Column {
  std::string Name;
  std::string Type;  // the engine's own type text
  bool Nullable = false;
  bool PrimaryKey = false;
  std::string Default;
  std::string Comment;
  int64_t Frequency = 0;
  std::optional<IdentitySpec> Identity;
};

struct Index {
  std::string Name;
  std::vector<std::string> Columns;  // key order; "(expression)" stands for an expression
  bool Unique = false;
  bool Primary = false;
  std::string Definition;  // the source's own CREATE INDEX text
  std::vector<std::string> Expressions;
  std::string Where;
  std::vector<std::string> Include;
  std::string Method;
  bool operator==(const Index&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &Index::Name), json::Field("columns", &Index::Columns),
        json::Field("unique", &Index::Unique), json::Field("primary", &Index::Primary),
        json::Field("definition", &Index::Definition, json::kOmitEmpty),
        json::Field("expressions", &Index::Expressions, json::kOmitEmpty),
        json::Field("where", &Index::Where, json::kOmitEmpty),
        json::Field("include", &Index::Include, json::kOmitEmpty),
        json::Field("method", &Index::Method, json::kOmitEmpty));
  }
};

struct ForeignKey {
  std::string Name;
  std::vector<std::string> Columns;
  std::string RefSchema;
  std::string RefTable;
  std::vector<std::string> RefColumns;
  std::string OnDelete;
  std::string OnUpdate;
  bool operator==(const ForeignKey&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ForeignKey::Name),
                           json::Field("columns", &ForeignKey::Columns),
                           json::Field("refSchema", &ForeignKey::RefSchema),
                           json::Field("refTable", &ForeignKey::RefTable),
                           json::Field("refColumns", &ForeignKey::RefColumns),
                           json::Field("onDelete", &ForeignKey::OnDelete),
                           json::Field("onUpdate", &ForeignKey::OnUpdate));
  }
};

// The kind of a listed object: "table", "view", "collection" ...
using ObjectKind = std::string;

// A view, trigger, routine, sequence or type with its definition.
struct SchemaObject {
  std::string Kind;
  std::string Schema;
  std::string Name;
  std::string Table;
  std::string DDL;
  std::string Engine;
  std::vector<std::string> Dependencies;
};

// "insert", "update" or "delete".
using RowEditOp = std::string;

// One grid edit: the row's key identifies it, the values are what is written.
struct RowEdit {
  RowEditOp Op;
  std::string Table;
  Row Key;
  Row Values;
};

struct QueryResult {
  std::vector<std::string> Columns;
  std::vector<Row> Rows;
  std::string Message;
  bool Truncated = false;
  Duration Timing{};
};

// ---- The connection and its abilities -------------------------------------------------------

// One engine connection. Calls on one adapter never overlap (the caller holds a lock per call).
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<void> Close() = 0;
  virtual Result<void> Connect(const Context& ctx, std::string_view conn) = 0;
  virtual Result<std::vector<std::string>> Databases(const Context& ctx) = 0;
  virtual Result<QueryResult> Execute(const Context& ctx, std::string_view query) = 0;
  // The engine name ("postgres", "sqlite" ...).
  virtual std::string Name() const = 0;
  virtual Result<void> Ping(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> Tables(const Context& ctx) = 0;
};

class ColumnLister {
 public:
  virtual ~ColumnLister() = default;
  virtual Result<std::vector<Column>> Columns(const Context& ctx, std::string_view object) = 0;
};
class IndexLister {
 public:
  virtual ~IndexLister() = default;
  virtual Result<std::vector<Index>> Indexes(const Context& ctx, std::string_view object) = 0;
};
class ForeignKeyLister {
 public:
  virtual ~ForeignKeyLister() = default;
  virtual Result<std::vector<ForeignKey>> ForeignKeys(const Context& ctx,
                                                      std::string_view table) = 0;
};
class DDLProvider {
 public:
  virtual ~DDLProvider() = default;
  virtual Result<std::string> DDL(const Context& ctx, std::string_view object) = 0;
};
class DatabaseSwitcher {
 public:
  virtual ~DatabaseSwitcher() = default;
  virtual std::string CurrentDatabase() = 0;
  virtual Result<void> UseDatabase(const Context& ctx, std::string_view name) = 0;
};
class CurrentSchemaProvider {
 public:
  virtual ~CurrentSchemaProvider() = default;
  virtual Result<std::string> CurrentSchema(const Context& ctx) = 0;
};
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual Result<int64_t> ApplyRowEdits(const Context& ctx, const std::vector<RowEdit>& edits) = 0;
};
// A marker: the adapter's row edits serve the grid only and never take copied or imported rows.
class GridOnlyWriter {
 public:
  virtual ~GridOnlyWriter() = default;
  virtual void RowWriteIsGridOnly() = 0;
};

// Each gives the ability's answer, or an empty answer and ErrNotSupported.
Result<std::vector<Column>> ColumnsOf(const Context& ctx, Adapter& a, std::string_view table);
Result<std::vector<Index>> IndexesOf(const Context& ctx, Adapter& a, std::string_view table);
Result<std::vector<ForeignKey>> ForeignKeysOf(const Context& ctx, Adapter& a,
                                              std::string_view table);
Result<std::string> DDLOf(const Context& ctx, Adapter& a, std::string_view table);
Result<std::string> CurrentSchemaOf(const Context& ctx, Adapter& a);
// The current database of a DatabaseSwitcher, else empty.
std::string CurrentDatabaseOf(Adapter& a);

// ---- Names
// ---------------------------------------------------------------------------------------

struct QualifiedName {
  std::string schema;
  std::string table;
};
// "schema.table" when the name holds no quote or bracket and exactly one inner dot; anything
// else is a bare table with an empty schema.
QualifiedName splitQualifiedName(std::string_view name);
// "no such table or view: %q".
Error noSuchObject(std::string_view name);

// Identifier quoting: NUL, CR and LF are dropped and the closing mark doubled.
using QuoteFunc = std::string (*)(std::string_view);
std::string quoteIdentANSI(std::string_view ident);
std::string quoteIdentMySQL(std::string_view ident);
std::string quoteIdentMSSQL(std::string_view ident);

}  // namespace vl::dbclient::adapter
