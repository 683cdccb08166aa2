// The shared vocabulary of the database client's transfers: the options a user picks, the
// per-object and overall result, progress, the read side (Source) and the write side (Target)
// with their optional extensions, and the steps every copy or import shares (choosing objects,
// naming them on the target, finding what exists there, preparing the target for one object,
// adding foreign keys at the end).
//
// Nothing here keeps state between calls. Every call that talks to a connection takes the
// running operation's context first: it carries cancellation and any deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/schema_object.h"
#include "dbclient/adapter/transfer.h"

namespace vl::dbclient::transfer {

using adapter::ObjectSpec;
using adapter::RowBatch;

// "sql", "jsonl" or "csv".
using Format = std::string;
bool FormatValid(std::string_view f);
// ".jsonl" for "jsonl", ".sql" for everything else.
std::string FormatExtension(std::string_view f);

// "skip", "drop", "truncate" or "append".
using ExistingPolicy = std::string;
bool PolicyValid(std::string_view p);

struct Options {
  std::vector<std::string> Objects;  // empty: every transferable object of the source
  bool Structure = false;
  bool Data = false;
  std::string Format;
  ExistingPolicy OnExisting;
  bool ForeignKeys = false;
  bool SchemaObjects = false;
  int BatchSize = 0;
  bool ContinueOnError = false;
  std::string TargetSchema;
  std::vector<std::string> SourceSchemas;
  bool CreateTargetSchemas = false;

  // Checks the options and fills their defaults (format "sql", policy "skip", 500 rows a batch).
  Result<Options> Normalise() const;
  // The object's name on the target: itself, or TargetSchema "." its unqualified part.
  std::string TargetName(std::string_view name) const;
};

struct ObjectResult {
  std::string Name;
  std::string Kind;    // schema objects only
  std::string Target;  // only when it differs from Name
  int64_t Rows = 0;
  bool Skipped = false;
  std::string Reason;
  std::string Error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &ObjectResult::Name), Field("kind", &ObjectResult::Kind, kOmitEmpty),
        Field("target", &ObjectResult::Target, kOmitEmpty), Field("rows", &ObjectResult::Rows),
        Field("skipped", &ObjectResult::Skipped),
        Field("reason", &ObjectResult::Reason, kOmitEmpty),
        Field("error", &ObjectResult::Error, kOmitEmpty));
  }
};

inline constexpr size_t kMaxWarnings = 500;

// The outcome of a copy, export or import (the C++ name avoids vl::Result).
struct TransferResult {
  std::vector<ObjectResult> Objects;
  int64_t Rows = 0;
  std::vector<std::string> Warnings;
  Duration Elapsed{};
  int64_t Bytes = 0;
  int suppressed = 0;

  // Adds a warning; past 499 the last line counts the ones left out.
  void warn(std::string message);
  bool Failed() const;
};
// {"objects": [...] or null, "rows", "warnings" (left out when empty), "bytes"}.
json::Value JsonEncode(const TransferResult& r);

struct Progress {
  std::string Phase;
  std::string Object;
  int ObjectsTotal = 0;
  int ObjectsDone = 0;
  int64_t Rows = 0;
  int64_t Bytes = 0;
  bool operator==(const Progress&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("phase", &Progress::Phase),
                           Field("object", &Progress::Object, json::kOmitEmpty),
                           Field("objectsTotal", &Progress::ObjectsTotal),
                           Field("objectsDone", &Progress::ObjectsDone),
                           Field("rows", &Progress::Rows), Field("bytes", &Progress::Bytes));
  }
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(const Progress& p) = 0;
};

// Publishes every change of the progress to the reporter, outside its own lock.
class progressTracker {
 public:
  progressTracker(Reporter* reporter, int total);
  void setPhase(std::string phase, std::string object);
  void addRows(int64_t n);
  void setBytes(int64_t n);
  void finishObject();
  // Changes the total without reporting it; the next change carries it.
  void setTotal(int n);
  Progress snapshot() const;

 private:
  void publish(const std::function<void(Progress&)>& change);
  Reporter* reporter_;
  mutable std::mutex mu_;
  Progress p_;
};

// ---- The two ends ------------------------------------------------------------------------------

class Source {
 public:
  virtual ~Source() = default;
  virtual std::string Database() const = 0;
  virtual std::string Engine() const = 0;
  virtual Result<std::vector<adapter::Object>> Objects(const Context& ctx) = 0;
  virtual Result<ObjectSpec> Spec(const Context& ctx, std::string_view name) = 0;
  virtual Result<void> StreamRows(const Context& ctx, std::string_view name, int batchSize,
                                  const adapter::BatchFunc& fn) = 0;
  // The same rows by column position. This default lays StreamRows' batches out so; an end that
  // can read its result's cells straight into the batch does that instead.
  virtual Result<void> StreamCells(const Context& ctx, std::string_view name, int batchSize,
                                   const adapter::CellBatchFunc& fn);
};

class Target {
 public:
  virtual ~Target() = default;
  virtual Result<void> CreateObject(const Context& ctx, const ObjectSpec& spec,
                                    bool ifNotExists) = 0;
  virtual std::string Database() const = 0;
  virtual Result<void> DropObject(const Context& ctx, std::string_view name, bool ifExists) = 0;
  virtual std::string Engine() const = 0;
  virtual Result<void> ExecuteStatement(const Context& ctx, std::string_view sql) = 0;
  virtual Result<int64_t> InsertRows(const Context& ctx, std::string_view name,
                                     const RowBatch& batch) = 0;
  virtual Result<std::vector<adapter::Object>> Objects(const Context& ctx) = 0;
  virtual bool ReadOnly() const = 0;
  virtual Result<ObjectSpec> Spec(const Context& ctx, std::string_view name) = 0;
  virtual Result<void> TruncateObject(const Context& ctx, std::string_view name) = 0;
};

// Optional extensions, found with dynamic_cast.
class SchemaSource {
 public:
  virtual ~SchemaSource() = default;
  virtual Result<std::vector<adapter::Object>> ObjectsIn(const Context& ctx,
                                                         std::string_view schema) = 0;
};
class SchemaListingTarget {
 public:
  virtual ~SchemaListingTarget() = default;
  virtual Result<std::vector<std::string>> Schemas(const Context& ctx) = 0;
};
class SchemaMakingTarget {
 public:
  virtual ~SchemaMakingTarget() = default;
  virtual Result<void> CreateSchema(const Context& ctx, std::string_view name,
                                    bool ifNotExists) = 0;
};
class schemaAwareTarget {
 public:
  virtual ~schemaAwareTarget() = default;
  virtual Result<std::string> CurrentSchema(const Context& ctx) = 0;
};
// Lists the views, sequences, types, routines and triggers of one schema ("" = the current one).
class SchemaObjectSource {
 public:
  virtual ~SchemaObjectSource() = default;
  virtual Result<std::vector<adapter::SchemaObject>> SchemaObjects(const Context& ctx,
                                                                   std::string_view schema) = 0;
};
// Replays a schema object's definition on the target, moved from the source schema to the target
// schema ("" = the current one), replacing an object of that name when asked; and lists what the
// target already holds in one schema. An "already exists" failure means the object was there;
// "not supported by this driver" that the target cannot create objects of that kind.
class SchemaObjectTarget {
 public:
  virtual ~SchemaObjectTarget() = default;
  virtual Result<void> CreateSchemaObject(const Context& ctx, const adapter::SchemaObject& obj,
                                          std::string_view sourceSchema,
                                          std::string_view targetSchema, bool replace) = 0;
  virtual Result<std::vector<adapter::SchemaObject>> SchemaObjects(const Context& ctx,
                                                                   std::string_view schema) = 0;
};
class SchemaObjectDropTarget {
 public:
  virtual ~SchemaObjectDropTarget() = default;
  virtual Result<void> DropSchemaObject(const Context& ctx, const adapter::SchemaObject& obj) = 0;
};
// Moves the target's key counters (sequences, identities) past the rows just written.
class SequenceSyncTarget {
 public:
  virtual ~SequenceSyncTarget() = default;
  virtual Result<void> SyncSequences(const Context& ctx, std::string_view table) = 0;
};
// A target that writes a batch by column position (without a map per row) in the very rows,
// answer and errors of InsertRows. TakesCells says whether it does so for the end it is now;
// InsertCells of one that does not lays the cells out as rows first.
class CellTarget {
 public:
  virtual ~CellTarget() = default;
  virtual bool TakesCells() = 0;
  virtual Result<int64_t> InsertCells(const Context& ctx, std::string_view name,
                                      const adapter::CellBatch& batch) = 0;
};
// An end that serialises its connection with a lock. A copy holds both ends' locks for one
// table, always taken in the order of LockKey, so that two copies in opposite directions between
// the same two ends never wait on each other.
class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual std::string LockKey() const = 0;
  virtual std::mutex& TransferLock() = 0;
};

// ---- Fixed errors ------------------------------------------------------------------------------

// "select structure, data, or both - there is nothing to transfer otherwise"
const Error& ErrNothingSelected();
// "nothing to transfer but foreign tables, ..."
const Error& ErrOnlyForeignTables();

// ---- Shared steps ------------------------------------------------------------------------------

// "mariadb" is "mysql", "sqlite3" is "sqlite".
std::string normaliseEngine(std::string_view name);
// (schema, name) for "schema.name" without quotes or brackets and with one inner dot; else
// ("", name).
std::pair<std::string, std::string> splitQualified(std::string_view name);
// "the target connection is read-only; enable writes on it first"
Result<void> checkWritable(const Target& t);

struct Selection {
  std::vector<std::string> Tables;
  std::vector<std::string> Foreign;
};
Result<Selection> selectObjects(const Context& ctx, Source& src,
                                const std::vector<std::string>& names,
                                const std::vector<std::string>& schemas);
Result<std::vector<adapter::Object>> sourceObjects(const Context& ctx, Source& src,
                                                   const std::vector<std::string>& schemas);
std::string foreignTablesLeftOut(const std::vector<std::string>& names);
std::vector<std::string> requiredTargetSchemas(const std::vector<std::string>& names,
                                               const Options& o);

// The names under which objects already exist on the target.
class existingSet {
 public:
  void add(std::string name) { names_.insert(std::move(name)); }
  bool hasExact(std::string_view name) const { return names_.contains(std::string(name)); }
  bool has(std::string_view name) const;
  bool holds(std::string_view name, const Options& o) const;

 private:
  std::set<std::string> names_;
};
// Fails with "cannot list the objects of the target: %w" when the target cannot be listed: a
// set that wrongly holds nothing would make skip, drop and truncate append into tables that
// exist.
Result<existingSet> newExistingSet(const Context& ctx, Target& t);
std::string targetCurrentSchema(const Context& ctx, Target& t);
ObjectSpec specForCreate(const ObjectSpec& spec, const Options& o);

struct Prepared {
  bool skip = false;
  std::string reason;
  bool created = false;
};
Result<Prepared> prepareTarget(const Context& ctx, Target& t, const existingSet& existing,
                               TransferResult& result, const ObjectSpec& spec, const Options& o);
void addForeignKeys(const Context& ctx, Target& t, const std::vector<ObjectSpec>& specs,
                    TransferResult& result);

}  // namespace vl::dbclient::transfer
