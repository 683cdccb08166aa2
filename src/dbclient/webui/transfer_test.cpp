// Copies between sessions of the database client, through its transfer routes and through the
// sessions as transfer ends: SQLite files, and real PostgreSQL and MariaDB servers on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "dbclient/config/config.h"
#include "dbclient/transfer/copy.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"
#include "dbclient/webui/session_transfer.h"

namespace vl::dbclient::webui {
namespace {

using testing::Exec;
using testing::Reply;
using testing::Str;

using namespace std::chrono_literals;

// Keeps a server inside the test process and hands it request objects directly. The X-Test-User
// header stands for the signed-in user: the hooks set in SetUp take the owner from it and make
// root the admin. Each test gets its own temporary folder, which holds its databases and the audit
// log.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Base.Version = "1";
    o.AuditPath = dir_.File("audit.log");
    o.Files = adapter::AllowedRootsPolicy({dir_.path()});
    o.Owner = [](const http::Request& r) { return r.header.Get("X-Test-User"); };
    o.Admin = [](const http::Request& r) { return r.header.Get("X-Test-User") == "root"; };
    o.SameOrigin = [](const http::Request&) { return true; };
    server_ = NewWithOptions(std::move(o));
  }

  // Sends one request as the given user, alice unless another is named. The tests rely on that
  // default being the owner of the sessions and jobs they make.
  Reply Do(std::string method, std::string target, std::string body = "",
           const std::string& user = "alice") {
    auto r = http::NewRequest(std::move(method), std::move(target), std::move(body));
    r->header.Set("X-Test-User", user);
    return testing::Serve(*server_, *r);
  }
  // Opens a session and gives its id. A refusal marks the test as failed but does not stop it; the
  // id is then empty.
  std::string Open(const std::string& type, const std::string& dsn,
                   const std::string& user = "alice") {
    auto r = Do("POST", "/api/dbclient/sessions",
                json::Write(json::Object{{"type", type}, {"dsn", dsn}, {"label", type}}), user);
    EXPECT_EQ(r.code, 200) << r.error();
    return r.code == 200 ? std::string(r.at("id").as_string()) : "";
  }
  Reply Query(const std::string& id, const std::string& sql) {
    auto r = Do("POST", "/api/dbclient/sessions/" + id + "/query",
                json::Write(json::Object{{"query", sql}}));
    EXPECT_EQ(r.code, 200) << sql << ": " << r.error();
    return r;
  }
  // The rows as JSON text, or the error message when the query fails, so that a failed comparison
  // shows the reason. In the expected texts the keys stand in alphabetical order, whatever the
  // order of the columns in the SELECT.
  std::string Rows(const std::string& id, const std::string& sql) {
    auto r = Query(id, sql);
    return r.code == 200 ? json::Write(r.at("rows")) : r.error();
  }
  static std::string Body(const std::string& src, const std::string& dst, json::Object options) {
    return json::Write(json::Object{{"source", src}, {"target", dst}, {"options", options}});
  }
  // Starts a copy and waits for its end; gives the final job view.
  json::Value CopyAndWait(const std::string& src, const std::string& dst, json::Object options) {
    auto r = Do("POST", "/api/dbclient/transfer/copy", Body(src, dst, std::move(options)));
    EXPECT_EQ(r.code, 202) << r.error();
    if (r.code != 202) return json::Value();
    std::string id(r.at("job").as_object().at("id").as_string());
    return Wait(id);
  }
  // Blocks on the job itself, then fetches it over the route, so that the tests compare what a
  // client of the route would be given.
  json::Value Wait(const std::string& id) {
    auto j = server_->transfers().Get(id);
    EXPECT_TRUE(j);
    (*j)->Wait();
    auto r = Do("GET", "/api/dbclient/transfer/jobs?job=" + id);
    return r.at("job");
  }
  // The audit log as parsed entries, in file order. A line that is not JSON is left out, which
  // covers the empty piece after the last newline; a log that cannot be read gives an empty list.
  std::vector<json::Value> Audit() {
    std::vector<json::Value> out;
    auto text = ReadFile(dir_.File("audit.log"));
    if (!text) return out;
    for (auto& l : Split(*text, "\n")) {
      if (auto v = json::Parse(l)) out.push_back(*v);
    }
    return out;
  }

  vl::testing::TempDir dir_{"vl-transfer"};
  std::shared_ptr<Server> server_;
};

// ---- SQLite to SQLite ------------------------------------------------------------------------

TEST_F(TransferTest, PlanShowsActionsIssuesAndReadOnly) {
  std::string a = dir_.File("a.db"), b = dir_.File("b.db");
  // kept exists on both sides but has fewer columns on the target; fresh exists on the source
  // alone. This gives one table to create and one to append to.
  Exec(a,
       "CREATE TABLE kept (id INTEGER PRIMARY KEY, Email TEXT, Age INTEGER, name TEXT);"
       "CREATE TABLE fresh (id INTEGER PRIMARY KEY);");
  Exec(b, "CREATE TABLE kept (id INTEGER PRIMARY KEY, name TEXT);");
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  // Set before planning: the plan still answers and only warns, while the copy further down is
  // refused.
  ASSERT_EQ(Do("POST", "/api/dbclient/sessions/" + dst + "/readonly", "{\"readOnly\":true}").code,
            200);
  auto p = Do("POST", "/api/dbclient/transfer/plan",
              Body(src, dst, {{"structure", true}, {"data", true}, {"onExisting", "append"}}));
  ASSERT_EQ(p.code, 200) << p.error();
  const auto& objs = p.at("objects").as_array();
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(Str(objs[0], "name"), "fresh");
  EXPECT_EQ(Str(objs[0], "action"), "create and load");
  EXPECT_EQ(Str(objs[1], "action"), "append");
  // Email and Age are absent from the target, and both are named in one message rather than in one
  // each. id and name exist on both sides and so are not mentioned.
  EXPECT_EQ(json::Write(objs[1].as_object().at("typeIssues")),
            json::Write(json::Array{json::String(
                "the target's kept has no column \"Email\", \"Age\"; those rows will be rejected. "
                "Use \"drop and recreate\" to take the source's definition instead.")}));
  std::string warnings = json::Write(p.at("warnings"));
  EXPECT_NE(warnings.find("the target connection is read-only; the copy will be refused"),
            std::string::npos);
  EXPECT_NE(warnings.find("1 table(s) already exist on the target and keep their own definition"),
            std::string::npos);

  // Truncate is destructive; a read-only target refuses the copy itself.
  p = Do("POST", "/api/dbclient/transfer/plan",
         Body(src, dst, {{"structure", true}, {"data", true}, {"onExisting", "truncate"}}));
  EXPECT_TRUE(p.at("objects").as_array()[1].as_object().at("destructive").as_bool());
  // The refusal comes from the job and not from the route: the copy is accepted with 202 and then
  // ends as failed.
  auto job = CopyAndWait(src, dst, {{"structure", true}, {"data", true}});
  EXPECT_EQ(Str(job, "state"), "failed");
  EXPECT_EQ(Str(job, "error"), "the target connection is read-only; enable writes on it first");

  // Request errors.
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body(src, " " + src + " ", {})).error(),
            "the source and target are the same connection; pick a different target");
  // Empty options ask for neither structure nor data, which leaves nothing to plan.
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body(src, dst, {})).error(),
            transfer::ErrNothingSelected().message());
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body("nope", dst, {})).code, 404);
  EXPECT_EQ(Do("GET", "/api/dbclient/transfer/plan").code, 405);
  // A body that cannot be parsed gets a 400 with details after a fixed prefix; only the prefix is
  // compared.
  auto bad = Do("POST", "/api/dbclient/transfer/copy", "{");
  EXPECT_EQ(bad.code, 400);
  EXPECT_TRUE(bad.error().starts_with("invalid JSON body: ")) << bad.error();
}

TEST_F(TransferTest, CancelStopsMidTableAndLeavesTheRestAlone) {
  std::string a = dir_.File("five.db"), b = dir_.File("empty.db");
  std::string sql;
  // Builds five tables, t1 to t5, each with the ids 1 to 50.
  for (int i = 1; i <= 5; ++i) {
    sql += Sprintf(
        "CREATE TABLE t%d (id INTEGER PRIMARY KEY, v TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50) "
        "INSERT INTO t%d SELECT x, 'r' || x FROM c;",
        i, i);
  }
  Exec(a, sql);
  Exec(b, "");
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  auto s1 = server_->sessions().Get(src), s2 = server_->sessions().Get(dst);
  // The copy is called directly, without a job, so that the test can pass its own reporter and
  // cancel from inside it.
  SessionEnd from(*s1), to(*s2);

  // Cancels once the third table has taken some rows.
  struct Canceller : transfer::Reporter {
    Context::CancelFunc cancel;
    void Report(const transfer::Progress& p) override {
      // Rows counts over all tables so far: t1 and t2 make 100, so a value above 105 means that t3
      // has taken more than one batch of five.
      if (p.Object == "t3" && p.Rows > 2 * 50 + 5) cancel();
    }
  } rep;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // rep is made before the context, so its cancel function is filled in here; this has to happen
  // before Copy starts to report.
  rep.cancel = cancel;
  transfer::Options o;
  o.Structure = o.Data = true;
  o.BatchSize = 5;
  auto out = transfer::Copy(ctx, from, to, &rep, o);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(Context::Canceled())) << out.error->message();
  // t3 is listed, with an error, because it had been begun; t4 and t5 leave no entry.
  ASSERT_EQ(out.result.Objects.size(), 3u);
  EXPECT_EQ(out.result.Objects[2].Name, "t3");
  EXPECT_FALSE(out.result.Objects[2].Error.empty());
  // The target agrees: t3 was created and stays in place, while t4 and t5 were not made.
  auto names = Rows(dst, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_EQ(names, R"([{"name":"t1"},{"name":"t2"},{"name":"t3"}])");
}

TEST_F(TransferTest, JobsLimitCancelRightsAndOppositeCopies) {
  std::string a = dir_.File("big-a.db"), b = dir_.File("big-b.db");
  // Each file holds one table of 20000 rows without a key, so rows can be appended again and again
  // without a clash.
  for (const auto& f : {a, b}) {
    Exec(f,
         "CREATE TABLE big (id INTEGER, v TEXT);"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
         "INSERT INTO big SELECT x, 'row ' || x FROM c;");
  }
  std::string sa = Open("sqlite", a), sb = Open("sqlite", b);
  // Opposite copies between the same two sessions both end.
  json::Object opts{{"structure", true},
                    {"data", true},
                    {"onExisting", "append"},
                    {"batchSize", 50},
                    {"objects", json::Array{json::String("big")}}};
  // Each job needs both sessions, in opposite roles. Two jobs that each held one session and
  // waited for the other would not end.
  auto r1 = Do("POST", "/api/dbclient/transfer/copy", Body(sa, sb, opts));
  auto r2 = Do("POST", "/api/dbclient/transfer/copy", Body(sb, sa, opts));
  ASSERT_EQ(r1.code, 202) << r1.error();
  ASSERT_EQ(r2.code, 202) << r2.error();
  auto j1 = Wait(std::string(r1.at("job").as_object().at("id").as_string()));
  auto j2 = Wait(std::string(r2.at("job").as_object().at("id").as_string()));
  EXPECT_EQ(Str(j1, "state"), "done");
  EXPECT_EQ(Str(j2, "state"), "done");
  // Whichever went first, the second copied the first one's rows as well.
  std::string na = Rows(sa, "SELECT count(*) AS n FROM big"),
              nb = Rows(sb, "SELECT count(*) AS n FROM big");
  // If the copy from a to b goes first, b has 40000 rows, and a then takes them all: 20000 + 40000
  // = 60000. The other order gives the mirror image; rows mixed from both copies would fit
  // neither.
  EXPECT_TRUE((na == R"([{"n":60000}])" && nb == R"([{"n":40000}])") ||
              (na == R"([{"n":40000}])" && nb == R"([{"n":60000}])"))
      << na << " " << nb;

  // Four slow copies run; a fifth is refused.
  json::Object slow{{"structure", true},
                    {"data", true},
                    {"onExisting", "append"},
                    {"batchSize", 1},
                    {"objects", json::Array{json::String("big")}}};
  std::vector<std::string> ids;
  // Each table now has at least 40000 rows, and with one row to a batch these copies are meant to
  // be still running when the fifth request and the cancels arrive. The direction alternates with
  // i.
  for (int i = 0; i < 4; ++i) {
    auto r =
        Do("POST", "/api/dbclient/transfer/copy", Body(i % 2 ? sa : sb, i % 2 ? sb : sa, slow));
    ASSERT_EQ(r.code, 202) << r.error();
    ids.emplace_back(r.at("job").as_object().at("id").as_string());
  }
  auto fifth = Do("POST", "/api/dbclient/transfer/copy", Body(sa, sb, slow));
  // The limit counts running jobs: the two finished copies do not matter, and the four slow ones
  // fill it.
  EXPECT_EQ(fifth.code, 429);
  EXPECT_EQ(fifth.error(), "too many transfers already running; wait for one to finish");
  // A stranger cannot cancel; the owner and an admin can.
  auto stranger = Do("POST", "/api/dbclient/transfer/cancel",
                     json::Write(json::Object{{"job", ids[0]}}), "mallory");
  EXPECT_EQ(stranger.code, 403);
  EXPECT_EQ(stranger.error(),
            "only the user who started this transfer, or an admin, can cancel it");
  EXPECT_EQ(
      Do("POST", "/api/dbclient/transfer/cancel", json::Write(json::Object{{"job", ids[0]}})).code,
      200);
  // The first job was cancelled by its owner, alice; the other three are cancelled by root, who
  // started none of them.
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(Do("POST", "/api/dbclient/transfer/cancel",
                 json::Write(json::Object{{"job", ids[i]}}), "root")
                  .code,
              200);
  }
  // Wait returns once the job has ended, so this also shows that a cancelled job comes to a stop
  // instead of running on.
  for (const auto& id : ids) EXPECT_EQ(Str(Wait(id), "state"), "cancelled");
  // A job that has ended cannot be cancelled again, not even by its owner.
  EXPECT_EQ(
      Do("POST", "/api/dbclient/transfer/cancel", json::Write(json::Object{{"job", ids[0]}})).code,
      409);
  EXPECT_EQ(Do("GET", "/api/dbclient/transfer/jobs?job=nope").code, 404);
  // %20 decodes to a blank, which counts as no job id, so the whole list comes back: two finished
  // copies and four cancelled ones. The refused fifth request left no job.
  EXPECT_EQ(Do("GET", "/api/dbclient/transfer/jobs?job=%20").at("jobs").as_array().size(), 6u);
  int cancelled = 0;
  for (const auto& e : Audit()) {
    if (Str(e, "action") == "copy" && Str(e, "outcome") == "cancelled") ++cancelled;
  }
  EXPECT_EQ(cancelled, 4);
}

// A target whose listing fails: the copy must stop before it writes, since every table would
// otherwise look absent and "truncate" would append into a full table.
TEST_F(TransferTest, UnlistableTargetStopsBeforeWriting) {
  std::string a = dir_.File("l-a.db"), b = dir_.File("l-b.db");
  Exec(a, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'new');");
  Exec(b, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'old');");
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  // Behaves like any session end except that its listing fails.
  struct Unlistable : SessionEnd {
    using SessionEnd::SessionEnd;
    Result<std::vector<adapter::Object>> Objects(const Context&) override {
      return Fail("listing refused");
    }
  };
  SessionEnd from(*server_->sessions().Get(src));
  Unlistable to(*server_->sessions().Get(dst));
  transfer::Options o;
  o.Structure = o.Data = true;
  o.OnExisting = "truncate";
  auto out = transfer::Copy(Context::Background(), from, to, nullptr, o);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "cannot list the objects of the target: listing refused");
  EXPECT_TRUE(out.result.Objects.empty());
  // The two databases hold different texts under the same id, so "old" here shows that the row was
  // neither replaced nor removed.
  EXPECT_EQ(Rows(dst, "SELECT v FROM t"), R"([{"v":"old"}])");
  // Plan meets the same failing list and gives the same words, but as a failed Result, where Copy
  // gives an outcome with the error inside it.
  auto plan = transfer::Plan(Context::Background(), from, to, o);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "cannot list the objects of the target: listing refused");
}

TEST_F(TransferTest, FilesAndCapabilities) {
  std::string src = Open("sqlite", dir_.File("caps.db"));
  auto caps = Do("GET", "/api/dbclient/transfer/capabilities?session=" + src);
  ASSERT_EQ(caps.code, 200) << caps.error();
  // The fixture's server has no transfer folder: the flag is false, the folder's key is left out
  // of the answer altogether, and the file list is empty instead of an error.
  EXPECT_FALSE(caps.at("transferDirConfigured").as_bool());
  EXPECT_FALSE(caps.body.as_object().contains("transferDir"));
  EXPECT_EQ(json::Write(caps.at("formats")), R"(["sql","jsonl"])");
  EXPECT_EQ(json::Write(Do("GET", "/api/dbclient/transfer/files").body), R"({"files":[]})");

  std::string folder = dir_.File("dumps");
  // sub.sql is a folder with a dump's ending, all.zip a file with another ending and X.SQL a real
  // file with its ending in capitals. The list should give the last one and neither of the others.
  std::filesystem::create_directories(folder + "/sub.sql");
  ASSERT_TRUE(WriteFile(folder + "/all.zip", "z"));
  ASSERT_TRUE(WriteFile(folder + "/X.SQL", "select 1;"));
  Options o;
  o.Base.Config.Defaults.TransferDir = folder;
  o.Files = adapter::AllowedRootsPolicy({dir_.path()});
  // This replaces the fixture's server, and its sessions go with it, so src has to be opened anew
  // below.
  server_ = NewWithOptions(std::move(o));
  src = Open("sqlite", dir_.File("caps.db"));
  caps = Do("GET", "/api/dbclient/transfer/capabilities?session=" + src);
  EXPECT_TRUE(caps.at("transferDirConfigured").as_bool());
  EXPECT_EQ(Str(caps.body, "transferDir"), folder);
  auto files = Do("GET", "/api/dbclient/transfer/files").at("files").as_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Str(files[0], "name"), "X.SQL");
  // "select 1;" is nine bytes long.
  EXPECT_EQ(files[0].as_object().at("size").as_int64(), 9);
  EXPECT_TRUE(Str(files[0], "modified").ends_with("Z"));
}

TEST_F(TransferTest, CopyNeedsWriteAccessPlanDoesNot) {
  Exec(dir_.File("g-a.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY);");
  std::string src = Open("sqlite", dir_.File("g-a.db")), dst = Open("sqlite", dir_.File("g-b.db"));
  // The first value of the pair lets a request in and the second allows writing: with true and
  // false the plan answers and the copy is refused.
  server_->SetGuard([](const http::Request&) { return std::pair<bool, bool>{true, false}; });
  json::Object opts{{"structure", true}, {"data", true}};
  auto copy = Do("POST", "/api/dbclient/transfer/copy", Body(src, dst, opts));
  EXPECT_EQ(copy.code, 403);
  EXPECT_EQ(copy.error(), "this action requires write access");
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body(src, dst, opts)).code, 200);
  // Sessions of another user are not found.
  server_->SetGuard(nullptr);
  // The guard is gone, yet bob gets the same 404 for alice's sessions as an unknown id gets, so
  // the answer does not tell him that they exist.
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/plan", Body(src, dst, opts), "bob").code, 404);
}

TEST_F(TransferTest, SqliteViewsAndTriggersTravelWithTheirTables) {
  std::string a = dir_.File("o-a.db"), b = dir_.File("o-b.db");
  // Each table has a view over it, and items also has a trigger that fills loud with the name in
  // capitals.
  Exec(a,
       "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, loud TEXT);"
       "CREATE TABLE other (id INTEGER PRIMARY KEY);"
       "CREATE VIEW item_names AS SELECT name FROM items;"
       "CREATE VIEW other_ids AS SELECT id FROM other;"
       "CREATE TRIGGER items_loud AFTER INSERT ON items BEGIN "
       "UPDATE items SET loud = upper(NEW.name) WHERE id = NEW.id; END;"
       "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b');");
  Exec(b, "");
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  json::Object opts{{"structure", true},
                    {"data", true},
                    {"schemaObjects", true},
                    {"objects", json::Array{json::String("items")}}};
  auto plan = Do("POST", "/api/dbclient/transfer/plan", Body(src, dst, opts));
  ASSERT_EQ(plan.code, 200) << plan.error();
  // The trigger follows its table; the views are named by nobody.
  EXPECT_EQ(json::Write(plan.at("schemaObjectCounts")), R"({"trigger":1})");
  // item_names and other_ids are the 2 views that the warning counts.
  EXPECT_NE(json::Write(plan.at("warnings"))
                .find("only the selected objects are copied, with the triggers, sequences and "
                      "types they need: 2 views in the same schema are not included."),
            std::string::npos)
      << json::Write(plan.body);

  // With item_names selected as well, that view goes along; other_ids is still left out, as the
  // last check shows.
  opts["objects"] = json::Array{json::String("items"), json::String("item_names")};
  auto job = CopyAndWait(src, dst, opts);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(Rows(dst, "SELECT count(*) AS n FROM item_names"), R"([{"n":2}])");
  // A row inserted on the target itself shows that the trigger runs there, and not merely that it
  // was created: c becomes C.
  Query(dst, "INSERT INTO items (id, name) VALUES (3, 'c')");
  EXPECT_EQ(Rows(dst, "SELECT loud FROM items WHERE id = 3"), R"([{"loud":"C"}])");
  EXPECT_EQ(Rows(dst, "SELECT name FROM sqlite_master WHERE name = 'other_ids'"), "[]");
}

TEST_F(TransferTest, TransferFolderSettingChecksAndKeepsTheFolder) {
  // Persist adds each saved configuration to this list, so the test sees how often and with what
  // the settings were stored. It is declared outside make, so the second server adds to the same
  // list.
  std::vector<config::Config> kept;
  auto make = [&](std::string backupRoot) {
    Options o;
    o.Base.BackupDir = std::move(backupRoot);
    o.Base.Persist = [&kept](const config::Config& c) -> Result<void> {
      kept.push_back(c);
      return Ok();
    };
    o.Files = adapter::AllowedRootsPolicy({dir_.path()});
    server_ = NewWithOptions(std::move(o));
  };
  make("");
  std::string folder = dir_.File("dumps");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(WriteFile(dir_.File("plain.txt"), "x"));
  auto set = [&](const std::string& dir) {
    return Do("POST", "/api/dbclient/settings/transferdir",
              json::Write(json::Object{{"dir", dir}}));
  };
  struct Case {
    std::string dir;
    int code;
    std::string error;
  };
  std::vector<Case> refused = {
      {dir_.File("missing"), 400, "no such directory: " + dir_.File("missing")},
      {dir_.File("plain.txt"), 400, "not a directory: " + dir_.File("plain.txt")},
  };
  for (const auto& c : refused) {
    auto r = set(c.dir);
    EXPECT_EQ(r.code, c.code) << c.dir;
    EXPECT_EQ(r.error(), c.error);
  }
  // Neither refused folder reached Persist, so a refusal leaves the stored configuration as it
  // was.
  EXPECT_TRUE(kept.empty());

  // A folder given with a detour is kept resolved, and the transfer routes use it at once.
  auto r = set(" " + folder + "/../dumps ");
  ASSERT_EQ(r.code, 200) << r.error();
  // Compared with the canonical path, because the temporary folder itself may be reached through a
  // link.
  std::string real = std::filesystem::canonical(folder).string();
  EXPECT_EQ(Str(r.body, "transferDir"), real);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Defaults.TransferDir, real);
  std::string src = Open("sqlite", dir_.File("caps.db"));
  auto caps = Do("GET", "/api/dbclient/transfer/capabilities?session=" + src);
  EXPECT_EQ(Str(caps.body, "transferDir"), real);
  EXPECT_EQ(Do("GET", "/api/dbclient/settings/transferdir").code, 405);
  // Empty turns it off.
  EXPECT_EQ(set("").code, 200);
  EXPECT_EQ(server_->config().Defaults.TransferDir, "");

  // Changing it needs write access.
  server_->SetGuard([](const http::Request&) { return std::pair<bool, bool>{true, false}; });
  // This folder was accepted above, so the refusal here comes from the guard.
  EXPECT_EQ(set(folder).error(), "this action requires write access");

  // With a backup root only folders inside it are taken.
  std::string root = dir_.File("root");
  std::filesystem::create_directories(root + "/inner");
  // The guard set above goes away with the old server. On the new one, dumps stands beside the
  // root and is refused, while inner stands below it and is taken.
  make(root);
  r = set(folder);
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.error(), "only a folder inside the backup folder can be the transfer folder");
  EXPECT_EQ(set(root + "/inner").code, 200);
}

TEST_F(TransferTest, CapabilitiesNameTheConfigurationFile) {
  // The variable belongs to the whole process, so its value, or its absence, is kept and put back
  // right after the request, before the check that could fail.
  const char* before = std::getenv("TSRN_CONFIG");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TSRN_CONFIG", " /etc/velmora/dbclient.yaml ", 1);
  std::string src = Open("sqlite", dir_.File("caps.db"));
  auto caps = Do("GET", "/api/dbclient/transfer/capabilities?session=" + src);
  if (saved) {
    ::setenv("TSRN_CONFIG", saved->c_str(), 1);
  } else {
    ::unsetenv("TSRN_CONFIG");
  }
  // The blanks around the value are trimmed before it is shown.
  EXPECT_EQ(Str(caps.body, "configPath"), "/etc/velmora/dbclient.yaml");
}

TEST_F(TransferTest, ACopyWithAFailedObjectIsAuditedAsFailed) {
  std::string a = dir_.File("f-a.db"), b = dir_.File("f-b.db");
  // The source's t has a column extra that the target's t lacks, so its one row fails; u is new on
  // the target and goes through.
  Exec(a,
       "CREATE TABLE t (id INTEGER PRIMARY KEY, extra TEXT); INSERT INTO t VALUES (1, 'x');"
       "CREATE TABLE u (id INTEGER PRIMARY KEY); INSERT INTO u VALUES (1);");
  Exec(b, "CREATE TABLE t (id INTEGER PRIMARY KEY);");
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  auto job = CopyAndWait(
      src, dst,
      {{"structure", true}, {"data", true}, {"onExisting", "append"}, {"continueOnError", true}});
  // continueOnError carries the job past the failed table, so the job itself ends as done. The
  // audit entry still has to say failed, which the lines below compare.
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  std::vector<std::string> lines;
  for (const auto& e : Audit()) {
    if (Str(e, "action") != "copy") continue;
    // An entry without an error key leaves nothing after the colon, as in "started: ".
    lines.push_back(Str(e, "outcome") + ": " +
                    (e.as_object().count("error") ? Str(e, "error") : std::string()));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"started: ", "failed: completed, but some objects failed"}));
}

// ---- Real servers ----------------------------------------------------------------------------

class ServersTest : public testing::WithServers<TransferTest> {};

// The fixture every cross-engine copy starts from: keys, an identity, JSON, bytes, times and
// a table whose name is an attempt at SQL injection.
constexpr const char* kOddName = "x\"; drop table y; --";

TEST_F(ServersTest, SqliteToPostgresToMariaDB) {
  ASSERT_NE(pg_, nullptr);
  ASSERT_NE(my_, nullptr);
  std::string lite = dir_.File("shop.db");
  // Inside a quoted SQL name a double quote is written twice, so this table's name holds a single
  // one and equals kOddName. Table y is there to be lost if the name were ever put into a
  // statement unquoted.
  Exec(lite,
       std::string("CREATE TABLE customers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
                   "NULL, meta JSON, photo BLOB, joined TIMESTAMP);"
                   "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER NOT NULL "
                   "REFERENCES customers(id), total INTEGER);"
                   "CREATE TABLE y (id INTEGER PRIMARY KEY);"
                   "CREATE TABLE \"x\"\"; drop table y; --\" (id INTEGER PRIMARY KEY, note TEXT);"
                   "INSERT INTO customers (name, meta, photo, joined) VALUES "
                   "('ann', '{\"vip\":true}', x'00ff10', '2024-01-02 03:04:05'),"
                   "('bob', '[1,2]', x'', '2025-06-07 08:09:10');"
                   "INSERT INTO orders VALUES (1, 1, 10), (2, 2, 20), (3, 1, 30);"
                   "INSERT INTO y VALUES (7);"
                   "INSERT INTO \"x\"\"; drop table y; --\" VALUES (1, 'odd');"));
  auto dsn = pg_->NewDatabase();
  ASSERT_TRUE(dsn) << dsn.error().message();
  std::string src = Open("sqlite", lite), pg = Open("postgres", *dsn);
  // An existing table of the target keeps its own definition and gets no foreign key.
  Query(pg, "CREATE TABLE y (id BIGINT PRIMARY KEY)");

  json::Object opts{
      {"structure", true}, {"data", true}, {"foreignKeys", true}, {"onExisting", "append"}};
  // Asking for schema objects between two different engines gives a warning and not an error.
  auto plan = Do("POST", "/api/dbclient/transfer/plan",
                 Body(src, pg, {{"structure", true}, {"data", true}, {"schemaObjects", true}}));
  EXPECT_NE(json::Write(plan.at("warnings"))
                .find("views, sequences, types, procedures, functions and triggers are not "
                      "copied from sqlite to postgres"),
            std::string::npos)
      << json::Write(plan.body);
  auto job = CopyAndWait(src, pg, opts);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  const auto& result = job.as_object().at("result").as_object();
  // Two customers, three orders, one row of y and one of the oddly named table make 7 rows.
  EXPECT_EQ(result.at("rows").as_int64(), 2 + 3 + 1 + 1);
  std::string warnings = json::Write(result.at("warnings"));
  // The message must come once although four tables are copied: the second search starts one
  // character after the first hit and must find nothing.
  size_t first = warnings.find("column types are being mapped");
  ASSERT_NE(first, std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("column types are being mapped", first + 1), std::string::npos);

  // The source wrote {"vip":true} and [1,2] without blanks; the blanks expected here are how
  // PostgreSQL prints jsonb. The empty photo must arrive as an empty value and not as NULL.
  EXPECT_EQ(Rows(pg,
                 "SELECT id, name, meta::text AS meta, encode(photo, 'hex') AS photo FROM "
                 "customers ORDER BY id"),
            R"([{"id":1,"meta":"{\"vip\": true}","name":"ann","photo":"00ff10"},)"
            R"({"id":2,"meta":"[1, 2]","name":"bob","photo":""}])");
  // The same clock times as in the source: no shift between time zones may creep in.
  EXPECT_EQ(Rows(pg,
                 "SELECT to_char(joined, 'YYYY-MM-DD HH24:MI:SS') AS j FROM customers ORDER "
                 "BY id"),
            R"([{"j":"2024-01-02 03:04:05"},{"j":"2025-06-07 08:09:10"}])");
  EXPECT_EQ(Rows(pg, "SELECT sum(total) AS s FROM orders"), R"([{"s":60}])");
  EXPECT_EQ(Rows(pg, "SELECT note FROM \"x\"\"; drop table y; --\""), R"([{"note":"odd"}])");
  // y was created empty on the target, so its one row is the copied one. It also shows that the
  // odd table name was not run as SQL.
  EXPECT_EQ(Rows(pg, "SELECT count(*) AS n FROM y"), R"([{"n":1}])");
  // Foreign keys only on the tables the copy created.
  EXPECT_EQ(Rows(pg,
                 "SELECT conrelid::regclass::text AS t FROM pg_constraint WHERE contype = "
                 "'f' ORDER BY 1"),
            R"([{"t":"orders"}])");

  // PostgreSQL to MariaDB, times included.
  std::string my = Open("mariadb", my_->URL("mysql"));
  Query(my, "CREATE DATABASE shop");
  Query(my, "USE shop");
  my = Open("mariadb", my_->URL("shop"));
  job = CopyAndWait(pg, my, {{"structure", true}, {"data", true}, {"foreignKeys", true}});
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  // HEX in MariaDB gives capitals where PostgreSQL's encode gave small letters; the bytes are the
  // same.
  EXPECT_EQ(Rows(my, "SELECT id, name, HEX(photo) AS photo FROM customers ORDER BY id"),
            R"([{"id":1,"name":"ann","photo":"00FF10"},{"id":2,"name":"bob","photo":""}])");
  EXPECT_EQ(Rows(my, "SELECT CAST(joined AS CHAR) AS j FROM customers ORDER BY id"),
            R"([{"j":"2024-01-02 03:04:05"},{"j":"2025-06-07 08:09:10"}])");
  EXPECT_EQ(Rows(my, "SELECT COUNT(*) AS n FROM orders"), R"([{"n":3}])");
  // MariaDB quotes names with backticks, so the double quote in this name needs no doubling.
  EXPECT_EQ(Rows(my, "SELECT note FROM `x\"; drop table y; --`"), R"([{"note":"odd"}])");
  EXPECT_EQ(Rows(my,
                 "SELECT COUNT(*) AS n FROM information_schema.REFERENTIAL_CONSTRAINTS "
                 "WHERE CONSTRAINT_SCHEMA = 'shop'"),
            R"([{"n":1}])");

  std::vector<std::string> outcomes;
  for (const auto& e : Audit()) {
    if (Str(e, "action") == "copy") outcomes.push_back(Str(e, "outcome"));
  }
  // Two copies, each with one entry at its start and one at its end.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"started", "ok", "started", "ok"}));
  (void)kOddName;
}

// Into PostgreSQL the rows go a batch at a time, read ahead of the writing: a batch that fails
// stops the table with the INSERTs' words, the batches before it stay and none after it is
// written; texts with tabs, newlines and backslashes, the empty string, NULL and bytes arrive
// as they were.
TEST_F(ServersTest, SqliteToPostgresStopsAtTheFailedBatch) {
  ASSERT_NE(pg_, nullptr);
  std::string lite = dir_.File("many.db");
  // Of the 1000 rows, the 100 ids ending in 0 have a NULL v, the 100 ending in 1 the empty string,
  // and the other 800 a text with a tab, a newline and a backslash. b is NULL for the 333 ids that
  // divide by 3 and three bytes for the other 667.
  Exec(lite,
       "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, b BLOB);"
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
       "INSERT INTO t SELECT x, CASE x % 10 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE "
       "'a' || char(9) || 'b' || char(10) || 'c\\' || x END, CASE WHEN x % 3 = 0 THEN NULL "
       "ELSE x'00ff5c' END FROM c;");
  auto dsn = pg_->NewDatabase();
  ASSERT_TRUE(dsn) << dsn.error().message();
  std::string src = Open("sqlite", lite), dst = Open("postgres", *dsn);
  Query(dst, "CREATE TABLE t (id bigint PRIMARY KEY, v text, b bytea)");
  // This row clashes with the source's id 550, which lies in the sixth batch of 100, ids 501 to
  // 600.
  Query(dst, "INSERT INTO t VALUES (550, 'there', NULL)");
  auto s1 = server_->sessions().Get(src), s2 = server_->sessions().Get(dst);
  SessionEnd from(*s1), to(*s2);
  transfer::Options o;
  o.Data = true;
  o.OnExisting = "append";
  o.BatchSize = 100;
  auto out = transfer::Copy(Context::Background(), from, to, nullptr, o);
  ASSERT_TRUE(out.error);
  ASSERT_EQ(out.result.Objects.size(), 1u);
  const auto& t = out.result.Objects[0];
  // Five whole batches, ids 1 to 500, were written before the sixth failed.
  EXPECT_EQ(t.Rows, 500);
  // The range counts inside the failed batch, so it reads 1-100 although these are rows 501 to 600
  // of the table.
  EXPECT_TRUE(t.Error.starts_with("insert into t (rows 1-100): ")) << t.Error;
  EXPECT_NE(t.Error.find("duplicate key"), std::string::npos) << t.Error;
  EXPECT_EQ(out.error->message(), "t: " + t.Error);
  // last leaves out id 550, the row put there beforehand, so that it gives the highest id written
  // by the copy.
  const std::string summary =
      "SELECT count(*) AS n, max(id) FILTER (WHERE id <> 550) AS last, "
      "count(*) FILTER (WHERE v IS NULL) AS nulls, count(*) FILTER (WHERE v = '') AS empty, "
      "count(*) FILTER (WHERE v = E'a\\tb\\nc\\\\' || id) AS texts, "
      "count(*) FILTER (WHERE b = '\\x00ff5c'::bytea) AS bytes, "
      "count(*) FILTER (WHERE b IS NULL) AS nobytes FROM t";
  // 500 copied rows and the one already there make n 501. Of the ids 1 to 500, 50 end in 0, 50 end
  // in 1 and 400 have the text. 166 divide by 3, and the NULL of row 550 makes nobytes 167; the
  // remaining 334 have their bytes.
  EXPECT_EQ(
      Rows(dst, summary),
      R"([{"bytes":334,"empty":50,"last":500,"n":501,"nobytes":167,"nulls":50,"texts":400}])");

  // Without the row in the way, every batch arrives.
  Query(dst, "DELETE FROM t");
  out = transfer::Copy(Context::Background(), from, to, nullptr, o);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.result.Rows, 1000);
  EXPECT_EQ(
      Rows(dst, summary),
      R"([{"bytes":667,"empty":100,"last":1000,"n":1000,"nobytes":333,"nulls":100,"texts":800}])");
}

// Cancelled while the rows go into PostgreSQL, the copy stops between batches: the batches
// written stay whole, the count says how many rows they hold, and nothing after them is written.
TEST_F(ServersTest, SqliteToPostgresCancelledMidTableKeepsWholeBatches) {
  ASSERT_NE(pg_, nullptr);
  std::string lite = dir_.File("cancel.db");
  Exec(lite,
       "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) "
       "INSERT INTO t SELECT x, 'r' || x FROM c;");
  auto dsn = pg_->NewDatabase();
  ASSERT_TRUE(dsn) << dsn.error().message();
  std::string src = Open("sqlite", lite), dst = Open("postgres", *dsn);
  auto s1 = server_->sessions().Get(src), s2 = server_->sessions().Get(dst);
  SessionEnd from(*s1), to(*s2);
  struct Canceller : transfer::Reporter {
    Context::CancelFunc cancel;
    void Report(const transfer::Progress& p) override {
      if (p.Rows >= 300) cancel();
    }
  } rep;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  rep.cancel = cancel;
  transfer::Options o;
  o.Structure = o.Data = true;
  o.BatchSize = 100;
  auto out = transfer::Copy(ctx, from, to, &rep, o);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(Context::Canceled())) << out.error->message();
  ASSERT_EQ(out.result.Objects.size(), 1u);
  // How many batches get through before the cancel takes effect depends on timing, so the count
  // has bounds instead of one value: at least the 300 reported, fewer than all 5000, and a
  // multiple of 100.
  const int64_t written = out.result.Objects[0].Rows;
  EXPECT_FALSE(out.result.Objects[0].Error.empty());
  EXPECT_GE(written, 300);
  EXPECT_LT(written, 5000);
  EXPECT_EQ(written % 100, 0);
  // The ids start at 1 and have no gaps, so a row count equal to the highest id means that no
  // batch in the middle is missing.
  EXPECT_EQ(Rows(dst, "SELECT count(*) AS n, coalesce(max(id), 0) AS last FROM t"),
            Sprintf(R"([{"last":%d,"n":%d}])", written, written));
}

TEST_F(ServersTest, PostgresToPostgresMovesKeyCounters) {
  ASSERT_NE(pg_, nullptr);
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase();
  ASSERT_TRUE(a && b);
  std::string src = Open("postgres", *a), dst = Open("postgres", *b);
  // Three kinds of key: an identity, an identity starting at 100 and a serial. The source has
  // drawn up to 3, 101 and 2, so the next keys are 4, 102 and 3. Target counters left at their
  // start would give out keys that the copied rows already hold.
  Query(
      src,
      "CREATE TABLE ids (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, v TEXT);"
      "CREATE TABLE big (id BIGINT GENERATED BY DEFAULT AS IDENTITY (START WITH 100) PRIMARY KEY);"
      "CREATE TABLE orders (id serial PRIMARY KEY, item TEXT);"
      "INSERT INTO ids (v) VALUES ('a'), ('b'), ('c');"
      "INSERT INTO big DEFAULT VALUES; INSERT INTO big DEFAULT VALUES;"
      "INSERT INTO orders (item) VALUES ('a'), ('b')");
  auto job = CopyAndWait(src, dst, {{"structure", true}, {"data", true}, {"schemaObjects", true}});
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  // A copy with nothing to warn about leaves the key out altogether, hence a count of 0.
  EXPECT_EQ(job.as_object().at("result").as_object().count("warnings"), 0u) << json::Write(job);
  // A later insert takes the next key instead of colliding with a copied row.
  EXPECT_EQ(Rows(dst, "INSERT INTO ids (v) VALUES ('d') RETURNING id"), R"([{"id":4}])");
  EXPECT_EQ(Rows(dst, "INSERT INTO big DEFAULT VALUES RETURNING id"), R"([{"id":102}])");
  EXPECT_EQ(Rows(dst, "INSERT INTO orders (item) VALUES ('c') RETURNING id"), R"([{"id":3}])");
}

// The source every schema-object copy starts from: a serial key, a standalone sequence a default
// draws from, an enum type, a view, a trigger function and its trigger.
constexpr const char* kShop =
    "CREATE TYPE mood AS ENUM ('ok', 'bad');"
    "CREATE SEQUENCE order_no START WITH 1000;"
    "CREATE TABLE orders (id serial PRIMARY KEY, item TEXT, label TEXT, "
    "no BIGINT DEFAULT nextval('order_no'), m mood);"
    "CREATE TABLE items (id INT PRIMARY KEY, name TEXT);"
    "CREATE VIEW item_names AS SELECT name FROM items;"
    "CREATE FUNCTION set_label() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "NEW.label := upper(NEW.item); RETURN NEW; END $$;"
    "CREATE TRIGGER orders_label BEFORE INSERT ON orders FOR EACH ROW EXECUTE FUNCTION "
    "set_label();"
    "INSERT INTO orders (item, m) VALUES ('a', 'ok'), ('b', 'bad');"
    "INSERT INTO items VALUES (1, 'x'), (2, 'y')";

TEST_F(ServersTest, PostgresToPostgresCarriesSchemaObjects) {
  ASSERT_NE(pg_, nullptr);
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase();
  ASSERT_TRUE(a && b);
  std::string src = Open("postgres", *a), dst = Open("postgres", *b);
  Query(src, kShop);
  json::Object opts{{"structure", true}, {"data", true}, {"schemaObjects", true}};

  auto plan = Do("POST", "/api/dbclient/transfer/plan", Body(src, dst, opts));
  ASSERT_EQ(plan.code, 200) << plan.error();
  // The serial key of orders has a sequence behind it as well, but that one goes with its column:
  // the single sequence counted is order_no.
  EXPECT_EQ(json::Write(plan.at("schemaObjectCounts")),
            R"({"function":1,"sequence":1,"trigger":1,"type":1,"view":1})");
  std::vector<std::string> planned;
  for (const auto& p : plan.at("schemaObjects").as_array()) {
    planned.push_back(Str(p, "kind") + " " + Str(p, "name") + ": " + Str(p, "action"));
  }
  EXPECT_EQ(planned, (std::vector<std::string>{
                         "type public.mood: create", "sequence public.order_no: create",
                         "view public.item_names: create", "function public.set_label: create",
                         "trigger public.orders_label on orders: create"}));

  auto job = CopyAndWait(src, dst, opts);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  const auto& result = job.as_object().at("result").as_object();
  EXPECT_EQ(result.count("warnings"), 0u) << json::Write(job);
  // Collects the names in the order of the work: the type and the sequence come before the tables
  // that use them, then the view, then the function ahead of the trigger that calls it.
  std::string objects;
  for (const auto& o : result.at("objects").as_array()) {
    objects += Str(o, "name") + (o.as_object().count("error") ? " failed" : "") + ";";
  }
  EXPECT_EQ(objects,
            "public.mood;public.order_no;items;orders;public.item_names;public.set_label;"
            "public.orders_label on orders;");
  // The view reads the two copied items. In the insert that follows, id 3 comes after the copied 1
  // and 2, no 1002 comes after the 1000 and 1001 drawn on the source, and the label C is the
  // trigger's work.
  EXPECT_EQ(Rows(dst, "SELECT count(*) AS n FROM item_names"), R"([{"n":2}])");
  // The serial key, the standalone sequence and the trigger all work on the copy.
  EXPECT_EQ(Rows(dst, "INSERT INTO orders (item) VALUES ('c') RETURNING id, label, no"),
            R"([{"id":3,"label":"C","no":1002}])");
  // The order just inserted has no mood, so the count of 1 is the copied row: the enum values
  // arrived with the rows.
  EXPECT_EQ(Rows(dst, "SELECT count(*) AS n FROM orders WHERE m = 'bad'"), R"([{"n":1}])");

  // Copied again under "skip", every object is found on the target and kept.
  job = CopyAndWait(src, dst, opts);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  for (const auto& o : job.as_object().at("result").as_object().at("objects").as_array()) {
    // The tables carry no kind in the result, so this loop looks at the schema objects alone.
    if (!o.as_object().count("kind")) continue;
    EXPECT_EQ(Str(o, "reason"), "already exists on the target") << json::Write(o);
  }
  // Under "drop" the view over a replaced table is dropped first and made again.
  opts["onExisting"] = "drop";
  job = CopyAndWait(src, dst, opts);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(job.as_object().at("result").as_object().count("warnings"), 0u) << json::Write(job);
  // The type and the sequence that the recreated tables use again are kept; the rest is made
  // anew.
  objects.clear();
  for (const auto& o : job.as_object().at("result").as_object().at("objects").as_array()) {
    if (!o.as_object().count("kind")) continue;
    objects += Str(o, "name") + (o.as_object().count("reason") ? ": " + Str(o, "reason") : "") +
               (o.as_object().count("error") ? " failed" : "") + ";";
  }
  EXPECT_EQ(objects,
            "public.mood: already exists on the target;"
            "public.order_no: already exists on the target;"
            "public.item_names;public.set_label;public.orders_label on orders;");
  EXPECT_EQ(Rows(dst, "SELECT count(*) AS n FROM item_names"), R"([{"n":2}])");
  // The sequence was kept with its position: the earlier insert on the target drew 1002, so the
  // recreated table goes on with 1003.
  EXPECT_EQ(Rows(dst, "INSERT INTO orders (item) VALUES ('e') RETURNING label, no"),
            R"([{"label":"E","no":1003}])");
}

TEST_F(ServersTest, PostgresCopyCancelledBetweenTablesLeavesTheViewUnattempted) {
  ASSERT_NE(pg_, nullptr);
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase();
  ASSERT_TRUE(a && b);
  std::string src = Open("postgres", *a), dst = Open("postgres", *b);
  Query(src, kShop);
  auto s1 = server_->sessions().Get(src), s2 = server_->sessions().Get(dst);
  SessionEnd from(*s1), to(*s2);
  // Cancels once the first table (items, before orders) is done: the type, the sequence and
  // items make three objects.
  struct Canceller : transfer::Reporter {
    Context::CancelFunc cancel;
    void Report(const transfer::Progress& p) override {
      if (p.Object == "items" && p.ObjectsDone == 3) cancel();
    }
  } rep;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  rep.cancel = cancel;
  transfer::Options o;
  o.Structure = o.Data = o.SchemaObjects = true;
  auto out = transfer::Copy(ctx, from, to, &rep, o);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(Context::Canceled())) << out.error->message();
  std::vector<std::string> seen;
  for (const auto& r : out.result.Objects) {
    // A skipped object is shown with its reason, an unfinished one as failed, and a finished one
    // by its name alone.
    seen.push_back(r.Name + (r.Skipped ? ": " + r.Reason : r.Error.empty() ? "" : ": failed"));
  }
  const std::string unrun = ": not attempted: the copy stopped before it got this far";
  // orders is not in the list: a table that the copy did not come to leaves no entry, while the
  // schema objects it did not come to are listed with a reason.
  EXPECT_EQ(seen, (std::vector<std::string>{"public.mood", "public.order_no", "items",
                                            "public.item_names" + unrun, "public.set_label" + unrun,
                                            "public.orders_label on orders" + unrun}));
  // to_regclass gives NULL for a name that does not exist, so this asks without an error whether
  // the view and orders are absent.
  EXPECT_EQ(Rows(dst,
                 "SELECT to_regclass('item_names') IS NULL AS gone, to_regclass('orders') IS "
                 "NULL AS untouched"),
            R"([{"gone":true,"untouched":true}])");
}

TEST_F(ServersTest, PostgresCopyRelocatesIntoANewSchema) {
  ASSERT_NE(pg_, nullptr);
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase();
  ASSERT_TRUE(a && b);
  std::string src = Open("postgres", *a), dst = Open("postgres", *b);
  // The index and the view name events without a schema, so on the target both definitions have to
  // point into archive instead.
  Query(src,
        "CREATE TABLE events (id serial PRIMARY KEY, body TEXT);"
        "CREATE INDEX events_lower ON events (lower(body));"
        "CREATE VIEW loud AS SELECT upper(body) AS b FROM events;"
        "INSERT INTO events (body) VALUES ('Hi'), ('There')");
  json::Object opts{
      {"structure", true}, {"data", true}, {"schemaObjects", true}, {"createTargetSchemas", true}};
  // targetSchema stands beside the options and not among them, so the fixture's Body cannot build
  // this request.
  auto body = json::Write(json::Object{
      {"source", src}, {"target", dst}, {"options", opts}, {"targetSchema", "archive"}});
  auto plan = Do("POST", "/api/dbclient/transfer/plan", body);
  ASSERT_EQ(plan.code, 200) << plan.error();
  EXPECT_EQ(json::Write(plan.at("missingSchemas")), R"(["archive"])");
  EXPECT_EQ(json::Write(plan.at("canCreateSchemas")), "true");
  EXPECT_EQ(Str(plan.at("schemaObjects").as_array().at(0), "target"), "archive.loud");

  auto r = Do("POST", "/api/dbclient/transfer/copy", body);
  ASSERT_EQ(r.code, 202) << r.error();
  auto job = Wait(std::string(r.at("job").as_object().at("id").as_string()));
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(job.as_object().at("result").as_object().count("warnings"), 0u) << json::Write(job);
  // The expected text is two raw strings: the index expression contains a closing parenthesis
  // followed by a double quote, which would end a plain raw string early, so the second one uses
  // the delimiter x.
  EXPECT_EQ(Rows(dst,
                 "SELECT indexdef FROM pg_indexes WHERE schemaname = 'archive' AND indexdef "
                 "LIKE '%lower%'"),
            R"([{"indexdef":"CREATE INDEX events_lower ON archive.events USING btree )"
            R"x((lower(body))"}])x");
  EXPECT_EQ(Rows(dst, "SELECT b FROM archive.loud ORDER BY b"), R"([{"b":"HI"},{"b":"THERE"}])");
  // Two rows were copied, so key 3 shows that the counter was moved along in the new schema too.
  EXPECT_EQ(Rows(dst, "INSERT INTO archive.events (body) VALUES ('x') RETURNING id"),
            R"([{"id":3}])");
  // Nothing landed in public, the schema that the table has on the source.
  EXPECT_EQ(Rows(dst, "SELECT count(*) AS n FROM pg_tables WHERE schemaname = 'public'"),
            R"([{"n":0}])");
  // The schema now exists: a second relocation asks for it with IF NOT EXISTS and goes on.
  r = Do("POST", "/api/dbclient/transfer/copy", body);
  ASSERT_EQ(r.code, 202) << r.error();
  job = Wait(std::string(r.at("job").as_object().at("id").as_string()));
  EXPECT_EQ(Str(job, "state"), "done") << json::Write(job);
}

TEST_F(ServersTest, MariaDBToMariaDBCarriesSchemaObjectsAndToPostgresTheTableComment) {
  ASSERT_NE(my_, nullptr);
  ASSERT_NE(pg_, nullptr);
  // A session on the server's own database creates the two databases that the test copies between.
  std::string root = Open("mariadb", my_->URL("mysql"));
  Query(root, "CREATE DATABASE objs_a");
  Query(root, "CREATE DATABASE objs_b");
  std::string a = Open("mariadb", my_->URL("objs_a")), b = Open("mariadb", my_->URL("objs_b"));
  // Each statement goes in a request of its own, and the order matters: the trigger calls shout,
  // and the rows come last so that the trigger labels them.
  for (const char* sql :
       {"CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), label "
        "VARCHAR(20)) COMMENT='a table'",
        "CREATE VIEW item_names AS SELECT name FROM items",
        "CREATE FUNCTION shout(s VARCHAR(20)) RETURNS VARCHAR(20) DETERMINISTIC RETURN UPPER(s)",
        "CREATE TRIGGER items_label BEFORE INSERT ON items FOR EACH ROW SET NEW.label = "
        "shout(NEW.name)",
        "INSERT INTO items (name) VALUES ('a'), ('b')"}) {
    Query(a, sql);
  }
  json::Object opts{{"structure", true}, {"data", true}, {"schemaObjects", true}};
  auto plan = Do("POST", "/api/dbclient/transfer/plan", Body(a, b, opts));
  ASSERT_EQ(plan.code, 200) << plan.error();
  EXPECT_EQ(json::Write(plan.at("schemaObjectCounts")), R"({"function":1,"trigger":1,"view":1})");
  auto job = CopyAndWait(a, b, opts);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(job.as_object().at("result").as_object().count("warnings"), 0u) << json::Write(job);
  // The view reads the copy's own table, not the source database's.
  Query(a, "INSERT INTO items (name) VALUES ('z')");
  EXPECT_EQ(Rows(b, "SELECT COUNT(*) AS n FROM item_names"), R"([{"n":2}])");
  // An INSERT without RETURNING gives no rows, hence the empty list.
  EXPECT_EQ(Rows(b, "INSERT INTO items (name) VALUES ('c')"), "[]");
  // Key 3 follows the copied 1 and 2; z also took 3, but on the source. The label C needs both the
  // trigger and the function shout to work on the target.
  EXPECT_EQ(Rows(b, "SELECT id, label FROM items WHERE name = 'c'"), R"([{"id":3,"label":"C"}])");

  // Onto PostgreSQL only the table goes, with its comment.
  auto dsn = pg_->NewDatabase();
  ASSERT_TRUE(dsn);
  std::string pg = Open("postgres", *dsn);
  job = CopyAndWait(a, pg, opts);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  // The job still ends as done when schema objects are asked for between different engines; a
  // warning says that they stayed behind.
  EXPECT_NE(json::Write(job.as_object().at("result").as_object().at("warnings"))
                .find("are not copied from mariadb to postgres"),
            std::string::npos);
  EXPECT_EQ(Rows(pg, "SELECT obj_description('items'::regclass, 'pg_class') AS c"),
            R"([{"c":"a table"}])");
}

}  // namespace
}  // namespace vl::dbclient::webui
