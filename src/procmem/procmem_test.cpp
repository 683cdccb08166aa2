/*
 * Feeds recorded command output to the parsers and compares the records they return, then checks
 * the shaping and masking helpers the same way. Expected figures are the rounded ones, to one
 * decimal, so many rows also pin down when rounding happens. The last tests use the live system: a
 * child process with a known amount of touched memory must turn up in ReadLocal's table.
 */
#include "procmem/procmem.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/json/json.h"

namespace vl::procmem {
namespace {

// Without a marker the whole text is the process part and the host part is empty. A marker inside
// a line still splits there: "x " goes to the host part, the rest of that line is dropped, and a
// second marker stays in the rows as ordinary text.
TEST(Split, AroundTheFirstMarker) {
  struct Case {
    std::string in, host, procs;
  };
  for (const Case& c : std::vector<Case>{
           {"a\nb\n", "", "a\nb\n"},
           {"mem\nVL_PROCS\nrow1\nrow2", "mem\n", "row1\nrow2"},
           {"mem\nVL_PROCS", "mem\n", ""},
           {"x VL_PROCS y\nrow\nVL_PROCS\n", "x ", "row\nVL_PROCS\n"},
       }) {
    auto [h, p] = Split(c.in);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.procs) << c.in;
  }
}

TEST(ParseFree, FiguresAndAvailableFallback) {
  Host h = ParseFree(
      "               total        used        free      shared  buff/cache   available\n"
      "Mem:            7941        2010        3000         120        2930        5600\n"
      "Swap:           2047          10        2037\n");
  EXPECT_EQ(h.TotalMB, 7941);
  EXPECT_EQ(h.UsedMB, 2010);
  EXPECT_EQ(h.FreeMB, 3000);
  EXPECT_EQ(h.AvailableMB, 5600);
  EXPECT_EQ(h.SwapTotalMB, 2047);
  EXPECT_EQ(h.SwapUsedMB, 10);
  // The share is taken from what is not available: (7941 - 5600) / 7941 is 29.48%, shown as 29.5.
  // Used over total would give 25.3.
  EXPECT_EQ(h.UsedPercent, 29.5);
  EXPECT_EQ(h.Source, "free");

  // Only three numbers on the Mem line: available is the free figure.
  Host old = ParseFree("Mem: 1000 400 600\n");
  EXPECT_EQ(old.AvailableMB, 600);
  EXPECT_EQ(old.UsedPercent, 40);
  EXPECT_EQ(ParseFree("garbage\n").TotalMB, 0);
  // A total of 0 must give 0% and not a division by zero.
  EXPECT_EQ(ParseFree("Mem: 0 0 0").UsedPercent, 0);
}

TEST(ParsePS, RowsSkipsHeaderAndKeepsSpacing) {
  auto rows = ParsePS(
      "    PID    PPID USER     %CPU %MEM   RSS ELAPSED COMMAND\r\n"
      "      1       0 root      0.0  0.1 12345    3600 /sbin/init splash\r\n"
      "\n"
      "   4242       1 app      12.34 5.55 204800  x /usr/bin/java  -jar  app.jar --password=s3\n"
      "  short line\n"
      "    77    bad u 1 1 1 1\n");
  // Three of the lines are rows. The header, the blank line and the line with too few columns are
  // skipped, while the last line stays although it has no command.
  ASSERT_EQ(rows.size(), 3u);
  // Comparing whole records also checks the members not named here, which must have their
  // defaults. 12345 KiB are 12.06 MiB, shown as 12.1, and the carriage return is gone from the
  // command.
  EXPECT_EQ(rows[0], (Process{.PID = 1,
                              .PPID = 0,
                              .User = "root",
                              .CPUPct = 0,
                              .MemPct = 0.1,
                              .RSSMB = 12.1,
                              .ElapsedSec = 3600,
                              .Name = "init",
                              .Command = "/sbin/init splash"}));
  EXPECT_EQ(rows[1].CPUPct, 12.3);
  EXPECT_EQ(rows[1].MemPct, 5.6);
  EXPECT_EQ(rows[1].RSSMB, 200);
  EXPECT_EQ(rows[1].ElapsedSec, 0);  // unreadable number counts 0
  EXPECT_EQ(rows[1].Name, "java");
  // Masked, and single spaces between words once masked.
  EXPECT_EQ(rows[1].Command, "/usr/bin/java -jar app.jar --password=***");
  // A parent that is no number counts 0 without costing the row, unlike an unreadable process id.
  EXPECT_EQ(rows[2].PPID, 0);
  EXPECT_EQ(rows[2].Name, "");
}

// Numbers no process has: a pid past int is no row, a parent past it none, an age past any
// clock (or a negative one) counts 0, on both tables.
TEST(ParsePS, NumbersOutOfRange) {
  auto rows = ParsePS(
      "99999999999 1 root 0 0 1 5 huge-pid\n"
      "7 99999999999 root 0 0 1 1e300 far\n"
      "8 1 root 0 0 1 -5 negative\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].PID, 7);
  EXPECT_EQ(rows[0].PPID, 0);
  EXPECT_EQ(rows[0].ElapsedSec, 0);
  EXPECT_EQ(rows[1].ElapsedSec, 0);
  // 4294967296 is 2 to the power of 32, which a plain cast to a 32-bit int would turn into 0. The
  // range must be checked before narrowing, or big.exe would show up as process 0.
  auto [h, win] = ParseWindowsTable(
      "VL_WINMEM 8388608 2097152\r\n"
      "VL_PROCS\r\n"
      "4294967296\t0\t1\t0\t1\tbig.exe\r\n"
      "9\t4294967296\t1\t1\t1e300\tfar.exe\r\n");
  ASSERT_EQ(win.size(), 1u);
  EXPECT_EQ(win[0].PID, 9);
  EXPECT_EQ(win[0].PPID, 0);
  EXPECT_EQ(win[0].ElapsedSec, 0);
}

TEST(CommandName, Cases) {
  struct Case {
    std::string in, want;
  };
  // A path that ends in a slash has no last part and is returned whole. Backslashes separate as
  // well, and here ".exe" stays on, whereas ParseWindowsTable removes it from the names it
  // returns.
  for (const Case& c : std::vector<Case>{
           {"[kworker/0:1-events]", "kworker/0:1-events"},
           {"-bash", "bash"},
           {"  /usr/lib/jvm/bin/java -Xmx1g Main", "java"},
           {"C:\\apps\\node.exe app.js", "node.exe"},
           {"sshd: root@pts/0", "sshd"},
           {"/usr/bin/", "/usr/bin/"},
           {"[]", ""},
           {"", ""},
           {"   ", ""},
       }) {
    EXPECT_EQ(CommandName(c.in), c.want) << c.in;
  }
}

TEST(RedactArgs, Cases) {
  struct Case {
    std::string in, want;
  };
  // An option's value is the next word unless that word is itself an option, so "--password
  // --verbose" stays as it is. "-p" is masked when text is attached to it, whatever that text is,
  // which is why "-port=80" becomes "-p***" and "-p 80" does not change.
  for (const Case& c : std::vector<Case>{
           {"mysql -psecret -u root", "mysql -p*** -u root"},
           {"app --password=hunter2 --token abc --auth-file=/x --user=bob",
            "app --password=*** --token *** --auth-file=*** --user=bob"},
           {"psql postgres://bob:pw@db:5432/x", "psql postgres://bob:***@db:5432/x"},
           {"app --password --verbose", "app --password --verbose"},
           {"app --password=", "app --password="},
           {"srv -port=80", "srv -p***"},
           {"srv -p 80", "srv -p 80"},
           {"java -DDB_PASSWORD=x -Dapi.key=y Main", "java -DDB_PASSWORD=*** -Dapi.key=y Main"},
           {"tool --API-KEY k2", "tool --API-KEY ***"},
           {"tool --secret", "tool --secret"},
           {"  a\t b  ", "a b"},
           {"", ""},
           // Any whitespace separates words for the patterns too, so one pass masks it all.
           {"mysql\v-psecret\f-u\vroot", "mysql -p*** -u root"},
       }) {
    EXPECT_EQ(RedactArgs(c.in), c.want) << c.in;
    // A second pass must change nothing, so a line that was masked earlier can go through again
    // without harm to its text.
    EXPECT_EQ(RedactArgs(RedactArgs(c.in)), RedactArgs(c.in)) << c.in;
  }
}

TEST(Truncate, At220CharactersWithEllipsis) {
  // 300 characters are cut to 220 and the ellipsis comes on top; exactly 220 are left alone.
  std::string s300(300, 'a');
  EXPECT_EQ(Truncate(s300), std::string(220, 'a') + "…");
  EXPECT_EQ(Truncate(std::string(220, 'a')), std::string(220, 'a'));
  // Characters, not bytes: 221 two-byte letters keep 220 whole letters.
  std::string umlauts;
  // Each letter takes two bytes in UTF-8, so a cut at 220 bytes would keep half of the wanted
  // letters.
  for (int i = 0; i < 221; ++i) umlauts += "ä";
  std::string want;
  for (int i = 0; i < 220; ++i) want += "ä";
  EXPECT_EQ(Truncate(umlauts), want + "…");
  // Masking comes first, so the secret never survives in the kept part.
  std::string cmd = "app --token " + std::string(20, 's') + " " + std::string(300, 'x');
  std::string r = Redact(cmd);
  // "app --token " has 12 characters, the mask 3 and the blank 1, which makes 16. With the 300
  // that follow, the masked line is still long enough to be cut.
  EXPECT_EQ(r.substr(0, 16), "app --token *** ");
  EXPECT_TRUE(r.ends_with("…"));
}

TEST(ToMB, Units) {
  struct Case {
    std::string in;
    double want;
  };
  // A bare number already counts as MiB, and M is read like MiB. 1.5Gi is 1.5 * 1024 = 1536, 2Ti
  // is 2 * 1024 * 1024 = 2097152, and 512Ki is half a MiB. Text without a number gives 0.
  for (const Case& c : std::vector<Case>{{"512Ki", 0.5},
                                         {"1.5Gi", 1536},
                                         {"1048576B", 1},
                                         {"250", 250},
                                         {"2Ti", 2097152},
                                         {"12.5MiB", 12.5},
                                         {"1.944GiB", 1.944 * 1024},
                                         {" 64 M ", 64},
                                         {"", 0},
                                         {"abc", 0}}) {
    EXPECT_DOUBLE_EQ(ToMB(c.in), c.want) << c.in;
  }
}

TEST(ParseTopPods, WithAndWithoutNamespace) {
  auto pods = ParseTopPods(
      "web-0   250m   512Mi\n"
      "NAME CPU(cores) MEMORY(bytes)\n"
      "shop  cart-7d9c5b6f4-x2kq9  1m  1.5Gi\n"
      "idle  <unknown>  <unknown>\n"
      "a b c d e\n");
  // The column count decides the layout: three words have no namespace, four start with one. The
  // title line, the pod with unknown figures and the line of five words yield no row.
  ASSERT_EQ(pods.size(), 2u);
  EXPECT_EQ(pods[0], (Pod{.Namespace = "", .Name = "web-0", .CPUMilli = 250, .RSSMB = 512}));
  EXPECT_EQ(
      pods[1],
      (Pod{.Namespace = "shop", .Name = "cart-7d9c5b6f4-x2kq9", .CPUMilli = 1, .RSSMB = 1536}));
}

TEST(ParseTopNodes, CapacityFromShareAndHost) {
  auto nodes = ParseTopNodes(
      "node-1 250m 12% 2048Mi 25%\n"
      "node-2 1000m 50% 4Gi 50%\n"
      "node-3 <unknown> <unknown> <unknown> <unknown>\n"
      "node-4 100m 5% 100Mi 0%\n");
  // node-3 has no figures and is dropped, so nodes[2] is node-4.
  ASSERT_EQ(nodes.size(), 3u);
  // The capacity is computed back from use and share: 2048 MiB at 25% means 8192 in total. For
  // node-2 it is 4096 at 50%, again 8192.
  EXPECT_EQ(nodes[0], (Node{.Name = "node-1",
                            .CPUMilli = 250,
                            .CPUPct = 12,
                            .RSSMB = 2048,
                            .MemPct = 25,
                            .TotalMB = 8192}));
  EXPECT_EQ(nodes[1].TotalMB, 8192);
  // A share of 0% allows no such division, so the capacity stays 0, meaning unknown.
  EXPECT_EQ(nodes[2].TotalMB, 0);
  Host h = HostFromNodes(nodes);
  EXPECT_EQ(h.TotalMB, 16384);
  // 2048 + 4096 + 100. The use of node-4 counts although its capacity adds nothing to the total,
  // and 6244 of 16384 is 38.1%.
  EXPECT_EQ(h.UsedMB, 6244);
  EXPECT_EQ(h.FreeMB, 10140);
  EXPECT_EQ(h.AvailableMB, 10140);
  EXPECT_EQ(h.UsedPercent, 38.1);
  EXPECT_EQ(h.Source, "kubectl top node");
  Host only_used = HostFromNodes({nodes[2]});
  EXPECT_EQ(only_used.UsedMB, 100);
  // 100 MiB used of an unknown total would leave -100 free; the figure is held at 0, and so is the
  // share.
  EXPECT_EQ(only_used.FreeMB, 0);
  EXPECT_EQ(only_used.UsedPercent, 0);
}

TEST(ParseDockerStats, LinesAndReplacement) {
  auto stats = ParseDockerStats(
      "web@@12.5MiB / 1.944GiB@@0.63%@@1.20%\n"
      "  @@1MiB / 2MiB@@1%@@1%\n"
      "short@@1MiB\n"
      "db@@100MiB@@--@@0%\n"
      "db@@200MiB / 1GiB@@19.53%@@3.456%\n");
  // The line with a blank name and the one with too few parts are skipped, and the two db lines
  // share one entry.
  ASSERT_EQ(stats.size(), 2u);
  // 1.944 GiB are 1990.656 MiB, shown as 1990.7.
  EXPECT_EQ(stats["web"],
            (Stat{.Name = "web", .UsedMB = 12.5, .LimitMB = 1990.7, .MemPct = 0.6, .CPUPct = 1.2}));
  EXPECT_EQ(stats["db"].UsedMB, 200);
  EXPECT_EQ(stats["db"].LimitMB, 1024);
  // 3.456 comes from the second db line, as do the use and the limit; the "--" of the first leaves
  // no trace.
  EXPECT_EQ(stats["db"].CPUPct, 3.5);
}

TEST(PodBelongsTo, Cases) {
  struct Case {
    std::string pod, ns, workload;
    bool want;
  };
  // After the workload's name a pod may carry an ordinal ("-0") or the two generated parts of a
  // deployment. "web-api-..." has one part too many and so belongs to another workload. The
  // namespace is compared when both sides give one; a pod without a namespace still matches
  // "shop/web".
  for (const Case& c : std::vector<Case>{
           {"web", "", "web", true},
           {"web-0", "", "web", true},
           {"web-7d9c5b6f4-x2kq9", "", "web", true},
           {"web-api-7d9c5b6f4-x2kq9", "", "web", false},
           {"webapp", "", "web", false},
           {"web-0", "shop", "shop/web", true},
           {"web-0", "ops", "shop/web", false},
           {"web-0", "", "shop/web", true},
           {"web-0", "", "shop/", false},
           {"web-Abc", "", "web", false},
       }) {
    EXPECT_EQ(PodBelongsTo(c.pod, c.ns, c.workload), c.want) << c.pod << " " << c.workload;
  }
  std::vector<Pod> pods = {{"shop", "web-0", 1, 100.25},
                           {"shop", "web-1", 1, 50.1},
                           {"ops", "web-0", 1, 7},
                           {"shop", "webapp-0", 1, 9}};
  auto [s, found] = StatForWorkload(pods, "shop/web");
  ASSERT_TRUE(found);
  // web-0 and web-1 of shop count, while the web-0 of ops and webapp-0 do not. 100.25 + 50.1 is
  // 150.35, shown as 150.4. CPUPct stays 0, because the pods' millicores are not turned into a
  // percentage.
  EXPECT_EQ(s, (Stat{.Name = "shop/web", .UsedMB = 150.4, .Pods = 2}));
  EXPECT_FALSE(StatForWorkload(pods, "none").second);
}

TEST(ParseWindowsTable, HostRowsAndNames) {
  std::string out =
      "VL_WINMEM 8388608 2097152\r\n"
      "VL_PROCS\r\n"
      "0\t0\t8192\t0\t0\t\t\r\n"
      "812\t600\t104857600\t5000\t100\tsvchost.exe\tC:\\Windows\\svchost.exe -k netsvcs -p\r\n"
      "900\tx\t1048576\t0\t10\t.exe\r\n"
      "1000\t4\t2097152\t1000\t0\tC:\\apps\\tool.EXE\tapp --token t0k\r\n"
      "bad\t1\t1\t1\t1\tx.exe\tcmd\n"
      "5\t1\t1\n";
  auto [h, rows] = ParseWindowsTable(out);
  // The marker line gives KiB: 8388608 / 1024 is 8192 in total and 2097152 / 1024 is 2048 free,
  // which leaves 6144 used, or 75%.
  EXPECT_EQ(h.TotalMB, 8192);
  EXPECT_EQ(h.FreeMB, 2048);
  EXPECT_EQ(h.AvailableMB, 2048);
  EXPECT_EQ(h.UsedMB, 6144);
  EXPECT_EQ(h.UsedPercent, 75);
  EXPECT_EQ(h.Source, "Win32_OperatingSystem");
  // The row whose id is no number and the row with three columns are dropped.
  ASSERT_EQ(rows.size(), 4u);
  // Process 0 arrives without a name, and the fixed name fills in for the missing command too.
  EXPECT_EQ(rows[0].Name, "Idle");
  EXPECT_EQ(rows[0].Command, "Idle");
  EXPECT_EQ(rows[1].Name, "svchost");
  EXPECT_EQ(rows[1].PPID, 600);
  EXPECT_EQ(rows[1].RSSMB, 100);
  // 100 of 8192 MiB is 1.22%, shown as 1.2.
  EXPECT_EQ(rows[1].MemPct, 1.2);
  EXPECT_EQ(rows[1].ElapsedSec, 100);
  // The fourth column is CPU time in milliseconds and the fifth the age in seconds: 5 seconds over
  // 100 are 5%.
  EXPECT_EQ(rows[1].CPUPct, 5);
  EXPECT_EQ(rows[1].Command, "C:\\Windows\\svchost.exe -k netsvcs -p");
  // Removing the suffix would leave nothing, so a name that is just ".exe" is kept.
  EXPECT_EQ(rows[2].Name, ".exe");
  EXPECT_EQ(rows[2].PPID, 0);
  // The suffix is matched in either case, and the folder in front of the name is cut off.
  EXPECT_EQ(rows[3].Name, "tool");
  EXPECT_EQ(rows[3].ElapsedSec, 0);
  EXPECT_EQ(rows[3].Command, "app --token ***");

  auto [zero, zrows] = ParseWindowsTable("VL_WINMEM 0 0\nVL_PROCS\n1\t0\t1048576\t0\t1\tx.exe\n");
  // With a total of 0 the whole host record stays at its defaults, Source included.
  EXPECT_EQ(zero, Host{});
  ASSERT_EQ(zrows.size(), 1u);
  EXPECT_EQ(zrows[0].MemPct, 0);
}

TEST(GroupByName, OrderAndSums) {
  std::vector<Process> rows;
  for (int i = 0; i < 10; ++i)
    rows.push_back({.PID = i + 2, .CPUPct = 0.15, .RSSMB = 10.05, .Name = "java"});
  rows.push_back({.PID = 99, .RSSMB = 1, .Name = ""});
  // Goes to the front so that sh appears first in the input, yet must still sort behind java with
  // its larger sum.
  rows.insert(rows.begin(), {.PID = 100, .RSSMB = 1, .Name = "sh"});
  auto groups = GroupByName(rows);
  ASSERT_EQ(groups.size(), 3u);
  // Sums are rounded once at the end: 10 * 10.05 is 100.5 and 10 * 0.15 is 1.5. Rounding each row
  // first would give 101 and 2.
  EXPECT_EQ(groups[0], (Group{.Name = "java", .Count = 10, .RSSMB = 100.5, .CPUPct = 1.5}));
  // Equal sums keep the order of first appearance.
  EXPECT_EQ(groups[1].Name, "sh");
  EXPECT_EQ(groups[2].Name, "(unknown)");
  EXPECT_EQ(groups[2].Count, 1);

  std::vector<Group> many(20, Group{.Name = "g"});
  // 20 groups are cut to kMaxGroups.
  EXPECT_EQ(LimitGroups(many).size(), 12u);
}

TEST(Shaping, SortLimitAndTotal) {
  std::vector<Process> rows = {{.PID = 1, .RSSMB = 5},
                               {.PID = 2, .RSSMB = 9},
                               {.PID = 3, .RSSMB = 5},
                               {.PID = 4, .RSSMB = 0.04}};
  SortByRSS(rows);
  EXPECT_EQ(rows[0].PID, 2);
  // Processes 1 and 3 both have 5 MiB and keep their input order, which needs a stable sort.
  EXPECT_EQ(rows[1].PID, 1);
  EXPECT_EQ(rows[2].PID, 3);
  // 5 + 9 + 5 + 0.04 is 19.04, rounded to 19.
  EXPECT_EQ(TotalRSSMB(rows), 19);
  EXPECT_EQ(Limit(rows, 2).size(), 2u);
  // A limit of 0 or below means no limit.
  EXPECT_EQ(Limit(rows, 0).size(), 4u);
  EXPECT_EQ(Limit(rows, -3).size(), 4u);
  EXPECT_EQ(Limit(rows, 4).size(), 4u);
  std::vector<Pod> pods = {{"", "a", 0, 1}, {"", "b", 0, 3}};
  SortPodsByRSS(pods);
  EXPECT_EQ(pods[0].Name, "b");
}

TEST(Json, OmittedKeys) {
  Process p{.PID = 7, .Name = "x"};
  // ppid, user, elapsedSec and command are marked kOmitEmpty and vanish when empty, while the
  // figures without that mark are written as 0.
  EXPECT_EQ(json::Marshal(p), R"({"pid":7,"cpuPct":0,"memPct":0,"rssMB":0,"name":"x"})");
}

TEST(ProcFiles, RecordedText) {
  procStat st;
  ASSERT_TRUE(parseProcStat(
      "4242 (my (odd) name) S 17 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 "
      "123456 10000000 2000 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0",
      &st));
  // The name holds a ')' of its own, so a search for the first one would cut it short and shift
  // the fields after it.
  EXPECT_EQ(st.Comm, "my (odd) name");
  EXPECT_EQ(st.PPID, 17);
  // utime 250 plus stime 50.
  EXPECT_EQ(st.CPUTicks, 300u);
  EXPECT_EQ(st.StartTicks, 123456u);
  // Three entries after the name are fewer than the twenty needed to reach the start time.
  EXPECT_FALSE(parseProcStat("4242 (x) S 1 2", &st));
  EXPECT_FALSE(parseProcStat("", &st));

  EXPECT_EQ(parsePrivateBytes("Rss:  100 kB\nPrivate_Clean:   12 kB\nPrivate_Dirty:  30 kB\n"
                              "Shared_Clean: 99 kB\n"),
            42u * 1024);
  // The explicit length keeps the embedded NULs, which a plain C string would end at. 5 + 5 + 7 is
  // 17, so the view stops before the final NUL and the last argument is one without a terminator.
  EXPECT_EQ(splitCmdline(std::string_view("java\0-jar\0a b.jar\0", 17)),
            (std::vector<std::string>{"java", "-jar", "a b.jar"}));
}

// A child that holds 64 MiB of private, touched memory until it is killed.
pid_t StartAllocator() {
  // The pipe tells the parent when the memory is in place, so the table is not read too early.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const size_t n = 64u << 20;
    char* p = static_cast<char*>(malloc(n));
    // Pages get real memory when they are first written, so without this the child's private size
    // would stay far below 64 MiB.
    memset(p, 1, n);
    (void)!write(ready[1], "x", 1);
    // pause returns after a handled signal, hence the loop. The child must not leave this
    // function, or it would go on running the tests as a second copy.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below returns at end of file if the child dies
  // before it writes, instead of waiting forever.
  close(ready[1]);
  char c;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  return pid;
}

TEST(ReadLocal, FindsAChildWithItsPrivateMemory) {
  pid_t child = StartAllocator();
  // Also guards the kill below: -1 as the target would signal every process this user may reach.
  ASSERT_GT(child, 0);
  auto r = ReadLocal();
  // The child is killed and reaped before the assertions, because a failing ASSERT leaves the test
  // at once and would leave the child behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto& [host, rows] = *r;
  EXPECT_GT(host.TotalMB, 0);
  const Process* found = nullptr;
  for (const Process& p : rows) {
    if (p.PID == child) found = &p;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->PPID, getpid());
  // The child was forked without running another program, so it keeps the test's name. Its 15
  // characters are the most the kernel stores there, so a longer program name would arrive cut.
  EXPECT_EQ(found->Name, "vl_procmem_test");
  EXPECT_EQ(found->Command, found->Name);
  // Slightly less than the 64 MiB written, so the check does not hang on the exact figure.
  EXPECT_GE(found->RSSMB, 60);
  EXPECT_GT(found->MemPct, 0);
}

TEST(ReadLocal, MissingRootIsAnError) {
  auto r = ReadLocal("/nonexistent-proc-root");
  ASSERT_FALSE(r.has_value());
  // Just the fixed prefix is compared, as the rest is the system's own wording of the error.
  EXPECT_TRUE(r.error().message().starts_with("read the process table: ")) << r.error().message();
}

}  // namespace
}  // namespace vl::procmem
