/*
 * Tests how views, sequences, types, functions and triggers are chosen on a source, ordered,
 * planned and created on a target. In-memory fakes play both ends: the source returns a fixed
 * list, and the target logs creation attempts and fails those it is told to fail. A test usually
 * feeds objects through selectSchemaObjects and gives the chosen jobs to one schemaObjectRun.
 * Where both stages matter, create is called with the before() jobs and then the after() jobs,
 * sharing one result and one tracker. Expectations are mostly whole lists of strings, so they pin
 * order and wording together.
 */
#include "dbclient/transfer/schemaobjects.h"

#include <gtest/gtest.h>

#include <set>

namespace vl::dbclient::transfer {
namespace {

using adapter::SchemaObject;

// A non-empty table ties a trigger or sequence to that table, which decides whether it follows a
// table chosen by name. The DDL is filler, as the fakes never look at it.
SchemaObject Obj(std::string kind, std::string name, std::string table = "",
                 std::string schema = "public") {
  return SchemaObject{.Kind = std::move(kind),
                      .Schema = std::move(schema),
                      .Name = std::move(name),
                      .Table = std::move(table),
                      .DDL = "CREATE ...",
                      .Engine = "postgres"};
}

// A source that lists the same schema objects for every schema asked.
class FakeSource : public Source, public SchemaObjectSource {
 public:
  std::string engine = "postgres";
  std::vector<SchemaObject> objects;
  // When set, this wins over objects, so a case can fill both and still see the listing fail.
  std::optional<Error> listError;
  std::string Database() const override { return ""; }
  std::string Engine() const override { return engine; }
  Result<std::vector<adapter::Object>> Objects(const Context&) override { return {}; }
  Result<ObjectSpec> Spec(const Context&, std::string_view) override { return Fail("none"); }
  Result<void> StreamRows(const Context&, std::string_view, int,
                          const adapter::BatchFunc&) override {
    return Ok();
  }
  Result<std::vector<SchemaObject>> SchemaObjects(const Context&, std::string_view) override {
    if (listError) return Fail(*listError);
    return objects;
  }
};

// A target whose creations fail while a named dependency is missing, or always.
class FakeTarget : public Target, public SchemaObjectTarget {
 public:
  // What the target held before the run. A successful creation is recorded in made and not added
  // here, so the listing stays the same for the whole test.
  std::vector<SchemaObject> existing;
  std::map<std::string, std::string> needs;  // object name -> name it needs created first
  // Names that fail on every attempt, in replace mode too.
  std::set<std::string> broken;
  std::vector<std::string> calls;  // "name" or "name (replace)"
  std::set<std::string> made;

  Result<void> CreateObject(const Context&, const ObjectSpec&, bool) override { return Ok(); }
  std::string Database() const override { return ""; }
  Result<void> DropObject(const Context&, std::string_view, bool) override { return Ok(); }
  std::string Engine() const override { return "postgres"; }
  Result<void> ExecuteStatement(const Context&, std::string_view) override { return Ok(); }
  Result<int64_t> InsertRows(const Context&, std::string_view, const RowBatch&) override {
    return 0;
  }
  Result<std::vector<adapter::Object>> Objects(const Context&) override { return {}; }
  bool ReadOnly() const override { return false; }
  Result<ObjectSpec> Spec(const Context&, std::string_view) override { return Fail("none"); }
  Result<void> TruncateObject(const Context&, std::string_view) override { return Ok(); }

  Result<void> CreateSchemaObject(const Context&, const SchemaObject& obj, std::string_view,
                                  std::string_view, bool replace) override {
    // Logged before any check, so failed attempts show up as well and the tests can count retries.
    calls.push_back(obj.Name + (replace ? " (replace)" : ""));
    if (broken.contains(obj.Name)) return Fail("syntax error at " + obj.Name);
    // Only made is consulted, so an object that is merely in existing does not satisfy a need.
    if (auto n = needs.find(obj.Name); n != needs.end() && !made.contains(n->second)) {
      return Fail(n->second + " does not exist");
    }
    // The clash is by name alone, without kind or schema, and replace mode turns it into a
    // success.
    for (const auto& e : existing) {
      if (e.Name == obj.Name && !replace) return Fail("relation already exists");
    }
    made.insert(obj.Name);
    return Ok();
  }
  Result<std::vector<SchemaObject>> SchemaObjects(const Context&, std::string_view) override {
    return existing;
  }
};

// The name is schema-qualified, and a trigger also carries its table, as in "public.t_orders on
// orders".
std::vector<std::string> JobNames(const std::vector<schemaObjectJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.name());
  return out;
}

std::vector<std::string> Outcomes(const TransferResult& r) {
  std::vector<std::string> out;
  for (const auto& o : r.Objects) {
    std::string s = o.Name;
    if (o.Skipped) s += " skipped: " + o.Reason;
    if (!o.Error.empty()) s += " failed: " + o.Error;
    out.push_back(s);
  }
  return out;
}

Options CopyAll() {
  Options o;
  o.Structure = o.Data = o.SchemaObjects = true;
  // Normalise sets the policy to "skip", which tests that choose no policy rely on. The result can
  // be dereferenced unchecked, because Structure is set and no other field holds a value that is
  // refused.
  return *o.Normalise();
}

TEST(SelectSchemaObjects, NamedTablesTakeTheirTriggersSequencesAndTypes) {
  // The list is deliberately out of creation order: the jobs must come back as type, sequences,
  // view, trigger. The sequence "free" and the type belong to no table and still travel, while the
  // function does not.
  FakeSource src;
  src.objects = {Obj("view", "other_view"),
                 Obj("view", "orders_view"),
                 Obj("function", "f"),
                 Obj("trigger", "t_orders", "orders"),
                 Obj("trigger", "t_items", "items"),
                 Obj("sequence", "free"),
                 Obj("sequence", "orders_no", "orders"),
                 Obj("sequence", "items_no", "items"),
                 Obj("type", "mood"),
                 Obj("table", "not_an_object")};
  Options o = CopyAll();
  o.Objects = {"orders", "ORDERS_VIEW"};
  auto sel = selectSchemaObjects(Context::Background(), src, "postgres", o.Objects, o);
  EXPECT_EQ(JobNames(sel.jobs),
            (std::vector<std::string>{"public.mood", "public.free", "public.orders_no",
                                      "public.orders_view", "public.t_orders on orders"}));
  // Types and sequences go before the tables, whose columns may refer to them. The view and the
  // trigger need their tables to exist, so they are absent here.
  EXPECT_EQ(JobNames(sel.before()),
            (std::vector<std::string>{"public.mood", "public.free", "public.orders_no"}));
  // The view chosen by its name (in another letter case) is no table.
  EXPECT_EQ(sel.tables, (std::vector<std::string>{"orders"}));
  // These are f, items_no, t_items and other_view. The entry of kind "table" is not counted, since
  // that kind is no schema object.
  EXPECT_EQ(sel.leftOut, (std::map<std::string, int>{
                             {"function", 1}, {"sequence", 1}, {"trigger", 1}, {"view", 1}}));
  // The map iterates alphabetically, with function first, so this order has to come from
  // describeCounts itself.
  EXPECT_EQ(describeCounts(sel.leftOut), "1 sequence, 1 view, 1 function, 1 trigger");
  EXPECT_TRUE(sel.warnings.empty());

  // Nothing named: every listed object goes, and the tables stay as they were.
  Options all = CopyAll();
  // The table names are passed as an argument while the Objects of the options stay empty, and it
  // is the empty Objects that means nothing was named.
  sel = selectSchemaObjects(Context::Background(), src, "postgres", {"orders", "items"}, all);
  // Ten entries are listed and the one of kind "table" is dropped, which leaves nine.
  EXPECT_EQ(sel.jobs.size(), 9u);
  EXPECT_EQ(sel.tables, (std::vector<std::string>{"orders", "items"}));
  EXPECT_TRUE(sel.leftOut.empty());
}

TEST(SelectSchemaObjects, WhyOnlyTablesTravel) {
  struct Case {
    std::string source, target;
    std::optional<Error> listError;
    std::string warning;  // empty: the objects are chosen
  };
  const std::string kinds(kSchemaObjectKinds);
  // MariaDB and MySQL count as one dialect, so that pair passes. An empty target engine rules
  // nothing out either. A listing that is not supported and one that fails for another reason give
  // different warnings.
  std::vector<Case> cases = {
      {"postgres", "mysql", std::nullopt,
       kinds + " are not copied from postgres to mysql: their definitions are written in "
               "postgres's own dialect, which mysql cannot run; only tables are copied"},
      {"mariadb", "mysql", std::nullopt, ""},
      {"postgres", "", std::nullopt, ""},
      {"postgres", "postgres", adapter::ErrNotSupported(),
       "postgres cannot list its " + kinds + " yet, so only tables are included"},
      {"postgres", "postgres", Error("permission denied"),
       "the current schema: some " + kinds +
           " could not be read, so they are not included: permission denied"},
  };
  for (const auto& c : cases) {
    FakeSource src;
    src.engine = c.source;
    // The view is there in each case, so an empty job list can only come from the engine pair or
    // from the listing error.
    src.objects = {Obj("view", "v")};
    src.listError = c.listError;
    auto sel = selectSchemaObjects(Context::Background(), src, c.target, {"t"}, CopyAll());
    if (c.warning.empty()) {
      EXPECT_EQ(sel.jobs.size(), 1u) << c.source << " to " << c.target;
      EXPECT_TRUE(sel.warnings.empty()) << c.source << " to " << c.target;
    } else {
      EXPECT_TRUE(sel.jobs.empty()) << c.source << " to " << c.target;
      EXPECT_EQ(sel.warnings, (std::vector<std::string>{c.warning})) << c.source;
    }
    // Whatever becomes of the schema objects, the chosen tables must come through untouched.
    EXPECT_EQ(sel.tables, (std::vector<std::string>{"t"}));
  }
}

TEST(DescribeCounts, KindsInCreationOrder) {
  // "function" sorts before "view" in the map, yet the view is named first because it is created
  // first.
  EXPECT_EQ(describeCounts({{"function", 3}, {"view", 1}}), "1 view, 3 functions");
  EXPECT_EQ(describeCounts({{"materialized_view", 1}}), "1 materialised view");
  EXPECT_EQ(describeCounts({{"materialized_view", 2}, {"type", 2}}),
            "2 types, 2 materialised views");
  EXPECT_EQ(describeCounts({}), "");
}

// Runs the before and after calls of a copy over the jobs of `objects`.
TransferResult RunAll(FakeTarget& t, const std::vector<SchemaObject>& objects, const Options& o) {
  FakeSource src;
  src.objects = objects;
  // The callers leave Objects empty, so everything in the list is chosen.
  auto sel = selectSchemaObjects(Context::Background(), src, "postgres", {}, o);
  TransferResult result;
  // With no reporter the progress is still counted, and it can be read back through snapshot.
  progressTracker tracker(nullptr, static_cast<int>(sel.jobs.size()));
  // One run must serve both calls, since it carries the failures of the first over to the second.
  schemaObjectRun run(Context::Background(), t, sel.jobs, o);
  // A returned error would mean that the run itself stopped, while the failure of a single object
  // goes into result. The last argument is false here, so a failed job may wait, and true below,
  // where failures become final.
  EXPECT_FALSE(run.create(Context::Background(), sel.before(), result, tracker, false));
  EXPECT_FALSE(run.create(Context::Background(), sel.after(), result, tracker, true));
  // A job counts as done once, however often it was tried.
  EXPECT_EQ(tracker.snapshot().ObjectsDone, static_cast<int>(sel.jobs.size()));
  return result;
}

TEST(SchemaObjectRun, RetriesWhileOthersProgressAndRecordsTheLastError) {
  FakeTarget t;
  t.needs = {{"uses_f", "f"}, {"early_seq", "f"}};
  t.broken = {"bad_view"};
  // Traced: the first call tries early_seq, which fails for want of f. The final call starts with
  // early_seq again, then uses_f and bad_view, which all fail, and then makes f. That progress
  // earns another pass, in which early_seq and uses_f succeed and bad_view fails. One more pass
  // over bad_view alone makes no progress, so its error is recorded. Results are listed in the
  // order in which the objects are settled.
  auto result = RunAll(t,
                       {Obj("view", "uses_f"), Obj("view", "bad_view"), Obj("function", "f"),
                        Obj("sequence", "early_seq")},
                       CopyAll());
  // The sequence that failed before the tables is carried to the final call and made first.
  EXPECT_EQ(Outcomes(result),
            (std::vector<std::string>{"public.f", "public.early_seq", "public.uses_f",
                                      "public.bad_view failed: syntax error at bad_view"}));
  // An object absent from the target is retried in replace mode.
  EXPECT_EQ(t.calls,
            (std::vector<std::string>{"early_seq", "early_seq (replace)", "uses_f", "bad_view", "f",
                                      "early_seq (replace)", "uses_f (replace)",
                                      "bad_view (replace)", "bad_view (replace)"}));
}

TEST(SchemaObjectRun, ExistingObjectsFollowThePolicy) {
  struct Case {
    std::string policy;
    std::string outcome;
    std::vector<std::string> calls;
  };
  // Empty calls show that a kept object is never sent to the target. Under "append" and "truncate"
  // the reason says more, as those policies act on rows and a view has none of its own. "drop"
  // goes straight to replace mode with a single call.
  std::vector<Case> cases = {
      {"skip", "public.v skipped: already exists on the target", {}},
      {"append",
       "public.v skipped: already exists on the target; kept, like every existing object under "
       "this policy",
       {}},
      {"truncate",
       "public.v skipped: already exists on the target; kept, like every existing object under "
       "this policy",
       {}},
      {"drop", "public.v", {"v (replace)"}},
  };
  for (const auto& c : cases) {
    FakeTarget t;
    t.existing = {Obj("view", "v")};
    Options o = CopyAll();
    o.OnExisting = c.policy;
    auto result = RunAll(t, {Obj("view", "v")}, o);
    EXPECT_EQ(Outcomes(result), (std::vector<std::string>{c.outcome})) << c.policy;
    EXPECT_EQ(t.calls, c.calls) << c.policy;

    // The plan is checked under the same policy, with a second object that the target lacks. The
    // view precedes the function in creation order, so index 0 is the existing object.
    FakeSource src;
    src.objects = {Obj("view", "v"), Obj("function", "f")};
    auto sel = selectSchemaObjects(Context::Background(), src, "postgres", {}, o);
    auto plan = planSchemaObjects(Context::Background(), t, sel, o);
    // Stops the test here on a wrong size, because the lines below index into the list.
    ASSERT_EQ(plan.objects.size(), 2u);
    EXPECT_EQ(plan.objects[0].Action,
              c.policy == "drop" ? "drop and recreate" : "skip (already exists)");
    EXPECT_EQ(plan.objects[0].Destructive, c.policy == "drop");
    EXPECT_TRUE(plan.objects[0].Exists);
    EXPECT_EQ(plan.objects[1].Action, "create");
    // Only what would be created is counted: the function under each policy, and the view only
    // when it is dropped and recreated.
    std::map<std::string, int> counts{{"function", 1}};
    if (c.policy == "drop") counts["view"] = 1;
    EXPECT_EQ(plan.counts, counts) << c.policy;
  }
}

TEST(SchemaObjectRun, ATargetThatCannotCreateSkipsEveryObjectWithOneWarning) {
  // Implements Target without the SchemaObjectTarget extension, which is what marks a target as
  // unable to create schema objects.
  struct NoWriter : Target {
    Result<void> CreateObject(const Context&, const ObjectSpec&, bool) override { return Ok(); }
    std::string Database() const override { return ""; }
    Result<void> DropObject(const Context&, std::string_view, bool) override { return Ok(); }
    std::string Engine() const override { return "postgres"; }
    Result<void> ExecuteStatement(const Context&, std::string_view) override { return Ok(); }
    Result<int64_t> InsertRows(const Context&, std::string_view, const RowBatch&) override {
      return 0;
    }
    Result<std::vector<adapter::Object>> Objects(const Context&) override { return {}; }
    bool ReadOnly() const override { return false; }
    Result<ObjectSpec> Spec(const Context&, std::string_view) override { return Fail("none"); }
    Result<void> TruncateObject(const Context&, std::string_view) override { return Ok(); }
  } t;
  FakeSource src;
  src.objects = {Obj("view", "v"), Obj("trigger", "tr", "t")};
  Options o = CopyAll();
  auto sel = selectSchemaObjects(Context::Background(), src, "postgres", {}, o);
  TransferResult result;
  progressTracker tracker(nullptr, 2);
  schemaObjectRun run(Context::Background(), t, sel.jobs, o);
  // A view and a trigger both belong to the later stage, so after() covers the two of them.
  EXPECT_FALSE(run.create(Context::Background(), sel.after(), result, tracker, true));
  EXPECT_EQ(Outcomes(result),
            (std::vector<std::string>{"public.v skipped: this target cannot create it",
                                      "public.tr on t skipped: this target cannot create it"}));
  // Two objects are skipped, yet the general warning appears once.
  EXPECT_EQ(result.Warnings,
            (std::vector<std::string>{"this target cannot create " +
                                      std::string(kSchemaObjectKinds) + ", so none are copied"}));
  auto plan = planSchemaObjects(Context::Background(), t, sel, o);
  EXPECT_EQ(plan.objects.at(1).Action, "skip (the target cannot create it)");
  // Skipped objects are left out of the counts, so nothing remains to announce.
  EXPECT_TRUE(plan.counts.empty());
}

TEST(SchemaObjectRun, CancellationStopsAtOnce) {
  FakeTarget t;
  FakeSource src;
  src.objects = {Obj("view", "v")};
  Options o = CopyAll();
  auto sel = selectSchemaObjects(Context::Background(), src, "postgres", {}, o);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the run exists, so the check has to come before the first creation.
  cancel();
  TransferResult result;
  progressTracker tracker(nullptr, 1);
  schemaObjectRun run(ctx, t, sel.jobs, o);
  // Cancellation comes back as the return value and not as the error of an object, which is why
  // the result stays empty.
  auto err = run.create(ctx, sel.after(), result, tracker, true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(Context::Canceled()));
  EXPECT_TRUE(result.Objects.empty());
  EXPECT_TRUE(t.calls.empty());
}

}  // namespace
}  // namespace vl::dbclient::transfer
