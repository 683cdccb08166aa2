/*
 * Exercises the base library against real files, processes and clocks: paths, addresses, times,
 * hashes, text, flags, child processes, contexts and embedded files. The tests share no fixture;
 * those that write files each make their own temporary directory. The process tests run real shell
 * commands and partly read /proc, so they need Linux. Their time limits are wide upper bounds that
 * tell "ended early" from "waited for the sleep", not measurements. The time round trip sets TZ to
 * UTC for the whole test process and leaves it so.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/embedfs.h"
#include "base/files.h"
#include "base/flag.h"
#include "base/hash.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "base/timefmt.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using vl::testing::TempDir;

TEST(Files, AtomicWriteKeepsModeAndReplaces) {
  TempDir tmp("vl-test");
  const std::string& dir = tmp.path();
  std::string p = dir + "/doc.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The chmod moved the file off the default, so a replacement that did not carry the old mode
  // over would show 0644 here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(p), "two");
  // No temporary file is left beside it.
  EXPECT_EQ(std::system(("test $(ls -A " + dir + " | wc -l) -eq 1").c_str()), 0);
  // Missing parent directories are not created; the write fails with the system's reason in the
  // message.
  auto missing = WriteFileAtomic(dir + "/no/such/dir/x", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Contains(missing.error().message(), "no such file or directory"));
}

TEST(Files, CleanAndJoin) {
  EXPECT_EQ(CleanPath("a/b/../c/./d/"), "a/c/d");
  // Above the root there is nothing, so ".." vanishes there; a relative path has to keep its
  // leading ".." parts.
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("../../x"), "../../x");
  EXPECT_EQ(CleanPath(""), ".");
  // The joined text web/static/../../etc/passwd is cleaned as a whole, and the two ".." use up
  // both leading parts. Joining therefore does not keep a path inside its first argument.
  EXPECT_EQ(JoinPath("web/static", "../../etc/passwd"), "etc/passwd");
  // One ".." more than "web" has parts, so one is left over at the front.
  EXPECT_EQ(JoinPath("web", "../../x"), "../x");
  EXPECT_EQ(DirName("logs/server.log"), "logs");
  EXPECT_EQ(DirName("server.log"), ".");
  EXPECT_EQ(BaseName("a/b.txt"), "b.txt");
  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
}

// The check agrees with what cleaning makes of a path, without building it.
TEST(Files, IsCleanPathAgreesWithCleanPath) {
  for (const char* p : {"",          "/",      ".",
                        "..",        "../..",  "../a",
                        "a/..",      "/..",    "/a",
                        "/a/b",      "/a/",    "a/",
                        "//",        "/a//b",  "/./a",
                        "/a/.",      "/a/..",  "/a/../b",
                        "a",         "a/b",    "./a",
                        "../a/../b", ".a",     "/a/.b",
                        "/..a",      "/a../b", "/static/shell/app.css",
                        "a/./b",     "/..."}) {
    // The expected value comes from CleanPath itself, so a new path can be added without an
    // answer. The empty path counts as unclean because it cleans to ".", while names such as "..a"
    // and "..." are ordinary parts.
    EXPECT_EQ(IsCleanPath(p), CleanPath(p) == p) << '"' << p << '"';
  }
}

TEST(IP, ParseTakesWholeAddressesOnly) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    const char* want;  // its String(), or null when refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"fe80::1%eth0", "fe80::1"},
      {"fe80::1%25wlan0", "fe80::1"},
      {"", nullptr},
      {"127.0.0.1\0.evil.example"sv, nullptr},
      {"::1\0]:5"sv, nullptr},
      {"\0"sv, nullptr},
      {"127.0.0.1%eth0", nullptr},  // an IPv4 address has no zone
      {"fe80::1%", nullptr},
      {"fe80::1%eth0%1", nullptr},
      {"fe80::1%eth0]:80", nullptr},
      {"fe80::1%a/64", nullptr},
      {"fe80::1%a b", nullptr},
      {"127.0.0.1 ", nullptr},
      {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.text);
    SCOPED_TRACE(std::string(c.text));
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      // Unmap turns an IPv4 address wrapped in IPv6 back into plain IPv4, as with ::ffff:10.0.0.1.
      // A zone is accepted in the input but is absent from the text.
      EXPECT_EQ(ip->Unmap().String(), c.want);
    }
  }
  // A range's address follows the same rule.
  EXPECT_FALSE(IPNet::ParseCIDR("10.0.0.0%x/8").has_value());
  // The same range without the zone parses, which shows that the zone caused the refusal above.
  EXPECT_TRUE(IPNet::ParseCIDR("10.0.0.0/8").has_value());
}

TEST(Time, RFC3339RoundTrip) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 120000000 ns is 0.12 s; the nanosecond format drops trailing zeros, and the plain one drops
  // the fraction.
  Time t = FromUnix(1766342564, 120000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-21T18:42:44.12Z");
  EXPECT_EQ(FormatRFC3339(t), "2025-12-21T18:42:44Z");
  EXPECT_EQ(*ParseRFC3339("2025-12-21T18:42:44.12Z"), t);
  // The offset is subtracted: 20:42 at +02:00 is 18:42 UTC, the same instant.
  EXPECT_EQ(*ParseRFC3339("2025-12-21T20:42:44.12+02:00"), t);
  // A default Time counts zero, yet it is written as year 1 rather than 1970. The parser maps that
  // one text back to zero, although year 1 lies outside the range a Time can count.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(IsZero(*ParseRFC3339("0001-01-01T00:00:00Z")));
  EXPECT_FALSE(ParseRFC3339("2025-12-21 18:42").has_value());
  EXPECT_EQ(FormatHTTPDate(FromUnix(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(*ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), FromUnix(784111777));
}

TEST(Time, FarYearsAreRefusedNotWrapped) {
  // Outside what a Time holds, parsers say so instead of wrapping to another time.
  for (const char* text : {"5024-05-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z",
                           "1677-09-20T00:00:00Z", "0002-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 3989 08:49:37 GMT").has_value());
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 0989 08:49:37 GMT").has_value());
  // The edges that fit still read.
  auto late = ParseRFC3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(late.has_value());
  // The limit is 2^63 - 1 nanoseconds from 1970, or 9223372036.854775807 seconds, which ends at
  // this very fraction.
  EXPECT_EQ(*late, Time::max());
  auto early = ParseRFC3339("1677-09-21T00:12:43.145224192Z");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, Time::min());
  // FromUnix clamps where the parsers refuse: 2^40 seconds is about 1.1e12, far over the 9.2e9
  // that fit.
  EXPECT_EQ(FromUnix(int64_t{1} << 40), Time::max());
  EXPECT_EQ(FromUnix(-(int64_t{1} << 40)), Time::min());
  // 100 seconds are 100000000000 ns, plus the 5 given.
  EXPECT_EQ(FromUnix(100, 5).time_since_epoch().count(), 100000000005);
}

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Base64Encode("hello!?"), "aGVsbG8hPw==");
  EXPECT_EQ(*Base64Decode("aGVsbG8hPw=="), "hello!?");
  // The 16 bits split into the values 62, 63 and 60. The first two are the characters in which the
  // URL alphabet differs from the standard one, and no padding follows.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64URLDecode("-_8"), "\xfb\xff");
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("a").has_value());
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Hash, Sha256OfEmptyAndMultiBlockInputs) {
  // Empty input hashes a block of pure padding. The 56-byte text needs 9 more bytes for marker and
  // length, 65 in all, one over a block. 1000 bytes fill 15 blocks and leave 40.
  struct Case {
    std::string in;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // Two blocks, and a length whose padding spills into a third.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    char hex[64];
    // Exactly 64 characters are written and no terminator, so the string below is built with an
    // explicit size.
    Sha256HexInto(c.in, hex);
    EXPECT_EQ(std::string(hex, sizeof hex), c.hex) << c.in.size();
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex);
  }
}

TEST(Strings, RunesAndUnicodeSpace) {
  struct Case {
    std::string_view text;
    char32_t rune;
    size_t width;
  };
  // Malformed input gives U+FFFD with a width of 1, so a caller stepping by width moves on and
  // skips no good byte: after the stray \xc3 the "(" is still read. For valid input, \xc3\xa9
  // gives 3 << 6 plus 0x29, which is 0xE9.
  for (const auto& c : std::vector<Case>{{"a", 'a', 1},
                                         {"\xc3\xa9x", 0xE9, 2},
                                         {"\xe2\x80\xa8", 0x2028, 3},
                                         {"\xf0\x9f\x99\x82", 0x1F642, 4},
                                         {"\xe2\x80", 0xFFFD, 1},          // cut short
                                         {"\x80", 0xFFFD, 1},              // a continuation byte
                                         {"\xc3(", 0xFFFD, 1},             // not followed by one
                                         {"\xf5\x80\x80\x80", 0xFFFD, 1},  // past U+10FFFF
                                         {"\xf4\x90\x80\x80", 0xFFFD, 1},  // so is this
                                         {"\xc0\x80", 0xFFFD, 1},          // NUL, overlong
                                         {"\xe0\x80\xaf", 0xFFFD, 1},      // "/", overlong
                                         {"\xed\xa0\x80", 0xFFFD, 1},      // a surrogate half
                                         {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4}}) {
    auto [rune, width] = DecodeRune(c.text);
    EXPECT_EQ(rune, c.rune) << c.text;
    EXPECT_EQ(width, c.width) << c.text;
  }
  for (char32_t r : {U' ', U'\t', U'\n', U'\u0085', U'\u00a0', U'\u2003', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
  // The zero-width space and the byte order mark are invisible but do not count as space. U+FFFD
  // must not either, or malformed bytes would pass for blanks.
  for (char32_t r : {U'a', U'\u200b', U'\ufeff', U'\u0000', char32_t{0xFFFD}}) {
    EXPECT_FALSE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
}

TEST(Strings, Helpers) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  // Split keeps the empty part between two separators, while Fields treats a run of blanks as one
  // and drops the ends.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(EqualFold("RootPath", "rootpath"));
  // Folding reaches beyond ASCII: the accented capital and small letters differ in their second
  // byte.
  EXPECT_TRUE(EqualFold("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
}

TEST(Strings, HTMLEscapeWritesTheFiveEntities) {
  EXPECT_EQ(HTMLEscape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  // Everything else passes untouched, NUL and bytes of UTF-8 included.
  const std::string other("a\0=` \xc3\xa9", 7);
  EXPECT_EQ(HTMLEscape(other), other);
  EXPECT_EQ(HTMLEntity('&'), "&amp;");
  // An empty result means the character has no entity.
  EXPECT_EQ(HTMLEntity('x'), "");
}

TEST(Flags, ParsesLikeTheUsualFlagPackage) {
  FlagSet fs("velmora");
  auto* addr = fs.String("addr", "localhost:8099", "listen address (host:port)");
  auto* nb = fs.Bool("no-browser", false, "start without a browser");
  auto* stop = fs.Bool("stop", false, "stop");
  // Covers a value in the next argument, a double dash, and a boolean set with "=1". Parsing stops
  // at "rest", so "-x" is kept as an argument instead of failing as undefined.
  ASSERT_EQ(fs.Parse({"-addr", ":9000", "--no-browser", "-stop=1", "rest", "-x"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(*addr, ":9000");
  EXPECT_TRUE(*nb);
  EXPECT_TRUE(*stop);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-x"}));

  FlagSet fs2("velmora");
  fs2.String("addr", "localhost:8099", "listen address (host:port)");
  EXPECT_EQ(fs2.Parse({"-nope"}), FlagSet::Outcome::kError);
  EXPECT_TRUE(
      fs2.Diagnostics().starts_with("flag provided but not defined: -nope\nUsage of velmora:\n"));
  EXPECT_EQ(fs2.Parse({"-addr"}), FlagSet::Outcome::kError);
  // Help is an outcome of its own, although no flag "h" was defined.
  EXPECT_EQ(fs2.Parse({"-h"}), FlagSet::Outcome::kHelp);
  EXPECT_EQ(fs2.Usage(),
            "Usage of velmora:\n  -addr string\n    \tlisten address (host:port) (default "
            "\"localhost:8099\")\n");
  // "--" ends the flags and is dropped itself, so "-addr" and "x" remain as two plain arguments.
  // What the earlier calls parsed does not add to them.
  EXPECT_EQ(fs2.Parse({"--", "-addr", "x"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(fs2.Args().size(), 2u);
}

TEST(Process, CapturesOutputAndExitStatus) {
  auto r = RunProcess({.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}});
  // A non-zero exit is still a successful run with a result; the error below is for a program that
  // could not be started.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->StatusText(), "exit status 3");

  auto missing = RunProcess({.argv = {"no-such-program-xyz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

TEST(Process, ShellEnvDirAndStdin) {
  TempDir tmp("vl-test");
  const std::string& dir = tmp.path();
  // With shell set, the text is run as a shell command. cat reads until end of file, so the
  // child's input must be closed after the data, or the later commands would not run.
  auto r = RunProcess({.argv = {"cat; echo \"$VL_T\"; pwd"},
                       .shell = true,
                       .env_set = {"VL_T=hello"},
                       .dir = dir,
                       .stdin_data = std::string("in\n")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "in\nhello\n" + dir + "\n");
}

TEST(Process, TheChildGetsNoDescriptorButItsThree) {
  // As a library's socket would be: open without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the standard three, and the test could not tell it from them.
  ASSERT_GE(leaked, 3);
  // The trailing "true" keeps the shell from replacing itself with ls. $$ would then name ls,
  // whose own handle on the directory would show up as a fourth descriptor.
  auto r = RunProcess({.argv = {"ls /proc/$$/fd; true"}, .shell = true});
  ::close(leaked);
  ASSERT_TRUE(r);
  std::vector<std::string> fds = Split(Trim(r->out, "\n"), "\n");
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << r->out;
}

TEST(Process, OutputCapCountsTheRest) {
  auto r = RunProcess({.argv = {"head -c 100000 /dev/zero"}, .shell = true, .stdout_limit = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  // 100000 written less the 1000 kept. The rest is still read and counted, so the child can write
  // all of it.
  EXPECT_EQ(r->out_dropped, 99000u);
}

// Whether a process of group `pgid` still runs (a zombie, which can do nothing, does not count).
bool GroupRunning(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto stat = ReadFile(entry.path().string() + "/stat");
    // A process may end between the listing and this read, and entries that are not processes have
    // no such file.
    if (!stat) continue;
    // After the command's closing parenthesis: state, parent, group.
    size_t close = stat->rfind(')');
    // The command name may itself hold spaces and parentheses, which is why the last ")" counts.
    // From "12 (a) b) S 1 12" the scan then reads S, 1 and 12.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, group = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3) continue;
    if (group == pgid && state != 'Z') return true;
  }
  return false;
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  TempDir tmp("vl-test");
  const std::string& dir = tmp.path();
  std::string marker = dir + "/late";
  std::string group = dir + "/group";
  auto start = std::chrono::steady_clock::now();
  // The grandchild would write the marker after 2 s unless the group is killed.
  auto r =
      RunProcess({.argv = {"echo $$ > " + group + "; (sleep 2; touch " + marker + ") & sleep 30"},
                  .shell = true,
                  .timeout = 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  // Well below the 30 s that the shell would sleep if it were not killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The group's leader is the shell; once no process of its group runs, nothing can write the
  // marker any more.
  pid_t pgid = std::atoi(ReadFile(group).value_or("0").c_str());
  // If the group file is missing, the id falls back to 0 and the test stops here, since 0 names no
  // group the shell could lead.
  ASSERT_GT(pgid, 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Killed processes disappear a moment later, not at once, so this polls with a limit.
  while (GroupRunning(pgid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(GroupRunning(pgid)) << "a process of the group outlived the time-out";
  // Conclusive only after the loop. Right after the time-out the marker would be absent even with
  // a living grandchild, whose 2 s are not over.
  EXPECT_FALSE(FileExists(marker));
}

TEST(Process, ContextCancelEndsIt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = RunProcess({.argv = {"sleep", "30"}}, ctx);
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a joinable
  // thread ends the program.
  t.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->Success());
}

TEST(Process, ACancelAsWaitEndsTouchesNoOtherDescriptor) {
  // The cancel lands while Wait is returning; a descriptor opened right after must never get
  // the wake-up meant for Wait.
  for (int i = 0; i < 40; i++) {
    // A cancelled context stays cancelled, so each turn needs its own. The delays run from 0 to 39
    // * 50 = 1950 microseconds.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto p = Process::Start({.argv = {"true"}});
    ASSERT_TRUE(p);
    // Each turn cancels a little later, sweeping across Wait's life and its end.
    std::thread t([c = cancel, delay = std::chrono::microseconds(50 * i)] {
      std::this_thread::sleep_for(delay);
      c();
    });
    (void)(*p)->Wait(ctx);
    // The kernel gives out the lowest free number, so this can take over one that Wait has just
    // closed, which is where a late wake-up would land.
    int other = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(other, 0);
    // After the join the cancel has run in full, so a stray write would already be there to read.
    t.join();
    uint64_t got = 0;
    // An eventfd at zero opened non-blocking fails to read; a result of 8 bytes would mean that
    // something wrote to it.
    EXPECT_LT(::read(other, &got, sizeof got), 0) << "a cancel wrote into descriptor " << other;
    ::close(other);
  }
}

TEST(Process, BackgroundGrandchildDoesNotHoldTheCaller) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's output and keeps the pipe open for 20 s. Waiting for
  // end of file would hold the caller that long, yet the echoed line must arrive whole.
  auto r = RunProcess({.argv = {"sleep 20 & echo started"}, .shell = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Context, DeadlineAndParentCancel) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithTimeout(parent, 10s);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(Context::Canceled()));

  auto [short_ctx, c2] = Context::WithTimeout(Context::Background(), 50ms);
  // Returns true because the context ended within the 5 s, here through its own deadline.
  EXPECT_TRUE(short_ctx.WaitFor(5s));
  EXPECT_EQ(short_ctx.Err()->message(), "context deadline exceeded");
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, ReachIsInheritedAndAbsentRefusesThisMachine) {
  EXPECT_FALSE(Context::Background().HasReach());
  EXPECT_FALSE(Context::Background().ReachesThisMachine());
  EXPECT_TRUE(Context::SystemReach().ReachesThisMachine());
  EXPECT_FALSE(Context::SystemReach().Done());

  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context held = Context::WithReach(parent, false);
  auto [child, child_cancel] = Context::WithTimeout(held, 10s);
  // HasReach tells a refusal set on purpose from no setting at all; ReachesThisMachine is false
  // for both.
  EXPECT_TRUE(child.HasReach());
  EXPECT_FALSE(child.ReachesThisMachine());
  // The nearest setting wins, so a context derived from a refusing one can allow it again.
  EXPECT_TRUE(Context::WithReach(child, true).ReachesThisMachine());
  // The reach does not cut the child off its parent's cancellation.
  cancel();
  EXPECT_TRUE(held.Done());
  EXPECT_TRUE(child.Done());
}

TEST(Context, AReachKeepsItsParentsEndAndLeavesTheParentsReach) {
  auto [parent, cancel] =
      Context::WithTimeout(Context::WithReach(Context::Background(), false), 10s);
  Context here = Context::WithReach(parent, true);
  EXPECT_TRUE(here.ReachesThisMachine());
  EXPECT_TRUE(parent.HasReach());
  EXPECT_FALSE(parent.ReachesThisMachine());
  // Setting a reach makes a new context but adds no limit of its own: the parent's deadline
  // carries over.
  EXPECT_EQ(here.Deadline(), parent.Deadline());
  // A child made after the reach carries it, and ends with the context it was made from.
  auto [child, child_cancel] = Context::WithCancel(here);
  EXPECT_TRUE(child.ReachesThisMachine());
  cancel();
  EXPECT_TRUE(here.Done());
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(here.Err());
  EXPECT_TRUE(here.Err()->Is(Context::Canceled()));

  auto [short_ctx, c2] = Context::WithTimeout(Context::Background(), 30ms);
  Context short_reach = Context::WithReach(short_ctx, true);
  EXPECT_TRUE(short_reach.WaitFor(5s));
  EXPECT_EQ(short_reach.Err()->message(), "context deadline exceeded");
  // Neither of the shared root contexts is changed by what was derived and cancelled above.
  EXPECT_FALSE(Context::SystemReach().Done());
  EXPECT_FALSE(Context::Background().ReachesThisMachine());
}

TEST(EmbeddedFS, ListsAndSubTrees) {
  // A flat list of full paths; directories have no entries and exist only as prefixes of file
  // names.
  EmbeddedFile files[] = {
      {"web/index.html", "<html>"}, {"web/static/a.js", "a"}, {"web/static/sub/b.css", "b"}};
  EmbeddedFS fs(files);
  EXPECT_TRUE(fs.IsDir("web/static"));
  // A prefix of "web/static" as text, but it does not end at a slash and so is no directory.
  EXPECT_FALSE(fs.IsDir("web/stat"));
  // Only direct children are listed, and a directory is marked with a trailing slash.
  EXPECT_EQ(fs.List("web/static"), (std::vector<std::string>{"a.js", "sub/"}));
  EmbeddedFS sub = fs.Sub("web/static");
  EXPECT_EQ(*sub.Read("sub/b.css"), "b");
  // Names in the subtree are relative to its root, so a file above it cannot be found there.
  EXPECT_FALSE(sub.Read("index.html").has_value());
}

}  // namespace
}  // namespace vl
