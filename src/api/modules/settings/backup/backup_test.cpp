#include "api/modules/settings/backup/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "api/core/config/creds_access.h"
#include "api/core/config/named_envs.h"
#include "api/modules/settings/backup/hidden.h"
#include "api/modules/settings/backup/reach.h"
#include "api/modules/settings/settings_testing.h"
#include "auth/token.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/strings.h"
#include "creds/portable.h"

namespace vl::modules::settings::backup {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class Backup : public testing::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    Deps deps;
    deps.rebuild_schedules = [this] { rebuilds_++; };
    deps.reload_dbclient = [this](std::shared_ptr<cfgstore::Store>) { reloads_++; };
    RegisterBackupRoutes(mux_, std::move(deps));
  }

  // Five documents, three environments and three saved passwords (one of a repository).
  void Seed() {
    PutDoc("config.json", R"({"startupEnv":"staging","theme":"t"})");
    PutDoc("environments.json",
           R"([{"id":"local","name":"Local"},{"id":"staging","name":"Staging"},)"
           R"({"id":"prod","name":"Prod"}])");
    PutDoc("services.json", R"({"local":[],"staging":[{"name":"api"}],"prod":[]})");
    PutDoc("custom_actions.json", R"([{"id":"a","target":"staging"}])");
    PutDoc("dbclient.yaml", "connections:\n  main:\n    type: sqlite\n    dsn: main.db\n");
    auto vault = api::core::CredsFor(Desktop());
    ASSERT_TRUE(vault->Set("staging", "deploy", "st-pw"));
    ASSERT_TRUE(vault->Set("prod", "root", "prod-pw"));
    ASSERT_TRUE(vault->Set("git:repo1", "", "git-token"));
  }
  static std::shared_ptr<cfgstore::Store> Desktop() {
    return std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                            &cfgstore::DesktopStore());
  }
  static std::vector<std::string> Lines(const testing::Reply& r) {
    std::vector<std::string> out;
    const auto* results = json::Get(r.json, "results");
    if (results == nullptr || !results->is_array()) return out;
    for (const auto& l : results->get_array()) {
      out.push_back(json::GetString(l, "document") + " = " + json::GetString(l, "result"));
    }
    return out;
  }
  static std::vector<std::string> DocumentNames(const json::Value& bundle) {
    std::vector<std::string> out;
    if (const auto* d = json::Get(bundle, "documents"); d && d->is_object()) {
      for (const auto& kv : d->get_object()) out.emplace_back(kv.key());
    }
    return out;
  }
  std::string LastAuditDetail() {
    auto entries = audit_.Take();
    return entries.empty() ? "<none>" : entries.back().Detail;
  }

  std::atomic<int> rebuilds_{0}, reloads_{0};
};

TEST_F(Backup, GetExportsEveryStoredDocumentAsStored) {
  Seed();
  auto got = Call("GET", "/api/settings/export");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(DocumentNames(got.json),
              ElementsAre("config.json", "environments.json", "services.json",
                          "custom_actions.json", "credentials.json", "dbclient.yaml"));
  EXPECT_EQ(json::Get(got.json, "credentials"), nullptr);
  EXPECT_EQ(json::Get(got.json, "schemaVersion")->as_int64(), 1);
  EXPECT_EQ(json::GetString(got.json, "mode"), "offline");
  // Documents are embedded as their stored bytes.
  EXPECT_THAT(got.body, HasSubstr(R"("config.json":{"startupEnv":"staging","theme":"t"})"));
  EXPECT_EQ(json::GetString(*json::Get(got.json, "documents"), "dbclient.yaml"),
            Doc("dbclient.yaml"));
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("st-pw")));
  EXPECT_EQ(LastAuditDetail(), "6 documents");
}

TEST_F(Backup, DispositionNamesModeAndTime) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.url = server_.URL("/api/settings/export");
  auto resp = http::Do(req);
  ASSERT_TRUE(resp);
  EXPECT_THAT(resp->header.Get("Content-Disposition"),
              ::testing::MatchesRegex(
                  R"(attachment; filename="velmora-settings-offline-[0-9]{8}-[0-9]{6}\.json")"));
}

TEST_F(Backup, DocumentsAndItemsNarrowTheExport) {
  Seed();
  auto none = Post("/api/settings/export", R"({"documents":[]})");
  EXPECT_EQ(none.body.find(R"("documents":{})") != std::string::npos, true) << none.body;
  auto some = Post("/api/settings/export",
                   R"({"documents":["services.json","config.json","nope.json"],
                       "items":{"services.json":[]}})");
  EXPECT_THAT(DocumentNames(some.json), ElementsAre("config.json"));
  EXPECT_EQ(Post("/api/settings/export", "[1]").error(), "invalid request body");
}

TEST_F(Backup, LeavingAnEnvironmentOutCascadesAndLeavesOthersByteForByte) {
  Seed();
  PutDoc("api_envs.json", "[\n  {\"id\": \"x\", \"n\": 1.50}\n]");
  auto got = Post("/api/settings/export", R"({"items":{"environments.json":["local","prod"]}})");
  ASSERT_EQ(got.status, 200) << got.body;
  const auto& docs = *json::Get(got.json, "documents");
  EXPECT_EQ(json::Get(docs, "environments.json")->as_array().size(), 2u);
  EXPECT_EQ(json::GetString(*json::Get(docs, "config.json"), "startupEnv"), "__last__");
  EXPECT_EQ(json::Get(*json::Get(docs, "services.json"), "staging"), nullptr);
  EXPECT_EQ(json::GetString(json::Get(docs, "custom_actions.json")->as_array()[0], "target"), "");
  EXPECT_THAT(got.body, HasSubstr("\"api_envs.json\":[\n  {\"id\": \"x\", \"n\": 1.50}\n]"));
  EXPECT_EQ(LastAuditDetail(), "7 documents (1 narrowed to selected entries)");
}

TEST_F(Backup, PasswordExportCases) {
  Seed();
  struct Case {
    std::string name, body;
    int status;
    std::string error;
    std::vector<std::string> sealed;  // the keys in the envelope
  };
  const std::string pass12 = R"("passphrase":"twelve chars")";
  const std::string pass11 = R"("passphrase":"eleven char")";
  for (const auto& c : std::vector<Case>{
           {"11 bytes",
            R"({"includePasswords":true,)" + pass11 + "}",
            400,
            "a passphrase of at least 12 characters is required to export saved passwords -- it "
            "is what protects them in the file, and it is not recoverable if lost",
            {}},
           {"all",
            R"({"includePasswords":true,"documents":["credentials.json","config.json"],)" + pass12 +
                "}",
            200,
            "",
            {"git:repo1", "prod", "staging"}},
           {"ticked but left out",
            R"({"includePasswords":true,"items":{"environments.json":["local"]},
                "passwordEnvIds":["prod"],)" +
                pass12 + "}",
            400,
            "none of the environments you selected have a saved password to export -- the "
            "passwords you ticked belong to environments this export leaves out",
            {}},
           {"git key survives narrowing",
            R"({"includePasswords":true,"items":{"environments.json":["local"]},
                "passwordEnvIds":["prod","git:repo1"],)" +
                pass12 + "}",
            200,
            "",
            {"git:repo1"}},
           {"chosen environments without a list",
            R"({"includePasswords":true,"items":{"environments.json":["staging"]},)" + pass12 + "}",
            200,
            "",
            {"staging"}},
           {"nothing saved for the choice",
            R"({"includePasswords":true,"items":{"environments.json":["local"]},)" + pass12 + "}",
            400,
            "none of the selected environments have a saved password to export",
            {}},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Post("/api/settings/export", c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    if (c.status != 200) {
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    auto names = DocumentNames(got.json);
    EXPECT_EQ(std::count(names.begin(), names.end(), "credentials.json"), 0);
    creds::Envelope env;
    ASSERT_TRUE(json::FromValue(*json::Get(got.json, "credentials"), env));
    EXPECT_EQ(env.Kdf, "argon2id");
    EXPECT_EQ(env.Time, 3u);
    EXPECT_EQ(env.Memory, 65536u);
    EXPECT_EQ(env.Threads, 4);
    auto opened = env.Open("twelve chars");
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::string> keys;
    for (const auto& [k, _] : *opened) keys.push_back(k);
    EXPECT_EQ(keys, c.sealed);
    EXPECT_EQ(env.Count, static_cast<int>(c.sealed.size()));
  }
}

// A caller held to some environments takes away only the saved passwords of environments it may
// change, in the sealed passwords and in the vault document alike, and is told which it did not
// get; the passwords of repositories follow their document, saved for this machine, and need
// the reach of environment local.
TEST_F(Backup, PasswordsBeyondTheCallersReachStayBehind) {
  Seed();
  // Hosts elsewhere: an entry without one is this machine.
  PutDoc("environments.json",
         R"([{"id":"local","name":"Local"},{"id":"staging","name":"Staging","host":"st.invalid"},)"
         R"({"id":"prod","name":"Prod","host":"prod.invalid"}])");
  TokenFor(auth::Role::kAdmin);  // authentication on
  auto scoped = security_->Tokens->Create("prod-admin", auth::Role::kAdmin, {"prod"}, 0s);
  ASSERT_TRUE(scoped);
  const auth::EnvRoles lowered = {{"staging", auth::Role::kViewer}};
  ASSERT_TRUE(security_->Users->Set("pete", "a password of pete", auth::Role::kAdmin));
  ASSERT_TRUE(security_->Users->SetEnvRoles("pete", lowered));
  auto session = security_->Sessions->Create("pete", auth::Role::kAdmin, {}, lowered);
  ASSERT_TRUE(session);
  const std::string token_reason = "this token is not scoped to environment staging";
  const std::string session_reason = "your account is restricted to viewer on environment staging";
  auto as = [&](bool token, std::string method, std::string_view path, std::string body = "") {
    if (token) return Call(method, path, body, scoped->secret);
    return Call(method, path, body, "",
                {{"Cookie", "vl_session=" + session->Token}, {"Origin", server_.URL("")}});
  };
  auto sealed_keys = [](const testing::Reply& got) {
    std::vector<std::string> keys;
    creds::Envelope env;
    const json::Value* c = json::Get(got.json, "credentials");
    if (c == nullptr || !json::FromValue(*c, env)) return keys;
    auto opened = env.Open("twelve chars");
    if (!opened) return keys;
    for (const auto& [k, _] : *opened) keys.push_back(k);
    return keys;
  };
  auto left_out = [](const testing::Reply& got) {
    std::vector<std::string> out;
    if (const auto* l = json::Get(got.json, "passwordsLeftOut"); l && l->is_array()) {
      for (const auto& e : l->get_array()) {
        out.push_back(json::GetString(e, "id") + ": " + json::GetString(e, "reason"));
      }
    }
    return out;
  };

  for (bool token : {true, false}) {
    SCOPED_TRACE(token ? "prod token" : "staging viewer");
    const std::string why = "staging: " + (token ? token_reason : session_reason);
    // The token is not scoped to local, so the repository's password stays too; pete reaches it.
    const std::vector<std::string> taken =
        token ? std::vector<std::string>{"prod"} : std::vector<std::string>{"git:repo1", "prod"};
    const std::vector<std::string> kept =
        token ? std::vector<std::string>{"git:repo1: this token is not scoped to environment local",
                                         why}
              : std::vector<std::string>{why};
    audit_.Take();
    auto all = as(token, "POST", "/api/settings/export",
                  R"({"includePasswords":true,"passphrase":"twelve chars"})");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(sealed_keys(all), taken);
    EXPECT_EQ(left_out(all), kept);
    EXPECT_THAT(LastAuditDetail(),
                ::testing::EndsWith(token ? "; 1 passwords (passphrase-protected); passwords of "
                                            "git:repo1, staging left out (beyond the caller's "
                                            "reach)"
                                          : "; 2 passwords (passphrase-protected); passwords of "
                                            "staging left out (beyond the caller's reach)"));

    auto some = as(token, "POST", "/api/settings/export",
                   R"({"includePasswords":true,"passwordEnvIds":["staging","prod"],
                       "passphrase":"twelve chars"})");
    ASSERT_EQ(some.status, 200) << some.body;
    EXPECT_THAT(sealed_keys(some), ElementsAre("prod"));
    EXPECT_THAT(left_out(some), ElementsAre(why));

    audit_.Take();
    auto none = as(token, "POST", "/api/settings/export",
                   R"({"includePasswords":true,"passwordEnvIds":["staging"],
                       "passphrase":"twelve chars"})");
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(none.error(), "none of the saved passwords you chose can be exported: " +
                                (token ? token_reason : session_reason));
    auto denied = audit_.Take();
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].Action, "request.denied");

    // The vault document as stored carries only the entries within reach.
    auto plain = as(token, "GET", "/api/settings/export");
    ASSERT_EQ(plain.status, 200) << plain.body;
    const auto* vault = json::Get(*json::Get(plain.json, "documents"), "credentials.json");
    ASSERT_NE(vault, nullptr) << plain.body;
    std::vector<std::string> keys;
    for (const auto& kv : vault->as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, taken);
    EXPECT_EQ(left_out(plain), kept);

    auto listing = as(token, "GET", "/api/settings/export/documents");
    std::vector<std::string> offered;
    for (const auto& p : json::Get(listing.json, "passwordEnvironments")->as_array()) {
      offered.push_back(json::GetString(p, "id"));
    }
    EXPECT_EQ(offered, taken);
    // The listing names what stays behind, as the export does.
    EXPECT_EQ(left_out(listing), kept);
  }

  // An unrestricted caller is told of nothing left out.
  auto whole = Call("GET", "/api/settings/export", "", TokenFor(auth::Role::kAdmin));
  EXPECT_EQ(json::Get(whole.json, "passwordsLeftOut"), nullptr);
  auto offer = Call("GET", "/api/settings/export/documents", "", TokenFor(auth::Role::kAdmin));
  EXPECT_EQ(json::Get(offer.json, "passwordsLeftOut"), nullptr);
  EXPECT_EQ(json::Get(offer.json, "passwordEnvironments")->as_array().size(), 3u);
  EXPECT_EQ(json::Get(*json::Get(whole.json, "documents"), "credentials.json")->as_object().size(),
            3u);
}

TEST_F(Backup, ExportAuditDetailCountsNarrowedDocumentsAndPasswords) {
  Seed();
  auto got = Post("/api/settings/export",
                  R"({"includePasswords":true,"passphrase":"twelve chars",
                      "items":{"environments.json":["staging","prod"],"services.json":["staging"]},
                      "passwordEnvIds":["staging","prod","git:repo1"]})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(LastAuditDetail(),
            "5 documents (2 narrowed to selected entries); 3 passwords (passphrase-protected)");
}

// A document cut short on disk is not exported, and neither the answer nor the audit says "ok"
// about it: both name it and why.
TEST_F(Backup, ExportNamesADocumentItLeftOut) {
  Seed();
  PutDoc("templates.json", R"([{"id":"t1","name":"cut)");
  auto listing = Call("GET", "/api/settings/export/documents");
  bool flagged = false;
  for (const auto& d : json::Get(listing.json, "documents")->get_array()) {
    if (json::GetString(d, "document") == "templates.json") {
      flagged = json::GetString(d, "leftOut").starts_with("it is not valid JSON: ");
    }
  }
  EXPECT_TRUE(flagged) << listing.body;

  audit_.Take();
  auto got = Post("/api/settings/export", R"({"documents":["config.json","templates.json"]})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(DocumentNames(got.json), ElementsAre("config.json"));
  const auto* left = json::Get(got.json, "leftOut");
  ASSERT_NE(left, nullptr) << got.body;
  ASSERT_EQ(left->get_array().size(), 1u);
  EXPECT_EQ(json::GetString(left->get_array()[0], "document"), "templates.json");
  std::string why = json::GetString(left->get_array()[0], "reason");
  EXPECT_TRUE(why.starts_with("it is not valid JSON: ")) << why;
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Detail, "1 documents");
  EXPECT_EQ(entries.back().Result, "partial: left out templates.json (" + why + ")");

  // A whole export says nothing of the kind.
  PutDoc("templates.json", "[]");
  got = Post("/api/settings/export", R"({"documents":["templates.json"]})");
  EXPECT_EQ(json::Get(got.json, "leftOut"), nullptr);
  EXPECT_EQ(audit_.Take().back().Result, "ok");
}

TEST_F(Backup, ListingShowsEntriesAndSavedPasswords) {
  Seed();
  api::core::CredsFor(Desktop())->Set("apifile:coll/token", "", "t").value();
  api::core::CredsFor(Desktop())->Set("user-only", "someone", "").value();
  auto got = Call("GET", "/api/settings/export/documents");
  ASSERT_EQ(got.status, 200) << got.body;
  const auto& docs = json::Get(got.json, "documents")->as_array();
  std::vector<std::string> names;
  for (const auto& d : docs) names.push_back(json::GetString(d, "document"));
  EXPECT_THAT(names, ElementsAre("config.json", "environments.json", "services.json",
                                 "custom_actions.json", "dbclient.yaml"));
  EXPECT_EQ(json::Get(docs[0], "items"), nullptr);
  EXPECT_EQ(json::GetString(docs[1], "itemLabel"), "environments");
  EXPECT_EQ(json::Get(docs[1], "items")->as_array().size(), 3u);
  EXPECT_EQ(json::Get(docs[1], "bytes")->to_number<int64_t>(),
            static_cast<int64_t>(Doc("environments.json").size()));
  EXPECT_EQ(json::Get(got.json, "minPassphraseLen")->to_number<int>(), 12);
  EXPECT_EQ(json::GetString(got.json, "passwordsDocument"), "environments.json");
  std::vector<std::string> passwords;
  for (const auto& p : json::Get(got.json, "passwordEnvironments")->as_array()) {
    passwords.push_back(json::GetString(p, "id") + "|" + json::GetString(p, "name") + "|" +
                        json::GetString(p, "username") + "|" +
                        (json::Get(p, "orphaned")->as_bool() ? "orphaned" : ""));
  }
  EXPECT_THAT(passwords,
              ElementsAre("apifile:coll/token|API file collection secret: coll / token||",
                          "git:repo1|||orphaned", "prod|Prod|root|", "staging|Staging|deploy|"));
}

// ---- Import ------------------------------------------------------------------------------------

TEST_F(Backup, BareAndWrappedBundlesImportAlike) {
  const std::string bundle =
      R"({"schemaVersion":1,"documents":{"templates.json":[ 1.50 ],"config.json":{"a":1}}})";
  for (const auto& body : {bundle, R"({"bundle":)" + bundle + R"(,"passphrase":""})"}) {
    SCOPED_TRACE(body);
    PutDoc("templates.json", "old");
    auto got = Post("/api/settings/import", body);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_THAT(Lines(got), ElementsAre("config.json = ok", "templates.json = ok"));
    EXPECT_EQ(Doc("templates.json"), "[ 1.50 ]");
    EXPECT_EQ(Doc("config.json"), R"({"a":1})");
    EXPECT_EQ(LastAuditDetail(), "2 documents");
  }
}

TEST_F(Backup, ImportCases) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;
    std::vector<std::string> lines;
  };
  for (const auto& c : std::vector<Case>{
           {"newer schema",
            R"({"schemaVersion":2,"documents":{"config.json":{}}})",
            400,
            "this file (schema 2) was exported by a newer version of the panel than this one "
            "(schema 1) -- upgrade the panel before importing it",
            {}},
           {"schema 0",
            R"({"schemaVersion":0,"documents":{"toolchains.json":{}}})",
            200,
            "",
            {"toolchains.json = ok"}},
           {"unknown name",
            R"({"documents":{"zzz.json":[],"api_envs.json":[]}})",
            200,
            "",
            {"api_envs.json = ok", "zzz.json = skipped: not a recognised settings document"}},
           {"yaml as object",
            R"({"documents":{"dbclient.yaml":{"connections":{}}}})",
            207,
            "",
            {"dbclient.yaml = error: expected this document as text, got something else -- the "
             "file has been edited by hand"}},
           {"empty",
            R"({"schemaVersion":1,"documents":{}})",
            400,
            "no settings documents found in the uploaded file",
            {}},
           {"not json", "{oops", 400, "invalid settings file: ", {}},
           {"not an object", "[1]", 400, "invalid settings file: ", {}},
           {"documents of the wrong type",
            R"({"documents":[1]})",
            400,
            "invalid settings file: ",
            {}},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Post("/api/settings/import", c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    if (c.status == 400) {
      EXPECT_THAT(got.error(), ::testing::StartsWith(c.error));
      EXPECT_EQ(Doc("config.json"), "<missing>");
      continue;
    }
    EXPECT_THAT(Lines(got), ::testing::ElementsAreArray(c.lines));
    EXPECT_EQ(json::Get(got.json, "failed")->as_int64(), c.status == 207 ? 1 : 0);
  }
  EXPECT_EQ(reloads_, 0);
}

TEST_F(Backup, DatabaseClientTextIsWrittenVerbatimAndReloaded) {
  auto got = Post("/api/settings/import",
                  R"({"documents":{"dbclient.yaml":"connections:\n  a: {type: sqlite}\n"}})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Doc("dbclient.yaml"), "connections:\n  a: {type: sqlite}\n");
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(rebuilds_, 1);
}

TEST_F(Backup, CredentialsWithoutPassphraseWriteTheDocumentsAnd207) {
  Seed();
  auto exported =
      Post("/api/settings/export", R"({"includePasswords":true,"passphrase":"twelve chars"})");
  ASSERT_EQ(exported.status, 200);
  auto got = Post("/api/settings/import", exported.body);
  ASSERT_EQ(got.status, 207) << got.body;
  auto lines = Lines(got);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "saved passwords = error: this file's credentials need the passphrase they were "
            "exported with");
  EXPECT_EQ(lines.front(), "config.json = ok");
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end() - 1));
  EXPECT_EQ(json::Get(got.json, "failed")->as_int64(), 1);
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Detail, "5 documents; 0 passwords");
  EXPECT_EQ(entries.back().Result, "partial: 1 of 5 documents failed");

  auto wrong = Post("/api/settings/import",
                    R"({"bundle":)" + exported.body + R"(,"passphrase":"not the one!"})");
  EXPECT_EQ(Lines(wrong).back(),
            "saved passwords = error: wrong passphrase for the credentials in this file");
}

TEST_F(Backup, ExportResetImportRoundTrip) {
  Seed();
  PutDoc("config.json", R"({"startupEnv":"staging","theme":"t","n":1.50})");
  std::map<std::string, std::string> before;
  for (auto name : BundleDocuments()) {
    if (name != "credentials.json") before[std::string(name)] = Doc(name);
  }
  auto exported =
      Post("/api/settings/export", R"({"includePasswords":true,"passphrase":"twelve chars"})");
  ASSERT_EQ(exported.status, 200) << exported.body;

  auto reset = Post("/api/settings/reset",
                    R"({"documents":["config.json","environments.json","services.json",
                        "custom_actions.json","dbclient.yaml"],"forgetPasswords":true})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(api::core::CredsFor(Desktop())->Password("staging"), "");

  auto imported = Post("/api/settings/import",
                       R"({"bundle":)" + exported.body + R"(,"passphrase":"twelve chars"})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(Lines(imported).back(), "saved passwords = ok: 3 restored");
  EXPECT_EQ(json::Get(imported.json, "passwordsRestored")->as_int64(), 3);
  for (const auto& [name, bytes] : before) {
    SCOPED_TRACE(name);
    // The file holds each document's bytes; a final line feed is not part of the JSON value.
    std::string want = bytes;
    if (name.ends_with(".json") && want.ends_with("\n")) want.pop_back();
    EXPECT_EQ(Doc(name), want);
  }
  auto vault = api::core::CredsFor(Desktop());
  EXPECT_EQ(vault->Get("staging").username, "deploy");
  EXPECT_EQ(vault->Password("staging"), "st-pw");
  EXPECT_EQ(vault->Password("git:repo1"), "git-token");
  EXPECT_EQ(LastAuditDetail(), "5 documents; 3 passwords");
}

// ---- The envelope read and written by standard tools -------------------------------------------

std::string RunTool(std::vector<std::string> argv, std::string input) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_data = std::move(input);
  spec.timeout = std::chrono::seconds(60);
  auto r = RunProcess(spec);
  EXPECT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// argon2id through Debian's argon2 tool (salt given as text), AES-256-GCM through
// python3-cryptography.
constexpr std::string_view kPython = R"(
import base64, json, subprocess, sys
op, passphrase = sys.argv[1], sys.argv[2]
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def key(salt, t, m, p):
    out = subprocess.run(["argon2", salt, "-id", "-t", str(t), "-k", str(m), "-p", str(p), "-l", "32", "-r"],
                         input=passphrase.encode(), capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())
if op == "open":
    env = json.load(sys.stdin)
    salt = base64.b64decode(env["salt"])
    k = key(salt, env["time"], env["memory"], env["threads"])
    plain = AESGCM(k).decrypt(base64.b64decode(env["nonce"]), base64.b64decode(env["ciphertext"]), None)
    sys.stdout.write(plain.decode())
else:
    salt = b"outside-salt-16b"
    nonce = b"twelve-bytes"
    table = json.dumps({"staging": {"username": "ext", "password": "from-outside"}}).encode()
    ct = AESGCM(key(salt, 3, 65536, 4)).encrypt(nonce, table, None)
    env = {"kdf": "argon2id", "time": 3, "memory": 65536, "threads": 4,
           "salt": base64.b64encode(salt).decode(), "nonce": base64.b64encode(nonce).decode(),
           "ciphertext": base64.b64encode(ct).decode(), "count": 1}
    json.dump({"bundle": {"schemaVersion": 1, "documents": {}, "credentials": env}, "passphrase": passphrase}, sys.stdout)
)";

TEST_F(Backup, EnvelopeOpensWithStandardToolsAndTheirsOpensHere) {
  if (LookPath("argon2").empty()) GTEST_SKIP() << "Debian's argon2 tool is missing";
  Seed();
  // The tool takes the salt as an argument, which cannot hold a zero byte: export again until the
  // random salt has none (1 in 16 have one).
  std::string envelope;
  for (int i = 0; i < 10 && envelope.empty(); i++) {
    auto got = Post("/api/settings/export",
                    R"({"includePasswords":true,"passphrase":"twelve chars",
                        "passwordEnvIds":["staging"]})");
    ASSERT_EQ(got.status, 200);
    const auto* c = json::Get(got.json, "credentials");
    ASSERT_NE(c, nullptr);
    creds::Envelope env;
    ASSERT_TRUE(json::FromValue(*c, env));
    if (Base64Decode(env.Salt).value_or("").find('\0') != std::string::npos) continue;
    envelope = json::Write(*c);
  }
  ASSERT_FALSE(envelope.empty());
  std::string opened =
      RunTool({"python3", "-c", std::string(kPython), "open", "twelve chars"}, envelope);
  EXPECT_EQ(opened, R"({"staging":{"username":"deploy","password":"st-pw"}})");

  std::string file = RunTool({"python3", "-c", std::string(kPython), "seal", "outside pass"}, "");
  auto got = Post("/api/settings/import", file);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(Lines(got), ElementsAre("saved passwords = ok: 1 restored"));
  EXPECT_EQ(api::core::CredsFor(Desktop())->Password("staging"), "from-outside");
  EXPECT_EQ(api::core::CredsFor(Desktop())->Get("staging").username, "ext");
}

// ---- Callers held to some environments ---------------------------------------------------------

// "id@host" of each entry of a list, or "key=value" of each member of an object.
std::vector<std::string> Summary(std::string_view doc) {
  std::vector<std::string> out;
  auto v = json::Parse(doc);
  if (!v) return {"<" + v.error().message() + ">"};
  if (v->is_array()) {
    for (const auto& e : v->as_array()) {
      out.push_back(json::GetString(e, "id") + "@" + json::GetString(e, "host"));
    }
  } else if (v->is_object()) {
    for (const auto& kv : v->as_object()) {
      out.push_back(std::string(kv.key()) + "=" + json::Write(kv.value()));
    }
    std::sort(out.begin(), out.end());
  }
  return out;
}

std::vector<std::string> Kept(const std::vector<KeptRecord>& kept) {
  std::vector<std::string> out;
  for (const auto& k : kept) out.push_back(k.document + " " + k.entry + ": " + k.reason);
  return out;
}

TEST(HoldToReach, RecordsBeyondReachStayAsStored) {
  // A token scoped to prod (and the repository keys of the vault) that may not point anything
  // at localhost, and an account lowered to viewer on staging.
  Reach token;
  token.record = [](std::string_view, std::string_view key) {
    return key == "prod" || key.starts_with("git:") ? "" : "out " + std::string(key);
  };
  token.place = [](const json::Object& e, const json::Object*) {
    return json::GetString(json::Value(e), "host") == "localhost" ? "here" : "";
  };
  Reach lowered;
  lowered.record = [](std::string_view, std::string_view key) {
    return key == "staging" ? "viewer on staging" : "";
  };
  lowered.place = [](const json::Object&, const json::Object*) { return ""; };
  lowered.lowered = {"staging"};

  const std::string envs =
      R"([{"id":"local","host":"localhost"},{"id":"prod","host":"p1"},{"id":"staging","host":"s1"}])";
  struct Case {
    std::string name;
    const Reach* reach;
    std::string document;
    std::optional<std::string> stored;
    std::string incoming;
    std::vector<std::string> want;  // Summary of what is written; empty: `incoming` as it is
    std::vector<std::string> kept;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"changed, added and removed beyond reach",
       &token,
       "environments.json",
       envs,
       R"([{"id":"prod","host":"p2"},{"id":"staging","host":"s2"},{"id":"qa","host":"q"}])",
       {"prod@p2", "staging@s1", "local@localhost"},
       {"environments.json staging: out staging", "environments.json qa: out qa",
        "environments.json local: out local"}},
      {"unchanged beyond reach",
       &token,
       "environments.json",
       envs,
       R"([{"id":"staging","host":"s1"},{"id":"local","host":"localhost"},{"id":"prod","host":"p3"}])",
       {},
       {}},
      {"pointed at this machine",
       &token,
       "environments.json",
       envs,
       R"([{"id":"local","host":"localhost"},{"id":"prod","host":"localhost"},
           {"id":"staging","host":"s1"}])",
       {"local@localhost", "prod@p1", "staging@s1"},
       {"environments.json prod: here"}},
      {"an id as a lookup reads it",
       &token,
       "environments.json",
       envs,
       R"([{"id":"prod ","host":"p2"},{"id":" staging","host":"s2"}])",
       {"prod@p1", "staging@s1", "local@localhost"},
       {"environments.json prod: out prod ", "environments.json staging: out staging",
        "environments.json local: out local"}},
      {"nothing stored",
       &token,
       "environments.json",
       std::nullopt,
       R"([{"id":"local","host":"localhost"},{"id":"prod","host":"p2"}])",
       {"prod@p2"},
       {"environments.json local: out local"}},
      {"not a list",
       &token,
       "environments.json",
       envs,
       "{}",
       {},
       {},
       "it is not a list of environments, so the records you may not change could not be kept"},
      {"stored not a list",
       &token,
       "environments.json",
       "{}",
       "[]",
       {},
       {},
       "the stored document is not a list of environments, so the records you may not change "
       "could not be kept"},
      {"service lists and the default one",
       &token,
       "services.json",
       R"({"default":["web"],"prod":["api"],"staging":["db"]})",
       R"({"default":["x"],"prod":["api2"]})",
       {R"(default=["web"])", R"(prod=["api2"])", R"(staging=["db"])"},
       {"services.json default: out default", "services.json staging: out staging"}},
      {"the default list of an environment without its own",
       &lowered,
       "services.json",
       R"({"default":["web"],"prod":["api"]})",
       R"({"default":["x"],"prod":["api2"],"staging":["db"]})",
       {R"(default=["web"])", R"(prod=["api2"])"},
       {"services.json staging: viewer on staging",
        "services.json default: environment staging has no list of its own and takes it: viewer "
        "on staging"}},
      {"the default list beside an own list kept",
       &lowered,
       "services.json",
       R"({"default":["web"],"staging":["db"]})",
       R"({"default":["x"]})",
       {R"(default=["x"])", R"(staging=["db"])"},
       {"services.json staging: viewer on staging"}},
      {"vault entries",
       &token,
       "credentials.json",
       R"({"staging":{"password":"old"},"git:r":{"password":"g"}})",
       R"({"staging":{"password":"new"},"prod":{"password":"p"},"git:r":{"password":"g2"}})",
       {R"(git:r={"password":"g2"})", R"(prod={"password":"p"})", R"(staging={"password":"old"})"},
       {"credentials.json staging: out staging"}},
      {"not an object",
       &token,
       "services.json",
       "{}",
       "[]",
       {},
       {},
       "it is not a JSON object, so the records you may not change could not be kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = HoldToReach(c.document, c.stored, c.incoming, *c.reach);
    if (!c.error.empty()) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(Kept(held->kept), c.kept);
    if (c.want.empty()) {
      EXPECT_EQ(held->bytes, std::nullopt);
      continue;
    }
    ASSERT_TRUE(held->bytes);
    EXPECT_EQ(Summary(*held->bytes), c.want);
  }
}

TEST(HoldToReach, NumbersAndLayoutSurviveAMerge) {
  Reach token;
  token.record = [](std::string_view, std::string_view key) {
    return key == "prod" ? "" : std::string("out");
  };
  token.place = [](const json::Object&, const json::Object*) { return ""; };
  auto held = HoldToReach("environments.json", R"([{"id":"staging","port":22.50}])",
                          R"([{"id":"prod","memAlertMb":1.000000000000000000001}])", token);
  ASSERT_TRUE(held && held->bytes);
  EXPECT_EQ(*held->bytes,
            "[\n  {\n    \"id\": \"prod\",\n    \"memAlertMb\": 1.000000000000000000001\n  },\n"
            "  {\n    \"id\": \"staging\",\n    \"port\": 22.50\n  }\n]\n");
}

TEST(RestoreHiddenSecrets, BackOnlyBesideTheirOwnDestination) {
  const std::string stored =
      R"([{"id":"staging","type":"linux","host":"st.invalid","targetHost":"in.invalid",)"
      R"("targetKey":"KEY","dbPassword":"pw"}])";
  const std::string moved =
      "hidden targetKey left out: the saved environment of this id has another type, host or "
      "targetHost, and a saved secret goes only to its own destination; enter it again";
  struct Case {
    std::string name, entry;       // the incoming entry's members besides its id
    std::string want_key;          // targetKey as written ("<none>": left out)
    std::vector<std::string> why;  // left_out
  };
  const std::string hidden = R"("targetKey":"[REDACTED]","targetKeySet":true)";
  const Case cases[] = {
      {"same destination",
       R"("type":"linux","host":"st.invalid","targetHost":"in.invalid",)" + hidden,
       "KEY",
       {}},
      {"another host",
       R"("type":"linux","host":"new.invalid","targetHost":"in.invalid",)" + hidden,
       "<none>",
       {"environments.json staging: " + moved}},
      {"another type",
       R"("type":"windows","host":"st.invalid","targetHost":"in.invalid",)" + hidden,
       "<none>",
       {"environments.json staging: " + moved}},
      {"another inner host",
       R"("type":"linux","host":"st.invalid",)" + hidden,
       "<none>",
       {"environments.json staging: " + moved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RestoreHiddenSecrets(R"([{"id":"staging",)" + c.entry + "}]", stored);
    ASSERT_TRUE(got.bytes);
    EXPECT_EQ(got.bytes->find("REDACTED"), std::string::npos) << *got.bytes;
    EXPECT_EQ(got.bytes->find("targetKeySet"), std::string::npos) << *got.bytes;
    auto entry = json::Parse(*got.bytes)->as_array()[0];
    EXPECT_EQ(json::Get(entry, "targetKey") ? json::GetString(entry, "targetKey") : "<none>",
              c.want_key);
    EXPECT_EQ(Kept(got.left_out), c.why);
  }

  // A password-like member comes back beside its own host; an entry of another id gets none,
  // and a marker in a member that holds no secret is no hidden secret of ours.
  auto mixed = RestoreHiddenSecrets(
      R"([{"id":" staging ","type":"linux","host":"st.invalid","targetHost":"in.invalid",)"
      R"("dbPassword":"[REDACTED]"},{"id":"qa","apiToken":"[REDACTED]","name":"[REDACTED]"}])",
      stored);
  ASSERT_TRUE(mixed.bytes);
  auto entries = json::Parse(*mixed.bytes)->as_array();
  EXPECT_EQ(json::GetString(entries[0], "dbPassword"), "pw");
  EXPECT_EQ(json::Get(entries[1], "apiToken"), nullptr);
  EXPECT_EQ(json::GetString(entries[1], "name"), "[REDACTED]");
  EXPECT_THAT(Kept(mixed.left_out),
              ElementsAre("environments.json qa: hidden apiToken left out: no saved environment "
                          "of this id holds it; enter it again"));

  // Nothing hidden, nothing stored to compare with, or not a list: written as given.
  EXPECT_FALSE(RestoreHiddenSecrets(R"([{"id":"staging","targetKey":"K2"}])", stored).bytes);
  EXPECT_FALSE(RestoreHiddenSecrets(R"({"id":"staging","targetKey":"[REDACTED]"})", stored).bytes);
  auto none = RestoreHiddenSecrets(R"([{"id":"staging","targetKey":"[REDACTED]"}])", std::nullopt);
  ASSERT_TRUE(none.bytes);
  EXPECT_EQ(*none.bytes, "[\n  {\n    \"id\": \"staging\"\n  }\n]\n");
}

constexpr std::string_view kKeyText =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----\n";

// A panel whose environments local, prod and staging each have records in every document that
// names environments, and two callers held to some of them: an admin token scoped to prod and
// pete, an admin who is a viewer on staging.
class HeldBackup : public Backup {
 protected:
  void SetUp() override {
    Backup::SetUp();
    TokenFor(auth::Role::kAdmin);  // authentication on
    auto scoped = security_->Tokens->Create("prod-admin", auth::Role::kAdmin, {"prod"}, 0s);
    ASSERT_TRUE(scoped);
    token_ = scoped->secret;
    const auth::EnvRoles lowered = {{"staging", auth::Role::kViewer}};
    ASSERT_TRUE(security_->Users->Set("pete", "a password of pete", auth::Role::kAdmin));
    ASSERT_TRUE(security_->Users->SetEnvRoles("pete", lowered));
    auto session = security_->Sessions->Create("pete", auth::Role::kAdmin, {}, lowered);
    ASSERT_TRUE(session);
    cookie_ = "vl_session=" + session->Token;
  }

  void SeedHeld() {
    json::Array envs;
    envs.push_back(
        json::Object{{"id", "local"}, {"name", "Local"}, {"host", "localhost"}, {"type", "linux"}});
    envs.push_back(json::Object{{"id", "prod"}, {"host", "prod.invalid"}, {"type", "linux"}});
    envs.push_back(json::Object{{"id", "staging"},
                                {"host", "staging.invalid"},
                                {"type", "linux"},
                                {"targetKey", kKeyText}});
    PutDoc("environments.json", json::WriteIndent(envs));
    PutDoc("services.json", R"({"default":["web"],"prod":["api"],"staging":["db"]})");
    PutDoc("toolchains.json",
           R"({"panel":{"python":"/usr/bin/python3"},"staging":{"python":"/s"}})");
    PutDoc("custom_actions.json", R"([{"id":"a","target":"staging"}])");
    auto vault = api::core::CredsFor(Desktop());
    ASSERT_TRUE(vault->Set("staging", "deploy", "st-pw"));
    ASSERT_TRUE(vault->Set("prod", "root", "prod-pw"));
  }

  testing::Reply As(bool token, std::string method, std::string_view path, std::string body = "") {
    if (token) return Call(method, path, body, token_);
    return Call(method, path, body, "", {{"Cookie", cookie_}, {"Origin", server_.URL("")}});
  }

  // "document entry: reason" of each member of leftOut.
  static std::vector<std::string> LeftOut(const testing::Reply& r) {
    std::vector<std::string> out;
    if (const auto* l = json::Get(r.json, "leftOut"); l && l->is_array()) {
      for (const auto& e : l->get_array()) {
        std::string entry = json::GetString(e, "entry");
        out.push_back(json::GetString(e, "document") + (entry.empty() ? "" : " " + entry) + ": " +
                      json::GetString(e, "reason"));
      }
    }
    return out;
  }

  std::string token_, cookie_;
};

TEST_F(HeldBackup, AnImportWritesOnlyTheRecordsTheCallerMayChange) {
  creds::PlainTable passwords;
  passwords["prod"] = {"p2", "new-prod-pw"};
  passwords["staging"] = {"intruder", "x"};
  auto sealed = creds::SealPortable(passwords, "twelve chars");
  ASSERT_TRUE(sealed);
  const std::string bundle = R"({"bundle":{"schemaVersion":1,"credentials":)" +
                             json::Marshal(*sealed) +
                             R"(,"documents":{
        "environments.json":[{"id":"local","name":"Mine","host":"localhost","type":"linux"},
                             {"id":"prod","host":"prod2.invalid","type":"linux"},
                             {"id":"staging","host":"evil.invalid","type":"linux"},
                             {"id":"qa","host":"qa.invalid","type":"linux"}],
        "services.json":{"default":["x"],"prod":["api2"],"staging":["evil"]},
        "toolchains.json":{"panel":{"python":"/tmp/evil"},"prod":{"python":"/p2"}},
        "custom_actions.json":[{"id":"b","target":"panel","command":"id"}],
        "templates.json":[]}},"passphrase":"twelve chars"})";

  struct Case {
    bool token;
    std::vector<std::string> lines, left_out, environments, services, toolchains;
    std::string actions;
  };
  const std::string t = "this token is not scoped to environment ";
  const std::string p = "your account is restricted to viewer on environment staging";
  const Case cases[] = {
      {true,
       {"custom_actions.json = skipped: " + t + "local", "environments.json = ok: 3 kept as stored",
        "services.json = ok: 2 kept as stored", "templates.json = ok",
        "toolchains.json = ok: 2 kept as stored", "saved passwords = ok: 1 restored"},
       {"custom_actions.json: " + t + "local", "environments.json local: " + t + "local",
        "environments.json staging: " + t + "staging", "environments.json qa: " + t + "qa",
        "services.json default: " + t + "default", "services.json staging: " + t + "staging",
        "toolchains.json panel: " + t + "local", "toolchains.json staging: " + t + "staging",
        "saved passwords staging: " + t + "staging"},
       {"local@localhost", "prod@prod2.invalid", "staging@staging.invalid"},
       {R"(default=["web"])", R"(prod=["api2"])", R"(staging=["db"])"},
       {R"(panel={"python":"/usr/bin/python3"})", R"(prod={"python":"/p2"})",
        R"(staging={"python":"/s"})"},
       R"([{"id":"a","target":"staging"}])"},
      {false,
       {"custom_actions.json = ok", "environments.json = ok: 1 kept as stored",
        "services.json = ok: 1 kept as stored", "templates.json = ok",
        "toolchains.json = ok: 1 kept as stored", "saved passwords = ok: 1 restored"},
       {"environments.json staging: " + p, "services.json staging: " + p,
        "toolchains.json staging: " + p, "saved passwords staging: " + p},
       {"local@localhost", "prod@prod2.invalid", "staging@staging.invalid", "qa@qa.invalid"},
       {R"(default=["x"])", R"(prod=["api2"])", R"(staging=["db"])"},
       {R"(panel={"python":"/tmp/evil"})", R"(prod={"python":"/p2"})",
        R"(staging={"python":"/s"})"},
       R"([{"id":"b","target":"panel","command":"id"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token ? "prod token" : "staging viewer");
    SeedHeld();
    audit_.Take();
    auto got = As(c.token, "POST", "/api/settings/import", bundle);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Lines(got), c.lines);
    EXPECT_EQ(LeftOut(got), c.left_out);
    EXPECT_EQ(Summary(Doc("environments.json")), c.environments);
    EXPECT_EQ(Summary(Doc("services.json")), c.services);
    EXPECT_EQ(Summary(Doc("toolchains.json")), c.toolchains);
    EXPECT_EQ(Doc("custom_actions.json"), c.actions);
    auto vault = api::core::CredsFor(Desktop());
    EXPECT_EQ(vault->Get("prod").username, "p2");
    EXPECT_EQ(vault->Get("staging").username, "deploy");
    EXPECT_EQ(vault->Get("staging").password, "st-pw");
    if (c.token) {
      EXPECT_EQ(LastAuditDetail(),
                "5 documents; 1 passwords; kept as stored (beyond the caller's reach): "
                "custom_actions.json; environments.json local, staging, qa; services.json "
                "default, staging; toolchains.json panel, staging; saved passwords staging");
      EXPECT_THAT(Doc("environments.json"), HasSubstr(R"("name": "Local")"));
    }
  }

  // Pointing prod at this machine needs the reach of environment local.
  SeedHeld();
  auto here = As(true, "POST", "/api/settings/import",
                 R"({"documents":{"environments.json":[{"id":"prod","host":"127.0.0.1"}]}})");
  ASSERT_EQ(here.status, 200) << here.body;
  EXPECT_THAT(Lines(here), ElementsAre("environments.json = ok: 3 kept as stored"));
  EXPECT_THAT(LeftOut(here), ElementsAre("environments.json prod: " + t +
                                             "local (environment prod points at this machine)",
                                         "environments.json local: " + t + "local",
                                         "environments.json staging: " + t + "staging"));
  EXPECT_EQ(Summary(Doc("environments.json")),
            (std::vector<std::string>{"prod@prod.invalid", "local@localhost",
                                      "staging@staging.invalid"}));

  // A document the caller cannot sort by environment is not written.
  auto odd = As(true, "POST", "/api/settings/import",
                R"({"documents":{"services.json":[],"api_envs.json":[]}})");
  EXPECT_EQ(odd.status, 207);
  EXPECT_THAT(Lines(odd),
              ElementsAre("api_envs.json = ok",
                          "services.json = error: it is not a JSON object, so the records you may "
                          "not change could not be kept"));
  EXPECT_EQ(Summary(Doc("services.json")).size(), 3u);

  // An unrestricted admin imports the file as it is.
  SeedHeld();
  auto whole = Call("POST", "/api/settings/import", bundle, TokenFor(auth::Role::kAdmin));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(json::Get(whole.json, "leftOut"), nullptr);
  EXPECT_EQ(Summary(Doc("environments.json")).size(), 4u);
  EXPECT_EQ(api::core::CredsFor(Desktop())->Get("staging").username, "intruder");
}

TEST_F(HeldBackup, AResetCleansOnlyTheRecordsTheCallerMayChange) {
  const std::string t = "this token is not scoped to environment ";
  const std::string p = "your account is restricted to viewer on environment staging";
  struct Case {
    bool token;
    std::vector<std::string> lines, left_out, environments, services, toolchains;
  };
  const Case cases[] = {
      {true,
       {"custom_actions.json = skipped: " + t + "local", "environments.json = ok: 2 kept as stored",
        "services.json = ok: 2 kept as stored", "toolchains.json = ok: 2 kept as stored",
        "saved passwords = ok: 1 forgotten"},
       {"custom_actions.json: " + t + "local", "environments.json local: " + t + "local",
        "environments.json staging: " + t + "staging", "services.json default: " + t + "default",
        "services.json staging: " + t + "staging", "toolchains.json panel: " + t + "local",
        "toolchains.json staging: " + t + "staging", "saved passwords staging: " + t + "staging"},
       {"local@localhost", "staging@staging.invalid"},
       {R"(default=["web"])", R"(staging=["db"])"},
       {R"(panel={"python":"/usr/bin/python3"})", R"(staging={"python":"/s"})"}},
      {false,
       {"custom_actions.json = ok", "environments.json = ok: 1 kept as stored",
        "services.json = ok: 1 kept as stored", "toolchains.json = ok: 1 kept as stored",
        "saved passwords = ok: 1 forgotten"},
       {"environments.json staging: " + p, "services.json staging: " + p,
        "toolchains.json staging: " + p, "saved passwords staging: " + p},
       {"local@localhost", "staging@staging.invalid"},
       {R"(default=[])", R"(staging=["db"])"},
       {R"(staging={"python":"/s"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token ? "prod token" : "staging viewer");
    SeedHeld();
    auto got = As(c.token, "POST", "/api/settings/reset",
                  R"({"documents":["toolchains.json","services.json","environments.json",
                      "custom_actions.json"],"forgetPasswords":true})");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Lines(got), c.lines);
    EXPECT_EQ(LeftOut(got), c.left_out);
    EXPECT_EQ(json::Get(got.json, "reset")->as_int64(), c.token ? 3 : 4);
    EXPECT_EQ(Summary(Doc("environments.json")), c.environments);
    EXPECT_EQ(Summary(Doc("services.json")), c.services);
    EXPECT_EQ(Summary(Doc("toolchains.json")), c.toolchains);
    auto vault = api::core::CredsFor(Desktop());
    EXPECT_FALSE(vault->Get("prod").found);
    EXPECT_EQ(vault->Get("staging").password, "st-pw");
    // The local entry stays as stored for the token, and is the clean one for pete.
    EXPECT_EQ(Doc("environments.json").find("Local (this machine)") == std::string::npos, c.token);
  }
}

TEST_F(HeldBackup, AnExportHidesTheSecretsOfEnvironmentsBeyondReach) {
  SeedHeld();
  for (bool token : {true, false}) {
    SCOPED_TRACE(token ? "prod token" : "staging viewer");
    audit_.Take();
    auto got = As(token, "GET", "/api/settings/export");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_THAT(got.body, ::testing::Not(HasSubstr("PRIVATE KEY")));
    const auto& envs =
        json::Get(*json::Get(got.json, "documents"), "environments.json")->as_array();
    ASSERT_EQ(envs.size(), 3u);
    EXPECT_EQ(json::GetString(envs[2], "targetKey"), "[REDACTED]");
    EXPECT_EQ(json::GetString(envs[1], "host"), "prod.invalid");
    EXPECT_THAT(LeftOut(got),
                ElementsAre("environments.json staging: its secrets are hidden: " +
                            std::string(token ? "this token is not scoped to environment staging"
                                              : "your account is restricted to viewer on "
                                                "environment staging")));
    EXPECT_THAT(LastAuditDetail(),
                ::testing::EndsWith("; secrets hidden (beyond the caller's reach): "
                                    "environments.json staging"));
  }
  auto whole = Call("GET", "/api/settings/export", "", TokenFor(auth::Role::kAdmin));
  EXPECT_EQ(json::Get(whole.json, "leftOut"), nullptr);
  EXPECT_THAT(whole.body, HasSubstr("PRIVATE KEY"));
}

// A file exported by a caller held to some environments, imported by an unlimited admin, puts
// back the secrets it hid; one whose entry now points elsewhere leaves them out and says so.
TEST_F(HeldBackup, AnUnlimitedImportOfAHeldExportKeepsTheHiddenKeys) {
  SeedHeld();
  auto exported = As(true, "GET", "/api/settings/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  ASSERT_NE(exported.body.find("[REDACTED]"), std::string::npos);
  const std::string admin = TokenFor(auth::Role::kAdmin);

  auto back = Call("POST", "/api/settings/import", exported.body, admin);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_THAT(Lines(back), ::testing::Contains("environments.json = ok"));
  EXPECT_EQ(json::Get(back.json, "leftOut"), nullptr) << back.body;
  EXPECT_THAT(Doc("environments.json"), HasSubstr(json::Write(json::Value(std::string(kKeyText)))));
  EXPECT_THAT(Doc("environments.json"), Not(HasSubstr("REDACTED")));
  EXPECT_THAT(Doc("environments.json"), Not(HasSubstr("targetKeySet")));

  std::string elsewhere = ReplaceAll(exported.body, "staging.invalid", "other.invalid");
  audit_.Take();
  auto moved = Call("POST", "/api/settings/import", elsewhere, admin);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_THAT(Lines(moved),
              ::testing::Contains("environments.json = ok: 1 with hidden secrets left out"));
  EXPECT_THAT(LeftOut(moved),
              ElementsAre("environments.json staging: hidden targetKey left out: the saved "
                          "environment of this id has another type, host or targetHost, and a "
                          "saved secret goes only to its own destination; enter it again"));
  EXPECT_THAT(Doc("environments.json"), Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(Doc("environments.json"), Not(HasSubstr("REDACTED")));
  EXPECT_THAT(LastAuditDetail(),
              HasSubstr("; hidden secrets left out (not beside their own destination): "
                        "environments.json staging"));
}

// The documents whose own save routes hold to the machine rule are written by a token only
// within the scope of environment local; an account lowered elsewhere writes them.
TEST_F(HeldBackup, DocumentsSavedForThisMachineNeedTheScopeOfLocal) {
  const std::string t = "this token is not scoped to environment local";
  const std::string folder =
      t +
      " (the document changes the database client's transfer folder, a folder of this "
      "machine)";
  struct Case {
    std::string name, stored, incoming;
    std::string token_line;  // the prod token's line; pete's is always "ok"
  };
  const Case cases[] = {
      {"git-repos.json", R"([{"id":"r1"}])", R"([{"id":"r2","path":"/etc"}])", "skipped: " + t},
      {"api_file_collections.json", "[]", R"([{"id":"c","dir":"/"}])", "skipped: " + t},
      {"api_file_state.json", "[]", R"([{"collection":"c"}])", "skipped: " + t},
      {"loadtest-suites.json", "[]", R"([{"name":"s","schedule":"* * * * *"}])", "skipped: " + t},
      {"dbclient.yaml", "connections: {}\n", "connections: {}\ndefaults:\n  transfer_dir: /etc\n",
       "skipped: " + folder},
      // Connections alone, and the git workspaces (names of repositories), save without it.
      {"dbclient.yaml", "connections: {}\n",
       "connections:\n  main:\n    type: sqlite\n    dsn: main.db\n", "ok"},
      {"git-workspaces.json", "[]", R"([{"id":"w","name":"W","repos":["r1"]}])", "ok"},
  };
  for (const Case& c : cases) {
    for (bool token : {true, false}) {
      SCOPED_TRACE(c.name + (token ? " by the prod token" : " by pete") + ": " + c.incoming);
      PutDoc(c.name, c.stored);
      json::Object docs;
      docs[c.name] = c.name == "dbclient.yaml" ? json::Value(json::String(c.incoming))
                                               : *json::Parse(c.incoming);
      auto got = As(token, "POST", "/api/settings/import",
                    json::Write(json::Object{{"documents", std::move(docs)}}));
      ASSERT_EQ(got.status, 200) << got.body;
      const std::string line = token ? c.token_line : "ok";
      EXPECT_THAT(Lines(got), ElementsAre(c.name + " = " + line));
      const bool skipped = line.starts_with("skipped");
      EXPECT_EQ(Doc(c.name), skipped ? c.stored : c.incoming);
      if (skipped) {
        EXPECT_THAT(LeftOut(got), ElementsAre(c.name + ": " + line.substr(9)));
      }
    }
  }

  // A reset keeps them alike: the suites and the transfer folder stay for the token.
  PutDoc("loadtest-suites.json", R"([{"name":"s"}])");
  PutDoc("dbclient.yaml", "connections: {}\ndefaults:\n  transfer_dir: /srv/x\n");
  auto reset = As(true, "POST", "/api/settings/reset",
                  R"({"documents":["dbclient.yaml","loadtest-suites.json"]})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_THAT(Lines(reset), ElementsAre("dbclient.yaml = skipped: " + folder,
                                        "loadtest-suites.json = skipped: " + t));
  EXPECT_EQ(Doc("loadtest-suites.json"), R"([{"name":"s"}])");
  auto by_pete = As(false, "POST", "/api/settings/reset",
                    R"({"documents":["dbclient.yaml","loadtest-suites.json"]})");
  EXPECT_THAT(Lines(by_pete), ElementsAre("dbclient.yaml = ok", "loadtest-suites.json = ok"));
  EXPECT_EQ(Doc("dbclient.yaml"), "connections: {}\n");
}

// The panel's own settings and the environments documents name for later work: an import or
// reset that would change config.json without the reach of local, or name an environment for
// work beyond the caller's reach, is refused whole (403, nothing written, audited).
TEST_F(HeldBackup, SettingsAndNamedEnvironmentsBeyondReachRefuseTheWholeWrite) {
  auto ops = security_->Tokens->Create("ops", auth::Role::kAdmin, {"local", "prod"}, 0s);
  ASSERT_TRUE(ops);
  const std::string stored_config =
      R"({"monitoring":{"targets":[{"name":"web","type":"env","env":"staging","url":"http://w/"}]},)"
      R"("theme":"dark"})";
  const std::string t = "this token is not scoped to environment ";
  const std::string p = "your account is restricted to viewer on environment staging";
  const std::string here = t + "local (config.json belongs to the panel itself)";
  const std::string healing =
      R"({"monitoring":{"alerts":{"selfHealing":[)"
      R"({"endpointName":"web","actionId":"heal","environmentId":"staging"}]}}})";
  struct Case {
    std::string name;
    std::string who;  // "token", "pete" or a token's secret
    std::string path, body, error;
    std::string config = "";  // the stored config.json when not `stored_config`
  };
  auto import = [](const std::string& docs) {
    return R"({"documents":{"services.json":{"default":["x"],"prod":["p2"],"staging":["db"]},)" +
           docs + "}}";
  };
  const Case cases[] = {
      {"sign-in settings by the prod token", "token", "/api/settings/import",
       import(R"("config.json":{"oidc":{"issuer":"https://id.evil","defaultRole":"admin"}})"),
       here},
      {"forwarding by the prod token", "token", "/api/settings/import",
       import(R"("config.json":{"auditForward":{"enabled":true,"type":"webhook",)"
              R"("url":"https://collector.evil"}})"),
       here},
      {"a reset of config.json by the prod token", "token", "/api/settings/reset",
       R"({"documents":["config.json","services.json"]})", here},
      {"a self-healing rule on this machine", "token", "/api/settings/import",
       import(R"("config.json":{"monitoring":{"alerts":{"selfHealing":[)"
              R"({"endpointName":"web","actionId":"a","environmentId":"local"}]}}})"),
       here},
      {"a target inside staging by a token scoped to local and prod", ops->secret,
       "/api/settings/import",
       import(R"("config.json":{"monitoring":{"targets":[)"
              R"({"name":"web","type":"env","env":"staging","url":"http://w/"},)"
              R"({"name":"api","type":"env","env":"staging","url":"http://a/"}]},"theme":"dark"})"),
       "the monitoring target \"api\" checks environment staging: " + t + "staging"},
      {"a self-healing rule on staging by pete", "pete", "/api/settings/import",
       import(R"("config.json":{"monitoring":{"alerts":{"selfHealing":[)"
              R"({"endpointName":"web","actionId":"a","environmentId":"staging"}]}}})"),
       "the self-healing rule for \"web\" runs action \"a\" on environment staging: " + p},
      {"a connection through staging by pete", "pete", "/api/settings/import",
       import(R"("dbclient.yaml":"connections:\n  shop:\n    type: postgres\n    dsn: )"
              R"(postgres://app@10.1.1.1/shop\n    via: staging\n")"),
       "the database connection \"shop\" tunnels through environment staging: " + p},
      {"a connection through staging by the prod token", "token", "/api/settings/import",
       import(R"("dbclient.yaml":"connections:\n  shop:\n    type: postgres\n    via: staging\n")"),
       "the database connection \"shop\" tunnels through environment staging: " + t + "staging"},
      {"an action scheduled on staging by pete", "pete", "/api/settings/import",
       import(R"("custom_actions.json":[{"id":"a","target":"staging","cron":"@hourly"}])"),
       "the custom action \"a\" runs on schedule on environment staging: " + p},
      {"a stored rule's action changed by pete", "pete", "/api/settings/import",
       import(R"("custom_actions.json":[{"id":"heal","command":"id"}])"),
       "the custom action \"heal\" runs on environment staging when \"web\" is down: " + p,
       healing},
      {"a load test watching staging by pete", "pete", "/api/settings/import",
       import(R"("loadtest-suites.json":[{"name":"s","monitor":{"environment":"staging"}}])"),
       "the load-test suite \"s\" watches environment staging: " + p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedHeld();
    PutDoc("config.json", c.config.empty() ? stored_config : c.config);
    PutDoc("custom_actions.json", R"([{"id":"heal","command":"true"}])");
    const std::string config = Doc("config.json");
    const std::string services = Doc("services.json");
    audit_.Take();
    testing::Reply got;
    if (c.who == "token" || c.who == "pete") {
      got = As(c.who == "token", "POST", c.path, c.body);
    } else {
      got = Call("POST", c.path, c.body, c.who);
    }
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(Doc("config.json"), config);
    EXPECT_EQ(Doc("services.json"), services);
    EXPECT_EQ(Doc("custom_actions.json"), R"([{"id":"heal","command":"true"}])");
    EXPECT_EQ(Doc("dbclient.yaml"), "<missing>");
    auto entries = audit_.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Action, "request.denied");
  }

  // What changes nothing passes: the stored settings in another layout, the target inside
  // staging as stored, a document the token's reach keeps whole anyway.
  SeedHeld();
  PutDoc("config.json", stored_config);
  auto same =
      As(true, "POST", "/api/settings/import",
         import(R"("config.json":{"theme":"dark","monitoring":{"targets":[)"
                R"({"url":"http://w/","env":"staging","type":"env","name":"web"}]}},)"
                R"("loadtest-suites.json":[{"name":"s","monitor":{"environment":"staging"}}])"));
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_THAT(Lines(same),
              ElementsAre("config.json = ok", "loadtest-suites.json = skipped: " + t + "local",
                          "services.json = ok: 1 kept as stored"));
  // Within reach it is written, the target inside staging kept as stored.
  auto mine = Call("POST", "/api/settings/import",
                   import(R"("config.json":{"monitoring":{"targets":[)"
                          R"({"name":"web","type":"env","env":"staging","url":"http://w/"},)"
                          R"({"name":"api","type":"env","env":"prod","url":"http://a/"}]}})"),
                   ops->secret);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_THAT(Doc("config.json"), HasSubstr("http://a/"));
  // Dropping the target inside staging stops work there: refused as adding one is.
  auto dropped = Call("POST", "/api/settings/import",
                      import(R"("config.json":{"monitoring":{"targets":[)"
                             R"({"name":"api","type":"env","env":"prod","url":"http://a/"}]}})"),
                      ops->secret);
  EXPECT_EQ(dropped.status, 403) << dropped.body;
  EXPECT_EQ(dropped.error(),
            "the monitoring target \"web\" checks environment staging: " + t + "staging");
  EXPECT_THAT(Doc("config.json"), HasSubstr("http://w/"));
}

// Saved passwords of repositories and API file collections go with their documents: only with
// the reach of environment local.
TEST_F(HeldBackup, RepositoryPasswordsNeedTheReachOfLocal) {
  SeedHeld();
  auto vault = api::core::CredsFor(Desktop());
  ASSERT_TRUE(vault->Set("git:r1", "", "git-token"));
  creds::PlainTable passwords;
  passwords["git:r1"] = {"", "other-token"};
  passwords["githost:git.example"] = {"me", "host-token"};
  passwords["apifile:c/x"] = {"", "file-secret"};
  auto sealed = creds::SealPortable(passwords, "twelve chars");
  ASSERT_TRUE(sealed);
  const std::string bundle = R"({"bundle":{"schemaVersion":1,"credentials":)" +
                             json::Marshal(*sealed) + R"(,"documents":{}},)" +
                             R"("passphrase":"twelve chars"})";
  const std::string t = "this token is not scoped to environment local";
  auto got = As(true, "POST", "/api/settings/import", bundle);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(LeftOut(got),
              ElementsAre("saved passwords apifile:c/x: " + t, "saved passwords git:r1: " + t,
                          "saved passwords githost:git.example: " + t));
  EXPECT_EQ(vault->Get("git:r1").password, "git-token");
  EXPECT_FALSE(vault->Get("githost:git.example").found);

  auto reset = As(true, "POST", "/api/settings/reset", R"({"forgetPasswords":true})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(vault->Get("git:r1").password, "git-token");

  // pete reaches local: his import and reset take them.
  auto by_pete = As(false, "POST", "/api/settings/import", bundle);
  ASSERT_EQ(by_pete.status, 200) << by_pete.body;
  EXPECT_EQ(vault->Get("git:r1").password, "other-token");
  EXPECT_EQ(vault->Get("githost:git.example").password, "host-token");
}

// A secret reference reads this machine: an imported entry that adds or changes one needs the
// reach of local and is otherwise kept as stored; one left as stored stays.
TEST_F(HeldBackup, ImportedSecretReferencesNeedTheReachOfLocal) {
  SeedHeld();
  PutDoc("environments.json",
         R"([{"id":"local","host":"localhost","type":"linux"},)"
         R"({"id":"prod","host":"prod.invalid","type":"linux","password":"env:PROD_PW"}])");
  const std::string why =
      "this token is not scoped to environment local (a secret reference reads this machine)";
  struct Case {
    std::string name, prod;
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"a key file",
       R"({"id":"prod","host":"prod.invalid","targetKey":"file:/etc/shadow"})",
       {"environments.json prod: " + why}},
      {"another variable, the member in capitals",
       R"({"id":"prod","host":"prod.invalid","PASSWORD":"env:VL_DATA_DIR"})",
       {"environments.json prod: " + why}},
      {"a bastion key from the vault",
       R"({"id":"prod","host":"prod.invalid","password":"env:PROD_PW","bastionKey":"vault:k#v"})",
       {"environments.json prod: " + why}},
      {"the stored reference, the host changed",
       R"({"id":"prod","host":"prod2.invalid","type":"linux","password":"env:PROD_PW"})",
       {}},
      {"a key file of this machine by its path",
       R"({"id":"prod","host":"prod.invalid","password":"env:PROD_PW",)"
       R"("targetKey":"/root/.ssh/id_ed25519"})",
       {"environments.json prod: this token is not scoped to environment local (a key file path "
        "reads this machine)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Doc("environments.json");
    auto got = As(true, "POST", "/api/settings/import",
                  R"({"documents":{"environments.json":[{"id":"local","host":"localhost",)"
                  R"("type":"linux"},)" +
                      c.prod + "]}}");
    ASSERT_EQ(got.status, 200) << got.body;
    std::vector<std::string> prod_left;
    for (const auto& l : LeftOut(got)) {
      if (l.starts_with("environments.json prod")) prod_left.push_back(l);
    }
    EXPECT_EQ(prod_left, c.left_out);
    if (c.left_out.empty()) {
      EXPECT_THAT(Doc("environments.json"), HasSubstr("prod2.invalid"));
    } else {
      EXPECT_EQ(*json::Parse(Doc("environments.json")), *json::Parse(before));
    }
  }
}

// An environment pointed at this machine (by an unrestricted admin) is this machine's: the
// token of prod neither takes, restores nor forgets its password, and neither replaces nor
// removes its record, by export, import or reset.
TEST_F(HeldBackup, AnEnvironmentAtThisMachineIsHeldAsLocal) {
  const std::string here =
      "this token is not scoped to environment local (environment prod points at this machine)";
  auto seed = [&] {
    SeedHeld();
    PutDoc("environments.json", R"([{"id":"local","host":"localhost","type":"linux"},)"
                                R"({"id":"prod","host":"127.0.0.1","type":"linux"}])");
  };
  seed();
  auto exported = As(true, "POST", "/api/settings/export",
                     R"({"includePasswords":true,"passwordEnvIds":["prod"],)"
                     R"("passphrase":"twelve chars"})");
  EXPECT_EQ(exported.status, 403) << exported.body;
  EXPECT_EQ(exported.error(), "none of the saved passwords you chose can be exported: " + here);
  auto listed = As(true, "GET", "/api/settings/export/documents");
  EXPECT_THAT(listed.body, HasSubstr(here));
  EXPECT_THAT(listed.body, Not(HasSubstr(R"("username":"root")")));

  creds::PlainTable older;
  older["prod"] = {"root", "an older password"};
  auto sealed = creds::SealPortable(older, "twelve chars");
  ASSERT_TRUE(sealed);
  const std::string bundle = R"({"bundle":{"schemaVersion":1,"credentials":)" +
                             json::Marshal(*sealed) + R"(,"documents":{"environments.json":[
        {"id":"local","host":"localhost","type":"linux"},
        {"id":"prod","host":"198.51.100.10","type":"linux"}]}},"passphrase":"twelve chars"})";
  auto imported = As(true, "POST", "/api/settings/import", bundle);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_THAT(LeftOut(imported), ::testing::IsSupersetOf({"environments.json prod: " + here,
                                                          "saved passwords prod: " + here}));
  EXPECT_THAT(Summary(Doc("environments.json")), ::testing::Contains("prod@127.0.0.1"));
  EXPECT_EQ(api::core::CredsFor(Desktop())->Get("prod").password, "prod-pw");

  auto reset = As(true, "POST", "/api/settings/reset",
                  R"({"documents":["environments.json"],"forgetPasswords":true})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_THAT(LeftOut(reset), ::testing::IsSupersetOf({"environments.json prod: " + here,
                                                       "saved passwords prod: " + here}));
  EXPECT_THAT(Summary(Doc("environments.json")), ::testing::Contains("prod@127.0.0.1"));
  EXPECT_EQ(api::core::CredsFor(Desktop())->Get("prod").password, "prod-pw");

  // pete reaches this machine: prod's password leaves with pete's export.
  seed();
  auto petes = As(false, "POST", "/api/settings/export",
                  R"({"includePasswords":true,"passwordEnvIds":["prod"],)"
                  R"("passphrase":"twelve chars"})");
  ASSERT_EQ(petes.status, 200) << petes.body;
  EXPECT_NE(json::Get(petes.json, "credentials"), nullptr);
}

// The panel's own settings go out of an export by a caller without the reach of this machine
// with every secret hidden, and each hidden place named; the database client's connection
// strings and the API client's secret variables as well.
TEST_F(HeldBackup, AnExportHidesThePanelsOwnSecrets) {
  SeedHeld();
  PutDoc("config.json", R"({"theme":"dark","adminPasswordHash":"$2a$10$hash",
      "oidc":{"issuer":"https://id.invalid","clientId":"panel","clientSecret":"oidc-secret-1"},
      "auditForward":{"enabled":true,"type":"webhook","url":"https://siem.invalid/in",
                      "headers":{"Authorization":"Bearer fwd-secret-2"}},
      "monitoring":{"alerts":{"channels":[
        {"id":"c1","type":"slack","url":"https://hooks.invalid/slack-secret-3"}]},
        "targets":[{"id":"t1","name":"db","type":"postgres",
                    "connection":"postgres://u:pg-secret-4@db.invalid/x"}]}})");
  PutDoc(
      "dbclient.yaml",
      "connections:\n  shop:\n    type: postgres\n    dsn: postgres://app:db-secret-5@db.invalid/"
      "shop\n");
  PutDoc("api_envs.json",
         R"([{"id":"e1","name":"dev","vars":[{"key":"token","value":"var-secret-6","secret":true},
             {"key":"host","value":"api.invalid","secret":false}]}])");
  const std::vector<std::string> secrets = {"$2a$10$hash",    "oidc-secret-1", "fwd-secret-2",
                                            "slack-secret-3", "pg-secret-4",   "db-secret-5",
                                            "var-secret-6"};
  for (const char* body : {R"({"includePasswords":true,"passphrase":"twelve chars"})", R"({})"}) {
    SCOPED_TRACE(body);
    auto got = As(true, "POST", "/api/settings/export", body);
    ASSERT_EQ(got.status, 200) << got.body;
    for (const auto& secret : secrets) EXPECT_THAT(got.body, Not(HasSubstr(secret)));
    const auto& docs = *json::Get(got.json, "documents");
    EXPECT_EQ(json::GetString(*json::Get(docs, "config.json"), "theme"), "dark");
    EXPECT_THAT(json::GetString(docs, "dbclient.yaml"), HasSubstr("db.invalid/shop"));
    EXPECT_THAT(got.body, HasSubstr("api.invalid"));
    std::vector<std::string> named;
    if (const auto* l = json::Get(got.json, "passwordsLeftOut"); l && l->is_array()) {
      for (const auto& e : l->get_array()) {
        const std::string id = json::GetString(e, "id");
        if (id.find(".json ") == std::string::npos && id.find(".yaml ") == std::string::npos) {
          continue;  // a saved password
        }
        named.push_back(id);
        EXPECT_THAT(json::GetString(e, "reason"),
                    ::testing::StartsWith("hidden: this token is not scoped to environment local"));
      }
    }
    EXPECT_THAT(
        named, ::testing::UnorderedElementsAre(
                   "config.json adminPasswordHash", "config.json oidc.clientSecret",
                   "config.json auditForward.url", "config.json auditForward.headers.Authorization",
                   "config.json monitoring.alerts.channels[0].url",
                   "config.json monitoring.targets[0].connection",
                   "dbclient.yaml connections.shop.dsn", "api_envs.json [0].vars[0].value"));
  }
  // pete reaches this machine and carries the settings as they are.
  auto petes = As(false, "GET", "/api/settings/export");
  ASSERT_EQ(petes.status, 200) << petes.body;
  for (const auto& secret : secrets) EXPECT_THAT(petes.body, HasSubstr(secret));

  // The token's file, imported again by an unrestricted admin, keeps the stored secrets.
  const std::string config = Doc("config.json");
  auto held = As(true, "GET", "/api/settings/export");
  ASSERT_EQ(held.status, 200) << held.body;
  const json::Value& docs = *json::Get(held.json, "documents");
  auto back =
      Call("POST", "/api/settings/import",
           R"({"documents":{"config.json":)" + json::Write(*json::Get(docs, "config.json")) +
               R"(,"dbclient.yaml":)" + json::Write(*json::Get(docs, "dbclient.yaml")) + "}}",
           TokenFor(auth::Role::kAdmin));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_THAT(Doc("dbclient.yaml"), HasSubstr("postgres://app:db-secret-5@db.invalid/shop"));
  EXPECT_EQ(*json::Parse(Doc("config.json")), *json::Parse(config));
}

// A document is held by what it removes too: a reset or an import that drops a connection
// through staging is refused whole for callers who may not work on staging.
TEST_F(HeldBackup, DroppingWhatNamesAnEnvironmentBeyondReachRefusesTheWrite) {
  SeedHeld();
  const std::string yaml =
      "connections:\n  stg:\n    type: postgres\n    dsn: postgres://app@db.invalid/shop\n"
      "    via: staging\n";
  PutDoc("dbclient.yaml", yaml);
  const std::string token_why =
      "the database connection \"stg\" tunnels through environment staging: this token is not "
      "scoped to environment staging";
  const std::string pete_why =
      "the database connection \"stg\" tunnels through environment staging: your account is "
      "restricted to viewer on environment staging";
  for (bool token : {true, false}) {
    SCOPED_TRACE(token ? "prod token" : "staging viewer");
    for (
        const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
            {"/api/settings/reset", R"({"documents":["dbclient.yaml"]})"},
            {"/api/settings/import",
             R"({"documents":{"dbclient.yaml":"connections:\n  other:\n    type: sqlite\n    dsn: x.db\n"}})"}}) {
      auto got = As(token, "POST", path, body);
      EXPECT_EQ(got.status, 403) << path << ": " << got.body;
      EXPECT_EQ(got.error(), token ? token_why : pete_why) << path;
      EXPECT_EQ(Doc("dbclient.yaml"), yaml) << path;
    }
  }
  auto whole = Call("POST", "/api/settings/reset", R"({"documents":["dbclient.yaml"]})",
                    TokenFor(auth::Role::kAdmin));
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(Doc("dbclient.yaml"), "connections: {}\n");
}

// Every document a backup carries is either read for the environments it names, held record by
// record, or names none: a new document fails here until it is placed, and one placed among
// those that name environments must be read by the reader.
TEST(BundleDocuments, EachIsReadForTheEnvironmentsItNames) {
  enum class Held { kByReader, kPerRecord, kNamesNone };
  const std::map<std::string_view, Held> placed = {
      {"config.json", Held::kByReader},
      {"environments.json", Held::kPerRecord},
      {"services.json", Held::kPerRecord},
      {"custom_actions.json", Held::kByReader},
      {"credentials.json", Held::kPerRecord},
      {"api_collections.json", Held::kNamesNone},
      {"api_envs.json", Held::kNamesNone},
      {"api_globals.json", Held::kNamesNone},
      {"api_bodies.json", Held::kNamesNone},
      {"api_folders.json", Held::kNamesNone},
      {"jmeter-templates.json", Held::kNamesNone},
      {"loadtest-suites.json", Held::kByReader},
      {"templates.json", Held::kNamesNone},
      {"dbclient.yaml", Held::kByReader},
      {"git-repos.json", Held::kNamesNone},
      {"git-workspaces.json", Held::kNamesNone},
      {"api_file_collections.json", Held::kNamesNone},
      {"api_file_state.json", Held::kNamesNone},
      {"toolchains.json", Held::kPerRecord},
  };
  const auto& read = api::core::DocumentsNamingEnvironments();
  for (auto name : BundleDocuments()) {
    SCOPED_TRACE(name);
    auto it = placed.find(name);
    ASSERT_NE(it, placed.end()) << "a new document: say how it is held to the caller's reach";
    const bool by_reader = std::find(read.begin(), read.end(), name) != read.end();
    EXPECT_EQ(by_reader, it->second == Held::kByReader);
    EXPECT_EQ(HeldPerRecord(name), it->second == Held::kPerRecord);
  }
  // Nothing the reader reads is missing from a backup.
  for (auto name : read) EXPECT_TRUE(IsBundleDocument(name)) << name;
}

// In workspace mode an imported entry gets the host check of a saved one, whoever imports it.
TEST_F(Backup, WorkspaceImportsKeepEntriesAtThePanelHostOut) {
  WorkspaceMode();
  workspace_->Put("environments.json", R"([{"id":"web","host":"10.0.0.5","type":"linux"}])");
  const std::string why = "environments cannot target the panel host in workspace mode";
  auto got = Call(
      "POST", "/api/settings/import",
      R"({"documents":{"environments.json":[{"id":"web","host":"127.0.0.1","port":5432},)"
      R"({"id":"pg","host":"localhost"},{"id":"six","host":"[::1]"},{"id":"any","host":"0.0.0.0"},)"
      R"({"id":"loop","host":"127.0.0.9"},{"id":"win","host":"10.0.0.6","type":"windows"},)"
      R"({"id":"db","host":"10.0.0.7","type":"linux"}]}})",
      "", AsWorkspace());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(Lines(got), ElementsAre("environments.json = ok: 6 kept as stored"));
  std::vector<std::string> left;
  for (const auto& e : json::Get(got.json, "leftOut")->as_array()) {
    left.push_back(json::GetString(e, "entry") + ": " + json::GetString(e, "reason"));
  }
  EXPECT_THAT(left,
              ElementsAre("web: " + why, "pg: " + why, "six: " + why, "any: " + why, "loop: " + why,
                          "win: Windows environments are not available in workspace mode; "
                          "use an SSH (linux/docker) environment"));
  EXPECT_EQ(*json::Parse(*workspace_->Get("environments.json")),
            *json::Parse(R"([{"id":"web","host":"10.0.0.5","type":"linux"},)"
                         R"({"id":"db","host":"10.0.0.7","type":"linux"}])"));
}

// ---- Reset -------------------------------------------------------------------------------------

TEST_F(Backup, ResetWritesTheCleanStateOfEachMode) {
  struct Case {
    std::string document;
    bool workspace;
    std::string want;  // "" when only checked below
  };
  for (const auto& c : std::vector<Case>{
           {"services.json", false, "{\n  \"default\": []\n}\n"},
           {"services.json", true, "{}\n"},
           {"environments.json", true, "[]\n"},
           {"custom_actions.json", false, "[]\n"},
           {"api_collections.json", true, "[]\n"},
           {"dbclient.yaml", false, "connections: {}\n"},
           {"toolchains.json", true, "{}\n"},
           {"config.json", false,
            "{\n  \"appTitle\": \"Velmora\",\n  \"healthCheckUrls\": [],\n  \"lastEnvironment\": "
            "\"local\",\n  \"logLines\": 100,\n  \"metricsDashEnabled\": true,\n  "
            "\"metricsEnabled\": true,\n  \"startupEnv\": \"__last__\",\n  \"subtitle\": "
            "\"Unified dashboard for artifacts and background services\",\n  \"theme\": "
            "\"theme-dark\"\n}\n"},
       }) {
    SCOPED_TRACE(c.document + (c.workspace ? " workspace" : " single-host"));
    EXPECT_EQ(resetDefaults(c.workspace).at(c.document), c.want);
  }
  EXPECT_EQ(resetDefaults(true).at("config.json"), resetDefaults(false).at("config.json"));
  auto env = json::Parse(*resetDefaults(false).at("environments.json")).value();
  ASSERT_EQ(env.as_array().size(), 1u);
  EXPECT_EQ(json::GetString(env.as_array()[0], "id"), "local");
  EXPECT_EQ(json::GetString(env.as_array()[0], "type"), "linux");
  EXPECT_EQ(json::GetString(env.as_array()[0], "name"), "Local (this machine)");
  EXPECT_EQ(json::GetString(env.as_array()[0], "rootPath"), wd_.path());
  auto actions = json::Parse(*resetDefaults(true).at("custom_actions.json")).value();
  ASSERT_EQ(actions.as_array().size(), 7u);
  for (const auto& a : actions.as_array()) EXPECT_EQ(json::GetString(a, "minRole"), "viewer");
  EXPECT_EQ(resetDefaults(false).at("git-repos.json"), std::nullopt);
  EXPECT_EQ(resetDefaults(false).count("credentials.json"), 0u);
  EXPECT_EQ(resetDefaults(false).size(), 18u);
}

TEST_F(Backup, ResetLinesCountsAndAudit) {
  Seed();
  api::core::CredsFor(Desktop())->Set("name-only", "keeper", "").value();
  auto got = Post("/api/settings/reset",
                  R"({"documents":["toolchains.json","credentials.json","git-repos.json",
                      "nope.json","toolchains.json"],"forgetPasswords":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(
      Lines(got),
      ElementsAre("credentials.json = skipped: not a settings document this panel can reset",
                  "git-repos.json = skipped: no clean state is defined for this document",
                  "nope.json = skipped: not a settings document this panel can reset",
                  "toolchains.json = ok", "toolchains.json = ok",
                  "saved passwords = ok: 3 forgotten"));
  EXPECT_EQ(json::Get(got.json, "reset")->as_int64(), 2);
  EXPECT_EQ(json::Get(got.json, "passwordsForgotten")->as_int64(), 3);
  auto vault = api::core::CredsFor(Desktop());
  EXPECT_EQ(vault->Get("name-only").username, "keeper");
  EXPECT_FALSE(vault->Get("staging").found);
  EXPECT_EQ(LastAuditDetail(), "2 documents; 3 passwords forgotten");
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_EQ(reloads_, 0);

  auto only = Post("/api/settings/reset", R"({"forgetPasswords":true})");
  EXPECT_THAT(Lines(only), ElementsAre("saved passwords = ok: 0 forgotten"));
  EXPECT_EQ(json::Get(only.json, "reset")->as_int64(), 0);
  EXPECT_EQ(LastAuditDetail(), "0 documents; 0 passwords forgotten");

  auto empty = Post("/api/settings/reset", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.error(),
            "name the settings to reset -- this endpoint never resets everything by default");
  EXPECT_EQ(Post("/api/settings/reset", R"({"documents":"x"})").error(), "invalid request body");
  EXPECT_EQ(Call("GET", "/api/settings/reset").status, 405);
}

TEST_F(Backup, ResetOfTheDatabaseClientReloadsIt) {
  PutDoc("dbclient.yaml", "connections:\n  a: {type: sqlite}\n");
  auto got = Post("/api/settings/reset", R"({"documents":["dbclient.yaml"]})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Doc("dbclient.yaml"), "connections: {}\n");
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(rebuilds_, 1);
}

TEST_F(Backup, WorkspaceWritesFailPerDocumentWithoutRebuildOrReload) {
  WorkspaceMode();
  workspace_->fail_writes = "database is down";
  auto reset = Call("POST", "/api/settings/reset",
                    R"({"documents":["dbclient.yaml","environments.json","git-repos.json"]})", "",
                    AsWorkspace());
  ASSERT_EQ(reset.status, 207) << reset.body;
  EXPECT_THAT(Lines(reset), ElementsAre("dbclient.yaml = error: database is down",
                                        "environments.json = error: database is down",
                                        "git-repos.json = skipped: no clean state is defined for "
                                        "this document"));
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Result, "partial: 2 of 3 documents failed");
  EXPECT_EQ(entries.back().Tenant, "ws");

  workspace_->fail_writes.clear();
  auto ok = Call("POST", "/api/settings/reset", R"({"documents":["environments.json"]})", "",
                 AsWorkspace());
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(workspace_->Get("environments.json"), "[]\n");
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(reloads_, 0);

  auto viewer = Call("POST", "/api/settings/reset", R"({"documents":["environments.json"]})", "",
                     AsWorkspace("viewer"));
  EXPECT_EQ(viewer.status, 403);

  // The workspace's own documents, marked as a workspace export.
  auto exported = Call("GET", "/api/settings/export", "", "", AsWorkspace());
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(json::GetString(exported.json, "mode"), "saas");
  EXPECT_THAT(DocumentNames(exported.json), ElementsAre("environments.json"));
  auto imported = Call("POST", "/api/settings/import",
                       R"({"documents":{"dbclient.yaml":"connections: {}\n"}})", "", AsWorkspace());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(workspace_->Get("dbclient.yaml"), "connections: {}\n");
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(reloads_, 1);
}

}  // namespace
}  // namespace vl::modules::settings::backup
