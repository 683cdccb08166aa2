// Access to the panel's own machine with the panel as a process: the panel's own data behind the
// roles of its own routes, tokens scoped away from this machine, links out of the load-test
// folders, and the API client's failures without the URL's password.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "audit_file.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"
#include "panel_process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::testing::TempDir;

// Status 0 means that no response came at all, so a comparison with a real status code fails as
// well.
struct Reply {
  int status = 0;
  std::string body;
};

// A panel on a data folder of the test's with a viewer, a deployer and an admin account.
class PanelAccess : public ::testing::Test {
 protected:
  // Files and accounts are written before the panel starts, and signing in comes last because it
  // needs the running server.
  void SetUp() override {
    // The temporary folder may be reached through a symbolic link, as /tmp is on macOS. Tests
    // compare these paths with the ones in audit entries, so the resolved spelling is used
    // throughout.
    data_ = std::filesystem::canonical(dir_.path()).string();
    ASSERT_TRUE(MkdirAll(data_ + "/config"));
    ASSERT_TRUE(
        WriteFile(data_ + "/config/environments.json",
                  R"([{"id": "e1", "name": "One", "host": "e1.invalid", "type": "linux"}])"));
    // The database client keeps its dumps in a folder of the data folder and opens a SQLite
    // file there.
    ASSERT_TRUE(WriteFile(data_ + "/config/dbclient.yaml",
                          "connections:\n  shop:\n    type: sqlite\n    dsn: " + data_ +
                              "/shop.db\ndefaults:\n  transfer_dir: " + data_ +
                              "/dbclient-backups\n"));
    ASSERT_TRUE(MkdirAll(data_ + "/heapdumps"));
    ASSERT_TRUE(WriteFile(data_ + "/heapdumps/api-42-20260101-000000.hprof", "JAVA PROFILE"));
    ASSERT_TRUE(MkdirAll(data_ + "/dbclient-backups"));
    ASSERT_TRUE(WriteFile(data_ + "/dbclient-backups/shop.sql", "-- dump\n"));
    ASSERT_TRUE(WriteFile(data_ + "/shop.db", "SQLite format 3"));
    ASSERT_TRUE(WriteFile(data_ + "/notes.txt", "plain"));
    for (auto [name, role] :
         {std::pair{"vera", "viewer"}, std::pair{"dave", "deployer"}, std::pair{"ada", "admin"}}) {
      // Accounts are added by the panel's own binary; the password it yields is kept for the
      // sign-in below.
      passwords_[name] = testing::AddUser(VL_PANEL_BINARY, data_, name, role);
    }
    panel_ = std::make_unique<vl::testing::MonitorPanel>(data_);
    for (const auto& [name, password] : passwords_) cookies_[name] = SignIn(name, password);
  }

  std::string SignIn(const std::string& name, const std::string& password) {
    return vl::testing::SignIn(panel_->URL("/api/login"), name, password);
  }

  // A request as the account `who` (a name of the fixture) or with the bearer token `who`.
  Reply Call(std::string method, std::string path, const std::string& who, std::string body = "") {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = std::move(method);
    req.url = panel_->URL(path);
    req.body = std::move(body);
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    // A name with a stored cookie is sent as that account's session; any other string is taken for
    // a token's secret. A misspelt account name would therefore go out as a bearer token.
    if (auto c = cookies_.find(who); c != cookies_.end()) {
      req.header.Set("Cookie", c->second);
    } else {
      req.header.Set("Authorization", "Bearer " + who);
    }
    req.timeout = 30s;
    auto r = http::Do(req);
    // Only a request that got no response fails here. Error statuses such as 403 are returned for
    // the test to judge.
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? Reply{r->status, r->body} : Reply{};
  }

  // Creates the token as the admin and returns its secret, or "" if the reply is not JSON. An
  // empty `envs` leaves the token unscoped.
  std::string Token(const std::string& role, const std::vector<std::string>& envs) {
    json::Array scope;
    for (const auto& e : envs) scope.emplace_back(e);
    // The name is built from the role and the number of environments: operator with {"e1"} gives
    // "t-operator1", admin with {} gives "t-admin0". Audit entries show it as "token:t-operator1",
    // and the tests search for exactly that, so changing the pattern means changing them too.
    auto r = Call("POST", "/api/tokens", "ada",
                  json::Write(json::Object{{"name", "t-" + role + std::to_string(envs.size())},
                                           {"role", role},
                                           {"envs", scope},
                                           {"ttlDays", 0}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    return v ? json::GetString(*v, "secret") : "";
  }

  // The audit entries whose action is `action`, once the panel has written them.
  std::vector<json::Value> Audits(std::string_view action) {
    return vl::testing::AuditEntries(data_, action);
  }

  // The order matters: members are destroyed in reverse, so panel_ goes first, while the data
  // folder its process works in is still there.
  TempDir dir_{"vl-access"};
  std::string data_;
  std::map<std::string, std::string> passwords_, cookies_;
  std::unique_ptr<vl::testing::MonitorPanel> panel_;
};

// Asks for the same files once as viewer and once as admin. The admin's 200 shows that the
// viewer's 403 comes from the role and not from a wrong path.
TEST_F(PanelAccess, ThePanelsOwnDataNeedsTheRolesOfItsOwnRoutes) {
  // One file for each protected place: the heap dumps, the database client's transfer folder and
  // the SQLite file that its configuration names as a connection.
  const std::vector<std::string> stores = {data_ + "/heapdumps/api-42-20260101-000000.hprof",
                                           data_ + "/dbclient-backups/shop.sql",
                                           data_ + "/shop.db"};
  for (const auto& path : stores) {
    auto viewer =
        Call("GET", "/api/files/download?env=local&path=" + http::QueryEscape(path), "vera");
    EXPECT_EQ(viewer.status, 403) << path << ": " << viewer.body;
    // The heap dump's content begins with "JAVA PROFILE", so this catches a refusal that still
    // leaks some of the file.
    EXPECT_EQ(viewer.body.find("JAVA"), std::string::npos);
    auto admin =
        Call("GET", "/api/files/download?env=local&path=" + http::QueryEscape(path), "ada");
    EXPECT_EQ(admin.status, 200) << path << ": " << admin.body;
    EXPECT_EQ(admin.body, *ReadFile(path));
  }
  // A heap dump takes an admin even to be listed or read through the host file routes.
  EXPECT_EQ(Call("POST", "/api/fs/list", "dave",
                 json::Write(json::Object{{"path", data_ + "/heapdumps"}}))
                .status,
            403);
  // Everything else in the data folder keeps its access.
  EXPECT_EQ(
      Call("GET", "/api/files/download?env=local&path=" + http::QueryEscape(data_ + "/notes.txt"),
           "vera")
          .status,
      200);
  // A deployer may not write into the database client's folder.
  auto write = Call(
      "POST", "/api/fs/write", "dave",
      json::Write(json::Object{{"path", data_ + "/dbclient-backups/new.sql"}, {"content", "x"}}));
  EXPECT_EQ(write.status, 403) << write.body;
  // The status alone would not show whether the file had been written before the refusal, so the
  // disk is checked too.
  EXPECT_FALSE(FileExists(data_ + "/dbclient-backups/new.sql"));

  // The target in these entries is the route without its query, so it does not tell the three
  // files apart; they are counted instead.
  auto denied = Audits("request.denied");
  int vera = 0;
  for (const auto& e : denied) {
    if (json::GetString(e, "user") == "vera" &&
        json::GetString(e, "target") == "/api/files/download")
      vera++;
  }
  // One refusal for each store. Her allowed download of notes.txt must not add a fourth.
  EXPECT_EQ(vera, 3);
  // Refused downloads must not appear as downloads as well, so notes.txt is the only target the
  // viewer may have here. The admin's entries are passed over.
  for (const auto& e : Audits("files.download")) {
    if (json::GetString(e, "user") != "vera") continue;
    EXPECT_EQ(json::GetString(e, "target"), "local:" + data_ + "/notes.txt") << json::Write(e);
  }
}

TEST_F(PanelAccess, ATokenScopedAwayFromThisMachineIsRefusedOnEveryRouteThatActsOnIt) {
  // Both tokens have the same role and differ only in scope, so a different outcome on a route
  // comes from the scope.
  const std::string scoped = Token("operator", {"e1"});
  const std::string unscoped = Token("operator", {});
  ASSERT_FALSE(scoped.empty());
  struct Route {
    std::string method, path, body;
    bool quick;  // answers at once when it gets past the scope (no scan of the disk)
  };
  // The bodies name things that do not exist or leave out what the action needs, so that even a
  // request that gets through has little to act on.
  const std::vector<Route> routes = {
      {"GET", "/api/hostclean/categories", "", true},
      {"POST", "/api/hostclean/scan", "{}", false},
      // Without confirmation: nothing is ever cleaned, whoever gets through.
      {"POST", "/api/hostclean/clean", "{}", true},
      {"GET", "/api/hostclean/schedules", "", true},
      {"GET", "/api/diskmap/scopes", "", true},
      {"POST", "/api/diskmap/analyze", R"({"scope": "no-such-scope"})", false},
      {"POST", "/api/dupfind/search", R"({"scope": "no-such-scope"})", false},
      {"GET", "/api/host/processes", "", true},
      {"GET", "/api/host/metrics", "", true},
      {"GET", "/api/app/memory", "", true},
      {"POST", "/api/host/pick-folder", "{}", true},
      {"GET", "/api/files/download?env=local&path=" + http::QueryEscape(data_ + "/notes.txt"), "",
       true},
      {"GET", "/api/vpn", "", true},
      {"POST", "/api/vpn/connect", R"({"client": "no-such-app"})", true},
  };
  for (const auto& route : routes) {
    auto r = Call(route.method, route.path, scoped, route.body);
    EXPECT_EQ(r.status, 403) << route.path << ": " << r.body;
    EXPECT_NE(r.body.find("not scoped to environment local"), std::string::npos)
        << route.path << ": " << r.body;
  }
  // A token that reaches this machine gets past the scope.
  for (const auto& route : routes) {
    if (!route.quick) continue;
    auto r = Call(route.method, route.path, unscoped, route.body);
    // Only the missing scope message is checked, not the status: with these bodies a route may
    // well fail for reasons of its own. The text stops before the environment's name, so a refusal
    // for any environment would be caught.
    EXPECT_EQ(r.body.find("not scoped to environment"), std::string::npos)
        << route.path << ": " << r.body;
  }
  size_t refused = 0;
  for (const auto& e : Audits("request.denied")) {
    if (json::GetString(e, "user") == "token:t-operator1") refused++;
  }
  // An exact count: each of the 14 refusals is audited once, none twice.
  EXPECT_EQ(refused, routes.size());
}

// The newest routes on this machine: the phone attached to it, its screen and snapshots, the
// panel's own updates and its start at sign-in. Each refuses an admin token scoped to another
// environment before it does anything, and audits the refusal.
TEST_F(PanelAccess, AnAdminTokenScopedToProdReachesNothingOfThisMachine) {
  // With the admin role the refusals below cannot be put down to too low a role; the scope is the
  // only thing in the way.
  const std::string prod = Token("admin", {"prod"});
  ASSERT_FALSE(prod.empty());
  struct Route {
    std::string method, path, body;
  };
  std::vector<Route> routes;
  for (const char* p :
       {"/api/devices", "/api/devices/browse?device=x", "/api/devices/discover",
        "/api/devices/stats?device=x", "/api/devices/thumb?device=x&path=a.jpg",
        "/api/devices/contacts?device=x", "/api/devices/progress", "/api/devices/pair/qr"}) {
    routes.push_back({"GET", p, ""});
  }
  for (const char* p : {"/api/devices/connect", "/api/devices/preview", "/api/devices/import",
                        "/api/devices/cancel", "/api/devices/contacts/export"}) {
    // One body serves all five routes, so it carries both a device id and an address.
    routes.push_back({"POST", p, R"({"deviceId": "x", "address": "127.0.0.1:5555"})"});
  }
  routes.push_back({"POST", "/api/devices/contacts/parse", ""});
  routes.push_back({"POST", "/api/screenshot", R"({"label": "x"})"});
  routes.push_back({"POST", "/api/recording?label=x", ""});
  routes.push_back({"POST", "/api/record-windows", R"({"mode": "screenshot"})"});
  routes.push_back({"POST", "/api/updates/check", ""});
  routes.push_back({"POST", "/api/updates/install", ""});
  routes.push_back({"POST", "/api/updates/settings", R"({"autoCheck": false})"});
  routes.push_back({"GET", "/api/startup", ""});
  routes.push_back({"POST", "/api/startup", R"({"enabled": true})"});

  for (const auto& route : routes) {
    auto r = Call(route.method, route.path, prod, route.body);
    EXPECT_EQ(r.status, 403) << route.path << ": " << r.body;
    EXPECT_NE(r.body.find("this token is not scoped to environment local"), std::string::npos)
        << route.path << ": " << r.body;
  }
  std::map<std::string, int> refused;
  size_t total = 0;
  for (const auto& e : Audits("request.denied")) {
    if (json::GetString(e, "user") != "token:t-admin1") continue;
    // The audit wording differs from the reply: the reply says "this token is not scoped", the
    // entry leaves out "is". Both texts are compared, so a change to either shows up here.
    EXPECT_EQ(json::GetString(e, "detail"), "this token not scoped to environment local");
    refused[json::GetString(e, "target")]++;
    total++;
  }
  // The total pins one entry per request, which the check per route below cannot do, because two
  // requests share the target /api/startup.
  EXPECT_EQ(total, routes.size());
  for (const auto& route : routes) {
    // Entries hold the path without its query, so "/api/devices/browse?device=x" is looked up as
    // "/api/devices/browse". A path without '?' is kept whole, since find then returns npos.
    EXPECT_GE(refused[route.path.substr(0, route.path.find('?'))], 1) << route.path;
  }
  // Neither action may have left an entry of its own, which would mean that it had gone further
  // than the scope check.
  EXPECT_EQ(Audits("device.connect").size(), 0u);
  EXPECT_EQ(Audits("update.settings").size(), 0u);
}

// The modules that run programs, schedules and clones here: an admin token scoped to prod is
// refused on each before anything runs, is saved or moves, and each refusal is audited.
TEST_F(PanelAccess, AnAdminTokenScopedToProdRunsSchedulesAndClonesNothingHere) {
  const std::string prod = Token("admin", {"prod"});
  ASSERT_FALSE(prod.empty());
  const std::string marker = data_ + "/ran";
  const std::string clone = data_ + "/clone";
  // An empty .git folder gives the scan and register requests below something that looks like a
  // repository.
  ASSERT_TRUE(MkdirAll(clone + "/.git"));
  struct Route {
    std::string method, path, body;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/custom-actions/save",
       json::Write(json::Object{{"actions", json::Array{json::Object{{"name", "tick"},
                                                                     {"command", "touch " + marker},
                                                                     {"cron", "* * * * *"}}}}})},
      {"POST", "/api/jmeter/run-dynamic", R"({"threads": 1, "loops": 1})"},
      {"POST", "/api/jmeter/run", R"({"script": "plan.jmx"})"},
      {"POST", "/api/loadtest/run", R"({"suite": "none"})"},
      {"POST", "/api/loadtest/suites", "[]"},
      {"POST", "/api/artifacts/collect", R"({"action": "Upload"})"},
      {"POST", "/api/git/repos/scan", json::Write(json::Object{{"path", data_}})},
      {"POST", "/api/git/repos", json::Write(json::Object{{"name", "clone"}, {"path", clone}})},
      {"POST", "/api/git/checkout", R"({"repo": "clone", "branch": "main"})"},
      {"POST", "/api/git/clone", R"({"repo": "clone", "project": "x/y"})"},
      {"POST", "/api/dbclient/settings/transferdir", json::Write(json::Object{{"dir", data_}})},
      {"POST", "/api/dbclient/schedules", "{}"},
      {"POST", "/api/jenkins/download", R"({"buildNumber": "1", "jobName": "app"})"},
  };
  // Taken before the requests, so that the files can be compared whole afterwards.
  // custom_actions.json may not exist at this point; value_or then turns a missing file into "" on
  // both sides.
  const auto dbclient_before = ReadFile(data_ + "/config/dbclient.yaml");
  const auto actions_before = ReadFile(data_ + "/config/custom_actions.json");
  for (const auto& route : routes) {
    auto r = Call(route.method, route.path, prod, route.body);
    EXPECT_EQ(r.status, 403) << route.path << ": " << r.body;
    EXPECT_NE(r.body.find("this token is not scoped to environment local"), std::string::npos)
        << route.path << ": " << r.body;
  }
  std::map<std::string, int> refused;
  for (const auto& e : Audits("request.denied")) {
    if (json::GetString(e, "user") != "token:t-admin1") continue;
    EXPECT_EQ(json::GetString(e, "detail"), "this token not scoped to environment local");
    refused[json::GetString(e, "target")]++;
  }
  // Unlike in the test above, no two routes share a path, so each target must have exactly one
  // entry.
  for (const auto& route : routes) EXPECT_EQ(refused[route.path], 1) << route.path;
  // Nothing was saved, started or registered.
  EXPECT_EQ(ReadFile(data_ + "/config/custom_actions.json").value_or(""),
            actions_before.value_or(""));
  // This file must not exist at all: neither the scan nor the register request may have recorded
  // the clone.
  EXPECT_FALSE(FileExists(data_ + "/config/git-repos.json"));
  EXPECT_EQ(ReadFile(data_ + "/config/dbclient.yaml").value_or(""), dbclient_before.value_or(""));
  for (std::string_view action : {"custom_action.save", "jmeter.run", "loadtest.run"}) {
    EXPECT_EQ(Audits(action).size(), 0u) << action;
  }
}

// A token acts for an account but has no profile of its own, and it may not remove the
// account's linked sign-ins: both are refused as the caller's mistake, and audited.
TEST_F(PanelAccess, ATokenHasNoProfileAndLinksNoSignIns) {
  // An empty scope and the admin role rule out the other grounds for refusal: what remains is that
  // the caller is a token and not a signed-in account.
  const std::string token = Token("admin", {});
  ASSERT_FALSE(token.empty());
  auto profile = Call("POST", "/api/profile", token, R"({"displayName": "CI"})");
  EXPECT_EQ(profile.status, 403) << profile.body;
  auto v = json::Parse(profile.body);
  // The message is compared in full because it tells the caller what to do instead. An unparsable
  // body gives "" and fails the comparison.
  EXPECT_EQ(v ? json::GetString(*v, "error") : "",
            "an API token has no profile to save; sign in as the account whose profile you want "
            "to change");
  auto unlink =
      Call("POST", "/api/auth/social/unlink", token, R"({"provider": "google", "subject": "1"})");
  EXPECT_EQ(unlink.status, 403) << unlink.body;
  std::map<std::string, int> refused;
  for (const auto& e : Audits("request.denied")) {
    // Nothing else in this test is refused, so every denied entry must belong to the token,
    // including any that came from setting up the fixture.
    EXPECT_EQ(json::GetString(e, "user"), "token:t-admin0");
    refused[json::GetString(e, "target")]++;
  }
  EXPECT_EQ(refused["/api/profile"], 1);
  EXPECT_EQ(refused["/api/auth/social/unlink"], 1);
  EXPECT_EQ(Audits("profile.update").size(), 0u);
}

// Puts links inside the served folders that point to a folder outside, and checks that neither
// reading, listing nor running a plan follows them, even for an admin.
TEST_F(PanelAccess, LinksOutOfTheLoadTestFoldersAreRefused) {
  TempDir outside("vl-access-outside");
  ASSERT_TRUE(WriteFile(outside.File("canary.txt"), "CANARY"));
  ASSERT_TRUE(WriteFile(outside.File("plan.jmx"), "<jmeterTestPlan/>"));
  const std::string run = data_ + "/tests/jmeter/results/web-20260101-000000";
  ASSERT_TRUE(MkdirAll(run + "/report"));
  ASSERT_TRUE(WriteFile(run + "/report/index.html", "<p>report</p>"));
  // Three kinds of link: a folder within the run, a single file deep inside the report, and a test
  // plan. The last can be placed because creating the run's folders also created tests/jmeter.
  std::filesystem::create_directory_symlink(outside.path(), run + "/out");
  std::filesystem::create_symlink(outside.File("canary.txt"), run + "/report/canary.txt");
  std::filesystem::create_symlink(outside.File("plan.jmx"), data_ + "/tests/jmeter/evil.jmx");

  const std::string base = "/api/jmeter/report-files/web-20260101-000000";
  // The last path asks for the linked folder itself, so a listing must be refused just as reading
  // a file through it is.
  for (std::string path : {base + "/out/canary.txt", base + "/report/canary.txt", base + "/out/"}) {
    auto r = Call("GET", path, "ada");
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    // The reason is checked as well as the status, so that a 403 given on other grounds does not
    // pass for the link check.
    EXPECT_NE(r.body.find("leaves the run folder"), std::string::npos) << path << ": " << r.body;
    EXPECT_EQ(r.body.find("CANARY"), std::string::npos) << path;
  }
  // The run's own files are served as before.
  auto page = Call("GET", base + "/report/index.html", "ada");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, "<p>report</p>");

  auto plan = Call("POST", "/api/jmeter/run", "ada", R"({"script": "evil.jmx"})");
  EXPECT_EQ(plan.status, 403) << plan.body;
  EXPECT_NE(plan.body.find("leaves the plans folder"), std::string::npos) << plan.body;
  // The plan must be refused before a run is recorded, not after one has failed.
  EXPECT_EQ(Audits("jmeter.run").size(), 0u);
  // Three refused reads and one refused plan make four.
  EXPECT_GE(Audits("request.denied").size(), 4u);
}

TEST_F(PanelAccess, AFailingURLsPasswordIsNeitherAuditedNorAnsweredNorLogged) {
  // A port nothing listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still zero, so the kernel chooses one; getsockname then reports which,
  // in network byte order, hence the ntohs below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // The two passwords test different things. A long one must not appear anywhere, while "pw" is so
  // short that it could turn up by chance in other text, so for it only the form ":pw@" is
  // searched for.
  for (std::string password : {"Hunter2-secret", "pw"}) {
    const std::string url = "http://u:" + password + "@127.0.0.1:" + port + "/x";
    auto r = Call("POST", "/api/http/request", "ada",
                  json::Write(json::Object{{"method", "GET"}, {"url", url}}));
    // The refused connection gives a 502 whose body may describe the failure but must leave the
    // password out.
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.body.find(":" + password + "@"), std::string::npos) << r.body;
    if (password.size() >= 4) {
      EXPECT_EQ(r.body.find(password), std::string::npos) << r.body;
    }
    // The list grows with each pass, so the last entry is the one for this request.
    auto requests = Audits("http.request");
    ASSERT_FALSE(requests.empty());
    const std::string line = json::Write(requests.back());
    // The failure itself must still be on record; leaving out the password by dropping the entry
    // or its result would not do.
    EXPECT_NE(json::GetString(requests.back(), "result").find("error: "), std::string::npos)
        << line;
    EXPECT_EQ(line.find(":" + password + "@"), std::string::npos) << line;
    if (password.size() >= 4) {
      EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
  }
  // Searches the raw file, so entries of any other action are covered too, not just the
  // http.request ones read above.
  auto audit = ReadFile(data_ + "/logs/audit.log");
  EXPECT_EQ(audit->find("Hunter2-secret"), std::string::npos);
  // The same search over what the process printed.
  EXPECT_EQ(panel_->Output().find("Hunter2-secret"), std::string::npos);
  // The server log is searched only if it exists, as the panel may not have written one.
  if (auto log = ReadFile(data_ + "/logs/server.log")) {
    EXPECT_EQ(log->find("Hunter2-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vl
