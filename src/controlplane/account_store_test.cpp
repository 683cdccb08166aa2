// The store operations of signed-in accounts against a real PostgreSQL cluster.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/totp.h"
#include "controlplane/cp_test_db.h"
#include "controlplane/store.h"

namespace vl::controlplane {
namespace {

using namespace std::chrono_literals;

const char* kPassword = "correct horse battery";

// Every test runs against the store with a clock the test moves itself, so code steps and token
// expiry can be crossed without waiting. The clock starts at the real time, which keeps it in step
// with the database's own now() until a test advances it.
class AccountStore : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The base SetUp has to run first, because store_ is dereferenced here.
    store_->SetClock(&clock_);
  }
  // A confirmed account of a new workspace.
  Store::SignUpResult Account(const std::string& email) {
    // The address is part of the workspace name, so accounts with different addresses get
    // workspaces with different names.
    auto r = store_->SignUp(ctx_, "W " + email, email, kPassword);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(store_->VerifyEmail(ctx_, r->token));
    // The sign-up result was taken before the address was confirmed. Only this copy is changed
    // here; nothing is written to the database.
    r->tenant.Status = "active";
    return *r;
  }
  // The code for the 30-second step that holds the fake clock's time, moved by offset_steps. At
  // unix time 95 the step is 95 / 30 = 3, and an offset of -1 gives the code of step 2.
  std::string Code(const std::string& secret, int64_t offset_steps = 0) {
    int64_t unix =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    return totpCode(*base32Decode(secret), static_cast<uint64_t>(unix / 30 + offset_steps));
  }
  FakeClock clock_{SystemClock().Now()};
};

TEST_F(AccountStore, EnrolConfirmAndReplay) {
  auto a = Account("a@x.org");
  EXPECT_FALSE(*store_->HasTOTP(ctx_, a.user.ID));
  auto e = store_->EnrollTOTP(ctx_, "Velmora", a.user);
  ASSERT_TRUE(e) << e.error().message();
  // The result is a pair: the base32 secret first, then the otpauth URI built from the same
  // secret.
  EXPECT_EQ(e->second, OTPAuthURI("Velmora", "a@x.org", e->first));
  // The secret is kept sealed only.
  EXPECT_EQ(Count("SELECT count(*) FROM totp_credentials WHERE position($1::bytea in secret_enc) "
                  "> 0",
                  {pg::Param::Bytes(e->first)}),
            0);
  // A reload shows the same secret; sign-in codes are not taken before confirmation.
  auto again = store_->EnsureTOTPEnrolment(ctx_, "Velmora", a.user);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, e->first);
  EXPECT_TRUE(store_->VerifyTOTP(ctx_, a.user.ID, Code(e->first)).error().Is(ErrNoSecondFactor()));

  // Confirming with the previous step's code leaves the current step unspent for the checks below,
  // and shows that a code one step behind the clock is accepted.
  auto codes = store_->ConfirmTOTP(ctx_, a.user.ID, Code(e->first, -1));
  ASSERT_TRUE(codes) << codes.error().message();
  EXPECT_EQ(codes->size(), 10u);
  EXPECT_TRUE(*store_->HasTOTP(ctx_, a.user.ID));
  // Confirmation hands out ten plain codes, and the stored count has to agree with what the user
  // was given.
  EXPECT_EQ(*store_->RemainingRecoveryCodes(ctx_, a.user.ID), 10);
  // Previous step used at confirmation; the current one works once; the next one then blocks
  // the current until time moves on.
  EXPECT_TRUE(store_->VerifyTOTP(ctx_, a.user.ID, Code(e->first, -1)).error().Is(ErrInvalidCode()));
  EXPECT_TRUE(store_->VerifyTOTP(ctx_, a.user.ID, Code(e->first)));
  EXPECT_EQ(store_->VerifyTOTP(ctx_, a.user.ID, Code(e->first)).error().message(), "invalid code");
  // Call the starting step N. N-1 went at confirmation and N just above, and N+1 is now accepted
  // ahead of the clock. After 30 seconds the current step is N+1, already spent, so it is refused;
  // after 60 seconds it is N+2, which is new.
  EXPECT_TRUE(store_->VerifyTOTP(ctx_, a.user.ID, Code(e->first, 1)));
  clock_.Advance(30s);
  EXPECT_FALSE(store_->VerifyTOTP(ctx_, a.user.ID, Code(e->first)));
  clock_.Advance(30s);
  EXPECT_TRUE(store_->VerifyTOTP(ctx_, a.user.ID, Code(e->first)));

  // Once the authenticator is confirmed, both ways of enrolling refuse, so an active secret cannot
  // be replaced without turning it off first.
  auto refused = store_->EnrollTOTP(ctx_, "Velmora", a.user);
  EXPECT_EQ(refused.error().message(), "two-factor authentication is already enabled");
  EXPECT_TRUE(store_->EnsureTOTPEnrolment(ctx_, "Velmora", a.user).error().Is(ErrTOTPEnabled()));
}

TEST_F(AccountStore, RecoveryCodesOnceInAnySpelling) {
  auto a = Account("a@x.org");
  auto e = store_->EnrollTOTP(ctx_, "Velmora", a.user);
  auto first = *store_->ConfirmTOTP(ctx_, a.user.ID, Code(e->first));
  // The first code in upper case and without its dashes. It must be accepted, so matching ignores
  // both case and dashes.
  std::string shouted;
  for (char c : first[0]) {
    if (c != '-') shouted += static_cast<char>(std::toupper(c));
  }
  EXPECT_TRUE(store_->ConsumeRecoveryCode(ctx_, a.user.ID, shouted));
  EXPECT_EQ(*store_->RemainingRecoveryCodes(ctx_, a.user.ID), 9);
  // The issued spelling fails after the altered one was used: both stand for one stored code, and
  // that code is spent.
  EXPECT_EQ(store_->ConsumeRecoveryCode(ctx_, a.user.ID, first[0]).error().message(),
            "invalid code");
  EXPECT_FALSE(store_->ConsumeRecoveryCode(ctx_, a.user.ID, "aaaaa-aaaaa"));
  // Another account cannot spend them.
  auto b = Account("b@x.org");
  EXPECT_FALSE(store_->ConsumeRecoveryCode(ctx_, b.user.ID, first[1]));
  // A second confirmation replaces the whole set.
  clock_.Advance(30s);
  // Without the 30-second advance this would be the very code spent by the first confirmation.
  auto second = store_->ConfirmTOTP(ctx_, a.user.ID, Code(e->first));
  ASSERT_TRUE(second) << second.error().message();
  // Ten and not nineteen: the nine codes left from the first set are dropped, not added to.
  EXPECT_EQ(*store_->RemainingRecoveryCodes(ctx_, a.user.ID), 10);
  // This code was never spent, since the attempt from the other account failed, so only the
  // replacement of the set can explain the refusal.
  EXPECT_FALSE(store_->ConsumeRecoveryCode(ctx_, a.user.ID, first[1]));
  EXPECT_TRUE(store_->ConsumeRecoveryCode(ctx_, a.user.ID, (*second)[1]));
  // Turning it off removes the authenticator and the codes.
  ASSERT_TRUE(store_->DisableTOTP(ctx_, a.user.ID));
  EXPECT_FALSE(*store_->HasTOTP(ctx_, a.user.ID));
  EXPECT_EQ(*store_->RemainingRecoveryCodes(ctx_, a.user.ID), 0);
}

// A second store on the same database holds a different master key. The failure must name the
// decryption, so that a wrong key is not mistaken for a mistyped code.
TEST_F(AccountStore, SecretUnderAnotherKeyFailsLoudly) {
  auto a = Account("a@x.org");
  auto e = store_->EnrollTOTP(ctx_, "Velmora", a.user);
  ASSERT_TRUE(e);
  auto other = Store::Open(ctx_, dsn_, *NewCipher(std::string(32, 'z')));
  ASSERT_TRUE(other);
  // The digits do not matter, because the secret has to be decrypted before any code can be
  // compared with it.
  auto r = (*other)->checkCode(ctx_, a.user.ID, "000000", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("decrypting TOTP secret: ")) << r.error().message();
}

TEST_F(AccountStore, Memberships) {
  auto a = Account("a@x.org");
  auto b = Account("b@x.org");
  // Sign-up wrote an admin membership in the home workspace.
  auto m = store_->MembershipFor(ctx_, a.user.ID, a.tenant.ID);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Role, "admin");
  EXPECT_TRUE(m->Active());
  // Without a row in the home workspace the account's own role counts.
  SQL("DELETE FROM memberships WHERE user_id = $1::uuid", {a.user.ID});
  // The role is set to something other than the sign-up role, so the answer below can only come
  // from the users row and not from the deleted membership.
  SQL("UPDATE users SET role = 'operator' WHERE id = $1::uuid", {a.user.ID});
  m = store_->MembershipFor(ctx_, a.user.ID, a.tenant.ID);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Role, "operator");
  EXPECT_EQ(m->Status, "active");
  EXPECT_TRUE(m->EnvRoles.empty());
  // Another workspace without a row: no account there.
  EXPECT_TRUE(store_->MembershipFor(ctx_, a.user.ID, b.tenant.ID).error().Is(ErrNoMembership()));
  // An empty user id also ends as a missing membership, not as a database error about a malformed
  // uuid.
  EXPECT_TRUE(store_->MembershipFor(ctx_, "", b.tenant.ID).error().Is(ErrNoMembership()));
  // A row is returned whatever its status, with its persona and environment roles.
  SQL("INSERT INTO memberships (user_id, tenant_id, role, persona, env_roles, status) VALUES "
      "($1::uuid, $2::uuid, 'deployer', 'developer', '{\"prod\": \"viewer\"}', 'suspended')",
      {a.user.ID, b.tenant.ID});
  // A suspended membership comes back as a success, so a caller that grants access has to check
  // Active() itself.
  m = store_->MembershipFor(ctx_, a.user.ID, b.tenant.ID);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Role, "deployer");
  EXPECT_EQ(m->Persona, "developer");
  EXPECT_EQ(m->EnvRoles, (std::map<std::string, std::string>{{"prod", "viewer"}}));
  EXPECT_FALSE(m->Active());

  auto list = store_->Members(ctx_, b.tenant.ID);
  ASSERT_TRUE(list);
  // Suspended members stay in the list and are told apart by their status; the entry for a comes
  // before the one for b.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Email, "a@x.org");
  EXPECT_EQ((*list)[0].Status, "suspended");
  EXPECT_EQ((*list)[1].Email, "b@x.org");
  // The home row of this account was deleted above, so the update touches only its membership in
  // the other workspace. Unlike a suspended member, a removed one drops out of the list.
  SQL("UPDATE memberships SET status = 'removed' WHERE user_id = $1::uuid", {a.user.ID});
  list = store_->Members(ctx_, b.tenant.ID);
  ASSERT_EQ(list->size(), 1u);
  // The home workspace lists a without a row, as active, with its own role.
  list = store_->Members(ctx_, a.tenant.ID);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Role, "operator");
  EXPECT_EQ((*list)[0].Status, "active");
  EXPECT_FALSE((*list)[0].TwoFactor);
}

TEST_F(AccountStore, Tokens) {
  auto a = Account("a@x.org");
  auto b = Account("b@x.org");
  // The name is trimmed before it is checked, so blanks alone count as no name.
  EXPECT_EQ(store_->CreateToken(ctx_, a.tenant.ID, "  ", "admin", {}, 0s).error().message(),
            "token name is required");
  // Role names are matched with their exact case: "admin" is known, "Admin" is not.
  EXPECT_EQ(store_->CreateToken(ctx_, a.tenant.ID, "x", "Admin", {}, 0s).error().message(),
            "unknown role \"Admin\"");
  // A lifetime of zero means that the token does not expire, which is why ExpiresAt is unset
  // below.
  auto forever = store_->CreateToken(ctx_, a.tenant.ID, " ci ", "deployer", {"web", "db"}, 0s);
  ASSERT_TRUE(forever) << forever.error().message();
  const auto& [secret, tok] = *forever;
  EXPECT_EQ(secret.size(), 43u);
  // The id is the hex SHA-256 of the secret, so it can be worked out from the secret but does not
  // reveal it.
  EXPECT_EQ(tok.ID, HexEncode(Sha256(secret)));
  EXPECT_EQ(tok.Name, "ci");
  EXPECT_FALSE(tok.ExpiresAt);
  auto v = store_->VerifyToken(ctx_, secret);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->ID, tok.ID);
  EXPECT_EQ(v->Envs, (std::vector<std::string>{"web", "db"}));
  // A verification reports the last use before itself. The first call therefore finds none, and
  // the second sees the first.
  EXPECT_FALSE(v->LastUsed);
  EXPECT_TRUE(store_->VerifyToken(ctx_, secret)->LastUsed);
  EXPECT_TRUE(store_->VerifyToken(ctx_, "  ").error().Is(ErrNotFound()));
  EXPECT_TRUE(store_->VerifyToken(ctx_, secret + "x").error().Is(ErrNotFound()));

  auto brief = store_->CreateToken(ctx_, a.tenant.ID, "brief", "viewer", {}, 1h);
  ASSERT_TRUE(brief);
  // The expiry is counted from the store's clock, so it can be compared exactly with the fake one.
  EXPECT_EQ(*brief->second.ExpiresAt, clock_.Now() + 1h);
  EXPECT_TRUE(store_->VerifyToken(ctx_, brief->first));
  // One minute past the one-hour lifetime. The expired token then gives the same error as an
  // unknown one.
  clock_.Advance(61min);
  EXPECT_TRUE(store_->VerifyToken(ctx_, brief->first).error().Is(ErrNotFound()));
  auto list = store_->ListTokens(ctx_, a.tenant.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);  // the expired one is still listed
  // The token created later is listed first.
  EXPECT_EQ((*list)[0].Name, "brief");
  EXPECT_TRUE(store_->ListTokens(ctx_, b.tenant.ID)->empty());

  // Another workspace's id, a malformed id and a second revoke: "token not found".
  EXPECT_EQ(store_->RevokeToken(ctx_, b.tenant.ID, tok.ID).error().message(), "token not found");
  EXPECT_TRUE(store_->RevokeToken(ctx_, a.tenant.ID, "zz").error().Is(ErrTokenNotFound()));
  // Hex ids are accepted in either case, and the upper-case form revokes the same token, as the
  // failing second revoke shows.
  EXPECT_TRUE(store_->RevokeToken(ctx_, a.tenant.ID, ToUpper(tok.ID)));
  EXPECT_TRUE(store_->RevokeToken(ctx_, a.tenant.ID, tok.ID).error().Is(ErrTokenNotFound()));
  EXPECT_FALSE(store_->VerifyToken(ctx_, secret));
}

TEST_F(AccountStore, EmailChange) {
  auto a = Account("a@x.org");
  auto b = Account("b@x.org");
  // Addresses are compared without regard to case, both with the account's own and with those of
  // others.
  EXPECT_TRUE(store_->RequestEmailChange(ctx_, a.user.ID, "A@X.org").error().Is(ErrSameEmail()));
  EXPECT_TRUE(store_->RequestEmailChange(ctx_, a.user.ID, "B@x.org").error().Is(ErrEmailTaken()));
  EXPECT_TRUE(store_->RequestEmailChange(ctx_, a.user.ID, "nope").error().Is(ErrInvalidEmail()));
  auto first = store_->RequestEmailChange(ctx_, a.user.ID, " new@x.org ");
  ASSERT_TRUE(first) << first.error().message();
  // Pending elsewhere counts as taken.
  EXPECT_TRUE(store_->RequestEmailChange(ctx_, b.user.ID, "NEW@x.org").error().Is(ErrEmailTaken()));
  // The same account may ask again for an address it already has pending. The newer request spends
  // the older link, which then reports a used token.
  auto second = store_->RequestEmailChange(ctx_, a.user.ID, "new@x.org");
  ASSERT_TRUE(second);
  EXPECT_TRUE(store_->ConfirmEmailChange(ctx_, *first).error().Is(ErrTokenUsed()));
  auto u = store_->ConfirmEmailChange(ctx_, *second);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Email, "new@x.org");
  // The password carries over, and sign-in works under the new address.
  EXPECT_TRUE(store_->Authenticate(ctx_, "new@x.org", kPassword));
  EXPECT_TRUE(store_->ConfirmEmailChange(ctx_, *second).error().Is(ErrTokenUsed()));
  // Cancelling spends the link.
  auto third = store_->RequestEmailChange(ctx_, a.user.ID, "third@x.org");
  ASSERT_TRUE(store_->CancelEmailChange(ctx_, a.user.ID));
  EXPECT_TRUE(store_->ConfirmEmailChange(ctx_, *third).error().Is(ErrTokenUsed()));
  EXPECT_TRUE(store_->VerifyPassword(ctx_, a.user.ID, kPassword));
  EXPECT_TRUE(store_->VerifyPassword(ctx_, a.user.ID, "wrong").error().Is(ErrPasswordMismatch()));
}

TEST_F(AccountStore, ProfilesCutAtWholeCharacters) {
  auto a = Account("ada@x.org");
  auto b = Account("bob@x.org");
  auto p = store_->UserProfile(ctx_, a.user.ID);
  ASSERT_TRUE(p);
  // With no display name set, Name() falls back to the part of the address before the "@".
  EXPECT_EQ(p->Name(), "ada");
  // 79 ASCII bytes and a two-byte letter: the letter would be cut in half, so it goes.
  std::string name = std::string(79, 'n') + "\xc3\xa9" + "tail";
  // Names are cut at 80 bytes and interests at 40. The interest is 39 letters and a three-byte
  // sign, 42 bytes in all; a cut at 40 would split the sign, so 39 bytes remain. Outer blanks of
  // the name are trimmed first, or they would use up part of the 80.
  ASSERT_TRUE(store_->UpdateUserProfile(ctx_, a.user.ID, "  " + name + " ",
                                        {std::string(39, 'i') + "\xe2\x82\xac", "Chess"}));
  p = store_->UserProfile(ctx_, a.user.ID);
  EXPECT_EQ(p->DisplayName, std::string(79, 'n'));
  EXPECT_EQ(p->Interests, (std::vector<std::string>{std::string(39, 'i'), "Chess"}));
  // With single-byte letters alone the cut falls exactly on the limit, so 100 letters become 80.
  ASSERT_TRUE(store_->UpdateUserProfile(ctx_, a.user.ID, std::string(100, 'd'), {}));
  EXPECT_EQ(store_->UserProfile(ctx_, a.user.ID)->DisplayName, std::string(80, 'd'));

  // Usernames are trimmed and unique without regard to case, so " Ada " blocks "ADA".
  ASSERT_TRUE(store_->SetUsername(ctx_, a.user.ID, " Ada "));
  EXPECT_EQ(store_->SetUsername(ctx_, b.user.ID, "ADA").error().message(),
            "that username is already taken");
  // A blank name clears the username instead of failing.
  ASSERT_TRUE(store_->SetUsername(ctx_, a.user.ID, "  "));
  EXPECT_EQ(store_->UserProfile(ctx_, a.user.ID)->Username, "");

  EXPECT_TRUE(store_->Avatar(ctx_, a.user.ID).error().Is(ErrNotFound()));
  // An avatar stored without a content type is served as application/octet-stream.
  ASSERT_TRUE(store_->SetAvatar(ctx_, a.user.ID, "", "PNGDATA"));
  auto av = store_->Avatar(ctx_, a.user.ID);
  ASSERT_TRUE(av);
  EXPECT_EQ(av->first, "application/octet-stream");
  EXPECT_EQ(av->second, "PNGDATA");
  EXPECT_TRUE(store_->UserProfile(ctx_, a.user.ID)->HasAvatar);
}

}  // namespace
}  // namespace vl::controlplane
