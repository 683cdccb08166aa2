/*
 * Reads environment files into variables, edits those variables and compares the saved text byte
 * for byte. Saving takes the file as parsed plus the full list of variables wanted, so an edit, a
 * deletion or an addition is expressed by changing the list. Expected texts cover quoting,
 * comments and foreign items as well as values, because an untouched item must come back as it was
 * written.
 */
#include <gtest/gtest.h>

#include "bru/layout.h"
#include "bru/request.h"
#include "bru/test_fixtures.h"
#include "bru/yaml_doc.h"

namespace vl::bru {
namespace {

using testing::Fixture;

// A failed parse is recorded as a test failure and an empty file is returned, so the test can
// carry on.
File Env(std::string_view text) {
  auto f = ParseYAML(text, RoleEnvironment);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f.value_or(File{});
}

// Merges the variables into the file first and then formats the result; the file passed in is
// const and can be saved from repeatedly.
std::string Saved(const File& f, const std::vector<Variable>& vars) {
  auto out = LayoutYAML.Format(WriteEnvironment(&f, vars), RoleEnvironment);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

// Plain variables come first and secrets after them, wherever the file lists them. The fixture's
// four plain items and one secret make five, which puts the secret at index 4.
TEST(YAMLEnvironment, Reads) {
  File f = Env(Fixture("environment.yml"));
  EXPECT_EQ(Value(f.Block("meta"), "name"), "Staging");
  EXPECT_EQ(pairs(f.Block("vars")), (std::vector<Pair>{{"base", "https://staging.example.test"},
                                                       {"region", "eu-1", true},
                                                       {"typed", "x"},
                                                       {"", ""}}));  // the note item
  ASSERT_NE(f.Block("vars:secret"), nullptr);
  EXPECT_EQ(f.Block("vars:secret")->Kind, KindList);
  EXPECT_EQ(pairs(f.Block("vars:secret")), (std::vector<Pair>{{"token", ""}}));
  std::vector<Variable> vars = ReadEnvironment(f);
  ASSERT_EQ(vars.size(), 5u);
  EXPECT_EQ(vars[4].Key, "token");
  EXPECT_TRUE(vars[4].Secret);
  EXPECT_EQ(vars[4].Value, "");  // the value in the file is not read
}

// Reading and saving without an edit must be lossless, including for the items that reading
// reduces to an empty pair.
TEST(YAMLEnvironment, SavingTheSameVariablesChangesNothing) {
  const std::string text = Fixture("environment.yml");
  File f = Env(text);
  EXPECT_EQ(Saved(f, ReadEnvironment(f)), text);
}

// Each case states the whole expected file, put together from the pieces below, so a change that
// leaks into a neighbouring item shows up. Item 42 has no name but still takes a place in the
// list, which is why c is at index 3 and t at index 4.
TEST(YAMLEnvironment, EditsTouchOnlyTheirItems) {
  const std::string text =
      "name: Staging\n"
      "variables:\n"
      "  - name: a   # first\n"
      "    value: '1'\n"
      "  - name: b\n"
      "    value: \"2\"\n"
      "    description: kept\n"
      "  - 42\n"
      "  - name: c\n"
      "    value: 3\n"
      "    disabled: false\n"
      "  - name: t\n"
      "    value: {type: string, data: old}\n"
      "other: [1, 2]   # untouched\n";
  File f = Env(text);
  std::vector<Variable> vars = ReadEnvironment(f);
  ASSERT_EQ(vars.size(), 5u);  // a, b, the item 42 (no name), c, t
  struct Case {
    const char* name;
    std::function<void(std::vector<Variable>&)> edit;
    std::string want;
  };
  const std::string head = "name: Staging\nvariables:\n";
  // The changed entry is written anew by the emitter, so its comment gets one blank before it.
  const std::string a = "  - name: a # first\n    value: '1'\n";
  // The quotes around 2 and the description have to survive a change to another item. When b's own
  // value changes to two, the description stays and the new value needs no quotes.
  const std::string b = "  - name: b\n    value: \"2\"\n    description: kept\n";
  const std::string c = "  - name: c\n    value: 3\n    disabled: false\n";
  // A value with a type takes the edit in its data, and the flow style in braces stays.
  const std::string t = "  - name: t\n    value: {type: string, data: old}\n";
  const std::string tail = "other: [1, 2]   # untouched\n";
  for (const Case& k : std::vector<Case>{
           {"change one value", [](auto& v) { v[1].Value = "two"; },
            head + a + "  - name: b\n    value: two\n    description: kept\n  - 42\n" + c + t +
                tail},
           {"disable", [](auto& v) { v[0].Enabled = false; },
            head + "  - name: a # first\n    value: '1'\n    disabled: true\n" + b + "  - 42\n" +
                c + t + tail},
           {"a typed value keeps its type", [](auto& v) { v[4].Value = "new"; },
            head + a + b + "  - 42\n" + c + "  - name: t\n    value: {type: string, data: new}\n" +
                tail},
           {"delete", [](auto& v) { v.erase(v.begin()); }, head + b + "  - 42\n" + c + t + tail},
           {"add",
            [](auto& v) {
              // The last two fields are enabled and secret. Enabled false comes out as disabled:
              // true, and the text 4 is quoted so that it does not read back as a number.
              v.push_back({"d", "4", false, false});
            },
            head + a + b + "  - 42\n" + c + t +
                "  - name: d\n    value: \"4\"\n    disabled: true\n" + tail},
           {"turn secret", [](auto& v) { v[1].Secret = true; },
            head + a + "  - secret: true\n    name: b\n    description: kept\n  - 42\n" + c + t +
                tail},
           {"every variable removed, a foreign item stays", [](auto& v) { v.clear(); },
            head + "  - 42\n" + tail},
       }) {
    SCOPED_TRACE(k.name);
    // Every case starts from the variables as read, so edits do not add up.
    std::vector<Variable> edited = vars;
    k.edit(edited);
    EXPECT_EQ(Saved(f, edited), k.want);
  }
}

// Switching the kind of a variable changes two keys at once: the secret flag goes as the value
// arrives, and the other way round. The flag is inserted before the name because the item order
// ranks it first.
TEST(YAMLEnvironment, ASecretTurnedPlainGetsItsValueBack) {
  File f = Env("variables:\n  - name: k\n    secret: true\n");
  EXPECT_EQ(Saved(f, {{"k", "v", true, false}}), "variables:\n  - name: k\n    value: v\n");
  // And the way there: the value in the file is removed, not just left unread.
  File plain = Env("variables:\n  - name: k\n    value: v\n");
  EXPECT_EQ(Saved(plain, {{"k", "v", true, true}}), "variables:\n  - secret: true\n    name: k\n");
}

// Pairing goes by name and then by position. Two variables k claim the first two items, and the
// third item is removed.
TEST(YAMLEnvironment, DuplicateNamesPairInOrder) {
  File f =
      Env("variables:\n  - name: k\n    value: 1\n  - name: k\n    value: 2\n"
          "  - name: k\n    value: 3\n");
  EXPECT_EQ(Saved(f, {{"k", "1", true, false}, {"k", "2", true, false}}),
            "variables:\n  - name: k\n    value: 1\n  - name: k\n    value: 2\n");
}

// An empty file gets items built from nothing. The secret's text s3cret must not appear in the
// output, while its name and its disabled flag do.
TEST(YAMLEnvironment, NewFilesAndNames) {
  std::vector<Variable> vars = {{"base", "http://x", true, false}, {"key", "s3cret", false, true}};
  EXPECT_EQ(Saved(File{}, vars),
            "variables:\n  - name: base\n    value: http://x\n"
            "  - secret: true\n    name: key\n    disabled: true\n");
  // The name is written only when the file is given one.
  File f = Env("variables: []\n");
  File named = WriteEnvironment(&f, {});
  LayoutYAML.NameEnvironment(named, "Prod");
  // With no variables left the key itself is dropped, so the name is the sole entry.
  EXPECT_EQ(LayoutYAML.Format(named, RoleEnvironment).value_or(""), "name: Prod\n");
}

// The writer's output is parsed again before it is returned, and a failure there becomes an error
// instead of a broken file.
TEST(YAMLEnvironment, AWriteThatWouldNotReadBackFails) {
  // Deleting the anchored variable would leave the alias below without its anchor.
  File f = Env("variables:\n  - &v {name: a, value: '1'}\nnote: *v\n");
  auto out = LayoutYAML.Format(WriteEnvironment(&f, {}), RoleEnvironment);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("the edited file would not read back: "))
      << out.error().message();
}

}  // namespace
}  // namespace vl::bru
