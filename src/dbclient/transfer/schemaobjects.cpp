/*
 * Decides which schema objects accompany a transfer's tables and replays them on the target.
 * Selection lists objects per source schema, filters them by the chosen names, sorts them into
 * creation order and removes from the table list the names that turned out to be schema objects. A
 * run then compares the jobs with a listing of the target schemas and creates them in repeated
 * passes. What still fails in a non-final call is carried to the final one, so calls must share
 * one run object. Planning uses the same lookup without creating anything. Failures become results
 * or warnings; cancellation alone ends creation with an error.
 */
#include "dbclient/transfer/schemaobjects.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace vl::dbclient::transfer {
namespace {

// Separates an engine that lacks a feature from an operation that failed. Callers handle the first
// quietly or as a skip, and the second as a warning or a retry.
bool notSupported(const Error& e) { return e.Is(adapter::ErrNotSupported()); }

std::string phaseFor(std::string_view kind) {
  return adapter::CreatedBeforeTables(kind) ? "types and sequences"
                                            : "views, routines and triggers";
}

}  // namespace

std::string kindLabel(std::string_view kind) {
  if (kind == "materialized_view") return "materialised view";
  return std::string(kind);
}

std::string kindPlural(std::string_view kind) {
  if (!adapter::IsSchemaObjectKind(kind)) return std::string(kind);
  return kindLabel(kind) + "s";
}

// ---- Jobs ---------------------------------------------------------------------------------------

std::string schemaObjectJob::name() const {
  // A trigger carries its table because the trigger's name alone may not tell two of them apart:
  // "audit on orders" and "audit on items" stay distinct in results.
  std::string n = Object.QualifiedName();
  if (Object.Kind == adapter::kind::kTrigger && !Object.Table.empty()) n += " on " + Object.Table;
  return n;
}

// Schemas are compared ignoring case, so an object of "App" going to "app" counts as not moving
// and gives "". View v of "app" going to "shop" gives "shop.v".
std::string schemaObjectJob::target() const {
  if (TargetSchema.empty() || ToLower(TargetSchema) == ToLower(Object.Schema)) return "";
  return TargetSchema + "." + Object.Name;
}

ObjectResult schemaObjectJob::result() const {
  ObjectResult r;
  r.Name = name();
  r.Kind = Object.Kind;
  r.Target = target();
  return r;
}

// Relies on the same predicate as after(), negated there, so a job lands in exactly one of the two
// lists. Both keep the order of jobs, which is already the creation order.
std::vector<schemaObjectJob> schemaObjectSelection::before() const {
  std::vector<schemaObjectJob> out;
  for (const auto& j : jobs) {
    if (adapter::CreatedBeforeTables(j.Object.Kind)) out.push_back(j);
  }
  return out;
}

std::vector<schemaObjectJob> schemaObjectSelection::after() const {
  std::vector<schemaObjectJob> out;
  for (const auto& j : jobs) {
    if (!adapter::CreatedBeforeTables(j.Object.Kind)) out.push_back(j);
  }
  return out;
}

// ---- Choosing -----------------------------------------------------------------------------------

std::vector<std::string> listingSchemas(const Options& o) {
  if (!o.Objects.empty()) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& n : o.Objects) {
      // An unqualified name yields the schema "", which stands for the current schema. Names
      // "App.a", "b" and "app.c" give the schemas "App" and "": the first spelling is kept and the
      // later one is dropped.
      std::string s = splitQualified(n).first;
      if (seen.insert(ToLower(s)).second) out.push_back(s);
    }
    return out;
  }
  if (!o.SourceSchemas.empty()) return o.SourceSchemas;
  // One empty entry rather than an empty list, so that the caller's loop still runs once, for the
  // current schema.
  return {""};
}

namedSelection::namedSelection(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    auto [schema, name] = splitQualified(n);
    names_[ToLower(schema)].insert(ToLower(name));
  }
}

bool namedSelection::has(std::string_view schema, std::string_view name) const {
  auto it = names_.find(ToLower(schema));
  return it != names_.end() && it->second.contains(ToLower(name));
}

// The listing schema is used for the lookup, not obj.Schema: an unqualified choice is stored under
// "", and the current schema is listed under "" too, whatever schema name the object itself
// reports. The second value is true only for an object named directly, since just those names must
// leave the table list.
std::pair<bool, bool> namedSelection::wants(std::string_view listing,
                                            const adapter::SchemaObject& obj) const {
  if (has(listing, obj.Name)) return {true, true};
  if (obj.Kind == adapter::kind::kTrigger && has(listing, obj.Table)) return {true, false};
  // A sequence goes along when it belongs to a chosen table. One with no table goes too, because
  // nothing here tells which tables use it.
  if (obj.Kind == adapter::kind::kSequence && (obj.Table.empty() || has(listing, obj.Table))) {
    return {true, false};
  }
  // Types go along unasked, as a chosen table may have columns of any of them.
  if (obj.Kind == adapter::kind::kType) return {true, false};
  return {false, false};
}

std::string identityOf(const adapter::SchemaObject& obj) {
  return ToLower(obj.Schema) + "|" + obj.Key();
}

// Starts with the full name list as tables, so an early return leaves the table part of the
// transfer untouched. Warnings explain why objects stay behind, except when the options switch
// them off: then the result is silently without jobs.
schemaObjectSelection selectSchemaObjects(const Context& ctx, Source& src,
                                          std::string_view targetEngine,
                                          const std::vector<std::string>& names, const Options& o) {
  schemaObjectSelection sel;
  sel.tables = names;
  if (!o.SchemaObjects || !o.Structure) return sel;
  const std::string from = src.Engine();
  // Engine names are normalised before comparing, so two names of one family pass. The check
  // precedes the listing, so no query is spent on definitions that could not be replayed.
  if (!targetEngine.empty() && normaliseEngine(from) != normaliseEngine(targetEngine)) {
    sel.warnings.push_back(Sprintf(
        "%s are not copied from %s to %s: their definitions are written in %s's own dialect, "
        "which %s cannot run; only tables are copied",
        kSchemaObjectKinds, from, targetEngine, from, targetEngine));
    return sel;
  }
  // Listing schema objects is an optional interface of a source, found at run time. A source
  // without it still transfers its tables.
  auto* lister = dynamic_cast<SchemaObjectSource*>(&src);
  if (lister == nullptr) {
    sel.warnings.push_back(
        Sprintf("this %s connection cannot list its %s, so only tables are included", from,
                kSchemaObjectKinds));
    return sel;
  }
  struct listed {
    adapter::SchemaObject obj;
    std::string listing;
  };
  std::vector<listed> all;
  for (const auto& s : listingSchemas(o)) {
    auto got = lister->SchemaObjects(ctx, s);
    if (!got) {
      // Not supported concerns the engine as a whole, so the remaining schemas are not tried.
      // Another error concerns this schema only, and the loop goes on with the next.
      if (notSupported(got.error())) {
        sel.warnings.push_back(Sprintf("%s cannot list its %s yet, so only tables are included",
                                       from, kSchemaObjectKinds));
        return sel;
      }
      sel.warnings.push_back(Sprintf("%s: some %s could not be read, so they are not included: %v",
                                     s.empty() ? std::string("the current schema") : "schema " + s,
                                     kSchemaObjectKinds, got.error()));
      continue;
    }
    for (auto& obj : *got) {
      if (adapter::IsSchemaObjectKind(obj.Kind)) all.push_back({std::move(obj), s});
    }
  }
  namedSelection named(o.Objects);
  std::set<std::string> matched;
  std::vector<adapter::SchemaObject> chosen;
  std::map<std::string, std::string> listingOf;
  for (const auto& l : all) {
    bool wanted = o.Objects.empty();
    if (!wanted) {
      auto [w, byName] = named.wants(l.listing, l.obj);
      wanted = w;
      if (byName) {
        // Rebuilds the name as the user would have written it, lower-cased: "app.v" for a listing
        // of "app", plain "v" for the current schema. The filter on the table names below compares
        // against this form.
        matched.insert(ToLower(l.listing.empty() ? l.obj.Name : l.listing + "." + l.obj.Name));
      }
    }
    if (!wanted) {
      sel.leftOut[l.obj.Kind]++;
      continue;
    }
    std::string id = identityOf(l.obj);
    // An object seen through two listings, such as "" and the current schema's own name, becomes
    // one job.
    if (!listingOf.contains(id)) chosen.push_back(l.obj);
    listingOf[id] = l.listing;
  }
  adapter::SortSchemaObjects(chosen);
  for (auto& obj : chosen) {
    schemaObjectJob job;
    // The identity must be computed before obj is moved into the job below, as it reads the
    // object's schema and key.
    job.ListingSchema = listingOf[identityOf(obj)];
    // Without a target schema in the options, the object goes to the schema of the same name as
    // its listing, and "" stays the current schema on the target side.
    job.TargetSchema = o.TargetSchema.empty() ? job.ListingSchema : o.TargetSchema;
    job.Object = std::move(obj);
    sel.jobs.push_back(std::move(job));
  }
  // Names that matched a schema object are not tables. With "orders" and "v_sales" chosen and
  // v_sales a view, only "orders" remains.
  if (!matched.empty()) {
    std::vector<std::string> left;
    for (const auto& n : names) {
      if (!matched.contains(ToLower(n))) left.push_back(n);
    }
    sel.tables = std::move(left);
  }
  return sel;
}

// ---- Creating -----------------------------------------------------------------------------------

schemaObjectRun::schemaObjectRun(const Context& ctx, Target& t,
                                 const std::vector<schemaObjectJob>& jobs, const Options& o)
    : writer_(dynamic_cast<SchemaObjectTarget*>(&t)),
      dropper_(dynamic_cast<SchemaObjectDropTarget*>(&t)),
      opts_(o) {
  // Listing at construction records what the target held before this run changes anything. Later
  // lookups reuse that snapshot.
  for (const auto& j : jobs) list(ctx, j.TargetSchema);
}

// The schema is marked as listed before the call, so a failed listing is not repeated. It leaves
// no entry in existing_, which lookup() reports as not known, whereas an empty schema gets an
// empty entry and is known.
void schemaObjectRun::list(const Context& ctx, const std::string& schema) {
  if (writer_ == nullptr || !listed_.insert(ToLower(schema)).second) return;
  auto got = writer_->SchemaObjects(ctx, schema);
  if (!got) return;
  auto& into = existing_[ToLower(schema)];
  for (auto& obj : *got) into[obj.Key()] = std::move(obj);
}

schemaObjectRun::found schemaObjectRun::lookup(const Context& ctx, const schemaObjectJob& job) {
  list(ctx, job.TargetSchema);
  auto it = existing_.find(ToLower(job.TargetSchema));
  if (it == existing_.end()) return {};
  found f;
  f.known = true;
  if (auto o = it->second.find(job.Object.Key()); o != it->second.end()) f.object = o->second;
  return f;
}

// Works in passes because a view may be held by another view. If a depends on b and b comes first,
// b fails, a is dropped, and the next pass drops b. A pass in which nothing leaves the list ends
// the loop with warnings. The snapshot is not updated, so create() still asks for replacement of
// these views.
void schemaObjectRun::dropReplacedViews(const Context& ctx,
                                        const std::vector<schemaObjectJob>& jobs,
                                        TransferResult& result) {
  if (opts_.OnExisting != "drop" || dropper_ == nullptr) return;
  std::vector<adapter::SchemaObject> drop;
  for (const auto& j : jobs) {
    if (j.Object.Kind != adapter::kind::kView &&
        j.Object.Kind != adapter::kind::kMaterializedView) {
      continue;
    }
    if (auto f = lookup(ctx, j); f.object) drop.push_back(*f.object);
  }
  while (!drop.empty()) {
    std::vector<adapter::SchemaObject> failed;
    std::optional<Error> last;
    for (const auto& obj : drop) {
      auto r = dropper_->DropSchemaObject(ctx, obj);
      // A drop the target does not support is no reason to retry, so the view leaves the list
      // without a warning.
      if (r || notSupported(r.error())) continue;
      failed.push_back(obj);
      last = r.error();
    }
    if (failed.size() == drop.size()) {
      for (const auto& obj : failed) {
        result.warn(Sprintf("%s could not be dropped before its tables were replaced: %v",
                            obj.Label(), *last));
      }
      return;
    }
    drop = std::move(failed);
  }
}

void schemaObjectRun::skip(std::string_view reason, TransferResult& result,
                           progressTracker& tracker, const schemaObjectJob& job) {
  ObjectResult r = job.result();
  r.Skipped = true;
  r.Reason = std::string(reason);
  result.Objects.push_back(std::move(r));
  tracker.finishObject();
}

// Sorts jobs into skips and work first, then tries the work in passes until none is left or a pass
// settles nothing. If view a needs b and comes first, pass one fails a and creates b, and pass two
// creates a. Each further pass needs at least one object settled, so the loop ends.
std::optional<Error> schemaObjectRun::create(const Context& ctx,
                                             const std::vector<schemaObjectJob>& jobs,
                                             TransferResult& result, progressTracker& tracker,
                                             bool final) {
  std::vector<pending> work;
  if (final) {
    // Carried objects go ahead of the new jobs and keep their attempted flag and last error.
    work = std::move(carried_);
    carried_.clear();
  }
  for (const auto& job : jobs) {
    if (writer_ == nullptr) {
      if (!warnedNoWriter_) {
        result.warn(
            Sprintf("this target cannot create %s, so none are copied", kSchemaObjectKinds));
        warnedNoWriter_ = true;
      }
      skip("this target cannot create it", result, tracker, job);
      continue;
    }
    auto f = lookup(ctx, job);
    pending p{.job = job};
    // Absent means the listing succeeded and did not contain the object; an unlisted schema leaves
    // it false.
    p.absent = f.known && !f.object;
    if (f.object) {
      if (opts_.OnExisting == "append" || opts_.OnExisting == "truncate") {
        skip("already exists on the target; kept, like every existing object under this policy",
             result, tracker, job);
        continue;
      }
      if (opts_.OnExisting != "drop") {
        skip("already exists on the target", result, tracker, job);
        continue;
      }
      p.replace = true;
    } else if (!f.known && opts_.OnExisting == "drop") {
      // The schema could not be listed, so the object may be there. Under "drop" replacement is
      // requested to cover that case.
      p.replace = true;
    }
    work.push_back(std::move(p));
  }
  while (!work.empty()) {
    std::vector<pending> kept;
    bool progress = false;
    for (auto& p : work) {
      if (auto e = ctx.Err()) return e;
      tracker.setPhase(phaseFor(p.job.Object.Kind), p.job.name());
      // An object absent from the snapshot whose first attempt failed is retried with replacement.
      // For such a retry an "already exists" error is kept as a failure instead of being recorded
      // as a skip.
      bool retryReplace = p.attempted && p.absent;
      auto r = writer_->CreateSchemaObject(ctx, p.job.Object, p.job.Object.Schema,
                                           p.job.TargetSchema, p.replace || retryReplace);
      if (r) {
        result.Objects.push_back(p.job.result());
        tracker.finishObject();
        progress = true;
      } else if (!retryReplace && adapter::IsAlreadyExists(r.error())) {
        skip("already exists on the target", result, tracker, p.job);
        // A skip counts as progress too, since it shortens the list for the next pass.
        progress = true;
      } else if (notSupported(r.error())) {
        skip("this target cannot create a " + kindLabel(p.job.Object.Kind), result, tracker, p.job);
        progress = true;
      } else {
        p.err = r.error();
        p.attempted = true;
        kept.push_back(std::move(p));
      }
    }
    work = std::move(kept);
    if (!progress) break;
  }
  for (auto& p : work) {
    // A result is recorded only in the final call; otherwise an object that succeeds later would
    // appear twice, once as failed.
    if (final) {
      ObjectResult r = p.job.result();
      r.Error = p.err ? p.err->message() : "";
      result.Objects.push_back(std::move(r));
      tracker.finishObject();
    } else {
      carried_.push_back(std::move(p));
    }
  }
  return std::nullopt;
}

void schemaObjectRun::abandon(TransferResult& result) {
  for (const auto& p : carried_) {
    ObjectResult r = p.job.result();
    r.Error = p.err ? p.err->message() : "";
    result.Objects.push_back(std::move(r));
  }
  carried_.clear();
}

void recordUnrun(const std::vector<schemaObjectJob>& jobs, std::string_view reason,
                 TransferResult& result) {
  for (const auto& j : jobs) {
    ObjectResult r = j.result();
    r.Skipped = true;
    r.Reason = std::string(reason);
    result.Objects.push_back(std::move(r));
  }
}

// Runs after the rows are loaded, so a failure is a warning and does not undo them. Targets
// without the interface or the feature are passed over silently.
void syncSequences(const Context& ctx, Target& t, std::string_view table, TransferResult& result) {
  auto* s = dynamic_cast<SequenceSyncTarget*>(&t);
  if (s == nullptr) return;
  if (auto r = s->SyncSequences(ctx, table); !r && !notSupported(r.error())) {
    result.warn(Sprintf(
        "%s: its rows are in, but its key counter could not be moved past them, so the next "
        "generated key may collide: %v",
        table, r.error()));
  }
}

// ---- Planning -----------------------------------------------------------------------------------

schemaObjectPlan planSchemaObjects(const Context& ctx, Target& t, const schemaObjectSelection& sel,
                                   const Options& o) {
  schemaObjectPlan plan;
  if (sel.jobs.empty()) return plan;
  schemaObjectRun run(ctx, t, sel.jobs, o);
  for (const auto& job : sel.jobs) {
    PlannedObject p;
    p.Name = job.name();
    p.Kind = job.Object.Kind;
    p.Target = job.target();
    auto f = run.lookup(ctx, job);
    p.Exists = f.object.has_value();
    if (!run.canWrite()) {
      p.Action = "skip (the target cannot create it)";
    } else if (!p.Exists) {
      p.Action = "create";
      plan.counts[p.Kind]++;
    } else if (o.OnExisting == "drop") {
      p.Action = "drop and recreate";
      p.Destructive = true;
      plan.counts[p.Kind]++;
    } else {
      p.Action = "skip (already exists)";
    }
    plan.objects.push_back(std::move(p));
  }
  return plan;
}

std::string describeCounts(const std::map<std::string, int>& counts) {
  std::vector<std::pair<int, std::string>> kinds;
  for (const auto& [k, n] : counts) {
    auto [rank, known] = adapter::SchemaObjectOrder(k);
    // Unknown kinds get rank -1 and so come first. The stable sort keeps kinds of equal rank in
    // the map's alphabetical order, making the text the same for the same counts.
    kinds.emplace_back(known ? rank : -1, k);
  }
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> parts;
  for (const auto& [rank, k] : kinds) {
    int n = counts.at(k);
    parts.push_back(Sprintf("%d %s", n, n == 1 ? kindLabel(k) : kindPlural(k)));
  }
  return Join(parts, ", ");
}

}  // namespace vl::dbclient::transfer
