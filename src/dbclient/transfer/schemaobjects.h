// The views, sequences, types, routines and triggers that travel with the tables of a transfer:
// which of them go (chosen with the tables, or by their own names), in which order, what a plan
// says of them, and how they are replayed on a target in repeated passes, so that an object that
// needs another one created later still gets created.
//
// Definitions travel as the source engine wrote them and are replayed only on the same engine
// family. Types and sequences are created before the tables; every other kind after the tables
// and their foreign keys. No failure of a schema object stops a transfer; only cancellation does.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dbclient/adapter/schema_object.h"
#include "dbclient/transfer/copy.h"
#include "dbclient/transfer/transfer.h"

namespace vl::dbclient::transfer {

// "views, sequences, types, procedures, functions and triggers"
inline constexpr std::string_view kSchemaObjectKinds =
    "views, sequences, types, procedures, functions and triggers";

// The word of a schema-object kind in messages: "materialised view" for materialized_view.
std::string kindLabel(std::string_view kind);
// Its plural: "materialised views", "types", ...; a kind not known is its own word.
std::string kindPlural(std::string_view kind);

struct schemaObjectJob {
  adapter::SchemaObject Object;
  std::string ListingSchema;  // "" = the connection's current schema
  std::string TargetSchema;   // "" = the target's current schema
  // "schema.name" or "name", plus " on table" for a trigger on a table.
  std::string name() const;
  // "targetSchema.name" when the object moves to another schema; else "".
  std::string target() const;
  ObjectResult result() const;
};

struct schemaObjectSelection {
  std::vector<schemaObjectJob> jobs;  // in creation order
  std::vector<std::string> tables;    // the names left for the table part of the transfer
  std::vector<std::string> warnings;
  std::map<std::string, int> leftOut;           // objects of the listed schemas not chosen, by kind
  std::vector<schemaObjectJob> before() const;  // types and sequences
  std::vector<schemaObjectJob> after() const;   // the other kinds
};

// `targetEngine` empty: no target (an export), so no engine check.
schemaObjectSelection selectSchemaObjects(const Context& ctx, Source& src,
                                          std::string_view targetEngine,
                                          const std::vector<std::string>& names, const Options& o);

// The schemas whose schema objects go with the chosen objects: those of the named objects in
// order of first mention (ignoring case), else the chosen source schemas, else the current one.
std::vector<std::string> listingSchemas(const Options& o);

// Object names chosen by the user, by lower-cased schema ("" for unqualified names).
class namedSelection {
 public:
  explicit namedSelection(const std::vector<std::string>& names);
  bool has(std::string_view schema, std::string_view name) const;
  // Whether the object listed from `listing` goes along, and whether it was named itself.
  std::pair<bool, bool> wants(std::string_view listing, const adapter::SchemaObject& obj) const;

 private:
  std::map<std::string, std::set<std::string>> names_;
};

// Two listings of one object give the same identity.
std::string identityOf(const adapter::SchemaObject& obj);

// Creating schema objects on one target during one transfer. Each target schema is listed once,
// at the first job that needs it.
class schemaObjectRun {
 public:
  schemaObjectRun(const Context& ctx, Target& t, const std::vector<schemaObjectJob>& jobs,
                  const Options& o);

  struct found {
    std::optional<adapter::SchemaObject> object;
    bool known = false;  // the target schema could be listed
  };
  found lookup(const Context& ctx, const schemaObjectJob& job);

  // Under "drop", the target's views over the tables about to be replaced go first.
  void dropReplacedViews(const Context& ctx, const std::vector<schemaObjectJob>& jobs,
                         TransferResult& result);
  // Fails only with the context's error. Objects that keep failing are carried to the final
  // call, where they are recorded with their last error.
  std::optional<Error> create(const Context& ctx, const std::vector<schemaObjectJob>& jobs,
                              TransferResult& result, progressTracker& tracker, bool final);
  // Records the carried objects as failed (the transfer stopped before the final call).
  void abandon(TransferResult& result);
  bool canWrite() const { return writer_ != nullptr; }

 private:
  struct pending {
    schemaObjectJob job;
    bool replace = false;
    bool absent = false;
    bool attempted = false;
    std::optional<Error> err;
  };
  void list(const Context& ctx, const std::string& schema);
  void skip(std::string_view reason, TransferResult& result, progressTracker& tracker,
            const schemaObjectJob& job);

  SchemaObjectTarget* writer_ = nullptr;
  SchemaObjectDropTarget* dropper_ = nullptr;
  Options opts_;
  std::map<std::string, std::map<std::string, adapter::SchemaObject>> existing_;
  std::set<std::string> listed_;
  std::vector<pending> carried_;
  bool warnedNoWriter_ = false;
};

// Each job recorded as skipped with the reason, without counting progress.
void recordUnrun(const std::vector<schemaObjectJob>& jobs, std::string_view reason,
                 TransferResult& result);
// Moves the target's key counters past the rows of the table, where the target can.
void syncSequences(const Context& ctx, Target& t, std::string_view table, TransferResult& result);

struct schemaObjectPlan {
  std::vector<PlannedObject> objects;
  std::map<std::string, int> counts;  // objects to be created, by kind
};
schemaObjectPlan planSchemaObjects(const Context& ctx, Target& t, const schemaObjectSelection& sel,
                                   const Options& o);
// "1 view, 3 functions": kinds in creation order.
std::string describeCounts(const std::map<std::string, int>& counts);

}  // namespace vl::dbclient::transfer
