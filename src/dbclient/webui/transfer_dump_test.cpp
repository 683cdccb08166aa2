// Exports, downloads, archives and imports through the database client's routes: SQLite files,
// the panel's own HTTP server with curl as the client, and real PostgreSQL and MariaDB servers
// on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "dbclient/webui/server.h"
#include "dbclient/webui/service_testing.h"

namespace vl::dbclient::webui {
namespace {

using testing::Exec;
using testing::Listing;
using testing::Reply;
using testing::Shell;
using testing::Str;

// The panel's HTTP server on loopback, serving the database client.
class Live {
 public:
  // Port 0 lets the system pick a free port, which URL() reads back from the listener. The socket
  // is listening before the constructor returns, so a client may connect at once. A failure aborts
  // because gtest's fatal assertions cannot be used in a constructor.
  explicit Live(http::Handler h) : server_(std::move(h)) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    if (!ln) std::abort();
    ln_ = std::move(*ln);
    // Started last, since the lambda dereferences ln_. It also captures this, so a Live has to
    // stay where it was built.
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  // The order matters: Shutdown gives running requests up to a second, Close ends the rest, and
  // join then waits for Serve to return. Destroying a thread that is still joinable would
  // terminate the whole test program.
  ~Live() {
    (void)server_.Shutdown(std::chrono::seconds(1));
    server_.Close();
    thread_.join();
  }
  // The path is appended as it stands, so it must begin with a slash and already be
  // percent-encoded.
  std::string URL(std::string_view path) const {
    return Sprintf("http://127.0.0.1:%d%s", ln_->Port(), path);
  }

 private:
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::thread thread_;
};

// A fixture that drives the routes of one Server, mostly in-process through Do(). Databases, dumps
// and the audit log live under dir_. The usual path is Open() for a session id, Do() or Upload()
// to start a transfer, Wait() for its job, then Rows() and Audit() to see what it did.
class DumpTest : public ::testing::Test {
 protected:
  // Starts without a transfer folder. A test that needs one calls Make() again, which replaces
  // server_, so it must do that before Open(): session ids come from the server that handed them
  // out.
  void SetUp() override { Make(""); }
  void Make(const std::string& transferDir) {
    Options o;
    o.Base.Version = "1";
    o.Base.Config.Defaults.TransferDir = transferDir;
    o.AuditPath = dir_.File("audit.log");
    o.Files = adapter::AllowedRootsPolicy({dir_.path()});
    // The session owner is whatever this header says. Do() sends "alice" and the curl commands
    // send the same, which is how a session opened in-process can be used over the socket.
    o.Owner = [](const http::Request& r) { return r.header.Get("X-Test-User"); };
    o.SameOrigin = [](const http::Request&) { return true; };
    server_ = NewWithOptions(std::move(o));
  }

  // Calls the server directly, with no socket in between. An empty contentType leaves the header
  // out altogether instead of sending an empty one.
  Reply Do(std::string method, std::string target, std::string body = "",
           std::string contentType = "") {
    auto r = http::NewRequest(std::move(method), std::move(target), std::move(body));
    r->header.Set("X-Test-User", "alice");
    if (!contentType.empty()) r->header.Set("Content-Type", contentType);
    return testing::Serve(*server_, *r);
  }
  // Opens a connection and returns its session id, or "" after a recorded failure. The check is
  // EXPECT because gtest's ASSERT macros return void and cannot be used in a function with a
  // result.
  std::string Open(const std::string& type, const std::string& dsn) {
    auto r = Do("POST", "/api/dbclient/sessions",
                json::Write(json::Object{{"type", type}, {"dsn", dsn}, {"label", type}}),
                "application/json");
    EXPECT_EQ(r.code, 200) << r.error();
    return r.code == 200 ? std::string(r.at("id").as_string()) : "";
  }
  // Returns the rows as JSON text, with each row's keys in alphabetical order rather than in
  // SELECT order; the expected strings rely on that. When the query fails it returns the error
  // text, so a comparison shows the reason. Set-up statements go through here too, with the result
  // ignored, and still fail the test on an error.
  std::string Rows(const std::string& id, const std::string& sql) {
    auto r = Do("POST", "/api/dbclient/sessions/" + id + "/query",
                json::Write(json::Object{{"query", sql}}), "application/json");
    EXPECT_EQ(r.code, 200) << sql << ": " << r.error();
    return r.code == 200 ? json::Write(r.at("rows")) : r.error();
  }
  // Takes the 202 answer that starts a job, blocks on the job object inside the server, and then
  // fetches the job through its route, so tests compare the JSON a page would get. Any other
  // answer records a failure and yields an empty object.
  json::Value Wait(const Reply& started) {
    EXPECT_EQ(started.code, 202) << started.raw;
    if (started.code != 202) return json::Object{};
    std::string id(started.at("job").as_object().at("id").as_string());
    auto j = server_->transfers().Get(id);
    EXPECT_TRUE(j);
    (*j)->Wait();
    return Do("GET", "/api/dbclient/transfer/jobs?job=" + id).at("job");
  }
  // Uploads a file's bytes as an import and waits for the job.
  json::Value Upload(const std::string& session, const std::string& query,
                     const std::string& body) {
    // The options travel in the query string because the body is the dump itself. The query is
    // appended unescaped, so callers encode it themselves.
    return Wait(Do("POST", "/api/dbclient/transfer/import?session=" + session + "&" + query, body,
                   "application/octet-stream"));
  }
  // Returns the audit entries for one action in the order they were written, so audit[1] is the
  // later of two. A missing log gives an empty list, and lines that are not JSON, such as the
  // empty piece after the last newline, are skipped.
  std::vector<json::Value> Audit(std::string_view action) {
    std::vector<json::Value> out;
    auto text = ReadFile(dir_.File("audit.log"));
    if (!text) return out;
    for (auto& l : Split(*text, "\n")) {
      auto v = json::Parse(l);
      if (v && Str(*v, "action") == action) out.push_back(*v);
    }
    return out;
  }

  // Declared before server_, and so destroyed after it: the fixture lets go of the server while
  // its files still exist.
  vl::testing::TempDir dir_{"vl-dump"};
  std::shared_ptr<Server> server_;
};

// Values that are easily damaged on the way. 9007199254740993 is 2^53 + 1, which a double cannot
// hold: it would come back as 9007199254740992. The blob 00ff10 has a zero byte and a byte that is
// not valid UTF-8. Row 2 has an empty blob where row 3 has NULL, and the quote and line break need
// escaping.
const char* kShop =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, note TEXT, data BLOB, big INTEGER);"
    "INSERT INTO items VALUES (1, 'it''s', x'00ff10', 9007199254740993),"
    "(2, 'line\nbreak', x'', -9007199254740993), (3, NULL, NULL, NULL);";

// ---- SQLite ---------------------------------------------------------------------------------

TEST_F(DumpTest, JSONLinesDownloadImportsIntoAnotherConnection) {
  std::string a = dir_.File("a.db"), b = dir_.File("b.db");
  Exec(a, kShop);
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  // The second object is a single blank. It is dropped from the selection: the download succeeds
  // and the audit detail below names items alone.
  auto d = Do("GET", "/api/dbclient/transfer/download?session=" + src +
                         "&structure=1&data=1&format=jsonl&object=items&object=%20&name=shop");
  ASSERT_EQ(d.code, 200);
  EXPECT_EQ(d.header.Get("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_TRUE(d.header.Get("Content-Disposition").starts_with("attachment; filename=\"shop-"));
  EXPECT_TRUE(d.header.Get("Content-Disposition").ends_with(".jsonl\""));
  EXPECT_EQ(d.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(d.raw.find("9007199254740993"), std::string::npos);
  // A status of 200 does not prove a whole download, because it is sent before the rows are read.
  // The aborted flag tells the two apart.
  EXPECT_FALSE(d.aborted);

  auto job = Upload(dst, "format=jsonl&structure=1&data=1", d.raw);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(Str(job, "label"), "import an uploaded dump");
  EXPECT_EQ(job.as_object().at("result").as_object().at("rows").as_int64(), 3);
  // big is cast to text so that its digits are compared exactly. SQLite's hex() gives an empty
  // string for NULL, which is why rows 2 and 3 both show "" for h.
  EXPECT_EQ(Rows(dst,
                 "SELECT id, note, hex(data) AS h, CAST(big AS TEXT) AS big FROM items "
                 "ORDER BY id"),
            R"([{"big":"9007199254740993","h":"00FF10","id":1,"note":"it's"},)"
            R"({"big":"-9007199254740993","h":"","id":2,"note":"line\nbreak"},)"
            R"({"big":null,"h":"","id":3,"note":null}])");
  auto audit = Audit("export");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(Str(audit[0], "outcome"), "ok");
  EXPECT_EQ(Str(audit[0], "detail"), "download, jsonl, items");
}

TEST_F(DumpTest, SQLDownloadReplaysAndFailedDownloadIsBroken) {
  std::string a = dir_.File("a.db"), b = dir_.File("b.db");
  Exec(a, kShop);
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  // Neither a destination nor a format is given: the answer is a download, and in SQL.
  auto d = Do(
      "POST", "/api/dbclient/transfer/export",
      json::Write(json::Object{
          {"session", src},
          {"options",
           json::Object{{"structure", true}, {"data", true}, {"objects", json::Array{"items"}}}}}),
      "application/json");
  ASSERT_EQ(d.code, 200);
  EXPECT_EQ(d.header.Get("Content-Type"), "application/sql; charset=utf-8");
  EXPECT_TRUE(d.raw.starts_with("-- Tessarine dump\n-- engine:   sqlite\n")) << d.raw;
  auto job = Upload(dst, "format=sql&structure=1&data=1", d.raw);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  // The lengths are 3 for 00ff10 and 0 for the empty blob, and sum() skips the NULL, giving 3 over
  // three rows.
  EXPECT_EQ(Rows(dst, "SELECT count(*) AS n, sum(length(data)) AS l FROM items"),
            R"([{"l":3,"n":3}])");

  // A second object that cannot be read: the rows so far, the trailer, and a broken body.
  auto f = Do("GET", "/api/dbclient/transfer/download?session=" + src +
                         "&data=1&format=jsonl&object=items&object=missing");
  // The items rows had already gone out when the missing table was reached, so the status can no
  // longer change. The failure shows in the aborted body, the trailer text and the audit entry.
  EXPECT_EQ(f.code, 200);
  EXPECT_TRUE(f.aborted);
  EXPECT_TRUE(f.raw.ends_with("\n-- EXPORT FAILED after 3 row(s): missing: no such table: "
                              "missing\n-- THIS DUMP IS INCOMPLETE.\n") ||
              f.raw.find("-- EXPORT FAILED after 3 row(s): missing: ") != std::string::npos)
      << f.raw;
  // Entry 0 is the good export above and entry 1 the broken one, which still records the three
  // rows it wrote.
  auto audit = Audit("export");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(Str(audit[1], "outcome"), "failed");
  EXPECT_EQ(audit[1].as_object().at("rows").as_int64(), 3);

  EXPECT_EQ(
      Do("GET", "/api/dbclient/transfer/download?session=" + src + "&data=1&format=csv").error(),
      "CSV is an import format only; export as SQL or JSONL");
  // Flags in a query count only as "1", the rule flagParam keeps. With "true" neither structure
  // nor data is chosen, and the request is refused.
  EXPECT_EQ(
      Do("GET", "/api/dbclient/transfer/download?session=" + src + "&structure=true&data=true")
          .code,
      400);
  // The destination is matched with its case, so "File" is not "file".
  EXPECT_EQ(
      Do("POST", "/api/dbclient/transfer/export",
         json::Write(json::Object{
             {"session", src}, {"destination", "File"}, {"options", json::Object{{"data", true}}}}),
         "application/json")
          .error(),
      "unknown destination \"File\" (want \"download\" or \"file\")");
}

TEST_F(DumpTest, FolderFilesNeverOverwriteAndStayInside) {
  std::string folder = dir_.File("dumps");
  std::filesystem::create_directories(folder);
  // This file is within the root that the Files policy allows but outside the transfer folder. The
  // refusal of "../x" further down therefore comes from the folder's own limit.
  ASSERT_TRUE(WriteFile(dir_.File("x"), "outside"));
  // Replaces the server from SetUp() with one that has a transfer folder, before any session is
  // opened.
  Make(folder);
  std::string a = dir_.File("a.db"), b = dir_.File("b.db");
  Exec(a, kShop);
  std::string src = Open("sqlite", a), dst = Open("sqlite", b);
  auto body = [&](std::string path, json::Object options) {
    return json::Write(json::Object{
        {"session", src}, {"destination", "file"}, {"path", path}, {"options", options}});
  };
  json::Object all{{"structure", true}, {"data", true}, {"format", "jsonl"}};
  auto job = Wait(
      Do("POST", "/api/dbclient/transfer/export", body("shop.jsonl", all), "application/json"));
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  // No objects were listed, which describeSelection words as "everything".
  EXPECT_EQ(Str(job, "label"), "export everything to shop.jsonl");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/shop.jsonl").c_str(), &st), 0);
  // Only the owner may read or write the dump, as it can hold a whole database.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The clash is answered at once with 409 and no job is started, so the reply is checked directly
  // and not through Wait().
  auto again =
      Do("POST", "/api/dbclient/transfer/export", body("shop.jsonl", all), "application/json");
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.error(),
            "shop.jsonl already exists; choose another name rather than overwriting a dump");
  EXPECT_EQ(
      Do("POST", "/api/dbclient/transfer/export", body("../out.sql", all), "application/json").code,
      403);
  // An export that fails half-way leaves no file behind.
  json::Object bad{{"data", true}, {"objects", json::Array{"items", "missing"}}};
  // The items table can be read and the missing one cannot, so the job fails after it has begun
  // writing. Comparing the full listing shows that neither bad.sql nor a temporary file remains.
  job = Wait(Do("POST", "/api/dbclient/transfer/export", body("bad.sql", bad), "application/json"));
  EXPECT_EQ(Str(job, "state"), "failed");
  EXPECT_EQ(Listing(folder), std::vector<std::string>{"shop.jsonl"});

  // An archive of the connection into the folder, and the same name refused for an archive.
  auto archive = [&](std::string path) {
    return json::Write(json::Object{{"session", src},
                                    {"destination", "file"},
                                    {"path", path},
                                    {"archive", true},
                                    {"options", all}});
  };
  job = Wait(Do("POST", "/api/dbclient/transfer/export", archive("all.zip"), "application/json"));
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(Str(job, "label"), "archive all databases, schema and data to all.zip");
  // unzip -t unpacks each entry and checks its CRC. The path is passed as "$1" and not pasted into
  // the command, so its characters need no quoting.
  auto test = Shell("unzip -t \"$1\"", {folder + "/all.zip"});
  EXPECT_EQ(test.exit_code, 0) << test.out;
  EXPECT_EQ(
      Do("POST", "/api/dbclient/transfer/export", archive("all.zip"), "application/json").error(),
      "all.zip already exists; choose another name rather than overwriting an archive");
  // Removed so that the last listing in this test can expect shop.jsonl alone.
  ASSERT_TRUE(RemoveFile(folder + "/all.zip"));

  // Imports from the folder.
  auto imp = [&](std::string path) {
    // A JSON body names a file in the folder, while other bodies are taken as the dump itself. The
    // charset parameter checks that the content type is still recognised as JSON with something
    // after it.
    return Do(
        "POST", "/api/dbclient/transfer/import",
        json::Write(json::Object{
            {"session", dst},
            {"path", path},
            {"options", json::Object{{"structure", true}, {"data", true}, {"format", "jsonl"}}}}),
        "application/json; charset=utf-8");
  };
  EXPECT_EQ(imp("../x").code, 403);
  // A file called x does exist one level up, but names are looked up in the transfer folder, so
  // this one is not found.
  auto missing = imp("x");
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.error(), "no such file: x");
  job = Wait(imp("shop.jsonl"));
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(Str(job, "label"), "import shop.jsonl");
  EXPECT_EQ(Rows(dst, "SELECT count(*) AS n FROM items"), R"([{"n":3}])");
  // An import leaves the dump it read in place.
  EXPECT_EQ(Listing(folder), std::vector<std::string>{"shop.jsonl"});
}

TEST_F(DumpTest, UploadsRefusedBeforeSpooling) {
  std::string tmp = dir_.File("tmp");
  std::filesystem::create_directories(tmp);
  // Points temporary files at an empty directory of the test's own, so that Listing(tmp) reveals
  // any upload that was written to disk.
  vl::testing::ScopedEnv env("TMPDIR", tmp);
  std::string b = dir_.File("b.db");
  Exec(b, "CREATE TABLE t (v)");
  std::string dst = Open("sqlite", b);
  ASSERT_EQ(Do("POST", "/api/dbclient/sessions/" + dst + "/readonly", "{\"readOnly\":true}",
               "application/json")
                .code,
            200);
  // The read-only check comes before the body is stored: the answer is 403, the refusal is
  // audited, and tmp is still empty.
  auto r = Do("POST", "/api/dbclient/transfer/import?session=" + dst + "&format=sql&data=1",
              "CREATE TABLE x (a int);", "application/sql");
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.error(), "this connection is read-only; enable writes to apply changes");
  auto audit = Audit("import");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(Str(audit[0], "outcome"), "refused");
  EXPECT_EQ(Listing(tmp), std::vector<std::string>{});
  ASSERT_EQ(Do("POST", "/api/dbclient/sessions/" + dst + "/readonly", "{\"readOnly\":false}",
               "application/json")
                .code,
            200);
  // Writes are enabled again by now, so this refusal is about the empty body and not about the
  // connection.
  r = Do("POST", "/api/dbclient/transfer/import?session=" + dst + "&format=sql&data=1", "");
  EXPECT_EQ(r.error(), "the uploaded dump is empty");
  EXPECT_EQ(Do("POST", "/api/dbclient/transfer/import?session=nope&format=sql", "x").code, 404);
  auto job = Upload(dst, "format=csv&object=t&onExisting=append&data=1", "v\n1\n");
  EXPECT_EQ(Str(job, "label"), "import a CSV into t");
  EXPECT_EQ(Str(job, "state"), "done") << json::Write(job);
  // The upload's temporary file is gone once its job has finished.
  EXPECT_EQ(Listing(tmp), std::vector<std::string>{});
}

TEST_F(DumpTest, CSVValuesAndDelimitersThroughUploads) {
  std::string b = dir_.File("b.db");
  // Column v has no declared type, so SQLite keeps each value in the type it was given, and
  // typeof() shows what the importer made of the field. The note column is TEXT, for comparison.
  Exec(b, "CREATE TABLE t (v, note TEXT)");
  std::string dst = Open("sqlite", b);
  std::string csv =
      "v,note\n42,1.50\n-0,True\n007,x\n+5,x\n1.50,x\n1e3,x\n.5,x\n123456789012345678,x\n"
      "1234567890123456789,x\nTrue,x\nyes,x\n,x\n\" 5\",x\n";
  auto job = Upload(dst, "format=csv&object=t&onExisting=truncate&data=1", csv);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  // Rows come back in file order. Only plain spellings become numbers: 007, +5, 1e3 and .5 stay
  // text, while -0 becomes 0 and 1.50 becomes 1.5. Eighteen digits give an integer but nineteen
  // stay text, even though 1234567890123456789 would fit in 64 bits. True becomes 1, yes stays
  // text, an empty field is NULL, and the quoted " 5" keeps its blank.
  EXPECT_EQ(Rows(dst, "SELECT quote(v) AS v, typeof(v) AS k FROM t ORDER BY rowid"),
            R"([{"k":"integer","v":"42"},{"k":"integer","v":"0"},{"k":"text","v":"'007'"},)"
            R"({"k":"text","v":"'+5'"},{"k":"real","v":"1.5"},{"k":"text","v":"'1e3'"},)"
            R"({"k":"text","v":"'.5'"},{"k":"integer","v":"123456789012345678"},)"
            R"({"k":"text","v":"'1234567890123456789'"},{"k":"integer","v":"1"},)"
            R"({"k":"text","v":"'yes'"},{"k":"null","v":"NULL"},{"k":"text","v":"' 5'"}])");
  // The text column keeps the field as written.
  EXPECT_EQ(Rows(dst, "SELECT note FROM t WHERE rowid <= 2 ORDER BY rowid"),
            R"([{"note":"1.50"},{"note":"True"}])");

  struct D {
    std::string header;
    std::string wantColumns;
  };
  // Two column names contain a semicolon or a tab, so a header can carry a possible delimiter
  // inside quotes.
  Exec(b, "CREATE TABLE d (a, b, \"c;d\", \"e\tf\")");
  std::vector<std::pair<std::string, std::string>> delims = {
      {"a;b\n1;2\n", R"([{"a":1,"b":2}])"},
      {"\"c;d\",a\n3,4\n", R"([{"a":4,"c;d":3}])"},
      {"\"e\tf\";a\n5;6\n", R"([{"a":6,"e\tf":5}])"},
      {"a\tb\n7\t8\n", R"([{"a":7,"b":8}])"},
  };
  for (const auto& [text, want] : delims) {
    // truncate clears the row left by the previous round, so each round compares exactly one row.
    job = Upload(dst, "format=csv&object=d&onExisting=truncate&data=1", text);
    ASSERT_EQ(Str(job, "state"), "done") << text << json::Write(job);
    std::string got = Rows(dst, "SELECT * FROM d");
    auto parsed = json::Parse(got);
    json::Array cleaned;
    for (const auto& row : parsed->as_array()) {
      json::Object o;
      for (const auto& kv : row.as_object()) {
        // Columns the CSV did not mention come back as NULL. Dropping them leaves the ones it
        // filled: a;b with 1;2 reduces to a=1 and b=2.
        if (!kv.value().is_null()) o[kv.key()] = kv.value();
      }
      cleaned.push_back(o);
    }
    EXPECT_EQ(json::Write(cleaned, json::WriteOptions{"", false}), want) << text;
  }
}

// ---- Through the panel's HTTP server ----------------------------------------------------------

int64_t PeakRSSKiB() {
  // VmHWM is the largest resident size this process has reached, in kB. It is a high-water mark,
  // so the difference between two readings shows growth beyond the earlier peak. stoll skips the
  // padding after the label and stops at the unit. The result is 0 if the line is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return 0;
}

TEST_F(DumpTest, CurlSeesBrokenDownloadsAndLargeUploadsStaySmall) {
  std::string a = dir_.File("a.db");
  Exec(a, kShop);
  std::string src = Open("sqlite", a);
  // A real socket is needed here: what matters is how a separate client sees a body that is cut
  // off. Sessions opened through Do() work over it because both use the same Server.
  Live live(server_->Handler());
  // The echo puts curl's own exit status on standard output, where it can be compared as text.
  auto ok = Shell("curl -sS -o \"$1\" -H 'X-Test-User: alice' \"$2\"; echo $?",
                  {dir_.File("ok.sql"), live.URL("/api/dbclient/transfer/download?session=" + src +
                                                 "&structure=1&data=1")});
  EXPECT_EQ(TrimSpace(ok.out), "0") << ok.err;
  auto broken =
      Shell("curl -sS -o \"$1\" -H 'X-Test-User: alice' \"$2\"; echo $?",
            {dir_.File("bad.sql"), live.URL("/api/dbclient/transfer/download?session=" + src +
                                            "&data=1&object=items&object=missing")});
  // 18 is curl's code for a partial transfer, so a script that calls curl notices the failure
  // despite the status of 200.
  EXPECT_EQ(TrimSpace(broken.out), "18") << broken.err;
  // curl keeps the bytes it did receive, and they include the trailer, so the file itself says
  // that it is incomplete.
  auto part = ReadFile(dir_.File("bad.sql"));
  ASSERT_TRUE(part);
  EXPECT_NE(part->find("-- THIS DUMP IS INCOMPLETE."), std::string::npos);
  auto audit = Audit("export");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(Str(audit[1], "outcome"), "failed");

  // An open quote near the start of a 100 MB upload: the job ends at the record limit, and
  // neither the upload nor the record is held whole.
  std::string b = dir_.File("b.db");
  Exec(b, "CREATE TABLE t (v TEXT)");
  std::string dst = Open("sqlite", b);
  // Taken right before the upload, so that memory used by earlier work is not counted.
  int64_t before = PeakRSSKiB();
  // The doubled backslashes leave \n and \0 for printf and tr to interpret. The body is v, 1, then
  // a quote that is never closed followed by 100,000,000 x characters. Whatever curl buffers
  // belongs to its own process and does not count towards the measurement.
  auto up = Shell(
      "( printf 'v\\n1\\n\"'; head -c 100000000 /dev/zero | tr '\\0' x ) | curl -sS "
      "-H 'X-Test-User: alice' -H 'Content-Type: text/csv' --data-binary @- \"$1\"",
      {live.URL("/api/dbclient/transfer/import?session=" + dst +
                "&format=csv&object=t&onExisting=append&data=1")});
  auto started = json::Parse(up.out);
  ASSERT_TRUE(started) << up.out << up.err;
  std::string id(started->as_object().at("job").as_object().at("id").as_string());
  auto info = (*server_->transfers().Get(id))->Wait();
  EXPECT_EQ(info.State, "failed");
  EXPECT_EQ(info.Error, "line 3 is larger than the 16 MB record limit");
  // The server runs inside this process, so its memory is what is measured. 90 * 1024 KiB is
  // 94,371,840 bytes, less than the 100,000,000 bytes sent, so keeping the whole upload in memory
  // would break the limit.
  EXPECT_LT(PeakRSSKiB() - before, 90 * 1024);
}

TEST_F(DumpTest, ArchiveKeepsNamesWithBlanksAndLineBreaks) {
  std::string db = Open("sqlite", dir_.File("odd.db"));
  // One name has blanks and dots at its ends. The other holds a line feed followed by a DROP of
  // the plain table, which would run if the name were ever written out raw.
  Rows(db,
       "CREATE TABLE \" .hidden. \" (id INTEGER PRIMARY KEY, v TEXT);"
       "INSERT INTO \" .hidden. \" VALUES (1, 'a'), (2, 'b');"
       "CREATE TABLE \"a\nDROP TABLE plain; --\" (id INTEGER); INSERT INTO \"a\nDROP TABLE plain; "
       "--\" VALUES (5);"
       "CREATE TABLE plain (id INTEGER); INSERT INTO plain VALUES (9)");
  auto d =
      Do("GET", "/api/dbclient/transfer/download?session=" + db + "&structure=1&data=1&archive=1");
  ASSERT_EQ(d.code, 200);
  ASSERT_FALSE(d.aborted) << d.raw;
  ASSERT_TRUE(WriteFile(dir_.File("odd.zip"), d.raw));
  auto test = Shell("unzip -t \"$1\"", {dir_.File("odd.zip")});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  auto info = Shell("zipinfo -1 \"$1\"", {dir_.File("odd.zip")});
  // Three tables and the manifest, listed one per line.
  EXPECT_EQ(Split(TrimSpace(info.out), "\n").size(), 4u) << info.out;
  auto manifest = Shell("unzip -p \"$1\" manifest.json", {dir_.File("odd.zip")});
  auto m = json::Parse(manifest.out);
  ASSERT_TRUE(m) << manifest.out;
  // Every table came out whole, the hidden one with both its rows.
  std::string all = Shell("unzip -p \"$1\" -x manifest.json", {dir_.File("odd.zip")}).out;
  EXPECT_NE(all.find("INSERT INTO \" .hidden. \" (\"id\", \"v\") VALUES (1, 'a'), (2, 'b');"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("CREATE TABLE plain"), std::string::npos) << all;
  // The source table still has its row, so the DROP inside the other table's name did not run
  // while the archive was read.
  EXPECT_EQ(Rows(db, "SELECT count(*) AS n FROM plain"), R"([{"n":1}])");
}

// ---- Real servers -----------------------------------------------------------------------------

class DumpServersTest : public testing::WithServers<DumpTest> {
 protected:
  // pg_dump of one database, without the lines that differ between any two databases.
  std::string PgDump(const std::string& dsn) {
    auto r = Shell("pg_dump --no-owner --no-privileges -d \"$1\"", {dsn});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out;
    for (const auto& l : Split(r.out, "\n")) {
      if (l.starts_with("\\restrict") || l.starts_with("\\unrestrict")) continue;
      out += l + "\n";
    }
    return out;
  }
};

// Covers the types whose text form is easily altered: a scaled numeric, bytea, a fractional
// timestamp and jsonb. After C++ and SQL unescaping, the note in row 2 is back\slash. Its doc is
// SQL NULL, while the doc in row 3 is the JSON value null, and the two must stay distinct.
constexpr const char* kPgShop =
    "CREATE TABLE items (id integer NOT NULL PRIMARY KEY, note text, price numeric(10,2), "
    "data bytea, big bigint, ok boolean, at timestamp without time zone, doc jsonb);"
    "INSERT INTO items VALUES (1, 'it''s a\nline', 12.50, '\\x00ff10', 9007199254740993, true, "
    "'2024-01-02 03:04:05.25', '{\"a\": [1, 2]}'), (2, E'back\\\\slash', NULL, '\\x', "
    "-9007199254740993, false, NULL, NULL), (3, NULL, 0.01, NULL, NULL, NULL, NULL, 'null');";

TEST_F(DumpServersTest, PostgresSQLDownloadReplaysThroughPsql) {
  ASSERT_NE(pg_, nullptr);
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase();
  ASSERT_TRUE(a && b);
  std::string src = Open("postgres", *a);
  Rows(src, kPgShop);
  auto d = Do("GET", "/api/dbclient/transfer/download?session=" + src + "&structure=1&data=1");
  ASSERT_EQ(d.code, 200);
  ASSERT_FALSE(d.aborted) << d.raw;
  ASSERT_TRUE(WriteFile(dir_.File("shop.sql"), d.raw));
  // ON_ERROR_STOP makes psql exit with an error at the first failing statement; without it a
  // script full of errors could still end with 0. -X ignores the user's psqlrc.
  auto replay =
      Shell("psql -X -q -v ON_ERROR_STOP=1 -d \"$1\" -f \"$2\"", {*b, dir_.File("shop.sql")});
  ASSERT_EQ(replay.exit_code, 0) << replay.err << "\n" << d.raw;
  // Comparing two pg_dump outputs covers table definitions and every value at once.
  EXPECT_EQ(PgDump(*b), PgDump(*a)) << d.raw;

  // The same script through the importer.
  auto c = pg_->NewDatabase();
  ASSERT_TRUE(c);
  std::string dst = Open("postgres", *c);
  auto job = Upload(dst, "format=sql&structure=1&data=1", d.raw);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(PgDump(*c), PgDump(*a));

  // A table named with a line break and a DROP: its name stays escaped on its comment lines, and
  // the replay drops nothing.
  Rows(src, "CREATE TABLE \"evil\nDROP TABLE items; --\" (id integer)");
  // The object parameter is the same name percent-encoded, with %0A for the line feed and %3B for
  // the semicolon. The items table is exported as well, so that the DROP would have something to
  // remove.
  auto evil = Do("GET", "/api/dbclient/transfer/download?session=" + src +
                            "&structure=1&object=items&object=evil%0ADROP%20TABLE%20items%3B%20--");
  ASSERT_EQ(evil.code, 200);
  ASSERT_FALSE(evil.aborted) << evil.raw;
  // The line feed has to appear as a backslash and an n. A real one would end the comment and
  // leave DROP TABLE items as a statement of its own.
  EXPECT_NE(evil.raw.find("\n-- evil\\nDROP TABLE items; --\n"), std::string::npos) << evil.raw;
  auto e = pg_->NewDatabase();
  ASSERT_TRUE(e);
  ASSERT_TRUE(WriteFile(dir_.File("evil.sql"), evil.raw));
  replay = Shell("psql -X -q -v ON_ERROR_STOP=1 -d \"$1\" -f \"$2\"", {*e, dir_.File("evil.sql")});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  std::string evilDB = Open("postgres", *e);
  EXPECT_EQ(Rows(evilDB,
                 "SELECT count(*) AS n FROM information_schema.tables WHERE table_name = "
                 "'items'"),
            R"([{"n":1}])");
  EXPECT_EQ(Rows(evilDB, "SELECT count(*) AS n FROM \"evil\nDROP TABLE items; --\""),
            R"([{"n":0}])");
}

// Names as the server lists them reach it again exactly, in every kind of transfer: a line feed
// followed by a DROP, and blanks and dots around a name.
TEST_F(DumpServersTest, PostgresNamesTravelExactlyThroughDumpsAndCopies) {
  ASSERT_NE(pg_, nullptr);
  // The source, then one target for each way of travelling: b for psql, c for a JSON Lines import
  // and d for a direct copy.
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase(), c = pg_->NewDatabase(),
       d = pg_->NewDatabase();
  ASSERT_TRUE(a && b && c && d);
  std::string src = Open("postgres", *a);
  Rows(src,
       "CREATE TABLE victim (id integer PRIMARY KEY); INSERT INTO victim VALUES (7);"
       "CREATE TABLE \"a\nDROP TABLE victim; --\" (id integer PRIMARY KEY, note text);"
       "INSERT INTO \"a\nDROP TABLE victim; --\" VALUES (1, 'one'), (2, 'two');"
       "CREATE TABLE \" .hidden. \" (id integer PRIMARY KEY); INSERT INTO \" .hidden. \" VALUES "
       "(3)");
  // Reads all three tables in one query, so a lost table, a lost row or a changed name alters the
  // result or makes it fail.
  const std::string probe =
      "SELECT (SELECT string_agg(id || ':' || note, ',' ORDER BY id) FROM \"a\nDROP TABLE victim; "
      "--\") AS evil, (SELECT count(*) FROM victim) AS victim, (SELECT max(id) FROM \" .hidden. "
      "\") AS hidden";
  const std::string want = Rows(src, probe);
  // Pins the expected text itself. Rows() returns the error text on failure, so two sides failing
  // alike would otherwise compare equal.
  ASSERT_EQ(want, R"([{"evil":"1:one,2:two","hidden":3,"victim":1}])");

  auto sql = Do("GET", "/api/dbclient/transfer/download?session=" + src + "&structure=1&data=1");
  ASSERT_EQ(sql.code, 200);
  ASSERT_FALSE(sql.aborted) << sql.raw;
  EXPECT_NE(sql.raw.find("\n-- a\\nDROP TABLE victim; --\n"), std::string::npos) << sql.raw;
  ASSERT_TRUE(WriteFile(dir_.File("names.sql"), sql.raw));
  auto replay =
      Shell("psql -X -q -v ON_ERROR_STOP=1 -d \"$1\" -f \"$2\"", {*b, dir_.File("names.sql")});
  ASSERT_EQ(replay.exit_code, 0) << replay.err << "\n" << sql.raw;
  EXPECT_EQ(Rows(Open("postgres", *b), probe), want) << sql.raw;

  auto jsonl = Do(
      "GET", "/api/dbclient/transfer/download?session=" + src + "&structure=1&data=1&format=jsonl");
  ASSERT_EQ(jsonl.code, 200);
  ASSERT_FALSE(jsonl.aborted) << jsonl.raw;
  std::string viaLines = Open("postgres", *c);
  auto job = Upload(viaLines, "format=jsonl&structure=1&data=1", jsonl.raw);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(Rows(viaLines, probe), want);

  // A copy of the two tables named as the tree lists them.
  std::string dst = Open("postgres", *d);
  // The copy below leaves victim out, yet the probe reads it. Creating it first also gives the
  // DROP in the copied name a table it could destroy.
  Rows(dst, "CREATE TABLE victim (id integer PRIMARY KEY); INSERT INTO victim VALUES (7)");
  auto copy =
      Do("POST", "/api/dbclient/transfer/copy",
         json::Write(json::Object{
             {"source", src},
             {"target", dst},
             {"options",
              json::Object{{"structure", true},
                           {"data", true},
                           {"objects", json::Array{"a\nDROP TABLE victim; --", " .hidden. "}}}}}),
         "application/json");
  auto copied = Wait(copy);
  ASSERT_EQ(Str(copied, "state"), "done") << json::Write(copied);
  EXPECT_EQ(Rows(dst, probe), want) << json::Write(copied);
}

TEST_F(DumpServersTest, PostgresJSONLinesIntoMariaDBAndSQLite) {
  ASSERT_NE(pg_, nullptr);
  ASSERT_NE(my_, nullptr);
  auto a = pg_->NewDatabase();
  ASSERT_TRUE(a);
  std::string src = Open("postgres", *a);
  Rows(src, kPgShop);
  auto d = Do("GET", "/api/dbclient/transfer/download?session=" + src +
                         "&structure=1&data=1&format=jsonl&object=items");
  ASSERT_EQ(d.code, 200);
  // The value is written as a bare JSON number with all its digits, not as a string.
  EXPECT_NE(d.raw.find("\"big\":9007199254740993"), std::string::npos) << d.raw;

  // The first session exists to create the database; the import needs a second one opened inside
  // it.
  std::string root = Open("mariadb", my_->URL("root", my_->password, "mysql"));
  Rows(root, "CREATE DATABASE shop");
  std::string my = Open("mariadb", my_->URL("root", my_->password, "shop"));
  auto job = Upload(my, "format=jsonl&structure=1&data=1", d.raw);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  // MariaDB's HEX() keeps NULL as NULL, so this result separates the empty blob in row 2 from the
  // NULL in row 3. SQLite's hex(), used further down, shows both as "".
  EXPECT_EQ(Rows(my,
                 "SELECT id, HEX(data) AS h, CAST(big AS CHAR) AS big, note FROM items "
                 "ORDER BY id"),
            R"([{"big":"9007199254740993","h":"00FF10","id":1,"note":"it's a\nline"},)"
            R"({"big":"-9007199254740993","h":"","id":2,"note":"back\\slash"},)"
            R"({"big":null,"h":null,"id":3,"note":null}])");

  std::string lite = Open("sqlite", dir_.File("shop.db"));
  job = Upload(lite, "format=jsonl&structure=1&data=1", d.raw);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  EXPECT_EQ(Rows(lite,
                 "SELECT id, hex(data) AS h, CAST(big AS TEXT) AS big FROM items ORDER "
                 "BY id"),
            R"([{"big":"9007199254740993","h":"00FF10","id":1},)"
            R"({"big":"-9007199254740993","h":"","id":2},{"big":null,"h":"","id":3}])");
}

TEST_F(DumpServersTest, PostgresSchemaObjectsByJSONLinesAndSQL) {
  ASSERT_NE(pg_, nullptr);
  auto a = pg_->NewDatabase(), b = pg_->NewDatabase();
  ASSERT_TRUE(a && b);
  std::string src = Open("postgres", *a), dst = Open("postgres", *b);
  // The body of plus1 is a quoted string, while two uses the standard BEGIN ATOMIC form with bare
  // semicolons inside. The trigger is created after the inserts, so the source rows keep the ids 1
  // and 2.
  Rows(src,
       "CREATE TYPE mood AS ENUM ('sad', 'ok');"
       "CREATE SEQUENCE counter START 5;"
       "CREATE TABLE t (id integer PRIMARY KEY, m mood);"
       "INSERT INTO t VALUES (1, 'ok'), (2, 'sad');"
       "CREATE VIEW happy AS SELECT id FROM t WHERE m = 'ok';"
       "CREATE FUNCTION plus1(x integer) RETURNS integer LANGUAGE plpgsql AS $$ BEGIN RETURN x + "
       "1; END; $$;"
       "CREATE FUNCTION two() RETURNS integer LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END;"
       "CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.id := NEW.id * "
       "10; RETURN NEW; END; $$;"
       "CREATE TRIGGER times_ten BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION touch()");
  std::string query =
      "/api/dbclient/transfer/download?session=" + src + "&structure=1&data=1&schemaObjects=1";
  auto jsonl = Do("GET", query + "&format=jsonl");
  ASSERT_EQ(jsonl.code, 200);
  ASSERT_FALSE(jsonl.aborted) << jsonl.raw;
  auto job = Upload(dst, "format=jsonl&structure=1&data=1&schemaObjects=1", jsonl.raw);
  ASSERT_EQ(Str(job, "state"), "done") << json::Write(job);
  // Each column proves one object: plus1(1) is 2, two() returns its last SELECT, the sequence
  // still starts at 5, and the view finds the single row with mood ok.
  EXPECT_EQ(Rows(dst,
                 "SELECT plus1(1) AS p, two() AS w, nextval('counter') AS n, "
                 "(SELECT count(*) FROM happy) AS h"),
            R"([{"h":1,"n":5,"p":2,"w":2}])")
      << json::Write(job);
  // The rows came in before the trigger: they were not multiplied on the way.
  EXPECT_EQ(Rows(dst, "SELECT id, m::text AS m FROM t ORDER BY id"),
            R"([{"id":1,"m":"ok"},{"id":2,"m":"sad"}])");
  // The trigger did arrive, and it fires for new rows: id 3 is stored as 30.
  Rows(dst, "INSERT INTO t VALUES (3, 'ok')");
  EXPECT_EQ(Rows(dst, "SELECT max(id) AS m FROM t"), R"([{"m":30}])");

  // In an SQL script the body in the standard form cannot be split safely: a comment only.
  auto sql = Do("GET", query);
  ASSERT_EQ(sql.code, 200);
  EXPECT_NE(sql.raw.find("-- function public.two\n-- NOT REPLAYED BY IMPORT"), std::string::npos)
      << sql.raw;
  EXPECT_NE(sql.raw.find("-- function public.plus1\nCREATE OR REPLACE FUNCTION public.plus1"),
            std::string::npos);
  EXPECT_NE(sql.raw.find("-- warning: function public.two: written to the dump as a comment "
                         "only"),
            std::string::npos);
  auto c = pg_->NewDatabase();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WriteFile(dir_.File("objects.sql"), sql.raw));
  auto replay =
      Shell("psql -X -q -v ON_ERROR_STOP=1 -d \"$1\" -f \"$2\"", {*c, dir_.File("objects.sql")});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  std::string third = Open("postgres", *c);
  // Only plus1 is found; two was left as a comment, and the script still replayed without an
  // error.
  EXPECT_EQ(Rows(third, "SELECT count(*) AS n FROM pg_proc WHERE proname IN ('plus1', 'two')"),
            R"([{"n":1}])");
}

TEST_F(DumpServersTest, MariaDBArchiveOfTwoDatabases) {
  ASSERT_NE(my_, nullptr);
  std::string root = Open("mariadb", my_->URL("root", my_->password, "mysql"));
  // The names are chosen to collide once they become file names: a blank against an underscore,
  // Orders against orders, and a table name that starts with dots. The user arch is granted just
  // these two databases, which limits what the archive can reach.
  for (const char* sql :
       {"CREATE DATABASE `a b`", "CREATE DATABASE `a_b`",
        "CREATE TABLE `a b`.`Orders` (id INT PRIMARY KEY, note TEXT)",
        "CREATE TABLE `a b`.`orders` (id INT PRIMARY KEY)",
        "INSERT INTO `a b`.`Orders` VALUES (1, 'x'), (2, 'y')", "CREATE TABLE `a_b`.`..x` (id INT)",
        "INSERT INTO `a_b`.`..x` VALUES (5)", "CREATE USER 'arch'@'%' IDENTIFIED BY 'pw1'",
        "GRANT ALL ON `a b`.* TO 'arch'@'%'", "GRANT ALL ON `a_b`.* TO 'arch'@'%'"}) {
    Rows(root, sql);
  }
  std::string s = Open("mariadb", my_->URL("arch", "pw1", "a_b"));
  // The object parameter has no effect on an archive: it names no real table, and the tables of
  // both databases are still written.
  auto d = Do("GET", "/api/dbclient/transfer/download?session=" + s +
                         "&structure=1&data=1&archive=1&object=ignored&continueOnError=1");
  ASSERT_EQ(d.code, 200);
  EXPECT_EQ(d.header.Get("Content-Type"), "application/zip");
  EXPECT_TRUE(
      d.header.Get("Content-Disposition").starts_with("attachment; filename=\"mysql-schemas-") ||
      d.header.Get("Content-Disposition").starts_with("attachment; filename=\"mariadb-schemas-"))
      << d.header.Get("Content-Disposition");
  ASSERT_TRUE(WriteFile(dir_.File("all.zip"), d.raw));
  auto test = Shell("unzip -t \"$1\"", {dir_.File("all.zip")});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  auto info = Shell("zipinfo -1 \"$1\"", {dir_.File("all.zip")});
  // Entry names are cleaned, then numbered when they clash. The database "a b" becomes a_b, so the
  // real a_b becomes a_b-2. orders gets -2 because it differs from Orders by case alone, and ..x
  // loses its dots. The manifest comes last.
  EXPECT_NE(info.out.find("a_b/Orders.sql\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("a_b/orders-2.sql\n"), std::string::npos);
  EXPECT_NE(info.out.find("a_b-2/x.sql\n"), std::string::npos);
  EXPECT_TRUE(info.out.ends_with("manifest.json\n"));
  auto manifest = Shell("unzip -p \"$1\" manifest.json", {dir_.File("all.zip")});
  auto m = json::Parse(manifest.out);
  ASSERT_TRUE(m) << manifest.out;
  std::string entries = json::Write(m->as_object().at("entries"));
  // The manifest lists the entries under these final names and in the order they were written.
  EXPECT_NE(entries.find(R"("a_b/Orders.sql","a_b/orders-2.sql","a_b-2/x.sql")"), std::string::npos)
      << entries;
  EXPECT_EQ(Str(*m, "generator"), "Tessarine");
  auto entry = Shell("unzip -p \"$1\" a_b/Orders.sql", {dir_.File("all.zip")});
  // The table name carries no database in front, so the entry can be replayed into whichever
  // database is current.
  EXPECT_NE(entry.out.find("INSERT INTO `Orders` (`id`, `note`) VALUES (1, 'x'), (2, 'y');"),
            std::string::npos)
      << entry.out;
  // The session is back in its own database.
  EXPECT_EQ(Rows(s, "SELECT DATABASE() AS d"), R"([{"d":"a_b"}])");
}

}  // namespace
}  // namespace vl::dbclient::webui
