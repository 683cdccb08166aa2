// The connection test against OpenSSH's sshd on a loopback port and the namespace listing,
// through the real HTTP server. PowerShell and kubectl cannot run here against a real Windows
// host or cluster: small stand-ins on PATH answer for them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/core/config/cfg_testing.h"
#include "api/modules/settings/environments/handlers.h"
#include "api/modules/settings/environments/test_support.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/testing/net_fixture.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::settings::environments {
namespace {

using api::core::testutil::ScopedEnv;
using ssh::testing::kTestPassword;
using ssh::testing::kTestUser;
using testing::Panel;
using testing::Reply;

// A folder of stand-in programs put first on PATH for the life of the guard.
class FakeTools {
 public:
  FakeTools()
      : path_(std::string(dir_.path()) + ":" + (::getenv("PATH") ? ::getenv("PATH") : "")) {}
  void Add(const std::string& name, const std::string& script) {
    std::string file = dir_.File(name);
    ASSERT_TRUE(WriteFile(file, "#!/bin/sh\n" + script));
    ::chmod(file.c_str(), 0755);
  }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  api::core::testutil::TempDir dir_;
  std::string path_;
  ScopedEnv env_{"PATH", path_.c_str()};
};

std::string Body(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o[k] = v;
  return json::Write(json::Value(std::move(o)));
}

class ConnectionTest : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    VL_SKIP_WITHOUT_TEST_USER();
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    auto s = ssh::testing::Sshd::Start();
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
  }
  // An SSH environment of the fixture (an untyped one: "linux" on this host counts as local).
  std::string SshBody(std::initializer_list<std::pair<std::string_view, json::Value>> extra = {}) {
    json::Object o;
    o["type"] = "";
    o["host"] = sshd_->host();
    o["port"] = sshd_->port();
    o["username"] = kTestUser;
    for (const auto& [k, v] : extra) o[k] = v;
    return json::Write(json::Value(std::move(o)));
  }
  void SaveBox() {
    PutDoc("environments.json", "[" + SshBody({{"id", "box"}}) + "]");
    ASSERT_TRUE(api::core::Credentials()->Set("box", kTestUser, kTestPassword));
  }

  ScopedEnv known_hosts_{"VL_KNOWN_HOSTS", (wd_.path() + "/known_hosts").c_str()};
  ScopedEnv no_agent_{"SSH_AUTH_SOCK", nullptr};
  std::unique_ptr<ssh::testing::Sshd> sshd_;
};

TEST_F(ConnectionTest, ATypedPasswordReachesTheHost) {
  auto r = Post("/api/environments/test", SshBody({{"password", kTestPassword}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/json");
  ASSERT_TRUE(r.json.as_object().at("ok").as_bool()) << r.body;
  std::string out = json::GetString(r.json, "output");
  EXPECT_TRUE(out.starts_with("OK\nLinux ")) << out;
  EXPECT_EQ(json::GetString(r.json, "auth"), "password");
  EXPECT_FALSE(r.json.as_object().contains("error"));
}

TEST_F(ConnectionTest, ASavedEnvironmentIsTestedWithItsSavedPassword) {
  SaveBox();
  std::string operator_token = TokenFor(auth::Role::kOperator);
  auto saved = Post("/api/environments/test", R"({"envId":"box"})", operator_token);
  ASSERT_EQ(saved.status, 200);
  EXPECT_TRUE(saved.json.as_object().at("ok").as_bool()) << saved.body;

  // The saved password goes to another host, port or account only for an admin, whichever way
  // the id is named.
  for (std::string body : {SshBody({{"envId", "box"}, {"host", "LOCALHOST"}}),
                           SshBody({{"id", "box"}, {"host", "127.0.0.2"}}),
                           SshBody({{"envId", "box"}, {"port", sshd_->port() + 1}}),
                           SshBody({{"envId", "box"}, {"username", "root"}})}) {
    auto refused = Post("/api/environments/test", body, operator_token);
    EXPECT_EQ(refused.status, 403) << body;
    EXPECT_EQ(refused.error(),
              "testing another host with a saved environment's password requires admin role");
  }
  auto admin = Post("/api/environments/test", SshBody({{"envId", "box"}, {"host", "localhost"}}),
                    TokenFor(auth::Role::kAdmin));
  EXPECT_EQ(admin.status, 200) << admin.body;
  // A typed password is the one offered, saved or not.
  auto typed = Post("/api/environments/test", SshBody({{"envId", "box"}, {"password", "wrong"}}),
                    operator_token);
  EXPECT_FALSE(typed.json.as_object().at("ok").as_bool()) << typed.body;
}

// A key reference logs in with its key text or with the key file its text names, and the
// credentials shown name the key folder's copy, never the variable or file behind it.
TEST_F(ConnectionTest, AKeyReferenceLogsIn) {
  auto key = sshd_->AddKey("by-ref");
  ASSERT_TRUE(key) << key.error().message();
  ScopedEnv path("VL_TEST_KEY_PATH", key->c_str());
  for (const std::string& ref : {std::string("env:VL_TEST_KEY_PATH"), "file:" + *key}) {
    auto r =
        Post("/api/environments/test", SshBody({{"id", "keyed"}, {"targetKey", json::Value(ref)}}));
    ASSERT_EQ(r.status, 200) << ref << ": " << r.body;
    EXPECT_TRUE(r.json.as_object().at("ok").as_bool()) << ref << ": " << r.body;
    const std::string auth = json::GetString(r.json, "auth");
    EXPECT_TRUE(auth.starts_with("key ") && auth.find("/vl_key_") != std::string::npos)
        << ref << ": " << auth;
    EXPECT_EQ(r.body.find(*key), std::string::npos) << ref << ": " << r.body;
    // The copy stays in the shared key folder for the process's later logins: the test takes
    // its own away.
    if (auth.starts_with("key ")) (void)RemoveFile(auth.substr(4));
  }
}

TEST_F(ConnectionTest, AClosedPortFailsWithTheConnectionError) {
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  auto r = Post("/api/environments/test", Body({{"type", "docker"},
                                                {"host", "127.0.0.1"},
                                                {"targetHost", "127.0.0.1"},
                                                {"port", *closed},
                                                {"password", "pw"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.json.as_object().at("ok").as_bool());
  EXPECT_FALSE(r.json.as_object().contains("output"));
  EXPECT_EQ(json::GetString(r.json, "error"),
            Sprintf("failed to connect to 127.0.0.1: dial tcp 127.0.0.1:%d: connect: connection "
                    "refused",
                    *closed));
  EXPECT_EQ(json::GetString(r.json, "auth"), "password");
}

TEST_F(ConnectionTest, RequestsThatCannotBeTested) {
  SaveBox();
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"[", 400, "invalid request body"},
      {R"({"port":"22"})", 400, "invalid request body"},
      {R"({"type":"linux"})", 400, "host is required"},
      {R"({"envId":"nope"})", 400, "host is required"},
      {SshBody({{"password", "env:HOME"}}), 400,
       "a secret reference is resolved only from a saved environment: save it, then test"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/environments/test", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(Call("GET", "/api/environments/test").status, 405);
  // A key reference typed into a test reads this machine: a caller that may not reach it is
  // refused, and the record's saved one is used as saved (named by the reference alone).
  const std::string away = R"({"id":"away","type":"linux","host":"away.invalid",)"
                           R"("targetKey":"file:/saved"})";
  PutDoc("environments.json", "[" + away + "]");
  const std::string token = TokenFor(auth::Role::kAdmin, {"away"});
  for (const char* field : {"targetKey", "bastionKey"}) {
    auto v = json::Parse(away);
    v->as_object()[field] = "file:/etc/shadow";
    v->as_object()["envId"] = "away";
    auto typed = Post("/api/environments/test", json::Write(*v), token);
    EXPECT_EQ(typed.status, 403) << field;
    EXPECT_EQ(typed.error(),
              "this token is not scoped to environment local (a secret reference reads this "
              "machine)")
        << field;
  }
  auto kept = Post("/api/environments/test", R"({"envId":"away"})", token);
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_TRUE(json::GetString(kept.json, "error")
                  .ends_with("(keys tried \xE2\x80\x94 file:/saved: secret file \"/saved\": open "
                             "/saved: no such file or directory)"))
      << kept.body;
  // Viewers do not test connections.
  EXPECT_EQ(
      Post("/api/environments/test", R"({"envId":"box"})", TokenFor(auth::Role::kViewer)).status,
      403);
}

TEST_F(ConnectionTest, ThePanelHostIsNotContacted) {
  auto r = Post("/api/environments/test", R"({"type":"docker","host":"localhost"})");
  EXPECT_EQ(r.body, "{\"ok\":true,\"output\":\"this machine (localhost)\",\"auth\":\"\"}\n");
}

class WindowsPing : public Panel {
 protected:
  // The stand-in prints `answer` and keeps the script it was given.
  void Answer(const std::string& answer) {
    tools_.Add("powershell",
               "printf '%s' \"$4\" > '" + tools_.File("encoded") + "'\nprintf '" + answer + "'\n");
  }
  // The script PowerShell was handed, from its -EncodedCommand (UTF-16LE of ASCII text).
  std::string Script() {
    auto raw = Base64Decode(ReadFile(tools_.File("encoded")).value_or(""));
    std::string out;
    for (size_t i = 0; raw && i < raw->size(); i += 2) out += (*raw)[i];
    return out;
  }
  FakeTools tools_;
};

TEST_F(WindowsPing, ReportsWhetherTheHostAnswered) {
  Answer("False\\r\\n");
  auto r = Post("/api/environments/test", R"({"type":"windows","host":"o'brien-01"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ok\":false,\"error\":\"o'brien-01 did not answer a ping (Test-Connection printed "
            "\\\"False\\\")\",\"auth\":\"\"}\n");
  EXPECT_TRUE(Script().ends_with("Test-Connection -ComputerName 'o''brien-01' -Count 1 -Quiet"))
      << Script();

  Answer("True\\r\\n");
  r = Post("/api/environments/test", R"({"type":"windows","host":"win-01"})");
  EXPECT_EQ(r.body, "{\"ok\":true,\"output\":\"True\",\"auth\":\"\"}\n");
}

TEST_F(WindowsPing, APowerShellThatCannotRunIsAFailure) {
  tools_.Add("powershell", "echo 'cannot start' >&2\nexit 3\n");
  auto r = Post("/api/environments/test", R"({"type":"windows","host":"win-01"})");
  EXPECT_FALSE(r.json.as_object().at("ok").as_bool());
  EXPECT_EQ(json::GetString(r.json, "error"), "exit status 3: cannot start");
}

TEST(WindowsPingScript, QuotesTheHostAsOneString) {
  EXPECT_EQ(windowsPingScript("a'b\xe2\x80\x99"
                              "c; rm"),
            "Test-Connection -ComputerName 'a''b\xe2\x80\x99\xe2\x80\x99"
            "c; rm' -Count 1 -Quiet");
}

class Namespaces : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    PutDoc("environments.json",
           R"([{"id":"k","type":"k8s","host":"localhost"},{"id":"l","type":"linux","host":"h"}])");
    tools_.Add(
        "kubectl",
        "case \"$*\" in\n"
        "  *projects*) echo 'Error from server (Forbidden): projects.project.openshift.io is "
        "forbidden: User \"u\" cannot list resource \"projects\"' >&2; exit 1;;\n"
        "  *namespaces*) if [ -f '" +
            tools_.File("forbid") +
            "' ]; then\n"
            "    echo 'Error from server (Forbidden): namespaces is forbidden: User \"u\" cannot "
            "list resource \"namespaces\" in API group \"\" at the cluster scope' >&2; exit 1; fi\n"
            "    printf 'default\\nkube-system\\n';;\n"
            "  *version*) echo 'clientVersion: v1.30';;\n"
            "  *deploy*) echo 'deployment.apps/web';;\n"
            "esac\n");
  }
  FakeTools tools_;
};

TEST_F(Namespaces, ListsTheClusterOrSaysWhyNot) {
  auto r = Call("GET", "/api/environments/namespaces?envId=%20k%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"envId\":\"k\",\"namespaces\":[\"default\",\"kube-system\"],\"listable\":true}\n");

  ASSERT_TRUE(WriteFile(tools_.File("forbid"), ""));
  r = Call("GET", "/api/environments/namespaces?envId=k");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json.as_object().at("listable").as_bool());
  EXPECT_TRUE(r.json.as_object().at("namespaces").as_array().empty());
  EXPECT_FALSE(json::GetString(r.json, "message").empty());

  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "envId is required"},
      {"?envId=nope", 404, "unknown environment: nope"},
      {"?envId=l", 400, "environment l is not kubernetes"},
  };
  for (const auto& c : cases) {
    auto bad = Call("GET", "/api/environments/namespaces" + c.query);
    EXPECT_EQ(bad.status, c.status) << c.query;
    EXPECT_EQ(bad.error(), c.error) << c.query;
  }
  EXPECT_EQ(
      Call("GET", "/api/environments/namespaces?envId=k", "", TokenFor(auth::Role::kViewer, {"l"}))
          .error(),
      "this token is not scoped to environment k");
}

TEST_F(Namespaces, AClusterIsTestedWithKubectl) {
  auto r = Post("/api/environments/test", R"({"envId":"k"})");
  EXPECT_EQ(
      r.body,
      "{\"ok\":true,\"output\":\"clientVersion: v1.30\\ndeployment.apps/web\",\"auth\":\"\"}\n");
}

}  // namespace
}  // namespace vl::modules::settings::environments
