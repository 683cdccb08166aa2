// Secret references and saved passwords with the panel as a process: only a caller that reaches
// this machine saves a reference, what a reference reads shows in no answer, log or audit line,
// a saved password does not follow its environment to a new host, and an account lowered on an
// environment or on this machine is held there by the connection test and the VPN credentials.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "audit_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/net_fixture.h"
#include "base/testing/temp_dir.h"
#include "counting_listener.h"
#include "monitor_panel.h"
#include "panel_process.h"
#include "scope_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using Reply = vl::testing::PanelReply;

constexpr std::string_view kMarker = "q7-marker-Zt4w";
constexpr std::string_view kLocal = R"({"host": "localhost", "id": "local", "type": "linux"})";
// Names under .invalid never resolve, so a connection attempt to staging or prod reaches no real
// server.
constexpr std::string_view kStaging =
    R"({"host": "staging.invalid", "id": "staging", "type": "linux"})";
constexpr std::string_view kProd = R"({"host": "prod.invalid", "id": "prod", "type": "linux"})";

std::string List(const std::vector<std::string>& entries) { return "[" + Join(entries, ",") + "]"; }
// prod with more members.
std::string ProdWith(std::string_view members) {
  // Cuts the closing brace off kProd and adds the members behind a comma: "password": "x" gives
  // {"host": "prod.invalid", "id": "prod", "type": "linux", "password": "x"}. The members must be
  // at least one, written without braces, or the result is not valid JSON.
  std::string e(kProd);
  return e.substr(0, e.size() - 1) + ", " + std::string(members) + "}";
}
// Compared as exact text with the file after refused saves, so even a rewrite with other spacing
// would show.
const std::string kEnvironments =
    List({std::string(kLocal), std::string(kProd), std::string(kStaging)});

using vl::testing::CountingListener;

// One panel for the file: ada (admin), pete (admin, viewer on local and staging), and the
// tokens ada makes.
class SecretRefs : public vl::testing::ScopePanelTest {
 protected:
  static void SetUpTestSuite() {
    // pete is an admin whose role is lowered on local and staging; prod is not in his list.
    StartPanel("vl-secret-refs",
               {{"ada", "admin", ""}, {"pete", "admin", "local=viewer,staging=viewer"}});
  }
  static void TearDownTestSuite() { StopPanel(); }

  void SetUp() override {
    // Written straight to disk under the running panel, so environments saved by an earlier test
    // do not carry over. The vault is not reset here; a test that stores a password for prod has
    // to clear it itself.
    ASSERT_TRUE(WriteFile(Config("environments.json"), kEnvironments));
    ASSERT_TRUE(WriteFile(Config("custom_actions.json"),
                          R"([{"id": "hello", "name": "hello", "command": "echo hello",
                               "target": "env"}])"));
  }

  // A new token of ada's with `role`, limited to `envs` when given.

  static size_t Denied(const std::string& user) {
    // Inside these tests this hides the base class's function of the same name, which returns the
    // entries. A number is enough for comparing before and after.
    size_t n = 0;
    for (auto& e : vl::testing::AuditEntries(*data_, "request.denied")) {
      n += json::GetString(e, "user") == user ? 1 : 0;
    }
    return n;
  }
  // Whether the vault holds a user name or a password for `id`.
  static bool VaultHas(const std::string& id) {
    auto v = json::Parse(Call("GET", "/api/environments/credential", "ada").body);
    if (!v) return false;
    // An id in either list counts, so a refused save must have left neither a user name nor a
    // password.
    for (const char* list : {"usernames", "saved"}) {
      const json::Value* ids = v->as_object().if_contains(list);
      if (ids != nullptr && ids->is_object() && ids->as_object().contains(id)) return true;
    }
    return false;
  }
  // Everything the panel wrote to its logs folder and its output.
  static std::string Logs() {
    std::string all = panel_->Output();
    // With an error code, a logs folder that does not exist gives an empty walk instead of an
    // exception.
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(*data_ + "/logs", ec)) {
      if (f.is_regular_file()) all += ReadFile(f.path().string()).value_or("");
    }
    return all;
  }
};

TEST_F(SecretRefs, OnlyACallerThatReachesThisMachineSavesAReference) {
  const std::string prod_token = Token("ci", {"prod"});
  ASSERT_FALSE(prod_token.empty());
  struct Change {
    std::string name, path, body;
  };
  // The first three would store the reference, in the environment list or in the vault. The last
  // only uses it for one connection test, and has to be refused all the same.
  const std::vector<Change> changes = {
      {"a key file", "/api/environments",
       List({std::string(kLocal), ProdWith(R"("targetKey": "file:/etc/shadow")"),
             std::string(kStaging)})},
      {"a password variable", "/api/environments",
       List({std::string(kLocal), ProdWith(R"("password": "env:VL_DATA_DIR")"),
             std::string(kStaging)})},
      {"a vault password", "/api/environments/credential",
       R"({"envId": "prod", "username": "u", "password": "file:/etc/shadow"})"},
      {"a key typed into a test", "/api/environments/test",
       json::Write(json::Object{{"envId", "prod"},
                                {"id", "prod"},
                                {"host", "prod.invalid"},
                                {"type", "linux"},
                                {"targetKey", "file:/etc/shadow"}})},
  };
  const std::string why = " (a secret reference reads this machine)";
  // Each row holds what Call signs in with, the name the audit log uses for that caller, and the
  // expected error. The token reaches prod but not local, and pete is only a viewer on local, so
  // both fail on this machine although the change is about prod.
  for (const auto& [who, user, error] :
       {std::tuple{prod_token, std::string("token:ci"),
                   "this token is not scoped to environment local" + why},
        std::tuple{std::string("pete"), std::string("pete"),
                   "your account is restricted to viewer on environment local" + why}}) {
    size_t before = Denied(user);
    for (const auto& c : changes) {
      auto r = Call("POST", c.path, who, c.body);
      EXPECT_EQ(r.status, 403) << user << ", " << c.name << ": " << r.body;
      EXPECT_EQ(r.error(), error) << user << ", " << c.name;
    }
    EXPECT_EQ(Doc("environments.json"), kEnvironments) << user;
    EXPECT_FALSE(VaultHas("prod")) << user;
    // One denial per change, so four more than before for each caller. The entries may reach the
    // file after the answers, hence the wait.
    EXPECT_TRUE(vl::testing::WaitFor([&] { return Denied(user) >= before + changes.size(); }, 5s))
        << user;
  }

  // An admin who reaches this machine saves one.
  auto saved = Call("POST", "/api/environments", "ada", changes[0].body);
  // This is the body that was refused first above, so the difference lies in who sends it. It
  // comes last because a successful save changes the file that the refusals are compared with.
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(Doc("environments.json").find("file:/etc/shadow"), std::string::npos);
}

TEST_F(SecretRefs, WhatAReferenceReadsIsNeverShown) {
  vl::testing::TempDir files("vl-secret-refs-files");
  const std::string secret = files.File("shadow");
  // Several lines in the form of a shadow file: readable, but not a key, so the panel has to
  // report a failure without quoting what it read.
  ASSERT_TRUE(WriteFile(secret, "root:" + std::string(kMarker) + ":19000:0:99999:7:::\n" +
                                    "daemon:*:19000:0:99999:7:::\n"));
  const std::string named = files.File("named");  // one line: read as the path of a key
  // Here the marker is itself the path that gets looked up and not found, so an error message
  // naming that path would give the content away.
  ASSERT_TRUE(WriteFile(named, std::string(kMarker) + "\n"));
  auto saved =
      Call("POST", "/api/environments", "ada",
           List({std::string(kLocal), ProdWith(Sprintf(R"("targetKey": %q)", "file:" + secret)),
                 Sprintf(R"({"host": "staging.invalid", "id": "staging", "type": "linux",
                        "targetKey": "env:VL_DATA_DIR"})"),
                 Sprintf(R"({"host": "qa.invalid", "id": "qa", "type": "linux", "targetKey": %q})",
                         "file:" + named)}));
  ASSERT_EQ(saved.status, 200) << saved.body;

  // The bytes are a UTF-8 long dash. Together with the closing parenthesis added below, the whole
  // phrase has to match, as in "env:VL_DATA_DIR: not a private key)", so nothing read from the
  // reference can stand between the reason and the parenthesis.
  const std::string tried = "(keys tried \xE2\x80\x94 ";
  struct Case {
    std::string env, told;
  } cases[] = {
      {"prod", "file:" + secret + ": not a private key"},
      {"staging", "env:VL_DATA_DIR: not a private key"},
      {"qa", "file:" + named + ": the key file it names cannot be read: no such file or directory"},
  };
  std::string answers;
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/environments/test", "ada", Sprintf(R"({"envId": %q})", c.env));
    // A connection test that fails still answers 200; the failure is in the body's error member.
    ASSERT_EQ(r.status, 200) << c.env << ": " << r.body;
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_NE(json::GetString(*v, "error").find(tried + c.told + ")"), std::string::npos)
        << c.env << ": " << r.body;
    answers += r.body;
  }
  // The routes that run on prod tell the same, and so do their audit lines.
  const std::string try_body = json::Write(json::Object{
      {"action", json::Object{{"name", "hello"}, {"command", "echo hello"}, {"target", "env"}}},
      {"envId", "prod"}});
  // The status of these calls is not checked; their bodies are collected for the searches below.
  answers += Call("POST", "/api/custom-actions/try", "ada", try_body).body;
  answers +=
      Call("POST", "/api/custom-actions/run", "ada", R"({"id": "hello", "envId": "prod"})").body;
  answers += Call("GET", "/api/processes?envId=prod", "ada").body;
  answers += Call("GET", "/api/files/download?envId=prod&path=/etc/hostname", "ada").body;
  EXPECT_NE(answers.find("file:" + secret + ": not a private key"), std::string::npos) << answers;
  // The audit line must be on disk before Logs() reads the folder, or the search for the marker
  // would pass over it.
  ASSERT_TRUE(vl::testing::WaitFor(
      [&] { return !vl::testing::AuditEntries(*data_, "custom_action.try").empty(); }, 10s));

  const std::string all = answers + Logs();
  EXPECT_EQ(all.find(kMarker), std::string::npos) << all;
  // The data folder is VL_DATA_DIR's value: the tests' answers do not hold it.
  EXPECT_EQ(answers.find(*data_), std::string::npos) << answers;
}

TEST_F(SecretRefs, AMovedEnvironmentDoesNotTakeItsSavedPasswordAlong) {
  CountingListener elsewhere("127.0.0.2");
  ASSERT_TRUE(elsewhere.ok());
  auto closed = vl::testing::ClosedLoopbackPort();
  ASSERT_TRUE(closed);
  // Builds a prod record; more is placed before the closing brace and so has to begin with a
  // comma.
  auto at = [](const std::string& host, int port, std::string_view more = "") {
    return Sprintf(R"({"host": %q, "id": "prod", "type": "linux", "port": %d%s})", host, port,
                   more);
  };
  const std::string saved_list =
      List({std::string(kLocal), at("127.0.0.3", *closed, R"(, "password": "pw-Old-31")"),
            std::string(kStaging)});
  ASSERT_EQ(Call("POST", "/api/environments", "ada", saved_list).status, 200);
  ASSERT_TRUE(VaultHas("prod"));
  // Taken from the file after the save, not from the text that was sent, because the panel may
  // write the list in its own form.
  const std::string stored = Doc("environments.json");

  // Pointed at the listener without the password: refused, nothing written.
  auto moved =
      Call("POST", "/api/environments", "ada",
           List({std::string(kLocal), at("127.0.0.2", elsewhere.port()), std::string(kStaging)}));
  // 400 and not 403: ada may make this change, but the request lacks the password.
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_EQ(moved.error(),
            "environment \"prod\" has a new host; enter the password again to send it to a new "
            "server");
  EXPECT_EQ(Doc("environments.json"), stored);

  // A test of the record at the new host with the saved password is an admin's call.
  const std::string operator_token = Token("ops", {}, "operator");
  // envId names the environment whose saved password would be used, while host and port point at
  // the listener.
  auto tested = Call("POST", "/api/environments/test", operator_token,
                     json::Write(json::Object{{"envId", "prod"},
                                              {"id", "prod"},
                                              {"host", "127.0.0.2"},
                                              {"port", elsewhere.port()},
                                              {"type", "linux"}}));
  EXPECT_EQ(tested.status, 403) << tested.body;
  EXPECT_EQ(tested.error(),
            "testing another host with a saved environment's password requires admin role");
  // The saved record is tried where it was saved.
  auto own = Call("POST", "/api/environments/test", operator_token, R"({"envId": "prod"})");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("connection refused"), std::string::npos) << own.body;
  // Neither the refused save nor the refused test opened a connection to the new host, so no
  // password can have gone there.
  EXPECT_EQ(elsewhere.accepted(), 0);

  // With the password typed again the move is saved.
  auto retyped = Call(
      "POST", "/api/environments", "ada",
      List({std::string(kLocal), at("127.0.0.2", elsewhere.port(), R"(, "password": "pw-New-32")"),
            std::string(kStaging)}));
  EXPECT_EQ(retyped.status, 200) << retyped.body;
  EXPECT_NE(Doc("environments.json").find("127.0.0.2"), std::string::npos);
  (void)Call("POST", "/api/environments/credential", "ada", R"({"envId": "prod", "clear": true})");
}

TEST_F(SecretRefs, TheLoweredAccountNeitherTestsByIdNorSavesVPNCredentials) {
  // Limited to prod, while the expected error shows that VPN credentials count as belonging to
  // local.
  const std::string prod_token = Token("vpn", {"prod"});
  const std::string vpn = R"({"client": "openvpn", "username": "u", "password": "p"})";
  // who is what Call signs in with and user the name in the audit log. The first case sends only
  // id and no envId, so the role on staging has to be applied from the id alone.
  struct Case {
    std::string who, user, method, path, body, error;
  } cases[] = {
      {"pete", "pete", "POST", "/api/environments/test",
       R"({"id": "staging", "host": "staging.invalid", "type": "linux"})",
       "testing this environment requires operator role"},
      {"pete", "pete", "PUT", "/api/vpn/credentials", vpn, "this action requires operator role"},
      {prod_token, "token:vpn", "PUT", "/api/vpn/credentials", vpn,
       "this token is not scoped to environment local"},
  };
  // All counts are taken before the first call. pete appears twice, and emplace keeps his first
  // count.
  std::map<std::string, size_t> before;
  for (const auto& c : cases) before.emplace(c.user, Denied(c.user));
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.who, c.body);
    EXPECT_EQ(r.status, 403) << c.path << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  EXPECT_FALSE(VaultHas("vpn:openvpn"));
  EXPECT_TRUE(vl::testing::WaitFor(
      [&] {
        // pete is refused twice and the token once.
        return Denied("pete") >= before["pete"] + 2 && Denied("token:vpn") > before["token:vpn"];
      },
      5s));
}

}  // namespace
}  // namespace vl
