// User management from the command line and the account stores of a server run, with the
// panel started as a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "auth/user_store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "base/timefmt.h"
#include "panel_port.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// A fresh data directory for the panel, removed with everything in it when the object goes.
class DataDir {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string users() const { return dir_.File("config/users.json"); }

 private:
  vl::testing::TempDir dir_{"vl-users"};
};

ProcessSpec Spec(const DataDir& data, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {VL_PANEL_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                  "VL_MODE=offline",
                  "VL_NO_BROWSER=1",
                  "VL_DATA_DIR=" + data.path(),
                  "VL_ADDR=",
                  "VL_AUTH_DISABLED=",
                  "CONTROL_PLANE_DSN=",
                  "VL_ADMIN_USER=",
                  "VL_ADMIN_PASSWORD=",
                  "VL_TRUSTED_PROXIES="};
  spec.timeout = 60s;
  return spec;
}

struct Run {
  int code = -1;
  std::string out, err;
};

Run Velmora(const DataDir& data, std::vector<std::string> args) {
  auto r = RunProcess(Spec(data, std::move(args)));
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  return {r->exit_code, r->out, r->err};
}

std::vector<std::string> Lines(const std::string& text) {
  auto lines = Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::shared_ptr<auth::UserStore> Users(const DataDir& data) {
  auto s = auth::LoadUserStore(data.users());
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

constexpr std::string_view kPasswordLine = "Password (shown once, store it now): ";

TEST(AddUser, CreatesAViewerAndShowsThePasswordOnce) {
  DataDir data;
  auto r = Velmora(data, {"-adduser", "alice"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "User \"alice\" saved with role \"viewer\".");
  ASSERT_TRUE(lines[1].starts_with(kPasswordLine)) << lines[1];
  std::string password = lines[1].substr(kPasswordLine.size());
  EXPECT_EQ(password.size(), 24u);

  auto users = Users(data);
  auto alice = users->Get("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->Role, "viewer");
  EXPECT_EQ(alice->Persona, "");
  EXPECT_TRUE(alice->EnvRoles.empty());
  EXPECT_TRUE(users->VerifyPassword("alice", password));
  struct stat st;
  ASSERT_EQ(::stat(data.users().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The password appears nowhere else.
  EXPECT_EQ(r.err.find(password), std::string::npos);
  auto log = ReadFile(data.path() + "/logs/server.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find(password), std::string::npos);
  EXPECT_EQ(ReadFile(data.users())->find(password), std::string::npos);
}

TEST(AddUser, RoleAdminPersonaAndEnvironmentRoles) {
  DataDir data;
  auto r = Velmora(
      data, {"-adduser", "alice", "-role", "Admin", "-persona", "DBA", "-envroles", "prod=viewer"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "User \"alice\" saved with role \"admin\" and persona \"dba\".");
  EXPECT_EQ(lines[1], "Restricted on: prod=viewer");
  EXPECT_TRUE(lines[2].starts_with(kPasswordLine));
  auto alice = Users(data)->Get("alice");
  EXPECT_EQ(alice->Role, "admin");
  EXPECT_EQ(alice->Persona, "dba");
  EXPECT_EQ(alice->EnvRoles, (auth::EnvRoleNames{{"prod", "viewer"}}));

  auto spaced = Velmora(data, {"-adduser", "bob", "-envroles", "prod=viewer, staging = operator"});
  ASSERT_EQ(spaced.code, 0) << spaced.err;
  EXPECT_EQ(Lines(spaced.out)[1], "Restricted on: prod=viewer,staging=operator");
}

TEST(AddUser, AnExistingUserKeepsEverythingButPasswordAndRole) {
  DataDir data;
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  ASSERT_TRUE(WriteFile(data.users(),
                        R"({"users": [{"username": "alice", "passwordHash": "", "role": "admin",
    "persona": "qa", "envRoles": {"prod": "viewer"}, "email": "alice@example.com",
    "identities": [{"provider": "google", "subject": "g1", "linkedAt": "2025-03-01T09:00:00Z"}]}]})"));
  auto r = Velmora(data, {"-adduser", "alice", "-role", "operator"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out)[0], "User \"alice\" saved with role \"operator\".");
  auto alice = Users(data)->Get("alice");
  EXPECT_EQ(alice->Role, "operator");
  EXPECT_EQ(alice->Persona, "qa");
  EXPECT_EQ(alice->EnvRoles, (auth::EnvRoleNames{{"prod", "viewer"}}));
  EXPECT_EQ(alice->Email, "alice@example.com");
  ASSERT_EQ(alice->Identities.size(), 1u);
  EXPECT_FALSE(alice->PasswordHash.empty());
}

TEST(AddUser, BadFlagsStopWithTheirMessage) {
  DataDir data;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-adduser", "alice", "-role", "boss"},
       "unknown role \"boss\" (valid: viewer, operator, deployer, admin)"},
      {{"-adduser", "alice", "-persona", "ops"},
       "unknown persona \"ops\" (valid: developer, devops, dba, qa, manager, user)"},
      {{"-adduser", "alice", "-envroles", "prod"},
       "bad -envroles entry \"prod\": want env=role, e.g. prod=viewer"},
      {{"-adduser", "alice", "-envroles", "prod=boss"},
       "-envroles \"prod\": unknown role \"boss\" (valid: viewer, operator, deployer, admin)"},
      {{"-adduser", "alice", "-envroles", "prod=viewer,prod=admin"},
       "-envroles names environment \"prod\" twice"},
      {{"-adduser", "al"}, "Failed to save user: a username needs at least 3 characters"},
      {{"-deluser", "bob"}, "user \"bob\" not found"},
      {{"-setpersona", "bob", "-persona", "qa"}, "Failed to set persona: user \"bob\" not found"},
      {{"-setenvroles", "bob", "-envroles", "prod=viewer"}, "user \"bob\" not found"},
  };
  for (const auto& c : cases) {
    auto r = Velmora(data, c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
  EXPECT_EQ(Users(data)->Count(), 0u);
}

TEST(ManageUsers, PersonasEnvironmentRolesDeletionAndTheList) {
  DataDir data;
  auto empty = Velmora(data, {"-listusers"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "No users configured \xe2\x80\x94 authentication is disabled.\n");

  ASSERT_EQ(Velmora(data, {"-adduser", "alice", "-role", "admin"}).code, 0);
  ASSERT_EQ(Velmora(data, {"-adduser", "bob", "-envroles", "staging=viewer,prod=operator"}).code,
            0);

  auto persona = Velmora(data, {"-setpersona", "alice", "-persona", "DevOps"});
  EXPECT_EQ(persona.code, 0) << persona.err;
  EXPECT_EQ(persona.out, "User \"alice\" now has persona \"devops\".\n");
  auto env = Velmora(data, {"-setenvroles", "alice", "-envroles", "prod=viewer"});
  EXPECT_EQ(env.out, "User \"alice\" is now restricted on: prod=viewer\n");

  auto list = Velmora(data, {"-listusers"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, Sprintf("%-24s %-10s %-10s %s\n", "alice", "admin", "devops", "prod=viewer") +
                          Sprintf("%-24s %-10s %-10s %s\n", "bob", "viewer", "-",
                                  "prod=operator,staging=viewer"));

  auto cleared = Velmora(data, {"-setenvroles", "alice"});
  EXPECT_EQ(cleared.out,
            "User \"alice\" now has no per-environment roles (their role applies everywhere).\n");
  auto no_persona = Velmora(data, {"-setpersona", "alice"});
  EXPECT_EQ(no_persona.out, "User \"alice\" now has no persona (all features).\n");
  auto alice = Users(data)->Get("alice");
  EXPECT_TRUE(alice->EnvRoles.empty());
  EXPECT_EQ(alice->Persona, "");

  // -adduser wins over -deluser.
  auto both = Velmora(data, {"-adduser", "carol", "-deluser", "bob"});
  EXPECT_EQ(both.code, 0);
  EXPECT_TRUE(Users(data)->Get("bob"));
  EXPECT_TRUE(Users(data)->Get("carol"));

  auto del = Velmora(data, {"-deluser", "bob"});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out, "User \"bob\" deleted.\n");
  EXPECT_FALSE(Users(data)->Get("bob"));
}

// ---- The account stores of a server run ---------------------------------------------------

// Starts the panel, waits until it answers, runs `during` with its address, stops it; gives its
// exit code, its output and its log.
Run ServeBriefly(const DataDir& data, std::vector<std::string> env = {},
                 std::string host = "127.0.0.1",
                 const std::function<void(const std::string& addr)>& during = nullptr) {
  std::vector<std::string> args = {"-addr", host + ":0"};
  ProcessSpec spec = Spec(data, args);
  spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
  spec.merge_stderr = true;
  auto p = Process::Start(spec);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return {};
  std::mutex mu;
  std::string out;
  std::atomic<bool> done{false};
  ProcessResult result;
  std::thread waiter([&] {
    result = (*p)->Wait(Context::Background(), [&](std::string_view s) {
      std::lock_guard lock(mu);
      out.append(s);
    });
    done = true;
  });
  std::string addr;
  for (int i = 0; i < 400 && !done; i++) {
    if (addr.empty()) {
      std::lock_guard lock(mu);
      if (int port = testing::AnnouncedPort(out); port != 0) {
        addr = "127.0.0.1:" + std::to_string(port);
      }
    }
    if (!addr.empty()) {
      if (auto r = http::Get(vl::Context::SystemReach(), "http://" + addr + "/api/ping", 1s);
          r && r->status == 200)
        break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!done && during) during(addr);
  if (!done) (*p)->Signal(SIGTERM);
  waiter.join();
  auto log = ReadFile(data.path() + "/logs/server.log");
  return {result.exit_code, out, log ? *log : ""};
}

// The sessions of accounts that are lowered or removed beside the running panel (its command
// line, or an edit of users.json by hand) are refused once the panel's next look at the file
// comes, at most a second later. (Changes made by the panel itself apply at the very next
// request; the account store's tests show that.)
TEST(ServerRun, SessionsOfAccountsChangedBesideThePanelAreRefusedWithinASecond) {
  DataDir data;
  std::map<std::string, std::string> passwords;
  for (const char* name : {"alice", "bob", "carol"}) {
    auto r = Velmora(data, {"-adduser", name, "-role", "admin"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& line : Lines(r.out)) {
      if (line.starts_with(kPasswordLine)) passwords[name] = line.substr(kPasswordLine.size());
    }
  }
  auto r = ServeBriefly(data, {}, "127.0.0.1", [&](const std::string& addr) {
    const std::string base = "http://" + addr;
    testing::PanelCookies cookies;
    for (const auto& [name, password] : passwords) {
      cookies[name] = testing::SignIn(base + "/api/login", name, password);
    }
    auto status = [&](const std::string& who) {
      return testing::CallPanel(base + "/api/tokens", cookies, "GET", who).status;
    };
    for (const auto& [name, password] : passwords) ASSERT_EQ(status(name), 200) << name;

    struct Case {
      const char* change;
      std::string who;
      std::function<void()> run;
      int refused;
    } cases[] = {
        {"lowered on the command line", "alice",
         [&] {
           ASSERT_EQ(Velmora(data, {"-adduser", "alice", "-role", "viewer"}).code, 0);
         },
         403},
        {"removed on the command line", "bob",
         [&] {
           ASSERT_EQ(Velmora(data, {"-deluser", "bob"}).code, 0);
         },
         401},
        {"removed from users.json by hand", "carol",
         [&] {
           auto doc = json::Parse(*ReadFile(data.users()));
           ASSERT_TRUE(doc);
           json::Array kept;
           for (const auto& u : doc->at("users").as_array()) {
             if (json::GetString(u, "username") != "carol") kept.push_back(u);
           }
           doc->as_object()["users"] = std::move(kept);
           // As an editor saves: a new file put in place.
           ASSERT_TRUE(WriteFile(data.users() + ".new", json::Write(*doc)));
           ASSERT_EQ(::rename((data.users() + ".new").c_str(), data.users().c_str()), 0);
         },
         401},
    };
    for (const auto& c : cases) {
      c.run();
      auto changed = std::chrono::steady_clock::now();
      int got = status(c.who);
      // The bound leaves room for a loaded machine beside the second the panel may wait.
      while (got == 200 && std::chrono::steady_clock::now() - changed < 3s) {
        std::this_thread::sleep_for(50ms);
        got = status(c.who);
      }
      EXPECT_EQ(got, c.refused) << c.change;
    }
    EXPECT_EQ(status("alice"), 403);  // lowered, the session stays, at its new role
  });
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST(ServerRun, AccountFilesThatDoNotLoadStopStartUp) {
  DataDir data;
  ASSERT_TRUE(MkdirAll(data.path() + "/config"));
  ASSERT_TRUE(WriteFile(data.users(), R"({"users": [{"username": "bob", "role": "owner"}]})"));
  auto bad_users = ServeBriefly(data);
  EXPECT_EQ(bad_users.code, 1);
  EXPECT_NE(
      bad_users.out.find("Failed to load config/users.json: user \"bob\": unknown role \"owner\""),
      std::string::npos)
      << bad_users.out;

  ASSERT_TRUE(WriteFile(data.users(), R"({"users": null})"));
  ASSERT_TRUE(WriteFile(data.path() + "/config/tokens.json", "{oops"));
  auto bad_tokens = ServeBriefly(data);
  EXPECT_EQ(bad_tokens.code, 1);
  EXPECT_NE(bad_tokens.out.find("Failed to load config/tokens.json: parsing config/tokens.json: "),
            std::string::npos)
      << bad_tokens.out;
}

TEST(ServerRun, TheAdministratorFromTheEnvironmentAndRememberedSessions) {
  DataDir data;
  ASSERT_EQ(Velmora(data, {"-adduser", "alice"}).code, 0);
  std::string now = FormatRFC3339Nano(Now());
  ASSERT_TRUE(WriteFile(
      data.path() + "/config/sessions.json",
      R"({"sessions": [{"tokenHash": "h1", "username": "alice", "role": "viewer", "createdAt": ")" +
          now + R"(", "lastSeen": ")" + now +
          R"("}, {"tokenHash": "h2", "username": "gone", "role": "viewer", "createdAt": ")" + now +
          R"(", "lastSeen": ")" + now + R"("}]})"));
  auto r =
      ServeBriefly(data, {"VL_ADMIN_USER=root-admin", "VL_ADMIN_PASSWORD=a-long-enough-password"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Account \"root-admin\" created as admin from VL_ADMIN_USER"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Restored 1 remembered session(s) from config/sessions.json"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("NOTE: authentication is disabled"), std::string::npos) << r.out;
  auto admin = Users(data)->Get("root-admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_TRUE(Users(data)->VerifyPassword("root-admin", "a-long-enough-password"));
  // The session of the account that no longer exists left the file.
  auto sessions = ReadFile(data.path() + "/config/sessions.json");
  ASSERT_TRUE(sessions);
  EXPECT_NE(sessions->find("\"h1\""), std::string::npos);
  EXPECT_EQ(sessions->find("\"h2\""), std::string::npos);

  // With users, a non-loopback address is allowed (with its plain-HTTP warning).
  auto open = ServeBriefly(data, {}, "0.0.0.0");
  EXPECT_EQ(open.code, 0) << open.out;
  EXPECT_EQ(open.out.find("Refusing to listen"), std::string::npos) << open.out;
}

TEST(ServerRun, ALoopbackPanelRefusesForeignHostNames) {
  DataDir data;  // no users: every request would act as the local admin
  int refused = 0, served = 0;
  std::string error;
  auto r = ServeBriefly(data, {}, "127.0.0.1", [&](const std::string& addr) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.url = "http://" + addr + "/api/ws/events";
    req.header.Set("Host", "rebound.attacker.example");
    auto foreign = http::Do(req);
    ASSERT_TRUE(foreign) << foreign.error().message();
    refused = foreign->status;
    error = foreign->body;
    req.header.Set("Host", addr);
    auto own = http::Do(req);
    ASSERT_TRUE(own) << own.error().message();
    served = own->status;
  });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(refused, 403);
  EXPECT_EQ(error,
            "{\"error\":\"this panel answers only on localhost, its -addr host and the hosts of "
            "VL_TRUSTED_ORIGINS; open it through one of those addresses\"}\n");
  EXPECT_NE(served, 403);  // the gate let it through to the socket's own checks
  auto audit = ReadFile(data.path() + "/logs/audit.log");
  ASSERT_TRUE(audit);
  EXPECT_NE(audit->find("\"action\":\"request.denied\""), std::string::npos) << *audit;
  EXPECT_NE(audit->find("(host: rebound.attacker.example)"), std::string::npos) << *audit;
  EXPECT_NE(audit->find("\"result\":\"denied\""), std::string::npos) << *audit;
}

}  // namespace
}  // namespace vl
