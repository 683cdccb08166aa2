/*
 * Connects callers that hold a plain Adapter with the optional abilities its class may have. The
 * functions ending in Of look for the ability at run time and forward the call, passing on the
 * adapter's result or error unchanged. Without the ability most of them answer ErrNotSupported(),
 * while ObjectsOf and CurrentDatabaseOf have a fallback. The rest are helpers for table names,
 * expression indexes and recognising read-only refusals.
 */
#include "dbclient/adapter/adapter.h"

#include "base/strings.h"

namespace vl::dbclient::adapter {

Result<std::vector<std::string>> TableNames(const QueryContext& ctx, ObjectLister& lister) {
  auto objs = lister.Objects(ctx);
  if (!objs) return Fail(objs.error());
  std::vector<std::string> out;
  for (const Object& o : *objs) {
    // Only the exact kind "table" counts; views, foreign tables and collections are left out.
    if (o.Kind == kind::kTable) out.push_back(o.Name);
  }
  return out;
}

const Error& ErrNotSupported() {
  // Built on first use and then shared, so other static objects may call this during start-up
  // whatever the initialisation order.
  static const Error err = Error::Sentinel("not supported by this driver");
  return err;
}

// The two lists may differ in length, so each is checked against its own bounds. With Columns
// {"id", "(expression)"} and no Expressions, position 0 is false, position 1 is true through the
// marker, and position 2 is false.
bool Index::IsExpressionPart(size_t i) const {
  if (i < Expressions.size() && !TrimSpace(Expressions[i]).empty()) return true;
  return i < Columns.size() && Columns[i] == kExpressionColumn;
}

namespace {

// The ability classes are not derived from Adapter, so this casts sideways within the adapter's
// own class. That needs the run-time type, and the result is null when the class lacks the
// ability.
template <class Ability>
Ability* As(Adapter& a) {
  return dynamic_cast<Ability*>(&a);
}

}  // namespace

Result<std::vector<Column>> ColumnsOf(const QueryContext& ctx, Adapter& a, std::string_view table) {
  if (auto* x = As<ColumnLister>(a)) return x->Columns(ctx, table);
  return Fail(ErrNotSupported());
}

Result<std::vector<Index>> IndexesOf(const QueryContext& ctx, Adapter& a, std::string_view table) {
  if (auto* x = As<IndexLister>(a)) return x->Indexes(ctx, table);
  return Fail(ErrNotSupported());
}

Result<std::vector<ForeignKey>> ForeignKeysOf(const QueryContext& ctx, Adapter& a,
                                              std::string_view table) {
  if (auto* x = As<ForeignKeyLister>(a)) return x->ForeignKeys(ctx, table);
  return Fail(ErrNotSupported());
}

Result<std::string> DDLOf(const QueryContext& ctx, Adapter& a, std::string_view table) {
  if (auto* x = As<DDLProvider>(a)) return x->DDL(ctx, table);
  return Fail(ErrNotSupported());
}

Result<std::string> CurrentSchemaOf(const QueryContext& ctx, Adapter& a) {
  if (auto* x = As<CurrentSchemaProvider>(a)) return x->CurrentSchema(ctx);
  return Fail(ErrNotSupported());
}

std::string CurrentDatabaseOf(Adapter& a) {
  if (auto* x = As<DatabaseSwitcher>(a)) return x->CurrentDatabase();
  // Callers cannot tell a missing ability from an adapter that itself answers with an empty name.
  return "";
}

Result<int> ApplyRowEditsOf(const QueryContext& ctx, Adapter& a,
                            const std::vector<RowEdit>& edits) {
  if (auto* x = As<RowWriter>(a)) return x->ApplyRowEdits(ctx, edits);
  return Fail(ErrNotSupported());
}

Result<std::vector<Object>> ObjectsOf(const QueryContext& ctx, Adapter& a) {
  if (auto* x = As<ObjectLister>(a)) return x->Objects(ctx);
  auto tables = a.Tables(ctx);
  if (!tables) return Fail(tables.error());
  std::vector<Object> out;
  out.reserve(tables->size());
  // The names are moved out of the list, which is not used again. Rows is -1 because nothing was
  // counted.
  for (std::string& t : *tables) out.push_back(Object{std::move(t), std::string(kind::kTable), -1});
  return out;
}

Result<std::vector<std::string>> SchemasOf(const QueryContext& ctx, Adapter& a) {
  if (auto* x = As<SchemaLister>(a)) return x->Schemas(ctx);
  return Fail(ErrNotSupported());
}

Result<std::vector<Object>> ObjectsInSchemaOf(const QueryContext& ctx, Adapter& a,
                                              std::string_view schema) {
  if (auto* x = As<SchemaObjectsLister>(a)) return x->ObjectsInSchema(ctx, schema);
  return Fail(ErrNotSupported());
}

bool IsReadOnlyRefusal(const Error& err) {
  // Engines differ in letter case, so the text is lowered first and the marks below must be
  // written in lower case. MySQL's "READ ONLY transaction" then matches the second mark. Searching
  // within the text also finds a refusal wrapped in a longer message.
  const std::string text = ToLower(err.message());
  // SQLite's authorizer: "not authorized: this call may only read".
  if (text.find("this call may only read") != std::string::npos) return true;
  // PostgreSQL: "cannot execute INSERT in a read-only transaction"; MySQL and MariaDB: "Cannot
  // execute statement in a READ ONLY transaction"; ClickHouse: "... in readonly mode".
  for (std::string_view mark :
       {"in a read-only transaction", "in a read only transaction", "in readonly mode"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

Result<QueryResult> ExecuteReadOnlyOf(const QueryContext& ctx, Adapter& a, std::string_view query) {
  if (auto* x = As<ReadOnlyExecutor>(a)) return x->ExecuteReadOnly(ctx, query);
  // There is deliberately no fallback to Execute, which could run a statement that writes.
  return Fail(ErrNotSupported());
}

}  // namespace vl::dbclient::adapter
