/*
 * Checks the labels and their text helpers on fixed strings, then reads the command line of a
 * child process through /proc. The label cases go through processLabel, so splitting, the choice
 * between Java and Node, and the fallback to the id are tested together. The last test needs
 * Linux's /proc and /bin/sleep.
 */
#include "api/modules/memory/process_labels.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::modules::memory {
namespace {

TEST(SplitCommandLine, Quoting) {
  using V = std::vector<std::string>;
  // The blank before x is a tab, and the two spaces after java must not produce an empty argument.
  EXPECT_EQ(splitCommandLine(R"(java  -jar "C:\Program Files\a.jar"	x)"),
            (V{"java", "-jar", R"(C:\Program Files\a.jar)", "x"}));
  EXPECT_EQ(splitCommandLine(R"(a "" b)"), (V{"a", "", "b"}));
  EXPECT_EQ(splitCommandLine(R"(a"b c"d)"), (V{"ab cd"}));
  EXPECT_EQ(splitCommandLine("   "), V{});
}

// The cases share one id, so an expected "java 4812" or "node 4812" marks a command line that
// names no program. "java @args.txt -jar" is one: the argument file is skipped and -jar has no
// value after it.
TEST(ProcessLabel, JavaAndNodeCommandLines) {
  struct Case {
    std::string name, command, want;
  };
  for (const Case& c : std::vector<Case>{
           {"java.exe", "java -Xmx512m -classpath lib/* com.example.billing.Main", "Main"},
           {"javaw.exe", R"(javaw -jar C:\apps\Orders.JAR)", "Orders"},
           {"java", "java -m app.module/org.acme.Server", "Server"},
           {"java", "java --module-path mods --add-modules x -Dk=v org.acme.Tool arg", "Tool"},
           {"java", "java @args.txt -jar", "java 4812"},
           {"java", "java @args.txt -jar /opt/app/billing.jar", "billing"},
           {"java", "java -version", "java 4812"},
           {"node.exe", R"(node C:\svc\api\server.js)", "api/server.js"},
           {"node", "node server.js", "server.js"},
           {"node", R"(node D:\server.js)", "server.js"},
           {"node", R"(node C:\w\node_modules\@nestjs\cli\bin\nest.js start --watch)",
            "nest start"},
           {"node", "node node_modules/next/dist/bin/next dev", "next dev"},
           {"node", R"(node C:\w\node_modules\pm2\bin\cli.js start app.js restart)",
            "pm2 start app.js"},
           {"node", "node -e console.log(1)", "node 4812"},
           {"node", "node -r dotenv/config app.js", "app.js"},
           {"node", "node --inspect --title svc /srv/shop/./lib/../main.js", "shop/main.js"},
           {"NODE.EXE", "node", "node 4812"},
       }) {
    procmem::Process p{.PID = 4812, .Name = c.name, .Command = c.command};
    EXPECT_EQ(processLabel(p), c.want) << c.command;
  }
}

// "nod" shows that runtimeOf answers "java" for whatever does not begin with "node", not just for
// Java names.
TEST(ProcessLabel, WhichProcessesCountAndTheirRuntime) {
  EXPECT_TRUE(countsAsProgram("NODE.EXE"));
  EXPECT_TRUE(countsAsProgram("javaw"));
  EXPECT_FALSE(countsAsProgram("nodemon.exe"));
  EXPECT_EQ(runtimeOf("NODE.EXE"), "node");
  EXPECT_EQ(runtimeOf("java"), "java");
  EXPECT_EQ(runtimeOf("nod"), "java");
}

// Mostly the edges: empty text, bare slashes, a dot at the end, and ".." at the root against ".."
// in a relative path.
TEST(ProcessLabel, TextHelpers) {
  EXPECT_EQ(simpleClass("com.example.App"), "App");
  EXPECT_EQ(simpleClass("mod/pkg.Main"), "Main");
  EXPECT_EQ(simpleClass("trailing."), "trailing.");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("///"), "/");
  EXPECT_EQ(baseName(R"(a\b\c.jar)"), "c.jar");
  EXPECT_EQ(baseName("a/b/"), "b");
  EXPECT_EQ(cleanPath("a//b/./c/../d"), "a/b/d");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath("../x"), "../x");
  EXPECT_EQ(nodePackage("x/node_modules/a/node_modules/@s/pkg/i.js"), "pkg");
  EXPECT_EQ(nodePackage("node_modules/lone"), "lone");
  EXPECT_EQ(nodePackage("src/app.js"), "");
  EXPECT_EQ(trimSuffixFold("A.JAR", ".jar"), "A");
}

TEST(ProcessCommandLine, ArgumentsOfARealProcess) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    // Reached when exec fails; _exit ends the copy at once, so it does not go on to run the
    // remaining tests.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::vector<std::string> args;
  // The child may still be this test's copy for a moment before exec.
  for (int i = 0; i < 200; ++i) {
    auto r = processCommandLine(pid);
    ASSERT_TRUE(r) << r.error().message();
    args = *r;
    if (!args.empty() && args[0] == "sleep") break;
    // At most 200 waits of 5 ms, about a second, for exec to replace the copied command line.
    usleep(5000);
  }
  kill(pid, SIGKILL);
  // Reaping matters for the check below: a killed but unreaped child keeps its /proc entry, and
  // reading it would succeed with an empty command line instead of failing.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(args, (std::vector<std::string>{"sleep", "300"}));
  auto gone = processCommandLine(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(
      gone.error().message().starts_with("read command line of " + std::to_string(pid) + ": "))
      << gone.error().message();
}

}  // namespace
}  // namespace vl::modules::memory
