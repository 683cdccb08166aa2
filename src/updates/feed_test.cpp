// Version texts, feed addresses, platform choice, file names and the checker against a loopback
// feed server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "updates/internal.h"
#include "updates/update_testing.h"

namespace vl::updates {
namespace {

using vl::testing::LogCapture;
using vl::testing::ScopedEnv;
using vl::testing::TempDir;
using namespace std::chrono_literals;

// Table tests cover the pure helpers (version order, names, addresses, platform choice, artifact
// checks, jitter), and the CheckerFeed tests run a real Checker against a loopback HTTP server.
// Feed holds one answer per path and records the requests; release and artifactJSON build the JSON
// bodies it serves. A CheckerFeed test sets an answer, makes a checker through environment
// variables and a temporary data directory, calls Check and then reads Status. Checkers made in
// one test share that directory, so saved preferences pass from one to the next. The loop tests
// replace waiting and randomness through Options, so no test sits out a real interval.
const std::string kHash(64, 'a');

// Between two and four numeric parts are accepted, with surrounding spaces and a lower-case "v"
// allowed. A "-dirty" ending or a git-describe ending marks a development build: "-3-g1a2b3c4d"
// has eight hex digits and is refused, while "-3-g1a2b3c" has six and counts as an ordinary
// pre-release suffix.
TEST(Versions, ReleasedOrNot) {
  struct Case {
    const char* text;
    bool released;
  } cases[] = {
      {"1.2.3", true},
      {" v1.2.3 ", true},
      {"1.4.0-rc.1", true},
      {"2.0", true},
      {"1.2.3.4", true},
      {"007.1", true},
      {"1.2.3.4.5", false},
      {"V1.0", false},
      {"", false},
      {"v", false},
      {"1.x", false},
      {"1..2", false},
      {"1.4.0-dirty", false},
      {"1.4.0-3-g1a2b3c4d", false},
      {"1.4.0--gabcdef12", false},
      {"1.4.0-3-g1a2b3c", true},
      {"1.4.0-3-gxyz12345", true},
      {"1.4.0+build.7", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Comparable(c.text), c.released) << c.text;
}

TEST(Versions, Newer) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"1.9.9", "1.10.0", true},
      {"1.10.0", "1.9.9", false},
      {"2.0", "2.0.0.0", false},
      {"2.0.0.0", "2.0", false},
      {"2.0.0-rc.2", "2.0.0", true},
      {"2.0.0", "2.0.0-rc.2", false},
      {"2.0.0-rc.9", "2.0.0-rc.10", false},
      {"2.0.0-rc.10", "2.0.0-rc.9", true},
      {"1.0.0-beta", "1.0.0-rc", true},
      {"1.0.0-dirty", "9.0.0", false},
      {"1.0.0", "V2.0.0", false},
      {"1.0.0", "v2.0.0", true},
      {"1.2", "1.2.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

// Unwanted characters are dropped rather than replaced, and leading dots go too, so a name made of
// dots alone becomes empty. Callers need a fallback for that case, as artifactFilename has.
TEST(Names, Sanitise) {
  EXPECT_EQ(sanitiseName(" beta 2 "), "beta2");
  EXPECT_EQ(sanitiseName("..hidden.bin"), "hidden.bin");
  EXPECT_EQ(sanitiseName("a\"b%c;d"), "abcd");
  EXPECT_EQ(sanitiseName("..."), "");
}

// Query keys come out in alphabetical order, which lets the whole address be compared as one
// string. An empty channel adds no parameter, and trailing slashes on the base collapse before
// "updates.json" is appended.
TEST(Feed, ManifestURL) {
  struct Case {
    const char* base;
    const char* channel;
    std::string want;  // starts with "!" for an error text
  } cases[] = {
      {"https://rel.example/feed/", "",
       "https://rel.example/feed/updates.json?arch=" + std::string(BuildArch()) +
           "&os=linux&product=velmora"},
      {"https://rel.example///", "beta",
       "https://rel.example/updates.json?arch=" + std::string(BuildArch()) +
           "&channel=beta&os=linux&product=velmora"},
      {"http://rel.example/x?token=a%20b&os=windows", "",
       // The suffix lands in the query, whose keys of ours are then set anew.
       "http://rel.example/x?arch=" + std::string(BuildArch()) +
           "&os=linux&product=velmora&token=a+b"},
      {"ftp://rel.example", "",
       "!the configured update server address is not http(s): ftp://rel.example"},
      {"::not a url", "", "!the configured update server address is not a URL: "},
  };
  // Error texts are compared by prefix, because the "not a URL" message goes on with details that
  // the table leaves out.
  for (const auto& c : cases) {
    auto got = manifestURL(c.base, c.channel);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.base;
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.base << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The last "updates.json" and the query are cut off to get the base back; an address without
  // that file name is returned unchanged.
  EXPECT_EQ(endpointBase("https://a/b/updates.json?x=1"), "https://a/b");
  EXPECT_EQ(endpointBase("https://a/feed"), "https://a/feed");
}

// Builds an artifact that has a well-formed digest and, by default, an https address. Kind, size
// and signature keep their defaults, so a test sets just the field it is about.
Artifact art(std::string os, std::string arch, std::string url = "https://a/x") {
  Artifact a;
  a.os = std::move(os);
  a.arch = std::move(arch);
  a.url = std::move(url);
  a.sha256 = kHash;
  return a;
}

// An exact architecture wins over a general entry wherever it stands in the list: linux/amd64 gets
// the last entry, although "all" and the empty architecture come earlier. Letter case is ignored,
// as "LINUX" and "ARM64" show. linux/riscv64 has no entry of its own and gets the one with an
// empty architecture.
TEST(Feed, ForPlatform) {
  std::vector<Artifact> list = {
      art("windows", "amd64", "https://w64"), art("LINUX", "all", "https://all1"),
      art("linux", "", "https://empty"), art("linux", "ARM64", "https://arm"),
      art("linux", "amd64", "https://amd")};
  struct Case {
    const char* os;
    const char* arch;
    const char* url;  // "" for none
  } cases[] = {
      {"linux", "arm64", "https://arm"},     {"linux", "amd64", "https://amd"},
      {"linux", "riscv64", "https://empty"}, {"windows", "amd64", "https://w64"},
      {"windows", "arm64", "https://w64"},   {"darwin", "arm64", ""},
  };
  for (const auto& c : cases) {
    auto got = forPlatform(list, c.os, c.arch);
    // "No artifact" is turned into an empty address so that one comparison covers both outcomes.
    EXPECT_EQ(got ? got->url : "", c.url) << c.os << "/" << c.arch;
  }
  // The amd64 fallback is Windows' alone.
  EXPECT_FALSE(forPlatform({art("linux", "amd64")}, "linux", "arm64"));
}

// The name is the last path element, decoded and then sanitised: "my%20file%20(1).bin" becomes "my
// file (1).bin" and then "myfile1.bin". When the address yields no name, "velmora." plus the kind
// is used, or "velmora.bin" when the kind is empty too. The version goes in front in each case and
// is sanitised the same way.
TEST(Feed, ArtifactFilename) {
  struct Case {
    const char* version;
    const char* url;
    const char* kind;
    const char* want;
  } cases[] = {
      {"99.0.0", "https://r/dl/velmora-linux", "executable", "99.0.0-velmora-linux"},
      {"1.0", "https://r/dl/my%20file%20(1).bin", "", "1.0-myfile1.bin"},
      {"1.0", "https://r", "msi", "1.0-velmora.msi"},
      {"1.0", "https://r/", "", "1.0-velmora.bin"},
      {"1.0", "https://r/a/b//", "x", "1.0-b"},
      {"1.0 \"rc\"", "https://r/..x", "", "1.0rc-x"},
      {"1.0", "not a url", "exe", "1.0-velmora.exe"},
  };
  for (const auto& c : cases) {
    Artifact a = art("linux", "amd64", c.url);
    a.kind = c.kind;
    EXPECT_EQ(artifactFilename(c.version, a), c.want) << c.url;
  }
}

// One artifact is repaired step by step, so each expectation meets the next check in order: the
// address, then the digest's length, then its characters.
TEST(Feed, ValidArtifact) {
  Artifact a = art("linux", "amd64", "http://plain/x");
  EXPECT_EQ(validArtifact(a).error().message(),
            "the download URL must be https, got \"http://plain/x\"");
  a.url = "https://ok/x";
  a.sha256 = "abc";
  EXPECT_EQ(validArtifact(a).error().message(), "the sha256 is missing or not 64 hex characters");
  // 63 letters and a "g" make 64 characters, which passes the length check and reaches the
  // hexadecimal one.
  a.sha256 = std::string(63, 'A') + "g";
  EXPECT_EQ(validArtifact(a).error().message(), "the sha256 is not hexadecimal");
  // Upper-case digits are accepted, so code that compares digests has to ignore case.
  a.sha256 = std::string(64, 'F');
  EXPECT_TRUE(validArtifact(a));
}

TEST(Feed, Jitter) {
  // The spread is a tenth either way: [0.9, 1.1) of the interval.
  EXPECT_EQ(jitter(100s, [](uint64_t) { return 0; }), 90s);
  // For 100s the low end is 90s and the random bound is 20s in nanoseconds. The largest draw is
  // one below the bound, which gives 90s + 20s - 1ns.
  EXPECT_EQ(jitter(100s, [](uint64_t bound) { return bound - 1; }), 110s - 1ns);
  // A zero interval means the default of 12h, returned without any spread: a draw of 0 would
  // otherwise have given 10.8h.
  EXPECT_EQ(jitter(0s, [](uint64_t) { return 0; }), 12h);
  // A tenth of 9ns is zero in whole nanoseconds, so there is nothing to spread over and the
  // interval comes back unchanged although the source offers 5.
  EXPECT_EQ(jitter(9ns, [](uint64_t) { return 5; }), 9ns);
}

// ---- The checker against a loopback feed -------------------------------------------------------

// A feed server whose answers the test sets per path.
struct Feed {
  // Guards answers, requests and agents, which the server's handler and the test's own thread both
  // use.
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> requests;  // path?query, user agent
  std::vector<std::string> agents;
  // Atomic because the handler polls it without holding mu.
  std::atomic<int> hold{0};  // answers wait while set
  std::condition_variable cv;
  // Must stay the last member. The handler reaches the other members through `this`, so they have
  // to exist before the server starts and outlive it when the Feed is destroyed.
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    // A path without a set answer gets 404, which the checker treats as "nothing published" rather
    // than as an error.
    std::pair<int, std::string> a{404, "not found"};
    {
      // The lock ends before the wait on hold, so a held request doesn't block Set or the
      // recording of other requests. The request is recorded and its answer copied before the
      // wait, so a later Set has no effect on a request already held.
      std::unique_lock lock(mu);
      requests.push_back(r.target);
      agents.push_back(r.header.Get("User-Agent"));
      // Answers are looked up by path without the query, while requests keeps the full target.
      if (auto it = answers.find(r.path); it != answers.end()) a = it->second;
    }
    while (hold.load()) std::this_thread::sleep_for(5ms);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(a.first);
    (void)w.Write(a.second);
  }};
  // Replaces any earlier answer for the path; the next request to arrive gets the new one.
  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu);
    answers[path] = {status, std::move(body)};
  }
};

// The parts are joined without JSON escaping, so pass plain text only. `artifacts` is the inside
// of the array: zero or more objects with commas between them. The release time carries half a
// second on purpose, as the status is expected to show whole seconds.
std::string release(const std::string& version, const std::string& artifacts,
                    const std::string& product = "velmora") {
  return R"({"product":")" + product + R"(","version":")" + version +
         R"(","notes":"n","releasedAt":"2026-01-02T03:04:05.5Z","artifacts":[)" + artifacts + "]}";
}
// The object has no signature, and its size is a fixed 10, which the status tests expect to see
// again.
std::string artifactJSON(const std::string& os, const std::string& arch,
                         const std::string& url = "https://dl.example/velmora") {
  return R"({"os":")" + os + R"(","arch":")" + arch + R"(","kind":"executable","url":")" + url +
         R"(","size":10,"sha256":")" + kHash + R"("})";
}

// Fixture for checkers that talk to the loopback feed. The overrides with a null value keep the
// update settings of the machine running the tests from changing the results; a test that needs
// one of these variables declares its own ScopedEnv, which ends before the fixture's.
class CheckerFeed : public ::testing::Test {
 protected:
  TempDir data{"vl-updates"};
  Feed feed;
  ScopedEnv off{"VL_UPDATES", nullptr};
  ScopedEnv interval{"VL_UPDATE_INTERVAL", nullptr};
  ScopedEnv channel{"VL_UPDATE_CHANNEL", nullptr};
  ScopedEnv key{"VL_UPDATE_KEY", nullptr};
  // Empty until Make or a test fills it. Calling emplace again ends the previous override before
  // the new one starts, so Make can be used several times in one test.
  std::optional<ScopedEnv> url;
  // The feed's address goes in through VL_UPDATE_URL, and the address argument of New stays empty.
  // Each call reads the same data directory, so a second checker sees the preferences the first
  // one saved.
  std::shared_ptr<Checker> Make(const std::string& path = "/feed.json",
                                const std::string& version = "1.0.0") {
    url.emplace("VL_UPDATE_URL", feed.server.URL(path));
    return New(version, "", data.path(), nullptr, nullptr);
  }
  // Artifacts marked with this architecture and "linux" fit whichever machine the tests were built
  // for.
  std::string mine() const { return std::string(BuildArch()); }
};

// The simplest feed form is one release object at the top level. A newer release is reported as
// available even though it can't be installed, because installing also needs the release key.
TEST_F(CheckerFeed, SingleReleaseForm) {
  feed.Set("/feed.json", 200, release("2.0.0", artifactJSON("linux", mine())));
  auto c = Make();
  ASSERT_TRUE(c->Check(Context::Background()));
  auto s = c->Status();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.latest, "2.0.0");
  EXPECT_TRUE(s.available);
  // The feed sent 03:04:05.5; the fraction is dropped.
  EXPECT_EQ(s.releasedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(s.downloadUrl, "https://dl.example/velmora");
  EXPECT_EQ(s.downloadSize, 10);
  EXPECT_EQ(s.kind, "executable");
  EXPECT_FALSE(s.canInstall);  // no release key configured
  EXPECT_EQ(s.installWhy,
            "this install has no update signing key; set VL_UPDATE_KEY to the release public key "
            "to install updates");
  EXPECT_FALSE(s.lastChecked.empty());
  ASSERT_EQ(feed.agents.size(), 1u);
  EXPECT_EQ(feed.agents[0], "velmora/1.0.0 (" + PlatformName() + ")");
}

// A catalogue is keyed by product, then by channel, and a channel holds either a list or a single
// release. An empty channel setting reads "stable". In the first case 3.0.0 is passed over because
// it has only a Windows installer, and 2.5.0 is chosen.
TEST_F(CheckerFeed, CatalogueForms) {
  struct Case {
    const char* name;
    std::string body;
    std::string channel;
    std::string latest;  // empty: no release
    std::string why;
  } cases[] = {
      {"list picks the first with this platform",
       R"({"velmora":{"stable":[)" + release("3.0.0", artifactJSON("windows", "amd64")) + "," +
           release("2.5.0", artifactJSON("linux", mine())) + "]}}",
       "", "2.5.0",
       "this install has no update signing key; set VL_UPDATE_KEY to the release public key to "
       "install updates"},
      {"single release under a channel",
       R"({"velmora":{"beta":)" + release("3.1.0", artifactJSON("windows", "amd64")) + "}}", "beta",
       "3.1.0", "no installer was published for " + PlatformName() + " in this release"},
      {"channel letter case counts",
       R"({"velmora":{"Stable":[)" + release("3.0.0", artifactJSON("linux", mine())) + "]}}", "",
       "", ""},
      {"other product key", R"({"other":{"stable":[]}})", "", "", ""},
      {"empty list", R"({"velmora":{"stable":[]}})", "", "", ""},
  };
  // Each case gets a new checker, which starts with no known release although the data directory
  // is shared.
  for (const auto& c : cases) {
    feed.Set("/feed.json", 200, c.body);
    ScopedEnv ch("VL_UPDATE_CHANNEL", c.channel);
    auto checker = Make();
    auto r = checker->Check(Context::Background());
    auto s = checker->Status();
    EXPECT_EQ(s.latest, c.latest) << c.name;
    EXPECT_EQ(s.installWhy, c.why) << c.name;
    // Finding no release makes Check fail with kNoRelease but leaves the status error blank, so
    // users are not shown a fault when there is simply nothing to offer.
    if (c.latest.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), kNoRelease) << c.name;
      EXPECT_EQ(s.error, "") << c.name;
    }
  }
}

TEST_F(CheckerFeed, FirstEntryTakenWhenNoneFitsAndItIsNull) {
  feed.Set("/feed.json", 200,
           R"({"velmora":{"stable":[null,)" + release("3.0.0", artifactJSON("windows", "amd64")) +
               "]}}");
  auto r = Make()->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoRelease);
  feed.Set("/feed.json", 200,
           R"({"velmora":{"stable":[)" + release("3.0.0", artifactJSON("windows", "amd64")) + "," +
               release("2.0.0", artifactJSON("darwin", "arm64")) + "]}}");
  auto c = Make();
  ASSERT_TRUE(c->Check(Context::Background()));
  EXPECT_EQ(c->Status().latest, "3.0.0");
}

// A bad artifact fails the whole manifest even when it is meant for another platform, and
// artifacts are numbered from zero, so "artifact 1" is the second. The oversized case has
// 2,097,152 characters of notes alone, which is more than the checker will read.
TEST_F(CheckerFeed, Failures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // as the status shows it ("" for none)
  } cases[] = {
      {"http artifact of another platform", 200,
       release("2.0.0", artifactJSON("linux", mine()) + "," +
                            artifactJSON("windows", "amd64", "http://dl.example/x.msi")),
       "artifact 1 in the manifest: the download URL must be https, got "
       "\"http://dl.example/x.msi\""},
      {"other product", 200, release("2.0.0", artifactJSON("linux", mine()), "someone-else"),
       "the update server answered for \"someone-else\", not \"velmora\""},
      {"not found is silent", 404, "", ""},
      {"server error", 503, "down", "the update server answered 503 Service Unavailable"},
      {"2 MiB body is unreadable", 200,
       R"({"version":"2.0.0","notes":")" + std::string(2 << 20, 'x') + R"("})",
       "the update server's answer could not be read: "},
      {"blank version", 200, R"({"velmora":{"stable":{"version":"  "}}})", ""},
  };
  for (const auto& c : cases) {
    feed.Set("/feed.json", c.status, c.body);
    auto checker = Make();
    auto r = checker->Check(Context::Background());
    ASSERT_FALSE(r) << c.name;
    auto s = checker->Status();
    // An empty expectation needs its own branch, since starts_with("") is true for any text and
    // would hide an unexpected error.
    if (c.error.empty()) {
      EXPECT_EQ(s.error, "") << c.name;
    } else {
      EXPECT_TRUE(s.error.starts_with(c.error)) << c.name << ": " << s.error;
    }
    EXPECT_EQ(s.latest, "") << c.name;
  }
}

// The product name is compared without regard to letter case, unlike the channel keys of a
// catalogue.
TEST_F(CheckerFeed, ProductInOtherCaseAccepted) {
  feed.Set("/feed.json", 200, release("2.0.0", artifactJSON("linux", mine()), "VelMora"));
  auto c = Make();
  EXPECT_TRUE(c->Check(Context::Background()));
}

// A 404 after a good check still makes Check fail, but the release already found stays in the
// status and no error is shown.
TEST_F(CheckerFeed, FailedCheckKeepsKnownRelease) {
  feed.Set("/feed.json", 200, release("2.0.0", artifactJSON("linux", mine())));
  auto c = Make();
  ASSERT_TRUE(c->Check(Context::Background()));
  feed.Set("/feed.json", 404, "");
  EXPECT_FALSE(c->Check(Context::Background()));
  EXPECT_EQ(c->Status().latest, "2.0.0");
  EXPECT_EQ(c->Status().error, "");
}

// A check that finds another one running succeeds without sending anything.
TEST_F(CheckerFeed, ConcurrentChecks) {
  feed.Set("/feed.json", 200, release("2.0.0", artifactJSON("linux", mine())));
  auto c = Make();
  // Set before the thread starts, so that the first check is sure to be caught waiting for its
  // answer.
  feed.hold = 1;
  std::thread first([&] { EXPECT_TRUE(c->Check(Context::Background())); });
  while (!c->Status().checking) std::this_thread::sleep_for(2ms);
  // The second returns at once with no error while the first waits on the server.
  EXPECT_TRUE(c->Check(Context::Background()));
  // Shows that the second call returned while the first was still under way, not after it.
  EXPECT_TRUE(c->Status().checking);
  // Has to come before join: the first check can't finish while its answer is held.
  feed.hold = 0;
  first.join();
  EXPECT_FALSE(c->Status().checking);
  // Two calls to Check, but a single request reached the server.
  EXPECT_EQ(feed.requests.size(), 1u);
}

TEST_F(CheckerFeed, ChannelChangeClearsLatestAndRebuildsAddress) {
  feed.Set("/feed.json", 200, release("2.0.0", artifactJSON("linux", mine())));
  auto c = Make();
  ASSERT_TRUE(c->Check(Context::Background()));
  // The arguments are automatic checking, channel and skipped version, and nullopt leaves a
  // preference as it is. The channel is sanitised before it is stored, so "  beta 2 " becomes
  // "beta2". The known release is cleared because it was found on the channel being left.
  ASSERT_TRUE(c->SetPreferences(std::nullopt, std::string("  beta 2 "), std::nullopt));
  auto s = c->Status();
  EXPECT_EQ(s.channel, "beta2");
  EXPECT_EQ(s.latest, "");
  // With VL_UPDATE_URL set, the address stays as given.
  EXPECT_EQ(c->endpoint(), feed.server.URL("/feed.json"));
  // The feed gives the same answer on this path for either channel, so a new check finds the
  // release again.
  ASSERT_TRUE(c->Check(Context::Background()));
  EXPECT_EQ(c->Status().latest, "2.0.0");
  // The same channel again keeps the release.
  ASSERT_TRUE(c->SetPreferences(std::nullopt, std::string("beta2"), std::nullopt));
  EXPECT_EQ(c->Status().latest, "2.0.0");
}

// When the address is built from a base, a channel change has to rebuild it. Going back to the
// empty channel removes the parameter altogether instead of leaving "channel=" behind.
TEST_F(CheckerFeed, ChannelRebuildsBuiltAddress) {
  ScopedEnv none("VL_UPDATE_URL", nullptr);
  auto c = New("1.0.0", "https://rel.example/feed", data.path(), nullptr, nullptr);
  EXPECT_EQ(c->endpoint(),
            "https://rel.example/feed/updates.json?arch=" + mine() + "&os=linux&product=velmora");
  ASSERT_TRUE(c->SetPreferences(std::nullopt, std::string("beta"), std::nullopt));
  EXPECT_EQ(c->endpoint(), "https://rel.example/feed/updates.json?arch=" + mine() +
                               "&channel=beta&os=linux&product=velmora");
  ASSERT_TRUE(c->SetPreferences(std::nullopt, std::string(""), std::nullopt));
  EXPECT_EQ(c->endpoint(),
            "https://rel.example/feed/updates.json?arch=" + mine() + "&os=linux&product=velmora");
}

// VL_UPDATES is trimmed and compared without letter case, and a word that doesn't mean "off", such
// as "2", leaves checking on. A development version normally turns checking off, but an explicit
// VL_UPDATE_URL turns it on again, as the "1.4.0-dirty" case shows.
TEST_F(CheckerFeed, Switches) {
  struct Case {
    const char* updates;
    const char* version;
    bool url;
    std::string reason;  // empty: enabled
  } cases[] = {
      {" OFF ", "1.0.0", true, "update checking is switched off on this install by VL_UPDATES."},
      {"no", "1.0.0", true, "update checking is switched off on this install by VL_UPDATES."},
      {"2", "1.0.0", true, ""},
      {nullptr, "1.4.0-3-g1a2b3c4d", false,
       "this build reports its version as \"1.4.0-3-g1a2b3c4d\", which is not a released "
       "version, so it never checks. Installed copies are stamped from VERSION when they are "
       "packaged."},
      {nullptr, "1.4.0-dirty", true, ""},
      {nullptr, "1.4.0-rc.1", false, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv u("VL_UPDATES", c.updates);
    // This address is never contacted: Check is called only in the cases where checking is
    // disabled.
    ScopedEnv feed_url("VL_UPDATE_URL", c.url ? "http://127.0.0.1:1/feed" : nullptr);
    auto checker = New(c.version, "", data.path(), nullptr, nullptr);
    auto s = checker->Status();
    EXPECT_EQ(s.enabled, c.reason.empty()) << c.version;
    EXPECT_EQ(s.reason, c.reason) << c.version;
    // A disabled checker refuses both operations with fixed texts; the detailed reason is found
    // only in the status.
    if (!c.reason.empty()) {
      EXPECT_EQ(checker->Check(Context::Background()).error().message(),
                "this build does not check for updates");
      EXPECT_EQ(checker->Install(Context::Background()).error().message(),
                "this build does not install updates");
    }
  }
}

// The manifest's address is built when it is first needed, not by New; what it would have said
// at start comes at the first question instead, once.
TEST_F(CheckerFeed, TheServerAddressIsBuiltWhenFirstNeeded) {
  ScopedEnv feed_url("VL_UPDATE_URL", nullptr);
  {
    // Capturing starts before New so that a message logged too early would be seen.
    LogCapture logs;
    const std::string reason =
        "the configured update server address is not http(s): ftp://rel.example";
    auto checker = New("1.0.0", "ftp://rel.example", data.path(), nullptr, nullptr);
    // The bad address is not reported yet, because nothing has asked for it.
    EXPECT_FALSE(logs.Contains("updates:"));
    auto s = checker->Status();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.reason, reason);
    EXPECT_FALSE(checker->Enabled());
    EXPECT_EQ(checker->Check(Context::Background()).error().message(),
              "this build does not check for updates");
    std::string text = logs.Text();
    EXPECT_NE(text.find("updates: " + reason), std::string::npos);
    // The first and the last occurrence are at the same place only if the reason was logged once,
    // although Status, Enabled and Check each asked for the address.
    EXPECT_EQ(text.find(reason), text.rfind(reason)) << "logged more than once";
  }
  {
    // Without an address the loop ends at its first turn.
    std::atomic<int> turns = 0;
    Options opts;
    // This wait would let the loop go round four times, so a count of one shows that the loop
    // ended by itself when it found no address.
    opts.wait = [&](Duration, const Context&) { return ++turns < 5; };
    auto checker = New("1.0.0", "ftp://rel.example", data.path(), nullptr, nullptr, opts);
    checker->Start(Context::Background());
    checker->Stop();
    EXPECT_EQ(turns.load(), 1);
  }
  {
    // A channel chosen before the first question is in the address.
    auto checker = New("1.0.0", "https://rel.example/base/", data.path(), nullptr, nullptr);
    ASSERT_TRUE(checker->SetPreferences(std::nullopt, std::string("beta"), std::nullopt));
    std::string endpoint = checker->endpoint();
    EXPECT_TRUE(endpoint.starts_with("https://rel.example/base/updates.json?")) << endpoint;
    EXPECT_NE(endpoint.find("channel=beta"), std::string::npos) << endpoint;
  }
}

// One minute is the shortest interval accepted. "30s" is a valid duration but too short, so it is
// handled like the unreadable "soon": the default of 12h applies and the log says why.
TEST_F(CheckerFeed, IntervalWords) {
  struct Case {
    const char* value;
    Duration want;
    bool logged;
  } cases[] = {{"6h", 6h, false},
               {"1m", 1min, false},
               {"30s", 12h, true},
               {"soon", 12h, true},
               {"90m", 90min, false}};
  for (const auto& c : cases) {
    LogCapture logs;
    ScopedEnv iv("VL_UPDATE_INTERVAL", c.value);
    auto checker = Make();
    EXPECT_EQ(checker->interval(), c.want) << c.value;
    EXPECT_EQ(logs.Contains(Sprintf("updates: ignoring VL_UPDATE_INTERVAL=%q -- want a duration "
                                    "of a minute or more",
                                    c.value)),
              c.logged)
        << c.value;
  }
}

// Four waits with three checks between them run without real time passing. The wait function
// records each requested duration and returns true to let the loop go on.
TEST_F(CheckerFeed, LoopOnFakeTime) {
  feed.Set("/feed.json", 404, "");
  std::mutex mu;
  std::vector<Duration> waits;
  std::condition_variable cv;
  Options o;
  // The largest possible draw makes the waits predictable.
  o.random = [](uint64_t bound) { return bound - 1; };
  o.wait = [&](Duration d, const Context& ctx) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    cv.notify_all();
    // The fourth wait stays here until Stop ends the context. The mutex is given up while waiting,
    // because the test's thread needs it to see that four waits were recorded.
    if (waits.size() >= 4) {
      // Hold here until the loop is stopped.
      while (!ctx.Done()) {
        lock.unlock();
        ctx.WaitFor(50ms);
        lock.lock();
      }
      return false;
    }
    return true;
  };
  LogCapture logs;
  ScopedEnv iv("VL_UPDATE_INTERVAL", "10h");
  // Set by hand because Make has no way to pass Options.
  url.emplace("VL_UPDATE_URL", feed.server.URL("/feed.json"));
  auto c = New("1.0.0", "", data.path(), nullptr, nullptr, o);
  c->Start(Context::Background());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waits.size() >= 4; });
  }
  // The loop must be over before `waits` is read below, as those reads take no lock.
  c->Stop();
  c.reset();
  ASSERT_GE(waits.size(), 4u);
  // The first wait is a short start-up delay, separate from the configured interval.
  EXPECT_EQ(waits[0], 90s);
  // 10h with a tenth either way starts at 9h, and the largest draw adds 2h - 1ns.
  EXPECT_EQ(waits[1], 11h - 1ns);
  // 404 is an ordinary answer: three checks ran and nothing was logged.
  EXPECT_EQ(feed.requests.size(), 3u);
  EXPECT_FALSE(logs.Contains("check failed"));
}

// The same three turns run twice, first with automatic checks on and then off. The 503 answer
// makes the first run leave a log line, which proves that the turns do lead to checks.
TEST_F(CheckerFeed, LoopSkipsChecksWhileAutoCheckIsOff) {
  feed.Set("/feed.json", 503, "");
  std::atomic<int> calls{0};
  Options o;
  // True for the first three calls and false for the fourth, which ends the loop; a count of 4
  // therefore means that three turns are complete.
  o.wait = [&](Duration, const Context&) { return ++calls <= 3; };
  LogCapture logs;
  url.emplace("VL_UPDATE_URL", feed.server.URL("/feed.json"));
  {
    auto c = New("1.0.0", "", data.path(), nullptr, nullptr, o);
    c->Start(Context::Background());
    while (calls < 4) std::this_thread::sleep_for(2ms);
    c->Stop();
  }
  EXPECT_TRUE(logs.Contains("updates: check failed (will retry): the update server answered 503"));
  // The first checker is stopped and gone by now, so the recorded requests and the counter can be
  // reset for the second run.
  feed.requests.clear();
  calls = 0;
  {
    auto c = New("1.0.0", "", data.path(), nullptr, nullptr, o);
    // Switched off before Start, so that not even the first turn can send a request.
    ASSERT_TRUE(c->SetPreferences(false, std::nullopt, std::nullopt));
    c->Start(Context::Background());
    while (calls < 4) std::this_thread::sleep_for(2ms);
    c->Stop();
  }
  // Three turns passed without a request.
  EXPECT_TRUE(feed.requests.empty());
}

// Preferences and the time of the last check survive into a new checker on the same data
// directory.
TEST_F(CheckerFeed, StateFileRoundTrip) {
  feed.Set("/feed.json", 200, release("2.0.0", artifactJSON("linux", mine())));
  {
    auto c = Make();
    ASSERT_TRUE(c->SetPreferences(false, std::string("beta"), std::string(" 2.0.0 ")));
    ASSERT_TRUE(c->Check(Context::Background()));
  }
  auto text = ReadFile(data.File("config/updates.json"));
  ASSERT_TRUE(text);
  // Fixes the key order, the two-space indent and the trimmed skip version. The comparison stops
  // at the opening quote of lastCheck because the time differs on each run.
  EXPECT_TRUE(
      text->starts_with("{\n  \"autoCheck\": false,\n  \"channel\": \"beta\",\n  "
                        "\"skipVersion\": \"2.0.0\",\n  \"lastCheck\": \""))
      << *text;
  EXPECT_FALSE(text->ends_with("\n"));
  auto c = Make();
  auto s = c->Status();
  EXPECT_FALSE(s.autoCheck);
  EXPECT_EQ(s.channel, "beta");
  EXPECT_EQ(s.skipped, "2.0.0");
  EXPECT_FALSE(s.lastChecked.empty());
  // An empty text clears the skipped version, whereas nullopt would have kept it.
  ASSERT_TRUE(c->SetPreferences(std::nullopt, std::nullopt, std::string("")));
  EXPECT_EQ(c->Status().skipped, "");

  // A broken file starts fresh, with a word in the log.
  WriteFile(data.File("config/updates.json"), "{broken");
  LogCapture logs;
  auto fresh = Make();
  // The file had switched automatic checks off; once it can't be read, the default of on applies
  // again.
  EXPECT_TRUE(fresh->Status().autoCheck);
  EXPECT_TRUE(logs.Contains("updates: could not read config/updates.json, starting fresh: "));
}

// Preferences at their defaults are left out of the file, while lastCheck is written even when no
// check has been made. The zero time reads back as "never checked", shown as an empty text.
TEST_F(CheckerFeed, EmptyStateWritesZeroTime) {
  auto c = Make();
  ASSERT_TRUE(c->SetPreferences(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(*ReadFile(data.File("config/updates.json")),
            "{\n  \"lastCheck\": \"0001-01-01T00:00:00Z\"\n}");
  EXPECT_EQ(Make()->Status().lastChecked, "");
}

// The status for a program without a checker. The JSON leaves out empty optional fields such as
// the latest version, but keeps the switches, the empty current version and the idle progress, so
// a reader can count on those being there.
TEST(Status, AbsentChecker) {
  auto s = AbsentStatus();
  EXPECT_EQ(s.reason, "updates are not configured in this build");
  EXPECT_EQ(json::Marshal(s),
            R"({"enabled":false,"reason":"updates are not configured in this build","current":"",)"
            R"("autoCheck":false,"checking":false,"available":false,"canInstall":false,)"
            R"("progress":{"phase":"idle","bytes":0,"total":0}})");
}

}  // namespace
}  // namespace vl::updates
