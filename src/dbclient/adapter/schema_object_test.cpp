/*
 * Exercises the adapter layer's schema-object helpers: creation order, key and label text,
 * recognition of "already exists" errors, expression parts of indexes, and the free functions that
 * ask an adapter for an ability. Most tests run a table of cases through one function and print
 * the case when it fails. The ability tests use two fake adapters that touch no database: one
 * shows what callers get when an ability is missing, the other records what is replayed through
 * it.
 */
#include "dbclient/adapter/schema_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbclient/adapter/registry.h"

namespace vl::dbclient::adapter {
namespace {

// Dependencies come before the schema, so a test that needs only a schema passes {} for them.
// Table and Engine stay at their defaults; tests that need them set them on the result.
SchemaObject Obj(std::string kind, std::string name, std::vector<std::string> deps = {},
                 std::string schema = "") {
  SchemaObject o;
  o.Kind = std::move(kind);
  o.Name = std::move(name);
  o.Schema = std::move(schema);
  o.DependsOn = std::move(deps);
  return o;
}

// Only names are compared, so the objects within one sorting case need distinct names for the
// order to be visible.
std::vector<std::string> Names(const std::vector<SchemaObject>& objs) {
  std::vector<std::string> out;
  for (const SchemaObject& o : objs) out.push_back(o.Name);
  return out;
}

// Kind rank decides first, and dependencies reorder only objects of the same kind. In the chain
// case a reads c and b reads a, so the input a, b, c must come out as c, a, b. The cases also fix
// what must not matter: a view naming a function stays ahead of it, a dependency that is not in
// the list moves nothing, and a cycle must end with the input order kept.
TEST(SortSchemaObjects, RankThenDependenciesOfTheSameKind) {
  struct Case {
    std::string what;
    std::vector<SchemaObject> in;
    std::vector<std::string> want;
  };
  // The temporary vector is the range itself, so it lives until the loop ends and the reference to
  // each case stays valid.
  for (const Case& c : std::vector<Case>{
           {"ranks, unknown kinds first, stable within a rank",
            {Obj("trigger", "t1"), Obj("view", "v1"), Obj("function", "f"), Obj("view", "v2"),
             Obj("type", "ty"), Obj("sequence", "sq"), Obj("table", "x"), Obj("procedure", "p"),
             Obj("materialized_view", "mv")},
            {"x", "ty", "sq", "v1", "v2", "mv", "f", "p", "t1"}},
           {"a view moves behind the view it reads",
            {Obj("view", "v2", {"v1"}), Obj("view", "v1")},
            {"v1", "v2"}},
           {"a chain",
            {Obj("view", "a", {"c"}), Obj("view", "b", {"a"}), Obj("view", "c")},
            {"c", "a", "b"}},
           {"schema-qualified and differently cased names",
            {Obj("view", "v2", {"S.V1"}, "s"), Obj("view", "v1", {}, "s")},
            {"v1", "v2"}},
           {"a dependency of another kind does not move it",
            {Obj("view", "v", {"f"}), Obj("function", "f")},
            {"v", "f"}},
           {"unknown dependencies are ignored",
            {Obj("view", "b", {"nowhere"}), Obj("view", "a")},
            {"b", "a"}},
           {"a cycle ends", {Obj("view", "x", {"y"}), Obj("view", "y", {"x"})}, {"x", "y"}},
       }) {
    // The sort works in place and the case is const, hence the copy.
    std::vector<SchemaObject> objs = c.in;
    SortSchemaObjects(objs);
    EXPECT_EQ(Names(objs), c.want) << c.what;
  }
}

// The key is lower case and leaves the schema out, while the qualified name and the label keep the
// spelling and add the schema when there is one.
TEST(SchemaObject, KeyNameAndLabel) {
  SchemaObject trg = Obj("trigger", "Trg", {}, "s");
  // A trigger belongs to a table, so the table becomes a third part of the key and an "on T1" in
  // the label.
  trg.Table = "T1";
  EXPECT_EQ(trg.Key(), "trigger|trg|t1");
  EXPECT_EQ(trg.QualifiedName(), "s.Trg");
  EXPECT_EQ(trg.Label(), "trigger s.Trg on T1");
  SchemaObject v = Obj("view", "V");
  EXPECT_EQ(v.Key(), "view|v");
  EXPECT_EQ(v.QualifiedName(), "V");
  EXPECT_EQ(v.Label(), "view V");
  SchemaObject seq = Obj("sequence", "n", {}, "s");
  // A sequence may carry a table too, but it must show up in neither key nor label; only the
  // trigger above gets that treatment.
  seq.Table = "owner";
  EXPECT_EQ(seq.Key(), "sequence|n");
  EXPECT_EQ(seq.Label(), "sequence s.n");

  // The pair is the rank and whether the kind is known. An unknown kind such as "table" gets -1,
  // which is below the 0 of "type" and explains why x leads the first sorting case.
  EXPECT_EQ(SchemaObjectOrder("type"), std::make_pair(0, true));
  EXPECT_EQ(SchemaObjectOrder("trigger"), std::make_pair(6, true));
  EXPECT_EQ(SchemaObjectOrder("table"), std::make_pair(-1, false));
  EXPECT_TRUE(IsSchemaObjectKind("materialized_view"));
  EXPECT_FALSE(IsSchemaObjectKind("collection"));
  // Sequences have to exist before the tables, views only afterwards.
  EXPECT_TRUE(CreatedBeforeTables("sequence"));
  EXPECT_FALSE(CreatedBeforeTables("view"));
}

// An error counts when it is the sentinel, also beneath a wrap, or when its text matches a known
// driver wording in whatever case. The last two cases set the limit: "duplicate" alone is not
// enough, since a duplicate column name says nothing about the object existing.
TEST(IsAlreadyExists, Cases) {
  // No error at all is not an "already exists" error.
  EXPECT_FALSE(IsAlreadyExists(nullptr));
  struct Case {
    Error err;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {ErrAlreadyExists(), true},
           {ErrAlreadyExists().Wrap("creating t"), true},
           {Error("table \"t\" already exists"), true},
           {Error("ERROR: relation \"t\" Already Exists (SQLSTATE 42P07)"), true},
           {Error("There is already an object named 't' in the database."), true},
           {Error("Error 1050: Duplicate table 't'"), true},
           {Error("Error 1061: Duplicate key name 'i'"), true},
           {Error("Error 1826: Duplicate foreign key constraint name 'fk'"), true},
           {Error("ORA-00955: name is already used by an existing object"), true},
           {Error("ORA-02264: name already used by an existing constraint"), true},
           {Error("no such table: t"), false},
           {Error("duplicate column name: x"), false},
       }) {
    EXPECT_EQ(IsAlreadyExists(c.err), c.want) << c.err.message();
  }
}

TEST(Index, IsExpressionPart) {
  Index a;
  // With no Expressions given, the placeholder text in Columns is what marks an expression part.
  // Position 2 is past the end and answers false instead of failing.
  a.Columns = {"a", "(expression)"};
  EXPECT_FALSE(a.IsExpressionPart(0));
  EXPECT_TRUE(a.IsExpressionPart(1));
  EXPECT_FALSE(a.IsExpressionPart(2));
  Index b;
  b.Columns = {"a", "b"};
  // A blank entry means a plain column, so part 0 is none. Part 2 lies beyond the two columns but
  // has an expression, so it still counts; part 3 is beyond both lists.
  b.Expressions = {" ", "lower(b)", "c + 1"};
  EXPECT_FALSE(b.IsExpressionPart(0));
  EXPECT_TRUE(b.IsExpressionPart(1));
  EXPECT_TRUE(b.IsExpressionPart(2));
  EXPECT_FALSE(b.IsExpressionPart(3));
}

// An adapter with no abilities at all, and one that can replay schema objects.
class BareAdapter : public Adapter {
 public:
  // The name matters to the replay tests, where it is compared with the engine a definition came
  // from.
  explicit BareAdapter(std::string name = "bare") : name_(std::move(name)) {}
  Result<void> Close() override { return Ok(); }
  Result<void> Connect(const QueryContext&, std::string_view) override { return Ok(); }
  Result<std::vector<std::string>> Databases(const QueryContext&) override {
    return std::vector<std::string>{};
  }
  Result<QueryResult> Execute(const QueryContext&, std::string_view) override {
    return QueryResult{};
  }
  std::string Name() const override { return name_; }
  Result<void> Ping(const QueryContext&) override { return Ok(); }
  Result<std::vector<std::string>> Tables(const QueryContext&) override {
    // These two names are what the ObjectsOf fallback is expected to turn into objects.
    return std::vector<std::string>{"a", "b"};
  }

 private:
  std::string name_;
};

class ReplayingAdapter : public BareAdapter, public SchemaObjectWriter {
 public:
  using BareAdapter::BareAdapter;
  Result<void> CreateSchemaObject(const QueryContext&, const SchemaObject& o, std::string_view,
                                  std::string_view, bool) override {
    // Recording the name lets a test tell an object that reached the writer from one refused
    // before it.
    created.push_back(o.Name);
    return Ok();
  }
  std::vector<std::string> created;
};

TEST(AbilityFunctions, MissingAbilitiesAnswerNotSupported) {
  BareAdapter a;
  const QueryContext ctx = vl::Context::Background();
  // The errors are gathered first so that one loop can hold them all to the same sentinel and the
  // same text.
  std::vector<Error> errs;
  errs.push_back(ColumnsOf(ctx, a, "t").error());
  errs.push_back(IndexesOf(ctx, a, "t").error());
  errs.push_back(ForeignKeysOf(ctx, a, "t").error());
  errs.push_back(DDLOf(ctx, a, "t").error());
  errs.push_back(CurrentSchemaOf(ctx, a).error());
  errs.push_back(ApplyRowEditsOf(ctx, a, {}).error());
  errs.push_back(SchemasOf(ctx, a).error());
  errs.push_back(ObjectsInSchemaOf(ctx, a, "s").error());
  errs.push_back(SchemaObjectsOf(ctx, a, "s").error());
  errs.push_back(ExecuteReadOnlyOf(ctx, a, "select 1").error());
  errs.push_back(CreateSchemaObjectOf(ctx, a, Obj("view", "v"), "", "", false).error());
  for (const Error& e : errs) {
    EXPECT_TRUE(e.Is(ErrNotSupported())) << e.message();
    EXPECT_EQ(e.message(), "not supported by this driver");
  }
  // Added context must not hide the sentinel from callers that test for it.
  EXPECT_TRUE(ErrNotSupported().Wrap("listing").Is(ErrNotSupported()));
  EXPECT_EQ(CurrentDatabaseOf(a), "");
  // Without a listing of its own, the table names stand for the objects.
  auto objs = ObjectsOf(ctx, a);
  ASSERT_TRUE(objs);
  EXPECT_EQ(*objs, (std::vector<Object>{{"a", "table", -1, ""}, {"b", "table", -1, ""}}));
}

TEST(CreateSchemaObjectOf, RefusesDefinitionsOfAnotherEngine) {
  const QueryContext ctx = vl::Context::Background();
  ReplayingAdapter mysql("mysql");
  SchemaObject v = Obj("view", "v");
  v.Engine = "mariadb";
  // Engine names need not be equal: mariadb definitions replay on mysql, and sqlite3 ones on
  // sqlite further down, while postgres on mysql is refused.
  EXPECT_TRUE(CreateSchemaObjectOf(ctx, mysql, v, "a", "b", false));
  v.Engine = "postgres";
  auto r = CreateSchemaObjectOf(ctx, mysql, v, "a", "b", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "its definition was read from postgres and cannot be replayed on mysql");
  // A single "v" proves that the refused call never got to the writer.
  EXPECT_EQ(mysql.created, std::vector<std::string>{"v"});
  ReplayingAdapter sqlite("sqlite");
  v.Engine = "sqlite3";
  EXPECT_TRUE(CreateSchemaObjectOf(ctx, sqlite, v, "", "", true));
}

}  // namespace
}  // namespace vl::dbclient::adapter
