/*
 * Checks heap dump names, folders and shell scripts in three ways. Name and path helpers are
 * compared with fixed text, refused requests are compared with their full error message, and POSIX
 * scripts are run through Sh against temporary folders, where exit codes, marker lines and the
 * files left behind are examined. The Docker test puts a fake docker command first on PATH, so no
 * container is needed. Steps inside a shell test build on each other: a folder or file left by one
 * step is the starting state of the next.
 */
#include "actions/heapdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace vl::actions {
namespace {

// sys_days counts days from the Unix epoch, so the sum is a UTC time whatever zone the machine is
// in. The fields are not range checked, so callers must pass a real date.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return Time(sys_days(year_month_day{year(y), month(mo), day(d)}).time_since_epoch() + hours(h) +
              minutes(mi) + seconds(s));
}

TEST(HeapDumpNames, NewNamesInUTC) {
  Time t = At(2026, 3, 1, 7, 5, 9);
  // Outer blanks go, and the inner blank and slash each become a dash. The pid stands between
  // label and stamp.
  EXPECT_EQ(NewHeapDumpName("  my app/1 ", 4242, t), "my-app-1-4242-20260301-070509.hprof");
  // With an empty label the name falls back to "process", and pid 0 means that no pid is written.
  EXPECT_EQ(NewHeapDumpName("", 0, t), "process-20260301-070509.hprof");
  EXPECT_EQ(NewHeapDumpName("team-b/api", 0, t), "team-b-api-20260301-070509.hprof");
  // A label of 60 letters is cut to 40, which keeps the finished name well inside the length that
  // ValidHeapDumpName accepts.
  EXPECT_EQ(NewHeapDumpName(std::string(60, 'a'), 0, t),
            std::string(40, 'a') + "-20260301-070509.hprof");
  // Dots and dashes are stripped from both ends. Here nothing is left, so the same fallback
  // applies as for an empty label.
  EXPECT_EQ(sanitizeDumpLabel("..--"), "process");
  EXPECT_EQ(sanitizeDumpLabel("-.a b.-"), "a-b");
}

// The two long rows sit on the length limit: one first character plus 120 more makes 121 accepted
// and 122 refused. ".hprof" fails because a letter or digit must come before the extension.
TEST(HeapDumpNames, Valid) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"api-20260301-070509.hprof", true},
      {"a.hprof", true},
      {std::string(121, 'a') + ".hprof", true},
      {std::string(122, 'a') + ".hprof", false},
      {".a.hprof", false},
      {"a..b.hprof", false},
      {"a.hprof.gz", false},
      {"a/b.hprof", false},
      {"a b.hprof", false},
      {" a.hprof", false},
      {".hprof", false},
      {"../x.hprof", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHeapDumpName(c.name), c.ok) << c.name;
}

TEST(HeapDumpNames, BelongsToAndTakenAt) {
  EXPECT_TRUE(HeapDumpBelongsTo("api-20260301-070509.hprof", "api"));
  EXPECT_TRUE(HeapDumpBelongsTo("api-4242-20260301-070509.hprof", "api"));
  // After "api-" only a pid or the stamp may follow. "worker" is neither, so a label that is a
  // prefix of another label does not claim its dumps.
  EXPECT_FALSE(HeapDumpBelongsTo("api-worker-20260301-070509.hprof", "api"));
  EXPECT_TRUE(HeapDumpBelongsTo("api-worker-20260301-070509.hprof", "api-worker"));
  // The label is sanitised before the comparison, so "team-b/api" finds files written as
  // "team-b-api".
  EXPECT_TRUE(HeapDumpBelongsTo("team-b-api-20260301-070509.hprof", "team-b/api"));

  auto t = HeapDumpTakenAt("x-1-20260301-070509.hprof");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, At(2026, 3, 1, 7, 5, 9));
  // There is no stamp at all here, while the next three names have the right digits but describe
  // no real time.
  EXPECT_FALSE(HeapDumpTakenAt("x.hprof"));
  EXPECT_FALSE(HeapDumpTakenAt("x-20261301-070509.hprof"));  // month 13
  EXPECT_FALSE(HeapDumpTakenAt("x-20260301-990509.hprof"));  // hour 99
  EXPECT_FALSE(HeapDumpTakenAt("x-20260230-070509.hprof"));  // 30 February
}

// Names come from a host's listing: a stamp outside what a Time holds (1677-09-21T00:12:43.145Z
// to 2262-04-11T23:47:16.854Z) is no time, its neighbours inside are.
TEST(HeapDumpNames, TakenAtOnlyWithinWhatATimeHolds) {
  using namespace std::chrono;
  struct Case {
    std::string name;
    // An empty optional and the epoch are different answers: the 1970 row must give a Time of
    // zero, not nullopt.
    std::optional<Time> at;
  } cases[] = {
      {"00000101-000000.hprof", std::nullopt},
      {"11111111-222222.hprof", std::nullopt},
      {"x-99991231-235959.hprof", std::nullopt},
      {"x-16770921-001243.hprof", std::nullopt},
      {"x-16770921-001244.hprof", At(1677, 9, 21, 0, 12, 44)},
      {"x-22620411-234716.hprof", At(2262, 4, 11, 23, 47, 16)},
      {"x-22620411-234717.hprof", std::nullopt},
      {"x-19700101-000000.hprof", Time{}},
  };
  for (const auto& c : cases) EXPECT_EQ(HeapDumpTakenAt(c.name), c.at) << c.name;
  // A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds, so 9223372036 is the
  // last whole second on either side of the epoch. These two lines prove that At itself reaches
  // both limits without overflow, so the table above compares against true values.
  EXPECT_EQ(At(1677, 9, 21, 0, 12, 44).time_since_epoch(), seconds(-9223372036));
  EXPECT_EQ(At(2262, 4, 11, 23, 47, 16).time_since_epoch(), seconds(9223372036));
}

// Blanks and a closing separator around the root are dropped. The tool normally sits beside the
// dump folder, but for the root "/" and for an empty root under PowerShell it is expected inside
// that folder.
TEST(HeapDumpFolders, DirAndToolPath) {
  struct Case {
    std::string root;
    bool ps;
    std::string dir, tool;
  } cases[] = {
      {"", false, "/var/tmp/velmora-heapdumps", "/var/tmp/tools/jattach"},
      {" /srv/app/ ", false, "/srv/app/heapdumps", "/srv/app/tools/jattach"},
      {"/", false, "/heapdumps", "/heapdumps/tools/jattach"},
      {"C:\\apps\\", true, "C:\\apps\\heapdumps", "C:\\apps\\tools\\jattach"},
      {"", true, "/var/tmp/velmora-heapdumps", "/var/tmp/velmora-heapdumps\\tools\\jattach"},
  };
  for (const auto& c : cases) {
    Env env{.RootPath = c.root};
    // Shell alone switches the path style here, since Type is left unset in all rows.
    if (c.ps) env.Shell = "powershell";
    EXPECT_EQ(HeapDumpDir(env), c.dir) << c.root;
    EXPECT_EQ(JattachHostPath(env), c.tool) << c.root;
  }
}

// The rows hold finished results, so the builders have all run before the loop starts. In the rows
// about an environment the pid and name are valid, which leaves the environment as the only cause
// for refusal.
TEST(HeapDumpBuilders, Refusals) {
  Env linux{.ID = "web", .Type = "linux"};
  Env k8s{.ID = "kube", .Type = "k8s"};
  // No Shell is set, so this counts as a remote Windows host. The PowerShell test below uses the
  // same type with a shell and gets its scripts.
  Env win{.ID = "w", .Type = "windows"};
  const std::string ok = "a-20260301-070509.hprof";
  struct Case {
    Result<std::string> got;
    std::string err;
  } cases[] = {
      {BuildHeapDumpCaptureCommand(4242, ok, k8s),
       "environment \"kube\" is a kubernetes cluster: its JVMs run in pods, so a dump is taken "
       "from the workload rather than by host pid"},
      {BuildHeapDumpCaptureCommand(1, ok, linux), "invalid process id 1"},
      {BuildHeapDumpCaptureCommand(0, ok, linux), "invalid process id 0"},
      {BuildHeapDumpCaptureCommand(2, "../x.hprof", linux),
       "invalid heap dump name \"../x.hprof\""},
      {BuildHeapDumpCaptureCommand(2, ok, win),
       "capturing a heap dump on environment \"w\" is supported on linux/docker hosts, on a "
       "kubernetes workload and on this machine, but not on a remote windows host"},
      {BuildHostArchCommand(win), "environment \"w\" is not a POSIX host"},
      {BuildHeapDumpListCommand(win), "environment \"w\" keeps no heap dumps"},
      {BuildHeapDumpDeleteCommand(ok, win), "environment \"w\" keeps no heap dumps"},
      {BuildHeapDumpDeleteCommand("a.hprof.gz", linux), "invalid heap dump name \"a.hprof.gz\""},
      {BuildHeapDumpFetchCommand(ok, win),
       "heap dumps for environment \"w\" are not read with a shell command"},
  };
  for (const auto& c : cases) {
    // ASSERT leaves the test here if a builder succeeded, because the next line asks for an error
    // that a successful result does not hold.
    ASSERT_FALSE(c.got) << c.err;
    EXPECT_EQ(c.got.error().message(), c.err);
  }
  // Pid 2 is the lowest accepted value, next to the refused 0 and 1 above.
  EXPECT_TRUE(BuildHeapDumpCaptureCommand(2, ok, linux));
  EXPECT_EQ(*BuildHostArchCommand(k8s), "uname -m");
}

// Inside a single-quoted PowerShell string a quote is written twice, so the folder C:\it's must
// appear as it''s in each path.
TEST(HeapDumpBuilders, PowerShellText) {
  Env local{.ID = "me", .Type = "windows", .RootPath = "C:\\it's"};
  local.Shell = "powershell";
  const std::string name = "a-20260301-070509.hprof";
  EXPECT_EQ(*BuildHeapDumpDeleteCommand(name, local),
            "Remove-Item -Force -LiteralPath 'C:\\it''s\\heapdumps\\" + name + "'");
  auto list = BuildHeapDumpListCommand(local);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->starts_with("$d = 'C:\\it''s\\heapdumps'; if (Test-Path -LiteralPath $d)"));
  auto cap = BuildHeapDumpCaptureCommand(4242, name, local);
  ASSERT_TRUE(cap);
  EXPECT_NE(cap->find("jcmd 4242 GC.heap_dump $f"), std::string::npos);
  EXPECT_NE(cap->find("VL_EXISTS"), std::string::npos);
  // Windows has no sudo prefix to add, so the word must not appear anywhere in the script.
  EXPECT_EQ(cap->find("sudo"), std::string::npos);
}

// Runs a script through the shell with extra "NAME=value" settings. A shell that cannot be started
// fails the test but still returns an empty result, so the caller's checks go on. A script that
// exits with an error is no failure here; callers compare exit_code themselves.
ProcessResult Sh(const std::string& script, std::vector<std::string> env_set = {}) {
  auto r = RunProcess(ProcessSpec{.argv = {script}, .shell = true, .env_set = std::move(env_set)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ProcessResult{};
}

// The list, fetch and delete scripts run by a real shell over a root path with a quote in it.
TEST(HeapDumpBuilders, ListFetchDeleteOnAShell) {
  vl::testing::TempDir tmp("vl-heapdump");
  // The quote and the blank in the root break any script that fails to quote its paths.
  Env env{.ID = "h", .Type = "linux", .RootPath = tmp.path() + "/it's here"};
  const std::string dir = HeapDumpDir(env);
  ASSERT_TRUE(MkdirAll(dir));
  // The content is 12 bytes long, which is the size the listing must print after the name.
  ASSERT_TRUE(WriteFile(dir + "/a-20260301-070509.hprof", "JAVA PROFILE"));
  // A file without the dump extension has to stay out of the listing.
  ASSERT_TRUE(WriteFile(dir + "/notes.txt", "x"));

  auto out = Sh(*BuildHeapDumpListCommand(env));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_TRUE(out.out.starts_with("a-20260301-070509.hprof|12|")) << out.out;
  EXPECT_EQ(out.out.find("notes"), std::string::npos);

  auto fetched = Sh(*BuildHeapDumpFetchCommand("a-20260301-070509.hprof", env));
  // 1f 8b are the two bytes that open gzip data: the fetch script compresses when it finds gzip.
  EXPECT_TRUE(fetched.out.starts_with("\x1f\x8b")) << "gzip is on this machine";
  // Without gzip on PATH the plain bytes come through.
  vl::testing::TempDir bin("vl-bin");
  // The folder holds links to cat and sh only. With PATH set to it alone, the script cannot find
  // gzip and has to fall back to cat.
  for (const char* tool : {"cat", "sh"}) {
    ASSERT_EQ(symlink(LookPath(tool).c_str(), bin.File(tool).c_str()), 0);
  }
  auto plain =
      Sh(*BuildHeapDumpFetchCommand("a-20260301-070509.hprof", env), {"PATH=" + bin.path()});
  EXPECT_EQ(plain.out, "JAVA PROFILE");

  EXPECT_EQ(Sh(*BuildHeapDumpDeleteCommand("a-20260301-070509.hprof", env)).exit_code, 0);
  EXPECT_EQ(Sh(*BuildHeapDumpDeleteCommand("a-20260301-070509.hprof", env)).exit_code, 0)
      << "a dump already gone is not an error on a host";
  // notes.txt is still in the folder, so an empty listing also shows again that other files are
  // passed over.
  EXPECT_EQ(Sh(*BuildHeapDumpListCommand(env)).out, "");
}

// The capture script's own refusals, run on this machine against this test's process.
TEST(HeapDumpBuilders, CaptureRefusesLinksForeignFoldersAndExistingFiles) {
  vl::testing::TempDir tmp("vl-heapdump");
  Env env{.ID = "h", .Type = "linux", .RootPath = tmp.path() + "/root"};
  const std::string dir = HeapDumpDir(env);
  const std::string name = "t-20260301-070509.hprof";
  // The test's own pid is a live process of the same user, so the refusals below come from the
  // folder or the file and not from the process.
  const int self = getpid();

  // A link where the folder should be.
  ASSERT_TRUE(MkdirAll(tmp.path() + "/elsewhere"));
  // Only the parent is created. The dump folder must not exist yet, or the link could not take its
  // place.
  ASSERT_TRUE(MkdirAll(tmp.path() + "/root"));
  ASSERT_EQ(symlink((tmp.path() + "/elsewhere").c_str(), dir.c_str()), 0);
  auto linked = Sh(*BuildHeapDumpCaptureCommand(self, name, env));
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_NE(linked.out.find("is a link or belongs to another user"), std::string::npos);
  // unlink removes the link and leaves its target alone, which frees the path for a real folder.
  ASSERT_EQ(unlink(dir.c_str()), 0);

  // A folder of another user.
  ASSERT_TRUE(MkdirAll(dir));
  // Only root may give a folder to another user, so this part is skipped for ordinary accounts.
  if (getuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    auto foreign = Sh(*BuildHeapDumpCaptureCommand(self, name, env));
    EXPECT_EQ(foreign.exit_code, 1);
    EXPECT_NE(foreign.out.find("belongs to another user"), std::string::npos);
    // Ownership goes back to root, since the steps below need a folder that the script accepts.
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  }

  // The folder is made private, and a file of the same name is never overwritten.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // The folder starts at 0755 so that the 0700 seen later can only be the script's work. The file
  // takes the exact name the capture wants.
  ASSERT_TRUE(WriteFile(dir + "/" + name, "first"));
  auto again = Sh(*BuildHeapDumpCaptureCommand(self, name, env));
  // Exit code 9 and the marker tell a name collision apart from the folder refusals, which exit
  // with 1.
  EXPECT_EQ(again.exit_code, 9);
  EXPECT_TRUE(again.out.starts_with("VL_EXISTS ")) << again.out;
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*ReadFile(dir + "/" + name), "first");

  // A process that is gone.
  auto gone = Sh(*BuildHeapDumpCaptureCommand(999999999, "u-20260301-070509.hprof", env));
  // The name starts with "u", so the file left from the step above cannot trigger the collision
  // check first. The pid is larger than Linux ever hands out.
  EXPECT_EQ(gone.exit_code, 4);
  EXPECT_EQ(gone.out, "VL_NOPROC\n");
}

// Looks at the script text only, so neither sudo nor a JVM is needed on the test machine.
TEST(HeapDumpBuilders, CaptureRunsTheToolsAsTheProcessOwner) {
  Env env{.ID = "h", .Type = "linux", .RootPath = "/srv/it's", .Sudo = true};
  auto cap = BuildHeapDumpCaptureCommand(4242, "a-20260301-070509.hprof", env);
  ASSERT_TRUE(cap);
  // A single quote cannot be escaped inside a single-quoted shell string. The string is closed, an
  // escaped quote is added, and a new string is opened.
  EXPECT_NE(cap->find("d='/srv/it'\\''s/heapdumps'"), std::string::npos) << *cap;
  // sudo reads "#" and a number as a numeric user id, and -n makes it fail rather than wait for a
  // password.
  EXPECT_NE(cap->find("sudo -n -u \"#$u\""), std::string::npos);
  // jcmd and jmap only ever run through the owner's wrapper, never behind the sudo prefix.
  EXPECT_EQ(cap->find("sudo \"$jc\""), std::string::npos);
  EXPECT_EQ(cap->find("sudo jcmd"), std::string::npos);
  // A HotSpot JVM accepts an attach only from a matching user, which is why the tool has to run as
  // the owner of the process.
  EXPECT_NE(cap->find("as_owner \"$jc\" 4242 GC.heap_dump"), std::string::npos);
}

}  // namespace
}  // namespace vl::actions

namespace vl::actions {
namespace {

// Each row has one thing wrong: a blank service, a bad file name, a service name with a blank in
// it, a host without containers, and a cluster reached from a Windows machine.
TEST(HeapDumpService, Refusals) {
  Env docker{.ID = "d", .Type = "docker"};
  Env linux{.ID = "l", .Type = "linux"};
  Env k8s_local{.ID = "k", .Type = "k8s"};
  k8s_local.Shell = "powershell";
  const std::string ok = "api-20260301-070509.hprof";
  struct Case {
    Result<std::string> got;
    std::string err;
  } cases[] = {
      {BuildServiceHeapDumpCaptureCommand("  ", ok, docker), "no service named"},
      {BuildServiceHeapDumpCaptureCommand("api", "x", docker), "invalid heap dump name \"x\""},
      {BuildServiceHeapDumpCaptureCommand("bad name", ok, docker),
       "invalid service name \"bad name\""},
      {BuildServiceHeapDumpCaptureCommand("api", ok, linux),
       "a heap dump for a service on environment \"l\" is taken by process id from the memory "
       "table, because its services are not containers"},
      {BuildServiceHeapDumpCaptureCommand("api", ok, k8s_local),
       "capturing a heap dump from a cluster needs a POSIX host to copy the file through, and "
       "kubectl for environment \"k\" runs on this Windows machine"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.err;
    EXPECT_EQ(c.got.error().message(), c.err);
  }
}

// A bare service name goes to the first namespace of the list, team-a. A name written as
// "team-b/api" picks its own.
TEST(HeapDumpService, KubernetesNamespaces) {
  Env k8s{.ID = "k", .Type = "k8s", .Namespace = "team-a,team-b"};
  auto first = BuildServiceHeapDumpCaptureCommand("api", "api-20260301-070509.hprof", k8s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->find("-n team-a exec deploy/api -- "), std::string::npos) << *first;
  auto named = BuildServiceHeapDumpCaptureCommand("team-b/api", "x-20260301-070509.hprof", k8s);
  ASSERT_TRUE(named);
  // The dump is first written to /tmp inside the pod, then streamed out through cat.
  EXPECT_NE(named->find("-n team-b exec deploy/api -- cat /tmp/x-20260301-070509.hprof"),
            std::string::npos);
  EXPECT_EQ(named->find("sudo"), std::string::npos);
}

// The Docker host script run by a real shell, with a fake `docker` that plays the container.
TEST(HeapDumpService, DockerScriptOnAShell) {
  vl::testing::TempDir tmp("vl-heapdump");
  vl::testing::TempDir bin("vl-bin");
  // For "exec" the fake drops two words, the verb and the container. If "sh" follows, the third
  // word is the inner script: one that mentions VmRSS gets FAKE_RSS, one with GC.heap_dump writes
  // the file only when FAKE_DUMP is set. Other commands run directly on this machine, and "cp"
  // cuts the text up to the colon off its source.
  ASSERT_TRUE(WriteFile(bin.File("docker"),
                        "#!/bin/sh\n"
                        "case \"$1\" in\n"
                        "exec) shift 2; if [ \"$1\" = sh ]; then case \"$3\" in\n"
                        "  *VmRSS*) echo \"$FAKE_RSS\";;\n"
                        "  *GC.heap_dump*) [ -n \"$FAKE_DUMP\" ] && printf 'JAVA PROFILE' > "
                        "\"$FAKE_DUMP\"; echo 'no tool here';;\n"
                        "  esac; else \"$@\"; fi;;\n"
                        "cp) cp \"${2#*:}\" \"$3\";;\n"
                        "esac\n",
                        0755));
  Env env{.ID = "d", .Type = "docker", .RootPath = tmp.path()};
  // The fake does not isolate anything, so the container's /tmp is this machine's own. The pid in
  // the name keeps parallel runs apart.
  const std::string name = Sprintf("api-%d-20260301-070509.hprof", getpid());
  const std::string in_container = "/tmp/" + name;
  // The fake comes first so that it hides a real docker, and the rest of PATH still supplies the
  // ordinary tools.
  const std::string path = "PATH=" + bin.path() + ":" + std::getenv("PATH");
  // One script text serves the three runs below; only the variables read by the fake and the
  // script change.
  auto script = BuildServiceHeapDumpCaptureCommand("api", name, env);
  ASSERT_TRUE(script);

  // Not enough room for a JVM of this resident size: refused before anything is dumped.
  auto full = Sh(*script, {path, "FAKE_RSS=999999999999"});
  // Exit code 3 means too little room, and the marker line goes on with the space that was found.
  EXPECT_EQ(full.exit_code, 3);
  EXPECT_TRUE(full.out.starts_with("VL_NOSPACE avail=")) << full.out;

  // No dump tool in the image and no attach tool on the host.
  auto none = Sh(*script, {path, "FAKE_RSS=10", "VL_JATTACH="});
  // The message joins what the container printed, "no tool here", with what was missing on the
  // host, so a reader sees both attempts.
  EXPECT_EQ(none.exit_code, 5);
  EXPECT_TRUE(none.out.starts_with("VL_NOJVM\n")) << none.out;
  EXPECT_NE(none.out.find("no tool here; the image has no dump tool and no jattach was found on "
                          "this host (VL_NOJATTACH)"),
            std::string::npos)
      << none.out;

  auto done = Sh(*script, {path, "FAKE_RSS=10", "FAKE_DUMP=" + in_container});
  EXPECT_EQ(done.exit_code, 0) << done.out;
  // The size is that of the 12 bytes written by the fake, now copied to the host folder.
  EXPECT_EQ(done.out, "VL_SIZE 12\n");
  EXPECT_EQ(*ReadFile(HeapDumpDir(env) + "/" + name), "JAVA PROFILE");
  // Removal has to pass through the branch of the fake that runs commands directly, so the file
  // really disappears from /tmp.
  EXPECT_NE(access(in_container.c_str(), F_OK), 0) << "the copy in the container is removed";
}

}  // namespace
}  // namespace vl::actions
