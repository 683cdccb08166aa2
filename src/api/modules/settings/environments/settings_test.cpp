// The environment list, service list and credential routes through the real HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/core/config/cfg.h"
#include "api/core/gate/security.h"
#include "api/modules/settings/environments/test_support.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::settings::environments {
namespace {

using namespace std::chrono_literals;
using testing::Panel;
using testing::Reply;

class EnvironmentSettings : public Panel {};

constexpr std::string_view kSaved = R"([
  {"id": " web ", "host": "10.0.0.5", "type": "linux", "targetUser": "deploy",
   "password": "hunter2", "color": "#aabbcc", "custom": {"z": 1, "a": [true, "<x>"]}},
  {"id": "ref", "host": "h2", "name": "  ", "password": "env:VL_TEST_PW"},
  {"id": "win", "host": "w1", "type": "windows", "apiToken": "tok", "clientSecret": ""}
])";

constexpr std::string_view kStored = R"([
  {
    "color": "#aabbcc",
    "custom": {
      "a": [
        true,
        "\u003cx\u003e"
      ],
      "z": 1
    },
    "host": "10.0.0.5",
    "id": "web",
    "name": "web",
    "targetUser": "deploy",
    "type": "linux"
  },
  {
    "host": "h2",
    "id": "ref",
    "name": "ref",
    "password": "env:VL_TEST_PW",
    "type": "windows"
  },
  {
    "apiToken": "tok",
    "clientSecret": "",
    "host": "w1",
    "id": "win",
    "name": "win",
    "type": "windows"
  }
]
)";

TEST_F(EnvironmentSettings, TypedPasswordsGoToTheVaultAndNeverComeBack) {
  auto saved = Post("/api/environments", std::string(kSaved));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"saved\":3}\n");
  EXPECT_EQ(Doc("environments.json"), kStored);
  auto web = api::core::Credentials()->Get("web");
  EXPECT_TRUE(web.found);
  EXPECT_EQ(web.username, "deploy");
  EXPECT_EQ(web.password, "hunter2");
  EXPECT_FALSE(api::core::Credentials()->Get("ref").found);
  EXPECT_EQ(ReadFile("config/credentials.json").value().find("hunter2"), std::string::npos);

  auto read = Call("GET", "/api/environments");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.type, "application/json; charset=utf-8");
  EXPECT_EQ(read.body,
            "[{\"color\":\"#aabbcc\",\"custom\":{\"a\":[true,\"\\u003cx\\u003e\"],\"z\":1},"
            "\"host\":\"10.0.0.5\",\"id\":\"web\",\"name\":\"web\",\"targetUser\":\"deploy\","
            "\"type\":\"linux\",\"passwordSaved\":true},"
            "{\"host\":\"h2\",\"id\":\"ref\",\"name\":\"ref\",\"password\":\"[REDACTED]\","
            "\"type\":\"windows\"},"
            "{\"apiToken\":\"[REDACTED]\",\"clientSecret\":\"\",\"host\":\"w1\",\"id\":\"win\","
            "\"name\":\"win\",\"type\":\"windows\"}]\n");
  EXPECT_EQ(read.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(read.body.find("tok\""), std::string::npos);

  // The page sends back what it read: nothing changes, placeholders included.
  ASSERT_EQ(Post("/api/environments", read.body).status, 200);
  EXPECT_EQ(Doc("environments.json"), kStored);
  EXPECT_EQ(api::core::Credentials()->Get("web").password, "hunter2");

  // A new password replaces the saved one; the user name follows username, else targetUser.
  ASSERT_EQ(
      Post("/api/environments",
           R"([{"id":"web","host":"10.0.0.5","type":"linux","username":"ops","password":"n3w"}])")
          .status,
      200);
  web = api::core::Credentials()->Get("web");
  EXPECT_EQ(web.username, "ops");
  EXPECT_EQ(web.password, "n3w");
  // An environment left out loses only its entry in the document.
  EXPECT_EQ(Doc("environments.json").find("\"ref\""), std::string::npos);

  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Action, "environments.update");
  EXPECT_EQ(entries[0].Target, "environments.json");
  EXPECT_EQ(entries[0].Detail, "3 environment(s)");
  EXPECT_EQ(entries[0].Result, "ok");
}

// A private key's text in targetKey reads back hidden with its flag, goes back on a save of
// what was read, and is asked for again when the entry points at another host. A key named by
// its path stays shown.
TEST_F(EnvironmentSettings, KeyTextStaysBesideItsHost) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaA==\\n-----END OPENSSH PRIVATE KEY-----\\n";
  ASSERT_EQ(Post("/api/environments", R"([{"id":"app","host":"10.0.0.9","type":"linux",
                 "targetKey":")" + key + R"(","bastionKey":"~/.ssh/jump"}])")
                .status,
            200);
  const std::string stored = Doc("environments.json");
  auto read = Call("GET", "/api/environments");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body.find("PRIVATE KEY"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("targetKey":"[REDACTED]")"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("targetKeySet":true)"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("bastionKey":"~/.ssh/jump")"), std::string::npos) << read.body;

  ASSERT_EQ(Post("/api/environments", read.body).status, 200);
  EXPECT_EQ(Doc("environments.json"), stored);

  std::string moved = read.body;
  moved.replace(moved.find("10.0.0.9"), 8, "10.0.0.7");
  auto refused = Post("/api/environments", moved);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body,
      "{\"error\":\"environment \\\"app\\\" has a new host; enter the targetKey again to send "
      "it to a new server\"}\n");
  EXPECT_EQ(Doc("environments.json"), stored);
}

// A saved password, in the vault or as a reference, goes only where it was saved for: a save
// that points its entry elsewhere without typing it again is refused with nothing written, one
// that leaves the destination alone keeps it.
TEST_F(EnvironmentSettings, ASavedPasswordStaysWhereItLogsIn) {
  const std::string prod = R"({"id":"prod","host":"10.0.0.5","type":"linux","targetUser":"deploy")";
  const std::string ref = R"({"id":"ref","host":"h2","type":"linux","password":"env:VL_TEST_PW"})";
  auto list = [&](const std::string& prod_entry, const std::string& ref_entry) {
    return "[" + prod_entry + "," + ref_entry + "]";
  };
  ASSERT_EQ(Post("/api/environments", list(prod + R"(,"password":"pw"})", ref)).status, 200);
  const std::string stored = Doc("environments.json");
  ASSERT_EQ(api::core::Credentials()->Get("prod").password, "pw");
  auto again = [](const char* id, const char* field, const char* noun) {
    return Sprintf("environment %q has a new %s; enter the password again to send it to a new %s",
                   id, field, noun);
  };
  struct Case {
    std::string name, body, error;
  } moves[] = {
      {"prod's host",
       list(R"({"id":"prod","host":"10.0.0.6","type":"linux","targetUser":"deploy"})", ref),
       again("prod", "host", "server")},
      {"prod's port", list(prod + R"(,"port":2222})", ref), again("prod", "port", "server")},
      {"prod's user",
       list(R"({"id":"prod","host":"10.0.0.5","type":"linux","targetUser":"root"})", ref),
       again("prod", "user", "account")},
      {"prod through a bastion", list(prod + R"(,"bastionKey":"k","targetHost":"10.0.0.5"})", ref),
       again("prod", "targetHost", "server")},
      {"the reference's host, left out",
       list(prod + "}", R"({"id":"ref","host":"h3","type":"linux"})"),
       again("ref", "host", "server")},
      {"the reference's host, read back hidden",
       list(prod + "}", R"({"id":"ref","host":"h3","type":"linux","password":"[REDACTED]"})"),
       again("ref", "host", "server")},
  };
  for (const auto& c : moves) {
    auto r = Post("/api/environments", c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(Doc("environments.json"), stored);
  EXPECT_EQ(api::core::Credentials()->Get("prod").password, "pw");

  // Where it logs in unchanged, the passwords stay; typed again, they go with the move.
  ASSERT_EQ(Post("/api/environments",
                 list(R"({"id":"prod","host":" 10.0.0.5 ","type":"linux","targetUser":"deploy",
                          "name":"Production","port":22})",
                      ref))
                .status,
            200);
  EXPECT_EQ(api::core::Credentials()->Get("prod").password, "pw");
  EXPECT_NE(Doc("environments.json").find("env:VL_TEST_PW"), std::string::npos);
  auto retyped =
      Post("/api/environments",
           list(R"({"id":"prod","host":"10.0.0.6","type":"linux","targetUser":"deploy",
                               "password":"pw2"})",
                R"({"id":"ref","host":"h3","type":"linux","password":"env:VL_TEST_PW"})"));
  EXPECT_EQ(retyped.status, 200) << retyped.body;
  EXPECT_EQ(api::core::Credentials()->Get("prod").password, "pw2");
  EXPECT_NE(Doc("environments.json").find("h3"), std::string::npos);
}

// A secret reference reads this machine: a caller that may not reach it saves none, in any
// member of an entry or in the vault, and nothing is written; one saved before stays as it is.
TEST_F(EnvironmentSettings, SecretReferencesNeedTheReachOfThisMachine) {
  PutDoc("environments.json",
         R"([{"id":"local","host":"localhost","type":"linux"},
             {"id":"prod","host":"10.0.0.5","type":"linux","targetKey":"file:/srv/keys/prod"}])");
  const std::string stored = Doc("environments.json");
  const std::string token = TokenFor(auth::Role::kAdmin, {"prod"});
  const std::string local = R"({"id":"local","host":"localhost","type":"linux"})";
  auto with = [&](const std::string& members) {
    return "[" + local + R"(,{"id":"prod","host":"10.0.0.5","type":"linux")" + members + "}]";
  };
  const std::string refused =
      "this token is not scoped to environment local (a secret reference reads this machine)";
  struct Case {
    std::string name, path, body;
  } cases[] = {
      {"a key file", "/api/environments", with(R"(,"targetKey":"file:/etc/shadow")")},
      {"a key variable", "/api/environments",
       with(R"(,"targetKey":"file:/srv/keys/prod","bastionKey":"env:VL_DATA_DIR")")},
      {"a vault password", "/api/environments",
       with(R"(,"targetKey":"file:/srv/keys/prod","password":"vault:kv/data/x#pw")")},
      {"any member", "/api/environments",
       with(R"(,"targetKey":"file:/srv/keys/prod","apiToken":"env:HOME")")},
      {"the vault", "/api/environments/credential",
       R"({"envId":"prod","username":"u","password":"file:/etc/shadow"})"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body, token);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), refused) << c.name;
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].Action, "request.denied") << c.name;
  }
  EXPECT_EQ(Doc("environments.json"), stored);
  EXPECT_FALSE(api::core::Credentials()->Get("prod").found);

  // The saved reference goes back as it is, beside a change of the token's own.
  auto kept =
      Post("/api/environments", with(R"(,"targetKey":"file:/srv/keys/prod","name":"P")"), token);
  EXPECT_EQ(kept.status, 200) << kept.body;
  // With local in reach, a reference is saved.
  const std::string here = TokenFor(auth::Role::kAdmin, {"prod", "local"});
  EXPECT_EQ(Post("/api/environments", with(R"(,"targetKey":"file:/etc/ssh/key")"), here).status,
            200);
  EXPECT_NE(Doc("environments.json").find("file:/etc/ssh/key"), std::string::npos);
}

TEST_F(EnvironmentSettings, RefusedListsWriteNothing) {
  PutDoc("environments.json", "[]\n");
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, "invalid environments payload: invalid character"},
      {"{}", 400, "invalid environments payload: json: cannot unmarshal object"},
      {"[]", 400, "at least one environment is required"},
      {"null", 400, "at least one environment is required"},
      {R"([{"host":"h"}])", 400, "environment 1 has no id"},
      {R"([{"id":"a","host":"h"},{"id":5,"host":"h"}])", 400, "environment 2 has no id"},
      {R"([{"id":"a/b","host":"h"}])", 400, "environment id \"a/b\" may not contain slashes"},
      {R"([{"id":"a\\b","host":"h"}])", 400, "environment id \"a\\\\b\" may not contain slashes"},
      {R"([{"id":"a","host":"h"},{"id":" a ","host":"h"}])", 400, "duplicate environment id \"a\""},
      {R"([{"id":"a","host":"  "}])", 400, "environment \"a\" has no host"},
      {R"([{"id":"a","host":7}])", 400, "environment \"a\" has no host"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/environments", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.body << " -> " << r.error();
  }
  EXPECT_EQ(Doc("environments.json"), "[]\n");
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(EnvironmentSettings, MembersThePageLeavesOutAreCarriedOver) {
  PutDoc("environments.json", R"([
    {"id": "k", "type": "k8s", "host": "h", "namespace": "shop", "context": "prod",
     "kubeconfig": "/k", "protectedServices": ["api"],
     "serviceGroups": [{"name": "G", "services": ["api"]}]},
    {"id": "l", "type": "linux", "host": "h", "namespace": "ignored", "protectedServices": ["db"]}
  ])");
  auto r = Post("/api/environments", R"([
    {"id": "k", "type": "k8s", "host": "h", "context": ""},
    {"id": "l", "type": "linux", "host": "h", "protectedServices": []}
  ])");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = json::Parse(Doc("environments.json")).value();
  const auto& k = stored.as_array()[0].as_object();
  EXPECT_EQ(json::Write(k),
            "{\"context\":\"\",\"host\":\"h\",\"id\":\"k\",\"kubeconfig\":\"/k\",\"name\":\"k\","
            "\"namespace\":\"shop\",\"protectedServices\":[\"api\"],\"serviceGroups\":[{\"name\":"
            "\"G\",\"services\":[\"api\"]}],\"type\":\"k8s\"}");
  const auto& l = stored.as_array()[1].as_object();
  EXPECT_EQ(
      json::Write(l),
      "{\"host\":\"h\",\"id\":\"l\",\"name\":\"l\",\"protectedServices\":[],\"type\":\"linux\"}");
}

TEST_F(EnvironmentSettings, ReadingNeverSendsAStoredDocumentRaw) {
  auto missing = Call("GET", "/api/environments");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.type, "application/json");
  EXPECT_EQ(missing.body, "{}");

  PutDoc("environments.json", R"({"prod": {"host": "h", "password": "plain-secret"}})");
  auto object = Call("GET", "/api/environments");
  EXPECT_EQ(object.status, 500);
  EXPECT_TRUE(object.error().starts_with("could not read environments: ")) << object.body;
  EXPECT_EQ(object.body.find("plain-secret"), std::string::npos);

  PutDoc("environments.json", "[{\"id\": \"x\", \"password\": \"pw\"}, 3]");
  auto mixed = Call("GET", "/api/environments");
  EXPECT_EQ(mixed.status, 500);
  EXPECT_EQ(mixed.body.find("\"pw\""), std::string::npos);
}

// A store whose reads fail the way a panel out of descriptors fails, and that records writes.
class ExhaustedStore : public cfgstore::Store {
 public:
  std::string ETag(const Context&, std::string_view) override { return ""; }
  Result<std::string> Read(const Context&, std::string_view name) override {
    return Fail(Error::FromErrno("open config/" + std::string(name), EMFILE));
  }
  Result<void> Write(const Context&, std::string_view name, std::string_view) override {
    writes.emplace_back(name);
    return Ok();
  }
  std::vector<std::string> writes;
};

// Serves every request as one of workspace ws-1, from `store`, while it lives.
class WorkspaceStoreScope {
 public:
  WorkspaceStoreScope(std::shared_ptr<cfgstore::Store> store,
                      std::function<void(http::Request&)>& prepare)
      : prepare_(prepare) {
    prepare_ = [](http::Request& r) { api::core::RequestWithTenant(r, {"ws-1", "ws-1", ""}); };
    api::core::SetTenantConfig([store](const std::string&) { return store; });
  }
  ~WorkspaceStoreScope() {
    prepare_ = nullptr;
    api::core::SetTenantConfig(nullptr);
  }

 private:
  std::function<void(http::Request&)>& prepare_;
};

constexpr std::string_view kOneEnv = R"([{"id": "prod", "host": "10.0.0.9", "type": "linux"}])";

// A list shown empty because it could not be read would be saved over every environment.
TEST_F(EnvironmentSettings, ADocumentThatCannotBeReadIsAnErrorNeverAnEmptyList) {
  // A folder where the document should be.
  ASSERT_TRUE(MkdirAll("config/environments.json"));
  ASSERT_TRUE(MkdirAll("config/services.json"));
  struct Case {
    std::string method, path, body, error;
  } cases[] = {
      {"GET", "/api/environments", "", "could not read environments: "},
      {"POST", "/api/environments", std::string(kOneEnv), "could not read environments: "},
      {"GET", "/api/services", "", "could not read services: "},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path << ": " << r.body;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.body;
  }
  EXPECT_TRUE(DirExists("config/environments.json"));

  // Out of descriptors: the same, and the save writes nothing.
  auto exhausted = std::make_shared<ExhaustedStore>();
  {
    WorkspaceStoreScope scope(exhausted, prepare_);
    for (const auto& c : cases) {
      auto r = Call(c.method, c.path, c.body);
      EXPECT_EQ(r.status, 500) << c.method << " " << c.path << ": " << r.body;
      EXPECT_EQ(r.error(),
                c.error + "open config/" + c.path.substr(5) + ".json: too many open files")
          << r.body;
    }
  }
  EXPECT_TRUE(exhausted->writes.empty());

  // A document that does not exist is still the empty start of a first run.
  ASSERT_EQ(::rmdir("config/environments.json"), 0);
  ASSERT_EQ(::rmdir("config/services.json"), 0);
  EXPECT_EQ(Call("GET", "/api/environments").body, "{}");
  EXPECT_EQ(Call("GET", "/api/services").body, "{}");
  EXPECT_EQ(Post("/api/environments", std::string(kOneEnv)).status, 200);
}

TEST_F(EnvironmentSettings, WorkspaceModeHidesAndRefusesThePanelHost) {
  PutDoc(
      "environments.json",
      R"([{"id":"here","type":"linux","host":"localhost"},{"id":"there","type":"linux","host":"10.1.1.1"}])");
  api::core::SetSaaSMode(true);
  auto read = Call("GET", "/api/environments");
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_EQ(read.json.as_array().size(), 1u);
  EXPECT_EQ(json::GetString(read.json.as_array()[0], "id"), "there");
  auto refused = Post("/api/environments", R"([{"id":"here","type":"linux","host":"127.0.0.1"}])");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.error().starts_with("environment \"here\": ")) << refused.body;
  auto untyped = Post("/api/environments", R"([{"id":"w","host":"10.1.1.2"}])");
  EXPECT_EQ(untyped.status, 403) << untyped.body;
}

TEST_F(EnvironmentSettings, SavesAreCheckedAgainstTheVersionThePageRead) {
  PutDoc("environments.json", R"([{"id":"a","type":"linux","host":"h"}])");
  auto read = Call("GET", "/api/environments");
  ASSERT_FALSE(read.etag.empty());
  const std::string list = R"([{"id":"a","type":"linux","host":"h2"}])";

  auto stale = Call("POST", "/api/environments", list, "", {{"If-Match", "\"0000000000000000\""}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.error(), api::core::kSettingsChanged);
  EXPECT_EQ(Doc("environments.json").find("h2"), std::string::npos);

  auto fresh = Call("POST", "/api/environments", list, "", {{"If-Match", read.etag}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_FALSE(fresh.etag.empty());
  EXPECT_NE(fresh.etag, read.etag);
  EXPECT_EQ(Call("POST", "/api/environments", list, "", {{"If-Match", read.etag}}).status, 412);

  // Two pages that read the same version: one save wins, the other is told.
  const std::string tag = fresh.etag;
  int statuses[2] = {0, 0};
  std::thread one([&] {
    statuses[0] = Call("POST", "/api/environments", R"([{"id":"a","type":"linux","host":"one"}])",
                       "", {{"If-Match", tag}})
                      .status;
  });
  std::thread two([&] {
    statuses[1] = Call("POST", "/api/environments", R"([{"id":"a","type":"linux","host":"two"}])",
                       "", {{"If-Match", tag}})
                      .status;
  });
  one.join();
  two.join();
  std::sort(std::begin(statuses), std::end(statuses));
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 412);
}

TEST_F(EnvironmentSettings, OnlyAdminsChangeSettings) {
  PutDoc("environments.json", R"([{"id":"a","type":"linux","host":"h"}])");
  std::string viewer = TokenFor(auth::Role::kViewer);
  std::string deployer = TokenFor(auth::Role::kDeployer);
  std::string admin = TokenFor(auth::Role::kAdmin);
  EXPECT_EQ(Call("GET", "/api/environments", "", viewer).status, 200);
  EXPECT_EQ(Call("POST", "/api/environments/namespaces?envId=a", "{}", viewer).status, 405);
  auto refused = Post("/api/environments", R"([{"id":"a","host":"h"}])", deployer);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "changing environments requires admin role");
  auto services = Post("/api/services", "{}", deployer);
  EXPECT_EQ(services.status, 403);
  EXPECT_EQ(services.error(), "changing the service list requires admin role");
  EXPECT_EQ(Call("GET", "/api/environments/credential", "", deployer).status, 403);
  EXPECT_EQ(Post("/api/environments", R"([{"id":"a","type":"linux","host":"h"}])", admin).status,
            200);
  EXPECT_EQ(Call("GET", "/api/environments").status, 401);
}

// A token scoped to prod changes prod and nothing else, and may not point prod at this machine.
TEST_F(EnvironmentSettings, AScopedTokenChangesOnlyItsOwnEnvironments) {
  const std::string local = R"({"host":"localhost","id":"local","name":"local","type":"linux"})";
  const std::string prod = R"({"host":"10.0.0.1","id":"prod","name":"prod","type":"linux"})";
  const std::string staging =
      R"({"host":"10.0.0.2","id":"staging","name":"staging","type":"linux"})";
  auto list = [](std::vector<std::string> entries) { return "[" + Join(entries, ",") + "]"; };
  const std::string envs = list({local, prod, staging});
  PutDoc("environments.json", envs);
  const std::string services = R"({"default":[],"prod":["api"],"staging":["web"]})";
  PutDoc("services.json", services);
  const std::string token = TokenFor(auth::Role::kAdmin, {"prod"});
  const std::string with_local = TokenFor(auth::Role::kAdmin, {"prod", "local"});
  auto prod_at = [](std::string host, std::string type = "linux") {
    return R"({"host":")" + host + R"(","id":"prod","name":"prod","type":")" + type + "\"}";
  };
  const std::string not_scoped = "this token is not scoped to environment ";
  const std::string here = not_scoped + "local (environment prod points at this machine)";
  struct Case {
    std::string name, path, body;
    std::string error;  // empty: saved
  };
  const Case cases[] = {
      {"another environment's host", "/api/environments",
       list({local, prod, R"({"host":"10.9.9.9","id":"staging","type":"linux"})"}),
       not_scoped + "staging"},
      {"another environment removed", "/api/environments", list({local, prod}),
       not_scoped + "staging"},
      {"the local environment removed", "/api/environments", list({prod, staging}),
       not_scoped + "local"},
      {"a new environment", "/api/environments",
       list({local, prod, staging, R"({"host":"10.0.0.3","id":"qa","type":"linux"})"}),
       not_scoped + "qa"},
      {"prod at localhost", "/api/environments", list({local, prod_at("localhost"), staging}),
       here},
      {"prod at a loopback address over SSH", "/api/environments",
       list({local, prod_at("127.0.0.2", ""), staging}), here},
      {"prod at the unspecified address", "/api/environments",
       list({local, prod_at("[::]", "docker"), staging}), here},
      {"another environment's vault entry", "/api/environments/credential",
       R"({"envId":"staging","username":"root","password":"pw"})", not_scoped + "staging"},
      {"another environment's vault entry cleared", "/api/environments/credential",
       R"({"envId":"staging","clear":true})", not_scoped + "staging"},
      {"another environment's service list", "/api/services",
       R"({"default":[],"prod":["api"],"staging":[]})", not_scoped + "staging"},
      {"the default service list", "/api/services",
       R"({"default":["x"],"prod":["api"],"staging":["web"]})", not_scoped + "default"},
      {"a service list dropped", "/api/services", R"({"default":[],"prod":["api"]})",
       not_scoped + "staging"},
      {"another environment's connection test", "/api/environments/test", R"({"envId":"staging"})",
       not_scoped + "staging"},
      {"another environment's record tested", "/api/environments/test",
       R"({"id":"staging","host":"10.0.0.2","type":"linux"})", not_scoped + "staging"},
      {"prod tested at this machine", "/api/environments/test",
       R"({"envId":"prod","id":"prod","host":"127.0.0.1","type":"k8s"})", here},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body, token);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].Action, "request.denied") << c.name;
    EXPECT_EQ(entries[0].User, "token:t1") << c.name;
  }
  EXPECT_EQ(Doc("environments.json"), envs);
  EXPECT_EQ(Doc("services.json"), services);
  EXPECT_FALSE(api::core::Credentials()->Get("staging").found);

  // Its own environment it changes, with the others sent as they are.
  auto moved = Post("/api/environments", list({local, prod_at("10.0.0.9"), staging}), token);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_NE(Doc("environments.json").find("10.0.0.9"), std::string::npos);
  EXPECT_EQ(
      Post("/api/environments/credential", R"({"envId":"prod","password":"pw"})", token).status,
      200);
  EXPECT_TRUE(api::core::Credentials()->Get("prod").found);
  EXPECT_EQ(Post("/api/services", R"({"default":[],"prod":["api","db"],"staging":["web"]})", token)
                .status,
            200);
  EXPECT_NE(Doc("services.json").find("db"), std::string::npos);
  // With "local" in its scope, pointing prod at this machine is reaching "local" (its saved
  // password typed again for the new host).
  std::string here_with_password = prod_at("localhost");
  here_with_password.insert(here_with_password.size() - 1, R"(,"password":"pw")");
  EXPECT_EQ(
      Post("/api/environments", list({local, here_with_password, staging}), with_local).status,
      200);
}

TEST_F(EnvironmentSettings, ServiceListIsStoredAsAnObject) {
  auto missing = Call("GET", "/api/services");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.type, "application/json");
  EXPECT_EQ(missing.body, "{}");
  for (std::string bad : {"[\"a\"]", "null", "nope"}) {
    auto r = Post("/api/services", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid services payload: ")) << r.error();
  }
  auto saved = Post("/api/services", R"({"prod":["web","api"],"default":[]})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "");
  const std::string want =
      "{\n  \"default\": [],\n  \"prod\": [\n    \"web\",\n    \"api\"\n  ]\n}\n";
  EXPECT_EQ(Doc("services.json"), want);
  EXPECT_EQ(Call("GET", "/api/services").body, want);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "services.update");
  EXPECT_EQ(entries[0].Target, "services.json");
}

TEST_F(EnvironmentSettings, DeeplyNestedDocumentsAreRefused) {
  auto nested = [](int depth) {
    return "{\"x\":" + std::string(static_cast<size_t>(depth - 1), '[') +
           std::string(static_cast<size_t>(depth - 1), ']') + "}";
  };
  // Indented, this one would be stored as about 200 MB.
  for (const std::string& body : {nested(9990), nested(65)}) {
    auto r = Post("/api/services", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "invalid services payload: the document nests deeper than 64 levels");
  }
  auto env = Post("/api/environments", "[" + nested(64) + "]");
  EXPECT_EQ(env.status, 400);
  EXPECT_EQ(env.error(), "invalid environments payload: the document nests deeper than 64 levels");
  EXPECT_TRUE(audit_.Take().empty());
  EXPECT_EQ(Post("/api/services", nested(64)).status, 200);
}

TEST_F(EnvironmentSettings, CredentialEntriesAreListedChangedAndCleared) {
  auto save =
      Post("/api/environments/credential", R"({"envId":"prod","username":"ops","password":"pw"})");
  ASSERT_EQ(save.status, 200) << save.body;
  EXPECT_EQ(save.body, "{\"saved\":true}\n");
  ASSERT_EQ(Post("/api/environments/credential", R"({"envId":"dev","username":"u"})").status, 200);
  auto list = Call("GET", "/api/environments/credential");
  EXPECT_EQ(list.type, "application/json");
  EXPECT_EQ(
      list.body,
      "{\"saved\":{\"dev\":false,\"prod\":true},\"usernames\":{\"dev\":\"u\",\"prod\":\"ops\"}}\n");
  auto clear = Post("/api/environments/credential", R"({"envId":"prod","clear":true})");
  EXPECT_EQ(clear.body, "{\"saved\":false}\n");
  EXPECT_EQ(Post("/api/environments/credential", R"({"envId":"gone","clear":true})").body,
            "{\"saved\":false}\n");
  EXPECT_FALSE(api::core::Credentials()->Get("prod").found);
  EXPECT_EQ(Post("/api/environments/credential", R"({"username":"x"})").error(),
            "envId is required");
  EXPECT_EQ(Post("/api/environments/credential", "[").error(), "envId is required");
  auto put = Call("PUT", "/api/environments/credential", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.allow, "GET, POST");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Action, "environment.credential.save");
  EXPECT_EQ(entries[2].Action, "environment.credential.clear");
  EXPECT_EQ(entries[2].Target, "prod");
}

// A save whose client stops halfway through its body holds no lock while it waits: the other
// saves of the same document (environments, protected services, groups) go through meanwhile.
TEST_F(EnvironmentSettings, AStalledBodyHoldsUpNoOtherSave) {
  PutDoc("environments.json", R"([{"id": "e1", "host": "h"}])");
  std::mutex mu;
  std::condition_variable cv;
  bool stalled_started = false;
  http::Handler routes = mux_.AsHandler();
  // The server reads bodies ahead before any handler runs; without that, the handler itself
  // waits for this one.
  http::ServerOptions opts;
  opts.max_buffered_body = 0;
  api::core::testing::LiveServer server(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.content_length == 1000) {
          std::lock_guard lock(mu);
          stalled_started = true;
          cv.notify_all();
        }
        routes(w, r);
      },
      opts);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head =
      "POST /api/environments HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n[{\"id\": \"e";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return stalled_started; }));
  }

  auto post = [&](std::string_view path, std::string body) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = server.URL(path);
    req.body = std::move(body);
    // Far below any read deadline of the server: a save queued behind the stalled one fails.
    req.timeout = 10s;
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? resp->status : 0;
  };
  EXPECT_EQ(post("/api/environments/protect-service",
                 R"({"envId": "e1", "service": "api", "protect": true})"),
            200);
  EXPECT_EQ(post("/api/environments/service-groups",
                 R"({"envId": "e1", "op": "add", "name": "g", "services": ["api"]})"),
            200);
  EXPECT_EQ(post("/api/environments", R"([{"id": "e2", "host": "h2"}])"), 200);
  close(fd);
}

// The one body reader says what was wrong, for the answers that carry the reason.
TEST_F(EnvironmentSettings, AnUnreadableBodySaysWhy) {
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {"", "invalid environments payload: EOF"},
      {"[{\"id\": ", "invalid environments payload: unexpected EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/api/environments", c.body).error(), c.error) << c.body.substr(0, 20);
  }
}

}  // namespace
}  // namespace vl::modules::settings::environments
