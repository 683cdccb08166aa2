#include "cfgtpl/cfgtpl.h"

#include <gtest/gtest.h>

namespace vl::cfgtpl {
namespace {

TEST(Render, PlaceholdersAndMissingNames) {
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> vars;
    std::string content;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"filled", "port: {{ PORT }}", {{"PORT", "8080"}}, "port: 8080", {}},
      {"missing stays as written", "port: {{ PORT }}", {}, "port: {{ PORT }}", {"PORT"}},
      {"no blanks needed", "{{A}}-{{  A  }}", {{"A", "x"}}, "x-x", {}},
      {"listed once, in order of first use",
       "{{ B }} {{ A }} {{B}} {{ B }}",
       {},
       "{{ B }} {{ A }} {{B}} {{ B }}",
       {"B", "A"}},
      {"empty value replaces", "a{{ X }}b", {{"X", ""}}, "ab", {}},
      {"not placeholders",
       "{{ }} {{a b}} {{a/b}} {{}} { {x} }",
       {},
       "{{ }} {{a b}} {{a/b}} {{}} { {x} }",
       {}},
      {"dots and dashes",
       "{{ db.host-1 }}:{{ db_port }}",
       {{"db.host-1", "h"}, {"db_port", "5"}},
       "h:5",
       {}},
      {"values are not expanded again", "{{ A }}", {{"A", "{{ B }}"}, {"B", "no"}}, "{{ B }}", {}},
      {"case matters", "{{ port }}", {{"PORT", "1"}}, "{{ port }}", {"port"}},
      {"empty body", "", {}, "", {}},
      {"multi-line", "a: {{ A }}\nb: {{ A }}\n", {{"A", "1"}}, "a: 1\nb: 1\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = Render(c.body, c.vars);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.missing, c.missing);
  }
}

TEST(Validate, FormatsAndTheirErrors) {
  struct Case {
    const char* format;
    std::string text;
    bool ok;
    const char* prefix;  // of the error
  };
  const Case cases[] = {
      {"json", R"({"a": [1, 2]})", true, ""},
      {"json", "  42 \n", true, ""},
      {"json", "", false, "invalid JSON: "},
      {"json", R"({"a": 1} {"b": 2})", false, "invalid JSON: "},
      {"json", "{'a': 1}", false, "invalid JSON: "},
      {"json", R"({"a": )", false, "invalid JSON: "},
      {"yaml", "a: 1\nb: [x, y]\n", true, ""},
      {"yaml", "", true, ""},
      {"yaml", "a: 1\n---\nb: 2\n", true, ""},
      {"yaml", "a: [1, 2\n", false, "invalid YAML: "},
      {"yaml", "a: 1\n  b: 2\n", false, "invalid YAML: "},
      {"yaml", "key: \"unterminated\n", false, "invalid YAML: "},
      {"text", "{ not json", true, ""},
      {"", "{ not json", true, ""},
      {"JSON", "{ not json", true, ""},  // only the exact names are checked
      {"YAML", "a: [", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + ": " + c.text);
    auto r = Validate(c.format, c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
      EXPECT_GT(r.error().message().size(), std::string_view(c.prefix).size());
    }
  }
}

TEST(Validate, YamlErrorNamesTheLine) {
  auto r = Validate("yaml", "a: 1\n  b: 2\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid YAML: 2:5: invalid multiline plain key");
}

}  // namespace
}  // namespace vl::cfgtpl
