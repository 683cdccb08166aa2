/*
 * Runs the account store against a real users.json in a temporary folder and checks both the
 * answers it gives and the text it leaves on disk. The fixture supplies the path, a way to put raw
 * JSON there, and a way to load a new store from it; two stores open on the same path play the
 * part of two processes. Tests that need a state the store's own calls would refuse write the file
 * first and load it afterwards. Write failures are forced by blocking the temporary file's name,
 * and the memory is then compared with its earlier state. Name, interest and password helpers are
 * checked without any file.
 */
#include "auth/user_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "auth/password.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::auth {
namespace {

class UserStoreTest : public ::testing::Test {
 protected:
  // Only the path is settled here. Neither the config folder nor the file exists yet, so a test
  // that opens the store straight away starts from a missing file.
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/config/users.json";
  }
  // Each call loads a separate store with its own table and lock, so a second call in a test acts
  // as a restart or as another process. A failed load is recorded and gives nullptr; ASSERT_TRUE
  // cannot be used here because it returns without a value.
  std::shared_ptr<UserStore> Open() {
    auto s = LoadUserStore(path_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  // The text goes to disk unchecked, which lets a test set up duplicate e-mails, unknown roles or
  // broken JSON. A failed ASSERT leaves only this helper, not the test that called it.
  void WriteUsers(std::string_view text) {
    ASSERT_TRUE(MkdirAll(DirName(path_)));
    ASSERT_TRUE(WriteFile(path_, text));
  }
  vl::testing::TempDir tmp_{"vl-auth"};
  std::string dir_, path_;
};

TEST_F(UserStoreTest, MissingOrNamelessFileIsEmpty) {
  EXPECT_EQ(Open()->Count(), 0u);
  // A record without a name is dropped rather than refused, so the load succeeds and counts
  // nobody.
  WriteUsers(R"({"users": [{"username": "", "role": "admin"}]})");
  EXPECT_EQ(Open()->Count(), 0u);
}

TEST_F(UserStoreTest, BadRecordsStopTheLoadNamingTheUser) {
  WriteUsers(R"({"users": [{"username": "bob", "role": "owner"}]})");
  auto s = LoadUserStore(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "user \"bob\": unknown role \"owner\" (valid: viewer, operator, deployer, admin)");

  // The top-level role is valid here, so the error must come from the environment table and name
  // the environment as well as the user.
  WriteUsers(R"({"users": [{"username": "bob", "role": "viewer", "envRoles": {"prod": "boss"}}]})");
  EXPECT_EQ(LoadUserStore(path_).error().message(),
            "user \"bob\": environment \"prod\": unknown role \"boss\" (valid: viewer, operator, "
            "deployer, admin)");

  // A syntax error belongs to no user; the message leads with the path instead. Only the prefix is
  // compared, as the rest is the JSON parser's wording.
  WriteUsers("{not json");
  EXPECT_TRUE(LoadUserStore(path_).error().message().starts_with("parsing " + path_ + ": "));
}

TEST_F(UserStoreTest, SignInByNameOrEmailWithOneBcryptEitherWay) {
  auto s = Open();
  ASSERT_TRUE(s->Set("alice", "correct horse", Role::kDeployer));
  // The spaces are there to be trimmed: the sign-in by e-mail below finds the account only if the
  // stored address lost them.
  ASSERT_TRUE(s->SetProfile("alice", " Alice@Example.com ", " Alice ", {}));
  ASSERT_TRUE(s->SetPersona("alice", Persona("qa")));

  auto by_caps = s->Authenticate("ALICE", "correct horse");
  ASSERT_TRUE(by_caps);
  // The answer carries the name as stored, not as typed. Later exact-match calls such as Get would
  // miss the account under "ALICE".
  EXPECT_EQ(by_caps->username, "alice");
  EXPECT_EQ(by_caps->role, Role::kDeployer);
  EXPECT_EQ(by_caps->persona.String(), "qa");

  // Three differences at once from the stored address: outer spaces, the case of the name and the
  // case of the domain.
  auto by_mail = s->Authenticate("  alice@EXAMPLE.com ", "correct horse");
  ASSERT_TRUE(by_mail);
  EXPECT_EQ(by_mail->username, "alice");

  EXPECT_FALSE(s->Authenticate("alice", "wrong"));
  EXPECT_FALSE(s->Authenticate("nobody", "correct horse"));
  EXPECT_FALSE(s->Authenticate("", "correct horse"));
  EXPECT_TRUE(s->VerifyPassword("alice", "correct horse"));
  EXPECT_FALSE(s->VerifyPassword("ALICE", "correct horse"));  // exact key only
}

// An external account has an empty hash. An empty password must not count as equal to it, or
// anyone knowing the name could sign in.
TEST_F(UserStoreTest, ExternalAccountsNeverSignInWithAPassword) {
  WriteUsers(R"({"users": [{"username": "ext", "passwordHash": "", "role": "viewer"}]})");
  auto s = Open();
  EXPECT_FALSE(s->Authenticate("ext", ""));
  EXPECT_FALSE(s->Authenticate("ext", "anything"));
  EXPECT_FALSE(s->VerifyPassword("ext", ""));
}

TEST_F(UserStoreTest, NewNamesAreValidated) {
  auto s = Open();
  // The lengths sit just outside the limits: 2 characters against a minimum of 3, and 33 against a
  // maximum of 32. Three spaces are trimmed to nothing first, so they are reported as a missing
  // name and not a short one. The reserved name is matched without case but quoted as typed.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"ab", "a username needs at least 3 characters"},
      {"System", "\"System\" is reserved by the panel; please choose another"},
      {"a@b.c",
       "a username cannot contain '@' -- that is how an email address is told apart from a "
       "username at sign-in"},
      {"-alice",
       "a username can use letters, digits, dots, dashes and underscores, and must start with a "
       "letter or digit"},
      {std::string(33, 'a'), "a username can be at most 32 characters"},
      {"   ", "a username is required"},
  };
  for (const auto& c : cases) {
    auto r = s->Set(c.name, "pw", Role::kViewer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  ASSERT_TRUE(s->Set("  carol ", "pw", Role::kViewer));
  EXPECT_TRUE(s->Get("carol"));
  // One account in total also proves that none of the refused names above was stored.
  EXPECT_EQ(s->Count(), 1u);
  // 73 bytes is one more than bcrypt reads. The password is refused instead of being cut, since a
  // cut one would match every password sharing its first 72 bytes.
  EXPECT_EQ(s->Set("carol", std::string(73, 'x'), Role::kViewer).error().message(),
            "bcrypt: password length exceeds 72 bytes");
}

TEST_F(UserStoreTest, SetKeepsEverythingButPasswordAndRole) {
  auto s = Open();
  ASSERT_TRUE(s->Set("alice", "first", Role::kViewer));
  ASSERT_TRUE(s->SetPersona("alice", Persona("dba")));
  ASSERT_TRUE(s->SetEnvRoles("alice", {{"prod", Role::kViewer}}));
  ASSERT_TRUE(s->SetProfile("alice", "a@x.io", "Alice", {"chess"}));
  // The second Set finds an existing account, so it replaces two fields in place; building a new
  // User here would lose the persona, environment roles and profile checked below.
  ASSERT_TRUE(s->Set("alice", "second", Role::kAdmin));
  auto u = s->Get("alice");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Role, "admin");
  EXPECT_EQ(u->Persona, "dba");
  EXPECT_EQ(u->EnvRoles, (EnvRoleNames{{"prod", "viewer"}}));
  EXPECT_EQ(u->Email, "a@x.io");
  EXPECT_TRUE(s->VerifyPassword("alice", "second"));
  EXPECT_FALSE(s->VerifyPassword("alice", "first"));

  ASSERT_TRUE(s->SetEnvRoles("alice", {}));
  EXPECT_TRUE(s->Get("alice")->EnvRoles.empty());
  // Only Set and CreateExternal make accounts. Changing or deleting an unknown name is an error,
  // so a mistyped name is noticed.
  EXPECT_EQ(s->SetPersona("bob", Persona()).error().message(), "user \"bob\" not found");
  EXPECT_EQ(s->Delete("bob").error().message(), "user \"bob\" not found");
}

TEST_F(UserStoreTest, ProfileEmailsAreUnique) {
  WriteUsers(R"({"users": [
    {"username": "alice", "passwordHash": "", "role": "viewer", "email": "a@x.io"},
    {"username": "bob", "passwordHash": "", "role": "viewer"}]})");
  auto s = Open();
  // The clash is found without case, while the message repeats the address as the caller wrote it.
  EXPECT_EQ(s->SetProfile("bob", "A@X.IO", "", {}).error().message(),
            "another account already uses A@X.IO");
  // The account being edited is left out of the uniqueness check; otherwise nobody could save a
  // profile with their own address unchanged or in another case.
  EXPECT_TRUE(s->SetProfile("alice", "A@x.io", "", {}));
}

TEST_F(UserStoreTest, FileIsSortedIndentedPrivateAndNullWhenEmpty) {
  // Both orders are reversed on purpose: "zed" before "Bob", and "z" before "a". In byte order 'B'
  // (0x42) comes before 'z' (0x7a), so the rewritten file must swap both pairs.
  WriteUsers(R"({"users": [
    {"username": "zed", "passwordHash": "", "role": "viewer"},
    {"username": "Bob", "passwordHash": "", "role": "operator", "envRoles": {"z": "viewer", "a": "viewer"}}]})");
  auto s = Open();
  // Any real change rewrites the whole file, so this one also normalises Bob's record, which it
  // does not touch.
  ASSERT_TRUE(s->SetPersona("zed", Persona("qa")));
  auto text = ReadFile(path_);
  ASSERT_TRUE(text);
  // The whole text is compared, so field order, two-space indent and the lack of a final newline
  // are all fixed. An empty passwordHash is still written because its field has no kOmitEmpty,
  // while Bob's empty persona is left out.
  EXPECT_EQ(*text,
            "{\n"
            "  \"users\": [\n"
            "    {\n"
            "      \"username\": \"Bob\",\n"
            "      \"passwordHash\": \"\",\n"
            "      \"role\": \"operator\",\n"
            "      \"envRoles\": {\n"
            "        \"a\": \"viewer\",\n"
            "        \"z\": \"viewer\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"username\": \"zed\",\n"
            "      \"passwordHash\": \"\",\n"
            "      \"role\": \"viewer\",\n"
            "      \"persona\": \"qa\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others, as the file holds password hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(s->Delete("zed"));
  ASSERT_TRUE(s->Delete("Bob"));
  // An empty table is written as null, not as an empty list, and the next line checks that the
  // loader accepts that form.
  EXPECT_EQ(*ReadFile(path_), "{\n  \"users\": null\n}");
  EXPECT_EQ(Open()->Count(), 0u);
}

TEST_F(UserStoreTest, AFailedWriteIsTakenBackAndReported) {
  WriteUsers(R"({"users": [{"username": "bob", "passwordHash": "", "role": "viewer"}]})");
  // The store is loaded before the folder blocks the temporary name, so memory holds bob and only
  // the writes below fail.
  auto s = Open();
  // A folder where the temporary file must go makes every write fail.
  ASSERT_TRUE(MkdirAll(path_ + ".tmp"));
  auto r = s->SetPersona("bob", Persona("qa"));
  ASSERT_FALSE(r);
  // The error names the temporary file, which shows that the failure came from the write and not
  // from a check before it.
  EXPECT_NE(r.error().message().find("users.json.tmp"), std::string::npos) << r.error().message();
  EXPECT_EQ(s->Get("bob")->Persona, "");
  // A deletion is the harder case to take back: the whole record has to return to the table, not
  // just one field.
  EXPECT_FALSE(s->Delete("bob"));
  EXPECT_TRUE(s->Get("bob"));
  EXPECT_FALSE(s->LinkIdentity("bob", "google", "sub", "", Time{}));
  EXPECT_TRUE(s->Get("bob")->Identities.empty());
}

TEST_F(UserStoreTest, AChangeByAnotherProcessIsReadBeforeWritingAndLookingUp) {
  // No file exists yet, so this store starts empty and creates the file with its first Set. The
  // stores opened later read what it wrote.
  auto panel = Open();
  ASSERT_TRUE(panel->Set("alice", "pw-a", Role::kAdmin));
  // The command line opens the same file while the panel runs, and adds a user.
  auto cli = Open();
  ASSERT_TRUE(cli->Set("bob", "pw-b", Role::kViewer));
  EXPECT_TRUE(panel->Get("bob"));
  // The panel's next change keeps bob.
  ASSERT_TRUE(panel->SetPersona("alice", Persona("qa")));
  // A third store reads the file itself, so these checks cover what was written and not what the
  // panel holds in memory. Without the re-read before writing, the panel's table with only alice
  // would have erased bob.
  auto after = Open();
  EXPECT_TRUE(after->Get("bob"));
  EXPECT_EQ(after->Get("alice")->Persona, "qa");
  // A deletion on the command line reaches the panel's lookups.
  ASSERT_TRUE(Open()->Delete("alice"));
  EXPECT_FALSE(panel->Get("alice"));
  EXPECT_FALSE(panel->Authenticate("alice", "pw-a"));
}

TEST_F(UserStoreTest, SessionsFollowThePanelsOwnChangesAtTheirNextRequest) {
  auto users = Open();
  ASSERT_TRUE(users->Set("alice", "pw-a", Role::kAdmin));
  ASSERT_TRUE(users->Set("bob", "pw-b", Role::kOperator));
  SessionStore sessions(Duration::zero(), Duration::zero());
  // The two functions belong together: the session store may keep a lookup's answer for as long as
  // the generation number stays the same, so a change that did not move the number would leave
  // sessions with old rights.
  sessions.SetUserLookup(LiveUserLookup(users), LiveUserGeneration(users));
  auto a = sessions.Create("alice", Role::kAdmin, Persona(), {});
  auto b = sessions.Create("bob", Role::kOperator, Persona(), {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sessions.Get(a->Token)->Role, Role::kAdmin);
  EXPECT_EQ(sessions.Get(b->Token)->Role, Role::kOperator);

  // The steps run in order on the same accounts and each builds on the one before: the environment
  // role set in the second is still expected in the third, where only bob changes.
  struct Step {
    const char* change;
    std::function<Result<void>()> run;
    std::optional<Role> alice;  // nullopt: her session is gone
    EnvRoles alice_env;
  } steps[] = {
      {"lowered", [&] { return users->Set("alice", "pw-a", Role::kViewer); }, Role::kViewer, {}},
      {"restricted on an environment",
       [&] {
         return users->SetEnvRoles("alice", {{"prod", Role::kViewer}});
       },
       Role::kViewer,
       {{"prod", Role::kViewer}}},
      {"another account changed",
       [&] { return users->SetPersona("bob", Persona("qa")); },
       Role::kViewer,
       {{"prod", Role::kViewer}}},
      {"removed", [&] { return users->Delete("alice"); }, std::nullopt, {}},
  };
  for (const auto& step : steps) {
    // Read before the change runs, as the check is that the number has moved past it. The number
    // covers the whole store, so bob's change moves it too.
    uint64_t before = users->Generation();
    ASSERT_TRUE(step.run()) << step.change;
    EXPECT_GT(users->Generation(), before) << step.change;
    auto got = sessions.Get(a->Token);
    ASSERT_EQ(got.has_value(), step.alice.has_value()) << step.change;
    // After the removal there is no session to look into; the ASSERT above has already confirmed
    // that its absence is expected.
    if (got) {
      EXPECT_EQ(got->Role, *step.alice) << step.change;
      EXPECT_EQ(got->EnvRoles, step.alice_env) << step.change;
    }
    EXPECT_EQ(sessions.Get(b->Token)->Role, Role::kOperator) << step.change;
  }
  // Bob's session was created with an empty persona and has picked up the one set in the third
  // step.
  EXPECT_EQ(sessions.Get(b->Token)->Persona.String(), "qa");
  EXPECT_FALSE(users->Access("alice"));
  auto bob = users->Access("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->role, Role::kOperator);
  EXPECT_EQ(bob->persona.String(), "qa");
}

TEST_F(UserStoreTest, AHandBrokenFileIsNotOverwritten) {
  auto s = Open();
  ASSERT_TRUE(s->Set("alice", "pw", Role::kAdmin));
  ASSERT_TRUE(WriteFile(path_, "{broken"));
  EXPECT_TRUE(s->Get("alice"));  // memory still answers
  auto r = s->SetPersona("alice", Persona("qa"));
  ASSERT_FALSE(r);
  // The change fails at the re-read, before anything is written. The broken text therefore stays
  // as it was for its editor to repair, instead of being replaced from memory.
  EXPECT_TRUE(r.error().message().starts_with("parsing "));
  EXPECT_EQ(*ReadFile(path_), "{broken");
}

TEST(Usernames, InterestsAndPasswords) {
  // Entries are compared after trimming and without case, and the first spelling wins: "Chess"
  // stays, " chess " is dropped as its duplicate.
  EXPECT_EQ(CleanInterests({"Chess", " chess ", "", "Hiking"}),
            (std::vector<std::string>{"Chess", "Hiking"}));
  EXPECT_EQ(CleanInterests({std::string(50, 'x')}),
            (std::vector<std::string>{std::string(40, 'x')}));
  // A cut never splits a character: 39 ASCII bytes and a two-byte letter keep only the 39.
  EXPECT_EQ(CleanInterests({std::string(39, 'x') + "\xc3\xa9z"}),
            (std::vector<std::string>{std::string(39, 'x')}));
  // Here 38 bytes and the two-byte letter make exactly 40, so the letter stays and only the "z" is
  // cut.
  EXPECT_EQ(CleanInterests({std::string(38, 'x') + "\xc3\xa9z"}),
            (std::vector<std::string>{std::string(38, 'x') + "\xc3\xa9"}));
  std::vector<std::string> many;
  // 25 different entries against a limit of 20: the first twenty, t0 to t19, are kept in order.
  for (int i = 0; i < 25; i++) many.push_back("t" + std::to_string(i));
  auto kept = CleanInterests(many);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.back(), "t19");

  // The password is random, so one sample could lack the excluded look-alike characters by chance;
  // twenty make a miss unlikely.
  for (int i = 0; i < 20; i++) {
    auto pw = GeneratePassword();
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->size(), 24u);
    EXPECT_EQ(pw->find_first_of("loIO01"), std::string::npos) << *pw;
  }
  auto h = HashPassword("secret");
  ASSERT_TRUE(h);
  // The prefix gives the bcrypt variant 2a and cost 10. A bcrypt string in this form has 60
  // characters.
  EXPECT_TRUE(h->starts_with("$2a$10$")) << *h;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(CheckPassword(*h, "secret"));
  EXPECT_FALSE(CheckPassword(*h, "secret2"));
  EXPECT_FALSE(CheckPassword("", ""));
  // The explicit length 3 keeps the zero byte and the "b" in the string. Such a password is
  // refused, as code that stops at the zero byte would see only "a".
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)));
}

// ---- Linked identities ----------------------------------------------------------------------

TEST_F(UserStoreTest, ExternalAccountsGetNamesFromMailOrDisplayName) {
  WriteUsers(R"({"users": [{"username": "ops", "passwordHash": "", "role": "viewer"}]})");
  auto s = Open();
  // The cases share one store, so their order matters. The mail name ends at the '+'; each inner
  // space becomes a dot, hence two in "Build..Bot"; with nothing usable left, the provider's name
  // is used. "Ops" clashes with "ops" without case and gets 2, then 3 because Ops2 now exists. A
  // reserved name is numbered like a taken one.
  struct Case {
    std::string email, display, provider, want;
  } cases[] = {
      {"ops.team+ci@example.com", "", "google", "ops.team"},
      {"", " Build  Bot ", "google", "Build..Bot"},
      {"@x", "!!", "google", "google-user"},
      {"", "Ops", "github", "Ops2"},
      {"", "Ops", "github", "Ops3"},
      {"", "system", "github", "system2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own subject; a repeated one would be refused as already
    // linked before its name could be checked.
    auto u = s->CreateExternal(c.email, c.display, Role::kViewer, Persona(), c.provider,
                               "sub-" + std::to_string(n++), c.email, Time{});
    ASSERT_TRUE(u) << c.want << ": " << u.error().message();
    EXPECT_EQ(u->Username, c.want);
    EXPECT_TRUE(u->PasswordHash.empty());
    ASSERT_EQ(u->Identities.size(), 1u);
    // A zero time was passed in, so a set time shows that the store filled in the current one.
    EXPECT_FALSE(IsZero(u->Identities[0].LinkedAt));
  }
  std::string long_name(32, 'q');
  ASSERT_TRUE(s->CreateExternal("", long_name, Role::kViewer, Persona(), "p", "l1", "", Time{}));
  auto second = s->CreateExternal("", long_name, Role::kViewer, Persona(), "p", "l2", "", Time{});
  ASSERT_TRUE(second);
  // The suffix must fit within 32 characters, so the base gives up its last one: 31 letters and
  // "2".
  EXPECT_EQ(second->Username, std::string(31, 'q') + "2");
  // Everything survives a reload, times included.
  auto again = Open();
  EXPECT_EQ(again->Get("ops.team")->Identities, s->Get("ops.team")->Identities);
}

TEST_F(UserStoreTest, ExternalAccountsAreUniquePerIdentityAndEmail) {
  auto s = Open();
  ASSERT_TRUE(
      s->CreateExternal("a@x.io", "A", Role::kViewer, Persona(), "google", "1", "", Time{}));
  // The e-mail is empty and the display name differs, so the repeated provider and subject are the
  // only cause for refusal.
  auto linked = s->CreateExternal("", "B", Role::kViewer, Persona(), "google", "1", "", Time{});
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Is(ErrIdentityLinkedElsewhere()));
  EXPECT_EQ(linked.error().message(), "that sign-in is already linked to another account");
  // The reverse case: the subject is new, and only the e-mail clashes, without regard to case.
  EXPECT_EQ(s->CreateExternal("A@X.IO", "", Role::kViewer, Persona(), "google", "2", "", Time{})
                .error()
                .message(),
            "an account with that email already exists");
  EXPECT_EQ(s->Count(), 1u);
  EXPECT_EQ(
      s->CreateExternal("", "x", Role::kViewer, Persona(), "", "2", "", Time{}).error().message(),
      "an identity needs a provider and a subject");
}

TEST_F(UserStoreTest, LinkAndUnlink) {
  // The two addresses differ only in case, which SetProfile would refuse. Alice has no password
  // and bob has a hash, which decides below who may remove a last link.
  WriteUsers(R"({"users": [
    {"username": "alice", "passwordHash": "", "role": "viewer", "email": "a@x.io"},
    {"username": "bob", "passwordHash": "$2a$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01", "role": "viewer", "email": "A@X.IO"}]})");
  auto s = Open();
  ASSERT_TRUE(s->LinkIdentity("alice", "google", "g1", "a@x.io", Time{}));
  auto stamp = ReadFile(path_);
  ASSERT_TRUE(s->LinkIdentity("alice", "google", "g1", "a@x.io", Time{}));  // already there
  // Linking the same identity to the same account again succeeds without changing the file's text,
  // so the first LinkedAt stays.
  EXPECT_EQ(*ReadFile(path_), *stamp);
  EXPECT_TRUE(
      s->LinkIdentity("bob", "google", "g1", "", Time{}).error().Is(ErrIdentityLinkedElsewhere()));
  EXPECT_EQ(s->FindByIdentity("google", "g1")->Username, "alice");
  EXPECT_FALSE(s->FindByIdentity("google", ""));
  // Two accounts share the e-mail (a hand-edited file): no match by e-mail.
  EXPECT_FALSE(s->FindByEmail("a@x.io"));

  // Alice has neither password nor passkey, so removing her single identity would lock her out.
  EXPECT_EQ(s->UnlinkIdentity("alice", "google", "g1").error().message(),
            "this is the only way into the account; set a password or link another sign-in first");
  EXPECT_TRUE(s->FindByIdentity("google", "g1"));
  EXPECT_EQ(s->UnlinkIdentity("alice", "google", "zz").error().message(),
            "that sign-in is not linked to this account");
  // Bob may drop his only identity, because a stored password hash still leaves him a way in.
  ASSERT_TRUE(s->LinkIdentity("bob", "github", "h1", "", Time{}));
  EXPECT_TRUE(s->UnlinkIdentity("bob", "github", "h1"));
  EXPECT_FALSE(s->FindByIdentity("github", "h1"));
}

}  // namespace
}  // namespace vl::auth

namespace vl::auth {
namespace {

// The id is given as raw bytes, while PasskeyID and DeletePasskey use its base64url text. The
// count starts at 1 so that a later record with 9 can be told from this one.
Credential TestCredential(std::string id) {
  Credential c;
  c.ID = std::move(id);
  c.PublicKey = "cose";
  c.Transport = {"internal"};
  c.Authenticator.SignCount = 1;
  return c;
}

TEST_F(UserStoreTest, PasskeysAddTouchListAndDelete) {
  WriteUsers(R"({"users": [{"username": "bob", "passwordHash": "", "role": "viewer"},
                           {"username": "eve", "passwordHash": "", "role": "viewer"}]})");
  auto s = Open();
  EXPECT_FALSE(s->AnyPasskeys());
  auto first = s->GetWebAuthnUser("bob");
  ASSERT_TRUE(first) << first.error().message();
  // The handle is 32 bytes, 256 bits; at six bits a character without padding, its stored form
  // takes 43 characters.
  EXPECT_EQ(first->handle.size(), 32u);
  EXPECT_EQ(s->Get("bob")->WebAuthnID.size(), 43u);
  // The second call must return the same handle, since registered passkeys are found again by it.
  EXPECT_EQ(s->GetWebAuthnUser("bob")->handle, first->handle);
  EXPECT_EQ(s->GetWebAuthnUser("nobody").error().message(), "user \"nobody\" not found");
  // A handle without passkeys leads nowhere, nor does an empty one.
  EXPECT_EQ(s->UserByWebAuthnHandle(first->handle).error().message(),
            "no account for that passkey");
  EXPECT_FALSE(s->UserByWebAuthnHandle(""));

  Credential a = TestCredential("\x01\x02");
  EXPECT_EQ(s->AddPasskey("bob", "x", nullptr).error().message(), "no credential");
  ASSERT_TRUE(s->AddPasskey("bob", "   ", &a));
  // Duplicates are recognised by credential id, so a new label does not let the same device in
  // twice.
  EXPECT_EQ(s->AddPasskey("bob", "again", &a).error().message(),
            "that device is already registered");
  // 59 ASCII bytes and a two-byte letter: the cut at 60 bytes keeps the letter out whole.
  std::string label = std::string(59, 'k') + "\xc3\xa9" + std::string(9, 'z');
  Credential b = TestCredential("\x03");
  ASSERT_TRUE(s->AddPasskey("bob", label, &b));
  auto list = s->Passkeys("bob");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Label, "Passkey");
  EXPECT_EQ(list[1].Label, std::string(59, 'k'));
  // Bytes 01 02 split into the six-bit groups 0, 16 and 8, which are "A", "Q" and "I" in
  // base64url.
  EXPECT_EQ(PasskeyID(list[0]), "AQI");
  EXPECT_TRUE(IsZero(list[0].LastUsed));
  EXPECT_TRUE(s->AnyPasskeys());
  EXPECT_EQ(s->UserByWebAuthnHandle(first->handle)->Name(), "bob");
  EXPECT_EQ(s->GetWebAuthnUser("bob")->WebAuthnCredentials().size(), 2u);

  Credential used = a;
  used.Authenticator.SignCount = 9;
  // The credential is matched by its id and its stored record replaced, so the new count is kept;
  // the passkey stays at its place in the list.
  ASSERT_TRUE(s->TouchPasskey("bob", &used));
  EXPECT_FALSE(IsZero(s->Passkeys("bob")[0].LastUsed));
  EXPECT_EQ(PasskeyCredential(s->Passkeys("bob")[0])->Authenticator.SignCount, 9u);
  EXPECT_EQ(s->TouchPasskey("eve", &used).error().message(), "credential not found for \"eve\"");

  // Another user's passkey id is not found; the survivors keep their order and a restart.
  EXPECT_EQ(s->DeletePasskey("eve", "AQI").error().message(), "passkey not found");
  // PasskeyID gives an empty string for a record that does not decode, so an empty id must not be
  // accepted as a match.
  EXPECT_EQ(s->DeletePasskey("bob", "").error().message(), "passkey not found");
  ASSERT_TRUE(s->DeletePasskey("bob", "AQI"));
  auto reopened = Open();
  ASSERT_EQ(reopened->Passkeys("bob").size(), 1u);
  EXPECT_EQ(PasskeyID(reopened->Passkeys("bob")[0]), "Aw");
  EXPECT_EQ(reopened->Passkeys("bob")[0].Label, std::string(59, 'k'));
  ASSERT_TRUE(reopened->DeletePasskey("bob", "Aw"));
  EXPECT_FALSE(reopened->UserByWebAuthnHandle(first->handle));
  EXPECT_FALSE(reopened->AnyPasskeys());
}

TEST_F(UserStoreTest, PasskeyChangesThatCannotBeWrittenAreUndone) {
  WriteUsers(R"({"users": [{"username": "bob", "passwordHash": "", "role": "viewer"}]})");
  auto s = Open();
  ASSERT_TRUE(MkdirAll(path_ + ".tmp"));
  // The first call has to store the handle it makes. If the write fails, the caller must not get
  // it, or a passkey could be registered under a handle that is gone after a restart.
  EXPECT_FALSE(s->GetWebAuthnUser("bob"));
  EXPECT_EQ(s->Get("bob")->WebAuthnID, "");
  Credential a = TestCredential("\x01");
  EXPECT_FALSE(s->AddPasskey("bob", "k", &a));
  EXPECT_TRUE(s->Passkeys("bob").empty());
}

TEST_F(UserStoreTest, CorruptWebAuthnIDIsReported) {
  WriteUsers(R"({"users": [{"username": "bob", "passwordHash": "", "role": "viewer",
                            "webauthnId": "not base64!"}]})");
  // The load accepts the record, and the bad value is reported only when the handle is needed. It
  // is not replaced by a new handle, which would cut off passkeys registered under the old one.
  auto r = Open()->GetWebAuthnUser("bob");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("user \"bob\": corrupt webauthnId: "));
}

}  // namespace
}  // namespace vl::auth
