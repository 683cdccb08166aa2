// Copying tables from one open connection to another, and its dry run.
//
// Copy creates each table on the target when asked, streams its rows across in batches (never
// more than one batch in memory), adds foreign keys once every table is in place, and reports
// progress and a per-object result. Plan lists, with the same options, what the copy would do to
// each table, which steps destroy data, which columns will not map, and what to know first; it
// writes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbclient/transfer/transfer.h"

namespace vl::dbclient::transfer {

struct PlannedObject {
  std::string Name;
  std::string Kind;
  std::string Target;
  bool Exists = false;
  std::string Action;
  bool Destructive = false;
  std::vector<std::string> TypeIssues;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &PlannedObject::Name), Field("kind", &PlannedObject::Kind, kOmitEmpty),
        Field("target", &PlannedObject::Target, kOmitEmpty),
        Field("exists", &PlannedObject::Exists), Field("action", &PlannedObject::Action),
        Field("destructive", &PlannedObject::Destructive),
        Field("typeIssues", &PlannedObject::TypeIssues, kOmitEmpty));
  }
};

struct CopyPlan {
  std::string SourceEngine;
  std::string TargetEngine;
  bool SameEngine = false;
  std::vector<PlannedObject> Objects;
  std::vector<std::string> Warnings;
  std::vector<std::string> MissingSchemas;
  bool CanCreateSchemas = false;
  std::vector<PlannedObject> SchemaObjects;
  std::map<std::string, int> SchemaObjectCounts;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("sourceEngine", &CopyPlan::SourceEngine),
        Field("targetEngine", &CopyPlan::TargetEngine), Field("sameEngine", &CopyPlan::SameEngine),
        Field("objects", &CopyPlan::Objects), Field("warnings", &CopyPlan::Warnings, kOmitEmpty),
        Field("missingSchemas", &CopyPlan::MissingSchemas, kOmitEmpty),
        Field("canCreateSchemas", &CopyPlan::CanCreateSchemas),
        Field("schemaObjects", &CopyPlan::SchemaObjects, kOmitEmpty),
        Field("schemaObjectCounts", &CopyPlan::SchemaObjectCounts, kOmitEmpty));
  }
};

// The result is always given, also with an error: it holds what was done before the failure.
// The reporter may be null.
struct CopyOutcome {
  TransferResult result;
  std::optional<Error> error;
};
CopyOutcome Copy(const Context& ctx, Source& src, Target& dst, Reporter* reporter,
                 const Options& options);
Result<CopyPlan> Plan(const Context& ctx, Source& src, Target& dst, const Options& options);

// What the copy does to one table: its action text and whether it destroys data.
std::pair<std::string, bool> plannedAction(bool exists, const Options& o);
std::vector<std::string> missingTargetSchemas(const Context& ctx, Target& t,
                                              const std::vector<std::string>& tables,
                                              const Options& o);
std::vector<std::string> missingColumns(const Context& ctx, Target& t, std::string_view target,
                                        const ObjectSpec& spec);
std::string listSome(const std::vector<std::string>& names, size_t n);
std::string quoteAll(const std::vector<std::string>& names);

}  // namespace vl::dbclient::transfer
