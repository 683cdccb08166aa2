/*
 * Drives SessionStore through its public calls and checks who stays signed in, for how long, and
 * what reaches the sessions file. The fixture gives each test its own folder and a fake clock, so
 * hours and days pass by advancing the clock, without sleeping. A typical test creates a session,
 * moves the clock or the account, then calls Get, which both answers and changes state: it renews
 * the last use, takes over the account's current role and drops a session that has ended. A
 * restart is played by opening a second store on the same path and clock.
 */
#include "auth/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"

namespace vl::auth {
namespace {

using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The config folder does not exist yet. The load test makes it before writing its own file;
    // elsewhere the store makes it when it first saves a remembered session.
    path_ = dir_ + "/config/sessions.json";
  }
  std::unique_ptr<SessionStore> NewStore() {
    // Zero for both limits selects the defaults, which the first test pins at 30 minutes idle and
    // 12 hours in all.
    auto s = std::make_unique<SessionStore>(Duration::zero(), Duration::zero(), clock_);
    // A file that does not exist yet loads as success with no sessions. The null lookup means
    // restored sessions are not checked against accounts.
    EXPECT_TRUE(s->LoadSessions(path_, nullptr));
    return s;
  }
  vl::testing::TempDir tmp_{"vl-sess"};
  std::string dir_, path_;
  // Stores hold on to this one clock, so a store opened later in a test carries on at the time the
  // earlier one had reached.
  FakeClock clock_{*ParseRFC3339("2025-03-01T09:00:00Z")};
};

TEST_F(SessionTest, OrdinarySessionsEndWhenIdleOrOld) {
  auto s = NewStore();
  EXPECT_EQ(s->IdleTTL(), 30min);
  EXPECT_EQ(s->MaxTTL(), 12h);
  auto a = s->Create("alice", Role::kAdmin, Persona(), {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Token.size(), 64u);
  clock_.Advance(30min);
  EXPECT_TRUE(s->Get(a->Token));  // exactly at the limit: still live
  clock_.Advance(31min);
  EXPECT_FALSE(s->Get(a->Token));
  // Turning the clock back makes the token young enough again, so a failure here shows that the
  // Get before removed the session and did not merely refuse it.
  clock_.Advance(-31min);
  EXPECT_FALSE(s->Get(a->Token));  // its key is gone

  auto b = s->Create("bob", Role::kViewer, Persona(), {});
  Time start = clock_.Now();
  // Steps of 20 minutes stay under the idle limit, so only age can end this session. The last Get
  // in the loop falls at exactly 12h and still succeeds; the loop leaves the clock at 12h20min,
  // where the next one fails.
  while (clock_.Now() - start <= 12h) {
    ASSERT_TRUE(s->Get(b->Token)) << FormatDuration(clock_.Now() - start);
    clock_.Advance(20min);
  }
  EXPECT_FALSE(s->Get(b->Token));
  EXPECT_FALSE(FileExists(path_));  // ordinary sessions never reach the file
}

TEST_F(SessionTest, RememberedSessionsLastLongerAndSurviveARestart) {
  auto s = NewStore();
  auto a = s->Create("alice", Role::kDeployer, Persona("qa"), {{"prod", Role::kViewer}});
  s->MarkRemember(a->Token);
  // Six days without a Get is far past both ordinary limits, so only the remember mark can keep
  // the session alive.
  clock_.Advance(6 * 24h);
  auto got = s->Get(a->Token);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Remember);

  auto file = ReadFile(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(a->Token), std::string::npos);  // only the hash
  auto doc = json::Parse(*file);
  ASSERT_TRUE(doc);
  const auto& entry = doc->at("sessions").at(0);
  EXPECT_EQ(entry.at("tokenHash").as_string(), sessionKey(a->Token));
  EXPECT_EQ(entry.at("role").as_string(), "deployer");
  EXPECT_EQ(entry.at("persona").as_string(), "qa");
  EXPECT_EQ(entry.at("envRoles").at("prod").as_string(), "viewer");

  auto restarted = NewStore();
  EXPECT_EQ(restarted->RestoredCount(), 1u);
  auto back = restarted->Get(a->Token);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Username, "alice");
  EXPECT_EQ(back->Role, Role::kDeployer);
  EXPECT_EQ(back->RoleFor("prod"), Role::kViewer);
  EXPECT_EQ(back->RoleFor("dev"), Role::kDeployer);
  // The file holds just the hash, so a restored session cannot give its token back, though the
  // caller's token still finds it.
  EXPECT_TRUE(back->Token.empty());

  // Used daily, it still ends 30 days after its creation.
  for (int day = 7; day <= 30; day++) {
    clock_.Advance(24h);
    ASSERT_TRUE(restarted->Get(a->Token)) << day;
  }
  clock_.Advance(1s);
  EXPECT_FALSE(restarted->Get(a->Token));
  EXPECT_FALSE(FileExists(path_));  // the last remembered session took the file with it
}

TEST_F(SessionTest, LoadDropsBadEntriesAndGoneUsersAndTakesCurrentData) {
  ASSERT_TRUE(MkdirAll(DirName(path_)));
  std::string now = FormatRFC3339Nano(clock_.Now());
  // Each entry but the first fails for its own reason: h2 has an unknown role although bob has an
  // account, h3 is well formed but its user is gone, and the last has an empty hash. The raw
  // string is closed and reopened around the current time, so age cannot be why an entry is
  // dropped.
  std::string text = R"({"sessions": [
    {"tokenHash": "h1", "username": "alice", "role": "viewer", "createdAt": ")" +
                     now + R"(", "lastSeen": ")" + now + R"("},
    {"tokenHash": "h2", "username": "bob", "role": "owner", "createdAt": ")" +
                     now + R"(", "lastSeen": ")" + now + R"("},
    {"tokenHash": "h3", "username": "gone", "role": "admin", "createdAt": ")" +
                     now + R"(", "lastSeen": ")" + now + R"("},
    {"tokenHash": "", "username": "x", "role": "admin"}]})";
  ASSERT_TRUE(WriteFile(path_, text));
  SessionStore s(0s, 0s, clock_);
  auto lookup = [](const std::string& user) -> std::optional<UserData> {
    if (user == "alice") return UserData{Role::kOperator, Persona("dba"), {}};
    if (user == "bob") return UserData{Role::kViewer, Persona(), {}};
    return std::nullopt;
  };
  ASSERT_TRUE(s.LoadSessions(path_, lookup));
  EXPECT_EQ(s.RestoredCount(), 1u);
  // Nothing but the load has run since the file was written, so the load itself saves the cleaned
  // list.
  auto doc = json::Parse(*ReadFile(path_));
  ASSERT_TRUE(doc);
  const auto& list = doc->at("sessions").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("tokenHash").as_string(), "h1");
  EXPECT_EQ(list[0].at("role").as_string(), "operator");  // the account's current role

  // A bad entry is skipped, but text that is not JSON fails the whole load with an error naming
  // the path.
  ASSERT_TRUE(WriteFile(path_, "{bad"));
  SessionStore broken(0s, 0s, clock_);
  auto r = broken.LoadSessions(path_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parsing " + path_ + ": "));
}

TEST_F(SessionTest, LiveSessionsFollowTheAccount) {
  auto s = NewStore();
  std::optional<UserData> account = UserData{Role::kAdmin, Persona(), {}};
  // The lambda captures the account by reference, so assigning to it below changes what the next
  // Get sees. With no generation function given, the change shows at once.
  s->SetUserLookup([&](const std::string&) { return account; });
  auto a = s->Create("alice", Role::kAdmin, Persona(), {});
  EXPECT_EQ(s->Get(a->Token)->Role, Role::kAdmin);
  account = UserData{Role::kViewer, Persona("user"), {{"prod", Role::kViewer}}};
  auto lowered = s->Get(a->Token);
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->Role, Role::kViewer);
  EXPECT_EQ(lowered->Persona.String(), "user");
  account.reset();
  EXPECT_FALSE(s->Get(a->Token));
  account = UserData{Role::kAdmin, Persona(), {}};
  EXPECT_FALSE(s->Get(a->Token));  // deleting the account ended the session for good
}

TEST_F(SessionTest, TheAccountIsAskedAgainOnlyWhenTheAccountsMoved) {
  auto s = NewStore();
  std::optional<UserData> account = UserData{Role::kAdmin, Persona(), {}};
  uint64_t generation = 7;
  int lookups = 0;
  s->SetUserLookup(
      [&](const std::string& name) {
        // This also proves that the external session is never looked up: a call for ada would fail
        // here.
        EXPECT_EQ(name, "alice");
        lookups++;
        return account;
      },
      [&] { return generation; });
  auto a = s->Create("alice", Role::kAdmin, Persona(), {});
  auto ext = s->Create("ada@example.test", Role::kOperator, Persona("qa"), {}, true);
  for (int i = 0; i < 3; i++) {
    clock_.Advance(1s);
    auto got = s->Get(a->Token);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Role, Role::kAdmin);
    EXPECT_EQ(got->LastSeen, clock_.Now());  // kept apart from the cached data, still moves
    EXPECT_EQ(s->Get(ext->Token)->Role, Role::kOperator);
  }
  EXPECT_EQ(lookups, 1);  // the first Get took the account's data; the others kept it

  struct Step {
    std::optional<UserData> account;
    std::optional<Role> want;  // nullopt: the session is gone
  } steps[] = {
      {UserData{Role::kViewer, Persona("user"), {{"prod", Role::kViewer}}}, Role::kViewer},
      {UserData{Role::kOperator, Persona(), {}}, Role::kOperator},
      {std::nullopt, std::nullopt},
      {UserData{Role::kAdmin, Persona(), {}}, std::nullopt},  // once gone, gone for good
  };
  for (const auto& step : steps) {
    account = step.account;
    // The new generation is what makes the next Get ask again. The first three steps raise the
    // count from 1 to 4; the fourth finds no session left to ask about, so it stays at 4.
    generation++;
    auto got = s->Get(a->Token);
    ASSERT_EQ(got.has_value(), step.want.has_value());
    if (got) {
      EXPECT_EQ(got->Role, *step.want);
      EXPECT_EQ(got->EnvRoles, step.account->env_roles);
    }
  }
  EXPECT_EQ(lookups, 4);
}

TEST_F(SessionTest, GetsOnManyThreadsBesideChanges) {
  auto s = NewStore();
  std::atomic<uint64_t> generation{1};
  s->SetUserLookup(
      [](const std::string&) {
        return UserData{Role::kAdmin, Persona(), {}};
      },
      [&] { return generation.load(); });
  auto a = s->Create("alice", Role::kAdmin, Persona(), {});
  s->MarkRemember(a->Token);
  std::atomic<int> seen{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        // The clock stands still and the account always exists, so no Get has a reason to fail: 4
        // threads of 2000 make the 8000 expected below.
        if (s->Get(a->Token)) seen++;
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    // Each step forces the readers to refresh the account's data while sessions are added and
    // removed beside them.
    generation++;
    auto b = s->Create("bob", Role::kViewer, Persona(), {});
    s->Delete(b->Token);
    (void)s->ActiveOther(a->Token);
  }
  // Destroying a jthread joins it, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(seen.load(), 8000);
}

TEST_F(SessionTest, ExternalSessionsKeepTheirOwnRoleWhateverLocalAccountSharesTheName) {
  auto s = NewStore();
  // A lookup that knows nobody would end a local session at the next Get; later, one that makes
  // everybody an admin must not raise this one either.
  s->SetUserLookup([&](const std::string&) -> std::optional<UserData> { return std::nullopt; });
  auto ext = s->Create("ada@example.test", Role::kOperator, Persona("qa"), {}, true);
  auto got = s->Get(ext->Token);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->External);
  EXPECT_EQ(got->Role, Role::kOperator);
  s->SetUserLookup([&](const std::string&) { return UserData{Role::kAdmin, Persona(), {}}; });
  EXPECT_EQ(s->Get(ext->Token)->Role, Role::kOperator);
}

TEST_F(SessionTest, DeletionAndTheOtherActiveSession) {
  auto s = NewStore();
  auto a = s->Create("alice", Role::kAdmin, Persona(), {});
  clock_.Advance(1min);
  auto b = s->Create("bob", Role::kAdmin, Persona(), {});
  clock_.Advance(1min);
  auto c = s->Create("carol", Role::kAdmin, Persona(), {});
  clock_.Advance(1min);
  ASSERT_TRUE(s->Get(a->Token));  // alice is now the most recently seen
  // Last seen are now alice at minute 3, carol at 2 and bob at 1. The session of the given token
  // is left out, and an empty token leaves out none.
  EXPECT_EQ(s->ActiveOther(c->Token)->Username, "alice");
  EXPECT_EQ(s->ActiveOther(a->Token)->Username, "carol");
  EXPECT_EQ(s->ActiveOther("")->Username, "alice");

  s->MarkRemember(b->Token);
  EXPECT_TRUE(FileExists(path_));
  auto before = ReadFile(path_);
  s->Delete("no-such-token");
  EXPECT_EQ(*ReadFile(path_), *before);
  // Ordinary sessions go as well as the remembered one, and the file goes with them.
  s->DeleteAll();
  EXPECT_FALSE(FileExists(path_));
  EXPECT_FALSE(s->Get(a->Token));
  EXPECT_FALSE(s->ActiveOther(""));
}

TEST_F(SessionTest, OnlyTheExactTokenFindsItsSessionThroughEveryRemoval) {
  auto s = NewStore();
  auto a = s->Create("alice", Role::kAdmin, Persona(), {});
  auto b = s->Create("bob", Role::kViewer, Persona(), {});
  ASSERT_TRUE(a && b);
  std::string changed = a->Token;
  // Picks a digit that surely differs from the last one, so the length stays right and only one
  // character is wrong.
  changed.back() = changed.back() == '0' ? '1' : '0';
  // The session's key is among the wrong tokens: the hash kept in the file does not work as a
  // token.
  for (const std::string& wrong :
       {changed, a->Token.substr(0, 63), a->Token + "0", sessionKey(a->Token), std::string()}) {
    EXPECT_FALSE(s->Get(wrong)) << wrong;
  }
  EXPECT_EQ(s->Get(a->Token)->Username, "alice");

  s->Delete(a->Token);
  EXPECT_FALSE(s->Get(a->Token));
  EXPECT_EQ(s->Get(b->Token)->Username, "bob");

  // Bob's session runs out and is purged when the next one is made; carol's stays found.
  clock_.Advance(31min);
  auto c = s->Create("carol", Role::kOperator, Persona(), {});
  EXPECT_FALSE(s->Get(b->Token));
  EXPECT_EQ(s->Get(c->Token)->Username, "carol");
  EXPECT_EQ(s->Get(c->Token)->Token, c->Token);
  // Asked for other sessions than carol's, the store finds none (and drops none of hers).
  EXPECT_FALSE(s->ActiveOther(c->Token));
  EXPECT_TRUE(s->Get(c->Token));
}

TEST_F(SessionTest, LastSeenReachesTheFileAtMostOnceAMinute) {
  auto s = NewStore();
  auto a = s->Create("alice", Role::kAdmin, Persona(), {});
  s->MarkRemember(a->Token);
  auto written = *ReadFile(path_);
  clock_.Advance(10s);
  ASSERT_TRUE(s->Get(a->Token));
  clock_.Advance(10s);
  ASSERT_TRUE(s->Get(a->Token));
  EXPECT_EQ(*ReadFile(path_), written);
  // This is 65 seconds after the write but only 45 after the last Get, so the minute runs from the
  // write. Counted from the last Get, steady use would put the write off again and again.
  clock_.Advance(45s);
  ASSERT_TRUE(s->Get(a->Token));
  EXPECT_NE(*ReadFile(path_), written);
}

}  // namespace
}  // namespace vl::auth
