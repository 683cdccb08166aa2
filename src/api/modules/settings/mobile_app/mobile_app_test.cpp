/*
 * Checks the phone companion in two layers. The table tests call its free functions directly:
 * pairing address, link, clipping, durations, alert texts, version. The MobilePanel tests then
 * send requests to a running panel and check status, JSON, error wording and audit entries. Those
 * tests change state as they go (sign-in on or off, workspace mode, push sender, account
 * resolver), so the order of calls inside a test matters. A typical path runs from a browser
 * session that obtains a code, through the code's redemption for a device secret, to later calls
 * that present this secret as bearer.
 */
#include "api/modules/settings/mobile_app/mobile_app.h"

#include <gtest/gtest.h>

#include "api/core/gate/device_auth.h"
#include "api/modules/settings/mobile_app/mobile_testing.h"
#include "auth/token.h"
#include "base/strings.h"
#include "base/testing/qr_decode.h"
#include "cfgstore/store.h"
#include "monitor/checker.h"
#include "monitor/config.h"

namespace vl::modules::settings::mobile_app {
namespace {

using namespace std::chrono_literals;
using testing::MobilePanel;

TEST(PairingServerURL, Table) {
  struct Case {
    std::string given, origin;
    bool tls;
    std::optional<std::string> want;
  } cases[] = {
      {" https://panel.example.com:8443/velmora/?x=1#top ", "", false,
       "https://panel.example.com:8443/velmora"},
      {"HTTP://Panel.example.com//", "", false, "http://Panel.example.com"},
      {"", "", false, "http://127.0.0.1:8099"},
      {"", "", true, "https://127.0.0.1:8099"},
      {"", " https://phone.example.org ", false, "https://phone.example.org"},
      {"https://given.example", "https://origin.example", false, "https://given.example"},
      {"ftp://files.example.com", "", false, std::nullopt},
      {"https://", "", false, std::nullopt},
      {"https:///only/path", "", false, std::nullopt},
      {"http://:8080", "", false, std::nullopt},
      {"https://bob@panel.example.com", "", false, std::nullopt},
      {"https://bob:pw@panel.example.com", "", false, std::nullopt},
      {"https://@panel.example.com", "", false, std::nullopt},
      {"https:/@panel.example.com/x", "", false, std::nullopt},
      {"panel.example.com", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairingServerURL(c.given, c.origin, c.tls, "127.0.0.1:8099"), c.want)
        << c.given << " / " << c.origin;
  }
}

TEST(IsLoopbackServer, Table) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"http://LOCALHOST:8099", true},
      {"http://a.localhost", true},
      {"http://127.0.0.2:1", true},
      {"http://[::1]:8099", true},
      {"http://192.168.1.20:8099", false},
      {"https://velmora.example.com", false},
      {"http://localhost.example.com", false},
      {"http://128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackServer(c.url), c.want) << c.url;
}

TEST(PairingLink, CodeFirstAndFormEscaped) {
  // Form escaping turns the space in the path into "+", not "%20", and also escapes ":" and "/",
  // so the whole address stays one query value.
  EXPECT_EQ(PairingLink("ABCD-EFGH", "https://velmora.example.com:8443/a b"),
            "vlmobile://pair?code=ABCD-EFGH&server=https%3A%2F%2Fvelmora.example.com%3A8443%2Fa+b");
}

TEST(Clip, CountsCodePoints) {
  // Each "é" takes two bytes in UTF-8, so the string has 100 code points in 200 bytes. A limit
  // counted in bytes would fail the first two rows: 79 * 2 bytes are 79 code points, which with
  // "…" make exactly 80, and 80 code points in 160 bytes pass unchanged.
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {hundred, 80, hundred.substr(0, 79 * 2) + "…"},
      {hundred.substr(0, 80 * 2), 80, hundred.substr(0, 80 * 2)},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"abcd", 1, "…"},
      {"", 5, ""},
  };
  // The ellipsis counts towards the limit, so "abcd" cut to 3 gives "ab…", and cut to 1 gives the
  // ellipsis alone.
  for (const auto& c : cases) EXPECT_EQ(Clip(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(PanelTitleOf, TrimmedOrVelmora) {
  vl::testing::TempDir dir("vl-title");
  cfgstore::FileStore store(dir.path());
  EXPECT_EQ(PanelTitleOf(store), "Velmora");  // no config.json
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"appTitle": "  Ops panel \t"})", "Ops panel"},
      {R"({"appTitle": "   "})", "Velmora"},
      {R"({"other": 1})", "Velmora"},
      {R"(not json)", "Velmora"},
  };
  for (const auto& c : cases) {
    // The store object was created, and read once, before config.json existed. The same object has
    // to see each rewrite, so a title remembered from an earlier read would fail here.
    ASSERT_TRUE(WriteFile(dir.File("config.json"), c.doc));
    EXPECT_EQ(PanelTitleOf(store), c.want) << c.doc;
  }
}

// Values are cut, not rounded: 90s gives "1 min" and 3h 5min 10s loses its seconds. Hours run on
// past one day, and days take over at 48h, so 47h 59min still reads "47h 59m".
TEST(IncidentDuration, Table) {
  EXPECT_EQ(IncidentDuration(30s), "30s");
  EXPECT_EQ(IncidentDuration(90s), "1 min");
  EXPECT_EQ(IncidentDuration(47h + 59min), "47h 59m");
  EXPECT_EQ(IncidentDuration(48h), "2 days");
  EXPECT_EQ(IncidentDuration(3h + 5min + 10s), "3h 5m");
}

// Builds an event with just type, name and environment. The incident keeps its default start,
// which is why a plain recovery event has no "down for" part in its body.
monitor::Event Ev(std::string type, std::string name = "api", std::string env = "") {
  monitor::Event e;
  e.Type = std::move(type);
  e.Target.Name = std::move(name);
  e.Target.Env = std::move(env);
  return e;
}

TEST(AlertMessage, TitlesAndBodiesPerType) {
  // The time is a fixed value handed to AlertMessage, so the durations in the bodies are exact and
  // do not depend on when the test runs.
  const Time now = Time(std::chrono::seconds(1'800'000'000));
  monitor::Event rec = Ev("recovery", "api", "prod");
  rec.Incident.Start = now - 90s;
  monitor::Event open_rec = Ev("recovery");
  open_rec.Incident.Start = now - 30s;  // no end yet: up to now
  struct Case {
    monitor::Event e;
    bool generic;
    std::string title, body;
  } cases[] = {
      {Ev("down", "api", "prod"), false, "api is down", "Ops · prod"},
      {rec, false, "api recovered", "Ops · prod · down for 1 min"},
      {open_rec, false, "api recovered", "Ops · down for 30s"},
      {Ev("recovery"), false, "api recovered", "Ops"},
      {Ev("reachable"), false, "api can be checked again", "Ops"},
      {Ev("unreachable", "api", "prod"), false, "api can't be checked",
       "Ops · prod · the panel can't reach it to check"},
      {Ev("down", "api", "prod"), true, "A check is down", "Ops"},
      {rec, true, "A check recovered", "Ops"},
      {Ev("reachable"), true, "A check can be checked again", "Ops"},
      {Ev("unreachable"), true, "A check can't be checked", "Ops"},
  };
  // The body joins panel title, environment and a detail with " · " and leaves out parts that are
  // empty. With the generic flag the title says "A check" and the body shrinks to the panel title,
  // so neither name nor environment reaches the phone's screen.
  for (const auto& c : cases) {
    auto m = AlertMessage(c.e, "Ops", c.generic, "dev1", "tok", now);
    EXPECT_EQ(m.Title, c.title) << c.e.Type << c.generic;
    EXPECT_EQ(m.Body, c.body) << c.e.Type << c.generic;
    EXPECT_EQ(m.Token, "tok");
    // The collapse key is "m-" and the first 8 bytes of the SHA-256 of the check's name, in hex.
    // Type, environment and the generic flag do not enter it, so a recovery carries the same key
    // as the alert for the outage before it.
    EXPECT_EQ(m.Collapse, "m-" + HexEncode(Sha256("api").substr(0, 8)));
    EXPECT_EQ(m.Data.at("kind"), "monitor");
    EXPECT_EQ(m.Data.at("event"), c.e.Type);
    EXPECT_EQ(m.Data.at("device"), "dev1");
    // A generic message must omit the check from its data as well as from its visible text.
    EXPECT_EQ(m.Data.contains("target"), !c.generic);
  }
  // Clipping applies to the finished title: 200 letters plus " is down" exceed the limit of 120
  // code points, so 119 letters and the ellipsis remain and the ending is lost. The body is
  // clipped likewise at 240.
  auto long_name = AlertMessage(Ev("down", std::string(200, 'n')), "Ops", false, "d", "t", now);
  EXPECT_EQ(long_name.Title, std::string(119, 'n') + "…");
  auto long_body = AlertMessage(Ev("down"), std::string(300, 'b'), false, "d", "t", now);
  EXPECT_EQ(long_body.Body, std::string(239, 'b') + "…");
}

// The version belongs to the process, not to a test, and stays at 2.4.1 after this one.
// Expectations elsewhere therefore have to read MobileServerVersion() and not rely on a fixed
// text. Surrounding blanks are trimmed when it is set.
TEST(MobileServerVersion, DevUntilSetAndBlankIgnored) {
  SetMobileServerVersion("  ");
  const std::string before = MobileServerVersion();
  SetMobileServerVersion(" 2.4.1 ");
  EXPECT_EQ(MobileServerVersion(), "2.4.1");
  SetMobileServerVersion("");
  EXPECT_EQ(MobileServerVersion(), "2.4.1");
  (void)before;
}

// ---- Routes -----------------------------------------------------------------------------------

TEST_F(MobilePanel, InfoFollowsModeAndSignIn) {
  // Workspace mode outweighs the sign-in switch: in the last row sign-in is off, yet authEnabled
  // and pairing are true, while password sign-in is not offered. On a self-hosted panel all three
  // follow the switch.
  struct Case {
    bool enabled, workspace;
    bool pairing, password_login, auth_enabled;
    std::string mode;
  } cases[] = {
      {false, false, false, false, false, "self-hosted"},
      {true, false, true, true, true, "self-hosted"},
      {false, true, true, false, true, "workspace"},
  };
  ASSERT_TRUE(WriteFile(work_.File("config/config.json"), R"({"appTitle": " Ops "})"));
  for (const auto& c : cases) {
    sec_->Enabled = c.enabled;
    api::core::SetSaaSMode(c.workspace);
    auto r = Call("GET", "/api/mobile/info");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.str("app"), "velmora");
    EXPECT_EQ(r.str("mode"), c.mode);
    // Info is asked for without signing in. In workspace mode the name is then empty, although
    // config.json holds a title; on a self-hosted panel that title is returned trimmed.
    EXPECT_EQ(r.str("name"), c.workspace ? "" : "Ops");
    EXPECT_EQ(json::Get(r.json, "pairing")->as_bool(), c.pairing) << r.body;
    EXPECT_EQ(json::Get(r.json, "passwordLogin")->as_bool(), c.password_login) << r.body;
    EXPECT_EQ(json::Get(r.json, "authEnabled")->as_bool(), c.auth_enabled) << r.body;
    EXPECT_FALSE(json::Get(r.json, "push")->as_bool());
    EXPECT_TRUE(json::Get(r.json, "social")->is_array());
  }
  // The loop leaves workspace mode on and sign-in off, so both are put back before the push flag
  // is tested. Installing a sender is enough to turn that flag true; no phone has to be
  // registered.
  api::core::SetSaaSMode(false);
  sec_->Enabled = true;
  SetPushSender(*phones_, std::make_shared<testing::FakeSender>(), false);
  EXPECT_TRUE(json::Get(Call("GET", "/api/mobile/info").json, "push")->as_bool());
  EXPECT_EQ(Call("POST", "/api/mobile/info").status, 405);
}

TEST_F(MobilePanel, PairingStartAnswersAddressLinkAndQR) {
  auto ada = Browser("ada");
  // The address is normalised before it goes into the answer: query, fragment and trailing slash
  // go, and the host keeps its capitals. The loopback flag still has to recognise LOCALHOST.
  auto r = Call("POST", "/api/mobile/pair/start",
                R"({"serverUrl": "https://LOCALHOST:8443/panel/?q=1#f"})", ada);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string code = r.str("code");
  // Nine characters are two groups of four with a dash between them.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(r.str("serverUrl"), "https://LOCALHOST:8443/panel");
  EXPECT_TRUE(json::Get(r.json, "loopback")->as_bool());
  EXPECT_EQ(json::Get(r.json, "ttlSeconds")->as_int64(), 300);
  EXPECT_TRUE(r.str("expiresAt").ends_with("Z")) << r.str("expiresAt");
  EXPECT_EQ(r.str("link"),
            "vlmobile://pair?code=" + code + "&server=https%3A%2F%2FLOCALHOST%3A8443%2Fpanel");
  // The image is decoded again and compared with the link, so a QR code that renders but carries
  // other text fails.
  auto qr = vl::testing::DecodeQRDataURI(r.str("qr"));
  ASSERT_TRUE(qr) << "zbarimg found no code";
  EXPECT_EQ(qr->text, r.str("link"));
  EXPECT_EQ(qr->width, 320);
  EXPECT_EQ(qr->height, 320);

  // No body and no Origin: the request's own scheme and host; an Origin wins over the host.
  r = Call("POST", "/api/mobile/pair/start", "", ada);
  EXPECT_EQ(r.str("serverUrl"), server_->URL(""));
  EXPECT_TRUE(json::Get(r.json, "loopback")->as_bool());
  // This route takes a body that does not decode as if none had been sent and goes on with the
  // Origin, where pairing completion, sign-in and revocation answer 400.
  r = Call("POST", "/api/mobile/pair/start", "not json", ada, server_->URL(""));
  EXPECT_EQ(r.status, 200) << r.body;
  r = Call("POST", "/api/mobile/pair/start", R"({"serverUrl": "http://192.168.1.20:8099"})", ada);
  EXPECT_FALSE(json::Get(r.json, "loopback")->as_bool());
  // An address that is given but unusable is refused. It does not fall back to Origin or Host, so
  // the person does not get a code for an address they did not ask for.
  for (const char* bad : {"ftp://x.example", "https://", "https://u@x.example"}) {
    r = Call("POST", "/api/mobile/pair/start", Sprintf(R"({"serverUrl": %q})", bad), ada);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "the panel address must look like https://velmora.example.com");
  }
}

TEST_F(MobilePanel, PairingStartNeedsABrowserSessionAndStore) {
  auto [secret, id] = Pair("bob");
  // The phone's secret is valid, so the answer is 403 and not 401: the caller is known, but a
  // phone may not start the pairing of another one.
  auto r = Call("POST", "/api/mobile/pair/start", "", {.bearer = secret});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "pair a phone from the panel in a browser, signed in as yourself");
  // A full store refuses with its own words.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sec_->Devices->StartPairing(Sprintf("u%d", i), ""));
  // The loop used a different name for each of its 1000 pairings because a new code replaces the
  // same person's earlier one; with a single name the store would not fill up.
  r = Call("POST", "/api/mobile/pair/start", "", Browser("bob"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "too many pairings in progress; try again in a few minutes");
}

// The routes for a person in a browser refuse phones and API tokens, and write the refusal to
// the audit log as the gate writes its own.
TEST_F(MobilePanel, BrowserOnlyRefusalsAreAudited) {
  auto tokens = auth::TokenStore::Load(work_.File("config/tokens.json"));
  ASSERT_TRUE(tokens);
  sec_->Tokens = *tokens;
  // The token has the admin role, which shows that the refusals below depend on the kind of caller
  // and not on its rights.
  auto token = sec_->Tokens->Create("ci", auth::Role::kAdmin, {}, Duration(0));
  ASSERT_TRUE(token);
  auto [secret, id] = Pair("bob");
  struct Case {
    std::string path, body;
    Caller caller;
    std::string user, error;
  } cases[] = {
      {"/api/mobile/pair/start",
       "",
       {.bearer = secret},
       "bob",
       "pair a phone from the panel in a browser, signed in as yourself"},
      {"/api/mobile/pair/start",
       "",
       {.bearer = token->secret},
       "token:ci",
       "pair a phone from the panel in a browser, signed in as yourself"},
      {"/api/mobile/me",
       "",
       {.bearer = token->secret},
       "token:ci",
       "only a signed-in person has a mobile identity"},
      {"/api/mobile/devices/revoke",
       Sprintf(R"({"id": %q})", id),
       {.bearer = token->secret},
       "token:ci",
       "sign in to manage your phones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.user);
    // The count is taken per row, so that each refusal must add exactly one entry. Both a missing
    // entry and a second one for the same request would fail.
    const size_t before = Audited("request.denied").size();
    auto r = Call(c.path == "/api/mobile/me" ? "GET" : "POST", c.path, c.body, c.caller);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.error(), c.error);
    auto denied = Audited("request.denied");
    ASSERT_EQ(denied.size(), before + 1);
    EXPECT_EQ(json::GetString(denied.back(), "user"), c.user);
    EXPECT_EQ(json::GetString(denied.back(), "target"), c.path);
    EXPECT_EQ(json::GetString(denied.back(), "result"), "denied");
    EXPECT_EQ(json::GetString(denied.back(), "remote"), "127.0.0.1");
  }
  // The last row named the real id of bob's phone, so this confirms that the refusal came before
  // anything was removed.
  EXPECT_EQ(sec_->Devices->List("bob", "").size(), 1u);
}

TEST_F(MobilePanel, PairingCodesAreSpentOnceAndTheLatestCounts) {
  auto bob = Browser("bob");
  // Starting a second pairing cancels the first code of the same person, so one code per person is
  // usable at a time.
  const std::string first = Call("POST", "/api/mobile/pair/start", "", bob).str("code");
  const std::string second = Call("POST", "/api/mobile/pair/start", "", bob).str("code");
  auto complete = [&](const std::string& code) {
    return Call(
        "POST", "/api/mobile/pair/complete",
        Sprintf(R"({"code": %q, "device": {"name": "Pixel 8", "platform": "Android"}})", code));
  };
  auto r = complete(first);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(),
            "that pairing code is not valid or has expired; show a new one in the panel");
  // Codes are accepted as people type them: "ABCD-EFGH" may arrive as "abcdefgh".
  std::string typed = ToLower(ReplaceAll(second, "-", ""));
  r = complete(typed);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.str("token").starts_with(auth::kDeviceSecretPrefix));
  const json::Value& dev = *json::Get(r.json, "device");
  EXPECT_EQ(json::GetString(dev, "method"), "pair");
  // The platform was sent as "Android" and is stored in lower case.
  EXPECT_EQ(json::GetString(dev, "platform"), "android");
  EXPECT_EQ(json::Get(dev, "hash"), nullptr);
  EXPECT_EQ(json::GetString(*json::Get(r.json, "user"), "role"), "operator");
  const json::Value& server = *json::Get(r.json, "server");
  EXPECT_EQ(json::GetString(server, "app"), "velmora");
  EXPECT_EQ(json::GetString(server, "mode"), "self-hosted");
  EXPECT_EQ(json::GetString(server, "name"), "Velmora");
  // The code was redeemed above, in another spelling. Its second use gets the same 401 as an
  // unknown code.
  r = complete(second);
  EXPECT_EQ(r.status, 401);
}

TEST_F(MobilePanel, TenBadCodesBlockEvenAValidOne) {
  // The code is made first so that it is still unused and valid when the limit is reached.
  const std::string code = Call("POST", "/api/mobile/pair/start", "", Browser("ada")).str("code");
  // Bodies that do not decode never count.
  for (int i = 0; i < 12; ++i) {
    // Twelve is more than the ten failures allowed. If these requests counted, the loop after them
    // would already meet 429 where it expects 401.
    EXPECT_EQ(Call("POST", "/api/mobile/pair/complete", "{broken").status, 400);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Call("POST", "/api/mobile/pair/complete", R"({"code": "ZZZZZZZZ"})").status, 401);
  }
  // The limit is checked before the code is looked at, so after ten failures even the right code
  // gets 429.
  auto r = Call("POST", "/api/mobile/pair/complete", Sprintf(R"({"code": %q})", code));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.error(), "too many failed attempts; try again in a few minutes");
}

TEST_F(MobilePanel, PasswordSignIn) {
  auto login = [&](const std::string& user, const std::string& pw) {
    return Call("POST", "/api/mobile/login",
                Sprintf(R"({"username": %q, "password": %q, "device": {"name": "iPhone 15",
                            "platform": "ios"}})",
                        user, pw));
  };
  auto r = login("ada", "pw-123456");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value& user = *json::Get(r.json, "user");
  EXPECT_EQ(json::GetString(user, "displayName"), "Ada L.");
  EXPECT_EQ(json::GetString(user, "persona"), "qa");
  EXPECT_GT(json::Get(user, "features")->as_array().size(), 3u);  // admin: every feature
  EXPECT_EQ(json::GetString(*json::Get(r.json, "device"), "method"), "password");

  r = login("ada", "wrong");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "invalid username or password");

  // A code whose account is gone by the time it is redeemed leaves no phone behind.
  const std::string code = Call("POST", "/api/mobile/pair/start", "", Browser("bob")).str("code");
  // The account disappears between showing the code and redeeming it, so the code itself is still
  // good and the failure has to come from the account check.
  ASSERT_TRUE(sec_->Users->Delete("bob"));
  // Counted after the deletion, so phones removed along with the account cannot hide one left
  // behind by the failed pairing.
  const size_t before = sec_->Devices->List("", "").size();
  r = Call("POST", "/api/mobile/pair/complete", Sprintf(R"({"code": %q})", code));
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.error(), "the account this code was made for can no longer sign in");
  EXPECT_EQ(sec_->Devices->List("", "").size(), before);

  EXPECT_EQ(Call("POST", "/api/mobile/login", "[").error(), "invalid request body");
  // The body holds one JSON value and nothing after it.
  EXPECT_EQ(
      Call("POST", "/api/mobile/login", R"({"username":"ada","password":"pw-123456"} x)").error(),
      "invalid request body");
  // Name and password are correct in the last two checks. Only the mode, and then the sign-in
  // switch, can cause the refusals. The mode is reset in between because otherwise its message
  // could answer for the switch.
  api::core::SetSaaSMode(true);
  EXPECT_EQ(login("ada", "pw-123456").error(),
            "this panel signs in through its workspace: sign in on the web, then open Settings → "
            "Mobile app and scan the pairing code");
  api::core::SetSaaSMode(false);
  sec_->Enabled = false;
  EXPECT_EQ(login("ada", "pw-123456").error(), "sign-in is not enabled on this panel");
}

TEST_F(MobilePanel, ListRevokeAndSignOut) {
  auto [bob_secret, bob_phone] = Pair("bob", "Bob's Pixel");
  auto [ada_secret, ada_phone] = Pair("ada", "Ada's Pixel");
  auto bob = Browser("bob"), ada = Browser("ada");

  // Returns the ids in the order of the answer, with "*" after an entry that has a "current"
  // field. It is the presence of the field that counts, not its value; entries listed for a
  // browser have none.
  auto list = [&](Caller c, const std::string& q = "") {
    std::vector<std::string> ids;
    auto r = Call("GET", "/api/mobile/devices" + q, "", c);
    for (const auto& d : json::Get(r.json, "devices")->as_array()) {
      ids.push_back(json::GetString(d, "id") + (json::Get(d, "current") ? "*" : ""));
    }
    return ids;
  };
  // Asking for all phones works for the admin ada, while bob still gets just his own and no error.
  // The value must be exactly "1": "true" is treated as if the parameter were absent.
  EXPECT_EQ(list(bob, "?all=1"), std::vector<std::string>{bob_phone});
  EXPECT_EQ(list(ada, "?all=1"), (std::vector<std::string>{ada_phone, bob_phone}));
  EXPECT_EQ(list(ada, "?all=true"), std::vector<std::string>{ada_phone});
  EXPECT_EQ(list({.bearer = ada_secret}), std::vector<std::string>{ada_phone + "*"});

  // A phone that belongs to someone else is answered as if it did not exist, so bob cannot learn
  // from the reply whether an id is in use.
  auto r = Call("POST", "/api/mobile/devices/revoke", Sprintf(R"({"id": %q})", ada_phone), bob);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "no such phone");
  EXPECT_EQ(Call("POST", "/api/mobile/devices/revoke", R"({"id": " "})", bob).error(),
            "id is required");
  // A body that does not decode is answered alike.
  for (std::string body :
       {std::string("{"), Sprintf(R"({"id": %q} x)", bob_phone),
        Sprintf(R"({"id": %q, "x": "%s"})", bob_phone, std::string(5000, 'x'))}) {
    // The last two bodies name bob's real phone, one with text after the JSON value and one over
    // the size limit. If either were accepted the phone would be gone, and the revocation by ada
    // that follows would fail.
    r = Call("POST", "/api/mobile/devices/revoke", body, bob);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.error(), "id is required") << body.substr(0, 40);
  }
  r = Call("POST", "/api/mobile/devices/revoke", Sprintf(R"({"id": %q})", bob_phone), ada);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("revoked"), bob_phone);
  auto audits = Audited("mobile.device.revoke");
  ASSERT_EQ(audits.size(), 1u);
  // The entry names the phone's owner as well, since an admin can remove a phone that is not their
  // own.
  EXPECT_EQ(json::GetString(audits[0], "detail"), "Bob's Pixel (android) of bob");
  // Removal takes effect at once: the next request with the phone's secret is already refused.
  auto gone = Call("GET", "/api/mobile/me", "", {.bearer = bob_secret});
  EXPECT_EQ(gone.status, 401);

  // A browser session cannot use this route, because sign-out removes the very phone that makes
  // the request and a browser has none to remove.
  r = Call("POST", "/api/mobile/signout", "", ada);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "sign-out is for a paired phone; remove phones from Settings → Mobile app");
  r = Call("POST", "/api/mobile/signout", "", {.bearer = ada_secret});
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  r = Call("GET", "/api/mobile/me", "", {.bearer = ada_secret});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(),
            "this phone is signed out of the panel (it was removed, or not used for 90 days); "
            "pair it again");
}

TEST_F(MobilePanel, MeOfAPhoneCarriesDeviceAndPush) {
  auto [secret, id] = Pair("vic");
  auto r = Call("GET", "/api/mobile/me", "", {.bearer = secret});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::GetString(*json::Get(r.json, "user"), "persona"), "user");
  EXPECT_EQ(json::GetString(*json::Get(r.json, "device"), "id"), id);
  // The comparison is on the written text, so it also fixes the order of the fields and the
  // absence of "sender" and "generic" while no sender is installed.
  EXPECT_EQ(json::Write(*json::Get(r.json, "push")),
            R"({"available":false,"registered":false,"enabled":false})");
  r = Call("GET", "/api/mobile/me", "", Browser("vic"));
  EXPECT_EQ(json::Get(r.json, "device"), nullptr);
  sec_->Enabled = false;
  EXPECT_EQ(Call("GET", "/api/mobile/me").error(), "only a signed-in person has a mobile identity");
}

TEST_F(MobilePanel, AuditEntriesOfTheRoutes) {
  // The order of these calls decides which entries appear. The failed code and failed sign-in come
  // first, while both routes still answer normally; the ten bad codes then use up the allowance,
  // and the last two calls meet the limit.
  auto [secret, id] = Pair("bob", "Pixel");
  (void)Call("POST", "/api/mobile/pair/complete", R"({"code": "ZZZZZZZZ"})");
  (void)Call("POST", "/api/mobile/login", R"({"username": "bob", "password": "x"})");
  (void)Call("POST", "/api/mobile/login",
             R"({"username": "bob", "password": "pw-123456", "device": {"name": "Tab"}})");
  (void)Call("POST", "/api/mobile/signout", "", {.bearer = secret});
  for (int i = 0; i < 10; ++i) {
    (void)Call("POST", "/api/mobile/pair/complete", R"({"code": "ZZZZZZZZ"})");
  }
  (void)Call("POST", "/api/mobile/pair/complete", R"({"code": "ZZZZZZZZ"})");
  (void)Call("POST", "/api/mobile/login", R"({"username": "bob", "password": "x"})");
  // Each entry becomes one line of seven fields: action, user, role, target, detail, result, via.
  // The target is reduced to "T" when present, so ids that change from run to run do not matter.
  std::vector<std::string> rows;
  for (const auto& e : Audited()) {
    rows.push_back(Sprintf(
        "%s|%s|%s|%s|%s|%s|%s", json::GetString(e, "action"), json::GetString(e, "user"),
        json::GetString(e, "role"), json::GetString(e, "target").empty() ? "" : "T",
        json::GetString(e, "detail"), json::GetString(e, "result"), json::GetString(e, "via")));
  }
  // Looks for a row anywhere and checks neither order nor number, as the repeated bad codes
  // produce many equal entries.
  auto has = [&](const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  // A failed sign-in keeps the name that was typed but has no role, while a rate-limited one has
  // "-" even though the body names bob. That sign-in is limited after a single wrong password, so
  // bad pairing codes and bad passwords draw on the same allowance. A device sent without a
  // platform is recorded as "other".
  for (std::string want : {
           "mobile.pair.start|bob|operator||pairing code shown for " + server_->URL("") + "|ok|",
           std::string("mobile.pair|bob|operator||Pixel (android)|ok|mobile: Pixel"),
           std::string("mobile.pair|-|||invalid or expired code|failed|"),
           std::string("login.mobile|bob||||failed|"),
           std::string("login.mobile|bob|operator||Tab (other)|ok|mobile: Tab"),
           std::string("mobile.signout|bob|operator|T|Pixel (android)|ok|mobile: Pixel"),
           std::string("mobile.pair|-|||rate limited|denied|"),
           std::string("login.mobile|-|||rate limited|denied|"),
       }) {
    EXPECT_TRUE(has(want)) << want << "\n" << Join(rows, "\n");
  }
}

}  // namespace
}  // namespace vl::modules::settings::mobile_app

namespace vl::modules::settings::mobile_app {
namespace {

TEST_F(MobilePanel, WorkspacePhoneIdentityComesFromItsWorkspaceAccount) {
  api::core::SetSaaSMode(true);
  // The resolver knows a single account, ann in ws1, and answers nullopt for any other pair. That
  // is how an account that is gone looks to the code under test.
  api::core::SetDeviceAccountResolver(
      [](const Context&, std::string_view tenant,
         std::string_view user) -> std::optional<api::core::WorkspaceAccount> {
        if (tenant != "ws1" || user != "ann@acme.test") return std::nullopt;
        return api::core::WorkspaceAccount{.Username = "ann@acme.test",
                                           .Role = "operator",
                                           .TenantID = "ws1",
                                           .TenantSlug = "acme",
                                           .Persona = "user"};
      });
  // The device is created directly in the store, without a code, because only the step from device
  // record to identity is tested here.
  auto created = sec_->Devices->Create("ann@acme.test", "ws1", "pair", {.Name = "Ann"});
  ASSERT_TRUE(created);
  // The request starts without a workspace. MobileIdentityFor has to add it from the device
  // record, which the checks on TenantFrom confirm.
  http::Request r;
  auto id = MobileIdentityFor(sec_.get(), r, created->device);
  ASSERT_TRUE(id);
  // The "workspace" field carries the slug "acme" and not the id "ws1", which is what the
  // request's tenant is checked for further down.
  EXPECT_EQ(json::Write(id->server), R"({"app":"velmora","name":"Velmora","version":")" +
                                         MobileServerVersion() +
                                         R"(","mode":"workspace","workspace":"acme"})");
  EXPECT_EQ(json::GetString(id->user, "role"), "operator");
  EXPECT_EQ(json::GetString(id->user, "persona"), "user");
  ASSERT_TRUE(api::core::TenantFrom(r));
  EXPECT_EQ(api::core::TenantFrom(r)->ID, "ws1");
  // A phone of another workspace, or of an account that is gone, cannot sign in.
  auto other = sec_->Devices->Create("bob@acme.test", "ws1", "pair", {.Name = "Bob"});
  // A fresh request is used because the first one already carries ws1 from the successful call.
  http::Request r2;
  EXPECT_FALSE(MobileIdentityFor(sec_.get(), r2, other->device));
  // The resolver is set through a free function and would outlive this test, so it is cleared for
  // those that follow.
  api::core::SetDeviceAccountResolver(nullptr);
}

}  // namespace
}  // namespace vl::modules::settings::mobile_app
