/*
 * Exercises /api/login and /api/logout through the Panel fixture and checks the answer, the
 * cookie, the audit entries and what is left in the session store. SignIn, SingleSession and
 * SignOut are names for the same fixture and serve to group the tests. Time moves when a test
 * advances clock_, so lifetimes of hours need no waiting. audit_.Take() empties the log as it
 * reads, so several tests call it after their set-up, to leave just the entries of the step under
 * test.
 */
#include "api/shell/signin/signin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/shell/signin/signin_testing.h"
#include "base/json/json.h"

namespace vl::shell::signin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using testing::kPassword;
using testing::Panel;

// Matches the audit fields listed here; the address is the loopback one because the tests connect
// from this machine.
auto Entry(std::string user, std::string role, std::string action, std::string detail,
           std::string result) {
  return ::testing::AllOf(
      Field(&audit::Entry::User, user), Field(&audit::Entry::Role, role),
      Field(&audit::Entry::Action, action), Field(&audit::Entry::Detail, detail),
      Field(&audit::Entry::Result, result), Field(&audit::Entry::Remote, "127.0.0.1"));
}

using SignIn = Panel;

TEST_F(SignIn, SetsTheSessionCookie) {
  struct Row {
    std::string login;
    bool remember;
    bool secure;
    std::string attributes;  // what follows the token
    std::string answer;
  };
  // The ordinary lifetime is 12 hours (43200 seconds), the remembered one 30 days (2592000).
  const Row rows[] = {
      {"ada", false, false, "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict",
       R"({"username":"ada","role":"admin"})"},
      {"ada", true, false, "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict",
       R"({"username":"ada","role":"admin"})"},
      {"bob", false, true, "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict",
       R"({"username":"bob","role":"operator"})"},
      // Names match without regard to case, e-mail addresses too; the answer has the stored name.
      {"ADA", false, false, "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict",
       R"({"username":"ada","role":"admin"})"},
      {"ada@example.test", false, false, "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict",
       R"({"username":"ada","role":"admin"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.login + (row.remember ? " remember" : "") + (row.secure ? " secure" : ""));
    Install(true, row.secure);
    auto resp = Login(row.login, kPassword, row.remember ? R"(, "remember": true)" : "");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, row.answer + "\n");
    EXPECT_EQ(resp.header.Get("Content-Type"), "application/json; charset=utf-8");
    ASSERT_EQ(resp.header.Values("Set-Cookie").size(), 1u);
    std::string token = Panel::CookieToken(resp);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(resp.header.Get("Set-Cookie"), "vl_session=" + token + row.attributes);
    EXPECT_TRUE(Opens(token));
    // What was typed may differ in case or be an e-mail address; the log is expected to hold the
    // stored name.
    std::string user = row.login == "bob" ? "bob" : "ada";
    EXPECT_THAT(audit_.Take(),
                ElementsAre(Entry(user, user == "bob" ? "operator" : "admin", "login", "", "ok")));
  }
}

TEST_F(SignIn, RememberMeSurvivesTheShortLifetime) {
  std::string plain = Panel::CookieToken(Login("ada"));
  std::string remembered = Panel::CookieToken(Login("bob", kPassword, R"(, "remember": true)"));
  // Keep both alive past the ordinary 12-hour maximum.
  for (int i = 0; i < 8; ++i) {
    // Eight steps of 100 minutes make 13 hours 20 minutes. Each gap is below the two-hour idle
    // limit and is followed by a use, so the plain session can only end by its 12-hour maximum.
    clock_.Advance(100min);
    (void)sessions_->Get(plain);
    (void)sessions_->Get(remembered);
  }
  EXPECT_FALSE(Opens(plain));
  EXPECT_TRUE(Opens(remembered));
}

TEST_F(SignIn, Refusals) {
  struct Row {
    std::string name;
    std::string method;
    std::string body;
    std::string origin;
    bool enabled;
    int status;
    std::string error;
    std::vector<std::string> audit;  // user, action, result of the one entry expected
  };
  const std::string bad = "invalid username or password";
  // The first three rows reach the password check and leave a failed entry; the others are turned
  // away earlier and leave none. Three failures also stay below the ten that block the address.
  const Row rows[] = {
      {"wrong password",
       "POST",
       R"({"username":"ada","password":"nope"})",
       "",
       true,
       401,
       bad,
       {"ada", "login", "failed"}},
      {"unknown user",
       "POST",
       R"({"username":"zed","password":"correct horse"})",
       "",
       true,
       401,
       bad,
       {"zed", "login", "failed"}},
      {"empty password",
       "POST",
       R"({"username":"ada@example.test","password":""})",
       "",
       true,
       401,
       bad,
       {"ada@example.test", "login", "failed"}},
      {"not JSON", "POST", "username=ada", "", true, 400, "invalid request body", {}},
      {"wrong type",
       "POST",
       R"({"username":["ada"],"password":"correct horse"})",
       "",
       true,
       400,
       "invalid request body",
       {}},
      {"other origin",
       "POST",
       R"({"username":"ada","password":"correct horse"})",
       "http://evil.example",
       true,
       403,
       "cross-origin request rejected",
       {}},
      {"authentication off",
       "POST",
       R"({"username":"ada","password":"correct horse"})",
       "",
       false,
       400,
       "authentication is not enabled on this server",
       {}},
      {"GET", "GET", "", "", true, 405, "method GET not allowed", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Install(row.enabled, false);
    auto resp = Send(row.method, "/api/login", row.body, "", row.origin);
    EXPECT_EQ(resp.status, row.status);
    EXPECT_EQ(resp.body, json::Write(json::Object{{"error", row.error}}) + "\n");
    EXPECT_FALSE(resp.header.Has("Set-Cookie"));
    auto entries = audit_.Take();
    if (row.audit.empty()) {
      EXPECT_THAT(entries, IsEmpty());
    } else {
      EXPECT_THAT(entries, ElementsAre(Entry(row.audit[0], "", row.audit[1], "", row.audit[2])));
    }
  }
  // An empty token excludes nothing, so this asks whether any session exists at all.
  EXPECT_FALSE(sessions_->ActiveOther(""));
}

TEST_F(SignIn, LimiterBlocksTheAddressAfterTenFailures) {
  // The tenth failure still gets 401; the block shows from the eleventh attempt on.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Login("ada", "guess").status, 401);
  (void)audit_.Take();

  // Refused even with the right password, before the body is looked at.
  auto resp = Login("ada");
  EXPECT_EQ(resp.status, 429);
  EXPECT_EQ(resp.body, R"({"error":"too many failed attempts; try again later"})"
                       "\n");
  // A body that can't be read gets 429 and not 400, which shows that the limiter comes before
  // decoding.
  EXPECT_EQ(Send("POST", "/api/login", "not json").status, 429);
  EXPECT_THAT(audit_.Take(), ElementsAre(Entry("-", "", "login", "rate limited", "denied"),
                                         Entry("-", "", "login", "rate limited", "denied")));
  EXPECT_FALSE(sessions_->ActiveOther(""));
}

TEST_F(SignIn, SuccessClearsTheFailureCount) {
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Login("ada", "guess").status, 401);
  ASSERT_EQ(Login("ada").status, 200);
  // Were the first nine still counted, the first guess here would be the tenth and the second
  // would get 429.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Login("ada", "guess").status, 401);
  EXPECT_EQ(Login("ada").status, 200);
}

using SingleSession = Panel;

TEST_F(SingleSession, RefusesWhileAnotherSessionIsLive) {
  single_session_ = true;
  std::string bobs = SessionOf("bob");
  clock_.Advance(3min + 10s);

  auto resp = Login("ada");
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp.body,
            R"({"error":"The panel is in use by bob (last active 3 min ago).","inUseBy":"bob",)"
            R"("idleMinutes":3})"
            "\n");
  EXPECT_FALSE(resp.header.Has("Set-Cookie"));
  // The role is known here because the password had already been accepted.
  EXPECT_THAT(audit_.Take(), ElementsAre(Entry("ada", "admin", "login",
                                               "single-session: panel in use by bob", "denied")));
  // Nothing was created or ended.
  EXPECT_TRUE(Opens(bobs));
  // With bob's session excluded, any session made for ada would show up.
  EXPECT_FALSE(sessions_->ActiveOther(bobs));
}

TEST_F(SingleSession, IdleMinutesAreWholeMinutes) {
  single_session_ = true;
  // 59 seconds give 0, not a rounded 1; 61 minutes stay 61 and are still within the idle limit, so
  // the session counts as live.
  for (auto [idle, minutes] : {std::pair{Duration(59s), 0}, std::pair{Duration(61min), 61}}) {
    SCOPED_TRACE(minutes);
    std::string bobs = SessionOf("bob");
    clock_.Advance(idle);
    auto resp = Login("ada");
    ASSERT_EQ(resp.status, 409);
    auto doc = json::Parse(resp.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->at("idleMinutes").as_int64(), minutes);
    sessions_->Delete(bobs);
  }
}

TEST_F(SingleSession, ForcedTakeoverLeavesOneSession) {
  single_session_ = true;
  // Two sessions are live, ada's a minute older than bob's. Both must end, though the log names
  // just one.
  std::string adas_other = SessionOf("ada");
  clock_.Advance(1min);
  std::string bobs = SessionOf("bob");
  (void)audit_.Take();

  auto resp = Login("ada", kPassword, R"(, "force": true)");
  ASSERT_EQ(resp.status, 200);
  std::string token = Panel::CookieToken(resp);
  EXPECT_TRUE(Opens(token));
  EXPECT_FALSE(Opens(bobs));
  EXPECT_FALSE(Opens(adas_other));
  EXPECT_FALSE(sessions_->ActiveOther(token));
  EXPECT_THAT(audit_.Take(), ElementsAre(Entry("ada", "admin", "login.takeover",
                                               // the most recently seen one is named
                                               "revoked active session of bob", "ok"),
                                         Entry("ada", "admin", "login", "", "ok")));
}

TEST_F(SingleSession, OwnBrowserIsNotAnotherSession) {
  single_session_ = true;
  std::string first = Panel::CookieToken(Login("ada"));
  ASSERT_FALSE(first.empty());

  // The same browser signs in again: its old session ends, the new cookie is the only one.
  auto again = Login("ada", kPassword, "", first);
  ASSERT_EQ(again.status, 200);
  std::string second = Panel::CookieToken(again);
  // It was excluded from the conflict check by the cookie sent along, so no force was needed, but
  // it is still ended as a session other than the new one.
  EXPECT_FALSE(Opens(first));
  EXPECT_TRUE(Opens(second));
  EXPECT_FALSE(sessions_->ActiveOther(second));

  // A second browser of the same user is another session.
  auto other = Login("ada");
  // No cookie was sent, so the match is by session and not by user name.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(json::Parse(other.body)->at("inUseBy").as_string(), "ada");
}

TEST_F(SingleSession, OffLeavesOtherSessionsAlone) {
  std::string bobs = SessionOf("bob");
  std::string token = Panel::CookieToken(Login("ada"));
  EXPECT_TRUE(Opens(token));
  EXPECT_TRUE(Opens(bobs));
}

TEST_F(SingleSession, RestoredRememberedSessionIsEndedToo) {
  // A remember-me session of an earlier run comes back from the file without its token.
  std::string file = dir_ + "/sessions.json";
  {
    // A separate store plays the earlier run. It loads the file before creating anything, since
    // that is how it learns where to save; marking the session then puts it there.
    auth::SessionStore earlier(2h, 0s, clock_);
    ASSERT_TRUE(earlier.LoadSessions(file, nullptr));
    auto s = earlier.Create("bob", auth::Role::kOperator, {}, {});
    earlier.MarkRemember(s->Token);
  }
  ASSERT_TRUE(sessions_->LoadSessions(file, nullptr));
  ASSERT_EQ(sessions_->RestoredCount(), 1u);
  single_session_ = true;
  // The restored session counts as live although nobody has used it in this run.
  ASSERT_EQ(Login("ada").status, 409);

  // Takes the path in EndOtherSessions that deletes everything and creates a fresh session for
  // ada. The cookie must carry the fresh token, and the remember mark must be set on it, or the
  // file would not name ada.
  auto resp = Login("ada", kPassword, R"(, "force": true, "remember": true)");
  ASSERT_EQ(resp.status, 200);
  std::string token = Panel::CookieToken(resp);
  EXPECT_TRUE(Opens(token));
  EXPECT_FALSE(sessions_->ActiveOther(token));
  // The file now holds ada's remembered session alone.
  auto saved = ReadFile(file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("\"bob\""), std::string::npos);
  EXPECT_NE(saved->find("\"ada\""), std::string::npos);
}

using SignOut = Panel;

TEST_F(SignOut, AlwaysAnswersWithTheExpiringCookie) {
  std::string live = Panel::CookieToken(Login("bob"));
  (void)audit_.Take();
  struct Row {
    std::string name;
    std::string cookie;
    bool enabled;
    bool audited;
  };
  // The order matters: the first row ends the session that the second tries to end again. A token
  // that opens nothing is answered the same way but not logged.
  const Row rows[] = {
      {"live session", live, true, true},
      {"the same again", live, true, false},
      {"no cookie", "", true, false},
      {"unknown token", std::string(64, 'a'), true, false},
      {"authentication off", "x", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Changes the security record while the session store stays, so live is still open in the
    // first row.
    Install(row.enabled, true);
    auto resp = Send("POST", "/api/logout", "", row.cookie);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    // The handler sets an age of -1; the cookie writer turns it into Max-Age=0.
    EXPECT_EQ(resp.header.Get("Set-Cookie"), "vl_session=; Path=/; Max-Age=0; HttpOnly");
    auto entries = audit_.Take();
    if (row.audited) {
      EXPECT_THAT(entries, ElementsAre(Entry("bob", "operator", "logout", "", "ok")));
    } else {
      EXPECT_THAT(entries, IsEmpty());
    }
  }
  // The last row left authentication off; it goes back on before the token is tried.
  Install(true, false);
  EXPECT_FALSE(Opens(live));
}

TEST_F(SignOut, RefusesOtherMethodsAndOrigins) {
  std::string live = Panel::CookieToken(Login("bob"));
  // The cookie is a live one in both requests, so only the method and the origin can be the reason
  // for the refusal.
  EXPECT_EQ(Send("GET", "/api/logout", "", live).status, 405);
  auto resp = Send("POST", "/api/logout", "", live, "http://evil.example");
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, R"({"error":"cross-origin request rejected"})"
                       "\n");
  EXPECT_TRUE(Opens(live));
}

}  // namespace
}  // namespace vl::shell::signin
