#include "dbclient/webui/session_transfer.h"

#include "base/format.h"
#include "dbclient/adapter/dump_postgres.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/transfer_ddl.h"

namespace vl::dbclient::webui {
namespace {

using adapter::Adapter;

// A PostgreSQL string literal (standard strings: only the quote is doubled).
std::string pgLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\0') continue;
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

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
  Session* s = s_.get();
  return s_->Call<void>([&](Adapter& a) {
    return adapter::StreamRowsOf(ctx, a, name, batchSize,
                                 [&](const adapter::RowBatch& b) -> Result<void> {
                                   s->touch();
                                   return fn(b);
                                 });
  });
}

Result<int64_t> SessionEnd::InsertRows(const Context& ctx, std::string_view name,
                                       const adapter::RowBatch& batch) {
  if (auto w = writable(); !w) return Fail(w.error());
  return s_->Call<int64_t>(
      [&](Adapter& a) { return adapter::InsertRowsOf(ctx, a, name, batch.Columns, batch.Rows); });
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
    if (auto* syncer = dynamic_cast<adapter::SequenceSyncer*>(&a)) {
      return syncer->SyncSequences(ctx, table);
    }
    if (adapter::normaliseEngine(s_->Driver) != "postgres") return Fail(adapter::ErrNotSupported());
    auto qualified = adapter::QualifyName("postgres", table);
    if (!qualified) return Fail(qualified.error());
    // The table and sequence names reach the SQL only as quoted identifiers or string literals.
    std::string rel = pgLiteral(*qualified);
    auto owned =
        a.Execute(ctx, "SELECT a.attname AS col, pg_get_serial_sequence(" + rel +
                           ", a.attname) AS seq FROM pg_attribute a WHERE a.attrelid = " + rel +
                           "::regclass AND a.attnum > 0 AND NOT a.attisdropped AND "
                           "pg_get_serial_sequence(" +
                           rel + ", a.attname) IS NOT NULL");
    if (!owned) return Fail(owned.error());
    for (const auto& row : owned->Rows) {
      auto col = row.find("col");
      auto seq = row.find("seq");
      if (col == row.end() || seq == row.end() ||
          col->second.kind() != adapter::Value::Kind::kText ||
          seq->second.kind() != adapter::Value::Kind::kText) {
        continue;
      }
      std::string q = adapter::quoteIdentANSI(col->second.as_text());
      auto set = a.Execute(ctx, "SELECT setval(" + pgLiteral(seq->second.as_text()) +
                                    ", COALESCE(MAX(" + q + ") + 1, 1), false) FROM " + *qualified);
      if (!set) return Fail(set.error());
    }
    return Ok();
  });
}

Result<std::vector<adapter::SchemaObject>> SessionEnd::SchemaObjects(const Context& ctx,
                                                                     std::string_view schema) {
  return s_->Call<std::vector<adapter::SchemaObject>>(
      [&](Adapter& a) -> Result<std::vector<adapter::SchemaObject>> {
        auto listed = adapter::SchemaObjectsOf(ctx, a, schema);
        // PostgreSQL's own definitions come from its catalogs when the adapter lists none.
        if (!listed && listed.error().Is(adapter::ErrNotSupported()) &&
            adapter::normaliseEngine(a.Name()) == "postgres") {
          return adapter::PostgresDumpObjects(ctx, a, schema);
        }
        return listed;
      });
}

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
  return can && *can;
}

Result<std::vector<std::string>> SessionArchive::Databases(const Context& ctx) {
  return s_->Call<std::vector<std::string>>([&](Adapter& a) { return a.Databases(ctx); });
}

Result<void> SessionArchive::UseDatabase(const Context& ctx, std::string_view name) {
  return s_->UseDatabase(ctx, name);
}

}  // namespace vl::dbclient::webui
