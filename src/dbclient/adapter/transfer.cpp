/*
 * Reads a table into an ObjectSpec, streams its rows out and writes rows in, choosing by
 * dynamic_cast at run time which ability of the adapter serves the call. SpecOf insists on columns
 * and then gathers the other parts one by one, turning failures into warnings. StreamCellsOf
 * prefers a CellStreamer and otherwise feeds StreamRowsOf's batches through LayOutCells.
 * InsertRowsOf prefers a BulkWriter and otherwise builds insert edits, by the same test that
 * TransferCapabilitiesOf reports.
 */
#include "dbclient/adapter/transfer.h"

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/coltypes.h"
#include "dbclient/adapter/sql_quote.h"

namespace vl::dbclient::adapter {

namespace {

constexpr int kDefaultBatchSize = 500;
constexpr int kMaxBatchSize = 10000;

// The schema the table lives in: its own qualifier, else the connection's current schema, else
// (for engines whose schemas are databases) the current database.
std::string sourceSchemaOf(const QueryContext& ctx, Adapter& a, std::string_view table) {
  // A qualifier in the name wins without asking the engine: "sales.orders" gives "sales" whatever
  // the current schema is.
  QualifiedName q = splitQualifiedName(table);
  if (!q.schema.empty()) return q.schema;
  auto schema = CurrentSchemaOf(ctx, a);
  if (schema) return std::string(TrimSpace(*schema));
  // Only a missing ability falls through to the database name. When reading the current schema
  // fails for another reason the answer is empty, so that a database name is not recorded as a
  // schema.
  if (!schema.error().Is(ErrNotSupported())) return "";
  return std::string(TrimSpace(CurrentDatabaseOf(a)));
}

// A row writer whose edits are not for the grid only can take copied rows.
bool usableAsBulkTarget(Adapter& a) {
  return dynamic_cast<RowWriter*>(&a) != nullptr && dynamic_cast<GridOnlyWriter*>(&a) == nullptr;
}

// Adds the warning for a part that could not be read; a missing ability is no failure.
template <class T>
bool readOrWarn(Result<T>& r, ObjectSpec& spec, std::string_view what) {
  // True means that `r` holds a value the caller may move out; false means the part is left as it
  // was.
  if (r) return true;
  if (!r.error().Is(ErrNotSupported())) {
    // `what` has to be a plural phrase, since the sentence goes on with "they are": "its indexes
    // could not be read, so they are not recreated: ...".
    spec.Warnings.push_back(
        Sprintf("%s could not be read, so they are not recreated: %v", what, r.error()));
  }
  return false;
}

}  // namespace

std::vector<std::string> ObjectSpec::ColumnNames() const {
  std::vector<std::string> names;
  names.reserve(Columns.size());
  for (const auto& c : Columns) names.push_back(c.Name);
  return names;
}

std::vector<std::string> ObjectSpec::PrimaryKey() const {
  // The index comes first because it keeps the key's own order: an index on (b, a) gives {b, a},
  // where the column flags of a table (a, b) would give {a, b}.
  for (const auto& ix : Indexes) {
    if (ix.Primary && !ix.Columns.empty()) return ix.Columns;
  }
  std::vector<std::string> names;
  for (const auto& c : Columns) {
    if (c.PrimaryKey) names.push_back(c.Name);
  }
  return names;
}

// The column list is written beside the rows because a row may lack a key, so the rows alone would
// not show every column. A batch without rows still writes "rows" as an empty list.
json::Value JsonEncode(const RowBatch& b) {
  json::Object o;
  o["columns"] = json::ToValue(b.Columns);
  json::Array rows;
  rows.reserve(b.Rows.size());
  for (const auto& row : b.Rows) {
    json::Object r;
    r.reserve(row.size());
    for (const auto& [k, v] : row) r[k] = JsonEncodeValue(v);
    rows.push_back(json::Value(std::move(r)));
  }
  o["rows"] = json::Value(std::move(rows));
  return json::Value(std::move(o));
}

// A missing "columns" or "rows", or a null "rows", leaves that field of `b` as it was. Decoding
// writes straight into `b`, so after an error it may hold the new columns and the rows before the
// bad one.
Result<void> JsonDecode(const json::Value& v, RowBatch& b) {
  if (!v.is_object()) return Fail("row batch: not a JSON object");
  const auto& o = v.get_object();
  if (const auto* cols = json::detail::FindMember(o, "columns")) {
    if (auto r = json::FromValue(*cols, b.Columns); !r) return r;
  }
  if (const auto* rows = json::detail::FindMember(o, "rows"); rows && !rows->is_null()) {
    if (!rows->is_array()) return Fail("row batch: rows is not a list");
    b.Rows.clear();
    for (const auto& row : rows->get_array()) {
      if (!row.is_object()) return Fail("row batch: a row is not a JSON object");
      Row out;
      for (const auto& kv : row.get_object()) {
        out[std::string(kv.key())] = JsonDecodeValue(kv.value());
      }
      b.Rows.push_back(std::move(out));
    }
  }
  return Ok();
}

Result<ObjectSpec> SpecOf(const QueryContext& ctx, Adapter& a, std::string_view table) {
  auto columns = ColumnsOf(ctx, a, table);
  if (!columns) return Fail(columns.error());
  if (columns->empty()) return Fail(noSuchObject(table));

  const std::string engine = a.Name();
  ObjectSpec spec;
  spec.Name = std::string(table);
  spec.Kind = std::string(kind::kTable);
  spec.SourceEngine = engine;
  spec.SourceName = std::string(table);
  spec.SourceSchema = sourceSchemaOf(ctx, a, table);
  for (const auto& c : *columns) {
    // The parsed type, size and scale serve other engines, while the source's text is kept beside
    // them in NativeType for a target of the same engine.
    NativeTypeInfo t = ParseNativeType(engine, c.Type);
    spec.Columns.push_back(ColumnSpec{
        .Name = c.Name,
        .Type = t.type,
        .NativeType = c.Type,
        .SourceEngine = engine,
        .Nullable = c.Nullable,
        .PrimaryKey = c.PrimaryKey,
        .Default = c.Default,
        .Size = t.size,
        .Scale = t.scale,
        .Identity = c.Identity,
        .Comment = c.Comment,
    });
  }

  if (auto indexes = IndexesOf(ctx, a, table); readOrWarn(indexes, spec, "its indexes")) {
    spec.Indexes = std::move(*indexes);
  }
  if (auto fks = ForeignKeysOf(ctx, a, table); readOrWarn(fks, spec, "its foreign keys")) {
    spec.ForeignKeys = std::move(*fks);
  }
  // Not passed through readOrWarn, because a CREATE text that cannot be read is rebuilt rather
  // than left out, and the warning has to say so.
  if (auto ddl = DDLOf(ctx, a, table); ddl) {
    spec.NativeDDL = std::move(*ddl);
  } else if (!ddl.error().Is(ErrNotSupported())) {
    spec.Warnings.push_back(Sprintf(
        "its own CREATE statement could not be read, so it is rebuilt from the column list: %v",
        ddl.error()));
  }
  // Runs last, so that the enricher finds the columns, indexes and foreign keys already in the
  // spec. It edits the spec in place, so there is no value to move and readOrWarn's answer is not
  // needed.
  if (auto* enricher = dynamic_cast<SpecEnricher*>(&a)) {
    auto r = enricher->EnrichSpec(ctx, table, spec);
    readOrWarn(r, spec, "some of its constraints and column details");
  }
  return spec;
}

Result<void> StreamRowsOf(const QueryContext& ctx, Adapter& a, std::string_view table,
                          int batchSize, const BatchFunc& fn) {
  auto* streamer = dynamic_cast<RowStreamer*>(&a);
  if (streamer == nullptr) return Fail(ErrNotSupported());
  if (batchSize <= 0) batchSize = kDefaultBatchSize;
  if (batchSize > kMaxBatchSize) batchSize = kMaxBatchSize;
  return streamer->StreamRows(ctx, table, batchSize, fn);
}

Result<void> StreamCellsOf(const QueryContext& ctx, Adapter& a, std::string_view table,
                           int batchSize, const CellBatchFunc& fn) {
  // Clamped here as well as in StreamRowsOf, since a CellStreamer is called directly: 0 becomes
  // 500 and 20000 becomes 10000. On the fallback path the second clamp changes nothing.
  if (batchSize <= 0) batchSize = kDefaultBatchSize;
  if (batchSize > kMaxBatchSize) batchSize = kMaxBatchSize;
  if (auto* cells = dynamic_cast<CellStreamer*>(&a)) {
    return cells->StreamCells(ctx, table, batchSize, fn);
  }
  // Lives outside the lambda so that its vectors keep their capacity from batch to batch. It is
  // captured by reference, so the lambda must not be called after StreamRowsOf has returned.
  CellBatch out;
  return StreamRowsOf(ctx, a, table, batchSize, [&](const RowBatch& b) -> Result<void> {
    LayOutCells(b, out);
    return fn(out);
  });
}

// The column list decides the layout, and a row key not in it is dropped. With columns {a, b}, the
// rows {a: 1} and {b: 2, c: 3} become the cells 1, null, null, 2.
void LayOutCells(const RowBatch& b, CellBatch& out) {
  out.Columns = b.Columns;
  out.Cells.clear();
  out.Cells.reserve(b.Rows.size() * b.Columns.size());
  for (const Row& row : b.Rows) {
    for (const std::string& c : b.Columns) {
      auto it = row.find(c);
      out.Cells.push_back(it == row.end() ? Value() : it->second);
    }
  }
  // Stored on its own, because the row count cannot be worked out from the cells when there are no
  // columns.
  out.Rows = b.Rows.size();
}

Result<int64_t> InsertRowsOf(const QueryContext& ctx, Adapter& a, std::string_view table,
                             const std::vector<std::string>& columns,
                             const std::vector<Row>& rows) {
  // Comes before the ability checks, so an empty write succeeds with 0 even on an adapter that
  // cannot write.
  if (rows.empty()) return 0;
  if (auto* bulk = dynamic_cast<BulkWriter*>(&a)) {
    return bulk->InsertRows(ctx, table, RowBatch{columns, rows});
  }
  // Also guarantees that the RowWriter cast further down is not null.
  if (!usableAsBulkTarget(a)) return Fail(ErrNotSupported());
  std::vector<RowEdit> edits;
  edits.reserve(rows.size());
  for (const auto& row : rows) {
    Row values;
    for (const auto& name : columns) {
      // A present key is copied even when it holds null; a missing one is left out.
      if (auto it = row.find(name); it != row.end()) values[name] = it->second;
    }
    // A row with none of the listed columns gives no edit, so fewer edits than rows may reach the
    // adapter; if none is left, the adapter is not called.
    if (values.empty()) continue;
    edits.push_back(RowEdit{
        .Op = "insert", .Table = std::string(table), .Key = {}, .Values = std::move(values)});
  }
  if (edits.empty()) return 0;
  auto applied = dynamic_cast<RowWriter*>(&a)->ApplyRowEdits(ctx, edits);
  if (!applied) return Fail(applied.error());
  return int64_t{*applied};
}

TransferCapabilities TransferCapabilitiesOf(Adapter& a) {
  // BulkWrite has to follow the choice InsertRowsOf makes, or a target would be offered that then
  // refuses the rows. Spec asks for the column listing alone, the one part SpecOf cannot do
  // without.
  return TransferCapabilities{
      .Stream = dynamic_cast<RowStreamer*>(&a) != nullptr,
      .BulkWrite = dynamic_cast<BulkWriter*>(&a) != nullptr || usableAsBulkTarget(a),
      .Create = dynamic_cast<ObjectCreator*>(&a) != nullptr,
      .Spec = dynamic_cast<ColumnLister*>(&a) != nullptr,
      .SchemaObjects = dynamic_cast<SchemaObjectReader*>(&a) != nullptr,
      .CreateSchemaObjects = dynamic_cast<SchemaObjectWriter*>(&a) != nullptr,
  };
}

}  // namespace vl::dbclient::adapter
