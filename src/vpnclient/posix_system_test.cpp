// The POSIX backend on this machine's own folders, processes and interfaces.
#include "vpnclient/posix_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/pending_output.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl::vpnclient {
namespace {

using namespace std::chrono_literals;
using vl::testing::ScopedEnv;
using vl::testing::TempDir;

void Put(const std::string& path, std::string_view data = "x") {
  ASSERT_TRUE(MkdirAll(DirName(path)).has_value());
  ASSERT_TRUE(WriteFile(path, data).has_value());
}

// Waits up to 5 s for `pred`.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 250; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(PosixSystem, FilesWalkInNameOrderToTheDepthLimit) {
  TempDir dir("vl-vpnfiles");
  std::string root = dir.File("openvpn");
  for (const char* f : {"b.ovpn", "A.OVPN", "notes.txt", "a/z.ovpn", "a/b/c/deep.ovpn",
                        "a/b/c/d/deeper.ovpn", ".ovpn", "dir.ovpn/inner.ovpn"}) {
    Put(root + "/" + f);
  }
  PosixSystem sys;
  std::vector<std::string> want = {
      root + "/.ovpn",    root + "/A.OVPN", root + "/a/b/c/deep.ovpn",
      root + "/a/z.ovpn", root + "/b.ovpn", root + "/dir.ovpn/inner.ovpn",
  };
  EXPECT_EQ(sys.files(root + "/", ".ovpn", 3), want);
  EXPECT_TRUE(sys.files(dir.File("missing"), ".ovpn", 3).empty());
}

TEST(PosixSystem, FilesStopAtTwoHundred) {
  TempDir dir("vl-vpnfiles");
  for (int i = 0; i < 205; i++) Put(dir.File("p" + std::to_string(1000 + i) + ".ovpn"));
  PosixSystem sys;
  auto got = sys.files(dir.path(), ".ovpn", 3);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.back(), dir.File("p1199.ovpn"));
}

TEST(PosixSystem, IsFileAndReadFile) {
  TempDir dir("vl-vpnfiles");
  Put(dir.File("prog"), std::string(1 << 20, 'a') + "tail");
  ASSERT_EQ(::symlink(dir.File("prog").c_str(), dir.File("link").c_str()), 0);
  PosixSystem sys;
  EXPECT_TRUE(sys.isFile(dir.File("prog")));
  EXPECT_TRUE(sys.isFile(dir.File("link")));
  EXPECT_FALSE(sys.isFile(dir.path()));
  EXPECT_FALSE(sys.isFile(dir.File("missing")));
  auto data = sys.readFile(dir.File("prog"));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->size(), size_t{1} << 20);
  EXPECT_FALSE(sys.readFile(dir.File("missing")).has_value());
}

TEST(PosixSystem, TempFileIsPrivateAndCleanedUp) {
  TempDir dir("vl-vpntmp");
  ScopedEnv tmp("TMPDIR", dir.path());
  PosixSystem sys;
  auto f = sys.writeTempFile("vl-ovpn-*.txt", "ann\nsecret\n");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(DirName(f->path), dir.path());
  std::string name = f->path.substr(dir.path().size() + 1);
  // A pending-output name, so the start after a kill knows it for the panel's own.
  EXPECT_TRUE(std::string_view(name).starts_with(".vl-ovpn.txt.vl-secret-")) << name;
  EXPECT_TRUE(IsPendingOutputName(name)) << name;
  struct stat st {};
  ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadFile(f->path), "ann\nsecret\n");
  f->cleanup();
  EXPECT_FALSE(FileExists(f->path));

  ScopedEnv gone("TMPDIR", dir.File("missing"));
  EXPECT_FALSE(sys.writeTempFile("vl-ovpn-*.txt", "x").has_value());
}

// A panel killed while OpenVPN still had to read its password file: the note written with the
// file lets the next start remove it; a cleaned-up file leaves no note behind.
TEST(PosixSystem, APasswordFileCutByAKillIsSweptAtStart) {
  TempDir dir("vl-vpntmp");
  // The panel's notes folder, in its working directory.
  vl::testing::WorkDir work("vl-vpnnotes");
  const std::string notes = work.File(std::string(kPendingNotesDir));
  ASSERT_TRUE(MkdirAll(notes, 0700));
  ScopedEnv tmp("TMPDIR", dir.path());
  PosixSystem sys;
  auto kept = sys.writeTempFile("vl-ovpn-*.txt", "ann\nsecret\n");
  ASSERT_TRUE(kept.has_value());
  auto cleaned = sys.writeTempFile("vl-ovpn-*.txt", "bob\nother\n");
  ASSERT_TRUE(cleaned.has_value());
  cleaned->cleanup();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(notes), {}), 1);
  // What the start after the kill does (the killed process is this one here).
  EXPECT_EQ(RemovePendingLeftovers(notes), 1);
  EXPECT_FALSE(FileExists(kept->path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(notes));
}

TEST(PosixSystem, RunCmdResults) {
  TempDir dir("vl-vpnrun");
  Put(dir.File("plain"), "not a program");
  PosixSystem sys;
  struct Case {
    runOpts o;
    int code;
    std::string out;
    std::string err;  // empty: no error
  } cases[] = {
      {{5s,
        "printf '%s/%s' \"$VL_VPN_PROFILE\" \"$HOME\"",
        {},
        "",
        {"VL_VPN_PROFILE=Lab", "HOME=/x"},
        true},
       0,
       "Lab//x",
       ""},
      {{5s, "exit 3", {}, "", {}, true}, 3, "", ""},
      {{5s, "echo out; echo err >&2; exit 1", {}, "", {}, true}, 1, "out\nerr\n", ""},
      {{5s, "/bin/cat", {}, "connect vpn\nann\n", {}, false}, 0, "connect vpn\nann\n", ""},
      {{5s, "/bin/echo", {"-n", "a b", "c"}, "", {}, false}, 0, "a b c", ""},
      {{300ms, "echo started; sleep 5", {}, "", {}, true}, -1, "started\n", "timed out"},
      {{5s, dir.File("missing"), {}, "", {}, false}, -1, "", "no such file"},
      {{5s, "kill -9 $$", {}, "", {}, true}, -1, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    runResult r = sys.runCmd(c.o);
    EXPECT_EQ(r.code, c.code) << c.o.exe;
    EXPECT_EQ(r.output, c.out) << c.o.exe;
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.o.exe << ": " << r.err->message();
    } else {
      ASSERT_TRUE(r.err) << c.o.exe;
      EXPECT_TRUE(Contains(r.err->message(), c.err)) << r.err->message();
    }
  }
  EXPECT_TRUE(sys.runCmd({300ms, "sleep 5", {}, "", {}, true}).err->Is(errTimedOut));
}

TEST(PosixSystem, StopEndsCommandsUnderWay) {
  PosixSystem sys;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    sys.Stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  runResult r = sys.runCmd({60s, "sleep 30", {}, "", {}, true});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(r.code, -1);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.err->Is(errTimedOut));
}

TEST(PosixSystem, RunningReadsTheProcessTable) {
  PosixSystem sys;
  // The test program's file name is longer than the 15 bytes the kernel keeps.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string self = baseName(std::string_view(buf, static_cast<size_t>(n)));
  EXPECT_TRUE(sys.running(self));
  EXPECT_TRUE(sys.running(ToUpper(self)));
  EXPECT_FALSE(sys.running("vl-no-such-prog"));
}

TEST(PosixSystem, StartedProgramsGetTheirOwnSessionAndAreReaped) {
  TempDir dir("vl-vpnstart");
  PosixSystem sys;
  std::string out = dir.File("out");
  // The shell writes its pid, its session and the added variable.
  auto r = sys.startDetached("/bin/sh", {"VL_X=added", "HOME=replaced"},
                             {"-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) $VL_X $HOME > " + out});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(Eventually([&] { return ReadFile(out).value_or("").ends_with("\n"); }));
  auto words = Split(TrimSpace(*ReadFile(out)), " ");
  ASSERT_EQ(words.size(), 4u) << *ReadFile(out);
  EXPECT_EQ(words[0], words[1]) << "not a session leader";
  EXPECT_EQ(words[2], "added");
  EXPECT_EQ(words[3], "replaced");
  EXPECT_TRUE(Eventually([&] { return sys.waiting() == 0; }));
  EXPECT_FALSE(DirExists("/proc/" + words[0])) << "left a zombie";

  EXPECT_TRUE(sys.start("/bin/true", {}).has_value());
  EXPECT_TRUE(Eventually([&] { return sys.waiting() == 0; }));

  Put(dir.File("plain"), "#!/bin/sh\n");
  auto bad = sys.start(dir.File("plain"), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "fork/exec " + dir.File("plain") + ": permission denied");
  EXPECT_FALSE(sys.start("vl-no-such-prog", {}).has_value());
}

TEST(PosixSystem, StopLeavesLongProgramsRunning) {
  PosixSystem sys;
  TempDir dir("vl-vpnstart");
  std::string pidfile = dir.File("pid");
  ASSERT_TRUE(sys.start("/bin/sh", {"-c", "echo $$ > " + pidfile + "; exec sleep 30"}));
  ASSERT_TRUE(Eventually([&] { return ReadFile(pidfile).value_or("").ends_with("\n"); }));
  EXPECT_EQ(sys.waiting(), 1u);
  sys.Stop();
  EXPECT_TRUE(Eventually([&] { return sys.waiting() == 0; }));
  pid_t pid = std::stoi(std::string(TrimSpace(*ReadFile(pidfile))));
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(PosixSystem, AdaptersListTheLoopback) {
  PosixSystem sys;
  auto list = sys.adapters();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(),
                         [](const adapter& a) { return a.FriendlyName == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->Up);
  EXPECT_FALSE(lo->PPP);
  EXPECT_EQ(std::count_if(list->begin(), list->end(),
                          [](const adapter& a) { return a.FriendlyName == "lo"; }),
            1);
}

}  // namespace
}  // namespace vl::vpnclient
