// Backup schedules through the database client's routes and its backup runner on a fake clock:
// SQLite files as saved connections, a recording export where a failure must be forced, and
// real PostgreSQL and MariaDB servers on loopback whose dumps replay with psql and mysql.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "dbclient/webui/schedule_backup.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

using testing::Exec;
using testing::Listing;
using testing::Reply;
using testing::Shell;

using vl::testing::Eventually;

// "<prefix>yyyymmdd-hhmmss<ext>"
bool IsDumpName(std::string_view name, std::string_view prefix, std::string_view ext) {
  // The stamp is what lies between prefix and extension: in "nightly-ab-20261227-100100.sql" it is
  // the 15 characters "20261227-100100" with the dash at index 8. Only digits are checked, not
  // whether the date exists.
  if (!name.starts_with(prefix) || !name.ends_with(ext)) return false;
  std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  if (stamp.size() != 15 || stamp[8] != '-') return false;
  for (size_t i = 0; i < stamp.size(); i++) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  return true;
}

// Gives the permission bits alone, or -1 when the path can't be read, so a missing file fails a
// mode comparison instead of matching one.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// 2026-12-27 10:00:30 UTC: half a minute before "* * * * *" fires.
constexpr int64_t kStart = 1798365630;

// Runs a whole server in a temporary folder on a clock that stands still. Time moves only when a
// test advances clock_, and due schedules are started by calling Tick with the new time.
class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(xfer_, 0755));
    // Three rows, which is the row count the successful SQLite runs below report.
    Exec(lite_,
         "CREATE TABLE items (id INTEGER PRIMARY KEY, note TEXT);"
         "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');");
    Make(xfer_);
  }
  // Builds the server from scratch over the same audit log and schedules file, so a second call in
  // a test acts as a restart.
  void Make(const std::string& transferDir, dbclient::DBClientOptions base = {}) {
    // The old server has to go before the new one opens the same files.
    server_.reset();
    Options o;
    o.Base = std::move(base);
    o.Base.Version = "1";
    o.Base.Config.Connections["lite"] = {"sqlite", lite_, ""};
    // Only spaces, for the refusal of a connection without a connection string.
    o.Base.Config.Connections["blank"] = {"sqlite", "  ", ""};
    o.Base.Config.Defaults.TransferDir = transferDir;
    o.TimeSource = &clock_;
    o.AuditPath = dir_.File("audit.log");
    o.SchedulesPath = dir_.File("schedules.json");
    o.Files = adapter::AllowedRootsPolicy({dir_.path()});
    o.SameOrigin = [](const http::Request&) { return true; };
    // hook_ is looked up at each export, not when the server is built, so a test can set or clear
    // it between runs. With no hook the real export runs.
    o.Export = [this](const Context& ctx, transfer::Source& src, transfer::ByteWriter& out,
                      transfer::Reporter* rep, const transfer::Options& opts) {
      if (hook_) return hook_(ctx, src, out, rep, opts);
      return transfer::Export(ctx, src, out, rep, opts);
    };
    server_ = NewWithOptions(std::move(o));
    // The guard belongs to the server object, so a rebuilt server needs it set again.
    if (guard_) server_->SetGuard(guard_);
  }

  Reply Do(std::string method, std::string target, std::string body = "") {
    auto r = http::NewRequest(std::move(method), std::move(target), std::move(body));
    r->header.Set("Content-Type", "application/json");
    return testing::Serve(*server_, *r);
  }
  // Starts from a valid schedule that is due every minute and lays the given fields over it, so
  // Create({}) is the plain case and a test names only what differs.
  Reply Create(json::Object body) {
    json::Object b{{"name", "nightly"},    {"cron", "* * * * *"}, {"enabled", true},
                   {"connection", "lite"}, {"structure", true},   {"data", true}};
    for (auto& [k, v] : body) b[k] = v;
    return Do("POST", "/api/dbclient/schedules", json::Write(b));
  }
  std::string CreateID(json::Object body) {
    auto r = Create(std::move(body));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't be used in
    // a function that returns one.
    EXPECT_EQ(r.code, 200) << r.error();
    return r.str("id");
  }
  // Fires every due schedule at the next minute and waits for the runs to end.
  void FireNextMinute() {
    // The first call goes from 10:00:30 to 10:01:30, past the firing at 10:01:00. The clock must
    // move before Tick, which is given the new time.
    clock_.Advance(std::chrono::minutes(1));
    server_->backups().Tick(clock_.Now());
    for (const auto& b : server_->schedules().List()) {
      // The runs end on other threads, so this polls. A failed ASSERT leaves this helper only, and
      // the calling test goes on.
      ASSERT_TRUE(Eventually([&] { return !server_->backups().Running(b.ID); }));
    }
  }
  // Gives the entries of one action in the order they were written. A log that doesn't exist yet
  // gives an empty list, and the empty piece after the last newline is skipped because it doesn't
  // parse.
  std::vector<json::Object> Audit(std::string_view action) {
    std::vector<json::Object> out;
    auto text = ReadFile(dir_.File("audit.log"));
    if (!text) return out;
    for (const auto& line : Split(*text, "\n")) {
      auto v = json::Parse(line);
      if (!v || !v->is_object()) continue;
      if (v->as_object().at("action").as_string() == action) out.push_back(v->as_object());
    }
    return out;
  }
  // A missing key and a value that isn't a string both give "", so a comparison fails with a
  // readable message instead of throwing.
  static std::string S(const json::Object& o, std::string_view k) {
    auto* m = o.if_contains(k);
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
  }

  // Must stay first: the initialisers of xfer_ and lite_ below call into it.
  vl::testing::TempDir dir_;
  const std::string xfer_ = dir_.File("xfer");
  const std::string lite_ = dir_.File("shop.db");
  FakeClock clock_{Time(std::chrono::seconds(kStart))};
  ExportFunc hook_;
  dbclient::DBClientGuard guard_;
  // Declared last so that it is destroyed first, while the clock, the hook and the folder it uses
  // still exist.
  std::shared_ptr<Server> server_;
};

TEST_F(ScheduleTest, CreateReadChangeDelete) {
  auto made = Create({});
  ASSERT_EQ(made.code, 200) << made.error();
  EXPECT_EQ(made.at("keep").as_int64(), 7);  // none sent
  // The stored record spells "never ran" as the zero time; lastRunAt is the field that is left out
  // instead.
  EXPECT_EQ(made.str("lastRun"), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(made.body.as_object().contains("lastRunAt"));
  EXPECT_EQ(made.str("format"), "sql");
  EXPECT_FALSE(made.at("running").as_bool());
  // From 10:00:30 the next full minute is 30 seconds away.
  EXPECT_EQ(made.str("nextRun"), FormatRFC3339(Time(std::chrono::seconds(kStart + 30))));
  std::string id = made.str("id");
  EXPECT_EQ(id.size(), 12u);
  auto created = Audit("schedule_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(S(created[0], "detail"), "* * * * *, connection \"lite\", keep 7, structure and data");
  EXPECT_EQ(S(created[0], "scheduleId"), id);

  // Run fields and the id sent by the page are not taken.
  auto changed = Do("PUT", "/api/dbclient/schedules/" + id,
                    json::Write(json::Object{{"id", "other"},
                                             {"name", "nightly"},
                                             {"cron", "0 3 * * *"},
                                             {"enabled", false},
                                             {"connection", "lite"},
                                             {"structure", true},
                                             {"keep", 0},
                                             {"runs", 40}}));
  ASSERT_EQ(changed.code, 200) << changed.error();
  // The id in the path wins over the "id" in the body.
  EXPECT_EQ(changed.str("id"), id);
  EXPECT_EQ(changed.at("keep").as_int64(), 0);  // keeps every dump
  EXPECT_EQ(changed.at("runs").as_int64(), 0);
  EXPECT_FALSE(changed.body.as_object().contains("nextRun"));  // switched off
  auto updated = Audit("schedule_update");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(S(updated[0], "detail"), "0 3 * * *, connection \"lite\", keep 0, enabled=false");

  // The spaces around the id check that the handler trims it.
  auto on = Do("POST", "/api/dbclient/schedules/enable",
               json::Write(json::Object{{"schedule", " " + id + " "}, {"enabled", true}}));
  ASSERT_EQ(on.code, 200) << on.error();
  EXPECT_TRUE(on.at("enabled").as_bool());
  // Switching on or off is audited under the same action as an edit, so the newest entry is the
  // one to look at.
  EXPECT_EQ(S(Audit("schedule_update").back(), "detail"), "enabled");

  auto list = Do("GET", "/api/dbclient/schedules");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.at("schedules").as_array().size(), 1u);
  EXPECT_TRUE(list.at("transferDirConfigured").as_bool());
  EXPECT_FALSE(list.body.as_object().contains("saveError"));
  EXPECT_EQ(Do("GET", "/api/dbclient/schedules/" + id).str("cron"), "0 3 * * *");
  auto file = ReadFile(dir_.File("schedules.json"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"0 3 * * *\""), std::string::npos);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(ModeOf(dir_.File("schedules.json")), 0600);

  // A restarted server reads its schedules back.
  Make(xfer_);
  EXPECT_EQ(Do("GET", "/api/dbclient/schedules/" + id).str("name"), "nightly");

  // An empty error text means that only the status is compared.
  struct {
    std::string method, path;
    int code;
    std::string error;
  } refusals[] = {
      {"GET", "/api/dbclient/schedules/nope", 404, "no such schedule"},
      {"PUT", "/api/dbclient/schedules/nope", 404, "no such schedule"},
      {"DELETE", "/api/dbclient/schedules/nope", 404, "no such schedule"},
      {"GET", "/api/dbclient/schedules/" + id + "/x", 404,
       "unknown endpoint: /api/dbclient/schedules/" + id + "/x"},
      {"GET", "/api/dbclient/schedules/", 404, "unknown endpoint: /api/dbclient/schedules/"},
      {"POST", "/api/dbclient/schedules/run", 404, "no such schedule"},
      {"POST", "/api/dbclient/schedules/enable", 404, "no such schedule"},
      {"PATCH", "/api/dbclient/schedules/" + id, 405, ""},
      {"DELETE", "/api/dbclient/schedules", 405, ""},
      {"GET", "/api/dbclient/schedules/preview", 405, ""},
  };
  for (const auto& c : refusals) {
    // The PUT needs a body that would be accepted, so that its 404 can only come from the unknown
    // id. The "{}" sent to run and enable decodes to an empty schedule id, which no schedule has.
    std::string body =
        c.method == "PUT"
            ? json::Write(json::Object{
                  {"name", "n"}, {"cron", "@daily"}, {"connection", "lite"}, {"data", true}})
            : "{}";
    auto r = Do(c.method, c.path, body);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.path;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(Audit("schedule_delete").size(), 0u);  // the refused delete wrote nothing

  // The first 18 characters are the fixed part of the message; the parser's own words follow.
  EXPECT_EQ(Do("POST", "/api/dbclient/schedules", "{").error().substr(0, 18), "invalid JSON body:");
  auto bad = Create({{"cron", "* * *"}});
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.error(),
            "a cron expression has 5 fields (minute hour day month weekday), got 3 in \"* * *\"");
  EXPECT_EQ(S(Audit("schedule_create").back(), "outcome"), "failed");
  // The cron text is valid and the connection is missing, so the refusal is about the connection.
  auto badPut = Do("PUT", "/api/dbclient/schedules/" + id,
                   json::Write(json::Object{{"name", "n"}, {"cron", "@daily"}}));
  EXPECT_EQ(badPut.code, 400);
  EXPECT_EQ(badPut.error(), "the schedule needs a saved connection to back up");

  auto gone = Do("DELETE", "/api/dbclient/schedules/" + id);
  ASSERT_EQ(gone.code, 200);
  EXPECT_TRUE(gone.at("ok").as_bool());
  auto deleted = Audit("schedule_delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(S(deleted[0], "target"), "nightly");
  EXPECT_EQ(S(deleted[0], "detail"), "the schedule was removed; its existing dumps were kept");
}

// The cases cover a count of 0 (the default of 5), a count over the limit (50 becomes 20), a date
// that never comes (30 February, no times) and a count taken as sent.
TEST_F(ScheduleTest, Preview) {
  struct {
    std::string cron;
    int count;
    size_t want;
  } cases[] = {
      {" */5 * * * * ", 0, 5}, {"@hourly", 50, 20}, {"0 0 30 2 *", 3, 0}, {"0 3 * * *", 2, 2}};
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/dbclient/schedules/preview",
                json::Write(json::Object{{"cron", c.cron}, {"count", c.count}}));
    ASSERT_EQ(r.code, 200) << c.cron << ": " << r.error();
    // The reply holds the cron text without the spaces around it.
    EXPECT_EQ(r.str("cron"), std::string(TrimSpace(c.cron)));
    const auto& next = r.at("next").as_array();
    ASSERT_EQ(next.size(), c.want) << c.cron;
    Time prev = clock_.Now();
    for (const auto& t : next) {
      auto at = ParseRFC3339(t.as_string());
      ASSERT_TRUE(at);
      // Strictly later than the one before, and the first strictly later than now, so a time equal
      // to the start would fail.
      EXPECT_GT(*at, prev);
      prev = *at;
    }
  }
  auto first = Do("POST", "/api/dbclient/schedules/preview",
                  json::Write(json::Object{{"cron", "*/5 * * * *"}}));
  // From 10:00:30 the next multiple of five minutes is 10:05:00, which is 270 seconds on.
  EXPECT_EQ(first.at("next").as_array()[0].as_string(),
            FormatRFC3339(Time(std::chrono::seconds(kStart + 270))));
  auto bad =
      Do("POST", "/api/dbclient/schedules/preview", json::Write(json::Object{{"cron", "@often"}}));
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.error(),
            "unknown shorthand \"@often\" (try @hourly, @daily, @weekly, @monthly or @yearly)");
}

TEST_F(ScheduleTest, EveryMethodNeedsWriteAccess) {
  // Created before the guard is set, because creating needs the write access that the guard then
  // takes away.
  std::string id = CreateID({});
  // Lets the caller in but without write access, as the refusals and the last check of this test
  // show.
  guard_ = [](const http::Request&) { return std::pair<bool, bool>{true, false}; };
  server_->SetGuard(guard_);
  const std::string p = "/api/dbclient/schedules";
  // The last path has no endpoint, yet it is refused with 403 and not 404: the write check comes
  // before the path is looked at. That holds for the "{}" bodies too, which would not pass as
  // schedules.
  std::pair<std::string, std::string> calls[] = {
      {"GET", p},
      {"POST", p},
      {"GET", p + "/" + id},
      {"PUT", p + "/" + id},
      {"DELETE", p + "/" + id},
      {"POST", p + "/run"},
      {"POST", p + "/enable"},
      {"POST", p + "/preview"},
      {"GET", p + "/a/b"},
  };
  for (const auto& [method, path] : calls) {
    auto r = Do(method, path, "{}");
    EXPECT_EQ(r.code, 403) << method << " " << path;
    EXPECT_EQ(r.error(), "this action requires write access") << method << " " << path;
  }
  // Reading the rest of the client still works.
  EXPECT_EQ(Do("GET", "/api/dbclient/settings").code, 200);
}

TEST_F(ScheduleTest, DueRunKeepsTheNewestDumpsOfThisScheduleOnly) {
  std::string id = CreateID({{"directory", "nightly"}, {"keep", 3}});
  // Same name and folder as the first schedule, so only the id in the file names tells their dumps
  // apart. It is switched off, so Tick leaves it alone.
  std::string other = CreateID({{"directory", "nightly"}, {"enabled", false}});
  const std::string folder = JoinPath(xfer_, "nightly");
  // The other schedule of the same name runs first and makes the folder.
  auto first = server_->backups().RunNow(Context::Background(), other);
  ASSERT_FALSE(first.error) << first.error->message();
  // The folder made by the run is open to its owner only.
  EXPECT_EQ(ModeOf(folder), 0700);
  std::string others = first.result.File.substr(first.result.File.rfind('/') + 1);
  // Five older dumps, stamped 1 to 5 January 2020. With the new one there are six, and keep 3 has
  // to remove those of the 1st, 2nd and 3rd.
  for (int i = 1; i <= 5; i++) {
    ASSERT_TRUE(
        WriteFile(JoinPath(folder, Sprintf("nightly-%s-2020010%d-000000.sql", id, i)), "old"));
  }
  // Older than every dump of the first schedule, but it belongs to the other one, so retention
  // must leave it. The same goes for notes.txt, which is no dump at all.
  ASSERT_TRUE(WriteFile(JoinPath(folder, Sprintf("nightly-%s-20190101-000000.sql", other)), "x"));
  ASSERT_TRUE(WriteFile(JoinPath(folder, "notes.txt"), "x"));

  FireNextMinute();

  auto view = Do("GET", "/api/dbclient/schedules/" + id);
  ASSERT_EQ(view.str("lastOutcome"), "ok") << view.str("lastError");
  EXPECT_EQ(view.at("lastRows").as_int64(), 3);
  EXPECT_EQ(view.at("runs").as_int64(), 1);
  EXPECT_EQ(view.str("lastRunAt"), FormatRFC3339(clock_.Now()));
  std::string file = view.str("lastFile");
  std::string base = file.substr(file.rfind('/') + 1);
  EXPECT_TRUE(IsDumpName(base, "nightly-" + id + "-", ".sql")) << base;
  // The stamp is in local time, so the expected name is computed with the same function instead of
  // being written out; the test then passes in any time zone.
  EXPECT_EQ(base, backupFilename(clock_.Now(), *server_->schedules().Get(id)));
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(folder), 0700);
  auto dump = ReadFile(file);
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("CREATE TABLE"), std::string::npos);
  EXPECT_NE(dump->find("three"), std::string::npos);

  // What must be left: both dumps of the other schedule, the two newest old dumps, the new dump
  // and the unrelated file.
  std::vector<std::string> want = {
      Sprintf("nightly-%s-20190101-000000.sql", other),
      others,
      Sprintf("nightly-%s-20200104-000000.sql", id),
      Sprintf("nightly-%s-20200105-000000.sql", id),
      base,
      "notes.txt",
  };
  // Sorted because the comparison with the folder listing depends on order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Listing(folder), want);

  auto runs = Audit("schedule_run");
  // The log also holds the manual run of the other schedule, which is dropped here.
  std::erase_if(runs, [&](const json::Object& e) { return S(e, "scheduleId") != id; });
  ASSERT_EQ(runs.size(), 2u);
  // The retention entry comes before the entry of the run that caused it, and its target is the
  // folder where the run's is the file.
  EXPECT_EQ(S(runs[0], "detail"), "retention: removed 3 old dump(s), keeping 3");
  EXPECT_EQ(S(runs[0], "target"), folder);
  EXPECT_EQ(S(runs[1], "outcome"), "ok");
  EXPECT_EQ(S(runs[1], "target"), "nightly -> " + base);
  EXPECT_EQ(S(runs[1], "detail"), "* * * * *, connection \"lite\", structure and data");
  EXPECT_EQ(runs[1].at("rows").as_int64(), 3);
  // The backup's own session is gone once it has run.
  EXPECT_TRUE(server_->sessions().List().empty());

  // keep 0 keeps everything and writes no retention entry; JSON Lines dumps end ".jsonl".
  auto put = Do("PUT", "/api/dbclient/schedules/" + id,
                json::Write(json::Object{{"name", "nightly"},
                                         {"cron", "* * * * *"},
                                         {"enabled", true},
                                         {"connection", "lite"},
                                         {"data", true},
                                         {"format", "jsonl"},
                                         {"directory", "nightly"},
                                         {"keep", 0}}));
  ASSERT_EQ(put.code, 200) << put.error();
  FireNextMinute();
  auto again = Do("GET", "/api/dbclient/schedules/" + id);
  EXPECT_EQ(again.str("lastOutcome"), "ok") << again.str("lastError");
  EXPECT_TRUE(again.str("lastFile").ends_with(".jsonl"));
  // One more file than before: with keep 0 the new dump is added and nothing goes.
  EXPECT_EQ(Listing(folder).size(), want.size() + 1);
  // The other schedule's run, the retention and run entries of the first firing, and the run entry
  // of the second.
  EXPECT_EQ(Audit("schedule_run").size(), 4u);  // the run only: no retention entry
}

// An export whose seven objects fail, as a dump of tables that cannot be read would.
transfer::ExportOutcome SevenFailures(const Context&, transfer::Source&, transfer::ByteWriter& out,
                                      transfer::Reporter*, const transfer::Options&) {
  // ex.error stays unset, so the export as a whole counts as finished and only single objects
  // carry errors. That is the case in which the file is kept.
  transfer::ExportOutcome ex;
  (void)out.Write("-- partial\n");
  for (int i = 1; i <= 8; i++) {
    transfer::ObjectResult o;
    o.Name = Sprintf("t%d", i);
    // Of t1 to t8 only t4 succeeds, which leaves seven failures with a gap in their numbers.
    if (i != 4) o.Error = "no such table";
    ex.result.Objects.push_back(o);
  }
  ex.result.Rows = 2;
  // The length of the line written above, newline included.
  ex.result.Bytes = 11;
  return ex;
}

TEST_F(ScheduleTest, IncompleteAndFailedExports) {
  // With keep 1 and two old dumps in place, a successful run would prune, so three files at the
  // end prove that a failed one doesn't.
  std::string id = CreateID({{"keep", 1}});
  for (int i = 1; i <= 2; i++) {
    ASSERT_TRUE(
        WriteFile(JoinPath(xfer_, Sprintf("nightly-%s-2020010%d-000000.sql", id, i)), "old"));
  }
  hook_ = SevenFailures;
  FireNextMinute();
  auto view = Do("GET", "/api/dbclient/schedules/" + id);
  std::string file = view.str("lastFile");
  std::string base = file.substr(file.rfind('/') + 1);
  EXPECT_EQ(view.str("lastOutcome"), "failed");
  // The first five failures are named and the rest counted: t4 is skipped because it succeeded,
  // and 7 - 5 leaves 2 more.
  EXPECT_EQ(view.str("lastError"),
            base +
                " is incomplete: t1: no such table; t2: no such table; t3: no such table; "
                "t5: no such table; t6: no such table (and 2 more)");
  EXPECT_EQ(ReadFile(file).value_or(""), "-- partial\n");  // kept
  EXPECT_EQ(Listing(xfer_).size(), 3u);                    // nothing pruned
  auto runs = Audit("schedule_run");
  // One entry for the run and none for retention.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(S(runs[0], "outcome"), "failed");
  EXPECT_EQ(S(runs[0], "target"), "nightly -> " + base);

  // Replaced only after FireNextMinute has waited for the run to end, so no export reads hook_
  // meanwhile. This hook fails the export as a whole after writing a part.
  hook_ = [](const Context&, transfer::Source&, transfer::ByteWriter& out, transfer::Reporter*,
             const transfer::Options&) {
    (void)out.Write("-- half a dump");
    transfer::ExportOutcome ex;
    ex.error = Error("items: the connection was lost");
    return ex;
  };
  FireNextMinute();
  view = Do("GET", "/api/dbclient/schedules/" + id);
  EXPECT_EQ(view.str("lastError"), "items: the connection was lost");
  // The incomplete run and the broken one both count as failures.
  EXPECT_EQ(view.at("failures").as_int64(), 2);
  // The two old dumps and the incomplete one from the first run.
  EXPECT_EQ(Listing(xfer_).size(), 3u);  // the failed dump was removed
}

TEST_F(ScheduleTest, FiringDuringARunIsMissedAndAManualRunIsRefused) {
  std::string id = CreateID({});
  // The hook below uses these locals by reference from the run's thread, so the run has to be
  // released and finished before the test returns.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  hook_ = [&](const Context& ctx, transfer::Source& src, transfer::ByteWriter& out,
              transfer::Reporter* rep, const transfer::Options& o) {
    {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      // Holds the run open until the test sets release. The wait gives up the mutex meanwhile, so
      // the test can take it, and the block ends before the real export starts.
      cv.wait(lock, [&] { return release; });
    }
    return transfer::Export(ctx, src, out, rep, o);
  };
  // Not FireNextMinute, which would wait for a run that can't end yet.
  clock_.Advance(std::chrono::minutes(1));
  server_->backups().Tick(clock_.Now());
  {
    std::unique_lock lock(mu);
    // Once the export has started, the run is known to be going on and its session open, so the
    // next checks don't race with it.
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_TRUE(Do("GET", "/api/dbclient/schedules/" + id).at("running").as_bool());
  EXPECT_EQ(server_->sessions().List().size(), 1u);  // the backup's own session

  // Accepted with 202 although a run is going on; the refusal comes from the runner inside the
  // job.
  auto run = Do("POST", "/api/dbclient/schedules/run", json::Write(json::Object{{"schedule", id}}));
  ASSERT_EQ(run.code, 202) << run.error();
  const auto& job = run.at("job").as_object();
  EXPECT_EQ(S(job, "kind"), "export");
  EXPECT_EQ(S(job, "label"), "manual run of backup nightly");
  std::string jobID = S(job, "id");
  Reply info;
  ASSERT_TRUE(Eventually([&] {
    info = Do("GET", "/api/dbclient/transfer/jobs?job=" + jobID);
    return S(info.at("job").as_object(), "state") == "failed";
  }));
  EXPECT_EQ(S(info.at("job").as_object(), "error"), "this backup is already running");
  auto jobs = Do("GET", "/api/dbclient/transfer/jobs");
  // Only the manual run is a job; the scheduled one going on at the same time isn't listed.
  EXPECT_EQ(jobs.at("jobs").as_array().size(), 1u);

  // The next firing, at 10:02:00, falls into the run that is still held.
  clock_.Advance(std::chrono::minutes(1));
  server_->backups().Tick(clock_.Now());
  auto missed = Do("GET", "/api/dbclient/schedules/" + id);
  EXPECT_EQ(missed.str("lastOutcome"), "missed");
  EXPECT_EQ(missed.str("lastError"), "the previous run of this backup was still in progress");
  auto runs = Audit("schedule_run");
  // Only the missed firing is in the log so far: the first run hasn't ended, and the refused
  // manual run wrote no entry.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(S(runs[0], "outcome"), "refused");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(Eventually([&] { return !server_->backups().Running(id); }));
  // The outcome of the finished run replaces "missed".
  EXPECT_EQ(Do("GET", "/api/dbclient/schedules/" + id).str("lastOutcome"), "ok");

  // A manual run of its own ends its job done, with the rows and bytes of the dump.
  hook_ = nullptr;
  run = Do("POST", "/api/dbclient/schedules/run", json::Write(json::Object{{"schedule", id}}));
  ASSERT_EQ(run.code, 202);
  jobID = S(run.at("job").as_object(), "id");
  ASSERT_TRUE(Eventually([&] {
    info = Do("GET", "/api/dbclient/transfer/jobs?job=" + jobID);
    return S(info.at("job").as_object(), "state") == "done";
  })) << json::Write(info.body);
  EXPECT_EQ(info.at("job").as_object().at("result").as_object().at("rows").as_int64(), 3);
  // Two real runs: neither the missed firing nor the refused manual run was counted.
  EXPECT_EQ(Do("GET", "/api/dbclient/schedules/" + id).at("runs").as_int64(), 2);
}

// Creating accepts all five schedules; each problem is found only when the backup runs.
TEST_F(ScheduleTest, FolderAndConnectionRefusals) {
  std::string outside = CreateID({{"name", "up"}, {"directory", "../x"}});
  std::string missing = CreateID({{"name", "gone"}, {"connection", "deleted"}});
  std::string blank = CreateID({{"name", "blank"}, {"connection", "blank"}});
  // The run makes the last folder of the path only, so "a/b" fails while "a" doesn't exist.
  std::string deep = CreateID({{"name", "deep"}, {"directory", "a/b"}});
  // The connection is a SQLite file, which has no other database to switch to.
  std::string db = CreateID({{"name", "db"}, {"database", "other"}});
  struct {
    std::string id, error;
  } cases[] = {
      {outside, "that path is outside the configured transfer directory"},
      {missing, "the schedule names a saved connection \"deleted\" that no longer exists"},
      {blank, "the saved connection \"blank\" has no connection string"},
      {deep, "no such directory: " + JoinPath(xfer_, "a")},
      {db, "cannot switch to database \"other\": "},
  };
  for (const auto& c : cases) {
    auto out = server_->backups().RunNow(Context::Background(), c.id);
    ASSERT_TRUE(out.error) << c.error;
    // Compared by its beginning, because the message about switching databases goes on after the
    // colon.
    EXPECT_TRUE(out.error->message().starts_with(c.error)) << out.error->message();
  }
  EXPECT_EQ(
      statusForScheduleError(*server_->backups().RunNow(Context::Background(), outside).error),
      403);
  // "../x" seen from the transfer folder would be this path, so the refusal must come before any
  // folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("x")));
  EXPECT_TRUE(server_->sessions().List().empty());

  // A restart without a transfer folder. The schedules come back from schedules.json, which is why
  // the id in db still works.
  Make("");
  auto list = Do("GET", "/api/dbclient/schedules");
  EXPECT_FALSE(list.at("transferDirConfigured").as_bool());
  auto none = server_->backups().RunNow(Context::Background(), db);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message(),
            "no transfer directory is configured, so files cannot be read from or written to the "
            "server; download the export instead, or set defaults.transfer_dir in the config file");
  EXPECT_EQ(statusForScheduleError(*none.error), 501);
  // A run refused this early is still recorded on its schedule, so the page can show why.
  EXPECT_EQ(Do("GET", "/api/dbclient/schedules/" + db).str("lastError"), none.error->message());
}

TEST_F(ScheduleTest, WorkspaceSchedulesLiveInItsConfigurationStore) {
  // Plays the store outside the server: it starts with no document and, being a local of the test,
  // survives the restarts.
  std::optional<std::string> doc;
  auto base = [&] {
    dbclient::DBClientOptions b;
    b.Isolated = true;
    b.ReadSchedules = [&]() -> Result<std::optional<std::string>> { return doc; };
    b.WriteSchedules = [&](std::string_view data) -> Result<void> {
      doc = std::string(data);
      return Ok();
    };
    return b;
  };
  Make(xfer_, base());
  std::string id = CreateID({});
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find(id), std::string::npos);
  // With these callbacks set the document goes to them and the file isn't written.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("schedules.json")));
  Make(xfer_, base());  // the panel restarted
  EXPECT_EQ(Do("GET", "/api/dbclient/schedules/" + id).code, 200);

  // A document that cannot be read is never written over; the list says why.
  auto broken = base();
  broken.ReadSchedules = []() -> Result<std::optional<std::string>> {
    return Fail("the workspace database is unavailable");
  };
  Make(xfer_, broken);
  // When the stored document couldn't be read, creating is refused as well, since saving would
  // replace schedules nobody has seen.
  EXPECT_EQ(Create({}).code, 400);
  EXPECT_EQ(Do("GET", "/api/dbclient/schedules").str("saveError"),
            "reading schedules.json: the workspace database is unavailable");
  // The document still holds the first schedule after the refused create.
  EXPECT_NE(doc->find(id), std::string::npos);
}

// A schedule runs later with no caller: it dials with the reach of whoever saved it (and of
// whoever saved its connection), so an entry saved by a caller held off this machine never
// opens a file of it, whoever saved the rest.
TEST_F(ScheduleTest, ARunDialsWithTheReachOfWhoeverSavedIt) {
  // A caller whose reach stops short of this machine, as the gate puts it on the request.
  auto held = [&](std::string method, std::string target, json::Object body) {
    // Like Do, except that the request's context says the caller doesn't reach this machine. The
    // fixture's own Do and CreateID play the caller who does.
    auto r = http::NewRequest(std::move(method), std::move(target), json::Write(body));
    r->header.Set("Content-Type", "application/json");
    r->ctx = Context::WithReach(Context::Background(), false);
    return testing::Serve(*server_, *r);
  };
  json::Object plan{{"name", "nightly"},    {"cron", "* * * * *"}, {"enabled", true},
                    {"connection", "lite"}, {"structure", true},   {"data", true}};
  const std::string by_held = held("POST", "/api/dbclient/schedules", plan).str("id");
  const std::string by_admin = CreateID({});
  const std::string edited = CreateID({});
  ASSERT_FALSE(by_held.empty());
  // An edit by a held caller takes the entry's reach down with it.
  ASSERT_EQ(held("PUT", "/api/dbclient/schedules/" + edited, plan).code, 200);
  // So does a connection saved again by one, under a schedule saved with the reach.
  ASSERT_EQ(held("POST", "/api/dbclient/connections",
                 {{"name", "lite-held"}, {"type", "sqlite"}, {"dsn", lite_}})
                .code,
            200);
  // Saved by a caller with the reach, but on a connection saved by one without, so the lower of
  // the two must decide.
  const std::string on_held_conn = CreateID({{"connection", "lite-held"}});
  // Saved switched off by a caller with the reach and then switched on by one without, which takes
  // the reach away.
  const std::string disabled = CreateID({{"enabled", false}});
  ASSERT_EQ(
      held("POST", "/api/dbclient/schedules/enable", {{"schedule", disabled}, {"enabled", true}})
          .code,
      200);

  // One firing runs all five schedules.
  FireNextMinute();
  // Only the schedule that no held caller touched may open the SQLite file; the other four each
  // lost the reach in a different way.
  struct Case {
    std::string id, outcome;
  } cases[] = {{by_held, "failed"},
               {by_admin, "ok"},
               {edited, "failed"},
               {on_held_conn, "failed"},
               {disabled, "failed"}};
  for (const auto& c : cases) {
    auto b = server_->schedules().Get(c.id);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->LastOutcome, c.outcome) << c.id << ": " << b->LastError;
    if (c.outcome == "failed") {
      EXPECT_NE(b->LastError.find("a SQLite file is a file of this machine"), std::string::npos)
          << b->LastError;
    }
  }
  // Run now by a held caller, even the schedule saved with the reach reaches no more than it.
  auto run = held("POST", "/api/dbclient/schedules/run", {{"schedule", by_admin}});
  ASSERT_EQ(run.code, 202) << run.error();
  const std::string job = S(run.at("job").as_object(), "id");
  Reply info;
  ASSERT_TRUE(Eventually([&] {
    info = Do("GET", "/api/dbclient/transfer/jobs?job=" + job);
    return S(info.at("job").as_object(), "state") == "failed";
  })) << json::Write(info.body);
  EXPECT_NE(S(info.at("job").as_object(), "error").find("a SQLite file is a file of this machine"),
            std::string::npos)
      << json::Write(info.body);

  // What the saver reached is kept beside the destination, in both documents.
  const std::string kept = ReadFile(dir_.File("schedules.json")).value_or("");
  EXPECT_NE(kept.find("\"savedReachesLocal\": false"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"savedReachesLocal\": true"), std::string::npos) << kept;
}

// The same fixture with real database servers added, reached through pg_ and my_.
class ScheduleServersTest : public testing::WithServers<ScheduleTest> {
 protected:
  // Saves a connection the way the page does.
  void Save(const std::string& name, const std::string& type, const std::string& dsn) {
    auto r = Do("POST", "/api/dbclient/connections",
                json::Write(json::Object{{"name", name}, {"type", type}, {"dsn", dsn}}));
    ASSERT_EQ(r.code, 200) << r.error();
  }
};

TEST_F(ScheduleServersTest, PostgresBackupReplaysWithPsql) {
  ASSERT_NE(pg_, nullptr);
  // One database is dumped and the other, still empty, receives the replay.
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase();
  ASSERT_TRUE(a && b);
  // ON_ERROR_STOP makes psql exit with an error at the first failing statement; without it the
  // exit codes checked here would prove little. The rows hold a quote, a NULL and a decimal, which
  // a dump can easily spoil.
  auto seed = Shell("psql -X -q -v ON_ERROR_STOP=1 -d \"$1\" -c \"$2\"",
                    {*a,
                     "CREATE TABLE items (id integer PRIMARY KEY, note text, price numeric(10,2));"
                     "INSERT INTO items VALUES (1, 'it''s', 1.50), (2, NULL, 2.25);"});
  ASSERT_EQ(seed.exit_code, 0) << seed.err;
  Save("pg", "postgres", *a);
  std::string id = CreateID({{"name", "pg nightly"}, {"connection", "pg"}, {"directory", "pg"}});
  FireNextMinute();
  auto view = Do("GET", "/api/dbclient/schedules/" + id);
  ASSERT_EQ(view.str("lastOutcome"), "ok") << view.str("lastError");
  std::string file = view.str("lastFile");
  // The space in "pg nightly" has become a dash in the file name.
  EXPECT_TRUE(IsDumpName(file.substr(file.rfind('/') + 1), "pg-nightly-" + id + "-", ".sql"))
      << file;
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(JoinPath(xfer_, "pg")), 0700);
  auto replay = Shell("psql -X -q -v ON_ERROR_STOP=1 -d \"$1\" -f \"$2\"", {*b, file});
  ASSERT_EQ(replay.exit_code, 0) << replay.err << "\n" << ReadFile(file).value_or("");
  auto rows = Shell(
      "psql -X -At -d \"$1\" -c \"SELECT id, coalesce(note, '-'), price FROM items "
      "ORDER BY id\"",
      {*b});
  EXPECT_EQ(rows.out, "1|it's|1.50\n2|-|2.25\n");
}

TEST_F(ScheduleServersTest, MariaDBBackupOfOneDatabaseReplaysWithMysql) {
  ASSERT_NE(my_, nullptr);
  auto client = [&](const std::string& sql) {
    // The password has to follow -p without a space, or mysql would take it for the database name.
    return Shell("mysql -h 127.0.0.1 -P \"$1\" -u root -p\"$2\" -e \"$3\"",
                 {std::to_string(my_->port), my_->password, sql});
  };
  // The C++ text has four backslashes, so SQL gets two and the stored value has one.
  auto seed = client(
      "CREATE DATABASE IF NOT EXISTS sched_src; CREATE DATABASE IF NOT EXISTS sched_dst;"
      "CREATE TABLE sched_src.items (id INT PRIMARY KEY, note TEXT);"
      "INSERT INTO sched_src.items VALUES (1, 'back\\\\slash'), (2, 'two');");
  ASSERT_EQ(seed.exit_code, 0) << seed.err;
  // The connection opens the database "mysql", so a dump with the right table proves that the
  // schedule's own database was used.
  Save("my", "mariadb", Sprintf("mariadb://root:%s@127.0.0.1:%d/mysql", my_->password, my_->port));
  std::string id = CreateID({{"name", "my"}, {"connection", "my"}, {"database", "sched_src"}});
  FireNextMinute();
  auto view = Do("GET", "/api/dbclient/schedules/" + id);
  ASSERT_EQ(view.str("lastOutcome"), "ok") << view.str("lastError");
  std::string file = view.str("lastFile");
  // Replayed into a database of another name, so the table lands there only if the dump doesn't
  // name its source.
  auto replay = Shell("mysql -h 127.0.0.1 -P \"$1\" -u root -p\"$2\" sched_dst < \"$3\"",
                      {std::to_string(my_->port), my_->password, file});
  ASSERT_EQ(replay.exit_code, 0) << replay.err << "\n" << ReadFile(file).value_or("");
  auto rows = client("SELECT id, note FROM sched_dst.items ORDER BY id");
  // In this mode mysql prints a backslash inside a value as two, so the single stored one is
  // looked for doubled.
  EXPECT_NE(rows.out.find("back\\\\slash"), std::string::npos) << rows.out;
  EXPECT_NE(rows.out.find("two"), std::string::npos) << rows.out;
}

}  // namespace
}  // namespace vl::dbclient::webui
