// The panel as a process across its life: what a killed run leaves for the next start, the work
// it starts in the background and how shutdown ends it, and commands that are not built.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/processes.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using vl::testing::TempDir;

int FreePort() {
  auto ln = http::Listener::Listen("127.0.0.1:0");
  return ln ? (*ln)->Port() : 0;
}

ProcessSpec PanelSpec(const std::string& data, std::vector<std::string> args,
                      std::vector<std::string> env = {}) {
  ProcessSpec spec;
  spec.argv = {VL_PANEL_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {"VL_UPDATE_URL=http://127.0.0.1:9/updates.json",
                  "VL_MODE=offline",
                  "VL_NO_BROWSER=1",
                  "VL_DATA_DIR=" + data,
                  "VL_ADDR=",
                  "VL_AUTH_DISABLED=",
                  "CONTROL_PLANE_DSN=",
                  "VL_CRED_KEY="};
  spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
  spec.merge_stderr = true;
  spec.timeout = 60s;
  return spec;
}

// A panel process on a data folder that outlives it, so that one folder can see several runs.
class Panel {
 public:
  Panel(const std::string& data, std::vector<std::string> env = {}) : port_(FreePort()) {
    auto p = Process::Start(PanelSpec(data, {"-addr", "127.0.0.1:" + std::to_string(port_)}, env));
    EXPECT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    waiter_ = std::thread([this] {
      auto r = proc_->Wait(Context::Background(), [this](std::string_view s) {
        std::lock_guard lock(mu_);
        out_.append(s);
      });
      exit_code_ = r.exit_code;
      signal_ = r.signal;
      done_ = true;
    });
    for (int i = 0; i < 600 && !done_; i++) {
      if (auto r = http::Get(vl::Context::SystemReach(), URL("/api/ping"), 1s);
          r && r->status == 200)
        return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "panel did not come up: " << Output();
  }
  ~Panel() {
    if (!done_) proc_->Signal(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  void Signal(int sig) { proc_->Signal(sig); }
  pid_t pid() const { return proc_->pid(); }
  void WaitEnd() {
    if (waiter_.joinable()) waiter_.join();
  }
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
  std::atomic<int> exit_code_{-1};
  std::atomic<int> signal_{0};
};

Result<http::ClientResponse> Post(const std::string& url, std::string body) {
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  req.timeout = 10s;
  return http::Do(req);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir)) {
    if (n.find(".tmp") != std::string::npos) out.push_back(n);
  }
  return out;
}

// Saves that replace the environment list, the service list and the vault at the same time,
// until stopped.
class Writers {
 public:
  explicit Writers(Panel& panel) {
    for (int i = 0; i < 6; i++) {
      threads_.emplace_back([this, &panel, i] {
        for (int n = 0; !stop_; n++) {
          std::string id = "env-" + std::to_string(i) + "-" + std::to_string(n);
          auto r = (i % 2 == 0)
                       ? Post(panel.URL("/api/environments"),
                              R"([{"id":")" + id + R"(","host":"h","type":"linux","password":"pw)" +
                                  std::to_string(n) + R"("}])")
                       : Post(panel.URL("/api/services"), R"({")" + id + R"(":["web"]})");
          if (r && r->status == 200) saves_++;
        }
      });
    }
  }
  ~Writers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int saves() const { return saves_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> saves_{0};
  std::vector<std::thread> threads_;
};

TEST(Leftovers, KillDuringWritesLeavesNoTemporaryFileAfterTheNextStart) {
  TempDir data("vl-life");
  const std::string config = data.path() + "/config";
  // Runs killed in the middle of saves until one of them has left a temporary file behind.
  std::vector<std::string> left;
  for (int run = 0; run < 30 && left.empty(); run++) {
    Panel panel(data.path());
    {
      Writers writers(panel);
      while (writers.saves() < 20 + run * 10) std::this_thread::sleep_for(5ms);
      panel.Signal(SIGKILL);
      panel.WaitEnd();
    }
    EXPECT_EQ(panel.signal(), SIGKILL);
    left = Temporaries(config);
  }
  ASSERT_FALSE(left.empty()) << "no kill left a temporary file";
  ::testing::Test::RecordProperty("left_by_kill", Join(left, " "));
  // The other writers' names too, and files of the same look that the panel never writes.
  for (std::string name : {"cred.key.tmp0123456789ab", "users.json.tmp",
                           "credentials.json.tmp-0123456789ab", ".services.json.tmpabcdefabcdef"}) {
    ASSERT_TRUE(WriteFile(config + "/" + name, "x"));
  }
  const std::vector<std::string> foreign = {"my-notes.tmp", "notes.json.tmp", "x.tmp-12"};
  for (const auto& name : foreign) ASSERT_TRUE(WriteFile(config + "/" + name, "keep"));

  Panel next(data.path());
  EXPECT_NE(next.Output().find("leftover temporary file(s) from ./config"), std::string::npos)
      << next.Output();
  EXPECT_EQ(Temporaries(config), foreign) << "found after the kill: " << Join(left, " ");
  // The documents the killed runs saved are whole.
  auto envs = http::Get(vl::Context::SystemReach(), next.URL("/api/environments"), 10s);
  ASSERT_TRUE(envs);
  EXPECT_EQ(envs->status, 200) << envs->body;
  EXPECT_TRUE(envs->body.starts_with("[")) << envs->body;
}

using vl::testing::Alive;
using vl::testing::Eventually;
using vl::testing::PidIn;

TEST(Shutdown, EndsCommandsStartedWithoutWaitingWithTheirProcessGroup) {
  TempDir data("vl-life");
  TempDir pids("vl-life-pids");
  Panel panel(data.path());
  auto run = [&](const std::string& command) {
    auto r =
        Post(panel.URL("/api/shell/run"), R"({"wait": false, "command": ")" + command + R"("})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  };
  // One that runs itself, one that left a child behind when it ended.
  run("echo $$ > " + pids.File("own") + "; exec sleep 300");
  run("sleep 300 & echo $! > " + pids.File("left"));
  pid_t own = PidIn(pids.File("own")), left = PidIn(pids.File("left"));
  ASSERT_TRUE(Alive(own) && Alive(left));

  auto asked = std::chrono::steady_clock::now();
  panel.Signal(SIGTERM);
  panel.WaitEnd();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(panel.exit_code(), 0) << panel.Output();
  EXPECT_TRUE(Eventually([&] { return !Alive(own) && !Alive(left); }));
  if (Alive(own)) ::kill(own, SIGKILL);
  if (Alive(left)) ::kill(left, SIGKILL);
}

TEST(Shutdown, EndsAVPNDialUnderWayAndItsCommand) {
  TempDir data("vl-life");
  TempDir pids("vl-life-pids");
  Panel panel(data.path());
  auto saved = Post(panel.URL("/api/vpn/custom"), R"({"name":"Hang","connectCmd":"echo $$ > )" +
                                                      pids.File("dial") + R"(; exec sleep 300"})");
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : saved.error().message());
  auto dial = Post(panel.URL("/api/vpn/connect"), R"({"client":"custom","profile":"Hang"})");
  ASSERT_TRUE(dial && dial->status == 202) << (dial ? dial->body : dial.error().message());
  pid_t pid = PidIn(pids.File("dial"));
  ASSERT_TRUE(Alive(pid));

  auto asked = std::chrono::steady_clock::now();
  panel.Signal(SIGTERM);
  panel.WaitEnd();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(panel.exit_code(), 0) << panel.Output();
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  if (Alive(pid)) ::kill(pid, SIGKILL);
}

// The processes whose command line holds `needle` (zombies, which can do nothing, left out),
// with their command names.
std::vector<std::string> ProcessesWith(const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& pid : Names("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = ReadFile("/proc/" + pid + "/cmdline");
    if (!cmdline || cmdline->find(needle) == std::string::npos) continue;
    if (!vl::testing::Alive(std::atoi(pid.c_str()))) continue;
    auto comm = ReadFile("/proc/" + pid + "/comm");
    found.push_back(std::string(TrimSpace(comm.value_or("?"))));
  }
  return found;
}

json::Value Body(const Result<http::ClientResponse>& r) {
  if (!r) return json::Value();
  auto v = json::Parse(r->body);
  return v ? *v : json::Value();
}

// The database client of a panel whose transfer folder is `dumps`.
class DumpClient {
 public:
  explicit DumpClient(Panel& panel) : panel_(panel) {}
  std::string Open(const std::string& file) {
    auto r = Post(panel_.URL("/api/dbclient/sessions"),
                  R"({"type":"sqlite","label":"x","dsn":")" + file + R"("})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    return json::GetString(Body(r), "id");
  }
  // Starts an export of `table` to `name` in the transfer folder; gives the job's id.
  std::string Export(const std::string& session, const std::string& table,
                     const std::string& name) {
    auto r = Post(panel_.URL("/api/dbclient/transfer/export"),
                  R"({"session":")" + session + R"(","destination":"file","path":")" + name +
                      R"(","options":{"structure":true,"data":true,"format":"sql","objects":[")" +
                      table + R"("]}})");
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : r.error().message());
    auto v = Body(r);
    return v.is_object() && v.as_object().contains("job")
               ? json::GetString(v.as_object().at("job"), "id")
               : "";
  }
  std::string State(const std::string& job) {
    auto r = http::Get(vl::Context::SystemReach(),
                       panel_.URL("/api/dbclient/transfer/jobs?job=" + job), 10s);
    auto v = Body(r);
    return v.is_object() && v.as_object().contains("job")
               ? json::GetString(v.as_object().at("job"), "state")
               : "";
  }

 private:
  Panel& panel_;
};

std::vector<std::string> StartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir)) {
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

TEST(Leftovers, AFileExportCutByAKillLeavesNothingUnderItsNameAndTheStartAfterSweepsIt) {
  TempDir data("vl-life");
  const std::string dumps = data.File("dumps");
  ASSERT_TRUE(MkdirAll(dumps));
  ASSERT_TRUE(MkdirAll(data.File("config")));
  ASSERT_TRUE(
      WriteFile(data.File("config/dbclient.yaml"), "defaults:\n  transfer_dir: " + dumps + "\n"));
  // Enough rows that the export is still writing when the kill comes.
  auto made = RunProcess(
      {.argv = {"sqlite3", data.File("shop.db"),
                "CREATE TABLE big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM "
                "c LIMIT 500000) SELECT x AS id, printf('%0120d', x) AS note FROM c;"
                "CREATE TABLE small (id INTEGER); INSERT INTO small VALUES (1), (2);"}});
  ASSERT_TRUE(made && made->Success()) << (made ? made->err : made.error().message());
  {
    Panel panel(data.path());
    DumpClient db(panel);
    std::string session = db.Open(data.File("shop.db"));
    ASSERT_FALSE(db.Export(session, "big", "torn.sql").empty());
    // Killed while the dump is on its way to the disk.
    ASSERT_TRUE(Eventually([&] {
      auto partial = StartingWith(dumps, ".torn.sql.vl-export-");
      struct stat st {};
      return partial.size() == 1 && ::stat((dumps + "/" + partial[0]).c_str(), &st) == 0 &&
             st.st_size >= (1 << 20);
    })) << Join(Names(dumps), " ");
    panel.Signal(SIGKILL);
    panel.WaitEnd();
  }
  EXPECT_FALSE(PathExists(dumps + "/torn.sql")) << "a torn dump under the final name";
  EXPECT_EQ(StartingWith(dumps, ".torn.sql.vl-export-").size(), 1u) << Join(Names(dumps), " ");

  Panel next(data.path());
  EXPECT_EQ(Names(dumps), std::vector<std::string>{}) << next.Output();
  EXPECT_NE(next.Output().find("Removed 1 unfinished export(s), clone(s) or upload(s)"),
            std::string::npos)
      << next.Output();
  auto listed =
      http::Get(vl::Context::SystemReach(), next.URL("/api/dbclient/transfer/files"), 10s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::Write(Body(listed)), R"({"files":[]})");

  // The same name again, for an export that ends well: the whole dump, and nothing beside it.
  DumpClient db(next);
  std::string job = db.Export(db.Open(data.File("shop.db")), "small", "torn.sql");
  ASSERT_TRUE(Eventually([&] { return db.State(job) == "done"; })) << db.State(job);
  EXPECT_EQ(Names(dumps), std::vector<std::string>{"torn.sql"});
  auto dump = ReadFile(dumps + "/torn.sql");
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("\n-- end of dump: 1 object(s), 2 row(s)\n"), std::string::npos) << *dump;
}

TEST(Leftovers, AChunkedUploadCutByAKillIsSweptAtTheNextStart) {
  TempDir data("vl-life");
  TempDir target("vl-life-upload");
  const std::string dest = target.File("big.bin");
  {
    Panel panel(data.path());
    auto init = Post(panel.URL("/api/files/upload/init"),
                     R"({"envId":"local","path":")" + dest + R"(","size":16777216})");
    ASSERT_TRUE(init && init->status == 200) << (init ? init->body : init.error().message());
    std::string id = json::GetString(Body(init), "id");
    ASSERT_FALSE(id.empty()) << init->body;
    http::ClientRequest chunk;
    chunk.ctx = vl::Context::SystemReach();
    chunk.method = "PUT";
    chunk.url = panel.URL("/api/files/upload/chunk?envId=local&index=0&id=" + id);
    chunk.body = std::string(8 << 20, 'x');
    chunk.timeout = 30s;
    auto put = http::Do(chunk);
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : put.error().message());
    panel.Signal(SIGKILL);
    panel.WaitEnd();
  }
  ASSERT_EQ(StartingWith(target.path(), ".big.bin.vl-upload-").size(), 1u)
      << Join(Names(target.path()), " ");
  // Another file of the same look that no upload of the panel's made stays.
  ASSERT_TRUE(WriteFile(target.File(".other.bin.vl-upload-0123456789ab"), "not ours"));

  Panel next(data.path());
  EXPECT_EQ(Names(target.path()), std::vector<std::string>{".other.bin.vl-upload-0123456789ab"})
      << next.Output();
}

// Shell lines for the repositories of the clone test.
ProcessSpec GitScript(const std::string& dir, const std::string& script) {
  return {.argv = {"set -e\n" + script},
          .shell = true,
          .env_set = {"GIT_AUTHOR_NAME=Ada Tester", "GIT_AUTHOR_EMAIL=ada@example.com",
                      "GIT_COMMITTER_NAME=Ada Tester", "GIT_COMMITTER_EMAIL=ada@example.com",
                      "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"},
          .dir = dir,
          .merge_stderr = true};
}

// Ends a test's HTTP server and joins the thread that serves it when the test's scope ends.
struct StopServing {
  http::Server& s;
  std::thread& t;
  ~StopServing() {
    (void)s.Shutdown(1s);
    s.Close();
    t.join();
  }
};

TEST(Leftovers, AKilledPanelTakesItsCloneWithItAndTheRetryClones) {
  TempDir work("vl-life-git");
  auto made = RunProcess(GitScript(work.path(), R"(
    mkdir -p root/acme clones
    git init -q --bare -b main root/acme/widgets.git
    git init -q --bare -b main root/acme/tools.git
    git clone -q root/acme/tools.git seed 2>/dev/null
    cd seed
    printf 'one\n' > app.txt && git add app.txt && git commit -qm first
    git push -q origin main
    git remote set-url origin ../root/acme/widgets.git && git push -q origin main
    cd ..
    git clone -q root/acme/widgets.git clones/widgets)"));
  ASSERT_TRUE(made && made->Success()) << (made ? made->out : made.error().message());
  auto remote =
      vl::testing::ServiceScript::Start("git_http.sh", "vl-life-githttp", "git_http",
                                        {work.File("root"), "x-access-token:shared-token"});
  ASSERT_TRUE(remote) << remote.error().message();
  const std::string state = (*remote)->dir().path();
  const std::string port(TrimSpace((*remote)->output()));
  const std::string url = "http://127.0.0.1:" + port + "/acme/tools.git";

  // The provider's listing of the repositories beside widgets.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int api_port = (*ln)->Port();
  http::Server api([url](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    if (r.Query().Get("page") == "1") {
      w.Write(R"([{"name":"tools","full_name":"acme/tools","clone_url":")" + url +
              R"(","archived":false}])");
    } else {
      w.Write("[]");
    }
  });
  std::thread serving([&] { (void)api.Serve(**ln); });
  StopServing stop{api, serving};

  TempDir data("vl-life");
  ASSERT_TRUE(MkdirAll(data.File("config")));
  ASSERT_TRUE(
      WriteFile(data.File("config/git-repos.json"),
                R"([{"id":"widgets","name":"Widgets","path":")" + work.File("clones/widgets") +
                    R"(","provider":"github","project":"acme/widgets",)"
                    R"("apiBase":"http://127.0.0.1:)" +
                    std::to_string(api_port) + R"(/api/v3","tokenRef":"env:VL_TEST_GH_TOKEN"}])"));
  const std::vector<std::string> env = {"VL_TEST_GH_TOKEN=shared-token"};
  const std::string clones = work.File("clones");
  const std::string body = R"({"repo":"widgets","project":"acme/tools","confirm":true})";

  // The remote holds its pack back: the clone waits half-way, its helper talking to the remote.
  ASSERT_TRUE(WriteFile(state + "/hold", ""));
  {
    Panel panel(data.path(), env);
    std::thread clone([&] { (void)Post(panel.URL("/api/git/clone"), body); });
    std::vector<std::string> running;
    bool helper = Eventually([&] {
      running = ProcessesWith(url);
      return std::find(running.begin(), running.end(), "git-remote-http") != running.end();
    });
    EXPECT_TRUE(helper) << Join(running, " ") << "\n" << panel.Output();
    panel.Signal(SIGKILL);
    panel.WaitEnd();
    clone.join();
    EXPECT_TRUE(Eventually([&] { return ProcessesWith(url).empty(); }, 10s))
        << "still running after the panel: " << Join(ProcessesWith(url), " ");
  }
  EXPECT_FALSE(PathExists(clones + "/tools")) << "a half-made clone under the name";
  ASSERT_TRUE(RemoveFile(state + "/hold"));

  Panel next(data.path(), env);
  EXPECT_EQ(Names(clones), std::vector<std::string>{"widgets"}) << next.Output();
  http::ClientRequest req;
  req.ctx = vl::Context::SystemReach();
  req.method = "POST";
  req.url = next.URL("/api/git/clone");
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  req.timeout = 60s;
  auto again = http::Do(req);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(Names(clones), (std::vector<std::string>{"tools", "widgets"}));
  EXPECT_TRUE(FileExists(clones + "/tools/app.txt"));
}

// What a stop must end besides the server: a disk-map walk that a request waits for, a memory
// recording, a load test taking readings and a transfer job. The panel leaves within the limit,
// with nothing reported stuck and no thread of its own left behind (a thread left running would
// hold the exit up or show in the sanitizers' report).
TEST(Shutdown, EndsAWalkARecordingALoadTestAndATransferUnderWay) {
  TempDir data("vl-life");
  // A tree the walk takes a while over, in the panel's own folder (the "panel" scope).
  for (int d = 0; d < 300; d++) {
    std::string dir = data.File("tree/d" + std::to_string(d));
    ASSERT_TRUE(MkdirAll(dir));
    for (int f = 0; f < 400; f++) {
      int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // A big table to copy row by row.
  const std::string src = data.File("src.db"), dst = data.File("dst.db");
  ProcessSpec fill;
  fill.argv = {"sqlite3", src,
               "CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);"
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 100000) "
               "INSERT INTO big SELECT x, hex(randomblob(16)) FROM c;"};
  fill.merge_stderr = true;
  auto filling = Process::Start(fill);
  ASSERT_TRUE(filling) << filling.error().message();
  ASSERT_EQ((*filling)->Wait().exit_code, 0);
  // The system under load.
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string target = "http://127.0.0.1:" + std::to_string((*ln)->Port());
  http::Server site([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
  std::thread serving([&] { (void)site.Serve(**ln); });
  StopServing stop{site, serving};

  // The panel starts on two cores (it keeps the affinity it is started with), so its walk runs
  // on two threads and still takes long enough to be under way when the stop comes.
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++) {
    if (CPU_ISSET(c, &all)) CPU_SET(c, &two), n++;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  std::optional<Panel> started;
  started.emplace(data.path());
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  Panel& panel = *started;
  auto recording =
      Post(panel.URL("/api/memwatch/start"), R"({"envId":"local","viewer":"t","intervalSec":0.5})");
  ASSERT_TRUE(recording && recording->status == 200)
      << (recording ? recording->body : recording.error().message());
  auto load = Post(panel.URL("/api/loadtest/run"),
                   R"({"inline":{"name":"soak","baseUrl":")" + target +
                       R"(","steps":[{"name":"home","url":"/"}],)"
                       R"("load":{"users":2,"durationSec":120},)"
                       R"("monitor":{"environment":"local","intervalSec":1}}})");
  ASSERT_TRUE(load && load->status == 200) << (load ? load->body : load.error().message());
  DumpClient db(panel);
  std::string from = db.Open(src), to = db.Open(dst);
  auto copy = Post(panel.URL("/api/dbclient/transfer/copy"),
                   R"({"source":")" + from + R"(","target":")" + to +
                       R"(","options":{"structure":true,"data":true,"batchSize":1,)"
                       R"("objects":["big"]}})");
  ASSERT_TRUE(copy && copy->status == 202) << (copy ? copy->body : copy.error().message());
  std::string job = json::GetString(Body(copy).as_object().at("job"), "id");
  // The walk, started last so that it is still under way at the stop: its request waits for
  // the answer.
  std::optional<Result<http::ClientResponse>> walked;
  std::thread walking([&] {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = panel.URL("/api/diskmap/analyze");
    req.body = R"({"scope":"panel"})";
    req.header.Set("Content-Type", "application/json");
    req.timeout = 60s;
    walked = http::Do(req);
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join_walk{walking};
  ASSERT_TRUE(Eventually([&] {
    auto p = http::Get(vl::Context::SystemReach(), panel.URL("/api/diskmap/progress"), 5s);
    return p && p->body.find(R"("active":true)") != std::string::npos;
  })) << "the walk never showed as running";
  ASSERT_EQ(db.State(job), "running");

  const pid_t pid = panel.pid();
  auto asked = std::chrono::steady_clock::now();
  panel.Signal(SIGTERM);
  panel.WaitEnd();
  auto took = std::chrono::steady_clock::now() - asked;
  const std::string out = panel.Output();
  EXPECT_LT(took, 10s) << out;
  EXPECT_EQ(panel.exit_code(), 0) << out;
  EXPECT_EQ(panel.signal(), 0) << out;
  // Nothing outlived its limit (the server's wait or the background work's) ...
  EXPECT_EQ(out.find("shutdown:"), std::string::npos) << out;
  // ... nor the process, nor any of its threads.
  EXPECT_FALSE(FileExists("/proc/" + std::to_string(pid) + "/task"));
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  // The walk was ended by the stop, and its request still got the part it had walked.
  walking.join();
  ASSERT_TRUE(walked && *walked) << (walked && !*walked ? walked->error().message() : "");
  EXPECT_EQ((*walked)->status, 200) << (*walked)->body;
  EXPECT_NE((*walked)->body.find(R"("partial":true)"), std::string::npos) << (*walked)->body;
}

TEST(MCPBridge, ServesUntilItsInputEndsAndFailsOnUnreadableInput) {
  TempDir data("vl-life");
  // Standard input closed at once: a clean end, and nothing of a server run happened.
  auto r = RunProcess(PanelSpec(data.path(), {"mcp-bridge"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_EQ(r->out, "");
  EXPECT_FALSE(PathExists(data.path() + "/config"));
  // A folder as standard input cannot be read.
  auto spec = PanelSpec(data.path(), {"mcp-bridge"});
  spec.argv = {"exec \"$0\" mcp-bridge < /", VL_PANEL_BINARY};
  spec.shell = true;
  auto bad = RunProcess(spec);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1) << bad->out;
  EXPECT_TRUE(bad->out.starts_with("mcp-bridge: ")) << bad->out;
  EXPECT_EQ(bad->out.find('\n'), bad->out.size() - 1) << bad->out;
}

}  // namespace
}  // namespace vl
