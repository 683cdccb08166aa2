/*
 * Exercises the profile and picture routes through real HTTP calls, first with the local user
 * store and then with a workspace account hook standing in front of it. Each fixture builds a
 * fresh gate, a user store and a server, and the tests then compare three views of one call: the
 * reply, what was stored and the audit entry. The hook fixture reuses the local one and only adds
 * an in-memory account, so differences in the answers come from the hook. Calls within a test
 * build on each other, because users, pictures and audit entries last until the fixture ends.
 */
#include "api/modules/settings/profile/profile.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/settings/appearance/upload_testing.h"
#include "auth/user_store.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/http/mux.h"
#include "base/testing/work_dir.h"

namespace vl::modules::settings::profile {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;

using testing::pngOfSize;
using testing::uploadBody;

// Turns a JSON array into plain strings so that a reply can be compared with the expected list and
// with the stored one.
std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

// A single-host panel with authentication off: every caller is the local administrator, whose
// record exists only once someone made a user "local".
class LocalProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pictures are stored under the relative config/ folder, so it is made before any route runs.
    ASSERT_TRUE(MkdirAll("config"));
    auto users = auth::LoadUserStore(wd_.File("users.json"));
    ASSERT_TRUE(users);
    users_ = *users;
    auto sec = std::make_shared<api::core::Security>();
    // The gate and the test share one store, which lets a test add users directly and read back
    // what a route saved.
    sec->Users = users_;
    api::core::InitSecurity(sec);
    // The routes take deps_ by value, so a hook has to be in place before this line; setting it
    // afterwards has no effect on them.
    RegisterProfileRoutes(mux_, deps_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  // With the secret left empty the request carries no credentials, which is enough as long as
  // authentication is off.
  JSONReply Call(std::string method, std::string path, std::string body = "",
                 std::string secret = "") {
    return CallJSON(BearerRequest(method, server_->URL(path), std::move(body), secret));
  }

  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-profile"};
  AuditCapture audit_;
  std::shared_ptr<auth::UserStore> users_;
  Deps deps_;
  http::ServeMux mux_;
  // Declared last and so destroyed first, while the mux, the user store and the gate its handlers
  // work with still exist.
  std::unique_ptr<LiveServer> server_;
};

TEST_F(LocalProfile, WithoutUsersTheProfileIsBareButThePictureWorks) {
  auto got = Call("GET", "/api/profile");
  ASSERT_EQ(got.status, 200) << got.body;
  // The whole body is compared, so field order and the final newline count too. There is no
  // pendingEmail here, and the two-factor and user name capabilities are off.
  EXPECT_EQ(got.body,
            R"({"email":"","username":"local","displayName":"","interests":[],"role":"admin",)"
            R"("twoFactor":false,"hasAvatar":false,"canChangeEmail":true,"emailIsIdentity":false,)"
            R"("canUseTwoFactor":false,"canChangeUsername":false})"
            "\n");
  // Saving needs a record to write to, and nobody has made the user "local" yet. The picture below
  // needs none, as its document is found by the caller's name alone.
  auto save = Call("POST", "/api/profile", R"({"displayName":"Ann"})");
  EXPECT_EQ(save.status, 409);
  EXPECT_EQ(save.error(),
            "there are no user accounts to attach a profile to; create one with -adduser");

  auto up = Call("POST", "/api/profile/avatar", uploadBody(pngOfSize(100), ".png"));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.str("url"), "/api/profile/avatar");
  EXPECT_TRUE(FileExists("config/profile-avatar-local.json"));
  EXPECT_TRUE(Call("GET", "/api/profile").json.at("hasAvatar").as_bool());
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "profile.avatar");
  // The detail counts the picture's own 100 bytes, not the longer JSON body that carried them.
  EXPECT_EQ(entries.back().Detail, "100 bytes");
  EXPECT_EQ(entries.back().Target, "local");
}

TEST_F(LocalProfile, SavingCleansTheInterestsAndKeepsEmailsApart) {
  // Authentication is off, so the caller is "local"; this record is what turns the 409 of a bare
  // panel into a 200.
  ASSERT_TRUE(users_->Set("local", "correct-horse-battery", auth::Role::kAdmin));
  ASSERT_TRUE(users_->Set("bob", "correct-horse-battery", auth::Role::kViewer));
  // Gives bob the address that the caller tries to take further down.
  ASSERT_TRUE(users_->SetProfile("bob", "bob@example.com", "Bob", {}));
  std::vector<std::string> many;
  for (int i = 0; i < 25; i++) many.push_back("topic" + std::to_string(i));
  std::vector<std::string> first20(many.begin(), many.begin() + 20);
  const std::string fifty(50, 'k');
  // The cases run in order against one record, and each save replaces the interests of the one
  // before. " Kafka " is trimmed, "kafka" is then a duplicate whose first spelling stays, and ""
  // is dropped. Of 25 topics topic0 to topic19 remain, and 50 letters are cut to 40.
  struct Case {
    const char* name;
    json::Array sent;
    std::vector<std::string> want;
  } cases[] = {
      {"trim, empty and case duplicates", {"  Kafka ", "kafka", "", "Redis"}, {"Kafka", "Redis"}},
      {"twenty kept", json::Array(many.begin(), many.end()), first20},
      {"forty bytes", {json::Value(fifty)}, {fifty.substr(0, 40)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object body{{"displayName", " Ann "},
                      {"email", "ann@example.com"},
                      {"username", "ignored"},
                      {"interests", c.sent}};
    auto r = Call("POST", "/api/profile", json::Write(body));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(strings(r.json.at("interests")), c.want);
    EXPECT_EQ(r.str("displayName"), "Ann");
    EXPECT_EQ(r.str("username"), "local");  // a local user name is not changed here
    // The reply alone could differ from what was kept, so the store is read as well.
    EXPECT_EQ(users_->Get("local")->Interests, c.want);
  }
  // The address matches bob's despite the capitals and the trailing space. The message repeats it
  // trimmed but in the caller's own spelling.
  auto taken = Call("POST", "/api/profile", R"({"email":"BOB@example.com "})");
  EXPECT_EQ(taken.status, 500);
  EXPECT_EQ(taken.error(),
            "could not save your profile: another account already uses BOB@example.com");
  EXPECT_EQ(users_->Get("local")->Email, "ann@example.com");  // nothing changed
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "profile.update");
  // The audit entry holds the store's reason without the "could not save your profile: " that the
  // reply puts in front.
  EXPECT_TRUE(entries.back().Result.starts_with("error: another account")) << entries.back().Result;

  // An array is valid JSON but not an object, and an empty body is not JSON at all; both get the
  // same answer.
  EXPECT_EQ(Call("POST", "/api/profile", "[1]").error(), "invalid profile payload");
  EXPECT_EQ(Call("POST", "/api/profile", "").error(), "invalid profile payload");
  auto put = Call("PUT", "/api/profile");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, POST");
}

TEST_F(LocalProfile, PictureLimitsTypesAndRemoval) {
  // 4194304 is 4 * 1024 * 1024, the last size accepted, and the message gives it as 4096 KB. The
  // order matters: the 120-byte picture has to stay last, because the checks after the loop read
  // it back.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"4 MiB", uploadBody(pngOfSize(4194304), ".png"), 200, ""},
      {"one byte more", uploadBody(pngOfSize(4194305), ".png"), 413,
       "the image is larger than the 4096 KB limit"},
      {"text as a picture", uploadBody("just some words", ".png"), 400,
       "that file is not an image"},
      {"empty", R"({"content":"","ext":".png"})", 400, "the image could not be decoded"},
      {"unknown type", uploadBody(pngOfSize(10), ".tiff"), 400,
       "use a PNG, JPG, GIF, BMP or ICO image"},
      {"not JSON", "nope", 400, "invalid request"},
      // A PNG under another extension is stored with the extension's type.
      {"png as jpg", uploadBody(pngOfSize(120), " .JPG"), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/profile/avatar", c.body);
    // Only the first 200 characters of a reply are printed on failure, to keep the log readable.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_EQ(r.error(), c.error);
  }
  auto pic = Call("GET", "/api/profile/avatar");
  ASSERT_EQ(pic.status, 200);
  EXPECT_EQ(pic.body, pngOfSize(120));
  // The type comes from " .JPG", trimmed and lower-cased, although the bytes are those of a PNG.
  EXPECT_EQ(pic.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(pic.header.Get("X-Content-Type-Options"), "nosniff");
  // "private" keeps the picture out of shared caches, and "no-cache" makes the browser ask again
  // before reusing it, so a new picture at the same address shows up.
  EXPECT_EQ(pic.header.Get("Cache-Control"), "private, no-cache");

  auto del = Call("DELETE", "/api/profile/avatar");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  // Removal leaves an empty object in place of the picture rather than deleting the file, so a
  // document that exists does not yet mean there is a picture.
  EXPECT_EQ(*ReadFile("config/profile-avatar-local.json"), "{}");
  auto gone = Call("GET", "/api/profile/avatar");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "no profile picture");
  EXPECT_FALSE(Call("GET", "/api/profile").json.at("hasAvatar").as_bool());
  auto patch = Call("PATCH", "/api/profile/avatar");
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.header.Get("Allow"), "GET, POST, DELETE");
}

TEST_F(LocalProfile, ATokenCallerHasNoProfileButMayKeepAPicture) {
  // With an account in the store, the refusals below are due to the caller being a token and not
  // to a panel without users.
  ASSERT_TRUE(users_->Set("ann", "correct-horse-battery", auth::Role::kAdmin));
  auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
  // A viewer token is enough for the picture routes, including the upload.
  auto made = sec->Tokens->Create("CI", auth::Role::kViewer, {}, Duration::zero());
  ASSERT_TRUE(made);
  auto got = Call("GET", "/api/profile", "", made->secret);
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.error(), "no profile for this session");
  // Saving one is the caller's mistake, not the panel's.
  (void)audit_.Take();
  auto saved = Call("POST", "/api/profile", R"({"displayName": "CI"})", made->secret);
  EXPECT_EQ(saved.status, 403);
  EXPECT_EQ(saved.error(),
            "an API token has no profile to save; sign in as the account whose profile you want "
            "to change");
  auto refused = audit_.Take();
  // Earlier entries were taken just before the save, so this one belongs to it alone. It is a
  // refused request, not a failed "profile.update".
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Action, "request.denied");
  EXPECT_EQ(refused[0].User, "token:CI");
  EXPECT_NE(users_->Get("ann")->DisplayName, "CI");
  // "token:ci" is a file name like any other here.
  auto up = Call("POST", "/api/profile/avatar", uploadBody(pngOfSize(50), ".png"), made->secret);
  ASSERT_EQ(up.status, 200) << up.body;
  // The caller is "token:CI"; the document name uses the lower-cased form.
  EXPECT_TRUE(FileExists("config/profile-avatar-token:ci.json"));
  EXPECT_EQ(Call("GET", "/api/profile/avatar", "", made->secret).body, pngOfSize(50));
  EXPECT_EQ(Call("GET", "/api/profile/avatar").status, 401);  // no credentials at all
}

// The workspace account hook, in memory; it records what the routes asked of it.
class FakeAccount : public ProfileAccount {
 public:
  // The pair is the content type and the bytes. Empty bytes mean no picture, and the route turns
  // this failure into a 404.
  Result<std::pair<std::string, std::string>> Avatar(const Context&,
                                                     const http::Request&) override {
    std::lock_guard lock(mu);
    if (avatar.second.empty()) return Fail("no picture stored");
    return avatar;
  }
  Result<AccountProfile> Profile(const Context&, const http::Request&) override {
    std::lock_guard lock(mu);
    if (signed_out) return Fail("sign in to your workspace");
    return profile;
  }
  // Also serves removal, which arrives as an empty type with empty bytes.
  Result<void> SetAvatar(const Context&, const http::Request&, const std::string& type,
                         const std::string& bytes) override {
    std::lock_guard lock(mu);
    avatar = {type, bytes};
    return {};
  }
  // The name is recorded before it is judged, so a test can see that a refused name was asked for.
  // The two failures differ on purpose: the shared ErrUsernameTaken value becomes a 409, any other
  // text a 400.
  Result<void> SetUsername(const Context&, const http::Request&,
                           const std::string& username) override {
    std::lock_guard lock(mu);
    usernames.push_back(username);
    if (username == "taken") return Fail(ErrUsernameTaken());
    if (username == "bad name") return Fail("a username may hold only letters and digits");
    profile.Username = username;
    return {};
  }
  // Replaces both values as a whole. There is no e-mail parameter, so a body that sends one cannot
  // change the account's address.
  Result<void> Update(const Context&, const http::Request&, const std::string& display_name,
                      const std::vector<std::string>& interests) override {
    std::lock_guard lock(mu);
    profile.DisplayName = display_name;
    profile.Interests = interests;
    return {};
  }

  // Held by each hook method, as those run on the server's side while the test waits for the
  // reply.
  std::mutex mu;
  bool signed_out = false;
  // The role and the pending address are ones the local profile does not give, so seeing them in
  // an answer shows that it came from the hook.
  AccountProfile profile{.Email = "ann@example.com",
                         .PendingEmail = "new@example.com",
                         .Username = "ann",
                         .Role = "operator",
                         .TwoFactor = true};
  std::pair<std::string, std::string> avatar;
  std::vector<std::string> usernames;
};

class HookProfile : public LocalProfile {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which hands deps_ to the routes.
    deps_.account = account_;
    LocalProfile::SetUp();
  }
  // Shared with the routes, so a test can change the account between calls and read what reached
  // it.
  std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
};

TEST_F(HookProfile, TheHookAnswersWithEveryCapability) {
  auto got = Call("GET", "/api/profile");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.str("pendingEmail"), "new@example.com");
  EXPECT_EQ(got.str("role"), "operator");
  // An account without interests is answered with an empty list, not null, so the page can always
  // loop over it.
  EXPECT_EQ(got.body.find("\"interests\":[]") != std::string::npos, true) << got.body;
  for (const char* flag :
       {"twoFactor", "canChangeEmail", "emailIsIdentity", "canUseTwoFactor", "canChangeUsername"}) {
    EXPECT_TRUE(got.json.at(flag).as_bool()) << flag;
  }
  // The hook's own words, "sign in to your workspace", are not passed on; the caller gets a plain
  // 401.
  account_->signed_out = true;
  auto out = Call("GET", "/api/profile");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.error(), "not signed in");
}

TEST_F(HookProfile, UserNamesGoThroughTheHookOnlyWhenSent) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
    std::vector<std::string> asked;
  } cases[] = {
      {"absent", R"({"displayName":"Ann A","email":"x@example.com"})", 200, "", {}},
      {"null", R"({"username":null})", 200, "", {}},
      {"empty", R"({"username":""})", 200, "", {""}},
      {"taken", R"({"username":"taken"})", 409, "that username is already taken", {"taken"}},
      {"refused",
       R"({"username":"bad name"})",
       400,
       "a username may hold only letters and digits",
       {"bad name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that asked lists that case's names only.
    account_->usernames.clear();
    auto r = Call("POST", "/api/profile", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(account_->usernames, c.asked);
  }
  // The e-mail of the body never reaches a workspace account.
  EXPECT_EQ(account_->profile.Email, "ann@example.com");
  // The first case stored "Ann A", and the following save without a display name replaced it with
  // an empty one.
  EXPECT_EQ(account_->profile.DisplayName, "");  // the last successful save sent none
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Action, "profile.username");
  // For a rename the target is the name asked for, not the account's present one.
  EXPECT_EQ(entries.back().Target, "bad name");
  EXPECT_EQ(entries.back().Result, "error: a username may hold only letters and digits");
}

TEST_F(HookProfile, PicturesGoThroughTheHook) {
  // The bytes are a PNG, yet the hook is given image/gif, the type of the extension sent.
  ASSERT_EQ(Call("POST", "/api/profile/avatar", uploadBody(pngOfSize(30), ".gif")).status, 200);
  EXPECT_EQ(account_->avatar.first, "image/gif");
  auto pic = Call("GET", "/api/profile/avatar");
  EXPECT_EQ(pic.status, 200);
  EXPECT_EQ(pic.header.Get("Content-Type"), "image/gif");
  EXPECT_EQ(Call("DELETE", "/api/profile/avatar").status, 200);
  // Deleting reached the hook as two empty strings, which its Avatar method then reports as no
  // picture.
  EXPECT_EQ(account_->avatar, (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(Call("GET", "/api/profile/avatar").status, 404);
  // With a hook installed the local picture document is not written.
  EXPECT_FALSE(FileExists("config/profile-avatar-local.json"));
}

}  // namespace
}  // namespace vl::modules::settings::profile
