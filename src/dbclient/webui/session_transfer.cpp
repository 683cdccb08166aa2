/*
 * Carries the reads and writes of a transfer to the database adapter held by a session. Reads go
 * through the session's Call to a helper such as ObjectsOf or StreamRowsOf. Writes ask writable()
 * first, then either use a helper or find an optional adapter interface by dynamic_cast; where
 * that interface is required and absent, the answer is ErrNotSupported. Row and cell inserts
 * instead fall back to a slower path. SessionArchive shares one session with its inner SessionEnd,
 * so a database chosen through UseDatabase applies to the same session its reads run on.
 */
#include "dbclient/webui/session_transfer.h"

#include "base/format.h"
#include "dbclient/adapter/schema_object.h"

namespace vl::dbclient::webui {

using adapter::Adapter;

// Has to run before Call in a changing method: a refusal then costs no wait for a lock that a
// running stream may hold for a whole table.
Result<void> SessionEnd::writable() const {
  if (s_->ReadOnly()) return Fail(std::string(kReadOnlySession));
  return Ok();
}

Result<std::vector<adapter::Object>> SessionEnd::Objects(const Context& ctx) {
  return s_->Call<std::vector<adapter::Object>>(
      [&](Adapter& a) { return adapter::ObjectsOf(ctx, a); });
}

Result<adapter::ObjectSpec> SessionEnd::Spec(const Context& ctx, std::string_view name) {
  return s_->Call<adapter::ObjectSpec>([&](Adapter& a) { return adapter::SpecOf(ctx, a, name); });
}

Result<void> SessionEnd::StreamRows(const Context& ctx, std::string_view name, int batchSize,
                                    const adapter::BatchFunc& fn) {
  // A plain pointer is enough for the nested callback: s_ keeps the session alive, and Call hands
  // back the stream's result, so it cannot return before the last batch.
  Session* s = s_.get();
  return s_->Call<void>([&](Adapter& a) {
    return adapter::StreamRowsOf(ctx, a, name, batchSize,
                                 [&](const adapter::RowBatch& b) -> Result<void> {
                                   s->touch();
                                   // The receiver's result goes back to the streaming helper,
                                   // which is how a failed write on the other end becomes known to
                                   // the read.
                                   return fn(b);
                                 });
  });
}

Result<void> SessionEnd::StreamCells(const Context& ctx, std::string_view name, int batchSize,
                                     const adapter::CellBatchFunc& fn) {
  Session* s = s_.get();
  return s_->Call<void>([&](Adapter& a) {
    return adapter::StreamCellsOf(ctx, a, name, batchSize,
                                  [&](const adapter::CellBatch& b) -> Result<void> {
                                    // The refresh comes before fn, so a batch that takes long to
                                    // write starts with a fresh last use.
                                    s->touch();
                                    return fn(b);
                                  });
  });
}

Result<int64_t> SessionEnd::InsertRows(const Context& ctx, std::string_view name,
                                       const adapter::RowBatch& batch) {
  // The error is wrapped again because this method returns a count, while writable() returns a
  // Result without a value.
  if (auto w = writable(); !w) return Fail(w.error());
  return s_->Call<int64_t>([&](Adapter& a) -> Result<int64_t> {
    // A bulk writer takes the batch as it is, without a copy of its rows.
    if (auto* bulk = dynamic_cast<adapter::BulkWriter*>(&a); bulk != nullptr && batch.Len() > 0) {
      return bulk->InsertRows(ctx, name, batch);
    }
    // Reached when the adapter has no bulk writer and also for an empty batch, so the bulk
    // interface never sees zero rows.
    return adapter::InsertRowsOf(ctx, a, name, batch.Columns, batch.Rows);
  });
}

// Tells the caller whether InsertCells can pass cells on unchanged. InsertCells works without that
// support too, but then pays for a conversion to rows.
bool SessionEnd::TakesCells() {
  auto takes = s_->Call<bool>(
      [](Adapter& a) -> Result<bool> { return dynamic_cast<adapter::CellWriter*>(&a) != nullptr; });
  // Both tests are needed: the first is false when the call itself failed, for example on a closed
  // session, and the second is the adapter's answer. A failed call thus reads as no.
  return takes && *takes;
}

// Tries three paths in order of cost: the adapter's cell writer, its bulk row writer, then the
// general insert helper. The last two need the cells turned into rows first.
Result<int64_t> SessionEnd::InsertCells(const Context& ctx, std::string_view name,
                                        const adapter::CellBatch& batch) {
  if (auto w = writable(); !w) return Fail(w.error());
  return s_->Call<int64_t>([&](Adapter& a) -> Result<int64_t> {
    if (auto* cells = dynamic_cast<adapter::CellWriter*>(&a); cells != nullptr && batch.Len() > 0) {
      return cells->InsertCells(ctx, name, batch);
    }
    adapter::RowBatch rows{batch.Columns, {}};
    // Reserving the full length up front keeps the row list from being reallocated while it is
    // filled.
    rows.Rows.reserve(batch.Len());
    for (size_t r = 0; r < batch.Len(); ++r) {
      adapter::Row& row = rows.Rows.emplace_back();
      // Cells are addressed by position and rows by column name. With columns id and n, cell (0,
      // 1) becomes the entry n of the first row.
      for (size_t c = 0; c < batch.Columns.size(); ++c) row[batch.Columns[c]] = batch.At(r, c);
    }
    if (auto* bulk = dynamic_cast<adapter::BulkWriter*>(&a); bulk != nullptr && rows.Len() > 0) {
      return bulk->InsertRows(ctx, name, rows);
    }
    return adapter::InsertRowsOf(ctx, a, name, rows.Columns, rows.Rows);
  });
}

Result<void> SessionEnd::CreateObject(const Context& ctx, const adapter::ObjectSpec& spec,
                                      bool ifNotExists) {
  if (auto w = writable(); !w) return w;
  return s_->Call<void>([&](Adapter& a) -> Result<void> {
    auto* c = dynamic_cast<adapter::ObjectCreator*>(&a);
    if (c == nullptr) return Fail(adapter::ErrNotSupported());
    return c->CreateObject(ctx, spec, ifNotExists);
  });
}

Result<void> SessionEnd::DropObject(const Context& ctx, std::string_view name, bool ifExists) {
  if (auto w = writable(); !w) return w;
  return s_->Call<void>([&](Adapter& a) -> Result<void> {
    // The dedicated dropper is asked first, so an adapter that implements both interfaces drops
    // through it. One that can only drop still works, without having to support creation.
    if (auto* d = dynamic_cast<adapter::ObjectDropper*>(&a))
      return d->DropObject(ctx, name, ifExists);
    if (auto* c = dynamic_cast<adapter::ObjectCreator*>(&a))
      return c->DropObject(ctx, name, ifExists);
    return Fail(adapter::ErrNotSupported());
  });
}

Result<void> SessionEnd::TruncateObject(const Context& ctx, std::string_view name) {
  if (auto w = writable(); !w) return w;
  return s_->Call<void>([&](Adapter& a) -> Result<void> {
    auto* c = dynamic_cast<adapter::ObjectCreator*>(&a);
    if (c == nullptr) return Fail(adapter::ErrNotSupported());
    return c->TruncateObject(ctx, name);
  });
}

Result<void> SessionEnd::ExecuteStatement(const Context& ctx, std::string_view sql) {
  if (auto w = writable(); !w) return w;
  // Runs through the session's own Execute instead of Call. Only success or the error is passed
  // on; whatever else the statement returned is discarded.
  auto r = s_->Execute(ctx, sql, true);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<adapter::Object>> SessionEnd::ObjectsIn(const Context& ctx,
                                                           std::string_view schema) {
  return s_->Call<std::vector<adapter::Object>>(
      [&](Adapter& a) { return adapter::ObjectsInSchemaOf(ctx, a, schema); });
}

Result<std::vector<std::string>> SessionEnd::Schemas(const Context& ctx) {
  return s_->Call<std::vector<std::string>>([&](Adapter& a) { return adapter::SchemasOf(ctx, a); });
}

Result<void> SessionEnd::CreateSchema(const Context& ctx, std::string_view name, bool ifNotExists) {
  if (auto w = writable(); !w) return w;
  return s_->Call<void>([&](Adapter& a) -> Result<void> {
    auto* c = dynamic_cast<adapter::SchemaCreator*>(&a);
    if (c == nullptr) return Fail(adapter::ErrNotSupported());
    return c->CreateSchema(ctx, name, ifNotExists);
  });
}

Result<std::string> SessionEnd::CurrentSchema(const Context& ctx) {
  return s_->Call<std::string>([&](Adapter& a) { return adapter::CurrentSchemaOf(ctx, a); });
}

Result<void> SessionEnd::SyncSequences(const Context& ctx, std::string_view table) {
  if (auto w = writable(); !w) return w;
  return s_->Call<void>([&](Adapter& a) -> Result<void> {
    // Support is optional, so a caller must be ready for ErrNotSupported here even when the rows
    // themselves were copied.
    auto* syncer = dynamic_cast<adapter::SequenceSyncer*>(&a);
    if (syncer == nullptr) return Fail(adapter::ErrNotSupported());
    return syncer->SyncSequences(ctx, table);
  });
}

Result<std::vector<adapter::SchemaObject>> SessionEnd::SchemaObjects(const Context& ctx,
                                                                     std::string_view schema) {
  return s_->Call<std::vector<adapter::SchemaObject>>(
      [&](Adapter& a) { return adapter::SchemaObjectsOf(ctx, a, schema); });
}

Result<void> SessionEnd::CreateSchemaObject(const Context& ctx, const adapter::SchemaObject& obj,
                                            std::string_view sourceSchema,
                                            std::string_view targetSchema, bool replace) {
  if (auto w = writable(); !w) return w;
  return s_->Call<void>([&](Adapter& a) {
    return adapter::CreateSchemaObjectOf(ctx, a, obj, sourceSchema, targetSchema, replace);
  });
}

Result<void> SessionEnd::DropSchemaObject(const Context& ctx, const adapter::SchemaObject& obj) {
  if (auto w = writable(); !w) return w;
  return s_->Call<void>([&](Adapter& a) -> Result<void> {
    auto* d = dynamic_cast<adapter::SchemaObjectDropper*>(&a);
    if (d == nullptr) return Fail(adapter::ErrNotSupported());
    return d->DropSchemaObject(ctx, obj);
  });
}

// Needs no context and no write check, since it only asks the adapter what it supports. It can
// still fail, because the question goes through the guarded call.
Result<adapter::TransferCapabilities> SessionEnd::Capabilities() {
  return s_->Call<adapter::TransferCapabilities>(
      [](Adapter& a) -> Result<adapter::TransferCapabilities> {
        return adapter::TransferCapabilitiesOf(a);
      });
}

bool SessionArchive::CanUseDatabase() {
  auto can = s_->Call<bool>([](Adapter& a) -> Result<bool> {
    return dynamic_cast<adapter::DatabaseSwitcher*>(&a) != nullptr;
  });
  // As in TakesCells, a failed call counts as no, so an unusable session is reported as unable to
  // switch.
  return can && *can;
}

Result<std::vector<std::string>> SessionArchive::Databases(const Context& ctx) {
  return s_->Call<std::vector<std::string>>([&](Adapter& a) { return a.Databases(ctx); });
}

Result<void> SessionArchive::UseDatabase(const Context& ctx, std::string_view name) {
  // Left to the session rather than cast to DatabaseSwitcher here. No writable() check applies, so
  // a read-only session can still be walked database by database.
  return s_->UseDatabase(ctx, name);
}

}  // namespace vl::dbclient::webui
