// Dumps of a real JVM: the instance counts of a program that allocates known numbers of objects
// come out exact, and agree with what `jmap -histo` reports for the same heap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "hprof/hprof.h"

namespace vl::hprof {
namespace {

// The `keep` list holds each object reachable, so dumps limited to live objects still count it.
// The slots of each `Marker[10]` stay null, so the 77 arrays add no Marker: 12345 instances, not
// 12345 + 770. "up" is printed after the last allocation, and the endless sleep keeps the heap in
// place while the tools look at it.
constexpr const char* kProgram = R"(
import java.util.*;
public class Alloc {
  static class Marker { long a; int b; }
  static final List<Object> keep = new ArrayList<>();
  public static void main(String[] args) throws Exception {
    for (int i = 0; i < 12345; i++) keep.add(new Marker());
    for (int i = 0; i < 77; i++) keep.add(new Marker[10]);
    System.out.println("up");
    System.out.flush();
    while (true) Thread.sleep(1000);
  }
}
)";

// Collects standard output until the command closes it, and returns after `pclose` has waited for
// the command to end. The exit status is dropped, so a failed command shows only through the text
// it left, which may be empty.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// `jmap -histo` rows: " num: instances bytes name".
std::map<std::string, long> HistoCounts(const std::string& text) {
  std::map<std::string, long> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string num, name;
    long inst = 0, bytes = 0;
    // The column heading fails at the numeric `inst`, and the totals row has no "1:" style rank,
    // so neither becomes a class.
    if (row >> num >> inst >> bytes >> name && num.ends_with(":")) out[name] = inst;
  }
  return out;
}

Result<Summary> ParseFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path);
  // A read at the end of the file gives 0, which is passed on as a size and not as an error.
  auto r = Parse([fd](char* buf, size_t n) -> Result<size_t> {
    ssize_t got = read(fd, buf, n);
    if (got < 0) return Fail("read failed");
    return static_cast<size_t>(got);
  });
  close(fd);
  return r;
}

TEST(JvmDump, CountsMatchTheProgramAndJmap) {
  if (access("/usr/bin/javac", X_OK) != 0 || access("/usr/bin/jcmd", X_OK) != 0) {
    GTEST_SKIP() << "needs openjdk-17-jdk-headless";
  }
  vl::testing::TempDir dir("vl-hprof");
  { std::ofstream(dir.File("Alloc.java")) << kProgram; }
  ASSERT_EQ(std::system(("cd " + dir.path() + " && javac Alloc.java >/dev/null 2>&1").c_str()), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The pipe serves as the ready signal: the child's standard output becomes its write end.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ready[1], 1);
    execl("/usr/bin/java", "java", "-Xmx64m", "-XX:+UseSerialGC", "-cp", dir.path().c_str(),
          "Alloc", static_cast<char*>(nullptr));
    // Reached only when `execl` fails; without it the child would go on running the test as a
    // second copy.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies before printing makes the read below
  // return 0 and fail the assertion, instead of blocking forever.
  close(ready[1]);
  char buf[4] = {};
  ASSERT_GT(read(ready[0], buf, sizeof buf), 0);
  close(ready[0]);

  std::string p = std::to_string(pid);
  std::string by_jcmd = dir.File("a.hprof"), by_jmap = dir.File("b.hprof");
  std::string histo = Output("jmap -histo:live " + p + " 2>/dev/null");
  // Both dumps must be complete before the JVM is ended below.
  Output("jcmd " + p + " GC.heap_dump " + by_jcmd + " 2>&1");
  Output("jmap -dump:live,format=b,file=" + by_jmap + " " + p + " 2>&1");
  vl::testing::EndJvm(pid);

  auto counts = HistoCounts(histo);
  for (const std::string& file : {by_jcmd, by_jmap}) {
    auto s = ParseFile(file);
    ASSERT_TRUE(s) << file << ": " << s.error().message();
    EXPECT_FALSE(s->Truncated);
    EXPECT_EQ(s->IDSize, 8);
    std::map<std::string, int64_t> ours;
    // A class absent from `Top` reads as 0 through `operator[]`, so it fails the checks below.
    for (const auto& c : s->Top) ours[c.Name] = c.Instances;
    EXPECT_EQ(ours["Alloc$Marker"], 12345) << file;
    EXPECT_EQ(ours["Alloc$Marker[]"], 77) << file;
    EXPECT_EQ(counts["Alloc$Marker"], 12345);
    // The dump and the histogram see the same live heap: the classes of the program agree.
    EXPECT_EQ(ours["Alloc$Marker"], counts["Alloc$Marker"]);
    // The dump's names are in source form, while jmap prints array classes in the JVM's own form,
    // hence two keys for one class.
    EXPECT_EQ(ours["Alloc$Marker[]"], counts["[LAlloc$Marker;"]);
    EXPECT_FALSE(s->Roots.empty());
    EXPECT_GT(s->Classes, 100);
  }
}

}  // namespace
}  // namespace vl::hprof
