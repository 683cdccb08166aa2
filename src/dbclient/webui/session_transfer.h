// A database client session as the two ends of a transfer: the read side of a copy (Source)
// and its write side (Target), with the optional schema extensions.
//
// Every call is the session's guarded call (its lock for the whole adapter call, "session is
// closed", "not connected", the last use refreshed); calls that change the database are refused
// first, without the lock, when the session is read-only. A stream holds the session's lock for
// the whole table and refreshes its last use before every batch.
#pragma once

#include <memory>
#include <string>

#include "dbclient/adapter/transfer.h"
#include "dbclient/transfer/archive.h"
#include "dbclient/transfer/transfer.h"
#include "dbclient/webui/session.h"

namespace vl::dbclient::webui {

class SessionEnd : public transfer::Source,
                   public transfer::Target,
                   public transfer::SchemaSource,
                   public transfer::SchemaListingTarget,
                   public transfer::SchemaMakingTarget,
                   public transfer::schemaAwareTarget,
                   public transfer::SequenceSyncTarget,
                   public transfer::SchemaObjectSource,
                   public transfer::SchemaObjectTarget,
                   public transfer::SchemaObjectDropTarget,
                   public transfer::CellTarget,
                   public transfer::Lockable {
 public:
  explicit SessionEnd(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  std::string Database() const override { return s_->CurrentDatabase(); }
  std::string Engine() const override { return s_->Driver; }
  bool ReadOnly() const override { return s_->ReadOnly(); }
  Result<std::vector<adapter::Object>> Objects(const Context& ctx) override;
  Result<adapter::ObjectSpec> Spec(const Context& ctx, std::string_view name) override;
  Result<void> StreamRows(const Context& ctx, std::string_view name, int batchSize,
                          const adapter::BatchFunc& fn) override;
  Result<void> StreamCells(const Context& ctx, std::string_view name, int batchSize,
                           const adapter::CellBatchFunc& fn) override;
  Result<int64_t> InsertRows(const Context& ctx, std::string_view name,
                             const adapter::RowBatch& batch) override;
  bool TakesCells() override;
  Result<int64_t> InsertCells(const Context& ctx, std::string_view name,
                              const adapter::CellBatch& batch) override;
  Result<void> CreateObject(const Context& ctx, const adapter::ObjectSpec& spec,
                            bool ifNotExists) override;
  Result<void> DropObject(const Context& ctx, std::string_view name, bool ifExists) override;
  Result<void> TruncateObject(const Context& ctx, std::string_view name) override;
  Result<void> ExecuteStatement(const Context& ctx, std::string_view sql) override;
  Result<std::vector<adapter::Object>> ObjectsIn(const Context& ctx,
                                                 std::string_view schema) override;
  Result<std::vector<std::string>> Schemas(const Context& ctx) override;
  Result<void> CreateSchema(const Context& ctx, std::string_view name, bool ifNotExists) override;
  Result<std::string> CurrentSchema(const Context& ctx) override;
  Result<void> SyncSequences(const Context& ctx, std::string_view table) override;
  Result<std::vector<adapter::SchemaObject>> SchemaObjects(const Context& ctx,
                                                           std::string_view schema) override;
  Result<void> CreateSchemaObject(const Context& ctx, const adapter::SchemaObject& obj,
                                  std::string_view sourceSchema, std::string_view targetSchema,
                                  bool replace) override;
  Result<void> DropSchemaObject(const Context& ctx, const adapter::SchemaObject& obj) override;
  std::string LockKey() const override { return s_->ID; }
  std::mutex& TransferLock() override { return s_->transferLock(); }

  Result<adapter::TransferCapabilities> Capabilities();

 private:
  Result<void> writable() const;
  std::shared_ptr<Session> s_;
};

// A session as the source of an archive: the same reads as SessionEnd, and the database
// switching an archive walks with.
class SessionArchive : public transfer::ArchiveSource, public transfer::SchemaObjectSource {
 public:
  explicit SessionArchive(std::shared_ptr<Session> s) : s_(s), end_(std::move(s)) {}
  std::string Database() const override { return end_.Database(); }
  std::string Engine() const override { return end_.Engine(); }
  Result<std::vector<adapter::Object>> Objects(const Context& ctx) override {
    return end_.Objects(ctx);
  }
  Result<adapter::ObjectSpec> Spec(const Context& ctx, std::string_view name) override {
    return end_.Spec(ctx, name);
  }
  Result<void> StreamRows(const Context& ctx, std::string_view name, int batchSize,
                          const adapter::BatchFunc& fn) override {
    return end_.StreamRows(ctx, name, batchSize, fn);
  }
  Result<void> StreamCells(const Context& ctx, std::string_view name, int batchSize,
                           const adapter::CellBatchFunc& fn) override {
    return end_.StreamCells(ctx, name, batchSize, fn);
  }
  Result<std::vector<adapter::SchemaObject>> SchemaObjects(const Context& ctx,
                                                           std::string_view schema) override {
    return end_.SchemaObjects(ctx, schema);
  }
  bool CanUseDatabase() override;
  Result<std::vector<std::string>> Databases(const Context& ctx) override;
  Result<void> UseDatabase(const Context& ctx, std::string_view name) override;

 private:
  std::shared_ptr<Session> s_;
  SessionEnd end_;
};

}  // namespace vl::dbclient::webui
