/*
 * Runs the passkey methods of the store against a test database, with one tenant and two users set
 * up afresh for each test. The tests cover handle creation under concurrent calls, the life of a
 * credential from adding to deletion, reading with the wrong master key, and lookup by handle.
 * Some checks go past the store and query the tables directly, to see what was really written.
 * Alice owns the passkeys, and Bob is there to show that one user cannot touch or delete
 * another's.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/hash.h"
#include "controlplane/cp_test_db.h"
#include "controlplane/store.h"

namespace vl::controlplane {
namespace {

class Passkeys : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // before the database is used.
    if (HasFatalFailure()) return;
    tenant_ =
        SQL("INSERT INTO tenants (slug, name) VALUES ('t', 'T') RETURNING id::text")[0].Text(0);
    alice_ = AddUser("alice@x.example");
    bob_ = AddUser("bob@x.example");
  }
  std::string AddUser(const std::string& email) {
    auto r =
        SQL("INSERT INTO users (tenant_id, email, password_hash) VALUES ($1::uuid, $2, 'x') "
            "RETURNING id::text",
            {tenant_, email});
    return r.empty() ? "" : r[0].Text(0);
  }
  // Builds a record whose public key contains its id, so the sealing check can search the stored
  // rows for a known text.
  static auth::Credential Record(const std::string& id, const std::string& attachment = "") {
    auth::Credential c;
    c.ID = id;
    c.PublicKey = "cose-key-" + id;
    c.AttestationType = "none";
    c.Flags.UserPresent = true;
    c.Authenticator.Attachment = attachment;
    c.Authenticator.SignCount = 1;
    return c;
  }
  std::string tenant_, alice_, bob_;
};

TEST_F(Passkeys, HandleIsGivenOnce) {
  std::vector<std::string> seen(6);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of `seen`, so no lock is needed; the results are
    // read after all threads are joined.
    ts.emplace_back([&, i] {
      auto h = store_->ensureWebAuthnHandle(ctx_, alice_);
      if (h) seen[i] = *h;
    });
  }
  for (auto& t : ts) t.join();
  // A failed call leaves its element empty, and six empty strings would all be equal. Checking the
  // length first rules that out.
  ASSERT_EQ(seen[0].size(), 32u);
  for (const auto& h : seen) EXPECT_EQ(h, seen[0]);
  auto u = store_->GetWebAuthnUser(ctx_, alice_);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->WebAuthnID(), seen[0]);
  EXPECT_EQ(u->WebAuthnName(), "alice@x.example");
  EXPECT_EQ(u->WebAuthnDisplayName(), "alice@x.example");
  EXPECT_TRUE(u->credentials.empty());
  // An id without a user row updates nothing, which must be an error and not a handle.
  EXPECT_FALSE(store_->ensureWebAuthnHandle(ctx_, "00000000-0000-0000-0000-000000000000"));
}

TEST_F(Passkeys, AddListTouchDelete) {
  EXPECT_FALSE(*store_->AnyWebAuthnCredentials(ctx_));
  EXPECT_TRUE(store_->AddWebAuthnCredential(ctx_, alice_, "x", "device", nullptr)
                  .error()
                  .Is(ErrNoCredential()));
  // The byte 0xff never occurs in UTF-8, so this id only survives if it is passed as bytes and not
  // as text.
  auto first = Record(std::string("\x01\x02\xff", 3), "platform");
  ASSERT_TRUE(store_->AddWebAuthnCredential(ctx_, alice_, "   ", "device", &first));
  // A label over 60 bytes is cut at the last whole character; an unknown kind is not stored.
  std::string label = "a";
  for (int i = 0; i < 40; ++i) label += "é";
  auto second = Record("second");
  ASSERT_TRUE(store_->AddWebAuthnCredential(ctx_, alice_, label, "phone", &second));
  EXPECT_TRUE(*store_->AnyWebAuthnCredentials(ctx_));
  // The same credential id under a new label and kind is still a duplicate.
  auto again = store_->AddWebAuthnCredential(ctx_, alice_, "dup", "", &first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "that device is already registered");

  auto list = store_->WebAuthnCredentials(ctx_, alice_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, Base64URLEncode(first.ID));
  EXPECT_EQ((*list)[0].Label, "Passkey");
  EXPECT_EQ((*list)[0].Kind, "device");
  EXPECT_EQ((*list)[0].Credential, first);
  EXPECT_FALSE((*list)[0].LastUsedAt);
  // One byte for "a" and 29 letters of two bytes make 59; a thirtieth would end at byte 61, past
  // the limit of 60.
  EXPECT_EQ((*list)[1].Label, label.substr(0, 59));
  EXPECT_EQ((*list)[1].Kind, "");
  // The list shows an empty kind for both NULL and "", so the column itself is checked.
  EXPECT_EQ(Count("SELECT count(*) FROM webauthn_credentials WHERE kind IS NULL"), 1);
  // Stored sealed: the record's key is not in the row.
  for (const auto& r : SQL("SELECT credential FROM webauthn_credentials").rows) {
    EXPECT_EQ(r.Bytes(0).find("cose-key"), std::string::npos);
    // JSON may carry binary fields in base64, so the key is looked for in that form too.
    EXPECT_EQ(r.Bytes(0).find(Base64Encode("cose-key-second")), std::string::npos);
  }

  // Starts from the full record, since touching overwrites everything that was stored.
  auto used = first;
  used.Authenticator.SignCount = 7;
  used.Flags.UserVerified = true;
  ASSERT_TRUE(store_->TouchWebAuthnCredential(ctx_, alice_, &used));
  // The credential exists but belongs to Alice, so the update matches no row for Bob.
  EXPECT_TRUE(store_->TouchWebAuthnCredential(ctx_, bob_, &used).error().Is(ErrNotFound()));
  list = store_->WebAuthnCredentials(ctx_, alice_);
  EXPECT_EQ((*list)[0].Credential.Authenticator.SignCount, 7u);
  EXPECT_TRUE((*list)[0].LastUsedAt);

  // Another account's id, a malformed id: not found, nothing changes.
  const std::string id = Base64URLEncode(first.ID);
  EXPECT_TRUE(store_->DeleteWebAuthnCredential(ctx_, bob_, id).error().Is(ErrNotFound()));
  // This id fails to decode, while the empty one on the next line yields no bytes; both must end
  // as not found.
  EXPECT_TRUE(store_->DeleteWebAuthnCredential(ctx_, alice_, "%%%").error().Is(ErrNotFound()));
  EXPECT_TRUE(store_->DeleteWebAuthnCredential(ctx_, alice_, "").error().Is(ErrNotFound()));
  // Both passkeys are still there after the three refused deletions.
  EXPECT_EQ(Count("SELECT count(*) FROM webauthn_credentials"), 2);
  ASSERT_TRUE(store_->DeleteWebAuthnCredential(ctx_, alice_, id));
  EXPECT_EQ(store_->WebAuthnCredentials(ctx_, alice_)->size(), 1u);
}

TEST_F(Passkeys, RecordSealedUnderAnotherKeyFailsTheList) {
  auto rec = Record("k1");
  ASSERT_TRUE(store_->AddWebAuthnCredential(ctx_, alice_, "a", "", &rec));
  // A second store on the same database with a different master key, so the row is found but
  // cannot be opened.
  auto other = Store::Open(ctx_, dsn_, *NewCipher(std::string(32, 'w')));
  ASSERT_TRUE(other);
  auto list = (*other)->WebAuthnCredentials(ctx_, alice_);
  ASSERT_FALSE(list);
  // rfind with position 0 tests for a prefix; the text after it comes from the cipher and is left
  // open.
  EXPECT_EQ(list.error().message().rfind("credential record could not be decrypted: ", 0), 0u);
  // Loading the user includes the credential list, so the failure carries over.
  EXPECT_FALSE((*other)->GetWebAuthnUser(ctx_, alice_));
}

TEST_F(Passkeys, ByHandle) {
  // Creating the handle alone must not make the account reachable by it.
  auto h = store_->ensureWebAuthnHandle(ctx_, alice_);
  ASSERT_TRUE(h);
  // No passkey yet: not found.
  EXPECT_TRUE(store_->WebAuthnUserByHandle(ctx_, *h).error().Is(ErrNotFound()));
  auto rec = Record("k1");
  ASSERT_TRUE(store_->AddWebAuthnCredential(ctx_, alice_, "a", "", &rec));
  auto found = store_->WebAuthnUserByHandle(ctx_, *h);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->first.User.ID, alice_);
  EXPECT_EQ(found->second.ID, tenant_);
  EXPECT_TRUE(store_->WebAuthnUserByHandle(ctx_, "nobody").error().Is(ErrNotFound()));
  // The same handle worked a moment ago, so the new error can only come from the tenant's status.
  SQL("UPDATE tenants SET status = 'suspended'");
  EXPECT_TRUE(store_->WebAuthnUserByHandle(ctx_, *h).error().Is(ErrTenantSuspended()));
  // Deleting the account deletes its passkeys.
  SQL("DELETE FROM users WHERE id::text = $1", {alice_});
  // The test removes only the user row; the passkey has to go with it through the database schema.
  EXPECT_EQ(Count("SELECT count(*) FROM webauthn_credentials"), 0);
}

}  // namespace
}  // namespace vl::controlplane
