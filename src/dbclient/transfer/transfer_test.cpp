/*
 * Checks the decision logic of a transfer without opening a database: option normalisation, target
 * naming, the bounded warning list, the action planned for an object and the wording of name
 * lists. The tests call these functions with plain options, strings and flags, and the larger ones
 * loop over a table of cases. Texts are compared in full, so changing the wording of a message
 * means changing it here too.
 */
#include "dbclient/transfer/transfer.h"

#include <gtest/gtest.h>

#include "dbclient/transfer/copy.h"

namespace vl::dbclient::transfer {
namespace {

TEST(TransferOptions, Normalise) {
  struct Case {
    const char* name;
    Options in;
    std::string error;  // empty: passes
  };
  Options base;
  // Default options are refused for selecting nothing, so the cases built from this base need a
  // selection to reach the check they are about.
  base.Structure = true;
  // Each case edits its own copy of base, so no change leaks into another case.
  auto with = [&](auto f) {
    Options o = base;
    f(o);
    return o;
  };
  std::vector<Case> cases = {
      {"nothing selected", Options{}, ErrNothingSelected().message()},
      {"upper-case format", with([](Options& o) { o.Format = "SQL"; }),
       "unknown format \"SQL\" (want \"sql\", \"jsonl\" or \"csv\")"},
      {"upper-case policy", with([](Options& o) { o.OnExisting = "Skip"; }),
       "unknown policy for existing objects: \"Skip\""},
      {"dotted target schema", with([](Options& o) { o.TargetSchema = "sales.eu"; }),
       "invalid target schema \"sales.eu\""},
      {"digit first", with([](Options& o) { o.TargetSchema = "9sales"; }),
       "invalid target schema \"9sales\""},
      {"dollar and hash", with([](Options& o) { o.TargetSchema = "sales$1"; }), ""},
      {"merge", with([](Options& o) {
         o.TargetSchema = "t";
         // Trimming, then dropping the repeat and the empty entry, leaves "a" and "b", hence the 2
         // in the message.
         o.SourceSchemas = {" a", "a", "", "b"};
       }),
       "a single target schema cannot hold 2 source schemas without merging objects of the same "
       "name; copy one source schema at a time, or clear the target schema to keep their own "
       "names"},
      {"blank objects", with([](Options& o) {
         // An untouched object list passes, but a list whose entries are all blank is refused.
         o.Objects = {" ", ""};
       }),
       "every named object was blank"},
      {"nul in a name", with([](Options& o) { o.Objects = {std::string("a\0b", 3)}; }),
       "invalid identifier \"a\\x00b\""},
  };
  for (const auto& c : cases) {
    auto r = c.in.Normalise();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // ASSERT leaves the test here on an unexpected success, before error() is read from a result
      // that holds none.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  ASSERT_FALSE(Options{}.Normalise());
  // Checks the error's identity as well as its text, so callers can test for it with Is.
  EXPECT_TRUE(Options{}.Normalise().error().Is(ErrNothingSelected()));

  Options o = base;
  o.BatchSize = -5;
  o.TargetSchema = "  sales ";
  // Object names are the source's own: kept exactly, repeats dropped.
  o.Objects = {" .hidden. ", "a\nDROP TABLE victim; --", "t2", " .hidden. ", " "};
  auto n = o.Normalise();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Format, "sql");
  EXPECT_EQ(n->OnExisting, "skip");
  // A size of -5 falls back to 500, while the 20000 set below is kept.
  EXPECT_EQ(n->BatchSize, 500);
  EXPECT_EQ(n->TargetSchema, "sales");
  // Five entries become three: the second " .hidden. " is a repeat and " " is blank. Spaces around
  // a kept name stay, unlike those around the target schema.
  EXPECT_EQ(n->Objects, (std::vector<std::string>{" .hidden. ", "a\nDROP TABLE victim; --", "t2"}));
  o.BatchSize = 20000;
  EXPECT_EQ(o.Normalise()->BatchSize, 20000);
}

TEST(TransferOptions, TargetNameAndSplit) {
  Options o;
  o.TargetSchema = "archive";
  EXPECT_EQ(o.TargetName("public.users"), "archive.users");
  EXPECT_EQ(o.TargetName("users"), "archive.users");
  // With two dots the schema part is ambiguous, so the whole name is kept behind the target
  // schema.
  EXPECT_EQ(o.TargetName("a.b.c"), "archive.a.b.c");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitQualified("public.users"), P("public", "users"));
  // Anything but two non-empty, unquoted parts around a single dot comes back whole with an empty
  // schema.
  for (const char* bare : {"users", ".users", "public.", "a.b.c", "\"a.b\"", "[a].b"}) {
    EXPECT_EQ(splitQualified(bare), P("", bare)) << bare;
  }
}

TEST(TransferResult, WarningsAreBounded) {
  TransferResult r;
  for (int i = 0; i < 499; ++i) r.warn("w");
  EXPECT_EQ(r.Warnings.size(), 499u);
  // The 500th warning is not stored: the last slot becomes a count. It reads 1 here and 101 after
  // 100 more, while the size stays at 500.
  r.warn("x");
  EXPECT_EQ(r.Warnings.back(), "1 further warning suppressed");
  for (int i = 0; i < 100; ++i) r.warn("y");
  EXPECT_EQ(r.Warnings.size(), 500u);
  EXPECT_EQ(r.Warnings.back(), "101 further warnings suppressed");
  // An empty result writes null for its objects and leaves the warnings out.
  EXPECT_EQ(json::Write(JsonEncode(TransferResult{})), R"({"objects":null,"rows":0,"bytes":0})");
}

// Every row of the action table, with its destructive flag.
TEST(CopyPlanActions, Table) {
  struct Case {
    bool exists;
    std::string policy;
    bool structure, data;
    std::string action;
    bool destructive;
  };
  // Only dropping or emptying an object that exists counts as destructive; a refused drop touches
  // nothing, so its flag is false.
  std::vector<Case> cases = {
      {false, "skip", true, true, "create and load", false},
      {false, "drop", true, false, "create empty", false},
      {false, "append", false, true, "load (the target does not have this object)", false},
      {true, "skip", true, true, "skip", false},
      {true, "drop", true, false, "drop and recreate", true},
      {true, "drop", false, true, "refused: drop needs Structure to recreate", false},
      {true, "truncate", false, true, "empty, then load", true},
      {true, "truncate", true, false, "empty, then load", true},
      {true, "append", false, true, "append", false},
      {true, "append", true, false, "skip (already exists, structure only)", false},
  };
  for (const auto& c : cases) {
    Options o;
    o.OnExisting = c.policy;
    o.Structure = c.structure;
    o.Data = c.data;
    auto [action, destructive] = plannedAction(c.exists, o);
    EXPECT_EQ(action, c.action) << c.policy << c.exists;
    EXPECT_EQ(destructive, c.destructive) << c.policy << c.exists;
  }
}

TEST(CopyPlanText, Lists) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("t" + std::to_string(i));
  // Ten of the twelve names are shown and the remaining two counted; a list within the limit gets
  // no suffix.
  EXPECT_EQ(listSome(twelve, 10), "t1, t2, t3, t4, t5, t6, t7, t8, t9, t10 and 2 more");
  EXPECT_EQ(listSome({"a", "b"}, 10), "a, b");
  EXPECT_EQ(quoteAll({"Email", "A\"ge"}), "\"Email\", \"A\\\"ge\"");
  EXPECT_EQ(foreignTablesLeftOut(twelve),
            "left out, as foreign tables whose rows are on another server: t1, t2, t3, t4, t5, "
            "t6, t7, t8, t9, t10 and 2 more. Select one by name to transfer it as a plain table "
            "of its current rows.");
}

}  // namespace
}  // namespace vl::dbclient::transfer
