#include "auth/token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace vl::auth {
namespace {

using namespace std::chrono_literals;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/config/tokens.json";
  }
  std::shared_ptr<TokenStore> Open() {
    auto s = LoadTokenStore(path_, clock_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  // The file's lastUsed of the token `name` once it reads `want` (the writer thread rewrites
  // the file just after a check), or what it read last after five seconds.
  std::string LastUseInFile(std::string_view name, std::string_view want) {
    std::string seen;
    for (int i = 0; i < 500; i++) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      auto text = ReadFile(path_);
      if (!text) continue;
      auto doc = json::Parse(*text);
      if (!doc) continue;
      for (const auto& row : doc->at("tokens").as_array()) {
        if (row.at("name").as_string() != name) continue;
        seen = row.as_object().contains("lastUsed") ? std::string(row.at("lastUsed").as_string())
                                                    : std::string();
      }
      if (seen == want) break;
    }
    return seen;
  }
  vl::testing::TempDir tmp_{"vl-tok"};
  std::string dir_, path_;
  FakeClock clock_{*ParseRFC3339("2025-03-01T09:00:00Z")};
};

TEST_F(TokenTest, SecretsAreShownOnceAndStoredHashed) {
  auto s = Open();
  auto c = s->Create("ci", Role::kDeployer, {}, Duration::zero());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->secret.size(), 54u);
  EXPECT_TRUE(c->secret.starts_with("roppx_"));
  EXPECT_EQ(c->secret.substr(6).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->token.ID.size(), 12u);
  EXPECT_EQ(c->token.Role, "deployer");

  auto text = ReadFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(c->secret), std::string::npos);
  EXPECT_NE(text->find(hashSecret(c->secret)), std::string::npos);
  EXPECT_EQ(text->find("expiresAt"), std::string::npos);
  EXPECT_EQ(text->find("envs"), std::string::npos);

  for (const auto& t : s->List()) EXPECT_TRUE(t.Hash.empty());
  EXPECT_FALSE(s->Verify("roppx_" + std::string(48, '0')));
  EXPECT_FALSE(s->Verify(ToUpper(c->secret.substr(0, 6)) + c->secret.substr(6)));
  EXPECT_FALSE(s->Verify("rop"));
  auto v = s->Verify(c->secret);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Name, "ci");
  EXPECT_EQ(Open()->Verify(c->secret)->Name, "ci");  // from the file
}

TEST_F(TokenTest, ScopesLifetimesAndLastUse) {
  auto s = Open();
  auto scoped = s->Create("deploy-prod", Role::kOperator, {"prod"}, 1h);
  ASSERT_TRUE(scoped);
  EXPECT_TRUE(scoped->token.Scoped());
  EXPECT_TRUE(scoped->token.AllowsEnv("prod"));
  EXPECT_FALSE(scoped->token.AllowsEnv("Prod"));
  EXPECT_FALSE(scoped->token.AllowsEnv("dev"));
  Token unscoped;
  EXPECT_TRUE(unscoped.AllowsEnv("anything"));

  clock_.Advance(30min);
  ASSERT_TRUE(s->Verify(scoped->secret));
  EXPECT_EQ(LastUseInFile("deploy-prod", "2025-03-01T09:30:00Z"), "2025-03-01T09:30:00Z");
  auto doc = json::Parse(*ReadFile(path_));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("tokens").at(0).at("expiresAt").as_string(), "2025-03-01T10:00:00Z");
  EXPECT_EQ(doc->at("tokens").at(0).at("envs").at(0).as_string(), "prod");
  clock_.Advance(30min);
  ASSERT_TRUE(s->Verify(scoped->secret));  // at its expiry: still valid
  clock_.Advance(1s);
  EXPECT_FALSE(s->Verify(scoped->secret));
  ASSERT_EQ(s->List().size(), 1u);  // expired but listed
  EXPECT_FALSE(Open()->Verify(scoped->secret));
}

TEST_F(TokenTest, PerEnvironmentRolesAreKeptAndOnlyLower) {
  auto s = Open();
  auto c = s->Create("ops", Role::kAdmin, {}, Duration::zero(),
                     {{"local", Role::kViewer}, {"qa", Role::kDeployer}});
  ASSERT_TRUE(c);
  auto doc = json::Parse(*ReadFile(path_));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::Write(doc->at("tokens").at(0).at("envRoles")),
            R"({"local":"viewer","qa":"deployer"})");
  auto v = Open()->Verify(c->secret);  // from the file
  ASSERT_TRUE(v);
  EXPECT_EQ(v->RoleFor("local"), Role::kViewer);
  EXPECT_EQ(v->RoleFor("qa"), Role::kDeployer);
  EXPECT_EQ(v->RoleFor("prod"), Role::kAdmin);
  EXPECT_EQ(v->RoleFor(""), Role::kAdmin);
  Token low;
  low.Role = "operator";
  low.EnvRoles = {{"qa", Role::kAdmin}};
  EXPECT_EQ(low.RoleFor("qa"), Role::kOperator);

  // A file written before tokens had the member loads as unrestricted; a bad role in it fails
  // the load like a bad token role.
  ASSERT_TRUE(WriteFile(path_, R"({"tokens": [{"id": "a1", "name": "old", "hash": "h1",
                                  "role": "admin", "createdAt": "2025-01-01T00:00:00Z"}]})"));
  auto old = Open();
  ASSERT_EQ(old->List().size(), 1u);
  EXPECT_TRUE(old->List()[0].EnvRoles.empty());
  ASSERT_TRUE(WriteFile(path_, R"({"tokens": [{"name": "t", "hash": "h", "role": "admin",
                                  "envRoles": {"qa": "boss"}}]})"));
  EXPECT_EQ(LoadTokenStore(path_).error().message(),
            "token \"t\": environment \"qa\": unknown role \"boss\" (valid: viewer, operator, "
            "deployer, admin)");
}

TEST_F(TokenTest, RevokeListAndLoadErrors) {
  auto s = Open();
  auto a = s->Create("a", Role::kViewer, {}, Duration::zero());
  clock_.Advance(1s);
  auto b = s->Create("b", Role::kAdmin, {}, Duration::zero());
  auto list = s->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "b");  // newest first
  EXPECT_EQ(s->Create("  ", Role::kViewer, {}, Duration::zero()).error().message(),
            "token name must not be empty");
  EXPECT_EQ(s->Revoke("nope").error().message(), "token \"nope\" not found");
  ASSERT_TRUE(s->Revoke(a->token.ID));
  EXPECT_FALSE(s->Verify(a->secret));
  ASSERT_TRUE(s->Revoke(b->token.ID));
  EXPECT_EQ(*ReadFile(path_), "{\n  \"tokens\": null\n}");

  ASSERT_TRUE(WriteFile(path_, R"({"tokens": [{"name": "x", "hash": "", "role": "nobody"},
                                  {"name": "bad\"one", "hash": "h", "role": "owner"}]})"));
  EXPECT_EQ(
      LoadTokenStore(path_).error().message(),
      "token \"bad\\\"one\": unknown role \"owner\" (valid: viewer, operator, deployer, admin)");
}

TEST_F(TokenTest, AFailedWriteUndoesTheCreation) {
  auto s = Open();
  ASSERT_TRUE(MkdirAll(path_ + ".tmp"));
  auto c = s->Create("ci", Role::kViewer, {}, Duration::zero());
  ASSERT_FALSE(c);
  EXPECT_TRUE(s->List().empty());
}

// A revocation that did not reach the file did not happen: the token still verifies and is
// listed, the file still holds it, and the failure is not mistaken for an unknown id.
TEST_F(TokenTest, ARevocationThatCouldNotBeWrittenLeavesTheToken) {
  auto s = Open();
  auto keep = s->Create("keep", Role::kViewer, {}, Duration::zero());
  auto c = s->Create("ci", Role::kAdmin, {"prod"}, 1h);
  ASSERT_TRUE(keep && c);
  clock_.Advance(1min);
  ASSERT_TRUE(s->Verify(c->secret));
  ASSERT_TRUE(s->Flush());
  const std::string before = *ReadFile(path_);
  ASSERT_TRUE(MkdirAll(path_ + ".tmp"));

  auto r = s->Revoke(c->token.ID);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrTokenNotFound()));
  EXPECT_EQ(r.error().message(), "open " + path_ + ".tmp: is a directory");
  auto v = s->Verify(c->secret);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Role, "admin");
  EXPECT_EQ(v->Envs, std::vector<std::string>{"prod"});
  EXPECT_EQ(s->List().size(), 2u);
  EXPECT_EQ(*ReadFile(path_), before);
  {
    auto reread = Open();
    ASSERT_TRUE(reread->Verify(c->secret));
  }

  EXPECT_TRUE(s->Revoke("nope").error().Is(ErrTokenNotFound()));
  ASSERT_EQ(::rmdir((path_ + ".tmp").c_str()), 0);
  auto done = s->Revoke(c->token.ID);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(s->Verify(c->secret));
  EXPECT_FALSE(Open()->Verify(c->secret));
  EXPECT_TRUE(Open()->Verify(keep->secret));
}

// While a creation's write is held up at the disk, checks and listings answer, and a
// revocation made meanwhile waits for it, so the file's changes land in the order they were
// made. The temporary file is a pipe here: its open waits for a reader, and it cannot be
// flushed, so the creation fails once let go and leaves nothing behind.
TEST_F(TokenTest, ChecksDoNotWaitForAWriteOfTheFile) {
  auto s = Open();
  auto a = s->Create("a", Role::kViewer, {}, Duration::zero());
  auto b = s->Create("b", Role::kViewer, {}, Duration::zero());
  ASSERT_TRUE(a && b);
  const std::string tmp = path_ + ".tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  std::atomic<bool> created{false};
  auto creating = std::async(std::launch::async, [&] {
    auto c = s->Create("held", Role::kAdmin, {}, Duration::zero());
    created = true;
    return c;
  });
  std::this_thread::sleep_for(300ms);  // the creation is waiting in its open by now
  auto checking = std::async(std::launch::async, [&] {
    return s->Verify(a->secret).has_value() && s->List().size() == 2;
  });
  ASSERT_EQ(checking.wait_for(10s), std::future_status::ready) << "a check waited for a write";
  EXPECT_TRUE(checking.get());
  auto revoking = std::async(std::launch::async, [&] {
    auto r = s->Revoke(b->token.ID);
    return std::pair{r.has_value(), created.load()};
  });
  EXPECT_EQ(revoking.wait_for(200ms), std::future_status::timeout);

  // Let the creation's write go: read what it writes into the pipe.
  int fd = ::open(tmp.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) written.append(buf, n);
  ::close(fd);
  EXPECT_NE(written.find("\"held\""), std::string::npos);
  auto c = creating.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "sync " + tmp + ": invalid argument");
  auto [revoked, after_creation] = revoking.get();
  EXPECT_TRUE(revoked);
  EXPECT_TRUE(after_creation);
  auto names = [](const std::vector<Token>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.Name);
    return out;
  };
  EXPECT_EQ(names(s->List()), std::vector<std::string>{"a"});
  EXPECT_EQ(names(Open()->List()), std::vector<std::string>{"a"});
}

// Renames onto the token file, counted with inotify. The watch takes the temporary file's side
// too, since inotify merges an event into an identical one not yet read.
class RenameCounter {
 public:
  explicit RenameCounter(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~RenameCounter() { ::close(fd_); }
  // The renames onto `name` since the last call.
  int Take(std::string_view name) {
    alignas(inotify_event) char buf[8192];
    int n = 0;
    for (ssize_t len; (len = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string_view(ev->name) == name) n++;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
};

// Checks by the thousand within one second of the store's clock leave the file alone after the
// first; the second after, one rewrite carries the newest stamps. Memory has every stamp at
// once, and Flush writes what is owed without waiting.
TEST_F(TokenTest, StampsReachTheFileAtMostOnceASecond) {
  auto s = Open();
  auto a = s->Create("a", Role::kViewer, {}, Duration::zero());
  auto b = s->Create("b", Role::kViewer, {}, Duration::zero());
  ASSERT_TRUE(a && b);
  RenameCounter renames(dir_ + "/config");
  const Time start = clock_.Now();
  auto in_file = [&](std::string_view name, Time t) {
    std::string want = FormatRFC3339NanoUTC(t);
    return LastUseInFile(name, want) == want;
  };
  auto in_file_now = [&](std::string_view name) {
    for (const auto& t : Open()->List()) {
      if (t.Name == name && t.LastUsed) return FormatRFC3339NanoUTC(*t.LastUsed);
    }
    return std::string();
  };
  auto listed = [&](std::string_view name) {
    for (const auto& t : s->List()) {
      if (t.Name == name && t.LastUsed) return *t.LastUsed;
    }
    return Time{};
  };

  ASSERT_TRUE(s->Verify(a->secret));  // the first stamp goes at once
  EXPECT_TRUE(in_file("a", start));
  EXPECT_EQ(renames.Take("tokens.json"), 1);
  for (int i = 1; i <= 2000; i++) {
    if (i % 100 == 0) clock_.Advance(45ms);  // up to 900 ms on the store's clock
    ASSERT_TRUE(s->Verify((i % 2 ? a : b)->secret));
    if (i % 500 == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(s->Verify(a->secret));
  const Time newest = clock_.Now();
  EXPECT_EQ(listed("a"), newest);
  EXPECT_EQ(listed("b"), newest);
  std::this_thread::sleep_for(300ms);  // three looks of the writer at the clock
  EXPECT_EQ(renames.Take("tokens.json"), 0);
  EXPECT_TRUE(in_file("a", start));

  clock_.Advance(100ms);  // a second since the first write
  EXPECT_TRUE(in_file("a", newest));
  EXPECT_TRUE(in_file("b", newest));
  EXPECT_EQ(renames.Take("tokens.json"), 1);

  clock_.Advance(10ms);
  ASSERT_TRUE(s->Verify(b->secret));
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(in_file_now("b"), FormatRFC3339NanoUTC(clock_.Now()));
  EXPECT_EQ(renames.Take("tokens.json"), 1);
  ASSERT_TRUE(s->Flush());  // nothing owed: no write
  EXPECT_EQ(renames.Take("tokens.json"), 0);

  // What is owed when the store goes is written as it goes.
  clock_.Advance(10ms);
  ASSERT_TRUE(s->Verify(a->secret));
  s.reset();
  EXPECT_EQ(in_file_now("a"), FormatRFC3339NanoUTC(clock_.Now()));
}

// A folder removed under a live store stays removed: last-use stamps alone do not make it again,
// neither on the writer's turn nor as the store goes. They are dropped with one log line, not
// kept owed; memory keeps them, and the next creation, which makes the folder, writes them.
TEST_F(TokenTest, StampsAloneDoNotMakeARemovedFolderAgain) {
  vl::testing::LogCapture log;
  const std::string folder = dir_ + "/config";
  const std::string line = "token store: " + folder + " is gone: last-use stamps not written\n";
  auto logged = [&](const std::string& want) {
    for (int i = 0; i < 500 && log.Messages() != want; i++) std::this_thread::sleep_for(10ms);
    return log.Messages();
  };
  auto s = Open();
  auto a = s->Create("a", Role::kViewer, {}, Duration::zero());
  ASSERT_TRUE(a);
  std::filesystem::remove_all(folder);

  clock_.Advance(1min);
  ASSERT_TRUE(s->Verify(a->secret));
  const Time used = clock_.Now();
  EXPECT_EQ(logged(line), line);
  EXPECT_FALSE(PathExists(folder));
  ASSERT_TRUE(s->Flush());  // nothing is owed any more
  clock_.Advance(100ms);
  ASSERT_TRUE(s->Verify(a->secret));  // within the writer's pace: Flush writes it
  auto r = s->Flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + path_ + ".tmp: no such file or directory");
  EXPECT_FALSE(PathExists(folder));
  EXPECT_EQ(log.Messages(), line);
  ASSERT_EQ(s->List().at(0).LastUsed, used + 100ms);

  // A creation makes the folder, and the file it writes has the stamps that were dropped.
  auto b = s->Create("b", Role::kViewer, {}, Duration::zero());
  ASSERT_TRUE(b);
  std::map<std::string, std::optional<Time>> reread;
  for (const auto& t : Open()->List()) reread[t.Name] = t.LastUsed;
  EXPECT_EQ(reread, (std::map<std::string, std::optional<Time>>{{"a", used + 100ms}, {"b", {}}}));

  std::filesystem::remove_all(folder);
  clock_.Advance(1min);
  ASSERT_TRUE(s->Verify(b->secret));
  s.reset();
  EXPECT_FALSE(PathExists(folder));
  EXPECT_FALSE(PathExists(dir_ + "/config/tokens.json"));
  EXPECT_EQ(log.Messages(), line + line);  // told again once a write had landed in between
}

// Nothing thrown on the writer's turn ends the process, not even what is no std::exception:
// here the store's clock throws one on the writer's thread, once while the writer holds its
// turn at the file and once while it paces. Each turn is logged, the stamp stays owed, a turn
// a pace later writes it, and the store goes on as before.
TEST_F(TokenTest, AWriterTurnThatThrowsEndsNoProcess) {
  struct NotAnException {};
  class ThrowingClock : public Clock {
   public:
    explicit ThrowingClock(const Clock& base) : base_(base) {}
    Time Now() const override {
      if (std::this_thread::get_id() != owner_) {
        const int n = ++writer_calls_;
        // The writer's first turn reads the clock to pace (1), then to stamp its write (2).
        if (n == 2 || n == 3) throw NotAnException{};
      }
      return base_.Now();
    }

   private:
    const Clock& base_;
    const std::thread::id owner_ = std::this_thread::get_id();
    mutable std::atomic<int> writer_calls_{0};
  };
  ThrowingClock clock(clock_);
  vl::testing::LogCapture log;
  auto loaded = LoadTokenStore(path_, clock);
  ASSERT_TRUE(loaded);
  auto s = *loaded;
  auto a = s->Create("a", Role::kViewer, {}, Duration::zero());
  ASSERT_TRUE(a);
  clock_.Advance(1min);
  ASSERT_TRUE(s->Verify(a->secret));
  const std::string want = FormatRFC3339NanoUTC(clock_.Now());
  EXPECT_EQ(LastUseInFile("a", want), want);
  const std::string line = "token store: writing last-use stamps to " + path_ +
                           ": an exception that is not a std::exception\n";
  EXPECT_EQ(log.Messages(), line + line);

  clock_.Advance(1s);
  ASSERT_TRUE(s->Verify(a->secret));
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(LastUseInFile("a", FormatRFC3339NanoUTC(clock_.Now())),
            FormatRFC3339NanoUTC(clock_.Now()));
  auto b = s->Create("b", Role::kViewer, {}, Duration::zero());
  ASSERT_TRUE(b);
  ASSERT_TRUE(s->Revoke(b->token.ID));
  EXPECT_EQ(Open()->List().size(), 1u);
}

// Verifications from many threads share rewrites; whatever order they land in, the file ends
// with the newest last use of every token, and creations and revocations made meanwhile stay.
TEST_F(TokenTest, ConcurrentVerificationsLeaveTheNewestLastUseOfEveryToken) {
  auto s = Open();
  constexpr int kThreads = 8, kRounds = 60;
  std::vector<std::string> secrets;
  for (int i = 0; i < kThreads; i++) {
    auto c = s->Create("t" + std::to_string(i), Role::kViewer, {}, Duration::zero());
    ASSERT_TRUE(c);
    secrets.push_back(c->secret);
    clock_.Advance(1s);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kRounds; n++) {
        clock_.Advance(1ms);
        if (!s->Verify(secrets[i])) failed++;
        if (i == 0 && n % 20 == 0) {
          auto extra = s->Create("extra" + std::to_string(n), Role::kViewer, {}, 1h);
          if (!extra || !s->Revoke(extra->token.ID)) failed++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  clock_.Advance(TokenStore::kStampEvery);

  // The stamps that checks left to the writer reach the file soon after the last check.
  std::map<std::string, std::string> want, in_file;
  for (const auto& t : s->List()) {
    ASSERT_TRUE(t.LastUsed);
    want[t.Name] = FormatRFC3339NanoUTC(*t.LastUsed);
  }
  for (int i = 0; i < 500 && in_file != want; i++) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    auto doc = json::Parse(*ReadFile(path_));
    ASSERT_TRUE(doc);
    const auto& rows = doc->at("tokens").as_array();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads));
    in_file.clear();
    for (const auto& row : rows) {
      in_file[std::string(row.at("name").as_string())] =
          std::string(row.at("lastUsed").as_string());
    }
  }
  EXPECT_EQ(in_file, want);
  // A store that goes writes the stamps it still owes first.
  clock_.Advance(1s);
  std::vector<std::thread> more;
  for (int i = 0; i < kThreads; i++) more.emplace_back([&, i] { (void)s->Verify(secrets[i]); });
  for (auto& t : more) t.join();
  std::map<std::string, std::string> last;
  for (const auto& t : s->List()) last[t.Name] = FormatRFC3339NanoUTC(*t.LastUsed);
  s.reset();
  std::map<std::string, std::string> reread;
  for (const auto& t : Open()->List()) reread[t.Name] = FormatRFC3339NanoUTC(*t.LastUsed);
  EXPECT_EQ(reread, last);
  s = Open();
  // And a single verification of a new store rewrites the file too.
  clock_.Advance(1h);
  ASSERT_TRUE(s->Verify(secrets[3]));
  std::string want_t3 = FormatRFC3339NanoUTC(clock_.Now());
  EXPECT_EQ(LastUseInFile("t3", want_t3), want_t3);
}

}  // namespace
}  // namespace vl::auth
