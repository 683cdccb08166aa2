#include "coderun/lang.h"

#include <gtest/gtest.h>

namespace vl::coderun {
namespace {

TEST(LangTest, LookupTrimsAndFoldsCaseButKnowsNoFenceNames) {
  auto [py, ok] = Lookup(" Python ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(py.ID, "python");
  EXPECT_EQ(py.Env(), std::vector<std::string>{"PYTHONUNBUFFERED=1"});
  EXPECT_FALSE(Lookup("javascript").second);
  EXPECT_FALSE(Lookup("js").second);
}

TEST(LangTest, AllAndIDsAreSortedByID) {
  EXPECT_EQ(IDs(), (std::vector<std::string>{"go", "java", "node", "python", "rust"}));
  std::vector<std::string> labels;
  for (const auto& l : All()) labels.push_back(l.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Go", "Java", "Node.js", "Python", "Rust"}));
  EXPECT_EQ(Lookup("node").first.Names(false), (std::vector<std::string>{"node", "nodejs"}));
  EXPECT_EQ(Lookup("python").first.Names(true),
            (std::vector<std::string>{"python", "python3", "py"}));
}

TEST(LangTest, Steps) {
  struct Case {
    std::string lang, program;
    bool windows;
    std::vector<Step> want;
  };
  const Case cases[] = {
      {"go", "go", false, {{{"go", "build", "-o", "main", "main.go"}}, {{"main"}, true}}},
      {"rust",
       "rustc",
       true,
       {{{"rustc", "--edition", "2021", "-o", "main.exe", "main.rs"}}, {{"main.exe"}, true}}},
      {"python", "C:\\Windows\\PY.EXE", true, {{{"C:\\Windows\\PY.EXE", "-3", "main.py"}}}},
      {"python", "py", true, {{{"py", "-3", "main.py"}}}},
      {"python", "C:\\Python312\\python.exe", true, {{{"C:\\Python312\\python.exe", "main.py"}}}},
      {"node", "node", true, {{{"node", "main.js"}}}},
      {"java", "/usr/bin/java", false, {{{"/usr/bin/java", "Main.java"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Steps(Lookup(c.lang).first, c.program, c.windows), c.want)
        << c.lang << " " << c.program;
  }
}

TEST(LangTest, IsPyLauncher) {
  EXPECT_TRUE(IsPyLauncher("py"));
  EXPECT_TRUE(IsPyLauncher("C:\\Windows\\py.exe\\"));
  EXPECT_FALSE(IsPyLauncher("python"));
  EXPECT_FALSE(IsPyLauncher(""));
}

TEST(LangTest, CommandLine) {
  EXPECT_EQ(CommandLine(Steps(Lookup("go").first, "/usr/local/go/bin/go", false)),
            "/usr/local/go/bin/go build -o main main.go && ./main");
  EXPECT_EQ(CommandLine(Steps(Lookup("go").first, "C:\\Program Files\\Go\\bin\\go.exe", true)),
            "\"C:\\Program Files\\Go\\bin\\go.exe\" build -o main.exe main.go && ./main.exe");
  EXPECT_EQ(CommandLine({Step{{"prog", ""}}, Step{{"/tmp/x"}, true}}), "prog \"\" && /tmp/x");
}

}  // namespace
}  // namespace vl::coderun
