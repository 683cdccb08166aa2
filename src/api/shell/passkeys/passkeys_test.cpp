/*
 * Drives the passkey routes over HTTP against a test panel, with a software authenticator playing
 * the user's device. A Browser holds the two cookies that matter, and Call sends them and takes
 * back whatever the answer sets, so a begin and its finish are tied together by passing the same
 * Browser to both. Register and SignInWith run such a pair: the challenge in the begin answer
 * becomes a Ceremony, a test may bend it, and the authenticator signs it for the finish. The tests
 * then look at the answer, the audit events and the user store that the Panel fixture shares with
 * the routes.
 */
#include "api/shell/passkeys/passkeys.h"

#include <gtest/gtest.h>

#include <deque>

#include "api/core/gate/client_addr.h"
#include "api/shell/passkeys/ceremony.h"
#include "api/shell/passkeys/passkeys_testing.h"
#include "api/shell/signin/signin_testing.h"
#include "auth/webauthn_testing.h"

namespace vl::shell::passkeys {
namespace {

using auth::webauthn::testing::Ceremony;
using auth::webauthn::testing::SoftAuthenticator;
namespace wt = auth::webauthn::testing;

// The header value of the named cookie among the response's Set-Cookie lines ("" when none).
std::string SetCookie(const http::ClientResponse& resp, std::string_view name) {
  // The "=" is part of the match, so a cookie whose name merely begins with the wanted name is not
  // taken for it. The first matching line wins.
  for (const auto& line : resp.header.Values("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return line;
  }
  return "";
}
// Cuts the value out of the Set-Cookie line: for "vl_webauthn=abc; Path=/" it drops the 12
// characters of name and "=", then stops at the first ";", leaving "abc". A cookie set to an empty
// value and a missing cookie both give "", so a caller that must tell them apart asks SetCookie.
std::string CookieValueOf(const http::ClientResponse& resp, std::string_view name) {
  std::string line = SetCookie(resp, name);
  if (line.empty()) return "";
  line = line.substr(name.size() + 1);
  return line.substr(0, line.find(';'));
}

// Puts the passkey routes on the panel of the sign-in tests and adds the browser and ceremony
// helpers.
class PasskeyRoutes : public signin::testing::Panel {
 protected:
  // Panel::SetUp has to come first, since the mux and the server's port are used right after it.
  // The origin carries that port because the finish routes check the origin the authenticator
  // signed.
  void SetUp() override {
    Panel::SetUp();
    RegisterWebAuthnRoutes(mux_);
    origin_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // A minimal cookie jar. An empty member means that cookie is not sent, so a default Browser is a
  // visitor who has not signed in.
  struct Browser {
    std::string session;
    std::string ceremony;
  };

  // Sends one request as this browser and updates its jar from the answer. A non-empty host
  // replaces the Host header while the connection still goes to the test server, which lets a test
  // pose as a client that reached the panel under another address.
  http::ClientResponse Call(Browser& b, std::string method, std::string path, std::string body = "",
                            std::string host = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = server_->URL(path);
    req.body = std::move(body);
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    std::string cookie;
    if (!b.session.empty()) cookie = "vl_session=" + b.session;
    // With both cookies present the header reads "vl_session=S; vl_webauthn=C"; the separator is
    // left out when the ceremony cookie stands alone.
    if (!b.ceremony.empty()) cookie += (cookie.empty() ? "" : "; ") + ("vl_webauthn=" + b.ceremony);
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    if (!host.empty()) req.header.Set("Host", host);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    // A transport failure has already failed the test above; the blank response lets the caller
    // carry on without touching a missing result.
    if (!resp) return {};
    std::string c = CookieValueOf(*resp, "vl_webauthn");
    // Tests for the line and not for the value, so an answer that empties the cookie empties the
    // jar too, while an answer that does not mention it leaves the jar as it was.
    if (!SetCookie(*resp, "vl_webauthn").empty()) b.ceremony = c;
    if (!SetCookie(*resp, "vl_session").empty()) b.session = CookieValueOf(*resp, "vl_session");
    return *resp;
  }

  // Signs in by the fixture's Login and keeps only the session token. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  Browser SignedIn(std::string_view user) {
    Browser b;
    b.session = CookieToken(Login(user));
    EXPECT_FALSE(b.session.empty());
    return b;
  }

  static json::Value JSON(const http::ClientResponse& resp) { return testing::BodyJSON(resp); }
  static std::string Error(const http::ClientResponse& resp) { return testing::ErrorText(resp); }
  Ceremony For(const http::ClientResponse& begun) { return testing::CeremonyFor(begun, origin_); }

  // Registers the authenticator on the signed-in browser; returns the finish answer.
  http::ClientResponse Register(Browser& b, SoftAuthenticator& a, std::string body,
                                const std::function<void(Ceremony&)>& tweak = {}) {
    auto begun = Call(b, "POST", "/api/webauthn/register/begin", std::move(body));
    EXPECT_EQ(begun.status, 200) << begun.body;
    Ceremony c = For(begun);
    // These are the defaults of a built-in authenticator. They are set before the tweak runs, so a
    // tweak can override them.
    c.attachment = "platform";
    c.transport = "internal";
    if (tweak) tweak(c);
    return Call(b, "POST", "/api/webauthn/register/finish", a.Register(c));
  }

  // Runs a whole sign-in and returns the finish answer. An empty username begins a sign-in that
  // names nobody; the handle then tells the server whose passkey it is. The query goes on the
  // finish request only, and clearing wt::kUV in the flags makes an assertion without user
  // verification.
  http::ClientResponse SignInWith(Browser& b, SoftAuthenticator& a, std::string username,
                                  std::string query = "", std::string handle = "",
                                  uint8_t flags = wt::kUP | wt::kUV) {
    auto begun =
        Call(b, "POST", "/api/webauthn/login/begin", Sprintf(R"({"username": %q})", username));
    EXPECT_EQ(begun.status, 200) << begun.body;
    Ceremony c = For(begun);
    c.user_handle = handle;
    c.flags = flags;
    // WebAuthn expects the signature counter to grow from one assertion to the next, and a server
    // may take a repeated value for a cloned key.
    a.counter++;
    return Call(b, "POST", "/api/webauthn/login/finish" + query, a.Assert(c));
  }

  std::string origin_;
};

TEST_F(PasskeyRoutes, RegisterListSignInAndDelete) {
  Browser ada = SignedIn("ada");
  SoftAuthenticator key(auth::webauthn::kES256);
  auto done = Register(ada, key, R"({"label": "  Laptop  ", "kind": "device"})");
  ASSERT_EQ(done.status, 200) << done.body;
  auto list = JSON(done).at("passkeys").as_array();
  ASSERT_EQ(list.size(), 1u);
  // The store keeps the label trimmed, whereas the audit event checked below carries it as it was
  // sent, spaces included.
  EXPECT_EQ(list[0].at("label").as_string(), "Laptop");
  EXPECT_EQ(list[0].at("kind").as_string(), "device");
  EXPECT_EQ(list[0].at("id").as_string(), Base64URLEncode(key.id));
  // A passkey that has not signed anybody in yet has no lastUsed member at all; the listing after
  // the sign-in below shows it.
  EXPECT_FALSE(list[0].as_object().contains("lastUsed"));
  bool audited = false;
  for (const auto& e : audit_.Take()) {
    if (e.Action == "passkey.register") {
      audited = e.User == "ada" && e.Detail == "  Laptop  " && e.Result == "ok";
    }
  }
  EXPECT_TRUE(audited);
  // The same authenticator again is refused by the store.
  auto twice = Register(ada, key, R"({"kind": "device"})");
  // The conflict comes from the finish, since Register expects the begin to answer 200 even for a
  // known authenticator.
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(Error(twice), "that device is already registered");

  // A visitor now sees the passkey door and signs in by name.
  Browser visitor;
  // The door looks up the current security record each time it is asked, so deleting the last
  // passkey further down also ends the offer to visitors.
  session_.doors.PasskeyLoginOffered = [](const http::Request& r) {
    return passkeyLoginOffered(api::core::CurrentSecurity().get(), r);
  };
  auto doc = JSON(Call(visitor, "GET", "/api/session"));
  EXPECT_EQ(doc.at("authenticated"), false);
  EXPECT_EQ(doc.at("passkeys"), true);
  auto in = SignInWith(visitor, key, "ada");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(JSON(in), *json::Parse(R"({"username": "ada", "role": "admin"})"));
  EXPECT_TRUE(Opens(visitor.session));
  // The cookie lasts 43200 seconds, which is 12 hours, when the sign-in does not ask to be
  // remembered.
  EXPECT_NE(SetCookie(in, "vl_session").find("Max-Age=43200"), std::string::npos);
  EXPECT_NE(SetCookie(in, "vl_webauthn").find("Max-Age=0"), std::string::npos);
  std::string method;
  for (const auto& e : audit_.Take()) {
    // The prefix also matches "login.passkey.unverified", so the exact comparison below shows that
    // a sign-in with user verification is logged under the plain name.
    if (e.Action.starts_with("login")) method = e.Action;
  }
  EXPECT_EQ(method, "login.passkey");
  auto listed = JSON(Call(ada, "GET", "/api/webauthn/credentials")).at("passkeys").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].as_object().contains("lastUsed"));

  // Delete: an unknown id, no id, then the passkey itself.
  EXPECT_EQ(Error(Call(ada, "DELETE", "/api/webauthn/credentials?id=nope")), "passkey not found");
  EXPECT_EQ(Call(ada, "DELETE", "/api/webauthn/credentials").status, 404);
  auto gone = Call(ada, "DELETE", "/api/webauthn/credentials?id=" + Base64URLEncode(key.id));
  ASSERT_EQ(gone.status, 200);
  // The whole body is compared, so an empty list has to be written as [] and not as null or a
  // missing member.
  EXPECT_EQ(gone.body, "{\"passkeys\":[]}\n");
  Browser late;
  EXPECT_FALSE(JSON(Call(late, "GET", "/api/session")).as_object().contains("passkeys"));
  // Once no passkey is left on the server, begin itself answers 404 instead of handing out a
  // challenge that nobody could meet.
  auto none = Call(late, "POST", "/api/webauthn/login/begin", "{}");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Error(none), "no passkeys are registered on this server");
  EXPECT_EQ(Call(ada, "PUT", "/api/webauthn/credentials").status, 405);
}

// Signs in without a username, the account being found by the handle alone, and checks how long
// the cookie lasts and which audit name is used when the user was not verified.
TEST_F(PasskeyRoutes, DiscoverableSignInRememberAndUnverifiedMethod) {
  Browser vic = SignedIn("vic");
  SoftAuthenticator key(auth::webauthn::kEdDSA);
  // A security key need not verify the user.
  auto done =
      Register(vic, key, R"({"kind": "security-key"})", [](Ceremony& c) { c.flags = wt::kUP; });
  ASSERT_EQ(done.status, 200) << done.body;
  // The store holds the handle as base64url text and the authenticator returns raw bytes, hence
  // the decoding. It is read after Register, because an account has no handle before it sets up a
  // passkey.
  std::string handle = *Base64URLDecode(users_->Get("vic")->WebAuthnID);

  // Only "1" asks to be remembered: "true" still gets the 12 hours, while "1" gets 2592000
  // seconds, which is 30 days.
  for (auto [query, age] : {std::pair{"?remember=true", "Max-Age=43200"},
                            std::pair{"?remember=1", "Max-Age=2592000"}}) {
    Browser b;
    auto in = SignInWith(b, key, "", query, handle, wt::kUP);
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_NE(SetCookie(in, "vl_session").find(age), std::string::npos) << query;
  }
  bool unverified = false;
  for (const auto& e : audit_.Take()) unverified |= e.Action == "login.passkey.unverified";
  EXPECT_TRUE(unverified);
}

TEST_F(PasskeyRoutes, DecoyAndForeignCeremoniesFail) {
  Browser ada = SignedIn("ada");
  SoftAuthenticator key(auth::webauthn::kES256);
  ASSERT_EQ(Register(ada, key, "{}").status, 200);

  // bob has no passkey: the options look like a discoverable sign-in and never succeed.
  Browser b;
  auto begun = Call(b, "POST", "/api/webauthn/login/begin", R"({"username": "bob"})");
  ASSERT_EQ(begun.status, 200);
  EXPECT_FALSE(JSON(begun).at("publicKey").as_object().contains("allowCredentials"));
  Ceremony c = For(begun);
  // Key and handle are both ada's, yet the ceremony was begun for bob, so the finish must not sign
  // anybody in.
  c.user_handle = *Base64URLDecode(users_->Get("ada")->WebAuthnID);
  auto refused = Call(b, "POST", "/api/webauthn/login/finish", key.Assert(c));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Error(refused), "that passkey was not accepted");
  // Taken once: the same cookie again finds nothing.
  EXPECT_EQ(Error(Call(b, "POST", "/api/webauthn/login/finish", key.Assert(c))),
            "that sign-in expired — try again");

  // A registration begun by ada and finished by bob.
  auto reg = Call(ada, "POST", "/api/webauthn/register/begin", "{}");
  Browser bob = SignedIn("bob");
  // Bob has a session of his own, and the challenge matches the cookie; the account that began the
  // setup is the one thing that differs.
  bob.ceremony = ada.ceremony;
  SoftAuthenticator other(auth::webauthn::kES256);
  auto stolen = Call(bob, "POST", "/api/webauthn/register/finish", other.Register(For(reg)));
  EXPECT_EQ(stolen.status, 400);
  EXPECT_EQ(Error(stolen), "that passkey setup expired — start again");
  // Ada takes the cookie back as bob's answer left it, and her own finish must now fail as well.
  ada.ceremony = bob.ceremony;
  EXPECT_EQ(Call(ada, "POST", "/api/webauthn/register/finish", other.Register(For(reg))).status,
            400);
}

TEST_F(PasskeyRoutes, VerificationFailuresAreNamed) {
  Browser ada = SignedIn("ada");
  SoftAuthenticator key(auth::webauthn::kRS256);
  // Leaving out wt::kUV fails here because the kind is "device"; the same flags pass for a
  // "security-key" in the test above.
  auto bad = Register(ada, key, R"({"kind": "device"})", [](Ceremony& c) { c.flags = wt::kUP; });
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Error(bad), "that passkey could not be verified: the user was not verified");
  auto wrong_origin = Register(ada, key, "{}", [](Ceremony& c) { c.origin = "http://evil"; });
  EXPECT_EQ(Error(wrong_origin),
            "that passkey could not be verified: the origin \"http://evil\" is not allowed");
}

// Counts failures, not requests: ten begins and ten failed finishes go through, the tenth
// included, and the block shows from the next request on.
TEST_F(PasskeyRoutes, TenFailedFinishesBlockBeginAndFinish) {
  Browser ada = SignedIn("ada");
  SoftAuthenticator key(auth::webauthn::kES256);
  ASSERT_EQ(Register(ada, key, "{}").status, 200);
  Browser b;
  for (int i = 0; i < 10; ++i) {
    auto begun = Call(b, "POST", "/api/webauthn/login/begin", "{}");
    ASSERT_EQ(begun.status, 200) << i;
    EXPECT_EQ(Call(b, "POST", "/api/webauthn/login/finish", R"({"type": "public-key"})").status,
              401);
  }
  auto begin = Call(b, "POST", "/api/webauthn/login/begin", "{}");
  EXPECT_EQ(begin.status, 429);
  EXPECT_EQ(Error(begin), "too many failed attempts; try again later");
  // Finish answers 429 and not 401, so the block is looked at before the ceremony or the body gets
  // a say.
  EXPECT_EQ(Call(b, "POST", "/api/webauthn/login/finish", "{}").status, 429);
}

TEST_F(PasskeyRoutes, UnavailableWhereverPasskeysCannotWork) {
  const std::string msg(kNotUsable);
  Browser ada = SignedIn("ada");
  // A LAN address over plain http.
  EXPECT_EQ(Error(Call(ada, "POST", "/api/webauthn/login/begin", "{}", "192.168.1.5")), msg);
  // Workspace mode.
  api::core::SetAccountAuth([](const http::Request&) { return std::nullopt; });
  Browser nobody;
  for (std::string path : {"/api/webauthn/login/begin", "/api/webauthn/login/finish"}) {
    auto resp = Call(nobody, "POST", path, "{}");
    EXPECT_EQ(resp.status, 400) << path;
    EXPECT_EQ(Error(resp), msg) << path;
  }
  EXPECT_FALSE(JSON(Call(nobody, "GET", "/api/session")).as_object().contains("passkeys"));
  // The hook has to come out before the next part, which would otherwise be refused for workspace
  // mode and prove nothing about authentication being off.
  api::core::SetAccountAuth(nullptr);
  // Authentication off: the gate lets everybody through as the local admin.
  Install(false, false);
  for (auto [method, path] : {std::pair{"POST", "/api/webauthn/register/begin"},
                              std::pair{"GET", "/api/webauthn/credentials"}}) {
    // The method is a plain character pointer here, so it is compared through a std::string to
    // compare text and not addresses.
    auto resp = Call(nobody, method, path, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(resp.status, 400) << path;
    EXPECT_EQ(Error(resp), msg) << path;
  }
}

TEST_F(PasskeyRoutes, ProviderSessionsCannotRegister) {
  // The session names ada, who does exist in the user store, so a matching username alone must not
  // open the passkey routes.
  auto s = sessions_->Create("ada", auth::Role::kAdmin, auth::Persona(), {}, true);
  Browser b;
  b.session = s->Token;
  auto resp = Call(b, "POST", "/api/webauthn/register/begin", "{}");
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(Error(resp), "passkeys need a signed-in account");
  EXPECT_EQ(Error(Call(b, "GET", "/api/webauthn/credentials")), "no account for this session");
  // The refused begin must leave no trace: no handle may have been created for the account.
  EXPECT_EQ(users_->Get("ada")->WebAuthnID, "");
}

// A begin body that does not decode is no error: the ceremony goes on with neither a label nor
// a kind (so the store names it "Passkey"), also when part of the body read (a member of the wrong
// type after a good one).
TEST_F(PasskeyRoutes, ABeginBodyThatDoesNotDecodeLeavesLabelAndKindEmpty) {
  Browser ada = SignedIn("ada");
  std::deque<SoftAuthenticator> keys;  // each stays where it is while later ones are added
  // The three bodies are broken syntax, a number where text belongs after a good label, and
  // well-formed JSON of more than 70000 bytes, which is treated like the other two.
  for (std::string body :
       {std::string("{nope"), std::string(R"({"label":"Desk","kind":7})"),
        std::string(R"({"label":"Big","x":")") + std::string(70000, 'x') + R"("})"}) {
    // Each round needs an authenticator of its own, as a second registration of the same one would
    // end in 409.
    keys.emplace_back(auth::webauthn::kES256);
    auto done = Register(ada, keys.back(), body);
    ASSERT_EQ(done.status, 200) << body.substr(0, 40) << ": " << done.body;
  }
  auto list = JSON(Call(ada, "GET", "/api/webauthn/credentials")).at("passkeys").as_array();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& p : list) {
    // Had the part that was read been kept, "Desk" or "Big" would turn up here.
    EXPECT_EQ(p.at("label").as_string(), "Passkey") << json::Write(p);  // an unlabelled one
  }
}

// Shows that a passkey is already in the users file when its registration is answered, and that
// the copy read back is complete enough to verify a signature.
TEST_F(PasskeyRoutes, PasskeysSurviveARestart) {
  Browser ada = SignedIn("ada");
  SoftAuthenticator key(auth::webauthn::kES256);
  ASSERT_EQ(Register(ada, key, R"({"label": "Phone"})").status, 200);
  // A new store read from the file, as after a restart of the panel.
  users_ = *auth::LoadUserStore(dir_ + "/users.json");
  // Runs after users_ has been replaced, so that the panel is set up again over the reloaded
  // store.
  Install(true, false);
  ASSERT_EQ(users_->Passkeys("ada").size(), 1u);
  Browser b;
  auto in = SignInWith(b, key, "ada");
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(JSON(Call(b, "GET", "/api/session")).at("username").as_string(), "ada");
}

}  // namespace
}  // namespace vl::shell::passkeys
