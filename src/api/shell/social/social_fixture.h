// For tests: the single-host panel with the social routes on a real loopback server, the
// oidc-provider of tests/services as Google and Microsoft, and the Facebook and Apple fakes of
// tests/services/social_fakes.sh, each started for one test and stopped after it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "api/core/browser_testing.h"
#include "api/shell/oidc/oidc_fixture.h"
#include "api/shell/signin/signin_testing.h"
#include "api/shell/social/internal.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "base/testing/work_dir.h"

namespace vl::shell::social::testing {

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// is dropped, and a failed popen gives the same "" as a silent command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (std::FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// A file that cannot be opened reads as "", so callers notice a missing file by what they do with
// the text.
inline std::string ReadAllFile(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// The Facebook and Apple fakes; `p8` is the path of the Apple key they check secrets with.
class Fakes {
 public:
  // Failures are recorded with ADD_FAILURE because gtest's fatal assertions cannot be used in a
  // constructor. After a failed start port_ is 0, and the calls below then find no fake to talk
  // to.
  explicit Fakes(const std::string& p8) {
    auto svc = vl::testing::ServiceScript::Start("social_fakes.sh", "vl-social-fakes",
                                                 "social fakes", {p8});
    if (!svc) {
      ADD_FAILURE() << svc.error().message();
      return;
    }
    svc_ = std::move(*svc);
    // The script's output has to begin with the port number; anything else is reported along with
    // the script's own message.
    if (std::sscanf(svc_->output().c_str(), "%d", &port_) != 1) {
      port_ = 0;
      ADD_FAILURE() << svc_->Unexpected().message();
    }
  }
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  json::Value Stats() const {
    auto r = http::Get(vl::Context::SystemReach(), URL("/test/stats"));
    return r ? json::Parse(r->body).value_or(json::Value()) : json::Value();
  }
  // Gives -1 when the statistics cannot be fetched or the member is missing or no integer, so that
  // a real count of 0 stays distinct.
  int64_t Stat(std::string_view name) const {
    auto v = Stats();
    const json::Value* n = json::Get(v, name);
    return n && n->is_int64() ? n->as_int64() : -1;
  }
  std::string Post(std::string_view path, std::string body) const {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = URL(path);
    req.body = std::move(body);
    req.header.Set("Content-Type", "application/json");
    auto r = http::Do(req);
    return r ? r->body : "";
  }
  // An identity token signed by the fake with key `kid`.
  std::string Mint(const json::Object& claims, std::string kid = "k1", std::string alg = "RS256") {
    json::Object b{{"kid", kid}, {"alg", alg}, {"claims", claims}};
    auto doc = json::Parse(Post("/test/mint", json::Write(json::Value(b))));
    return doc ? json::GetString(*doc, "token") : "";
  }

 private:
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int port_ = 0;
};

using api::core::testing::Browser;

// The sign-ins' clock: the system's until a test points it at a clock of its own.
class SwitchClock : public Clock {
 public:
  Time Now() const override { return to.load()->Now(); }
  // Atomic, so a test can switch clocks while a route reads the time. The clock pointed to is not
  // owned: a test that uses a local one must point this back to SystemClock before the local goes
  // away.
  std::atomic<const Clock*> to{&SystemClock()};
};

class SocialPanel : public signin::testing::Panel {
 protected:
  SwitchClock clock_;
  ProviderFactory providers_;
  // The order matters. The panel's directory, server and stores come first, then the Apple key,
  // because the fakes are started with its path. The identity provider needs the panel's address
  // for the callback addresses it is given, and WriteSocial needs the key file and the config
  // directory.
  void SetUp() override {
    Panel::SetUp();
    auto devices = auth::LoadDeviceStore(dir_ + "/mobile_devices.json");
    ASSERT_TRUE(devices);
    devices_ = *devices;
    InstallWithDevices();
    panel_ = "http://127.0.0.1:" + std::to_string(server_->port());
    p8_ = dir_ + "/apple.p8";
    Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + p8_ + "' 2>&1");
    fakes_ = std::make_unique<Fakes>(p8_);
    auto p = oidc::testing::Provider::Start(panel_ + socialCallbackPath("google") + "," + panel_ +
                                            socialCallbackPath("microsoft"));
    ASSERT_TRUE(p) << p.error().message();
    idp_ = std::move(*p);
    const std::string issuer = idp_->Issuer(), fakes = fakes_->URL();
    // The addresses are captured by value, since the factory runs long after SetUp has returned.
    // The credentials are dereferenced unchecked: ProviderCache::Get calls a factory only for a
    // name that configured has accepted.
    providers_ = [issuer, fakes](const std::string& key,
                                 const socialConfig& cfg) -> std::unique_ptr<SocialProvider> {
      if (key == "google") {
        return std::make_unique<OIDCSocial>("google", issuer, *cfg.Google, HTTPClient{});
      }
      if (key == "microsoft") {
        return std::make_unique<OIDCSocial>("microsoft", issuer, *cfg.Microsoft, HTTPClient{});
      }
      if (key == "facebook") {
        return std::make_unique<Facebook>(*cfg.Facebook, HTTPClient{},
                                          fakes + "/v21.0/dialog/oauth", fakes + "/v21.0");
      }
      if (key == "apple") {
        return std::make_unique<Apple>(*cfg.Apple, HTTPClient{}, fakes + "/auth/authorize",
                                       fakes + "/auth/token");
      }
      return nullptr;
    };
    // The routes build providers through providers_, so that a test may give its own.
    RegisterSocialRoutes(
        mux_, Deps{.clock = &clock_,
                   .providers = [this](const std::string& key,
                                       const socialConfig& cfg) { return providers_(key, cfg); },
                   .apple_keys_url = fakes + "/auth/keys"});
    ASSERT_TRUE(MkdirAll(work_.File("config")));
    WriteSocial(R"("registration": {"mode": "anyone"})");
  }

  // Builds a new security record over the panel's stores with the device store added. Without
  // Devices, mobileSocialInfo returns nothing for the phone.
  void InstallWithDevices() {
    auto sec = std::make_shared<api::core::Security>();
    sec->Users = users_;
    sec->Sessions = sessions_;
    sec->Tokens = tokens_;
    sec->Devices = devices_;
    sec->Enabled = true;
    api::core::InitSecurity(sec);
  }

  // config/config.json with the four providers and `extra` members of "social".
  void WriteSocial(const std::string& extra, const std::string& google_secret = "velmora-secret") {
    // Apple's object goes through json::Write because the PEM key has line breaks, which JSON
    // strings must escape. The other values are pasted in as text, so `google_secret` must not
    // hold a quote, and `extra` must be complete members without a leading comma.
    json::Object apple{{"servicesId", "app.velmora.web"},
                       {"teamId", "TEAMID1234"},
                       {"keyId", "KEYID56789"},
                       {"privateKey", ReadAllFile(p8_)},
                       {"nativeApp", true},
                       {"appBundleIds", json::Array{"app.velmora.ios"}}};
    std::string doc = R"({"social": {"google": {"clientId": "velmora", "clientSecret": ")" +
                      google_secret + R"("},
      "microsoft": {"clientId": "velmora", "clientSecret": "velmora-secret"},
      "facebook": {"clientId": "fb-app", "clientSecret": "fb-secret"},
      "apple": )" + json::Write(json::Value(apple)) +
                      (extra.empty() ? "" : ", " + extra) + "}}";
    ASSERT_TRUE(WriteFile(work_.File("config/config.json"), doc));
  }

  // Appends the account to users.json itself. Without a password the stored hash is "", which the
  // routes treat as an account that can be entered by linked sign-ins alone.
  void AddUser(const std::string& name, const std::string& email, bool password,
               const std::string& role = "operator") {
    auto text = ReadAllFile(dir_ + "/users.json");
    auto doc = json::Parse(text);
    json::Object u{{"username", name},
                   {"passwordHash", password ? signin::testing::PasswordHash() : ""},
                   {"role", role},
                   {"email", email}};
    doc->as_object()["users"].as_array().push_back(u);
    ASSERT_TRUE(WriteFile(dir_ + "/users.json", json::Write(*doc)));
  }

  // Starts a sign-in with `key` and walks the provider's pages; gives the callback address
  // (or, for Apple, the address and the body of the form post).
  std::string ToCallback(Browser& b, const std::string& key, const std::string& account,
                         const std::string& query = "", std::string* post_body = nullptr) {
    // `query` carries its own "?", for example "?link=1" or "?mobile=...".
    std::string url = panel_ + "/api/auth/social/" + key + "/login" + query;
    auto start = b.Go("GET", url);
    EXPECT_EQ(start.status, 302) << start.body;
    url = Browser::Next(url, start);
    if (key == "facebook" || key == "apple") {
      // The address already has a query, so the fake's account is chosen by one more parameter.
      auto page = b.Go("GET", url + "&as=" + account);
      if (key == "facebook") {
        EXPECT_EQ(page.status, 302) << page.body;
        return Browser::Next(url, page);
      }
      std::string body = page.body, form;
      // Rebuilds the form that Apple's page would post, as there is no script engine here to
      // submit it.
      for (size_t at = 0; (at = body.find("name=\"", at)) != std::string::npos;) {
        at += 6;
        size_t end = body.find('"', at);
        std::string name = body.substr(at, end - at);
        size_t v = body.find("value=\"", end);
        // Takes a field only if value follows its name directly. In name="state" value="abc",
        // `end` is the quote after state and value= begins two characters on; other layouts are
        // skipped.
        if (v == std::string::npos || v != end + 2) continue;
        v += 7;
        // Undoes the escaped quotes, so that a value with quotes in it arrives as a browser would
        // send it.
        std::string value = ReplaceAll(body.substr(v, body.find('"', v) - v), "&#34;", "\"");
        form += (form.empty() ? "" : "&") + name + "=" + http::QueryEscape(value);
      }
      if (post_body) *post_body = form;
      return panel_ + socialCallbackPath("apple");
    }
    EXPECT_TRUE(url.starts_with(idp_->Issuer() + "/auth?")) << url;
    // Follows redirects until the address leaves the provider. The limit of 8 ends a loop of
    // redirects, and the check after it then fails.
    for (int hop = 0; hop < 8 && url.starts_with(idp_->Issuer()); ++hop) {
      http::ClientResponse resp;
      // Each interaction page is opened and then answered with the same form, whatever it asks
      // for.
      if (url.find("/interaction/") != std::string::npos) {
        b.Go("GET", url);
        resp = b.Go("POST", url, "login=" + account + "&password=x");
      } else {
        resp = b.Go("GET", url);
      }
      url = Browser::Next(url, resp);
    }
    EXPECT_TRUE(url.starts_with(panel_ + socialCallbackPath(key) + "?")) << url;
    return url;
  }

  // The panel's answer to the callback: its redirect.
  std::string Finish(Browser& b, const std::string& callback, const std::string& post = "") {
    // An empty `post` means that the provider returns by GET; Apple's form makes it a POST.
    auto resp = b.Go(post.empty() ? "GET" : "POST", callback, post);
    EXPECT_EQ(resp.status, 302) << resp.body;
    return resp.header.Get("Location");
  }

  std::string SignIn(Browser& b, const std::string& key, const std::string& account,
                     const std::string& query = "") {
    std::string post;
    std::string cb = ToCallback(b, key, account, query, &post);
    return Finish(b, cb, key == "apple" ? post : "");
  }

  // Take empties the log, and entries of other actions are dropped with it. A second call
  // therefore sees only what happened since, and a test that needs two actions cannot fetch them
  // one after the other.
  std::vector<audit::Entry> Audited(std::string_view action) {
    std::vector<audit::Entry> out;
    for (auto& e : audit_.Take()) {
      if (e.Action == action) out.push_back(std::move(e));
    }
    return out;
  }

  // The address the panel redirects to after a failed sign-in; the message travels escaped in the
  // query.
  static std::string SSOError(std::string_view msg) {
    return "/?sso_error=" + http::QueryEscape(msg);
  }

  vl::testing::WorkDir work_{"vl-social-work"};
  std::shared_ptr<auth::DeviceStore> devices_;
  std::string panel_, p8_;
  std::unique_ptr<Fakes> fakes_;
  std::unique_ptr<oidc::testing::Provider> idp_;
};

}  // namespace vl::shell::social::testing
