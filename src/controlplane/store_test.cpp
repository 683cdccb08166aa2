/*
 * Exercises schema migration, then the account and session store, against a real Postgres
 * database, checking returned values as well as the rows left behind. The migration tests start
 * from an empty schema and give Migrate either the embedded files or a shortened set of them. The
 * store tests build on each other's calls: sign-up returns the token that VerifyEmail takes, and a
 * login succeeds only after that. Age-dependent tests hand the store a fake clock set in the past,
 * so links and sessions are born old and no test has to wait.
 */
#include "controlplane/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/testing/log_capture.h"
#include "controlplane/cp_test_db.h"
#include "controlplane/migrate.h"
#include "controlplane/setup.h"

namespace vl::controlplane {
namespace {

using namespace std::chrono_literals;

// At 21 characters it lies between the 12-character minimum and bcrypt's 72-byte limit, so a
// sign-up using it is not refused for its password.
const char* kPassword = "correct horse battery";

// ---- Migrations ------------------------------------------------------------------------------

class Migrations : public testing::DBTest {
 protected:
  // gtest constructs the fixture before calling SetUp, so the flag is already off when the
  // database is prepared.
  Migrations() { migrate_ = false; }
};

TEST_F(Migrations, FreshDatabaseThenNothingPending) {
  auto before = PendingMigrations(ctx_, store_->Pool());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 12u);
  // Asking does not create the table.
  EXPECT_EQ(SQL("SELECT to_regclass('schema_migrations') IS NULL")[0].Bool(0), true);
  auto first = Migrate(ctx_, store_->Pool());
  ASSERT_TRUE(first) << first.error().message();
  // The numbering skips 0008, so the last name is 0013 while the list holds 12. Migrate returns
  // names without ".sql", in the order it applied them.
  std::vector<std::string> want = {
      "0001_control_plane",      "0002_tenant_config",        "0003_api_tokens",
      "0004_user_profile",       "0005_webauthn_credentials", "0006_user_username",
      "0007_clone_requests",     "0009_memberships",          "0010_invitations",
      "0011_membership_removed", "0012_membership_env_roles", "0013_invitation_delivery"};
  EXPECT_EQ(*first, want);
  // A second run finds each version recorded and succeeds with an empty list, which is what lets a
  // program migrate on every start.
  EXPECT_TRUE(Migrate(ctx_, store_->Pool())->empty());
  EXPECT_TRUE(PendingMigrations(ctx_, store_->Pool())->empty());
  // Resulting columns of two tables, in table order.
  auto cols =
      SQL("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
          "information_schema.columns WHERE table_name = 'memberships'");
  EXPECT_EQ(cols[0].Text(0),
            "user_id,tenant_id,role,persona,status,invited_by,created_at,updated_at,env_roles");
  // User names: no "@", not blank, unique without regard to case.
  SQL("INSERT INTO tenants (slug, name) VALUES ('t', 'T')");
  // The SELECT inserts one user per tenant, so with the single tenant above each call adds at most
  // one row. A broken constraint comes back as a failed Result.
  auto ins = [&](const std::string& email, const pg::Param& username) {
    return store_->Pool().Query(
        ctx_,
        "INSERT INTO users (tenant_id, email, password_hash, username) SELECT id, $1, 'x', $2 "
        "FROM tenants",
        {email, username});
  };
  EXPECT_TRUE(ins("a@x", "Alice"));
  // The address is new here, so only the user name can clash: "ALICE" against the stored "Alice".
  EXPECT_FALSE(ins("b@x", "ALICE"));
  EXPECT_FALSE(ins("c@x", "a@b"));
  EXPECT_FALSE(ins("d@x", "   "));
}

// If Migrate held the only connection and asked the pool for a second one, it would wait on
// itself. The 60-second deadline is there to turn such a hang into a failure.
TEST_F(Migrations, OneConnectionPoolDoesNotHang) {
  auto pool = pg::Pool::New(dsn_ + " pool_max_conns=1");
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 60s);
  auto r = Migrate(ctx, **pool);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 12u);
}

// Each runner gets its own pool, as two processes starting together would, so they can only
// coordinate through the database.
TEST_F(Migrations, TwoRunnersApplyEachFileOnce) {
  auto a = pg::Pool::New(dsn_);
  auto b = pg::Pool::New(dsn_);
  Result<std::vector<std::string>> ra, rb;
  std::thread t1([&] { ra = Migrate(ctx_, **a); });
  std::thread t2([&] { rb = Migrate(ctx_, **b); });
  t1.join();
  t2.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->size() + rb->size(), 12u);
  // One runner must apply the whole set, 12 and 0. A split such as 7 and 5 would satisfy the sum
  // above but fail here.
  EXPECT_TRUE(ra->empty() || rb->empty());
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), 12);
}

TEST_F(Migrations, FailingFileLeavesNoStatementAndNoVersion) {
  // The first six real files, then one that fails after a statement that would succeed.
  std::vector<std::pair<std::string, std::string>> files;
  // Names come in ascending order, so the first six end with 0006_user_username and the broken
  // file takes the next number.
  for (const auto& n : migrationNames(MigrationFiles())) {
    if (files.size() == 6) break;
    files.emplace_back("migrations/" + n, std::string(*MigrationFiles().Read("migrations/" + n)));
  }
  // CREATE TABLE is transactional in Postgres, so half_done disappears if both statements run in
  // one transaction that the bad SELECT aborts.
  files.emplace_back("migrations/0007_broken.sql",
                     "CREATE TABLE half_done (x int); SELECT no_such_column FROM tenants;");
  std::vector<EmbeddedFile> entries;
  for (const auto& [p, d] : files) entries.push_back({p, d});
  EmbeddedFS fs(entries);
  auto r = Migrate(ctx_, store_->Pool(), &fs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("migration 0007_broken.sql: "))
      << r.error().message();
  // The six earlier files stay applied, so each file commits on its own and a failure undoes just
  // the file it occurs in.
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), 6);
  EXPECT_EQ(SQL("SELECT to_regclass('half_done') IS NULL")[0].Bool(0), true);
  // The real files then apply the rest.
  auto rest = Migrate(ctx_, store_->Pool());
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 6u);
  // The broken 0007 was never recorded, so the real 0007 is still pending and comes first; 12
  // files less the 6 applied leaves 6.
  EXPECT_EQ(rest->front(), "0007_clone_requests");
}

TEST_F(Migrations, MembershipsBackfillOnePerAccount) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& n : migrationNames(MigrationFiles())) {
    // Stopping before 0009 applies 0001 to 0007 and leaves a database that has accounts but no
    // memberships table yet. The second Migrate then has existing users to backfill.
    if (n.starts_with("0009")) break;
    files.emplace_back("migrations/" + n, std::string(*MigrationFiles().Read("migrations/" + n)));
  }
  std::vector<EmbeddedFile> entries;
  for (const auto& [p, d] : files) entries.push_back({p, d});
  EmbeddedFS fs(entries);
  ASSERT_TRUE(Migrate(ctx_, store_->Pool(), &fs));
  SQL("INSERT INTO tenants (slug, name) VALUES ('a', 'A'), ('b', 'B')");
  // Gives a1@x and b1@x the operator role. The next insert adds a2@x without naming a role, so
  // three accounts cover both an explicit and a defaulted role.
  SQL("INSERT INTO users (tenant_id, email, password_hash, role) SELECT id, slug || '1@x', 'h', "
      "'operator' FROM tenants");
  SQL("INSERT INTO users (tenant_id, email, password_hash) SELECT id, slug || '2@x', 'h' FROM "
      "tenants WHERE slug = 'a'");
  ASSERT_TRUE(Migrate(ctx_, store_->Pool()));
  // The LEFT JOIN keeps a user who has no membership, with a count of 0, so a missed backfill
  // shows as a wrong count and not as a missing row.
  auto rows =
      SQL("SELECT u.email, count(m.*), min(m.role), bool_and(m.tenant_id = u.tenant_id), "
          "min(m.status), min(m.persona), bool_and(m.invited_by IS NULL) FROM users u LEFT JOIN "
          "memberships m ON m.user_id = u.id GROUP BY u.email ORDER BY u.email");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows.rows) {
    EXPECT_EQ(r.Int(1), 1) << r.Text(0);
    EXPECT_TRUE(r.Bool(3));
    EXPECT_EQ(r.Text(4), "active");
    EXPECT_EQ(r.Text(5), "");
    EXPECT_TRUE(r.Bool(6));
  }
  // Sorted by address the rows are a1@x, a2@x, b1@x, so index 0 is an operator and index 1 the
  // account inserted without a role.
  EXPECT_EQ(rows[0].Text(2), "operator");
  EXPECT_EQ(rows[1].Text(2), "viewer");
}

// ---- The store -------------------------------------------------------------------------------

class StoreTest : public testing::DBTest {};

TEST_F(StoreTest, SignUpTrimsAndKeepsCase) {
  auto r = store_->SignUp(ctx_, "  Acme Corp  ", "  Ada@Example.ORG ", kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->user.Email, "Ada@Example.ORG");
  EXPECT_EQ(r->user.Role, "admin");
  EXPECT_EQ(r->tenant.Name, "Acme Corp");
  EXPECT_EQ(r->tenant.Slug, "acme-corp");
  EXPECT_EQ(r->tenant.Status, "pending");
  EXPECT_EQ(r->tenant.DataPath, "/data/tenants/acme-corp");
  EXPECT_EQ(r->token.size(), 43u);
  EXPECT_EQ(Count("SELECT count(*) FROM memberships WHERE role = 'admin' AND status = 'active'"),
            1);
  // The token is kept only as its digest.
  EXPECT_EQ(Count("SELECT count(*) FROM email_tokens WHERE token_hash = sha256($1::bytea)",
                  {pg::Param::Bytes(r->token)}),
            1);

  // An unconfirmed address is taken over by the next sign-up: its password and workspace name,
  // and only the newest link works.
  auto again = store_->SignUp(ctx_, "Other", "ada@example.org", "a different password");
  ASSERT_TRUE(again) << again.error().message();
  // The takeover updates the pending account in place: the ids stay the same while the name,
  // password and token change. The address matches although its case differs.
  EXPECT_EQ(again->user.ID, r->user.ID);
  EXPECT_EQ(again->tenant.ID, r->tenant.ID);
  EXPECT_EQ(again->tenant.Name, "Other");
  EXPECT_NE(again->token, r->token);
  EXPECT_EQ(Count("SELECT count(*) FROM tenants"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM memberships"), 1);
  // The replaced link reports the same error as a used one, so a caller cannot tell the two apart.
  EXPECT_TRUE(store_->VerifyEmail(ctx_, r->token).error().Is(ErrTokenUsed()));
  ASSERT_TRUE(store_->VerifyEmail(ctx_, again->token));
  EXPECT_TRUE(store_->Authenticate(ctx_, "ada@example.org", "a different password"));
  EXPECT_FALSE(store_->Authenticate(ctx_, "ada@example.org", kPassword));

  // A confirmed address stays with its account.
  auto late = store_->SignUp(ctx_, "Third", "ADA@example.org", kPassword);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrEmailTaken()));
  EXPECT_EQ(late.error().message(), "email already registered");
  EXPECT_EQ(Count("SELECT count(*) FROM tenants"), 1);
}

// Two threads race on one address written in different case, so uniqueness has to hold for the
// case-folded form.
TEST_F(StoreTest, ConcurrentSignUpsOfOneAddress) {
  Result<Store::SignUpResult> a, b;
  std::thread t1([&] { a = store_->SignUp(ctx_, "One", "race@x.org", kPassword); });
  std::thread t2([&] { b = store_->SignUp(ctx_, "Two", "RACE@x.org", kPassword); });
  t1.join();
  t2.join();
  // Whichever comes second either takes over the pending account or, when both insert at
  // once, loses on the unique address; never two accounts.
  ASSERT_TRUE(a || b);
  for (const auto* r : {&a, &b}) {
    if (!*r) {
      // The loser must get the ordinary "already registered" message, not the text of a database
      // constraint error.
      EXPECT_EQ(r->error().message(), "email already registered");
    }
  }
  // The losing sign-up must leave nothing behind, including the tenant it may have inserted before
  // its user was refused.
  EXPECT_EQ(Count("SELECT count(*) FROM tenants"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM memberships"), 1);
}

TEST_F(StoreTest, SignUpRefusals) {
  // Both password cases sit one step outside the limits: "elevenchars" has 11 characters, and 73
  // bytes is one too many for bcrypt. The line-break and comma cases matter because such an
  // address could otherwise add a header or a second recipient to a mail.
  struct Case {
    std::string email, password, error;
  } cases[] = {
      {"no-at-sign", kPassword, "invalid email address"},
      {"   ", kPassword, "invalid email address"},
      {"a@x.org\r\nBcc: b@y.org", kPassword, "invalid email address"},
      {"a@x.org, b@y.org", kPassword, "invalid email address"},
      {"a b@x.org", kPassword, "invalid email address"},
      {"<a@x.org>", kPassword, "invalid email address"},
      {"a@x.org", "elevenchars", "password must be at least 12 characters"},
      {"a@x.org", std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : cases) {
    auto r = store_->SignUp(ctx_, "W", c.email, c.password);
    ASSERT_FALSE(r) << c.email;
    EXPECT_EQ(r.error().message(), c.error) << c.email;
  }
  // Checked once after the loop: none of the refused sign-ups may have left a tenant row.
  EXPECT_EQ(Count("SELECT count(*) FROM tenants"), 0);
}

TEST_F(StoreTest, Slugs) {
  // Order matters, since all cases share one database. "!!!" has no usable character and falls
  // back to "tenant"; "***" does the same, finds it taken and gets "-2". Runs of other characters
  // become one dash, so 39 b's and a "c" make 41 characters; cutting at 40 leaves a final dash,
  // which is dropped. Non-ASCII letters count as separators, hence "n-code-team".
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"!!!", "tenant"},
      {"***", "tenant-2"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {std::string(39, 'b') + "  !!c", std::string(39, 'b')},  // the cut lands on the run
      {"Ünïcode Team", "n-code-team"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a fresh address. Reusing one would take over the pending account instead of
    // creating a tenant with its own slug.
    auto r = store_->SignUp(ctx_, c.name, Sprintf("u%d@x.org", ++n), kPassword);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->tenant.Slug, c.slug) << c.name;
  }
}

TEST_F(StoreTest, VerificationLinksAreSingleUseAndLast24Hours) {
  FakeClock clock(Now());
  store_->SetClock(&clock);
  auto a = store_->SignUp(ctx_, "A", "a@x.org", kPassword);
  ASSERT_TRUE(a);
  auto before = store_->Authenticate(ctx_, "a@x.org", kPassword);
  ASSERT_FALSE(before);
  // The password is right, so the refusal comes from the missing verification alone.
  EXPECT_TRUE(before.error().Is(ErrEmailNotVerified()));
  auto v = store_->VerifyEmail(ctx_, a->token);
  ASSERT_TRUE(v) << v.error().message();
  // Following the link does two things: it marks the user verified and moves the tenant from
  // "pending" to "active".
  EXPECT_EQ(v->first.Status, "active");
  EXPECT_TRUE(v->second.Verified);
  auto twice = store_->VerifyEmail(ctx_, a->token);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "token expired or already used");
  // A link made 24 hours and a second ago has expired.
  clock.Set(Now() - 24h - 1s);
  // The clock still stands in the past when VerifyEmail is called below. The fake clock therefore
  // dates the link, while its expiry is judged by real time.
  auto b = store_->SignUp(ctx_, "B", "b@x.org", kPassword);
  ASSERT_TRUE(b);
  auto late = store_->VerifyEmail(ctx_, b->token);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrTokenUsed()));
  // One made just under 24 hours ago still works.
  clock.Set(Now() - 24h + 30s);
  // Thirty seconds remain on this link, enough slack for the sign-up and its password hashing on a
  // slow machine.
  auto c = store_->SignUp(ctx_, "C", "c@x.org", kPassword);
  EXPECT_TRUE(store_->VerifyEmail(ctx_, c->token));
}

TEST_F(StoreTest, Authenticate) {
  auto a = store_->SignUp(ctx_, "A", "a@x.org", kPassword);
  ASSERT_TRUE(store_->VerifyEmail(ctx_, a->token));
  // Sign-up takes no user name, so one is written directly to test logging in by name.
  SQL("UPDATE users SET username = 'ada'");
  struct Case {
    std::string login, password;
    // Holds the address of the error object, so the Err functions must return references to
    // objects that outlive the table.
    const Error* want;  // nullptr: accepted
  } cases[] = {
      {"a@x.org", kPassword, nullptr},
      {"  A@X.ORG ", kPassword, nullptr},
      {"ADA", kPassword, nullptr},
      {"a@x.org", "wrong password!", &ErrPasswordMismatch()},
      {"nobody@x.org", kPassword, &ErrNoSuchUser()},
      {"a", kPassword, &ErrNoSuchUser()},
      {"ada@", kPassword, &ErrNoSuchUser()},  // "@": never matched against user names
  };
  for (const auto& c : cases) {
    auto u = store_->Authenticate(ctx_, c.login, c.password);
    if (!c.want) {
      ASSERT_TRUE(u) << c.login << ": " << u.error().message();
      EXPECT_EQ(u->ID, a->user.ID);
    } else {
      ASSERT_FALSE(u) << c.login;
      EXPECT_TRUE(u.error().Is(*c.want)) << c.login << ": " << u.error().message();
    }
  }
  // The login had worked with this password, so only the tenant's status can cause the refusal.
  SQL("UPDATE tenants SET status = 'suspended'");
  auto s = store_->Authenticate(ctx_, "a@x.org", kPassword);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tenant suspended");
}

TEST_F(StoreTest, SessionsOnAFakeClock) {
  FakeClock clock(Now());
  store_->SetClock(&clock);
  auto a = store_->SignUp(ctx_, "A", "a@x.org", kPassword);
  ASSERT_TRUE(a);
  // State names are matched exactly; the capital letter alone makes this one invalid.
  auto bad = store_->CreateSession(ctx_, "Active", a->user);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid session state \"Active\"");

  // Pending: 5 minutes. Made as if 5 minutes and a second ago, it is gone and deleted.
  clock.Set(Now() - 5min - 1s);
  // Its five minutes ended one second ago in real time.
  auto old = store_->CreateSession(ctx_, "pending_2fa", a->user);
  ASSERT_TRUE(old);
  auto gone = store_->LookupSession(ctx_, old->Token);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound()));
  // No purge has run yet, so it was LookupSession itself that deleted the expired row.
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);

  // Made now it lives 5 minutes; promotion gives a new token and 12 hours.
  clock.Set(Now());
  auto pending = store_->CreateSession(ctx_, "pending_2fa", a->user);
  ASSERT_TRUE(pending);
  // Exact equality works because the fake clock stands still between the two calls.
  EXPECT_EQ(pending->ExpiresAt, clock.Now() + 5min);
  auto looked = store_->LookupSession(ctx_, pending->Token);
  ASSERT_TRUE(looked);
  EXPECT_FALSE(looked->Active());
  // A looked-up session does not carry its token; the raw value is handed out when a session is
  // created or promoted.
  EXPECT_TRUE(looked->Token.empty());
  auto promoted = store_->PromoteSession(ctx_, pending->Token);
  ASSERT_TRUE(promoted);
  EXPECT_TRUE(promoted->Active());
  EXPECT_NE(promoted->Token, pending->Token);
  EXPECT_EQ(promoted->ExpiresAt, clock.Now() + 12h);
  // Promotion replaces the token, so one seen before the second factor was given is useless
  // afterwards.
  EXPECT_TRUE(store_->LookupSession(ctx_, pending->Token).error().Is(ErrNotFound()));
  // Only a pending session can be promoted; an active one is reported as not found.
  EXPECT_TRUE(store_->PromoteSession(ctx_, promoted->Token).error().Is(ErrNotFound()));
  EXPECT_TRUE(store_->LookupSession(ctx_, promoted->Token));

  // Active: 12 hours, and the purge removes what has passed.
  clock.Set(Now() - 12h - 1s);
  // Expired by one second, and never looked up, so its row is still there for the purge.
  ASSERT_TRUE(store_->CreateSession(ctx_, "active", a->user));
  clock.Set(Now() - 12h + 1min);
  // Has one minute left. With the promoted session above, two rows must survive the purge, which
  // is why it reports 1 and then 0.
  auto alive = store_->CreateSession(ctx_, "active", a->user);
  EXPECT_TRUE(store_->LookupSession(ctx_, alive->Token));
  EXPECT_EQ(*store_->PurgeExpiredSessions(ctx_), 1);
  EXPECT_EQ(*store_->PurgeExpiredSessions(ctx_), 0);
  ASSERT_TRUE(store_->DeleteUserSessions(ctx_, a->user.ID));
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);
}

TEST_F(StoreTest, MembershipsKeepActiveRowsAndReadmitRemovedOnes) {
  auto a = store_->SignUp(ctx_, "A", "a@x.org", kPassword);
  auto before = SQL("SELECT role, updated_at::text FROM memberships");
  // Passes the same persona and environment roles on every call, so the two calls below differ
  // only in role and in the state of the existing row.
  auto add = [&](const std::string& role) {
    return store_->Pool().Transaction(ctx_, [&](pg::Conn& tx) {
      return store_->addMembership(ctx_, tx, a->user.ID, a->tenant.ID, {{"prod", "viewer"}}, role,
                                   " ops ", "");
    });
  };
  ASSERT_TRUE(add("viewer"));
  auto same = SQL("SELECT role, updated_at::text FROM memberships");
  EXPECT_EQ(same[0].Text(0), "admin");
  // An unchanged updated_at shows that the active row was not written at all, although the call
  // succeeded.
  EXPECT_EQ(same[0].Text(1), before[0].Text(1));
  SQL("UPDATE memberships SET status = 'removed'");
  ASSERT_TRUE(add("operator"));
  auto back = SQL("SELECT role, status, persona, env_roles::text FROM memberships");
  // Readmission takes the new role, persona and environment roles instead of restoring the old
  // ones, and trims " ops ".
  EXPECT_EQ(back[0].Text(0), "operator");
  EXPECT_EQ(back[0].Text(1), "active");
  EXPECT_EQ(back[0].Text(2), "ops");
  EXPECT_EQ(back[0].Text(3), "{\"prod\": \"viewer\"}");
}

TEST_F(StoreTest, PurgeLoopLogsWhatWent) {
  // Sessions made 13 hours ago with a 12-hour life expired an hour ago.
  FakeClock clock(Now() - 13h);
  store_->SetClock(&clock);
  auto a = store_->SignUp(ctx_, "A", "a@x.org", kPassword);
  ASSERT_TRUE(store_->CreateSession(ctx_, "active", a->user));
  ASSERT_TRUE(store_->CreateSession(ctx_, "active", a->user));
  vl::testing::LogCapture log;
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  int wakes = 0;
  std::vector<Duration> waits;
  // The wait is passed in, so the loop runs without real delays. The callback returns true twice
  // to let it go on; the third call cancels the context and returns false, which ends the loop.
  purgeLoop(ctx, *store_, kPurgeEvery, [&](const Context&, Duration d) {
    waits.push_back(d);
    if (++wakes == 3) cancel();
    return wakes < 3;
  });
  EXPECT_EQ(waits, std::vector<Duration>(3, Duration(15min)));
  // The loop wakes twice but logs once: a pass that removes nothing stays silent.
  EXPECT_EQ(log.Messages(), "Control plane: purged 2 expired session(s)\n");
}

}  // namespace
}  // namespace vl::controlplane
